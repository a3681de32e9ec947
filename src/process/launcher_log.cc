#include "process/launcher_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fd/fd.h"
#include "text/strings.h"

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
    for (char ch : Cut(line)) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F || c == '\\') {
        text::AppendHexEscape(&out, c);
      } else {
        out += ch;
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace launcher::process
