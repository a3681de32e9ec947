/*
 * Stateless text helpers: joining and lower-casing build new strings, the number parsers write
 * their result only on success, and the field splitter and pointer array borrow the caller's
 * characters.
 */
#include "text/strings.h"

namespace launcher::text {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

DigitRun ParseDigitRun(std::string_view s, uint64_t* out) {
  if (s.empty()) return DigitRun::kSyntax;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return DigitRun::kSyntax;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic wraps silently: with n at
    // 1844674407370955161, a 5 still fits and a 6 overflows. Later characters are then not looked
    // at.
    if (n > (UINT64_MAX - d) / 10) return DigitRun::kOverflow;
    n = n * 10 + d;
  }
  *out = n;
  return DigitRun::kOk;
}

bool ParseHex(std::string_view s, uint64_t* out) {
  // Sixteen digits of four bits fill 64, so the loop needs no overflow check; leading zeros count
  // towards the limit.
  if (s.empty() || s.size() > 16) return false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    n = n * 16 + static_cast<uint64_t>(d);
  }
  *out = n;
  return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = line.find_first_of(" \t");
    // Without a further blank, end is npos and substr takes the rest.
    out.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return out;
}

void AppendHexEscape(std::string* out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  // High nibble first, so 0x1f becomes \x1f; there is no terminator, hence the explicit length.
  const char escape[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
  out->append(escape, sizeof(escape));
}

// The pointers hold only while the strings live unmodified; an empty list yields just the null.
std::vector<char*> NullTerminated(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace launcher::text
