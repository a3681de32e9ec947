#include "text/unicode.h"

#include "text/strings.h"

namespace launcher::text {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t DecodeRune(std::string_view s, size_t* size) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  *size = 1;
  if (b0 < 0x80) return b0;
  int len;
  char32_t c;
  char32_t min;
  // C0 and C1 could only begin overlong forms of ASCII, and F5 upward would exceed U+10FFFF, so
  // they end in the error branch along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2; c = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; c = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; c = b0 & 0x07; min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (s.size() < static_cast<size_t>(len)) return 0xFFFD;
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  // Well-formed bits can still hold a bad value: E0 80 80 gives 0, below min 0x800; F4 90 80 80
  // gives 0x110000; ED A0 80 gives the surrogate 0xD800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  *size = static_cast<size_t>(len);
  return c;
}

char32_t DecodeLastRune(std::string_view s, size_t* size) {
  // A character is at most four bytes: find the last lead byte among them
  // and accept it only if it decodes to exactly the rest of the text.
  const size_t n = s.size();
  const size_t lim = n >= 4 ? n - 4 : 0;
  // The test runs before the decrement, so the unsigned index can reach 0 in the body; n = 5
  // visits 4, 3, 2, 1.
  for (size_t start = n; start-- > lim;) {
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) != 0x80) {
      size_t len;
      const char32_t c = DecodeRune(s.substr(start), &len);
      // A cut-off E2 82 at the end decodes with size 1, not 2, so just its last byte is reported,
      // as invalid.
      if (start + len == n) {
        *size = len;
        return c;
      }
      break;
    }
  }
  *size = 1;
  return 0xFFFD;
}

// An invalid byte decodes to U+FFFD, which is not white space, so trimming stops there and keeps
// it.
std::string TrimSpace(std::string_view s) {
  size_t size;
  while (!s.empty() && IsUnicodeSpace(DecodeRune(s, &size))) s.remove_prefix(size);
  while (!s.empty() && IsUnicodeSpace(DecodeLastRune(s, &size))) s.remove_suffix(size);
  return std::string(s);
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC comes out here as E2 82 AC: the top 4 bits, then two groups of 6.
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    size_t size;
    const char32_t c = DecodeRune(s, &size);
    if (c == 0xFFFD && size == 1) {
      AppendHexEscape(&out, static_cast<unsigned char>(s[0]));
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          AppendHexEscape(&out, static_cast<unsigned char>(c));
      }
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  out.push_back('"');
  return out;
}

}  // namespace launcher::text
