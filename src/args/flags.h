// The launcher's command line: the raw option values, the option parser as
// the user sees it, and the usage text.
#ifndef LAUNCHER_ARGS_FLAGS_H_
#define LAUNCHER_ARGS_FLAGS_H_

#include <string>
#include <vector>

#include "commands/commands.h"
#include "errors/error.h"

namespace launcher::args {

// Collects every occurrence of a repeatable option in command-line order.
struct ArrayFlags {
  std::vector<std::string> values;
  // Appends `value` without Unicode white space at its ends; never fails.
  void Set(const std::string& value);
  // The values joined with single blanks.
  std::string String() const;
};

// The raw option values; every field starts empty.
struct parseFlags {
  std::vector<std::string> leftovers;
  bool helpOpt = false;
  bool verboseOpt = false;
  std::string etcDirOpt;
  std::string launcherConfigOpt;
  std::string nodeConfigOpt;
  std::string jvmConfigOpt;
  std::string configOpt;
  std::string secretsConfigOpt;
  std::string logLevelsFileOpt;
  std::string jvmDir;
  std::string dataDirOpt;
  std::string pidFileOpt;
  std::string launcherLogFileOpt;
  std::string serverLogFileOpt;
  ArrayFlags jvmOpt;
  ArrayFlags systemPropertiesOpt;

  // argv[0] as the launcher was invoked; the usage text shows it.
  std::string programName;

  // Writes the usage text: the header on standard output (coloured by the
  // colour decision, one write per line), the option list on standard error.
  // Failed writes are ignored. The one printer of the usage text: the `help`
  // command reaches it through Options::PrintUsage, the other usage paths
  // through ExitWithUsage.
  void PrintUsage() const;
};

// The way out of every path that ends in the usage text: writes `message`
// (a parser's complaint), when not empty, and a line feed to standard
// error, then the usage text (PrintUsage), and ends the process with
// `status` at once. Used for an empty command line (1), -h while parsing
// and the help option before resolution (0), and a rejected option (2).
[[noreturn]] void ExitWithUsage(const parseFlags& flags, int status,
                                const std::string& message = "");

// A fresh record for `program_name`.
parseFlags newParseFlags(const std::string& program_name);

// Splits "-Dx" and "-Jx" (more than two bytes) into "-D"/"-J" and the rest.
std::vector<std::string> transformArgs(const std::vector<std::string>& args);

// What parsing a list of options came to.
struct ParseOutcome {
  enum Kind {
    kParsed,   // options set, leftovers recorded
    kHelp,     // "-h": usage text, status 0
    kFailed,   // `message` to standard error, then usage text, status 2
  } kind = kParsed;
  std::string message;
};

// Parses `list` into `flags` by the option rules; pure, prints nothing.
ParseOutcome parseOptionList(const std::vector<std::string>& list, parseFlags* flags);

// What ParseArgs came to, without printing or exiting.
struct ArgsOutcome {
  enum Kind {
    kCommand,    // `command` and `flags` are set
    kExit,       // usage text printed (after `parser_message`, if any); end with `status`
    kError,      // `error` goes back to the caller
  } kind = kCommand;
  commands::Command command = commands::Command::Unknown;
  int status = 0;
  std::string parser_message;
  errors::Error error;
};
ArgsOutcome parseArgsOutcome(const std::vector<std::string>& arguments, parseFlags* flags);

// Parses the arguments (without the program name) into a command and raw
// options. Ends the process itself through ExitWithUsage: with status 1
// for an empty command line, 0 for "-h", and 2 with the parser's message
// for a rejected option. Otherwise `*command` is never Unknown on success,
// and the failure is "unknown command: %s" (parseArgsOutcome).
errors::Error ParseArgs(const std::string& program_name,
                        const std::vector<std::string>& arguments,
                        commands::Command* command, parseFlags* flags);

// The usage header lines (each with its line feed, coloured when colour is
// on) and the option list, as PrintUsage writes them.
std::vector<std::string> UsageHeader(const std::string& program_name);
std::string UsageOptions();

}  // namespace launcher::args

#endif  // LAUNCHER_ARGS_FLAGS_H_
