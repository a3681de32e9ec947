#include "directory/governed.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Gives the root-owned single-link regular file at `resolved` to `account`,
// and returns it opened with `flags`; -1 when there is no such file there.
int Heal(const Account& account, const std::string& path, const std::string& resolved,
         int flags) {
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

}  // namespace

Error CannotActAsOwner(const std::string& path) {
  return Error::Wrap("cannot act as the owner of '" + path + "'", Error::FromErrno(EPERM));
}

Result<Governed> Govern(const std::string& path, bool follow_last) {
  const std::string absolute = absFile(path);
  Judge judge(path);
  std::deque<std::string> todo = Components(absolute);
  std::string current = "/";
  struct stat st;
  if (lstat("/", &st) != 0) return Error::Path("lstat", "/", errno);
  if (Error err = judge.Enter("/", st)) return err;
  // Whether `st` is what lstat said of `current`.
  bool known = true;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // Going up enters the parent as much as going down enters a child.
      const std::string up = Dir(current);
      if (lstat(up.c_str(), &st) != 0) return Error::Path("lstat", up, errno);
      if (Error err = judge.Enter(up, st)) return err;
      current = up;
      known = true;
      continue;
    }
    const std::string next = Child(current, name);
    if (lstat(next.c_str(), &st) != 0) {
      // Missing, or not reachable: what the launcher creates from here on
      // belongs to the account that governs so far, and the open itself
      // reports anything else.
      todo.push_front(std::move(name));
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (todo.empty() && !follow_last) {
        current = next;
        known = true;
        break;
      }
      known = false;
      if (Error err = judge.Enter(next, st)) return err;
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
        if (Error err = judge.Enter("/", st)) return err;
        known = true;
      }
      continue;
    }
    current = next;
    known = true;
    if (!S_ISDIR(st.st_mode)) break;
    if (Error err = judge.Enter(next, st)) return err;
  }
  Governed governed;
  governed.account = judge.account();
  governed.existing = current;
  governed.resolved = current;
  governed.existing_known = known;
  if (known) governed.existing_stat = st;
  for (const std::string& name : todo) governed.resolved = Child(governed.resolved, name);
  return governed;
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
  // owner. Whether it is such a file the walk has just seen, when it
  // reached it.
  struct stat st;
  const bool whole = governed.value.existing == resolved;
  if (whole && governed.value.existing_known) {
    st = governed.value.existing_stat;
  } else if (!whole || lstat(resolved.c_str(), &st) != 0) {
    st.st_mode = 0;
  }
  if (S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) {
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
