/*
 * Checks how the Java command line and environment are put together, how the version of a java
 * executable is learned, and how a restart's command is tried out. The version tests feed text
 * straight to the parser or let small shell scripts play java. The launch tests share a fixture
 * holding an install tree, a fake java and resolved options; a test adjusts these, calls
 * JavaExecution and compares argv, environment and captured diagnostics literally. The probe tests
 * build on that fixture and can swap in a java that records how it was run. Environment variables,
 * working directory and descriptor 0 belong to the whole process, so tests that change them must
 * not overlap in one process.
 */
#include "args/java_execution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "args/java_static_config.h"
#include "args/options.h"
#include "directory/account.h"
#include "directory/filesystem.h"
#include "directory/path.h"
#include "java_fixture.h"
#include "temp_dir.h"

namespace launcher::args {
namespace {

using launcher::testing::Capture;
using launcher::testing::CountOpenDescriptors;
using launcher::testing::FakeJavaFixture;
using launcher::testing::HasZombieChild;
using launcher::testing::Join;
using launcher::testing::MakeDir;
using launcher::testing::OpenFailsFor;
using launcher::testing::ReadFile;
using launcher::testing::RunProcess;
using launcher::testing::ScopedChdir;
using launcher::testing::ScopedEnv;
using launcher::testing::Sorted;
using launcher::testing::SortedDefines;
using launcher::testing::Strings;
using launcher::testing::TempDir;
using launcher::testing::WriteFile;
using launcher::testing::WriteJavaScript;
using launcher::testing::kJdk17Dir;
using launcher::testing::kJdk25Dir;
using launcher::testing::kOpenJdk17;
using launcher::testing::kOpenJdk21;
using launcher::testing::kOpenJdk25Ea;
using launcher::testing::kOpenJdk26Ea;
using launcher::testing::kOpenJdk8;
using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Version text and major version.

TEST(JvmVersionTest, ExtractsVersionFromJavaOutput) {
  // The major version is computed from the extracted text, not from the raw output, so a row shows
  // both steps in a chain. For the "LTS" row the text runs up to the last quote, 21.0.2"
  // 2024-01-16 "LTS, and the first '.' still cuts it down to 21. A text without '.' or '-', such
  // as version "3, is its own major version.
  struct Case {
    std::string output;
    std::string version;
    std::string major;
  } cases[] = {
      {kOpenJdk17, "17.0.15", "17"},
      {kOpenJdk21, "21.0.2", "21"},
      {kOpenJdk25Ea, "25-ea", "25"},
      {kOpenJdk26Ea, "26-ea", "26"},
      {kOpenJdk8, "1.8.0_292", "1"},
      {"java version \"1.8.0_292\"\nJava(TM) SE Runtime Environment",
       "1.8.0_292", "1"},
      {"openjdk version \"25.0.3\" 2026-04-21 LTS\n", "25.0.3", "25"},
      // A notice before the version line does not disturb the match...
      {"Picked up JAVA_TOOL_OPTIONS: -Xmx1g\n" + std::string(kOpenJdk21),
       "21.0.2", "21"},
      // ...unless it holds a quoted version itself.
      {"Picked up JAVA_TOOL_OPTIONS: -Dx=version \"9\"\n" +
           std::string(kOpenJdk21),
       "9", "9"},
      // The last quote of the line ends the text.
      {"openjdk version \"21.0.2\" 2024-01-16 \"LTS\"\nmore\n",
       "21.0.2\" 2024-01-16 \"LTS", "21"},
      // Carriage return is an ordinary character; only a line feed ends a line.
      {"openjdk version \"21.0.2\"\r\nOpenJDK Runtime\r\n", "21.0.2", "21"},
      {"openjdk version \"21.0.2\" 2024\r\"x\"\n", "21.0.2\" 2024\r\"x", "21"},
      {"openjdk version \"21.0.2\r\"", "21.0.2\r", "21"},
      // An opening without a closing quote on its line is skipped.
      {"version \"x\nopenjdk version \"17\"", "17", "17"},
      {"version \"version \"3\"", "version \"3", "version \"3"},
      {"openjdk version \"\" 2024", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    errors::Result<std::string> got = ExtractJvmVersion(c.output);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.value, c.version);
    EXPECT_EQ(GetMajorJavaVersion(got.value), c.major);
  }
}

// The near misses fail for one reason each: no quotes around the number, a capital V, the closing
// quote only on the next line, or no blank between the word and the quote.
TEST(JvmVersionTest, RejectsOutputWithoutQuotedVersion) {
  const std::string cases[] = {
      "",
      "Error: Could not create the Java Virtual Machine.\n"
      "Error: A fatal exception has occurred. Program will exit.\n",
      "openjdk version 21.0.2\n",
      "openjdk Version \"21.0.2\"\n",
      "openjdk version \"21.0.2\n\"\n",
      "openjdk version\"21\"\n",
  };
  for (const auto& output : cases) {
    errors::Result<std::string> got = ExtractJvmVersion(output);
    ASSERT_TRUE(got.err) << output;
    // The output is appended unchanged, line feeds included, so a caller's message can span
    // several lines.
    EXPECT_EQ(got.err.Message(), "unrecognized java version output: " + output);
  }
}

TEST(JvmVersionTest, MajorVersionIsFirstField) {
  // Leading separators and runs of them give no empty field: "-.21..0" skips '-' and '.' and stops
  // at the next '.', leaving "21". With separators alone nothing is left, and the result is ""
  // rather than an error.
  const std::pair<std::string, std::string> cases[] = {
      {"21.0.2", "21"},  {"25-ea", "25"}, {"1.8.0_292", "1"}, {"17", "17"},
      {"-.21..0", "21"}, {"21-", "21"},   {"", ""},           {".-.", ""},
  };
  for (const auto& [version, major] : cases) {
    EXPECT_EQ(GetMajorJavaVersion(version), major) << version;
  }
}

TEST(JvmVersionTest, ImplicitConfigTable) {
  // The lists start with an empty entry. It belongs to the table but must not reach the command
  // line: the launch tests below expect no empty argument among the implicit options.
  const Strings v21 = {"", "-XX:+EnableDynamicAgentLoading"};
  const Strings v22 = {"", "-XX:+EnableDynamicAgentLoading",
                       "--add-modules=jdk.incubator.vector"};
  const Strings v24 = {"", "-XX:+EnableDynamicAgentLoading",
                       "--add-modules=jdk.incubator.vector",
                       "--sun-misc-unsafe-memory-access=allow",
                       "--enable-native-access=ALL-UNNAMED"};
  // Java 25 takes the whole list of 24 and adds one option, so a change to v24 carries over to 25
  // and 26 here.
  Strings v25 = v24;
  v25.push_back("-XX:+UseCompactObjectHeaders");
  // The keys are the strings GetMajorJavaVersion returns and are matched exactly. There is no
  // fallback to a neighbouring version: 17 and 27 have no entry and therefore get no implicit
  // options.
  const std::map<std::string, Strings> want = {{"21", v21}, {"22", v22},
                                               {"23", v22}, {"24", v24},
                                               {"25", v25}, {"26", v25}};
  EXPECT_EQ(implicitJvmConfig(), want);
  // Equal addresses show that the function hands out one lasting table by reference, so callers
  // may keep pointers into it between calls.
  EXPECT_EQ(&implicitJvmConfig(), &implicitJvmConfig());
}

// ---------------------------------------------------------------------------
// Running java -version.

TEST(JvmVersionTest, DetectPassesOptionsBeforeVersionFlag) {
  TempDir dir;
  // The whole argument list becomes the version text.
  std::string java =
      WriteJavaScript(dir, "echo \"openjdk version \\\"$*\\\"\"\n");
  const Strings options = {"-Xa", "-Dx=a b", "-Xb"};
  errors::Result<std::string> got = DetectJvmVersion(java, options);
  ASSERT_FALSE(got.err) << got.err.Message();
  // The script prints $*, its arguments joined with blanks, inside the quotes. The text therefore
  // shows the given order with -version added at the end.
  EXPECT_EQ(got.value, "-Xa -Dx=a b -Xb -version");
  EXPECT_EQ(options, (Strings{"-Xa", "-Dx=a b", "-Xb"}));
}

TEST(JvmVersionTest, DetectCapturesBothStreamsInOrder) {
  TempDir dir;
  // The version line is split across the two streams: only one shared,
  // ordered capture puts it together.
  std::string java =
      WriteJavaScript(dir,
                      "printf 'Picked up JAVA_TOOL_OPTIONS: -Xmx1g\\n' >&2\n"
                      "printf 'openjdk version \"'\n"
                      "printf '21.0.2' >&2\n"
                      "printf '\" 2024-01-16\\n'\n");
  errors::Result<std::string> got = DetectJvmVersion(java, {});
  ASSERT_FALSE(got.err) << got.err.Message();
  // The shared pipe receives openjdk version "21.0.2" 2024-01-16 as one line. Standard output
  // alone would read openjdk version "" 2024-01-16 and give an empty text, so separate captures
  // would fail here without any error being reported.
  EXPECT_EQ(got.value, "21.0.2");
}

TEST(JvmVersionTest, DetectGivesNullInputAndOwnEnvironment) {
  TempDir dir;
  // Set in this process and not passed to DetectJvmVersion, so the child can know the value only
  // by inheriting the environment.
  ScopedEnv var("JAVA_EXECUTION_TEST_VAR", "from-parent");
  std::string java =
      WriteJavaScript(dir,
                      "echo \"version \\\"$(readlink /proc/$$/fd/0) "
                      "$JAVA_EXECUTION_TEST_VAR\\\"\"\n");
  errors::Result<std::string> got = DetectJvmVersion(java, {});
  ASSERT_FALSE(got.err) << got.err.Message();
  // In the script $$ is the shell's own process number, so the link names the input the shell was
  // started with, not that of the readlink command.
  EXPECT_EQ(got.value, "/dev/null from-parent");
}

// The probe reads the null device whatever this process's descriptor 0
// is; a descriptor 0 that already is the null device is handed down as it
// is (its read-write mode shows it), anything else is replaced by a fresh
// read-only /dev/null.
TEST(JvmVersionTest, DetectReusesNullInputOnlyWhenItIsTheNullDevice) {
  TempDir dir;
  // The flags field of fdinfo is an octal number whose last digit holds the access mode, 0 for
  // read-only and 2 for read-write. The nested expansion removes everything but that digit: for
  // 0100002 the inner part is 010000, and taking it off the front leaves 2.
  std::string java = WriteJavaScript(
      dir,
      "mode=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/0)\n"
      "echo \"version \\\"$(readlink /proc/$$/fd/0) ${mode#${mode%?}}\\\"\"\n");
  const std::string file = dir.Sub("input");
  WriteFile(file, "text\n", 0644);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // The struct takes over the opened descriptors: the loop closes each fd after its case, the read
  // end of the pipe included.
  const struct {
    const char* what;
    int fd;
    const char* probe_input;
  } cases[] = {
      {"/dev/null read-write", open("/dev/null", O_RDWR | O_CLOEXEC), "/dev/null 2"},
      {"a pipe", pipe_fds[0], "/dev/null 0"},
      {"a regular file", open(file.c_str(), O_RDONLY | O_CLOEXEC), "/dev/null 0"},
  };
  // The original input is kept at a number of 3 or higher, clear of the standard streams, and is
  // closed on exec so that the child does not inherit the copy.
  const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  for (const auto& c : cases) {
    ASSERT_GE(c.fd, 0) << c.what;
    // dup2 does not carry the close-on-exec flag over to descriptor 0. Without that the child
    // could not inherit the read-write /dev/null and the first case would test nothing.
    ASSERT_EQ(dup2(c.fd, 0), 0) << c.what;
    errors::Result<std::string> got = DetectJvmVersion(java, {});
    // Put back before the result is looked at, because a failing ASSERT leaves the test at once
    // and would leave later tests with the replaced input.
    ASSERT_EQ(dup2(saved, 0), 0);
    close(c.fd);
    ASSERT_FALSE(got.err) << c.what << ": " << got.err.Message();
    EXPECT_EQ(got.value, c.probe_input) << c.what;
  }
  close(saved);
  // The read end was closed in the loop as the fd of its case, so just the write end remains.
  close(pipe_fds[1]);
}

TEST(JvmVersionTest, DetectFailures) {
  TempDir dir;
  std::string plain = dir.Sub("plain");
  // The content is a working script; mode 0644 is the sole reason it cannot start. Without an
  // execute bit the kernel refuses even root, so the case holds for every user.
  WriteFile(plain, "#!/bin/sh\necho 'openjdk version \"21\"'\n", 0644);
  std::string rejecting = dir.Sub("rejecting");
  // Prints a valid version line before it exits with 1. The expected error shows that the exit
  // status is judged before the output is parsed, and that the captured text does not appear in
  // the message.
  WriteFile(rejecting,
            "#!/bin/sh\necho 'openjdk version \"21\"'; echo 'Unrecognized "
            "option: -Xbad' >&2; exit 1\n",
            0755);
  std::string killed = dir.Sub("killed");
  // The script sends SIGKILL to its own shell, so the child ends by a signal and has no exit
  // status to report.
  WriteFile(killed, "#!/bin/sh\necho 'openjdk version \"21\"'; kill -9 $$\n",
            0755);
  std::string garbage = dir.Sub("garbage");
  WriteFile(garbage, "#!/bin/sh\necho 'no version here'\n", 0755);
  const std::string prefix = "could not exec java to determine jvm version: ";
  // Two stages fail differently. Trouble with starting or ending the child carries the prefix,
  // while the garbage script exits with 0 and gets ExtractJvmVersion's bare message, which ends
  // with the line feed that echo adds.
  const std::pair<std::string, std::string> cases[] = {
      {dir.Sub("missing"), prefix + "fork/exec " + dir.Sub("missing") +
                                ": no such file or directory"},
      {dir.path(), prefix + "fork/exec " + dir.path() + ": permission denied"},
      {plain, prefix + "fork/exec " + plain + ": permission denied"},
      {rejecting, prefix + "exit status 1"},
      {killed, prefix + "signal: killed"},
      {garbage, "unrecognized java version output: no version here\n"},
  };
  for (const auto& [java, message] : cases) {
    errors::Result<std::string> got = DetectJvmVersion(java, {"-Xbad"});
    ASSERT_TRUE(got.err) << java;
    EXPECT_EQ(got.err.Message(), message);
  }
}

// Covers three ways through the function: a version found, a non-zero exit, and a child that
// cannot start. The last is easy to get wrong, since the pipe is needed before it is known whether
// java runs.
TEST(JvmVersionTest, DetectLeavesNoDescriptorOrChildBehind) {
  TempDir dir;
  std::string good = WriteJavaScript(dir, "echo 'openjdk version \"21\"'\n");
  std::string bad = dir.Sub("bad");
  WriteFile(bad, "#!/bin/sh\nexit 3\n", 0755);
  // Makes sure that no earlier test left an unreaped child, which the loop below would otherwise
  // blame on DetectJvmVersion.
  ASSERT_FALSE(HasZombieChild());
  const int before = CountOpenDescriptors();
  for (const std::string& java : {good, bad, dir.Sub("missing")}) {
    // Two of the three runs fail on purpose; the result is dropped because only the leftovers
    // count here.
    DetectJvmVersion(java, {}).err.IgnoreError();
    EXPECT_EQ(CountOpenDescriptors(), before) << java;
    EXPECT_FALSE(HasZombieChild()) << java;
  }
}

TEST(JvmVersionTest, DetectsRealOpenJdk17) {
  std::string java = std::string(kJdk17Dir) + "/bin/java";
  // The test depends on the machine and is skipped, not failed, where this JDK is not installed.
  if (access(java.c_str(), X_OK) != 0)
    GTEST_SKIP() << "no OpenJDK 17 at " << kJdk17Dir;
  errors::Result<std::string> got = DetectJvmVersion(java, {"-Xshare:auto"});
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(GetMajorJavaVersion(got.value), "17") << got.value;
  // An option the real JVM rejects fails detection with its exit status.
  got = DetectJvmVersion(java, {"-XX:+NoSuchOption"});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(),
            "could not exec java to determine jvm version: exit status 1");
}

// ---------------------------------------------------------------------------
// The Java command line and environment.

class JavaExecutionTest : public ::testing::Test {
 protected:
  // Lays out the smallest installation a launch needs. With JvmDir set, java is taken from there
  // and PATH plays no part; with just main-class configured there is neither an agent nor a shim.
  // Tests switch those parts on one by one, so a change of these defaults touches many expected
  // command lines.
  void SetUp() override {
    install_ = tmp_.Sub("install");
    MakeDir(install_);
    MakeDir(install_ + "/lib");
    MakeDir(install_ + "/bin");
    MakeDir(install_ + "/bin/linux-amd64");
    MakeDir(tmp_.Sub("jdk"));
    MakeDir(tmp_.Sub("jdk/bin"));
    java_ = tmp_.Sub("jdk/bin/java");
    InstallFakeJava(java_);
    etc_ = tmp_.Sub("etc");
    MakeDir(etc_);

    options_.InstallPath = install_;
    options_.EtcDir = etc_;
    options_.JvmDir = tmp_.Sub("jdk");
    options_.ConfigPath = "/etc/app/config.properties";
    options_.ServerLog = "/var/app/log/server.log";
    options_.LauncherConfig = {{"main-class", "com.example.Main"}};
    // The options hold a bare pointer to the fixture's filesystem. As fs_ is declared before
    // options_, it is also destroyed after it.
    options_.Fs = &fs_;
  }

