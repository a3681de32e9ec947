// Fuzzes the reading of the server's own arguments (args::MainArgs): the
// input becomes the content of a real ETC/main.args, read as the launcher
// reads it.
//
// Properties checked against a reference reader written here from the
// line-list rules, over the whole input at once instead of in chunks:
// - without a NUL byte in a logical line, the arguments are exactly the
//   logical lines, in file order and unchanged;
// - otherwise the read fails with "PATH: line N holds a NUL byte", for the
//   first logical line that holds one, N being the physical line (LF, CR
//   and CR LF each end one) of that logical line's first byte;
// - every argument holds no CR or LF, does not start with white space, '#'
//   or '!', never ends in an odd number of backslashes, and is empty only
//   as the last one;
// - no descriptor is left open.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "args/java_execution.h"
#include "args/options.h"
#include "directory/filesystem.h"
#include "fd/fd.h"
#include "fuzz_support.h"

namespace {

std::string g_etc_dir;
std::string g_path;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool IsTerminator(char c) { return c == '\r' || c == '\n'; }

struct RefLine {
  std::string text;
  size_t physical_line;  // of the logical line's first byte, from 1
};

// The logical lines of `in`, each with the physical line it starts on,
// following the line-list rules step by step.
std::vector<RefLine> ReferenceLines(std::string_view in) {
  const size_t n = in.size();
  // The physical line of every byte: one more than the line ends before it.
  std::vector<size_t> line_of(n);
  size_t physical = 1;
  for (size_t j = 0; j < n; ++j) {
    line_of[j] = physical;
    if (in[j] == '\r' || (in[j] == '\n' && (j == 0 || in[j - 1] != '\r'))) ++physical;
  }

  std::vector<RefLine> out;
  size_t i = 0;
  for (;;) {
    std::string line;
    size_t start = 0;
    bool skip_blank = true;
    bool after_join = false;
    bool odd_backslash = false;
    bool complete = false;
    while (i < n && !complete) {
      const char c = in[i++];
      if (skip_blank) {
        if (IsBlank(c)) continue;
        if (!after_join && IsTerminator(c)) continue;
        after_join = false;
      }
      if (line.empty() && (c == '#' || c == '!')) {
        // Dropped up to and including the first CR or LF; the input may
        // end inside it.
        while (i < n && !IsTerminator(in[i])) ++i;
        if (i == n) return out;
        ++i;
        skip_blank = true;
        continue;
      }
      if (IsTerminator(c)) {
        if (line.empty()) {
          skip_blank = true;
          continue;
        }
        if (i == n) break;  // the input ends with this line
        if (!odd_backslash) {
          complete = true;
          continue;
        }
        line.pop_back();  // a continuation
        if (c == '\r' && in[i] == '\n') ++i;
        odd_backslash = false;
        after_join = true;
        skip_blank = true;
        continue;
      }
      if (line.empty()) start = line_of[i - 1];
      line.push_back(c);
      odd_backslash = c == '\\' && !odd_backslash;
      skip_blank = false;
    }
    if (complete) {
      out.push_back({line, start});
      continue;
    }
    // The end of the input.
    if (line.empty()) return out;
    if (odd_backslash) line.pop_back();
    out.push_back({line, start});
    return out;
  }
}

// An etc directory of its own, in memory when /dev/shm exists.
void MakeEtcDir() {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string tmpl = std::string(base) + "/launcher-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) {
      g_etc_dir = tmpl;
      g_path = tmpl + "/main.args";
      return;
    }
  }
  launcher::fuzz::Fail(__FILE__, __LINE__, "mkdtemp", "no temporary directory");
}

void RemoveEtcDir() {
  if (g_etc_dir.empty()) return;
  unlink(g_path.c_str());
  rmdir(g_etc_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeEtcDir();
  atexit(RemoveEtcDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace launcher;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const int free_fd = launcher::fuzz::LowestFreeDescriptor();
  launcher::fuzz::WriteWholeFile(g_path, content);

  args::Options options;
  options.EtcDir = g_etc_dir;
  directory::OsFilesystem fs;
  options.Fs = &fs;
  const errors::Result<std::vector<std::string>> got = args::MainArgs(options);
  FUZZ_CHECK(launcher::fuzz::LowestFreeDescriptor() == free_fd, "a descriptor was left open");

  const std::vector<RefLine> want = ReferenceLines(content);
  for (const RefLine& line : want) {
    if (line.text.find('\0') == std::string::npos) continue;
    const std::string message =
        g_path + ": line " + std::to_string(line.physical_line) + " holds a NUL byte";
    FUZZ_CHECK(got.err, "accepted a NUL byte; want: " + message);
    FUZZ_CHECK(got.err.Message() == message, got.err.Message() + " != " + message);
    return 0;
  }
  FUZZ_CHECK(!got.err, got.err.Message());
  FUZZ_CHECK(got.value.size() == want.size(),
             std::to_string(got.value.size()) + " arguments, want " + std::to_string(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& arg = got.value[i];
    FUZZ_CHECK(arg == want[i].text, "argument " + std::to_string(i) + ": " + arg);
    FUZZ_CHECK(arg.find_first_of("\r\n") == std::string::npos, arg);
    if (arg.empty()) {
      FUZZ_CHECK(i + 1 == want.size(), "an empty argument before the last");
      continue;
    }
    FUZZ_CHECK(!IsBlank(arg[0]) && arg[0] != '#' && arg[0] != '!', arg);
    size_t run = 0;
    while (run < arg.size() && arg[arg.size() - 1 - run] == '\\') ++run;
    FUZZ_CHECK(run % 2 == 0, arg);
  }
  return 0;
}
