// Readers for the launcher's two configuration text formats, and the parser
// of -D values.
//
// A properties file (launcher.properties, node.properties) is the text
// format of Java .properties files: logical lines, '#' and '!' comments,
// backslash continuations, '=' / ':' / white-space separators and backslash
// escapes, \uXXXX included. A line list (jvm.config) is the same logical
// lines, kept in order and taken literally.
//
// Input is handled as bytes: whatever is not syntax passes into keys, values
// and lines unchanged, so UTF-8 input yields UTF-8 text; only a \u escape
// makes bytes that were not in the input. A file is used whole or not at
// all: on any error the returned map or list is empty and must be ignored.
#ifndef LAUNCHER_PROPERTIES_PROPERTIES_H_
#define LAUNCHER_PROPERTIES_PROPERTIES_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/filesystem.h"
#include "errors/error.h"

namespace launcher::properties {

// Keys to values; a key given again replaces the earlier value.
using Map = std::map<std::string, std::string>;

// Says which keys (escapes converted) a reader keeps in its map.
using Keep = std::function<bool(std::string_view key)>;

// Opens the configuration file `path` through `fs` for reading, and
// refuses what must not be read, judged by fstat of the opened file (so a
// link, such as the ones of a Kubernetes ConfigMap, is judged by what it
// names): as root, a file that is not root's alone (directory::
// JudgeRootOnly; the Filesystem's open has judged the way to it); then
// anything but a regular file, "open PATH: not a regular file" (a FIFO
// would hold its reader for good, a device is no configuration). Failure:
// the open's or fstat's failure unchanged, or one of those refusals. Costs
// one open and one fstat. Every reader below opens its file through it;
// so does any caller that only needs to know that the file could be read.
errors::Result<std::unique_ptr<directory::File>> OpenConfigFile(directory::Filesystem& fs,
                                                                const std::string& path);

// Reads the properties in `stream` up to its end. An input without entries
// gives an empty map. Failure: the stream's read error unchanged, or
// "malformed \uxxxx encoding" for a bad \u escape anywhere in the input.
// Does not close `stream`.
errors::Result<Map> Load(directory::File& stream);

// Load, keeping in the map only the entries whose key `keep` accepts. The
// whole input is read and every entry converted as Load does, so the
// failures are Load's, in the same cases; the map holds exactly Load's
// entries for the accepted keys. For a caller that needs a few keys of a
// large file: the entries left out cost no allocation.
errors::Result<Map> Load(directory::File& stream, const Keep& keep);

// Opens `path` with OpenConfigFile, reads it with Load and closes it,
// whatever the outcome; a failure to close is ignored. A failure to open
// is returned unchanged.
errors::Result<Map> LoadFile(directory::Filesystem& fs,
                             const std::string& path);

// LoadFile with the map's keys chosen by `keep`, as the Load above.
errors::Result<Map> LoadFile(directory::Filesystem& fs, const std::string& path,
                             const Keep& keep);

// The logical lines of `path`, in file order, without escape conversion and
// without splitting into key and value: comments and blank lines are gone,
// continuations joined, leading white space removed, backslashes kept.
// Opens and closes the file as LoadFile does.
errors::Result<std::vector<std::string>> LoadLines(directory::Filesystem& fs,
                                                   const std::string& path);

// Where the first logical line of the line list `path` that holds a NUL
// byte begins: its physical line, counted from 1 (LF, CR and CR LF each
// end one), or 0 when no line holds one. Such a line cannot become an
// argument (execve ends every string at a NUL), so the callers refuse it
// by its number. When `lines` is given it receives the logical lines
// before that one, as LoadLines gives them: all of them when none holds a
// NUL byte. Reads no further than that line; opens and closes the file as
// LoadLines does. Failure: the open or read error unchanged (`lines` then
// holds what came before it).
errors::Result<size_t> FindNulLine(directory::Filesystem& fs, const std::string& path,
                                   std::vector<std::string>* lines = nullptr);
// How the launcher reports what FindNulLine found: "PATH: line N holds a
// NUL byte".
errors::Error NulLineError(const std::string& path, size_t line);

// The system properties given as -D values, in command-line order. Each
// value is split at its first '='; key and value lose surrounding Unicode
// white space; escapes are not converted. The first value that fails ends
// the parse (later ones are not examined):
//   no '=': "property is malformed: VALUE", VALUE exactly as passed;
//   key "config":
//     "cannot specify config using -D option (use --config)";
//   key "log.output-file":
//     "cannot specify server log using -D option (use --server-log-file)";
//   key "log.levels-file":
//     "cannot specify log levels using -D option (use --log-levels-file)".
// Keys are compared exactly, letter case included.
errors::Result<Map> Parse(const std::vector<std::string>& values);

namespace internal {

// The size of the reader's chunks. The fuzzing build makes it small, so that
// short inputs already cross chunk boundaries at every kind of byte; every
// other build reads 8192 bytes at a time.
#ifndef LAUNCHER_PROPERTIES_READ_BUF_SIZE
#define LAUNCHER_PROPERTIES_READ_BUF_SIZE 8192
#endif
static_assert(LAUNCHER_PROPERTIES_READ_BUF_SIZE >= 1,
              "the properties reader needs room for one byte");

// One pass over one input, cutting it into logical lines. Reads the source
// in chunks of kReadBufSize bytes and assembles each logical line in one
// reused buffer, taking the bytes between line ends as whole runs (found
// with memchr), so a line costs a few calls, not one per byte. The first
// read that delivers nothing ends the input for good: the sources are
// files, where a later read has nothing more.
class lineReader {
 public:
  static constexpr size_t kReadBufSize = LAUNCHER_PROPERTIES_READ_BUF_SIZE;
  static constexpr size_t kLineCapacity = 1024;

