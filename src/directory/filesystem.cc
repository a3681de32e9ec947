#include "directory/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "directory/utils.h"
#include "fd/fd.h"

namespace launcher::directory {

using errors::Error;
using errors::Result;

Result<FileInfo> OsFilesystem::Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Error::Path("stat", path, errno);
  FileInfo info;
  info.mode = st.st_mode;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  return info;
}

Result<std::unique_ptr<File>> OsFilesystem::Open(const std::string& path) {
  const int fd = fd::Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Path("open", path, errno);
  return std::unique_ptr<File>(new FdFile(fd, path));
}

Error OsFilesystem::MkdirAll(const std::string& path, mode_t mode) {
  return MkdirAllOs(path, mode);
}

FdFile::~FdFile() { Close().IgnoreError(); }

Result<size_t> FdFile::Read(char* buf, size_t n) {
  if (fd_ < 0) return Error::Path("read", path_, EBADF);
  const ssize_t got = fd::Read(fd_, buf, n);
  if (got < 0) return Error::Path("read", path_, errno);
  return static_cast<size_t>(got);
}

Error FdFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (const int code = fd::Close(fd)) return Error::Path("close", path_, code);
  return {};
}

}  // namespace launcher::directory
