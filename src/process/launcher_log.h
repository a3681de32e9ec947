// The launcher log as the parent of a start quotes it: the line of what
// Java wrote there that says why, for a copy that ended at once.
#ifndef LAUNCHER_PROCESS_LAUNCHER_LOG_H_
#define LAUNCHER_PROCESS_LAUNCHER_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::process {

// Where the launcher log ended just before the copy's execve.
struct LogMark {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t offset = 0;
};

// The launcher log's line worth quoting: from the log at `path`, opened
// without following a link or blocking and only when it is still the
// regular file of `mark`, at most 64 KiB read from the mark's offset, the
// line that QuotableLine chooses. nullopt when there is none.
std::optional<std::string> QuoteLauncherLog(const std::string& path, const LogMark& mark);
// The line of `bytes` that names the failure, where a word is a maximal run
// of ASCII letters and digits: the first line holding ERROR, SEVERE or
// FATAL as a word; else the first holding a word that ends in Exception or
// Error, outside any token (a run of non-blank bytes) that begins with '-',
// or beginning with "Caused by:"; else the first line. Blank lines, the
// JVM's "Picked up " / "NOTE: Picked up " notices and its farewells "Error:
// Could not create the Java Virtual Machine.", "Error: A fatal exception
// has occurred. Program will exit." and "Error occurred during
// initialization of VM" are never chosen: the cause is on a line of its
// own. The line goes without its line end (a CR before the LF is dropped),
// cut to at most 300 bytes before a partial UTF-8 sequence,
// with each byte of a C0 control, DEL, a C1 control (U+0080 to U+009F, C2
// 80 to C2 9F) and the backslash, and each byte that is not part of valid
// UTF-8, written as \xNN. nullopt when there is none.
std::optional<std::string> QuotableLine(std::string_view bytes);

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_LAUNCHER_LOG_H_
