#include "process/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "process/identity.h"

namespace launcher::process {
namespace {

// A server that leads a session of its own, with one member that outlives
// it (of the user named by the argument, if any); the member's pid goes
// to standard output.
LAUNCHER_CHILD(SessionLeader) {
  if (setsid() < 0) return 2;
  const pid_t member = fork();
  if (member < 0) return 3;
  if (member == 0) {
    if (!args.empty()) {
      const uid_t uid = static_cast<uid_t>(std::stoul(args[0]));
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(4);
    }
    for (;;) pause();
  }
  dprintf(1, "%d\n", member);
  for (;;) pause();
}

void LeaveSession(int) { setsid(); }

// Like SessionLeader, but its member leads a session of its own on SIGUSR1.
LAUNCHER_CHILD(SessionLeaderWithLeaver) {
  if (setsid() < 0) return 2;
  const pid_t member = fork();
  if (member < 0) return 3;
  if (member == 0) {
    signal(SIGUSR1, LeaveSession);
    for (;;) pause();
  }
  dprintf(1, "%d\n", member);
  for (;;) pause();
}

LAUNCHER_CHILD(Sleeper) {
  for (;;) pause();
}

int NoPidfds(pid_t) {
  errno = ENOSYS;
  return -1;
}

struct Path {
  const char* name;
  PidfdOpenFunc open;
};
const Path kPaths[] = {{"pidfd", PidfdOpen}, {"no pidfds", NoPidfds}};

bool Gone(pid_t pid) {
  errors::Result<ProcStat> st = ReadProcStat(pid);
  return st.err || st.value.state == 'Z';
}

// A leader and its member, both ended (SIGKILL) when the test is done.
class Spawned {
 public:
  explicit Spawned(const std::vector<std::string>& args, const char* body = "SessionLeader") {
    int fds[2];
    if (pipe(fds) != 0) return;
    leader_ = testing::SpawnChild(body, args, -1, fds[1]);
    close(fds[1]);
    char buf[32] = {};
    const ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
    close(fds[0]);
    if (n > 0) member_ = static_cast<pid_t>(std::stol(buf));
  }
  ~Spawned() {
    EndLeader();
    // The member, if the test left it, by number: it cannot have been
    // reaped by anyone but init, which the test would have seen.
    if (member_ > 0 && !Gone(member_)) kill(member_, SIGKILL);
  }
  pid_t leader() const { return leader_; }
  pid_t member() const { return member_; }
  void EndLeader() {
    if (leader_ <= 0) return;
    kill(leader_, SIGKILL);
    testing::WaitChild(leader_);
    leader_ = -1;
  }

 private:
  pid_t leader_ = -1;
  pid_t member_ = -1;
};

std::optional<Session> SessionOf(pid_t leader, PidfdOpenFunc open) {
  errors::Result<std::optional<ProcessRef>> server = LookUp(leader, std::nullopt);
  EXPECT_TRUE(server.err.ok()) << server.err.Message();
  if (!server.value) return std::nullopt;
  errors::Result<std::optional<Session>> session = Session::Of(*server.value, open);
  EXPECT_TRUE(session.err.ok()) << session.err.Message();
  return std::move(session.value);
}

TEST(SessionTest, WhatOutlivesTheLeaderIsNamedAndKilled) {
  if (!ProcIsOwn()) GTEST_SKIP() << "/proc shows another pid namespace";
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    Spawned s({});
    ASSERT_GT(s.member(), 0);
    std::optional<Session> session = SessionOf(s.leader(), path.open);
    ASSERT_TRUE(session.has_value());
    session->List();
    EXPECT_EQ(SessionMembers(s.leader()), std::vector<pid_t>{s.member()});
    s.EndLeader();
    // The session's number stays taken while its member lives.
    EXPECT_EQ(session->Remaining(), std::vector<pid_t>{s.member()});
    Session::Sweep sweep = session->KillMembers();
    EXPECT_EQ(sweep.killed, std::vector<pid_t>{s.member()});
    EXPECT_EQ(sweep.left, std::vector<pid_t>{});
    EXPECT_EQ(sweep.not_ended, std::vector<pid_t>{});
    EXPECT_TRUE(Gone(s.member()));
    EXPECT_EQ(session->Remaining(), std::vector<pid_t>{});
    // Nothing is left for a second sweep.
    EXPECT_EQ(session->KillMembers().killed, std::vector<pid_t>{});
  }
}

TEST(SessionTest, AMemberThatLeftTheSessionIsLeftAlone) {
  if (!ProcIsOwn()) GTEST_SKIP() << "/proc shows another pid namespace";
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    Spawned s({}, "SessionLeaderWithLeaver");
    ASSERT_GT(s.member(), 0);
    // The handler must be in place before the signal: the member is
    // listed in the session until then.
    errors::Result<ProcStat> st;
    for (int i = 0; i < 1000; ++i) {
      st = ReadProcStat(s.member());
      if (!st.err && st.value.state == 'S') break;
      usleep(1000);
    }
    std::optional<Session> session = SessionOf(s.leader(), path.open);
    ASSERT_TRUE(session.has_value());
    session->List();
    ASSERT_EQ(kill(s.member(), SIGUSR1), 0);
    for (int i = 0; i < 1000; ++i) {
      st = ReadProcStat(s.member());
      if (!st.err && st.value.session == s.member()) break;
      usleep(1000);
    }
    ASSERT_EQ(st.value.session, s.member());
    s.EndLeader();
    EXPECT_EQ(session->Remaining(), std::vector<pid_t>{});
    EXPECT_EQ(session->KillMembers().killed, std::vector<pid_t>{});
    EXPECT_FALSE(Gone(s.member()));
  }
}

TEST(SessionTest, AProcessThatLeadsNoSessionHasNone) {
  const pid_t child = testing::SpawnChild("Sleeper", {});
  EXPECT_FALSE(SessionOf(child, PidfdOpen).has_value());
  kill(child, SIGKILL);
  testing::WaitChild(child);
}

TEST(SessionTest, AsRootOnlyMembersOfTheServersUserAreKilled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to start a member as another user";
  if (!ProcIsOwn()) GTEST_SKIP() << "/proc shows another pid namespace";
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    Spawned s({"65534"});
    ASSERT_GT(s.member(), 0);
    std::optional<Session> session = SessionOf(s.leader(), path.open);
    ASSERT_TRUE(session.has_value());
    s.EndLeader();
    Session::Sweep sweep = session->KillMembers();
    EXPECT_EQ(sweep.killed, std::vector<pid_t>{});
    EXPECT_EQ(sweep.left, std::vector<pid_t>{s.member()});
    EXPECT_FALSE(Gone(s.member()));
  }
}

}  // namespace
}  // namespace launcher::process
