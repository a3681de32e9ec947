// The pid file: the process id of the one server process, guarded by an
// advisory whole-file flock(2) lock shared by every launcher process.
//
// Readers take the lock shared, writers exclusive, and every wait blocks
// without a time-out. The lock guards the file's content only; whether the
// recorded process runs is decided by a null signal, never by the lock.
#ifndef LAUNCHER_PROCESS_PROCESS_H_
#define LAUNCHER_PROCESS_PROCESS_H_

#include <sys/file.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"
#include "process/liveness.h"

namespace launcher::process {

// The pid file as the command handlers use it.
class LockablePidFile {
 public:
  virtual ~LockablePidFile() = default;
  // Takes the exclusive lock and keeps it until a later WritePid on this
  // handle releases it (or the process exits).
  virtual errors::Error AcquireLock() = 0;
  // True when the file holds a valid pid whose process runs: signal 0 to
  // it succeeds and its thread group has not exited (a zombie does not
  // run). When the identity recorded beside the pid says that the number
  // now names another process, or names it since another boot, it does
  // not run either; a process that may not be signalled runs only when its
  // identity matches. Any failure on the way gives false.
  virtual bool Alive() = 0;
  // Empties the file under the exclusive lock.
  virtual errors::Error ClearPid() = 0;
  // Reads the pid under the shared lock. A failure to read, parse or
  // validate keeps the shared lock held. When everything but the final
  // release succeeds, the pid is returned together with the release's
  // error; callers test the error first.
  virtual errors::Result<int64_t> ReadPid() = 0;
  // Replaces the content with "PID\n" and syncs it, holding the exclusive
  // lock without a break from the truncation to the release.
  virtual errors::Error WritePid(int64_t pid) = 0;

  // For a caller holding the exclusive lock (AcquireLock): reads the file
  // again through its own descriptor, taking and releasing nothing, and
  // returns the pid it names when Alive's rule says that process runs,
  // otherwise 0.
  virtual int64_t RecordedAlive() = 0;
  // Empties the file only when it still names `pid`, compared under the
  // exclusive lock; any other content is left as it is.
  virtual errors::Error ClearPidIf(int64_t pid) = 0;
};

// The flock(2) entry point a FileLock calls. Production code uses ::flock;
// tests pass a wrapper to count the calls or to inject failures.
using FlockFunc = int (*)(int fd, int operation);

// Opens the pid file at `path`, creating missing parent directories (0700)
// and the file itself (0600, empty) when missing; an existing file keeps
// its content and permissions. The path itself must not be a symbolic link
// and must name a regular file ("failed to open the pid file 'PATH': is a
// symbolic link", "...: not a regular file"); directories on the way may
// be links. No lock is taken yet.
errors::Result<std::unique_ptr<LockablePidFile>> New(const std::string& path);
// The same, with the lock calling `flock_func` instead of ::flock.
errors::Result<std::unique_ptr<LockablePidFile>> New(const std::string& path,
                                                     FlockFunc flock_func);

// An advisory flock(2) lock on a path, held through a descriptor of its own
// that exists only while a lock is (being) taken. flock(2) locks belong to
// the open file, so the lock lives on that descriptor alone, and since the
// descriptor is close-on-exec no executed program inherits it.
class FileLock {
 public:
  explicit FileLock(std::string path, FlockFunc flock_func = ::flock);
  // Closes the descriptor, which drops a lock still held.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Take the lock of one kind, blocking until it is granted; converts a
  // lock of the other kind held by this handle. Nothing is done when this
  // kind is already held. The error is the system's ("open PATH: reason",
  // or the flock(2) reason alone).
  errors::Error LockExclusive();
  errors::Error LockShared();
  // Unlocks and closes the descriptor. Nothing is done when nothing is
  // held. On failure the marks and the descriptor stay as they were.
  errors::Error Release();

  // False when the lock descriptor is open on another file than the one
  // with device `dev` and inode `ino`; true without a descriptor.
  bool SameFile(dev_t dev, ino_t ino) const {
    return fd_ < 0 || (dev == dev_ && ino == ino_);
  }

  // For tests: the lock descriptor (-1 when none) and the marks.
  int fd() const { return fd_; }
  bool exclusive() const { return exclusive_; }
  bool shared() const { return shared_; }

 private:
  errors::Error lock(int operation, bool* mark);
  errors::Error open(int flags);

  std::string path_;
  FlockFunc flock_;
  int fd_ = -1;
  dev_t dev_ = 0;  // of the file the descriptor is open on
  ino_t ino_ = 0;
  bool exclusive_ = false;
  bool shared_ = false;
};

// The one implementation of LockablePidFile.
class lockablePidFile : public LockablePidFile {
 public:
  // Takes ownership of `pidFile`, a read-write close-on-exec descriptor of
  // the regular file at `path`. Destruction closes both descriptors and so drops
  // any lock still held; the entry point keeps its one handle until exit.
  // `dev` and `ino` identify the file that `pidFile` is open on.
  lockablePidFile(std::string path, int pidFile, FlockFunc flock_func, dev_t dev,
                  ino_t ino);
  ~lockablePidFile() override;
  lockablePidFile(const lockablePidFile&) = delete;
  lockablePidFile& operator=(const lockablePidFile&) = delete;

  errors::Error AcquireLock() override;
  bool Alive() override;
  errors::Error ClearPid() override;
  errors::Result<int64_t> ReadPid() override;
  errors::Error WritePid(int64_t pid) override;
  int64_t RecordedAlive() override;
  errors::Error ClearPidIf(int64_t pid) override;

  // For tests.
  int pidFile() const { return pidFile_; }
  FileLock& lock() { return lock_; }

 private:
  // "WHAT 'PATH': cause".
  errors::Error fail(const char* what, errors::Error cause) const;
  errors::Error seekAndTruncate();
  // Takes the lock of one kind and checks that its descriptor is open on
  // the pid file itself ("the pid file 'PATH' was replaced while in use").
  errors::Error lock(bool exclusive);
  // Reads and validates the first line, touching no lock.
  errors::Result<int64_t> readPid();
  // The identity recorded beside the content, when there is a well-formed one.
  std::optional<Identity> readIdentity() const;
  void clearIdentity();
  // Alive's rule for `pid`, given what was recorded beside it.
  static bool judge(int64_t pid, const std::optional<Identity>& recorded);

  std::string path_;
  int pidFile_;
  FileLock lock_;
  dev_t dev_ = 0;  // of the file pidFile_ is open on
  ino_t ino_ = 0;
};

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_PROCESS_H_
