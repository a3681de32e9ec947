// The pid file: the process id of the one server process, guarded by an
// advisory whole-file flock(2) lock shared by every launcher process.
//
// Readers take the lock shared, writers exclusive, and a wait for a lock
// that another process holds ends after 10 s (file_lock.h). The lock
// guards the file's content only; whether the recorded process runs is
// decided by one lookup (process_ref.h), never by the lock: a pidfd of the
// number, then the start time recorded beside the pid, which tells that
// process from a later holder of its number, and without such evidence a
// null signal.
#ifndef LAUNCHER_PROCESS_PROCESS_H_
#define LAUNCHER_PROCESS_PROCESS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "directory/account.h"
#include "errors/error.h"
#include "process/file_lock.h"
#include "process/identity.h"
#include "process/process_ref.h"
#include "process/root_policy.h"

namespace launcher::process {

// What the pid file records, read once: the pid it names (0 when its
// content names none: empty, malformed, out of range) and, when that
// process runs, a reference to it.
struct Recorded {
  int64_t pid = 0;
  std::optional<ProcessRef> process;
};

// The pid file as the command handlers use it.
class LockablePidFile {
 public:
  virtual ~LockablePidFile() = default;
  // Takes the exclusive lock and keeps it until a later WritePid on this
  // handle releases it (or the process exits).
  virtual errors::Error AcquireLock() = 0;
  // True when Find names a running process; any failure gives false.
  virtual bool Alive() = 0;
  // Empties the file under the exclusive lock.
  virtual errors::Error ClearPid() = 0;
  // Reads the pid under the shared lock. A failure to read, parse or
  // validate keeps the shared lock held. When everything but the final
  // release succeeds, the pid is returned together with the release's
  // error; callers test the error first.
  virtual errors::Result<int64_t> ReadPid() = 0;
  // Replaces the content with "PID\n" and records who PID names beside it,
  // holding the exclusive lock without a break from the truncation to the
  // release.
  virtual errors::Error WritePid(int64_t pid) = 0;

  // Reads the pid and its identity once under the shared lock and looks the
  // process up (LookUp). What the file holds never fails this: a content
  // that names no pid, or a process that has gone, is a Recorded without a
  // process. The error means that the launcher cannot tell: the file could
  // not be opened, locked or read, or the lookup failed.
  virtual errors::Result<Recorded> Find() = 0;
  // The same for a caller holding the exclusive lock (AcquireLock): reads
  // through its own descriptor, taking and releasing nothing.
  virtual errors::Result<Recorded> FindLocked() = 0;
  // Empties the file only when it still names `pid`, compared under the
  // exclusive lock; any other content is left as it is. When the path no
  // longer names this handle's file (removed or replaced meanwhile), there
  // is nothing to clear: success, and nothing is created.
  virtual errors::Error ClearPidIf(int64_t pid) = 0;

