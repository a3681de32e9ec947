// What the tests of the Java command share: the fake java, scoped changes
// of this process's environment and working directory, running a command
// line for real, and checks that nothing was left behind.
#ifndef LAUNCHER_TESTS_UNIT_JAVA_FIXTURE_H_
#define LAUNCHER_TESTS_UNIT_JAVA_FIXTURE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "directory/filesystem.h"
#include "errors/error.h"
#include "temp_dir.h"

namespace launcher::testing {

using Strings = std::vector<std::string>;

// The JDKs of this machine that the real-JVM tests use (they skip without).
inline constexpr char kJdk17Dir[] = "/usr/lib/jvm/java-17-openjdk-amd64";
inline constexpr char kJdk25Dir[] = "/usr/lib/jvm/temurin-25-jdk-amd64";

// What real Java builds print for -version.
inline constexpr char kOpenJdk17[] =
    "openjdk version \"17.0.15\" 2025-04-15\n"
    "OpenJDK Runtime Environment (build 17.0.15+6-Debian-1deb12u1)\n"
    "OpenJDK 64-Bit Server VM (build 17.0.15+6-Debian-1deb12u1, mixed mode, "
    "sharing)";
inline constexpr char kOpenJdk21[] =
    "openjdk version \"21.0.2\" 2024-01-16\n"
    "OpenJDK Runtime Environment (build 21.0.2+13-58)\n"
    "OpenJDK 64-Bit Server VM (build 21.0.2+13-58, mixed mode, sharing)";
inline constexpr char kOpenJdk25Ea[] =
    "openjdk version \"25-ea\" 2025-09-16\n"
    "OpenJDK Runtime Environment (build 25-ea+30-3419)\n"
    "OpenJDK 64-Bit Server VM (build 25-ea+30-3419, mixed mode, sharing)";
inline constexpr char kOpenJdk26Ea[] =
    "openjdk version \"26-ea\" 2026-03-17\n"
    "OpenJDK Runtime Environment (build 26-ea+5-458)\n"
    "OpenJDK 64-Bit Server VM (build 26-ea+5-458, mixed mode, sharing)";
inline constexpr char kOpenJdk8[] =
    "openjdk version \"1.8.0_292\"\n"
    "OpenJDK Runtime Environment (build 1.8.0_292-b10)\n"
    "OpenJDK 64-Bit Server VM (build 25.292-b10, mixed mode)";

// The shared fake java (tests/fixtures/fake_java), located from this
// source file's place in the tree.
std::string FakeJavaFixture();

// A script standing in for java, written into `dir` as "java" (mode 0755)
// with "#!/bin/sh" and `body`; returns its path.
std::string WriteJavaScript(const TempDir& dir, const std::string& body);

// A directory of mode 0755; fails the test when it cannot be made.
void MakeDir(const std::string& path);

// Sets (or, with nullopt, unsets) a variable of this process for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Makes `dir` the working directory for one scope.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

// The real filesystem, except that opening one path fails with EIO ("open
// PATH: input/output error"), as no disk of a test can be made to on demand.
class OpenFailsFor : public directory::OsFilesystem {
 public:
  explicit OpenFailsFor(std::string path) : path_(std::move(path)) {}
  errors::Result<std::unique_ptr<directory::File>> Open(const std::string& path) override;

 private:
  std::string path_;
};

// How many of the descriptors 0 to 1023 are open in this process.
int CountOpenDescriptors();

// Whether some child of this process has ended and is not yet reaped.
bool HasZombieChild();

// Runs `argv` with exactly `env`, standard input on /dev/null; returns the
// wait status (-1 when it cannot start), output and errors in `out`.
int RunProcess(const Strings& argv, const Strings& env, std::string* out);

// The -D arguments of `argv`, sorted.
Strings SortedDefines(const Strings& argv);
// `v` sorted.
Strings Sorted(Strings v);
// `v` joined with single blanks.
std::string Join(const Strings& v);

}  // namespace launcher::testing

#endif  // LAUNCHER_TESTS_UNIT_JAVA_FIXTURE_H_
