#include "capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace launcher::testing {

std::string ReadFd(int fd) {
  std::string out;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), offset);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

Capture::Capture() : fd_(memfd_create("capture", MFD_CLOEXEC)) { EXPECT_GE(fd_, 0); }

Capture::~Capture() { close(fd_); }

}  // namespace launcher::testing
