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
#include "process/listen.h"
#include "process/report_channel.h"
#include "process/session.h"
#include "text/strings.h"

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

// The root policy's start rule for a server recorded through `pidFile`
// that would work in `options`' data directory and write its two logs.
Error MayStart(process::LockablePidFile& pidFile, const args::Options& options) {
  return pidFile.MayStart({options.DataDir, options.LauncherLog, options.ServerLog});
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
  if (Error err = MayStart(pidFile, options)) return err;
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
  // The copy resolved its options afresh, and what its paths name may
  // have changed hands since its parent judged them.
  if (Error err = MayStart(pidFile, options)) return err;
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

// How long a stop that start makes waits after SIGTERM before SIGKILL when
// stop-timeout-ms is not set.
constexpr int kDefaultStopTimeoutMs = 10000;
// When a stop that waits says so on a terminal.
constexpr int kWaitingNoticeMs = 5000;

// `text`, then the line of the launcher log that Java wrote after `mark`.
Error WithLogLine(std::string text, const std::string& log,
                  const std::optional<process::LogMark>& mark) {
  std::optional<std::string> line;
  if (mark) line = process::QuoteLauncherLog(log, *mark);
  if (line) return Error::New(text + "; the launcher log '" + log + "' says: " + *line);
  return Error::New(text + "; see the launcher log '" + log + "'");
}

Error DaemonEnded(const process::CopyOutcome& outcome, const std::string& log) {
  std::string text = "the daemon ended at once ";
  text += outcome.exit_status >= 0 ? "with exit status " + std::to_string(outcome.exit_status)
                                   : "by signal " + std::to_string(outcome.signal);
  return WithLogLine(std::move(text), log, outcome.mark);
}

// "[4300 4301]", built in place: GCC 12 at -O3 misreads `"[" + temporary`
// as an overlapping copy (-Wrestrict).
std::string PidList(const std::vector<pid_t>& pids) {
  std::string list = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) list += ' ';
    list += std::to_string(pids[i]);
  }
  list += ']';
  return list;
}

// Pid 1 of this pid namespace ignores SIGKILL sent from inside it: a wait
// for its end would never end.
Error CannotKillPid1() {
  return Error::New("cannot kill pid 1 from inside its own pid namespace: stop the container instead");
}

// What SIGKILL did to a server and to what it left in its session.
struct Killing {
  Error err;
  bool ended = false;  // the server has ended: its record may go
  process::Session::Sweep sweep;
};

// SIGKILL to `server`, a bounded wait for its end, then SIGKILL to the
// members of `session` (when it leads one) that are still there.
Killing KillServer(const process::ProcessRef& server, std::optional<process::Session>& session) {
  Killing k;
  const std::string pid = std::to_string(server.pid());
  if (server.pid() == 1) {
    k.err = CannotKillPid1();
    return k;
  }
  // Listed while the server runs: once it has gone, its number could pass
  // on as soon as its session has no member left.
  if (session) session->List();
  if (Error err = server.Signal(SIGKILL)) {
    k.err = Error::Wrap("signaling pid " + pid + " failed due to", err);
    return k;
  }
  Result<bool> ended =
      server.WaitEnded(process::Deadline::After(process::MonotonicNs(), process::kEndAfterKillMs));
  if (ended.err) {
    k.err = Error::Wrap("waiting for pid " + pid + " failed", ended.err);
    return k;
  }
  if (!ended.value) {
    k.err = Error::New("pid " + pid + " had not ended 10 s after SIGKILL");
    return k;
  }
  k.ended = true;
  if (!session) return k;
  k.sweep = session->KillMembers();
  if (!k.sweep.not_ended.empty()) {
    k.err = Error::New("killed " + pid + ", but " + PidList(k.sweep.not_ended) +
                       " of its session had not ended 10 s after SIGKILL");
  }
  return k;
}

void PrintSweep(const process::Session::Sweep& sweep) {
  if (!sweep.killed.empty()) {
    printInfo("Also killed, left in its session: " + PidList(sweep.killed));
  }
  if (!sweep.left.empty()) printInfo("Left running in its session: " + PidList(sweep.left));
}

// After a server's end on SIGTERM, which goes to the server alone: what it
// left running in its session.
void PrintRemaining(std::optional<process::Session>& session) {
  if (!session) return;
  std::vector<pid_t> left = session->Remaining();
  if (!left.empty()) printInfo("Left running in its session: " + PidList(left));
}

// After KillServer: the record goes once the server has ended, then the
// report, `line` first.
Error ReportKilled(process::LockablePidFile& pidFile, int64_t pid, const Killing& k,
                   const std::string& line) {
  if (k.ended) {
    if (Error err = pidFile.ClearPidIf(pid)) return err;
  }
  if (k.err) return k.err;
  printInfo(line);
  PrintSweep(k.sweep);
  return {};
}

