#include "args/options.h"

#include <cstdlib>
#include <string_view>

#include "args/flags.h"
#include "args/paths.h"
#include "directory/filesystem.h"
#include "directory/install_path.h"
#include "directory/path.h"
#include "directory/utils.h"
#include "fd/fd.h"
#include "properties/properties.h"
#include "text/strings.h"
#include "text/unicode.h"

namespace launcher::args {

using directory::Join;
using errors::Error;
using errors::Result;

namespace {

// The node property that moves the data directory.
constexpr char kNodeDataDirKey[] = "node.data-dir";

// Takes a resolved value or hands back its failure wrapped in `text`.
bool Take(Result<std::string> got, const char* text, std::string* out, Error* err) {
  // On failure only `err` is written and `out` keeps its old value; on success it is the other way
  // round. Callers must therefore go by the returned bool.
  if (got.err) {
    *err = Error::Wrap(text, got.err);
    return false;
  }
  *out = std::move(got.value);
  return true;
}

std::string Field(const char* name, const std::string& value) {
  std::string line = name;
  // Pads short names so that the equals signs line up: "EtcDir" gets nine spaces. Names of 15 or
  // more characters, such as "SecretsConfigPath", are kept whole and push their sign to the right;
  // without the size test, resize would cut them.
  if (line.size() < 15) line.resize(15, ' ');
  return line + " = " + value + "\n";
}

std::string ListText(const std::vector<std::string>& list) {
  // Appended in place: GCC 12 at -O3 misreads `"[" + temporary` as an
  // overlapping copy (-Wrestrict), which -Werror makes fatal.
  std::string out = "[";
  out += text::Join(list, " ");
  out += "]";
  return out;
}

// An empty map gives "map[]", and a=1 with b=2 gives "map[a:1 b:2]".
std::string MapText(const std::map<std::string, std::string>& map) {
  // std::map keeps its keys in ascending byte order.
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += " ";
    first = false;
    out += key + ":" + value;
  }
  return out + "]";
}

// The candidates [option, fallback], the fallback moved in instead of
// copied out of a braced list.
std::vector<std::string> Candidates(const std::string& option, std::string fallback) {
  std::vector<std::string> out;
  out.reserve(2);
  out.push_back(option);
  out.push_back(std::move(fallback));
  return out;
}

// Works because std::string and string_view carry their length, so a NUL in the middle does not
// end the search as it would with a C string.
bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// "FILE: the value of KEY holds a NUL byte"; a NUL in the key itself shows
// as \0.
Error NulValue(const std::string& file, std::string_view key) {
  std::string shown;
  for (char c : key) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return Error::New(file + ": the value of " + shown + " holds a NUL byte");
}

// The first setting bound for Java that holds a NUL byte, which execve
// cannot pass: the value would reach Java cut short at it. Found here,
// where the files are known, and reported when the Java command is built.
Error FindUnpassableSetting(directory::Filesystem& fs, const Options& o,
                            const std::string& jvm_config_path) {
  // The main class, the agent (a path in Java's arguments) and the process
  // name (in Java's environment).
  for (const char* key : {"main-class", "agent-name", "process-name"}) {
    if (auto it = o.LauncherConfig.find(key);
        it != o.LauncherConfig.end() && HoldsNul(it->second)) {
      return NulValue(o.LauncherConfigPath, it->first);
    }
  }
  for (const auto& [key, value] : o.NodeConfig) {
    if (HoldsNul(key) || HoldsNul(value)) return NulValue(o.NodeConfigPath, key);
  }
  bool found = false;
  for (const std::string& line : o.JvmConfig) found = found || HoldsNul(line);
  if (!found) return {};
  // Read once more, only to tell the operator which physical line it is
  // (0 should the file no longer read).
  Result<size_t> line = properties::FindNulLine(fs, jvm_config_path);
  const size_t number = line.err ? 0 : line.value;
  return properties::NulLineError(jvm_config_path, number);
}

}  // namespace

