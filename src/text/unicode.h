// The few pieces of Unicode the launcher needs: white-space trimming, UTF-8
// encoding of a code point, and quoting a text for a message.
#ifndef LAUNCHER_TEXT_UNICODE_H_
#define LAUNCHER_TEXT_UNICODE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher::text {

// True for every character that Unicode marks White_Space.
bool IsUnicodeSpace(char32_t c);

// Decodes the UTF-8 character at the start of `s` (non-empty). Sets `size`
// to the bytes it takes; an invalid sequence yields U+FFFD with size 1.
char32_t DecodeRune(std::string_view s, size_t* size);
// Decodes the UTF-8 character that ends `s` (non-empty), likewise.
char32_t DecodeLastRune(std::string_view s, size_t* size);

// `s` without Unicode white space at either end; other bytes, valid UTF-8
// or not, are kept.
std::string TrimSpace(std::string_view s);

// Appends the UTF-8 encoding of `c` (at most U+10FFFF) to `out`.
void AppendUtf8(char32_t c, std::string* out);

// `s` in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

}  // namespace launcher::text

#endif  // LAUNCHER_TEXT_UNICODE_H_
