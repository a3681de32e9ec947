// The Java command: the command line and environment of the Java
// application built from the resolved options (JavaExecution), the
// server's own arguments (MainArgs), and learning the version of a `java`
// executable, the pieces of which choose the implicit JVM options.
//
// JavaExecution's choices where the launcher's contract leaves room:
// - PATH, when no JVM directory is set, is read from the environment given
//   to it (in production the launcher's own);
// - an environment entry without "=" names nothing to set and is dropped;
//   of entries with the same name the last one wins;
// - the -D arguments and the environment entries come in ascending order
//   of name, so equal options give byte-identical results;
// - a diagnostic line that cannot be written is skipped: the launch goes
//   on.
#ifndef LAUNCHER_ARGS_JAVA_EXECUTION_H_
#define LAUNCHER_ARGS_JAVA_EXECUTION_H_

#include <string>
#include <vector>

#include "args/options.h"
#include "errors/error.h"

namespace launcher::args {

// The Java program to execute: its argument vector (the java path first)
// and its complete environment (NAME=value entries).
struct JavaCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// The Java command line and environment for foreground (daemon false) or
// daemon mode, from `options` and the launcher's own environment. Prints
// the verbose diagnostics and the missing-shim warning on standard output.
// Changes neither `options` nor the launcher's environment.
//
// Failures, in the order they are met: `options.UnpassableSetting` and
// MainArgs's failure (both before any java runs), "java is not
// installed", the version detection's second failure (DetectJvmVersion,
// tried again without the jvm.config options after a first failure),
// "launcher config is missing 'main-class' property", "agent does not
// exist at location PATH". The command line ends with the main class and
// then the server's own arguments (MainArgs), read on every call and kept
// in no field.
errors::Result<JavaCommand> JavaExecution(const Options& options, bool daemon);
// The same from the given environment (PATH included), writing the
// diagnostics to `out_fd`.
errors::Result<JavaCommand> JavaExecution(const Options& options, bool daemon,
                                          const std::vector<std::string>& environment,
                                          int out_fd);

// The server's own arguments: the logical lines of EtcDir/main.args, read
// through `options.Fs` as a line list (like jvm.config), in file order
// and unchanged. None without the file, or without an etc directory. Any
// other failure to read it is "main args file cannot be read: %w", and a
// line with a NUL byte "PATH: line N holds a NUL byte" (N its physical
// line). JavaExecution places them after the main class; restart reads
// them before it stops the server, as start's copy would fail.
errors::Result<std::vector<std::string>> MainArgs(const Options& options);

// Runs `java` with `jvm_options` followed by "-version" and returns the
// version text of what it printed (ExtractJvmVersion).
//
// The child inherits this process's environment (environ) and working
// directory unchanged; its standard input is /dev/null and its standard
// output and error share one pipe, so both streams arrive in the order
// written. The child is always reaped and no descriptor is left open.
//
// When the child cannot be started, or ends with a non-zero status or by a
// signal, the failure is "could not exec java to determine jvm version: %w"
// with a cause such as "fork/exec PATH: no such file or directory",
// "exit status 1" or "signal: killed"; the captured output is discarded.
errors::Result<std::string> DetectJvmVersion(
    const std::string& java, const std::vector<std::string>& jvm_options);

// What a restart checks of the Java command it is about to start while the
// server it replaces still runs, so that a command that could not start
// leaves that server running: the `java` that JavaExecution would run (PATH
// from this process's environment) exists, is a regular file and may be
// executed; it runs with ProbeJvmOptions of the jvm.config lines and
// "-version" as DetectJvmVersion does, but in the data directory (where the
// server's Java will run; the current one when it does not exist) and with
// JAVA_TOOL_OPTIONS and JDK_JAVA_OPTIONS removed from its environment; and
// MainArgs can be read. The first failure comes back: "java is not
// installed", "java cannot be run: stat PATH: REASON" (or "exec PATH:
// permission denied"), DetectJvmVersion's or MainArgs's, with no second
// try of the version run.
errors::Error ProbeJavaCommand(const Options& options);

// The jvm.config lines for ProbeJavaCommand's version run: in order,
// without those that make Java bind, write or run code beside the running
// server (-javaagent:, -agentlib:, -agentpath: and its older form -Xrun,
// -D..., -Xlog..., -Xloggc:, -XX:StartFlightRecording..., -XX:+LogVMOutput,
// -XX:LogFile=), then "-XX:-AlwaysPreTouch".
std::vector<std::string> ProbeJvmOptions(const std::vector<std::string>& jvm_config);

// The version text of `java -version` output: after the leftmost
// `version "` that is followed later on the same line by another double
// quote, up to the last double quote of that line. Only a line feed ends a
// line; a carriage return is an ordinary character. The text may be empty.
// Without such a line: "unrecognized java version output: " and the whole
// output.
errors::Result<std::string> ExtractJvmVersion(const std::string& output);

// The first field of `version` split at '.' and '-', runs and leading or
// trailing separators giving no empty field: "21.0.2" -> "21",
// "25-ea" -> "25", "1.8.0_292" -> "1".
//
// A text without any field ("" or only separators) gives "". That is no key
// of implicitJvmConfig, so such a Java simply gets no implicit options
// instead of failing the launch: the major version serves only to pick
// those options.
std::string GetMajorJavaVersion(const std::string& version);

}  // namespace launcher::args

#endif  // LAUNCHER_ARGS_JAVA_EXECUTION_H_
