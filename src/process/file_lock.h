// The pid-file path opened safely, and the advisory flock(2) lock on it.
#ifndef LAUNCHER_PROCESS_FILE_LOCK_H_
#define LAUNCHER_PROCESS_FILE_LOCK_H_

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "directory/account.h"
#include "errors/error.h"

namespace launcher::process {

// What stands at the pid-file path when it is not the file itself.
extern const errors::Error errSymlink;     // "is a symbolic link"
extern const errors::Error errNotRegular;  // "not a regular file"

// Opens the pid-file path itself with `access` (O_RDONLY or O_RDWR, with
// O_CREAT to create it, 0600, when missing): never through a symbolic link
// at the path, never blocking on a FIFO put there, never taking a
// controlling terminal. `st` receives the file's status. As root, the path is opened
// as the account that governs it (directory/governed.h), which `governor`,
// when given, receives (root when none does, and always for others than
// root). The error is errSymlink, errNotRegular, the walk's "unsafe path"
// or the system's ("open PATH: reason").
errors::Result<int> OpenPidPath(const std::string& path, int access, struct stat* st,
                                directory::Account* governor = nullptr);

// The flock(2) entry point a FileLock calls. Production code uses ::flock;
// tests pass a wrapper to count the calls or to inject failures.
using FlockFunc = int (*)(int fd, int operation);

// How long a lock is waited for while another process holds it. No
// launcher holds the pid file's lock for long (start releases it once the
// copy's pid is on disk), so a lock still held after this long is held by
// something else, and waiting on would pile launchers up behind it.
struct LockWait {
  int seconds = 10;
  // A holder waited for without bound, as long as /proc/locks names it:
  // the parent of a start's detached copy, which holds the lock until it
  // has recorded the copy (0 for none).
  pid_t patient_for = 0;
};

// The process that /proc/locks names as holding a flock(2) lock on the
// file open on `fd`, other than this process; nullopt when it names none
// of this pid namespace (a holder in another one shows as 0, and a /proc
// of another namespace names nobody this launcher knows).
std::optional<pid_t> LockHolder(int fd);

// An advisory flock(2) lock on a path, held through a descriptor of its own
// that exists only while a lock is (being) taken. flock(2) locks belong to
// the open file, so the lock lives on that descriptor alone, and since the
// descriptor is close-on-exec no executed program inherits it.
//
// A free lock is taken with one non-blocking flock(2). Only when another
// process holds it does the call block, under a timer of `wait.seconds`
// (SIGALRM through a handler without SA_RESTART, so that the blocked call
// returns; the timer is disarmed and the earlier handler put back before
// the call returns, so nothing of it reaches a program executed later).
// The waiting launcher stays listed in /proc/locks as any waiter.
class FileLock {
 public:
  // `create`: whether taking a lock creates a missing file (a command
  // that only reads creates nothing).
  //
  // `file`, when given, is a descriptor of the file at `path` (one that
  // OpenPidPath opened, device `dev` and inode `ino`), which the caller
  // keeps open as long as this lock: the lock's descriptor is then a new
  // open of /proc/self/fd/FILE, the same file without a second look-up of
  // the path (nor a second safe walk as root). Where /proc cannot give it
  // (not mounted, not the file it should be, refused), the lock opens the
  // path with OpenPidPath as it does without `file`.
  explicit FileLock(std::string path, FlockFunc flock_func = ::flock, LockWait wait = {},
                    bool create = true, int file = -1, dev_t dev = 0, ino_t ino = 0);
  // Closes the descriptor, which drops a lock still held.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Take the lock of one kind, waiting while another process holds it (see
  // above); converts a lock of the other kind held by this handle (not
  // atomically: the kernel drops the old lock before it waits for the new
  // one). On success exactly this kind is marked held, the other not.
  // Nothing is done when this kind is already held. The error is the
  // system's ("open PATH: reason", or the flock(2) reason alone), or, once
  // the wait is over, "it is held by pid N (waited S s)" with the holder
  // that /proc/locks names, or "it could not be locked within S s". After a failed conversion the
  // old kind may stay marked although the kernel has dropped it; Release
  // (or the descriptor's close) clears whatever is left.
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
  // One flock(2) of `operation` on the descriptor, waiting as said above.
  errors::Error flockWaiting(int operation);
  errors::Error open(int flags);

  // The lock's descriptor reopened from `file_` (see the constructor);
  // -1 when that cannot be done.
  int reopen(int access) const;

  std::string path_;
  FlockFunc flock_;
  LockWait wait_;
  bool create_ = true;
  int file_ = -1;       // the caller's descriptor of the same file, if any
  dev_t file_dev_ = 0;  // of the file `file_` is open on
  ino_t file_ino_ = 0;
  int fd_ = -1;
  dev_t dev_ = 0;  // of the file the descriptor is open on
  ino_t ino_ = 0;
  bool exclusive_ = false;
  bool shared_ = false;
};

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_FILE_LOCK_H_
