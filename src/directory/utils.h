// Directory, link and log-file operations, done on the operating system
// directly rather than through Filesystem: they change the filesystem, and
// the launcher needs them only after its configuration has been checked
// (MkdirAllOs is also what the operating system's Filesystem does for
// MkdirAll). As root, what they make or replace where a service account
// governs the path is made as that account (directory/governed.h).
#ifndef LAUNCHER_DIRECTORY_UTILS_H_
#define LAUNCHER_DIRECTORY_UTILS_H_

#include <sys/types.h>

#include <string>

#include "errors/error.h"

namespace launcher::directory {

// Creates `path` and its missing ancestors on the operating system with
// `mode` (umask applies); this is what OsFilesystem::MkdirAll does. An
// existing directory (links followed) is success; an existing
// non-directory is "mkdir PATH: not a directory", and any other failure is
// mkdir's ("mkdir PATH: reason"). As root, when the walk finds that a
// service account governs `path`, each missing directory is made as that
// account (MkdirAllGoverned, directory/governed.h) and the walk's
// "unsafe path" failure is returned as it is.
errors::Error MkdirAllOs(const std::string& path, mode_t mode);

// Opens `path` for reading as the launcher reads its configuration; this is
// what OsFilesystem::Open does. The descriptor is O_RDONLY|O_NONBLOCK|
// O_NOCTTY|O_CLOEXEC, so a FIFO cannot hang the open. As root the path is
// first walked by WalkRootOnly (directory/governed.h), whose "unsafe
// configuration" failure is returned as it is, and the open goes to the
// walked path with O_NOFOLLOW, so it reaches exactly what was judged.
// Failure of the open itself: "open PATH: reason".
errors::Result<int> OpenToRead(const std::string& path);

// Creates the directory `path` and every missing ancestor with mode 0777
// (the umask applies). An existing directory is success, and so is a
// failure caused by "file exists"; any other failure is returned unchanged,
// e.g. "mkdir PATH: not a directory" when `path` is a regular file.
errors::Error MakeDirs(const std::string& path);

// Whether `path` itself (not followed) is a symbolic link, whatever it
// points to. A missing path is (false, success); another lstat failure is
// (false, "lstat PATH: reason"); anything else than a link is (false,
// "path PATH exists and is not a symlink").
errors::Result<bool> SymlinkExists(const std::string& path);

// Makes `link` a symbolic link whose content is `target`, unchanged. A link
// already there is removed first. When `target` cannot be stat'ed (relative
// to the working directory, links followed), nothing is created and the
// result is success, with any old link gone. Failures are wrapped as
// "failed to check if symlink exists: CAUSE" (e.g. a real file or directory
// at `link`), "failed to remove existing symlink: CAUSE" and "failed to
// create symlink: symlink TARGET LINK: reason".
errors::Error CreateSymlink(const std::string& target, const std::string& link);

// True when a stat of `path` (links followed) succeeds.
bool Exists(const std::string& path);

// Opens `path` for appending, write only and close-on-exec, creating it
// with mode 0644 (the umask applies) when missing. A FIFO without a reader
// fails at once ("open PATH: no such device or address") instead of
// waiting for one; the descriptor returned blocks as usual. Returns the
// descriptor, which the caller owns, or "open PATH: reason".
errors::Result<int> OpenAppend(const std::string& path);

}  // namespace launcher::directory

#endif  // LAUNCHER_DIRECTORY_UTILS_H_
