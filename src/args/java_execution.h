// Learning the version of a `java` executable, and the pieces of it that
// choose the implicit JVM options.
//
// The command line and environment of the Java application are built by
// Options::JavaExecution (args/options.h), implemented beside these in
// java_execution.cc. Its choices where the launcher's contract leaves room:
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

#include "errors/error.h"

namespace launcher::args {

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
