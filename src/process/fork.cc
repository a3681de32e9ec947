#include "process/fork.h"

#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// posix_spawn's attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_rc_ = posix_spawnattr_init(&attr_);
    actions_rc_ = posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    if (attr_rc_ == 0) posix_spawnattr_destroy(&attr_);
    if (actions_rc_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Fills in the setup; 0 or the first failing call's error code.
  int Prepare(const std::string& dir) {
    if (attr_rc_ != 0) return attr_rc_;
    if (actions_rc_ != 0) return actions_rc_;
    if (int rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID))
      return rc;
    // The directory comes first, so a relative program path is taken
    // relative to it when the program is executed.
    if (!dir.empty()) {
      if (int rc =
              posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str())) {
        return rc;
      }
    }
    // A standard descriptor that is not open is no failure here: glibc
    // ignores EBADF from these closes.
    for (int fd = 0; fd <= 2; ++fd) {
      if (int rc = posix_spawn_file_actions_addclose(&actions_, fd)) return rc;
    }
    return 0;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  int attr_rc_;
  int actions_rc_;
};

}  // namespace

Result<pid_t> Fork(const std::vector<std::string>& args,
                   const std::string& dir) {
  if (args.empty()) return Error::Path("fork/exec", "", EINVAL);
  const std::string& program = args[0];
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = setup.Prepare(dir)) return Error::Path("fork/exec", program, rc);

  // glibc starts the child with CLONE_VFORK and returns only after the
  // child has executed the program or failed to; a failure of the setsid,
  // the chdir or the exec comes back as the return code, and glibc has
  // reaped that child already.
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), setup.actions(),
                             setup.attr(), argv.data(), environ);
  if (rc != 0) return Error::Path("fork/exec", program, rc);
  return pid;
}

}  // namespace launcher::process
