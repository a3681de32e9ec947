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
// Java has run for the grace period. A copy that fails, or ends within the
// period, is ended, forgotten by the pid file and reaped, and its failure
// comes back as the error.
errors::Error start(process::LockablePidFile& pidFile, const args::Options& options,
                    const std::vector<std::string>& argv);

// The detached copy's side of start, which the entry point runs instead of
// any command in the process that took a report channel at start-up: a
// copy that performed a restart would stop the process the pid file names,
// itself. It goes on only when the pid file names this very process (the
// parent recorded it before letting the copy read), sends its output to
// the launcher log and becomes Java; on success it never returns. Its
// failure travels back to the parent through the report channel, by way
// of the entry point's final error.
errors::Error startCopy(process::LockablePidFile& pidFile, const args::Options& options);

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
// Prints whether the recorded process runs and ends the process: status 0
// when it does, 3 when it does not. Returns only with an error (the
// launcher cannot tell), for the entry point to print, which exits with
// status 1.
errors::Error status(process::LockablePidFile& pidFile);

// Puts /dev/null on descriptor 0 (inherited across execve).
errors::Error redirectStdinToDevNull();
// Puts `fd` on descriptors 1 and 2.
errors::Error redirectOutput(int fd);

}  // namespace launcher

#endif  // LAUNCHER_LIFECYCLE_H_
