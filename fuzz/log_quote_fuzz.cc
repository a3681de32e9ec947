// Fuzzes the quoting of the launcher log's line for a start whose Java
// ended at once (process::QuotableLine) over arbitrary log bytes.
//
// Properties checked for every input:
// - the quote is valid UTF-8, at most 1,200 bytes (300 input bytes, each
//   as itself or as a four-character escape), and holds no byte below
//   0x20, no DEL and no C1 control (C2 80 to C2 9F);
// - each backslash in it begins an escape \xNN (lowercase hex), and with
//   the escapes read back it is one of the candidate lines cut to at most
//   300 bytes (which line says why is the unit tests' to pin);
// - it is exactly what a reference written here gives for that line: the
//   candidates are the lines (split at LF, a CR before the LF dropped)
//   that are neither blank (space, tab, CR, FF, VT), nor a "Picked up " /
//   "NOTE: Picked up " notice, nor one of the JVM's farewells, each as it
//   stands or without its leading white space (a stack trace's indented
//   cause); the quote is the candidate cut at 300 bytes less a UTF-8
//   sequence that the cut splits, every byte of a control character, a C1
//   control, the backslash or anything that is not a well-formed UTF-8
//   sequence (Unicode's table of well-formed byte sequences) escaped; no
//   quote exactly when there is no candidate.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "process/launcher_log.h"

namespace {

constexpr size_t kMaxBytes = 300;

unsigned char Byte(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t WellFormedLength(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char b0 = Byte(s, 0);
  if (b0 <= 0x7F) return 1;
  // The second byte's range for each lead byte; the others are 80..BF.
  size_t length;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 == 0xE0) {
    length = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    length = 3;
  } else if (b0 == 0xED) {
    length = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    length = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    length = 4;
  } else if (b0 == 0xF4) {
    length = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (Byte(s, 1) < lo || Byte(s, 1) > hi) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (Byte(s, i) < 0x80 || Byte(s, i) > 0xBF) return 0;
  }
  return length;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = WellFormedLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool Farewell(std::string_view line) {
  return line == "Error: Could not create the Java Virtual Machine." ||
         line == "Error: A fatal exception has occurred. Program will exit." ||
         line == "Error occurred during initialization of VM";
}

std::vector<std::string_view> ReferenceLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = bytes.size();
    std::string_view line = bytes.substr(at, end - at);
    at = has_lf ? end + 1 : bytes.size();
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t text = line.find_first_not_of(" \t\r\f\v");
    if (text == std::string_view::npos) continue;
    if (line.substr(0, 10) == "Picked up " || line.substr(0, 16) == "NOTE: Picked up ") continue;
    if (Farewell(line)) continue;
    lines.push_back(line);
    if (text > 0) lines.push_back(line.substr(text));
  }
  return lines;
}

// The line cut at kMaxBytes, less the start of a sequence whose lead byte
// (by its high bits alone) asks for more bytes than are left before the cut.
std::string_view ReferenceCut(std::string_view line) {
  if (line.size() <= kMaxBytes) return line;
  for (size_t back = 1; back <= 4; ++back) {
    const unsigned char c = Byte(line, kMaxBytes - back);
    if ((c & 0xC0) == 0x80) continue;
    const size_t wants = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return line.substr(0, wants > back ? kMaxBytes - back : kMaxBytes);
  }
  return line.substr(0, kMaxBytes);
}

void AppendEscape(unsigned char c, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->append({'\\', 'x', kHex[c >> 4], kHex[c & 15]});
}

std::string ReferenceQuote(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    const size_t n = WellFormedLength(line.substr(i));
    const unsigned char b0 = Byte(line, i);
    const bool control = (n == 1 && (b0 < 0x20 || b0 == 0x7F || b0 == '\\')) ||
                         (n == 2 && b0 == 0xC2 && Byte(line, i + 1) <= 0x9F);
    if (n == 0) {
      AppendEscape(b0, &out);
      ++i;
    } else if (control) {
      for (size_t k = 0; k < n; ++k) AppendEscape(Byte(line, i + k), &out);
      i += n;
    } else {
      out.append(line.substr(i, n));
      i += n;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The quote with its escapes read back; every backslash must begin one.
std::string Unescape(const std::string& quote) {
  std::string out;
  for (size_t i = 0; i < quote.size(); ++i) {
    if (quote[i] != '\\') {
      out += quote[i];
      continue;
    }
    FUZZ_CHECK(i + 3 < quote.size() && quote[i + 1] == 'x', quote);
    const int hi = HexDigit(quote[i + 2]);
    const int lo = HexDigit(quote[i + 3]);
    FUZZ_CHECK(hi >= 0 && lo >= 0, quote);
    out += static_cast<char>(hi << 4 | lo);
    i += 3;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> quote = launcher::process::QuotableLine(bytes);
  const std::vector<std::string_view> lines = ReferenceLines(bytes);
  if (lines.empty()) {
    FUZZ_CHECK(!quote, "quoted " + quote.value_or(""));
    return 0;
  }
  FUZZ_CHECK(quote, "nothing quoted; want one of " + std::to_string(lines.size()) + " lines");
  const std::string& q = *quote;

  FUZZ_CHECK(ValidUtf8(q), q);
  FUZZ_CHECK(q.size() <= 4 * kMaxBytes, std::to_string(q.size()) + " bytes");
  for (size_t i = 0; i < q.size(); ++i) {
    const unsigned char c = Byte(q, i);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F, "control byte " + std::to_string(c) + " in " + q);
    FUZZ_CHECK(!(c == 0xC2 && i + 1 < q.size() && Byte(q, i + 1) <= 0x9F), "a C1 control in " + q);
  }

  const std::string back = Unescape(q);
  bool found = false;
  for (std::string_view line : lines) {
    const std::string_view cut = ReferenceCut(line);
    if (cut != back) continue;
    FUZZ_CHECK(q == ReferenceQuote(cut), q + " != " + ReferenceQuote(cut));
    found = true;
    break;
  }
  FUZZ_CHECK(found, "the quote is none of the lines: " + q);
  return 0;
}
