// The resolved launcher options: one record per process, built once by
// ParseOptions and read-only afterwards.
#ifndef LAUNCHER_ARGS_OPTIONS_H_
#define LAUNCHER_ARGS_OPTIONS_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "directory/filesystem.h"
#include "errors/error.h"

namespace launcher::args {

// The Java program to execute: its argument vector (the java path first)
// and its complete environment (NAME=value entries).
struct JavaCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

inline constexpr int kDefaultStartGraceMs = 1000;
inline constexpr int kMaxStartGraceMs = 600000;

struct Options {
  bool Verbose = false;
  std::string InstallPath;
  std::string EtcDir;
  std::string ConfigPath;
  std::string DataDir;
  std::string SecretsConfigPath;
  std::string PidFile;
  std::string LauncherConfigPath;
  std::string NodeConfigPath;
  std::string LauncherLog;
  std::string ServerLog;
  std::string LogLevelFile;
  std::string JvmDir;
  std::map<std::string, std::string> LauncherConfig;
  std::map<std::string, std::string> NodeConfig;
  std::vector<std::string> JvmConfig;
  std::vector<std::string> JvmOptions;
  std::map<std::string, std::string> SystemProperties;
  // Prints the usage text.
  std::function<void()> PrintUsage;
  // A setting bound for Java that cannot be passed to it (a value holding a
  // NUL byte), named with its file; JavaExecution fails with it, so that
  // the commands that need no Java still work after a bad edit.
  errors::Error UnpassableSetting;

  // One "%-15s = %v" line per field (PrintUsage aside), in field order.
  std::string String() const;

  // Points DATA/etc at EtcDir when they differ, and, when the data
  // directory is not the installation, DATA/plugin and DATA/secrets-plugin
  // at the installation's own.
  errors::Error CreateAppSymlinks() const;

  // How long `start` watches its copy after the exec before it reports it
  // started: the key start-grace-ms of the launcher config, 1 to 6 decimal
  // digits (trailing white space ignored) up to kMaxStartGraceMs, else
  // kDefaultStartGraceMs. Any other value is "launcher config has an
  // invalid 'start-grace-ms' value: %q".
  errors::Result<int> StartGraceMs() const;
  // The server's own arguments, the lines of ETC/main.args (none without
  // the file): "main args file cannot be read: %w", or "FILE: line N holds
  // a NUL byte". JavaExecution places them after the main class; restart
  // reads them before it stops the server, as start's copy would fail.
  errors::Result<std::vector<std::string>> MainArgs() const;

  // The Java command line and environment for foreground (daemon false) or
  // daemon mode, from the launcher's own environment. Prints the verbose
  // diagnostics and the missing-shim warning on standard output.
  //
  // The command line ends with the main class and then the server's own
  // arguments, the lines of EtcDir/main.args, read here on every call and
  // kept in no field: a missing file adds nothing; any other failure to
  // read it is "main args file cannot be read: CAUSE", and a line with a
  // NUL byte "PATH: line N holds a NUL byte".
  errors::Result<JavaCommand> JavaExecution(bool daemon) const;
  // The same from the given environment, writing diagnostics to `out_fd`.
  errors::Result<JavaCommand> JavaExecution(
      bool daemon, const std::vector<std::string>& environment,
      int out_fd) const;
};

// Parses `arguments` (the command line without the program name), carries
// out the help option, and resolves every path and configuration file of
// the installation at `install_path`. `program_name` is argv[0] as invoked,
// shown by the usage text.
errors::Error ParseOptions(directory::Filesystem& fs,
                           const std::string& install_path,
                           const std::string& program_name,
                           const std::vector<std::string>& arguments,
                           commands::Command* command, Options* options);

}  // namespace launcher::args

#endif  // LAUNCHER_ARGS_OPTIONS_H_
