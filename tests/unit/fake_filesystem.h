// A Filesystem for unit tests: failures a real disk cannot be made to
// produce, and a record of what the code under test asked for.
#ifndef LAUNCHER_TESTS_UNIT_FAKE_FILESYSTEM_H_
#define LAUNCHER_TESTS_UNIT_FAKE_FILESYSTEM_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "directory/filesystem.h"
#include "errors/error.h"

namespace launcher::testing {

// Paths not added are missing: their stat fails with "stat PATH: no such
// file or directory" (ENOENT). Every call is recorded in order.
class FakeFilesystem : public directory::Filesystem {
 public:
  void AddFile(const std::string& path, mode_t mode = 0644);
  void AddDir(const std::string& path, mode_t mode = 0755);
  // Makes the stat of `path` fail with `err`.
  void FailStat(const std::string& path, errors::Error err);
  // Makes the stat of `path` fail with "stat PATH: reason" carrying `code`.
  void FailStat(const std::string& path, int code);

  errors::Result<directory::FileInfo> Stat(const std::string& path) override;
  // Fails with `open_failure` when it is set; otherwise hands out `file`
  // once; otherwise fails with "open PATH: input/output error" (EIO), as a
  // file that a stat found but that cannot be read.
  errors::Result<std::unique_ptr<directory::File>> Open(
      const std::string& path) override;
  // Returns `mkdir_error`: success unless a test sets it.
  errors::Error MkdirAll(const std::string& path, mode_t mode) override;

  std::unique_ptr<directory::File> file;
  errors::Error open_failure;
  errors::Error mkdir_error;

  std::vector<std::string> stats;                      // each path stat'ed
  std::vector<std::string> opened;                     // each path opened
  std::vector<std::pair<std::string, mode_t>> mkdirs;  // each MkdirAll

 private:
  std::map<std::string, errors::Result<directory::FileInfo>> entries_;
};

}  // namespace launcher::testing

#endif  // LAUNCHER_TESTS_UNIT_FAKE_FILESYSTEM_H_
