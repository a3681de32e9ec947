// Fuzzes the properties reader: Load and LoadLines over arbitrary bytes.
//
// Properties checked for every input:
// - every logical line holds no line terminator, does not start with white
//   space, '#' or '!', never ends in an odd number of backslashes, and is
//   empty only as the last line;
// - Load fails only with "malformed \uxxxx encoding", and only when the
//   input holds a backslash followed by 'u'.
// And for one input in kSampleEvery (chosen by a hash of its bytes, so a
// failure replays):
// - the same bytes give the same lines and the same map when the reads
//   deliver one byte at a time and in uneven chunks drawn from the input;
// - the lines written back one per line read back unchanged, and so does
//   the map written back with every special byte escaped.
//
// Every input is read once whole and checked; the other readings run only
// on the sample because each costs about as much as the first. The
// fuzzing build shrinks the reader's buffer to a few bytes, so short inputs
// already cross its chunk boundaries everywhere. The checks are not what is
// fuzzed: like every target, this file has no coverage instrumentation
// (cmake/fuzz-coverage-ignorelist.txt), so they neither slow an input down
// nor count as progress.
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

// One input in this many is read again in other chunkings.
constexpr uint32_t kSampleEvery = 8;

// FNV-1a of the input: which inputs form the sample.
uint32_t Hash(std::string_view data) {
  uint32_t h = 2166136261u;
  for (char c : data) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// The read-size patterns a sampled input is read with besides the whole
// reads: one byte at a time, and uneven chunks drawn from the input itself
// (bigger and smaller than the reader's buffer).
std::vector<std::vector<size_t>> OtherPatterns(std::string_view data) {
  constexpr size_t kBuf = launcher::properties::internal::lineReader::kReadBufSize;
  std::vector<size_t> uneven = {3, kBuf - 1, 1, kBuf + 1, 2};
  for (size_t i = 0; i < data.size() && i < 8; ++i) {
    uneven.push_back(static_cast<unsigned char>(data[i]) * 37 % (2 * kBuf) + 1);
  }
  return {{1}, uneven};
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
  const bool sampled = Hash(data) % kSampleEvery == 0;
  const auto patterns =
      sampled ? OtherPatterns(data) : std::vector<std::vector<size_t>>{};

  // The line list.
  auto lines = Lines(data, {});
  FUZZ_CHECK(!lines.err, lines.err.Message());
  CheckLines(lines.value);
  for (const auto& sizes : patterns) {
    auto again = Lines(data, sizes);
    FUZZ_CHECK(!again.err, again.err.Message());
    FUZZ_CHECK(again.value == lines.value,
               "lines differ with another read size");
  }
  if (sampled) {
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
  }

  // The properties map.
  auto map = Properties(data, {});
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
  if (!sampled) return 0;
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
