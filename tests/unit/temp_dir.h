// A test fixture that runs each test in a fresh temporary directory.
#ifndef LAUNCHER_TESTS_UNIT_TEMP_DIR_H_
#define LAUNCHER_TESTS_UNIT_TEMP_DIR_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace launcher::testing {

// Removes `path` and everything below it, links not followed; returns 0
// on success, as nftw does.
int RemoveTree(const std::string& path);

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
  static int RemoveTree(const std::string& path) { return testing::RemoveTree(path); }

 private:
  std::string root_;
  std::string saved_cwd_;
  mode_t old_umask_ = 0;
};

// A temporary directory under /tmp for tests that keep their working
// directory: made by the constructor (its real path), removed with
// everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` under the directory.
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// What lstat(2) says of `path` (links not followed): its owner, its group
// (each -1 when it cannot be read); Mode follows links and gives the
// permission bits, 0 when stat fails.
uid_t OwnerOf(const std::string& path);
gid_t GroupOf(const std::string& path);
mode_t Mode(const std::string& path);
// Replaces the file's content with `content` and sets its permission bits
// to `mode`; fails the test when it cannot.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// Two accounts that /etc/passwd must not know (the fixture checks it).
inline constexpr uid_t kAccount = 54321;
inline constexpr uid_t kOther = 54322;

// A TempDirTest for the tests that give files to other accounts: skips
// unless the launcher runs as root and kAccount and kOther are unknown to
// /etc/passwd, and lets the accounts reach the temporary directory.
class RootAccountsTest : public TempDirTest {
 protected:
  void SetUp() override;
};

}  // namespace launcher::testing

#endif  // LAUNCHER_TESTS_UNIT_TEMP_DIR_H_
