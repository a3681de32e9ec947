// Collecting what code under test writes to a descriptor.
#ifndef LAUNCHER_TESTS_UNIT_CAPTURE_H_
#define LAUNCHER_TESTS_UNIT_CAPTURE_H_

#include <string>

namespace launcher::testing {

// Everything in the file open on `fd`, read from its start with pread (the
// descriptor's offset is left alone); what could be read before a failure.
std::string ReadFd(int fd);

// An anonymous in-memory file (close-on-exec) to hand out as an output
// descriptor, to a function or to a child's standard output or error, and
// read back afterwards. Fails the test when it cannot be made.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  // All that was written so far.
  std::string Text() const { return ReadFd(fd_); }

 private:
  int fd_;
};

}  // namespace launcher::testing

#endif  // LAUNCHER_TESTS_UNIT_CAPTURE_H_
