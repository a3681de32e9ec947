// Fuzzes ExtractJvmVersion and GetMajorJavaVersion over arbitrary
// `java -version` output.
//
// Properties checked against a plain reference search: the version text
// is what follows the leftmost `version "` that has a later double quote on
// its line, up to the last double quote of that line; it holds no line
// feed; without such a line the failure is "unrecognized java version
// output: " and the whole output. The major version is the first field of
// the text between '.' and '-' separators, and empty only when the text
// has no field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "args/java_execution.h"
#include "fuzz_support.h"

namespace {

// A search written independently of the implementation: try every start
// position, and from the end of its line walk back to the last quote.
std::optional<std::string> ReferenceVersion(const std::string& out) {
  static const std::string kMarker = "version \"";
  for (size_t at = 0; at + kMarker.size() <= out.size(); ++at) {
    if (out.compare(at, kMarker.size(), kMarker) != 0) continue;
    const size_t begin = at + kMarker.size();
    size_t end = begin;
    while (end < out.size() && out[end] != '\n') ++end;
    for (size_t q = end; q > begin; --q) {
      if (out[q - 1] == '"') return out.substr(begin, q - 1 - begin);
    }
  }
  return std::nullopt;
}

std::string ReferenceMajor(const std::string& version) {
  std::string field;
  for (char c : version) {
    if (c == '.' || c == '-') {
      if (!field.empty()) return field;
    } else {
      field += c;
    }
  }
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace launcher;
  const std::string output(reinterpret_cast<const char*>(data), size);
  auto version = args::ExtractJvmVersion(output);
  const auto want = ReferenceVersion(output);
  if (!want) {
    FUZZ_CHECK(version.err, "found " + version.value);
    FUZZ_CHECK(
        version.err.Message() == "unrecognized java version output: " + output,
        version.err.Message());
  } else {
    FUZZ_CHECK(!version.err, version.err.Message());
    FUZZ_CHECK(version.value == *want, version.value + " != " + *want);
    FUZZ_CHECK(version.value.find('\n') == std::string::npos, version.value);
  }

  // The major version of any text, not only of texts found above.
  for (const std::string& text : {version.value, output}) {
    const std::string major = args::GetMajorJavaVersion(text);
    FUZZ_CHECK(major == ReferenceMajor(text), major);
    FUZZ_CHECK(major.find_first_of(".-") == std::string::npos, major);
  }
  return 0;
}
