#include "process/process_ref.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "fd/fd.h"
#include "text/strings.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

Error LookupFailed(pid_t pid, Error cause) {
  return Error::Wrap("failed to look up pid " + std::to_string(pid), std::move(cause));
}

Error LookupFailed(pid_t pid, const char* what, int code) {
  return LookupFailed(pid, Error::Wrap(what, Error::FromErrno(code)));
}

// /proc may hide a process from this view (hidepid) or lose it as it ends:
// that is no evidence either way, not a failed lookup.
bool NoEvidence(int code) {
  return code == ENOENT || code == ESRCH || code == EACCES || code == EPERM;
}

// Whether the identity recorded beside `pid` says that the live process,
// started at `start_time` (when /proc told it), is another one.
enum class Verdict { kSame, kOther, kUnknown };

Verdict Compare(pid_t pid, const std::optional<Identity>& recorded,
                std::optional<uint64_t> start_time) {
  // The identity speaks only for the pid it was written with.
  if (!recorded || recorded->pid != pid) return Verdict::kUnknown;
  // Start times are shifted in another time namespace.
  const bool comparable = start_time && recorded->time_ns == TimeNamespace();
  if (comparable && *start_time != recorded->start_time) return Verdict::kOther;
  // A differing boot id read from the same kind of source on both sides
  // is another boot, even at the same start tick (deterministic boots
  // hand out the same pids at the same times); from different kinds of
  // source it is only another view of this boot.
  if (recorded->kind != BootIdKind::kUnknown && recorded->kind == BootIdSource() &&
      !BootId().empty() && recorded->boot_id != BootId()) {
    return Verdict::kOther;
  }
  return comparable ? Verdict::kSame : Verdict::kUnknown;
}

// What signal 0 found of a process.
enum class Reach { kReached, kEnded, kRefused };

// Whether the process under the number counts as the recorded one: by the
// verdict, or without evidence by `signal0` (signal 0 reaches it). One it
// may not reach could be a server of another account that a monitor
// watches: only the pid file's owner, who could signal its own server,
// takes it for another process.
template <typename Signal0>
Result<bool> Counts(pid_t pid, const std::optional<Identity>& recorded, Verdict verdict,
                    Caller caller, Signal0 signal0) {
  switch (verdict) {
    case Verdict::kOther:
      return false;
    case Verdict::kSame:
      return true;
    case Verdict::kUnknown:
      break;
  }
  Result<Reach> reach = signal0();
  if (reach.err) return reach.err;
  if (reach.value != Reach::kRefused) return reach.value == Reach::kReached;
  if (caller == Caller::kOwner) return false;
  const bool identified = recorded && recorded->pid == pid;
  return Error::New("cannot tell whether pid " + std::to_string(pid) + " is the server: " +
                    (identified ? "/proc hides it" : "no identity recorded") +
                    " and no permission to signal it");
}

// The text of /proc/PID/status; the error carries the open's or the
// read's errno.
Result<std::string> ReadStatus(pid_t pid) {
  return fd::ReadFile("/proc/" + std::to_string(pid) + "/status");
}

// The first number of the field `name` ("Tgid", "Uid") of a
// /proc/PID/status text; nullopt when it has none. "Uid:" and "Gid:" list
// the real id first, then the effective, saved and file-system ones.
template <typename T>
std::optional<T> StatusField(std::string_view text, std::string_view name) {
  // Appended in place: GCC 12 at -O3 misreads `"\n" + temporary` as an
  // overlapping copy (-Wrestrict).
  std::string key = "\n";
  key.append(name);
  key += ':';
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  T value = 0;
  if (!text::ParseDecimal(rest.substr(0, digits), &value)) return std::nullopt;
  return value;
}

// The thread-group id of `pid`; 0 when /proc cannot tell.
pid_t ThreadGroupOf(pid_t pid) {
  Result<std::string> status = ReadStatus(pid);
  if (status.err) return 0;
  return StatusField<pid_t>(status.value, "Tgid").value_or(0);
}

