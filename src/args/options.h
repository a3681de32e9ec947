// The resolved launcher options: one record per process, built once by
// ParseOptions and read-only afterwards. The Java command built from it is
// in java_execution.h.
#ifndef LAUNCHER_ARGS_OPTIONS_H_
#define LAUNCHER_ARGS_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "directory/filesystem.h"
#include "errors/error.h"

namespace launcher::args {

inline constexpr int kDefaultStartGraceMs = 1000;
inline constexpr int kMaxStartGraceMs = 600000;
inline constexpr int kDefaultStartReadyTimeoutMs = 60000;

// A number key of the launcher config: its name, the most digits its value
// may have and the bounds of the value.
struct NumberKey {
  std::string_view name;
  int digits;
  int64_t min;
  int64_t max;
};

inline constexpr NumberKey kStartGraceMsKey{"start-grace-ms", 6, 0, kMaxStartGraceMs};
inline constexpr NumberKey kStopTimeoutMsKey{"stop-timeout-ms", 8, 1, 86400000};
inline constexpr NumberKey kStartReadyPortKey{"start-ready-port", 5, 1, 65535};
inline constexpr NumberKey kStartReadyTimeoutMsKey{"start-ready-timeout-ms", 7, 1, 3600000};
// Every number key, for the checks that go through them all.
inline constexpr NumberKey kLauncherNumberKeys[] = {kStartGraceMsKey, kStopTimeoutMsKey,
                                                    kStartReadyPortKey, kStartReadyTimeoutMsKey};

// The value `value` of the number key `key`: 1 to key.digits ASCII digits,
// white space after them ignored, between key.min and key.max. Anything
// else is "launcher config has an invalid 'KEY' value: %q" with the value
// as it was written.
errors::Result<int64_t> ParseNumberKey(const NumberKey& key, std::string_view value);

// What start, stop and restart take from the launcher config.
struct Supervision {
  int start_grace_ms = kDefaultStartGraceMs;
  // The TCP port whose listening makes a started server ready; none: a
  // start is done after the grace period.
  std::optional<int> start_ready_port;
  int start_ready_timeout_ms = kDefaultStartReadyTimeoutMs;
  // How long stop waits after SIGTERM before it sends SIGKILL; none: as
  // long as it takes.
  std::optional<int> stop_timeout_ms;
};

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
  // The node properties (see JavaSettings for what a command without Java
  // keeps of them).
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
  // False when ParseOptions resolved the record for a command that builds
  // no Java command (commands::StartsJava) and no dump: JvmConfig,
  // SecretsConfigPath, LogLevelFile (unless its option named it),
  // SystemProperties and UnpassableSetting are then left empty, NodeConfig
  // holds node.data-dir alone (when the file sets it), and JavaExecution
  // refuses the record.
  bool JavaSettings = true;
  // The Filesystem the record was resolved through (main's one instance,
  // which outlives every copy of the record; not owned). What is read
  // later on the record's behalf, main.args (java_execution.h), is read
  // through it too. Set by ParseOptions; a record made otherwise sets it
  // before it is handed to JavaExecution or MainArgs.
  directory::Filesystem* Fs = nullptr;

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
  // The key `key` of the launcher config through ParseNumberKey; nullopt
  // when the config has no such key.
  errors::Result<std::optional<int64_t>> Number(const NumberKey& key) const;
  // stop-timeout-ms, which stop and restart check before they signal
  // anything.
  errors::Result<std::optional<int>> StopTimeoutMs() const;
  // Everything start checks before it starts anything: start-grace-ms,
  // start-ready-port and, with a port only, start-ready-timeout-ms and
  // stop-timeout-ms (a server that does not get ready is stopped).
  errors::Result<Supervision> StartSupervision() const;
};

// Parses `arguments` (the command line without the program name) with
// ParseArgs, and resolves every path and configuration file of the
// installation at `install_path` into `*options`, which also keeps `fs`
// (Options::Fs). `program_name` is argv[0] as invoked, shown by the usage
// text. The help option prints the usage text and ends the process with
// status 0 before anything is examined or created (ExitWithUsage), as
// ParseArgs ends it for its own usage paths. A failure is ParseArgs's
// unchanged or the first item's "ITEM TEXT: %w"; nothing after the failed
// item is resolved, and `*options` is left as it was. Every command gets
// every error of every item, in the same order; a command that builds no
// Java command is spared only the work that no error depends on (see
// Options::JavaSettings): jvm.config is opened but not read, node.properties
// is read whole but keeps only node.data-dir, and the secrets and log-levels files are looked for only when an option names
// the log-levels file.
errors::Error ParseOptions(directory::Filesystem& fs,
                           const std::string& install_path,
                           const std::string& program_name,
                           const std::vector<std::string>& arguments,
                           commands::Command* command, Options* options);

}  // namespace launcher::args

#endif  // LAUNCHER_ARGS_OPTIONS_H_
