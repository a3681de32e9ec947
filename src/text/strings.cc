/*
 * Builds each result in a new string and leaves the input alone; joining keeps empty parts, so
 * "a", "" and "b" with "," give "a,,b".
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

}  // namespace launcher::text