  // Copies the fixture script to `path` with execute permission. The copy is read back because a
  // missing fixture would leave an empty file and make the tests fail with misleading messages.
  // The ASSERT leaves only this helper; the calling test goes on.
  void InstallFakeJava(const std::string& path) {
    WriteFile(path, ReadFile(FakeJavaFixture()), 0755);
    ASSERT_FALSE(ReadFile(path).empty())
        << "missing fixture " << FakeJavaFixture();
  }

  // Runs JavaExecution with the fixture's options and a given environment, by default one holding
  // nothing but PATH. Runs within one test write to the same capture, so a test that wants the
  // text of a single later run uses a Capture of its own.
  errors::Result<JavaCommand> Run(bool daemon,
                                  const Strings& env = {"PATH=/usr/bin:/bin"}) {
    return JavaExecution(options_, daemon, env, capture_.fd());
  }

  std::string Output() const { return capture_.Text(); }

  // Test settings of the fake java must come from the test alone.
  ScopedEnv version_output_{"FAKE_JAVA_VERSION_OUTPUT", std::nullopt};
  // std::nullopt removes the variable, so a value set in the developer's shell cannot steer the
  // fake java. A test that needs a value nests its own ScopedEnv, which ends before this one.
  ScopedEnv reject_{"FAKE_JAVA_REJECT", std::nullopt};
  TempDir tmp_;
  directory::OsFilesystem fs_;
  Capture capture_;
  std::string install_;
  std::string java_;
  std::string etc_;
  // The record under test. Tests change it in place between runs, and JavaExecution takes it as
  // const.
  Options options_;
};

TEST_F(JavaExecutionTest, CommandLineLayout) {
  // Java 17 has no implicit options, so the expected command line shows the fixed layout alone.
  ScopedEnv version("FAKE_JAVA_VERSION_OUTPUT", kOpenJdk17);
  options_.JvmConfig = {"-Xmx1G", "-XX:+UseG1GC"};
  // -Xmx appears in both lists and both stay on the command line. Since the JVM uses the last of
  // repeated options, placing JvmOptions after JvmConfig is what lets 4G override 1G.
  options_.JvmOptions = {"-Xmx4G", "-Xms1G"};
  options_.SystemProperties = {{"node.id", "a=b"}};
  errors::Result<JavaCommand> got = Run(false);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(
      got.value.argv,
      (Strings{java_, "-cp", install_ + "/lib/*", "-Xmx1G", "-XX:+UseG1GC",
               "-Xmx4G", "-Xms1G", "-Dconfig=/etc/app/config.properties",
               "-Dnode.id=a=b", "com.example.Main"}));
  EXPECT_EQ(Output(), "");
}

TEST_F(JavaExecutionTest, ImplicitOptionsFollowJvmConfigLines) {
  const Strings v21 = {"-XX:+EnableDynamicAgentLoading"};
  const Strings v25 = {
      "-XX:+EnableDynamicAgentLoading", "--add-modules=jdk.incubator.vector",
      "--sun-misc-unsafe-memory-access=allow",
      "--enable-native-access=ALL-UNNAMED", "-XX:+UseCompactObjectHeaders"};
  // `implicit` is what must appear between the jvm.config lines and the JvmOptions values, and
  // `verbose` the line announcing it. Version 27 and an empty version text succeed with no
  // options, so an unknown Java never stops the launch.
  const struct Case {
    std::string output;
    Strings implicit;
    std::string verbose;
  } cases[] = {
      {kOpenJdk17, {}, ""},
      {kOpenJdk8, {}, ""},
      {"openjdk version \"27\"", {}, ""},
      {"openjdk version \"\"", {}, ""},
      {kOpenJdk21, v21,
       "Implicit JVM 21 config: [ -XX:+EnableDynamicAgentLoading]\n"},
      {kOpenJdk25Ea, v25, "Implicit JVM 25 config: [ " + Join(v25) + "]\n"},
      {kOpenJdk26Ea, v25, "Implicit JVM 26 config: [ " + Join(v25) + "]\n"},
  };
  options_.Verbose = true;
  options_.JvmConfig = {"-Xmx1G"};
  options_.JvmOptions = {"-Xss1m"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ScopedEnv version("FAKE_JAVA_VERSION_OUTPUT", c.output);
    // A fresh capture per case, because the check below looks at the very beginning of the text.
    Capture out;
    // The environment is empty: with JvmDir set no PATH is needed to find java.
    errors::Result<JavaCommand> got =
        JavaExecution(options_, false, {}, out.fd());
    ASSERT_FALSE(got.err) << got.err.Message();
    // Built in the order of the command line, with the implicit options between -Xmx1G and -Xss1m.
    // Coming after them, a JvmOptions value can still override an implicit option.
    Strings want = {java_, "-cp", install_ + "/lib/*", "-Xmx1G"};
    want.insert(want.end(), c.implicit.begin(), c.implicit.end());
    want.insert(want.end(), {"-Xss1m", "-Dconfig=/etc/app/config.properties",
                             "com.example.Main"});
    EXPECT_EQ(got.value.argv, want);
    // The implicit line, when there is one, comes first.
    const std::string text = out.Text();
    // Verbose is on, so the text is not empty even without implicit options: it still holds the
    // command line and the environment. Hence the search for the word instead of a comparison with
    // "".
    if (c.verbose.empty()) {
      EXPECT_EQ(text.find("Implicit"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.substr(0, c.verbose.size()), c.verbose);
    }
  }
}

TEST_F(JavaExecutionTest, RejectedJvmConfigOptionIsRetriedWithoutAndKept) {
  // Makes the fake java fail whenever it is given this option. The first detection passes the
  // jvm.config lines and fails; the second leaves them out and succeeds. The option still ends up
  // in argv, so the launched JVM itself reports it.
  ScopedEnv reject("FAKE_JAVA_REJECT", "-XX:+Unknown");
  options_.JvmConfig = {"-Xmx1G", "-XX:+Unknown"};
  errors::Result<JavaCommand> got = Run(false);
  ASSERT_FALSE(got.err) << got.err.Message();
  // The fixture's default banner is Java 21: the second detection worked.
  EXPECT_EQ(
      got.value.argv,
      (Strings{java_, "-cp", install_ + "/lib/*", "-Xmx1G", "-XX:+Unknown",
               "-XX:+EnableDynamicAgentLoading",
               "-Dconfig=/etc/app/config.properties", "com.example.Main"}));
}

TEST_F(JavaExecutionTest, SecondDetectionErrorIsReported) {
  // First try: rejected option (exit status 1); second: no version in output.
  ScopedEnv reject("FAKE_JAVA_REJECT", "-XX:+Unknown");
  ScopedEnv version("FAKE_JAVA_VERSION_OUTPUT", "garbage");
  options_.JvmConfig = {"-XX:+Unknown"};
  errors::Result<JavaCommand> got = Run(false);
  ASSERT_TRUE(got.err);
  // The message is that of the second try; the first one's "exit status 1" is gone. The line feed
  // after garbage comes from the fake java's output.
  EXPECT_EQ(got.err.Message(), "unrecognized java version output: garbage\n");
}

// With JvmDir set the path is used without a search, so a missing file shows up as a failed start
// of the version run and not as "java is not installed", which belongs to the PATH search.
TEST_F(JavaExecutionTest, MissingJavaInJvmDir) {
  options_.JvmDir = tmp_.Sub("nojdk");
  errors::Result<JavaCommand> got = Run(false);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(),
            "could not exec java to determine jvm version: fork/exec " +
                tmp_.Sub("nojdk/bin/java") + ": no such file or directory");
}

TEST_F(JavaExecutionTest, SearchesPathWhenNoJvmDir) {
  // An empty JvmDir switches to the PATH search. The fixture's java stays where it is and now has
  // to be found through abs_dir.
  options_.JvmDir = "";
  const std::string abs_dir = tmp_.Sub("jdk/bin");
  // Candidates that do not count: a directory named java, a file that is
  // not executable.
  MakeDir(tmp_.Sub("dirjava"));
  MakeDir(tmp_.Sub("dirjava/java"));
  MakeDir(tmp_.Sub("noexec"));
  WriteFile(tmp_.Sub("noexec/java"), "#!/bin/sh\n", 0644);
  // The working directory: `here` holds java (also below rel/), `empty` none.
  MakeDir(tmp_.Sub("here"));
  MakeDir(tmp_.Sub("here/rel"));
  InstallFakeJava(tmp_.Sub("here/java"));
  InstallFakeJava(tmp_.Sub("here/rel/java"));
  MakeDir(tmp_.Sub("empty"));

  // A java found through a relative or empty entry ends the search with "java is not installed";
  // the search does not move on to a usable absolute entry. So "rel:" before abs_dir fails in
  // `here`, where rel/java exists, but succeeds in `empty`, where the entry finds nothing.
  const struct Case {
    std::optional<std::string> path;  // nullopt: PATH unset
    std::string cwd;
    std::string java;  // "" for "java is not installed"
  } cases[] = {
      {"/nonexistent:" + abs_dir, "empty", java_},
      {tmp_.Sub("dirjava") + ":" + tmp_.Sub("noexec") + ":" + abs_dir,
       "empty", java_},
      {abs_dir + "/:" + tmp_.Sub("here"), "empty", java_},  // cleaned path
      {"//" + tmp_.path() + "/./jdk//bin/", "empty", java_},
      {":" + abs_dir, "empty", java_},  // empty entry, nothing here
      {":" + abs_dir, "here", ""},      // empty entry = current directory
      {abs_dir + "::", "here", java_},
      {"rel:" + abs_dir, "here", ""},  // relative entry wins, then refused
      {"rel:" + abs_dir, "empty", java_},
      {"/nonexistent", "here", ""},
      {"", "here", ""},
      {std::nullopt, "here", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)") + " in " + c.cwd);
    // The relative and empty entries are resolved against this directory, so the same PATH can
    // give different results from case to case.
    ScopedChdir cd(tmp_.Sub(c.cwd));
    Strings env = {"HOME=/root"};
    // For an unset PATH the entry is missing altogether, which is a different input from "PATH="
    // although both must fail the same way.
    if (c.path) env.push_back("PATH=" + *c.path);
    errors::Result<JavaCommand> got =
        JavaExecution(options_, false, env, capture_.fd());
    if (c.java.empty()) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.Message(), "java is not installed");
    } else {
      ASSERT_FALSE(got.err) << got.err.Message();
      // The path is cleaned before use: an entry with doubled slashes, "/./" or a trailing slash
      // gives the same argv[0] as the plain one.
      EXPECT_EQ(got.value.argv.at(0), c.java);
    }
  }
}

