// The report channel between `start` and the detached copy it forks.
//
// The channel is a pipe whose write end only the copy receives, named by
// the environment variable kReportFdVariable as "FD:PID". The copy writes
// tagged records into it; the pipe is close-on-exec in the copy, so its
// close tells the parent that the copy has executed Java (or died).
//
// Records, in the order the copy may send them:
//   "O" DEV " " INO " " OFFSET "\n"  the launcher log's device, inode and
//                                     end offset, just before the execve
//   "E" TEXT (to the end)             the copy's final error; it wins over
//                                     anything sent before it
//
// The copy's side: TakeReportChannel, ReportChannel, SendFinalError,
// SendLogOffset. Between fork and exec: ReportVariable. The parent's side:
// AwaitCopy, then QuoteLauncherLog for a copy that ended at once.
#ifndef LAUNCHER_PROCESS_REPORT_CHANNEL_H_
#define LAUNCHER_PROCESS_REPORT_CHANNEL_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace launcher::process {

// The environment variable that hands the channel to the copy.
inline constexpr char kReportFdVariable[] = "LAUNCHER_REPORT_FD";

// --- The copy's side ---------------------------------------------------------

// Takes the report channel: the descriptor named by kReportFdVariable,
// accepted only when the variable reads exactly "FD:PID" (decimal, the pid
// without leading zeros) with PID this very process, FD above 2 and a
// FIFO. The variable is removed from the environment in any case and an
// accepted descriptor made close-on-exec, so neither reaches Java nor a
// program the copy runs. Called first thing in main.
void TakeReportChannel();
// The channel's descriptor, or -1 in every process but the copy.
int ReportChannel();
// The descriptor that `value` (the variable's value) names for process
// `self`, or -1 when the form or the pid does not fit; no check of the
// descriptor itself. For tests and TakeReportChannel.
int ParseReportVariable(std::string_view value, pid_t self);

// Sends the copy's final error text. Nothing without a channel; a parent
// that has gone away (EPIPE) changes nothing.
void SendFinalError(std::string_view text);
// Sends the end offset of the launcher log open on `log_fd`, with its
// device and inode, when it is a regular file; nothing otherwise.
void SendLogOffset(int log_fd);

// --- Between fork and exec ---------------------------------------------------

// The environment entry "kReportFdVariable=FD:" with room for ten pid
// digits, built before the fork; the new process stamps its own pid into
// it between fork and exec.
class ReportVariable {
 public:
  explicit ReportVariable(int fd);
  ReportVariable(const ReportVariable&) = delete;
  ReportVariable& operator=(const ReportVariable&) = delete;

  // The entry, for the new process's environment.
  char* entry() { return entry_.data(); }
  // Writes getpid() into the room, digits then a NUL: stores only, so it is
  // safe between fork and exec.
  void StampPid();

 private:
  std::string entry_;
  size_t room_ = 0;  // where the pid's digits go
};

// --- The parent's side -------------------------------------------------------

// Where the launcher log ended just before the copy's execve.
struct LogMark {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t offset = 0;
};

// What the copy sent: its final error (when `has_error`) and the log mark.
struct CopyReport {
  bool has_error = false;
  std::string error;
  std::optional<LogMark> mark;
};
// Reads the records out of the channel's bytes. A record that is not well
// formed ends the reading; what came before it stands.
CopyReport ParseReport(std::string_view bytes);

// How the copy's first moments went.
struct CopyOutcome {
  enum class Kind {
    kRunning,  // executed Java and still ran at the end of the period
    kFailed,   // sent its final error (in `error`); it is ending
    kEnded,    // ended without an error text, within the period
  };
  Kind kind = Kind::kRunning;
  std::string error;
  // For kEnded: the exit status, or the signal that ended it (then
  // `exit_status` is -1).
  int exit_status = -1;
  int signal = 0;
  std::optional<LogMark> mark;
};

// How AwaitCopy watches the copy during the period: through its pidfd
// (falling back to signals where the kernel offers none), or through a
// blocked SIGCHLD alone (for tests of the fallback).
enum class WaitMethod { kPidfd, kSignal };

// Reads the channel `channel_fd` to its end, then watches the child
// `child` for `grace_ms` milliseconds measured on CLOCK_MONOTONIC from
// that end. The child is never reaped here: a kEnded child is left as a
// zombie, so that its number stays taken until the caller has cleared the
// pid file and reaps it (ReapCopy). Interrupted waits resume with what is
// left of the period. A failure to read the channel or to watch the child
// is the error.
errors::Result<CopyOutcome> AwaitCopy(int channel_fd, pid_t child, int grace_ms,
                                      WaitMethod method = WaitMethod::kPidfd);

// Waits until the child `child` has ended, leaving it unreaped.
void AwaitCopyExit(pid_t child);
// Reaps the ended child `child`.
void ReapCopy(pid_t child);

// The launcher log's line worth quoting: from the log at `path`, opened
// without following a link or blocking and only when it is still the
// regular file of `mark`, at most 64 KiB read from the mark's offset, the
// first line (see QuotableLine). nullopt when there is none.
std::optional<std::string> QuoteLauncherLog(const std::string& path, const LogMark& mark);
// The first non-blank line of `bytes` that is not one of the JVM's
// "Picked up " / "NOTE: Picked up " notices, without its line end (a CR
// before the LF is dropped), cut to at most 300 bytes before a partial
// UTF-8 sequence, with each byte of a C0 control, DEL, a C1 control
// (U+0080 to U+009F, C2 80 to C2 9F) and the backslash, and each byte that
// is not part of valid UTF-8, written as \xNN. nullopt when there is none.
std::optional<std::string> QuotableLine(std::string_view bytes);

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_REPORT_CHANNEL_H_
