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

// C1 controls (U+0080 to U+009F) and every byte that is not part of valid
// UTF-8 are written byte by byte, as the C0 controls are; valid characters
// on either side of them, and next to them, stay as they are.
TEST(QuotableLineTest, C1ControlsAndBytesOutsideUtf8) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"csi \xc2\x9b[31m", "csi \\xc2\\x9b[31m"},
      {"lone \x9b[31m", "lone \\x9b[31m"},
      {"ff \xff end", "ff \\xff end"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},  // U+00A0 is no control
      {"\xc2\x85 nel", "\\xc2\\x85 nel"},
      // Overlong forms, a surrogate, beyond U+10FFFF, a lead without its
      // continuation and a continuation without its lead.
      {"\xc0\x80 \xc1\xbf", "\\xc0\\x80 \\xc1\\xbf"},
      {"\xe0\x80\x80", "\\xe0\\x80\\x80"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80 \xf5\x80\x80\x80", "\\xf4\\x90\\x80\\x80 \\xf5\\x80\\x80\\x80"},
      {"\xc3 \xe2\x82 \xf0\x9f\x98", "\\xc3 \\xe2\\x82 \\xf0\\x9f\\x98"},
      {"\x80\xbf", "\\x80\\xbf"},
      // Valid sequences of every length, the highest ones and U+FFFD itself.
      {"\xc3\xa9\xe2\x80\x93\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x80\x93\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
      {"\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
      // A sequence cut at 300 bytes still goes whole rather than escaped.
      {std::string(299, 'a') + "\xc2\x9b", std::string(299, 'a')},
      {std::string(298, 'a') + "\xc2\x9b", std::string(298, 'a') + "\\xc2\\x9b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuotableLine(c.bytes), c.want) << c.bytes;
  }
}

// Which line says why, among what real servers and the JVM write when they
// end at once.
TEST(QuotableLineTest, ChoosesTheErrorLine) {
  const std::string vm_gone =
      "Error: Could not create the Java Virtual Machine.\n"
      "Error: A fatal exception has occurred. Program will exit.\n";
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      // A level word first of all, even after a line that names an exception.
      {"[main] INFO QuorumPeerConfig - Reading configuration from: etc/zoo.cfg\n"
       "[main] WARN x - java.io.IOException seen\n"
       "[main] ERROR ZooKeeperServerMain - Unexpected exception, exiting abnormally\n"
       "java.net.BindException: Address already in use\n"
       "\tat sun.nio.ch.Net.bind0(Native Method)\n",
       "java.net.BindException: Address already in use"},
      // The exception an error line reports, then the root cause of its trace.
      {"2026-12-31 21:08:37.969:WARN:oejx.XmlConfiguration:main: \n"
       "java.security.PrivilegedActionException: java.io.IOException: Failed to bind\n"
       "\tat java.base/java.security.AccessController.doPrivileged(AccessController.java:573)\n"
       "Caused by: \n"
       "java.io.IOException: Failed to bind to /127.0.0.1:51361\n"
       "\tat org.eclipse.jetty.server.ServerConnector.open(ServerConnector.java:310)\n"
       "Caused by: \n"
       "java.net.BindException: Address already in use\n"
       "\tat java.base/sun.nio.ch.Net.bind0(Native Method)\n"
       "2026-12-31 21:08:37.970:INFO:oejs.Server:main: Stopped\n",
       "java.net.BindException: Address already in use"},
      {"[main] ERROR x - Unexpected exception\n[main] ERROR y - shutting down\n",
       "[main] ERROR x - Unexpected exception"},
      {"31-Dec-2026 SEVERE [main] LifecycleBase Failed to initialize component\n"
       "\torg.apache.catalina.LifecycleException: Protocol handler initialization failed\n"
       "\t\tat org.apache.catalina.connector.Connector.initInternal(Connector.java:1011)\n"
       "\tCaused by: java.io.IOException: wrapped\n"
       "\t\t... 12 more\n"
       "\tCaused by: java.net.BindException: Address already in use\n"
       "\t\tat sun.nio.ch.Net.bind0(Native Method)\n"
       "31-Dec-2026 INFO [main] next\n"
       "Caused by: later, not part of the trace\n",
       "Caused by: java.net.BindException: Address already in use"},
      {"31-Dec-2026 INFO [main] Starting\nSEVERE: Failed to initialize component\n",
       "SEVERE: Failed to initialize component"},
      {"info\nlog4j:FATAL cannot start\n", "log4j:FATAL cannot start"},
      {"info\n[ERROR] x\n", "[ERROR] x"},
      {"first\nat_ERROR_level\n", "at_ERROR_level"},
      // Only whole words, in capitals.
      {"first\nERRORS were none\nerror: lower\nxERROR\nSEVEREly\n", "first"},
      // Else a throwable's name, or a stack trace's cause.
      {"2026-12-31 18:24:07.780:INFO::main: Logging initialized @323ms\n"
       "java.io.IOException: Failed to bind to /127.0.0.1:8080\n"
       "Caused by: java.net.BindException: Address already in use\n",
       "Caused by: java.net.BindException: Address already in use"},
      {"Starting\nException in thread \"main\" java.lang.Oops\n",
       "Exception in thread \"main\" java.lang.Oops"},
      {"Starting\njava.lang.OutOfMemoryError: Java heap space\n",
       "java.lang.OutOfMemoryError: Java heap space"},
      {"Starting\nCaused by: nothing named\n", "Caused by: nothing named"},
      {"Starting\n  Caused by: indented\nExceptions are words too\n", "Starting"},
      {"Starting\nErrorCount 3\nMyError2\nerror\n", "Starting"},
      // An option is no report, wherever its token stands.
      {"31-Dec-2026 INFO [main] Server version name: Apache Tomcat/10.1.60\n"
       "31-Dec-2026 INFO [main] Command line argument: -XX:+ExitOnOutOfMemoryError\n"
       "31-Dec-2026 INFO [main] Server.startup\n",
       "31-Dec-2026 INFO [main] Server version name: Apache Tomcat/10.1.60"},
      {"Starting\nCommand line argument: -XX:+ExitOnOutOfMemoryError\n"
       "java.net.BindException: Address already in use\n",
       "java.net.BindException: Address already in use"},
      {"Starting\nargs -Dx=java.lang.SomeException\tx-Error\n",
       "args -Dx=java.lang.SomeException\\x09x-Error"},
      {"Starting\nargs -Dx=java.lang.SomeException\t-Error\n", "Starting"},
      // The JVM's farewells are never the reason, not even as the first line.
      {"Unrecognized VM option 'NoSuchOption'\n" + vm_gone,
       "Unrecognized VM option 'NoSuchOption'"},
      {"Error occurred during initialization of VM\n"
       "The flag -XX:+UseG1GC can not be combined with -XX:ParallelGCThreads=0\n",
       "The flag -XX:+UseG1GC can not be combined with -XX:ParallelGCThreads=0"},
      {"Error occurred during initialization of VM\r\nToo small maximum heap\r\n",
       "Too small maximum heap"},
      {vm_gone, std::nullopt},
      {"Error: Could not find or load main class Main\n"
       "Caused by: java.lang.ClassNotFoundException: Main\n",
       "Caused by: java.lang.ClassNotFoundException: Main"},
      // The same skipping, cut and escaping as for the first line.
      {"Picked up JAVA_TOOL_OPTIONS: -XX:OnError=ERROR\nstarting\n", "starting"},
      {"first\n\tERROR \\ " + std::string(400, 'x') + "\n",
       "\\x09ERROR \\x5c " + std::string(300 - 9, 'x')},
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
