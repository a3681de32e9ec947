// One reference to one process: the single place that decides whether the
// process a pid file records still runs, and that signals and waits for it.
//
// The lookup opens a pidfd on the number first and only then compares what
// /proc says with the recorded identity: while the pidfd's process has not
// exited its number is not free, so /proc then speaks of that very process.
// Signals and the wait go through the same pidfd, so a number that passes
// to another process meanwhile is never signalled. Without pidfds (an old
// kernel, a seccomp profile that predates them) signal 0 and the start time
// read after it take their place.
#ifndef LAUNCHER_PROCESS_PROCESS_REF_H_
#define LAUNCHER_PROCESS_PROCESS_REF_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "errors/error.h"
#include "fd/fd.h"
#include "process/exit_watch.h"
#include "process/identity.h"

namespace launcher::process {

// A running process, as LookUp found it. Owns its pidfd, if any.
class ProcessRef {
 public:
  ProcessRef() = default;
  // Takes `pidfd` (-1 for none); `start_time` is what /proc said of the
  // process when it was found, if anything.
  ProcessRef(pid_t pid, int pidfd, std::optional<uint64_t> start_time)
      : watch_(ExitWatch::Process(pid, fd::UniqueFd(pidfd), start_time)) {}

  pid_t pid() const { return watch_.pid(); }
  // For tests: whether the reference holds a pidfd.
  bool has_pidfd() const { return watch_.pidfd() >= 0; }

  // Sends `signal` to this process alone. A process that has ended since
  // the lookup is success (there is nothing left to signal); any other
  // failure is the system's error.
  errors::Error Signal(int signal) const;
  // Returns once this process has ended. Without a pidfd it asks every 100
  // milliseconds, and a successor under the same number (another start
  // time) counts as its end. The error is the wait's own failure.
  errors::Error WaitEnded();
  // The same with a bound: true once this process has ended, false when
  // `deadline` passed first.
  errors::Result<bool> WaitEnded(const Deadline& deadline) const;
  // The real user id of this process, from /proc, confirmed to be this
  // process's after the read; nullopt when it has ended meanwhile. The
  // error means that /proc could not tell ("failed to look up pid N:
  // ...", also when /proc shows another pid namespace).
  errors::Result<std::optional<uid_t>> RealUid() const;
  // Whether this process has ended by now, without waiting; a successor
  // under the same number counts as its end. The error ("failed to look
  // up pid N: poll: ...") means that its pidfd could not tell.
  errors::Result<bool> HasEnded() const;

 private:
  ExitWatch watch_;
};

// Who asks a lookup: the pid file's owner, or another account (a
// monitor that may read the file).
enum class Caller { kOwner, kOther };

// The system calls a lookup makes that tests replace: pidfd_open, and
// kill(2) for the signal 0 of kernels without pidfds.
struct LookUpCalls {
  PidfdOpenFunc open_pidfd = PidfdOpen;
  int (*kill)(pid_t pid, int signal) = ::kill;
};

// Looks up the process recorded as `pid`, `recorded` being the identity
// kept beside it (nullopt when there is none or it is malformed), for
// `caller`.
//
// Nothing runs (nullopt) when the number names no process, a thread that
// leads no thread group, a process that has exited but is not reaped, a
// process that started at another time than recorded, or one recorded in
// another boot (the boot id counts only when both sides read it from the
// same kind of source). Without start-time evidence (no identity, another
// time namespace, a /proc of another pid namespace or one that hides the
// process) the process runs when signal 0 may reach it. One that it may
// not reach is not the server for the file's owner (whose server it could
// signal); anyone else cannot tell.
//
// An error means that the lookup itself failed ("failed to look up pid N:
// ..."), or, for a caller other than the owner, "cannot tell whether pid
// N is the server: no identity recorded and no permission to signal it"
// (or "...: /proc hides it and no permission to signal it" when an
// identity is recorded): the caller cannot tell whether the process runs.
errors::Result<std::optional<ProcessRef>> LookUp(pid_t pid,
                                                 const std::optional<Identity>& recorded,
                                                 Caller caller = Caller::kOwner,
                                                 const LookUpCalls& calls = {});

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_PROCESS_REF_H_
