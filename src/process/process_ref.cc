#include "process/process_ref.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "directory/filesystem.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// How often a wait without a pidfd asks whether the process still runs.
constexpr long kPollIntervalNs = 100L * 1000 * 1000;

Error LookupFailed(pid_t pid, const char* what, int code) {
  return Error::Wrap("failed to look up pid " + std::to_string(pid),
                     Error::Wrap(what, Error::FromErrno(code)));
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

// Whether the process under the number counts as the recorded one: by the
// verdict, or without evidence by `may_signal` (signal 0 reaches it).
template <typename MaySignal>
Result<bool> Counts(Verdict verdict, MaySignal may_signal) {
  switch (verdict) {
    case Verdict::kOther:
      return false;
    case Verdict::kSame:
      return true;
    case Verdict::kUnknown:
      break;
  }
  return may_signal();
}

// The thread-group id of `pid` from /proc/PID/status; 0 when it cannot be
// read.
pid_t ThreadGroupOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = directory::OpenNoIntr(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  Result<std::string> text = directory::ReadAll(fd, path);
  close(fd);
  if (text.err) return 0;
  const size_t at = text.value.find("\nTgid:");
  if (at == std::string::npos) return 0;
  std::string_view rest(text.value);
  rest.remove_prefix(at + 6);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  pid_t tgid = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), tgid);
  return tgid;
}

// A zombie whose thread group has no other thread left has ended; one whose
// main thread alone has exited shows Z too while the others run on.
bool EndedZombie(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return false;
  bool other_thread = false;
  const std::string self = std::to_string(pid);
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (self != entry->d_name) {
      other_thread = true;
      break;
    }
  }
  closedir(dir);
  return !other_thread;
}

// The lookup for kernels without pidfds: signal 0, then /proc.
Result<std::optional<ProcessRef>> LookUpWithoutPidfd(pid_t pid,
                                                     const std::optional<Identity>& recorded) {
  bool may_signal = true;
  if (::kill(pid, 0) != 0) {
    if (errno == ESRCH) return std::optional<ProcessRef>();
    if (errno != EPERM) return LookupFailed(pid, "kill", errno);
    may_signal = false;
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
      if (st.value.state == 'Z' && EndedZombie(pid)) return std::optional<ProcessRef>();
      start_time = st.value.start_time;
    }
  }
  // A process this user may not signal counts only when it is known to
  // be the recorded one (a server running as a service account).
  if (!Counts(Compare(pid, recorded, start_time), [&] { return Result<bool>(may_signal); })
           .value) {
    return std::optional<ProcessRef>();
  }
  return std::optional<ProcessRef>(ProcessRef(pid, -1, start_time));
}

}  // namespace

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int PidfdExited(int pidfd, int timeout_ms) {
  struct pollfd p = {pidfd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  return rc > 0 ? 1 : 0;
}

ProcessRef::ProcessRef(ProcessRef&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      start_time_(other.start_time_) {}

ProcessRef& ProcessRef::operator=(ProcessRef&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
    start_time_ = other.start_time_;
  }
  return *this;
}

ProcessRef::~ProcessRef() {
  if (pidfd_ >= 0) close(pidfd_);
}

bool ProcessRef::stillThere() const {
  if (::kill(pid_, 0) != 0 && errno != EPERM) return false;
  if (!ProcIsOwn()) return true;
  Result<ProcStat> st = ReadProcStat(pid_);
  if (st.err) return true;  // no evidence: signal 0 decides
  if (st.value.state == 'Z' && EndedZombie(pid_)) return false;
  return !start_time_ || st.value.start_time == *start_time_;
}

Error ProcessRef::Signal(int signal) {
  if (pidfd_ >= 0) {
    if (PidfdSendSignal(pidfd_, signal) == 0 || errno == ESRCH) return {};
    return Error::FromErrno(errno);
  }
  // Between this check and kill(2) the number may still pass on; only a
  // pidfd closes that window.
  if (!stillThere()) return {};
  if (::kill(pid_, signal) == 0 || errno == ESRCH) return {};
  return Error::FromErrno(errno);
}

Result<std::optional<uid_t>> ProcessRef::RealUid() const {
  if (!ProcIsOwn()) {
    return Error::Wrap("failed to look up pid " + std::to_string(pid_),
                       Error::New("/proc shows another pid namespace"));
  }
  // While the process has not ended, its number names nobody else, so
  // what /proc said before this check was its own.
  auto ended = [this]() -> Result<bool> {
    if (pidfd_ < 0) return !stillThere();
    const int exited = PidfdExited(pidfd_, 0);
    if (exited < 0) return LookupFailed(pid_, "poll", errno);
    return exited == 1;
  };
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  std::string text;
  int code = 0;
  const int fd = directory::OpenNoIntr(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    code = errno;
  } else {
    Result<std::string> read = directory::ReadAll(fd, path);
    close(fd);
    if (read.err) code = read.err.Errno();
    text = std::move(read.value);
  }
  Result<bool> gone = ended();
  if (gone.err) return gone.err;
  if (gone.value) return std::optional<uid_t>();
  if (code != 0) return LookupFailed(pid_, "read /proc", code);
  // "Uid:" is followed by the real, effective, saved and file-system ids.
  const size_t at = text.find("\nUid:");
  if (at == std::string::npos) return LookupFailed(pid_, "read /proc", EINVAL);
  std::string_view rest(text);
  rest.remove_prefix(at + 5);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  if (ec != std::errc() || end == rest.data()) return LookupFailed(pid_, "read /proc", EINVAL);
  return std::optional<uid_t>(uid);
}

Error ProcessRef::WaitEnded() {
  if (pidfd_ >= 0) {
    if (PidfdExited(pidfd_, -1) < 0) return Error::FromErrno(errno);
    return {};
  }
  while (stillThere()) {
    struct timespec delay = {0, kPollIntervalNs};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
  }
  return {};
}

Result<std::optional<ProcessRef>> LookUp(pid_t pid, const std::optional<Identity>& recorded,
                                         PidfdOpenFunc open_pidfd) {
  const int fd = open_pidfd(pid);
  if (fd < 0) {
    switch (errno) {
      case ESRCH:  // the process has ended
      // A thread that leads no thread group, which the launcher never
      // records (ENOENT from kernels that also know pidfds of threads).
      case EINVAL:
      case ENOENT:
        return std::optional<ProcessRef>();
      case ENOSYS:
      case EPERM:
        return LookUpWithoutPidfd(pid, recorded);
      default:
        return LookupFailed(pid, "pidfd_open", errno);
    }
  }
  // Closes the pidfd on every return but the last.
  struct Guard {
    int fd;
    ~Guard() {
      if (fd >= 0) close(fd);
    }
  } guard{fd};
  // Exited but not reaped: signal 0 would still succeed on it.
  const int exited = PidfdExited(fd, 0);
  if (exited < 0) return LookupFailed(pid, "poll", errno);
  if (exited == 1) return std::optional<ProcessRef>();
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
  Result<bool> counts = Counts(Compare(pid, recorded, start_time), [&]() -> Result<bool> {
    if (PidfdSendSignal(fd, 0) == 0) return true;
    if (errno == ESRCH || errno == EPERM) return false;
    return LookupFailed(pid, "pidfd_send_signal", errno);
  });
  if (counts.err) return counts.err;
  if (!counts.value) return std::optional<ProcessRef>();
  return std::optional<ProcessRef>(ProcessRef(pid, std::exchange(guard.fd, -1), start_time));
}

}  // namespace launcher::process
