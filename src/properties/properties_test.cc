/*
 * Tests the properties readers and the -D parser, partly on in-memory streams and partly on real
 * files in a temporary directory. The in-memory stream cuts its data into reads of a chosen size
 * and can fail at a chosen read, so the same input can be tried with a read ending at different
 * bytes. What happens to the stream, its reads and its closes, goes into a separate record that
 * the test owns and looks at afterwards. That record must outlive the stream, and both are made
 * afresh for each run, because the count of reads also decides which read fails. The tests go from
 * parsing streams to opening, reading and closing files, and end with the command-line values.
 */
#include "properties/properties.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "directory/account.h"
#include "directory/filesystem.h"
#include "errors/error.h"
#include "fake_filesystem.h"
#include "temp_dir.h"

namespace launcher::properties {
namespace {

using errors::Error;
using errors::Result;
using internal::lineReader;
using internal::loadConvert;
using launcher::testing::FakeFilesystem;

// The doubled backslash is C++ spelling: the message itself holds a single backslash before uxxxx.
constexpr char kMalformed[] = "malformed \\uxxxx encoding";

// What a fake file saw, kept outside it so it survives the file.
struct Probe {
  // Its length is the number of reads so far, counting the failing one and the one that finds the
  // end of the input. FakeFile::Read relies on that to know which read it is in.
  std::vector<size_t> requests;  // the size asked for by each read
  // Counts Close calls whether or not they report a failure, so a test can ask for exactly one.
  int closes = 0;
};

// A stream over `data` that hands out at most `chunk` bytes per read. Read
// number `fail_at` (counting from 1) fails with `failure`, delivering
// `bytes_with_failure` bytes along with it.
class FakeFile : public directory::File {
 public:
  // The probe is only pointed to, not owned, so it has to live longer than the file.
  FakeFile(std::string data, size_t chunk, Probe* probe)
      : data_(std::move(data)), chunk_(chunk), probe_(probe) {}

  // Arms one failure. Read numbers start at 1, so the initial 0 in fail_at_ matches no read and
  // means that reading succeeds. The failure does not stick: a reader that went on after it would
  // be given the rest of the data.
  void FailAt(size_t read_number, Error failure, size_t bytes_with_failure) {
    fail_at_ = read_number;
    failure_ = std::move(failure);
    bytes_with_failure_ = bytes_with_failure;
  }
  void FailClose(Error failure) { close_failure_ = std::move(failure); }

  // Can return bytes and an error in the same result, which a reader has to treat as a failure.
  // With "a=1\nb=2\n", chunk 8192, FailAt(1, failure, 8), the first read copies all 8 bytes and
  // reports the failure as well.
  Result<size_t> Read(char* buf, size_t n) override {
    // Recorded before the comparison with fail_at_ below, so that the size of the list is the
    // number of the current read, counted from 1.
    probe_->requests.push_back(n);
    // pos_ never passes the end of data_, so the subtraction cannot wrap. Once the data is used up
    // it gives 0, and the read returns 0 bytes without an error, which is how the end of the input
    // looks to the reader.
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    const bool fail = probe_->requests.size() == fail_at_;
    if (fail) k = std::min(k, bytes_with_failure_);
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    if (fail) return Result<size_t>(k, failure_);
    return k;
  }
  // A regular file of root's, unless a test says otherwise.
  Result<directory::FileInfo> Stat() override { return info_; }
  // To be called while the test still holds the file, before it is moved into a fake filesystem.
  void SetInfo(directory::FileInfo info) { info_ = info; }
  Error Close() override {
    ++probe_->closes;
    return close_failure_;
  }

