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

constexpr uid_t kNobody = 65534;

LAUNCHER_CHILD(PolicySleeper) {
  pause();
  return 0;
}

// Becomes nobody, says so on its standard output, and sleeps.
LAUNCHER_CHILD(NobodySleeper) {
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
  if (write(1, "x", 1) != 1) return 3;
  pause();
  return 0;
}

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
    // Accounts must reach what they are given below.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  }
  TempDir tmp_;
};

// Root starts only where no account governs the pid file, the data
// directory, the launcher log or the server log, judged in that order.
TEST_F(RootPolicyTest, RootStartsOnlyOnItsOwnPaths) {
  const std::string pid_file = tmp_.Sub("launcher.pid");
  const std::string acct = tmp_.Sub("acct");
  ASSERT_EQ(mkdir(acct.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp_.Sub("roots").c_str(), 0755), 0);
  // The account's link into root's directory: an unsafe walk.
  ASSERT_EQ(symlink(tmp_.Sub("roots").c_str(), (acct + "/out").c_str()), 0);
  ASSERT_EQ(lchown((acct + "/out").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(acct.c_str(), kNobody, kNobody), 0);
  const std::string nobody = directory::UserName(kNobody);
  const std::string data = tmp_.Sub("data");
  const std::string log = tmp_.Sub("launcher.log");
  const std::string server = tmp_.Sub("server.log");
  auto refused = [&](const std::string& what) {
    return "refusing to start as root: " + what + " belongs to " + nobody +
           "; start the server as " + nobody;
  };
  const std::string unsafe = "unsafe path '" + acct + "/out/x': " + nobody + "'s '" + acct +
                             "/out' leads into root's";
  struct Case {
    const char* name;
    uid_t governor;
    ServerPaths paths;
    std::string expected;
  } cases[] = {
      {"root's own", 0, {data, log, server}, ""},
      {"the pid file's path", kNobody, {data, log, server},
       refused("the pid file '" + pid_file + "'")},
      {"the data dir", 0, {acct, log, server}, refused("the data dir '" + acct + "'")},
      {"the launcher log", 0, {data, acct + "/launcher.log", server},
       refused("the launcher log '" + acct + "/launcher.log'")},
      {"the server log", 0, {data, log, acct + "/server.log"},
       refused("the server log '" + acct + "/server.log'")},
      {"the data dir before the server log", 0, {acct, log, acct + "/server.log"},
       refused("the data dir '" + acct + "'")},
      {"a data dir behind an unsafe walk", 0, {acct + "/out/x", log, server},
       "refusing to start as root: " + unsafe},
      {"a server log behind an unsafe walk", 0, {data, log, acct + "/out/x"},
       "refusing to start as root: " + unsafe},
      // Its open walks it again and fails the start in its own words.
      {"a launcher log behind an unsafe walk", 0, {data, acct + "/out/x", server}, ""},
      {"a launcher log behind an unsafe walk, the server log's beside it", 0,
       {data, acct + "/out/x", acct + "/out/x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RootPolicy policy(pid_file, directory::Account{c.governor, c.governor});
    EXPECT_EQ(policy.MayStart(c.paths).Message(), c.expected);
  }
}

// On an account's path the file must be the account's, by its descriptor.
TEST_F(RootPolicyTest, OnAnAccountsPathThePidFileIsTheAccounts) {
  const std::string path = tmp_.Sub("launcher.pid");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string second = tmp_.Sub("second-name");
  const std::string nobody = directory::UserName(kNobody);
  const directory::Account account{kNobody, kNobody};
  struct Case {
    const char* name;
    directory::Account governor;
    uid_t owner;
    bool second_link;
    std::string expected;
  } cases[] = {
      {"the account's", account, kNobody, false, ""},
      {"the account's, linked elsewhere too", account, kNobody, true, ""},
      {"root's own path", {}, kNobody, true, ""},
      {"root's with one link", account, 0, false,
       "it belongs to root, but " + nobody + " governs its directory"},
      {"root's with two links", account, 0, true,
       "it belongs to root and has 2 links, but " + nobody + " governs its directory"},
      {"another account's", directory::Account{kNobody - 1, kNobody - 1}, kNobody, true,
       "it belongs to " + nobody + ", but " + directory::UserName(kNobody - 1) +
           " governs its directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fchown(fd, c.owner, c.owner), 0);
    unlink(second.c_str());
    if (c.second_link) {
      ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    }
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(MayUsePidFile(c.governor, st).Message(), c.expected);
  }
  close(fd);
}

// Root signals on an account's path only the account's processes; on a
// path no account governs, only through a file with one link that only
// its owner may write, and then only its owner's processes (any when root
// owns it).
TEST_F(RootPolicyTest, RootSignalsOnlyWhatTheFilesOwnerRuns) {
  const std::string path = tmp_.Sub("launcher.pid");
  const std::string second = tmp_.Sub("second-name");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const pid_t roots = testing::SpawnChild("PolicySleeper", {});
  Ended end_roots{roots};
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t nobodys = testing::SpawnChild("NobodySleeper", {}, -1, ready[1]);
  Ended end_nobodys{nobodys};
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child could not become nobody";
  close(ready[0]);
  ProcessRef root_process(roots, PidfdOpen(roots), std::nullopt);
  ProcessRef nobody_process(nobodys, PidfdOpen(nobodys), std::nullopt);
  const std::string nobody = directory::UserName(kNobody);
  auto refused = [&](pid_t pid, const std::string& why) {
    return "refusing to signal pid " + std::to_string(pid) + ": the pid file '" + path + "' " +
           why;
  };
  const std::string not_nobodys =
      refused(roots, "belongs to " + nobody + ", but the process's real user is root");
  struct Case {
    const char* name;
    uid_t governor;
    uid_t owner;
    mode_t mode;
    bool second_link;
    bool of_nobody;  // the process signalled
    std::string expected;
  } cases[] = {
      {"root's word alone", 0, 0, 0600, false, false, ""},
      {"root's file, any process", 0, 0, 0600, false, true, ""},
      {"a file its group may write", 0, 0, 0620, false, false,
       refused(roots, "may be written by its group or others")},
      {"a file others may write", 0, 0, 0666, false, false,
       refused(roots, "may be written by its group or others")},
      {"a file with a second link", 0, 0, 0600, true, false, refused(roots, "has 2 links")},
      {"a file of another account, its process", 0, kNobody, 0600, false, true, ""},
      {"a file of another account, root's process", 0, kNobody, 0600, false, false,
       not_nobodys},
      {"a file of another account with a second link", 0, kNobody, 0600, true, true,
       refused(nobodys, "has 2 links")},
      {"on the account's path, its process", kNobody, kNobody, 0666, true, true, ""},
      {"on the account's path, root's process", kNobody, kNobody, 0600, false, false,
       not_nobodys},
      // The governing account decides, whoever owns the file.
      {"on the account's path, a file of root's, root's process", kNobody, 0, 0600, false, false,
       not_nobodys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fchown(fd, c.owner, c.owner), 0);
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    unlink(second.c_str());
    if (c.second_link) {
      ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    }
    const RootPolicy policy(path, directory::Account{c.governor, c.governor});
    EXPECT_EQ(policy.MaySignal(fd, c.of_nobody ? nobody_process : root_process).Message(),
              c.expected);
  }
  // A process that has ended is nobody's to refuse.
  unlink(second.c_str());
  ASSERT_EQ(fchown(fd, kNobody, kNobody), 0);
  ASSERT_EQ(fchmod(fd, 0600), 0);
  kill(roots, SIGKILL);
  testing::WaitChild(roots);
  end_roots.pid = -1;
  EXPECT_TRUE(RootPolicy(path, directory::Account{}).MaySignal(fd, root_process).ok());
  close(fd);
}

}  // namespace
}  // namespace launcher::process
