#include "lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "args/java_execution.h"
#include "commands/commands.h"
#include "console.h"
#include "directory/path.h"
#include "directory/utils.h"
#include "fd/fd.h"
#include "process/fork.h"
#include "process/forked_copy.h"
#include "process/launcher_log.h"
#include "process/report_channel.h"
#include "text/strings.h"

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
// boot, so an old file may hold this launcher's own pid). `locked` when
// the caller holds the exclusive lock: then the test is made again under
// it, since another launcher may have recorded a server since the first.
// A failure to tell fails the test: nothing is started on a guess.
Error CheckNotRunning(process::LockablePidFile& pidFile, bool locked) {
  Result<process::Recorded> found = locked ? pidFile.FindLocked() : pidFile.Find();
  if (found.err) return found.err;
  if (found.value.process && found.value.pid != getpid()) {
    return AlreadyRunning(found.value.pid);
  }
  return {};
}

// Changes the working directory, reporting the system's error.
Error ChangeDir(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return Error::Path("chdir", dir, errno);
  return {};
}

// Replaces this process with the Java command; returns only on failure.
Error Exec(const args::JavaCommand& command) {
  std::vector<char*> argv = text::NullTerminated(command.argv);
  std::vector<char*> envp = text::NullTerminated(command.env);
  execve(argv[0], argv.data(), envp.data());
  return Error::FromErrno(errno);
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
  int fd = fd::Open("/dev/null", O_RDONLY | O_CLOEXEC);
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
  if (Error err = pidFile.MayStart()) return err;
  if (Error err = CheckNotRunning(pidFile, false)) return err;
  if (Error err = options.CreateAppSymlinks()) return err;
  if (Error err = directory::MakeDirs(options.DataDir)) {
    return Error::Wrap("failed to create the data dir", err);
  }
  if (Error err = ChangeDir(options.DataDir)) {
    return Error::Wrap("failed to change working dir to the data dir", err);
  }
  if (Error err = pidFile.AcquireLock()) return err;
  if (Error err = CheckNotRunning(pidFile, true)) return err;
  if (Error err = pidFile.WritePid(getpid())) return err;
  if (Error err = redirectStdinToDevNull()) {
    return Error::Wrap("failed to redirect the standard input to /dev/null", err);
  }
  Result<args::JavaCommand> java = args::JavaExecution(options, false);
  if (java.err) return java.err;
  return Error::Wrap("failed to exec Java app", Exec(java.value));
}

Error startCopy(process::LockablePidFile& pidFile, const args::Options& options) {
  // The parent holds the exclusive lock until the copy's pid is on disk,
  // so this read waits for it.
  Result<process::Recorded> found = pidFile.Find();
  if (found.err) return found.err;
  if (!found.value.process) return Error::New("the pid file does not name this process");
  if (found.value.pid != getpid()) return AlreadyRunning(found.value.pid);
  if (Error err = PrepareStart(options, nullptr)) return err;
  Result<int> log = directory::OpenAppend(options.LauncherLog);
  if (log.err) return Error::Wrap("failed to open the launcher log for appending", log.err);
  if (Error err = redirectOutput(log.value)) {
    return Error::Wrap("failed to redirect the standard output and error to the launcher log",
                       err);
  }
  Result<args::JavaCommand> java = args::JavaExecution(options, true);
  if (java.err) return java.err;
  // Where Java's own words will begin, past everything the construction of
  // its command printed: a Java that ends at once is quoted from there.
  process::SendLogOffset(log.value);
  return Error::Wrap("failed to exec the Java app", Exec(java.value));
}

namespace {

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
  Result<int> grace_ms = options.StartGraceMs();
  if (grace_ms.err) return grace_ms.err;
  if (Error err = pidFile.MayStart()) return err;
  if (Error err = CheckNotRunning(pidFile, false)) return err;
  std::string cwd;
  if (Error err = PrepareStart(options, &cwd)) return err;

