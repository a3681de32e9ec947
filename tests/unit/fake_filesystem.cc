#include "fake_filesystem.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace launcher::testing {

using directory::File;
using directory::FileInfo;
using errors::Error;
using errors::Result;

void FakeFilesystem::AddFile(const std::string& path, mode_t mode) {
  entries_[path] = FileInfo{S_IFREG | mode, false, true};
}

void FakeFilesystem::AddDir(const std::string& path, mode_t mode) {
  entries_[path] = FileInfo{S_IFDIR | mode, true, false};
}

void FakeFilesystem::FailStat(const std::string& path, Error err) {
  entries_[path] = std::move(err);
}

void FakeFilesystem::FailStat(const std::string& path, int code) {
  FailStat(path, Error::Path("stat", path, code));
}

Result<FileInfo> FakeFilesystem::Stat(const std::string& path) {
  stats.push_back(path);
  auto it = entries_.find(path);
  if (it == entries_.end()) return Error::Path("stat", path, ENOENT);
  return it->second;
}

Result<std::unique_ptr<File>> FakeFilesystem::Open(const std::string& path) {
  opened.push_back(path);
  if (open_failure) return open_failure;
  if (file) return std::move(file);
  return Error::Path("open", path, EIO);
}

Error FakeFilesystem::MkdirAll(const std::string& path, mode_t mode) {
  mkdirs.emplace_back(path, mode);
  return mkdir_error;
}

}  // namespace launcher::testing
