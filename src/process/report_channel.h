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
// Both sides of the wire live here, and nowhere else is the variable
// named. The copy's side: TakeReportChannel at start-up, then
// IsDetachedCopy, SendLogOffset and SendFinalError. The parent's side: a
// CopyChannel, handed to Fork as its hook (its step between fork and exec
// stamps the copy's own pid into the variable), then its Await, and
// QuoteLauncherLog (launcher_log.h) for a copy that ended at once.
#ifndef LAUNCHER_PROCESS_REPORT_CHANNEL_H_
#define LAUNCHER_PROCESS_REPORT_CHANNEL_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "fd/fd.h"
#include "process/exit_watch.h"
#include "process/fork.h"
#include "process/launcher_log.h"

namespace launcher::process {

// The environment variable that hands the channel to the copy.
inline constexpr char kReportFdVariable[] = "LAUNCHER_REPORT_FD";

// --- The copy's side ---------------------------------------------------------

// Takes the report channel: the descriptor named by kReportFdVariable,
// accepted only when the variable reads exactly "FD:PID" (decimal, the pid
// without leading zeros) with PID this very process, FD above 2 and a
// FIFO. The variable is removed from the environment in any case and an
// accepted descriptor made close-on-exec, so neither reaches Java nor a
// program the copy runs. Called once, first thing in main; returns
// IsDetachedCopy().
bool TakeReportChannel();
// Whether this process is the detached copy of a start: TakeReportChannel
// accepted a channel. The answer never changes afterwards; false before.
bool IsDetachedCopy();
// The descriptor that `value` (the variable's value) names for process
// `self`, or -1 when the form or the pid does not fit; no check of the
// descriptor itself. For tests and TakeReportChannel.
int ParseReportVariable(std::string_view value, pid_t self);

// Sends the copy's final error text: the message of the error the copy
// ends with, without prefix or colour. Nothing without a channel; a parent
// that has gone away (EPIPE) changes nothing. The copy makes it the
// console's final-error sink.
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

// Reads the channel `channel_fd` to its end, then watches the copy through
// `copy` (a watch of the child) for `grace_ms` milliseconds measured on
// CLOCK_MONOTONIC from that end. The copy is never reaped here: a kEnded
// copy is left as a zombie, so that its number stays taken until the
// caller has cleared the pid file and reaps it. Interrupted waits resume
// with what is left of the period. A failure to read the channel or to
// watch the copy is the error.
errors::Result<CopyOutcome> AwaitCopy(int channel_fd, const ExitWatch& copy, int grace_ms);

// The parent's end of the channel to one copy: a pipe, whose write end this
// hook of Fork hands to the new process alone, named in its environment.
class CopyChannel : public ForkHook {
 public:
  // A new pipe, both ends close-on-exec. Failure: "pipe: reason".
  static errors::Result<std::unique_ptr<CopyChannel>> Open();

  // The launcher's environment without any kReportFdVariable entry, and
  // the entry that names the write end; valid while this object lives.
  char** Environment() override;
  // In the new process: keeps the write end open across this one exec and
  // stamps the process's own pid into the entry, so that only it takes
  // the channel.
  int InChild() override;

  // Closes this process's write end; called once Fork has returned, so
  // that the read end reaches its end when the copy has executed its
  // program or ended.
  void CloseWriteEnd() { write_.Reset(); }
  // AwaitCopy on the read end, after CloseWriteEnd.
  errors::Result<CopyOutcome> Await(const ExitWatch& copy, int grace_ms) {
    return AwaitCopy(read_.get(), copy, grace_ms);
  }

 private:
  CopyChannel(int read_fd, int write_fd)
      : read_(read_fd), write_(write_fd), variable_(write_fd) {}

  fd::UniqueFd read_;
  fd::UniqueFd write_;
  ReportVariable variable_;
  std::vector<char*> env_;
};

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_REPORT_CHANNEL_H_
