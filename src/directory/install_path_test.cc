#include "directory/install_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/filesystem.h"
#include "directory/path.h"
#include "fake_filesystem.h"
#include "temp_dir.h"

namespace launcher::directory {
namespace {

using errors::Error;
using errors::Result;
using launcher::testing::FakeFilesystem;
using launcher::testing::TempDirTest;

// Each test runs in a fresh temporary directory that is also the working
// directory, so relative paths are exercised against a known place.
class InstallPathTest : public TempDirTest {
 protected:
  OsFilesystem fs_;
};

// A check's outcome: empty for success, otherwise the whole message.
std::string Outcome(const Error& err) { return err ? err.Message() : ""; }

void ExpectPermissionDenied(const Error& err, const std::string& what) {
  EXPECT_EQ(err.Message(), "permission denied") << what;
  EXPECT_EQ(err.Errno(), EACCES) << what;
  EXPECT_TRUE(err.Cause().ok()) << what << ": must not be wrapped";
}

TEST_F(InstallPathTest, FileExists) {
  MakeTree();
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"file", ""},
      {"link-file", ""},
      {"/dev/null", ""},  // not a directory, so it counts as a file
      {"@/file", ""},
      {"dir", "not a file"},
      {"link-dir", "not a file"},
      {"", "not a file"},  // the working directory
      {"missing", "stat @/missing: no such file or directory"},
      {"dangling", "stat @/dangling: no such file or directory"},
      {"file/below", "not a file"},  // ENOTDIR is not "missing"
      {"loop-a", "not a file"},
  };
  for (const auto& c : cases) {
    Error err = FileExists(fs_, Sub(c.path));
    EXPECT_EQ(Outcome(err), Sub(c.want)) << c.path;
    if (std::string(c.want) == "not a file") {
      EXPECT_TRUE(err.Is(errNotAFile)) << c.path;
    }
  }
  EXPECT_EQ(FileExists(fs_, "missing").Errno(), ENOENT);
}

TEST_F(InstallPathTest, DirExists) {
  MakeTree();
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"dir", ""},
      {"link-dir", ""},
      {"", ""},
      {".", ""},
      {"@/dir/", ""},
      {"file", "not a directory"},
      {"link-file", "not a directory"},
      {"/dev/null", "not a directory"},
      {"missing", "stat @/missing: no such file or directory"},
      {"dangling", "stat @/dangling: no such file or directory"},
      {"file/below", "not a directory"},
      {"loop-a", "not a directory"},
  };
  for (const auto& c : cases) {
    Error err = DirExists(fs_, Sub(c.path));
    EXPECT_EQ(Outcome(err), Sub(c.want)) << c.path;
    if (std::string(c.want) == "not a directory") {
      EXPECT_TRUE(err.Is(errNotADirectory)) << c.path;
    }
  }
}

TEST_F(InstallPathTest, StatFailuresOtherThanMissing) {
  FakeFilesystem fake;
  fake.FailStat("/io", Error::Path("stat", "/io", EIO));
  EXPECT_TRUE(FileExists(fake, "/io").Is(errNotAFile));
  EXPECT_TRUE(DirExists(fake, "/io").Is(errNotADirectory));
  ExpectPermissionDenied(Writable(fake, "/io"), "Writable");
  ExpectPermissionDenied(EnsureWritable(fake, "/io"), "EnsureWritable");
  EXPECT_TRUE(fake.mkdirs.empty());
}

// The write bits decide, whoever owns the file and whoever runs the check.
TEST_F(InstallPathTest, Writable) {
  MakeTree();
  MakeFile("w644", 0644);
  MakeFile("r444", 0444);
  MakeFile("o002", 0002);
  MakeFile("g020", 0020);
  MakeFile("none", 0000);
  MakeDir("ro", 0555);
  MakeDir("rw", 0755);
  MakeLink("ro", "link-ro");
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"w644", true},
      {"o002", true},
      {"g020", true},
      {"r444", false},
      {"none", false},
      {"rw", true},
      {"ro", false},
      {"link-ro", false},
      {"ro/missing", false},  // the nearest existing ancestor decides
      {"@/ro/missing/deeper/x", false},
      {"link-ro/missing", false},
      {"rw/missing/deeper", true},
      {"missing", true},
      {"dangling", true},  // missing, so the temporary directory decides
      {"file/below", false},
  };
  for (const auto& c : cases) {
    Error err = Writable(fs_, Sub(c.path));
    if (c.ok) {
      EXPECT_EQ(Outcome(err), "") << c.path;
    } else {
      ExpectPermissionDenied(err, c.path);
    }
  }
  EXPECT_NE(access(P("rw/missing").c_str(), F_OK), 0);
}

