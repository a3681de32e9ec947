// Lets a unit test run code in a second, real process: the test binary
// re-executes itself with a hidden flag that names a registered child body.
#ifndef LAUNCHER_TESTS_UNIT_CHILD_PROCESS_H_
#define LAUNCHER_TESTS_UNIT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace launcher::testing {

// A child body: receives the extra arguments, returns the exit status.
using ChildMain = int (*)(const std::vector<std::string>& args);

// Registers `body` under `name`; use through LAUNCHER_CHILD below.
bool RegisterChild(const char* name, ChildMain body);

// Starts this test binary as "--launcher-child=NAME args…" with the given
// descriptors for its standard input, output and error (-1 keeps the
// test's own). Returns the child's pid.
pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args,
                 int stdin_fd = -1, int stdout_fd = -1, int stderr_fd = -1);

// Waits for `pid` and returns its raw wait status.
int WaitChild(pid_t pid);

// Runs the registered child named on the command line, if any; returns
// true and sets `status` when it did.
bool RunChildIfRequested(int argc, char** argv, int* status);

}  // namespace launcher::testing

#define LAUNCHER_CHILD(name)                                              \
  static int name##_child_main(const std::vector<std::string>& args);     \
  static const bool name##_child_registered =                             \
      ::launcher::testing::RegisterChild(#name, name##_child_main);       \
  static int name##_child_main(                                           \
      [[maybe_unused]] const std::vector<std::string>& args)

#endif  // LAUNCHER_TESTS_UNIT_CHILD_PROCESS_H_
