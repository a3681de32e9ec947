/*
 * Takes one colour decision, formats the INFO and ERROR lines by it and writes them straight to
 * descriptors 1 and 2. The decision and the sink are process-wide variables without a lock.
 * Failures flow from printInfo to exitError to printError, which ends the process itself when its
 * own write fails.
 */
#include "console.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fd/fd.h"

namespace launcher {

const errors::Error errNotRunning = errors::Error::New("Not running");

namespace {
bool colour_on = false;
FinalErrorSink final_error_sink = nullptr;
}  // namespace

bool StdoutIsTerminal() {
  struct termios t;
  return ioctl(1, TCGETS, &t) == 0;
}

void DecideColour() {
  const char* no_color = getenv("NO_COLOR");
  const char* term = getenv("TERM");
  // An empty NO_COLOR does not count and an unset TERM does not forbid colour; the terminal is
  // asked only when both variables permit it.
  colour_on = !(no_color != nullptr && no_color[0] != '\0') &&
              !(term != nullptr && strcmp(term, "dumb") == 0) && StdoutIsTerminal();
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
  if (errors::Error err = fd::WriteAll(1, InfoLine(message), "/dev/stdout")) {
    // The report goes to descriptor 2, so a broken standard output cannot lead back here.
    exitError(1, err);
  }
}

void printError(std::string_view message) {
  if (errors::Error err = fd::WriteAll(2, ErrorLine(message), "/dev/stderr")) {
    std::string raw = err.Message() + "\n";
    // Written directly, since printError would recurse; the exit status 3 then replaces the one
    // given to exitError.
    fd::WriteAll(2, raw, "/dev/stderr").IgnoreError();
    _exit(3);
  }
}

void SetFinalErrorSink(FinalErrorSink sink) { final_error_sink = sink; }

void PassToFinalErrorSink(std::string_view message) {
  if (final_error_sink != nullptr) final_error_sink(message);
}

void exitError(int status, const errors::Error& err) {
  // The sink comes first because printError may not return.
  PassToFinalErrorSink(err.Message());
  printError(err.Message());
  _exit(status);
}

}  // namespace launcher