TEST_F(JavaExecutionTest, PathComesFromGivenEnvironmentLastEntryWins) {
  options_.JvmDir = "";
  // The first entry leads nowhere, so finding java at all proves that the search used the second
  // one. Had the process's own PATH been used, another java or none would come back.
  errors::Result<JavaCommand> got =
      Run(false, {"PATH=/nonexistent", "PATH=" + tmp_.Sub("jdk/bin")});
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value.argv.at(0), java_);
}

TEST_F(JavaExecutionTest, SystemPropertyOverrides) {
  const std::string levels = tmp_.Sub("log.properties");
  // An empty file is enough, because the file is only tested for existence. The later cases
  // confirm it: a missing path adds no argument, while even a directory counts as present.
  WriteFile(levels, "");
  // Sets the names that the launcher also writes. That brings out the precedence: config is
  // replaced in both modes, the log settings only in daemon mode or when a levels file exists, and
  // node.environment passes untouched.
  const std::map<std::string, std::string> user = {
      {"config", "/user/config"},     {"log.output-file", "/user/out.log"},
      {"log.enable-console", "true"}, {"log.levels-file", "/user/levels"},
      {"node.environment", "test"},
  };
  // `want` lists the -D arguments in ascending order of name, since it is compared with the sorted
  // arguments.
  const struct Case {
    std::string name;
    bool daemon;
    std::map<std::string, std::string> properties;
    std::string log_level_file;
    std::string secrets;
    Strings want;
  } cases[] = {
      {"foreground keeps user log settings",
       false,
       user,
       "",
       "",
       {"-Dconfig=/etc/app/config.properties", "-Dlog.enable-console=true",
        "-Dlog.levels-file=/user/levels", "-Dlog.output-file=/user/out.log",
        "-Dnode.environment=test"}},
      {"daemon overrides log output",
       true,
       user,
       levels,
       "/etc/app/secrets.toml",
       {"-Dconfig=/etc/app/config.properties", "-Dlog.enable-console=false",
        "-Dlog.levels-file=" + levels,
        "-Dlog.output-file=/var/app/log/server.log", "-Dnode.environment=test",
        "-DsecretsConfig=/etc/app/secrets.toml"}},
      {"daemon without user properties",
       true,
       {},
       "",
       "",
       {"-Dconfig=/etc/app/config.properties", "-Dlog.enable-console=false",
        "-Dlog.output-file=/var/app/log/server.log"}},
      {"levels file missing",
       false,
       {},
       tmp_.Sub("missing.properties"),
       "",
       {"-Dconfig=/etc/app/config.properties"}},
      {"levels file is a directory",
       false,
       {},
       tmp_.path(),
       "",
       {"-Dconfig=/etc/app/config.properties",
        "-Dlog.levels-file=" + tmp_.path()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.SystemProperties = c.properties;
    options_.LogLevelFile = c.log_level_file;
    options_.SecretsConfigPath = c.secrets;
    errors::Result<JavaCommand> got = Run(c.daemon);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(SortedDefines(got.value.argv), c.want);
    // No main.args exists in this test, so the main class is the last argument. The slice below
    // depends on that: it steps back over the main class and then over as many arguments as `want`
    // holds.
    EXPECT_EQ(got.value.argv.back(), "com.example.Main");
    // The -D arguments sit right before the main class.
    EXPECT_EQ(SortedDefines(Strings(got.value.argv.end() - 1 - c.want.size(),
                                    got.value.argv.end() - 1)),
              c.want);
  }
  // The last case set no properties, yet its command had -D arguments. The map is still empty, so
  // the launcher's own values were added to a copy and not to the caller's options.
  EXPECT_EQ(options_.SystemProperties.size(), 0u);
}

TEST_F(JavaExecutionTest, MainClass) {
  // Just the presence of the key is checked. An empty value is accepted and becomes an empty last
  // argument.
  options_.LauncherConfig = {{"main-class", ""}};
  errors::Result<JavaCommand> got = Run(false);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value.argv.back(), "");

  // This replaces the whole map and so removes main-class. The named agent does not exist either,
  // and the expected message shows that the main class is checked before the agent.
  options_.LauncherConfig = {{"agent-name", "x"}};
  got = Run(false);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(),
            "launcher config is missing 'main-class' property");
}

