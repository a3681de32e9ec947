#include "java_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "directory/path.h"

namespace launcher::testing {

std::string FakeJavaFixture() {
  std::string root = directory::Dir(directory::Dir(directory::Dir(__FILE__)));
  return directory::Join(root, "tests/fixtures/fake_java");
}

std::string WriteJavaScript(const TempDir& dir, const std::string& body) {
  std::string path = dir.Sub("java");
  WriteFile(path, "#!/bin/sh\n" + body, 0755);
  return path;
}

void MakeDir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << strerror(errno);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  char buf[4096];
  EXPECT_NE(getcwd(buf, sizeof(buf)), nullptr);
  old_ = buf;
  EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
}

ScopedChdir::~ScopedChdir() { EXPECT_EQ(chdir(old_.c_str()), 0); }

errors::Result<std::unique_ptr<directory::File>> OpenFailsFor::Open(const std::string& path) {
  if (path == path_) return errors::Error::Path("open", path, EIO);
  return OsFilesystem::Open(path);
}

int CountOpenDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

bool HasZombieChild() {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;  // ECHILD
  return info.si_pid != 0;
}

int RunProcess(const Strings& argv, const Strings& env, std::string* out) {
  Capture capture;
  std::vector<char*> c_argv, c_env;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, capture.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, capture.fd(), 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(),
                       c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *out = strerror(rc);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *out = capture.Text();
  return status;
}

Strings SortedDefines(const Strings& argv) {
  Strings out;
  for (const auto& a : argv) {
    if (a.rfind("-D", 0) == 0) out.push_back(a);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string Join(const Strings& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out;
}

}  // namespace launcher::testing