 private:
  std::string data_;
  size_t chunk_;
  Probe* probe_;
  size_t pos_ = 0;
  size_t fail_at_ = 0;
  Error failure_;
  size_t bytes_with_failure_ = 0;
  Error close_failure_;
  // The file type is given twice, in the mode and in the third field, which is true in the
  // regular-file rows further down and false in the FIFO and socket rows. A test that sets another
  // type has to change both.
  directory::FileInfo info_{S_IFREG | 0644, false, true, 0, 0};
};

// Chunk sizes that put every byte at a read boundary somewhere, plus the
// real one.
constexpr size_t kChunks[] = {1, 2, 3, 7, lineReader::kReadBufSize};

// One input and the complete map it must give; the name only labels a failure.
struct LoadCase {
  const char* name;
  std::string input;
  Map want;
};

TEST(PropertiesLoad, Format) {
  // Backslashes are doubled for C++. The row "odd run of three" is the input a\\\=b=c: the first
  // two backslashes give one, the third escapes the '=', and the next '=' separates, so the key is
  // a\=b and the value c. In "even run before equals" the input is a\\=b: the pair is used up, so
  // that '=' does separate and the key is a\.
  const LoadCase cases[] = {
      // Separators.
      {"equals", "a=1", {{"a", "1"}}},
      {"spaced equals", "a = 1", {{"a", "1"}}},
      {"colon", "a:1", {{"a", "1"}}},
      {"space", "a 1", {{"a", "1"}}},
      {"tab colon tab", "a\t:\t1", {{"a", "1"}}},
      {"form feed", "a\f1", {{"a", "1"}}},
      {"key only", "a", {{"a", ""}}},
      {"empty key", "=1", {{"", "1"}}},
      {"one separator only", "k = = v", {{"k", "= v"}}},
      {"colon then equals", "k:=v", {{"k", "=v"}}},
      {"blank then colon then equals", "k :=v", {{"k", "=v"}}},
      {"separator after blanks", "k   :   v", {{"k", "v"}}},
      // White space at the ends.
      {"trailing kept", "a=1   ", {{"a", "1   "}}},
      {"leading dropped", "   a=1", {{"a", "1"}}},
      {"leading tab and form feed dropped", "\t\f a=1", {{"a", "1"}}},
      {"vertical tab is not white space", "\va=1", {{"\va", "1"}}},
      // Escaped separators and backslash parity.
      {"escaped equals in key", "a\\=b=c", {{"a=b", "c"}}},
      {"escaped space in key", "a\\ b c", {{"a b", "c"}}},
      {"escaped colon in key", "a\\:b:c", {{"a:b", "c"}}},
      {"even run before equals", "a\\\\=b", {{"a\\", "b"}}},
      {"odd run of three", "a\\\\\\=b=c", {{"a\\=b", "c"}}},
      // Bytes pass through.
      {"utf-8", "cl\xC3\xA9=valeur", {{"cl\xC3\xA9", "valeur"}}},
      {"multi-byte space is no separator",
       "a\xE3\x80\x80"
       "b=c",
       {{"a\xE3\x80\x80"
         "b",
         "c"}}},
      {"invalid utf-8", "k=\xFF\xFE", {{"k", "\xFF\xFE"}}},
      // Escapes.
      {"u ascii", "v=\\u0041", {{"v", "A"}}},
      {"u two bytes", "v=\\u00e9", {{"v", "\xC3\xA9"}}},
      {"u upper-case hex", "v=\\u00E9", {{"v", "\xC3\xA9"}}},
      {"u three bytes", "v=\\u20AC", {{"v", "\xE2\x82\xAC"}}},
      {"u nul", "v=\\u0000", {{"v", std::string(1, '\0')}}},
      {"u 7f one byte", "v=\\u007F", {{"v", "\x7F"}}},
      {"u 80 two bytes", "v=\\u0080", {{"v", "\xC2\x80"}}},
      {"u ffff", "v=\\uFFFF", {{"v", "\xEF\xBF\xBF"}}},
      {"lone surrogate", "v=\\uDFFF", {{"v", "\xEF\xBF\xBD"}}},
      {"surrogate pair gives two replacements",
       "v=\\uD83D\\uDE00",
       {{"v", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"u in key", "\\u0041=1", {{"A", "1"}}},
      {"u then more", "v=\\u00411", {{"v", "A1"}}},
      {"u joined across a continuation", "v=\\u004\\\n  1", {{"v", "A"}}},
      {"unknown escape", "v=\\q", {{"v", "q"}}},
      {"no backspace escape", "v=\\b", {{"v", "b"}}},
      {"escaped backslash", "v=\\\\", {{"v", "\\"}}},
      {"tab escape", "v=a\\tb", {{"v", "a\tb"}}},
      {"n r f escapes", "v=\\n\\r\\f", {{"v", "\n\r\f"}}},
      {"escaped hash and bang", "\\#a=\\!", {{"#a", "!"}}},
      {"escaped multi-byte lead", "v=\\\xC3\xA9", {{"v", "\xC3\xA9"}}},
      // Comments.
      {"hash comment", "# c\na=1", {{"a", "1"}}},
      {"bang comment", "! c\na=1", {{"a", "1"}}},
      {"indented comment", "  \t# c\na=1", {{"a", "1"}}},
      {"hash in value", "a=1 # note", {{"a", "1 # note"}}},
      {"hash in key", "a#b=1", {{"a#b", "1"}}},
      {"comment backslash does not continue", "# c\\\na=1", {{"a", "1"}}},
      {"comment with CR", "# c\ra=1", {{"a", "1"}}},
      {"hash after continuation is data", "a=1\\\n#2", {{"a", "1#2"}}},
      {"input ends inside comment", "a=1\n# no end", {{"a", "1"}}},
      {"only comments", "# a\n! b\n", {}},
      // Continuations.
      {"continuation LF", "a=1\\\n    2", {{"a", "12"}}},
      {"continuation CR LF", "a=1\\\r\n    2", {{"a", "12"}}},
      {"continuation CR", "a=1\\\r    2", {{"a", "12"}}},
      {"continuation drops tab and form feed", "a=1\\\n\t\f2", {{"a", "12"}}},
      {"continuation keeps vertical tab", "a=1\\\n\v2", {{"a", "1\v2"}}},
      {"continuation inside key", "ke\\\n  y=v", {{"key", "v"}}},
      {"even backslashes do not continue",
       "a=1\\\\\nb=2",
       {{"a", "1\\"}, {"b", "2"}}},
      {"empty line ends continued line",
       "a=1\\\n\nb=2",
       {{"a", "1"}, {"b", "2"}}},
      {"blank line ends continued line",
       "a=1\\\n  \t\nb=2",
       {{"a", "1"}, {"b", "2"}}},
      {"CR after CR continuation ends line",
       "a=1\\\r\rb=2",
       {{"a", "1"}, {"b", "2"}}},
      {"backslash at end of input", "a=1\\", {{"a", "1"}}},
      {"backslash LF at end of input", "a=1\\\n", {{"a", "1"}}},
      {"double continuation", "a=1\\\n2\\\n3", {{"a", "123"}}},
      {"lone backslash continues", "\\\nb=2", {{"b", "2"}}},
      {"lone backslash then comment", "\\\n#c\nb=2", {{"b", "2"}}},
      {"lone backslash then empty line", "\\\n\nb=2", {{"b", "2"}}},
      {"lone backslash last", "a=1\n\\", {{"a", "1"}, {"", ""}}},
      {"lone backslash LF last", "a=1\n\\\n", {{"a", "1"}, {"", ""}}},
      // Lines.
      {"mixed terminators",
       "a=1\r\nb=2\nc=3\rd=4",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"blank lines", "\n\r\n \t\f\n\ra=1\n\n", {{"a", "1"}}},
      {"empty input", "", {}},
      {"white space only", "  \t\n\f", {}},
      {"later value wins", "a=1\nb=2\na=3", {{"a", "3"}, {"b", "2"}}},
  };
  for (const LoadCase& c : cases) {
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      Probe probe;
      FakeFile file(c.input, chunk, &probe);
      Result<Map> got = Load(file);
      // Comparing the message with the empty string, which success gives, makes a failing run
      // print the error's text.
      EXPECT_EQ(got.err.Message(), "");
      EXPECT_EQ(got.value, c.want);
      EXPECT_EQ(probe.closes, 0);  // Load leaves closing to its caller
    }
  }
}

// The bad escapes differ in kind: too few digits, none, a letter or a space that is no hex digit,
// and one in a key, where the '=' ends the key before a digit comes. In the last input a=1 and b=2
// are good entries ahead of the bad one, and they must not appear in the result either.
TEST(PropertiesLoad, MalformedUnicodeEscapeRefusesWholeFile) {
  const char* const inputs[] = {
      "v=\\u12",
      "v=\\u12G4",
      "v=\\u",
      "v=\\u004",
      "v=\\u 041",
      "k\\u=v",
      "a=1\nb=2\nv=\\u12\nc=3",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    Probe probe;
    FakeFile file(input, lineReader::kReadBufSize, &probe);
    Result<Map> got = Load(file);
    EXPECT_EQ(got.err.Message(), kMalformed);
    EXPECT_TRUE(got.value.empty());
  }
}

// Like LoadCase, but the result is a list, so the order of the lines and repeated lines count.
struct LinesCase {
  const char* name;
  std::string input;
  std::vector<std::string> want;
};

TEST(PropertiesLineReader, LogicalLines) {
  const LinesCase cases[] = {
      {"jvm config", "-Xmx1G\n# comment\n  -Dx=a\\b", {"-Xmx1G", "-Dx=a\\b"}},
      {"trailing white space kept", "a  \n", {"a  "}},
      {"escapes kept", "a\\tb\\u0041\n", {"a\\tb\\u0041"}},
      {"even backslashes kept", "a\\\\\nb", {"a\\\\", "b"}},
      {"joined", "a\\\n  b", {"ab"}},
      {"joined twice through lone backslash", "a\\\n\\\nb", {"ab"}},
      {"CR LF joined", "a\\\r\nb", {"ab"}},
      {"CR joined", "a\\\rb", {"ab"}},
      {"empty line after join", "a\\\n\nb", {"a", "b"}},
      {"lone backslash continues", "\\\nb", {"b"}},
      {"lone backslash then blank", "\\\n\nb", {"b"}},
      {"lone backslash then comment", "\\\n# c\nb", {"b"}},
      {"lone backslash last", "x\n\\", {"x", ""}},
      {"lone backslash LF last", "\\\n", {""}},
      {"unpaired backslash at end dropped", "a\\", {"a"}},
      {"hash after join is data", "a\\\n#b", {"a#b"}},
      {"hash not at start is data", "a #b", {"a #b"}},
      {"comment backslash", "#c\\\nx", {"x"}},
      {"ends inside comment", "x\n# c", {"x"}},
      {"mixed terminators", "a\r\nb\rc\nd\r", {"a", "b", "c", "d"}},
      {"blank lines only", "\n\r\n  \t\f\n", {}},
      {"empty", "", {}},
  };
  for (const LinesCase& c : cases) {
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      Probe probe;
      FakeFile file(c.input, chunk, &probe);
      lineReader reader(file);
      Result<std::vector<std::string>> got = reader.readLines();
      EXPECT_EQ(got.err.Message(), "");
      EXPECT_EQ(got.value, c.want);
    }
  }
}

// Where each logical line begins, counted in physical lines as an editor
// shows them (LF, CR and CR LF each end one), across every chunk size.
TEST(PropertiesLineReader, LineNumbers) {
  const struct {
    const char* name;
    std::string input;
    std::vector<size_t> want;
  } cases[] = {
      {"comments and blanks", "# c\n\n  a\nb\n", {3, 4}},
      {"continuation keeps its first line", "a\\\n  b\nc", {1, 3}},
      {"CR LF is one line end", "a\r\n\r\nb\rc", {1, 3, 4}},
      {"lone backslash moves on", "\\\nb", {2}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      Probe probe;
      FakeFile file(c.input, chunk, &probe);
      lineReader reader(file);
      std::vector<size_t> got;
      for (;;) {
        Result<lineReader::Line> line = reader.readLine();
        // ASSERT leaves the test here, so a failed read is not mistaken for the end of the input
        // by the next check.
        ASSERT_TRUE(line.err.ok());
        if (!line.value) break;
        // Asked before the next readLine, since the number belongs to the line returned last.
        got.push_back(reader.lineNumber());
      }
      EXPECT_EQ(got, c.want);
    }
  }
}

// Calls on after the end: the first round finds the end of the input and the second must give the
// same answer again, with neither an error nor a line.
TEST(PropertiesLineReader, EndOfInputRepeats) {
  Probe probe;
  FakeFile file("a\n", lineReader::kReadBufSize, &probe);
  lineReader reader(file);
  Result<lineReader::Line> first = reader.readLine();
  ASSERT_TRUE(first.err.ok());
  EXPECT_EQ(first.value, lineReader::Line("a"));
  for (int i = 0; i < 2; ++i) {
    Result<lineReader::Line> next = reader.readLine();
    EXPECT_TRUE(next.err.ok());
    EXPECT_FALSE(next.value.has_value());
  }
}

// Two chunk boundaries: a backslash-CR continuation whose LF opens the
// second chunk, then a line longer than a chunk across the second boundary.
std::string ChunkBoundaryInput() {
  const size_t chunk = lineReader::kReadBufSize;
  // The key and '=' take 2 bytes, the backslash and CR another 2, and the x's fill the rest: 2 +
  // 8188 + 2 = 8192. The CR is thus the last byte of the first chunk, at index 8191, and the LF
  // added next is the first byte of the second.
  std::string s = "a=" + std::string(chunk - 4, 'x') + "\\\r";
  s += "\n  y\n";
  // The z's start at offset 8202 and run to 18201, so the second boundary, at 16384, falls among
  // them and the line has to be put together from two chunks.
  s += "long=" + std::string(10000, 'z') + "\n";
  s += "last=1";
  return s;
}

// The y follows the x's directly: the line end, the backslash and the two blanks before y are
// gone. Had the LF in the second chunk been taken for a line end of its own, the value would have
// ended without the y.
Map ChunkBoundaryWant() {
  return {{"a", std::string(lineReader::kReadBufSize - 4, 'x') + "y"},
          {"long", std::string(10000, 'z')},
          {"last", "1"}};
}

TEST(PropertiesLoad, ReadsWholeChunksAcrossBoundaries) {
  const std::string input = ChunkBoundaryInput();
  // Pins the layout the test depends on. If the input were changed so that CR and LF fell into one
  // chunk, the test would still pass but no longer cover the split.
  ASSERT_EQ(input[lineReader::kReadBufSize - 1], '\r');
  ASSERT_EQ(input[lineReader::kReadBufSize], '\n');
  Probe probe;
  FakeFile file(input, lineReader::kReadBufSize, &probe);
  Result<Map> got = Load(file);
  EXPECT_EQ(got.err.Message(), "");
  EXPECT_EQ(got.value, ChunkBoundaryWant());
  // Three chunks of data and one read that finds the end: no small,
  // per-line or repeated end-of-input reads.
  for (size_t n : probe.requests) EXPECT_EQ(n, lineReader::kReadBufSize);
  // The input has 18209 bytes: two full chunks of 8192, one of 1825, and then the empty read that
  // marks the end.
  EXPECT_EQ(probe.requests.size(), 4u);
}

// A file of a few thousand lines, comments and blank lines among them and
// values that end in backslashes, reads the same whichever line end it uses
// (LF, CR, CR LF) and however its reads are cut: the lines are taken as
// runs between line ends, and a lone CR or a run of backslashes cut by a
// chunk boundary must not change where a line ends.
TEST(PropertiesLoad, ManyLinesWithEveryLineEnd) {
  // Builds the input and three expectations side by side from one counter. The remainders by 7,
  // 11, 5, 3 and 2 vary independently, so comments, blank lines, indents, backslash runs and
  // separators meet in many combinations.
  constexpr int kLines = 3000;
  Map want_map;
  std::vector<std::string> want_lines;
  std::vector<size_t> want_numbers;
  // The lines as an editor would show them, without line ends, so that one list serves for all
  // three kinds of line end.
  std::vector<std::string> physical;
  for (int i = 0; i < kLines; ++i) {
    // The comment ends in a backslash, which must not pull the entry after it into the comment.
    if (i % 7 == 3) physical.push_back("# comment " + std::to_string(i) + " \\");
    // An empty line for even i and one of white space for odd i. With CR as the line end, the
    // empty one puts two CRs side by side.
    if (i % 11 == 5) physical.push_back(i % 2 == 0 ? "" : " \t");
    const std::string key = "node.key." + std::to_string(i);
    const std::string value = "value " + std::to_string(i);
    // An even run of backslashes ends the line like any other byte.
    const std::string run(static_cast<size_t>(i % 3) * 2, '\\');
    // Indents every fifth entry. The reader has to drop that indent, which is why want_lines below
    // is built without it.
    physical.push_back((i % 5 == 0 ? "  " : "") + key + (i % 2 == 0 ? " = " : ":") + value + run);
    // Load converts escapes, so each pair of backslashes becomes one: for i = 2 the run has 4, the
    // map's value ends in 2, and the raw line in want_lines keeps all 4.
    want_map[key] = value + std::string(run.size() / 2, '\\');
    want_lines.push_back(key + (i % 2 == 0 ? " = " : ":") + value + run);
    want_numbers.push_back(physical.size());
  }
  for (const char* end : {"\n", "\r", "\r\n"}) {
    std::string input;
    for (const std::string& line : physical) input += line + end;
    for (size_t chunk : kChunks) {
      SCOPED_TRACE("line end " + std::to_string(std::string(end).size()) + " byte(s), chunk " +
                   std::to_string(chunk));
      {
        Probe probe;
        FakeFile file(input, chunk, &probe);
        Result<Map> got = Load(file);
        EXPECT_EQ(got.err.Message(), "");
        // A plain truth check keeps a mismatch from printing two maps of 3000 entries; the trace
        // above tells which run failed.
        EXPECT_TRUE(got.value == want_map);
      }
      Probe probe;
      FakeFile file(input, chunk, &probe);
      lineReader reader(file);
      std::vector<std::string> lines;
      std::vector<size_t> numbers;
      for (;;) {
        Result<lineReader::Line> line = reader.readLine();
        ASSERT_TRUE(line.err.ok());
        if (!line.value) break;
        // The returned line is the test's own copy, so it can be moved out; the number on the next
        // line comes from the reader and is not affected.
        lines.push_back(std::move(*line.value));
        numbers.push_back(reader.lineNumber());
      }
      EXPECT_TRUE(lines == want_lines);
      EXPECT_TRUE(numbers == want_numbers);
    }
  }
}

// fail_at counts reads from 1, and bytes_with_failure is how much that read still delivers beside
// its error.
struct ReadFailureCase {
  const char* name;
  std::string input;
  size_t chunk;
  size_t fail_at;
  size_t bytes_with_failure;
};

// Puts the failure at places where a reader could take it for a normal end. In "after complete
// lines" the first read gives two whole entries, 8 bytes, before read 2 fails. In "at the end of
// input" all data has arrived and the read that would find the end fails. The outcome is the same
// each time: the error and no entries.
TEST(PropertiesLoad, ReadFailureRefusesWholeFile) {
  const ReadFailureCase cases[] = {
      {"first read", "a=1\n", 8192, 1, 0},
      {"first read with bytes", "a=1\nb=2\n", 8192, 1, 8},
      {"after complete lines", "a=1\nb=2\nc=3\n", 8, 2, 0},
      {"looking past a terminator at chunk end", "a=1\nb=2\n", 4, 2, 0},
      {"inside a comment", "a=1\n# comment\n", 6, 2, 0},
      {"inside a continuation", "a=1\\\n2\n", 5, 2, 0},
      {"at the end of input", "a=1\n", 8192, 2, 0},
  };
  for (const ReadFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Error failure = Error::New("read /x: input/output error");
    {
      Probe probe;
      FakeFile file(c.input, c.chunk, &probe);
      file.FailAt(c.fail_at, failure, c.bytes_with_failure);
      Result<Map> got = Load(file);
      EXPECT_TRUE(got.err.Is(failure));
      // The text is compared as well, so that words added around the stream's own error would
      // show.
      EXPECT_EQ(got.err.Message(), failure.Message());
      EXPECT_TRUE(got.value.empty());
    }
    {
      // Needs a new probe: with the old one the reads would go on counting from the first block,
      // and the failure would come at the wrong read or not at all.
      Probe probe;
      FakeFile file(c.input, c.chunk, &probe);
      file.FailAt(c.fail_at, failure, c.bytes_with_failure);
      lineReader reader(file);
      Result<std::vector<std::string>> got = reader.readLines();
      EXPECT_TRUE(got.err.Is(failure));
      EXPECT_TRUE(got.value.empty());
    }
  }
}

// The full map restricted to the keys `keep` accepts.
Map Restricted(const Map& full, const Keep& keep) {
  // Builds the expected result from a full Load, so the choice is applied to keys whose escapes
  // are already converted.
  Map out;
  for (const auto& [key, value] : full) {
    if (keep(key)) out.emplace(key, value);
  }
  return out;
}

// Load with a choice of keys reads what Load reads: the same failures on
// the same inputs, and of a good input exactly Load's entries for the keys
// it keeps, escapes in the key converted before the choice.
TEST(PropertiesLoadKeep, SameFailuresAndEntriesAsTheFullLoad) {
  const char* const inputs[] = {
      "",
      "a=1\nb=2\nc=3\n",
      "b=1\na=2\nb=3\n",
      "# b=comment\n! b=too\n  b : spaced \\\n   continued\r\na\tb\n",
      "\\u0062=escaped key\nb\\=c=d\nb\\\\=e\n",
      "b=\\u00e9\\t\\x\nbb=2\n",
      "b=1\nc=\\u12\n",
      "c\\u=1\nb=2\n",
      "b=\\u12G4\n",
      "a=1\nb=2\nz=\\u\n",
  };
  // One key, none and all: the second gives an empty map from a good input, the third has to equal
  // the full load.
  const Keep keeps[] = {
      [](std::string_view key) { return key == "b"; },
      [](std::string_view key) { return key == "missing"; },
      [](std::string_view) { return true; },
  };
  for (const char* input : inputs) {
    for (size_t chunk : kChunks) {
      for (size_t k = 0; k < std::size(keeps); ++k) {
        SCOPED_TRACE(std::string(input) + ", chunk " + std::to_string(chunk) + ", keep " +
                     std::to_string(k));
        Probe full_probe;
        FakeFile full_file(input, chunk, &full_probe);
        Result<Map> full = Load(full_file);
        Probe probe;
        FakeFile file(input, chunk, &probe);
        Result<Map> got = Load(file, keeps[k]);
        EXPECT_EQ(got.err.Message(), full.err.Message());
        // Where the full load fails, the wanted map is empty, whatever was accepted before the
        // error.
        EXPECT_EQ(got.value, full.err ? Map{} : Restricted(full.value, keeps[k]));
        // The same reads in the same order: having found its keys, the load with a choice must not
        // stop early, or an error later in the input would go unseen.
        EXPECT_EQ(probe.requests, full_probe.requests);
      }
    }
  }
  // A read failure is the stream's, as the full Load returns it.
  const Error failure = Error::New("read /x: input/output error");
  // At 4 bytes a read, each read brings one line. With fail_at 3 the wanted entry b=2 has already
  // been read when the failure comes, and it must be dropped.
  for (size_t fail_at : {1, 2, 3}) {
    SCOPED_TRACE("read failure at read " + std::to_string(fail_at));
    Probe probe;
    FakeFile file("a=1\nb=2\nc=3\n", 4, &probe);
    file.FailAt(fail_at, failure, 0);
    Result<Map> got = Load(file, keeps[0]);
    EXPECT_TRUE(got.err.Is(failure));
    EXPECT_TRUE(got.value.empty());
  }
}

// offset and length pick the part of bytes to convert; what lies outside must have no influence.
struct ConvertCase {
  const char* name;
  std::string bytes;
  size_t offset;
  size_t length;
  std::string want;
};

TEST(PropertiesLoadConvert, Ranges) {
  const ConvertCase cases[] = {
      {"plain", "abc", 0, 3, "abc"},
      {"inner range", "xx\\tyy", 2, 2, "\t"},
      {"empty range", "abc", 1, 0, ""},
      {"range stops before bytes outside it", "a\\t\\q", 0, 3, "a\t"},
      {"u inside range", "[\\u0041]", 1, 6, "A"},
      {"backslash with nothing after it in range", "ab\\c", 0, 3, "ab"},
      {"escaped backslash", "\\\\\\\\", 0, 4, "\\\\"},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = loadConvert(c.bytes, c.offset, c.length);
    EXPECT_EQ(got.err.Message(), "");
    EXPECT_EQ(got.value, c.want);
  }
}

// The escape is 6 bytes long and the range 5, which leaves the three digits 004; reading on to the
// sixth byte would wrongly give an A.
TEST(PropertiesLoadConvert, UnicodeEscapeMustEndInsideRange) {
  // The digits exist in the bytes but not in the range.
  Result<std::string> got = loadConvert("\\u0041", 0, 5);
  EXPECT_EQ(got.err.Message(), kMalformed);
  EXPECT_EQ(got.value, "");
}

// Shared by the suites named below through aliases. GoogleTest makes a new fixture object for each
// test, so tests do not share its members.
class FileTest : public ::testing::Test {
 protected:
  // Mode 0600 gives group and others no write access, which matters when the tests run as root,
  // where a file that they may write is refused. A second call with the same name serves the next
  // case of a table.
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = tmp_.Sub(name);
    testing::WriteFile(path, data, 0600);
    return path;
  }