TEST_F(JavaExecutionTest, Agent) {
  const std::string agent = install_ + "/bin/linux-amd64/libagent.so";
  // The launcher only checks that the library exists; an empty file will do because nothing loads
  // it here.
  WriteFile(agent, "");
  options_.JvmOptions = {"-Xss1m"};
  options_.LauncherConfig["agent-name"] = "libagent.so";
  errors::Result<JavaCommand> got = Run(false);
  ASSERT_FALSE(got.err) << got.err.Message();
  // After the -J values, before the -D arguments.
  Strings& argv = got.value.argv;
  auto at = std::find(argv.begin(), argv.end(), "-agentpath:" + agent);
  ASSERT_NE(at, argv.end());
  // Stepping back from `at` is valid because argv always begins with the java path, which cannot
  // match the agent argument.
  EXPECT_EQ(*(at - 1), "-Xss1m");
  EXPECT_EQ(*(at + 1), "-Dconfig=/etc/app/config.properties");

  // Empty, then absent: no agent either way.
  for (bool present : {true, false}) {
    options_.LauncherConfig["agent-name"] = "";
    if (!present) options_.LauncherConfig.erase("agent-name");
    got = Run(false);
    ASSERT_FALSE(got.err) << got.err.Message();
    // rfind with position 0 can match only at the start, so this tests for the prefix without
    // scanning the rest of each argument.
    for (const auto& a : got.value.argv)
      EXPECT_EQ(a.rfind("-agentpath:", 0), std::string::npos);
  }

  // The earlier runs were not verbose and printed nothing, so the shared capture holds the text of
  // the next run alone. The command line is missing from it because the agent check fails before
  // argv is complete.
  options_.Verbose = true;
  options_.LauncherConfig["agent-name"] = "libmissing.so";
  const std::string missing = install_ + "/bin/linux-amd64/libmissing.so";
  got = Run(false);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "agent does not exist at location " + missing);
  // The path is reported before the failure; nothing after it.
  EXPECT_EQ(Output(),
            "Implicit JVM 21 config: [ -XX:+EnableDynamicAgentLoading]\n"
            "Agent path: " +
                missing + "\n");
}

