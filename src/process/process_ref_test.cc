#include "process/process_ref.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "child_process.h"

namespace launcher::process {
namespace {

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
  // Ends the main thread alone; returning from here would end the whole process and take the
  // second thread with it.
  pthread_exit(nullptr);
}

// Kernels without pidfds, and one whose lookup fails outright.
int NoPidfds(pid_t) {
  errno = ENOSYS;
  return -1;
}
int TooManyFiles(pid_t) {
  errno = EMFILE;
  return -1;
}
// What older container engines' seccomp profiles answer for system calls
// they do not know.
int PidfdOpenRefused(pid_t) {
  errno = EPERM;
  return -1;
}
// A signal 0 to a process of another user.
int SignalRefused(pid_t, int) {
  errno = EPERM;
  return -1;
}

struct Path {
  const char* name;
  PidfdOpenFunc open;
};
const Path kPaths[] = {{"pidfd", PidfdOpen}, {"no pidfds", NoPidfds}};

char StateOf(pid_t pid) {
  errors::Result<ProcStat> st = ReadProcStat(pid);
  // The '?' stands for an unreadable stat, so a process that is gone never matches an awaited
  // state.
  return st.err ? '?' : st.value.state;
}

void WaitForState(pid_t pid, char state) {
  // Gives the state about 10 seconds to appear: 1000 tries, 10 ms apart.
  for (int i = 0; i < 1000 && StateOf(pid) != state; ++i) usleep(10 * 1000);
  ASSERT_EQ(StateOf(pid), state);
}

bool Runs(pid_t pid, const std::optional<Identity>& recorded, PidfdOpenFunc open) {
  errors::Result<std::optional<ProcessRef>> found = LookUp(pid, recorded, Caller::kOwner, {open});
  EXPECT_TRUE(found.err.ok()) << found.err.Message();
  return found.value.has_value();
}

TEST(LookUpTest, RunningZombieHalfEndedAndReaped) {
  const pid_t running = testing::SpawnChild("SleepForever", {});
  const pid_t half = testing::SpawnChild("MainThreadExits", {});
  const pid_t zombie = testing::SpawnChild("SleepForever", {});
  ASSERT_EQ(kill(zombie, SIGKILL), 0);
  // SIGKILL takes effect asynchronously, so the loop below must not start before both states show.
  WaitForState(zombie, 'Z');
  WaitForState(half, 'Z');
  // Signal 0 alone takes the zombie for a running process.
  EXPECT_EQ(kill(zombie, 0), 0);

  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    EXPECT_TRUE(Runs(running, std::nullopt, path.open));
    EXPECT_TRUE(Runs(half, std::nullopt, path.open));
    EXPECT_FALSE(Runs(zombie, std::nullopt, path.open));
  }
  for (pid_t pid : {running, half}) kill(pid, SIGKILL);
  for (pid_t pid : {running, half, zombie}) testing::WaitChild(pid);
  // Now reaped, the number names no process, so both paths end at ESRCH instead of at the zombie
  // checks.
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    EXPECT_FALSE(Runs(zombie, std::nullopt, path.open));
  }
}

// Written by the new thread and polled by the test; 0 means that the thread has not reported yet.
std::atomic<pid_t> thread_id{0};
void* RecordThreadId(void*) {
  thread_id = static_cast<pid_t>(syscall(SYS_gettid));
  pause();
  return nullptr;
}

TEST(LookUpTest, AThreadIsNoProcess) {
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RecordThreadId, nullptr), 0);
  while (thread_id == 0) usleep(1000);
  // Signal 0 reaches a thread by its id, but the launcher records only
  // thread-group leaders.
  EXPECT_EQ(kill(thread_id, 0), 0);
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    EXPECT_FALSE(Runs(thread_id, std::nullopt, path.open));
    EXPECT_TRUE(Runs(getpid(), std::nullopt, path.open));
  }
  // pause() is a cancellation point, so the blocked thread ends and the join returns.
  pthread_cancel(thread);
  pthread_join(thread, nullptr);
}

