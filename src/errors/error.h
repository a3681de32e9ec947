// The error value used everywhere in the launcher.
//
// An empty Error means success and costs one null pointer. A failure carries
// its own text, an optional cause (another Error) and an optional errno code.
// Its message is the text, then ": " and the cause's message when there is a
// cause, so wrapping keeps every level readable and the cause reachable.
#ifndef LAUNCHER_ERRORS_ERROR_H_
#define LAUNCHER_ERRORS_ERROR_H_

#include <memory>
#include <string>
#include <utility>

namespace launcher::errors {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A failure with `text` as its whole message and no cause.
  static Error New(std::string text);
  // A failure whose message is `text`, ": " and the message of `cause`.
  static Error Wrap(std::string text, Error cause);
  // The system's error for `code`, message in lower case ("file exists").
  static Error FromErrno(int code);
  // An operating-system failure on one path: "op path: reason".
  static Error Path(const std::string& op, const std::string& path, int code);
  // An operating-system failure on two paths: "op a b: reason".
  static Error Link(const std::string& op, const std::string& a,
                    const std::string& b, int code);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full message; empty for success.
  std::string Message() const;
  // The direct cause, or success.
  Error Cause() const;
  // The first errno code found along the chain, or 0.
  int Errno() const;
  // True when `target` (a failure) is this error or any of its causes,
  // compared by identity: two errors with equal texts are not the same.
  bool Is(const Error& target) const;

  // Ignores a failure deliberately; spelled out where it happens.
  void IgnoreError() const {}

 private:
  struct Rep {
    std::string text;
    int code = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The operating system's description of `code` in lower case, as the
// launcher prints it ("no such file or directory").
std::string ErrnoText(int code);

// A value or the failure that prevented it.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}                          // NOLINT
  Result(Error e) : err(std::move(e)) {}                        // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
};

}  // namespace launcher::errors

#endif  // LAUNCHER_ERRORS_ERROR_H_
