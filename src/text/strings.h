// Small text helpers shared by the messages and diagnostics.
#ifndef LAUNCHER_TEXT_STRINGS_H_
#define LAUNCHER_TEXT_STRINGS_H_

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace launcher::text {

// `parts` joined with `sep` between them; "" for no parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `s` with A-Z turned into a-z; other bytes unchanged, no locale.
std::string ToLowerAscii(std::string_view s);

// What reading a run of decimal digits found, the first problem met while
// scanning left to right deciding: kSyntax for an empty run or a byte that
// is not 0-9, kOverflow once the value no longer fits 64 bits.
enum class DigitRun { kOk, kSyntax, kOverflow };

// Reads all of `s` as ASCII digits (no sign, no white space) into `*out`.
// Callers keep their own trimming and their own bounds.
DigitRun ParseDigitRun(std::string_view s, uint64_t* out);

// True when all of `s` is a digit run whose value fits `T` (an unsigned or
// signed integer type; negative values are never read).
template <typename T>
bool ParseDecimal(std::string_view s, T* out) {
  static_assert(std::is_integral_v<T>);
  uint64_t v = 0;
  if (ParseDigitRun(s, &v) != DigitRun::kOk) return false;
  if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
  *out = static_cast<T>(v);
  return true;
}

// Reads all of `s` (1 to 16 digits) as hexadecimal, either case.
bool ParseHex(std::string_view s, uint64_t* out);

// The fields of `line` separated by runs of blanks and tabs.
std::vector<std::string_view> Fields(std::string_view line);

// Appends the four-character escape of one byte: a backslash, x and two lower-case
// hexadecimal digits (\x9b).
void AppendHexEscape(std::string* out, unsigned char byte);

// Pointers to the strings' characters followed by a null pointer, as
// execve(2) takes argv and envp; valid while `strings` is unchanged.
std::vector<char*> NullTerminated(const std::vector<std::string>& strings);

}  // namespace launcher::text

#endif  // LAUNCHER_TEXT_STRINGS_H_
