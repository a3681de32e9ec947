#include "directory/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace launcher::directory {

using errors::Error;
using errors::Result;

namespace {

// Whether `path` (not empty) is its own cleaned form with no ".." at all:
// the usual case of paths the launcher has resolved once already, which
// then need no rebuilding.
bool CleanWithoutDotDot(std::string_view path) {
  if (path.size() == 1) return true;  // "/", "." or a one-letter name
  const char* p = path.data();
  const char* const end = p + path.size();
  if (*p == '/') ++p;
  for (;;) {
    const char* slash = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(end - p)));
    const char* stop = slash != nullptr ? slash : end;
    const size_t len = static_cast<size_t>(stop - p);
    // An empty element is a repeated or trailing slash.
    if (len == 0) return false;
    if (p[0] == '.' && (len == 1 || (len == 2 && p[1] == '.'))) return false;
    if (slash == nullptr) return true;
    p = slash + 1;
  }
}

// The cleaned form of `path` (not empty) built element by element.
std::string Rebuild(std::string_view path) {
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  // `floor` is the length of `out` that ".." may not remove: the root, or
  // the leading ".." elements of a relative path that cannot be undone.
  size_t floor = 0;
  if (rooted) {
    out.push_back('/');
    floor = 1;
  }
  const char* p = path.data();
  const char* const end = p + path.size();
  while (p < end) {
    const char* slash = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(end - p)));
    const char* stop = slash != nullptr ? slash : end;
    const std::string_view element(p, static_cast<size_t>(stop - p));
    p = slash != nullptr ? slash + 1 : end;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        // Drop the last element together with the slash before it.
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
      // A rooted path stays at the root: "/.." is "/".
      continue;
    }
    if (out.size() > (rooted ? 1 : 0)) out.push_back('/');
    out.append(element);
  }
  if (out.empty()) return ".";
  return out;
}

// Clean of a text the caller gives away.
std::string CleanOwned(std::string path) {
  if (path.empty()) return ".";
  if (CleanWithoutDotDot(path)) return path;
  return Rebuild(path);
}

}  // namespace

std::string Clean(const std::string& path) { return CleanOwned(path); }

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  // An empty `b` adds nothing, and a slash that `a` ends with serves as
  // the separator: the result is often clean as it stands.
  if (!b.empty()) {
    if (a.back() != '/') joined.push_back('/');
    joined.append(b);
  }
  return CleanOwned(std::move(joined));
}

std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Without the slash itself, which cleaning would drop, unless it is the
  // root.
  return CleanOwned(path.substr(0, slash == 0 ? 1 : slash));
}

std::string Base(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  const size_t slash = path.rfind('/', end - 1);
  const size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end - begin);
}

bool IsAbs(const std::string& path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Getwd() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(buf.find('\0'));
      return buf;
    }
    // A working directory deeper than PATH_MAX still has a name.
    if (errno != ERANGE) return Error::Wrap("getwd", Error::FromErrno(errno));
    buf.assign(buf.size() * 2, '\0');
  }
}

Result<std::string> Abs(const std::string& path) {
  if (IsAbs(path)) return Clean(path);
  Result<std::string> wd = Getwd();
  if (wd.err) return wd.err;
  return Join(wd.value, path);
}

std::string absFile(const std::string& path) {
  if (IsAbs(path)) return path;
  Result<std::string> wd = Getwd();
  if (wd.err) return Join("/", path);
  return Join(wd.value, path);
}

}  // namespace launcher::directory
