#include "process/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "directory/account.h"
#include "directory/filesystem.h"
#include "directory/path.h"
#include "directory/utils.h"
#include "fd/fd.h"
#include "process/pid_content.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// The extended attribute of the pid file that records who its pid named.
constexpr char kIdentityAttr[] = "user.launcher.identity";

}  // namespace

Result<std::unique_ptr<LockablePidFile>> New(const std::string& path) {
  return New(path, ::flock);
}

Result<std::unique_ptr<LockablePidFile>> New(const std::string& path, FlockFunc flock_func) {
  struct stat st;
  directory::Account governor;
  // Where the file can be opened its directories are there already; only a
  // failed open makes them (and reports their failure first), then tries
  // again.
  Result<int> fd = OpenPidPath(path, O_RDWR, &st, &governor);
  if (fd.err) {
    Error err = directory::MkdirAllOs(directory::Dir(path), 0700);
    if (err && err.Errno() != EEXIST) {
      return Error::Wrap("failed to create directories for the pid file '" + path + "'", err);
    }
    fd = OpenPidPath(path, O_RDWR, &st, &governor);
  }
  if (fd.err) return Error::Wrap("failed to open the pid file '" + path + "'", fd.err);
  return std::unique_ptr<LockablePidFile>(
      new lockablePidFile(path, fd.value, flock_func, st.st_dev, st.st_ino, governor));
}

lockablePidFile::lockablePidFile(std::string path, int pidFile, FlockFunc flock_func,
                                 dev_t dev, ino_t ino, directory::Account governor)
    : path_(std::move(path)),
      pidFile_(pidFile),
      // Root reopens the descriptor instead of the path, whose open would
      // walk it once more (directory/governed.h); for anyone else the
      // path's open is the cheaper of the two.
      lock_(path_, flock_func, directory::RunsAsRoot() ? pidFile : -1, dev, ino),
      dev_(dev),
      ino_(ino),
      governor_(governor),
      policy_(path_, governor) {}

lockablePidFile::~lockablePidFile() { ::close(pidFile_); }

Error lockablePidFile::fail(const char* what, Error cause) const {
  return Error::Wrap(std::string(what) + " '" + path_ + "'", std::move(cause));
}

bool lockablePidFile::namesFile(struct stat* now, bool* there) const {
  struct stat st;
  struct stat* got = now != nullptr ? now : &st;
  const bool found = lstat(path_.c_str(), got) == 0;
  if (there != nullptr) *there = found;
  return found && got->st_dev == dev_ && got->st_ino == ino_;
}

Error lockablePidFile::lock(bool exclusive, bool* replaced) {
  if (exclusive ? lock_.exclusive() : lock_.shared()) return {};
  Error err = exclusive ? lock_.LockExclusive() : lock_.LockShared();
  if (err.Is(errSymlink) || err.Is(errNotRegular)) {
    return Error::Wrap("failed to open the pid file '" + path_ + "'", err);
  }
  if (err) {
    return fail(exclusive ? "failed to acquire write lock on the pid file"
                          : "failed to acquire read lock on the pid file",
                err);
  }
  // The pid file's own descriptor was opened once at start-up, the lock's
  // from it or by path, perhaps long before a wait for the lock ended:
  // should the path name another file now, a lock on either would guard
  // nothing that later readers of the path see.
  struct stat now;
  bool there = false;
  if (!lock_.SameFile(dev_, ino_) || !namesFile(&now, &there)) {
    lock_.Release().IgnoreError();
    // What stands at the path instead is named as an open of it would
    // name it.
    if (there && S_ISLNK(now.st_mode)) {
      return Error::Wrap("failed to open the pid file '" + path_ + "'", errSymlink);
    }
    if (there && !S_ISREG(now.st_mode)) {
      return Error::Wrap("failed to open the pid file '" + path_ + "'", errNotRegular);
    }
    if (replaced != nullptr) *replaced = true;
    return Error::New("the pid file '" + path_ + "' was replaced while in use");
  }
  return {};
}

Error lockablePidFile::AcquireLock() { return lock(true); }

Error lockablePidFile::release() {
  if (Error err = lock_.Release()) return fail("failed to release the lock on the pid file", err);
  return {};
}

Error lockablePidFile::seekAndTruncate() {
  if (lseek(pidFile_, 0, SEEK_SET) < 0) {
    const int code = errno;
    return fail("failed to seek to the beginning of the pid file",
                Error::Path("seek", path_, code));
  }
  if (fd::Retry([&] { return ftruncate(pidFile_, 0); }) < 0) {
    const int code = errno;
    return fail("failed to truncate the pid file", Error::Path("truncate", path_, code));
  }
  return {};
}

