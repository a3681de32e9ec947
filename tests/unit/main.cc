// The unit-test entry: either a registered child body or GoogleTest.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

extern char** environ;

namespace launcher::testing {

namespace {

constexpr char kFlag[] = "--launcher-child=";

// The map is built on the first call, so the static initialisers made by LAUNCHER_CHILD can
// register from any source file, whatever order they run in.
std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) {
    perror("readlink /proc/self/exe");
    abort();
  }
  // readlink writes no terminating NUL, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// The result exists so that LAUNCHER_CHILD can call this from a static initialiser. A second body
// under the same name replaces the first.
bool RegisterChild(const char* name, ChildMain body) {
  Registry()[name] = body;
  return true;
}

pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args,
                 int stdin_fd, int stdout_fd, int stderr_fd) {
  std::string self = SelfPath();
  std::vector<std::string> argv_s = {self, kFlag + name};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer into argv_s, which must stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {stdin_fd, stdout_fd, stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0) posix_spawn_file_actions_adddup2(&actions, fds[i], i);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    fprintf(stderr, "posix_spawn: %s\n", strerror(rc));
    abort();
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal only interrupts the wait, so it is retried; another error, such as a pid that is
    // not our child, gives -1.
    if (errno != EINTR) return -1;
  }
  return status;
}

bool RunChildIfRequested(int argc, char** argv, int* status) {
  if (argc < 2 || strncmp(argv[1], kFlag, strlen(kFlag)) != 0) return false;
  std::string name = argv[1] + strlen(kFlag);
  auto it = Registry().find(name);
  // An unknown name still counts as handled: returning false would make the child run the whole
  // test suite.
  if (it == Registry().end()) {
    fprintf(stderr, "unknown child %s\n", name.c_str());
    *status = 127;
    return true;
  }
  *status = it->second(std::vector<std::string>(argv + 2, argv + argc));
  return true;
}

}  // namespace launcher::testing

int main(int argc, char** argv) {
  int status;
  if (launcher::testing::RunChildIfRequested(argc, argv, &status)) {
    // _exit skips stdio flushing, static destructors and exit handlers, so output the child left
    // buffered in stdout must be flushed first.
    fflush(stdout);
    _exit(status);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
