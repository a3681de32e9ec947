// The start-up rule: the state every launcher process puts in place before
// it looks at its arguments, whoever started it and however.
//
// main takes the detached copy's report channel first (it must not be
// mistaken for a free descriptor), then calls StartUp.
#ifndef LAUNCHER_STARTUP_H_
#define LAUNCHER_STARTUP_H_

#include <signal.h>

#include "errors/error.h"

namespace launcher {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing the launcher opens later lands on a standard descriptor. When
// that is impossible it ends the process at once with status 1, after a
// "launcher: cannot secure standard descriptors: ..." line on descriptor 2
// (and the same words to the report channel of a detached copy): no error
// line can be trusted to reach anyone yet.
void SecureStandardDescriptors();

// The system calls of the signal set-up, so that a test can make one of
// them fail. The defaults are the real calls.
struct SignalCalls {
  int (*sigprocmask)(int how, const sigset_t* set, sigset_t* old) = ::sigprocmask;
  sighandler_t (*signal)(int sig, sighandler_t handler) = ::signal;
  int (*sigaction)(int sig, const struct sigaction* action,
                   struct sigaction* old) = ::sigaction;
};

// The signal state every launcher needs, keeping every other inherited
// disposition: SIGPIPE is caught with a handler that does nothing, so a
// console write to a closed pipe fails with EPIPE and is reported like any
// other failed write. One sigaction(2) call catches it and returns the
// inherited disposition; an inherited ignored SIGPIPE is put back, as the
// caller wants it for Java too (a caught signal returns to its default at
// execve, an ignored one stays ignored).
// Failure: "failed to set up signals: sigaction: REASON", REASON being its
// errno in the launcher's words.
errors::Error SetUpSignals(const SignalCalls& calls = SignalCalls());

// The state a launcher that starts processes needs before its first fork
// or execve, keeping every other inherited disposition (nohup's ignored
// SIGHUP, for one):
// - the signal mask is emptied, so no signal a caller blocked stays
//   blocked in Java (which would then never see a stop's SIGTERM);
// - SIGCHLD returns to its default, since an ignored one makes the kernel
//   reap children before the launcher can wait for them.
// The commands that only look at the pid file or signal the server need
// neither. Stops at the first call that fails: "failed to set up signals:
// CALL: REASON", CALL being "sigprocmask" or "signal"; a step before it
// stays done.
errors::Error PrepareSignalsForChildren(const SignalCalls& calls = SignalCalls());

// The whole start-up rule, in its order: SecureStandardDescriptors, the
// colour decision (DecideColour), SetUpSignals. A failed signal set-up is
// printed as an ERROR line and ends the process with status 1 (exitError).
// Returns only when everything is in place.
void StartUp(const SignalCalls& calls = SignalCalls());

}  // namespace launcher

#endif  // LAUNCHER_STARTUP_H_
