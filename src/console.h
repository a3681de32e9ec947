// The console: the colour decision, the INFO / ERROR lines, the way out
// through an error (exitError) and the "Not running" sentinel.
#ifndef LAUNCHER_CONSOLE_H_
#define LAUNCHER_CONSOLE_H_

#include <string>
#include <string_view>

#include "errors/error.h"

namespace launcher {

// Takes the process-wide colour decision from NO_COLOR, TERM and whether
// descriptor 1 is a terminal. Called once, by StartUp (startup.h).
void DecideColour();
// Whether standard output is a terminal (the TCGETS ioctl on descriptor 1
// succeeds), asked anew on each call.
bool StdoutIsTerminal();
// The decision taken by DecideColour (false until then).
bool ColourOn();
// Sets the decision directly; for tests.
void SetColourForTesting(bool on);

// `text` as a coloured piece (ESC[n m, text, ESC[0m) when colour is on,
// otherwise `text` unchanged.
std::string Colour(int attribute, std::string_view text);

// Formats one console line ("LABEL: message\n", coloured by the decision).
std::string InfoLine(std::string_view message);
std::string ErrorLine(std::string_view message);

// Writes an information line to standard output in one write; a failed
// write becomes exitError(1, ...).
void printInfo(std::string_view message);
// Writes an error line to standard error in one write; when that fails, the
// write error's message goes raw to descriptor 2 and the process ends with 3.
void printError(std::string_view message);
// Prints the error's message as an error line and ends the process. The
// final-error sink, when one is set, receives the message first.
[[noreturn]] void exitError(int status, const errors::Error& err);

// Where a process's final error goes besides standard error: the detached
// copy of a start hands it to its parent. The sink receives the message
// without prefix or colour, before it is printed, from exitError and from
// a failure to secure the standard descriptors. Set once at start-up, before
// anything may fail; without one (every other process) nothing else happens.
using FinalErrorSink = void (*)(std::string_view message);
void SetFinalErrorSink(FinalErrorSink sink);
// Hands `message` to the sink when one is set, for an end of the process
// that cannot go through exitError (start-up before the console is usable).
void PassToFinalErrorSink(std::string_view message);

// "Not running": told apart from other failures by identity.
extern const errors::Error errNotRunning;

}  // namespace launcher

#endif  // LAUNCHER_CONSOLE_H_
