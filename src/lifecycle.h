// The command handlers: run, start, restart, stop, kill and status.
//
// Handlers print only INFO lines; every failure goes back as an error value
// for the entry point to print. run and the detached side of start never
// return on success: they become Java through execve.
#ifndef LAUNCHER_LIFECYCLE_H_
#define LAUNCHER_LIFECYCLE_H_

#include <optional>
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
// Java has run for the grace period and, with start-ready-port set, then
// listens on that port. A copy that fails, or ends within the period or
// before it listens, is ended, forgotten by the pid file and reaped, and
// its failure comes back as the error; one that does not listen in time is
// stopped (SIGTERM, then SIGKILL with its session) the same way.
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

// stop, then start; but first, while nothing has been stopped yet, the
// checks whose failure would leave the server down: the root policy, the
// start-grace-ms value, main.args and, while a server runs, the new Java
// command (CheckRestartCommand). A failure of those stops nothing.
errors::Error restart(process::LockablePidFile& pidFile, const args::Options& options,
                      const std::vector<std::string>& argv);

// Sends `signal` to the recorded process, waits until that very process
// has gone, empties the pid file if it still names it and prints "<word>
// <pid>". errNotRunning when nothing runs.
//
// A server that leads its own session (as start makes it) has the
// session's members listed while it runs. SIGTERM goes to the server
// alone; what it leaves running in its session is named afterwards
// ("Left running in its session: [PID ...]"). When it has not ended
// `stop_timeout_ms` after SIGTERM, or when `signal` is SIGKILL, the server
// gets SIGKILL and, once it has ended, so does every member of its session
// still there, sweep after sweep ("Also killed, left in its session: [PID
// ...]"); as root only members of the server's own real user. Pid 1 of
// this pid namespace is refused SIGKILL at once, since it would ignore it.
// A server, or members, still there 10 s after SIGKILL fail it; the pid
// file is cleared once the server has ended.
// When the pid file or the process cannot be looked up, or the wait fails,
// that error comes back, nothing is printed and the file stays as it is.
errors::Error terminate(process::LockablePidFile& pidFile, int signal, const char* word,
                        std::optional<int> stop_timeout_ms = std::nullopt);
// SIGTERM, escalating after the launcher config's stop-timeout-ms (checked
// before anything is signalled); nothing running is reported as "Not
// running" and is success.
errors::Error stop(process::LockablePidFile& pidFile, const args::Options& options);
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
