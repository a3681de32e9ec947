// Descriptor calls that a signal cannot interrupt half-way.
//
// Every other module goes through these instead of writing its own EINTR
// loop, so that "a signal arrived" is handled the same everywhere: the call
// is made again. close(2) is the exception: Linux releases the descriptor
// even when close reports EINTR, so `Close` never retries.
#ifndef LAUNCHER_FD_FD_H_
#define LAUNCHER_FD_FD_H_

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace launcher::fd {

// Calls `call()` until it returns something other than -1 with errno EINTR,
// and returns that result (errno intact on failure).
template <typename Call>
auto Retry(Call&& call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// open(2) and openat(2), retried on EINTR (a FIFO's open blocks, and so can
// an open on a network file system).
int Open(const char* path, int flags, mode_t mode = 0);
int OpenAt(int dir_fd, const char* path, int flags, mode_t mode = 0);

// One read(2) or write(2), retried on EINTR: the byte count, or -1 and errno.
ssize_t Read(int fd, void* buf, size_t n);
ssize_t Write(int fd, const void* buf, size_t n);
// One pread(2) at `offset`, retried on EINTR; the file offset stays.
ssize_t ReadAt(int fd, void* buf, size_t n, off_t offset);

// Reads until end of file, appending to `out`, but never more than `limit`
// bytes in all (what was read before an error stays in `out`). Returns 0,
// or the errno of the read that failed.
int ReadAll(int fd, std::string* out, size_t limit = static_cast<size_t>(-1));

// Writes all `n` bytes, going on after short writes. Returns 0, or the
// errno of the write that failed (EPIPE included).
int WriteAll(int fd, const void* buf, size_t n);

// close(2) without a retry; returns 0 or the errno close reported, EINTR
// counting as success since the descriptor is released all the same.
int Close(int fd);

// The same calls with the errors the launcher reports, naming the file
// (or what stands for it: "/dev/stdout", "report channel").
int Open(const std::string& path, int flags, mode_t mode = 0);
// Failure: "write NAME: reason" for the first write that failed.
errors::Error WriteAll(int fd, std::string_view data, const std::string& name);
// Failure: "read NAME: reason" for the first read that failed.
errors::Result<std::string> ReadAll(int fd, const std::string& name);
// The whole of the file at `path` (at most `limit` bytes), opened
// O_RDONLY|O_CLOEXEC and closed again. Failure: "open PATH: reason" or
// "read PATH: reason", the errno kept.
errors::Result<std::string> ReadFile(const std::string& path,
                                     size_t limit = static_cast<size_t>(-1));

// Owns one descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) Close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace launcher::fd

#endif  // LAUNCHER_FD_FD_H_
