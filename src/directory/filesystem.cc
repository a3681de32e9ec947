#include "directory/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "directory/owner.h"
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
  const int fd = OpenNoIntr(path, O_RDONLY | O_CLOEXEC);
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

int OpenNoIntr(const std::string& path, int flags, mode_t mode) {
  return fd::Open(path.c_str(), flags, mode);
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = fd::Write(fd, data.data(), data.size());
    // No file takes zero bytes of a non-empty write but a failing one;
    // retrying would spin.
    if (n <= 0) return Error::Path("write", name, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(int fd, const std::string& name) {
  std::string out;
  if (const int code = fd::ReadAll(fd, &out)) return Error::Path("read", name, code);
  return out;
}

namespace {

Error MkdirAllPlain(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Path("mkdir", path, ENOTDIR);
  }
  // Create the parent first; trailing slashes belong to this element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (Error err = MkdirAllPlain(path.substr(0, parent_end), mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    const int code = errno;
    // Someone else may have made it meanwhile, or it is a link to one.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Path("mkdir", path, code);
  }
  return {};
}

// The missing directories below `governed.existing`, made one by one as the
// account that governs them.
Error MkdirAllGoverned(const Governed& governed, mode_t mode) {
  std::string current = governed.existing;
  size_t at = current.size();
  const std::string& resolved = governed.resolved;
  while (at < resolved.size()) {
    while (at < resolved.size() && resolved[at] == '/') ++at;
    if (at >= resolved.size()) break;
    size_t end = resolved.find('/', at);
    if (end == std::string::npos) end = resolved.size();
    current = resolved.substr(0, end);
    at = end;
    Error err = MkdirAs(governed.account, current, current, mode);
    if (err) {
      struct stat st;
      if (err.Errno() == EEXIST && stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        continue;
      }
      return err;
    }
  }
  return {};
}

}  // namespace

Error MkdirAllOs(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Path("mkdir", path, ENOTDIR);
  }
  // Only root creates on another account's behalf; see owner.h.
  if (RunsAsRoot()) {
    Result<Governed> governed = Govern(path, true);
    if (governed.err) return governed.err;
    if (!governed.value.account.IsRoot()) return MkdirAllGoverned(governed.value, mode);
  }
  return MkdirAllPlain(path, mode);
}

}  // namespace launcher::directory
