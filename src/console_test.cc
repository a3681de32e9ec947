/*
 * Checks the console line formats with colour off and on, and the identity of errNotRunning;
 * nothing is written to a descriptor.
 */
#include "console.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  // The colour decision is global to the process, so each test puts it back to off for the next
  // one.
  void TearDown() override { SetColourForTesting(false); }
};

TEST_F(ConsoleTest, LinesWithColourOffArePlain) {
  SetColourForTesting(false);
  EXPECT_EQ(InfoLine("started as 42"), "INFO: started as 42\n");
  EXPECT_EQ(ErrorLine("Not running"), "ERROR: Not running\n");
}

TEST_F(ConsoleTest, LinesWithColourOnWrapLabelAndMessage) {
  SetColourForTesting(true);
  EXPECT_EQ(InfoLine("Stopped 7"), "\x1b[32mINFO\x1b[0m: \x1b[36mStopped 7\x1b[0m\n");
  EXPECT_EQ(ErrorLine("boom"), "\x1b[31mERROR\x1b[0m: \x1b[33mboom\x1b[0m\n");
}

TEST_F(ConsoleTest, MessagesAreDataNotFormats) {
  for (bool colour : {false, true}) {
    SetColourForTesting(colour);
    // The percent signs must come through unchanged, which fails if a message is ever used as a
    // format string.
    EXPECT_NE(InfoLine("100% %d %s").find("100% %d %s"), std::string::npos);
    EXPECT_NE(ErrorLine("%n%n").find("%n%n"), std::string::npos);
  }
}

TEST_F(ConsoleTest, NotRunningIsASentinel) {
  EXPECT_EQ(errNotRunning.Message(), "Not running");
  errors::Error wrapped = errors::Error::Wrap("outer", errNotRunning);
  EXPECT_TRUE(wrapped.Is(errNotRunning));
  // Equal text is not enough: a separately made error must not match.
  EXPECT_FALSE(errors::Error::New("Not running").Is(errNotRunning));
}

}  // namespace
}  // namespace launcher
