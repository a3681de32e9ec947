/*
 * Exercises the descriptor helpers against real pipes, a forked writer and files under /dev and
 * /proc, so the errno values come from the kernel. The pipe tests read or write through one end
 * while the test controls when the other closes. Signal handlers and the interval timer belong to
 * the whole process, so tests that change them put them back.
 */
#include "fd/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace launcher::fd {
namespace {

using errors::Result;

// A handler installed without SA_RESTART, so that a pending timer makes a
// blocking call return EINTR instead of being restarted by the kernel.
void OnAlarm(int) {}

class InterruptingTimer {
 public:
  InterruptingTimer() {
    struct sigaction sa = {};
    sa.sa_handler = OnAlarm;
    sigaction(SIGALRM, &sa, &old_);
    // Fires every 2 ms, more often than the writer's 3 ms pauses, so blocked reads get
    // interrupted.
    itimerval every = {{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~InterruptingTimer() {
    itimerval off = {};
    // Disarmed before the old action returns: SIGALRM's default would end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ = {};
};

TEST(FdTest, ReadAllGoesOnAfterInterruptionsUntilEndOfFile) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Trickles the bytes, so the reader blocks and is interrupted often.
    close(p[0]);
    for (int i = 0; i < 20; ++i) {
      usleep(3000);
      if (write(p[1], "0123456789", 10) != 10) _exit(1);
    }
    _exit(0);
  }
  // While this copy of the write end stayed open, the reader would never see end of file.
  close(p[1]);
  std::string got;
  {
    // Scoped to end before waitpid, which a tick could also fail with EINTR.
    InterruptingTimer timer;
    EXPECT_EQ(ReadAll(p[0], &got), 0);
  }
  close(p[0]);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(got.size(), 200u);
}

TEST(FdTest, ReadAllStopsAtTheLimitAndKeepsWhatItRead) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(WriteAll(p[1], "abcdef", 6), 0);
  std::string got = ">";
  // The write end is still open, so reading on past the 4 bytes to end of file would block.
  EXPECT_EQ(ReadAll(p[0], &got, 4), 0);
  EXPECT_EQ(got, ">abcd");
  close(p[1]);
  EXPECT_EQ(ReadAll(-1, &got), EBADF);
  EXPECT_EQ(got, ">abcd");
  close(p[0]);
}

TEST(FdTest, WriteAllReportsTheFailingWritesErrno) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  // By default SIGPIPE would kill the test before write could return EPIPE.
  sigaction(SIGPIPE, &ignore, &old);
  EXPECT_EQ(WriteAll(p[1], "x", 1), EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
  close(p[1]);
}

TEST(FdTest, UniqueFdClosesOnceAndReleases) {
  const int raw = Open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
  }
  EXPECT_EQ(fcntl(raw, F_GETFD), -1) << "closed when its owner went away";
  UniqueFd c(Open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = c.Release();
  EXPECT_FALSE(c.valid());
  EXPECT_NE(fcntl(kept, F_GETFD), -1) << "released, so still open";
  EXPECT_EQ(Close(kept), 0);
}

TEST(FdTest, ReadFileNamesTheFailingCallAndThePath) {
  Result<std::string> got = ReadFile("/proc/self/comm");
  ASSERT_TRUE(got.err.ok()) << got.err.Message();
  EXPECT_FALSE(got.value.empty());
  EXPECT_EQ(ReadFile("/proc/self/comm", 2).value.size(), 2u);
  got = ReadFile("/nonexistent/x");
  EXPECT_EQ(got.err.Message(), "open /nonexistent/x: no such file or directory");
  EXPECT_EQ(got.err.Errno(), ENOENT);
  // A directory opens read-only; it is the read that fails, with EISDIR.
  got = ReadFile("/proc/self");
  EXPECT_EQ(got.err.Message(), "read /proc/self: is a directory");
}

}  // namespace
}  // namespace launcher::fd
