#include "directory/governed.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "directory/utils.h"
#include "temp_dir.h"

namespace launcher::directory {
namespace {

using launcher::testing::OwnerOf;
using launcher::testing::GroupOf;

using errors::Error;
using errors::Result;
using launcher::testing::TempDirTest;

// Two accounts that /etc/passwd does not know (checked in SetUp).
using launcher::testing::kAccount;
using launcher::testing::kOther;
using launcher::testing::RootAccountsTest;



// The tree of a root-owned temporary directory:
//   acct/                  the account's, and below it, the account's unless said
//     sub/  file (root's)  root-dir/ (root's)  other/ (kOther's)
//     link-in -> sub       link-abs -> @/acct/sub   link-up -> ../plain
//     up -> ..
//     root-link -> sub (root's)
//   plain/                 root's
//   to-acct -> acct/sub    root's
class GovernedTest : public RootAccountsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RootAccountsTest::SetUp());
    if (IsSkipped()) return;
    MakeDir("acct", 0755);
    MakeDir("acct/sub", 0755);
    MakeFile("acct/file", 0600);
    MakeDir("acct/root-dir", 0755);
    MakeDir("acct/other", 0755);
    MakeLink("sub", "acct/link-in");
    MakeLink(P("acct/sub"), "acct/link-abs");
    MakeLink("../plain", "acct/link-up");
    MakeLink("..", "acct/up");
    MakeLink("sub", "acct/root-link");
    MakeDir("plain", 0755);
    MakeLink("acct/sub", "to-acct");
    for (const char* path :
         {"acct", "acct/sub", "acct/link-in", "acct/link-abs", "acct/link-up", "acct/up"}) {
      ASSERT_EQ(lchown(P(path).c_str(), kAccount, kAccount), 0) << path;
    }
    ASSERT_EQ(lchown(P("acct/other").c_str(), kOther, kOther), 0);
  }
};

