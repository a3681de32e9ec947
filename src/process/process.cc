#include "process/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "directory/account.h"
#include "directory/path.h"
#include "directory/utils.h"
#include "fd/fd.h"
#include "process/pid_content.h"
#include "process/report_channel.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// The extended attribute of the pid file that records who its pid named.
constexpr char kIdentityAttr[] = "user.launcher.identity";

// Whether an open or a mkdir failed because this caller may not write
// there: a command that only reads goes on without writing.
bool MayNotWrite(const Error& err) {
  const int code = err.Errno();
  return code == EACCES || code == EPERM || code == EROFS;
}

}  // namespace

LockWait PidFileLockWait() {
  LockWait wait;
  // The parent of the copy holds the exclusive lock until it has written
  // the copy's pid, however long that takes it.
  if (IsDetachedCopy()) wait.patient_for = getppid();
  return wait;
}

Result<std::unique_ptr<LockablePidFile>> New(const std::string& path, PidFileUse use) {
  return New(path, ::flock, use, PidFileLockWait());
}

Result<std::unique_ptr<LockablePidFile>> New(const std::string& path, FlockFunc flock_func,
                                             PidFileUse use, LockWait wait) {
  const bool read = use == PidFileUse::kRead;
  auto made = [&](const OpenedPidFile& file) {
    return std::unique_ptr<LockablePidFile>(new lockablePidFile(path, file, flock_func, wait));
  };
  OpenedPidFile file;
  // Where the file can be opened its directories are there already; only a
  // failed open makes them (and reports their failure first), then tries
  // again.
  Result<int> fd = OpenPidPath(path, O_RDWR | O_CREAT, &file.st, &file.governor);
  if (fd.err) {
    Error err = directory::MkdirAllOs(directory::Dir(path), 0700);
    if (err && err.Errno() != EEXIST) {
      // A directory this caller may not make holds no pid file.
      if (read && MayNotWrite(err)) return made(OpenedPidFile{});
      return Error::Wrap("failed to create directories for the pid file '" + path + "'", err);
    }
    fd = OpenPidPath(path, O_RDWR | O_CREAT, &file.st, &file.governor);
  }
  if (fd.err && read && MayNotWrite(fd.err)) {
    file.read_only = true;
    fd = OpenPidPath(path, O_RDONLY, &file.st, &file.governor);
    if (fd.err.Errno() == ENOENT) return made(OpenedPidFile{});
  }
  if (fd.err) return Error::Wrap("failed to open the pid file '" + path + "'", fd.err);
  if (Error refused = MayUsePidFile(file.governor, file.st)) {
    close(fd.value);
    return Error::Wrap("failed to open the pid file '" + path + "'", refused);
  }
  file.fd = fd.value;
  return made(file);
}

lockablePidFile::lockablePidFile(std::string path, const OpenedPidFile& file,
                                 FlockFunc flock_func, LockWait wait)
    : path_(std::move(path)),
      pidFile_(file.fd),
      read_only_(file.read_only),
      // Root reopens the descriptor instead of the path, whose open would
      // walk it once more (directory/governed.h); for anyone else the
      // path's open is the cheaper of the two.
      lock_(path_, flock_func, wait, !file.read_only,
            directory::RunsAsRoot() ? file.fd : -1, file.st.st_dev, file.st.st_ino),
      dev_(file.st.st_dev),
      ino_(file.st.st_ino),
      owner_(file.st.st_uid),
      governor_(file.governor),
      policy_(path_, file.governor) {}

lockablePidFile::~lockablePidFile() {
  if (pidFile_ >= 0) ::close(pidFile_);
}

Error lockablePidFile::readOnly() const {
  return Error::New("the pid file '" + path_ + "' is open for reading only");
}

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

Error lockablePidFile::AcquireLock() {
  if (read_only_ || pidFile_ < 0) return readOnly();
  return lock(true);
}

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
  if (pidFile_ < 0) {
    return Error::Wrap("failed reading from the pid file '" + path_ + "'", Error::New("EOF"));
  }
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
                                         const std::optional<Identity>& identity) const {
  if (record.err || record.value.pid == 0) return record;
  // Only the file's owner may take a process that it cannot verify nor
  // signal for another one: whoever else asks cannot tell.
  const Caller caller = geteuid() == owner_ ? Caller::kOwner : Caller::kOther;
  Result<std::optional<ProcessRef>> found =
      LookUp(static_cast<pid_t>(record.value.pid), identity, caller);
  if (found.err) return found.err;
  record.value.process = std::move(found.value);
  return record;
}

Result<Recorded> lockablePidFile::Find() {
  // No file, nothing recorded.
  if (pidFile_ < 0) return Recorded{};
  if (Error err = lock(false)) return err;
  std::optional<Identity> identity;
  Result<Recorded> record = readRecord(&identity);
  if (Error err = release()) return err;
  return lookUp(std::move(record), identity);
}

Result<Recorded> lockablePidFile::FindLocked() {
  if (pidFile_ < 0) return Recorded{};
  std::optional<Identity> identity;
  Result<Recorded> record = readRecord(&identity);
  return lookUp(std::move(record), identity);
}

bool lockablePidFile::Alive() {
  Result<Recorded> found = Find();
  return !found.err && found.value.process.has_value();
}

Error lockablePidFile::ClearPid() {
  if (read_only_ || pidFile_ < 0) return readOnly();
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
  if (read_only_ || pidFile_ < 0) return readOnly();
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
  if (read_only_ || pidFile_ < 0) return readOnly();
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

Error lockablePidFile::MayStart(const ServerPaths& paths) { return policy_.MayStart(paths); }

Error lockablePidFile::MaySignal(const ProcessRef& process) {
  return policy_.MaySignal(pidFile_, process);
}

}  // namespace launcher::process
