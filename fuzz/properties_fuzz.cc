// Fuzzes the properties reader: Load and LoadLines over arbitrary bytes.
//
// Properties checked for every input:
// - every logical line holds no line terminator, does not start with white
//   space, '#' or '!', never ends in an odd number of backslashes, and is
//   empty only as the last line;
// - the same bytes give the same lines and the same map whether the reads
//   deliver everything at once, one byte at a time or in uneven chunks
//   that cross the reader's own buffer at every offset;
// - the lines written back one per line read back unchanged, and so does
//   the map written back with every special byte escaped;
// - Load fails only with "malformed \uxxxx encoding", and only when the
//   input holds a backslash followed by 'u'.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "properties/properties.h"

namespace launcher::fuzz {
namespace {

using properties::Map;

constexpr char kMalformed[] = "malformed \\uxxxx encoding";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// The read-size patterns every input is read with: all at once, one byte
// at a time, and uneven chunks drawn from the input itself.
std::vector<std::vector<size_t>> ReadPatterns(std::string_view data) {
  std::vector<size_t> uneven = {3, 8191, 1, 4097, 2};
  for (size_t i = 0; i < data.size() && i < 8; ++i) {
    uneven.push_back(static_cast<unsigned char>(data[i]) * 37 % 9000 + 1);
  }
  return {{}, {1}, uneven};
}

void CheckLines(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, line);
    if (line.empty()) {
      FUZZ_CHECK(i + 1 == lines.size(), "an empty line before the last");
      continue;
    }
    FUZZ_CHECK(!IsBlank(line[0]) && line[0] != '#' && line[0] != '!', line);
    size_t run = 0;
    while (run < line.size() && line[line.size() - 1 - run] == '\\') ++run;
    FUZZ_CHECK(run % 2 == 0, line);
  }
}

// Escapes every byte that could mean something to the reader.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\\':
      case ' ':
      case '=':
      case ':':
      case '#':
      case '!':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

errors::Result<std::vector<std::string>> Lines(
    std::string_view data, const std::vector<size_t>& sizes) {
  MemoryFilesystem fs(data, sizes);
  return properties::LoadLines(fs, "jvm.config");
}

errors::Result<Map> Properties(std::string_view data,
                               const std::vector<size_t>& sizes) {
  MemoryFile file(data, sizes);
  return properties::Load(file);
}

}  // namespace
}  // namespace launcher::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace launcher::fuzz;
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const auto patterns = ReadPatterns(data);

  // The line list.
  auto lines = Lines(data, patterns[0]);
  FUZZ_CHECK(!lines.err, lines.err.Message());
  CheckLines(lines.value);
  for (const auto& sizes : patterns) {
    auto again = Lines(data, sizes);
    FUZZ_CHECK(!again.err, again.err.Message());
    FUZZ_CHECK(again.value == lines.value,
               "lines differ with another read size");
  }
  std::string rewritten;
  std::vector<std::string> non_empty;
  for (const std::string& line : lines.value) {
    if (line.empty()) continue;
    rewritten += line + "\n";
    non_empty.push_back(line);
  }
  auto reread = Lines(rewritten, {});
  FUZZ_CHECK(!reread.err && reread.value == non_empty,
             "lines do not read back");

  // The properties map.
  auto map = Properties(data, patterns[0]);
  for (const auto& sizes : patterns) {
    auto again = Properties(data, sizes);
    FUZZ_CHECK(again.err.Message() == map.err.Message(), again.err.Message());
    FUZZ_CHECK(again.value == map.value, "maps differ with another read size");
  }
  if (map.err) {
    FUZZ_CHECK(map.err.Message() == kMalformed, map.err.Message());
    FUZZ_CHECK(data.find("\\u") != std::string_view::npos,
               "no \\u in the input");
    FUZZ_CHECK(map.value.empty(), "a map beside the failure");
    return 0;
  }
  FUZZ_CHECK(map.value.size() <= lines.value.size(), "more entries than lines");
  std::string stored;
  for (const auto& [key, value] : map.value) {
    stored += Escape(key) + "=" + Escape(value) + "\n";
  }
  auto loaded = Properties(stored, {});
  FUZZ_CHECK(!loaded.err, loaded.err.Message());
  FUZZ_CHECK(loaded.value == map.value,
             "the map does not read back: " + stored);
  return 0;
}
