#include "args/java_execution.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/java_static_config.h"
#include "args/options.h"
#include "directory/filesystem.h"
#include "directory/path.h"
#include "directory/utils.h"
#include "errors/error.h"
#include "fd/fd.h"
#include "properties/properties.h"
#include "text/strings.h"

extern char** environ;

namespace launcher::args {

namespace {

using errors::Error;
using errors::Result;

// Where the agent library and the process-name shim of this build live,
// below INSTALL/bin: the operating system and the processor, "%s-%s".
constexpr char kPlatformDir[] = "linux-amd64";

constexpr std::string_view kVersionMarker = "version \"";

Error CloseFd(int fd) {
  if (int code = fd::Close(fd)) return Error::Wrap("close", Error::FromErrno(code));
  return {};
}

// How a finished child ended, in the words an operator expects from a
// process runner: "exit status 1", "signal: killed".
Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // sigdescr_np is free of locale and of the number suffix that strsignal
    // adds for unknown signals.
    const char* desc = sigdescr_np(sig);
    std::string text =
        text::ToLowerAscii(desc != nullptr ? desc : "signal " + std::to_string(sig));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::New("signal: " + text);
  }
  return Error::New("unexpected wait status " + std::to_string(status));
}

// Whether descriptor 0 already reads the null device: run and the daemon
// copy of start put /dev/null there before they probe the version. Linux
// numbers the null device 1:3 wherever /dev/null is mounted.
bool StdinIsNullDevice() {
  struct stat st;
  return fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == makedev(1, 3);
}

// Runs `argv` (argv[0] the program path) with stdin on /dev/null and
// stdout and stderr on one pipe, in the environment `envp` and, unless
// `dir` is empty, the working directory `dir`, and returns everything it
// wrote once it has ended successfully.
Result<std::string> RunCaptured(const std::vector<std::string>& argv, char* const* envp,
                                const std::string& dir) {
  // Standard descriptors 0-2 are always open in the launcher, so both
  // descriptors below are at least 3 and the dup2 actions really move them
  // (a dup2 onto itself would keep close-on-exec set). `null_fd` stays -1
  // when the child can simply inherit descriptor 0.
  int null_fd = -1;
  if (!StdinIsNullDevice()) {
    null_fd = fd::Open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return Error::Path("open", "/dev/null", errno);
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    Error err = Error::Wrap("pipe", Error::FromErrno(errno));
    if (null_fd >= 0) CloseFd(null_fd).IgnoreError();
    return err;
  }
  const int read_fd = pipe_fds[0];
  const int write_fd = pipe_fds[1];

  std::vector<char*> c_argv = text::NullTerminated(argv);

  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  pid_t pid = -1;
  if (rc == 0) {
    if (null_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, write_fd, 2);
    if (rc == 0 && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // glibc's posix_spawn reports a failed exec as its result, so the child
    // either runs the program or is already gone and reaped.
    if (rc == 0)
      rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, c_argv.data(), envp);
    int destroy_rc = posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) rc = destroy_rc;
  }
  // Only the child may keep the write end: with it closed here, end of
  // input arrives as soon as the child (and anything it started) is done.
  Error close_err = CloseFd(write_fd);
  if (null_fd >= 0) {
    if (Error e = CloseFd(null_fd); e && !close_err) close_err = e;
  }
  if (pid < 0) {
    CloseFd(read_fd).IgnoreError();
    return Error::Path("fork/exec", argv[0], rc);
  }

  std::string output;
  Error read_err;
  if (int code = fd::ReadAll(read_fd, &output)) {
    read_err = Error::Wrap("read output of " + argv[0], Error::FromErrno(code));
  }
  // Closing the read end before waiting lets a child still writing end on
  // a broken pipe instead of blocking forever after a read failure.
  if (Error e = CloseFd(read_fd); e && !close_err) close_err = e;

  int status = 0;
  if (fd::Retry([&] { return waitpid(pid, &status, 0); }) < 0) {
    return Error::Wrap("wait", Error::FromErrno(errno));
  }
  if (Error e = WaitStatusError(status)) return e;
  if (read_err) return read_err;
  if (rc != 0)
    return Error::Wrap("posix_spawn_file_actions_destroy",
                       Error::FromErrno(rc));
  if (close_err) return close_err;
  return output;
}

