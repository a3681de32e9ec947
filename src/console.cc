#include "console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "directory/filesystem.h"

namespace launcher {

const errors::Error errNotRunning = errors::Error::New("Not running");

namespace {

bool colour_on = false;
FinalErrorSink final_error_sink = nullptr;

[[noreturn]] void Fatal(const char* what, int code) {
  std::string text = std::string("cannot secure standard descriptors: ") + what + ": " +
                     errors::ErrnoText(code);
  if (final_error_sink != nullptr) final_error_sink(text);
  // Standard error may be the very descriptor that failed; try anyway.
  std::string msg = "launcher: " + text + "\n";
  ssize_t ignored = write(2, msg.data(), msg.size());
  (void)ignored;
  _exit(1);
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

namespace {
void IgnoreSignal(int) {}
}  // namespace

void SetUpSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGCHLD, SIG_DFL);
  struct sigaction old = {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction action = {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void DecideColour() {
  const char* no_color = getenv("NO_COLOR");
  const char* term = getenv("TERM");
  struct termios t;
  colour_on = !(no_color != nullptr && no_color[0] != '\0') &&
              !(term != nullptr && strcmp(term, "dumb") == 0) &&
              ioctl(1, TCGETS, &t) == 0;
}

bool ColourOn() { return colour_on; }
void SetColourForTesting(bool on) { colour_on = on; }

std::string Colour(int attribute, std::string_view text) {
  if (!colour_on) return std::string(text);
  std::string out = "\x1b[" + std::to_string(attribute) + "m";
  out.append(text);
  out += "\x1b[0m";
  return out;
}

std::string InfoLine(std::string_view message) {
  return Colour(32, "INFO") + ": " + Colour(36, message) + "\n";
}

std::string ErrorLine(std::string_view message) {
  return Colour(31, "ERROR") + ": " + Colour(33, message) + "\n";
}

void printInfo(std::string_view message) {
  if (errors::Error err = directory::WriteAll(1, InfoLine(message), "/dev/stdout")) {
    exitError(1, err);
  }
}

void printError(std::string_view message) {
  if (errors::Error err = directory::WriteAll(2, ErrorLine(message), "/dev/stderr")) {
    std::string raw = err.Message() + "\n";
    directory::WriteAll(2, raw, "/dev/stderr").IgnoreError();
    _exit(3);
  }
}

void SetFinalErrorSink(FinalErrorSink sink) { final_error_sink = sink; }

void exitError(int status, const errors::Error& err) {
  if (final_error_sink != nullptr) final_error_sink(err.Message());
  printError(err.Message());
  _exit(status);
}

}  // namespace launcher
