/*
 * Checks how a command line and the files of an installation become one Options record, and what
 * that record answers afterwards. The ParseOptions tests build a small installation in a temporary
 * directory, run the parser over it through OptionsTest::Parse, and compare either the record or
 * the exact error text. The tests of number keys, supervision and String need no files and fill an
 * Options by hand. Those of CreateAppSymlinks use a temporary tree again, but set the three paths
 * themselves and compare directory listings. The fixtures change state of the whole process, the
 * working directory and JAVA_HOME, which relative paths and the JVM cases depend on.
 */
#include "args/options.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "directory/filesystem.h"
#include "directory/utils.h"
#include "temp_dir.h"
#include "text/unicode.h"

namespace launcher::args {
namespace {

using commands::Command;
using errors::Error;
using Strings = std::vector<std::string>;
using Map = std::map<std::string, std::string>;

// Success becomes the empty string, so one EXPECT_EQ covers both results: an unexpected failure
// prints its message instead of a bare false.
std::string Outcome(const Error& err) { return err ? err.Message() : ""; }

// A fresh temporary directory T that is also the working directory, with a
// known umask and JAVA_HOME unset; everything is put back afterwards. The
// helpers take paths in which "@" stands for T.
class TempTree : public launcher::testing::TempDirTest {
 protected:
  // JAVA_HOME is saved before the base SetUp, which may fail: gtest still runs TearDown after a
  // fatal failure in SetUp, and TearDown then restores the right value.
  void SetUp() override {
    // Copied into a string at once, because the pointer getenv returns need not stay valid once
    // the environment is changed.
    if (const char* home = getenv("JAVA_HOME")) saved_java_home_ = home;
    unsetenv("JAVA_HOME");
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
  }
  void TearDown() override {
    // An unset variable is put back as unset, not as an empty string; a program can tell the two
    // apart.
    if (saved_java_home_) {
      setenv("JAVA_HOME", saved_java_home_->c_str(), 1);
    } else {
      unsetenv("JAVA_HOME");
    }
    TempDirTest::TearDown();
  }

 public:
  // Public, like the helpers below, because the lambdas in SeparateDataDirectory call them through
  // a SymlinksTest pointer, and protected access from the test's own derived class would not allow
  // that. The assertion inside ends only this helper; the calling test goes on unless it checks
  // for a fatal failure.
  void MakeDirs(const std::string& path) {
    ASSERT_EQ(directory::MkdirAllOs(Sub(path), 0755).Message(), "") << path;
  }
  // Content replaces what the file held before: the loop over node.properties contents writes the
  // same path again without removing it first.
  void Write(const std::string& path, const std::string& content, mode_t mode = 0644) {
    MakeFile(Sub(path), content, mode);
  }
  void Remove(const std::string& path) {
    const std::string p = Sub(path);
    // A path that does not exist counts as removed, so a loop can clear its files before the first
    // case has made them. remove() also deletes an empty directory, which the case with a
    // directory named node.properties needs; a directory with entries in it fails the assertion.
    ASSERT_TRUE(remove(p.c_str()) == 0 || errno == ENOENT) << p << ": " << strerror(errno);
  }
  bool Exists(const std::string& path) const { return Present(Sub(path)); }

 private:
  // nullopt when the variable was not set at the start, which differs from set but empty.
  std::optional<std::string> saved_java_home_;
};

// ---------------------------------------------------------------------------
// ParseOptions over an installation at T/inst, started in T.

struct Parsed {
  // When this is set, options is still the default record: ParseOptions fills a local one and
  // moves it out as its last step, after each check has passed.
  Error err;
  Command command = Command::Unknown;
  Options options;
};

// Holds the smallest installation that ParseOptions accepts with no options given, so that a test
// adds or breaks just the one thing it is about.
class OptionsTest : public TempTree {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempTree::SetUp());
    // The etc directory, launcher.properties, jvm.config and config.properties are all required.
    // Take one away and the default case ends with that item's "is missing" error.
    MakeDirs("@/inst/bin");
    MakeDirs("@/inst/etc");
    Write("@/inst/bin/launcher.properties", "main-class=Main\n");
    Write("@/inst/etc/jvm.config", "-Xmx1G\n");
    // Empty is enough, since ParseOptions resolves the path of this file but does not read it.
    Write("@/inst/etc/config.properties", "");
    // Stays unused until --jvm-dir or JAVA_HOME names it. An empty bin/java satisfies the JVM
    // check, so no real Java is needed.
    MakeDirs("@/jdk/bin");
    Write("@/jdk/bin/java", "", 0755);
  }

  // ParseOptions with "@" in the arguments standing for T.
  Parsed Parse(const Strings& args) {
    Parsed p;
    directory::OsFilesystem fs;
    // The program name matters only to the usage text. The working directory is T, so a relative
    // argument such as "conf/" is resolved below T just as one written with "@" is.
    p.err = ParseOptions(fs, Sub("@/inst"), "launcher", Sub(args), &p.command, &p.options);
    // The record keeps the Filesystem it was resolved through, for what is
    // read on its behalf later; this one ends here.
    EXPECT_TRUE(p.err || p.options.Fs == &fs);
    // The record is returned by value and outlives fs, so the pointer would dangle if it were
    // kept.
    p.options.Fs = nullptr;
    return p;
  }
};

// With neither --data-dir nor node.data-dir given, the installation itself is the data directory,
// and the pid file and logs fall below its var directory. The optional files do not exist here, so
// their paths stay empty without an error.
TEST_F(OptionsTest, DefaultsOfAFreshInstallation) {
  Parsed p = Parse({"run"});
  ASSERT_EQ(Outcome(p.err), "");
  EXPECT_EQ(p.command, Command::Run);
  // Field pads a name to 15 characters and then adds " = ". "Verbose" has 7 and gets 8 spaces,
  // while "SecretsConfigPath" has 17 and is printed as it is, which is why the columns do not line
  // up for the long names.
  EXPECT_EQ(p.options.String(), Sub("Verbose         = false\n"
                                    "InstallPath     = @/inst\n"
                                    "EtcDir          = @/inst/etc\n"
                                    "ConfigPath      = @/inst/etc/config.properties\n"
                                    "DataDir         = @/inst\n"
                                    "SecretsConfigPath = \n"
                                    "PidFile         = @/inst/var/run/launcher.pid\n"
                                    "LauncherConfigPath = @/inst/bin/launcher.properties\n"
                                    "NodeConfigPath  = \n"
                                    "LauncherLog     = @/inst/var/log/launcher.log\n"
                                    "ServerLog       = @/inst/var/log/server.log\n"
                                    "LogLevelFile    = \n"
                                    "JvmDir          = \n"
                                    "LauncherConfig  = map[main-class:Main]\n"
                                    "NodeConfig      = map[]\n"
                                    "JvmConfig       = [-Xmx1G]\n"
                                    "JvmOptions      = []\n"
                                    "SystemProperties = map[]\n"));
  EXPECT_TRUE(static_cast<bool>(p.options.PrintUsage));
}

