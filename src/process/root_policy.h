// What a launcher run as root may do to a server recorded in a pid file
// that another account's files surround.
//
// Root passes every permission check, so without a rule of its own a root
// launcher would start a server as root in a service account's tree (the
// account could then neither stop it nor keep its files its own), and
// would signal whatever process anyone who may write the pid file names in
// it. Others than root are limited by the kernel already and are never
// refused here.
#ifndef LAUNCHER_PROCESS_ROOT_POLICY_H_
#define LAUNCHER_PROCESS_ROOT_POLICY_H_

#include <string>

#include "directory/account.h"
#include "errors/error.h"
#include "process/process_ref.h"

namespace launcher::process {

// The rule for one pid file.
class RootPolicy {
 public:
  // For the pid file at `path`, whose path `governor` governs (root when
  // no other account does).
  RootPolicy(std::string path, directory::Account governor)
      : path_(std::move(path)), governor_(governor) {}

  // Whether a launcher may start a server recorded here. Root may not
  // when an account other than root governs the pid file's path ("refusing
  // to start as root: the pid file 'PATH' belongs to A; start the server
  // as A"). Anyone else, and root on its own tree, may.
  errors::Error MayStart() const;
  // Whether a launcher may signal `process`, found through the pid file
  // open on `pid_fd`. Root signals only a process whose real user owns
  // the file when an account other than root governs the file's path,
  // owns the file, or when its group or others may write it ("refusing to
  // signal pid N: the pid file 'PATH' belongs to A, but the process's real
  // user is B"). A process that has ended meanwhile is no refusal: there
  // is nothing left to signal. The other errors mean that the rule cannot
  // be applied: "failed to stat the pid file 'PATH': ...", or "refusing to
  // signal pid N: " and the failed lookup of its real user.
  errors::Error MaySignal(int pid_fd, const ProcessRef& process) const;

 private:
  std::string path_;
  directory::Account governor_;
};

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_ROOT_POLICY_H_
