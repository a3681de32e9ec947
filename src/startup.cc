#include "startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "console.h"
#include "fd/fd.h"

namespace launcher {

namespace {

[[noreturn]] void Fatal(const char* what, int code) {
  std::string text = std::string("cannot secure standard descriptors: ") + what + ": " +
                     errors::ErrnoText(code);
  PassToFinalErrorSink(text);
  // Standard error may be the very descriptor that failed; try anyway.
  fd::WriteAll(2, "launcher: " + text + "\n", "/dev/stderr").IgnoreError();
  _exit(1);
}

void IgnoreSignal(int) {}

errors::Error SignalSetUpFailed(const char* call, int code) {
  return errors::Error::Wrap(std::string("failed to set up signals: ") + call,
                             errors::Error::FromErrno(code));
}

}  // namespace

void SecureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    if (errno != EBADF) Fatal("fcntl", errno);
    // The lowest free number is `fd` itself, since the ones below are open.
    int got = open("/dev/null", O_RDWR);
    if (got == -1) Fatal("open /dev/null", errno);
    if (got != fd) Fatal("open /dev/null", EBADF);
  }
}

errors::Error SetUpSignals(const SignalCalls& calls) {
  struct sigaction action = {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction old = {};
  if (calls.sigaction(SIGPIPE, &action, &old) != 0) return SignalSetUpFailed("sigaction", errno);
  if (old.sa_handler == SIG_IGN && calls.sigaction(SIGPIPE, &old, nullptr) != 0) {
    return SignalSetUpFailed("sigaction", errno);
  }
  return {};
}

errors::Error PrepareSignalsForChildren(const SignalCalls& calls) {
  sigset_t none;
  sigemptyset(&none);
  if (calls.sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
    return SignalSetUpFailed("sigprocmask", errno);
  }
  if (calls.signal(SIGCHLD, SIG_DFL) == SIG_ERR) return SignalSetUpFailed("signal", errno);
  return {};
}

void StartUp(const SignalCalls& calls) {
  SecureStandardDescriptors();
  // Before the signals, so that their failure is an error line like any
  // other; the decision reads only the environment and descriptor 1.
  DecideColour();
  if (errors::Error err = SetUpSignals(calls)) exitError(1, err);
}

}  // namespace launcher