// Relative and unclean option values come out absolute (against the working
// directory) and cleaned; -J values keep their command-line order.
TEST_F(OptionsTest, EveryOptionBecomesAbsoluteAndClean) {
  MakeDirs("@/conf");
  // The values differ from those of the default files, main-class=Other against Main for one, so
  // the dump shows which file was read as well as which path was chosen.
  Write("@/conf/l.properties", "main-class=Other\n");
  Write("@/conf/n.properties", "n=1\n");
  Write("@/conf/jvm", "-Xms64m\n");
  Write("@/conf/app.properties", "");
  Write("@/conf/s.toml", "");
  Write("@/conf/levels.properties", "");
  // -J appears both with its value as the next argument and with the value attached. The
  // directories data, pids and logs are not made beforehand, so the checks made for start have to
  // accept paths that do not exist yet.
  Parsed p = Parse({"--etc-dir", "conf/", "--launcher-config", "./conf//l.properties",
                    "--node-config", "conf/../conf/n.properties", "--jvm-config", "conf/./jvm",
                    "--config", "conf/app.properties", "--secrets-config", "@/conf/s.toml",
                    "--log-levels-file", "@//conf/levels.properties", "--jvm-dir", "jdk/",
                    "--data-dir", "data/", "--pid-file", "run/../pids/p.pid",
                    "--launcher-log-file", "logs/./l.log", "--server-log-file", "logs//s.log",
                    "-J", "-Xss1m", "-J-Xmx2G", "-J", "-XX:+UseG1GC", "start"});
  ASSERT_EQ(Outcome(p.err), "");
  EXPECT_EQ(p.command, Command::Start);
  // "run/../pids/p.pid" comes out as @/pids/p.pid although no directory run was made. The node
  // property n=1 shows up twice, as read in NodeConfig and merged into SystemProperties, because
  // start builds a Java command.
  EXPECT_EQ(p.options.String(), Sub("Verbose         = false\n"
                                    "InstallPath     = @/inst\n"
                                    "EtcDir          = @/conf\n"
                                    "ConfigPath      = @/conf/app.properties\n"
                                    "DataDir         = @/data\n"
                                    "SecretsConfigPath = @/conf/s.toml\n"
                                    "PidFile         = @/pids/p.pid\n"
                                    "LauncherConfigPath = @/conf/l.properties\n"
                                    "NodeConfigPath  = @/conf/n.properties\n"
                                    "LauncherLog     = @/logs/l.log\n"
                                    "ServerLog       = @/logs/s.log\n"
                                    "LogLevelFile    = @/conf/levels.properties\n"
                                    "JvmDir          = @/jdk\n"
                                    "LauncherConfig  = map[main-class:Other]\n"
                                    "NodeConfig      = map[n:1]\n"
                                    "JvmConfig       = [-Xms64m]\n"
                                    "JvmOptions      = [-Xss1m -Xmx2G -XX:+UseG1GC]\n"
                                    "SystemProperties = map[n:1]\n"));
}

// The option and the default are not merged: once the option names a file, the default's entries
// are absent, as the missing d=1 shows. An error on the default is dropped, so a directory in its
// place counts as no node file.
TEST_F(OptionsTest, NodeConfigOptionWinsAndDefaultIsOptional) {
  const std::string kDefault = "@/inst/etc/node.properties";
  Write("@/other.properties", "a=option\n");
  const struct {
    const char* name;
    std::optional<std::string> default_content;  // nullopt: no default file
    // Makes a directory where the default file belongs. It is resolved as a file, which fails, and
    // the path stays empty.
    bool default_is_dir;
    Strings args;
    std::string want_path;
    Map want_config;
  } cases[] = {
      {"neither", std::nullopt, false, {}, "", {}},
      {"default only", "a=default\nd=1\n", false, {}, kDefault, {{"a", "default"}, {"d", "1"}}},
      {"option over default", "a=default\nd=1\n", false, {"--node-config", "other.properties"},
       "@/other.properties", {{"a", "option"}}},
      {"option without default", std::nullopt, false, {"--node-config", "other.properties"},
       "@/other.properties", {{"a", "option"}}},
      // The default is only looked for, not read, when the option wins.
      {"option over unreadable default", "x=\\u\n", false, {"--node-config", "other.properties"},
       "@/other.properties", {{"a", "option"}}},
      {"default is a directory", std::nullopt, true, {}, "", {}},
  };
  for (const auto& c : cases) {
    // Clears what the case before left; otherwise "option without default" would run with the
    // default of its predecessor still there.
    Remove(kDefault);
    if (c.default_content) Write(kDefault, *c.default_content);
    if (c.default_is_dir) MakeDirs(kDefault);
    Strings args = c.args;
    // The command word goes after the options. run is used because it keeps all the entries of the
    // node file, whereas a command without Java would drop a and d.
    args.push_back("run");
    Parsed p = Parse(args);
    ASSERT_EQ(Outcome(p.err), "") << c.name;
    // An empty want_path has no "@" in it and stays empty, which stands for no node file.
    EXPECT_EQ(p.options.NodeConfigPath, Sub(c.want_path)) << c.name;
    EXPECT_EQ(p.options.NodeConfig, c.want_config) << c.name;
  }
}

