// Measuring helpers for scripts/bench.py, built by it with the launcher's
// own compiler and flags. Each mode checks every step and exits 1 with a
// message on standard error when anything is not as expected.
//
//   tools alternate RUNS WARMUP STATUS COMMAND... [--- STATUS COMMAND...]...
//       Runs the commands (each after its STATUS, "---" between two) in
//       turns, each with input from /dev/null and its output thrown away,
//       WARMUP turns untimed and then RUNS timed ones; every turn begins one
//       command further on, so that no command always follows the same one. Each run must exit with its STATUS. Prints one
//       line per command: its times in nanoseconds (CLOCK_MONOTONIC, from
//       just before the spawn to the reap), turn by turn, so the samples of
//       one turn form a pair.
//   tools sequence PROBE... -- COMMAND...
//       The bare floor of `launcher run`: runs PROBE (java -version) with
//       input from /dev/null and its output read from one pipe, requires
//       exit status 0, then execs COMMAND in place of itself.
//   tools maxrss COMMAND...
//       Runs COMMAND with this process's descriptors and prints, as the
//       last line, "status=S maxrss_kib=K": its wait status and the peak
//       resident set that wait4(2) reports.
//   tools cycle reaper|init READY LAUNCHER [ARG...]
//       One start and stop of a server: `LAUNCHER start ARG...`, watching
//       for the file READY (which the server writes once it listens) while
//       start runs, then `LAUNCHER stop`. With "reaper" this process is a
//       child subreaper that reaps the server the moment it ends; with
//       "init" the server is left to whatever reaps orphans on the machine,
//       and its end is seen through a pidfd. Prints key=value lines, times
//       in microseconds of CLOCK_MONOTONIC.
//   tools bare-cycle READY PIDFILE COMMAND...
//       The same for a server started without the launcher: runs COMMAND
//       (a shell's `nohup java ... &`, start-stop-daemon), watching for
//       READY while it runs, then ends the server that PIDFILE names with
//       SIGTERM and reaps it (as a child subreaper). Prints the times to
//       COMMAND's exit and to READY.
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

// Reads fd to its end and closes it.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) DieErrno("read");
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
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

