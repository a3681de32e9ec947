/*
 * Runs ExitWatch on real child processes, once per entry of kWays, so the pidfd poll, the SIGCHLD
 * wait and the signal-0 probe must all give the same answers. Watch() turns an entry into an
 * ExitWatch, the tests ask its Ended(), and then they reap the child themselves, because a watch
 * leaves it a zombie. The last test needs no process and checks the Deadline arithmetic alone.
 */
#include "process/exit_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "child_process.h"

namespace launcher::process {
namespace {

using errors::Result;

LAUNCHER_CHILD(WatchedSleeper) {
  pause();
  return 0;
}

// Interrupts its parent's wait a few times with SIGUSR1, then exits 5.
LAUNCHER_CHILD(WatchedInterrupter) {
  // Five signals 20 ms apart keep the child alive for about 100 ms.
  for (int i = 0; i < 5; ++i) {
    if (kill(getppid(), SIGUSR1) != 0) return 2;
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return 5;
}

int NoPidfds(pid_t) {
  errno = ENOSYS;
  return -1;
}

// The four ways of watching: a child or any other process, each with and
// without a pidfd.
struct Way {
  const char* name;
  bool child;
  bool pidfd;
};
const Way kWays[] = {
    {"child, pidfd", true, true},
    {"child, SIGCHLD", true, false},
    {"process, pidfd", false, true},
    {"process, probe", false, false},
};

ExitWatch Watch(const Way& way, pid_t pid) {
  if (way.child) return ExitWatch::Child(pid, way.pidfd ? PidfdOpen : NoPidfds);
  // The "other process" is really a child too. Without a start time any holder of the number
  // counts, which is enough here: the unreaped child keeps its number taken.
  fd::UniqueFd pidfd(way.pidfd ? PidfdOpen(pid) : -1);
  return ExitWatch::Process(pid, std::move(pidfd), std::nullopt);
}

bool Unreaped(pid_t pid) {
  siginfo_t info = {};
  // With WNOHANG, waitid also returns 0 for a child still running, but leaves si_pid 0; once the
  // child is reaped it fails with ECHILD.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

TEST(ExitWatchTest, ARunningProcessHasNotEndedByTheDeadline) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const pid_t pid = testing::SpawnChild("WatchedSleeper", {});
    const ExitWatch watch = Watch(way, pid);
    EXPECT_EQ(watch.pid(), pid);
    EXPECT_EQ(watch.pidfd() >= 0, way.pidfd);
    // 30 ms is less than the probe's 100 ms interval, so its sleep must be cut to what is left.
    for (const Deadline& deadline : {Deadline::Now(), Deadline::After(MonotonicNs(), 30)}) {
      Result<bool> ended = watch.Ended(deadline);
      ASSERT_TRUE(ended.err.ok()) << ended.err.Message();
      EXPECT_FALSE(ended.value);
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Signal 0 still reaches a zombie, so the probe can report this end only from the state in
    // /proc.
    Result<bool> ended = watch.Ended(Deadline::Never());
    ASSERT_TRUE(ended.err.ok()) << ended.err.Message();
    EXPECT_TRUE(ended.value);
    ended = watch.Ended(Deadline::Now());
    EXPECT_TRUE(ended.err.ok() && ended.value);
    // The watch reaps nothing: the caller does.
    EXPECT_TRUE(Unreaped(pid));
    Result<ChildExit> exit = EndOfChild(pid);
    ASSERT_TRUE(exit.err.ok()) << exit.err.Message();
    EXPECT_EQ(exit.value.exit_status, -1);
    EXPECT_EQ(exit.value.signal, SIGKILL);
    EXPECT_TRUE(Unreaped(pid));
    EXPECT_TRUE(ReapChild(pid).ok());
    EXPECT_FALSE(Unreaped(pid));
  }
}

void OnUsr1(int) {}

// A signal that interrupts the wait (its handler installed without
// SA_RESTART) neither ends the wait nor fails it.
TEST(ExitWatchTest, AnInterruptedWaitGoesOn) {
  struct sigaction action = {}, old = {};
  action.sa_handler = OnUsr1;
  sigemptyset(&action.sa_mask);
  // Installed before the first spawn, since SIGUSR1's default action would end the test process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  for (const Way& way : kWays) {
    for (bool bounded : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (bounded ? ", bounded" : ", unbounded"));
      const pid_t pid = testing::SpawnChild("WatchedInterrupter", {});
      const ExitWatch watch = Watch(way, pid);
      // The bound is far beyond the child's life: only its end stops it.
      const Deadline deadline =
          bounded ? Deadline::After(MonotonicNs(), 60 * 1000) : Deadline::Never();
      Result<bool> ended = watch.Ended(deadline);
      EXPECT_TRUE(ended.err.ok()) << ended.err.Message();
      EXPECT_TRUE(ended.value);
      const int status = testing::WaitChild(pid);
      // Status 5 rather than 2 shows that all five signals were sent.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    }
  }
  ASSERT_EQ(sigaction(SIGUSR1, &old, nullptr), 0);
}

TEST(ExitWatchTest, DeadlinesLeft) {
  EXPECT_TRUE(Deadline::Never().never());
  EXPECT_EQ(Deadline::Never().LeftNs(), INT64_MAX);
  EXPECT_FALSE(Deadline::Now().never());
  EXPECT_EQ(Deadline::Now().LeftNs(), 0);
  EXPECT_EQ(Deadline::After(MonotonicNs(), 0).LeftNs(), 0);
  const int64_t start = MonotonicNs();
  // 1,000,000 ms is 10^12 ns, which overflows 32 bits, so After() must widen before it multiplies.
  const int64_t left = Deadline::After(start, 1000 * 1000).LeftNs();
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 1000LL * 1000 * 1000 * 1000);
}

}  // namespace
}  // namespace launcher::process
