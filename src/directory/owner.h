// Who governs a path that the launcher writes, and acting as that account
// while creating or opening what lies there.
//
// A root launcher beside a service account's data directory must not hand
// the account's files to root, nor let the account steer root's writes
// through links it made. So, as root only, every path the launcher writes
// is walked from "/" one component at a time, following links as the open
// would, with each directory and each link judged by its owner: the first
// account other than root that is entered governs the path, and every later
// component must belong to that same account. What lies on a path that an
// account governs is created and opened with the file-system ids switched
// to that account, so the kernel applies the account's rights wherever a
// link points and what is made belongs to the account. Without the
// capabilities for the switch, creation is done on a descriptor of the
// parent directory and the new entry is given to the account by descriptor.
// Nothing is ever chowned by path.
//
// A path that no account governs is root's, and everything there is done as
// before, without a walk; a launcher that does not run as root never walks.
#ifndef LAUNCHER_DIRECTORY_OWNER_H_
#define LAUNCHER_DIRECTORY_OWNER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace launcher::directory {

// An account by its ids: the uid and its primary group.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  bool IsRoot() const { return uid == 0; }
};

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

// True when the launcher runs as root (effective uid 0), the only case in
// which paths are walked and ids switched.
bool RunsAsRoot();

// The name /etc/passwd gives `uid`, or "uid N" when it has none. The file
// is read directly: a static binary has no name-service modules.
std::string UserName(uid_t uid);

// The primary group /etc/passwd gives `uid`, when it has an entry.
std::optional<gid_t> PrimaryGroup(uid_t uid);

// Walks `path` (made absolute) from "/" as described above. A link as the
// last component is followed only when `follow_last`; an existing last
// component that is neither a directory nor a followed link is not judged
// (what it is decides the open itself). The walk stops at the first
// component that cannot be looked up (a missing one: what is created below
// it belongs to the governing account). Failures: "unsafe path 'PATH':
// A's 'COMPONENT' leads into B's", and "lstat PATH: too many levels of
// symbolic links" after 40 links.
errors::Result<Governed> Govern(const std::string& path, bool follow_last);

// Switches the file-system ids of this (single-threaded) process to
// `account` and empties its supplementary groups, for the life of the
// object; the destructor restores all three. A root account switches
// nothing. took() tells whether the switch is fully in force (each id
// confirmed by a second call); when it is not, whatever part took has been
// restored already.
class ActingAs {
 public:
  explicit ActingAs(const Account& account);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

  bool took() const { return took_; }

 private:
  void restore();

  std::vector<gid_t> groups_;
  bool groups_set_ = false;
  bool gid_set_ = false;
  bool uid_set_ = false;
  gid_t old_fsgid_ = 0;
  uid_t old_fsuid_ = 0;
  bool took_ = false;
};

// open(2) of `path` with `flags` and `mode` by a launcher that may be root:
// as root on a path an account governs, the open is done as that account
// (see above), and an existing root-owned regular file with a single link
// there is first given to the account (fchown on an O_NOFOLLOW descriptor).
// Returns the descriptor, or "open PATH: reason" carrying the errno, the
// walk's failure, or "cannot act as the owner of 'PATH': operation not
// permitted".
errors::Result<int> OpenGoverned(const std::string& path, int flags, mode_t mode,
                                 Account* governor = nullptr);

// mkdir(2) of `path` as `account`, the governor of `path` by a walk that
// gave `resolved` as its resolved form. Failure: "mkdir PATH: reason"
// carrying the errno, or the "cannot act as the owner" error.
errors::Error MkdirAs(const Account& account, const std::string& path, const std::string& resolved,
                      mode_t mode);

// unlink(2) of `path` ("remove PATH: reason") and symlink(2) of `target` at
// `link` ("symlink TARGET LINK: reason") as `account`; `resolved` is the
// walk's resolved form of the name removed or created.
errors::Error RemoveAs(const Account& account, const std::string& path,
                       const std::string& resolved);
errors::Error SymlinkAs(const Account& account, const std::string& target,
                        const std::string& link, const std::string& resolved);

// The "cannot act as the owner of 'PATH': operation not permitted" error.
errors::Error CannotActAsOwner(const std::string& path);

}  // namespace launcher::directory

#endif  // LAUNCHER_DIRECTORY_OWNER_H_
