#include "process/liveness.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_process.h"

namespace launcher::process {
namespace {

TEST(IdentityTest, FormatAndParse) {
  Identity id;
  id.pid = 4242;
  id.boot_id = "0e4c9c1a-8d2b-4bb5-9b8a-1f2e3d4c5b6a";
  id.start_time = 123456;
  id.time_ns = "4026531834";
  const std::string text = id.Format();
  EXPECT_EQ(text, "4242 0e4c9c1a-8d2b-4bb5-9b8a-1f2e3d4c5b6a 123456 4026531834\n");
  std::optional<Identity> back = Identity::Parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Format(), text);
  EXPECT_TRUE(Identity::Parse("1 ab-cd 0 -\n").has_value());

  // Anything but exactly four well-formed fields and a line feed is no
  // identity at all, so the pid alone decides, as without one.
  for (const char* bad : {"", "\n", "4242 ab 1 2", "4242 ab 1 2\n\n", "4242 ab 1\n",
                          "4242 ab 1 2 3\n", "0 ab 1 2\n", "-1 ab 1 2\n", "x ab 1 2\n",
                          "4242 AB 1 2\n", "4242 ab -1 2\n", "4242 ab 1 x\n",
                          "4242  ab 1 2\n", "4242 ab 1 2 \n", "99999999999999999999 ab 1 2\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Identity::Parse(bad).has_value());
  }
}

TEST(IdentityTest, OfThisProcess) {
  std::optional<Identity> id = IdentityOf(getpid());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->pid, getpid());
  EXPECT_EQ(id->boot_id.size(), 36u);
  EXPECT_EQ(id->boot_id, BootId());
  EXPECT_EQ(id->time_ns, TimeNamespace());
  // The start time does not change while the process runs.
  EXPECT_EQ(IdentityOf(getpid())->start_time, id->start_time);
}

LAUNCHER_CHILD(SleepForever) {
  pause();
  return 0;
}

void* SleepThread(void*) {
  pause();
  return nullptr;
}

// The main thread ends while a second thread runs on: /proc shows the
// process as Z, but it has not ended.
LAUNCHER_CHILD(MainThreadExits) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, SleepThread, nullptr) != 0) return 2;
  pthread_exit(nullptr);
}

char StateOf(pid_t pid) {
  std::optional<ProcStat> st = ReadProcStat(pid);
  return st ? st->state : '?';
}

void WaitForState(pid_t pid, char state) {
  for (int i = 0; i < 1000 && StateOf(pid) != state; ++i) usleep(10 * 1000);
  ASSERT_EQ(StateOf(pid), state);
}

TEST(HasEndedTest, ZombiesHaveEndedHalfEndedProcessesHaveNot) {
  const pid_t running = testing::SpawnChild("SleepForever", {});
  const pid_t half = testing::SpawnChild("MainThreadExits", {});
  const pid_t zombie = testing::SpawnChild("SleepForever", {});
  ASSERT_EQ(kill(zombie, SIGKILL), 0);
  WaitForState(zombie, 'Z');
  WaitForState(half, 'Z');

  for (auto has_ended : {HasEnded, HasEndedByProc}) {
    EXPECT_EQ(has_ended(running), Ended::kNo);
    EXPECT_EQ(has_ended(half), Ended::kNo);
    EXPECT_EQ(has_ended(zombie), Ended::kYes);
  }
  // Signal 0 alone takes the zombie for a running process.
  EXPECT_EQ(kill(zombie, 0), 0);

  for (pid_t pid : {running, half}) kill(pid, SIGKILL);
  for (pid_t pid : {running, half, zombie}) testing::WaitChild(pid);
  // Reaped: the number names nothing any more.
  EXPECT_EQ(HasEnded(zombie), Ended::kYes);
  EXPECT_EQ(HasEndedByProc(zombie), Ended::kUnknown);
}

TEST(PidfdTest, WaitsForTheEndOfTheProcess) {
  const pid_t child = testing::SpawnChild("SleepForever", {});
  const int fd = PidfdOpen(child);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(PidfdExited(fd, 0), 0);
  ASSERT_EQ(PidfdSendSignal(fd, SIGTERM), 0);
  EXPECT_EQ(PidfdExited(fd, 60 * 1000), 1);
  const int status = testing::WaitChild(child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The descriptor still names the ended process, never a successor.
  EXPECT_EQ(PidfdSendSignal(fd, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  close(fd);
}

}  // namespace
}  // namespace launcher::process
