// Whether a started server listens on its TCP port, judged from its own
// sockets.
//
// /proc/SERVER/net/tcp and tcp6 list the sockets of the server's network
// namespace. A LISTEN entry for the port counts only once its inode is
// found among the descriptors of the server (first) or of a process of the
// session it leads (Jetty's child JVM holds the socket), so another process
// that holds the port never makes the server ready. A socket handed down
// by a service manager counts at once.
#ifndef LAUNCHER_PROCESS_LISTEN_H_
#define LAUNCHER_PROCESS_LISTEN_H_

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "process/exit_watch.h"

namespace launcher::process {

// The inodes of the sockets in LISTEN state on local port `port` in
// `table`, the text of a /proc/net/tcp or tcp6 file; lines that are not
// entries of that form (the heading) are skipped.
std::vector<uint64_t> ListeningInodes(std::string_view table, int port);

// Whether `server`, or a process of the session it leads, holds a socket
// listening on TCP `port` in the server's network namespace. A table or a
// descriptor that cannot be read (a missing tcp6, a process that ends
// meanwhile) counts as holding nothing.
bool Listens(pid_t server, int port);

// How the wait for the port ended.
struct ListenOutcome {
  enum class Kind {
    kListening,  // the server listens
    kEnded,      // the server ended first; how, in `exit`
    kTimedOut,   // the time ran out first
  };
  Kind kind = Kind::kTimedOut;
  ChildExit exit;
};

// Asks Listens every 100 milliseconds, for at most `timeout_ms` measured
// on CLOCK_MONOTONIC from now, whether `server` listens on `port`; between
// the questions it watches the server's end. `server` is a watch of a child
// of this process, which is left unreaped. The error is the watch's.
errors::Result<ListenOutcome> AwaitListening(const ExitWatch& server, int port, int timeout_ms);

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_LISTEN_H_