Error ParseOptions(directory::Filesystem& fs, const std::string& install_path,
                   const std::string& program_name,
                   const std::vector<std::string>& arguments,
                   commands::Command* command, Options* options) {
  parseFlags flags;
  if (Error err = ParseArgs(program_name, arguments, command, &flags)) return err;
  // The help option answers before anything is examined or created.
  if (flags.helpOpt) ExitWithUsage(flags, 0);

  Options o;
  o.Verbose = flags.verboseOpt;
  // What only the Java command uses is resolved for the commands that
  // build one, and for the dump, which shows everything.
  const bool java = o.Verbose || commands::StartsJava(*command);
  o.JavaSettings = java;
  o.InstallPath = install_path;
  o.JvmOptions = flags.jvmOpt.values;
  // The usage text needs the program's name alone.
  o.PrintUsage = [name = flags.programName] {
    parseFlags usage;
    usage.programName = name;
    usage.PrintUsage();
  };
  o.Fs = &fs;

  Error err;
  if (!Take(ResolvePath(fs, Candidates(flags.etcDirOpt, Join(install_path, "etc"))),
            "etc directory is missing", &o.EtcDir, &err)) {
    return err;
  }
  if (!Take(ResolveFile(fs, Candidates(flags.launcherConfigOpt,
                                       Join(install_path, "bin/launcher.properties"))),
            "launcher config file is missing", &o.LauncherConfigPath, &err)) {
    return err;
  }
  Result<properties::Map> launcher_config = properties::LoadFile(fs, o.LauncherConfigPath);
  if (launcher_config.err) {
    return Error::Wrap("could not read launcher config file", launcher_config.err);
  }
  o.LauncherConfig = std::move(launcher_config.value);

  // The node file is optional: a given option must exist, the default need
  // not, and a given option always wins over the default.
  // An option that was not given resolves to nothing, which is no error.
  if (!flags.nodeConfigOpt.empty()) {
    Result<std::string> node_option = ResolveFile(fs, {flags.nodeConfigOpt});
    if (node_option.err) return Error::Wrap("node config file is missing", node_option.err);
    o.NodeConfigPath = std::move(node_option.value);
  }
  Result<std::string> node_default = ResolveFile(fs, {Join(o.EtcDir, "node.properties")});
  if (!node_default.err && o.NodeConfigPath.empty()) o.NodeConfigPath = node_default.value;
  if (!o.NodeConfigPath.empty()) {
    // Every command reads the whole file, for the errors it gives; of its
    // entries only Java and the dump use more than the data directory.
    Result<properties::Map> node_config =
        java ? properties::LoadFile(fs, o.NodeConfigPath)
             : properties::LoadFile(fs, o.NodeConfigPath, [](std::string_view key) {
                 return key == kNodeDataDirKey;
               });
    if (node_config.err) return Error::Wrap("could not read node config file", node_config.err);
    o.NodeConfig = std::move(node_config.value);
  }

  Result<std::string> jvm_config_path =
      ResolveFile(fs, Candidates(flags.jvmConfigOpt, Join(o.EtcDir, "jvm.config")));
  if (jvm_config_path.err) return Error::Wrap("JVM config file is missing", jvm_config_path.err);
  if (java) {
    Result<std::vector<std::string>> jvm_config =
        properties::LoadLines(fs, jvm_config_path.value);
    if (jvm_config.err) return Error::Wrap("JVM config file is missing", jvm_config.err);
    o.JvmConfig = std::move(jvm_config.value);
  } else {
    // Its lines go to Java alone; the open gives the errors every command
    // reports for it.
    Result<std::unique_ptr<directory::File>> jvm_config =
        properties::OpenConfigFile(fs, jvm_config_path.value);
    if (jvm_config.err) return Error::Wrap("JVM config file is missing", jvm_config.err);
    jvm_config.value->Close().IgnoreError();
  }

  if (!Take(ResolveFile(fs, Candidates(flags.configOpt, Join(o.EtcDir, "config.properties"))),
            "config file is missing", &o.ConfigPath, &err)) {
    return err;
  }

  // Secrets are optional whatever the reason they cannot be found.
  if (java) {
    Result<std::string> secrets =
        ResolveFile(fs, Candidates(flags.secretsConfigOpt, Join(o.EtcDir, "secrets.toml")));
    if (!secrets.err) o.SecretsConfigPath = secrets.value;
  }

  // Only a log-levels file named by the option must exist.
  if (java || !flags.logLevelsFileOpt.empty()) {
    Result<std::string> log_levels =
        ResolveFile(fs, Candidates(flags.logLevelsFileOpt, Join(o.EtcDir, "log.properties")));
    if (log_levels.err) {
      if (!flags.logLevelsFileOpt.empty()) {
        return Error::Wrap("log levels file is missing", log_levels.err);
      }
    } else {
      o.LogLevelFile = log_levels.value;
    }
  }

  const char* java_home_env = getenv("JAVA_HOME");
  const std::string java_home = java_home_env != nullptr ? java_home_env : "";
  if (!flags.jvmDir.empty() || !java_home.empty()) {
    if (!Take(Resolve(fs, directory::VerifyJvmInstallation, {flags.jvmDir, java_home}),
              "JVM installation path is invalid", &o.JvmDir, &err)) {
      return err;
    }
  }

  // status only reads: what exists and may be read will do for it, so
  // that an account that may read but not write can monitor the server.
  const Check writable =
      *command == commands::Command::Status ? directory::EnsureReadable : directory::EnsureWritable;
  std::string node_data_dir;
  if (auto it = o.NodeConfig.find(kNodeDataDirKey); it != o.NodeConfig.end()) {
    node_data_dir = it->second;
    // A path cut at a NUL byte would name another directory.
    if (HoldsNul(node_data_dir)) return NulValue(o.NodeConfigPath, it->first);
  }
  if (!Take(Resolve(fs, writable,
                    {flags.dataDirOpt, node_data_dir, install_path}),
            "data dir is invalid", &o.DataDir, &err)) {
    return err;
  }
  if (!Take(Resolve(fs, writable,
                    Candidates(flags.pidFileOpt, Join(o.DataDir, "var/run/launcher.pid"))),
            "pid file is not writeable", &o.PidFile, &err)) {
    return err;
  }
  if (!Take(Resolve(fs, writable,
                    Candidates(flags.launcherLogFileOpt,
                               Join(o.DataDir, "var/log/launcher.log"))),
            "launcher log is not writeable", &o.LauncherLog, &err)) {
    return err;
  }
  if (!Take(Resolve(fs, writable,
                    Candidates(flags.serverLogFileOpt, Join(o.DataDir, "var/log/server.log"))),
            "server log is not writeable", &o.ServerLog, &err)) {
    return err;
  }

  Result<properties::Map> system_properties =
      properties::Parse(flags.systemPropertiesOpt.values);
  if (system_properties.err) {
    return Error::Wrap("provided system properties are invalid", system_properties.err);
  }
  if (java) {
    o.SystemProperties = std::move(system_properties.value);
    // A -D value wins over the node property of the same key. Both maps
    // are sorted, so each node property goes in at a hint that walks
    // forward with it: a linear merge instead of a search per entry.
    auto hint = o.SystemProperties.begin();
    for (const auto& [key, value] : o.NodeConfig) {
      while (hint != o.SystemProperties.end() && hint->first < key) ++hint;
      if (hint != o.SystemProperties.end() && hint->first == key) continue;
      hint = std::next(o.SystemProperties.emplace_hint(hint, key, value));
    }
    o.UnpassableSetting = FindUnpassableSetting(fs, o, jvm_config_path.value);
  }

  if (o.Verbose) fd::WriteAll(2, o.String() + "\n", "/dev/stderr").IgnoreError();
  *options = std::move(o);
  return {};
}