  // Whether a launcher may start a server recorded here, with `paths` as
  // its data directory and logs, and whether it may signal `process`,
  // found through this file: the root policy of root_policy.h for this
  // file, its path's governor and its descriptor.
  virtual errors::Error MayStart(const ServerPaths& paths) = 0;
  virtual errors::Error MaySignal(const ProcessRef& process) = 0;
};

// How New opens the pid file.
enum class PidFileUse {
  // For reading and writing, created when missing: every command that may
  // record or clear a server.
  kReadWrite,
  // For a command that only reads (status): as kReadWrite where the
  // caller may write; otherwise read-only when the file exists, and not at
  // all when it is missing and the caller may not create it, which reads
  // as an empty file. Nothing is created then, and nothing can be written
  // through the handle.
  kRead,
};

// Opens the pid file at `path`, creating missing parent directories (0700)
// and the file itself (0600, empty) when missing; an existing file keeps
// its content and permissions. The path itself must not be a symbolic link
// and must name a regular file ("failed to open the pid file 'PATH': is a
// symbolic link", "...: not a regular file"); directories on the way may
// be links. As root, the file and its directories are opened and made as
// the account that governs their path (directory/governed.h). No lock is
// taken yet. As root on a path an account governs, the file must belong
// to that account, judged by fstat of the descriptor opened (see
// MayUsePidFile, root_policy.h). The lock waits as PidFileLockWait says.
errors::Result<std::unique_ptr<LockablePidFile>> New(const std::string& path,
                                                     PidFileUse use = PidFileUse::kReadWrite);
// The same, with the lock calling `flock_func` instead of ::flock and
// waiting as `wait` says.
errors::Result<std::unique_ptr<LockablePidFile>> New(const std::string& path,
                                                     FlockFunc flock_func,
                                                     PidFileUse use = PidFileUse::kReadWrite,
                                                     LockWait wait = {});

// How this launcher waits for the pid file's lock: 10 s, and the detached
// copy of a start without bound while its parent holds it.
LockWait PidFileLockWait();

// What New opened: the descriptor (-1 when a PidFileUse::kRead found no
// file it may create), its fstat, whether it is open for reading only,
// and the account that governs its path (root when none does).
struct OpenedPidFile {
  int fd = -1;
  struct stat st = {};
  bool read_only = false;
  directory::Account governor;
};

// The one implementation of LockablePidFile.
class lockablePidFile : public LockablePidFile {
 public:
  // Takes ownership of `file.fd`, a close-on-exec descriptor of the
  // regular file at `path` (read-write unless `file.read_only`), or none.
  // Destruction closes both descriptors and so drops any lock still held;
  // the entry point keeps its one handle until exit.
  lockablePidFile(std::string path, const OpenedPidFile& file, FlockFunc flock_func,
                  LockWait wait);
  ~lockablePidFile() override;
  lockablePidFile(const lockablePidFile&) = delete;
  lockablePidFile& operator=(const lockablePidFile&) = delete;

  errors::Error AcquireLock() override;
  bool Alive() override;
  errors::Error ClearPid() override;
  errors::Result<int64_t> ReadPid() override;
  errors::Error WritePid(int64_t pid) override;
  errors::Result<Recorded> Find() override;
  errors::Result<Recorded> FindLocked() override;
  errors::Error ClearPidIf(int64_t pid) override;
  errors::Error MayStart(const ServerPaths& paths) override;
  errors::Error MaySignal(const ProcessRef& process) override;

  // For tests.
  int pidFile() const { return pidFile_; }
  FileLock& lock() { return lock_; }

 private:
  // "WHAT 'PATH': cause".
  errors::Error fail(const char* what, errors::Error cause) const;
  errors::Error seekAndTruncate();
  // Releases the lock ("failed to release the lock on the pid file 'PATH':
  // cause").
  errors::Error release();
  // Takes the lock of one kind and checks that the path still names the
  // file this handle reads and writes ("the pid file 'PATH' was replaced
  // while in use", and `*replaced` set).
  errors::Error lock(bool exclusive, bool* replaced = nullptr);
  // Whether the path names the file this handle reads and writes; `now`
  // receives what lstat said of the path and `there` whether it said
  // anything.
  bool namesFile(struct stat* now = nullptr, bool* there = nullptr) const;
  // The pid and the identity beside it, touching no lock; a content that
  // names no pid gives pid 0.
  errors::Result<Recorded> readRecord(std::optional<Identity>* identity);
  // Looks up what readRecord found.
  errors::Result<Recorded> lookUp(errors::Result<Recorded> record,
                                  const std::optional<Identity>& identity) const;
  // The error of a write through a handle that may not write.
  errors::Error readOnly() const;

  std::string path_;
  int pidFile_;  // -1: no file (PidFileUse::kRead), which reads as empty
  bool read_only_ = false;
  FileLock lock_;
  dev_t dev_ = 0;  // of the file pidFile_ is open on
  ino_t ino_ = 0;
  uid_t owner_ = 0;
  directory::Account governor_;
  RootPolicy policy_;
};

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_PROCESS_H_
