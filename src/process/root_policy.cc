#include "process/root_policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

namespace launcher::process {

using errors::Error;
using errors::Result;

Error RootPolicy::MayStart() const {
  if (governor_.IsRoot() || !directory::RunsAsRoot()) return {};
  const std::string name = directory::UserName(governor_.uid);
  return Error::New("refusing to start as root: the pid file '" + path_ + "' belongs to " + name +
                    "; start the server as " + name);
}

Error RootPolicy::MaySignal(int pid_fd, const ProcessRef& process) const {
  if (!directory::RunsAsRoot()) return {};
  struct stat st;
  if (fstat(pid_fd, &st) != 0) {
    return Error::Wrap("failed to stat the pid file '" + path_ + "'",
                       Error::Path("stat", path_, errno));
  }
  // Root's word alone: a file of root's, on root's path, that only root
  // may write.
  if (governor_.IsRoot() && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  const std::string refusing = "refusing to signal pid " + std::to_string(process.pid());
  Result<std::optional<uid_t>> real = process.RealUid();
  if (real.err) return Error::Wrap(refusing, real.err);
  // A process that has ended since it was found is not signalled anyway.
  if (!real.value || *real.value == st.st_uid) return {};
  return Error::New(refusing + ": the pid file '" + path_ + "' belongs to " +
                    directory::UserName(st.st_uid) + ", but the process's real user is " +
                    directory::UserName(*real.value));
}

}  // namespace launcher::process
