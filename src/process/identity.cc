/*
 * Ties a pid to one process by pairing it with its start time, the boot id and the time namespace,
 * all read from /proc. IdentityOf gathers these into an Identity; Format turns that into one line
 * of text and Parse reads such a line back, refusing whatever does not fit. The boot id, the time
 * namespace and the check that /proc belongs to this pid namespace are function-local statics,
 * worked out on first use and then kept, failures included. ReadProcStat and ZombieEnded look at
 * /proc afresh on each call.
 */
#include "process/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fd/fd.h"
#include "text/strings.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// Capitals are refused, and so is an empty string. As no blank can pass, a boot id that passes
// stays one field in the blank-separated record.
bool IsHexOrDash(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view kProcfs = "procfs";
constexpr std::string_view kOther = "other";

struct Boot {
  std::string id;
  BootIdKind kind = BootIdKind::kUnknown;
};

const Boot& ReadBoot() {
  static const Boot boot = [] {
    Boot b;
    const char* path = "/proc/sys/kernel/random/boot_id";
    const int fd = fd::Open(path, O_RDONLY | O_CLOEXEC);
    // Each early return hands back an empty id with kUnknown, which IdentityOf takes as having no
    // boot id.
    if (fd < 0) return b;
    // One read: the kernel makes the whole line at once, and a file put
    // in its place is as short (anything that fills the buffer is no boot
    // id).
    char buf[128];
    const ssize_t n = fd::Read(fd, buf, sizeof(buf));
    struct statfs fs;
    // Asked of the open descriptor rather than the path, so the answer is about the very file the
    // bytes came from.
    const bool procfs = fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    close(fd);
    if (n <= 0 || static_cast<size_t>(n) == sizeof(buf)) return b;
    std::string_view id(buf, static_cast<size_t>(n));
    while (!id.empty() && id.back() == '\n') id.remove_suffix(1);
    if (!IsHexOrDash(id)) return b;
    b.id = std::string(id);
    b.kind = procfs ? BootIdKind::kProcfs : BootIdKind::kOther;
    return b;
  }();
  return boot;
}

}  // namespace

std::string Identity::Format() const {
  std::string text = std::to_string(pid) + " " + boot_id + " " +
                     std::to_string(start_time) + " " + time_ns;
  // An unknown kind is left out, not spelled, so a four-field record that was parsed formats to
  // four fields again.
  if (kind != BootIdKind::kUnknown) {
    text += " ";
    text += kind == BootIdKind::kProcfs ? kProcfs : kOther;
  }
  return text + "\n";
}

