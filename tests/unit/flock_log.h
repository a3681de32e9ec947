// A flock(2) for the pid file's lock that counts its calls and can refuse
// some of them, and a look at the lock from a descriptor of its own: the
// checks that a second process cannot make, shared by the tests of the
// lock and of the pid file.
#ifndef LAUNCHER_TESTS_UNIT_FLOCK_LOG_H_
#define LAUNCHER_TESTS_UNIT_FLOCK_LOG_H_

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace launcher::testing {

// What CountingFlock has seen, and what it refuses. Reset it in SetUp.
struct FlockLog {
  int exclusive = 0;
  int shared = 0;
  int unlock = 0;
  int fail_unlock_with = 0;       // errno for LOCK_UN, 0 to pass through
  int fail_always_with = 0;       // errno for every lock call
  bool refuse_read_only = false;  // EBADF on read-only descriptors, as NFS
};
inline FlockLog flock_log;

// Counts the call by operation, fails it as flock_log says, and otherwise
// calls the real flock(2).
inline int CountingFlock(int fd, int operation) {
  switch (operation & ~LOCK_NB) {
    case LOCK_EX:
      ++flock_log.exclusive;
      break;
    case LOCK_SH:
      ++flock_log.shared;
      break;
    case LOCK_UN:
      ++flock_log.unlock;
      break;
  }
  int code = 0;
  if ((operation & ~LOCK_NB) == LOCK_UN) {
    code = flock_log.fail_unlock_with;
  } else {
    code = flock_log.fail_always_with;
    if (flock_log.refuse_read_only && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
      code = EBADF;
    }
  }
  if (code != 0) {
    errno = code;
    return -1;
  }
  return flock(fd, operation);
}

// Whether a descriptor of its own (a second open of `path`) could take the
// lock of kind `operation` (LOCK_EX or LOCK_SH) right now, without waiting.
// flock(2) locks of different open files conflict even inside one process.
inline bool CanLock(const std::string& path, int operation) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool granted = flock(fd, operation | LOCK_NB) == 0;
  close(fd);
  return granted;
}

// Whether nobody holds any lock on `path`: the exclusive lock is free.
inline bool LockIsFree(const std::string& path) { return CanLock(path, LOCK_EX); }

}  // namespace launcher::testing

#endif  // LAUNCHER_TESTS_UNIT_FLOCK_LOG_H_
