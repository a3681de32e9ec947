// Who governs a path that the launcher writes, and the operations done on
// that verdict; and the walk that tells whether root may read a file.
//
// A root launcher beside a service account's data directory must not hand
// the account's files to root, nor let the account steer root's writes
// through links it made. So, as root only, every path the launcher writes
// is walked from "/" one component at a time, following links as the open
// would, with each directory and each link judged by its owner: the first
// account other than root that is entered governs the path, and every later
// component must belong to that same account. What lies on a path that an
// account governs is created and opened with the file-system ids switched
// to that account (ActingAs, directory/account.h), so the kernel applies
// the account's rights wherever a link points and what is made belongs to
// the account. Without the capabilities for the switch, creation is done on
// a descriptor of the parent directory and the new entry is given to the
// account by descriptor. Nothing is ever chowned by path.
//
// A path that no account governs is root's, and everything there is done as
// before, without a walk; a launcher that does not run as root never walks.
#ifndef LAUNCHER_DIRECTORY_GOVERNED_H_
#define LAUNCHER_DIRECTORY_GOVERNED_H_

#include <sys/types.h>

#include <string>

#include "directory/account.h"
#include "errors/error.h"

namespace launcher::directory {

// What a walk found out about a path.
struct Governed {
  // The governing account; root when no other account was entered.
  Account account;
  // The path with every link the walk followed replaced by what it names:
  // `existing` is the deepest component that exists, `resolved` adds what
  // is missing below it, as given.
  std::string existing;
  std::string resolved;
};

// Walks `path` (made absolute) from "/" as described above. A link as the
// last component is followed only when `follow_last`; an existing last
// component that is neither a directory nor a followed link is not judged
// (what it is decides the open itself). The walk stops at the first
// component that cannot be looked up (a missing one: what is created below
// it belongs to the governing account). Failures: "unsafe path 'PATH':
// A's 'COMPONENT' leads into B's", and "lstat PATH: too many levels of
// symbolic links" after 40 links. The walk only looks; it changes nothing.
errors::Result<Governed> Govern(const std::string& path, bool follow_last);

// open(2) of `path` with `flags` and `mode` by a launcher that may be root:
// as root on a path an account governs, the open is done as that account
// (see above), and an existing root-owned regular file with a single link
// there is first given to the account (fchown on an O_NOFOLLOW descriptor),
// where /proc/sys/fs/protected_hardlinks reads 1 (elsewhere the account
// could have linked a file of root's that it may not write).
// Not as root, or on root's path, it is the plain open. Returns the
// descriptor, which the caller owns, or "open PATH: reason" carrying the
// errno, the walk's failure, or "cannot act as the owner of 'PATH':
// operation not permitted". `governor`, when given, receives the governing
// account as root (it is left alone when the launcher is not root, and
// when the walk fails).
errors::Result<int> OpenGoverned(const std::string& path, int flags, mode_t mode,
                                 Account* governor = nullptr);

// mkdir(2) of `path` as `account`, the governor of `path` by a walk that
// gave `resolved` as its resolved form. Failure: "mkdir PATH: reason"
// carrying the errno, or the "cannot act as the owner" error.
errors::Error MkdirAs(const Account& account, const std::string& path, const std::string& resolved,
                      mode_t mode);

// The missing directories below `governed.existing` down to
// `governed.resolved`, made one by one with `mode` (umask applies) as the
// account that governs them. One found to exist already as a directory is
// passed; the first other failure is MkdirAs's, and what was made before it
// stays.
errors::Error MkdirAllGoverned(const Governed& governed, mode_t mode);

// unlink(2) of `path` ("remove PATH: reason") and symlink(2) of `target` at
// `link` ("symlink TARGET LINK: reason") as `account`; `resolved` is the
// walk's resolved form of the name removed or created. Either may also
// fail with the "cannot act as the owner" error.
errors::Error RemoveAs(const Account& account, const std::string& path,
                       const std::string& resolved);
errors::Error SymlinkAs(const Account& account, const std::string& target,
                        const std::string& link, const std::string& resolved);

// What root reads must be root's alone, as sshd's StrictModes asks of
// the files it trusts: an account that could write a configuration file,
// or a directory or link on the way to it, could steer root (a data
// directory in root's tree, a Java agent run as root, a line of
// /etc/shadow quoted in an error).
//
// Where a file that root reads lies: the walk of Govern over `path`, links
// followed, with "/", every directory and every link on the way judged by
// JudgeRootOnly, and the file itself too. A descriptor link of /proc
// (/dev/fd/N, /proc/self/fd/N) names an open descriptor rather than a
// path: it is judged by its owner and ends the walk, and what it opens is
// the caller's to judge, by fstat of what it opened.
struct RootOnlyPath {
  // The path with every link followed replaced by what it names, down to
  // the file (or to the descriptor link): the open goes there, without
  // following a last link, so that it reaches what was judged.
  std::string resolved;
  bool descriptor_link = false;
};
// Fails with the first violation, or with "open PATH: reason" (carrying
// the errno, ENOENT for a missing file) when the file cannot be reached:
// one that does not exist is missing, wherever it would lie; too many
// links also read as the open's "open PATH: too many levels of symbolic
// links", and a link that cannot be read is "readlink LINK: reason". Only
// looks.
errors::Result<RootOnlyPath> WalkRootOnly(const std::string& path);

// The verdict on one component of the file `path` with the given owner,
// group and st_mode: it must belong to root ("unsafe configuration
// 'PATH': 'COMPONENT' belongs to NAME"), and nobody else may write it
// ("... 'COMPONENT' may be written by its group or others"). A link's mode
// means nothing. A directory that others may write counts as root's when
// it has the sticky bit (only an entry's owner may replace it, and the
// next component is judged like every other); one that only its group may
// write, when that group is gid 0 and it carries no access ACL
// (system.posix_acl_access, whose mask the group bits would show).
errors::Error JudgeRootOnly(const std::string& path, const std::string& component, uid_t uid,
                            gid_t gid, mode_t mode);

// The "cannot act as the owner of 'PATH': operation not permitted" error
// (errno EPERM).
errors::Error CannotActAsOwner(const std::string& path);

}  // namespace launcher::directory

#endif  // LAUNCHER_DIRECTORY_GOVERNED_H_
