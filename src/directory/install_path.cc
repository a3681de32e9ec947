#include "directory/install_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "directory/path.h"

namespace launcher::directory {

using errors::Error;
using errors::Result;

const Error errNotAFile = Error::New("not a file");
const Error errNotADirectory = Error::New("not a directory");

namespace {

constexpr char kExecutableName[] = "launcher";
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kReadBits = S_IRUSR | S_IRGRP | S_IROTH;

bool IsMissing(const Error& err) { return err.Errno() == ENOENT; }

Error PermissionDenied() { return Error::FromErrno(EACCES); }

// Stat of absFile(path), without the copy absFile makes of a path that is
// absolute already.
Result<FileInfo> StatAbs(Filesystem& fs, const std::string& path) {
  return IsAbs(path) ? fs.Stat(path) : fs.Stat(absFile(path));
}

Result<std::string> ParentOf(const std::string& dir) {
  Result<std::string> abs = Abs(Join(dir, ".."));
  if (abs.err) {
    return Error::Wrap("failed to resolve the parent directory of " + dir,
                       abs.err);
  }
  return abs;
}

}  // namespace

Result<std::string> FindInstallPath(Filesystem& fs,
                                    const std::string& executable) {
  const std::string name = Base(executable);
  if (name != kExecutableName) {
    return Error::New(std::string("expected executable to be named '") +
                      kExecutableName + "' not '" + name + "'");
  }
  // For "/opt/app/bin/x/launcher" the search starts at "/opt/app/bin". If a launcher file is
  // there, the result is its parent "/opt/app"; otherwise "/opt/app" is searched next.
  std::string dir = Join(Dir(executable), "..");
  for (;;) {
    if (FileExists(fs, Join(dir, kExecutableName)).ok()) return ParentOf(dir);
    Result<std::string> parent = ParentOf(dir);
    if (parent.err) return parent;
    // Only the very first directory may be the root; climbing to it means
    // nothing above the executable marks an installation.
    if (parent.value == "/") {
      return Error::New("could not detect installation directory");
    }
    dir = parent.value;
  }
}

Error FileExists(Filesystem& fs, const std::string& path) {
  Result<FileInfo> info = StatAbs(fs, path);
  if (info.err) return IsMissing(info.err) ? info.err : errNotAFile;
  if (info.value.is_dir) return errNotAFile;
  return {};
}

Error DirExists(Filesystem& fs, const std::string& path) {
  Result<FileInfo> info = StatAbs(fs, path);
  if (info.err) return IsMissing(info.err) ? info.err : errNotADirectory;
  if (!info.value.is_dir) return errNotADirectory;
  return {};
}

Error Writable(Filesystem& fs, const std::string& path) {
  Result<FileInfo> info = StatAbs(fs, path);
  if (info.err) {
    if (!IsMissing(info.err)) return PermissionDenied();
    const std::string parent = Dir(path);
    // The root and the working directory are their own parents; if even
    // they are missing there is no ancestor left to decide.
    if (parent == path) return PermissionDenied();
    return Writable(fs, parent);
  }
  if ((info.value.mode & kWriteBits) != 0) return {};
  return PermissionDenied();
}

Error EnsureWritable(Filesystem& fs, const std::string& path) {
  Result<FileInfo> info = StatAbs(fs, path);
  if (info.err) {
    if (!IsMissing(info.err)) return PermissionDenied();
    const std::string parent = Dir(path);
    // Usually the parent is there (the log directory after the first
    // command), and its one stat answers both whether to create it and
    // whether it is writable.
    Result<FileInfo> dir = StatAbs(fs, parent);
    if (!dir.err && dir.value.is_dir) {
      if ((dir.value.mode & kWriteBits) != 0) return {};
      return PermissionDenied();
    }
    Error err = fs.MkdirAll(parent, 0700);
    if (err && err.Errno() != EEXIST) return err;
    return Writable(fs, parent);
  }
  if ((info.value.mode & kWriteBits) != 0) return {};
  return PermissionDenied();
}

Error EnsureReadable(Filesystem& fs, const std::string& path) {
  Error err = EnsureWritable(fs, path);
  const int code = err.Errno();
  if (code != EACCES && code != EPERM && code != EROFS) return err;
  Result<FileInfo> info = fs.Stat(absFile(path));
  if (info.err) return IsMissing(info.err) ? Error() : err;
  if ((info.value.mode & kReadBits) != 0) return {};
  return err;
}

Error VerifyJvmInstallation(Filesystem& fs, const std::string& directory) {
  if (Error err = DirExists(fs, directory)) return err;
  // The stat error is returned as it is, so the caller sees the full path of bin/java.
  Result<FileInfo> java = fs.Stat(Join(directory, "bin/java"));
  if (java.err) return java.err;
  if (!java.value.is_regular) return errNotAFile;
  if (IsExecOwner(java.value.mode)) return {};
  return PermissionDenied();
}

// Only the owner's bit counts: 0755 passes, 0655 does not.
bool IsExecOwner(mode_t mode) { return (mode & S_IXUSR) != 0; }

}  // namespace launcher::directory
