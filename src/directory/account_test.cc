#include "directory/account.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace launcher::directory {
namespace {

using launcher::testing::TempDirTest;

// Two accounts that /etc/passwd does not know (checked where it matters).
constexpr uid_t kAccount = 54321;
constexpr uid_t kOther = 54322;

uid_t OwnerOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

gid_t GroupOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return static_cast<gid_t>(-1);
  return st.st_gid;
}

std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  if (getgroups(static_cast<int>(groups.size()), groups.data()) < 0) groups.clear();
  return groups;
}

// The switch on the real kernel, as root.
class AccountTest : public TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    if (!RunsAsRoot()) GTEST_SKIP() << "needs root (gives files to other users)";
    if (UserName(kAccount) != "uid 54321" || UserName(kOther) != "uid 54322") {
      GTEST_SKIP() << "/etc/passwd knows uid 54321 or 54322";
    }
    // The accounts must reach their directories.
    ASSERT_EQ(chmod(root().c_str(), 0755), 0);
  }
};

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
  EXPECT_EQ(OwnerOf(P("open/as-account")), kAccount);
  EXPECT_EQ(GroupOf(P("open/as-account")), kOther);
  const int fd = open(P("open/as-root").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(OwnerOf(P("open/as-root")), 0u);

  ActingAs root(Account{});
  EXPECT_FALSE(root.took());
}

}  // namespace
}  // namespace launcher::directory
