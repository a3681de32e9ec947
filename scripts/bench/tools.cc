// Measuring helpers for scripts/bench.py, built by it with the launcher's
// own compiler and flags. Each mode checks every step and exits 1 with a
// message on standard error when anything is not as expected.
//
//   tools sequence PROBE... -- COMMAND...
//       The bare floor of `launcher run`: runs PROBE (java -version) with
//       input from /dev/null and its output read from one pipe, requires
//       exit status 0, then execs COMMAND in place of itself.
//   tools maxrss COMMAND...
//       Runs COMMAND with this process's descriptors and prints, as the
//       last line, "status=S maxrss_kib=K": its wait status and the peak
//       resident set that wait4(2) reports.
//   tools cycle reaper|init READY LAUNCHER [ARG...]
//       One start and stop of a server: `LAUNCHER start ARG...`, waits for
//       the file READY, then `LAUNCHER stop`. With "reaper" this process is
//       a child subreaper that reaps the server the moment it ends; with
//       "init" the server is left to whatever reaps orphans on the machine,
//       and its end is seen through a pidfd. Prints key=value lines, times
//       in microseconds of CLOCK_MONOTONIC.
//
// Installed as JVM_DIR/bin/java, the same program is a stand-in JVM that
// costs next to nothing: with a last argument "-version" it prints a
// version line, otherwise it exits 0 at once. `run` against it shows the
// launcher's own share without the real JVM's spread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench tools: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

int64_t NowMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::vector<char*> Argv(char** begin, char** end) {
  std::vector<char*> argv(begin, end);
  argv.push_back(nullptr);
  return argv;
}

// Starts argv with stdin on /dev/null and stdout+stderr on the write end
// of a new pipe, whose read end goes to *out_fd.
pid_t SpawnCaptured(const std::vector<char*>& argv, int* out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) DieErrno("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    errno = rc;
    DieErrno(std::string("spawn ") + argv[0]);
  }
  *out_fd = fds[0];
  return pid;
}

// Reads fd to its end (or, with `line_at`, notes when the first line feed
// arrived) and closes it.
std::string ReadAll(int fd, int64_t* line_at = nullptr) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) DieErrno("read");
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (line_at != nullptr && *line_at == 0 && text.find('\n') != std::string::npos) {
      *line_at = NowMicros();
    }
  }
  close(fd);
  return text;
}

int WaitFor(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) DieErrno("waitpid");
  }
  return status;
}

void RequireExit(int status, int code, const std::string& what, const std::string& output) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != code) {
    Die(what + " ended with wait status " + std::to_string(status) + ", expected exit " +
        std::to_string(code) + "; output:\n" + output);
  }
}

int Sequence(int argc, char** argv) {
  int split = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) split = i;
  }
  if (split == 0 || split == argc - 1) Die("usage: tools sequence PROBE... -- COMMAND...");
  int out;
  pid_t pid = SpawnCaptured(Argv(argv, argv + split), &out);
  std::string output = ReadAll(out);
  RequireExit(WaitFor(pid), 0, argv[0], output);
  std::vector<char*> command = Argv(argv + split + 1, argv + argc);
  execve(command[0], command.data(), environ);
  DieErrno(std::string("exec ") + command[0]);
}

int MaxRss(int argc, char** argv) {
  if (argc < 1) Die("usage: tools maxrss COMMAND...");
  std::vector<char*> command = Argv(argv, argv + argc);
  pid_t pid;
  int rc = posix_spawn(&pid, command[0], nullptr, nullptr, command.data(), environ);
  if (rc != 0) {
    errno = rc;
    DieErrno(std::string("spawn ") + command[0]);
  }
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) DieErrno("wait4");
  }
  std::fflush(stdout);
  std::printf("status=%d maxrss_kib=%ld\n", status, usage.ru_maxrss);
  return 0;
}

int PidfdOpen(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) DieErrno("pidfd_open " + std::to_string(pid));
  return fd;
}

// Bounds every wait of a cycle: a launcher that hangs ends the run.
void OnAlarm(int) {
  const char text[] = "bench tools: a start/stop cycle took longer than 120 s\n";
  ssize_t ignored = write(2, text, sizeof(text) - 1);
  (void)ignored;
  _exit(1);
}

