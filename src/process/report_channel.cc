#include "process/report_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fd/fd.h"
#include "process/exit_watch.h"
#include "text/strings.h"

extern char** environ;

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// The copy's channel, taken once at start-up; -1 in every other process.
int report_channel = -1;

// A decimal number without sign or leading zeros ("0" itself aside).
template <typename T>
bool ParseCanonical(std::string_view text, T* out) {
  if (text.size() > 1 && text[0] == '0') return false;
  return text::ParseDecimal(text, out);
}

}  // namespace

int ParseReportVariable(std::string_view value, pid_t self) {
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return -1;
  int fd = -1;
  int64_t pid = 0;
  if (!ParseCanonical(value.substr(0, colon), &fd)) return -1;
  if (!ParseCanonical(value.substr(colon + 1), &pid)) return -1;
  if (pid != self || fd <= 2) return -1;
  return fd;
}

bool TakeReportChannel() {
  const char* value = getenv(kReportFdVariable);
  if (value == nullptr) return false;
  const int fd = ParseReportVariable(value, getpid());
  // Gone before anything runs, whoever set it: neither Java nor the
  // version probe sees it.
  unsetenv(kReportFdVariable);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  report_channel = fd;
  return true;
}

bool IsDetachedCopy() { return report_channel >= 0; }

void SendFinalError(std::string_view text) {
  if (report_channel < 0) return;
  std::string record = "E";
  record.append(text);
  fd::WriteAll(report_channel, record, "report channel").IgnoreError();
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
  fd::WriteAll(report_channel, record, "report channel").IgnoreError();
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

Result<std::unique_ptr<CopyChannel>> CopyChannel::Open() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::Wrap("pipe", Error::FromErrno(errno));
  return std::unique_ptr<CopyChannel>(new CopyChannel(fds[0], fds[1]));
}

char** CopyChannel::Environment() {
  const std::string prefix = std::string(kReportFdVariable) + "=";
  env_.clear();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) env_.push_back(*e);
  }
  env_.push_back(variable_.entry());
  env_.push_back(nullptr);
  return env_.data();
}

int CopyChannel::InChild() {
  if (fcntl(write_.get(), F_SETFD, 0) != 0) return errno;
  variable_.StampPid();
  return 0;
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
      ok = blank != std::string_view::npos && ParseCanonical(fields.substr(0, blank), parts[i]);
      if (ok) fields.remove_prefix(i < 2 ? blank + 1 : blank);
    }
    if (!ok) break;
    report.mark = mark;
  }
  return report;
}

Result<CopyOutcome> AwaitCopy(int channel_fd, const ExitWatch& copy, int grace_ms) {
  // Its records, then the close: at the exec (close-on-exec) or its end.
  Result<std::string> bytes = fd::ReadAll(channel_fd, "the daemon's report");
  if (bytes.err) return bytes.err;
  const Deadline period = Deadline::After(MonotonicNs(), grace_ms);
  CopyReport report = ParseReport(bytes.value);
  CopyOutcome outcome;
  outcome.mark = report.mark;
  if (report.has_error) {
    outcome.kind = CopyOutcome::Kind::kFailed;
    outcome.error = std::move(report.error);
    return outcome;
  }
  Result<bool> ended = copy.Ended(period);
  if (ended.err) return Error::Wrap("waiting for the daemon failed", ended.err);
  if (!ended.value) return outcome;

  // Its status, leaving it a zombie: it has ended, so this returns at once.
  Result<ChildExit> exit = EndOfChild(copy.pid());
  if (exit.err) return Error::Wrap("waiting for the daemon failed", exit.err);
  outcome.kind = CopyOutcome::Kind::kEnded;
  outcome.exit_status = exit.value.exit_status;
  outcome.signal = exit.value.signal;
  return outcome;
}

}  // namespace launcher::process