// Whether `path` names something executable that is not a directory, as a
// search of PATH accepts it.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The `java` named by the first PATH entry that holds one. A hit through a
// relative entry (an empty entry means the current directory) counts as no
// hit at all: the launcher changes its working directory before Java runs,
// and a program picked up from wherever the operator happened to stand is a
// hazard, so the search stops there without looking further.
bool FindJavaInPath(const std::string& path_list, std::string* java) {
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    // Appended, not assigned: GCC 12 at -O3 misreads the assignment of
    // "." as an overlapping copy (-Wrestrict).
    if (dir.empty()) dir.push_back('.');
    std::string candidate = directory::Join(dir, "java");
    if (IsExecutableFile(candidate)) {
      if (!directory::IsAbs(candidate)) return false;
      *java = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The `java` to run: JvmDir's bin/java when a JVM directory is set, else
// the one that the PATH list `path_list` (nullptr when PATH is unset)
// finds.
Result<std::string> JavaPath(const Options& options, const std::string* path_list) {
  std::string java;
  if (!options.JvmDir.empty()) {
    java = directory::Join(options.JvmDir, "bin/java");
  } else if (path_list == nullptr || !FindJavaInPath(*path_list, &java)) {
    return Error::New("java is not installed");
  }
  return java;
}

// Runs `java` with `jvm_options` and "-version" in `envp` and `dir`.
Result<std::string> RunVersion(const std::string& java,
                               const std::vector<std::string>& jvm_options, char* const* envp,
                               const std::string& dir) {
  std::vector<std::string> argv;
  argv.reserve(jvm_options.size() + 2);
  argv.push_back(java);
  argv.insert(argv.end(), jvm_options.begin(), jvm_options.end());
  argv.push_back("-version");
  Result<std::string> output = RunCaptured(argv, envp, dir);
  if (output.err) {
    return Error::Wrap("could not exec java to determine jvm version", output.err);
  }
  return ExtractJvmVersion(output.value);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string JoinPath(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out = directory::Join(out, p);
  return out;
}

// Diagnostics are a courtesy: a log that cannot take them must not stop
// the launch. One write per line keeps lines whole in a shared log.
void Print(int fd, const std::string& line) {
  fd::WriteAll(fd, line, "output").IgnoreError();
}


}  // namespace

// The server's own arguments, ETC/main.args: one argument per logical line
// of the line-list format (as jvm.config), in file order and unchanged.
// Without the file the server gets none, and without an etc directory there
// is no file to read. Any failure but a missing file stops the launch: a
// server started without the arguments it was given would do something
// else. A NUL byte cannot reach Java (execve ends every string at it), so
// it is refused with its physical line.
Result<std::vector<std::string>> MainArgs(const Options& options) {
  const std::string& etc_dir = options.EtcDir;
  if (etc_dir.empty()) return std::vector<std::string>{};
  const std::string path = directory::Join(etc_dir, "main.args");
  std::vector<std::string> args;
  Result<size_t> nul_line = properties::FindNulLine(*options.Fs, path, &args);
  if (nul_line.err) {
    // A missing file can only be the open's failure.
    if (nul_line.err.Errno() == ENOENT) return std::vector<std::string>{};
    return Error::Wrap("main args file cannot be read", nul_line.err);
  }
  if (nul_line.value != 0) {
    return properties::NulLineError(path, nul_line.value);
  }
  return args;
}

Result<std::string> DetectJvmVersion(
    const std::string& java, const std::vector<std::string>& jvm_options) {
  return RunVersion(java, jvm_options, environ, "");
}

std::vector<std::string> ProbeJvmOptions(const std::vector<std::string>& jvm_config) {
  // Agents run code, system properties start JMX connectors and the like,
  // logs and recordings write files: beside a running server each may
  // clash with it or harm it, and none decides whether this JVM starts.
  static constexpr std::string_view kPrefixes[] = {
      "-javaagent:", "-agentlib:", "-agentpath:", "-Xrun", "-D",
      "-Xlog",  // -Xlog: and -Xloggc: alike
      "-XX:StartFlightRecording", "-XX:LogFile=",
  };
  std::vector<std::string> probe;
  for (const std::string& option : jvm_config) {
    if (option == "-XX:+LogVMOutput") continue;
    if (std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                    [&](std::string_view prefix) { return StartsWith(option, prefix); })) {
      continue;
    }
    probe.push_back(option);
  }
  // A heap touched in full at start-up would take its memory from the
  // running server.
  probe.push_back("-XX:-AlwaysPreTouch");
  return probe;
}

Error ProbeJavaCommand(const Options& options) {
  // The variables that the JVM reads options from would bring back what
  // ProbeJvmOptions leaves out. PATH is found as JavaExecution finds it:
  // the last entry wins.
  std::vector<std::string> environment;
  std::optional<std::string> path;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    if (StartsWith(e, "JAVA_TOOL_OPTIONS=") || StartsWith(e, "JDK_JAVA_OPTIONS=")) continue;
    if (StartsWith(e, "PATH=")) path = std::string(e.substr(5));
    environment.emplace_back(e);
  }
  Result<std::string> java = JavaPath(options, path ? &*path : nullptr);
  if (java.err) return java.err;
  struct stat st;
  if (stat(java.value.c_str(), &st) != 0) {
    return Error::Wrap("java cannot be run", Error::Path("stat", java.value, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Error::Wrap("java cannot be run", Error::Path("exec", java.value, EACCES));
  }
  if (faccessat(AT_FDCWD, java.value.c_str(), X_OK, AT_EACCESS) != 0) {
    return Error::Wrap("java cannot be run", Error::Path("exec", java.value, errno));
  }

  std::vector<char*> envp = text::NullTerminated(environment);
  // Where the server's Java will run, so that relative paths in its
  // options mean what they will mean then.
  const bool in_data_dir = !options.DataDir.empty() && stat(options.DataDir.c_str(), &st) == 0 &&
                           S_ISDIR(st.st_mode);
  const std::string dir = in_data_dir ? options.DataDir : "";
  Result<std::string> version =
      RunVersion(java.value, ProbeJvmOptions(options.JvmConfig), envp.data(), dir);
  if (version.err) return version.err;

  Result<std::vector<std::string>> main_args = MainArgs(options);
  if (main_args.err) return main_args.err;
  return {};
}

Result<std::string> ExtractJvmVersion(const std::string& output) {
  for (size_t at = output.find(kVersionMarker); at != std::string::npos;
       at = output.find(kVersionMarker, at + 1)) {
    const size_t begin = at + kVersionMarker.size();
    size_t line_end = output.find('\n', begin);
    if (line_end == std::string::npos) line_end = output.size();
    // The last quote of the line closes the text, so quotes inside it stay.
    const size_t close = output.rfind('"', line_end - 1);
    if (close != std::string::npos && close >= begin) {
      return output.substr(begin, close - begin);
    }
  }
  return Error::New("unrecognized java version output: " + output);
}

std::string GetMajorJavaVersion(const std::string& version) {
  const size_t begin = version.find_first_not_of(".-");
  if (begin == std::string::npos) return "";
  const size_t end = version.find_first_of(".-", begin);
  return version.substr(
      begin, end == std::string::npos ? std::string::npos : end - begin);
}

Result<JavaCommand> JavaExecution(const Options& options, bool daemon) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  return JavaExecution(options, daemon, environment, STDOUT_FILENO);
}

Result<JavaCommand> JavaExecution(const Options& options, bool daemon,
                                  const std::vector<std::string>& environment,
                                  int out_fd) {
  // The environment is read up front because PATH comes from it. An entry
  // without "=" has no name to set, and the result holds NAME=value entries
  // only, so it is dropped; a later entry for the same name wins.
  std::map<std::string, std::string> env;
  for (const std::string& entry : environment) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }

  if (!options.JavaSettings) {
    return Error::New("the options were resolved for a command that starts no Java");
  }
  if (options.UnpassableSetting) return options.UnpassableSetting;
  // Read before Java is probed: a configuration that cannot be used fails
  // without running anything.
  Result<std::vector<std::string>> main_args = MainArgs(options);
  if (main_args.err) return main_args.err;

  // A missing executable in the JVM directory shows up as the version
  // detection's failure.
  auto path = env.find("PATH");
  Result<std::string> java = JavaPath(options, path == env.end() ? nullptr : &path->second);
  if (java.err) return java.err;

  // A jvm.config option this Java rejects must not hide its version; the
  // option still goes on the command line, where Java reports it properly.
  Result<std::string> version = DetectJvmVersion(java.value, options.JvmConfig);
  if (version.err) {
    version = DetectJvmVersion(java.value, {});
    if (version.err) return version.err;
  }

  // Settings the launcher owns override the same keys from -D and
  // node.properties.
  std::map<std::string, std::string> properties = options.SystemProperties;
  if (!options.LogLevelFile.empty() && directory::Exists(options.LogLevelFile)) {
    properties["log.levels-file"] = options.LogLevelFile;
  }
  if (daemon) {
    properties["log.output-file"] = options.ServerLog;
    properties["log.enable-console"] = "false";
  }
  auto main_class = options.LauncherConfig.find("main-class");
  if (main_class == options.LauncherConfig.end()) {
    return Error::New("launcher config is missing 'main-class' property");
  }
  properties["config"] = options.ConfigPath;
  if (!options.SecretsConfigPath.empty())
    properties["secretsConfig"] = options.SecretsConfigPath;

  std::vector<std::string> argv;
  argv.push_back(java.value);
  argv.push_back("-cp");
  // Java expands the class-path wildcard itself; it must arrive unexpanded.
  argv.push_back(JoinPath({options.InstallPath, "lib", "*"}));
  argv.insert(argv.end(), options.JvmConfig.begin(), options.JvmConfig.end());

  const std::string major = GetMajorJavaVersion(version.value);
  auto implicit = implicitJvmConfig().find(major);
  if (implicit != implicitJvmConfig().end()) {
    for (const std::string& option : implicit->second) {
      if (!option.empty()) argv.push_back(option);
    }
    if (options.Verbose) {
      Print(out_fd, "Implicit JVM " + major + " config: [" +
                        text::Join(implicit->second, " ") + "]\n");
    }
  }

  argv.insert(argv.end(), options.JvmOptions.begin(), options.JvmOptions.end());

  auto agent_name = options.LauncherConfig.find("agent-name");
  if (agent_name != options.LauncherConfig.end() && !agent_name->second.empty()) {
    const std::string agent =
        JoinPath({options.InstallPath, "bin", kPlatformDir, agent_name->second});
    if (options.Verbose) Print(out_fd, "Agent path: " + agent + "\n");
    if (!directory::Exists(agent))
      return Error::New("agent does not exist at location " + agent);
    argv.push_back("-agentpath:" + agent);
  }

  for (const auto& [key, value] : properties)
    argv.push_back("-D" + key + "=" + value);
  argv.push_back(main_class->second);
  argv.insert(argv.end(), main_args.value.begin(), main_args.value.end());

  if (options.Verbose) Print(out_fd, text::Join(argv, " ") + "\n");

  auto process_name = options.LauncherConfig.find("process-name");
  if (process_name != options.LauncherConfig.end() && !process_name->second.empty()) {
    const std::string shim =
        JoinPath({options.InstallPath, "bin", kPlatformDir, "libprocname.so"});
    if (options.Verbose) Print(out_fd, "Procname shim: " + shim + "\n");
    if (!directory::Exists(shim)) {
      // Only the process name is lost; the server itself can still run.
      Print(out_fd, "procname shim does not exist at location " + shim + "\n");
    } else {
      env["LD_PRELOAD"] = env["LD_PRELOAD"] + ":" + shim;
      env["PROCNAME"] = process_name->second;
    }
  }

  JavaCommand command;
  command.argv = std::move(argv);
  command.env.reserve(env.size());
  for (const auto& [name, value] : env)
    command.env.push_back(name + "=" + value);
  if (options.Verbose) Print(out_fd, "Environment: " + text::Join(command.env, " ") + "\n");
  return command;
}

}  // namespace launcher::args
