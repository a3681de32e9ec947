/*
 * Checks the lexical path functions against tables of input and expected text, then the functions
 * that need a working directory inside a fixture. The table tests use EXPECT, so a wrong row
 * prints its input and the remaining rows still run. The fixture tests build their expectations
 * from root(), and those that call LoseWorkingDir show how the two absolute forms differ: Abs
 * passes on the getwd failure, while absFile falls back to "/".
 */
#include "directory/path.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace launcher::directory {
namespace {

using errors::Result;

struct Case {
  const char* in;
  const char* want;
};

// The rows cover both ways through Clean: text that is already clean comes back from a quick scan,
// the rest is rebuilt element by element. In "abc/def/../../.." two ".." undo def and abc, and the
// third has nothing left to undo, so a relative path keeps it as ".."; the rooted twin stops at
// "/".
TEST(PathTest, Clean) {
  const Case cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      // Trailing and repeated slashes.
      {"abc/", "abc"},
      {"./", "."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"///", "/"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"/.", "/"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"/..", "/"},
      // Names that only look like dots.
      {"...", "..."},
      {"a/.b/..c/c..", "a/.b/..c/c.."},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// An absolute second part does not replace the first: "a" and "/b" become "a//b", which cleans to
// "a/b". Two empty parts give "", although Clean("") is ".".
TEST(PathTest, Join) {
  const struct {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"a", "b", "a/b"},  {"a", "", "a"},       {"", "b", "b"},
      {"", "", ""},       {"/", "a", "/a"},     {"/", "a/b", "/a/b"},
      {"/", "", "/"},     {"//", "a", "/a"},    {"/a", "b", "/a/b"},
      {"a/", "b", "a/b"}, {"a/", "", "a"},      {"a", "/b", "a/b"},
      {"a/b", "..", "a"}, {"a", "../..", ".."}, {"/", "..", "/"},
      {"", "/b/", "/b"},  {".", "..", ".."},    {"/x/y", "./z", "/x/y/z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(c.a, c.b), c.want) << '"' << c.a << "\" + \"" << c.b << '"';
  }
}

// The cut at the last slash comes before the cleaning, so "/a/../b/c" is first cut to "/a/../b"
// and then becomes "/b". A lone ".." counts as an ordinary last element, hence ".".
TEST(PathTest, Dir) {
  const Case cases[] = {
      {"", "."},         {".", "."},          {"/.", "/"},
      {"/", "/"},        {"////", "/"},       {"/foo", "/"},
      {"x/", "x"},       {"abc", "."},        {"abc/def", "abc"},
      {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"},   {"a/b/c.x", "a/b"},
      {"a//b", "a"},     {"/a/../b/c", "/b"}, {"..", "."},
      {"../x", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(Dir(c.in), c.want) << c.in;
}

// Base strips trailing slashes but never cleans, so "/." gives "." here while Dir gives "/" for
// the same input.
TEST(PathTest, Base) {
  const Case cases[] = {
      {"", "."},        {".", "."},         {"/.", "."},
      {"/", "/"},       {"////", "/"},      {"x/", "x"},
      {"abc", "abc"},   {"abc/def", "def"}, {"a/b/.x", ".x"},
      {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}, {"/a/launcher//", "launcher"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base(c.in), c.want) << c.in;
}

TEST(PathTest, IsAbs) {
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/../b"));
  EXPECT_TRUE(IsAbs("//a"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("./a"));
}

// Runs the test inside a fresh directory and restores the working
// directory afterwards, so the process-wide state does not leak.
class PathWorkingDirTest : public launcher::testing::TempDirTest {};

TEST_F(PathWorkingDirTest, GetwdAndAbs) {
  Result<std::string> wd = Getwd();
  ASSERT_FALSE(wd.err) << wd.err.Message();
  // getcwd reports a path free of symbolic links, so this holds only while root() is in that
  // resolved form too.
  EXPECT_EQ(wd.value, root());

  const Case cases[] = {
      {"/a/../b/", "/b"},  // absolute paths are only cleaned
      {"", ""},            // the working directory itself
      {".", ""},          {"a/../b", "/b"}, {"x//y/", "/x/y"},
  };
  for (const Case& c : cases) {
    Result<std::string> abs = Abs(c.in);
    ASSERT_FALSE(abs.err) << c.in << ": " << abs.err.Message();
    // For a relative input `want` is just the part after root(). The empty input takes that branch
    // as well, because its first character is the terminating NUL.
    const std::string want = c.in[0] == '/' ? c.want : root() + c.want;
    EXPECT_EQ(abs.value, want) << c.in;
  }
  Result<std::string> up = Abs("..");
  ASSERT_FALSE(up.err);
  EXPECT_EQ(up.value, Dir(root()));
}

TEST_F(PathWorkingDirTest, GetwdFailureReachesAbs) {
  LoseWorkingDir();
  Result<std::string> wd = Getwd();
  EXPECT_EQ(wd.err.Message(), "getwd: no such file or directory");
  // The code survives the "getwd" wrapping because Errno searches the chain of causes.
  EXPECT_EQ(wd.err.Errno(), ENOENT);
  EXPECT_EQ(Abs("a").err.Message(), "getwd: no such file or directory");
  // An absolute path needs no working directory.
  Result<std::string> abs = Abs("/a/./b");
  EXPECT_FALSE(abs.err);
  EXPECT_EQ(abs.value, "/a/b");
}

TEST_F(PathWorkingDirTest, AbsFile) {
  const struct {
    const char* in;
    // A std::string rather than the pointer in Case, since these values are put together from
    // root() at run time.
    std::string want;
  } cases[] = {
      {"/a/../b", "/a/../b"},  // absolute: returned as it is
      {"//x/./", "//x/./"},         {"/", "/"},   {"a/../b", root() + "/b"},
      {"./a//b/", root() + "/a/b"}, {"", root()}, {".", root()},
      {"..", Dir(root())},
  };
  for (const auto& c : cases) EXPECT_EQ(absFile(c.in), c.want) << c.in;
}

// The fallback joins to "/", where ".." cannot climb: "../../x/" becomes "/../../x/" and cleans to
// "/x". The last row returns before the working directory is asked for, so it stays uncleaned.
TEST_F(PathWorkingDirTest, AbsFileWithoutWorkingDirFallsBackToRoot) {
  LoseWorkingDir();
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a/../b", "/b"},
      {"", "/"},
      {"../../x/", "/x"},
      {"/a/../b", "/a/../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(absFile(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace launcher::directory
