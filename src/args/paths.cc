/*
 * Turns a list of candidate paths into one absolute, cleaned path that has passed a check. Resolve
 * does the work; ResolveFile and ResolvePath call it with a fixed check and put a shorter message
 * in place of its error. ResolvePathAndReadFile goes on to load the lines of the file found.
 */
#include "args/paths.h"

#include "directory/install_path.h"
#include "directory/path.h"
#include "properties/properties.h"
#include "text/strings.h"

namespace launcher::args {

using errors::Error;
using errors::Result;

Result<std::string> Resolve(directory::Filesystem& fs, Check check,
                            const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    std::string path;
    if (directory::IsAbs(candidate)) {
      path = directory::Clean(candidate);
    } else {
      // The working directory is read only for a relative candidate, so an absolute one works even
      // when it cannot be determined.
      Result<std::string> wd = directory::Getwd();
      if (wd.err) return wd.err;
      path = directory::Join(wd.value, candidate);
    }
    // Both outcomes return, so later candidates are never tried.
    if (Error err = check(fs, path)) {
      return Error::Wrap("path " + path + " is invalid", err);
    }
    return path;
  }
  // Reached when the list is empty or holds only empty strings.
  return Error::New("no search path matches: " + text::Join(candidates, ", "));
}

Result<std::string> ResolveFile(directory::Filesystem& fs,
                                const std::vector<std::string>& candidates) {
  Result<std::string> found = Resolve(fs, directory::FileExists, candidates);
  // Names the candidate as the caller supplied it, not its absolute form.
  if (found.err) return Error::New("could not find file: " + firstNonEmpty(candidates));
  return found;
}

Result<std::string> ResolvePath(directory::Filesystem& fs,
                                const std::vector<std::string>& candidates) {
  Result<std::string> found = Resolve(fs, directory::DirExists, candidates);
  if (found.err) {
    return Error::New("could not find directory: " + firstNonEmpty(candidates));
  }
  return found;
}

Result<std::vector<std::string>> ResolvePathAndReadFile(
    directory::Filesystem& fs, const std::vector<std::string>& candidates) {
  Result<std::string> found = ResolveFile(fs, candidates);
  if (found.err) return found.err;
  return properties::LoadLines(fs, found.value);
}

std::string firstNonEmpty(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (!candidate.empty()) return candidate;
  }
  return "n/a";
}

}  // namespace launcher::args