int Cycle(int argc, char** argv) {
  if (argc < 3) Die("usage: tools cycle reaper|init READY LAUNCHER [ARG...]");
  const std::string mode = argv[0];
  const std::string ready = argv[1];
  if (mode != "reaper" && mode != "init") Die("unknown cycle mode " + mode);
  const bool reaper = mode == "reaper";
  signal(SIGALRM, OnAlarm);
  alarm(120);
  if (reaper && prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) DieErrno("PR_SET_CHILD_SUBREAPER");
  if (unlink(ready.c_str()) != 0 && errno != ENOENT) DieErrno("unlink " + ready);

  std::vector<char*> start = {argv[2], const_cast<char*>("start")};
  start.insert(start.end(), argv + 3, argv + argc);
  start.push_back(nullptr);
  int out;
  const int64_t t_start = NowMicros();
  pid_t start_pid = SpawnCaptured(start, &out);
  int64_t t_line = 0;
  std::string start_output = ReadAll(out, &t_line);
  const int start_status = WaitFor(start_pid);
  const int64_t t_start_exit = NowMicros();
  RequireExit(start_status, 0, "launcher start", start_output);
  const std::string prefix = "INFO: started as ";
  if (start_output.rfind(prefix, 0) != 0 || start_output.back() != '\n' ||
      start_output.find('\n') != start_output.size() - 1) {
    Die("launcher start printed:\n" + start_output);
  }
  const pid_t server = static_cast<pid_t>(std::atol(start_output.c_str() + prefix.size()));
  if (server <= 0) Die("launcher start printed:\n" + start_output);
  const int server_fd = PidfdOpen(server);

  struct stat st;
  while (stat(ready.c_str(), &st) != 0) {
    struct pollfd p = {server_fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) Die("the server ended before it was up; see the launcher log");
    struct timespec delay = {0, 200 * 1000};
    nanosleep(&delay, nullptr);
  }
  const int64_t t_up = NowMicros();

  std::vector<char*> stop = {argv[2], const_cast<char*>("stop"), nullptr};
  const int64_t t_stop = NowMicros();
  pid_t stop_pid = SpawnCaptured(stop, &out);
  int64_t t_term = 0;
  int64_t t_stop_exit = 0;
  int stop_status = 0;
  // The output is small and the pipe holds it, so it is read once stop has
  // ended; waiting comes first so both ends are time-stamped promptly.
  if (reaper) {
    while (t_term == 0 || t_stop_exit == 0) {
      int status;
      pid_t pid = wait(&status);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) DieErrno("wait");
      const int64_t now = NowMicros();
      if (pid == server) t_term = now;
      if (pid == stop_pid) {
        t_stop_exit = now;
        stop_status = status;
      }
    }
  } else {
    const int stop_fd = PidfdOpen(stop_pid);
    while (t_term == 0 || t_stop_exit == 0) {
      struct pollfd p[2] = {{server_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        DieErrno("poll");
      }
      const int64_t now = NowMicros();
      if (t_term == 0 && (p[0].revents & POLLIN)) t_term = now;
      if (t_stop_exit == 0 && (p[1].revents & POLLIN)) t_stop_exit = now;
    }
    stop_status = WaitFor(stop_pid);
    close(stop_fd);
  }
  close(server_fd);
  std::string stop_output = ReadAll(out);
  RequireExit(stop_status, 0, "launcher stop", stop_output);
  if (stop_output != "INFO: Stopped " + std::to_string(server) + "\n") {
    Die("launcher stop printed:\n" + stop_output);
  }
  std::printf("server=%d\nstart_line_us=%lld\nstart_exit_us=%lld\nup_us=%lld\n"
              "stop_after_end_us=%lld\nstop_total_us=%lld\n",
              static_cast<int>(server), static_cast<long long>(t_line - t_start),
              static_cast<long long>(t_start_exit - t_start),
              static_cast<long long>(t_up - t_start),
              static_cast<long long>(t_stop_exit - t_term),
              static_cast<long long>(t_stop_exit - t_stop));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::strrchr(argv[0], '/');
  if (std::strcmp(base != nullptr ? base + 1 : argv[0], "java") == 0) {
    if (argc >= 2 && std::strcmp(argv[argc - 1], "-version") == 0) {
      const char text[] = "openjdk version \"17.0.0\" 2021-09-14\n";
      if (write(2, text, sizeof(text) - 1) != sizeof(text) - 1) return 1;
    }
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "sequence") == 0) return Sequence(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "maxrss") == 0) return MaxRss(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "cycle") == 0) return Cycle(argc - 2, argv + 2);
  Die("usage: tools sequence|maxrss|cycle ...");
}
