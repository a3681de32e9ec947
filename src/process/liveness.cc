/*
 * Builds a process's identity from /proc and asks the kernel whether a process has ended.
 * IdentityOf joins the pid and the start time from ReadProcStat with BootId and TimeNamespace,
 * which are each read on first use and then kept; Format and Parse turn the result into one line
 * of text and back. HasEnded opens a pidfd and polls it once, turning to HasEndedByProc only where
 * pidfds cannot be had. What cannot be read from /proc ends as nullopt or kUnknown there, so a
 * caller can tell it from a plain no.
 */
#include "process/liveness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>

#include "directory/filesystem.h"

namespace launcher::process {

namespace {

// The whole of a small /proc file, or nullopt.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = directory::OpenNoIntr(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  errors::Result<std::string> text = directory::ReadAll(fd, path);
  close(fd);
  if (text.err) return std::nullopt;
  return std::move(text.value);
}

template <typename T>
bool ParseNumber(std::string_view s, T* out) {
  if (s.empty()) return false;
  // from_chars skips no blanks and takes no plus sign, and a minus only for signed types. The end
  // check refuses trailing text such as "12x", the error code a number too large for the type.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool IsHexOrDash(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string Identity::Format() const {
  return std::to_string(pid) + " " + boot_id + " " + std::to_string(start_time) + " " +
         time_ns + "\n";
}

std::optional<Identity> Identity::Parse(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    const size_t blank = text.find(' ');
    // The first three rounds must find a blank and the fourth must not, so three fields fail as
    // surely as five. Two blanks in a row give an empty field, which the checks below refuse.
    if ((blank == std::string_view::npos) != (i == 3)) return std::nullopt;
    fields[i] = text.substr(0, blank);
    if (i < 3) text.remove_prefix(blank + 1);
  }
  Identity id;
  if (!ParseNumber(fields[0], &id.pid) || id.pid <= 0) return std::nullopt;
  if (!IsHexOrDash(fields[1])) return std::nullopt;
  if (!ParseNumber(fields[2], &id.start_time)) return std::nullopt;
  uint64_t time_ns_inode;
  // The number is only checked and then dropped; the text itself is kept, so Format writes back
  // the same characters.
  if (fields[3] != "-" && !ParseNumber(fields[3], &time_ns_inode)) return std::nullopt;
  id.boot_id = std::string(fields[1]);
  id.time_ns = std::string(fields[3]);
  return id;
}

const std::string& BootId() {
  // A static local is set once, even with several threads calling. A failure is kept too, as an
  // empty string, and IdentityOf then gives nullopt for the rest of the process's life.
  static const std::string id = [] {
    std::optional<std::string> text = ReadSmallFile("/proc/sys/kernel/random/boot_id");
    if (!text) return std::string();
    while (!text->empty() && text->back() == '\n') text->pop_back();
    return IsHexOrDash(*text) ? *text : std::string();
  }();
  return id;
}

const std::string& TimeNamespace() {
  static const std::string ns = [] {
    struct stat st;
    if (stat("/proc/self/ns/time", &st) != 0) return std::string("-");
    return std::to_string(st.st_ino);
  }();
  return ns;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::optional<std::string> text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name stands in parentheses and may itself hold blanks and
  // parentheses; the fields proper start after the last ')'.
  const size_t paren = text->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(paren + 1);
  // Fields 3 (state) to 22 (starttime), counted from 1 as proc(5) does.
  std::string_view fields[20];
  // fields[i] holds field i + 3: the state is at 0, the flags (field 9) at 6 and the start time
  // (field 22) at 19.
  for (std::string_view& field : fields) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Without a further blank find gives npos, which min cuts to the rest's length; 0 then means
    // that the line ran out of fields.
    const size_t end = std::min(rest.find(' '), rest.size());
    if (end == 0) return std::nullopt;
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  ProcStat st;
  if (fields[0].size() != 1) return std::nullopt;
  st.state = fields[0][0];
  if (!ParseNumber(fields[6], &st.flags)) return std::nullopt;
  if (!ParseNumber(fields[19], &st.start_time)) return std::nullopt;
  return st;
}

std::optional<Identity> IdentityOf(pid_t pid) {
  // Start times count from boot, so without a boot id the same pid and ticks could match a process
  // of another boot.
  if (BootId().empty()) return std::nullopt;
  std::optional<ProcStat> st = ReadProcStat(pid);
  if (!st) return std::nullopt;
  Identity id;
  id.pid = pid;
  id.boot_id = BootId();
  id.start_time = st->start_time;
  id.time_ns = TimeNamespace();
  return id;
}

int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int PidfdExited(int pidfd, int timeout_ms) {
  struct pollfd p = {pidfd, POLLIN, 0};
  int rc;
  do {
    // A signal restarts the wait with the full time-out, so interruptions can make it longer than
    // timeout_ms.
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  return rc > 0 ? 1 : 0;
}

Ended HasEndedByProc(pid_t pid) {
  std::optional<ProcStat> st = ReadProcStat(pid);
  if (!st) return Ended::kUnknown;
  if (st->state != 'Z') return Ended::kNo;
  // A process whose main thread has exited shows Z too while its other
  // threads run on; only a thread group with no other thread has ended.
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return Ended::kUnknown;
  bool other_thread = false;
  const std::string self = std::to_string(pid);
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The main thread's id equals the pid, so its own entry does not count; one other entry
    // settles the answer.
    if (self != entry->d_name) {
      other_thread = true;
      break;
    }
  }
  closedir(dir);
  return other_thread ? Ended::kNo : Ended::kYes;
}

Ended HasEnded(pid_t pid) {
  const int fd = PidfdOpen(pid);
  if (fd < 0) {
    // No process has this number any more, which counts as ended. HasEndedByProc cannot tell that
    // from an unreadable /proc and answers kUnknown.
    if (errno == ESRCH) return Ended::kYes;
    if (errno == ENOSYS || errno == EPERM) return HasEndedByProc(pid);
    return Ended::kUnknown;
  }
  const int exited = PidfdExited(fd, 0);
  close(fd);
  if (exited < 0) return Ended::kUnknown;
  return exited == 1 ? Ended::kYes : Ended::kNo;
}

}  // namespace launcher::process