// After ParseOptions, node properties show twice: as loaded under NodeConfig, and merged under
// SystemProperties, where a -D value may have replaced them.
std::string Options::String() const {
  return Field("Verbose", Verbose ? "true" : "false") + Field("InstallPath", InstallPath) +
         Field("EtcDir", EtcDir) + Field("ConfigPath", ConfigPath) +
         Field("DataDir", DataDir) + Field("SecretsConfigPath", SecretsConfigPath) +
         Field("PidFile", PidFile) + Field("LauncherConfigPath", LauncherConfigPath) +
         Field("NodeConfigPath", NodeConfigPath) + Field("LauncherLog", LauncherLog) +
         Field("ServerLog", ServerLog) + Field("LogLevelFile", LogLevelFile) +
         Field("JvmDir", JvmDir) + Field("LauncherConfig", MapText(LauncherConfig)) +
         Field("NodeConfig", MapText(NodeConfig)) + Field("JvmConfig", ListText(JvmConfig)) +
         Field("JvmOptions", ListText(JvmOptions)) +
         Field("SystemProperties", MapText(SystemProperties));
}

Result<int64_t> ParseNumberKey(const NumberKey& key, std::string_view value) {
  std::string_view digits = value;
  while (!digits.empty() && std::string_view(" \t\f\v\r\n").find(digits.back()) !=
                                std::string_view::npos) {
    digits.remove_suffix(1);
  }
  int64_t n = 0;
  if (digits.size() > static_cast<size_t>(key.digits) || !text::ParseDecimal(digits, &n) ||
      n < key.min || n > key.max) {
    return Error::New("launcher config has an invalid '" + std::string(key.name) +
                      "' value: " + text::Quote(value));
  }
  return n;
}

