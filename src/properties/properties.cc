#include "properties/properties.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "directory/account.h"
#include "directory/governed.h"
#include "text/unicode.h"

namespace launcher::properties {

using errors::Error;
using errors::Result;

namespace {

constexpr char kMalformed[] = "malformed \\uxxxx encoding";

// The white space of the properties format; line terminators are separate.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool isTerminator(char c) { return c == '\r' || c == '\n'; }

bool isSeparator(char c) { return c == '=' || c == ':'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `in` with its escapes converted, into `*out` (replacing what it held).
// False for a malformed \u escape. The bytes between backslashes go over as
// whole runs; a range without a backslash is taken over unchanged.
bool convert(std::string_view in, std::string* out) {
  size_t i = in.find('\\');
  if (i == std::string_view::npos) {
    out->assign(in);
    return true;
  }
  out->clear();
  out->reserve(in.size());
  out->append(in.data(), i);
  while (i < in.size()) {
    ++i;                        // the backslash
    if (i == in.size()) break;  // nothing left to escape
    const char e = in[i++];
    switch (e) {
      case 't':
        out->push_back('\t');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'u': {
        if (in.size() - i < 4) return false;
        char32_t unit = 0;
        for (size_t k = 0; k < 4; ++k) {
          const int digit = hexValue(in[i++]);
          if (digit < 0) return false;
          unit = unit << 4 | static_cast<char32_t>(digit);
        }
        // A UTF-16 code unit; a surrogate, paired or not, has no UTF-8 form
        // of its own.
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        text::AppendUtf8(unit, out);
        break;
      }
      default:
        out->push_back(e);
        break;
    }
    const size_t next = std::min(in.find('\\', i), in.size());
    out->append(in.data() + i, next - i);
    i = next;
  }
  return true;
}

// The bytes that end a key unless escaped: a separator, white space, and
// the backslash that may escape one. Looked up once per byte of the key.
constexpr auto kKeyStop = [] {
  std::array<bool, 256> stop{};
  for (unsigned char c : {'=', ':', ' ', '\t', '\f', '\\'}) stop[c] = true;
  return stop;
}();

// Where the key of one logical line ends and its value begins.
struct Split {
  size_t key_len;
  size_t value_start;
};

Split splitEntry(std::string_view line) {
  const size_t n = line.size();
  Split s{n, n};
  bool separator_seen = false;
  for (size_t i = 0; i < n;) {
    while (i < n && !kKeyStop[static_cast<unsigned char>(line[i])]) ++i;
    if (i == n) break;
    if (line[i] == '\\') {
      i += 2;  // the backslash and the byte it escapes, whatever that is
      continue;
    }
    separator_seen = isSeparator(line[i]);
    s.key_len = i;
    s.value_start = i + 1;
    break;
  }
  // White space around the separator goes, but only one separator: a second
  // '=' or ':' already belongs to the value.
  while (s.value_start < n) {
    const char c = line[s.value_start];
    if (isBlank(c)) {
      ++s.value_start;
    } else if (!separator_seen && isSeparator(c)) {
      separator_seen = true;
      ++s.value_start;
    } else {
      break;
    }
  }
  return s;
}

// Puts `key` = `value` into `map`, replacing an earlier value of the key.
void store(std::string key, std::string value, Map* map) {
  // Files are often written in key order: a key after the last one goes to
  // the end at once, without a search from the root.
  if (map->empty() || map->rbegin()->first < key) {
    map->emplace_hint(map->end(), std::move(key), std::move(value));
    return;
  }
  const auto it = map->lower_bound(key);
  if (it != map->end() && it->first == key) {
    it->second = std::move(value);
  } else {
    map->emplace_hint(it, std::move(key), std::move(value));
  }
}

// Reads every entry of `stream` and stores those whose key `keep` accepts
// (all of them when it is null). An entry left out is converted all the
// same, into buffers reused from line to line, so that a bad escape
// anywhere still refuses the file.
Result<Map> loadEntries(directory::File& stream, const Keep* keep) {
  internal::lineReader reader(stream);
  Map map;
  std::string key_buf;
  std::string value_buf;
  std::string_view line;
  Error failure;
  while (reader.nextLine(&line, &failure)) {
    const Split s = splitEntry(line);
    // A range without a backslash is its own conversion: it is used as it
    // lies in the line, and cannot fail.
    std::string_view key = line.substr(0, s.key_len);
    if (key.find('\\') != std::string_view::npos) {
      if (!convert(key, &key_buf)) return Error::New(kMalformed);
      key = key_buf;
    }
    const std::string_view raw_value = line.substr(s.value_start);
    const bool escaped_value = raw_value.find('\\') != std::string_view::npos;
    if (keep != nullptr && !(*keep)(key)) {
      if (escaped_value && !convert(raw_value, &value_buf)) return Error::New(kMalformed);
      continue;
    }
    std::string value;
    if (!escaped_value) {
      value = std::string(raw_value);  // one allocation of the exact size
    } else if (!convert(raw_value, &value)) {
      return Error::New(kMalformed);
    }
    store(std::string(key), std::move(value), &map);
  }
  if (failure) return failure;
  return map;
}

}  // namespace

namespace internal {

lineReader::lineReader(directory::File& source) : source_(source) {
  line_.reserve(kLineCapacity);
}

bool lineReader::fill(Error* failure) {
  if (pos_ < filled_) return true;
  // A read that delivered nothing ended the input; asking again would only
  // cost another system call with the same answer.
  if (ended_) return false;
  Result<size_t> got = source_.Read(readBuf_, kReadBufSize);
  // Bytes delivered together with a failure are not trusted: the whole
  // input is refused anyway.
  if (got.err) {
    *failure = std::move(got.err);
    return false;
  }
  filled_ = got.value < kReadBufSize ? got.value : kReadBufSize;
  pos_ = 0;
  next_lf_ = kUnsearched;
  next_cr_ = kUnsearched;
  ended_ = filled_ == 0;
  return !ended_;
}

size_t lineReader::nextTerminator() {
  const auto find = [this](char c) {
    const void* at = std::memchr(readBuf_ + pos_, c, filled_ - pos_);
    return at == nullptr ? filled_ : static_cast<size_t>(static_cast<const char*>(at) - readBuf_);
  };
  if (next_lf_ == kUnsearched || next_lf_ < pos_) next_lf_ = find('\n');
  if (next_cr_ == kUnsearched || next_cr_ < pos_) next_cr_ = find('\r');
  return std::min(next_lf_, next_cr_);
}

bool lineReader::nextLine(std::string_view* out, Error* failure) {
  line_.clear();
  bool skip_blank = true;      // leading white space is being dropped
  bool after_join = false;     // a continuation has just happened
  bool odd_backslash = false;  // line_ ends in an odd run of backslashes
  for (;;) {
    if (!fill(failure)) {
      if (*failure) return false;
      break;
    }
    const char c = readBuf_[pos_];

    if (skip_blank) {
      // Terminators here are blank lines or the LF of a CR LF; right after a
      // continuation, though, a terminator ends the logical line.
      if (isBlank(c) || (!after_join && isTerminator(c))) {
        take();
        continue;
      }
      after_join = false;
    }

    if (line_.empty() && (c == '#' || c == '!')) {
      // A comment runs to the end of its physical line; a backslash in it
      // continues nothing.
      for (;;) {
        const size_t end = nextTerminator();
        if (end > pos_) {
          pos_ = end;
          after_cr_ = false;
        }
        if (end < filled_) break;
        if (!fill(failure)) return false;  // the input ends in the comment
      }
      take();
      skip_blank = true;
      continue;
    }

    if (isTerminator(c)) {
      take();
      if (line_.empty()) {
        // Nothing yet (a blank line, or a line that was only a backslash):
        // keep looking for the logical line.
        skip_blank = true;
        continue;
      }
      // Look ahead so the CR LF of a continuation can be recognised across
      // chunks, and so a line ending the input is finished below.
      if (!fill(failure)) {
        if (*failure) return false;
        break;
      }
      if (!odd_backslash) {
        *out = line_;
        return true;
      }
      line_.pop_back();  // the continuing backslash
      if (c == '\r' && readBuf_[pos_] == '\n') take();
      odd_backslash = false;
      after_join = true;
      skip_blank = true;
      continue;
    }

    // The bytes up to the next line end (or the end of the chunk) belong to
    // the line as they are.
    const size_t end = nextTerminator();
    const char* run = readBuf_ + pos_;
    const size_t n = end - pos_;
    if (line_.empty()) start_line_ = ended_lines_ + 1;
    line_.append(run, n);
    size_t backslashes = 0;
    while (backslashes < n && run[n - 1 - backslashes] == '\\') ++backslashes;
    // Each backslash flips the parity; any other byte resets it.
    odd_backslash = backslashes == n ? odd_backslash != (n % 2 == 1) : backslashes % 2 == 1;
    pos_ = end;
    after_cr_ = false;
    skip_blank = false;
  }

  if (line_.empty()) return false;
  // A backslash continuing into nothing is dropped.
  if (odd_backslash) line_.pop_back();
  *out = line_;
  return true;
}

Result<lineReader::Line> lineReader::readLine() {
  std::string_view line;
  Error failure;
  if (nextLine(&line, &failure)) return Line(std::string(line));
  if (failure) return failure;
  return Line();
}

char lineReader::take() {
  const char c = readBuf_[pos_++];
  // LF, CR and CR LF each end one physical line.
  if (c == '\n' ? !after_cr_ : c == '\r') ++ended_lines_;
  after_cr_ = c == '\r';
  return c;
}

Result<std::vector<std::string>> lineReader::readLines() {
  std::vector<std::string> lines;
  std::string_view line;
  Error failure;
  while (nextLine(&line, &failure)) lines.emplace_back(line);
  if (failure) return failure;
  return lines;
}

Result<std::string> loadConvert(std::string_view bytes, size_t offset,
                                size_t length) {
  std::string out;
  if (!convert(bytes.substr(offset, length), &out)) return Error::New(kMalformed);
  return out;
}

}  // namespace internal

Result<Map> Load(directory::File& stream) { return loadEntries(stream, nullptr); }

Result<Map> Load(directory::File& stream, const Keep& keep) { return loadEntries(stream, &keep); }

Result<std::unique_ptr<directory::File>> OpenConfigFile(directory::Filesystem& fs,
                                                        const std::string& path) {
  Result<std::unique_ptr<directory::File>> file = fs.Open(path);
  if (file.err) return file;
  Result<directory::FileInfo> info = file.value->Stat();
  Error refused = info.err;
  if (!refused && directory::RunsAsRoot()) {
    refused = directory::JudgeRootOnly(path, path, info.value.uid, info.value.gid, info.value.mode);
  }
  if (!refused && !info.value.is_regular) {
    refused = Error::New("open " + path + ": not a regular file");
  }
  if (refused) {
    file.value->Close().IgnoreError();
    return refused;
  }
  return file;
}

namespace {

Result<Map> loadFile(directory::Filesystem& fs, const std::string& path, const Keep* keep) {
  Result<std::unique_ptr<directory::File>> file = OpenConfigFile(fs, path);
  if (file.err) return file.err;
  Result<Map> map = loadEntries(*file.value, keep);
  // Everything needed has been read; a failing close changes nothing.
  file.value->Close().IgnoreError();
  return map;
}

}  // namespace

Result<Map> LoadFile(directory::Filesystem& fs, const std::string& path) {
  return loadFile(fs, path, nullptr);
}

Result<Map> LoadFile(directory::Filesystem& fs, const std::string& path, const Keep& keep) {
  return loadFile(fs, path, &keep);
}

Result<std::vector<std::string>> LoadLines(directory::Filesystem& fs,
                                           const std::string& path) {
  Result<std::unique_ptr<directory::File>> file = OpenConfigFile(fs, path);
  if (file.err) return file.err;
  internal::lineReader reader(*file.value);
  Result<std::vector<std::string>> lines = reader.readLines();
  file.value->Close().IgnoreError();
  return lines;
}

Result<Map> Parse(const std::vector<std::string>& values) {
  static const struct {
    const char* key;
    const char* message;
  } kRefused[] = {
      {"config", "cannot specify config using -D option (use --config)"},
      {"log.output-file",
       "cannot specify server log using -D option (use --server-log-file)"},
      {"log.levels-file",
       "cannot specify log levels using -D option (use --log-levels-file)"},
  };
  Map map;
  for (const std::string& value : values) {
    const size_t eq = value.find('=');
    if (eq == std::string::npos) {
      return Error::New("property is malformed: " + value);
    }
    std::string key = text::TrimSpace(std::string_view(value).substr(0, eq));
    for (const auto& refused : kRefused) {
      if (key == refused.key) return Error::New(refused.message);
    }
    map[std::move(key)] =
        text::TrimSpace(std::string_view(value).substr(eq + 1));
  }
  return map;
}

Error NulLineError(const std::string& path, size_t line) {
  return Error::New(path + ": line " + std::to_string(line) + " holds a NUL byte");
}

Result<size_t> FindNulLine(directory::Filesystem& fs, const std::string& path,
                           std::vector<std::string>* lines) {
  Result<std::unique_ptr<directory::File>> file = OpenConfigFile(fs, path);
  if (file.err) return file.err;
  internal::lineReader reader(*file.value);
  Result<size_t> found = size_t{0};
  std::string_view line;
  Error failure;
  // Each line is only searched; it is copied just for a caller that keeps
  // the lines.
  while (reader.nextLine(&line, &failure)) {
    if (line.find('\0') != std::string_view::npos) {
      found = reader.lineNumber();
      break;
    }
    if (lines != nullptr) lines->emplace_back(line);
  }
  if (failure) found = failure;
  file.value->Close().IgnoreError();
  return found;
}

}  // namespace launcher::properties
