#include "process/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "child_process.h"
#include "flock_log.h"
#include "temp_dir.h"

namespace launcher::process {
namespace {

using errors::Error;
using launcher::testing::Mode;

using launcher::testing::CanLock;
using launcher::testing::CountingFlock;
using launcher::testing::flock_log;
using launcher::testing::FlockLog;
using launcher::testing::LockIsFree;
using launcher::testing::TempDir;


class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { flock_log = FlockLog(); }
  TempDir tmp_;
};

TEST_F(FileLockTest, MarksAndDescriptor) {
  const std::string path = tmp_.Sub("missing.lock");
  const mode_t old_umask = umask(022);
  FileLock lock(path, CountingFlock);
  EXPECT_EQ(lock.fd(), -1);
  ASSERT_TRUE(lock.LockShared().ok());
  umask(old_umask);
  // The first lock creates the file.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_GE(lock.fd(), 0);
  EXPECT_EQ(fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(lock.fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(lock.shared());
  // A kind already held needs no system call.
  ASSERT_TRUE(lock.LockShared().ok());
  EXPECT_EQ(flock_log.shared, 1);
  // The other kind converts on the same descriptor.
  const int fd = lock.fd();
  ASSERT_TRUE(lock.LockExclusive().ok());
  EXPECT_EQ(lock.fd(), fd);
  EXPECT_TRUE(lock.exclusive());
  EXPECT_EQ(flock_log.exclusive, 1);
  EXPECT_FALSE(LockIsFree(path));

  ASSERT_TRUE(lock.Release().ok());
  EXPECT_FALSE(lock.exclusive());
  EXPECT_FALSE(lock.shared());
  EXPECT_EQ(lock.fd(), -1);
  EXPECT_TRUE(LockIsFree(path));
  // Nothing held, nothing done.
  ASSERT_TRUE(lock.Release().ok());
  EXPECT_EQ(flock_log.unlock, 1);
}

TEST_F(FileLockTest, FailuresLeaveNoDescriptor) {
  const std::string missing_dir = tmp_.Sub("no/such.lock");
  FileLock unopenable(missing_dir, CountingFlock);
  EXPECT_EQ(unopenable.LockExclusive().Message(),
            "open " + missing_dir + ": no such file or directory");
  EXPECT_EQ(unopenable.fd(), -1);
  EXPECT_EQ(flock_log.exclusive, 0);

  FileLock refused(tmp_.Sub("x.lock"), CountingFlock);
  flock_log.fail_always_with = ENOLCK;
  EXPECT_EQ(refused.LockShared().Message(), "no locks available");
  EXPECT_EQ(refused.fd(), -1);
  EXPECT_FALSE(refused.shared());
}

TEST_F(FileLockTest, ReopensForWritingWhenAReadOnlyDescriptorIsRefused) {
  const std::string path = tmp_.Sub("nfs.lock");
  flock_log.refuse_read_only = true;
  FileLock lock(path, CountingFlock);
  ASSERT_TRUE(lock.LockExclusive().ok());
  EXPECT_EQ(fcntl(lock.fd(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_EQ(fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(flock_log.exclusive, 2);
  EXPECT_FALSE(LockIsFree(path));
  ASSERT_TRUE(lock.Release().ok());

  // Without the owner's read and write permission the first error stands.
  ASSERT_EQ(chmod(path.c_str(), 0400), 0);
  flock_log.exclusive = 0;
  EXPECT_EQ(lock.LockExclusive().Message(), "bad file descriptor");
  EXPECT_EQ(flock_log.exclusive, 1);
  EXPECT_EQ(lock.fd(), -1);
}

// A conversion marks exactly the kind the kernel now holds, both ways, and
// drops the other mark: what a second open of the file may take shows
// which lock is held (a shared lock admits another shared one, an
// exclusive lock admits nothing).
TEST_F(FileLockTest, AConversionMarksExactlyTheKindNowHeld) {
  const std::string path = tmp_.Sub("launcher.pid");
  struct Sequence {
    const char* name;
    bool exclusive[3];  // the kind each step takes
  } sequences[] = {
      {"exclusive, shared, exclusive", {true, false, true}},
      {"shared, exclusive, shared", {false, true, false}},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    flock_log = FlockLog();
    FileLock lock(path, CountingFlock);
    int fd = -1;
    for (int step = 0; step < 3; ++step) {
      const bool exclusive = s.exclusive[step];
      SCOPED_TRACE(step);
      ASSERT_TRUE((exclusive ? lock.LockExclusive() : lock.LockShared()).ok());
      EXPECT_EQ(lock.exclusive(), exclusive);
      EXPECT_EQ(lock.shared(), !exclusive);
      // Each step is one flock(2) call on the one descriptor.
      EXPECT_EQ(flock_log.exclusive + flock_log.shared, step + 1);
      if (step == 0) fd = lock.fd();
      EXPECT_EQ(lock.fd(), fd);
      EXPECT_EQ(CanLock(path, LOCK_SH), !exclusive);
      EXPECT_FALSE(CanLock(path, LOCK_EX));
    }
    ASSERT_TRUE(lock.Release().ok());
    EXPECT_FALSE(lock.exclusive());
    EXPECT_FALSE(lock.shared());
    EXPECT_EQ(lock.fd(), -1);
    EXPECT_TRUE(LockIsFree(path));
  }
}

// Holds the exclusive lock on args[0] for args[1] seconds, then exits; it
// says "x" on its standard output once it holds the lock.
LAUNCHER_CHILD(HoldLock) {
  const int fd = open(args.at(0).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 2;
  if (write(1, "x", 1) != 1) return 3;
  sleep(static_cast<unsigned>(std::stoi(args.at(1))));
  return 0;
}

// A child holding the lock, ended and reaped on every way out of a test.
class Holder {
 public:
  Holder(const std::string& path, int seconds) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = testing::SpawnChild("HoldLock", {path, std::to_string(seconds)}, -1, ready[1]);
    close(ready[1]);
    char byte;
    held_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~Holder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    testing::WaitChild(pid_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t pid() const { return pid_; }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// What a wait leaves of SIGALRM: the disposition found before, and no
// timer armed.
struct AlarmState {
  void (*handler)(int);
  bool armed;
};
AlarmState Alarm() {
  struct sigaction action = {};
  sigaction(SIGALRM, nullptr, &action);
  struct itimerval timer = {};
  getitimer(ITIMER_REAL, &timer);
  return {action.sa_handler, timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0};
}

// A lock that another process keeps is waited for only so long, and the
// failure names the holder; a free lock costs one non-blocking call; the
// timer and its handler are gone afterwards.
TEST_F(FileLockTest, AHeldLockIsWaitedForOnlySoLong) {
  const std::string path = tmp_.Sub("launcher.pid");
  Holder holder(path, 60);
  ASSERT_TRUE(holder.held());
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved = {};
  ASSERT_EQ(sigaction(SIGALRM, &ignore, &saved), 0);

  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    flock_log = FlockLog();
    FileLock lock(path, CountingFlock, LockWait{1, 0});
    Error err = exclusive ? lock.LockExclusive() : lock.LockShared();
    EXPECT_EQ(err.Message(), "it is held by pid " + std::to_string(holder.pid()) + " (waited 1 s)");
    // The non-blocking try, then the wait.
    EXPECT_EQ(flock_log.exclusive + flock_log.shared, 2);
    EXPECT_FALSE(lock.exclusive() || lock.shared());
    EXPECT_EQ(lock.fd(), -1);
    const AlarmState after = Alarm();
    EXPECT_EQ(after.handler, SIG_IGN);
    EXPECT_FALSE(after.armed);
  }
  sigaction(SIGALRM, &saved, nullptr);
}

TEST_F(FileLockTest, AFreeLockIsOneNonBlockingCall) {
  const std::string path = tmp_.Sub("launcher.pid");
  FileLock lock(path, CountingFlock, LockWait{1, 0});
  ASSERT_TRUE(lock.LockShared().ok());
  EXPECT_EQ(flock_log.shared, 1);
  EXPECT_FALSE(Alarm().armed);
  ASSERT_TRUE(lock.Release().ok());
}

// The detached copy waits for its parent as long as the parent holds the
// lock, and for anyone else only so long.
TEST_F(FileLockTest, TheHolderWaitedForWithoutBound) {
  const std::string path = tmp_.Sub("launcher.pid");
  {
    // Held for longer than the wait allows, then released.
    Holder parent(path, 2);
    ASSERT_TRUE(parent.held());
    FileLock lock(path, ::flock, LockWait{1, parent.pid()});
    Error err = lock.LockShared();
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_TRUE(lock.shared());
    ASSERT_TRUE(lock.Release().ok());
  }
  Holder other(path, 60);
  ASSERT_TRUE(other.held());
  FileLock lock(path, ::flock, LockWait{1, other.pid() + 1});
  EXPECT_EQ(lock.LockShared().Message(),
            "it is held by pid " + std::to_string(other.pid()) + " (waited 1 s)");
}

// /proc/locks names the holder of the lock on a descriptor's file, and
// nobody when none is held.
TEST_F(FileLockTest, LockHolderReadsProcLocks) {
  const std::string path = tmp_.Sub("launcher.pid");
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LockHolder(fd), std::nullopt);
  {
    Holder holder(path, 60);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(LockHolder(fd), std::optional<pid_t>(holder.pid()));
  }
  // This process's own lock is no other holder.
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  EXPECT_EQ(LockHolder(fd), std::nullopt);
  close(fd);
}

}  // namespace
}  // namespace launcher::process
