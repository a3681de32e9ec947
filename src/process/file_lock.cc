#include "process/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "directory/governed.h"
#include "fd/fd.h"
#include "process/identity.h"
#include "text/strings.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

const Error errSymlink = Error::New("is a symbolic link");
const Error errNotRegular = Error::New("not a regular file");

Result<int> OpenPidPath(const std::string& path, int access, struct stat* st,
                        directory::Account* governor) {
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; on the
  // regular file that is required below it changes nothing, so it stays.
  // As root, the file is opened (and made) as the account that governs
  // its path.
  Result<int> opened = directory::OpenGoverned(
      path, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600, governor);
  if (opened.err) {
    const int code = opened.err.Errno();
    // ELOOP also stands for too many links among the directories on the way.
    struct stat link;
    if (code == ELOOP && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return errSymlink;
    }
    return opened.err;
  }
  const int fd = opened.value;
  if (fstat(fd, st) != 0) {
    const int code = errno;
    close(fd);
    return Error::Path("stat", path, code);
  }
  if (!S_ISREG(st->st_mode)) {
    close(fd);
    return errNotRegular;
  }
  return fd;
}

namespace {

volatile sig_atomic_t lock_wait_over = 0;

void EndLockWait(int) { lock_wait_over = 1; }

// The timer of one wait for a lock: SIGALRM after `seconds`, caught by a
// handler without SA_RESTART, so that a flock(2) blocked meanwhile fails
// with EINTR. The destructor disarms the timer before it puts the earlier
// handler back: a SIGALRM already sent is delivered to this handler on the
// way out of setitimer, never to a default action that would end the
// launcher, and what Java inherits is the caller's disposition.
class LockTimer {
 public:
  explicit LockTimer(int seconds) {
    lock_wait_over = 0;
    struct sigaction action = {};
    action.sa_handler = EndLockWait;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, &old_) != 0) {
      err_ = Error::Wrap("sigaction", Error::FromErrno(errno));
      return;
    }
    installed_ = true;
    struct itimerval timer = {};
    timer.it_value.tv_sec = seconds;
    if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
      err_ = Error::Wrap("setitimer", Error::FromErrno(errno));
    }
  }
  ~LockTimer() {
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (installed_) sigaction(SIGALRM, &old_, nullptr);
  }
  LockTimer(const LockTimer&) = delete;
  LockTimer& operator=(const LockTimer&) = delete;

  // Why the timer could not be set; no wait is made then.
  const Error& err() const { return err_; }
  bool over() const { return lock_wait_over != 0; }

 private:
  struct sigaction old_ = {};
  bool installed_ = false;
  Error err_;
};

}  // namespace

std::optional<pid_t> LockHolder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !ProcIsOwn()) return std::nullopt;
  // "N: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF", the device
  // numbers in hexadecimal; a waiter's line has "->" after the number.
  char id[64];
  snprintf(id, sizeof(id), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  const Result<std::string> text = fd::ReadFile("/proc/locks");
  if (text.err) return std::nullopt;
  std::string_view rest = text.value;
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    const std::vector<std::string_view> f = text::Fields(line);
    if (f.size() < 6 || f[1] != "FLOCK" || f[5] != id) continue;
    pid_t pid = 0;
    if (!text::ParseDecimal(f[4], &pid) || pid <= 0 || pid == getpid()) continue;
    return pid;
  }
  return std::nullopt;
}

FileLock::FileLock(std::string path, FlockFunc flock_func, LockWait wait, bool create, int file,
                   dev_t dev, ino_t ino)
    : path_(std::move(path)),
      flock_(flock_func),
      wait_(wait),
      create_(create),
      file_(file),
      file_dev_(dev),
      file_ino_(ino) {}

FileLock::~FileLock() {
  // Linux releases the descriptor even when close reports an error.
  if (fd_ >= 0) ::close(fd_);
}

Error FileLock::LockExclusive() { return lock(LOCK_EX, &exclusive_); }

Error FileLock::LockShared() { return lock(LOCK_SH, &shared_); }

Error FileLock::flockWaiting(int operation) {
  if (fd::Retry([&] { return flock_(fd_, operation | LOCK_NB); }) == 0) return {};
  if (errno != EWOULDBLOCK) return Error::FromErrno(errno);
  const std::string waited = std::to_string(wait_.seconds) + " s";
  for (;;) {
    int code = 0;
    {
      LockTimer timer(wait_.seconds);
      if (timer.err()) return Error::Wrap("failed to time the wait for the lock", timer.err());
      // Another signal's EINTR only resumes the wait; the timer's ends it.
      const int rc = fd::Retry([&] {
        const int r = flock_(fd_, operation);
        if (r != 0 && errno == EINTR && timer.over()) errno = ETIMEDOUT;
        return r;
      });
      if (rc != 0) code = errno;
    }
    if (code == 0) return {};
    if (code != ETIMEDOUT) return Error::FromErrno(code);
    const std::optional<pid_t> holder = LockHolder(fd_);
    if (holder && wait_.patient_for != 0 && *holder == wait_.patient_for) continue;
    if (holder) {
      return Error::New("it is held by pid " + std::to_string(*holder) + " (waited " + waited +
                        ")");
    }
    return Error::New("it could not be locked within " + waited);
  }
}

int FileLock::reopen(int access) const {
  if (file_ < 0) return -1;
  // A new open file of its own (flock(2) locks belong to that), on the
  // file that `file_` is open on whatever its path names by now. The
  // magic link is followed by design; what it leads to is checked below.
  const std::string link = "/proc/self/fd/" + std::to_string(file_);
  const int fd = fd::Open(link.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file_dev_ ||
      st.st_ino != file_ino_) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Error FileLock::open(int access) {
  if (const int fd = reopen(access); fd >= 0) {
    fd_ = fd;
    dev_ = file_dev_;
    ino_ = file_ino_;
    return {};
  }
  struct stat st;
  Result<int> fd = OpenPidPath(path_, access | (create_ ? O_CREAT : 0), &st);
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
  Error err = flockWaiting(operation);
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
        err = flockWaiting(operation);
      }
    }
  }
  if (!err) {
    // A conversion leaves the kernel holding this kind alone: the other
    // mark goes, so that a later call for it converts again instead of
    // trusting a lock that is no longer there.
    exclusive_ = mark == &exclusive_;
    shared_ = mark == &shared_;
  }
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
  if (fd::Retry([&] { return flock_(fd_, LOCK_UN); }) < 0) return Error::FromErrno(errno);
  exclusive_ = false;
  shared_ = false;
  ::close(fd_);  // the lock is gone already; a close error changes nothing
  fd_ = -1;
  return {};
}

}  // namespace launcher::process