// The two optional files differ in how a bad option ends. For secrets the error is dropped and the
// path stays empty; for log levels it fails the parse, and only a missing default is forgiven.
TEST_F(OptionsTest, OptionalFilesSecretsAndLogLevels) {
  // Exists but is no file, so it shows that a directory is refused in the same way as a missing
  // path.
  MakeDirs("@/a-dir");
  Write("@/s.toml", "");
  Write("@/levels.properties", "");
  const struct {
    bool defaults;  // ETC/secrets.toml and ETC/log.properties exist
    Strings args;
    std::string want;  // secrets path, log levels path; or the error
  } cases[] = {
      {false, {}, ", "},
      {true, {}, "@/inst/etc/secrets.toml, @/inst/etc/log.properties"},
      {false, {"--secrets-config", "s.toml", "--log-levels-file", "levels.properties"},
       "@/s.toml, @/levels.properties"},
      // A given secrets option that fails is dropped, never replaced by the default.
      {true, {"--secrets-config", "missing.toml"}, ", @/inst/etc/log.properties"},
      {true, {"--secrets-config", "a-dir"}, ", @/inst/etc/log.properties"},
      // A given log levels option must exist, even with the default present.
      {true, {"--log-levels-file", "nope"},
       "log levels file is missing: could not find file: nope"},
      {true, {"--log-levels-file", "a-dir/"},
       "log levels file is missing: could not find file: a-dir/"},
  };
  for (const auto& c : cases) {
    Remove("@/inst/etc/secrets.toml");
    Remove("@/inst/etc/log.properties");
    if (c.defaults) {
      Write("@/inst/etc/secrets.toml", "");
      Write("@/inst/etc/log.properties", "");
    }
    Strings args = c.args;
    args.push_back("run");
    Parsed p = Parse(args);
    const std::string label = ::testing::PrintToString(c.args);
    // A case carries no flag for the expected kind of result. If parsing succeeds where an error
    // was expected, the joined paths are compared with the error text and the test fails, and the
    // other way round.
    if (p.err) {
      // Compared without Sub, since these messages repeat the option as it was typed, "nope" or
      // "a-dir/", and not an absolute path.
      EXPECT_EQ(p.err.Message(), c.want) << label;
    } else {
      EXPECT_EQ(p.options.SecretsConfigPath + ", " + p.options.LogLevelFile, Sub(c.want)) << label;
    }
  }
}

// The option comes first in the candidates, and JAVA_HOME counts only when the option is empty.
// When both are empty, ParseOptions skips the JVM check altogether and JvmDir stays empty.
TEST_F(OptionsTest, JvmDirFromOptionOrJavaHome) {
  const struct {
    std::optional<std::string> java_home;  // nullopt: unset
    Strings args;
    std::string want;
  } cases[] = {
      {std::nullopt, {}, ""},
      {"", {}, ""},  // set but empty names no JVM
      {"@/jdk", {}, "@/jdk"},
      {"jdk/", {}, "@/jdk"},
      {std::nullopt, {"--jvm-dir", "./jdk"}, "@/jdk"},
      {"@/no-such-jdk", {"--jvm-dir", "jdk"}, "@/jdk"},  // the option hides JAVA_HOME
  };
  for (const auto& c : cases) {
    // Each case sets or unsets the variable itself, so nothing is carried over from the one
    // before; TearDown restores the original value.
    if (c.java_home) {
      setenv("JAVA_HOME", Sub(*c.java_home).c_str(), 1);
    } else {
      unsetenv("JAVA_HOME");
    }
    Strings args = c.args;
    // status starts no Java, yet the JVM directory is resolved and checked for it too, outside the
    // parts that ParseOptions leaves out for such commands.
    args.push_back("status");
    Parsed p = Parse(args);
    const std::string label = c.java_home.value_or("(unset)") + " " +
                              ::testing::PrintToString(c.args);
    ASSERT_EQ(Outcome(p.err), "") << label;
    EXPECT_EQ(p.options.JvmDir, Sub(c.want)) << label;
  }
}

// -D values win over node properties of the same key in SystemProperties,
// while NodeConfig keeps the file's values; only the node file (and
// --data-dir) moves the data directory, and a relative node.data-dir is
// taken against the working directory, not the installation.
TEST_F(OptionsTest, SystemPropertiesAndNodeDataDir) {
  // The key a is in both sources, b only in the file, and node.data-dir has a different value in
  // each, so the test can tell which source was used where.
  Write("@/inst/etc/node.properties", "a=node\nb=node\nnode.data-dir=data\n");
  Parsed p = Parse({"-Da=cli", "-D", "c=cli", "-Dnode.data-dir=@/elsewhere", "run"});
  ASSERT_EQ(Outcome(p.err), "");
  // The merge walks both sorted maps. At a the keys are equal and "cli" stays. For b the hint
  // moves on to c, and b is inserted before it. For node.data-dir the hint moves from c to the
  // equal key, and the command-line value stays.
  EXPECT_EQ(p.options.SystemProperties,
            (Map{{"a", "cli"}, {"b", "node"}, {"c", "cli"}, {"node.data-dir", Sub("@/elsewhere")}}));
  EXPECT_EQ(p.options.NodeConfig, (Map{{"a", "node"}, {"b", "node"}, {"node.data-dir", "data"}}));
  EXPECT_EQ(p.options.DataDir, Sub("@/data"));
  EXPECT_EQ(p.options.PidFile, Sub("@/data/var/run/launcher.pid"));
  // Resolving the default pid file for run makes the directories above it, and with them the data
  // directory. That is why looking for a directory reveals which path was used.
  EXPECT_TRUE(Exists("@/data/var/run"));
  EXPECT_FALSE(Exists("@/elsewhere"));

  // Now node.data-dir comes from -D alone. It reaches SystemProperties, but the data directory is
  // looked up in NodeConfig only, so it falls back to the installation.
  Remove("@/inst/etc/node.properties");
  p = Parse({"-Dnode.data-dir=@/elsewhere", "run"});
  ASSERT_EQ(Outcome(p.err), "");
  EXPECT_EQ(p.options.DataDir, Sub("@/inst"));
  EXPECT_EQ(p.options.SystemProperties, (Map{{"node.data-dir", Sub("@/elsewhere")}}));
  EXPECT_FALSE(Exists("@/elsewhere"));
}

