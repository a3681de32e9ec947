// The detached copy that a start has forked, until it is known to have
// become the server.
#ifndef LAUNCHER_PROCESS_FORKED_COPY_H_
#define LAUNCHER_PROCESS_FORKED_COPY_H_

#include <sys/types.h>

#include "errors/error.h"
#include "process/exit_watch.h"
#include "process/process.h"

namespace launcher::process {

// A copy that must not stay unless it becomes the server. Unless Keep() is
// called it is abandoned, by Abandon or at the latest on destruction:
// ended, forgotten by the pid file while it is still unreaped (until it is
// reaped its number cannot pass to another process, such as a racing
// start's copy, which would then be forgotten in its place), and only then
// reaped.
class ForkedCopy {
 public:
  // Starts watching `pid`, a child just forked that nobody has waited for
  // yet (so a pidfd opened now names it), which is or will be recorded in
  // `pidFile`.
  ForkedCopy(LockablePidFile& pidFile, pid_t pid, PidfdOpenFunc open_pidfd = PidfdOpen);
  ~ForkedCopy();
  ForkedCopy(const ForkedCopy&) = delete;
  ForkedCopy& operator=(const ForkedCopy&) = delete;

  pid_t pid() const { return watch_.pid(); }
  // The watch of the copy's end, which it keeps unreaped.
  const ExitWatch& watch() const { return watch_; }

  // Lets the copy go on: nothing is done to it any more.
  void Keep() { done_ = true; }
  // Ends the copy with SIGKILL unless it has ended already, waits for its
  // end, empties the pid file if it still names the copy, and reaps it.
  // Nothing of this can fail the start more than `failure` does already,
  // so it is returned unchanged. Done once; later calls only return
  // `failure`.
  errors::Error Abandon(errors::Error failure);

 private:
  LockablePidFile& pidFile_;
  ExitWatch watch_;
  bool done_ = false;
};

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_FORKED_COPY_H_