Result<std::optional<int64_t>> Options::Number(const NumberKey& key) const {
  auto it = LauncherConfig.find(std::string(key.name));
  if (it == LauncherConfig.end()) return std::optional<int64_t>();
  Result<int64_t> n = ParseNumberKey(key, it->second);
  if (n.err) return n.err;
  return std::optional<int64_t>(n.value);
}

namespace {

// The key's value as an int (every bound fits one); nullopt when absent.
Result<std::optional<int>> IntKey(const Options& o, const NumberKey& key) {
  Result<std::optional<int64_t>> n = o.Number(key);
  if (n.err) return n.err;
  if (!n.value) return std::optional<int>();
  return std::optional<int>(static_cast<int>(*n.value));
}

}  // namespace

Result<int> Options::StartGraceMs() const {
  Result<std::optional<int>> ms = IntKey(*this, kStartGraceMsKey);
  if (ms.err) return ms.err;
  return ms.value.value_or(kDefaultStartGraceMs);
}

Result<std::optional<int>> Options::StopTimeoutMs() const {
  return IntKey(*this, kStopTimeoutMsKey);
}

Result<Supervision> Options::StartSupervision() const {
  Supervision s;
  Result<int> grace = StartGraceMs();
  if (grace.err) return grace.err;
  s.start_grace_ms = grace.value;
  Result<std::optional<int>> port = IntKey(*this, kStartReadyPortKey);
  if (port.err) return port.err;
  s.start_ready_port = port.value;
  // Without a port nothing waits for readiness, and start stops nothing.
  if (!s.start_ready_port) return s;
  Result<std::optional<int>> ready = IntKey(*this, kStartReadyTimeoutMsKey);
  if (ready.err) return ready.err;
  s.start_ready_timeout_ms = ready.value.value_or(kDefaultStartReadyTimeoutMs);
  Result<std::optional<int>> stop = StopTimeoutMs();
  if (stop.err) return stop.err;
  s.stop_timeout_ms = stop.value;
  return s;
}

// Makes the etc and plugin directories reachable under the data dir. The first failure stops the
// work, and links made before it are not removed.
Error Options::CreateAppSymlinks() const {
  const std::string data_etc = Join(DataDir, "etc");
  // When both are the same path, the link would point at itself. This is tested apart from the
  // install path because EtcDir can lie elsewhere: with install and data dir both /app and etc in
  // /cfg, /app/etc is still linked.
  if (data_etc != EtcDir) {
    if (Error err = directory::CreateSymlink(EtcDir, data_etc)) {
      return Error::Wrap("failed to symlink the etc dir inside the data dir", err);
    }
  }
  // Here the two plugin links would likewise point at themselves, so there is nothing left to do.
  if (InstallPath == DataDir) return {};
  if (Error err = directory::CreateSymlink(Join(InstallPath, "plugin"),
                                           Join(DataDir, "plugin"))) {
    return Error::Wrap("failed to symlink the install dir inside the data dir", err);
  }
  if (Error err = directory::CreateSymlink(Join(InstallPath, "secrets-plugin"),
                                           Join(DataDir, "secrets-plugin"))) {
    return Error::Wrap("failed to symlink secrets-plugin from the install dir inside the data dir",
                       err);
  }
  return {};
}

}  // namespace launcher::args
