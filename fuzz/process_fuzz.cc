// Fuzzes the pid-file reader: the input becomes the content of a real pid
// file, read by the launcher's own New and ReadPid.
//
// Properties checked against the file's first line (the bytes up to the
// first LF, a CR right before that LF dropped, at most the first 4096
// bytes): ReadPid succeeds exactly when that line is an optional '+' and
// decimal digits whose value lies within 1 to 2^31 - 1, and returns that
// value; an empty file fails with the reading message and "EOF", a line
// that is no number with the parsing message, a number outside the range
// with the invalid-pid message naming it; no descriptor is left open.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "directory/filesystem.h"
#include "fd/fd.h"
#include "fuzz_support.h"
#include "process/process.h"

namespace {

using launcher::fuzz::EndsWith;
using launcher::fuzz::StartsWith;

constexpr size_t kLineLimit = 4096;
constexpr uint64_t kMaxPid = 2147483647;

std::string g_path;

// A directory of its own for the pid file, in memory when /dev/shm exists.
void MakePidFilePath() {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string tmpl = std::string(base) + "/launcher-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) {
      g_path = tmpl + "/launcher.pid";
      return;
    }
  }
  launcher::fuzz::Fail(__FILE__, __LINE__, "mkdtemp", "no temporary directory");
}

void RemovePidFile() {
  if (g_path.empty()) return;
  unlink(g_path.c_str());
  rmdir(g_path.substr(0, g_path.rfind('/')).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakePidFilePath();
  atexit(RemovePidFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace launcher;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  // Measured on every call: libFuzzer itself opens and closes files
  // between calls.
  const int free_fd = launcher::fuzz::LowestFreeDescriptor();
  launcher::fuzz::WriteWholeFile(g_path, content);

  // The first line as the reader must see it.
  std::string_view line = content;
  const size_t lf = content.find('\n');
  if (lf != std::string_view::npos) {
    line = content.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  line = line.substr(0, kLineLimit);
  std::string_view digits = line;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
    digits.remove_prefix(1);
  const bool number =
      !digits.empty() &&
      digits.find_first_not_of("0123456789") == std::string_view::npos;
  // Leading zeros aside, a pid has at most ten digits.
  const std::string_view significant =
      number ? digits.substr(
                   std::min(digits.find_first_not_of('0'), digits.size()))
             : std::string_view();
  const bool positive = number && line[0] != '-' && !significant.empty() &&
                        significant.size() <= 10 &&
                        std::stoull(std::string(significant)) <= kMaxPid;

  {
    auto pid_file = process::New(g_path);
    FUZZ_CHECK(!pid_file.err, pid_file.err.Message());
    auto pid = pid_file.value->ReadPid();
    const std::string message = pid.err.Message();
    const std::string quoted = "'" + g_path + "'";
    if (positive) {
      FUZZ_CHECK(!pid.err, message);
      FUZZ_CHECK(pid.value == static_cast<int64_t>(
                                  std::stoull(std::string(significant))),
                 std::to_string(pid.value));
    } else {
      FUZZ_CHECK(pid.err, "accepted pid " + std::to_string(pid.value));
      if (content.empty()) {
        FUZZ_CHECK(
            message == "failed reading from the pid file " + quoted + ": EOF",
            message);
      } else if (!number) {
        FUZZ_CHECK(
            StartsWith(message, "failed parsing pid file " + quoted + ": "),
            message);
        // The number parser stops at the first problem: digits that
        // overflow before the first stray byte make a range error.
        std::string_view run =
            digits.substr(0, digits.find_first_not_of("0123456789"));
        run.remove_prefix(std::min(run.find_first_not_of('0'), run.size()));
        const bool syntax = EndsWith(message, ": invalid syntax");
        FUZZ_CHECK(syntax || (EndsWith(message, ": value out of range") &&
                              run.size() >= 20),
                   message);
      } else if (StartsWith(message,
                            "failed parsing pid file " + quoted + ": ")) {
        // Beyond the signed 64-bit range.
        FUZZ_CHECK(significant.size() >= 19, message);
        FUZZ_CHECK(EndsWith(message, ": value out of range"), message);
      } else {
        const std::string prefix =
            "pid file " + quoted + " contains an invalid pid: ";
        FUZZ_CHECK(StartsWith(message, prefix), message);
        const std::string shown = message.substr(prefix.size());
        FUZZ_CHECK(!shown.empty() && shown.find_first_not_of("-0123456789") ==
                                         std::string::npos,
                   message);
        const int64_t value = std::stoll(shown);
        FUZZ_CHECK(value <= 0 || value > static_cast<int64_t>(kMaxPid),
                   message);
      }
    }
    // A valid pid is in range whatever the content.
    if (!pid.err) {
      FUZZ_CHECK(pid.value >= 1 && pid.value <= static_cast<int64_t>(kMaxPid),
                 std::to_string(pid.value));
    }
  }
  FUZZ_CHECK(launcher::fuzz::LowestFreeDescriptor() == free_fd, "a descriptor was left open");
  return 0;
}
