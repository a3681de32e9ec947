// The sanitizer options of the launcher in a sanitizer build, compiled in
// so that nothing has to be set in the environment, which the launcher
// hands on to Java. Reports go to LAUNCHER_SANITIZER_REPORTS/asan.PID
// (AddressSanitizer, LeakSanitizer) and .../ubsan.PID (UndefinedBehavior-
// Sanitizer); each runtime opens its file only when it has something to
// report, so no descriptor reaches Java otherwise. The test run fails on
// any such file.
//
// Leak checking stays on: a launcher that ends without becoming Java frees
// what it owns, and one that becomes Java never reaches the check.
#include <dlfcn.h>

#ifndef LAUNCHER_SANITIZER_REPORTS
#error "LAUNCHER_SANITIZER_REPORTS must name the report directory"
#endif

extern "C" {

__attribute__((used, visibility("default"))) const char*
__asan_default_options() {
  return "log_path=" LAUNCHER_SANITIZER_REPORTS "/asan:detect_leaks=1";
}

__attribute__((used, visibility("default"))) const char*
__lsan_default_options() {
  return "log_path=" LAUNCHER_SANITIZER_REPORTS "/asan";
}

__attribute__((used, visibility("default"))) const char*
__ubsan_default_options() {
  return "log_path=" LAUNCHER_SANITIZER_REPORTS "/ubsan:print_stacktrace=1";
}

}  // extern "C"

namespace {

// GCC links the undefined-behaviour runtime as a library of its own beside
// the address runtime. When it reads its log_path it sets the report path
// through __sanitizer_set_report_path, and that call binds to the address
// runtime's copy of the function, so its own reports would still go to
// standard error: the daemon's land in the launcher log, unseen. Set its
// own copy directly. Without a separate runtime (clang) there is nothing to
// do.
__attribute__((constructor)) void SetUndefinedBehaviourReportPath() {
  void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (ubsan == nullptr) return;
  auto set_report_path = reinterpret_cast<void (*)(const char*)>(
      dlsym(ubsan, "__sanitizer_set_report_path"));
  if (set_report_path != nullptr)
    set_report_path(LAUNCHER_SANITIZER_REPORTS "/ubsan");
  dlclose(ubsan);
}

}  // namespace
