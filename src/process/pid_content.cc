/*
 * Turns the first line of a pid file into a checked number, and a number back into that line.
 * ReadPidLine gathers the line with positional reads, strips its line ending, hands the text to
 * ParseInt and then narrows the 64-bit result to the pid range. Its content flag starts false, and
 * is true only while a failure would be due to the bytes read.
 */
#include "process/pid_content.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd/fd.h"
#include "text/strings.h"
#include "text/unicode.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// The platform's process id is a signed 32-bit integer.
constexpr int64_t kMaxPid = INT32_MAX;

Error numberError(std::string_view s, const char* reason) {
  return Error::Wrap("parsing " + text::Quote(s), Error::New(reason));
}

Error failed(const char* what, const std::string& path, Error cause) {
  return Error::Wrap(std::string(what) + " '" + path + "'", std::move(cause));
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s) {
  // The sign is taken off this view only; s stays whole for the messages.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The first problem met while scanning decides between a syntax and a
  // range error.
  uint64_t n = 0;
  switch (text::ParseDigitRun(digits, &n)) {
    case text::DigitRun::kSyntax:
      return numberError(s, "invalid syntax");
    case text::DigitRun::kOverflow:
      return numberError(s, "value out of range");
    case text::DigitRun::kOk:
      break;
  }
  // The negative side reaches one further: 9223372036854775808 is out of range, but with a minus
  // sign it is the smallest int64_t.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1
                                  : static_cast<uint64_t>(INT64_MAX);
  if (n > limit) return numberError(s, "value out of range");
  // Negated while unsigned, since negating 2^63 as a signed value would overflow.
  if (negative) return static_cast<int64_t>(0 - n);
  return static_cast<int64_t>(n);
}

Result<int64_t> ReadPidLine(int fd, const std::string& path, bool* content_fault) {
  *content_fault = false;
  // Read by position: from offset 0 whatever an earlier call left, with no
  // seek of its own.
  char buf[kLineBufferSize];
  size_t len = 0;
  bool line_feed = false;
  // A read may return less than asked for, so this goes on until a line feed, the end of the file
  // or a full buffer.
  while (len < sizeof(buf)) {
    const ssize_t got =
        fd::ReadAt(fd, buf + len, sizeof(buf) - len, static_cast<off_t>(len));
    if (got < 0) {
      return failed("failed reading from the pid file", path, Error::Path("read", path, errno));
    }
    if (got == 0) break;
    if (const void* lf = memchr(buf + len, '\n', static_cast<size_t>(got))) {
      // From here len excludes the line feed.
      len = static_cast<size_t>(static_cast<const char*>(lf) - buf);
      line_feed = true;
      break;
    }
    len += static_cast<size_t>(got);
  }
  // A file holding just a line feed is not EOF; it goes on to parsing as an empty line.
  if (len == 0 && !line_feed) {
    *content_fault = true;
    return failed("failed reading from the pid file", path, Error::New("EOF"));
  }
  // With 4095 bytes and a carriage return in the buffer, the byte at offset 4096 decides whether
  // that return belongs to the line ending.
  if (!line_feed && len == sizeof(buf) && buf[len - 1] == '\r') {
    // A full buffer may end in the first half of a CR LF pair.
    char next;
    const ssize_t got = fd::ReadAt(fd, &next, 1, static_cast<off_t>(len));
    if (got < 0) {
      return failed("failed reading from the pid file", path, Error::Path("read", path, errno));
    }
    line_feed = got == 1 && next == '\n';
  }
  // "42\r\n" becomes "42", while "42\r" at the end of the file keeps its carriage return and is
  // refused as a number.
  if (line_feed && len > 0 && buf[len - 1] == '\r') --len;

  *content_fault = true;
  Result<int64_t> parsed = ParseInt(std::string_view(buf, len));
  if (parsed.err) return failed("failed parsing pid file", path, parsed.err);
  const int64_t pid = parsed.value;
  // ParseInt lets 0, negative and 64-bit values through; this bound keeps a later cast to pid_t
  // from changing the number.
  if (pid <= 0 || pid > kMaxPid) {
    return Error::New("pid file '" + path + "' contains an invalid pid: " + std::to_string(pid));
  }
  *content_fault = false;
  return pid;
}

std::string FormatPid(int64_t pid) { return std::to_string(pid) + "\n"; }

}  // namespace launcher::process