TEST_F(InstallPathTest, WritableOfMissingPathWithNoAncestorLeft) {
  FakeFilesystem fake;  // even "/" is missing
  ExpectPermissionDenied(Writable(fake, "/a/b"), "/a/b");
}

TEST_F(InstallPathTest, EnsureWritableCreatesParentsOnly) {
  ASSERT_EQ(Outcome(EnsureWritable(fs_, "x/y/z")), "");
  for (const char* dir : {"x", "x/y"}) {
    struct stat st;
    ASSERT_EQ(stat(P(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  EXPECT_NE(access(P("x/y/z").c_str(), F_OK), 0);

  ASSERT_EQ(Outcome(EnsureWritable(fs_, P("abs/deep/file.log"))), "");
  EXPECT_EQ(access(P("abs/deep").c_str(), F_OK), 0);
  EXPECT_NE(access(P("abs/deep/file.log").c_str(), F_OK), 0);
}

TEST_F(InstallPathTest, EnsureWritable) {
  MakeTree();
  MakeFile("w644", 0644);
  MakeFile("r444", 0444);
  MakeFile("o002", 0002);
  MakeDir("ro", 0555);
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"w644", true},
      {"o002", true},
      {"dir", true},
      {"r444", false},
      {"ro", false},
      {"ro/new", false},      // parent exists without a write bit
      {"file/below", false},  // not missing: nothing is created
      {"file/x/y", false},
      // mkdir reports "file exists" for the dangling link, which is no
      // failure; the link is missing, so the temporary directory decides.
      {"dangling/x", true},
  };
  for (const auto& c : cases) {
    Error err = EnsureWritable(fs_, Sub(c.path));
    if (c.ok) {
      EXPECT_EQ(Outcome(err), "") << c.path;
    } else {
      ExpectPermissionDenied(err, c.path);
    }
  }
  EXPECT_NE(access(P("ro/new").c_str(), F_OK), 0);
}

// A missing file in an existing directory costs two stats and no mkdir;
// that is the common case of the logs below DATA/var/log.
TEST_F(InstallPathTest, EnsureWritableOfFileInExistingDirectory) {
  const struct {
    mode_t dir_mode;
    bool ok;
  } cases[] = {{0755, true}, {0700, true}, {0557, true}, {0555, false}};
  for (const auto& c : cases) {
    FakeFilesystem fake;
    fake.AddDir("/data/var/log", c.dir_mode);
    Error err = EnsureWritable(fake, "/data/var/log/launcher.log");
    if (c.ok) {
      EXPECT_EQ(Outcome(err), "") << c.dir_mode;
    } else {
      ExpectPermissionDenied(err, std::to_string(c.dir_mode));
    }
    EXPECT_EQ(fake.stats,
              (std::vector<std::string>{"/data/var/log/launcher.log", "/data/var/log"}));
    EXPECT_TRUE(fake.mkdirs.empty());
  }
}

// The parent handed to MkdirAll is the lexical parent of the argument as
// given, so a relative path stays relative to the working directory.
TEST_F(InstallPathTest, EnsureWritableReturnsCreationFailureUnchanged) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/x/y", "/x"},
      {"logs/launcher.log", "logs"},
      {"a/b/", "a/b"},
      {"z", "."},
  };
  for (const auto& c : cases) {
    FakeFilesystem fake;
    fake.mkdir_error = Error::Path("mkdir", c.parent, EIO);
    Error err = EnsureWritable(fake, c.path);
    EXPECT_TRUE(err.Is(fake.mkdir_error)) << c.path;
    EXPECT_EQ(err.Message(),
              std::string("mkdir ") + c.parent + ": input/output error");
    ASSERT_EQ(fake.mkdirs.size(), 1u) << c.path;
    EXPECT_EQ(fake.mkdirs[0].first, c.parent);
    EXPECT_EQ(fake.mkdirs[0].second, 0700u);
  }
}