// Waits for the end of `server`, sent SIGTERM, for at most `timeout_ms`
// (as long as it takes without one); on a terminal it says once, after
// kWaitingNoticeMs, that it waits. False when the time ran out.
Result<bool> AwaitStop(const process::ProcessRef& server, std::optional<int> timeout_ms) {
  const int64_t since = process::MonotonicNs();
  const process::Deadline deadline =
      timeout_ms ? process::Deadline::After(since, *timeout_ms) : process::Deadline::Never();
  if (StdoutIsTerminal() && (!timeout_ms || *timeout_ms > kWaitingNoticeMs)) {
    Result<bool> ended = server.WaitEnded(process::Deadline::After(since, kWaitingNoticeMs));
    if (ended.err || ended.value) return ended;
    printInfo("Waiting for " + std::to_string(server.pid()) + " to end");
  }
  return server.WaitEnded(deadline);
}

// Stops the copy of a start that became Java but never got ready: SIGTERM,
// then after `stop_timeout_ms` (kDefaultStopTimeoutMs without it) SIGKILL
// with its session. A copy that cannot be ended is kept, recorded, as a
// stop that cannot end a server leaves it; the error says so.
Error StopCopy(process::ForkedCopy& copy, std::optional<int> stop_timeout_ms) {
  // The copy is this process's unreaped child: its number names it.
  Result<std::optional<process::ProcessRef>> found = process::LookUp(copy.pid(), std::nullopt);
  if (found.err) return found.err;
  if (!found.value) return {};
  process::ProcessRef& server = *found.value;
  Result<std::optional<process::Session>> session = process::Session::Of(server);
  if (session.err) return session.err;
  const std::string pid = std::to_string(server.pid());
  if (Error err = server.Signal(SIGTERM)) {
    return Error::Wrap("signaling pid " + pid + " failed due to", err);
  }
  Result<bool> ended = server.WaitEnded(process::Deadline::After(
      process::MonotonicNs(), stop_timeout_ms.value_or(kDefaultStopTimeoutMs)));
  if (ended.err) return Error::Wrap("waiting for pid " + pid + " failed", ended.err);
  if (ended.value) {
    PrintRemaining(session.value);
    return {};
  }
  Killing k = KillServer(server, session.value);
  if (!k.ended) copy.Keep();
  PrintSweep(k.sweep);
  return k.err;
}

// After the grace period, with start-ready-port set: waits until the copy,
// Java by now, listens on the port. A copy that ends first, or does not
// listen in time, fails the start and is not kept.
Error AwaitReady(process::ForkedCopy& copy, const args::Supervision& supervision,
                 const std::string& log, const std::optional<process::LogMark>& mark) {
  const std::string port = std::to_string(*supervision.start_ready_port);
  Result<process::ListenOutcome> ready = process::AwaitListening(
      copy.watch(), *supervision.start_ready_port, supervision.start_ready_timeout_ms);
  if (ready.err) return copy.Abandon(ready.err);
  switch (ready.value.kind) {
    case process::ListenOutcome::Kind::kListening:
      return {};
    case process::ListenOutcome::Kind::kEnded: {
      const process::ChildExit& exit = ready.value.exit;
      return copy.Abandon(WithLogLine(
          "the daemon ended before it listened on port " + port +
              (exit.exit_status >= 0 ? ", with exit status " + std::to_string(exit.exit_status)
                                     : ", by signal " + std::to_string(exit.signal)),
          log, mark));
    }
    case process::ListenOutcome::Kind::kTimedOut:
      break;
  }
  if (Error err = StopCopy(copy, supervision.stop_timeout_ms)) return copy.Abandon(err);
  return copy.Abandon(WithLogLine("the server did not listen on port " + port + " within " +
                                      std::to_string(supervision.start_ready_timeout_ms) +
                                      " ms and was stopped",
                                  log, mark));
}

// The launcher config's settings of a start, and whether they can be kept
// here: the sockets of the server are found through /proc by its number.
Result<args::Supervision> StartSupervision(const args::Options& options) {
  Result<args::Supervision> supervision = options.StartSupervision();
  if (supervision.err) return supervision.err;
  if (supervision.value.start_ready_port && !process::ProcIsOwn()) {
    return Error::New("cannot wait for port " +
                      std::to_string(*supervision.value.start_ready_port) +
                      ": /proc shows another pid namespace");
  }
  return supervision;
}

}  // namespace

