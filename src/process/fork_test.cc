#include "process/fork.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace launcher::process {
namespace {

using launcher::testing::ReadFile;
using launcher::testing::WaitChild;

constexpr char kChildFlag[] = "--launcher-child=";

std::string SelfPath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "fork-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(tmpl.c_str(), real), nullptr);
    dir_ = real;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // True when this process has no child at all, neither running nor ended
  // and unreaped.
  static bool NoChildLeft() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  }

  std::string dir_;
};

// Writes a report of what the forked program found at its start.
// args: report path, inherited descriptor, close-on-exec descriptor, more.
LAUNCHER_CHILD(ForkReport) {
  std::string report;
  auto state = [](int fd) {
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF ? "closed" : "open";
  };
  const int inherited = std::atoi(args.at(1).c_str());
  const int cloexec = std::atoi(args.at(2).c_str());
  // Before anything here opens a descriptor of its own.
  report += std::string("fd0=") + state(0) + " fd1=" + state(1) +
            " fd2=" + state(2) + "\n";
  report += std::string("inherited=") + state(inherited) +
            " cloexec=" + state(cloexec) + "\n";
  report += std::string("session_leader=") +
            (getsid(0) == getpid() ? "yes" : "no") + "\n";
  char cwd[PATH_MAX];
  report += std::string("cwd=") + (getcwd(cwd, sizeof(cwd)) ? cwd : "?") + "\n";
  const char* env = getenv("LAUNCHER_FORK_TEST");
  report += std::string("env=") + (env ? env : "") + "\n";
  // The whole argument vector, program path first, NULs shown as "|".
  std::string cmdline = ReadFile("/proc/self/cmdline");
  for (char& ch : cmdline) ch = ch == '\0' ? '|' : ch;
  report += "cmdline=" + cmdline + "\n";
  const int fd =
      open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const bool written = write(fd, report.data(), report.size()) ==
                       static_cast<ssize_t>(report.size());
  close(fd);
  return written ? 0 : 1;
}

LAUNCHER_CHILD(ForkExit) { return std::atoi(args.at(0).c_str()); }

TEST_F(ForkTest, RunsTheProgramDetachedInTheDirectory) {
  const std::string work = dir_ + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  const std::string report = dir_ + "/report";
  // Both open here when the program starts: the first one without
  // close-on-exec on purpose, as if inherited, so it must stay open; the
  // second one must not reach the program.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFD, 0), 0);
  const std::vector<std::string> args = {SelfPath(),
                                         std::string(kChildFlag) + "ForkReport",
                                         report,
                                         std::to_string(fds[0]),
                                         std::to_string(fds[1]),
                                         "two words",
                                         ""};
  ASSERT_EQ(setenv("LAUNCHER_FORK_TEST", "inherited", 1), 0);

  auto forked = Fork(args, work);
  unsetenv("LAUNCHER_FORK_TEST");
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(forked.err.ok()) << forked.err.Message();
  const int status = WaitChild(forked.value);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(report),
            "fd0=closed fd1=closed fd2=closed\n"
            "inherited=open cloexec=closed\n"
            "session_leader=yes\n"
            "cwd=" +
                work +
                "\n"
                "env=inherited\n"
                "cmdline=" +
                args[0] + "|" + args[1] + "|" + report + "|" + args[3] + "|" +
                args[4] + "|two words||\n");
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ForkTest, ARelativeProgramIsFoundInTheDirectoryOnly) {
  const std::string bin = dir_ + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(symlink(SelfPath().c_str(), (bin + "/prog").c_str()), 0);
  const std::vector<std::string> args = {
      "prog", std::string(kChildFlag) + "ForkExit", "7"};

  auto forked = Fork(args, bin);
  ASSERT_TRUE(forked.err.ok()) << forked.err.Message();
  const int status = WaitChild(forked.value);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

  // Not resolved against any other directory.
  forked = Fork(args, dir_);
  EXPECT_EQ(forked.err.Message(), "fork/exec prog: no such file or directory");
  EXPECT_EQ(forked.err.Errno(), ENOENT);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ForkTest, PathIsNotSearched) {
  ASSERT_EQ(access("/bin/sh", X_OK), 0);
  auto forked = Fork({"sh", "-c", "exit 0"}, dir_);
  EXPECT_EQ(forked.err.Message(), "fork/exec sh: no such file or directory");
  EXPECT_TRUE(NoChildLeft());
}

// Fork returns once the exec has gone through or failed: a program that
// cannot be executed is Fork's error, not a pid of a child that later
// exits with a failure status, and that child is reaped already.
TEST_F(ForkTest, FailuresAreTheErrorAndLeaveNoProcess) {
  auto forked = Fork({"/nonexistent/launcher", "start"}, dir_);
  EXPECT_EQ(forked.err.Message(),
            "fork/exec /nonexistent/launcher: no such file or directory");
  EXPECT_EQ(forked.err.Errno(), ENOENT);
  EXPECT_TRUE(NoChildLeft());

  const std::string plain = dir_ + "/not-executable";
  std::ofstream(plain) << "data\n";
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  forked = Fork({plain}, dir_);
  EXPECT_EQ(forked.err.Message(), "fork/exec " + plain + ": permission denied");
  EXPECT_TRUE(NoChildLeft());

  const std::string self = SelfPath();
  forked = Fork({self, std::string(kChildFlag) + "ForkExit", "0"},
                dir_ + "/missing");
  EXPECT_EQ(forked.err.Message(),
            "fork/exec " + self + ": no such file or directory");
  EXPECT_TRUE(NoChildLeft());
}

// A hook that hands the program an environment of its own and, in the new
// process, fails with `code` (0: succeeds).
class TestHook : public ForkHook {
 public:
  explicit TestHook(int code) : code_(code) {}
  char** Environment() override { return env_; }
  int InChild() override { return code_; }

 private:
  int code_;
  char entry_[32] = "LAUNCHER_FORK_TEST=from hook";
  char* env_[2] = {entry_, nullptr};
};

TEST_F(ForkTest, AHookGivesTheEnvironmentAndItsFailureFailsTheStart) {
  const std::string report = dir_ + "/report";
  const std::vector<std::string> args = {SelfPath(), std::string(kChildFlag) + "ForkReport",
                                         report, "-1", "-1"};
  ASSERT_EQ(setenv("LAUNCHER_FORK_TEST", "inherited", 1), 0);
  TestHook passes(0);
  auto forked = Fork(args, dir_, &passes);
  unsetenv("LAUNCHER_FORK_TEST");
  ASSERT_TRUE(forked.err.ok()) << forked.err.Message();
  const int status = WaitChild(forked.value);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(ReadFile(report).find("\nenv=from hook\n"), std::string::npos) << ReadFile(report);

  TestHook fails(EPERM);
  forked = Fork({SelfPath(), std::string(kChildFlag) + "ForkExit", "0"}, dir_, &fails);
  EXPECT_EQ(forked.err.Message(), "fork/exec " + SelfPath() + ": operation not permitted");
  EXPECT_EQ(forked.err.Errno(), EPERM);
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace launcher::process
