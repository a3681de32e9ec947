// Small text helpers shared by the messages and diagnostics.
#ifndef LAUNCHER_TEXT_STRINGS_H_
#define LAUNCHER_TEXT_STRINGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace launcher::text {

// `parts` joined with `sep` between them; "" for no parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `s` with A-Z turned into a-z; other bytes unchanged, no locale.
std::string ToLowerAscii(std::string_view s);

}  // namespace launcher::text

#endif  // LAUNCHER_TEXT_STRINGS_H_
