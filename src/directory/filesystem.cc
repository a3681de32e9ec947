/*
 * Carries the Filesystem operations out with system calls and the directory helpers, and reports
 * its own failures as an Error with operation, path and errno. Open hands its descriptor to an
 * FdFile, which closes it once; stats by path and by descriptor share one conversion.
 */
#include "directory/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "directory/utils.h"
#include "fd/fd.h"

namespace launcher::directory {

using errors::Error;
using errors::Result;

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.mode = st.st_mode;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  return info;
}

}  // namespace

Result<FileInfo> OsFilesystem::Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Error::Path("stat", path, errno);
  return InfoOf(st);
}

Result<std::unique_ptr<File>> OsFilesystem::Open(const std::string& path) {
  Result<int> fd = OpenToRead(path);
  if (fd.err) return fd.err;
  return std::unique_ptr<File>(new FdFile(fd.value, path));
}

Error OsFilesystem::MkdirAll(const std::string& path, mode_t mode) {
  return MkdirAllOs(path, mode);
}

// A destructor cannot report a failed close; a caller that needs the result must call Close first.
FdFile::~FdFile() { Close().IgnoreError(); }

Result<size_t> FdFile::Read(char* buf, size_t n) {
  // After Close fd_ is -1, so reading gives EBADF without a system call.
  if (fd_ < 0) return Error::Path("read", path_, EBADF);
  const ssize_t got = fd::Read(fd_, buf, n);
  if (got < 0) return Error::Path("read", path_, errno);
  return static_cast<size_t>(got);
}

Result<FileInfo> FdFile::Stat() {
  struct stat st;
  if (fstat(fd_, &st) != 0) return Error::Path("fstat", path_, errno);
  return InfoOf(st);
}

Error FdFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so that a failed close is not repeated on a number that may by then
  // belong to another file.
  fd_ = -1;
  if (const int code = fd::Close(fd)) return Error::Path("close", path_, code);
  return {};
}

}  // namespace launcher::directory
