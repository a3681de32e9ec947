#include "directory/account.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fd/fd.h"
#include "temp_dir.h"

namespace launcher::directory {
namespace {

using launcher::testing::OwnerOf;
using launcher::testing::GroupOf;

using launcher::testing::TempDirTest;

// Two accounts that /etc/passwd does not know (checked where it matters).
using launcher::testing::kAccount;
using launcher::testing::kOther;
using launcher::testing::RootAccountsTest;

// (real uid, effective uid) → RunsAsRoot(), set in turn by a child that
// starts as root; exits 0 when every case holds.
LAUNCHER_CHILD(runs_as_root_by_the_effective_uid) {
  const struct {
    uid_t real;
    uid_t effective;
    bool want;
  } cases[] = {
      {0, 0, true},
      {0, 65534, false},
      {65534, 0, true},
      {65534, 65534, false},
  };
  for (const auto& c : cases) {
    // The saved uid stays root, so that every case can be reached.
    if (setresuid(c.real, c.effective, 0) != 0) return 2;
    const bool got = RunsAsRoot();
    if (setresuid(0, 0, 0) != 0) return 3;
    if (got != c.want) return 4;
  }
  return 0;
}

// The one definition that the root-only tests of the other modules rely
// on: the effective uid decides, whatever the real one.
TEST(RunsAsRootTest, TheEffectiveUidDecides) {
  EXPECT_EQ(RunsAsRoot(), geteuid() == 0);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take other uids";
  const int status = launcher::testing::WaitChild(
      launcher::testing::SpawnChild("runs_as_root_by_the_effective_uid", {}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}



std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  if (getgroups(static_cast<int>(groups.size()), groups.data()) < 0) groups.clear();
  return groups;
}

// The switch on the real kernel, as root.
class AccountTest : public RootAccountsTest {};

TEST_F(AccountTest, UserNames) {
  EXPECT_EQ(UserName(0), "root");
  EXPECT_EQ(PrimaryGroup(0), std::optional<gid_t>(0));
  EXPECT_EQ(PrimaryGroup(kAccount), std::nullopt);
}

TEST_F(AccountTest, ActingAsSwitchesAndRestoresTheIds) {
  MakeDir("open", 0777);
  // A supplementary group that must not count while acting as the account.
  const std::vector<gid_t> saved = Groups();
  const gid_t extra[] = {0, 4242};
  ASSERT_EQ(setgroups(2, extra), 0);
  {
    ActingAs as(Account{kAccount, kOther});
    ASSERT_TRUE(as.took());
    EXPECT_EQ(Groups(), std::vector<gid_t>());
    const int fd = open(P("open/as-account").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(Groups(), std::vector<gid_t>({0, 4242}));
  ASSERT_EQ(setgroups(saved.size(), saved.data()), 0);
  // -1 changes nothing and tells the id in force.
  EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), static_cast<int>(getegid()));
  EXPECT_EQ(OwnerOf(P("open/as-account")), kAccount);
  EXPECT_EQ(GroupOf(P("open/as-account")), kOther);
  const int fd = open(P("open/as-root").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(OwnerOf(P("open/as-root")), 0u);

  ActingAs root(Account{});
  EXPECT_FALSE(root.took());
}

// A kernel's file-system ids as the fake calls below keep them, and what
// was asked of them. A stuck id no longer changes; a failing setgroups
// fails from then on.
struct FakeKernel {
  uid_t fsuid = 7;
  gid_t fsgid = 8;
  bool uid_stuck = false;
  bool gid_stuck = false;
  bool setgroups_fails = false;
  std::vector<std::string> calls;
};

FakeKernel kernel;

int FakeSetfsuid(uid_t uid) {
  kernel.calls.push_back("setfsuid " + std::to_string(static_cast<int>(uid)));
  const uid_t was = kernel.fsuid;
  if (uid != static_cast<uid_t>(-1) && !kernel.uid_stuck) kernel.fsuid = uid;
  return static_cast<int>(was);
}

int FakeSetfsgid(gid_t gid) {
  kernel.calls.push_back("setfsgid " + std::to_string(static_cast<int>(gid)));
  const gid_t was = kernel.fsgid;
  if (gid != static_cast<gid_t>(-1) && !kernel.gid_stuck) kernel.fsgid = gid;
  return static_cast<int>(was);
}

int FakeSetgroups(size_t size, const gid_t*) {
  kernel.calls.push_back("setgroups " + std::to_string(size));
  if (kernel.setgroups_fails) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

constexpr IdCalls kFakeCalls = {FakeSetfsuid, FakeSetfsgid, FakeSetgroups};

// Switches to kAccount through the fake calls, makes the restore of
// args[0] fail, and lets the switch end; exits 0 only if the process
// survived that.
LAUNCHER_CHILD(restore_fails) {
  const std::string& which = args.at(0);
  {
    ActingAs as(Account{kAccount, kOther}, kFakeCalls);
    if (!as.took()) return 2;
    kernel.uid_stuck = which == "setfsuid";
    kernel.gid_stuck = which == "setfsgid";
    kernel.setgroups_fails = which == "setgroups";
  }
  return 0;
}

TEST(ActingAsRestoreTest, AFailedRestoreEndsTheProcessAtOnce) {
  const std::string prefix =
      "ERROR: failed to restore the launcher's file-system ids after acting as " +
      UserName(kAccount) + ": ";
  const struct {
    const char* which;
    std::string want;
  } cases[] = {
      {"setfsuid", prefix + "setfsuid: uid 54321 in force, 7 expected\n"},
      {"setfsgid", prefix + "setfsgid: gid 54322 in force, 8 expected\n"},
      {"setgroups", prefix + "setgroups: invalid argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t child = launcher::testing::SpawnChild("restore_fails", {c.which}, -1, -1, err[1]);
    close(err[1]);
    std::string text;
    EXPECT_EQ(fd::ReadAll(err[0], &text), 0);
    close(err[0]);
    const int status = launcher::testing::WaitChild(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(text, c.want);
  }
}

TEST(ActingAsRestoreTest, TheRestoreIsConfirmedByAskingForTheIdsInForce) {
  kernel = FakeKernel{};
  {
    ActingAs as(Account{kAccount, kOther}, kFakeCalls);
    ASSERT_TRUE(as.took());
    EXPECT_EQ(kernel.fsuid, kAccount);
    EXPECT_EQ(kernel.fsgid, kOther);
    kernel.calls.clear();
  }
  EXPECT_EQ(kernel.fsuid, 7u);
  EXPECT_EQ(kernel.fsgid, 8u);
  const std::vector<std::string> restore = {"setfsuid 7", "setfsuid -1", "setfsgid 8",
                                            "setfsgid -1",
                                            "setgroups " + std::to_string(Groups().size())};
  EXPECT_EQ(kernel.calls, restore);
}

// Without the right to the switch (CAP_SETGID, here), nothing takes and
// the partial restore, checked as well, lets the caller go on as itself.
TEST(ActingAsRestoreTest, ASwitchThatDoesNotTakeIsUndoneAndTheCallerGoesOn) {
  kernel = FakeKernel{};
  kernel.gid_stuck = true;
  {
    ActingAs as(Account{kAccount, kOther}, kFakeCalls);
    EXPECT_FALSE(as.took());
    EXPECT_EQ(kernel.fsuid, 7u);
    EXPECT_EQ(kernel.fsgid, 8u);
    kernel.calls.clear();
  }
  // Restored once, not again by the destructor.
  EXPECT_EQ(kernel.calls, std::vector<std::string>());
}

}  // namespace
}  // namespace launcher::directory