  // A logical line, or nullopt at the end of the input.
  using Line = std::optional<std::string>;

  // `source` must outlive the reader; the reader never closes it.
  explicit lineReader(directory::File& source);
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  // The next logical line (a copy), nullopt when the input has ended, or the
  // source's read error. A returned line holds no line terminator, has no
  // leading white space, keeps its trailing white space and never ends in an
  // odd number of backslashes; it may be empty (a lone backslash as the
  // last line).
  errors::Result<Line> readLine();

  // The same line as readLine, seen in the reader's own buffer: `*line` is
  // valid until the next call. False at the end of the input, and on a read
  // failure, which goes to `*failure` (left alone otherwise). For callers
  // that make their own copies of what they keep.
  bool nextLine(std::string_view* line, errors::Error* failure);

  // Every logical line up to the end of the input, or the first read error.
  errors::Result<std::vector<std::string>> readLines();

  // The physical line (counted from 1; LF, CR and CR LF end one) on which
  // the logical line last returned begins.
  size_t lineNumber() const { return start_line_; }

 private:
  // Makes sure a byte waits at pos_, reading the next chunk once the buffer
  // is used up. False when the input has ended, and when the read failed,
  // with its error in `*failure`.
  bool fill(errors::Error* failure);
  // Takes the byte at pos_, counting the physical lines it ends.
  char take();
  // The index of the first CR or LF at or after pos_ in the buffer, or
  // filled_ when the rest of the buffer holds none.
  size_t nextTerminator();

  directory::File& source_;
  char readBuf_[kReadBufSize];
  size_t filled_ = 0;  // valid bytes in readBuf_ from the last read
  size_t pos_ = 0;     // next byte of readBuf_ to take
  bool ended_ = false; // a read has delivered no bytes: the input is over
  // Where the next LF and the next CR of the buffer are (filled_: none
  // left), each found by one memchr and searched again only once pos_ has
  // passed it, so a file of lone CRs is not scanned to its LF per line.
  // kUnsearched after every read.
  static constexpr size_t kUnsearched = static_cast<size_t>(-1);
  size_t next_lf_ = kUnsearched;
  size_t next_cr_ = kUnsearched;
  std::string line_;   // the logical line being assembled
  size_t ended_lines_ = 0;  // physical lines ended by the bytes taken so far
  bool after_cr_ = false;   // the last byte taken was a CR
  size_t start_line_ = 0;   // where the logical line in line_ began
};

// The bytes `bytes[offset, offset + length)` with backslash escapes
// converted: \t \n \r \f give tab, LF, CR and form feed; \uXXXX (exactly
// four hex digits inside the range) gives the code unit in UTF-8, U+FFFD for
// a surrogate; any other escaped byte stands for itself. A backslash with
// nothing after it in the range is dropped. Failure: "malformed \uxxxx
// encoding". The range must lie inside `bytes`.
errors::Result<std::string> loadConvert(std::string_view bytes, size_t offset,
                                        size_t length);

}  // namespace internal

}  // namespace launcher::properties

#endif  // LAUNCHER_PROPERTIES_PROPERTIES_H_
