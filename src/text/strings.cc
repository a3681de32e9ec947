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
    if (n > (UINT64_MAX - d) / 10) return DigitRun::kOverflow;
    n = n * 10 + d;
  }
  *out = n;
  return DigitRun::kOk;
}

void AppendHexEscape(std::string* out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
  out->append(escape, sizeof(escape));
}

std::vector<char*> NullTerminated(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace launcher::text