TEST_F(GovernedTest, GovernTable) {
  struct Case {
    const char* path;
    bool follow_last;
    uid_t account;
    const char* existing;  // or the error, with "@" for the temporary directory
    const char* resolved;
  };
  const Case cases[] = {
      {"plain/x", true, 0, "@/plain", "@/plain/x"},
      {"acct/sub/missing/deeper", true, kAccount, "@/acct/sub", "@/acct/sub/missing/deeper"},
      {"acct/link-in/f", true, kAccount, "@/acct/sub", "@/acct/sub/f"},
      {"to-acct/f", true, kAccount, "@/acct/sub", "@/acct/sub/f"},
      {"acct/file", true, kAccount, "@/acct/file", "@/acct/file"},
      {"acct/link-in", false, kAccount, "@/acct/link-in", "@/acct/link-in"},
      {"acct/root-dir/f", true, 0,
       "unsafe path '@/acct/root-dir/f': uid 54321's '@/acct' leads into root's", ""},
      {"acct/other/f", true, 0,
       "unsafe path '@/acct/other/f': uid 54321's '@/acct' leads into uid 54322's", ""},
      {"acct/link-abs/f", true, 0,
       "unsafe path '@/acct/link-abs/f': uid 54321's '@/acct/link-abs' leads into root's", ""},
      {"acct/link-up/f", true, 0,
       "unsafe path '@/acct/link-up/f': uid 54321's '@/acct/link-up' leads into root's", ""},
      {"acct/root-link/f", true, 0,
       "unsafe path '@/acct/root-link/f': uid 54321's '@/acct' leads into root's", ""},
      // Up into root's directory, and nothing below it to judge.
      {"acct/up/f", true, 0, "unsafe path '@/acct/up/f': uid 54321's '@/acct/up' leads into root's",
       ""},
      {"acct/sub/../../f", true, 0,
       "unsafe path '@/acct/sub/../../f': uid 54321's '@/acct' leads into root's", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Governed> got = Govern(P(c.path), c.follow_last);
    if (*c.resolved == '\0') {
      EXPECT_EQ(got.err.Message(), Sub(c.existing));
      continue;
    }
    ASSERT_TRUE(got.err.ok()) << got.err.Message();
    EXPECT_EQ(got.value.account.uid, c.account);
    EXPECT_EQ(got.value.existing, Sub(c.existing));
    EXPECT_EQ(got.value.resolved, Sub(c.resolved));
  }
}

TEST_F(GovernedTest, OpenGovernedCreatesAndHealsAsTheAccount) {
  // Made by the account.
  Result<int> made = OpenGoverned(P("acct/sub/new"), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_TRUE(made.err.ok()) << made.err.Message();
  close(made.value);
  EXPECT_EQ(OwnerOf(P("acct/sub/new")), kAccount);

  // A root-owned file with one link is given to the account.
  Result<int> healed = OpenGoverned(P("acct/file"), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_TRUE(healed.err.ok()) << healed.err.Message();
  close(healed.value);
  EXPECT_EQ(OwnerOf(P("acct/file")), kAccount);

  // One with a second name elsewhere is not, and the account may not open it.
  MakeFile("plain/shared", 0600);
  ASSERT_EQ(link(P("plain/shared").c_str(), P("acct/sub/shared").c_str()), 0);
  Result<int> shared = OpenGoverned(P("acct/sub/shared"), O_RDWR | O_CLOEXEC, 0600);
  EXPECT_EQ(shared.err.Message(), "open " + P("acct/sub/shared") + ": permission denied");
  EXPECT_EQ(OwnerOf(P("plain/shared")), 0u);

  // Root's own tree is root's.
  Result<int> root = OpenGoverned(P("plain/new"), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_TRUE(root.err.ok());
  close(root.value);
  EXPECT_EQ(OwnerOf(P("plain/new")), 0u);

  // An unsafe path opens nothing.
  Result<int> unsafe = OpenGoverned(P("acct/root-dir/new"), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_EQ(unsafe.err.Message(),
            Sub("unsafe path '@/acct/root-dir/new': uid 54321's '@/acct' leads into root's"));
  EXPECT_FALSE(Present("acct/root-dir/new"));
}

TEST_F(GovernedTest, DirectoriesAndLinksAreTheAccounts) {
  ASSERT_TRUE(MakeDirs(P("acct/sub/a/b")).ok());
  EXPECT_EQ(OwnerOf(P("acct/sub/a")), kAccount);
  EXPECT_EQ(OwnerOf(P("acct/sub/a/b")), kAccount);
  ASSERT_TRUE(CreateSymlink(P("plain"), P("acct/sub/to-plain")).ok());
  EXPECT_EQ(OwnerOf(P("acct/sub/to-plain")), kAccount);
  // An old link of root's is replaced by one of the account's.
  MakeLink(P("plain"), "acct/sub/old");
  ASSERT_TRUE(CreateSymlink(P("plain"), P("acct/sub/old")).ok());
  EXPECT_EQ(OwnerOf(P("acct/sub/old")), kAccount);
  ASSERT_TRUE(MakeDirs(P("plain/a/b")).ok());
  EXPECT_EQ(OwnerOf(P("plain/a/b")), 0u);
}

// The ACL that lets kAccount write a directory of mode 0775 (its mask
// shows as the group bits), in the kernel's xattr form.
std::string AccountMayWriteAcl() {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const uint32_t version = 2;
  const Entry entries[] = {
      {0x01, 7, static_cast<uint32_t>(-1)},  // the owner
      {0x02, 7, kAccount},                   // a named user
      {0x04, 5, static_cast<uint32_t>(-1)},  // the owning group
      {0x10, 7, static_cast<uint32_t>(-1)},  // the mask
      {0x20, 5, static_cast<uint32_t>(-1)},  // others
  };
  std::string out(reinterpret_cast<const char*>(&version), sizeof version);
  out.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return out;
}

TEST_F(GovernedTest, WhatRootReadsMustBeRootsAlone) {
  MakeFile("plain/f", 0644);
  MakeFile("plain/group-writable", 0664);
  MakeLink("f", "plain/acct-link");
  ASSERT_EQ(lchown(P("plain/acct-link").c_str(), kAccount, kAccount), 0);
  MakeLink("f", "plain/root-link");
  MakeLink("loop", "plain/loop");
  MakeDir("g0", 0775);  // group 0 may write it
  MakeFile("g0/f", 0644);
  MakeDir("gacct", 0775);
  ASSERT_EQ(chown(P("gacct").c_str(), 0, kAccount), 0);
  MakeFile("gacct/f", 0644);
  MakeDir("others", 0757);
  MakeFile("others/f", 0644);
  MakeDir("sticky", 01777);
  MakeFile("sticky/f", 0644);
  MakeFile("sticky/theirs", 0644);
  ASSERT_EQ(chown(P("sticky/theirs").c_str(), kAccount, kAccount), 0);
  MakeFile("acct/sub/f", 0644);
  const struct Case {
    const char* path;
    const char* want;  // the resolved path, or the error; "@" for the temporary directory
  } cases[] = {
      {"plain/f", "@/plain/f"},
      {"plain/root-link", "@/plain/f"},
      {"to-acct/../../plain/f",
       "unsafe configuration '@/to-acct/../../plain/f': '@/acct' belongs to uid 54321"},
      {"plain/acct-link",
       "unsafe configuration '@/plain/acct-link': '@/plain/acct-link' belongs to uid 54321"},
      {"acct/file", "unsafe configuration '@/acct/file': '@/acct' belongs to uid 54321"},
      {"to-acct/f", "unsafe configuration '@/to-acct/f': '@/acct' belongs to uid 54321"},
      {"plain/group-writable", "unsafe configuration '@/plain/group-writable': "
                               "'@/plain/group-writable' may be written by its group or others"},
      {"g0/f", "@/g0/f"},
      {"gacct/f",
       "unsafe configuration '@/gacct/f': '@/gacct' may be written by its group or others"},
      {"others/f",
       "unsafe configuration '@/others/f': '@/others' may be written by its group or others"},
      {"sticky/f", "@/sticky/f"},
      {"sticky/theirs",
       "unsafe configuration '@/sticky/theirs': '@/sticky/theirs' belongs to uid 54321"},
      // What does not exist is missing, wherever it would lie.
      {"acct/missing", "open @/acct/missing: no such file or directory"},
      {"plain/f/below", "open @/plain/f/below: not a directory"},
      {"plain/loop", "open @/plain/loop: too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<RootOnlyPath> got = WalkRootOnly(P(c.path));
    if (c.want[0] != '@') {
      EXPECT_EQ(got.err.Message(), Sub(c.want));
      continue;
    }
    ASSERT_TRUE(got.err.ok()) << got.err.Message();
    EXPECT_EQ(got.value.resolved, Sub(c.want));
    EXPECT_FALSE(got.value.descriptor_link);
  }

  // An access ACL may let anyone write where only group 0 seems to.
  const std::string acl = AccountMayWriteAcl();
  if (setxattr(P("g0").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0) {
    EXPECT_EQ(WalkRootOnly(P("g0/f")).err.Message(),
              Sub("unsafe configuration '@/g0/f': '@/g0' may be written by its group or others"));
  } else {
    ADD_FAILURE() << "no ACL on " << P("g0") << ": " << std::strerror(errno);
  }
}

TEST_F(GovernedTest, ADescriptorLinkEndsTheWalk) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string fd = std::to_string(fds[0]);
  Result<RootOnlyPath> got = WalkRootOnly("/dev/fd/" + fd);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(got.err.ok()) << got.err.Message();
  EXPECT_EQ(got.value.resolved, "/proc/" + std::to_string(getpid()) + "/fd/" + fd);
  EXPECT_TRUE(got.value.descriptor_link);
}

// Without CAP_SETUID and CAP_SETGID the ids cannot be switched: what is
// made is made on the parent's descriptor and handed to the account by
// descriptor. Prints what differs from the expectation; exits 0 when
// nothing does.
LAUNCHER_CHILD(governed_without_setuid) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return 2;
  const unsigned drop = (1u << CAP_SETUID) | (1u << CAP_SETGID);
  data[0].effective &= ~drop;
  data[0].permitted &= ~drop;
  if (syscall(SYS_capset, &header, data) != 0) return 2;
  const std::string root = args.at(0);
  int failures = 0;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "%s\n", what.c_str());
      ++failures;
    }
  };
  ActingAs as(Account{kAccount, kAccount});
  expect(!as.took(), "the switch took");
  expect(getgroups(0, nullptr) >= 0, "groups lost");

  Result<int> made = OpenGoverned(root + "/acct/sub/new", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  expect(made.err.ok(), "open: " + made.err.Message());
  if (made.err.ok()) close(made.value);
  expect(OwnerOf(root + "/acct/sub/new") == kAccount, "new file not the account's");
  expect(GroupOf(root + "/acct/sub/new") == kAccount, "new file not the account's group");

  Result<int> healed = OpenGoverned(root + "/acct/file", O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  expect(healed.err.ok(), "heal: " + healed.err.Message());
  if (healed.err.ok()) close(healed.value);
  expect(OwnerOf(root + "/acct/file") == kAccount, "root's file not healed");

  expect(MakeDirs(root + "/acct/sub/a/b").ok(), "mkdir");
  expect(OwnerOf(root + "/acct/sub/a/b") == kAccount, "new directory not the account's");
  Error link = CreateSymlink(root + "/plain", root + "/acct/sub/to-plain");
  expect(link.ok(), "symlink: " + link.Message());
  expect(OwnerOf(root + "/acct/sub/to-plain") == kAccount, "new link not the account's");

  // A file of another user's there is neither opened nor given away.
  const int fd = open((root + "/acct/sub/others").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    expect(fchown(fd, kOther, kOther) == 0, "fchown");
    close(fd);
  }
  Result<int> others = OpenGoverned(root + "/acct/sub/others", O_RDWR | O_CLOEXEC, 0600);
  expect(others.err.Message() ==
             "cannot act as the owner of '" + root + "/acct/sub/others': operation not permitted",
         "others: " + others.err.Message());
  expect(OwnerOf(root + "/acct/sub/others") == kOther, "another's file given away");
  return failures == 0 ? 0 : 1;
}

TEST_F(GovernedTest, WithoutSetuidTheAccountGetsWhatIsMadeByDescriptor) {
  const pid_t child = launcher::testing::SpawnChild("governed_without_setuid", {root()});
  const int status = launcher::testing::WaitChild(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace launcher::directory