Result<int64_t> lockablePidFile::ReadPid() {
  if (Error err = lock(false)) return err;
  // From here on a failure keeps the shared lock; the next Release or the
  // process's exit drops it.
  bool content_fault;
  Result<int64_t> pid = ReadPidLine(pidFile_, path_, &content_fault);
  if (pid.err) return pid;
  // The pid goes back even when the release fails; the caller sees the
  // error first.
  return Result<int64_t>(pid.value, lock_.Release());
}

Result<Recorded> lockablePidFile::readRecord(std::optional<Identity>* identity) {
  bool content_fault;
  Result<int64_t> pid = ReadPidLine(pidFile_, path_, &content_fault);
  if (pid.err) {
    if (content_fault) return Recorded{};
    return pid.err;
  }
  char buf[256];
  const ssize_t n = fgetxattr(pidFile_, kIdentityAttr, buf, sizeof(buf));
  if (n > 0) *identity = Identity::Parse(std::string_view(buf, static_cast<size_t>(n)));
  Recorded record;
  record.pid = pid.value;
  return record;
}

Result<Recorded> lockablePidFile::lookUp(Result<Recorded> record,
                                         const std::optional<Identity>& identity) {
  if (record.err || record.value.pid == 0) return record;
  Result<std::optional<ProcessRef>> found =
      LookUp(static_cast<pid_t>(record.value.pid), identity);
  if (found.err) return found.err;
  record.value.process = std::move(found.value);
  return record;
}

Result<Recorded> lockablePidFile::Find() {
  if (Error err = lock(false)) return err;
  std::optional<Identity> identity;
  Result<Recorded> record = readRecord(&identity);
  if (Error err = release()) return err;
  return lookUp(std::move(record), identity);
}

Result<Recorded> lockablePidFile::FindLocked() {
  std::optional<Identity> identity;
  Result<Recorded> record = readRecord(&identity);
  return lookUp(std::move(record), identity);
}

bool lockablePidFile::Alive() {
  Result<Recorded> found = Find();
  return !found.err && found.value.process.has_value();
}

Error lockablePidFile::ClearPid() {
  if (Error err = lock(true)) return err;
  // The identity may stay: it names the pid it was written with, so it is
  // never taken for another one.
  if (Error err = seekAndTruncate()) return err;
  return release();
}

Error lockablePidFile::ClearPidIf(int64_t pid) {
  // Once the path no longer names the file this handle read (a service
  // manager removes its PIDFile= when the service has ended, a server may
  // remove its own), nothing of it is left to clear: the lock's open would
  // only make a new file there.
  if (!namesFile()) return {};
  bool replaced = false;
  Error err = lock(true, &replaced);
  if (replaced) return {};
  if (err) return err;
  bool content_fault;
  Result<int64_t> recorded = ReadPidLine(pidFile_, path_, &content_fault);
  if (!recorded.err && recorded.value == pid) {
    if (Error err = seekAndTruncate()) return err;
  }
  return release();
}

Error lockablePidFile::WritePid(int64_t pid) {
  // After AcquireLock the exclusive lock is held already and this takes
  // nothing; either way it stays held from the truncation to the release,
  // so no reader ever sees the file empty in between.
  if (Error err = lock(true)) return err;
  if (Error err = seekAndTruncate()) return err;
  if (Error err = fd::WriteAll(pidFile_, FormatPid(pid), path_)) {
    return fail("failed to write to the pid file", err);
  }
  // Who the pid names now, so that a later reader can tell this process
  // from another that gets the same number. One attribute write replaces
  // the old identity; only when none can be written is the old one
  // removed, since it might name this very number (a container's pid 1 on
  // every boot). A file system without user attributes keeps the file
  // usable without it.
  std::optional<Identity> id = IdentityOf(static_cast<pid_t>(pid));
  const std::string text = id ? id->Format() : std::string();
  {
    // As the account that governs the file, whose rights count here too:
    // a network file system may map root to nobody. Without the switch,
    // root's own rights are what is left.
    directory::ActingAs as(governor_);
    if (!id || fsetxattr(pidFile_, kIdentityAttr, text.data(), text.size(), 0) != 0) {
      fremovexattr(pidFile_, kIdentityAttr);
    }
  }
  if (fd::Retry([&] { return fsync(pidFile_); }) < 0) {
    const int code = errno;
    return fail("failed to sync the pid file", Error::Path("sync", path_, code));
  }
  return release();
}

Error lockablePidFile::MayStart() { return policy_.MayStart(); }

Error lockablePidFile::MaySignal(const ProcessRef& process) {
  return policy_.MaySignal(pidFile_, process);
}

}  // namespace launcher::process
