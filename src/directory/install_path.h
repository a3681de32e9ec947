// Checks the configuration code applies to paths, and the discovery of the
// installation directory from the running executable.
//
// Every check reads metadata only, through the Filesystem it is given; the
// one exception is EnsureWritable, which creates missing parent directories
// through it. FileExists, DirExists, EnsureWritable and VerifyJvmInstallation
// share one shape so candidate resolution can take any of them as its check.
// Write permission is decided from the mode bits alone: the process's user
// and groups are never compared with the file's owner.
#ifndef LAUNCHER_DIRECTORY_INSTALL_PATH_H_
#define LAUNCHER_DIRECTORY_INSTALL_PATH_H_

#include <sys/types.h>

#include <string>

#include "directory/filesystem.h"
#include "errors/error.h"

namespace launcher::directory {

// "not a file": something other than a usable file is at the path.
extern const errors::Error errNotAFile;
// "not a directory": something other than a directory is at the path.
extern const errors::Error errNotADirectory;

// The installation directory of the launcher whose executable is at
// `executable`. The executable must be named "launcher" and lie one
// directory below a directory D that holds a file (not a directory) named
// "launcher"; D's parent, made absolute, is the result. D starts as the
// parent of the executable's directory and moves up one level at a time;
// "/" is examined only when it is the first D.
// Failures: "expected executable to be named 'launcher' not 'NAME'";
// "failed to resolve the parent directory of D: CAUSE" when the working
// directory is needed and unknown; "could not detect installation
// directory" when the walk would reach "/".
errors::Result<std::string> FindInstallPath(Filesystem& fs,
                                            const std::string& executable);

// Success when absFile(path) (directory/path.h), links followed, exists
// and is not a directory. A missing path gives the stat error itself
// ("stat PATH: no such file or directory"); a directory or any other stat
// failure gives errNotAFile.
errors::Error FileExists(Filesystem& fs, const std::string& path);

// Success when absFile(path), links followed, is a directory. A missing
// path gives the stat error itself; anything else, or any other stat
// failure, gives errNotADirectory.
errors::Error DirExists(Filesystem& fs, const std::string& path);

// Success when absFile(path) exists with at least one write bit (0222). A
// missing path is answered by its nearest existing ancestor, taken
// lexically from `path` as given. No write bit, or a stat failure other
// than a missing path, gives the plain "permission denied" error.
errors::Error Writable(Filesystem& fs, const std::string& path);

// Like Writable, but a missing path first gets its parent directory and
// every missing ancestor created with mode 0700 (the path itself is not
// created); then the answer is Writable(parent). A creation failure other
// than "file exists" is returned unchanged.
errors::Error EnsureWritable(Filesystem& fs, const std::string& path);

// EnsureWritable for a command that only reads (status): where it fails
// because this caller may not write (permission denied, a read-only file
// system), a path that exists with at least one read bit (0444) is
// accepted, and so is a missing one, which then holds nothing to read.
// Any other failure is EnsureWritable's.
errors::Error EnsureReadable(Filesystem& fs, const std::string& path);

// Success when `directory` is a directory holding a regular file bin/java
// (links followed) with the owner-execute bit set. Failures: the DirExists
// failure; the stat error of bin/java unchanged; errNotAFile when it is not
// a regular file; "permission denied" when the owner-execute bit is clear
// (the group and others bits do not count).
errors::Error VerifyJvmInstallation(Filesystem& fs,
                                    const std::string& directory);

// True when the owner-execute bit (0100) of `mode` is set.
bool IsExecOwner(mode_t mode);

}  // namespace launcher::directory

#endif  // LAUNCHER_DIRECTORY_INSTALL_PATH_H_
