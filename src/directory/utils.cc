#include "directory/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "directory/account.h"
#include "directory/governed.h"
#include "fd/fd.h"

namespace launcher::directory {

using errors::Error;
using errors::Result;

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

}  // namespace

Error MkdirAllOs(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Path("mkdir", path, ENOTDIR);
  }
  // Only root creates on another account's behalf; see governed.h.
  if (RunsAsRoot()) {
    Result<Governed> governed = Govern(path, true);
    if (governed.err) return governed.err;
    if (!governed.value.account.IsRoot()) return MkdirAllGoverned(governed.value, mode);
  }
  return MkdirAllPlain(path, mode);
}

Error MakeDirs(const std::string& path) {
  Error err = MkdirAllOs(path, 0777);
  // "file exists" here means a name (such as a dangling link) that mkdir
  // will not replace; the launcher carries on and lets later use decide.
  if (err && err.Errno() == EEXIST) return {};
  return err;
}

Result<bool> SymlinkExists(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Result<bool>(false, Error::Path("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return true;
  return Result<bool>(
      false, Error::New("path " + path + " exists and is not a symlink"));
}

Error CreateSymlink(const std::string& target, const std::string& link) {
  // As root, the link is removed and made as the account that governs the
  // directory it lies in (see governed.h); the link itself is replaced, so it
  // is not followed.
  Governed governed;
  governed.resolved = link;
  if (RunsAsRoot()) {
    Result<Governed> walked = Govern(link, false);
    if (walked.err) return walked.err;
    governed = std::move(walked.value);
  }
  Result<bool> exists = SymlinkExists(link);
  if (exists.err) {
    return Error::Wrap("failed to check if symlink exists", exists.err);
  }
  if (exists.value) {
    if (Error err = RemoveAs(governed.account, link, governed.resolved)) {
      return Error::Wrap("failed to remove existing symlink", err);
    }
  }
  // A link to nothing would only mislead the server; an absent target
  // means the link is simply not wanted.
  struct stat st;
  if (stat(target.c_str(), &st) != 0) return {};
  if (Error err = SymlinkAs(governed.account, target, link, governed.resolved)) {
    return Error::Wrap("failed to create symlink", err);
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Result<int> OpenAppend(const std::string& path) {
  // Without a reader a FIFO would hold the open for ever; non-blocking, it
  // fails at once (ENXIO). Writes block again as usual afterwards.
  Result<int> fd = OpenGoverned(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd.err) return fd;
  const int flags = fcntl(fd.value, F_GETFL);
  if (flags < 0 || fcntl(fd.value, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    close(fd.value);
    return Result<int>(-1, Error::Path("fcntl", path, code));
  }
  return fd;
}

Result<int> OpenToRead(const std::string& path) {
  std::string target = path;
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (RunsAsRoot()) {
    Result<RootOnlyPath> walked = WalkRootOnly(path);
    if (walked.err) return walked.err;
    target = std::move(walked.value.resolved);
    if (!walked.value.descriptor_link) flags |= O_NOFOLLOW;
  }
  const int fd = fd::Open(target, flags);
  if (fd < 0) return Error::Path("open", path, errno);
  return fd;
}

}  // namespace launcher::directory
