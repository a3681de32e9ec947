/*
 * Checks path resolution against two kinds of filesystem. Tests on the PathsTest fixture use the
 * real one inside a temporary directory, so absolute forms, permissions and the working directory
 * are genuine. Tests on FakeFilesystem inject stat failures and read back the list of stat calls,
 * which shows what was examined and not just what was returned. Most cases are tables whose
 * expected string is either a path or a complete error message, so rewording an error in the
 * resolver breaks them.
 */
#include "args/paths.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/filesystem.h"
#include "directory/install_path.h"
#include "fake_filesystem.h"
#include "properties/properties.h"
#include "temp_dir.h"

namespace launcher::args {
namespace {

using directory::Filesystem;
using errors::Error;
using errors::Result;
using launcher::testing::FakeFilesystem;
using Strings = std::vector<std::string>;

// Flattens an error to text so that one EXPECT_EQ covers both results: success compares equal to
// "", and an unexpected failure prints its message in the test output.
std::string Outcome(const Error& err) { return err ? err.Message() : ""; }

// Each test runs in a fresh temporary directory that is also the working
// directory, holding etc/, bin/, a file, a 0444 file and a jvm.config.
class PathsTest : public launcher::testing::TempDirTest {
 protected:
  // The base setup comes first because the relative names below must land in the temporary
  // directory. A fatal assertion only returns from the function it fires in, so without the
  // wrapper a failed base setup would carry on and create these entries elsewhere.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    MakeDir("etc");
    MakeDir("bin");
    MakeFile("file", "", 0644);
    MakeFile("read-only", "", 0444);
    // After C++ unescaping, the fourth line ends in a single backslash, which continues it onto
    // the indented "G1GC", and the last line holds two backslashes. Together with the comment and
    // the blank line, this makes six physical lines but three logical ones.
    MakeFile("jvm.config",
             "# heap\n"
             "-Xmx2G\n"
             "\n"
             "   -XX:+Use\\\n"
             "     G1GC\n"
             "-Dpath=C:\\\\x\n",
             0644);
  }

