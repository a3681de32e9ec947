/*
 * Wraps the system's open, read and write calls in Retry and builds whole-transfer loops on top of
 * them. The lower layer reports failures as errno numbers; the overloads that take a name turn
 * those numbers into Error values. ReadFile joins both layers, with UniqueFd closing the
 * descriptor on every return.
 */
#include "fd/fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace launcher::fd {

int Open(const char* path, int flags, mode_t mode) {
  return Retry([&] { return ::open(path, flags, mode); });
}

int OpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  return Retry([&] { return ::openat(dir_fd, path, flags, mode); });
}

ssize_t Read(int fd, void* buf, size_t n) {
  return Retry([&] { return ::read(fd, buf, n); });
}

ssize_t ReadAt(int fd, void* buf, size_t n, off_t offset) {
  return Retry([&] { return ::pread(fd, buf, n, offset); });
}

ssize_t Write(int fd, const void* buf, size_t n) {
  return Retry([&] { return ::write(fd, buf, n); });
}

int ReadAll(int fd, std::string* out, size_t limit) {
  char buf[8192];
  size_t total = 0;
  while (total < limit) {
    // Subtracting keeps the default limit, the largest size_t, from overflowing. With a limit of
    // 10000, a full first read of 8192 leaves 1808 to ask for.
    const size_t want = limit - total < sizeof(buf) ? limit - total : sizeof(buf);
    const ssize_t n = Read(fd, buf, want);
    if (n < 0) return errno;
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  return 0;
}

int WriteAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t written = Write(fd, p, n);
    if (written < 0) return errno;
    // A write that takes nothing of a non-empty buffer would repeat for
    // good; the kernel does not do it for files and pipes, so say EIO.
    if (written == 0) return EIO;
    // After 4 of 10 bytes, the next call starts at the fifth byte with 6 left.
    p += written;
    n -= static_cast<size_t>(written);
  }
  return 0;
}

int Close(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

int Open(const std::string& path, int flags, mode_t mode) {
  return Open(path.c_str(), flags, mode);
}

errors::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  if (const int code = WriteAll(fd, data.data(), data.size())) {
    return errors::Error::Path("write", name, code);
  }
  return {};
}

errors::Result<std::string> ReadAll(int fd, const std::string& name) {
  std::string out;
  // Text read before the failure is dropped; the caller gets the error with an empty value.
  if (const int code = ReadAll(fd, &out)) return errors::Error::Path("read", name, code);
  return out;
}

errors::Result<std::string> ReadFile(const std::string& path, size_t limit) {
  UniqueFd file(Open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return errors::Error::Path("open", path, errno);
  std::string out;
  // Reaching `limit` also returns 0, so a file cut short there looks like a complete one.
  if (const int code = ReadAll(file.get(), &out, limit)) {
    return errors::Error::Path("read", path, code);
  }
  return out;
}

}  // namespace launcher::fd
