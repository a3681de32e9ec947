#include "process/root_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace launcher::process {
namespace {

using launcher::testing::TempDir;

LAUNCHER_CHILD(PolicySleeper) {
  pause();
  return 0;
}

constexpr uid_t kNobody = 65534;

// Ends and reaps a child on every way out of a test.
struct Ended {
  pid_t pid;
  ~Ended() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) testing::WaitChild(pid);
  }
};

class RootPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the policy refuses only a launcher run as root";
  }
  TempDir tmp_;
};

TEST_F(RootPolicyTest, RootStartsOnlyOnItsOwnPath) {
  const std::string path = tmp_.Sub("launcher.pid");
  EXPECT_TRUE(RootPolicy(path, directory::Account{}).MayStart().ok());
  const std::string nobody = directory::UserName(kNobody);
  EXPECT_EQ(RootPolicy(path, directory::Account{kNobody, kNobody}).MayStart().Message(),
            "refusing to start as root: the pid file '" + path + "' belongs to " + nobody +
                "; start the server as " + nobody);
}

// Root signals on root's word alone (root's path, root's file that only
// root may write); otherwise only a process whose real user owns the file.
TEST_F(RootPolicyTest, RootSignalsOnlyWhatTheFilesOwnerRuns) {
  const std::string path = tmp_.Sub("launcher.pid");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const pid_t child = testing::SpawnChild("PolicySleeper", {});  // runs as root
  Ended end{child};
  ProcessRef process(child, PidfdOpen(child), std::nullopt);
  const std::string nobody = directory::UserName(kNobody);
  const std::string refused = "refusing to signal pid " + std::to_string(child) +
                              ": the pid file '" + path + "' belongs to " + nobody +
                              ", but the process's real user is " + directory::UserName(0);
  struct Case {
    const char* name;
    uid_t governor;
    uid_t owner;
    mode_t mode;
    bool allowed;
  } cases[] = {
      {"root's word alone", 0, 0, 0600, true},
      {"a file others may write, its owner's process", 0, 0, 0666, true},
      {"a file of another account", 0, kNobody, 0600, false},
      {"on another account's path, its owner's process", kNobody, 0, 0600, true},
      {"on another account's path, another's process", kNobody, kNobody, 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fchown(fd, c.owner, c.owner), 0);
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    const RootPolicy policy(path, directory::Account{c.governor, c.governor});
    EXPECT_EQ(policy.MaySignal(fd, process).Message(), c.allowed ? "" : refused);
  }
  // A process that has ended is nobody's to refuse.
  kill(child, SIGKILL);
  testing::WaitChild(child);
  end.pid = -1;
  EXPECT_TRUE(RootPolicy(path, directory::Account{}).MaySignal(fd, process).ok());
  close(fd);
}

}  // namespace
}  // namespace launcher::process