TEST(LookUpTest, TheRecordedIdentityDecides) {
  const pid_t child = testing::SpawnChild("SleepForever", {});
  std::optional<Identity> own = IdentityOf(child);
  ASSERT_TRUE(own.has_value());
  // Picks a kind that differs from the child's own, whichever that is, so that Compare skips the
  // boot id.
  const BootIdKind other_kind =
      own->kind == BootIdKind::kProcfs ? BootIdKind::kOther : BootIdKind::kProcfs;
  const std::string other_boot = "00000000-0000-4000-8000-000000000000";
  // Copies the true identity before changing it, so each case differs only in the fields its
  // lambda touches.
  auto with = [&](auto change) {
    Identity id = *own;
    change(id);
    return std::optional<Identity>(id);
  };
  struct Case {
    const char* name;
    std::optional<Identity> recorded;
    bool runs;
  } cases[] = {
      {"matching", own, true},
      // A successor under the same number started at another time.
      {"another start time", with([](Identity& id) { ++id.start_time; }), false},
      {"another pid's", with([](Identity& id) { ++id.pid; }), true},
      {"another time namespace", with([](Identity& id) {
         // The altered start time would mean another process if it were compared; the differing
         // namespace prevents that, and signal 0 decides.
         id.time_ns += "1";
         ++id.start_time;
       }),
       true},
      {"another boot, same kind of source", with([&](Identity& id) { id.boot_id = other_boot; }),
       false},
      {"another boot id, another kind of source", with([&](Identity& id) {
         id.boot_id = other_boot;
         id.kind = other_kind;
       }),
       true},
      {"another boot id, recorded without its kind", with([&](Identity& id) {
         id.boot_id = other_boot;
         id.kind = BootIdKind::kUnknown;
       }),
       true},
      {"another boot and another start time, another kind",
       with([&](Identity& id) {
         // The boot id is ignored here, but the start time is compared first and is enough to
         // reject the process.
         id.boot_id = other_boot;
         id.kind = other_kind;
         ++id.start_time;
       }),
       false},
  };
  for (const Path& path : kPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + c.name);
      EXPECT_EQ(Runs(child, c.recorded, path.open), c.runs);
    }
  }
  kill(child, SIGKILL);
  testing::WaitChild(child);
}

TEST(LookUpTest, AFailedLookupIsAnError) {
  errors::Result<std::optional<ProcessRef>> found =
      LookUp(getpid(), std::nullopt, Caller::kOwner, {TooManyFiles});
  EXPECT_EQ(found.err.Message(), "failed to look up pid " + std::to_string(getpid()) +
                                     ": pidfd_open: too many open files");
  EXPECT_FALSE(found.value.has_value());
}

// Ends and reaps a child on every way out of a test.
struct Ended {
  pid_t pid;
  ~Ended() {
    kill(pid, SIGKILL);
    testing::WaitChild(pid);
  }
};

// A pidfd_open refused with EPERM says nothing of the process: the lookup
// goes on without pidfds and finds it running.
TEST(LookUpTest, APidfdOpenRefusedTakesThePathWithoutPidfds) {
  const pid_t child = testing::SpawnChild("SleepForever", {});
  Ended ended{child};
  for (const std::optional<Identity>& recorded : {std::optional<Identity>(), IdentityOf(child)}) {
    SCOPED_TRACE(recorded ? "with its identity" : "without an identity");
    errors::Result<std::optional<ProcessRef>> found =
        LookUp(child, recorded, Caller::kOwner, {PidfdOpenRefused});
    ASSERT_TRUE(found.err.ok()) << found.err.Message();
    ASSERT_TRUE(found.value.has_value()) << "a running process taken for an ended one";
    EXPECT_FALSE(found.value->has_pidfd());
  }
}

