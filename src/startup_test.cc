#include "startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "capture.h"
#include "child_process.h"

namespace launcher {
namespace {

// Stand-ins that succeed without touching this process's signal state, and
// ones that fail with a chosen errno.
int MaskOk(int, const sigset_t*, sigset_t*) { return 0; }
sighandler_t SignalOk(int, sighandler_t) { return SIG_DFL; }
int ActionOk(int, const struct sigaction*, struct sigaction* old) {
  if (old != nullptr) *old = {};
  return 0;
}
int MaskFails(int, const sigset_t*, sigset_t*) {
  errno = EINVAL;
  return -1;
}
sighandler_t SignalFails(int, sighandler_t) {
  errno = EINVAL;
  return SIG_ERR;
}
int QueryFails(int, const struct sigaction*, struct sigaction*) {
  errno = EFAULT;
  return -1;
}
int InstallFails(int, const struct sigaction* action, struct sigaction* old) {
  if (action == nullptr) return ActionOk(0, nullptr, old);
  errno = EPERM;
  return -1;
}

SignalCalls AllOk() {
  SignalCalls calls;
  calls.sigprocmask = MaskOk;
  calls.signal = SignalOk;
  calls.sigaction = ActionOk;
  return calls;
}

TEST(SetUpSignalsTest, NamesTheCallThatFailedAndItsReason) {
  struct Case {
    const char* name;
    errors::Error (*step)(const SignalCalls&);
    SignalCalls calls;
    std::string message;
  };
  std::vector<Case> cases = {
      {"mask", PrepareSignalsForChildren, AllOk(),
       "failed to set up signals: sigprocmask: invalid argument"},
      {"sigchld", PrepareSignalsForChildren, AllOk(),
       "failed to set up signals: signal: invalid argument"},
      {"sigpipe query", SetUpSignals, AllOk(), "failed to set up signals: sigaction: bad address"},
      {"sigpipe handler", SetUpSignals, AllOk(),
       "failed to set up signals: sigaction: operation not permitted"},
  };
  cases[0].calls.sigprocmask = MaskFails;
  cases[1].calls.signal = SignalFails;
  cases[2].calls.sigaction = QueryFails;
  cases[3].calls.sigaction = InstallFails;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = c.step(c.calls);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
  EXPECT_FALSE(SetUpSignals(AllOk()));
  EXPECT_FALSE(PrepareSignalsForChildren(AllOk()));
}

// A launcher whose signals cannot be set up goes no further than StartUp.
LAUNCHER_CHILD(StartUpWithFailingSigaction) {
  SignalCalls calls;
  calls.sigaction = InstallFails;
  StartUp(calls);
  return 0;
}

TEST(StartUpTest, FailedSignalSetUpIsAnErrorLineAndStatusOne) {
  testing::Capture out, err;
  // Standard output is no terminal, so the line is plain.
  const int status = testing::WaitChild(
      testing::SpawnChild("StartUpWithFailingSigaction", {}, -1, out.fd(), err.fd()));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(err.Text(), "ERROR: failed to set up signals: sigaction: operation not permitted\n");
  EXPECT_EQ(out.Text(), "");
}

// Exit statuses of the child below, one per thing it found wrong.
enum SignalState {
  kAsWanted = 0,
  kSetUpFailed = 10,
  kMaskNotEmpty,
  kSigchldNotDefault,
  kSigpipeWrong,
  kSighupNotKept,
  kMaskChanged,
  kSigchldChanged,
  kSigpipeCalls,
};

int sigaction_calls = 0;
int CountedSigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  ++sigaction_calls;
  return ::sigaction(sig, action, old);
}

// Starts from a caller's hostile state (SIGTERM blocked, SIGCHLD ignored,
// SIGHUP ignored as nohup leaves it, SIGPIPE ignored when args[0] is
// "ignored") and reports what SetUpSignals left, then what
// PrepareSignalsForChildren left.
LAUNCHER_CHILD(SignalsAfterSetUp) {
  const bool pipe_ignored = !args.empty() && args[0] == "ignored";
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  signal(SIGCHLD, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, pipe_ignored ? SIG_IGN : SIG_DFL);

  auto sigpipe_right = [&] {
    struct sigaction now = {};
    sigaction(SIGPIPE, nullptr, &now);
    return pipe_ignored ? now.sa_handler == SIG_IGN
                        : (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
  };
  auto sighup_kept = [] {
    struct sigaction now = {};
    sigaction(SIGHUP, nullptr, &now);
    return now.sa_handler == SIG_IGN;
  };

  // The start-up of every command: SIGPIPE alone, in one call (two when
  // an ignored one is put back).
  SignalCalls counted;
  counted.sigaction = CountedSigaction;
  if (SetUpSignals(counted)) return kSetUpFailed;
  if (sigaction_calls != (pipe_ignored ? 2 : 1)) return kSigpipeCalls;
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  if (sigismember(&mask, SIGTERM) != 1) return kMaskChanged;
  struct sigaction now = {};
  sigaction(SIGCHLD, nullptr, &now);
  if (now.sa_handler != SIG_IGN) return kSigchldChanged;
  if (!sigpipe_right()) return kSigpipeWrong;
  if (!sighup_kept()) return kSighupNotKept;

  // Before children.
  if (PrepareSignalsForChildren()) return kSetUpFailed;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  if (!sigisemptyset(&mask)) return kMaskNotEmpty;
  sigaction(SIGCHLD, nullptr, &now);
  if (now.sa_handler != SIG_DFL) return kSigchldNotDefault;
  if (!sigpipe_right()) return kSigpipeWrong;
  if (!sighup_kept()) return kSighupNotKept;
  return kAsWanted;
}

TEST(SetUpSignalsTest, EmptiesTheMaskRestoresSigchldAndCatchesSigpipe) {
  for (const char* pipe : {"default", "ignored"}) {
    SCOPED_TRACE(pipe);
    const int status = testing::WaitChild(testing::SpawnChild("SignalsAfterSetUp", {pipe}));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kAsWanted);
  }
}

}  // namespace
}  // namespace launcher
