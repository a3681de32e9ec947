#include "lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "commands/commands.h"
#include "console.h"
#include "directory/path.h"
#include "directory/utils.h"
#include "process/fork.h"

extern char** environ;

namespace launcher {

using errors::Error;
using errors::Result;

namespace {

// The "already running" test shared by run and start. Sets `is_self` when
// the pid file names this very process (the detached copy of a start).
Error CheckNotRunning(process::LockablePidFile& pidFile, bool* is_self) {
  *is_self = false;
  if (!pidFile.Alive()) return {};
  Result<int64_t> pid = pidFile.ReadPid();
  if (pid.err) return pid.err;
  if (pid.value != getpid()) {
    return Error::New("already running as " + std::to_string(pid.value));
  }
  *is_self = true;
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

// The detached copy's argument vector. Beside every exact "restart", the
// command word itself becomes "start" whatever its letter case: a copy that
// performed a restart would stop the process the pid file names, itself.
// The command word is the first argument when that is one, and otherwise
// the only word left after the options, the last argument.
std::vector<std::string> ChildArgs(const std::vector<std::string>& argv) {
  std::vector<std::string> args = commands::RewriteArgs(argv);
  if (args.size() < 2) return args;
  const size_t word = commands::IsCommand(args[1]) ? 1 : args.size() - 1;
  if (commands::ParseCommand(args[word]) == commands::Command::Restart) args[word] = "start";
  return args;
}

void SleepPollInterval() {
  struct timespec delay = {0, 100 * 1000 * 1000};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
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
  bool is_self;
  if (Error err = CheckNotRunning(pidFile, &is_self)) return err;
  if (Error err = options.CreateAppSymlinks()) return err;
  if (Error err = directory::MakeDirs(options.DataDir)) {
    return Error::Wrap("failed to create the data dir", err);
  }
  if (Error err = ChangeDir(options.DataDir)) {
    return Error::Wrap("failed to change working dir to the data dir", err);
  }
  if (Error err = pidFile.WritePid(getpid())) return err;
  if (Error err = redirectStdinToDevNull()) {
    return Error::Wrap("failed to redirect the standard input to /dev/null", err);
  }
  Result<args::JavaCommand> java = options.JavaExecution(false);
  if (java.err) return java.err;
  return Error::Wrap("failed to exec Java app", Exec(std::move(java.value)));
}

Error start(process::LockablePidFile& pidFile, const args::Options& options,
            const std::vector<std::string>& argv) {
  bool daemon_side;
  if (Error err = CheckNotRunning(pidFile, &daemon_side)) return err;
  if (Error err = options.CreateAppSymlinks()) return err;
  if (Error err = directory::MakeDirs(directory::Dir(options.LauncherLog))) {
    return Error::Wrap("failed to create the launcher log dir", err);
  }
  if (Error err = directory::MakeDirs(options.DataDir)) {
    return Error::Wrap("failed to create the data dir", err);
  }
  Result<std::string> cwd = directory::Getwd();
  if (cwd.err) return Error::Wrap("failed to detect current working dir", cwd.err);
  if (Error err = ChangeDir(options.DataDir)) {
    return Error::Wrap("failed to change working dir to the data dir", err);
  }

  if (daemon_side) {
    Result<int> log = directory::OpenAppend(options.LauncherLog);
    if (log.err) return Error::Wrap("failed to open the launcher log for appending", log.err);
    if (Error err = redirectOutput(log.value)) {
      return Error::Wrap("failed to redirect the standard output and error to the launcher log",
                         err);
    }
    Result<args::JavaCommand> java = options.JavaExecution(true);
    if (java.err) return java.err;
    return Error::Wrap("failed to exec the Java app", Exec(std::move(java.value)));
  }

  // Readers of the pid file wait from here until the copy's pid is on disk,
  // so the copy never mistakes itself for a second parent.
  if (Error err = pidFile.AcquireLock()) return err;
  Result<pid_t> child = process::Fork(ChildArgs(argv), cwd.value);
  if (child.err) return Error::Wrap("failed to fork the current process", child.err);
  if (Error err = pidFile.WritePid(child.value)) return err;
  printInfo("started as " + std::to_string(child.value));
  return {};
}

Error restart(process::LockablePidFile& pidFile, const args::Options& options,
              const std::vector<std::string>& argv) {
  if (Error err = stop(pidFile)) return err;
  return start(pidFile, options, argv);
}

Error terminate(process::LockablePidFile& pidFile, int signal, const char* word) {
  if (!pidFile.Alive()) return errNotRunning;
  Result<int64_t> pid = pidFile.ReadPid();
  if (pid.err) return pid.err;
  if (::kill(static_cast<pid_t>(pid.value), signal) != 0 && errno != ESRCH) {
    return Error::Wrap("signaling pid " + std::to_string(pid.value) + " failed due to",
                       Error::FromErrno(errno));
  }
  while (pidFile.Alive()) SleepPollInterval();
  if (Error err = pidFile.ClearPid()) return err;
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