TEST_F(JavaExecutionTest, ProcessNameShim) {
  const std::string shim = install_ + "/bin/linux-amd64/libprocname.so";
  options_.LauncherConfig["process-name"] = "app-server";
  // Written in ascending order so that it can be compared directly with the sorted result.
  const Strings base = {"HOME=/root", "PATH=/usr/bin"};

  // Missing: warned even without verbose; the environment passes unchanged.
  errors::Result<JavaCommand> got = Run(false, base);
  ASSERT_FALSE(got.err) << got.err.Message();
  // A missing shim is no failure: the launch goes on, and neither LD_PRELOAD nor PROCNAME is
  // added.
  EXPECT_EQ(Sorted(got.value.env), base);
  EXPECT_EQ(Output(),
            "procname shim does not exist at location " + shim + "\n");

  WriteFile(shim, "");
  // The new LD_PRELOAD is the old value, a colon and the shim path: /lib/a.so becomes /lib/a.so:
  // followed by the path. An unset variable counts as an empty one, so both give a value that
  // starts with the colon.
  const struct Case {
    Strings env;
    std::string ld_preload;
  } cases[] = {
      {base, "LD_PRELOAD=:" + shim},
      {{"HOME=/root", "LD_PRELOAD=/lib/a.so", "PATH=/usr/bin"},
       "LD_PRELOAD=/lib/a.so:" + shim},
      {{"HOME=/root", "LD_PRELOAD=", "PATH=/usr/bin"}, "LD_PRELOAD=:" + shim},
  };
  for (const Case& c : cases) {
    got = Run(false, c.env);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(Sorted(got.value.env),
              (Strings{"HOME=/root", c.ld_preload, "PATH=/usr/bin",
                       "PROCNAME=app-server"}));
  }

  // An empty process name means no shim at all.
  options_.LauncherConfig["process-name"] = "";
  // The shim file still exists at this point, so the empty name alone is what turns the shim off.
  got = Run(false, base);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(Sorted(got.value.env), base);
}

TEST_F(JavaExecutionTest, EnvironmentEntries) {
  // "=odd" is kept although its name is empty, since having an "=" is all an entry needs. It sorts
  // first because '=' comes before the capital letters in ASCII.
  errors::Result<JavaCommand> got =
      Run(false,
          {"A=b=c", "NOEQUALS", "X=1", "PATH=/bin", "X=2", "EMPTY=", "=odd"});
  ASSERT_FALSE(got.err) << got.err.Message();
  // Split at the first "="; later duplicates win; an entry without "=" is
  // dropped.
  EXPECT_EQ(Sorted(got.value.env),
            (Strings{"=odd", "A=b=c", "EMPTY=", "PATH=/bin", "X=2"}));
}

