// Fuzzes the number keys of launcher.properties (Options::Number, which
// StartGraceMs, StopTimeoutMs and StartSupervision read through): the
// input's first byte picks a row of kKeys, the rest is that key's value in
// the launcher config.
//
// Properties checked against a reference parse written here (the digits
// counted, then std::from_chars): a value is accepted exactly when, without
// its trailing white space (space, tab, FF, VT, CR, LF), it is 1 to the
// row's number of ASCII decimal digits and within the row's range, and it
// then reads as that number; every other value fails with exactly
// "launcher config has an invalid 'KEY' value: " and the value, whole, as
// %q; without the key nothing is given (start-grace-ms: its default);
// another key's value changes nothing.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "args/options.h"
#include "fuzz_support.h"
#include "text/unicode.h"

namespace {

using launcher::args::Options;
using launcher::errors::Result;

// One row per number key: the key the code reads and the rules its value
// follows, written out here rather than taken from the code under test.
struct NumberKey {
  const char* name;
  const launcher::args::NumberKey& key;
  int64_t min;
  int64_t max;
  size_t max_digits;
};

const NumberKey kKeys[] = {
    {"start-grace-ms", launcher::args::kStartGraceMsKey, 0, 600000, 6},
    {"stop-timeout-ms", launcher::args::kStopTimeoutMsKey, 1, 86400000, 8},
    {"start-ready-port", launcher::args::kStartReadyPortKey, 1, 65535, 5},
    {"start-ready-timeout-ms", launcher::args::kStartReadyTimeoutMsKey, 1, 3600000, 7},
};
constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

std::optional<int64_t> ReferenceValue(const NumberKey& key, std::string_view value) {
  const size_t end = value.find_last_not_of(" \t\f\v\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view digits = value.substr(0, end + 1);
  if (digits.size() > key.max_digits) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t number = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  FUZZ_CHECK(ec == std::errc() && ptr == digits.data() + digits.size(), std::string(digits));
  if (number < key.min || number > key.max) return std::nullopt;
  return number;
}

void CheckValue(const NumberKey& key, const std::string& value) {
  Options options;
  options.LauncherConfig[key.name] = value;
  // A neighbour that must not be read instead.
  for (const NumberKey& other : kKeys) {
    if (&other != &key) options.LauncherConfig[other.name] = "not a number";
  }
  FUZZ_CHECK(std::string_view(key.key.name) == key.name, std::string(key.key.name));
  const Result<std::optional<int64_t>> got = options.Number(key.key);
  const std::optional<int64_t> want = ReferenceValue(key, value);
  if (want) {
    FUZZ_CHECK(!got.err, got.err.Message());
    FUZZ_CHECK(got.value && *got.value == *want,
               std::to_string(got.value.value_or(-1)) + " != " + std::to_string(*want));
    return;
  }
  const std::string message = std::string("launcher config has an invalid '") + key.name +
                              "' value: " + launcher::text::Quote(value);
  FUZZ_CHECK(got.err, "accepted " + std::to_string(got.value.value_or(-1)) + "; want: " + message);
  FUZZ_CHECK(got.err.Message() == message, got.err.Message() + " != " + message);
}

void CheckAbsent(const NumberKey& key) {
  Options options;
  options.LauncherConfig["launcher.other"] = "1";
  const Result<std::optional<int64_t>> got = options.Number(key.key);
  FUZZ_CHECK(!got.err, got.err.Message());
  FUZZ_CHECK(!got.value, std::to_string(*got.value));
  const Result<int> grace = options.StartGraceMs();
  FUZZ_CHECK(!grace.err && grace.value == 1000, std::to_string(grace.value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    for (const NumberKey& key : kKeys) CheckAbsent(key);
    return 0;
  }
  const NumberKey& key = kKeys[data[0] % kKeyCount];
  CheckValue(key, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
