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
  EXPECT_STREQ(variable.entry(), "LAUNCHER_REPORT_FD=17:0000000000");
  variable.StampPid();
  EXPECT_EQ(std::string(variable.entry()),
            "LAUNCHER_REPORT_FD=17:" + std::to_string(getpid()));
}

// Checks that the report variable names this process and its descriptor
// is open: exit 0, else 1.
LAUNCHER_CHILD(ReportVariableSeen) {
  const char* value = getenv(kReportFdVariable);
  if (value == nullptr) return 1;
  const int fd = ParseReportVariable(value, getpid());
  return fd > 2 && fcntl(fd, F_GETFD) != -1 ? 0 : 1;
}

TEST(ReportVariableTest, ForkHandsTheChannelToTheNewProcessByItsPid) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto channel = CopyChannel::Open();
  ASSERT_TRUE(channel.err.ok()) << channel.err.Message();
  // A stray entry of the caller's is replaced, not handed on beside it.
  ASSERT_EQ(setenv(kReportFdVariable, "9:1", 1), 0);
  auto forked = Fork({self, "--launcher-child=ReportVariableSeen"}, "/", channel.value.get());
  unsetenv(kReportFdVariable);
  channel.value->CloseWriteEnd();
  ASSERT_TRUE(forked.err.ok()) << forked.err.Message();
  const int status = launcher::testing::WaitChild(forked.value);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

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
    r = ParseReport(std::string("O7 8 9\n") + bad + "Elater");
    EXPECT_FALSE(r.has_error) << bad;
    ASSERT_TRUE(r.mark) << bad;
    EXPECT_EQ(r.mark->offset, 9u) << bad;
  }
}

// A child for AwaitCopy: between fork and its end only plain system calls.
struct Copy {
  pid_t pid = -1;
  int channel = -1;
};

void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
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
    close(fds[1]);
    if (ms_after < 0) {
      for (;;) pause();
    }
    SleepMs(ms_after);
    if (status < 0) kill(getpid(), SIGKILL);
    _exit(status);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

bool Unreaped(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Kernels without pidfds, where the watch of a child falls back to SIGCHLD.
int NoPidfds(pid_t) {
  errno = ENOSYS;
  return -1;
}

class AwaitCopyTest : public ::testing::TestWithParam<PidfdOpenFunc> {};

TEST_P(AwaitCopyTest, Outcomes) {
  struct Case {
    const char* name;
    std::string record;
    int status;
    long ms_after;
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
    const ExitWatch watch = ExitWatch::Child(copy.pid, GetParam());
    EXPECT_EQ(watch.pidfd() >= 0, GetParam() == PidfdOpen);
    auto outcome = AwaitCopy(copy.channel, watch, c.grace_ms);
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
    EXPECT_EQ(outcome.value.mark.has_value(), !c.record.empty());
    if (c.kind != CopyOutcome::Kind::kEnded) kill(copy.pid, SIGKILL);
    auto ended = watch.Ended(Deadline::Never());
    ASSERT_TRUE(ended.err.ok()) << ended.err.Message();
    EXPECT_TRUE(ended.value);
    EXPECT_TRUE(Unreaped(copy.pid));
    EXPECT_TRUE(ReapChild(copy.pid).ok());
    EXPECT_EQ(waitpid(copy.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // The signal mask is as it was.
  sigset_t mask;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGCHLD));
}

INSTANTIATE_TEST_SUITE_P(BothWaits, AwaitCopyTest, ::testing::Values(PidfdOpen, NoPidfds));

}  // namespace
}  // namespace launcher::process