// status's check: what EnsureWritable accepts, and where it fails for want
// of the right to write, what exists and may be read, or is missing.
TEST_F(InstallPathTest, EnsureReadable) {
  const struct {
    const char* name;
    const char* path;
    int mode;          // of the file at "/run/launcher.pid", -1 for none
    int mkdir_errno;   // of creating its directory, which is missing then
    bool dir_exists;   // "/run", mode 0555
    const char* want;  // "" for success
  } cases[] = {
      {"writable", "/run/launcher.pid", 0644, 0, true, ""},
      {"read-only", "/run/launcher.pid", 0444, 0, true, ""},
      {"neither", "/run/launcher.pid", 0000, 0, true, "permission denied"},
      {"missing in a directory it may not write", "/run/launcher.pid", -1, 0, true, ""},
      {"missing, its directory not to be made", "/run/launcher.pid", -1, EACCES, false, ""},
      {"missing on a read-only file system", "/run/launcher.pid", -1, EROFS, false, ""},
      {"missing, its directory failing otherwise", "/run/launcher.pid", -1, EIO, false,
       "mkdir /run: input/output error"},
      {"not reachable", "/hidden/launcher.pid", -1, 0, true, "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilesystem fake;
    if (c.dir_exists) fake.AddDir("/run", 0555);
    if (c.mode >= 0) fake.AddFile("/run/launcher.pid", static_cast<mode_t>(c.mode));
    if (c.mkdir_errno != 0) fake.mkdir_error = Error::Path("mkdir", "/run", c.mkdir_errno);
    fake.FailStat("/hidden/launcher.pid", EACCES);
    EXPECT_EQ(Outcome(EnsureReadable(fake, c.path)), c.want);
  }
}

TEST_F(InstallPathTest, VerifyJvmInstallation) {
  MakeFile("file");
  struct Jvm {
    const char* name;
    mode_t java_mode;
  };
  for (const Jvm& jvm : {Jvm{"jdk", 0755}, Jvm{"jdk-744", 0744},
                         Jvm{"jdk-644", 0644}, Jvm{"jdk-611", 0611}}) {
    MakeDir(jvm.name);
    MakeDir(std::string(jvm.name) + "/bin");
    MakeFile(std::string(jvm.name) + "/bin/java", jvm.java_mode);
  }
  MakeDir("jdk-dir");
  MakeDir("jdk-dir/bin");
  MakeDir("jdk-dir/bin/java");
  MakeDir("jdk-link");
  MakeDir("jdk-link/bin");
  MakeLink("../../jdk/bin/java", "jdk-link/bin/java");
  MakeDir("jdk-nojava");
  MakeDir("jdk-nojava/bin");
  MakeDir("jdk-binfile");
  MakeFile("jdk-binfile/bin");
  MakeLink("jdk", "link-jdk");

  const struct {
    const char* dir;
    const char* want;
  } cases[] = {
      {"@/jdk", ""},
      {"@/jdk-744", ""},
      {"@/jdk-link", ""},
      {"@/link-jdk", ""},
      {"@/jdk-644", "permission denied"},
      {"@/jdk-611", "permission denied"},  // group and others do not count
      {"@/jdk-dir", "not a file"},
      {"@/jdk-nojava", "stat @/jdk-nojava/bin/java: no such file or directory"},
      {"@/jdk-binfile", "stat @/jdk-binfile/bin/java: not a directory"},
      {"@/missing", "stat @/missing: no such file or directory"},
      {"@/file", "not a directory"},
  };
  for (const auto& c : cases) {
    Error err = VerifyJvmInstallation(fs_, Sub(c.dir));
    EXPECT_EQ(Outcome(err), Sub(c.want)) << c.dir;
  }
  EXPECT_TRUE(VerifyJvmInstallation(fs_, P("jdk-dir")).Is(errNotAFile));
  EXPECT_TRUE(VerifyJvmInstallation(fs_, P("file")).Is(errNotADirectory));
  ExpectPermissionDenied(VerifyJvmInstallation(fs_, P("jdk-644")), "jdk-644");
}

// Root may search any directory, so a refused stat of bin/java (as for a
// bin directory without search permission) comes from the fake.
TEST_F(InstallPathTest, VerifyJvmInstallationPassesJavaStatErrorOn) {
  for (int code : {EACCES, EIO}) {
    FakeFilesystem fake;
    fake.AddDir("/jdk");
    const Error refused = Error::Path("stat", "/jdk/bin/java", code);
    fake.FailStat("/jdk/bin/java", refused);
    Error err = VerifyJvmInstallation(fake, "/jdk");
    EXPECT_TRUE(err.Is(refused)) << err.Message();
  }
}

TEST_F(InstallPathTest, IsExecOwner) {
  const struct {
    mode_t mode;
    bool want;
  } cases[] = {
      {0100, true},  {0755, true},  {S_IFREG | 0700, true},  {0000, false},
      {0011, false}, {0666, false}, {S_IFDIR | 0655, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsExecOwner(c.mode), c.want) << std::oct << c.mode;
  }
}

TEST_F(InstallPathTest, FindInstallPath) {
  // A standard layout.
  MakeDir("app");
  MakeDir("app/bin");
  MakeDir("app/bin/linux-amd64");
  MakeFile("app/bin/linux-amd64/launcher", 0755);
  MakeFile("app/bin/launcher", 0755);
  // The marker further up than the executable's grandparent.
  MakeDir("deep");
  MakeDir("deep/bin");
  MakeFile("deep/bin/launcher");
  // A directory named like the marker does not count.
  MakeDir("outer");
  MakeDir("outer/inner");
  MakeDir("outer/inner/bin");
  MakeDir("outer/inner/bin/launcher");
  MakeFile("outer/inner/launcher");

  const struct {
    const char* executable;
    const char* want;
  } cases[] = {
      {"@/app/bin/linux-amd64/launcher", "@/app"},
      {"@/app/bin/linux-amd64/../linux-amd64//launcher", "@/app"},
      {"app/bin/linux-amd64/launcher", "@/app"},
      {"@/deep/bin/x/y/launcher", "@/deep"},
      {"@/outer/inner/bin/linux-amd64/launcher", "@/outer"},
  };
  for (const auto& c : cases) {
    Result<std::string> found = FindInstallPath(fs_, Sub(c.executable));
    EXPECT_EQ(Outcome(found.err), "") << c.executable;
    EXPECT_EQ(found.value, Sub(c.want)) << c.executable;
  }
}

TEST_F(InstallPathTest, FindInstallPathRequiresTheName) {
  const struct {
    const char* executable;
    const char* want;
  } cases[] = {
      {"/opt/app/bin/linux-amd64/Launcher",
       "expected executable to be named 'launcher' not 'Launcher'"},
      {"/opt/app/bin/linux-amd64/launcher.sh",
       "expected executable to be named 'launcher' not 'launcher.sh'"},
      {"", "expected executable to be named 'launcher' not '.'"},
  };
  FakeFilesystem fake;
  fake.AddFile("/opt/app/bin/launcher");
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(FindInstallPath(fake, c.executable).err), c.want);
  }
}

