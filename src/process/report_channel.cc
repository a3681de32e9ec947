#include "process/report_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "directory/filesystem.h"
#include "process/process_ref.h"
#include "text/unicode.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

int report_channel = -1;

// A decimal number without sign or leading zeros ("0" itself aside).
template <typename T>
bool ParseDecimal(std::string_view text, T* out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

int ParseReportVariable(std::string_view value, pid_t self) {
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return -1;
  int fd = -1;
  int64_t pid = 0;
  if (!ParseDecimal(value.substr(0, colon), &fd)) return -1;
  if (!ParseDecimal(value.substr(colon + 1), &pid)) return -1;
  if (pid != self || fd <= 2) return -1;
  return fd;
}

void TakeReportChannel() {
  const char* value = getenv(kReportFdVariable);
  if (value == nullptr) return;
  const int fd = ParseReportVariable(value, getpid());
  // Gone before anything runs, whoever set it: neither Java nor the
  // version probe sees it.
  unsetenv(kReportFdVariable);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return;
  report_channel = fd;
}

int ReportChannel() { return report_channel; }

void SendFinalError(std::string_view text) {
  if (report_channel < 0) return;
  std::string record = "E";
  record.append(text);
  directory::WriteAll(report_channel, record, "report channel").IgnoreError();
}

void SendLogOffset(int log_fd) {
  if (report_channel < 0) return;
  struct stat st;
  if (fstat(log_fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t end = lseek(log_fd, 0, SEEK_END);
  if (end < 0) return;
  // Appended in place: GCC 12 at -O3 misreads `"O" + temporary` as an
  // overlapping copy (-Wrestrict).
  std::string record = "O";
  record += std::to_string(static_cast<uint64_t>(st.st_dev));
  record += ' ';
  record += std::to_string(static_cast<uint64_t>(st.st_ino));
  record += ' ';
  record += std::to_string(static_cast<uint64_t>(end));
  record += '\n';
  directory::WriteAll(report_channel, record, "report channel").IgnoreError();
}

ReportVariable::ReportVariable(int fd) {
  entry_ = std::string(kReportFdVariable) + "=" + std::to_string(fd) + ":";
  room_ = entry_.size();
  // Ten digits hold any pid; zeros read as no valid pid should the stamp
  // never happen.
  entry_.append(10, '0');
}

void ReportVariable::StampPid() {
  char digits[10];
  int n = 0;
  for (unsigned long pid = static_cast<unsigned long>(getpid()); n < 10; pid /= 10) {
    digits[n++] = static_cast<char>('0' + pid % 10);
    if (pid < 10) break;
  }
  char* room = entry_.data() + room_;
  for (int i = 0; i < n; ++i) room[i] = digits[n - 1 - i];
  room[n] = '\0';
}

CopyReport ParseReport(std::string_view bytes) {
  CopyReport report;
  while (!bytes.empty()) {
    const char tag = bytes[0];
    bytes.remove_prefix(1);
    if (tag == 'E') {
      report.has_error = true;
      report.error = std::string(bytes);
      break;
    }
    if (tag != 'O') break;
    const size_t end = bytes.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view fields = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    LogMark mark;
    uint64_t* parts[] = {&mark.dev, &mark.ino, &mark.offset};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      const size_t blank = i < 2 ? fields.find(' ') : fields.size();
      ok = blank != std::string_view::npos && ParseDecimal(fields.substr(0, blank), parts[i]);
      if (ok) fields.remove_prefix(i < 2 ? blank + 1 : blank);
    }
    if (!ok) break;
    report.mark = mark;
  }
  return report;
}

namespace {

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What is left of the period that began at `start_ns`, in nanoseconds
// (0 once it is over).
int64_t LeftNs(int64_t start_ns, int grace_ms) {
  const int64_t left = start_ns + static_cast<int64_t>(grace_ms) * 1000000 - NowNs();
  return left > 0 ? left : 0;
}

// Whether the child has ended, without reaping it: 1 yes, 0 no, -1 error.
int EndedUnreaped(pid_t child, siginfo_t* info) {
  for (;;) {
    *info = {};
    if (waitid(P_PID, static_cast<id_t>(child), info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info->si_pid == child ? 1 : 0;
    }
    if (errno != EINTR) return -1;
  }
}

// The period through the child's pidfd, which polls readable once it has
// ended: 1 ended, 0 still running at the end, -1 error.
int WatchPidfd(int pidfd, int64_t start_ns, int grace_ms) {
  for (;;) {
    const int64_t left = LeftNs(start_ns, grace_ms);
    // Rounded up, so that the poll never ends before the period does.
    const int timeout_ms = static_cast<int>((left + 999999) / 1000000);
    struct pollfd p = {pidfd, POLLIN, 0};
    const int n = poll(&p, 1, timeout_ms);
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
    if (n == 0 && left == 0) return 0;
    // Interrupted, or woken a moment early: on with what is left.
  }
}

// The period without a pidfd: SIGCHLD blocked and waited for, with a look
// at the child before each wait, since a SIGCHLD that came before the
// block was discarded. 1 ended, 0 still running at the end, -1 error.
int WatchSignal(pid_t child, int64_t start_ns, int grace_ms) {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &chld, &old) != 0) return -1;
  int result = 0;
  for (;;) {
    siginfo_t info;
    result = EndedUnreaped(child, &info);
    if (result != 0) break;
    const int64_t left = LeftNs(start_ns, grace_ms);
    if (left == 0) break;
    struct timespec ts = {static_cast<time_t>(left / 1000000000),
                          static_cast<long>(left % 1000000000)};
    if (sigtimedwait(&chld, nullptr, &ts) < 0 && errno != EAGAIN && errno != EINTR) {
      result = -1;
      break;
    }
  }
  const int code = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = code;
  return result;
}

}  // namespace

Result<CopyOutcome> AwaitCopy(int channel_fd, pid_t child, int grace_ms, WaitMethod method) {
  // Opened while the child is surely unreaped, so it names that child.
  int pidfd = -1;
  if (method == WaitMethod::kPidfd) {
    pidfd = PidfdOpen(child);
  }
  auto close_pidfd = [&] {
    if (pidfd >= 0) close(pidfd);
  };
  // Its records, then the close: at the exec (close-on-exec) or its end.
  Result<std::string> bytes = directory::ReadAll(channel_fd, "the daemon's report");
  if (bytes.err) {
    close_pidfd();
    return bytes.err;
  }
  const int64_t start_ns = NowNs();
  CopyReport report = ParseReport(bytes.value);
  CopyOutcome outcome;
  outcome.mark = report.mark;
  if (report.has_error) {
    close_pidfd();
    outcome.kind = CopyOutcome::Kind::kFailed;
    outcome.error = std::move(report.error);
    return outcome;
  }
  const int ended =
      pidfd >= 0 ? WatchPidfd(pidfd, start_ns, grace_ms) : WatchSignal(child, start_ns, grace_ms);
  const int code = errno;
  close_pidfd();
  if (ended < 0) return Error::Wrap("waiting for the daemon failed", Error::FromErrno(code));
  if (ended == 0) return outcome;

  // Its status, leaving it a zombie. A readable pidfd means the exit is
  // done, so this wait returns at once.
  siginfo_t info = {};
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return Error::Wrap("waiting for the daemon failed", Error::FromErrno(errno));
    }
  }
  outcome.kind = CopyOutcome::Kind::kEnded;
  if (info.si_code == CLD_EXITED) {
    outcome.exit_status = info.si_status;
  } else {
    outcome.signal = info.si_status;
  }
  return outcome;
}