// Without pidfds and without an identity, a process that signal 0 may not
// reach is not the owner's server (the owner could signal that one); for
// anyone else it cannot be told either way. A matching identity decides
// for both.
TEST(LookUpTest, WithoutPidfdsAProcessThatMayNotBeSignalled) {
  const pid_t child = testing::SpawnChild("SleepForever", {});
  Ended ended{child};
  const std::string cannot_tell = "cannot tell whether pid " + std::to_string(child) +
                                  " is the server: no identity recorded and no permission to "
                                  "signal it";
  std::optional<Identity> own = IdentityOf(child);
  ASSERT_TRUE(own.has_value());
  std::optional<Identity> others = own;
  ++others->pid;  // recorded for another number: no evidence for this one
  struct Case {
    const char* name;
    std::optional<Identity> recorded;
    Caller caller;
    bool runs;
    std::string error;
  } cases[] = {
      {"the owner, no identity", std::nullopt, Caller::kOwner, false, ""},
      {"the owner, another pid's identity", others, Caller::kOwner, false, ""},
      {"the owner, its identity", own, Caller::kOwner, true, ""},
      {"another caller, no identity", std::nullopt, Caller::kOther, false, cannot_tell},
      {"another caller, another pid's identity", others, Caller::kOther, false, cannot_tell},
      {"another caller, its identity", own, Caller::kOther, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<std::optional<ProcessRef>> found =
        LookUp(child, c.recorded, c.caller, {NoPidfds, SignalRefused});
    EXPECT_EQ(found.err.Message(), c.error);
    EXPECT_EQ(found.value.has_value(), c.runs);
  }
}

TEST(ProcessRefTest, SignalAndWaitForTheEnd) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    const pid_t child = testing::SpawnChild("SleepForever", {});
    errors::Result<std::optional<ProcessRef>> found =
        LookUp(child, IdentityOf(child), Caller::kOwner, {path.open});
    ASSERT_TRUE(found.err.ok() && found.value.has_value());
    ProcessRef& ref = *found.value;
    EXPECT_EQ(ref.has_pidfd(), path.open == PidfdOpen);
    ASSERT_TRUE(ref.Signal(SIGTERM).ok());
    // Without a pidfd the wait ends when the zombie shows; the parent
    // reaps it meanwhile or after.
    ASSERT_TRUE(ref.WaitEnded().ok());
    const int status = testing::WaitChild(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Ended: a further signal finds nothing to do, and does nothing.
    EXPECT_TRUE(ref.Signal(SIGKILL).ok());
  }
}

TEST(ProcessRefTest, WithoutAPidfdASuccessorIsNeverSignalled) {
  // A reference whose start time is not that of the process now holding
  // the number: the number has passed on since the lookup.
  const pid_t child = testing::SpawnChild("SleepForever", {});
  std::optional<Identity> id = IdentityOf(child);
  ASSERT_TRUE(id.has_value());
  // With a child started at tick 5000, this reference holds 5001: stillThere() sees the mismatch,
  // so Signal returns before kill(2) and WaitEnded does not sleep.
  ProcessRef stale(child, -1, id->start_time + 1);
  EXPECT_TRUE(stale.Signal(SIGTERM).ok());
  EXPECT_TRUE(stale.WaitEnded().ok());  // its process has gone
  // The successor was left alone.
  int status;
  // With WNOHANG, 0 means that the child exists and has not changed state; a delivered SIGTERM
  // would give its pid.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
  kill(child, SIGKILL);
  testing::WaitChild(child);
}

TEST(ProcessRefTest, TheRealUserOfARunningAndOfAnEndedProcess) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    const pid_t child = testing::SpawnChild("SleepForever", {});
    errors::Result<std::optional<ProcessRef>> found =
        LookUp(child, IdentityOf(child), Caller::kOwner, {path.open});
    ASSERT_TRUE(found.err.ok() && found.value.has_value());
    errors::Result<std::optional<uid_t>> uid = found.value->RealUid();
    ASSERT_TRUE(uid.err.ok()) << uid.err.Message();
    EXPECT_EQ(uid.value, std::optional<uid_t>(getuid()));
    kill(child, SIGKILL);
    testing::WaitChild(child);
    // Gone (and reaped): nothing there to have a user.
    uid = found.value->RealUid();
    ASSERT_TRUE(uid.err.ok()) << uid.err.Message();
    EXPECT_EQ(uid.value, std::nullopt);
  }
}

}  // namespace
}  // namespace launcher::process
