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

#include <sys/stat.h>

#include <string>

#include "directory/account.h"
#include "errors/error.h"
#include "process/process_ref.h"

namespace launcher::process {

// Where a server started beside a pid file works and writes: its data
// directory (the working directory Java gets) and the two logs (the
// launcher log the copy opens, the server log Java writes through
// log.output-file).
struct ServerPaths {
  std::string data_dir;
  std::string launcher_log;
  std::string server_log;
};

// Whether a root launcher may use the pid file whose descriptor's fstat
// gave `st`, opened on a path that `governor` governs. Everything the
// launcher reads, writes and locks goes through that descriptor (the
// lock's is checked to be the same file), so this is judged on it, never
// by path: on a path an account governs, the file must belong to that
// account (a hard link would otherwise put anyone's file there, and with
// it anyone's process). Root's own path, and a launcher that does not run
// as root, are never refused here. The error is the cause New wraps in
// "failed to open the pid file 'PATH': ": "it belongs to B, but A governs
// its directory", or "it belongs to root and has N links, but A governs
// its directory".
errors::Error MayUsePidFile(const directory::Account& governor, const struct stat& st);

// The rule for one pid file.
class RootPolicy {
 public:
  // For the pid file at `path`, whose path `governor` governs (root when
  // no other account does).
  RootPolicy(std::string path, directory::Account governor)
      : path_(std::move(path)), governor_(governor) {}

  // Whether a launcher may start a server recorded here that works in
  // `paths`. Root may not when an account other than root governs the pid
  // file's path, the data directory, the launcher log or the server log,
  // judged in that order: "refusing to start as root: the pid file 'PATH'
  // belongs to A; start the server as A", and the same with "the data dir",
  // "the launcher log" and "the server log". A walk of the data directory
  // or the server log that fails refuses too ("refusing to start as root:
  // " and the walk's error), since Java would work and write there as
  // root; a failed walk of the launcher log ends the checks with success,
  // since its open (the same walk) fails the start before anything is
  // started, in its own words. Anyone else, and root on its own tree, may.
  errors::Error MayStart(const ServerPaths& paths) const;
  // Whether a launcher may signal `process`, found through the pid file
  // open on `pid_fd` (fstat of that very descriptor decides). Root
  // signals, on a path an account governs, only a process whose real user
  // is that account; on a path no account governs (its own, or a root
  // directory with the sticky bit such as /tmp, where anyone may plant a
  // link), only through a file with one link that only its owner may
  // write ("refusing to signal pid N: the pid file 'PATH' has K links", "...
  // may be written by its group or others"), and then only a process whose
  // real user owns the file, any process when root does. The refusal of a
  // process of another real user: "refusing to signal pid N: the pid file
  // 'PATH' belongs to A, but the process's real user is B". A process that
  // has ended meanwhile is no refusal: there is nothing left to signal.
  // The other errors mean that the rule cannot be applied: "failed to stat
  // the pid file 'PATH': ...", or "refusing to signal pid N: " and the
  // failed lookup of its real user.
  errors::Error MaySignal(int pid_fd, const ProcessRef& process) const;

 private:
  std::string path_;
  directory::Account governor_;
};

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_ROOT_POLICY_H_
