#include "process/fork.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "fd/fd.h"
#include "process/exit_watch.h"
#include "text/strings.h"

extern char** environ;

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// What the new process reports through the pipe when its setup or its exec
// fails: the errno; nothing at all means the exec has happened.
void ReportAndExit(int pipe_fd, int code) {
  ssize_t ignored = write(pipe_fd, &code, sizeof(code));
  (void)ignored;
  _exit(127);
}

}  // namespace

Result<pid_t> Fork(const std::vector<std::string>& args, const std::string& dir,
                   ForkHook* hook) {
  if (args.empty()) return Error::Path("fork/exec", "", EINVAL);
  const std::string& program = args[0];
  // Everything the new process needs is built before the fork: between
  // fork and exec only system calls are made.
  std::vector<char*> argv = text::NullTerminated(args);
  char** envp = hook != nullptr ? hook->Environment() : nullptr;
  if (envp == nullptr) envp = environ;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Error::Path("fork/exec", program, errno);

  // A plain fork rather than posix_spawn: glibc's posix_spawn leaves its
  // internal signals ignored in the new process, and ignored signals would
  // pass through the exec into the server.
  const pid_t pid = fork();
  if (pid < 0) {
    const int code = errno;
    close(report[0]);
    close(report[1]);
    return Error::Path("fork/exec", program, code);
  }
  if (pid == 0) {
    close(report[0]);
    if (setsid() < 0) ReportAndExit(report[1], errno);
    // The directory comes first, so a relative program path is taken
    // relative to it.
    if (!dir.empty() && chdir(dir.c_str()) != 0) ReportAndExit(report[1], errno);
    // No standard descriptor is handed over; the report pipe is above 2
    // because the launcher keeps 0-2 open.
    for (int fd = 0; fd <= 2; ++fd) close(fd);
    if (hook != nullptr) {
      if (const int code = hook->InChild(); code != 0) ReportAndExit(report[1], code);
    }
    execve(program.c_str(), argv.data(), envp);
    ReportAndExit(report[1], errno);
  }

  close(report[1]);
  int code = 0;
  const ssize_t n = fd::Read(report[0], &code, sizeof(code));
  const int read_errno = errno;
  close(report[0]);
  if (n == 0) return pid;  // the pipe closed on exec: the program runs

  // The new process failed before or at the exec and is ending: reap it so
  // that nothing is left behind. Should the report itself be unreadable,
  // its fate is unknown, so it is ended first.
  if (n < 0) kill(pid, SIGKILL);
  ReapChild(pid).IgnoreError();
  if (n < 0) return Error::Path("fork/exec", program, read_errno);
  if (n != static_cast<ssize_t>(sizeof(code))) return Error::Path("fork/exec", program, EIO);
  return Error::Path("fork/exec", program, code);
}

}  // namespace launcher::process
