// Fuzzes the parser of -D values (properties::Parse) over arbitrary value
// lists: the input cut at NUL bytes, one value per piece.
//
// Properties checked: the first value without '=' or with a refused key
// decides the failure and its exact message; on success every value is in
// the map under its trimmed key, with the value of its last occurrence,
// and nothing else is.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "properties/properties.h"
#include "text/unicode.h"

namespace {

// The refused keys and their messages.
const std::map<std::string, std::string>& Refused() {
  static const auto* refused = new std::map<std::string, std::string>{
      {"config", "cannot specify config using -D option (use --config)"},
      {"log.output-file",
       "cannot specify server log using -D option (use --server-log-file)"},
      {"log.levels-file",
       "cannot specify log levels using -D option (use --log-levels-file)"},
  };
  return *refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace launcher;
  using namespace launcher::fuzz;
  const std::vector<std::string> values = SplitAtNul(data, size);
  auto parsed = properties::Parse(values);

  std::map<std::string, std::string> want;
  std::string failure;
  for (const std::string& value : values) {
    const size_t eq = value.find('=');
    if (eq == std::string::npos) {
      failure = "property is malformed: " + value;
      break;
    }
    const std::string key = text::TrimSpace(value.substr(0, eq));
    // Trimming removes white space only at the ends, and only once.
    FUZZ_CHECK(value.substr(0, eq).find(key) != std::string::npos, key);
    FUZZ_CHECK(text::TrimSpace(key) == key, key);
    if (auto refused = Refused().find(key); refused != Refused().end()) {
      failure = refused->second;
      break;
    }
    want[key] = text::TrimSpace(value.substr(eq + 1));
  }

  if (!failure.empty()) {
    FUZZ_CHECK(parsed.err, "accepted, want: " + failure);
    FUZZ_CHECK(parsed.err.Message() == failure, parsed.err.Message());
    FUZZ_CHECK(parsed.value.empty(), "a map beside the failure");
    return 0;
  }
  FUZZ_CHECK(!parsed.err, parsed.err.Message());
  FUZZ_CHECK(parsed.value == want, "the map differs");
  return 0;
}
