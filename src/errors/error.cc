/*
 * Builds errors as chains of nodes and reads them from the outermost text down to the root cause.
 * A node is filled before it is shared as const, so copies and wrappers can point to the same one.
 */
#include "errors/error.h"

#include "text/strings.h"

#include <cstring>

namespace launcher::errors {

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

// Wrapping a success still yields a failure, with just `text` as its message, so callers test the
// cause first.
Error Error::Wrap(std::string text, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

Error Error::FromErrno(int code) {
  auto rep = std::make_shared<Rep>();
  rep->text = ErrnoText(code);
  rep->code = code;
  return Error(std::move(rep));
}

// The code sits on the inner node, so Cause() gives the plain system error.
Error Error::Path(const std::string& op, const std::string& path, int code) {
  return Wrap(op + " " + path, FromErrno(code));
}

Error Error::Link(const std::string& op, const std::string& a,
                  const std::string& b, int code) {
  return Wrap(op + " " + a + " " + b, FromErrno(code));
}

std::string Error::Message() const {
  std::string out;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r != rep_.get()) out += ": ";
    out += r->text;
  }
  return out;
}

Error Error::Cause() const {
  if (rep_ == nullptr) return Error();
  return Error(rep_->cause);
}

int Error::Errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code != 0) return r->code;
  }
  return 0;
}

// Success matches only success; the loop alone could never match a null target.
bool Error::Is(const Error& target) const {
  if (target.rep_ == nullptr) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

std::string ErrnoText(int code) {
  // strerrordesc_np gives the plain description without locale or number
  // suffix; the launcher prints it in lower case.
  const char* desc = strerrordesc_np(code);
  // An unknown code such as 99999 becomes "errno 99999".
  return text::ToLowerAscii(desc != nullptr ? desc : "errno " + std::to_string(code));
}

}  // namespace launcher::errors
