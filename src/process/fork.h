// Starting a detached program: the daemon copy of the launcher.
#ifndef LAUNCHER_PROCESS_FORK_H_
#define LAUNCHER_PROCESS_FORK_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "errors/error.h"

namespace launcher::process {

// Starts the program at args[0] with args as its argument vector, the
// current environment, `dir` as its working directory, in a new session
// (setsid) and with descriptors 0, 1 and 2 closed; other descriptors follow
// their close-on-exec flags. args[0] is taken as a path, a relative one
// resolved against `dir`; PATH is not searched.
//
// Returns the new process's pid once it has executed the program. When its
// setup or the exec fails, returns "fork/exec ARGS0: reason" carrying the
// system's errno, and no process remains.
//
// With `report_fd` (not -1), that descriptor alone stays open across this
// one exec, whatever its close-on-exec flag in this process, and the
// program finds it in the environment variable kReportFdVariable as
// "FD:PID", the pid being its own (see report_channel.h).
errors::Result<pid_t> Fork(const std::vector<std::string>& args,
                           const std::string& dir, int report_fd = -1);

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_FORK_H_
