#include "process/identity.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace launcher::process {
namespace {

TEST(IdentityTest, FormatAndParse) {
  Identity id;
  id.pid = 4242;
  id.boot_id = "0e4c9c1a-8d2b-4bb5-9b8a-1f2e3d4c5b6a";
  id.start_time = 123456;
  id.time_ns = "4026531834";
  id.kind = BootIdKind::kProcfs;
  const std::string text = id.Format();
  EXPECT_EQ(text, "4242 0e4c9c1a-8d2b-4bb5-9b8a-1f2e3d4c5b6a 123456 4026531834 procfs\n");
  std::optional<Identity> back = Identity::Parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Format(), text);
  EXPECT_EQ(Identity::Parse("1 ab-cd 0 - other\n")->kind, BootIdKind::kOther);
  // What earlier launchers wrote: four fields, a boot id of unknown source.
  std::optional<Identity> old = Identity::Parse("1 ab-cd 0 -\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->kind, BootIdKind::kUnknown);
  EXPECT_EQ(old->Format(), "1 ab-cd 0 -\n");

  // Anything else is no identity at all, so the pid alone decides, as
  // without one.
  for (const char* bad :
       {"", "\n", "4242 ab 1 2", "4242 ab 1 2\n\n", "4242 ab 1\n", "4242 ab 1 2 3\n",
        "4242 ab 1 2 procfs other\n", "4242 ab 1 2 Procfs\n", "4242 ab 1 2 procfs \n",
        "0 ab 1 2\n", "-1 ab 1 2\n", "x ab 1 2\n", "4242 AB 1 2\n", "4242 ab -1 2\n",
        "4242 ab 1 x\n", "4242  ab 1 2\n", "4242 ab 1 2 \n", "99999999999999999999 ab 1 2\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Identity::Parse(bad).has_value());
  }
}

TEST(IdentityTest, OfThisProcess) {
  ASSERT_TRUE(ProcIsOwn());
  std::optional<Identity> id = IdentityOf(getpid());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->pid, getpid());
  EXPECT_EQ(id->boot_id.size(), 36u);
  EXPECT_EQ(id->boot_id, BootId());
  EXPECT_EQ(id->time_ns, TimeNamespace());
  // The namespace's inode, as a stat through the link gives it (and as
  // identities written before were recorded).
  struct stat st;
  if (stat("/proc/self/ns/time", &st) == 0) {
    EXPECT_EQ(TimeNamespace(), std::to_string(st.st_ino));
  } else {
    EXPECT_EQ(TimeNamespace(), "-");
  }
  EXPECT_NE(id->kind, BootIdKind::kUnknown);
  // The start time does not change while the process runs.
  EXPECT_EQ(IdentityOf(getpid())->start_time, id->start_time);
}

TEST(ProcStatTest, NamesWithParenthesesAndBlanks) {
  // The command name ends at the last ')': a name holding ") " must not
  // shift the fields that follow it.
  char saved[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, saved), 0);
  errors::Result<ProcStat> before = ReadProcStat(getpid());
  ASSERT_TRUE(before.err.ok()) << before.err.Message();
  ASSERT_EQ(prctl(PR_SET_NAME, "x) 1 2 3 (y) Z"), 0);
  errors::Result<ProcStat> st = ReadProcStat(getpid());
  ASSERT_EQ(prctl(PR_SET_NAME, saved), 0);
  ASSERT_TRUE(st.err.ok()) << st.err.Message();
  EXPECT_EQ(st.value.state, 'R');
  EXPECT_EQ(st.value.start_time, before.value.start_time);
}

}  // namespace
}  // namespace launcher::process
