// The launcher's edge: standard descriptors at start-up, the colour
// decision, and the INFO / ERROR console lines.
#ifndef LAUNCHER_CONSOLE_H_
#define LAUNCHER_CONSOLE_H_

#include <string>
#include <string_view>

#include "errors/error.h"

namespace launcher {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing the launcher opens later lands on a standard descriptor. Ends the
// process with status 1 when that is impossible.
void SecureStandardDescriptors();

// Puts the signal state that the launcher and Java need in place, keeping
// every other inherited disposition (nohup's ignored SIGHUP, for one):
// - the signal mask is emptied, so no signal a caller blocked stays
//   blocked in Java (which would then never see a stop's SIGTERM);
// - SIGCHLD returns to its default, since an ignored one makes the kernel
//   reap children before the launcher can wait for them;
// - SIGPIPE is caught with a handler that does nothing, so a console write
//   to a closed pipe fails with EPIPE and is reported like any other
//   failed write. A caught signal returns to its default at execve; an
//   inherited ignored SIGPIPE is left ignored, as the caller wants it for
//   Java too.
void SetUpSignals();

// Takes the process-wide colour decision from NO_COLOR, TERM and whether
// descriptor 1 is a terminal. Called once, after SecureStandardDescriptors.
void DecideColour();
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

// "Not running": told apart from other failures by identity.
extern const errors::Error errNotRunning;

}  // namespace launcher

#endif  // LAUNCHER_CONSOLE_H_