// The candidates are tried in the order option, node property, installation. from-option is not
// created beforehand, so this also shows that the check made for status accepts a data directory
// that does not exist yet.
TEST_F(OptionsTest, DataDirOptionWinsOverNodeProperty) {
  Write("@/inst/etc/node.properties", "node.data-dir=@/from-node\n");
  Parsed p = Parse({"--data-dir", "from-option", "status"});
  ASSERT_EQ(Outcome(p.err), "");
  EXPECT_EQ(p.options.DataDir, Sub("@/from-option"));
  EXPECT_FALSE(Exists("@/from-node"));
}

// A command without Java reads node.properties whole, with every error of
// the file, but keeps only node.data-dir, its key found with escapes
// converted as any key is.
TEST_F(OptionsTest, CommandsWithoutJavaKeepOnlyTheNodeDataDir) {
  // The contents cover a key between others, an escaped "-" in the key, a repeated key where the
  // last value wins (d, then e), and a file without the key. The last two break an escape in an
  // entry that would be dropped, once in its value and once in its key.
  const struct {
    const char* content;
    const char* want_err;
    Map want_config;
    // Left empty where an error is expected, since the loop moves on before it compares this.
    const char* want_data_dir;
  } cases[] = {
      {"a=1\nnode.data-dir=d\nz=2\n", "", {{"node.data-dir", "d"}}, "@/d"},
      {"node.data\\-dir = d\n", "", {{"node.data-dir", "d"}}, "@/d"},
      {"node.data-dir=d\nnode.data-dir=e\n", "", {{"node.data-dir", "e"}}, "@/e"},
      {"a=1\n", "", {}, "@/inst"},
      // An entry that is not kept still refuses the file.
      {"node.data-dir=d\nz=\\u12\n",
       "could not read node config file: malformed \\uxxxx encoding", {}, ""},
      {"z\\u=1\nnode.data-dir=d\n",
       "could not read node config file: malformed \\uxxxx encoding", {}, ""},
  };
  MakeDirs("@/d/var/run");
  MakeDirs("@/d/var/log");
  MakeDirs("@/e/var/run");
  MakeDirs("@/e/var/log");
  for (const auto& c : cases) {
    // Overwrites the content of the previous case.
    Write("@/inst/etc/node.properties", c.content);
    // None of the three builds a Java command. status goes through the check for reading and the
    // other two through the check for writing, so both ways of choosing the data directory are
    // covered.
    for (const char* command : {"status", "stop", "kill"}) {
      const std::string label = std::string(c.content) + " " + command;
      Parsed p = Parse({command});
      EXPECT_EQ(Outcome(p.err), c.want_err) << label;
      // After a failure the record is only the default one, and comparing it would say nothing
      // about the file.
      if (p.err) continue;
      EXPECT_EQ(p.options.NodeConfig, c.want_config) << label;
      EXPECT_EQ(p.options.DataDir, Sub(c.want_data_dir)) << label;
    }
  }
}

