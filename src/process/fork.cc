#include "process/fork.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "process/exit_watch.h"
#include "process/report_channel.h"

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
                   int report_fd) {
  if (args.empty()) return Error::Path("fork/exec", "", EINVAL);
  const std::string& program = args[0];
  // Everything the new process needs is built before the fork: between
  // fork and exec only system calls are made.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::unique_ptr<ReportVariable> variable;
  std::vector<char*> env;
  char** envp = environ;
  if (report_fd >= 0) {
    const std::string prefix = std::string(kReportFdVariable) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, prefix.size()) != prefix) env.push_back(*e);
    }
    variable = std::make_unique<ReportVariable>(report_fd);
    env.push_back(variable->entry());
    env.push_back(nullptr);
    envp = env.data();
  }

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
    if (report_fd >= 0) {
      if (fcntl(report_fd, F_SETFD, 0) != 0) ReportAndExit(report[1], errno);
      // Names this very process, so that only it takes the channel.
      variable->StampPid();
    }
    execve(program.c_str(), argv.data(), envp);
    ReportAndExit(report[1], errno);
  }

  close(report[1]);
  int code = 0;
  ssize_t n;
  do {
    n = read(report[0], &code, sizeof(code));
  } while (n < 0 && errno == EINTR);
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
