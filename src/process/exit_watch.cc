#include "process/exit_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "process/identity.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// How often a watch without a pidfd asks whether a process that is not a
// child still runs.
constexpr int64_t kProbeIntervalNs = 100LL * 1000 * 1000;

struct timespec ToTimespec(int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// poll(2)'s time-out for what is left of `deadline`: -1 without a bound,
// otherwise rounded up, so that the poll never ends before the deadline.
int PollTimeoutMs(const Deadline& deadline) {
  if (deadline.never()) return -1;
  const int64_t ms = (deadline.LeftNs() + 999999) / 1000000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// A pidfd polls readable once its process has exited.
Result<bool> PidfdEnded(int pidfd, const Deadline& deadline) {
  for (;;) {
    struct pollfd p = {pidfd, POLLIN, 0};
    const int n = fd::Retry([&] { return poll(&p, 1, PollTimeoutMs(deadline)); });
    if (n < 0) return Error::FromErrno(errno);
    if (n > 0) return true;
    // Woken a moment early: on with what is left.
    if (deadline.LeftNs() == 0) return false;
  }
}

// waitid(2) of the child `child` with `flags` (WEXITED and more), retried
// when interrupted; `info` as the call left it.
Error WaitChildInfo(pid_t child, int flags, siginfo_t* info) {
  if (fd::Retry([&] {
        *info = {};
        return waitid(P_PID, static_cast<id_t>(child), info, WEXITED | flags);
      }) != 0) {
    return Error::FromErrno(errno);
  }
  return {};
}

// Whether the child has ended, without reaping it.
Result<bool> ChildEndedNow(pid_t child) {
  siginfo_t info;
  if (Error err = WaitChildInfo(child, WNOHANG | WNOWAIT, &info)) return err;
  return info.si_pid == child;
}

// A child without a pidfd: SIGCHLD blocked and waited for, with a look at
// the child before each wait, since a SIGCHLD that came before the block
// was discarded.
Result<bool> ChildEnded(pid_t child, const Deadline& deadline) {
  if (deadline.never()) {
    siginfo_t info;
    if (Error err = WaitChildInfo(child, WNOWAIT, &info)) return err;
    return true;
  }
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &chld, &old) != 0) return Error::FromErrno(errno);
  Result<bool> ended;
  for (;;) {
    ended = ChildEndedNow(child);
    if (ended.err || ended.value || deadline.LeftNs() == 0) break;
    // A time-out (EAGAIN) is only the cue to look again.
    struct timespec ts;
    if (fd::Retry([&] {
          ts = ToTimespec(deadline.LeftNs());
          return sigtimedwait(&chld, nullptr, &ts);
        }) < 0 &&
        errno != EAGAIN) {
      ended = Error::FromErrno(errno);
      break;
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ended;
}

// Without a pidfd, for a process that is not a child: whether the number
// still names the process that started at `start_time`.
bool StillThere(pid_t pid, const std::optional<uint64_t>& start_time) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  if (!ProcIsOwn()) return true;
  Result<ProcStat> st = ReadProcStat(pid);
  if (st.err) return true;  // no evidence: signal 0 decides
  if (st.value.state == 'Z' && ZombieEnded(pid)) return false;
  return !start_time || st.value.start_time == *start_time;
}

Result<bool> ProbeEnded(pid_t pid, const std::optional<uint64_t>& start_time,
                        const Deadline& deadline) {
  for (;;) {
    if (!StillThere(pid, start_time)) return true;
    const int64_t left = deadline.LeftNs();
    if (left == 0) return false;
    struct timespec delay = ToTimespec(left < kProbeIntervalNs ? left : kProbeIntervalNs);
    // The remainder is written back, so an interrupted sleep goes on with it.
    fd::Retry([&] { return nanosleep(&delay, &delay); });
  }
}

}  // namespace

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t Deadline::LeftNs() const {
  if (never_) return INT64_MAX;
  const int64_t left = at_ns_ - MonotonicNs();
  return left > 0 ? left : 0;
}

ExitWatch ExitWatch::Child(pid_t child, PidfdOpenFunc open_pidfd) {
  ExitWatch watch;
  watch.pid_ = child;
  watch.kind_ = Kind::kChild;
  watch.pidfd_.Reset(open_pidfd(child));
  return watch;
}

ExitWatch ExitWatch::Process(pid_t pid, fd::UniqueFd pidfd, std::optional<uint64_t> start_time) {
  ExitWatch watch;
  watch.pid_ = pid;
  watch.kind_ = Kind::kProcess;
  watch.pidfd_ = std::move(pidfd);
  watch.start_time_ = start_time;
  return watch;
}

Result<bool> ExitWatch::Ended(const Deadline& deadline) const {
  if (pidfd_.valid()) return PidfdEnded(pidfd_.get(), deadline);
  switch (kind_) {
    case Kind::kNone:
      break;
    case Kind::kChild:
      return ChildEnded(pid_, deadline);
    case Kind::kProcess:
      return ProbeEnded(pid_, start_time_, deadline);
  }
  return true;
}

Result<ChildExit> EndOfChild(pid_t child) {
  siginfo_t info;
  if (Error err = WaitChildInfo(child, WNOWAIT, &info)) return err;
  ChildExit exit;
  if (info.si_code == CLD_EXITED) {
    exit.exit_status = info.si_status;
  } else {
    exit.signal = info.si_status;
  }
  return exit;
}

Error ReapChild(pid_t child) {
  siginfo_t info;
  return WaitChildInfo(child, 0, &info);
}

}  // namespace launcher::process
