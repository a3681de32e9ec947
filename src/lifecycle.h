// The command handlers: run, start, restart, stop, kill and status.
//
// Handlers print only INFO lines; every failure goes back as an error value
// for the entry point to print. run and the detached side of start never
// return on success: they become Java through execve.
#ifndef LAUNCHER_LIFECYCLE_H_
#define LAUNCHER_LIFECYCLE_H_

#include <string>
#include <vector>

#include "args/options.h"
#include "errors/error.h"
#include "process/process.h"

namespace launcher {

// Records this process in the pid file and becomes Java in the foreground.
errors::Error run(process::LockablePidFile& pidFile, const args::Options& options);

// Starts a detached copy of this launcher (argument vector `argv`, program
// path first) that becomes Java in daemon mode, and reports it started once
// Java has run for the grace period. The copy is told by the report channel
// that only it takes, and goes on only when the pid file names it.
errors::Error start(process::LockablePidFile& pidFile, const args::Options& options,
                    const std::vector<std::string>& argv);

// stop, then start.
errors::Error restart(process::LockablePidFile& pidFile, const args::Options& options,
                      const std::vector<std::string>& argv);

// Sends `signal` to the recorded process, waits until that very process
// has gone, empties the pid file if it still names it and prints "<word>
// <pid>". errNotRunning when nothing runs.
// When the pid file or the process cannot be looked up, or the wait fails,
// that error comes back, nothing is printed and the file stays as it is.
errors::Error terminate(process::LockablePidFile& pidFile, int signal, const char* word);
// SIGTERM; nothing running is reported as "Not running" and is success.
errors::Error stop(process::LockablePidFile& pidFile);
// SIGKILL; nothing running is the error errNotRunning.
errors::Error kill(process::LockablePidFile& pidFile);
// Prints whether the recorded process runs; ends the process with status 3
// when it does not. An error (the launcher cannot tell) comes back for the
// entry point to print, which exits with status 1.
errors::Error status(process::LockablePidFile& pidFile);

// Puts /dev/null on descriptor 0 (inherited across execve).
errors::Error redirectStdinToDevNull();
// Puts `fd` on descriptors 1 and 2.
errors::Error redirectOutput(int fd);

}  // namespace launcher

#endif  // LAUNCHER_LIFECYCLE_H_