TEST_F(JavaExecutionTest, VerboseLinesInOrder) {
  options_.Verbose = true;
  options_.LauncherConfig["agent-name"] = "libagent.so";
  options_.LauncherConfig["process-name"] = "app";
  const std::string agent = install_ + "/bin/linux-amd64/libagent.so";
  const std::string shim = install_ + "/bin/linux-amd64/libprocname.so";
  WriteFile(agent, "");

  // Shim missing: the warning comes between the shim path and the environment.
  errors::Result<JavaCommand> got = Run(true, {"PATH=/bin", "LANG=C"});
  ASSERT_FALSE(got.err) << got.err.Message();
  // The expected text is built from the returned argv and env, so it proves that the printed
  // command is the one to be executed. The command line is printed before the shim is looked at,
  // the environment last, when its content is final.
  EXPECT_EQ(Output(),
            "Implicit JVM 21 config: [ -XX:+EnableDynamicAgentLoading]\n"
            "Agent path: " +
                agent + "\n" + Join(got.value.argv) +
                "\n"
                "Procname shim: " +
                shim +
                "\n"
                "procname shim does not exist at location " +
                shim +
                "\n"
                "Environment: " +
                Join(got.value.env) + "\n");
  EXPECT_EQ(Sorted(got.value.env), (Strings{"LANG=C", "PATH=/bin"}));

  WriteFile(shim, "");
  // capture_ already holds the first run's text, so the second run gets its own capture and can be
  // compared as a whole.
  Capture out;
  got = JavaExecution(options_, true, {"PATH=/bin", "LANG=C"}, out.fd());
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(out.Text(),
            "Implicit JVM 21 config: [ -XX:+EnableDynamicAgentLoading]\n"
            "Agent path: " +
                agent + "\n" + Join(got.value.argv) +
                "\n"
                "Procname shim: " +
                shim +
                "\n"
                "Environment: " +
                Join(got.value.env) + "\n");
  EXPECT_EQ(Sorted(got.value.env), (Strings{"LANG=C", "LD_PRELOAD=:" + shim,
                                            "PATH=/bin", "PROCNAME=app"}));
}

// The server's own arguments, ETC/main.args, close the command line.
TEST_F(JavaExecutionTest, MainArgsFollowTheMainClass) {
  const std::string main_args = etc_ + "/main.args";
  // The fake java answers as Java 21 by default, which explains the implicit option in the
  // expected head.
  const Strings head = {java_, "-cp", install_ + "/lib/*", "-Xmx1G",
                        "-XX:+EnableDynamicAgentLoading",
                        "-Dconfig=/etc/app/config.properties",
                        "com.example.Main"};
  // One logical line is one argument, blanks included: "   -p \" continued by "     1527" loses
  // the leading blanks of both parts and becomes the single argument "-p 1527". A carriage return
  // before the line feed is dropped, and '#' or '!' marks a comment only as the first non-blank
  // character.
  const struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    Strings want;
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"empty file", "", {}},
      {"only comments and blank lines",
       "# Arguments for the server.\n!\n\n   \n\t# indented\n", {}},
      {"one relative path", "etc/zoo.cfg\n", {"etc/zoo.cfg"}},
      {"several lines in file order, without a final line feed",
       "start\n-h\n127.0.0.1\n-p\n1527", {"start", "-h", "127.0.0.1", "-p", "1527"}},
      {"blank, comment and continued lines",
       "# the command\n\nstart\n   -p \\\n     1527\n! done\r\nlast\r\n",
       {"start", "-p 1527", "last"}},
      {"trailing blanks, inner blanks and marks are kept",
       "etc/zoo.cfg  \n--name=a b\na # not a comment\n'quoted'\n",
       {"etc/zoo.cfg  ", "--name=a b", "a # not a comment", "'quoted'"}},
      {"backslashes are no escapes",
       "C:\\\\dir\n\\t\\u0041\nodd\\\n", {"C:\\\\dir", "\\t\\u0041", "odd"}},
      {"a lone backslash as the last line is an empty argument", "a\n\\",
       {"a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case. The result is ignored because there may be none, as
    // in the first round.
    unlink(main_args.c_str());
    if (c.content) WriteFile(main_args, *c.content);
    options_.JvmConfig = {"-Xmx1G"};
    errors::Result<JavaCommand> got = Run(false);
    ASSERT_FALSE(got.err) << got.err.Message();
    Strings want = head;
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got.value.argv, want);
  }
}

TEST_F(JavaExecutionTest, MainArgsComeFromTheEtcDirectoryOnly) {
  // The working directory's main.args and one beside another jvm.config
  // are not the server's.
  MakeDir(tmp_.Sub("cwd"));
  WriteFile(tmp_.Sub("cwd/main.args"), "from-cwd\n");
  WriteFile(tmp_.Sub("main.args"), "beside-the-etc-dir\n");
  // Entering this directory makes a lookup relative to the working directory find a file; the main
  // class staying last proves that none is made.
  ScopedChdir cd(tmp_.Sub("cwd"));
  errors::Result<JavaCommand> got = Run(false);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value.argv.back(), "com.example.Main");

  // A link to the file counts; a link to nothing is no file.
  WriteFile(tmp_.Sub("real.args"), "linked\n");
  ASSERT_EQ(symlink(tmp_.Sub("real.args").c_str(), (etc_ + "/main.args").c_str()), 0);
  got = Run(false);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value.argv.back(), "linked");
  // Only the target goes and the link stays, now pointing at nothing. The options are unchanged
  // over the three runs, so the differing results also show that main.args is read anew each time.
  ASSERT_EQ(unlink(tmp_.Sub("real.args").c_str()), 0);
  got = Run(false);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value.argv.back(), "com.example.Main");
}

TEST_F(JavaExecutionTest, MainArgsShownInTheVerboseCommandLine) {
  options_.Verbose = true;
  WriteFile(etc_ + "/main.args", "start\n-p\n1527\n");
  errors::Result<JavaCommand> got = Run(false, {"PATH=/bin"});
  ASSERT_FALSE(got.err) << got.err.Message();
  const std::string line = Join(got.value.argv);
  // 31 is the length of the expected tail: 17 for " com.example.Main", 6 for " start", 3 for " -p"
  // and 5 for " 1527". It has to change together with the text.
  EXPECT_EQ(line.substr(line.size() - 31), " com.example.Main start -p 1527");
  EXPECT_EQ(Output(), "Implicit JVM 21 config: [ -XX:+EnableDynamicAgentLoading]\n" +
                          line + "\nEnvironment: PATH=/bin\n");
}

TEST_F(JavaExecutionTest, MainArgsThatCannotBeUsedFailBeforeJavaRuns) {
  // A java that leaves a mark when it is run at all.
  const std::string ran = tmp_.Sub("java-ran");
  // Replaces the fixture's java. The mark file is created by the first command, so even a run that
  // then fails is noticed.
  WriteFile(java_, "#!/bin/sh\ntouch '" + ran + "'\nexit 1\n", 0755);
  const std::string main_args = etc_ + "/main.args";
  // In the first case the physical lines are: start, a blank one, the comment, "-p \", "  1", and
  // then the line with the NUL, which is number 6. Counting logical lines would give 3. The s
  // suffix matters: a plain literal would be cut at the NUL when converted to a string.
  const struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"a NUL byte, counted in physical lines",
       [&] { WriteFile(main_args, "start\n\n# c\n-p \\\n  1\nx\0y\n"s); },
       main_args + ": line 6 holds a NUL byte"},
      {"a directory",
       [&] { MakeDir(main_args); },
       "main args file cannot be read: open " + main_args + ": not a regular file"},
      {"a FIFO, which would hold the reader for good",
       [&] { ASSERT_EQ(mkfifo(main_args.c_str(), 0644), 0); },
       "main args file cannot be read: open " + main_args + ": not a regular file"},
      {"a link loop",
       [&] { ASSERT_EQ(symlink("main.args", main_args.c_str()), 0); },
       "main args file cannot be read: open " + main_args +
           ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    errors::Result<JavaCommand> got = Run(false);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Message(), c.want);
    EXPECT_TRUE(got.value.argv.empty());
    EXPECT_EQ(access(ran.c_str(), F_OK), -1) << "java ran";
    // rmdir succeeds just for the directory case. For the file, the FIFO and the link it fails,
    // and unlink removes the entry itself without following the link. A leftover would break the
    // next case's make.
    if (rmdir(main_args.c_str()) != 0) unlink(main_args.c_str());
  }
}

