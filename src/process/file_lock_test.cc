#include "process/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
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
using launcher::testing::SpawnChild;
using launcher::testing::TempDir;
using launcher::testing::WaitChild;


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

struct Inode {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Inode&) const = default;
};

Inode InodeOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

Inode InodeAt(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// Given the caller's descriptor, the lock is taken on that very file through
// /proc/self/fd, whatever the path names by now; a descriptor that is not
// of the file it is said to be, or none, leaves the lock to the path.
TEST_F(FileLockTest, LocksTheFileOfTheGivenDescriptor) {
  const std::string path = tmp_.Sub("launcher.pid");
  const std::string moved = tmp_.Sub("moved.pid");
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const Inode original = InodeOf(file);
  // The path now names another file.
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  const int other = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  const Inode replacement = InodeOf(other);

  {
    FileLock lock(path, CountingFlock, LockWait{}, true, file, original.dev, original.ino);
    ASSERT_TRUE(lock.LockShared().ok());
    EXPECT_EQ(InodeOf(lock.fd()), original);
    EXPECT_NE(lock.fd(), file);  // an open file of its own
    EXPECT_EQ(fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(lock.fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(lock.SameFile(original.dev, original.ino));
    EXPECT_FALSE(CanLock(moved, LOCK_EX));
    EXPECT_TRUE(CanLock(path, LOCK_EX));
    ASSERT_TRUE(lock.Release().ok());
    EXPECT_TRUE(LockIsFree(moved));
  }
  {
    // Said to be the replacement: /proc gives the original, so the path.
    FileLock lock(path, CountingFlock, LockWait{}, true, file, replacement.dev, replacement.ino);
    ASSERT_TRUE(lock.LockShared().ok());
    EXPECT_EQ(InodeOf(lock.fd()), replacement);
    EXPECT_TRUE(LockIsFree(moved));
    ASSERT_TRUE(lock.Release().ok());
  }
  {
    FileLock lock(path, CountingFlock);
    ASSERT_TRUE(lock.LockShared().ok());
    EXPECT_EQ(InodeOf(lock.fd()), replacement);
    ASSERT_TRUE(lock.Release().ok());
  }
  EXPECT_EQ(InodeAt(path), replacement);
  close(other);
  close(file);
}

// Where /proc is not mounted the lock opens the path, as without a
// descriptor. Root only: the child unmounts /proc in a mount namespace of
// its own.
LAUNCHER_CHILD(LockWithoutProc) {
  if (unshare(CLONE_NEWNS) != 0) return 10;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (umount2("/proc", MNT_DETACH) != 0) return 12;
  const std::string& path = args.at(0);
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) return 13;
  const Inode inode = InodeOf(file);
  FileLock lock(path, ::flock, LockWait{}, true, file, inode.dev, inode.ino);
  if (!lock.LockExclusive().ok()) return 1;
  if (!(InodeOf(lock.fd()) == inode) || lock.fd() == file) return 2;
  if (CanLock(path, LOCK_SH)) return 3;
  if (!lock.Release().ok()) return 4;
  return 0;
}

TEST_F(FileLockTest, WithoutProcTheLockOpensThePath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to unmount /proc in a mount namespace";
  const int status = WaitChild(SpawnChild("LockWithoutProc", {tmp_.Sub("launcher.pid")}));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace launcher::process
