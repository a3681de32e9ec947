// Lexical path operations (no filesystem access), with POSIX meaning, and
// the working directory they are made absolute against.
#ifndef LAUNCHER_DIRECTORY_PATH_H_
#define LAUNCHER_DIRECTORY_PATH_H_

#include <string>

#include "errors/error.h"

namespace launcher::directory {

// The shortest lexically equivalent path: repeated and trailing slashes,
// "." elements and ".." after a real element removed; ".." above the root
// dropped. The empty path cleans to ".".
std::string Clean(const std::string& path);
// `a` and `b` joined with one "/" and cleaned; an empty side is left out
// (both empty gives "").
std::string Join(const std::string& a, const std::string& b);
// The lexical parent: `path` without its last element, cleaned. The parent
// of "/" is "/", of a single relative element ".". Everything after the
// last "/" is the last element, so a trailing slash ends an empty one:
// Dir("a/b/") is "a/b".
std::string Dir(const std::string& path);
// The last element of `path` (trailing slashes ignored); "/" for a path of
// slashes only and "." for the empty path.
std::string Base(const std::string& path);
// True when `path` begins with "/".
bool IsAbs(const std::string& path);
// The current working directory (getcwd), or its failure
// ("getwd: reason").
errors::Result<std::string> Getwd();
// `path` made absolute: cleaned when it begins with "/", otherwise joined to
// the working directory. Fails only with the Getwd failure.
errors::Result<std::string> Abs(const std::string& path);
// `path` as an absolute path, never failing. A non-empty path beginning
// with "/" is returned unchanged, not cleaned; any other path, the empty
// one included, is joined to the working directory and cleaned, or to "/"
// when the working directory cannot be determined.
std::string absFile(const std::string& path);

}  // namespace launcher::directory

#endif  // LAUNCHER_DIRECTORY_PATH_H_