// The commands that start no Java get the same record but for what only
// Java uses, which is left empty: the lines of jvm.config, the optional
// secrets and log-levels files, the system properties. The dump shows all.
TEST_F(OptionsTest, CommandsWithoutJavaSkipWhatOnlyJavaUses) {
  // One source is provided for each thing that may be left out, so an empty field means it was
  // skipped and not that there was nothing to find.
  Write("@/inst/etc/node.properties", "n=1\n");
  Write("@/inst/etc/secrets.toml", "");
  Write("@/inst/etc/log.properties", "");
  Write("@/levels.properties", "");
  // a:1 comes from the -D argument put in front of each case, n:1 from node.properties.
  const std::string full = "@/inst/etc/secrets.toml, @/inst/etc/log.properties, [-Xmx1G], "
                           "map[a:1 n:1]";
  const struct {
    Strings args;
    // Expected JavaSettings. "-v status" is true although status starts no Java, because the dump
    // has to show the whole record.
    bool java;
    std::string want;  // secrets, log levels, JvmConfig, SystemProperties
  } cases[] = {
      {{"run"}, true, full},
      {{"start"}, true, full},
      {{"restart"}, true, full},
      {{"-v", "status"}, true, full},
      {{"status"}, false, ", , [], map[]"},
      {{"stop"}, false, ", , [], map[]"},
      {{"kill"}, false, ", , [], map[]"},
      {{"help"}, false, ", , [], map[]"},
      // A named log-levels file must exist for every command.
      {{"--log-levels-file", "levels.properties", "status"}, false,
       ", @/levels.properties, [], map[]"},
  };
  for (const auto& c : cases) {
    // Given to each command. The property is parsed and checked for all of them, but only a record
    // with JavaSettings keeps it.
    Strings args = {"-Da=1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The dump goes to standard error; the record is what counts here.
    Parsed p = Parse(args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(Outcome(p.err), "") << label;
    EXPECT_EQ(p.options.JavaSettings, c.java) << label;
    std::string jvm_config = "[";
    for (const std::string& line : p.options.JvmConfig) jvm_config += line;
    std::string system = "map[";
    for (const auto& [key, value] : p.options.SystemProperties) {
      // "map[" has 4 characters, so the space is added before each entry except the first.
      system += (system.size() > 4 ? " " : "") + key + ":" + value;
    }
    EXPECT_EQ(p.options.SecretsConfigPath + ", " + p.options.LogLevelFile + ", " + jvm_config +
                  "], " + system + "]",
              Sub(c.want))
        << label;
    // What every command resolves.
    EXPECT_EQ(p.options.ConfigPath, Sub("@/inst/etc/config.properties")) << label;
    // Of the node properties, a command without Java keeps node.data-dir
    // alone, which this file does not set.
    EXPECT_EQ(p.options.NodeConfig, (c.java ? Map{{"n", "1"}} : Map{})) << label;
    EXPECT_EQ(p.options.PidFile, Sub("@/inst/var/run/launcher.pid")) << label;
  }
}

// Every failure of the items reaches status exactly as it reaches run, in
// the same order: skipping what only Java uses hides no error.
TEST_F(OptionsTest, CommandsWithoutJavaGetEveryError) {
  // A directory serves twice as the wrong kind of path: as a jvm.config that is no file, and as a
  // JVM directory without bin/java.
  MakeDirs("@/a-dir");
  Write("@/ro", "", 0444);
  MakeDirs("@/ro-dir");
  // The mode is changed afterwards because MakeDirs creates with 0755.
  ASSERT_EQ(chmod(Sub("@/ro-dir").c_str(), 0555), 0);
  // The escape has two hex digits where four are needed, so the path resolves and the failure
  // comes from reading the file.
  Write("@/bad.properties", "k=\\u12\n");
  const struct {
    Strings args;
    std::string want;
  } cases[] = {
      {{"--etc-dir", "nope"}, "etc directory is missing: could not find directory: nope"},
      {{"--launcher-config", "nope"}, "launcher config file is missing: could not find file: nope"},
      {{"--launcher-config", "bad.properties"},
       "could not read launcher config file: malformed \\uxxxx encoding"},
      {{"--node-config", "nope"}, "node config file is missing: could not find file: nope"},
      {{"--node-config", "bad.properties"},
       "could not read node config file: malformed \\uxxxx encoding"},
      {{"--jvm-config", "nope"}, "JVM config file is missing: could not find file: nope"},
      {{"--jvm-config", "a-dir"}, "JVM config file is missing: could not find file: a-dir"},
      {{"--config", "nope"}, "config file is missing: could not find file: nope"},
      {{"--log-levels-file", "nope"}, "log levels file is missing: could not find file: nope"},
      {{"--jvm-dir", "a-dir"},
       "JVM installation path is invalid: path @/a-dir is invalid: stat @/a-dir/bin/java: "
       "no such file or directory"},
      {{"--data-dir", "ro-dir"},
       "data dir is invalid: path @/ro-dir is invalid: permission denied"},
      {{"--pid-file", "ro"}, "pid file is not writeable: path @/ro is invalid: permission denied"},
      {{"--launcher-log-file", "ro"},
       "launcher log is not writeable: path @/ro is invalid: permission denied"},
      {{"--server-log-file", "ro"},
       "server log is not writeable: path @/ro is invalid: permission denied"},
      {{"-Dx"}, "provided system properties are invalid: property is malformed: x"},
      {{"-Dconfig=x"},
       "provided system properties are invalid: cannot specify config using -D option (use "
       "--config)"},
      // The first failing item decides.
      {{"--jvm-config", "nope", "--config", "nope"},
       "JVM config file is missing: could not find file: nope"},
      {{"--log-levels-file", "nope", "--pid-file", "ro"},
       "log levels file is missing: could not find file: nope"},
  };
  // status differs only where the path checks let it read what it may
  // not write (a monitoring account); those cases have tests of their own.
  for (const auto& c : cases) {
    // run takes the branches that load what Java needs, stop the ones that skip it. Comparing both
    // with one text shows that, for instance, opening jvm.config without reading it reports the
    // same error as reading it.
    for (const char* command : {"run", "stop"}) {
      Strings args = c.args;
      args.push_back(command);
      const std::string label = ::testing::PrintToString(args);
      EXPECT_EQ(Outcome(Parse(args).err), Sub(c.want)) << label;
    }
  }
}

// A failing item ends the resolution: the items after it create nothing.
TEST_F(OptionsTest, FailureStopsBeforeLaterItems) {
  // The pid file is resolved after the data directory and before the two logs, so a failure here
  // leaves the log paths untouched.
  Write("@/ro", "", 0444);
  // (stop: status takes what it may read)
  Parsed p = Parse({"--pid-file", "ro", "stop"});
  EXPECT_EQ(Outcome(p.err), Sub("pid file is not writeable: path @/ro is invalid: permission denied"));
  // Had the default logs been resolved, var/log would have been made below the installation, as
  // var/run is for a default pid file.
  EXPECT_FALSE(Exists("@/inst/var"));
}

// status only reads: a pid file, a data directory and logs that may be
// read but not written will do for it, and for it alone.
TEST_F(OptionsTest, StatusTakesWhatItMayRead) {
  MakeDirs("@/data");
  // Both logs use the one read-only file below, because each path is checked on its own.
  Write("@/ro.pid", "", 0444);
  Write("@/ro.log", "", 0444);
  // Needs to follow MakeDirs, which creates the directory writable.
  ASSERT_EQ(chmod(Sub("@/data").c_str(), 0555), 0);
  const Strings args = {"--data-dir", "data", "--pid-file", "ro.pid", "--launcher-log-file",
                        "ro.log", "--server-log-file", "ro.log"};
  Strings status = args;
  status.push_back("status");
  Parsed p = Parse(status);
  EXPECT_EQ(Outcome(p.err), "");
  EXPECT_EQ(p.options.PidFile, Sub("@/ro.pid"));
  EXPECT_EQ(p.options.LauncherLog, Sub("@/ro.log"));
  // The data directory is the first of the four paths to be checked, so these commands all stop
  // there with the same message and never get as far as the pid file or the logs.
  for (const char* word : {"stop", "kill", "start", "run", "restart"}) {
    SCOPED_TRACE(word);
    Strings other = args;
    other.push_back(word);
    EXPECT_EQ(Outcome(Parse(other).err),
              Sub("data dir is invalid: path @/data is invalid: permission denied"));
  }
}

// ---------------------------------------------------------------------------
// Options::String of a hand-built record.

TEST(StartGraceMsTest, Values) {
  // The limit on digits and the bounds work separately. "000150" has 6 digits and gives 150;
  // "0000001" has 7 and is refused although 1 is in range; "600001" has 6 but exceeds the maximum
  // of 600000. White space is cut only at the end, so "250 \t" gives 250, while "10 ms" still has
  // a space inside after trimming.
  struct Case {
    std::optional<std::string> value;  // nullopt: no such key
    int want;                          // -1: invalid
  } cases[] = {
      {std::nullopt, 1000}, {"0", 0},        {"1", 1},           {"000150", 150},
      {"600000", 600000},   {"250 \t", 250}, {"7\r", 7},         {"", -1},
      {" ", -1},            {"-1", -1},      {"+5", -1},         {"1.5", -1},
      {"1e3", -1},          {"0x10", -1},    {"600001", -1},     {"1000000", -1},
      {"0000001", -1},      {"ten", -1},     {"10 ms", -1},      {"1\n2", -1},
      {"\xd9\xa1", -1},
  };
  for (const Case& c : cases) {
    // A default record will do, because StartGraceMs looks at LauncherConfig and nothing else.
    Options o;
    if (c.value) o.LauncherConfig["start-grace-ms"] = *c.value;
    errors::Result<int> got = o.StartGraceMs();
    if (c.want >= 0) {
      EXPECT_TRUE(got.err.ok()) << *c.value << ": " << got.err.Message();
      EXPECT_EQ(got.value, c.want) << c.value.value_or("(none)");
    } else {
      // The message quotes the value as written in the config, before trailing white space is cut.
      EXPECT_EQ(got.err.Message(),
                "launcher config has an invalid 'start-grace-ms' value: " + text::Quote(*c.value));
    }
  }
  // Spells out the quoted form once. The loop above builds its expected text with text::Quote, as
  // the code does, and so would not notice a change in the quoting.
  Options o;
  o.LauncherConfig["start-grace-ms"] = "1 2";
  EXPECT_EQ(o.StartGraceMs().err.Message(),
            "launcher config has an invalid 'start-grace-ms' value: \"1 2\"");
}

TEST(NumberKeyTest, EachKeyByItsDigitsAndBounds) {
  // The cases sit at the edges of each key. A port may have 5 digits, so "08080\r" gives 8080 and
  // "008080" is refused for its length alone, while "65536" fits the length but not the maximum.
  // Zero is accepted for start-grace-ms only, whose minimum is 0 where the others have 1. " 5"
  // fails because white space in front is not removed.
  struct Case {
    const NumberKey* key;
    const char* value;
    int64_t want;  // -1: invalid
  } cases[] = {
      {&kStopTimeoutMsKey, "1", 1},
      {&kStopTimeoutMsKey, "86400000", 86400000},
      {&kStopTimeoutMsKey, "00030000 \t", 30000},
      {&kStopTimeoutMsKey, "0", -1},
      {&kStopTimeoutMsKey, "86400001", -1},
      {&kStopTimeoutMsKey, "000000001", -1},
      {&kStopTimeoutMsKey, " 5", -1},
      {&kStartReadyPortKey, "1", 1},
      {&kStartReadyPortKey, "65535", 65535},
      {&kStartReadyPortKey, "08080\r", 8080},
      {&kStartReadyPortKey, "0", -1},
      {&kStartReadyPortKey, "65536", -1},
      {&kStartReadyPortKey, "008080", -1},
      {&kStartReadyPortKey, "http", -1},
      {&kStartReadyTimeoutMsKey, "1", 1},
      {&kStartReadyTimeoutMsKey, "3600000", 3600000},
      {&kStartReadyTimeoutMsKey, "0", -1},
      {&kStartReadyTimeoutMsKey, "3600001", -1},
      {&kStartReadyTimeoutMsKey, "00000001", -1},
      {&kStartGraceMsKey, "0", 0},
      {&kStartGraceMsKey, "600000", 600000},
      {&kStartGraceMsKey, "0000001", -1},
  };
  for (const Case& c : cases) {
    // Names the key and value in a failure, which the table of unnamed cases would otherwise leave
    // unclear.
    SCOPED_TRACE(std::string(c.key->name) + "=" + c.value);
    errors::Result<int64_t> got = ParseNumberKey(*c.key, c.value);
    if (c.want >= 0) {
      EXPECT_TRUE(got.err.ok()) << got.err.Message();
      EXPECT_EQ(got.value, c.want);
    } else {
      EXPECT_EQ(got.err.Message(), "launcher config has an invalid '" + std::string(c.key->name) +
                                       "' value: " + text::Quote(c.value));
    }
  }
  // Every key refuses what is no number, whatever its bounds.
  for (const NumberKey& key : kLauncherNumberKeys) {
    // The empty string and the lone space both end up as no digits at all, which is refused even
    // for the key whose minimum is 0.
    for (const char* value : {"", " ", "-1", "+5", "1.5", "1e3", "0x10", "ten", "1 2", "\xd9\xa1"}) {
      EXPECT_TRUE(ParseNumberKey(key, value).err) << key.name << "=" << value;
    }
  }
}

TEST(StartSupervisionTest, WhatStartChecks) {
  // Follows one record through several edits. The steps build on each other: an invalid value
  // stays in the config until a later step removes or replaces it.
  Options o;
  errors::Result<Supervision> s = o.StartSupervision();
  ASSERT_TRUE(s.err.ok());
  EXPECT_EQ(s.value.start_grace_ms, kDefaultStartGraceMs);
  EXPECT_FALSE(s.value.start_ready_port.has_value());
  EXPECT_FALSE(s.value.stop_timeout_ms.has_value());
  // Without a port, neither the readiness time-out nor the stop's is read.
  o.LauncherConfig["start-ready-timeout-ms"] = "soon";
  // Both values are invalid, yet StartSupervision returns as soon as it finds no port and does not
  // look at them.
  o.LauncherConfig["stop-timeout-ms"] = "later";
  EXPECT_TRUE(o.StartSupervision().err.ok());
  // Asked for directly, the same value is refused. stop and restart use this method, so the bad
  // entry is still reported to them.
  EXPECT_EQ(o.StopTimeoutMs().err.Message(),
            "launcher config has an invalid 'stop-timeout-ms' value: \"later\"");
  // The port turns on the two other checks. The readiness time-out is read first, so of the two
  // invalid values only that one is reported.
  o.LauncherConfig["start-ready-port"] = "8080";
  EXPECT_EQ(o.StartSupervision().err.Message(),
            "launcher config has an invalid 'start-ready-timeout-ms' value: \"soon\"");
  // With the key gone its default applies, and the check goes on to the stop time-out, which is
  // still invalid.
  o.LauncherConfig.erase("start-ready-timeout-ms");
  EXPECT_EQ(o.StartSupervision().err.Message(),
            "launcher config has an invalid 'stop-timeout-ms' value: \"later\"");
  o.LauncherConfig["stop-timeout-ms"] = "2500";
  s = o.StartSupervision();
  ASSERT_TRUE(s.err.ok()) << s.err.Message();
  EXPECT_EQ(s.value.start_ready_port, 8080);
  EXPECT_EQ(s.value.start_ready_timeout_ms, kDefaultStartReadyTimeoutMs);
  EXPECT_EQ(s.value.stop_timeout_ms, 2500);
  // Five digits pass the limit on length, and the maximum of 65535 refuses the value. The port is
  // checked before the two time-outs.
  o.LauncherConfig["start-ready-port"] = "99999";
  EXPECT_EQ(o.StartSupervision().err.Message(),
            "launcher config has an invalid 'start-ready-port' value: \"99999\"");
}

TEST(OptionsStringTest, HandBuiltRecord) {
  // Some fields are left empty on purpose, since String prints a line for an empty field as well.
  Options o;
  o.Verbose = true;
  o.InstallPath = "/opt/app";
  o.EtcDir = "/opt/app/etc";
  o.DataDir = "/var/lib/app";
  o.SecretsConfigPath = "/opt/app/etc/secrets.toml";
  o.PidFile = "/var/lib/app/var/run/launcher.pid";
  o.LauncherConfigPath = "/opt/app/bin/launcher.properties";
  o.JvmDir = "/usr/lib/jvm/java 17";
  // Byte order: upper case before '_' before lower case, UTF-8 last.
  o.LauncherConfig = {{"b", "2"}, {"a", "x y"}, {"B", "upper"}, {"_", "u"},
                      {"\xc3\xa9", "e"}, {"a.b", "1"}};
  // Values holding spaces are printed without quotes, so a list in the dump cannot be split back
  // into its entries with certainty.
  o.JvmOptions = {"-Xss1m", "-Dx=a b"};
  o.SystemProperties = {{"k", ""}};
  // Set, yet the expected text has no line for it: a function has no printable value.
  o.PrintUsage = [] {};
  // The map order comes from std::string comparing its bytes as unsigned, which puts \xc3 after
  // the letters even where char is signed. "a" comes before "a.b" because a prefix sorts first. An
  // empty value leaves just "k:".
  EXPECT_EQ(o.String(),
            "Verbose         = true\n"
            "InstallPath     = /opt/app\n"
            "EtcDir          = /opt/app/etc\n"
            "ConfigPath      = \n"
            "DataDir         = /var/lib/app\n"
            "SecretsConfigPath = /opt/app/etc/secrets.toml\n"
            "PidFile         = /var/lib/app/var/run/launcher.pid\n"
            "LauncherConfigPath = /opt/app/bin/launcher.properties\n"
            "NodeConfigPath  = \n"
            "LauncherLog     = \n"
            "ServerLog       = \n"
            "LogLevelFile    = \n"
            "JvmDir          = /usr/lib/jvm/java 17\n"
            "LauncherConfig  = map[B:upper _:u a:x y a.b:1 b:2 \xc3\xa9:e]\n"
            "NodeConfig      = map[]\n"
            "JvmConfig       = []\n"
            "JvmOptions      = [-Xss1m -Dx=a b]\n"
            "SystemProperties = map[k:]\n");
}

// ---------------------------------------------------------------------------
// CreateAppSymlinks over real trees under T.

class SymlinksTest : public TempTree {
 public:
  // An installation at `base`/inst with etc, plugin and secrets-plugin
  // directories, a data directory `base`/data and another etc `base`/conf.
  void MakeTree(const std::string& base) {
    // Missing parents are made along the way, so a base that does not exist yet works too. The
    // directories stay empty, which lets a test replace one of them with Remove.
    for (const char* dir : {"/inst/etc", "/inst/plugin", "/inst/secrets-plugin", "/data", "/conf"}) {
      MakeDirs(base + dir);
    }
  }
  void Link(const std::string& target, const std::string& link) {
    MakeLink(Sub(target), Sub(link));
  }
  // Sets the only three fields CreateAppSymlinks reads. The paths have to be real ones, already
  // passed through Sub, because the record is used as it is.
  static Options Record(const std::string& install, const std::string& etc,
                        const std::string& data) {
    Options o;
    o.InstallPath = install;
    o.EtcDir = etc;
    o.DataDir = data;
    return o;
  }
  // The entries of `dir`, sorted: "name -> target" for a link, "name/" for
  // a directory, "name" otherwise.
  Strings Entries(const std::string& dir) const {
    Strings out;
    const std::string d = Sub(dir);
    DIR* handle = opendir(d.c_str());
    // Returned as an entry instead of failing here, so the comparison in the test fails and shows
    // the path.
    if (handle == nullptr) return {"(cannot open " + d + ")"};
    while (struct dirent* e = readdir(handle)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = d + "/" + name;
      struct stat st;
      // lstat looks at the link itself. stat would follow it and list a link to a directory as
      // "name/", hiding just what these tests check.
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
        // readlink writes no terminating NUL, so the length has to come from its result. A failure
        // gives an empty target.
        out.push_back(name + " -> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
      } else if (S_ISDIR(st.st_mode)) {
        out.push_back(name + "/");
      } else {
        out.push_back(name);
      }
    }
    closedir(handle);
    // readdir promises no order, and the expected lists are written sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Data directory equal to the installation and the default etc: nothing to
// do. The real plugin, secrets-plugin and etc directories in it would make
// any attempted link fail, so success shows none was attempted.
TEST_F(SymlinksTest, DataIsInstallWithDefaultEtc) {
  MakeTree("@");
  const Strings before = Entries("@/inst");
  // Neither half of CreateAppSymlinks has work here: DATA/etc is EtcDir already, and the
  // installation equal to the data directory ends the call before the plugin links.
  EXPECT_EQ(Outcome(Record(Sub("@/inst"), Sub("@/inst/etc"), Sub("@/inst")).CreateAppSymlinks()),
            "");
  EXPECT_EQ(Entries("@/inst"), before);
}

TEST_F(SymlinksTest, DataIsInstallWithEtcElsewhere) {
  // The etc link is handled before the comparison of installation and data directory, so it is
  // attempted here although the two are the same.
  MakeTree("@");
  Options o = Record(Sub("@/inst"), Sub("@/conf"), Sub("@/inst"));
  EXPECT_EQ(Outcome(o.CreateAppSymlinks()),
            Sub("failed to symlink the etc dir inside the data dir: failed to check if symlink "
                "exists: path @/inst/etc exists and is not a symlink"));

  // Works because MakeTree leaves etc empty. With the real directory gone the link can take its
  // place.
  Remove("@/inst/etc");
  EXPECT_EQ(Outcome(o.CreateAppSymlinks()), "");
  // plugin and secrets-plugin are still real directories: the early return keeps them from being
  // linked to themselves.
  EXPECT_EQ(Entries("@/inst"), Sub(Strings{"etc -> @/conf", "plugin/", "secrets-plugin/"}));
}

TEST_F(SymlinksTest, SeparateDataDirectory) {
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and get the fixture as their
    // argument.
    void (*prepare)(SymlinksTest*);  // runs on a fresh tree, may be null
    // Appended to "@" to form EtcDir. "/data/etc" is the same path that DATA/etc gives, so no link
    // is attempted in that case.
    const char* etc;
    Strings want;  // the entries of the data directory afterwards
  } cases[] = {
      {"default etc", nullptr, "/inst/etc",
       {"etc -> @/inst/etc", "plugin -> @/inst/plugin", "secrets-plugin -> @/inst/secrets-plugin"}},
      {"etc elsewhere replaces a stale etc link",
       [](SymlinksTest* t) { t->Link("@/inst/etc", "@/data/etc"); }, "/conf",
       {"etc -> @/conf", "plugin -> @/inst/plugin", "secrets-plugin -> @/inst/secrets-plugin"}},
      {"etc inside the data directory is left alone",
       [](SymlinksTest* t) { t->MakeDirs("@/data/etc"); }, "/data/etc",
       {"etc/", "plugin -> @/inst/plugin", "secrets-plugin -> @/inst/secrets-plugin"}},
      {"no secrets-plugin: none made, a stale one removed",
       [](SymlinksTest* t) {
         // Taking away the target and leaving a link in the data directory shows that a missing
         // target is no error and that the old link goes away with it.
         t->Remove("@/inst/secrets-plugin");
         t->Link("@/conf", "@/data/secrets-plugin");
       },
       "/inst/etc", {"etc -> @/inst/etc", "plugin -> @/inst/plugin"}},
      {"a plugin that is a file is linked all the same",
       [](SymlinksTest* t) {
         // The directory has to go first, since a file cannot be written at its path.
         t->Remove("@/inst/plugin");
         t->Write("@/inst/plugin", "");
       },
       "/inst/etc",
       {"etc -> @/inst/etc", "plugin -> @/inst/plugin", "secrets-plugin -> @/inst/secrets-plugin"}},
  };
  for (const auto& c : cases) {
    MakeTree("@");
    if (c.prepare != nullptr) c.prepare(this);
    Options o = Record(Sub("@/inst"), Sub(std::string("@") + c.etc), Sub("@/data"));
    EXPECT_EQ(Outcome(o.CreateAppSymlinks()), "") << c.name;
    EXPECT_EQ(Entries("@/data"), Sub(c.want)) << c.name;
    // A second call leaves exactly the same links.
    EXPECT_EQ(Outcome(o.CreateAppSymlinks()), "") << c.name;
    EXPECT_EQ(Entries("@/data"), Sub(c.want)) << c.name;
    for (const char* dir : {"@/inst", "@/data", "@/conf"}) {
      // The next case needs a fresh tree: links left in @/data would make its expected list hold
      // or fail for the wrong reason.
      ASSERT_EQ(RemoveTree(Sub(dir)), 0);
    }
  }
}

// A real directory where a link belongs stops the operation there: the links
// made before it stay and the ones after it are not attempted.
TEST_F(SymlinksTest, RealDirectoryWhereALinkBelongs) {
  // The entries show how far the call got. The order is etc, plugin, secrets-plugin, so an
  // obstacle at plugin leaves only the etc link, and one at secrets-plugin leaves the first two.
  const struct {
    const char* entry;
    const char* want;
    Strings entries;
  } cases[] = {
      {"plugin",
       "failed to symlink the install dir inside the data dir: failed to check if symlink "
       "exists: path @/data/plugin exists and is not a symlink",
       {"etc -> @/inst/etc", "plugin/"}},
      {"secrets-plugin",
       "failed to symlink secrets-plugin from the install dir inside the data dir: failed to "
       "check if symlink exists: path @/data/secrets-plugin exists and is not a symlink",
       {"etc -> @/inst/etc", "plugin -> @/inst/plugin", "secrets-plugin/"}},
  };
  for (const auto& c : cases) {
    // Each case gets a tree of its own, named after the entry, so nothing has to be removed
    // between them.
    const std::string base = std::string("@/") + c.entry;
    MakeTree(base);
    MakeDirs(base + "/data/" + c.entry);
    Options o = Record(Sub(base + "/inst"), Sub(base + "/inst/etc"), Sub(base + "/data"));
    // The table is written for a tree directly at "@". ReBase moves its paths below this case's
    // base before Sub puts in the real directory.
    EXPECT_EQ(Outcome(o.CreateAppSymlinks()), Sub(ReBase(c.want, base))) << c.entry;
    Strings want;
    for (const std::string& e : c.entries) want.push_back(Sub(ReBase(e, base)));
    EXPECT_EQ(Entries(base + "/data"), want) << c.entry;
  }
}

TEST_F(SymlinksTest, MissingDataDirectory) {
  // The tree does have a data directory, but the record names another one that was never made.
  MakeTree("@");
  Error err = Record(Sub("@/inst"), Sub("@/inst/etc"), Sub("@/nodata")).CreateAppSymlinks();
  EXPECT_EQ(Outcome(err),
            Sub("failed to symlink the etc dir inside the data dir: failed to create symlink: "
                "symlink @/inst/etc @/nodata/etc: no such file or directory"));
  // The system error is still available through the added layers of text, so a caller can test for
  // it without parsing the message.
  EXPECT_EQ(err.Errno(), ENOENT);
  // CreateAppSymlinks does not make the data directory; it has to exist before the call.
  EXPECT_FALSE(Exists("@/nodata"));
}

}  // namespace
}  // namespace launcher::args