// The root can only be examined as the very first directory; creating
// /launcher on the real disk is not an option, so these use the fake.
TEST_F(InstallPathTest, FindInstallPathAtTheRoot) {
  const struct {
    const char* executable;
    std::vector<std::string> markers;
    const char* want;  // the directory, or the error
  } cases[] = {
      {"/x/launcher", {"/launcher"}, "/"},
      {"/x/launcher", {}, "could not detect installation directory"},
      {"/a/b/launcher", {"/a/launcher"}, "/"},
      {"/a/b/launcher",
       {"/launcher"},
       "could not detect installation directory"},
      {"/a/b/c/d/launcher",
       {"/launcher"},
       "could not detect installation directory"},
      {"/launcher", {"/launcher"}, "/"},
  };
  for (const auto& c : cases) {
    FakeFilesystem fake;
    for (const std::string& m : c.markers) fake.AddFile(m);
    Result<std::string> found = FindInstallPath(fake, c.executable);
    EXPECT_EQ(found.err ? found.err.Message() : found.value, c.want)
        << c.executable;
  }
}

TEST_F(InstallPathTest, FindInstallPathWithoutWorkingDir) {
  LoseWorkingDir();
  for (bool marked : {false, true}) {
    FakeFilesystem fake;
    if (marked) fake.AddFile("/a/launcher");  // absFile falls back to "/"
    EXPECT_EQ(Outcome(FindInstallPath(fake, "a/b/launcher").err),
              "failed to resolve the parent directory of a: "
              "getwd: no such file or directory")
        << marked;
  }
}

}  // namespace
}  // namespace launcher::directory
