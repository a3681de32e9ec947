// The Filesystem seam: the three operations the configuration code needs,
// so tests can substitute failures that a real disk cannot produce.
#ifndef LAUNCHER_DIRECTORY_FILESYSTEM_H_
#define LAUNCHER_DIRECTORY_FILESYSTEM_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace launcher::directory {

// What a stat tells (links followed).
struct FileInfo {
  mode_t mode = 0;  // permission bits and file type, as st_mode
  bool is_dir = false;
  bool is_regular = false;
  uid_t uid = 0;  // the owner
  gid_t gid = 0;  // the group
};

// A file open for reading.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `n` bytes into `buf`: the number read, 0 at end of input,
  // or the read's failure ("read PATH: reason").
  virtual errors::Result<size_t> Read(char* buf, size_t n) = 0;
  // What fstat tells of the open file. Failure: "fstat PATH: reason".
  virtual errors::Result<FileInfo> Stat() = 0;
  // Closes the file; later calls do nothing.
  virtual errors::Error Close() = 0;
};

class Filesystem {
 public:
  virtual ~Filesystem() = default;
  // Stats `path` following links. Failure: "stat PATH: reason" carrying the
  // errno (ENOENT when the path is missing).
  virtual errors::Result<FileInfo> Stat(const std::string& path) = 0;
  // Opens the configuration file `path` for reading (properties::
  // OpenConfigFile judges what it gives). Failure: "open PATH: reason".
  virtual errors::Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // Creates `path` and every missing ancestor with `mode`; an existing
  // directory is success. Failure: "mkdir PATH: reason" (EEXIST, ENOTDIR…).
  virtual errors::Error MkdirAll(const std::string& path, mode_t mode) = 0;
};

// The operating system's filesystem. Open never waits and takes no
// controlling terminal (O_RDONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC): a FIFO
// opens at once, for its reader to refuse. As root it opens only what
// WalkRootOnly (directory/governed.h) accepts, at the walk's resolved
// path, so what it opens is what the walk judged; a refusal is the walk's
// error. MkdirAll is MkdirAllOs (directory/utils.h): as root, directories
// below a service account's are made as that account.
class OsFilesystem : public Filesystem {
 public:
  errors::Result<FileInfo> Stat(const std::string& path) override;
  errors::Result<std::unique_ptr<File>> Open(const std::string& path) override;
  errors::Error MkdirAll(const std::string& path, mode_t mode) override;
};

// An open descriptor as a File; owns and closes it.
class FdFile : public File {
 public:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;
  errors::Result<size_t> Read(char* buf, size_t n) override;
  errors::Result<FileInfo> Stat() override;
  errors::Error Close() override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace launcher::directory

#endif  // LAUNCHER_DIRECTORY_FILESYSTEM_H_
