#include "process/forked_copy.h"

#include <signal.h>

#include <utility>

namespace launcher::process {

using errors::Error;
using errors::Result;

ForkedCopy::ForkedCopy(LockablePidFile& pidFile, pid_t pid, PidfdOpenFunc open_pidfd)
    : pidFile_(pidFile), watch_(ExitWatch::Child(pid, open_pidfd)) {}

ForkedCopy::~ForkedCopy() { Abandon({}).IgnoreError(); }

Error ForkedCopy::Abandon(Error failure) {
  if (done_) return failure;
  done_ = true;
  // A copy that has ended is a zombie until it is reaped below; only a
  // live one needs ending. It is this process's unreaped child, so its
  // number names it still.
  Result<bool> ended = watch_.Ended(Deadline::Now());
  if (ended.err || !ended.value) ::kill(pid(), SIGKILL);
  watch_.Ended(Deadline::Never()).err.IgnoreError();
  pidFile_.ClearPidIf(pid()).IgnoreError();
  ReapChild(pid()).IgnoreError();
  return failure;
}

}  // namespace launcher::process
