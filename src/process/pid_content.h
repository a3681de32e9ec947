// The pid file's content: "PID\n" when set, nothing when clear.
#ifndef LAUNCHER_PROCESS_PID_CONTENT_H_
#define LAUNCHER_PROCESS_PID_CONTENT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace launcher::process {

// The first line is read through a buffer of this size; a longer line is
// cut to it.
inline constexpr size_t kLineBufferSize = 4096;

// A signed decimal integer: an optional sign, one or more digits and
// nothing else, within the signed 64-bit range. The causes read
// `parsing "x": invalid syntax` and `parsing "x": value out of range`.
errors::Result<int64_t> ParseInt(std::string_view s);

// Reads the first line of `fd` from offset 0, by position (pread), so the
// file offset is neither used nor moved (up to the first line feed,
// a carriage return before it dropped, at most kLineBufferSize bytes) and
// takes it as a pid between 1 and 2^31 - 1. Messages name `path`.
// `*content_fault` tells what failed: true when it is what the file holds
// (empty, not a number, not a valid pid), false for a system failure.
errors::Result<int64_t> ReadPidLine(int fd, const std::string& path, bool* content_fault);

// What the file holds for `pid`: "PID\n".
std::string FormatPid(int64_t pid);

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_PID_CONTENT_H_
