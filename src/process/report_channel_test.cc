#include "process/report_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "child_process.h"
#include "process/fork.h"
#include "temp_dir.h"

namespace launcher::process {
namespace {

// The value is descriptor, colon, pid, both in plain decimal: for pid 4242, "7:4242" gives 7.
// Signs, leading zeros, trailing text, another pid, descriptor 2 and a number too large for an int
// all give -1.
TEST(ReportVariableTest, OnlyTheExactFormNamingThisProcessIsTaken) {
  const pid_t me = 4242;
  struct Case {
    const char* value;
    int want;
  } cases[] = {
      {"7:4242", 7},     {"7", -1},       {"7:", -1},         {":4242", -1},
      {"7:04242", -1},   {"07:4242", -1}, {"7:4243", -1},     {"7:4242 ", -1},
      {"7:+4242", -1},   {"-7:4242", -1}, {"2:4242", -1},     {"7:4242:1", -1},
      {"7:42420", -1},   {"x:4242", -1},  {"99999999999:4242", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseReportVariable(c.value, me), c.want) << c.value;
  }
}

TEST(ReportVariableTest, TheStampIsThisProcesssPid) {
  ReportVariable variable(17);
  // Ten digits hold the place until the stamp, as many as the largest 32-bit pid, 2147483647,
  // needs.
  EXPECT_STREQ(variable.entry(), "LAUNCHER_REPORT_FD=17:0000000000");
  variable.StampPid();
  // to_string writes no leading zeros, so leftover placeholder zeros after a shorter pid would
  // fail here.
  EXPECT_EQ(std::string(variable.entry()),
            "LAUNCHER_REPORT_FD=17:" + std::to_string(getpid()));
}

// Checks that the report variable names this process and its descriptor
// is open: exit 0, else 1.
LAUNCHER_CHILD(ReportVariableSeen) {
  const char* value = getenv(kReportFdVariable);
  if (value == nullptr) return 1;
  const int fd = ParseReportVariable(value, getpid());
  // F_GETFD fails on a descriptor that is not open, so a correct number alone is not enough; the
  // -1 of a refused value already fails the first test.
  return fd > 2 && fcntl(fd, F_GETFD) != -1 ? 0 : 1;
}

// The test binary runs itself as the child. The pipe is close-on-exec, so the child finds it open
// only if Fork carries it across the exec.
TEST(ReportVariableTest, ForkHandsTheChannelToTheNewProcessByItsPid) {
  char self[PATH_MAX];
  // readlink adds no terminator, hence the byte held back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  int channel[2];
  ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
  auto forked = Fork({self, "--launcher-child=ReportVariableSeen"}, "/", channel[1]);
  close(channel[1]);
  close(channel[0]);
  ASSERT_TRUE(forked.err.ok()) << forked.err.Message();
  const int status = launcher::testing::WaitChild(forked.value);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An O record is device, inode and offset ended by a line feed; an E record takes the rest of the
// input, line feeds included.
TEST(ParseReportTest, Records) {
  CopyReport r = ParseReport("");
  EXPECT_FALSE(r.has_error);
  EXPECT_FALSE(r.mark);

  r = ParseReport("O1 2 3\n");
  EXPECT_FALSE(r.has_error);
  ASSERT_TRUE(r.mark);
  EXPECT_EQ(r.mark->dev, 1u);
  EXPECT_EQ(r.mark->ino, 2u);
  EXPECT_EQ(r.mark->offset, 3u);

  // The error wins over the mark before it, and is taken whole.
  r = ParseReport("O1 2 3\nEfailed to exec the Java app: x\nO4 5 6\n");
  EXPECT_TRUE(r.has_error);
  EXPECT_EQ(r.error, "failed to exec the Java app: x\nO4 5 6\n");

  r = ParseReport("Eonly");
  EXPECT_TRUE(r.has_error);
  EXPECT_EQ(r.error, "only");
  EXPECT_FALSE(r.mark);

  // A malformed record ends the reading; what stood before stays.
  for (const char* bad : {"O1 2\n", "O1 2 3", "O1 2 x\n", "O1  2 3\n", "X", "O-1 2 3\n"}) {
    // Offset 9 shows that the good mark survived, and the missing error shows that "Elater" was
    // never reached. "O1 2 3" is malformed because, without its line feed, it runs into that text.
    r = ParseReport(std::string("O7 8 9\n") + bad + "Elater");
    EXPECT_FALSE(r.has_error) << bad;
    ASSERT_TRUE(r.mark) << bad;
    EXPECT_EQ(r.mark->offset, 9u) << bad;
  }
}

// The first line that is neither blank nor a JVM "Picked up" notice is quoted, with control bytes
// and backslashes as \xNN. At the limit, 297 bytes plus a three-byte sequence make 300 and stay
// whole; 298 plus three would make 301, so only the 298 remain.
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

class QuoteLauncherLogTest : public launcher::testing::TempDirTest {};

TEST_F(QuoteLauncherLogTest, OnlyTheMarkedRegularFileFromItsOffset) {
  const std::string log = P("launcher.log");
  const std::string before = "an older start's line\n";
  {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The older line takes 22 bytes, so the mark points at the empty line, which quoting must skip
    // to reach the cause.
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
  // Only the inode differs, so a match on device and offset must not suffice.
  LogMark other = mark;
  other.ino += 1;
  EXPECT_EQ(QuoteLauncherLog(log, other), std::nullopt);
  ASSERT_EQ(symlink(log.c_str(), P("link").c_str()), 0);
  // The link leads to the very inode in the mark, so comparing identities after following it would
  // wrongly succeed.
  EXPECT_EQ(QuoteLauncherLog(P("link"), mark), std::nullopt);
  // A blocking open for reading would wait here for a writer and hang the test.
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  EXPECT_EQ(QuoteLauncherLog(P("fifo"), mark), std::nullopt);
  EXPECT_EQ(QuoteLauncherLog(P("missing"), mark), std::nullopt);
}

// A child for AwaitCopy: between fork and its end only plain system calls.
struct Copy {
  pid_t pid = -1;
  // The read end of the pipe; whoever called StartCopy closes it.
  int channel = -1;
};

void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  // nanosleep stores the time left in the same struct, so an interrupted sleep resumes instead of
  // starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Forks a child that writes `record` into the channel, closes it, waits
// `ms_after` milliseconds and then exits with `status` (or raises SIGKILL
// when `status` is negative; runs until killed when `ms_after` is -1).
Copy StartCopy(const std::string& record, int status, long ms_after) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (!record.empty()) {
      ssize_t ignored = write(fds[1], record.data(), record.size());
      (void)ignored;
    }
    // The reader sees end of file here, possibly long before the process ends, so AwaitCopy has to
    // watch both.
    close(fds[1]);
    if (ms_after < 0) {
      for (;;) pause();
    }
    SleepMs(ms_after);
    if (status < 0) kill(getpid(), SIGKILL);
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(status);
  }
  // While the parent held this end open, the channel would never reach end of file.
  close(fds[1]);
  return {pid, fds[0]};
}

// WNOWAIT leaves the zombie in place. With WNOHANG a child still running also returns 0 but leaves
// si_pid at 0, hence the second check.
bool Unreaped(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

class AwaitCopyTest : public ::testing::TestWithParam<WaitMethod> {};

TEST_P(AwaitCopyTest, Outcomes) {
  struct Case {
    const char* name;
    std::string record;
    int status;
    long ms_after;
    // 10000 ms outlasts the children that end by themselves, while 50 and 0 run out on children
    // that never do.
    int grace_ms;
    CopyOutcome::Kind kind;
    int exit_status;
    int signal;
  } cases[] = {
      {"final error", "O1 2 3\nEboom", 1, 0, 10000, CopyOutcome::Kind::kFailed, -1, 0},
      {"ends at once", "O1 2 3\n", 3, 0, 10000, CopyOutcome::Kind::kEnded, 3, 0},
      {"ends 0 in the period", "O1 2 3\n", 0, 100, 10000, CopyOutcome::Kind::kEnded, 0, 0},
      {"killed in the period", "", -1, 50, 10000, CopyOutcome::Kind::kEnded, -1, 9},
      {"runs", "O1 2 3\n", 0, -1, 50, CopyOutcome::Kind::kRunning, -1, 0},
      {"runs, no period", "", 0, -1, 0, CopyOutcome::Kind::kRunning, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Copy copy = StartCopy(c.record, c.status, c.ms_after);
    ASSERT_GT(copy.pid, 0);
    auto outcome = AwaitCopy(copy.channel, copy.pid, c.grace_ms, GetParam());
    close(copy.channel);
    ASSERT_TRUE(outcome.err.ok()) << outcome.err.Message();
    EXPECT_EQ(outcome.value.kind, c.kind);
    if (c.kind == CopyOutcome::Kind::kFailed) {
      EXPECT_EQ(outcome.value.error, "boom");
    }
    if (c.kind == CopyOutcome::Kind::kEnded) {
      EXPECT_EQ(outcome.value.exit_status, c.exit_status);
      EXPECT_EQ(outcome.value.signal, c.signal);
      // Left for the caller to reap.
      EXPECT_TRUE(Unreaped(copy.pid));
    }
    // Every non-empty record in the table starts with a valid mark, which must be kept even when
    // an error follows it.
    EXPECT_EQ(outcome.value.mark.has_value(), !c.record.empty());
    // The running children pause forever, so without the kill the next wait would not return. The
    // pid cannot have been reused, since nothing has reaped it yet.
    if (c.kind != CopyOutcome::Kind::kEnded) kill(copy.pid, SIGKILL);
    AwaitCopyExit(copy.pid);
    EXPECT_TRUE(Unreaped(copy.pid));
    ReapCopy(copy.pid);
    // ECHILD proves that ReapCopy collected the child.
    EXPECT_EQ(waitpid(copy.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // The signal mask is as it was.
  sigset_t mask;
  // With a null new set the call only reads the mask; SIGCHLD left blocked would affect later
  // tests in this process.
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGCHLD));
}

INSTANTIATE_TEST_SUITE_P(BothWaits, AwaitCopyTest,
                         ::testing::Values(WaitMethod::kPidfd, WaitMethod::kSignal));

}  // namespace
}  // namespace launcher::process
