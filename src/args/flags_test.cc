#include "args/flags.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "capture.h"
#include "child_process.h"
#include "console.h"
#include "version.h"

namespace launcher::args {
namespace {

using commands::Command;

struct Parsed {
  ArgsOutcome outcome;
  parseFlags flags;
};

// Each call starts from a fresh record, so array values and booleans of one case cannot leak into
// the next. `args` leaves out the program name, as parseArgsOutcome expects.
Parsed ParseList(const std::vector<std::string>& args) {
  Parsed p;
  p.flags = newParseFlags("launcher");
  p.outcome = parseArgsOutcome(args, &p.flags);
  return p;
}

TEST(FlagsTest, CommandWordBeforeOrAfterOptions) {
  // "RUN" shows that the command word is matched without regard to case. In the last row the
  // leading "run" decides, and the later "stop" is ignored.
  const std::vector<std::vector<std::string>> cases = {
      {"run", "--verbose"}, {"--verbose", "run"}, {"-v", "run"}, {"RUN", "-v"},
      {"-verbose=true", "run"}, {"run", "-v=1", "extra", "words", "stop"},
  };
  for (const auto& args : cases) {
    Parsed p = ParseList(args);
    // A wrong kind ends the whole test, since the command checked next has meaning only for
    // kCommand.
    ASSERT_EQ(p.outcome.kind, ArgsOutcome::kCommand) << args[0];
    EXPECT_EQ(p.outcome.command, Command::Run) << args[0];
    EXPECT_TRUE(p.flags.verboseOpt) << args[0];
  }
}

TEST(FlagsTest, ValuesOfEveryKind) {
  // " a = b " loses its outer blanks only. "--config=" keeps its empty value and does not swallow
  // "-D=x=y", which transformArgs splits into "-D" and "=x=y". The last word, "start", is the
  // single leftover and so becomes the command.
  Parsed p = ParseList({"--etc-dir", "/e", "-pid-file=/p", "-Dfoo=bar", "-D", " a = b ",
                        "-J-Xmx4G", "-J", "-Xms1G", "--config=", "-D=x=y", "--data-dir",
                        "-J", "--verbose=0", "start"});
  ASSERT_EQ(p.outcome.kind, ArgsOutcome::kCommand);
  EXPECT_EQ(p.outcome.command, Command::Start);
  EXPECT_EQ(p.flags.etcDirOpt, "/e");
  EXPECT_EQ(p.flags.pidFileOpt, "/p");
  EXPECT_EQ(p.flags.configOpt, "");
  // A value-taking option takes the next argument whatever it looks like.
  EXPECT_EQ(p.flags.dataDirOpt, "-J");
  // False is also the default, so the kCommand check above is what shows that "=0" was accepted.
  EXPECT_FALSE(p.flags.verboseOpt);
  EXPECT_EQ(p.flags.systemPropertiesOpt.values,
            (std::vector<std::string>{"foo=bar", "a = b", "=x=y"}));
  EXPECT_EQ(p.flags.jvmOpt.values, (std::vector<std::string>{"-Xmx4G", "-Xms1G"}));
  // Values are joined without quoting, so the blanks inside "a = b" look the same as the
  // separators.
  EXPECT_EQ(p.flags.systemPropertiesOpt.String(), "foo=bar a = b =x=y");
}

TEST(FlagsTest, LastStringValueWins) {
  // Mixes the separate and the attached form to show that both write the same field.
  Parsed p = ParseList({"--pid-file", "/a", "--pid-file=/b", "stop"});
  EXPECT_EQ(p.flags.pidFileOpt, "/b");
}

TEST(FlagsTest, HelpAndUnknownCommands) {
  // The "--" is dropped, so "-- run" leaves one word and works, while a lone "-" stays as a word
  // and makes two. An empty first word explains the double blank in "unknown command:  run": one
  // ends the prefix, the other comes from the join. "run " is not trimmed and therefore matches no
  // command.
  struct Case {
    std::vector<std::string> args;
    ArgsOutcome::Kind kind;
    Command command;
    std::string error;
  } cases[] = {
      {{"--help", "run"}, ArgsOutcome::kCommand, Command::Help, ""},
      {{"-help"}, ArgsOutcome::kCommand, Command::Help, ""},
      {{"--", "run"}, ArgsOutcome::kCommand, Command::Run, ""},
      {{"--verbose"}, ArgsOutcome::kError, Command::Unknown, "unknown command: "},
      {{"--verbose", "foo"}, ArgsOutcome::kError, Command::Unknown, "unknown command: foo"},
      {{"--verbose", "foo", "bar"}, ArgsOutcome::kError, Command::Unknown,
       "unknown command: foo bar"},
      {{"-", "run"}, ArgsOutcome::kError, Command::Unknown, "unknown command: - run"},
      {{"", "run"}, ArgsOutcome::kError, Command::Unknown, "unknown command:  run"},
      {{"--", "run", "stop"}, ArgsOutcome::kError, Command::Unknown,
       "unknown command: run stop"},
      {{"run "}, ArgsOutcome::kError, Command::Unknown, "unknown command: run "},
  };
  for (const Case& c : cases) {
    Parsed p = ParseList(c.args);
    EXPECT_EQ(p.outcome.kind, c.kind) << c.args[0];
    EXPECT_EQ(p.outcome.command, c.command) << c.args[0];
    // Rows that yield a command expect an empty message, the state of an error that was never set.
    EXPECT_EQ(p.outcome.error.Message(), c.error) << c.args[0];
  }
  // The help option after a command word is left for option resolution.
  Parsed p = ParseList({"run", "--help"});
  EXPECT_EQ(p.outcome.command, Command::Run);
  EXPECT_TRUE(p.flags.helpOpt);
}

TEST(FlagsTest, ParserFailuresAndExits) {
  // Every row ends in kExit, so only status and message vary. Messages show one dash however many
  // were typed. Names are case-sensitive: "--Verbose" and "-d" are undefined although verbose and
  // D exist.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{}, 1, ""},
      {{"-h"}, 0, ""},
      {{"run", "-h"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"--nope"}, 2, "flag provided but not defined: -nope"},
      {{"--Verbose", "run"}, 2, "flag provided but not defined: -Verbose"},
      {{"-d=x", "run"}, 2, "flag provided but not defined: -d"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-=x", "run"}, 2, "bad flag syntax: -=x"},
      {{"status", "--pid-file"}, 2, "flag needs an argument: -pid-file"},
      {{"run", "-D"}, 2, "flag needs an argument: -D"},
      {{"--verbose=yes"}, 2, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"-v=\"a\\b\""}, 2, "invalid boolean value \"\\\"a\\\\b\\\"\" for -v: parse error"},
      {{"--help=", "run"}, 2, "invalid boolean value \"\" for -help: parse error"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseList(c.args);
    // Indexing an empty vector is undefined, and the first row has no arguments, so it gets a
    // label of its own.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.outcome.kind, ArgsOutcome::kExit) << label;
    EXPECT_EQ(p.outcome.status, c.status) << label;
    EXPECT_EQ(p.outcome.parser_message, c.message) << label;
  }
}

TEST(FlagsTest, TransformArgsSplitsAttachedJavaOptionsEverywhere) {
  // "-DJ" gives "-D" and "J": the split-off rest is not examined again. The bare "-D" is too short
  // to split, and "-dx" has the wrong case.
  EXPECT_EQ(transformArgs({"-Dfoo=bar", "-D", "-J-Xmx1G", "--Dx", "-dx", "-Jx", "-DJ"}),
            (std::vector<std::string>{"-D", "foo=bar", "-D", "-J", "-Xmx1G", "--Dx", "-dx",
                                      "-J", "x", "-D", "J"}));
  // The value slot of another option is not protected.
  Parsed p = ParseList({"--pid-file", "-Jx", "run"});
  // The list became "--pid-file", "-J", "x", "run": the option took "-J", then "x" ended the
  // options, leaving two words where one command is required.
  EXPECT_EQ(p.flags.pidFileOpt, "-J");
  EXPECT_EQ(p.outcome.kind, ArgsOutcome::kError);
  EXPECT_EQ(p.outcome.error.Message(), "unknown command: x run");
}

TEST(FlagsTest, ArrayFlagsTrimUnicodeWhiteSpace) {
  ArrayFlags f;
  // No-break space, next line and ideographic space go at the ends, while the blank between x and
  // y stays.
  f.Set(" \t\u00a0\u0085x y\u3000\n");
  // A value of blanks alone is kept as an empty entry, not dropped.
  f.Set("   ");
  f.Set("\u200bz");  // ZERO WIDTH SPACE is not white space
  EXPECT_EQ(f.values, (std::vector<std::string>{"x y", "", "\u200bz"}));
}

TEST(FlagsTest, UsageOptionListBytes) {
  const char* want =
      "  -D value\n    \tSet a Java system property. Can be used multiple times\n"
      "  -J value\n    \tSets a JVM option. Can be used multiple times\n"
      "  -config string\n    \tDefaults to ETC_DIR/config.properties\n"
      "  -data-dir string\n    \tDefaults to INSTALL_PATH\n"
      "  -etc-dir string\n    \tDefaults to INSTALL_PATH/etc\n"
      "  -help\n    \tDisplays help\n"
      "  -jvm-config string\n    \tDefaults to ETC_DIR/jvm.config\n"
      "  -jvm-dir string\n    \tJVM installation directory\n"
      "  -launcher-config string\n    \tDefaults to INSTALL_PATH/bin/launcher.properties\n"
      "  -launcher-log-file string\n"
      "    \tDefaults to DATA_DIR/var/log/launcher.log (only in daemon mode)\n"
      "  -log-levels-file string\n    \tDefaults to ETC_DIR/log.properties\n"
      "  -node-config string\n    \tDefaults to ETC_DIR/node.properties\n"
      "  -pid-file string\n    \tDefaults to DATA_DIR/var/run/launcher.pid\n"
      "  -secrets-config string\n    \tDefaults to ETC_DIR/secrets.toml\n"
      "  -server-log-file string\n"
      "    \tDefaults to DATA_DIR/var/log/server.log (only in daemon mode)\n"
      "  -v\tVerbose output\n"
      "  -verbose\n    \tVerbose output\n";
  EXPECT_EQ(UsageOptions(), want);
}

TEST(FlagsTest, UsageHeaderPlainAndColoured) {
  // The build stamps the version; these expectations follow it.
  const std::string version = Version;
  // Without a version UsageHeader leaves out its first line, and every index below would shift by
  // one.
  ASSERT_FALSE(version.empty());
  SetColourForTesting(false);
  // The "%d" in the program name must come out literally, which would fail if the name were used
  // as a format string.
  EXPECT_EQ(UsageHeader("./x%d"),
            (std::vector<std::string>{
                "Corvane launcher version: " + version + "\n",
                "Usage: ./x%d [options] command\n",
                "Commands available: run, start, stop, restart, status, kill, help\n",
                "Configuration options:\n"}));
  SetColourForTesting(true);
  std::vector<std::string> coloured = UsageHeader("bin/launcher");
  // Colour goes off again before the assertions, because a failing ASSERT_EQ returns at once and
  // would leave it on for later tests.
  SetColourForTesting(false);
  ASSERT_EQ(coloured.size(), 4u);
  EXPECT_EQ(coloured[0],
            "\x1b[32mCorvane launcher version: \x1b[33m" + version + "\x1b[0m\n\x1b[0m");
  // " [options] command" follows the inner reset, so it appears in the terminal's default colour,
  // not in green.
  EXPECT_EQ(coloured[1],
            "\x1b[32mUsage: \x1b[33mbin/launcher\x1b[0m [options] command\n\x1b[0m");
  EXPECT_EQ(coloured[2],
            "\x1b[32mCommands available: \x1b[33mrun, start, stop, restart, status, kill, "
            "help\x1b[0m\n\x1b[0m");
  EXPECT_EQ(coloured[3], "\x1b[32mConfiguration options:\n\x1b[0m");
}

// args: the status, then the parser's message ("" for none).
LAUNCHER_CHILD(ExitWithUsage) {
  ExitWithUsage(newParseFlags("./prog"), std::stoi(args.at(0)), args.at(1));
}

// Every usage path ends the same way: the message if any, the usage text,
// the status.
TEST(FlagsTest, ExitWithUsageWritesMessageAndUsageThenEnds) {
  SetColourForTesting(false);
  std::string header;
  for (const std::string& line : UsageHeader("./prog")) header += line;
  const struct {
    std::string status;
    std::string message;
  } cases[] = {{"1", ""}, {"0", ""}, {"2", "flag provided but not defined: -nope"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    launcher::testing::Capture out, err;
    // Standard output is no terminal, so the header is plain.
    const int status = launcher::testing::WaitChild(launcher::testing::SpawnChild(
        "ExitWithUsage", {c.status, c.message}, -1, out.fd(), err.fd()));
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), std::stoi(c.status));
    EXPECT_EQ(out.Text(), header);
    EXPECT_EQ(err.Text(), (c.message.empty() ? "" : c.message + "\n") + UsageOptions());
  }
}

}  // namespace
}  // namespace launcher::args
