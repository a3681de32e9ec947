/*
 * Finds accounts in /etc/passwd and lends the process an account's file-system ids for the life of
 * an ActingAs object. The constructor changes groups, then gid, then uid, and sets a flag at each
 * step; restore() undoes only the flagged steps, in reverse order. It serves both a partial switch
 * and the destructor, and ends the process when an old id does not come back.
 */
#include "directory/account.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "console.h"
#include "errors/error.h"
#include "fd/fd.h"
#include "text/strings.h"

namespace launcher::directory {

using errors::Error;
using errors::Result;

namespace {

struct PasswdEntry {
  std::string name;
  gid_t gid = 0;
};

// The first usable entry for the uid wins. A malformed line is skipped rather than failing the
// lookup, so a later line may still match.
std::optional<PasswdEntry> LookUpPasswd(uid_t uid) {
  const Result<std::string> text = fd::ReadFile("/etc/passwd");
  if (text.err) return std::nullopt;
  std::string_view rest(text.value);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // A last line without a newline has eol at npos: substr took all of it, and this empties the
    // rest so the loop ends.
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    // name:password:uid:gid:...
    std::string_view fields[4];
    size_t n = 0;
    while (n < 4) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      fields[n++] = line.substr(0, colon);
      line.remove_prefix(colon + 1);
    }
    // A field counts only when a colon follows it, so "a:x:5:5" yields three fields and is
    // skipped, while "a:x:5:5:" yields four.
    if (n < 4 || fields[0].empty()) continue;
    uid_t entry_uid = 0;
    gid_t entry_gid = 0;
    if (!text::ParseDecimal(fields[2], &entry_uid) || entry_uid != uid) continue;
    if (!text::ParseDecimal(fields[3], &entry_gid)) continue;
    return PasswdEntry{std::string(fields[0]), entry_gid};
  }
  return std::nullopt;
}

// The id that asks setfsuid and setfsgid for the one in force.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

}  // namespace

bool RunsAsRoot() { return geteuid() == 0; }

std::string UserName(uid_t uid) {
  std::optional<PasswdEntry> entry = LookUpPasswd(uid);
  if (entry) return entry->name;
  return "uid " + std::to_string(uid);
}

std::optional<gid_t> PrimaryGroup(uid_t uid) {
  std::optional<PasswdEntry> entry = LookUpPasswd(uid);
  if (entry) return entry->gid;
  return std::nullopt;
}

IdCalls SystemIdCalls() { return IdCalls{::setfsuid, ::setfsgid, ::setgroups}; }

ActingAs::ActingAs(const Account& account, const IdCalls& calls)
    : calls_(calls), uid_(account.uid) {
  // No flag is set on this path, so the destructor has nothing to undo and took() stays false.
  if (account.IsRoot()) return;
  const int n = getgroups(0, nullptr);
  if (n < 0) return;
  groups_.resize(static_cast<size_t>(n));
  // The saved list must be complete before anything changes, because restore() can only put back
  // what is in groups_.
  if (n > 0 && getgroups(n, groups_.data()) != n) return;
  if (calls_.setgroups(0, nullptr) != 0) return;
  groups_set_ = true;
  // setfsuid and setfsgid report only the id in force before the call; a
  // second call reports whether the first took.
  old_fsgid_ = static_cast<gid_t>(calls_.setfsgid(account.gid));
  // Set before the check, so that even a switch that did not take has its old gid put back and
  // confirmed.
  gid_set_ = true;
  // With gid 8 in force and 54322 wanted, this second call returns 54322 if the first took and 8
  // if it did not.
  if (static_cast<gid_t>(calls_.setfsgid(account.gid)) != account.gid) {
    restore();
    return;
  }
  old_fsuid_ = static_cast<uid_t>(calls_.setfsuid(account.uid));
  uid_set_ = true;
  if (static_cast<uid_t>(calls_.setfsuid(account.uid)) != account.uid) {
    restore();
    return;
  }
  took_ = true;
}

ActingAs::~ActingAs() { restore(); }

void ActingAs::restore() {
  // The caller reads errno of its own call after this.
  const int saved = errno;
  // Holds the first failure; the steps after it are skipped, as the process is about to end.
  Error failed;
  if (uid_set_) {
    calls_.setfsuid(old_fsuid_);
    const uid_t now = static_cast<uid_t>(calls_.setfsuid(kNoUid));
    if (now != old_fsuid_) {
      failed = Error::New("setfsuid: uid " + std::to_string(now) + " in force, " +
                          std::to_string(old_fsuid_) + " expected");
    }
  }
  if (!failed && gid_set_) {
    calls_.setfsgid(old_fsgid_);
    const gid_t now = static_cast<gid_t>(calls_.setfsgid(kNoGid));
    if (now != old_fsgid_) {
      failed = Error::New("setfsgid: gid " + std::to_string(now) + " in force, " +
                          std::to_string(old_fsgid_) + " expected");
    }
  }
  if (!failed && groups_set_ && calls_.setgroups(groups_.size(), groups_.data()) != 0) {
    failed = Error::Wrap("setgroups", Error::FromErrno(errno));
  }
  if (failed) {
    // Whatever came next would be done with the account's rights and
    // leave the account's files behind: nothing may go on.
    exitError(1, Error::Wrap("failed to restore the launcher's file-system ids after acting as " +
                                 UserName(uid_),
                             failed));
  }
  // Clearing the flags makes a second restore() a no-op, which the destructor relies on after a
  // failed switch.
  uid_set_ = gid_set_ = groups_set_ = false;
  took_ = false;
  errno = saved;
}

}  // namespace launcher::directory
