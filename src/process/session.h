// The session that a server leads, and what of it outlives the server.
//
// A server started by start leads a session of its own (its copy called
// setsid), and whatever it starts stays in that session unless it leaves
// on purpose: Jetty's --exec runs the real server as a child JVM there. The
// session's id is the server's number, and that number cannot pass to
// another process while any member of the session lives, so a process
// that /proc shows in the session while a member lives is one of its own.
//
// A member is signalled only through what pins it: a pidfd opened before
// its /proc/PID/stat is read again and still shows the session and the
// start time first read; without pidfds, by number right after that read.
// A member has ended once its pidfd polls readable, or, without one, once
// /proc shows it a zombie with no thread left; ended members are neither
// signalled, waited for nor named.
#ifndef LAUNCHER_PROCESS_SESSION_H_
#define LAUNCHER_PROCESS_SESSION_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "errors/error.h"
#include "process/process_ref.h"

namespace launcher::process {

// How long a process signalled with SIGKILL, the server or a member of its
// session, may take to end before the launcher gives up on it.
inline constexpr int kEndAfterKillMs = 10000;

// The numbers of the processes that /proc shows in the session that
// `leader` leads, ascending, without `leader` itself and this process. For
// reading only: nothing pins them.
std::vector<pid_t> SessionMembers(pid_t leader);

// The session of one server, listed while the server runs.
class Session {
 public:
  // The session that `server` leads, told while it runs. nullopt when
  // /proc is not of this process's pid namespace, when the server leads no
  // session of its own (a run from a shell) or has ended. As root, only
  // members whose real user is the server's will be signalled; the error
  // is the failed look-up of the server's real user. The members' pidfds
  // are opened through `open_pidfd`.
  static errors::Result<std::optional<Session>> Of(const ProcessRef& server,
                                                   PidfdOpenFunc open_pidfd = PidfdOpen);

  pid_t leader() const { return leader_; }

  // Lists the members now, each pinned by a pidfd: called while the server
  // still runs, before it is sent SIGKILL. Remaining and KillMembers list
  // again and keep what this found.
  void List() { Discover(); }

  // For a server that has ended: the members still there, ascending.
  std::vector<pid_t> Remaining();

  // What KillMembers did, each list ascending.
  struct Sweep {
    std::vector<pid_t> killed;     // signalled and ended
    std::vector<pid_t> left;       // may not be signalled (EPERM, another
                                   // real user), still there
    std::vector<pid_t> not_ended;  // signalled, still there after the bound
  };
  // For a server that has ended: sends SIGKILL to every member still
  // there, from the first listing or a new one, and waits for their end,
  // sweeping again until a sweep finds none to signal. Members still there
  // kEndAfterKillMs after the first SIGKILL end the sweep in `not_ended`.
  Sweep KillMembers();

 private:
  struct Member {
    ProcessRef ref;
    uint64_t start_time;
  };

  Session(pid_t leader, std::optional<uid_t> only_uid, PidfdOpenFunc open_pidfd)
      : leader_(leader), only_uid_(only_uid), open_pidfd_(open_pidfd) {}
  // Adds the processes that /proc shows in the session now, each with a
  // pidfd opened before it is looked at again.
  void Discover();
  // Whether `member` has not ended and /proc, read after its pidfd pinned
  // it, still shows it in the session with the start time first read.
  bool StillMember(const Member& member) const;

  pid_t leader_;
  std::optional<uid_t> only_uid_;
  PidfdOpenFunc open_pidfd_;
  std::map<pid_t, Member> members_;
};

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_SESSION_H_