  testing::TempDir tmp_;
  // Refers into tmp_ and so has to be declared after it, because members are initialized in order
  // of declaration.
  const std::string& dir_ = tmp_.path();
  directory::OsFilesystem fs_;
};

using PropertiesLoadFile = FileTest;
using PropertiesLoadLines = FileTest;

TEST_F(PropertiesLoadFile, RealFile) {
  const std::string path =
      Write("node.properties",
            "# node\nnode.id = n1\r\nnode.data-dir=/var/d\\\n    ata\n"
            "cl\xC3\xA9=\\u00e9\n");
  Result<Map> got = LoadFile(fs_, path);
  EXPECT_EQ(got.err.Message(), "");
  EXPECT_EQ(got.value, (Map{{"node.id", "n1"},
                            {"node.data-dir", "/var/data"},
                            {"cl\xC3\xA9", "\xC3\xA9"}}));
}

TEST_F(PropertiesLoadFile, RealFileAcrossChunks) {
  const std::string path = Write("big.properties", ChunkBoundaryInput());
  Result<Map> got = LoadFile(fs_, path);
  EXPECT_EQ(got.err.Message(), "");
  EXPECT_EQ(got.value, ChunkBoundaryWant());
}

TEST_F(PropertiesLoadFile, KeepOnARealFile) {
  const std::string path = Write("keep.properties", "a=1\nnode.data-dir=/d\nz=\\u0041\n");
  const Keep keep = [](std::string_view key) { return key == "node.data-dir"; };
  Result<Map> got = LoadFile(fs_, path, keep);
  ASSERT_EQ(got.err.Message(), "");
  EXPECT_EQ(got.value, (Map{{"node.data-dir", "/d"}}));
  // The bad escape belongs to z, a key that the choice rejects, and still refuses the file.
  Result<Map> bad = LoadFile(fs_, Write("bad-keep.properties", "node.data-dir=/d\nz=\\u12\n"),
                             keep);
  EXPECT_EQ(bad.err.Message(), kMalformed);
  const std::string missing = tmp_.Sub("missing.properties");
  // Both forms of LoadFile are asked about the same missing path, so the text is not spelled out
  // again here.
  EXPECT_EQ(LoadFile(fs_, missing, keep).err.Message(), LoadFile(fs_, missing).err.Message());
}

TEST_F(PropertiesLoadFile, EmptyFile) {
  Result<Map> got = LoadFile(fs_, Write("empty.properties", ""));
  EXPECT_TRUE(got.err.ok());
  EXPECT_TRUE(got.value.empty());
}

TEST_F(PropertiesLoadFile, MissingFile) {
  const std::string path = dir_ + "/missing.properties";
  Result<Map> got = LoadFile(fs_, path);
  EXPECT_EQ(got.err.Message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(got.err.Errno(), ENOENT);
}

TEST_F(PropertiesLoadFile, MalformedFile) {
  Result<Map> got = LoadFile(fs_, Write("bad.properties", "a=1\nb=\\u12\n"));
  EXPECT_EQ(got.err.Message(), kMalformed);
  EXPECT_TRUE(got.value.empty());
}

// The last line has no line end and must still be returned, and the \b in the second entry stays
// two characters.
TEST_F(PropertiesLoadLines, RealFile) {
  const std::string path =
      Write("jvm.config", "-Xmx1G\n# comment\n  -Dx=a\\b\r\n\n-XX:+UseG1GC");
  Result<std::vector<std::string>> got = LoadLines(fs_, path);
  EXPECT_EQ(got.err.Message(), "");
  EXPECT_EQ(got.value,
            (std::vector<std::string>{"-Xmx1G", "-Dx=a\\b", "-XX:+UseG1GC"}));
}

TEST_F(PropertiesLoadLines, MissingFile) {
  const std::string path = dir_ + "/jvm.config";
  Result<std::vector<std::string>> got = LoadLines(fs_, path);
  EXPECT_EQ(got.err.Message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(got.err.Errno(), ENOENT);
}

using PropertiesFindNulLine = FileTest;

TEST_F(PropertiesFindNulLine, PhysicalLineOfTheFirstAndTheLinesBefore) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    // The rows with a NUL use the s suffix: a std::string made from a plain literal would stop at
    // the first NUL and the case would test nothing.
    std::string input;
    size_t want;
    std::vector<std::string> before;
  } cases[] = {
      {"none", "a\n# c\n  b\n", 0, {"a", "b"}},
      {"empty file", "", 0, {}},
      {"first line", "\0a\nb\n"s, 1, {}},
      {"after comments and blanks", "# c\n\na\n  b\0c\nd\0\n"s, 4, {"a"}},
      {"a continuation counts from its first line", "a\nb\\\n  c\0\n"s, 2, {"a"}},
      {"CR and CR LF end lines", "a\r\nb\rc\0"s, 3, {"a", "b"}},
      {"in a comment it is no line", "# \0\na\n"s, 0, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("list", c.input);
    std::vector<std::string> lines;
    Result<size_t> got = FindNulLine(fs_, path, &lines);
    ASSERT_TRUE(got.err.ok()) << got.err.Message();
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(lines, c.before);
    // The list is optional, and the number must not depend on whether it is asked for.
    Result<size_t> alone = FindNulLine(fs_, path);
    ASSERT_TRUE(alone.err.ok()) << alone.err.Message();
    EXPECT_EQ(alone.value, c.want);
  }
}

TEST_F(PropertiesFindNulLine, OpenAndReadFailuresUnchanged) {
  const std::string missing = dir_ + "/missing";
  Result<size_t> got = FindNulLine(fs_, missing);
  EXPECT_EQ(got.err.Message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(got.err.Errno(), ENOENT);
  // The path is the temporary directory itself, so the refusal rests on what was opened, not on a
  // missing file.
  got = FindNulLine(fs_, dir_);
  EXPECT_EQ(got.err.Message(), "open " + dir_ + ": not a regular file");
}

using PropertiesOpenConfigFile = FileTest;

// What is not a regular file is refused before a byte is read, and a FIFO
// that no one writes does not hold the reader: every reader comes back.
TEST_F(PropertiesOpenConfigFile, RefusesWhatIsNotARegularFile) {
  // Opening a FIFO for reading normally waits for a writer. None exists here, so a reader that
  // waited would hang the test instead of failing it.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = dir_ + "/dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string link = dir_ + "/link";
  // The target is relative and is resolved in the link's own directory, so the link leads to the
  // FIFO made above.
  ASSERT_EQ(symlink("fifo", link.c_str()), 0);
  for (const std::string& path : {fifo, dir, link, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    // As root the ownership rule comes first, and others may write
    // /dev/null.
    const std::string want =
        directory::RunsAsRoot() && path == "/dev/null"
            ? "unsafe configuration '/dev/null': '/dev/null' may be written by its group or others"
            : "open " + path + ": not a regular file";
    // The four calls must agree word for word, which holds as long as each opens its file by the
    // same route.
    EXPECT_EQ(OpenConfigFile(fs_, path).err.Message(), want);
    EXPECT_EQ(LoadFile(fs_, path).err.Message(), want);
    EXPECT_EQ(LoadLines(fs_, path).err.Message(), want);
    EXPECT_EQ(FindNulLine(fs_, path).err.Message(), want);
  }
}

// A regular file is judged by what the links name, as with a Kubernetes
// ConfigMap's jvm.config -> ..data/jvm.config, ..data -> ..2024_01_01.
TEST_F(PropertiesOpenConfigFile, LinksToARegularFileAreFollowed) {
  ASSERT_EQ(mkdir((dir_ + "/..2024_01_01").c_str(), 0755), 0);
  // Goes into the directory just made, so it has to follow the mkdir; the two links after it are
  // relative and resolve inside dir_.
  Write("..2024_01_01/jvm.config", "-Xmx1G\n");
  ASSERT_EQ(symlink("..2024_01_01", (dir_ + "/..data").c_str()), 0);
  ASSERT_EQ(symlink("..data/jvm.config", (dir_ + "/jvm.config").c_str()), 0);
  Result<std::vector<std::string>> got = LoadLines(fs_, dir_ + "/jvm.config");
  ASSERT_TRUE(got.err.ok()) << got.err.Message();
  EXPECT_EQ(got.value, (std::vector<std::string>{"-Xmx1G"}));
}

// Sets type, owner and mode by hand, so ownership cases need no chown. The row with another user's
// FIFO breaks both rules, and the message it wants shows that ownership is judged before the file
// type.
TEST(PropertiesOpenConfigFileFake, JudgedByTheOpenedFile) {
  const struct {
    const char* name;
    directory::FileInfo info;
    // The ownership and write-permission rules apply only to a launcher running as root, so these
    // rows are skipped for other users.
    bool as_root_only;
    std::string want;  // "" for success
  } cases[] = {
      {"a regular file of root's", {S_IFREG | 0644, false, true, 0, 0}, false, ""},
      {"a FIFO", {S_IFIFO | 0644, false, false, 0, 0}, false, "open /p: not a regular file"},
      {"a socket", {S_IFSOCK | 0644, false, false, 0, 0}, false, "open /p: not a regular file"},
      {"another user's FIFO, as root", {S_IFIFO | 0644, false, false, 54321, 0}, true,
       "unsafe configuration '/p': '/p' belongs to uid 54321"},
      {"a file its group may write, as root", {S_IFREG | 0664, false, true, 0, 0}, true,
       "unsafe configuration '/p': '/p' may be written by its group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_root_only && !directory::RunsAsRoot()) continue;
    Probe probe;
    FakeFilesystem fs;
    auto file = std::make_unique<FakeFile>("a=1\n", 8192, &probe);
    file->SetInfo(c.info);
    fs.file = std::move(file);
    Result<Map> got = LoadFile(fs, "/p");
    EXPECT_EQ(got.err.Message(), c.want);
    // Refused before anything is read, and closed all the same.
    EXPECT_EQ(probe.requests.empty(), !c.want.empty());
    EXPECT_EQ(probe.closes, 1);
  }
}

TEST(PropertiesLoadFileFake, OpenFailureUnchanged) {
  FakeFilesystem fs;
  fs.open_failure = Error::New("open /p: permission denied");
  Result<Map> map = LoadFile(fs, "/p");
  EXPECT_TRUE(map.err.Is(fs.open_failure));
  EXPECT_EQ(map.err.Message(), "open /p: permission denied");
  Result<std::vector<std::string>> lines = LoadLines(fs, "/p");
  EXPECT_TRUE(lines.err.Is(fs.open_failure));
  // One entry for each of the two calls: a failed open is not tried again.
  EXPECT_EQ(fs.opened, (std::vector<std::string>{"/p", "/p"}));
}

TEST(PropertiesLoadFileFake, ClosedAfterReadFailure) {
  const Error failure = Error::New("read /p: input/output error");
  {
    // Declared before fs, so it is destroyed after it, and the stream's pointer to it stays valid
    // however long the filesystem keeps the stream.
    Probe probe;
    FakeFilesystem fs;
    auto file = std::make_unique<FakeFile>("a=1\n", 2, &probe);
    // With 2 bytes a read, the first read brings "a=" and the second fails in the middle of the
    // entry.
    file->FailAt(2, failure, 0);
    fs.file = std::move(file);
    Result<Map> got = LoadFile(fs, "/p");
    EXPECT_TRUE(got.err.Is(failure));
    EXPECT_TRUE(got.value.empty());
    EXPECT_EQ(probe.closes, 1);
  }
  {
    Probe probe;
    FakeFilesystem fs;
    auto file = std::make_unique<FakeFile>("a\nb\n", 2, &probe);
    // Here the first read already holds the whole line "a"; it must be thrown away when the second
    // read fails.
    file->FailAt(2, failure, 0);
    fs.file = std::move(file);
    Result<std::vector<std::string>> got = LoadLines(fs, "/p");
    EXPECT_TRUE(got.err.Is(failure));
    EXPECT_TRUE(got.value.empty());
    EXPECT_EQ(probe.closes, 1);
  }
}

// By the time of the close the input has been read to its end, so the result is complete and the
// close error changes nothing in it.
TEST(PropertiesLoadFileFake, CloseFailureIgnored) {
  {
    Probe probe;
    FakeFilesystem fs;
    auto file = std::make_unique<FakeFile>("a=1\n", 8192, &probe);
    file->FailClose(Error::New("close /p: input/output error"));
    fs.file = std::move(file);
    Result<Map> got = LoadFile(fs, "/p");
    EXPECT_TRUE(got.err.ok());
    EXPECT_EQ(got.value, (Map{{"a", "1"}}));
    EXPECT_EQ(probe.closes, 1);
  }
  {
    Probe probe;
    FakeFilesystem fs;
    auto file = std::make_unique<FakeFile>("a\n", 8192, &probe);
    file->FailClose(Error::New("close /p: input/output error"));
    fs.file = std::move(file);
    Result<std::vector<std::string>> got = LoadLines(fs, "/p");
    EXPECT_TRUE(got.err.ok());
    EXPECT_EQ(got.value, (std::vector<std::string>{"a"}));
    EXPECT_EQ(probe.closes, 1);
  }
}

// The third way out of LoadFile, after success and a read failure: the conversion stops at X,
// which is no hex digit, and the file must still be closed once.
TEST(PropertiesLoadFileFake, ClosedAfterMalformedEscape) {
  Probe probe;
  FakeFilesystem fs;
  fs.file = std::make_unique<FakeFile>("v=\\uXYZW\n", 8192, &probe);
  Result<Map> got = LoadFile(fs, "/p");
  EXPECT_EQ(got.err.Message(), kMalformed);
  EXPECT_EQ(probe.closes, 1);
}

struct ParseCase {
  const char* name;
  std::vector<std::string> values;
  Map want;
};

TEST(PropertiesParse, Accepted) {
  const ParseCase cases[] = {
      {"trimmed, split at first equals",
       {"a=1", " b = x=y "},
       {{"a", "1"}, {"b", "x=y"}}},
      {"later wins", {"a=1", "a=2"}, {{"a", "2"}}},
      {"empty key and value", {"="}, {{"", ""}}},
      {"empty value", {"k="}, {{"k", ""}}},
      {"ascii white space", {"\t\n\v\f\r k = v \r\n"}, {{"k", "v"}}},
      {"unicode white space",
       {"\xC2\xA0k\xE3\x80\x80=\xE2\x80\x83v\xC2\x85"},
       {{"k", "v"}}},
      {"letter case matters", {"Config=x"}, {{"Config", "x"}}},
      {"other log keys",
       {"log.enable-console=true"},
       {{"log.enable-console", "true"}}},
      {"longer key", {"config.x=1"}, {{"config.x", "1"}}},
      {"escapes literal", {"a=\\u0041\\t"}, {{"a", "\\u0041\\t"}}},
      {"none", {}, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Map> got = Parse(c.values);
    EXPECT_EQ(got.err.Message(), "");
    EXPECT_EQ(got.value, c.want);
  }
}

// Has no name field; the wanted message serves as the label in the trace.
struct ParseFailureCase {
  std::vector<std::string> values;
  const char* want;
};

// Order decides which error is given: in the first row junk fails before config=x is looked at,
// and the good a=1 is dropped as well; in the last row config=x comes first and wins. The row "
// config =x" shows that the key is trimmed before it is compared. The row " junk " wants two
// blanks after the colon, one from the message and one from the untrimmed value.
TEST(PropertiesParse, Refused) {
  const ParseFailureCase cases[] = {
      {{"a=1", "junk", "config=x"}, "property is malformed: junk"},
      {{" junk "}, "property is malformed:  junk "},
      {{""}, "property is malformed: "},
      {{" config =x"}, "cannot specify config using -D option (use --config)"},
      {{"log.output-file=x"},
       "cannot specify server log using -D option (use --server-log-file)"},
      {{"log.levels-file = y"},
       "cannot specify log levels using -D option (use --log-levels-file)"},
      {{"config=x", "junk"},
       "cannot specify config using -D option (use --config)"},
  };
  for (const ParseFailureCase& c : cases) {
    SCOPED_TRACE(c.want);
    Result<Map> got = Parse(c.values);
    EXPECT_EQ(got.err.Message(), c.want);
    EXPECT_TRUE(got.value.empty());
  }
}

}  // namespace
}  // namespace launcher::properties
