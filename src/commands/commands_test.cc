/*
 * Exercises the parser, the word list, the Java predicate and the argument rewrite as plain
 * functions of their input, without fixture or child process. Each table row gives an input and
 * the wanted result, and the IsCommand expectation is derived from the row for ParseCommand, so
 * the two cannot drift apart unnoticed.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

namespace launcher::commands {
namespace {

TEST(CommandsTest, ParseCommandLowerCasesWithoutTrimming) {
  struct Case {
    const char* word;
    Command want;
  } cases[] = {
      {"run", Command::Run},
      {"RUN", Command::Run},
      {"Stop", Command::Stop},
      {"sTaTuS", Command::Status},
      {"start", Command::Start},
      {"restart", Command::Restart},
      {"kill", Command::Kill},
      {"help", Command::Help},
      {"\u212Aill", Command::Kill},     // KELVIN SIGN lower-cases to 'k'
      {"h\u0130lp", Command::Unknown},  // 'i' with dot above gives "hilp"
      {"k\u0130ll", Command::Kill},     // CAPITAL I WITH DOT ABOVE gives 'i'
      {"run ", Command::Unknown},
      {" run", Command::Unknown},
      {"", Command::Unknown},
      {"runs", Command::Unknown},
      {"r\xffun", Command::Unknown},
      {"\u00e9", Command::Unknown},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed word
  // tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCommand(c.word), c.want) << c.word;
    EXPECT_EQ(IsCommand(c.word), c.want != Command::Unknown) << c.word;
  }
}

TEST(CommandsTest, ListAllIsInListingOrderAndFresh) {
  std::vector<std::string> want = {"run", "start", "stop", "restart", "status", "kill", "help"};
  std::vector<std::string> got = ListAll();
  EXPECT_EQ(got, want);
  // Emptying one result must not show in the next call, which a shared list handed out by
  // reference would allow.
  got.clear();
  EXPECT_EQ(ListAll(), want);
}

TEST(CommandsTest, StartsJavaForRunStartAndRestartOnly) {
  // Each of the eight enumerators has a row; a new Command needs one here too.
  const struct {
    Command command;
    bool want;
  } cases[] = {
      {Command::Unknown, false}, {Command::Run, true},   {Command::Start, true},
      {Command::Stop, false},    {Command::Restart, true}, {Command::Kill, false},
      {Command::Status, false},  {Command::Help, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartsJava(c.command), c.want) << static_cast<int>(c.command);
  }
}

TEST(CommandsTest, RewriteArgsReplacesEveryExactRestart) {
  // Only whole, exact elements change: "Restart" and "restarts" stay, while the "restart" after
  // --pid-file changes too, because the rewrite does not tell option values from command words.
  const std::vector<std::string> args = {"/opt/bin/launcher", "restart", "--pid-file",
                                         "restart", "Restart", "restarts"};
  EXPECT_EQ(RewriteArgs(args),
            (std::vector<std::string>{"/opt/bin/launcher", "start", "--pid-file", "start",
                                      "Restart", "restarts"}));
  EXPECT_EQ(args[1], "restart");  // the given list is not changed
}

}  // namespace
}  // namespace launcher::commands