Error start(process::LockablePidFile& pidFile, const args::Options& options,
            const std::vector<std::string>& argv) {
  Result<args::Supervision> supervision = StartSupervision(options);
  if (supervision.err) return supervision.err;
  const args::Supervision& settings = supervision.value;
  if (Error err = MayStart(pidFile, options)) return err;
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
  Result<process::CopyOutcome> outcome =
      channel.value->Await(copy.watch(), settings.start_grace_ms);
  if (outcome.err) return copy.Abandon(outcome.err);
  switch (outcome.value.kind) {
    case process::CopyOutcome::Kind::kFailed:
      return copy.Abandon(Error::New(outcome.value.error));
    case process::CopyOutcome::Kind::kEnded:
      return copy.Abandon(DaemonEnded(outcome.value, options.LauncherLog));
    case process::CopyOutcome::Kind::kRunning:
      break;
  }
  if (settings.start_ready_port) {
    if (Error err = AwaitReady(copy, settings, options.LauncherLog, outcome.value.mark)) {
      return err;
    }
  }
  copy.Keep();
  printInfo("started as " + std::to_string(child.value));
  return {};
}

namespace {

// A restart whose new command could not start must not stop the server
// first: while a server runs, the Java command is tried as far as it can
// be beside it (args::ProbeJavaCommand), and a failure leaves it running.
Error CheckRestartCommand(process::LockablePidFile& pidFile, const args::Options& options) {
  Result<process::Recorded> found = pidFile.Find();
  if (found.err) return found.err;
  if (!found.value.process) return {};
  if (Error err = args::ProbeJavaCommand(options)) {
    return Error::Wrap(
        "restart refused, pid " + std::to_string(found.value.pid) + " left running", err);
  }
  return {};
}

}  // namespace

Error restart(process::LockablePidFile& pidFile, const args::Options& options,
              const std::vector<std::string>& argv) {
  // A start that would be refused (by the account's tree, or by a number
  // of the launcher config that start or stop would not take) must not
  // leave the server stopped.
  if (Error err = MayStart(pidFile, options)) return err;
  if (Result<args::Supervision> s = StartSupervision(options); s.err) return s.err;
  if (Result<std::optional<int>> ms = options.StopTimeoutMs(); ms.err) return ms.err;
  // Then the new Java command itself, once root's policy allows a start:
  // its probe runs Java.
  if (Error err = CheckRestartCommand(pidFile, options)) return err;
  // Nor a main.args that the copy could not read.
  if (Result<std::vector<std::string>> main_args = args::MainArgs(options); main_args.err) {
    return main_args.err;
  }
  if (Error err = stop(pidFile, options)) return err;
  return start(pidFile, options, argv);
}

Error terminate(process::LockablePidFile& pidFile, int signal, const char* word,
                std::optional<int> stop_timeout_ms) {
  Result<process::Recorded> found = pidFile.Find();
  if (found.err) return found.err;
  if (!found.value.process) return errNotRunning;
  // The signal and the wait concern the very process that was found
  // running: should it end and its number pass to another process
  // meanwhile, that one is never signalled, and the wait ends exactly when
  // the signalled process has terminated, whatever the file says then.
  process::ProcessRef& server = *found.value.process;
  const std::string pid = std::to_string(found.value.pid);
  if (signal == SIGKILL && found.value.pid == 1) return CannotKillPid1();
  if (Error err = pidFile.MaySignal(server)) return err;
  // Told while the server runs: whether it leads its own session, whose
  // members are then looked at after its end.
  Result<std::optional<process::Session>> session = process::Session::Of(server);
  if (session.err) return session.err;
  if (signal == SIGKILL) {
    return ReportKilled(pidFile, found.value.pid, KillServer(server, session.value),
                        std::string(word) + " " + pid);
  }
  if (Error err = server.Signal(signal)) {
    return Error::Wrap("signaling pid " + pid + " failed due to", err);
  }
  Result<bool> ended = AwaitStop(server, stop_timeout_ms);
  if (ended.err) return Error::Wrap("waiting for pid " + pid + " failed", ended.err);
  if (!ended.value) {
    return ReportKilled(pidFile, found.value.pid, KillServer(server, session.value),
                        "Killed " + pid + " (it had not stopped within " +
                            std::to_string(*stop_timeout_ms) + " ms)");
  }
  if (Error err = pidFile.ClearPidIf(found.value.pid)) return err;
  printInfo(std::string(word) + " " + pid);
  PrintRemaining(session.value);
  return {};
}

Error stop(process::LockablePidFile& pidFile, const args::Options& options) {
  Result<std::optional<int>> timeout_ms = options.StopTimeoutMs();
  if (timeout_ms.err) return timeout_ms.err;
  Error err = terminate(pidFile, SIGTERM, "Stopped", timeout_ms.value);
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
