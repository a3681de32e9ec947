/*
 * Runs the directory, link and log-file operations on a real temporary tree, comparing whole error
 * messages and then what is left on disk. Tables pass a row's path and its expected message
 * through Sub alike, so both name the same place, and the rows of one table share a tree, so later
 * ones see what earlier ones made. The helpers return a marker instead of failing, so a missing
 * entry shows up as a mismatch in the test.
 */
#include "directory/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace launcher::directory {
namespace {

using errors::Error;
using errors::Result;
using launcher::testing::TempDirTest;

// Each test runs in a fresh temporary directory that is also the working
// directory, with a known umask, holding the common tree.
class UtilsTest : public TempDirTest {
 protected:
  void SetUp() override {
    // A fatal assertion leaves only the function it is in, so without this wrapper a failed base
    // setup would go on to MakeTree.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    MakeTree();
  }

  // The content of the link at `path` (relative ones are under the
  // temporary directory), or "(none)" when there is no link.
  static std::string LinkContent(const std::string& path) {
    char buf[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length. It also
    // fails on an entry that is not a link, which gives "(none)" too.
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    if (n < 0) return "(none)";
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string Content(const std::string& rel) const {
    int fd = open(P(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "(none)";
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, n);
    close(fd);
    return out;
  }
  // Looks at the entry itself, not at a link's target. The mask drops the file type, so a
  // directory gives 0755 and not 040755; 0 means that lstat failed.
  mode_t Mode(const std::string& rel) const {
    struct stat st;
    if (lstat(P(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  bool IsDir(const std::string& rel) const {
    struct stat st;
    return lstat(P(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

// An operation's outcome: empty for success, otherwise the whole message.
std::string Outcome(const Error& err) { return err ? err.Message() : ""; }

TEST_F(UtilsTest, MakeDirs) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"@/a/b/c", ""},
      {"rel/x//y/", ""},
      {"@/dir", ""},
      {"@/link-dir/sub", ""},
      {"@/dangling", ""},  // "file exists" is accepted
      {"@/file", "mkdir @/file: not a directory"},
      {"@/link-file", "mkdir @/link-file: not a directory"},
      {"@/file/sub", "mkdir @/file: not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(MakeDirs(Sub(c.path))), Sub(c.want)) << c.path;
  }
  // 0777 less a umask of 022 gives 0755, for ancestors as well as the last directory. "dir/sub"
  // was made through link-dir, "rel/x/y" from a path with doubled and trailing slashes.
  for (const char* made : {"a", "a/b", "a/b/c", "rel/x/y", "dir/sub"}) {
    EXPECT_EQ(Mode(made), 0755u) << made;
  }
  // mkdir reports "file exists" for a dangling link; accepting that must leave the link as it was.
  EXPECT_EQ(LinkContent("dangling"), "nowhere");
  EXPECT_EQ(MakeDirs(P("file")).Errno(), ENOTDIR);
}

TEST_F(UtilsTest, MakeDirsAppliesUmask) {
  umask(027);
  ASSERT_EQ(Outcome(MakeDirs(P("masked/inner"))), "");
  // 0777 & ~027 is 0750, and the ancestor gets the same mode as the inner directory.
  EXPECT_EQ(Mode("masked"), 0750u);
  EXPECT_EQ(Mode("masked/inner"), 0750u);
}

TEST_F(UtilsTest, SymlinkExists) {
  const struct {
    const char* path;
    bool is_link;
    const char* want;
  } cases[] = {
      {"@/link-file", true, ""},
      {"@/link-dir", true, ""},
      {"@/dangling", true, ""},
      {"@/loop-a", true, ""},
      {"@/missing", false, ""},
      {"@/missing/deeper", false, ""},
      {"@/file", false, "path @/file exists and is not a symlink"},
      {"@/dir", false, "path @/dir exists and is not a symlink"},
      {"@/file/below", false, "lstat @/file/below: not a directory"},
  };
  for (const auto& c : cases) {
    Result<bool> got = SymlinkExists(Sub(c.path));
    EXPECT_EQ(got.value, c.is_link) << c.path;
    EXPECT_EQ(Outcome(got.err), Sub(c.want)) << c.path;
  }
}

TEST_F(UtilsTest, CreateSymlinkMakesOrReplacesTheLink) {
  MakeLink("dir", "old");
  MakeLink("nowhere", "old-dangling");
  const struct {
    const char* target;
    const char* link;
  } cases[] = {
      {"@/file", "@/new"},
      {"file", "rel"},  // the text is kept, relative as given
      {"@/dir/../file", "@/unclean"},
      {"@/file", "@/old"},
      {"@/dir", "@/old-dangling"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(CreateSymlink(Sub(c.target), Sub(c.link))), "") << c.link;
    // Compares the raw link text, so a normalised "@/dir/../file" would fail here. The last two
    // rows replace an old link, one with an existing target and one without.
    EXPECT_EQ(LinkContent(Sub(c.link)), Sub(c.target));
  }
}

TEST_F(UtilsTest, CreateSymlinkWithMissingTargetOnlyRemoves) {
  MakeLink("file", "stale");
  EXPECT_EQ(Outcome(CreateSymlink(P("nothing"), P("stale"))), "");
  EXPECT_FALSE(Present("stale"));
  EXPECT_EQ(Outcome(CreateSymlink(P("nothing"), P("fresh"))), "");
  EXPECT_FALSE(Present("fresh"));
  // A dangling link is no target either.
  EXPECT_EQ(Outcome(CreateSymlink(P("dangling"), P("via-dangling"))), "");
  EXPECT_FALSE(Present("via-dangling"));
}

TEST_F(UtilsTest, CreateSymlinkFailures) {
  const struct {
    const char* target;
    const char* link;
    const char* want;
  } cases[] = {
      {"@/file", "@/dir",
       "failed to check if symlink exists: "
       "path @/dir exists and is not a symlink"},
      {"@/dir", "@/file",
       "failed to check if symlink exists: "
       "path @/file exists and is not a symlink"},
      {"@/dir", "@/file/link",
       "failed to check if symlink exists: "
       "lstat @/file/link: not a directory"},
      {"@/file", "@/nodir/link",
       "failed to create symlink: "
       "symlink @/file @/nodir/link: no such file or directory"},
  };
  // The first three rows fail at the check, before anything is removed. In the last, the missing
  // parent makes lstat report no entry, which counts as no link, so the failure comes from symlink
  // itself; were its target missing too, the result would be success.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(CreateSymlink(Sub(c.target), Sub(c.link))), Sub(c.want));
  }
  // What was there stays untouched.
  EXPECT_EQ(Content("file"), "");
  EXPECT_TRUE(IsDir("dir"));
  EXPECT_EQ(CreateSymlink(P("file"), P("nodir/link")).Errno(), ENOENT);
}

TEST_F(UtilsTest, Exists) {
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"@/file", true},      {"@/dir", true},     {"@/link-file", true},
      {"@/link-dir", true},  {"file", true},      {"@/missing", false},
      {"@/dangling", false}, {"@/loop-a", false}, {"@/file/below", false},
  };
  // SymlinkExists accepts dangling and loop-a as links, but a stat has to reach a target and fails
  // on both.
  for (const auto& c : cases) EXPECT_EQ(Exists(Sub(c.path)), c.want) << c.path;
}

TEST_F(UtilsTest, OpenAppendCreatesAndAppends) {
  MakeFile("existing.log", "old\n");
  for (const char* rel : {"existing.log", "new.log"}) {
    Result<int> fd = OpenAppend(P(rel));
    ASSERT_EQ(Outcome(fd.err), "") << rel;
    EXPECT_EQ(fcntl(fd.value, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(fd.value, F_GETFL) & (O_ACCMODE | O_APPEND),
              O_WRONLY | O_APPEND);
    // Appending ignores the file offset.
    ASSERT_EQ(lseek(fd.value, 0, SEEK_SET), 0);
    ASSERT_EQ(write(fd.value, "new\n", 4), 4);
    close(fd.value);
    EXPECT_EQ(Mode(rel), 0644u) << rel;
  }
  // Had the write gone to offset 0, its four bytes would have replaced "old\n" and left just
  // "new\n".
  EXPECT_EQ(Content("existing.log"), "old\nnew\n");
  EXPECT_EQ(Content("new.log"), "new\n");
}

TEST_F(UtilsTest, OpenAppendAppliesUmask) {
  umask(027);
  Result<int> fd = OpenAppend(P("masked.log"));
  ASSERT_EQ(Outcome(fd.err), "");
  close(fd.value);
  // 0644 & ~027 is 0640.
  EXPECT_EQ(Mode("masked.log"), 0640u);
}

TEST_F(UtilsTest, OpenAppendFailures) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"@/nodir/x.log", "open @/nodir/x.log: no such file or directory"},
      {"@/dir", "open @/dir: is a directory"},
      {"@/file/x.log", "open @/file/x.log: not a directory"},
  };
  for (const auto& c : cases) {
    Result<int> fd = OpenAppend(Sub(c.path));
    EXPECT_EQ(Outcome(fd.err), Sub(c.want));
    // A Result built from the error alone would hold 0, which is the standard input's descriptor,
    // so a failed open has to carry a negative value explicitly.
    EXPECT_LT(fd.value, 0) << c.path;
  }
}

}  // namespace
}  // namespace launcher::directory
