// Choosing a path among candidates: the option's value first, then the
// defaults that stand in when it is absent. Only the first non-empty
// candidate is ever considered, so a given option that fails its check is
// an error instead of a silent fall-back to the default.
#ifndef LAUNCHER_ARGS_PATHS_H_
#define LAUNCHER_ARGS_PATHS_H_

#include <string>
#include <vector>

#include "directory/filesystem.h"
#include "errors/error.h"

namespace launcher::args {

// A path check such as directory::FileExists or directory::EnsureWritable.
using Check = errors::Error (*)(directory::Filesystem&, const std::string&);

// The first non-empty candidate made absolute and cleaned, once `check`
// accepts it. Failures: "path %s is invalid: %w" (absolute path, check's
// error), the working directory's failure, or "no search path matches: %s"
// with all candidates joined by ", " when none is non-empty.
errors::Result<std::string> Resolve(directory::Filesystem& fs, Check check,
                                    const std::vector<std::string>& candidates);

// Resolve with FileExists; any failure is replaced (not wrapped) by
// "could not find file: %s" with firstNonEmpty of the candidates.
errors::Result<std::string> ResolveFile(directory::Filesystem& fs,
                                        const std::vector<std::string>& candidates);

// Resolve with DirExists; any failure is replaced by
// "could not find directory: %s" with firstNonEmpty of the candidates.
errors::Result<std::string> ResolvePath(directory::Filesystem& fs,
                                        const std::vector<std::string>& candidates);

// ResolveFile, then the found file's logical lines.
errors::Result<std::vector<std::string>> ResolvePathAndReadFile(
    directory::Filesystem& fs, const std::vector<std::string>& candidates);

// The first non-empty candidate as supplied, or "n/a".
std::string firstNonEmpty(const std::vector<std::string>& candidates);

}  // namespace launcher::args

#endif  // LAUNCHER_ARGS_PATHS_H_
