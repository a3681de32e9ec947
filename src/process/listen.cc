/*
 * Joins two views that /proc gives: the socket tables of the server's network namespace yield the
 * inodes listening on the port, and the descriptor links of the server and its session members
 * show who holds them. AwaitListening repeats this check and spends the time between rounds
 * waiting on the server's exit watch, so an early end cuts the wait short. No result is kept
 * between rounds; each check reads the tables afresh.
 */
#include "process/listen.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "fd/fd.h"
#include "process/session.h"
#include "text/strings.h"

namespace launcher::process {

using errors::Error;
using errors::Result;

namespace {

// How often the server is asked whether it listens.
constexpr int kPollIntervalMs = 100;
// The state column of a listening socket.
constexpr std::string_view kListenState = "0A";

// The text of a /proc file; empty when it cannot be read.
std::string ReadProcFile(const std::string& path) {
  errors::Result<std::string> text = fd::ReadFile(path);
  return text.err ? std::string() : std::move(text.value);
}

// Whether a descriptor of `pid` is one of the sockets named in `targets`
// ("socket:[INODE]").
bool HoldsOneOf(pid_t pid, const std::set<std::string>& targets) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  char buf[64];
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The link text comes without a terminator, so n bounds it. The longest target, "socket:["
    // with 20 digits and "]", has 29 bytes; a link cut at 64 bytes therefore equals none.
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, buf, sizeof(buf));
    if (n > 0 && targets.count(std::string(buf, static_cast<size_t>(n))) != 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

std::vector<uint64_t> ListeningInodes(std::string_view table, int port) {
  std::vector<uint64_t> inodes;
  while (!table.empty()) {
    const size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // The line is consumed before it is judged, so the continues below cannot loop on it; a last
    // line without a line feed takes the whole rest.
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::vector<std::string_view> f = text::Fields(line);
    // The size test comes first because it guards the indexes up to 9.
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':' || f[3] != kListenState) continue;
    // The port is the hexadecimal text after the last colon: "0100007F:1F90" gives 1F90, which is
    // 8080.
    const size_t colon = f[1].rfind(':');
    uint64_t local_port = 0;
    uint64_t inode = 0;
    if (colon == std::string_view::npos || !text::ParseHex(f[1].substr(colon + 1), &local_port) ||
        local_port != static_cast<uint64_t>(port) || !text::ParseDecimal(f[9], &inode) ||
        inode == 0) {
      continue;
    }
    inodes.push_back(inode);
  }
  return inodes;
}

bool Listens(pid_t server, int port) {
  const std::string net = "/proc/" + std::to_string(server) + "/net/";
  // Holds the names in the form of the descriptor links, so the scan compares plain text.
  std::set<std::string> sockets;
  for (const char* table : {"tcp", "tcp6"}) {
    for (uint64_t inode : ListeningInodes(ReadProcFile(net + table), port)) {
      sockets.insert("socket:[" + std::to_string(inode) + "]");
    }
  }
  if (sockets.empty()) return false;
  if (HoldsOneOf(server, sockets)) return true;
  for (pid_t member : SessionMembers(server)) {
    if (HoldsOneOf(member, sockets)) return true;
  }
  return false;
}

Result<ListenOutcome> AwaitListening(const ExitWatch& server, int port, int timeout_ms) {
  const Deadline deadline = Deadline::After(MonotonicNs(), timeout_ms);
  ListenOutcome outcome;
  for (;;) {
    if (Listens(server.pid(), port)) {
      outcome.kind = ListenOutcome::Kind::kListening;
      return outcome;
    }
    const int64_t left_ns = deadline.LeftNs();
    // Tested after the question, so the port is asked about at least once; the outcome still has
    // its default, kTimedOut.
    if (left_ns == 0) return outcome;
    // Rounded up so that a rest below a millisecond still waits: 250000 ns gives 1249999 / 1000000
    // = 1, not 0, which would make the loop spin.
    const int64_t step_ms = std::min<int64_t>(kPollIntervalMs, (left_ns + 999999) / 1000000);
    Result<bool> ended = server.Ended(Deadline::After(MonotonicNs(), static_cast<int>(step_ms)));
    if (ended.err) return Error::Wrap("waiting for the daemon failed", ended.err);
    if (ended.value) break;
  }
  // It has ended, so this returns at once and leaves it a zombie.
  Result<ChildExit> exit = EndOfChild(server.pid());
  if (exit.err) return Error::Wrap("waiting for the daemon failed", exit.err);
  outcome.kind = ListenOutcome::Kind::kEnded;
  outcome.exit = exit.value;
  return outcome;
}

}  // namespace launcher::process
