/*
 * Checks the error value from its empty state through wrapping to its use in Result. Messages are
 * compared whole, while causes are looked up by identity and errno codes through the chain, since
 * callers branch on those rather than on text.
 */
#include "errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace launcher::errors {
namespace {

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_EQ(ok.Errno(), 0);
}

TEST(ErrorTest, WrapJoinsMessagesAndKeepsCauseReachable) {
  Error sentinel = Error::New("could not find directory: conf");
  Error err = Error::Wrap("etc directory is missing", sentinel);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message(), "etc directory is missing: could not find directory: conf");
  // Wrap received a copy of sentinel that shares its node, which is why both lookups find it. The
  // search runs from wrapper to cause, never back.
  EXPECT_TRUE(err.Is(sentinel));
  EXPECT_TRUE(err.Cause().Is(sentinel));
  // Identity, not text, decides.
  EXPECT_FALSE(err.Is(Error::New("could not find directory: conf")));
  EXPECT_FALSE(sentinel.Is(err));
}

TEST(ErrorTest, SystemErrorsReadOpPathReason) {
  struct Case {
    Error err;
    const char* message;
    int code;
  } cases[] = {
      {Error::Path("stat", "/x", ENOENT), "stat /x: no such file or directory", ENOENT},
      {Error::Link("symlink", "a", "b", EEXIST), "symlink a b: file exists", EEXIST},
      {Error::FromErrno(EACCES), "permission denied", EACCES},
      {Error::FromErrno(ESRCH), "no such process", ESRCH},
      {Error::FromErrno(EINTR), "interrupted system call", EINTR},
      {Error::Wrap("failed to create symlink", Error::Link("symlink", "a", "b", ENOENT)),
       "failed to create symlink: symlink a b: no such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    // The code must be found at any depth: directly in FromErrno, one level down in Path and Link,
    // two in the last row.
    EXPECT_EQ(c.err.Errno(), c.code) << c.message;
  }
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good(42);
  EXPECT_FALSE(good.err);
  EXPECT_EQ(good.value, 42);
  // This constructor leaves value at its default, 0, so err has to be tested before value is used.
  Result<int> bad(Error::New("boom"));
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message(), "boom");
}

}  // namespace
}  // namespace launcher::errors