  directory::OsFilesystem fs_;
};

// In the rows, "@" stands for the temporary directory and is expanded by Sub just before use.
// Cleaning works on the text alone: "x/../missing" becomes "@/missing" although no "x" exists.
TEST_F(PathsTest, ResolveTakesFirstNonEmptyCandidateAbsoluteAndClean) {
  const struct {
    Check check;
    Strings candidates;
    std::string want;  // the path, or the whole error message
  } cases[] = {
      {directory::DirExists, {"", "@/etc"}, "@/etc"},
      {directory::DirExists, {"@/etc/"}, "@/etc"},
      {directory::DirExists, {"@/bin/../etc"}, "@/etc"},
      {directory::DirExists, {"@//etc/./"}, "@/etc"},
      {directory::DirExists, {"etc"}, "@/etc"},
      {directory::DirExists, {"", "./bin/..//etc/"}, "@/etc"},
      {directory::FileExists, {"", "", "file", "@/etc"}, "@/file"},
      {directory::DirExists, {"."}, "@"},
      // The first non-empty candidate decides, even when a later one is good.
      {directory::DirExists, {"conf", "@/etc"},
       "path @/conf is invalid: stat @/conf: no such file or directory"},
      {directory::DirExists, {"file", "@/etc"}, "path @/file is invalid: not a directory"},
      {directory::FileExists, {"@/etc/", "@/file"}, "path @/etc is invalid: not a file"},
      {directory::FileExists, {"x/../missing"},
       "path @/missing is invalid: stat @/missing: no such file or directory"},
      {directory::EnsureWritable, {"read-only", "@/file"},
       "path @/read-only is invalid: permission denied"},
      {directory::EnsureWritable, {"", "file"}, "@/file"},
      // All candidates empty: the list joined by ", ", separators only.
      {directory::DirExists, {}, "no search path matches: "},
      {directory::DirExists, {""}, "no search path matches: "},
      {directory::DirExists, {"", ""}, "no search path matches: , "},
      {directory::FileExists, {"", "", ""}, "no search path matches: , , "},
  };
  for (const auto& c : cases) {
    // The label shows the candidates before expansion, so a failing row can be found in the table
    // by its own text.
    const std::string label = ::testing::PrintToString(c.candidates);
    Result<std::string> got = Resolve(fs_, c.check, Sub(c.candidates));
    // Rows need no flag for success or failure. An error message never equals a wanted path, nor a
    // path a wanted message, so a row that takes the wrong branch fails on the comparison.
    if (got.err) {
      EXPECT_EQ(got.err.Message(), Sub(c.want)) << label;
      EXPECT_EQ(got.value, "") << label;
    } else {
      EXPECT_EQ(got.value, Sub(c.want)) << label;
    }
  }
}

// Beyond the text, callers can still reach the check's own error through the wrapper: Cause, Errno
// and Is must all see past the "path ... is invalid" layer.
TEST_F(PathsTest, ResolveWrapsTheChecksError) {
  Result<std::string> got = Resolve(fs_, directory::EnsureWritable, {"read-only"});
  EXPECT_EQ(Outcome(got.err), Sub("path @/read-only is invalid: permission denied"));
  EXPECT_EQ(got.err.Cause().Message(), "permission denied");
  EXPECT_EQ(got.err.Errno(), EACCES);

  got = Resolve(fs_, directory::DirExists, {"file"});
  EXPECT_TRUE(got.err.Is(directory::errNotADirectory));
  got = Resolve(fs_, directory::DirExists, {"missing"});
  EXPECT_EQ(got.err.Errno(), ENOENT);
}

// The message quotes the candidate untouched, unlike Resolve's: "conf" stays "conf" instead of
// "@/conf", and "@/bin/../nope/" keeps its dots and trailing slash.
TEST_F(PathsTest, ResolveFileAndPathReplaceTheCauseWithTheCandidateAsSupplied) {
  const struct {
    bool dir;  // ResolvePath, else ResolveFile
    Strings candidates;
    std::string want;
  } cases[] = {
      {true, {"", "@/etc/"}, "@/etc"},
      {true, {"etc//"}, "@/etc"},
      {true, {"conf", "@/etc"}, "could not find directory: conf"},
      {true, {"", "@/file"}, "could not find directory: @/file"},
      {true, {"@/bin/../nope/"}, "could not find directory: @/bin/../nope/"},
      {true, {"", ""}, "could not find directory: n/a"},
      {true, {}, "could not find directory: n/a"},
      {false, {"", "bin/../file"}, "@/file"},
      {false, {"@/etc"}, "could not find file: @/etc"},
      {false, {"./etc/", "file"}, "could not find file: ./etc/"},
      {false, {"file/below"}, "could not find file: file/below"},
      {false, {"", ""}, "could not find file: n/a"},
      {false, {""}, "could not find file: n/a"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.candidates);
    Strings candidates = Sub(c.candidates);
    Result<std::string> got = c.dir ? ResolvePath(fs_, candidates) : ResolveFile(fs_, candidates);
    if (got.err) {
      EXPECT_EQ(got.err.Message(), Sub(c.want)) << label;
      // An ok cause together with errno 0 proves the error was built afresh; matching text alone
      // would not reveal a wrapped stat error.
      EXPECT_TRUE(got.err.Cause().ok()) << label << ": must not wrap";
      EXPECT_EQ(got.err.Errno(), 0) << label << ": must not carry the stat's code";
    } else {
      EXPECT_EQ(got.value, Sub(c.want)) << label;
    }
  }
}

TEST_F(PathsTest, RelativeCandidateWithoutWorkingDirectory) {
  // From here on, making a relative candidate absolute fails before any check can run, so Resolve
  // returns the getwd error without the "path ... is invalid" prefix. ResolveFile and ResolvePath
  // replace even that error.
  LoseWorkingDir();
  Result<std::string> got = Resolve(fs_, directory::FileExists, {"", "file"});
  EXPECT_EQ(Outcome(got.err), "getwd: no such file or directory");
  EXPECT_EQ(got.err.Errno(), ENOENT);
  EXPECT_EQ(Outcome(ResolveFile(fs_, {"", "file"}).err), "could not find file: file");
  EXPECT_EQ(Outcome(ResolvePath(fs_, {"etc"}).err), "could not find directory: etc");
  // An absolute candidate needs no working directory.
  EXPECT_EQ(ResolvePath(fs_, {Sub("@/etc")}).value, Sub("@/etc"));
}

// Only the first non-empty candidate is ever stat'ed, whatever its outcome.
TEST(PathsFakeTest, LaterCandidatesAreNeverExamined) {
  // One function pointer type lets a single loop drive all four resolvers. ResolvePath and
  // ResolveFile already fit it; Resolve needs a lambda to fix its check, and
  // ResolvePathAndReadFile one to change its result type.
  const struct {
    const char* name;
    Result<std::string> (*resolve)(Filesystem&, const Strings&);
    std::string want;
  } cases[] = {
      {"Resolve",
       [](Filesystem& fs, const Strings& c) { return Resolve(fs, directory::DirExists, c); },
       "path /opt/app/conf is invalid: stat /opt/app/conf: no such file or directory"},
      {"ResolvePath", ResolvePath, "could not find directory: /opt/app/bin/../conf/"},
      {"ResolveFile", ResolveFile, "could not find file: /opt/app/bin/../conf/"},
      {"ResolvePathAndReadFile",
       [](Filesystem& fs, const Strings& c) {
         // Only the error matters here, so the lines are dropped and the error is carried over
         // into the common result type.
         Result<Strings> lines = ResolvePathAndReadFile(fs, c);
         return Result<std::string>(lines.err);
       },
       "could not find file: /opt/app/bin/../conf/"},
  };
  for (const auto& c : cases) {
    // A new fake for each row keeps the stat list from accumulating across resolvers.
    FakeFilesystem fake;
    fake.AddDir("/opt/app/etc");
    fake.AddFile("/opt/app/etc/jvm.config");
    Result<std::string> got =
        c.resolve(fake, {"", "/opt/app/bin/../conf/", "/opt/app/etc", "/opt/app/etc/jvm.config"});
    EXPECT_EQ(Outcome(got.err), c.want) << c.name;
    // Comparing the whole list proves exactly one stat, made on the cleaned path:
    // "/opt/app/bin/../conf/" is examined as "/opt/app/conf", and neither of the later, existing
    // entries appears.
    EXPECT_EQ(fake.stats, Strings{"/opt/app/conf"}) << c.name;
  }
}

TEST(PathsFakeTest, NoCandidateMeansNoStat) {
  FakeFilesystem fake;
  EXPECT_EQ(Outcome(ResolveFile(fake, {"", ""}).err), "could not find file: n/a");
  EXPECT_TRUE(fake.stats.empty());
}

// A stat failure other than "missing" reads the same as a missing file once
// replaced; Resolve itself keeps the check's verdict.
TEST(PathsFakeTest, OtherStatFailures) {
  FakeFilesystem fake;
  // With EIO, DirExists answers "not a directory", whereas for a missing path it passes on the
  // stat error, as the tables above show.
  fake.FailStat("/opt/app/etc", EIO);
  Result<std::string> got = Resolve(fake, directory::DirExists, {"/opt/app/etc"});
  EXPECT_EQ(Outcome(got.err), "path /opt/app/etc is invalid: not a directory");
  EXPECT_EQ(Outcome(ResolvePath(fake, {"/opt/app/etc"}).err),
            "could not find directory: /opt/app/etc");
  EXPECT_EQ(Outcome(ResolveFile(fake, {"/opt/app/etc"}).err),
            "could not find file: /opt/app/etc");
}

// A found file that cannot be read gives the reader's error, unchanged.
TEST(PathsFakeTest, ReadFailureAfterFileFound) {
  FakeFilesystem fake;
  // The fake knows this file well enough for the existence check to pass, yet opening it fails
  // with EIO, which separates the read step from the lookup.
  fake.AddFile("/opt/app/etc/jvm.config");
  Result<Strings> got = ResolvePathAndReadFile(fake, {"", "/opt/app/etc/jvm.config"});
  EXPECT_EQ(Outcome(got.err), "open /opt/app/etc/jvm.config: input/output error");
  EXPECT_EQ(got.err.Errno(), EIO);
  EXPECT_TRUE(got.value.empty());
}

TEST_F(PathsTest, ResolvePathAndReadFileReturnsTheLogicalLines) {
  Result<Strings> got = ResolvePathAndReadFile(fs_, {"", "./jvm.config"});
  // Fatal on purpose: comparing lines after a failed read would only add noise.
  ASSERT_EQ(Outcome(got.err), "");
  EXPECT_EQ(got.value, (Strings{"-Xmx2G", "-XX:+UseG1GC", "-Dpath=C:\\\\x"}));
  // Reading the same file directly must give the same lines, so the lookup adds nothing of its own
  // to the content.
  Result<Strings> direct = properties::LoadLines(fs_, Sub("@/jvm.config"));
  EXPECT_EQ(got.value, direct.value);

  // "etc" exists but is a directory, so the lookup rejects it and its error comes back before any
  // read is tried.
  EXPECT_EQ(Outcome(ResolvePathAndReadFile(fs_, {"", "etc"}).err), "could not find file: etc");
  EXPECT_EQ(Outcome(ResolvePathAndReadFile(fs_, {"missing", "jvm.config"}).err),
            "could not find file: missing");
}

TEST(PathsFirstNonEmptyTest, Table) {
  const struct {
    Strings candidates;
    const char* want;
  } cases[] = {
      {{}, "n/a"},
      {{""}, "n/a"},
      {{"", "", ""}, "n/a"},
      {{"", "a"}, "a"},
      {{"a/../b/", "c"}, "a/../b/"},  // exactly as supplied
      {{"", " ", "c"}, " "},          // a blank is not empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstNonEmpty(c.candidates), c.want) << ::testing::PrintToString(c.candidates);
  }
}

}  // namespace
}  // namespace launcher::args