  // Readers of the pid file wait from here until the copy's pid is on
  // disk, so the copy reads its own pid and no other start records a
  // second server meanwhile.
  if (Error err = pidFile.AcquireLock()) return err;
  if (Error err = CheckNotRunning(pidFile, true)) return err;
  Result<std::unique_ptr<process::CopyChannel>> channel = process::CopyChannel::Open();
  if (channel.err) return Error::Wrap("failed to fork the current process", channel.err);
  Result<pid_t> child = process::Fork(commands::RewriteArgs(argv), cwd, channel.value.get());
  channel.value->CloseWriteEnd();
  if (child.err) return Error::Wrap("failed to fork the current process", child.err);
  // Whatever the copy cannot become, it must not stay: every return
  // below but the last abandons it.
  process::ForkedCopy copy(pidFile, child.value);
  // The copy still waits for the lock that this handle holds; it must not
  // go on to find a file that names nobody.
  if (Error err = pidFile.WritePid(child.value)) return copy.Abandon(err);
  // Its words until it executes Java (the channel is close-on-exec there)
  // or dies, then the grace period.
  Result<process::CopyOutcome> outcome = channel.value->Await(copy.watch(), grace_ms.value);
  if (outcome.err) return copy.Abandon(outcome.err);
  switch (outcome.value.kind) {
    case process::CopyOutcome::Kind::kFailed:
      return copy.Abandon(Error::New(outcome.value.error));
    case process::CopyOutcome::Kind::kEnded:
      return copy.Abandon(DaemonEnded(outcome.value, options.LauncherLog));
    case process::CopyOutcome::Kind::kRunning:
      break;
  }
  copy.Keep();
  printInfo("started as " + std::to_string(child.value));
  return {};
}

Error restart(process::LockablePidFile& pidFile, const args::Options& options,
              const std::vector<std::string>& argv) {
  // A start that would be refused (by the account's tree, or by a
  // start-grace-ms that start would not take) must not leave the server
  // stopped.
  if (Error err = pidFile.MayStart()) return err;
  if (Result<int> grace_ms = options.StartGraceMs(); grace_ms.err) return grace_ms.err;
  // Nor a main.args that the copy could not read.
  if (Result<std::vector<std::string>> main_args = args::MainArgs(options); main_args.err) {
    return main_args.err;
  }
  if (Error err = stop(pidFile)) return err;
  return start(pidFile, options, argv);
}

Error terminate(process::LockablePidFile& pidFile, int signal, const char* word) {
  Result<process::Recorded> found = pidFile.Find();
  if (found.err) return found.err;
  if (!found.value.process) return errNotRunning;
  // The signal and the wait concern the very process that was found
  // running: should it end and its number pass to another process
  // meanwhile, that one is never signalled, and the wait ends exactly when
  // the signalled process has terminated, whatever the file says then.
  process::ProcessRef& server = *found.value.process;
  const std::string pid = std::to_string(found.value.pid);
  if (Error err = pidFile.MaySignal(server)) return err;
  if (Error err = server.Signal(signal)) {
    return Error::Wrap("signaling pid " + pid + " failed due to", err);
  }
  if (Error err = server.WaitEnded()) return Error::Wrap("waiting for pid " + pid + " failed", err);
  if (Error err = pidFile.ClearPidIf(found.value.pid)) return err;
  printInfo(std::string(word) + " " + pid);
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
  // What the file holds never fails this; a file or a lookup that fails
  // does, since "Not running" would tell a monitor to start a second server.
  Result<process::Recorded> found = pidFile.Find();
  if (found.err) return found.err;
  if (!found.value.process) {
    printInfo("Not running");
    _exit(3);
  }
  printInfo("Running as " + std::to_string(found.value.pid));
  // The answer is out: the exit closes the pidfd and the pid file, and
  // drops nothing else that this process needs.
  _exit(0);
}

}  // namespace launcher
