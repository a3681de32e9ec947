#include "lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "commands/commands.h"
#include "console.h"
#include "directory/filesystem.h"
#include "directory/path.h"
#include "directory/utils.h"
#include "process/fork.h"
#include "process/liveness.h"
#include "process/report_channel.h"

extern char** environ;

namespace launcher {

using errors::Error;
using errors::Result;

namespace {

Error AlreadyRunning(int64_t pid) {
  return Error::New("already running as " + std::to_string(pid));
}

// The "already running" test of a launcher that is about to record a
// server: a live recorded process fails it, except this very process (in
// a container a fresh pid namespace hands out the same small pids on every
// boot, so an old file may hold this launcher's own pid).
Error CheckNotRunning(process::LockablePidFile& pidFile) {
  if (!pidFile.Alive()) return {};
  Result<int64_t> pid = pidFile.ReadPid();
  if (pid.err) return pid.err;
  if (pid.value != getpid()) return AlreadyRunning(pid.value);
  return {};
}

// The same test again under the exclusive lock, just before recording:
// between the first test and the lock another launcher may have recorded
// a server of its own.
Error CheckStillNotRunning(process::LockablePidFile& pidFile) {
  const int64_t live = pidFile.RecordedAlive();
  if (live != 0 && live != getpid()) return AlreadyRunning(live);
  return {};
}

// Changes the working directory, reporting the system's error.
Error ChangeDir(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return Error::Path("chdir", dir, errno);
  return {};
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Replaces this process with the Java command; returns only on failure.
Error Exec(args::JavaCommand command) {
  std::vector<char*> argv = CStrings(command.argv);
  std::vector<char*> envp = CStrings(command.env);
  execve(argv[0], argv.data(), envp.data());
  return Error::FromErrno(errno);
}

// How often a stop without a pidfd asks whether the process still runs.
constexpr int kPollIntervalMs = 100;

void SleepPollInterval() {
  struct timespec delay = {0, kPollIntervalMs * 1000 * 1000};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

// The steps that both sides of start take before they part: the links, the
// launcher log's and the data directory, and the move into the data
// directory. `cwd`, when given, receives the working directory from
// before the move, where the copy is to start.
Error PrepareStart(const args::Options& options, std::string* cwd) {
  if (Error err = options.CreateAppSymlinks()) return err;
  if (Error err = directory::MakeDirs(directory::Dir(options.LauncherLog))) {
    return Error::Wrap("failed to create the launcher log dir", err);
  }
  if (Error err = directory::MakeDirs(options.DataDir)) {
    return Error::Wrap("failed to create the data dir", err);
  }
  if (cwd != nullptr) {
    Result<std::string> wd = directory::Getwd();
    if (wd.err) return Error::Wrap("failed to detect current working dir", wd.err);
    *cwd = std::move(wd.value);
  }
  if (Error err = ChangeDir(options.DataDir)) {
    return Error::Wrap("failed to change working dir to the data dir", err);
  }
  return {};
}

}  // namespace

Error redirectStdinToDevNull() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error::Wrap("failed to open /dev/null", Error::Path("open", "/dev/null", errno));
  }
  if (dup3(fd, 0, 0) < 0) {
    Error err = Error::FromErrno(errno);
    close(fd);
    return Error::Wrap("failed to duplicate the standard input file descriptor", err);
  }
  if (fd != 0 && close(fd) != 0) {
    return Error::Wrap("failed to close the standard input file descriptor",
                       Error::FromErrno(errno));
  }
  return {};
}

Error redirectOutput(int fd) {
  if (fd != 1 && dup3(fd, 1, 0) < 0) {
    return Error::Wrap("failed to duplicate the standard output file descriptor",
                       Error::FromErrno(errno));
  }
  if (fd != 2 && dup3(fd, 2, 0) < 0) {
    return Error::Wrap("failed to duplicate the standard error file descriptor",
                       Error::FromErrno(errno));
  }
  return {};
}

Error run(process::LockablePidFile& pidFile, const args::Options& options) {
  if (Error err = CheckNotRunning(pidFile)) return err;
  if (Error err = options.CreateAppSymlinks()) return err;
  if (Error err = directory::MakeDirs(options.DataDir)) {
    return Error::Wrap("failed to create the data dir", err);
  }
  if (Error err = ChangeDir(options.DataDir)) {
    return Error::Wrap("failed to change working dir to the data dir", err);
  }
  if (Error err = pidFile.AcquireLock()) return err;
  if (Error err = CheckStillNotRunning(pidFile)) return err;
  if (Error err = pidFile.WritePid(getpid())) return err;
  if (Error err = redirectStdinToDevNull()) {
    return Error::Wrap("failed to redirect the standard input to /dev/null", err);
  }
  Result<args::JavaCommand> java = options.JavaExecution(false);
  if (java.err) return java.err;
  return Error::Wrap("failed to exec Java app", Exec(std::move(java.value)));
}

namespace {

// The detached copy's side of start: it finds its own pid recorded (the
// parent wrote it before letting the copy read), sends its output to the
// launcher log and becomes Java. Failures travel back to the parent
// through the report channel, by way of the entry point.
Error startCopy(process::LockablePidFile& pidFile, const args::Options& options) {
  // The parent holds the exclusive lock until the copy's pid is on disk,
  // so this read waits for it.
  if (!pidFile.Alive()) return Error::New("the pid file does not name this process");
  Result<int64_t> pid = pidFile.ReadPid();
  if (pid.err) return pid.err;
  if (pid.value != getpid()) return AlreadyRunning(pid.value);
  if (Error err = PrepareStart(options, nullptr)) return err;
  Result<int> log = directory::OpenAppend(options.LauncherLog);
  if (log.err) return Error::Wrap("failed to open the launcher log for appending", log.err);
  if (Error err = redirectOutput(log.value)) {
    return Error::Wrap("failed to redirect the standard output and error to the launcher log",
                       err);
  }
  Result<args::JavaCommand> java = options.JavaExecution(true);
  if (java.err) return java.err;
  // Where Java's own words will begin, past everything the construction of
  // its command printed: a Java that ends at once is quoted from there.
  process::SendLogOffset(log.value);
  return Error::Wrap("failed to exec the Java app", Exec(std::move(java.value)));
}

// Ends a copy that must not become the server (unless it has ended
// already), leaving it unreaped: until it is reaped its number cannot pass
// to another process, so the pid file can still be cleared safely.
void EndCopy(pid_t child, bool ended) {
  if (!ended) ::kill(child, SIGKILL);
  process::AwaitCopyExit(child);
}

Error DaemonEnded(const process::CopyOutcome& outcome, const std::string& log) {
  std::string text = "the daemon ended at once ";
  text += outcome.exit_status >= 0 ? "with exit status " + std::to_string(outcome.exit_status)
                                   : "by signal " + std::to_string(outcome.signal);
  std::optional<std::string> line;
  if (outcome.mark) line = process::QuoteLauncherLog(log, *outcome.mark);
  if (line) return Error::New(text + "; the launcher log '" + log + "' says: " + *line);
  return Error::New(text + "; see the launcher log '" + log + "'");
}

}  // namespace

Error start(process::LockablePidFile& pidFile, const args::Options& options,
            const std::vector<std::string>& argv) {
  // A process started with a report channel is the detached copy, whatever
  // command word it parsed: a copy that performed a restart would stop the
  // process the pid file names, itself.
  if (process::ReportChannel() >= 0) return startCopy(pidFile, options);

  Result<int> grace_ms = options.StartGraceMs();
  if (grace_ms.err) return grace_ms.err;
  if (Error err = CheckNotRunning(pidFile)) return err;
  std::string cwd;
  if (Error err = PrepareStart(options, &cwd)) return err;

  // Readers of the pid file wait from here until the copy's pid is on
  // disk, so the copy reads its own pid and no other start records a
  // second server meanwhile.
  if (Error err = pidFile.AcquireLock()) return err;
  if (Error err = CheckStillNotRunning(pidFile)) return err;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return Error::Wrap("failed to fork the current process",
                       Error::Wrap("pipe", Error::FromErrno(errno)));
  }
  Result<pid_t> child = process::Fork(commands::RewriteArgs(argv), cwd, report[1]);
  close(report[1]);
  if (child.err) {
    close(report[0]);
    return Error::Wrap("failed to fork the current process", child.err);
  }
  // Whatever the copy cannot become, it must not stay. The file forgets
  // it while it is still unreaped, and only then is it reaped, so that a
  // racing start's copy cannot receive its number first and be forgotten
  // in its place.
  auto abandon = [&](Error failure, bool ended) {
    close(report[0]);
    EndCopy(child.value, ended);
    pidFile.ClearPidIf(child.value).IgnoreError();
    process::ReapCopy(child.value);
    return failure;
  };
  // The copy still waits for the lock that this handle holds; it must not
  // go on to find a file that names nobody.
  if (Error err = pidFile.WritePid(child.value)) return abandon(err, false);
  // Its words until it executes Java (the channel is close-on-exec there)
  // or dies, then the grace period.
  Result<process::CopyOutcome> outcome =
      process::AwaitCopy(report[0], child.value, grace_ms.value);
  if (outcome.err) return abandon(outcome.err, false);
  switch (outcome.value.kind) {
    case process::CopyOutcome::Kind::kFailed:
      return abandon(Error::New(outcome.value.error), false);
    case process::CopyOutcome::Kind::kEnded:
      return abandon(DaemonEnded(outcome.value, options.LauncherLog), true);
    case process::CopyOutcome::Kind::kRunning:
      break;
  }
  close(report[0]);
  printInfo("started as " + std::to_string(child.value));
  return {};
}

