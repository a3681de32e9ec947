#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "directory/filesystem.h"
#include "directory/path.h"
#include "process/liveness.h"
#include "text/unicode.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// The first line is read through a buffer of this size; a longer line is
// cut to it.
constexpr size_t kLineBufferSize = 4096;
// The platform's process id is a signed 32-bit integer.
constexpr int64_t kMaxPid = INT32_MAX;

// The number parser's causes: `parsing "x": invalid syntax` and
// `parsing "x": value out of range`.
Error numberError(std::string_view s, const char* reason) {
  return Error::Wrap("parsing " + text::Quote(s), Error::New(reason));
}

// A signed decimal integer: an optional sign, one or more digits and
// nothing else, within the signed 64-bit range. The first problem met while
// scanning decides between a syntax and a range error.
Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return numberError(s, "invalid syntax");
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return numberError(s, "invalid syntax");
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return numberError(s, "value out of range");
    n = n * 10 + d;
  }
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1
                                  : static_cast<uint64_t>(INT64_MAX);
  if (n > limit) return numberError(s, "value out of range");
  if (negative) return static_cast<int64_t>(0 - n);
  return static_cast<int64_t>(n);
}

// The extended attribute of the pid file that records who its pid named.
constexpr char kIdentityAttr[] = "user.launcher.identity";

// What stands at the pid-file path when it is not the file itself.
const Error errSymlink = Error::New("is a symbolic link");
const Error errNotRegular = Error::New("not a regular file");

// Opens the pid-file path itself: never through a symbolic link, and never
// blocking on a FIFO that someone put there (O_NONBLOCK is cleared again
// once the descriptor is known to be a regular file). The cause of a
// failure is "is a symbolic link", "not a regular file" or the open's
// system error.
Result<int> OpenPidPath(const std::string& path, int access, struct stat* st) {
  const int fd = directory::OpenNoIntr(
      path, access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    // ELOOP also stands for too many links among the directories on the way.
    struct stat link;
    if (code == ELOOP && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return errSymlink;
    }
    return Error::Path("open", path, code);
  }
  if (fstat(fd, st) != 0) {
    const int code = errno;
    close(fd);
    return Error::Path("stat", path, code);
  }
  if (!S_ISREG(st->st_mode)) {
    close(fd);
    return errNotRegular;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int code = errno;
    close(fd);
    return Error::Path("fcntl", path, code);
  }
  return fd;
}

}  // namespace

// ---- FileLock ---------------------------------------------------------------

FileLock::FileLock(std::string path, FlockFunc flock_func)
    : path_(std::move(path)), flock_(flock_func) {}

FileLock::~FileLock() {
  // Linux releases the descriptor even when close reports an error.
  if (fd_ >= 0) ::close(fd_);
}

Error FileLock::LockExclusive() { return lock(LOCK_EX, &exclusive_); }

Error FileLock::LockShared() { return lock(LOCK_SH, &shared_); }

Error FileLock::open(int access) {
  struct stat st;
  Result<int> fd = OpenPidPath(path_, access, &st);
  if (fd.err) return fd.err;
  fd_ = fd.value;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return {};
}

