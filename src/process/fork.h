// Starting a detached program: the daemon copy of the launcher.
#ifndef LAUNCHER_PROCESS_FORK_H_
#define LAUNCHER_PROCESS_FORK_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "errors/error.h"

namespace launcher::process {

// What a caller adds to the new process of one Fork.
class ForkHook {
 public:
  virtual ~ForkHook() = default;
  // Called before the fork: the environment for the program, or nullptr
  // for the launcher's own. It stays in use until Fork returns.
  virtual char** Environment() = 0;
  // Called in the new process after its setsid, its chdir and the close of
  // descriptors 0-2, right before the exec. Only async-signal-safe system
  // calls and plain stores may happen here: nothing that allocates or
  // takes a lock. Returns 0, or an errno with which Fork then fails.
  virtual int InChild() = 0;
};

// Starts the program at args[0] with args as its argument vector, the
// current environment, `dir` as its working directory, in a new session
// (setsid) and with descriptors 0, 1 and 2 closed; other descriptors follow
// their close-on-exec flags. args[0] is taken as a path, a relative one
// resolved against `dir`; PATH is not searched. A `hook`, when given,
// supplies the environment instead and runs its step in the new process
// just before the exec.
//
// Returns the new process's pid once it has executed the program. When its
// setup, the hook's step or the exec fails, returns "fork/exec ARGS0:
// reason" carrying the system's errno, and no process remains (it has been
// reaped).
errors::Result<pid_t> Fork(const std::vector<std::string>& args, const std::string& dir,
                           ForkHook* hook = nullptr);

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_FORK_H_
