#include "process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "directory/account.h"
#include "flock_log.h"
#include "temp_dir.h"

namespace launcher::process {
namespace {

using launcher::testing::Mode;

using launcher::testing::CountingFlock;
using launcher::testing::flock_log;
using launcher::testing::FlockLog;
using launcher::testing::LockIsFree;
using launcher::testing::ReadFile;
using launcher::testing::SpawnChild;
using launcher::testing::TempDir;
using launcher::testing::WaitChild;
using launcher::testing::WriteFile;

// ---- helpers ----------------------------------------------------------------


lockablePidFile* Impl(const std::unique_ptr<LockablePidFile>& file) {
  return dynamic_cast<lockablePidFile*>(file.get());
}

std::unique_ptr<LockablePidFile> MustNew(const std::string& path,
                                         FlockFunc flock_func = ::flock) {
  auto made = New(path, flock_func);
  EXPECT_TRUE(made.err.ok()) << made.err.Message();
  return std::move(made.value);
}

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override { flock_log = FlockLog(); }
  TempDir tmp_;
};

// ---- New --------------------------------------------------------------------

TEST_F(PidFileTest, NewCreatesDirectoriesAndAnEmptyFile) {
  const mode_t old_umask = umask(022);
  const std::string path = tmp_.Sub("a/b/launcher.pid");
  auto file = MustNew(path);
  umask(old_umask);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Mode(tmp_.Sub("a")), 0700u);
  EXPECT_EQ(Mode(tmp_.Sub("a/b")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(ReadFile(path), "");
  // No lock is taken yet.
  EXPECT_EQ(Impl(file)->lock().fd(), -1);
  EXPECT_TRUE(LockIsFree(path));
}

TEST_F(PidFileTest, NewKeepsAnExistingFile) {
  const std::string path = tmp_.Sub("launcher.pid");
  WriteFile(path, "123\nrest");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  auto file = MustNew(path);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadFile(path), "123\nrest");
  EXPECT_EQ(Mode(path), 0644u);
}

TEST_F(PidFileTest, NewFailures) {
  WriteFile(tmp_.Sub("file"), "");
  const std::string under_file = tmp_.Sub("file/launcher.pid");
  auto made = New(under_file);
  EXPECT_EQ(made.err.Message(),
            "failed to create directories for the pid file '" + under_file +
                "': mkdir " + tmp_.Sub("file") + ": not a directory");

  const std::string dir = tmp_.Sub("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  made = New(dir);
  EXPECT_EQ(made.err.Message(), "failed to open the pid file '" + dir +
                                    "': open " + dir + ": is a directory");
}

// ---- ReadPid ----------------------------------------------------------------

TEST_F(PidFileTest, ReadPidContents) {
  const std::string path = tmp_.Sub("launcher.pid");
  const std::string q = "'" + path + "'";
  const std::string parsing =
      "failed parsing pid file " + q + ": parsing ";
  const std::string invalid = "pid file " + q + " contains an invalid pid: ";
  const std::string long_line(5000, '1');
  struct Case {
    std::string content;
    int64_t pid;          // when the read succeeds
    std::string message;  // when it fails
  };
  const std::vector<Case> cases = {
      {"4242", 4242, ""},
      {"4242\n", 4242, ""},
      {"4242\r\n", 4242, ""},
      {"4242\nmore", 4242, ""},
      {"4242\nmore\n99\n", 4242, ""},
      {"+4242", 4242, ""},
      {"2147483647", 2147483647, ""},
      {"", 0, "failed reading from the pid file " + q + ": EOF"},
      {"\n", 0, parsing + "\"\": invalid syntax"},
      {" 4242", 0, parsing + "\" 4242\": invalid syntax"},
      {"4242 \n", 0, parsing + "\"4242 \": invalid syntax"},
      {"4242\r", 0, parsing + "\"4242\\r\": invalid syntax"},
      {"+", 0, parsing + "\"+\": invalid syntax"},
      {"0x10", 0, parsing + "\"0x10\": invalid syntax"},
      {"9223372036854775808", 0,
       parsing + "\"9223372036854775808\": value out of range"},
      {long_line, 0,
       parsing + "\"" + std::string(4096, '1') + "\": value out of range"},
      {"0", 0, invalid + "0"},
      {"-1", 0, invalid + "-1"},
      {"2147483648", 0, invalid + "2147483648"},
      {"-9223372036854775808", 0, invalid + "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.content.substr(0, 24));
    WriteFile(path, c.content);
    auto file = MustNew(path);
    ASSERT_NE(file, nullptr);
    FileLock& lock = Impl(file)->lock();
    auto got = file->ReadPid();
    if (c.message.empty()) {
      EXPECT_TRUE(got.err.ok()) << label << ": " << got.err.Message();
      EXPECT_EQ(got.value, c.pid) << label;
      // Released and closed again.
      EXPECT_EQ(lock.fd(), -1) << label;
      EXPECT_TRUE(LockIsFree(path)) << label;
    } else {
      EXPECT_EQ(got.err.Message(), c.message) << label;
      // A failed read keeps its shared lock until the next release.
      EXPECT_TRUE(lock.shared()) << label;
      EXPECT_FALSE(LockIsFree(path)) << label;
      EXPECT_TRUE(lock.Release().ok()) << label;
      EXPECT_TRUE(LockIsFree(path)) << label;
    }
  }
}

TEST_F(PidFileTest, ReadPidReturnsThePidBesideAFailedRelease) {
  const std::string path = tmp_.Sub("launcher.pid");
  WriteFile(path, "4242\n");
  auto file = MustNew(path, CountingFlock);
  flock_log.fail_unlock_with = EIO;
  auto got = file->ReadPid();
  EXPECT_EQ(got.value, 4242);
  // The release's own error, not wrapped.
  EXPECT_EQ(got.err.Message(), "input/output error");
  EXPECT_EQ(got.err.Errno(), EIO);
  EXPECT_FALSE(file->Alive());
  flock_log.fail_unlock_with = 0;
  EXPECT_TRUE(Impl(file)->lock().Release().ok());
}

// The body of a second launcher: opens the pid file, reads it and prints
// the pid or the error.
LAUNCHER_CHILD(ReadPidChild) {
  auto file = New(args.at(0));
  if (file.err) {
    printf("error: %s", file.err.Message().c_str());
    return 1;
  }
  auto got = file.value->ReadPid();
  if (got.err) {
    printf("error: %s", got.err.Message().c_str());
    return 1;
  }
  printf("%lld", static_cast<long long>(got.value));
  return 0;
}

// Whether the kernel lists `pid` as waiting for a flock(2) lock.
bool WaitsForFlock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string id = std::to_string(pid);
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "N: -> FLOCK ADVISORY READ PID DEV:INODE 0 EOF"
    if (w.size() >= 6 && w[1] == "->" && w[2] == "FLOCK" && w[5] == id)
      return true;
  }
  return false;
}

TEST_F(PidFileTest, ReadPidInAnotherProcessWaitsForWritePid) {
  const std::string path = tmp_.Sub("launcher.pid");
  WriteFile(path, "1\n");
  auto file = MustNew(path);
  ASSERT_TRUE(file->AcquireLock().ok());

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t child = SpawnChild("ReadPidChild", {path}, -1, out[1]);
  close(out[1]);

  // Bounded, only so that a broken lock cannot hang the test.
  bool waited = false;
  for (int i = 0; i < 3000 && !(waited = WaitsForFlock(child)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waited) << "the reader never waited for the lock";

  EXPECT_TRUE(file->WritePid(4242).ok());
  std::string printed;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
    printed.append(buf, n);
  close(out[0]);
  const int status = WaitChild(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
  EXPECT_EQ(printed, "4242");
}

// ---- WritePid, ClearPid, AcquireLock ----------------------------------------

TEST_F(PidFileTest, WritePidReplacesLongerContent) {
  const std::string path = tmp_.Sub("launcher.pid");
  WriteFile(path, "123\n");
  auto file = MustNew(path);
  EXPECT_TRUE(file->WritePid(77).ok());
  EXPECT_EQ(ReadFile(path), "77\n");
  EXPECT_TRUE(LockIsFree(path));
  auto got = file->ReadPid();
  EXPECT_TRUE(got.err.ok()) << got.err.Message();
  EXPECT_EQ(got.value, 77);
}

TEST_F(PidFileTest, ClearPidEmptiesTheFile) {
  const std::string path = tmp_.Sub("launcher.pid");
  WriteFile(path, "4242\n");
  auto file = MustNew(path);
  EXPECT_TRUE(file->ClearPid().ok());
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_TRUE(LockIsFree(path));
  EXPECT_EQ(file->ReadPid().err.Message(),
            "failed reading from the pid file '" + path + "': EOF");
}

TEST_F(PidFileTest, AcquireLockThenWritePidTakesTheExclusiveLockOnce) {
  const std::string path = tmp_.Sub("launcher.pid");
  auto file = MustNew(path, CountingFlock);
  ASSERT_TRUE(file->AcquireLock().ok());
  EXPECT_FALSE(LockIsFree(path));
  ASSERT_TRUE(file->WritePid(77).ok());
  EXPECT_EQ(flock_log.exclusive, 1);
  EXPECT_EQ(flock_log.shared, 0);
  EXPECT_EQ(flock_log.unlock, 1);
  EXPECT_TRUE(LockIsFree(path));
  EXPECT_EQ(ReadFile(path), "77\n");
}

TEST_F(PidFileTest, LockFailuresCarryTheMessages) {
  const std::string path = tmp_.Sub("launcher.pid");
  auto file = MustNew(path, CountingFlock);
  flock_log.fail_always_with = ENOLCK;
  const std::string q = "'" + path + "': no locks available";
  EXPECT_EQ(file->AcquireLock().Message(),
            "failed to acquire write lock on the pid file " + q);
  EXPECT_EQ(file->WritePid(1).Message(),
            "failed to acquire write lock on the pid file " + q);
  EXPECT_EQ(file->ClearPid().Message(),
            "failed to acquire write lock on the pid file " + q);
  EXPECT_EQ(file->ReadPid().err.Message(),
            "failed to acquire read lock on the pid file " + q);
  EXPECT_FALSE(file->Alive());

  flock_log.fail_always_with = 0;
  flock_log.fail_unlock_with = EIO;
  const std::string release = "failed to release the lock on the pid file '" +
                              path + "': input/output error";
  EXPECT_EQ(file->WritePid(1).Message(), release);
  EXPECT_EQ(file->ClearPid().Message(), release);
  flock_log.fail_unlock_with = 0;
  EXPECT_TRUE(Impl(file)->lock().Release().ok());
}

// ---- Alive ------------------------------------------------------------------

TEST_F(PidFileTest, AliveLiveEndedAndEmpty) {
  const std::string path = tmp_.Sub("launcher.pid");
  auto file = MustNew(path);
  EXPECT_FALSE(file->Alive());  // empty

  ASSERT_TRUE(file->WritePid(getpid()).ok());
  EXPECT_TRUE(file->Alive());
  EXPECT_TRUE(LockIsFree(path));

  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const pid_t ended =
      SpawnChild("ReadPidChild", {tmp_.Sub("other.pid")}, -1, null_fd);
  close(null_fd);
  WaitChild(ended);
  ASSERT_TRUE(file->WritePid(ended).ok());
  EXPECT_FALSE(file->Alive());
}

// Reads the pid file as an unprivileged user: exits with 1 when Alive is
// true for a process that exists but may not be signalled, 0 when false.
LAUNCHER_CHILD(AliveAsNobody) {
  if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
  auto file = New(args.at(0));
  if (file.err) return 3;
  auto pid = file.value->ReadPid();
  if (pid.err) return 4;
  if (kill(static_cast<pid_t>(pid.value), 0) == 0 || errno != EPERM) return 5;
  return file.value->Alive() ? 1 : 0;
}

// A server running as a service account cannot be signalled by other
// users; it still runs for them when the identity recorded beside the pid
// says it is the recorded process, and only then.
TEST_F(PidFileTest, AProcessThisUserMayNotSignalRunsOnlyWithItsIdentity) {
  ASSERT_TRUE(directory::RunsAsRoot()) << "needs root to switch users";
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  const std::string path = tmp_.Sub("launcher.pid");
  auto file = MustNew(path);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(file->WritePid(getpid()).ok());
  char attr[256];
  if (getxattr(path.c_str(), "user.launcher.identity", attr, sizeof(attr)) <= 0) {
    GTEST_SKIP() << "this file system keeps no user attributes";
  }
  int status = WaitChild(SpawnChild("AliveAsNobody", {path}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  ASSERT_EQ(removexattr(path.c_str(), "user.launcher.identity"), 0);
  status = WaitChild(SpawnChild("AliveAsNobody", {path}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// As nobody, opens the pid file at args[0] as args[1] says ("read" or
// "read-write"), looks it up and prints what it found: "error: MESSAGE",
// "running PID", "ended PID" or "nothing".
LAUNCHER_CHILD(FindAsNobody) {
  if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
  auto file =
      New(args.at(0), args.at(1) == "read" ? PidFileUse::kRead : PidFileUse::kReadWrite);
  errors::Result<Recorded> found =
      file.err ? errors::Result<Recorded>(file.err) : file.value->Find();
  if (found.err) {
    printf("error: %s", found.err.Message().c_str());
  } else if (found.value.pid == 0) {
    printf("nothing");
  } else {
    printf("%s %lld", found.value.process ? "running" : "ended",
           static_cast<long long>(found.value.pid));
  }
  return 0;
}

std::string FindAsNobody(const std::string& path, const char* use) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = SpawnChild("FindAsNobody", {path, use}, -1, out[1]);
  close(out[1]);
  std::string printed;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) printed.append(buf, n);
  close(out[0]);
  const int status = WaitChild(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + printed;
  return printed;
}

// A monitor that may read the pid file but not write it: status opens the
// file read-only and creates nothing; a server it can neither verify nor
// signal cannot be told, unless the monitor owns the file (then the server
// would be its own, and signal 0 would reach it).
TEST_F(PidFileTest, AMonitorReadsWhatItMayNotWrite) {
  if (!directory::RunsAsRoot()) GTEST_SKIP() << "needs root to switch users";
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  const std::string path = tmp_.Sub("launcher.pid");
  const std::string self = std::to_string(getpid());
  auto file = MustNew(path);
  ASSERT_TRUE(file->WritePid(getpid()).ok());
  char attr[256];
  if (getxattr(path.c_str(), "user.launcher.identity", attr, sizeof(attr)) <= 0) {
    GTEST_SKIP() << "this file system keeps no user attributes";
  }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(FindAsNobody(path, "read-write"),
            "error: failed to open the pid file '" + path + "': open " + path +
                ": permission denied");
  // The identity recorded beside the pid tells it.
  EXPECT_EQ(FindAsNobody(path, "read"), "running " + self);
  ASSERT_EQ(removexattr(path.c_str(), "user.launcher.identity"), 0);
  EXPECT_EQ(FindAsNobody(path, "read"),
            "error: cannot tell whether pid " + self +
                " is the server: no identity recorded and no permission to signal it");
  // Read-only with no write bit at all, as a 0444 file.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  EXPECT_EQ(FindAsNobody(path, "read"),
            "error: cannot tell whether pid " + self +
                " is the server: no identity recorded and no permission to signal it");
  // Nobody's own file, naming a process that nobody may not signal: not
  // nobody's server.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(FindAsNobody(path, "read"), "ended " + self);
  EXPECT_EQ(ReadFile(path), self + "\n");

  // Missing, where nobody may not create it: nothing recorded, nothing made.
  const std::string missing = tmp_.Sub("run/launcher.pid");
  EXPECT_EQ(FindAsNobody(tmp_.Sub("launcher-2.pid"), "read"), "nothing");
  EXPECT_EQ(FindAsNobody(missing, "read"), "nothing");
  EXPECT_EQ(FindAsNobody(missing, "read-write"),
            "error: failed to create directories for the pid file '" + missing + "': mkdir " +
                tmp_.Sub("run") + ": permission denied");
  struct stat st;
  EXPECT_NE(lstat(tmp_.Sub("launcher-2.pid").c_str(), &st), 0);
  EXPECT_NE(lstat(tmp_.Sub("run").c_str(), &st), 0);
}

// A lock that another open of the file keeps: the wait ends, and says so
// for the kind it waited for.
TEST_F(PidFileTest, AHeldLockFailsAfterTheWait) {
  const std::string path = tmp_.Sub("launcher.pid");
  auto made = New(path, ::flock, PidFileUse::kReadWrite, LockWait{1, 0});
  ASSERT_TRUE(made.err.ok()) << made.err.Message();
  LockablePidFile& file = *made.value;
  const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  // This process's own other open names no other holder.
  EXPECT_EQ(file.AcquireLock().Message(), "failed to acquire write lock on the pid file '" +
                                              path + "': it could not be locked within 1 s");
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  EXPECT_EQ(file.Find().err.Message(), "failed to acquire read lock on the pid file '" + path +
                                           "': it could not be locked within 1 s");
  close(other);
  EXPECT_TRUE(file.Find().err.ok());
}

// ---- what may stand at the path ---------------------------------------------

// A session leader without a controlling terminal takes the first terminal
// it opens without O_NOCTTY as its own. Exits 0 when opening a terminal as
// the pid file left it without one, 1 when it took it, 2+ on a setup fault.
LAUNCHER_CHILD(OpenTerminalAsPidFile) {
  if (setsid() < 0) return 2;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 3;
  const char* terminal = ptsname(master);
  if (terminal == nullptr) return 4;
  struct stat st;
  if (!OpenPidPath(terminal, O_RDWR, &st).err.Is(errNotRegular)) return 5;
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 7; ++i) fields >> field;  // field 7: tty_nr
  return field == "0" ? 0 : 1;
}

TEST_F(PidFileTest, ATerminalAtThePathIsNotTakenAsControllingTerminal) {
  const int status = WaitChild(SpawnChild("OpenTerminalAsPidFile", {}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Finds the recorded process after a FIFO has replaced the pid file; the
// alarm bounds a lock open that would wait for a writer.
LAUNCHER_CHILD(FindAfterFifo) {
  auto file = New(args.at(0));
  if (file.err) return 2;
  if (unlink(args.at(0).c_str()) != 0 || mkfifo(args.at(0).c_str(), 0600) != 0) return 3;
  alarm(10);
  errors::Result<Recorded> found = file.value->Find();
  const std::string expected = "failed to open the pid file '" + args.at(0) +
                               "': not a regular file";
  return found.err.Message() == expected ? 0 : 1;
}

TEST_F(PidFileTest, AFifoPutAtThePathFailsTheLockWithoutWaiting) {
  const int status = WaitChild(SpawnChild("FindAfterFifo", {tmp_.Sub("launcher.pid")}));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A loop among the directories is an open error of its own, not a link
// at the path.
TEST_F(PidFileTest, ADirectoryLoopOnTheWayIsNoLinkAtThePath) {
  ASSERT_EQ(symlink("b", tmp_.Sub("a").c_str()), 0);
  ASSERT_EQ(symlink("a", tmp_.Sub("b").c_str()), 0);
  const std::string path = tmp_.Sub("a/launcher.pid");
  struct stat st;
  errors::Result<int> fd = OpenPidPath(path, O_RDWR, &st);
  EXPECT_FALSE(fd.err.Is(errSymlink));
  EXPECT_EQ(fd.err.Errno(), ELOOP) << fd.err.Message();
  // New says so too, whichever step meets the loop first.
  auto file = New(path);
  EXPECT_NE(file.err.Message().find(": too many levels of symbolic links"), std::string::npos)
      << file.err.Message();
  EXPECT_EQ(file.err.Message().find("is a symbolic link"), std::string::npos);
}

// ---- the descriptors ---------------------------------------------------------

// Fails unless every descriptor named in `args` is closed; then reports on
// its standard output that it runs and waits for the end of its input.
LAUNCHER_CHILD(DescriptorsClosed) {
  for (const std::string& arg : args) {
    if (fcntl(std::atoi(arg.c_str()), F_GETFD) != -1 || errno != EBADF)
      return 1;
  }
  char c = 'r';
  if (write(1, &c, 1) != 1) return 2;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

TEST_F(PidFileTest, DescriptorsDoNotLeakAcrossExec) {
  const std::string path = tmp_.Sub("launcher.pid");
  auto file = MustNew(path);
  ASSERT_TRUE(file->AcquireLock().ok());
  const int pid_fd = Impl(file)->pidFile();
  const int lock_fd = Impl(file)->lock().fd();

  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t child = SpawnChild(
      "DescriptorsClosed", {std::to_string(pid_fd), std::to_string(lock_fd)},
      in[0], out[1]);
  close(in[0]);
  close(out[1]);
  // The exec has closed the close-on-exec descriptors once the program runs.
  char ready = 0;
  EXPECT_EQ(read(out[0], &ready, 1), 1);
  close(out[0]);
  // Closing this process's descriptors, with no unlock, frees the lock only
  // when no other process holds the open file.
  file.reset();
  EXPECT_TRUE(LockIsFree(path));
  close(in[1]);
  const int status = WaitChild(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace launcher::process
