// The sanitizer options of the launcher in a sanitizer build, compiled in
// so that nothing has to be set in the environment, which the launcher
// hands on to Java. Reports go to LAUNCHER_SANITIZER_LOG.PID (the runtime
// opens the file only when it has something to report, so no descriptor
// reaches Java otherwise); the test run fails on any such file.
//
// Leak checking stays on: a launcher that ends without becoming Java frees
// what it owns, and one that becomes Java never reaches the check.

#ifndef LAUNCHER_SANITIZER_LOG
#error "LAUNCHER_SANITIZER_LOG must name the report path prefix"
#endif

extern "C" {

__attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "log_path=" LAUNCHER_SANITIZER_LOG ":detect_leaks=1";
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "log_path=" LAUNCHER_SANITIZER_LOG ":print_stacktrace=1";
}

__attribute__((used, visibility("default"))) const char* __lsan_default_options() {
  return "log_path=" LAUNCHER_SANITIZER_LOG;
}

}  // extern "C"
