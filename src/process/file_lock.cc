#include "process/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "directory/filesystem.h"
#include "directory/governed.h"
#include "fd/fd.h"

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
      path, access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600, governor);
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

FileLock::FileLock(std::string path, FlockFunc flock_func, int file, dev_t dev, ino_t ino)
    : path_(std::move(path)), flock_(flock_func), file_(file), file_dev_(dev), file_ino_(ino) {}

FileLock::~FileLock() {
  // Linux releases the descriptor even when close reports an error.
  if (fd_ >= 0) ::close(fd_);
}

Error FileLock::LockExclusive() { return lock(LOCK_EX, &exclusive_); }

Error FileLock::LockShared() { return lock(LOCK_SH, &shared_); }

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
    if (fd::Retry([&] { return flock_(fd_, operation); }) < 0) return Error::FromErrno(errno);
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
