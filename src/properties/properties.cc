#include "properties/properties.h"

#include <memory>
#include <utility>

#include "directory/account.h"
#include "directory/governed.h"
#include "text/unicode.h"

namespace launcher::properties {

using errors::Error;
using errors::Result;

namespace {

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

// Splits one logical line into key and value and converts both.
Error storeEntry(const std::string& line, Map* map) {
  const size_t n = line.size();
  size_t key_len = n;
  size_t value_start = n;
  bool separator_seen = false;
  bool odd_backslash = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = line[i];
    if (!odd_backslash && (isSeparator(c) || isBlank(c))) {
      separator_seen = isSeparator(c);
      key_len = i;
      value_start = i + 1;
      break;
    }
    odd_backslash = c == '\\' && !odd_backslash;
  }
  // White space around the separator goes, but only one separator: a second
  // '=' or ':' already belongs to the value.
  while (value_start < n) {
    const char c = line[value_start];
    if (isBlank(c)) {
      ++value_start;
    } else if (!separator_seen && isSeparator(c)) {
      separator_seen = true;
      ++value_start;
    } else {
      break;
    }
  }
  Result<std::string> key = internal::loadConvert(line, 0, key_len);
  if (key.err) return key.err;
  Result<std::string> value =
      internal::loadConvert(line, value_start, n - value_start);
  if (value.err) return value.err;
  (*map)[std::move(key.value)] = std::move(value.value);
  return {};
}

}  // namespace

namespace internal {

lineReader::lineReader(directory::File& source) : source_(source) {
  line_.reserve(kLineCapacity);
}

Error lineReader::fill(bool* more) {
  *more = true;
  if (pos_ < filled_) return {};
  // A read that delivered nothing ended the input; asking again would only
  // cost another system call with the same answer.
  if (ended_) {
    *more = false;
    return {};
  }
  Result<size_t> got = source_.Read(readBuf_, kReadBufSize);
  // Bytes delivered together with a failure are not trusted: the whole
  // input is refused anyway.
  if (got.err) return got.err;
  filled_ = got.value < kReadBufSize ? got.value : kReadBufSize;
  pos_ = 0;
  *more = filled_ > 0;
  ended_ = !*more;
  return {};
}

Result<lineReader::Line> lineReader::readLine() {
  line_.clear();
  bool skip_blank = true;      // leading white space is being dropped
  bool after_join = false;     // a continuation has just happened
  bool odd_backslash = false;  // line_ ends in an odd run of backslashes
  bool more;
  for (;;) {
    if (Error err = fill(&more)) return err;
    if (!more) break;
    char c = take();

    if (skip_blank) {
      if (isBlank(c)) continue;
      // Terminators here are blank lines or the LF of a CR LF; right after a
      // continuation, though, a terminator ends the logical line.
      if (!after_join && isTerminator(c)) continue;
      after_join = false;
    }

    if (line_.empty() && (c == '#' || c == '!')) {
      // A comment runs to the end of its physical line; a backslash in it
      // continues nothing.
      for (;;) {
        if (Error err = fill(&more)) return err;
        if (!more) return Line();
        c = take();
        if (isTerminator(c)) break;
      }
      skip_blank = true;
      continue;
    }

    if (isTerminator(c)) {
      if (line_.empty()) {
        // Nothing yet (a blank line, or a line that was only a backslash):
        // keep looking for the logical line.
        skip_blank = true;
        continue;
      }
      // Look ahead so the CR LF of a continuation can be recognised across
      // chunks, and so a line ending the input is finished below.
      if (Error err = fill(&more)) return err;
      if (!more) break;
      if (!odd_backslash) return Line(line_);
      line_.pop_back();  // the continuing backslash
      if (c == '\r' && readBuf_[pos_] == '\n') take();
      odd_backslash = false;
      after_join = true;
      skip_blank = true;
      continue;
    }

    if (line_.empty()) start_line_ = ended_lines_ + 1;
    line_.push_back(c);
    odd_backslash = c == '\\' && !odd_backslash;
    skip_blank = false;
  }

  if (line_.empty()) return Line();
  // A backslash continuing into nothing is dropped.
  if (odd_backslash) line_.pop_back();
  return Line(line_);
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
  for (;;) {
    Result<Line> line = readLine();
    if (line.err) return line.err;
    if (!line.value) return lines;
    lines.push_back(std::move(*line.value));
  }
}

Result<std::string> loadConvert(std::string_view bytes, size_t offset,
                                size_t length) {
  const std::string_view in = bytes.substr(offset, length);
  if (in.find('\\') == std::string_view::npos) return std::string(in);

  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const char c = in[i++];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i == in.size()) break;  // nothing left to escape
    const char e = in[i++];
    switch (e) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        if (in.size() - i < 4) return Error::New("malformed \\uxxxx encoding");
        char32_t unit = 0;
        for (size_t k = 0; k < 4; ++k) {
          const int digit = hexValue(in[i++]);
          if (digit < 0) return Error::New("malformed \\uxxxx encoding");
          unit = unit << 4 | static_cast<char32_t>(digit);
        }
        // A UTF-16 code unit; a surrogate, paired or not, has no UTF-8 form
        // of its own.
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        text::AppendUtf8(unit, &out);
        break;
      }
      default:
        out.push_back(e);
        break;
    }
  }
  return out;
}

}  // namespace internal

Result<Map> Load(directory::File& stream) {
  internal::lineReader reader(stream);
  Map map;
  for (;;) {
    Result<internal::lineReader::Line> line = reader.readLine();
    if (line.err) return line.err;
    if (!line.value) return map;
    if (Error err = storeEntry(*line.value, &map)) return err;
  }
}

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

Result<Map> LoadFile(directory::Filesystem& fs, const std::string& path) {
  Result<std::unique_ptr<directory::File>> file = OpenConfigFile(fs, path);
  if (file.err) return file.err;
  Result<Map> map = Load(*file.value);
  // Everything needed has been read; a failing close changes nothing.
  file.value->Close().IgnoreError();
  return map;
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

Result<size_t> FindNulLine(directory::Filesystem& fs, const std::string& path,
                           std::vector<std::string>* lines) {
  Result<std::unique_ptr<directory::File>> file = OpenConfigFile(fs, path);
  if (file.err) return file.err;
  internal::lineReader reader(*file.value);
  Result<size_t> found = size_t{0};
  for (;;) {
    Result<internal::lineReader::Line> line = reader.readLine();
    if (line.err) {
      found = line.err;
      break;
    }
    if (!line.value) break;
    if (line.value->find('\0') != std::string::npos) {
      found = reader.lineNumber();
      break;
    }
    if (lines != nullptr) lines->push_back(std::move(*line.value));
  }
  file.value->Close().IgnoreError();
  return found;
}

}  // namespace launcher::properties