std::optional<Identity> Identity::Parse(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::string_view fields[5];
  size_t count = 0;
  for (;;) {
    // Reached only when a blank followed the fifth field, so a sixth is refused before it could be
    // written past the array.
    if (count == 5) return std::nullopt;
    const size_t blank = text.find(' ');
    // Two blanks in a row, or one at the end, give an empty field here, which the checks below
    // refuse.
    fields[count++] = text.substr(0, blank);
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  if (count < 4) return std::nullopt;
  Identity id;
  if (!text::ParseDecimal(fields[0], &id.pid) || id.pid <= 0) return std::nullopt;
  if (!IsHexOrDash(fields[1])) return std::nullopt;
  if (!text::ParseDecimal(fields[2], &id.start_time)) return std::nullopt;
  // Parsed only to check the field; the record keeps the text itself, since "-" is valid too.
  uint64_t time_ns_inode;
  if (fields[3] != "-" && !text::ParseDecimal(fields[3], &time_ns_inode)) return std::nullopt;
  if (count == 5) {
    if (fields[4] == kProcfs) {
      id.kind = BootIdKind::kProcfs;
    } else if (fields[4] == kOther) {
      id.kind = BootIdKind::kOther;
    } else {
      return std::nullopt;
    }
  }
  id.boot_id = std::string(fields[1]);
  id.time_ns = std::string(fields[3]);
  return id;
}

bool ProcIsOwn() {
  static const bool own = [] {
    char buf[32];
    const ssize_t n = readlink("/proc/self", buf, sizeof(buf));
    return n > 0 && std::string_view(buf, static_cast<size_t>(n)) == std::to_string(getpid());
  }();
  return own;
}

const std::string& BootId() { return ReadBoot().id; }

BootIdKind BootIdSource() { return ReadBoot().kind; }

const std::string& TimeNamespace() {
  static const std::string ns = [] {
    // The link reads "time:[INODE]", INODE being the namespace's inode
    // (what a stat through the link gives as st_ino), at a fraction of the
    // stat's cost.
    char buf[64];
    const ssize_t n = readlink("/proc/self/ns/time", buf, sizeof(buf));
    // A full buffer may hold a truncated link, so it counts as unreadable.
    if (n <= 0 || static_cast<size_t>(n) == sizeof(buf)) return std::string("-");
    std::string_view link(buf, static_cast<size_t>(n));
    constexpr std::string_view kPrefix = "time:[";
    uint64_t inode = 0;
    // The closing bracket is tested before the subtraction: a bare "time:[" fails there, so the
    // length cannot wrap. "time:[4026531834]" has 17 bytes, and 17 - 6 - 1 leaves the 10 digits.
    if (link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']' ||
        !text::ParseDecimal(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1),
                            &inode)) {
      return std::string("-");
    }
    return std::to_string(inode);
  }();
  return ns;
}

Result<ProcStat> ReadProcStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = fd::Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Path("open", path, errno);
  // One read: the kernel produces the whole line at once, and it is far
  // shorter than this.
  char buf[1024];
  const ssize_t n = fd::Read(fd, buf, sizeof(buf));
  // Saved at once, because close may overwrite errno.
  const int code = errno;
  close(fd);
  if (n < 0) return Error::Path("read", path, code);
  std::string_view rest(buf, static_cast<size_t>(n));
  const size_t paren = rest.rfind(')');
  if (paren == std::string_view::npos) return Error::Path("parse", path, EINVAL);
  rest.remove_prefix(paren + 1);
  // Fields 3 (state) to 22 (starttime), 6 the session, counted from 1 as
  // proc(5) does.
  std::string_view field;
  ProcStat st;
  for (int i = 3; i <= 22; ++i) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // The last field may have no blank after it, so npos becomes the remaining length. Zero then
    // means the line ended before field 22.
    const size_t end = std::min(rest.find(' '), rest.size());
    if (end == 0) return Error::Path("parse", path, EINVAL);
    field = rest.substr(0, end);
    rest.remove_prefix(end);
    if (i == 3) {
      if (field.size() != 1) return Error::Path("parse", path, EINVAL);
      st.state = field[0];
    }
    if (i == 6 && !text::ParseDecimal(field, &st.session)) {
      return Error::Path("parse", path, EINVAL);
    }
  }
  // The loop leaves its last field, number 22, in `field`.
  if (!text::ParseDecimal(field, &st.start_time)) return Error::Path("parse", path, EINVAL);
  return st;
}

bool ZombieEnded(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return false;
  bool other_thread = false;
  const std::string self = std::to_string(pid);
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The main thread's entry bears the pid itself, so one different name settles the answer.
    if (self != entry->d_name) {
      other_thread = true;
      break;
    }
  }
  closedir(dir);
  return !other_thread;
}

std::optional<Identity> IdentityOf(pid_t pid) {
  // Checked before any read of /proc/PID, which in a foreign /proc could describe another process
  // under the same number.
  if (!ProcIsOwn() || BootId().empty()) return std::nullopt;
  Result<ProcStat> st = ReadProcStat(pid);
  if (st.err) return std::nullopt;
  Identity id;
  id.pid = pid;
  id.boot_id = BootId();
  id.start_time = st.value.start_time;
  id.time_ns = TimeNamespace();
  id.kind = BootIdSource();
  return id;
}

}  // namespace launcher::process