Error restart(process::LockablePidFile& pidFile, const args::Options& options,
              const std::vector<std::string>& argv) {
  // A start-grace-ms that start would refuse fails restart before it
  // stops the running server.
  if (Result<int> grace_ms = options.StartGraceMs(); grace_ms.err) return grace_ms.err;
  if (Error err = stop(pidFile)) return err;
  return start(pidFile, options, argv);
}

Error terminate(process::LockablePidFile& pidFile, int signal, const char* word) {
  if (!pidFile.Alive()) return errNotRunning;
  Result<int64_t> pid = pidFile.ReadPid();
  if (pid.err) return pid.err;
  const auto target = static_cast<pid_t>(pid.value);
  auto signal_failed = [&](int code) {
    return Error::Wrap("signaling pid " + std::to_string(pid.value) + " failed due to",
                       Error::FromErrno(code));
  };

  // Through a pidfd the signal and the wait concern the very process that
  // was judged alive: should it end and its number pass to another process
  // meanwhile, that one is never signalled, and the wait ends exactly when
  // the signalled process has terminated, whatever the file says then.
  // The start time read right after the test tells whether the pidfd, opened
  // a moment later, still names that process.
  std::optional<process::ProcStat> judged = process::ReadProcStat(target);
  const int pidfd = process::PidfdOpen(target);
  if (pidfd >= 0) {
    std::optional<process::ProcStat> opened = process::ReadProcStat(target);
    // While the pidfd's process has not exited its number is not free, so
    // what /proc said just before is about that process.
    int exited = process::PidfdExited(pidfd, 0);
    const bool passed_on =
        judged && opened && opened->start_time != judged->start_time;
    if (exited == 0 && !passed_on && process::PidfdSendSignal(pidfd, signal) != 0 &&
        errno != ESRCH) {
      const int code = errno;
      close(pidfd);
      return signal_failed(code);
    }
    // The wait ends when the signalled process has terminated, and only
    // then: another writer emptying the file or recording another pid
    // meanwhile changes nothing about it.
    while (exited == 0 && !passed_on) exited = process::PidfdExited(pidfd, -1);
    const int code = errno;
    close(pidfd);
    if (exited < 0) {
      return Error::Wrap("waiting for pid " + std::to_string(pid.value) + " failed",
                         Error::FromErrno(code));
    }
  } else if (errno != ESRCH) {
    // Without a pidfd (a kernel without them, a sandbox that refuses them,
    // a number that names a thread rather than a process): signal 0 every
    // interval, and the start time read before the signal, so that a
    // successor under the same number does not keep the wait going.
    if (::kill(target, signal) != 0 && errno != ESRCH) return signal_failed(errno);
    auto same_process = [&] {
      if (::kill(target, 0) != 0 && errno != EPERM) return false;
      if (process::HasEndedByProc(target) == process::Ended::kYes) return false;
      std::optional<process::ProcStat> now = process::ReadProcStat(target);
      return !(judged && now && now->start_time != judged->start_time);
    };
    while (same_process()) SleepPollInterval();
  }
  // Otherwise (ESRCH) the process has ended since the test: it has gone.

  if (Error err = pidFile.ClearPidIf(pid.value)) return err;
  printInfo(std::string(word) + " " + std::to_string(pid.value));
  return {};
}

Error stop(process::LockablePidFile& pidFile) {
  Error err = terminate(pidFile, SIGTERM, "Stopped");
  if (err.Is(errNotRunning)) {
    printInfo(errNotRunning.Message());
    return {};
  }
  return err;
}

Error kill(process::LockablePidFile& pidFile) {
  return terminate(pidFile, SIGKILL, "Killed");
}

Error status(process::LockablePidFile& pidFile) {
  if (!pidFile.Alive()) {
    printInfo("Not running");
    _exit(3);
  }
  Result<int64_t> pid = pidFile.ReadPid();
  if (pid.err) {
    printInfo("Not running: " + pid.err.Message());
    _exit(3);
  }
  printInfo("Running as " + std::to_string(pid.value));
  return {};
}

}  // namespace launcher
