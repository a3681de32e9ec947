#include "process/forked_copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "child_process.h"

namespace launcher::process {
namespace {

using errors::Error;
using errors::Result;

LAUNCHER_CHILD(CopyThatRuns) {
  pause();
  return 0;
}

LAUNCHER_CHILD(CopyThatEnds) { return 3; }

bool Unreaped(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// A pid file that records what ClearPidIf is asked, and how the copy
// stood at that moment.
class ClearLog : public LockablePidFile {
 public:
  struct Clear {
    int64_t pid;
    bool unreaped;    // the copy still held its number
    int exit_status;  // how it had ended by then
    int signal;
  };
  std::vector<Clear> clears;

  Error ClearPidIf(int64_t pid) override {
    Result<ChildExit> exit = EndOfChild(static_cast<pid_t>(pid));
    clears.push_back({pid, Unreaped(static_cast<pid_t>(pid)), exit.value.exit_status,
                      exit.value.signal});
    return Error::New("a failure to clear changes nothing");
  }
  Error AcquireLock() override { return {}; }
  bool Alive() override { return false; }
  Error ClearPid() override { return {}; }
  Result<int64_t> ReadPid() override { return Error::New("unused"); }
  Error WritePid(int64_t) override { return {}; }
  Result<Recorded> Find() override { return Recorded{}; }
  Result<Recorded> FindLocked() override { return Recorded{}; }
  Error MayStart(const ServerPaths&) override { return {}; }
  Error MaySignal(const ProcessRef&) override { return {}; }
};

int NoPidfds(pid_t) {
  errno = ENOSYS;
  return -1;
}

// An abandoned copy is ended unless it has ended already, forgotten by the
// pid file while it still holds its number, and only then reaped; the
// start's own failure is what comes back.
TEST(ForkedCopyTest, AbandonEndsForgetsThenReaps) {
  struct Case {
    const char* name;
    const char* child;
    bool by_destructor;
    int exit_status;
    int signal;
  } cases[] = {
      {"running", "CopyThatRuns", false, -1, SIGKILL},
      {"ended", "CopyThatEnds", false, 3, 0},
      {"left to the destructor", "CopyThatRuns", true, -1, SIGKILL},
  };
  for (PidfdOpenFunc open : {PidfdOpen, NoPidfds}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (open == PidfdOpen ? ", pidfd" : ", no pidfds"));
      ClearLog pid_file;
      const pid_t pid = testing::SpawnChild(c.child, {});
      {
        ForkedCopy copy(pid_file, pid, open);
        EXPECT_EQ(copy.pid(), pid);
        if (c.exit_status >= 0) {
          ASSERT_TRUE(copy.watch().Ended(Deadline::Never()).value);
        }
        if (!c.by_destructor) {
          const Error failure = Error::New("the start's failure");
          EXPECT_TRUE(copy.Abandon(failure).Is(failure));
          // Once only.
          EXPECT_EQ(copy.Abandon(Error()).Message(), "");
          EXPECT_EQ(pid_file.clears.size(), 1u);
        }
      }
      ASSERT_EQ(pid_file.clears.size(), 1u);
      EXPECT_EQ(pid_file.clears[0].pid, pid);
      EXPECT_TRUE(pid_file.clears[0].unreaped);
      EXPECT_EQ(pid_file.clears[0].exit_status, c.exit_status);
      EXPECT_EQ(pid_file.clears[0].signal, c.signal);
      // Reaped afterwards: nothing of it is left.
      EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
    }
  }
}

TEST(ForkedCopyTest, AKeptCopyIsLeftAlone) {
  ClearLog pid_file;
  const pid_t pid = testing::SpawnChild("CopyThatRuns", {});
  {
    ForkedCopy copy(pid_file, pid);
    copy.Keep();
    EXPECT_EQ(copy.Abandon(Error()).Message(), "");
  }
  EXPECT_TRUE(pid_file.clears.empty());
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // still running
  kill(pid, SIGKILL);
  testing::WaitChild(pid);
}

}  // namespace
}  // namespace launcher::process
