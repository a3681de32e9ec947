// A test fixture that runs each test in a fresh temporary directory.
#ifndef LAUNCHER_TESTS_UNIT_TEMP_DIR_H_
#define LAUNCHER_TESTS_UNIT_TEMP_DIR_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace launcher::testing {

// Each test runs in a fresh directory under /tmp (its real path, no links
// in it) that is also the working directory, with the umask set to 022.
// TearDown returns to the previous working directory, restores the umask
// and removes the directory with everything in it.
//
// The helpers take a path relative to the temporary directory or an
// absolute one, and fail the test when the entry cannot be made.
// A fixture that overrides SetUp calls TempDirTest::SetUp first, through
// ASSERT_NO_FATAL_FAILURE; one that overrides TearDown calls
// TempDirTest::TearDown last.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The temporary directory.
  const std::string& root() const { return root_; }
  // `path` under the temporary directory; an absolute path as it is.
  std::string P(const std::string& path) const;
  // `s` with every "@" replaced by the temporary directory.
  std::string Sub(const std::string& s) const { return ReBase(s, root_); }
  std::vector<std::string> Sub(const std::vector<std::string>& list) const;
  // `s` with every "@" replaced by `base`.
  static std::string ReBase(const std::string& s, const std::string& base);

  // An empty regular file with permission bits `mode`.
  void MakeFile(const std::string& path, mode_t mode = 0644);
  // A regular file holding `content` (replaced if the file exists), with
  // permission bits `mode`.
  void MakeFile(const std::string& path, const std::string& content,
                mode_t mode = 0644);
  // A directory with permission bits `mode`; its parent must exist.
  void MakeDir(const std::string& path, mode_t mode = 0755);
  // A symbolic link at `path` whose content is `target`, taken as given.
  void MakeLink(const std::string& target, const std::string& path);
  // The common tree: "file", "dir", links to both ("link-file",
  // "link-dir"), a dangling link and a loop of two links.
  void MakeTree();
  // Makes the working directory one that no longer exists.
  void LoseWorkingDir();
  // Whether there is an entry at `path`, a dangling link included.
  bool Present(const std::string& path) const;
  // Removes `path` and everything below it, links not followed; returns 0
  // on success, as nftw does.
  static int RemoveTree(const std::string& path);

 private:
  std::string root_;
  std::string saved_cwd_;
  mode_t old_umask_ = 0;
};

}  // namespace launcher::testing

#endif  // LAUNCHER_TESTS_UNIT_TEMP_DIR_H_
