// The command words of the launcher.
#ifndef LAUNCHER_COMMANDS_COMMANDS_H_
#define LAUNCHER_COMMANDS_COMMANDS_H_

#include <string>
#include <string_view>
#include <vector>

namespace launcher::commands {

enum class Command {
  Unknown = 0,
  Run = 1,
  Start = 2,
  Stop = 3,
  Restart = 4,
  Kill = 5,
  Status = 6,
  Help = 7,
};

// The command named by `word` in any letter case (Unicode lower-case
// mapping, no trimming), or Unknown.
Command ParseCommand(std::string_view word);
// True when `word` names a command.
bool IsCommand(std::string_view word);
// The words in listing order: run, start, stop, restart, status, kill, help.
std::vector<std::string> ListAll();
// True for the commands that start Java or a copy of the launcher (run,
// start, restart): the ones that need the Java settings of the options and
// a signal state fit for children.
bool StartsJava(Command command);
// A copy of `args` in which every element that is exactly "restart" reads
// "start", so that a restarted launcher's detached copy performs a start.
std::vector<std::string> RewriteArgs(const std::vector<std::string>& args);

}  // namespace launcher::commands

#endif  // LAUNCHER_COMMANDS_COMMANDS_H_