// The lookup for kernels without pidfds: signal 0, then /proc.
Result<std::optional<ProcessRef>> LookUpWithoutPidfd(pid_t pid,
                                                     const std::optional<Identity>& recorded,
                                                     Caller caller, const LookUpCalls& calls) {
  Reach reach = Reach::kReached;
  if (calls.kill(pid, 0) != 0) {
    if (errno == ESRCH) return std::optional<ProcessRef>();
    if (errno != EPERM) return LookupFailed(pid, "kill", errno);
    reach = Reach::kRefused;
  }
  std::optional<uint64_t> start_time;
  if (ProcIsOwn()) {
    // Signal 0 reaches any thread by its id; only a group leader is a
    // process that a launcher records.
    const pid_t tgid = ThreadGroupOf(pid);
    if (tgid != 0 && tgid != pid) return std::optional<ProcessRef>();
    Result<ProcStat> st = ReadProcStat(pid);
    if (st.err) {
      if (!NoEvidence(st.err.Errno())) return LookupFailed(pid, "read /proc", st.err.Errno());
    } else {
      if (st.value.state == 'Z' && ZombieEnded(pid)) return std::optional<ProcessRef>();
      start_time = st.value.start_time;
    }
  }
  // A process this user may not signal counts only when it is known to
  // be the recorded one (a server running as a service account).
  Result<bool> counts = Counts(pid, recorded, Compare(pid, recorded, start_time), caller,
                               [&] { return Result<Reach>(reach); });
  if (counts.err) return counts.err;
  if (!counts.value) return std::optional<ProcessRef>();
  return std::optional<ProcessRef>(ProcessRef(pid, -1, start_time));
}

}  // namespace

Result<bool> ProcessRef::HasEnded() const {
  Result<bool> ended = watch_.Ended(Deadline::Now());
  if (ended.err) return LookupFailed(pid(), "poll", ended.err.Errno());
  return ended;
}

Error ProcessRef::Signal(int signal) const {
  if (watch_.pidfd() >= 0) {
    if (PidfdSendSignal(watch_.pidfd(), signal) == 0 || errno == ESRCH) return {};
    return Error::FromErrno(errno);
  }
  // Between this check and kill(2) the number may still pass on; only a
  // pidfd closes that window.
  if (Result<bool> ended = watch_.Ended(Deadline::Now()); ended.err || ended.value) return {};
  if (::kill(pid(), signal) == 0 || errno == ESRCH) return {};
  return Error::FromErrno(errno);
}

Result<std::optional<uid_t>> ProcessRef::RealUid() const {
  if (!ProcIsOwn()) {
    return LookupFailed(pid(), Error::New("/proc shows another pid namespace"));
  }
  // While the process has not ended, its number names nobody else, so
  // what /proc said before this check was its own.
  Result<std::string> status = ReadStatus(pid());
  Result<bool> gone = HasEnded();
  if (gone.err) return gone.err;
  if (gone.value) return std::optional<uid_t>();
  if (status.err) return LookupFailed(pid(), "read /proc", status.err.Errno());
  std::optional<uid_t> uid = StatusField<uid_t>(status.value, "Uid");
  if (!uid) return LookupFailed(pid(), "read /proc", EINVAL);
  return uid;
}

Error ProcessRef::WaitEnded() { return WaitEnded(Deadline::Never()).err; }

Result<bool> ProcessRef::WaitEnded(const Deadline& deadline) const {
  return watch_.Ended(deadline);
}

Result<std::optional<ProcessRef>> LookUp(pid_t pid, const std::optional<Identity>& recorded,
                                         Caller caller, const LookUpCalls& calls) {
  const int fd = calls.open_pidfd(pid);
  if (fd < 0) {
    switch (errno) {
      case ESRCH:  // the process has ended
      // A thread that leads no thread group, which the launcher never
      // records (ENOENT from kernels that also know pidfds of threads).
      case EINVAL:
      case ENOENT:
        return std::optional<ProcessRef>();
      case ENOSYS:
      // What older container engines' seccomp profiles answer for system
      // calls they do not know: no pidfds, not an ended process.
      case EPERM:
        return LookUpWithoutPidfd(pid, recorded, caller, calls);
      default:
        return LookupFailed(pid, "pidfd_open", errno);
    }
  }
  ProcessRef found(pid, fd, std::nullopt);
  // Exited but not reaped: signal 0 would still succeed on it.
  Result<bool> exited = found.HasEnded();
  if (exited.err) return exited.err;
  if (exited.value) return std::optional<ProcessRef>();
  // /proc is read only where a recorded start time can be compared.
  std::optional<uint64_t> start_time;
  if (recorded && recorded->pid == pid && ProcIsOwn()) {
    Result<ProcStat> st = ReadProcStat(pid);
    if (!st.err) {
      start_time = st.value.start_time;
    } else if (!NoEvidence(st.err.Errno())) {
      return LookupFailed(pid, "read /proc", st.err.Errno());
    }
  }
  Result<bool> counts = Counts(pid, recorded, Compare(pid, recorded, start_time), caller,
                               [&]() -> Result<Reach> {
                                 if (PidfdSendSignal(fd, 0) == 0) return Reach::kReached;
                                 if (errno == ESRCH) return Reach::kEnded;
                                 if (errno == EPERM) return Reach::kRefused;
                                 return LookupFailed(pid, "pidfd_send_signal", errno);
                               });
  if (counts.err) return counts.err;
  if (!counts.value) return std::optional<ProcessRef>();
  return std::optional<ProcessRef>(std::move(found));
}

}  // namespace launcher::process