Error FileLock::lock(int operation, bool* mark) {
  if (*mark) return {};
  bool opened_here = false;
  if (fd_ < 0) {
    if (Error err = open(O_RDONLY)) return err;
    opened_here = true;
  }
  auto flock_once = [&]() -> Error {
    int rc;
    do {
      rc = flock_(fd_, operation);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return Error::FromErrno(errno);
    return {};
  };
  Error err = flock_once();
  const int code = err.Errno();
  if (code == EIO || code == EBADF) {
    // Some network filesystems grant locks only on descriptors open for
    // writing; try once more with one, when the owner may write the file.
    struct stat st;
    if (fstat(fd_, &st) == 0 && (st.st_mode & 0600) == 0600) {
      // Closing drops whatever this handle held on the old descriptor.
      ::close(fd_);
      fd_ = -1;
      exclusive_ = false;
      shared_ = false;
      opened_here = true;
      if (Error reopen = open(O_RDWR)) {
        err = reopen;
      } else {
        err = flock_once();
      }
    }
  }
  if (!err) *mark = true;
  // A descriptor opened for a lock that was not granted would only hold
  // the file open for nothing.
  if (opened_here && !exclusive_ && !shared_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return err;
}

Error FileLock::Release() {
  if ((!exclusive_ && !shared_) || fd_ < 0) return {};
  int rc;
  do {
    rc = flock_(fd_, LOCK_UN);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Error::FromErrno(errno);
  exclusive_ = false;
  shared_ = false;
  ::close(fd_);  // the lock is gone already; a close error changes nothing
  fd_ = -1;
  return {};
}

// ---- lockablePidFile --------------------------------------------------------

Result<std::unique_ptr<LockablePidFile>> New(const std::string& path) {
  return New(path, ::flock);
}

Result<std::unique_ptr<LockablePidFile>> New(const std::string& path,
                                             FlockFunc flock_func) {
  Error err = directory::MkdirAllOs(directory::Dir(path), 0700);
  if (err && err.Errno() != EEXIST) {
    return Error::Wrap(
        "failed to create directories for the pid file '" + path + "'", err);
  }
  struct stat st;
  Result<int> fd = OpenPidPath(path, O_RDWR, &st);
  if (fd.err) return Error::Wrap("failed to open the pid file '" + path + "'", fd.err);
  return std::unique_ptr<LockablePidFile>(
      new lockablePidFile(path, fd.value, flock_func, st.st_dev, st.st_ino));
}

lockablePidFile::lockablePidFile(std::string path, int pidFile, FlockFunc flock_func,
                                 dev_t dev, ino_t ino)
    : path_(std::move(path)),
      pidFile_(pidFile),
      lock_(path_, flock_func),
      dev_(dev),
      ino_(ino) {}

lockablePidFile::~lockablePidFile() { ::close(pidFile_); }

Error lockablePidFile::fail(const char* what, Error cause) const {
  return Error::Wrap(std::string(what) + " '" + path_ + "'", std::move(cause));
}

Error lockablePidFile::lock(bool exclusive) {
  Error err = exclusive ? lock_.LockExclusive() : lock_.LockShared();
  if (err.Is(errSymlink) || err.Is(errNotRegular)) {
    return Error::Wrap("failed to open the pid file '" + path_ + "'", err);
  }
  if (err) {
    return fail(exclusive ? "failed to acquire write lock on the pid file"
                          : "failed to acquire read lock on the pid file",
                err);
  }
  // The lock descriptor is opened by path, the pid file's own descriptor
  // was opened once at start-up: should the path name another file now, a
  // lock on it would guard nothing this handle reads or writes.
  if (!lock_.SameFile(dev_, ino_)) {
    lock_.Release().IgnoreError();
    return Error::New("the pid file '" + path_ + "' was replaced while in use");
  }
  return {};
}

Error lockablePidFile::AcquireLock() { return lock(true); }

Error lockablePidFile::seekAndTruncate() {
  if (lseek(pidFile_, 0, SEEK_SET) < 0) {
    const int code = errno;
    return fail("failed to seek to the beginning of the pid file",
                Error::Path("seek", path_, code));
  }
  int rc;
  do {
    rc = ftruncate(pidFile_, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int code = errno;
    return fail("failed to truncate the pid file",
                Error::Path("truncate", path_, code));
  }
  return {};
}

Result<int64_t> lockablePidFile::readPid() {
  if (lseek(pidFile_, 0, SEEK_SET) < 0) {
    const int code = errno;
    return fail("failed to seek to the beginning of the pid file",
                Error::Path("seek", path_, code));
  }
  char buf[kLineBufferSize];
  size_t len = 0;
  bool line_feed = false;
  auto read_some = [&](char* to, size_t n) -> ssize_t {
    ssize_t got;
    do {
      got = read(pidFile_, to, n);
    } while (got < 0 && errno == EINTR);
    return got;
  };
  while (len < sizeof(buf)) {
    const ssize_t got = read_some(buf + len, sizeof(buf) - len);
    if (got < 0) {
      const int code = errno;
      return fail("failed reading from the pid file",
                  Error::Path("read", path_, code));
    }
    if (got == 0) break;
    if (const void* lf = memchr(buf + len, '\n', static_cast<size_t>(got))) {
      len = static_cast<size_t>(static_cast<const char*>(lf) - buf);
      line_feed = true;
      break;
    }
    len += static_cast<size_t>(got);
  }
  if (len == 0 && !line_feed) {
    return fail("failed reading from the pid file", Error::New("EOF"));
  }
  if (!line_feed && len == sizeof(buf) && buf[len - 1] == '\r') {
    // A full buffer may end in the first half of a CR LF pair.
    char next;
    const ssize_t got = read_some(&next, 1);
    if (got < 0) {
      const int code = errno;
      return fail("failed reading from the pid file",
                  Error::Path("read", path_, code));
    }
    line_feed = got == 1 && next == '\n';
  }
  if (line_feed && len > 0 && buf[len - 1] == '\r') --len;

  Result<int64_t> parsed = parseInt(std::string_view(buf, len));
  if (parsed.err) return fail("failed parsing pid file", parsed.err);
  const int64_t pid = parsed.value;
  if (pid <= 0 || pid > kMaxPid) {
    return Error::New("pid file '" + path_ +
                      "' contains an invalid pid: " + std::to_string(pid));
  }
  return pid;
}

Result<int64_t> lockablePidFile::ReadPid() {
  if (Error err = lock(false)) return err;
  // From here on a failure keeps the shared lock; the next Release or the
  // process's exit drops it.
  Result<int64_t> pid = readPid();
  if (pid.err) return pid;
  // The pid goes back even when the release fails; the caller sees the
  // error first.
  return Result<int64_t>(pid.value, lock_.Release());
}

std::optional<Identity> lockablePidFile::readIdentity() const {
  char buf[256];
  const ssize_t n = fgetxattr(pidFile_, kIdentityAttr, buf, sizeof(buf));
  if (n <= 0) return std::nullopt;
  return Identity::Parse(std::string_view(buf, static_cast<size_t>(n)));
}

void lockablePidFile::clearIdentity() {
  // Nothing to remove, or a file system without user attributes: either
  // way no stale identity can stand beside the new content.
  fremovexattr(pidFile_, kIdentityAttr);
}

Error lockablePidFile::ClearPid() {
  if (Error err = lock(true)) return err;
  clearIdentity();
  if (Error err = seekAndTruncate()) return err;
  if (Error err = lock_.Release()) {
    return fail("failed to release the lock on the pid file", err);
  }
  return {};
}

Error lockablePidFile::ClearPidIf(int64_t pid) {
  if (Error err = lock(true)) return err;
  Result<int64_t> recorded = readPid();
  if (!recorded.err && recorded.value == pid) {
    clearIdentity();
    if (Error err = seekAndTruncate()) return err;
  }
  if (Error err = lock_.Release()) {
    return fail("failed to release the lock on the pid file", err);
  }
  return {};
}

Error lockablePidFile::WritePid(int64_t pid) {
  // After AcquireLock the exclusive lock is held already and this takes
  // nothing; either way it stays held from the truncation to the release,
  // so no reader ever sees the file empty in between.
  if (Error err = lock(true)) return err;
  clearIdentity();
  if (Error err = seekAndTruncate()) return err;
  if (Error err = directory::WriteAll(pidFile_, std::to_string(pid) + "\n", path_)) {
    return fail("failed to write to the pid file", err);
  }
  // Who the pid names now, so that a later reader can tell this process
  // from another that gets the same number. A file system without user
  // attributes keeps the file usable without it.
  if (std::optional<Identity> id = IdentityOf(static_cast<pid_t>(pid))) {
    const std::string text = id->Format();
    fsetxattr(pidFile_, kIdentityAttr, text.data(), text.size(), 0);
  }
  int rc;
  do {
    rc = fsync(pidFile_);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int code = errno;
    return fail("failed to sync the pid file",
                Error::Path("sync", path_, code));
  }
  if (Error err = lock_.Release()) {
    return fail("failed to release the lock on the pid file", err);
  }
  return {};
}

bool lockablePidFile::judge(int64_t pid, const std::optional<Identity>& recorded) {
  const auto p = static_cast<pid_t>(pid);
  // The identity speaks only for the pid it was written with, and only in
  // the writer's time namespace: start times are shifted in another one.
  const bool counts = recorded && recorded->pid == pid &&
                      recorded->time_ns == TimeNamespace() && !BootId().empty();
  if (counts && recorded->boot_id != BootId()) return false;  // recorded before a reboot
  bool matched = false;
  if (counts) {
    // A different start time means the number has passed to another
    // process (or, read from another pid namespace, names another one).
    // Without /proc there is no evidence either way.
    if (std::optional<ProcStat> st = ReadProcStat(p)) {
      if (st->start_time != recorded->start_time) return false;
      matched = true;
    }
  }
  // Signal 0 asks whether the process exists and may be signalled. One
  // that may not be signalled counts only when it is known to be ours (a
  // server running as a service account).
  if (::kill(p, 0) != 0 && !(errno == EPERM && matched)) return false;
  // Signal 0 also succeeds on a zombie that its reaper has not collected.
  return HasEnded(p) != Ended::kYes;
}

bool lockablePidFile::Alive() {
  if (lock(false)) return false;
  Result<int64_t> pid = readPid();
  if (pid.err) return false;  // the shared lock stays held, as after ReadPid
  std::optional<Identity> recorded = readIdentity();
  if (lock_.Release()) return false;
  return judge(pid.value, recorded);
}

int64_t lockablePidFile::RecordedAlive() {
  Result<int64_t> pid = readPid();
  if (pid.err) return 0;
  return judge(pid.value, readIdentity()) ? pid.value : 0;
}

}  // namespace launcher::process
