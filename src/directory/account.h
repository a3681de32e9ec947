// The accounts a root launcher acts for: who an id is, whether the
// launcher runs as root at all, and the switch of this process's
// file-system ids to an account and back.
//
// Nothing else in the launcher changes the file-system ids or the
// supplementary groups: every change goes through ActingAs, whose restore
// is checked, so that no later step can run with an account's ids by
// mistake.
#ifndef LAUNCHER_DIRECTORY_ACCOUNT_H_
#define LAUNCHER_DIRECTORY_ACCOUNT_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace launcher::directory {

// An account by its ids: the uid and its primary group.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  bool IsRoot() const { return uid == 0; }
};

// True when the launcher runs as root: its effective uid is 0, whatever
// its real uid. Only then are paths walked and ids switched, and only then
// does the root policy of the pid file apply.
bool RunsAsRoot();

// The name /etc/passwd gives `uid`, or "uid N" when it has none (or the
// file cannot be read). The file is read directly: a static binary has no
// name-service modules. This is how every message names an account.
std::string UserName(uid_t uid);

// The primary group /etc/passwd gives `uid`; none when it has no entry or
// the file cannot be read.
std::optional<gid_t> PrimaryGroup(uid_t uid);

// The three calls by which ActingAs changes ids, with the kernel's
// meaning: setfsuid and setfsgid return the id in force before the call
// and set no errno (an id of -1 changes nothing, so it asks for the id in
// force); setgroups returns 0, or -1 with errno. Tests replace them to
// make a switch or a restore fail.
struct IdCalls {
  int (*setfsuid)(uid_t uid);
  int (*setfsgid)(gid_t gid);
  int (*setgroups)(size_t size, const gid_t* list);
};

// The C library's calls.
IdCalls SystemIdCalls();

// Switches the file-system ids of this (single-threaded) process to
// `account` and empties its supplementary groups, for the life of the
// object. A root account switches nothing.
//
// took() tells whether the switch is fully in force (each id confirmed by
// a second call); when it is not, whatever part took has been restored
// already, and the caller goes on as itself.
//
// Every restore, in the destructor or after a partial switch, is checked:
// afterwards the file-system uid and gid in force must be the ones the
// launcher had, and setgroups must have succeeded. When not, the process
// prints "failed to restore the launcher's file-system ids after acting as
// NAME: CAUSE" as an ERROR line (a detached copy also through its report
// channel) and ends at once with status 1, where CAUSE is "setgroups:
// REASON", "setfsuid: uid N in force, M expected" or "setfsgid: gid N in
// force, M expected". A caller therefore never continues with the wrong
// ids. errno is left as the caller's last call set it.
class ActingAs {
 public:
  explicit ActingAs(const Account& account, const IdCalls& calls = SystemIdCalls());
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

  bool took() const { return took_; }

 private:
  void restore();

  IdCalls calls_;
  uid_t uid_ = 0;
  std::vector<gid_t> groups_;
  bool groups_set_ = false;
  bool gid_set_ = false;
  bool uid_set_ = false;
  gid_t old_fsgid_ = 0;
  uid_t old_fsuid_ = 0;
  bool took_ = false;
};

}  // namespace launcher::directory

#endif  // LAUNCHER_DIRECTORY_ACCOUNT_H_
