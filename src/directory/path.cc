#include "directory/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace launcher::directory {

using errors::Error;
using errors::Result;

std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // `floor` is the length of `out` that ".." may not remove: the root, or
  // the leading ".." elements of a relative path that cannot be undone.
  size_t floor = 0;
  if (rooted) {
    out.push_back('/');
    floor = 1;
  }
  size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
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
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  return Clean(a + "/" + b);
}

std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return Clean(path.substr(0, slash + 1));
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