TEST_F(JavaExecutionTest, MainArgsWithoutReadPermission) {
  if (directory::RunsAsRoot()) GTEST_SKIP() << "root reads a file of mode 0000";
  WriteFile(etc_ + "/main.args", "start\n", 0000);
  errors::Result<JavaCommand> got = Run(false);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "main args file cannot be read: open " + etc_ +
                                   "/main.args: permission denied");
}

// main.args is read through the Filesystem the record was resolved
// through, by JavaExecution and by MainArgs alike.
TEST_F(JavaExecutionTest, MainArgsReadThroughTheRecordsFilesystem) {
  const std::string main_args = etc_ + "/main.args";
  WriteFile(main_args, "a\n");
  // The file on disk exists and is readable, so an input/output error can come only from this
  // filesystem object. A direct read around options_.Fs would succeed and fail the test.
  OpenFailsFor fs(main_args);
  options_.Fs = &fs;
  const std::string want =
      "main args file cannot be read: open " + main_args + ": input/output error";
  EXPECT_EQ(MainArgs(options_).err.Message(), want);
  EXPECT_EQ(Run(false).err.Message(), want);
  EXPECT_EQ(Output(), "");
}

TEST_F(JavaExecutionTest, MainArgsReadLeavesNoDescriptorOpen) {
  WriteFile(etc_ + "/main.args", "a\nb\n");
  const int before = CountOpenDescriptors();
  // First a successful read, then one that fails after the file was opened, because the NUL byte
  // is found only in its content. That second path is the one where a descriptor could be left
  // behind.
  ASSERT_FALSE(Run(false).err);
  WriteFile(etc_ + "/main.args", "a\0\n"s);
  ASSERT_TRUE(Run(false).err);
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST_F(JavaExecutionTest, OwnEnvironmentOverloadLeavesProcessEnvironmentAlone) {
  ScopedEnv marker("JAVA_EXECUTION_TEST_MARKER", "a=b");
  // Removing LD_PRELOAD first gives the check below its meaning: if it is set afterwards,
  // JavaExecution changed this process instead of the environment it returns.
  ScopedEnv preload("LD_PRELOAD", std::nullopt);
  options_.LauncherConfig["process-name"] = "app";
  WriteFile(install_ + "/bin/linux-amd64/libprocname.so", "");
  const Options before = options_;
  // This overload writes to the real standard output. Verbose is off and the shim exists, so there
  // is nothing to print.
  errors::Result<JavaCommand> got = JavaExecution(options_, false);
  ASSERT_FALSE(got.err) << got.err.Message();
  const Strings& env = got.value.env;
  EXPECT_NE(std::find(env.begin(), env.end(), "JAVA_EXECUTION_TEST_MARKER=a=b"),
            env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "PROCNAME=app"), env.end());
  EXPECT_EQ(getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(getenv("PROCNAME"), nullptr);
  EXPECT_EQ(options_.LauncherConfig, before.LauncherConfig);
  EXPECT_EQ(options_.SystemProperties, before.SystemProperties);
  EXPECT_EQ(options_.JvmConfig, before.JvmConfig);
}

// ---------------------------------------------------------------------------
// The probe of a restart's command, made beside the running server.

TEST(ProbeJvmOptionsTest, LeavesOutWhatActsBesideTheServer) {
  // `probe` always ends with "-XX:-AlwaysPreTouch", placed last because the JVM uses the last
  // setting: it overrides a "-XX:+AlwaysPreTouch" that was kept from the lines. An unknown option
  // such as "-XX:+NoSuchOption" stays in, since finding it is the purpose of the probe. Matching
  // is by prefix and exact in case, so "-D" goes but "-d64" stays, and "-javaagent" without its
  // colon stays too.
  const struct {
    Strings jvm_config;
    Strings probe;
  } cases[] = {
      {{}, {"-XX:-AlwaysPreTouch"}},
      {{"-Xmx4G", "-XX:+UseG1GC", "-XX:+NoSuchOption", "--add-opens=a/b=ALL-UNNAMED"},
       {"-Xmx4G", "-XX:+UseG1GC", "-XX:+NoSuchOption", "--add-opens=a/b=ALL-UNNAMED",
        "-XX:-AlwaysPreTouch"}},
      {{"-javaagent:/opt/agent.jar=port=9404", "-agentlib:jdwp=transport=dt_socket,server=y",
        "-agentpath:/opt/libagent.so", "-Xrunjdwp:transport=dt_socket,server=y",
        "-Dcom.sun.management.jmxremote.port=9010", "-D", "-Xlog:gc*:file=var/log/gc.log",
        "-Xlog", "-Xloggc:var/log/gc.log", "-XX:StartFlightRecording=filename=rec.jfr",
        "-XX:StartFlightRecording", "-XX:+LogVMOutput", "-XX:LogFile=var/log/vm.log"},
       {"-XX:-AlwaysPreTouch"}},
      // Only those: their look-alikes stay.
      {{"-XX:-LogVMOutput", "-XX:+UnlockDiagnosticVMOptions", "-XX:+AlwaysPreTouch",
        "-XX:FlightRecorderOptions=stackdepth=96", "-javaagent", "-Xss1m", "-d64", "-XX:+Xlog"},
       {"-XX:-LogVMOutput", "-XX:+UnlockDiagnosticVMOptions", "-XX:+AlwaysPreTouch",
        "-XX:FlightRecorderOptions=stackdepth=96", "-javaagent", "-Xss1m", "-d64", "-XX:+Xlog",
        "-XX:-AlwaysPreTouch"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeJvmOptions(c.jvm_config), c.probe) << Join(c.jvm_config);
  }
}

// Adds a data directory and a place for records to the launch fixture. ProbeJavaCommand reads the
// process's own environment, so these tests set variables with ScopedEnv instead of passing a
// list.
class ProbeJavaCommandTest : public JavaExecutionTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the tree and fills options_, to which DataDir is then added.
    JavaExecutionTest::SetUp();
    record_ = tmp_.Sub("record");
    MakeDir(record_);
    data_ = tmp_.Sub("data");
    MakeDir(data_);
    options_.DataDir = data_;
  }

  // A java that records how it was run, then answers as a JVM does.
  void InstallRecordingJava() {
    // Writes the arguments one to a line, then the environment and the working directory, to files
    // in record_. Each run overwrites them, so they describe the latest run. The version goes to
    // standard error, as with a real java, and the paths are absolute because the probe changes
    // the working directory.
    WriteFile(java_,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" >" + record_ + "/argv\n"
              "env >" + record_ + "/env\n"
              "pwd -P >" + record_ + "/cwd\n"
              "echo 'openjdk version \"17.0.15\" 2025-04-15' >&2\n",
              0755);
  }

  std::string record_;
  std::string data_;
};

