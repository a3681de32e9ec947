#include "process/launcher_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "temp_dir.h"

namespace launcher::process {
namespace {

TEST(QuotableLineTest, Table) {
  const std::string a299(299, 'a');
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"\n \t\n\r\n", std::nullopt},
      {"Picked up JAVA_TOOL_OPTIONS: -Dx\n", std::nullopt},
      {"Picked up JAVA_TOOL_OPTIONS: -Dx\nNOTE: Picked up JDK_JAVA_OPTIONS: -Dy\ncause\nlater\n",
       "cause"},
      {"Picked upper\n", "Picked upper"},
      {" indented cause\n", " indented cause"},
      {"no line feed", "no line feed"},
      {"dos\r\n", "dos"},
      {"cr inside\rline\n", "cr inside\\x0dline"},
      {"trailing cr\r", "trailing cr\\x0d"},
      {"tab\tesc\x1b del\x7f back\\slash\n", "tab\\x09esc\\x1b del\\x7f back\\x5cslash"},
      {std::string(400, 'x') + "\n", std::string(300, 'x')},
      {std::string(300, 'x') + "\n", std::string(300, 'x')},
      // A sequence the cut at 300 bytes would split goes whole.
      {a299 + "\xc3\xa9" + "tail", a299},
      {std::string(298, 'a') + "\xe2\x80\x93" + "tail", std::string(298, 'a')},
      {std::string(297, 'a') + "\xe2\x80\x93" + "tail", std::string(297, 'a') + "\xe2\x80\x93"},
      {std::string(297, 'a') + "\xf0\x9f\x98\x80" + "tail", std::string(297, 'a')},
      {"caf\xc3\xa9\n", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuotableLine(c.bytes), c.want) << c.bytes;
  }
}

class QuoteLauncherLogTest : public launcher::testing::TempDirTest {};

TEST_F(QuoteLauncherLogTest, OnlyTheMarkedRegularFileFromItsOffset) {
  const std::string log = P("launcher.log");
  const std::string before = "an older start's line\n";
  {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string all = before + "\nthe cause\n";
    ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fd);
  }
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  LogMark mark{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
               before.size()};
  EXPECT_EQ(QuoteLauncherLog(log, mark), "the cause");
  mark.offset = 0;
  EXPECT_EQ(QuoteLauncherLog(log, mark), "an older start's line");
  mark.offset = 1 << 20;
  EXPECT_EQ(QuoteLauncherLog(log, mark), std::nullopt);

  // Another file, a link to the file, a FIFO without a writer: nothing,
  // and at once.
  mark.offset = 0;
  LogMark other = mark;
  other.ino += 1;
  EXPECT_EQ(QuoteLauncherLog(log, other), std::nullopt);
  ASSERT_EQ(symlink(log.c_str(), P("link").c_str()), 0);
  EXPECT_EQ(QuoteLauncherLog(P("link"), mark), std::nullopt);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  EXPECT_EQ(QuoteLauncherLog(P("fifo"), mark), std::nullopt);
  EXPECT_EQ(QuoteLauncherLog(P("missing"), mark), std::nullopt);
}

}  // namespace
}  // namespace launcher::process
