// Shared pieces of the libFuzzer targets: a failed property aborts with a
// message, so libFuzzer keeps the input that broke it; in-memory files feed
// the readers exactly the bytes of an input, in reads of a chosen size.
#ifndef LAUNCHER_FUZZ_FUZZ_SUPPORT_H_
#define LAUNCHER_FUZZ_FUZZ_SUPPORT_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/filesystem.h"
#include "errors/error.h"
#include "fd/fd.h"

namespace launcher::fuzz {

// Reports the broken property and aborts: libFuzzer saves the input.
[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                              \
  do {                                                                        \
    if (!(cond)) ::launcher::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

inline bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// The input cut at every NUL byte, as an argument vector can never hold one.
inline std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size) {
  std::vector<std::string> parts;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) parts.push_back(std::move(current));
  return parts;
}

// A file over fixed bytes whose reads deliver at most the next entry of
// `sizes` (cycled; an empty list means as much as asked for), and never
// zero bytes before the end, so the reader sees every chunking of the same
// bytes.
class MemoryFile : public directory::File {
 public:
  MemoryFile(std::string_view data, std::vector<size_t> sizes)
      : data_(data), sizes_(std::move(sizes)) {}

  errors::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    if (!sizes_.empty()) {
      k = std::min(k, std::max<size_t>(1, sizes_[next_++ % sizes_.size()]));
    }
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  errors::Result<directory::FileInfo> Stat() override {
    return directory::FileInfo{S_IFREG | 0644, false, true, 0, 0};
  }
  errors::Error Close() override { return {}; }

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

// Opens a MemoryFile for any path; the other operations are not used by
// the readers and fail.
class MemoryFilesystem : public directory::Filesystem {
 public:
  MemoryFilesystem(std::string_view data, std::vector<size_t> sizes)
      : data_(data), sizes_(std::move(sizes)) {}

  errors::Result<directory::FileInfo> Stat(const std::string&) override {
    return errors::Error::New("stat is not used by the readers");
  }
  errors::Result<std::unique_ptr<directory::File>> Open(
      const std::string&) override {
    return std::unique_ptr<directory::File>(new MemoryFile(data_, sizes_));
  }
  errors::Error MkdirAll(const std::string&, mode_t) override {
    return errors::Error::New("mkdir is not used by the readers");
  }

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
};

// Replaces the file at `path` by `content` (0600, created when missing);
// a failure ends the run, since every later check would read the wrong
// input.
inline void WriteWholeFile(const std::string& path, std::string_view content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || fd::WriteAll(fd, content, path)) {
    fprintf(stderr, "cannot write the fuzz input to %s\n", path.c_str());
    abort();
  }
  close(fd);
}

// The lowest free descriptor number: it stays the same as long as the code
// under test leaves nothing open. Measured on every call, since libFuzzer
// itself opens and closes files between calls.
inline int LowestFreeDescriptor() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "cannot open /dev/null\n");
    abort();
  }
  close(fd);
  return fd;
}

}  // namespace launcher::fuzz

#endif  // LAUNCHER_FUZZ_FUZZ_SUPPORT_H_