int64_t NowNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int Alternate(int argc, char** argv) {
  if (argc < 4) Die("usage: tools alternate RUNS WARMUP STATUS COMMAND... [--- STATUS ...]...");
  const long runs = std::atol(argv[0]);
  const long warmup = std::atol(argv[1]);
  if (runs < 1 || warmup < 0) Die("alternate: RUNS must be at least 1 and WARMUP at least 0");
  struct Timed {
    int status;
    std::vector<char*> argv;
    std::vector<int64_t> times;
  };
  std::vector<Timed> commands;
  for (int i = 2; i < argc;) {
    int end = i + 1;
    while (end < argc && std::strcmp(argv[end], "---") != 0) ++end;
    if (end == i + 1) Die("alternate: a command is missing after its status");
    commands.push_back({std::atoi(argv[i]), Argv(argv + i + 1, argv + end), {}});
    i = end + 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const size_t count = commands.size();
  for (long turn = 0; turn < warmup + runs; ++turn) {
    for (size_t k = 0; k < count; ++k) {
      Timed& c = commands[(static_cast<size_t>(turn) + k) % count];
      const int64_t began = NowNanos();
      pid_t pid;
      const int rc = posix_spawn(&pid, c.argv[0], &actions, nullptr, c.argv.data(), environ);
      if (rc != 0) {
        errno = rc;
        DieErrno(std::string("spawn ") + c.argv[0]);
      }
      const int status = WaitFor(pid);
      const int64_t ended = NowNanos();
      if (!WIFEXITED(status) || WEXITSTATUS(status) != c.status) {
        Die(std::string(c.argv[0]) + " ended with wait status " + std::to_string(status) +
            ", expected exit " + std::to_string(c.status));
      }
      if (turn >= warmup) c.times.push_back(ended - began);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  for (const Timed& c : commands) {
    std::string line;
    for (int64_t t : c.times) line += (line.empty() ? "" : " ") + std::to_string(t);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// What watching a starting command saw, in microseconds from `began`.
struct Watched {
  std::string output;
  int status = 0;
  int64_t line_us = 0;  // its first line feed (0: none)
  int64_t exit_us = 0;  // its end
  int64_t up_us = 0;    // the ready file's appearance
  pid_t server = 0;
};

// Watches the running command `pid` (its output on `out`, or -1 for none)
// until it has ended with exit status 0 and the file `ready` exists,
// polling for the file every 200 µs meanwhile: the server may be up long
// before the command ends. `server_of` names the server once the command
// has ended; a server that ends before it is up ends the run.
template <typename ServerOf>
Watched WatchUntilUp(pid_t pid, int out, const std::string& ready, int64_t began,
                     ServerOf server_of) {
  Watched w;
  int command_fd = PidfdOpen(pid);
  int server_fd = -1;
  struct stat st;
  for (;;) {
    if (w.up_us == 0 && stat(ready.c_str(), &st) == 0) w.up_us = NowMicros() - began;
    if (w.exit_us != 0 && out < 0 && w.up_us != 0) break;
    struct pollfd p[3];
    nfds_t n = 0;
    if (out >= 0) p[n++] = {out, POLLIN, 0};
    if (command_fd >= 0) p[n++] = {command_fd, POLLIN, 0};
    if (server_fd >= 0) p[n++] = {server_fd, POLLIN, 0};
    // Once the server is up only the descriptors matter: no more polling.
    const struct timespec delay = {0, 200 * 1000};
    if (ppoll(p, n, w.up_us == 0 ? &delay : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      DieErrno("ppoll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      if (p[i].fd == out) {
        char buf[4096];
        const ssize_t got = read(out, buf, sizeof(buf));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) DieErrno("read");
        if (got == 0) {
          close(out);
          out = -1;
          continue;
        }
        w.output.append(buf, static_cast<size_t>(got));
        if (w.line_us == 0 && w.output.find('\n') != std::string::npos) {
          w.line_us = NowMicros() - began;
        }
      } else if (p[i].fd == command_fd) {
        w.exit_us = NowMicros() - began;
        w.status = WaitFor(pid);
        close(command_fd);
        command_fd = -1;
      } else if (p[i].fd == server_fd && w.up_us == 0 && stat(ready.c_str(), &st) != 0) {
        Die("the server ended before it was up; output so far:\n" + w.output);
      }
    }
    if (w.exit_us != 0 && w.server == 0 && out < 0) {
      if (!WIFEXITED(w.status) || WEXITSTATUS(w.status) != 0) {
        Die("the start ended with wait status " + std::to_string(w.status) + "; output:\n" +
            w.output);
      }
      w.server = server_of(w.output);
      server_fd = PidfdOpen(w.server);
    }
  }
  if (server_fd >= 0) close(server_fd);
  return w;
}

pid_t ServerFromStart(const std::string& output) {
  const std::string prefix = "INFO: started as ";
  if (output.rfind(prefix, 0) != 0 || output.back() != '\n' ||
      output.find('\n') != output.size() - 1) {
    Die("launcher start printed:\n" + output);
  }
  const pid_t server = static_cast<pid_t>(std::atol(output.c_str() + prefix.size()));
  if (server <= 0) Die("launcher start printed:\n" + output);
  return server;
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
  const Watched started = WatchUntilUp(start_pid, out, ready, t_start, ServerFromStart);
  const pid_t server = started.server;
  const int server_fd = PidfdOpen(server);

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
              static_cast<int>(server), static_cast<long long>(started.line_us),
              static_cast<long long>(started.exit_us), static_cast<long long>(started.up_us),
              static_cast<long long>(t_stop_exit - t_term),
              static_cast<long long>(t_stop_exit - t_stop));
  return 0;
}

int BareCycle(int argc, char** argv) {
  if (argc < 3) Die("usage: tools bare-cycle READY PIDFILE COMMAND...");
  const std::string ready = argv[0];
  const std::string pid_file = argv[1];
  signal(SIGALRM, OnAlarm);
  alarm(120);
  // The server outlives the command that started it: as a subreaper this
  // process becomes its parent and reaps it at the end.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) DieErrno("PR_SET_CHILD_SUBREAPER");
  if (unlink(ready.c_str()) != 0 && errno != ENOENT) DieErrno("unlink " + ready);
  if (unlink(pid_file.c_str()) != 0 && errno != ENOENT) DieErrno("unlink " + pid_file);
  std::vector<char*> command = Argv(argv + 2, argv + argc);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int64_t began = NowMicros();
  pid_t pid;
  const int rc = posix_spawn(&pid, command[0], &actions, nullptr, command.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    DieErrno(std::string("spawn ") + command[0]);
  }
  const Watched w = WatchUntilUp(pid, -1, ready, began, [&pid_file](const std::string&) {
    const int fd = open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) DieErrno("open " + pid_file);
    const std::string text = ReadAll(fd);
    const pid_t server = static_cast<pid_t>(std::atol(text.c_str()));
    if (server <= 0) Die(pid_file + " holds no pid: " + text);
    return server;
  });
  const int server_fd = PidfdOpen(w.server);
  if (syscall(SYS_pidfd_send_signal, server_fd, SIGTERM, nullptr, 0) != 0) {
    DieErrno("pidfd_send_signal");
  }
  struct pollfd p = {server_fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) DieErrno("poll");
  }
  close(server_fd);
  // Reaped here when this process has become its parent.
  int status;
  while (waitpid(w.server, &status, 0) < 0 && errno == EINTR) {
  }
  std::printf("server=%d\nexit_us=%lld\nup_us=%lld\n", static_cast<int>(w.server),
              static_cast<long long>(w.exit_us), static_cast<long long>(w.up_us));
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
  if (argc >= 2 && std::strcmp(argv[1], "bare-cycle") == 0) return BareCycle(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "alternate") == 0) return Alternate(argc - 2, argv + 2);
  Die("usage: tools alternate|sequence|maxrss|cycle|bare-cycle ...");
}
