#include "process/root_policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "directory/governed.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

Error MayUsePidFile(const directory::Account& governor, const struct stat& st) {
  if (governor.IsRoot() || !directory::RunsAsRoot() || st.st_uid == governor.uid) return {};
  const std::string account = directory::UserName(governor.uid);
  if (st.st_uid == 0 && st.st_nlink > 1) {
    return Error::New("it belongs to root and has " + std::to_string(st.st_nlink) +
                      " links, but " + account + " governs its directory");
  }
  return Error::New("it belongs to " + directory::UserName(st.st_uid) + ", but " + account +
                    " governs its directory");
}

Error RootPolicy::MayStart(const ServerPaths& paths) const {
  if (!directory::RunsAsRoot()) return {};
  auto refuse = [](const std::string& what, uid_t uid) {
    const std::string name = directory::UserName(uid);
    return Error::New("refusing to start as root: " + what + " belongs to " + name +
                      "; start the server as " + name);
  };
  if (!governor_.IsRoot()) return refuse("the pid file '" + path_ + "'", governor_.uid);
  struct Place {
    const char* what;
    const std::string& path;
    // The launcher log is opened before anything is started, through the
    // same walk, and its open fails the start with the walk's own words;
    // Java alone works in the data directory and writes the server log.
    bool opened_first;
  } places[] = {
      {"the data dir", paths.data_dir, false},
      {"the launcher log", paths.launcher_log, true},
      {"the server log", paths.server_log, false},
  };
  for (const Place& place : places) {
    Result<directory::Governed> governed = directory::Govern(place.path, true);
    if (governed.err) {
      if (place.opened_first) return {};
      return Error::Wrap("refusing to start as root", governed.err);
    }
    if (!governed.value.account.IsRoot()) {
      return refuse(std::string(place.what) + " '" + place.path + "'",
                    governed.value.account.uid);
    }
  }
  return {};
}

Error RootPolicy::MaySignal(int pid_fd, const ProcessRef& process) const {
  if (!directory::RunsAsRoot()) return {};
  struct stat st;
  if (fstat(pid_fd, &st) != 0) {
    return Error::Wrap("failed to stat the pid file '" + path_ + "'",
                       Error::Path("stat", path_, errno));
  }
  const std::string refusing = "refusing to signal pid " + std::to_string(process.pid());
  uid_t expected = governor_.uid;
  if (governor_.IsRoot()) {
    // Whoever may write the file, or has another name of it, may have
    // written the pid: only its owner's word counts, and only when it is
    // the owner's alone.
    if (st.st_nlink != 1) {
      return Error::New(refusing + ": the pid file '" + path_ + "' has " +
                        std::to_string(st.st_nlink) + " links");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Error::New(refusing + ": the pid file '" + path_ +
                        "' may be written by its group or others");
    }
    if (st.st_uid == 0) return {};
    expected = st.st_uid;
  }
  Result<std::optional<uid_t>> real = process.RealUid();
  if (real.err) return Error::Wrap(refusing, real.err);
  // A process that has ended since it was found is not signalled anyway.
  if (!real.value || *real.value == expected) return {};
  return Error::New(refusing + ": the pid file '" + path_ + "' belongs to " +
                    directory::UserName(expected) + ", but the process's real user is " +
                    directory::UserName(*real.value));
}

}  // namespace launcher::process