TEST_F(ProbeJavaCommandTest, RunsTheVersionInTheDataDirWithoutTheOptionVariables) {
  InstallRecordingJava();
  ScopedEnv tool("JAVA_TOOL_OPTIONS", "-javaagent:/opt/agent.jar");
  ScopedEnv jdk("JDK_JAVA_OPTIONS", "-Dx=1");
  ScopedEnv marker("PROBE_TEST_MARKER", "kept");
  options_.JvmConfig = {"-Xmx64m", "-javaagent:/opt/agent.jar", "-Dport=1", "-XX:+UseSerialGC",
                        "-Xlog:gc:file=gc.log"};
  // The probe takes the jvm.config lines only; the expected arguments below do not contain -Xss1m.
  options_.JvmOptions = {"-Xss1m"};
  const Options before = options_;
  EXPECT_EQ(ProbeJavaCommand(options_).Message(), "");
  // Of the five jvm.config lines the agent, the -D and the -Xlog one are left out. The other two
  // keep their order, followed by the added option and -version.
  EXPECT_EQ(ReadFile(record_ + "/argv"),
            "-Xmx64m\n-XX:+UseSerialGC\n-XX:-AlwaysPreTouch\n-version\n");
  const std::string env = ReadFile(record_ + "/env");
  EXPECT_EQ(env.find("JAVA_TOOL_OPTIONS"), std::string::npos) << env;
  EXPECT_EQ(env.find("JDK_JAVA_OPTIONS"), std::string::npos) << env;
  EXPECT_NE(env.find("PROBE_TEST_MARKER=kept\n"), std::string::npos) << env;
  // pwd -P prints the path with links resolved, so this comparison needs a temporary directory
  // whose path contains no links.
  EXPECT_EQ(ReadFile(record_ + "/cwd"), data_ + "\n");
  EXPECT_EQ(options_.JvmConfig, before.JvmConfig);
  // This process's own environment keeps them.
  EXPECT_STREQ(getenv("JAVA_TOOL_OPTIONS"), "-javaagent:/opt/agent.jar");

  // Without a data directory yet, where the launcher stands.
  options_.DataDir = tmp_.Sub("no-data-yet");
  // From here the working directory is etc_, which tells the fallback apart from the data
  // directory of the first run.
  ScopedChdir cd(etc_);
  EXPECT_EQ(ProbeJavaCommand(options_).Message(), "");
  EXPECT_EQ(ReadFile(record_ + "/cwd"), etc_ + "\n");
}

TEST_F(ProbeJavaCommandTest, Failures) {
  // Two broken installations: one where bin/java is a directory and one where it is a file without
  // execute permission. Both pass a plain existence check and must be refused with the exec
  // message.
  MakeDir(tmp_.Sub("dirjdk"));
  MakeDir(tmp_.Sub("dirjdk/bin"));
  MakeDir(tmp_.Sub("dirjdk/bin/java"));
  MakeDir(tmp_.Sub("plainjdk"));
  MakeDir(tmp_.Sub("plainjdk/bin"));
  WriteFile(tmp_.Sub("plainjdk/bin/java"), "#!/bin/sh\n", 0644);
  const std::string jdk = tmp_.Sub("jdk");
  const std::string main_args = etc_ + "/main.args";
  // The rejected option fails here although JavaExecution would accept it: the probe has no second
  // try without the jvm.config lines. The rejected agent passes because ProbeJvmOptions removes it
  // before java sees it.
  const struct Case {
    std::string what;
    std::string jvm_dir;
    Strings jvm_config;
    std::optional<std::string> reject;  // the option the java rejects
    std::optional<std::string> path;    // PATH, for an empty jvm_dir
    bool main_args_dir;
    std::string want;  // "" for success
  } cases[] = {
      {"the java in use", jdk, {"-Xmx64m"}, std::nullopt, std::nullopt, false, ""},
      {"a rejected option", jdk, {"-Xmx64m", "-XX:+NoSuchOption"}, "-XX:+NoSuchOption",
       std::nullopt, false, "could not exec java to determine jvm version: exit status 1"},
      // Left out of the probe: the server's own start reports it.
      {"a rejected agent", jdk, {"-javaagent:/missing.jar"}, "-javaagent:/missing.jar",
       std::nullopt, false, ""},
      {"no java", tmp_.Sub("nojdk"), {}, std::nullopt, std::nullopt, false,
       "java cannot be run: stat " + tmp_.Sub("nojdk/bin/java") + ": no such file or directory"},
      {"a directory", tmp_.Sub("dirjdk"), {}, std::nullopt, std::nullopt, false,
       "java cannot be run: exec " + tmp_.Sub("dirjdk/bin/java") + ": permission denied"},
      {"not executable", tmp_.Sub("plainjdk"), {}, std::nullopt, std::nullopt, false,
       "java cannot be run: exec " + tmp_.Sub("plainjdk/bin/java") + ": permission denied"},
      {"java from PATH", "", {}, std::nullopt, "/nonexistent:" + jdk + "/bin", false, ""},
      {"none in PATH", "", {}, std::nullopt, "/nonexistent", false, "java is not installed"},
      {"PATH unset", "", {}, std::nullopt, std::nullopt, false, "java is not installed"},
      {"main.args unreadable", jdk, {}, std::nullopt, std::nullopt, true,
       "main args file cannot be read: open " + main_args + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv reject("FAKE_JAVA_REJECT", c.reject);
    // std::nullopt removes PATH for the case. The cases with a JvmDir therefore also show that
    // java is found without any PATH.
    ScopedEnv path("PATH", c.path);
    options_.JvmDir = c.jvm_dir;
    options_.JvmConfig = c.jvm_config;
    if (c.main_args_dir) MakeDir(main_args);
    errors::Error err = ProbeJavaCommand(options_);
    // Removed before the check so that the fixture's etc directory is clean again whatever the
    // outcome.
    if (c.main_args_dir) rmdir(main_args.c_str());
    EXPECT_EQ(err.Message(), c.want);
  }
}

// The real JVMs of this machine accept what the launcher builds: the whole
// command line and environment, with "-version" in place of the main class.
void ExpectRealJvmAccepts(Options options, const std::string& jdk,
                          const std::string& major) {
  // The skip returns from this helper and marks the calling test as skipped; the callers do
  // nothing after the call, so no check runs without a JDK.
  if (access((jdk + "/bin/java").c_str(), X_OK) != 0)
    GTEST_SKIP() << "no JDK at " << jdk;
  // `options` is a copy, so these settings do not reach the fixture.
  options.JvmDir = jdk;
  options.JvmConfig = {"-Xmx64m", "-XX:+UseSerialGC"};
  options.JvmOptions = {"-Xss512k"};
  // The value holds both "=" and a blank. It has to reach the JVM as a single argument, since a
  // split would leave "z" where java expects the main class.
  options.SystemProperties = {{"node.id", "x=y z"}};
  Capture out;
  errors::Result<JavaCommand> got =
      JavaExecution(options, true, {"PATH=/usr/bin:/bin"}, out.fd());
  ASSERT_FALSE(got.err) << got.err.Message();
  Strings argv = got.value.argv;
  // Relies on the main class being the last argument, which holds because the callers write no
  // main.args. The JVM then checks all the options before it, prints its version and exits without
  // loading a class.
  argv.back() = "-version";
  std::string output;
  EXPECT_EQ(RunProcess(argv, got.value.env, &output), 0) << Join(argv) << "\n"
                                                         << output;
  // Only the start of the version is compared, so any update release of the major version passes.
  EXPECT_NE(output.find("version \"" + major), std::string::npos) << output;
}

TEST_F(JavaExecutionTest, RealOpenJdk17AcceptsCommandLine) {
  // Java 17 gets no implicit options, so this run checks the fixed layout and the daemon's -D
  // arguments.
  ExpectRealJvmAccepts(options_, kJdk17Dir, "17");
}

TEST_F(JavaExecutionTest, RealJdk25AcceptsImplicitOptions) {
  // Java 25 gets the full implicit list. A JVM that no longer knew one of those options would exit
  // with an error, and the exit status check would show it.
  ExpectRealJvmAccepts(options_, kJdk25Dir, "25");
}

}  // namespace
}  // namespace launcher::args
