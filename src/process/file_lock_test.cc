#include "process/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "flock_log.h"
#include "temp_dir.h"

namespace launcher::process {
namespace {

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

}  // namespace
}  // namespace launcher::process
