#include "temp_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/account.h"

namespace launcher::testing {

void TempDirTest::SetUp() {
  old_umask_ = umask(022);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr) << strerror(errno);
  saved_cwd_ = cwd;
  char tmpl[] = "/tmp/launcher_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
  // /tmp may itself be a symbolic link; the resolved path is the one getcwd reports after the
  // chdir below.
  char real[PATH_MAX];
  ASSERT_NE(realpath(tmpl, real), nullptr) << tmpl << ": " << strerror(errno);
  root_ = real;
  ASSERT_EQ(chdir(root_.c_str()), 0) << root_ << ": " << strerror(errno);
}

void TempDirTest::TearDown() {
  // GoogleTest calls TearDown even when SetUp failed, so either string may still be empty. Leaving
  // the root comes first, so that the process does not stay in a deleted directory.
  if (!saved_cwd_.empty()) {
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0) << saved_cwd_;
  }
  umask(old_umask_);
  if (!root_.empty()) RemoveTree(root_);
}

std::string TempDirTest::P(const std::string& path) const {
  return !path.empty() && path[0] == '/' ? path : root_ + "/" + path;
}

std::vector<std::string> TempDirTest::Sub(
    const std::vector<std::string>& list) const {
  std::vector<std::string> out;
  for (const std::string& s : list) out.push_back(Sub(s));
  return out;
}

// Replaces each '@' with `base`, with no way to escape one: "@/a:@/b" with "/t" gives "/t/a:/t/b".
std::string TempDirTest::ReBase(const std::string& s, const std::string& base) {
  std::string out;
  for (char c : s) {
    if (c == '@') {
      out += base;
    } else {
      out += c;
    }
  }
  return out;
}

void TempDirTest::MakeFile(const std::string& path, mode_t mode) {
  MakeFile(path, "", mode);
}

void TempDirTest::MakeFile(const std::string& path, const std::string& content,
                           mode_t mode) {
  const std::string p = P(path);
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << p << ": " << strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()))
      << p;
  ASSERT_EQ(close(fd), 0) << p;
  // The mode given to open is cut by the umask and ignored for an existing file; chmod sets it
  // exactly.
  ASSERT_EQ(chmod(p.c_str(), mode), 0) << p << ": " << strerror(errno);
}

void TempDirTest::MakeDir(const std::string& path, mode_t mode) {
  const std::string p = P(path);
  ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p << ": " << strerror(errno);
  ASSERT_EQ(chmod(p.c_str(), mode), 0) << p << ": " << strerror(errno);
}

// `target` is stored as written, without P, so it may be relative or name nothing; the system
// resolves a relative one from the link's own directory.
void TempDirTest::MakeLink(const std::string& target, const std::string& path) {
  const std::string p = P(path);
  ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0)
      << p << ": " << strerror(errno);
}

// An ASSERT inside a helper returns from that helper only; the wrapper makes a failure end this
// method too. loop-a and loop-b point at each other, so following either fails with ELOOP.
void TempDirTest::MakeTree() {
  ASSERT_NO_FATAL_FAILURE(MakeFile("file"));
  ASSERT_NO_FATAL_FAILURE(MakeDir("dir"));
  ASSERT_NO_FATAL_FAILURE(MakeLink("file", "link-file"));
  ASSERT_NO_FATAL_FAILURE(MakeLink("dir", "link-dir"));
  ASSERT_NO_FATAL_FAILURE(MakeLink("nowhere", "dangling"));
  ASSERT_NO_FATAL_FAILURE(MakeLink("loop-b", "loop-a"));
  ASSERT_NO_FATAL_FAILURE(MakeLink("loop-a", "loop-b"));
}

// Removing the directory the process stands in makes a later getcwd fail. TearDown can still
// leave, as it goes to a saved absolute path.
void TempDirTest::LoseWorkingDir() {
  const std::string gone = P("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0) << strerror(errno);
  ASSERT_EQ(chdir(gone.c_str()), 0) << strerror(errno);
  ASSERT_EQ(rmdir(gone.c_str()), 0) << strerror(errno);
}

bool TempDirTest::Present(const std::string& path) const {
  struct stat st;
  // lstat looks at the link itself, so a dangling link counts as present.
  return lstat(P(path).c_str(), &st) == 0;
}

// FTW_DEPTH visits a directory after its contents, since remove needs it empty. FTW_PHYS keeps the
// walk from following links, so their targets outside the tree survive. The first failed removal
// stops the walk and its nonzero result is returned.
int RemoveTree(const std::string& path) {
  return nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int, struct FTW*) {
        return remove(entry);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/launcher_test.XXXXXX";
  char* made = mkdtemp(tmpl);
  // ASSERT_NE contains a return and cannot be used in a constructor. On failure path_ stays empty
  // and the destructor removes nothing.
  EXPECT_NE(made, nullptr) << strerror(errno);
  char real[PATH_MAX];
  if (made != nullptr && realpath(made, real) != nullptr) path_ = real;
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

// A file that cannot be opened reads as "", just like an empty one; a later read error yields what
// was read so far.
std::string ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Unlike the fixture's MakeFile, this uses the path as given, so a relative one depends on the
// working directory.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(close(fd), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

uid_t OwnerOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

gid_t GroupOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return static_cast<gid_t>(-1);
  return st.st_gid;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void RootAccountsTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
  if (!directory::RunsAsRoot()) GTEST_SKIP() << "needs root (gives files to other users)";
  if (directory::UserName(kAccount) != "uid 54321" ||
      directory::UserName(kOther) != "uid 54322") {
    GTEST_SKIP() << "/etc/passwd knows uid 54321 or 54322";
  }
  // The accounts must reach their directories.
  ASSERT_EQ(chmod(root().c_str(), 0755), 0);
}

}  // namespace launcher::testing
