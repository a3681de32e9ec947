#include "directory/governed.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>

#include "directory/path.h"
#include "fd/fd.h"

namespace launcher::directory {

using errors::Error;
using errors::Result;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::deque<std::string> Components(std::string_view path) {
  std::deque<std::string> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (!part.empty() && part != ".") out.emplace_back(part);
  }
  return out;
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The judgement of one walk: the account entered first, and the component
// judged last.
class Judge {
 public:
  explicit Judge(const std::string& path) : path_(path) {}

  Error Enter(const std::string& component, const struct stat& st) {
    if (!entered_) {
      if (st.st_uid != 0) {
        entered_ = true;
        account_.uid = st.st_uid;
        // Without a passwd entry, the group of the component that the
        // account governs from is the best guess of its own.
        account_.gid = PrimaryGroup(st.st_uid).value_or(st.st_gid);
      }
    } else if (st.st_uid != account_.uid) {
      return Error::New("unsafe path '" + path_ + "': " + UserName(account_.uid) + "'s '" + last_ +
                        "' leads into " + UserName(st.st_uid) + "'s");
    }
    last_ = component;
    return {};
  }

  const Account& account() const { return account_; }

 private:
  const std::string& path_;
  bool entered_ = false;
  Account account_;
  std::string last_ = "/";
};

// The parent directory of `resolved`, opened without following a link as
// its last component, only when it belongs to `account`: the place where
// entries are made and given to the account by descriptor.
Result<int> OpenOwnedParent(const Account& account, const std::string& path,
                            const std::string& resolved) {
  const std::string parent = Dir(resolved);
  const int fd = fd::Open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Result<int>(-1, Error::Path("open", parent, errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != account.uid) {
    close(fd);
    return Result<int>(-1, CannotActAsOwner(path));
  }
  return fd;
}

// Whether the kernel lets a user link only files it owns or may read and
// write (fs.protected_hardlinks). Elsewhere any account may link a file of
// root's that it cannot write into its own directory, and a single link
// there proves nothing: the file's other name may have gone since.
bool HardLinksProtected() {
  const Result<std::string> text = fd::ReadFile("/proc/sys/fs/protected_hardlinks", 16);
  return !text.err && (text.value == "1\n" || text.value == "1");
}

// Gives the root-owned single-link regular file at `resolved` to `account`,
// and returns it opened with `flags`; -1 when there is no such file there,
// or where hard links are not protected.
int Heal(const Account& account, const std::string& path, const std::string& resolved,
         int flags) {
  if (!HardLinksProtected()) return -1;
  Result<int> dir = OpenOwnedParent(account, path, resolved);
  if (dir.err) return -1;
  const int fd = fd::OpenAt(dir.value, Base(resolved).c_str(),
                            (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC);
  close(dir.value);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
      fchown(fd, account.uid, account.gid) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The open without the id switch: an existing entry of the account's is
// opened on the parent's descriptor without following a link; a missing
// one is created exclusively there and given to the account.
Result<int> OpenByDescriptor(const Account& account, const std::string& path,
                             const std::string& resolved, int flags, mode_t mode) {
  Result<int> dir = OpenOwnedParent(account, path, resolved);
  if (dir.err) return dir;
  const std::string name = Base(resolved);
  const int base_flags = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC;
  Result<int> out(-1, CannotActAsOwner(path));
  // A name that comes and goes between the two opens is tried again, a
  // few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = fd::OpenAt(dir.value, name.c_str(), base_flags);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_uid == account.uid) {
        out = Result<int>(fd);
      } else {
        close(fd);
      }
      break;
    }
    if (errno != ENOENT || (flags & O_CREAT) == 0) {
      out = Result<int>(-1, Error::Path("open", path, errno));
      break;
    }
    fd = fd::OpenAt(dir.value, name.c_str(), base_flags | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      out = Result<int>(-1, Error::Path("open", path, errno));
      break;
    }
    if (fchown(fd, account.uid, account.gid) != 0) {
      unlinkat(dir.value, name.c_str(), 0);
      close(fd);
      break;
    }
    out = Result<int>(fd);
    break;
  }
  close(dir.value);
  return out;
}

// Where a walk ended: the deepest component that exists, the path with
// what is missing below it added, and why the lookup stopped short of the
// last component (0 when it reached it).
struct WalkEnd {
  std::string existing;
  std::string resolved;
  int lookup_errno = 0;
  // The last component is a descriptor link of /proc (see WalkRootOnly).
  bool descriptor_link = false;
};

// A link of /proc/PID/fd (or of a task's fd directory): it names an open
// descriptor, which the kernel follows whatever the link's text says.
bool IsDescriptorLink(const std::string& dir) {
  if (Base(dir) != "fd") return false;
  struct statfs fs;
  return statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// How a walk goes.
struct WalkRules {
  // A link as the last component is followed.
  bool follow_last = true;
  // A descriptor link of /proc ends the walk as the last component.
  bool descriptor_links = false;
  // The last component is judged whatever it is, not only as a directory
  // or a link.
  bool judge_last = false;
};

// Walks `path` (made absolute) from "/" one component at a time, following
// links as a lookup would, and hands "/", every directory entered (".."
// included) and every link followed to `enter`, whose failure ends the
// walk. Fails with "lstat PATH: too many levels of symbolic links" after
// kMaxLinks links, or when "/" or a link cannot be read.
template <typename Enter>
Result<WalkEnd> Walk(const std::string& path, const WalkRules& rules, Enter&& enter) {
  const std::string absolute = absFile(path);
  std::deque<std::string> todo = Components(absolute);
  std::string current = "/";
  WalkEnd end;
  struct stat st;
  if (lstat("/", &st) != 0) return Error::Path("lstat", "/", errno);
  if (Error err = enter("/", st)) return err;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // Going up enters the parent as much as going down enters a child.
      const std::string up = Dir(current);
      if (lstat(up.c_str(), &st) != 0) return Error::Path("lstat", up, errno);
      if (Error err = enter(up, st)) return err;
      current = up;
      continue;
    }
    const std::string next = Child(current, name);
    if (lstat(next.c_str(), &st) != 0) {
      // Missing, or not reachable: what is created from here on belongs
      // to whoever governs so far, and an open reports anything else.
      end.lookup_errno = errno;
      todo.push_front(std::move(name));
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (todo.empty() && !rules.follow_last) {
        current = next;
        break;
      }
      if (Error err = enter(next, st)) return err;
      if (rules.descriptor_links && IsDescriptorLink(current)) {
        current = next;
        end.descriptor_link = true;
        // What such a link names cannot be looked up by name below it.
        if (!todo.empty()) end.lookup_errno = ENOTDIR;
        break;
      }
      if (++links > kMaxLinks) return Error::Path("lstat", path, ELOOP);
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      for (;;) {
        const ssize_t n = readlink(next.c_str(), target.data(), target.size());
        if (n < 0) return Error::Path("readlink", next, errno);
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      std::deque<std::string> parts = Components(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (!target.empty() && target[0] == '/') {
        current = "/";
        if (lstat("/", &st) != 0) return Error::Path("lstat", "/", errno);
        if (Error err = enter("/", st)) return err;
      }
      continue;
    }
    current = next;
    if (!S_ISDIR(st.st_mode)) {
      if (!todo.empty()) {
        end.lookup_errno = ENOTDIR;
      } else if (rules.judge_last) {
        if (Error err = enter(next, st)) return err;
      }
      break;
    }
    if (Error err = enter(next, st)) return err;
  }
  end.existing = current;
  end.resolved = current;
  for (const std::string& name : todo) end.resolved = Child(end.resolved, name);
  return end;
}

// Whether the directory `path` carries an access ACL. One that cannot be
// read counts as one: it may grant anything.
bool HasAccessAcl(const std::string& path) {
  if (lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

}  // namespace

Error CannotActAsOwner(const std::string& path) {
  return Error::Wrap("cannot act as the owner of '" + path + "'", Error::FromErrno(EPERM));
}

Result<Governed> Govern(const std::string& path, bool follow_last) {
  Judge judge(path);
  WalkRules rules;
  rules.follow_last = follow_last;
  Result<WalkEnd> end = Walk(path, rules, [&](const std::string& component, const struct stat& st) {
    return judge.Enter(component, st);
  });
  if (end.err) return end.err;
  Governed governed;
  governed.account = judge.account();
  governed.existing = std::move(end.value.existing);
  governed.resolved = std::move(end.value.resolved);
  return governed;
}

Error JudgeRootOnly(const std::string& path, const std::string& component, uid_t uid, gid_t gid,
                    mode_t mode) {
  if (uid != 0) {
    return Error::New("unsafe configuration '" + path + "': '" + component + "' belongs to " +
                      UserName(uid));
  }
  if (S_ISLNK(mode) || (mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  if (S_ISDIR(mode)) {
    // No one but its owner may rename or remove an entry of a sticky
    // directory, and the next component must be root's like every other.
    if ((mode & S_ISVTX) != 0) return {};
    // Group 0 is root's own; an access ACL would show its mask in the
    // group bits, and may grant writing to anyone.
    if ((mode & S_IWOTH) == 0 && gid == 0 && !HasAccessAcl(component)) return {};
  }
  return Error::New("unsafe configuration '" + path + "': '" + component +
                    "' may be written by its group or others");
}

Result<RootOnlyPath> WalkRootOnly(const std::string& path) {
  // The first violation is kept while the walk goes on: only a file that
  // exists can be refused for where it lies, and one that does not is
  // simply missing.
  Error violation;
  WalkRules rules;
  rules.descriptor_links = true;
  rules.judge_last = true;
  Result<WalkEnd> end = Walk(path, rules, [&](const std::string& component, const struct stat& st) {
    if (violation.ok()) {
      violation = JudgeRootOnly(path, component, st.st_uid, st.st_gid, st.st_mode);
    }
    return Error();
  });
  // A walk that the account's links sent astray (a loop) tells less than
  // the account's link itself.
  if (end.err) {
    if (violation) return violation;
    // As the open itself would have said.
    if (end.err.Errno() == ELOOP) return Error::Path("open", path, ELOOP);
    return end.err;
  }
  if (end.value.lookup_errno != 0) return Error::Path("open", path, end.value.lookup_errno);
  if (violation) return violation;
  RootOnlyPath out;
  out.resolved = std::move(end.value.resolved);
  out.descriptor_link = end.value.descriptor_link;
  return out;
}

Result<int> OpenGoverned(const std::string& path, int flags, mode_t mode, Account* governor) {
  if (!RunsAsRoot()) {
    const int fd = fd::Open(path.c_str(), flags, mode);
    if (fd < 0) return Result<int>(-1, Error::Path("open", path, errno));
    return fd;
  }
  Result<Governed> governed = Govern(path, (flags & O_NOFOLLOW) == 0);
  if (governed.err) return Result<int>(-1, governed.err);
  const Account& account = governed.value.account;
  if (governor != nullptr) *governor = account;
  if (account.IsRoot()) {
    const int fd = fd::Open(path.c_str(), flags, mode);
    if (fd < 0) return Result<int>(-1, Error::Path("open", path, errno));
    return fd;
  }
  const std::string& resolved = governed.value.resolved;
  // What an earlier root launcher left there, such as a pid file made by
  // a status, becomes the account's; nothing else that exists changes
  // owner.
  struct stat st;
  if (lstat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
      st.st_nlink == 1) {
    const int fd = Heal(account, path, resolved, flags);
    if (fd >= 0) return fd;
  }
  int fd = -1;
  int code = 0;
  {
    ActingAs as(account);
    if (as.took()) {
      fd = fd::Open(path.c_str(), flags, mode);
      code = errno;
    } else {
      code = -1;
    }
  }
  if (code == -1) return OpenByDescriptor(account, path, resolved, flags, mode);
  if (fd < 0) return Result<int>(-1, Error::Path("open", path, code));
  return fd;
}

Error MkdirAs(const Account& account, const std::string& path, const std::string& resolved,
              mode_t mode) {
  if (!account.IsRoot()) {
    ActingAs as(account);
    if (as.took()) {
      if (mkdir(path.c_str(), mode) != 0) return Error::Path("mkdir", path, errno);
      return {};
    }
  } else {
    if (mkdir(path.c_str(), mode) != 0) return Error::Path("mkdir", path, errno);
    return {};
  }
  Result<int> dir = OpenOwnedParent(account, path, resolved);
  if (dir.err) return dir.err;
  const std::string name = Base(resolved);
  Error err;
  if (mkdirat(dir.value, name.c_str(), mode) != 0) {
    err = Error::Path("mkdir", path, errno);
  } else {
    const int fd =
        fd::OpenAt(dir.value, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 ||
        (st.st_uid != account.uid && fchown(fd, account.uid, account.gid) != 0)) {
      err = CannotActAsOwner(path);
    }
    if (fd >= 0) close(fd);
  }
  close(dir.value);
  return err;
}

Error MkdirAllGoverned(const Governed& governed, mode_t mode) {
  std::string current = governed.existing;
  size_t at = current.size();
  const std::string& resolved = governed.resolved;
  while (at < resolved.size()) {
    while (at < resolved.size() && resolved[at] == '/') ++at;
    if (at >= resolved.size()) break;
    size_t end = resolved.find('/', at);
    if (end == std::string::npos) end = resolved.size();
    current = resolved.substr(0, end);
    at = end;
    Error err = MkdirAs(governed.account, current, current, mode);
    if (err) {
      struct stat st;
      if (err.Errno() == EEXIST && stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        continue;
      }
      return err;
    }
  }
  return {};
}

Error RemoveAs(const Account& account, const std::string& path, const std::string& resolved) {
  if (account.IsRoot()) {
    if (unlink(path.c_str()) != 0) return Error::Path("remove", path, errno);
    return {};
  }
  {
    ActingAs as(account);
    if (as.took()) {
      if (unlink(path.c_str()) != 0) return Error::Path("remove", path, errno);
      return {};
    }
  }
  Result<int> dir = OpenOwnedParent(account, path, resolved);
  if (dir.err) return dir.err;
  Error err;
  if (unlinkat(dir.value, Base(resolved).c_str(), 0) != 0) err = Error::Path("remove", path, errno);
  close(dir.value);
  return err;
}

Error SymlinkAs(const Account& account, const std::string& target, const std::string& link,
                const std::string& resolved) {
  auto plain = [&]() -> Error {
    const int rc = fd::Retry([&] { return symlinkat(target.c_str(), AT_FDCWD, link.c_str()); });
    if (rc != 0) return Error::Link("symlink", target, link, errno);
    return {};
  };
  if (account.IsRoot()) return plain();
  {
    ActingAs as(account);
    if (as.took()) return plain();
  }
  Result<int> dir = OpenOwnedParent(account, link, resolved);
  if (dir.err) return dir.err;
  const std::string name = Base(resolved);
  Error err;
  if (symlinkat(target.c_str(), dir.value, name.c_str()) != 0) {
    err = Error::Link("symlink", target, link, errno);
  } else if (fchownat(dir.value, name.c_str(), account.uid, account.gid, AT_SYMLINK_NOFOLLOW) !=
             0) {
    unlinkat(dir.value, name.c_str(), 0);
    err = CannotActAsOwner(link);
  }
  close(dir.value);
  return err;
}

}  // namespace launcher::directory
