// Watching a process end: the one wait that the recorded server and the
// detached copy of a start both go through.
//
// With a pidfd the watch polls it: a pidfd turns readable once its process
// has exited, reaped or not, and whatever SIGCHLD disposition this process
// has. Without pidfds (an old kernel, a seccomp profile that predates them)
// it falls back, by what the process is to this one:
// - a child: waitid(2) with WNOWAIT, woken by SIGCHLD (blocked for the
//   wait), so the child stays unreaped and its number taken;
// - any other process: every 100 milliseconds, whether its number still
//   names it (signal 0 reaches it, /proc does not show it ended, and its
//   start time is still the one it was found with).
// Waits for a child need SIGCHLD at its default (the start-up puts it
// there): an ignored SIGCHLD makes the kernel reap children unasked.
#ifndef LAUNCHER_PROCESS_EXIT_WATCH_H_
#define LAUNCHER_PROCESS_EXIT_WATCH_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "errors/error.h"
#include "fd/fd.h"

namespace launcher::process {

// pidfd_open(2) and pidfd_send_signal(2), through syscall(2): -1 and errno
// on failure. The descriptor is close-on-exec.
int PidfdOpen(pid_t pid);
int PidfdSendSignal(int pidfd, int signal);

// The pidfd_open seam: production passes PidfdOpen; tests pass one that
// refuses, to take the path of kernels without pidfds.
using PidfdOpenFunc = int (*)(pid_t pid);

// Now on CLOCK_MONOTONIC, in nanoseconds: neither a change of the clock
// nor a stop and continue of the job moves it.
int64_t MonotonicNs();

// How long a wait may last: a moment on CLOCK_MONOTONIC, or no bound.
class Deadline {
 public:
  // No bound: the wait lasts until the process has ended.
  static Deadline Never() { return Deadline(0, true); }
  // Passed already: the watch looks once and does not wait.
  static Deadline Now() { return Deadline(0, false); }
  // `ms` milliseconds after `start_ns` (a MonotonicNs() reading).
  static Deadline After(int64_t start_ns, int ms) {
    return Deadline(start_ns + static_cast<int64_t>(ms) * 1000000, false);
  }

  bool never() const { return never_; }
  // What is left in nanoseconds: 0 once passed; INT64_MAX without a bound.
  int64_t LeftNs() const;

 private:
  Deadline(int64_t at_ns, bool never) : at_ns_(at_ns), never_(never) {}

  int64_t at_ns_;
  bool never_;
};

// Watches one process for its end. Owns its pidfd, if any.
class ExitWatch {
 public:
  // Watches nothing; Ended() says it has ended.
  ExitWatch() = default;
  // Watches `child`, a child of this process that nobody has waited for
  // yet (so a pidfd opened now names it): through a pidfd that
  // `open_pidfd` opens now, or without one through SIGCHLD and waitid.
  static ExitWatch Child(pid_t child, PidfdOpenFunc open_pidfd = PidfdOpen);
  // Watches `pid`, found running: through `pidfd` when it holds one, or
  // without one by asking whether the number still names the process that
  // started at `start_time` (any holder of the number when nullopt).
  static ExitWatch Process(pid_t pid, fd::UniqueFd pidfd, std::optional<uint64_t> start_time);

  pid_t pid() const { return pid_; }
  // The pidfd, or -1 when the watch has none.
  int pidfd() const { return pidfd_.get(); }

  // True once the process has ended (a child stays unreaped), false when
  // `deadline` passed first. Deadline::Now() asks without waiting,
  // Deadline::Never() waits as long as it takes. An interrupted wait
  // resumes with what is left of it. The error is the system's (the poll,
  // waitid or signal call that failed), and means that the watch cannot
  // tell.
  errors::Result<bool> Ended(const Deadline& deadline) const;

 private:
  enum class Kind { kNone, kChild, kProcess };

  pid_t pid_ = 0;
  Kind kind_ = Kind::kNone;
  fd::UniqueFd pidfd_;
  std::optional<uint64_t> start_time_;  // kProcess without a pidfd
};

// How a child of this process ended: its exit status, or the signal that
// ended it (then `exit_status` is -1).
struct ChildExit {
  int exit_status = -1;
  int signal = 0;
};
// How the child `child` ended, leaving it unreaped; waits for its end.
errors::Result<ChildExit> EndOfChild(pid_t child);
// Reaps the child `child`, waiting for its end.
errors::Error ReapChild(pid_t child);

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_EXIT_WATCH_H_