void AwaitCopyExit(pid_t child) {
  siginfo_t info = {};
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

void ReapCopy(pid_t child) {
  siginfo_t info = {};
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) != 0 &&
         errno == EINTR) {
  }
}

std::optional<std::string> QuoteLauncherLog(const std::string& path, const LogMark& mark) {
  // Whatever now lies at the path must not block this read nor become a
  // controlling terminal; a link may point anywhere.
  const int fd = directory::OpenNoIntr(
      path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_dev) != mark.dev ||
      static_cast<uint64_t>(st.st_ino) != mark.ino) {
    close(fd);
    return std::nullopt;
  }
  constexpr size_t kMaxRead = 64 * 1024;
  std::string bytes(kMaxRead, '\0');
  size_t got = 0;
  while (got < kMaxRead) {
    const ssize_t n = pread(fd, bytes.data() + got, kMaxRead - got,
                            static_cast<off_t>(mark.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  return QuotableLine(bytes);
}

namespace {

constexpr size_t kMaxQuoted = 300;

bool Blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// `line` cut to kMaxQuoted bytes, dropping a UTF-8 sequence the cut splits.
std::string_view Cut(std::string_view line) {
  if (line.size() <= kMaxQuoted) return line;
  size_t n = kMaxQuoted;
  size_t lead = n;
  while (lead > 0 && n - lead < 3 &&
         (static_cast<unsigned char>(line[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead > 0) {
    const auto c = static_cast<unsigned char>(line[lead - 1]);
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > 1 && n - (lead - 1) < length) n = lead - 1;
  }
  return line.substr(0, n);
}

// Appends `byte` as the four characters \xNN (lowercase hex).
void AppendHexEscape(char byte, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(byte);
  *out += "\\x";
  *out += kHex[c >> 4];
  *out += kHex[c & 0xF];
}

}  // namespace

std::optional<std::string> QuotableLine(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (Blank(line) || StartsWith(line, "Picked up ") || StartsWith(line, "NOTE: Picked up ")) {
      continue;
    }
    std::string out;
    const std::string_view cut = Cut(line);
    for (size_t at = 0; at < cut.size();) {
      size_t size;
      const char32_t c = text::DecodeRune(cut.substr(at), &size);
      // A terminal obeys C0 controls and DEL, an 8-bit one C1 controls too
      // (U+009B is its CSI), and a byte outside valid UTF-8 may read as one
      // of them: each of their bytes becomes \xNN, and so does the
      // backslash, so that the escapes read back unambiguously. DecodeRune
      // takes a byte that starts no valid sequence alone, as U+FFFD.
      const bool escape = c < 0x20 || c == 0x7F || c == '\\' || (c >= 0x80 && c <= 0x9F) ||
                          (c == 0xFFFD && size == 1);
      if (escape) {
        for (size_t i = at; i < at + size; ++i) AppendHexEscape(cut[i], &out);
      } else {
        out.append(cut, at, size);
      }
      at += size;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace launcher::process
