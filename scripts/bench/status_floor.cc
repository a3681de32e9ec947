// The floor of a truthful `status`: a static program, built by
// scripts/bench.py with the launcher's own compiler and flags and placed
// beside it as ROOT/bin/linux-amd64/status-floor, that does only what the
// answer needs and nothing else:
//
//   its own path from /proc/self/exe, which gives the installation;
//   etc/node.properties for node.data-dir (the data directory, else the
//   installation); the pid file DATA/var/run/launcher.pid opened, a shared
//   flock(2), its first line and its identity attribute read; a pidfd of the
//   pid and a poll of it; /proc/PID/stat for the start time and the boot id,
//   held against the identity; one line written.
//
// It prints what the launcher prints, "INFO: Running as PID" (exit 0) or
// "INFO: Not running" (exit 3), so the benchmark checks both alike. It
// skips what the launcher must also do (checking every configured path,
// root's walk of the pid file's path, error messages for each fault): what
// is left is the cost below which no status can go.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr char kIdentityAttr[] = "user.launcher.identity";

[[noreturn]] void Say(std::string_view line, int code) {
  ssize_t ignored = write(code == 1 ? 2 : 1, line.data(), line.size());
  (void)ignored;
  _exit(code);
}

[[noreturn]] void NotRunning() { Say("INFO: Not running\n", 3); }

// Reads `path` into `buf` (up to `cap` bytes) to its end, or with `once`
// in one read (procfs makes those files whole at once); -1 when it cannot
// be opened.
ssize_t ReadFile(const char* path, char* buf, size_t cap, bool once = false) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < cap) {
    const ssize_t n = read(fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (once) break;
  }
  return static_cast<ssize_t>(got);
}

bool ParseUnsigned(std::string_view s, unsigned long long* out) {
  if (s.empty() || s.size() > 19) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *out = v;
  return true;
}

// The value of node.data-dir in a properties text, the common form only
// (no escapes or continuations: the benchmark's files have none).
std::string_view DataDir(std::string_view text) {
  constexpr std::string_view kKey = "node.data-dir";
  std::string_view found;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.substr(0, kKey.size()) != kKey || line.size() == kKey.size()) continue;
    line.remove_prefix(kKey.size());
    if (line.front() != '=' && line.front() != ':' && line.front() != ' ') continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '=')) line.remove_prefix(1);
    found = line;
  }
  return found;
}

}  // namespace

int main() {
  char path[4096];
  const ssize_t exe = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (exe <= 0) Say("ERROR: cannot read /proc/self/exe\n", 1);
  // ROOT/bin/linux-amd64/status-floor: three components up.
  std::string_view root(path, static_cast<size_t>(exe));
  for (int i = 0; i < 3; ++i) root = root.substr(0, root.rfind('/'));

  static char text[1 << 16];
  char file[4096 + 64];
  std::snprintf(file, sizeof(file), "%.*s/etc/node.properties", static_cast<int>(root.size()),
                root.data());
  const ssize_t n = ReadFile(file, text, sizeof(text));
  std::string_view data = n > 0 ? DataDir(std::string_view(text, static_cast<size_t>(n)))
                                : std::string_view();
  if (data.empty()) data = root;
  std::snprintf(file, sizeof(file), "%.*s/var/run/launcher.pid", static_cast<int>(data.size()),
                data.data());

  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) NotRunning();
  if (flock(fd, LOCK_SH) != 0) Say("ERROR: flock of the pid file failed\n", 1);
  char content[4096];
  const ssize_t got = read(fd, content, sizeof(content));
  char identity[256];
  const ssize_t id_len = fgetxattr(fd, kIdentityAttr, identity, sizeof(identity));
  if (got <= 0) NotRunning();
  std::string_view line(content, static_cast<size_t>(got));
  line = line.substr(0, line.find('\n'));
  unsigned long long pid;
  if (!ParseUnsigned(line, &pid) || pid == 0 || pid > 0x7fffffff) NotRunning();

  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) NotRunning();
  struct pollfd p = {pidfd, POLLIN, 0};
  if (poll(&p, 1, 0) != 0) NotRunning();

  // The start time (field 22, after the command name's last ')') and the
  // boot id, against the recorded "PID BOOT_ID STARTTIME ...".
  char stat[1024];
  char stat_path[64];
  std::snprintf(stat_path, sizeof(stat_path), "/proc/%llu/stat", pid);
  const ssize_t stat_len = ReadFile(stat_path, stat, sizeof(stat), true);
  if (stat_len <= 0) NotRunning();
  std::string_view rest(stat, static_cast<size_t>(stat_len));
  rest.remove_prefix(rest.rfind(')') + 1);
  std::string_view start_time;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    start_time = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  char boot[64];
  const ssize_t boot_len = ReadFile("/proc/sys/kernel/random/boot_id", boot, sizeof(boot), true);
  if (boot_len <= 1) NotRunning();
  if (id_len > 0) {
    std::string_view id(identity, static_cast<size_t>(id_len));
    const std::string_view boot_id(boot, static_cast<size_t>(boot_len - 1));
    std::string_view fields[3];
    for (std::string_view& field : fields) {
      const size_t blank = std::min(id.find(' '), id.size());
      field = id.substr(0, blank);
      id.remove_prefix(std::min(blank + 1, id.size()));
    }
    if (fields[0] != line || fields[1] != boot_id || fields[2] != start_time) NotRunning();
  }

  char out[64];
  const int len = std::snprintf(out, sizeof(out), "INFO: Running as %llu\n", pid);
  Say(std::string_view(out, static_cast<size_t>(len)), 0);
}
