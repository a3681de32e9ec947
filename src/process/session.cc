#include "process/session.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

#include "directory/account.h"
#include "process/exit_watch.h"
#include "process/identity.h"
#include "text/strings.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// Calls `visit(pid, stat)` for every process that /proc lists in the
// session `leader`, but `leader` itself and this process. Processes that
// end while the listing reads them are left out.
template <typename Visit>
void ForEachInSession(pid_t leader, Visit visit) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return;
  const pid_t self = getpid();
  while (struct dirent* entry = readdir(dir)) {
    pid_t pid = 0;
    if (!text::ParseDecimal(std::string_view(entry->d_name), &pid) || pid <= 0) continue;
    if (pid == leader || pid == self) continue;
    Result<ProcStat> st = ReadProcStat(pid);
    if (st.err || st.value.session != leader) continue;
    visit(pid, st.value);
  }
  closedir(dir);
}

std::vector<pid_t> Sorted(const std::set<pid_t>& pids) { return {pids.begin(), pids.end()}; }

}  // namespace

std::vector<pid_t> SessionMembers(pid_t leader) {
  std::set<pid_t> pids;
  ForEachInSession(leader, [&](pid_t pid, const ProcStat&) { pids.insert(pid); });
  return Sorted(pids);
}

Result<std::optional<Session>> Session::Of(const ProcessRef& server, PidfdOpenFunc open_pidfd) {
  // Another namespace's /proc speaks of other processes under these numbers.
  if (!ProcIsOwn()) return std::optional<Session>();
  Result<ProcStat> st = ReadProcStat(server.pid());
  // While the server has not ended, what /proc said was about it.
  Result<bool> ended = server.HasEnded();
  if (ended.err) return ended.err;
  if (ended.value || st.err || st.value.session != server.pid()) return std::optional<Session>();
  std::optional<uid_t> only_uid;
  if (directory::RunsAsRoot()) {
    // Root may signal anything: it signals no more of the session than
    // the server's own user could.
    Result<std::optional<uid_t>> uid = server.RealUid();
    if (uid.err) return uid.err;
    if (!uid.value) return std::optional<Session>();
    only_uid = *uid.value;
  }
  return std::optional<Session>(Session(server.pid(), only_uid, open_pidfd));
}

void Session::Discover() {
  ForEachInSession(leader_, [&](pid_t pid, const ProcStat& st) {
    auto known = members_.find(pid);
    if (known != members_.end() && known->second.start_time == st.start_time) return;
    if (st.state == 'Z' && ZombieEnded(pid)) return;
    const int pidfd = open_pidfd_(pid);
    // Without pidfds the number and the start time stand for the process;
    // any other failure means that it has ended.
    if (pidfd < 0 && errno != ENOSYS && errno != EPERM) return;
    members_.insert_or_assign(pid, Member{ProcessRef(pid, pidfd, st.start_time), st.start_time});
  });
}

bool Session::StillMember(const Member& member) const {
  Result<ProcStat> st = ReadProcStat(member.ref.pid());
  if (st.err || st.value.session != leader_ || st.value.start_time != member.start_time) {
    return false;
  }
  // Read before this check, while the process had not ended: about it.
  Result<bool> ended = member.ref.HasEnded();
  return !ended.err && !ended.value;
}

std::vector<pid_t> Session::Remaining() {
  Discover();
  std::set<pid_t> there;
  for (const auto& [pid, member] : members_) {
    if (StillMember(member)) there.insert(pid);
  }
  return Sorted(there);
}

Session::Sweep Session::KillMembers() {
  std::set<pid_t> killed, left, not_ended;
  std::optional<Deadline> bound;
  for (;;) {
    Discover();
    std::vector<const Member*> signalled;
    for (auto it = members_.begin(); it != members_.end();) {
      const Member& member = it->second;
      const pid_t pid = it->first;
      if (!StillMember(member)) {
        it = members_.erase(it);
        continue;
      }
      ++it;
      if (left.count(pid) != 0) continue;
      if (only_uid_) {
        Result<std::optional<uid_t>> uid = member.ref.RealUid();
        if (!uid.err && !uid.value) continue;  // ended meanwhile
        if (uid.err || *uid.value != *only_uid_) {
          left.insert(pid);
          continue;
        }
      }
      if (member.ref.Signal(SIGKILL)) {
        left.insert(pid);
        continue;
      }
      if (!bound) bound = Deadline::After(MonotonicNs(), kEndAfterKillMs);
      killed.insert(pid);
      signalled.push_back(&member);
    }
    if (signalled.empty()) break;
    for (const Member* member : signalled) {
      Result<bool> ended = member->ref.WaitEnded(*bound);
      if (ended.err || !ended.value) not_ended.insert(member->ref.pid());
    }
    if (!not_ended.empty()) break;
  }
  Sweep sweep;
  for (pid_t pid : killed) {
    if (not_ended.count(pid) == 0) sweep.killed.push_back(pid);
  }
  for (pid_t pid : left) {
    auto it = members_.find(pid);
    if (it != members_.end() && StillMember(it->second)) sweep.left.push_back(pid);
  }
  sweep.not_ended = Sorted(not_ended);
  return sweep;
}

}  // namespace launcher::process
