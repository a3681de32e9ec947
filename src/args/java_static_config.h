// The extra JVM options that each supported Java major version needs.
#ifndef LAUNCHER_ARGS_JAVA_STATIC_CONFIG_H_
#define LAUNCHER_ARGS_JAVA_STATIC_CONFIG_H_

#include <map>
#include <string>
#include <vector>

namespace launcher::args {

// Major version text ("21", "25", ...) to its implicit JVM options, in the
// order they go on the command line. Keys are matched as exact texts; a
// version without an entry ("17", "27", "1") gets no implicit options.
//
// Every list starts with one empty entry. The command line takes only the
// non-empty entries, but the verbose report prints each list whole, so the
// empty entry shows there as a blank after the opening bracket.
//
// Built on first use and never changed afterwards.
const std::map<std::string, std::vector<std::string>>& implicitJvmConfig();

}  // namespace launcher::args

#endif  // LAUNCHER_ARGS_JAVA_STATIC_CONFIG_H_
