#include "process/launcher_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fd/fd.h"
#include "text/strings.h"
#include "text/unicode.h"

namespace launcher::process {

std::optional<std::string> QuoteLauncherLog(const std::string& path, const LogMark& mark) {
  // Whatever now lies at the path must not block this read nor become a
  // controlling terminal; a link may point anywhere.
  const int fd = fd::Open(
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
    const ssize_t n = fd::Retry([&] {
      return pread(fd, bytes.data() + got, kMaxRead - got, static_cast<off_t>(mark.offset + got));
    });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  return QuotableLine(bytes);
}

namespace {

constexpr size_t kMaxQuoted = 300;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool Blank(std::string_view line) { return std::all_of(line.begin(), line.end(), IsSpace); }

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

// The lines with which the JVM gives up after it has said why, on the
// line before or after: never the reason itself.
bool JvmFarewell(std::string_view line) {
  return line == "Error: Could not create the Java Virtual Machine." ||
         line == "Error: A fatal exception has occurred. Program will exit." ||
         line == "Error occurred during initialization of VM";
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `fn` holds for a word of `text`: a maximal run of ASCII letters
// and digits, so "java.net.BindException:" holds java, net and
// BindException.
template <typename Fn>
bool AnyWord(std::string_view text, Fn fn) {
  size_t i = 0;
  while (i < text.size()) {
    if (!IsAlnum(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsAlnum(text[end])) ++end;
    if (fn(text.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// A log level that reports a failure: ERROR, SEVERE or FATAL as a word.
bool HasLevelWord(std::string_view line) {
  return AnyWord(line, [](std::string_view word) {
    return word == "ERROR" || word == "SEVERE" || word == "FATAL";
  });
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A line that names a throwable: a word ending in Exception or Error, or a
// stack trace's "Caused by:". The words of a token (a run of non-blank
// bytes) that begins with '-' belong to an option, not to a report: Tomcat
// echoes "-XX:+ExitOnOutOfMemoryError" among its arguments at start-up.
bool NamesAThrowable(std::string_view line) {
  if (StartsWith(line, "Caused by:")) return true;
  size_t i = 0;
  while (i < line.size()) {
    if (IsSpace(line[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    const std::string_view token = line.substr(i, end - i);
    i = end;
    if (token.front() == '-') continue;
    if (AnyWord(token, [](std::string_view word) {
          return EndsWith(word, "Exception") || EndsWith(word, "Error");
        })) {
      return true;
    }
  }
  return false;
}

// A stack-trace line below the exception it belongs to: "\tat …",
// "\t... 12 more", "\tSuppressed: …", or a cause, "Caused by: …" (which
// Tomcat's one-line format indents like the rest).
bool InTrace(std::string_view line) {
  return (!line.empty() && IsSpace(line[0])) || StartsWith(line, "Caused by:");
}

std::string_view TrimLeadingSpace(std::string_view line) {
  while (!line.empty() && IsSpace(line[0])) line.remove_prefix(1);
  return line;
}

// The line that names the cause of the failure `chosen` reports. Loggers
// print an error's exception on the line after it (ZooKeeper's "ERROR …
// Unexpected exception, exiting abnormally", then "java.net.BindException:
// Address already in use"), and Java prints the root cause as the last
// "Caused by:" of the trace below it (Jetty's PrivilegedActionException
// and Tomcat's LifecycleException, each caused by a BindException): the
// line an operator needs is that one.
template <typename It>
std::string_view RootCause(It chosen, It end) {
  It next = std::next(chosen);
  if (next != end && !HasLevelWord(*next) && !InTrace(*next) && NamesAThrowable(*next)) {
    chosen = next++;
  }
  std::string_view cause = *chosen;
  while (next != end && InTrace(*next)) {
    const std::string_view trimmed = TrimLeadingSpace(*next++);
    if (!StartsWith(trimmed, "Caused by:")) continue;
    cause = trimmed;
    // Jetty's logger ends the line after "Caused by: " and names the
    // cause on the next one.
    if (Blank(trimmed.substr(10)) && next != end) cause = TrimLeadingSpace(*next++);
  }
  return cause;
}

}  // namespace

std::optional<std::string> QuotableLine(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (Blank(line) || StartsWith(line, "Picked up ") || StartsWith(line, "NOTE: Picked up ") ||
        JvmFarewell(line)) {
      continue;
    }
    lines.push_back(line);
  }
  if (lines.empty()) return std::nullopt;
  auto chosen = std::find_if(lines.begin(), lines.end(), HasLevelWord);
  if (chosen == lines.end()) chosen = std::find_if(lines.begin(), lines.end(), NamesAThrowable);
  const std::string_view line =
      chosen == lines.end() ? lines.front() : RootCause(chosen, lines.end());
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
      for (size_t i = at; i < at + size; ++i) {
        text::AppendHexEscape(&out, static_cast<unsigned char>(cut[i]));
      }
    } else {
      out.append(cut, at, size);
    }
    at += size;
  }
  return out;
}

}  // namespace launcher::process
