// The launcher log as the parent of a start quotes it: the first line that
// Java wrote there, for a copy that ended at once.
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
// first line (see QuotableLine). nullopt when there is none.
std::optional<std::string> QuoteLauncherLog(const std::string& path, const LogMark& mark);
// The first non-blank line of `bytes` that is not one of the JVM's
// "Picked up " / "NOTE: Picked up " notices, without its line end (a CR
// before the LF is dropped), cut to at most 300 bytes before a partial
// UTF-8 sequence, with bytes below 0x20, 0x7F and the backslash written as
// \xNN. nullopt when there is none.
std::optional<std::string> QuotableLine(std::string_view bytes);

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_LAUNCHER_LOG_H_
