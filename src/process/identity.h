// Who a pid named when it was recorded, and what /proc says of a process
// now.
//
// A pid alone is weak evidence: a number is handed out again once its
// process is gone, after a reboot or inside another pid namespace. The
// start time since boot tells one holder of a number from the next; the
// boot id tells one boot from another, but only when both sides read it
// from the same kind of source: a container manager may mount a boot id of
// its own over the kernel's, while a sandboxed service's fresh /proc shows
// the kernel's.
#ifndef LAUNCHER_PROCESS_IDENTITY_H_
#define LAUNCHER_PROCESS_IDENTITY_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace launcher::process {

// Where a boot id was read from.
enum class BootIdKind { kUnknown, kProcfs, kOther };

// Kept beside the pid file's content, never in it, as
// "PID BOOT_ID STARTTIME TIMENS KIND\n". Records of earlier launchers have
// no KIND; their boot id is never evidence (kUnknown).
struct Identity {
  int64_t pid = 0;
  std::string boot_id;      // /proc/sys/kernel/random/boot_id
  uint64_t start_time = 0;  // clock ticks since boot, /proc/PID/stat field 22
  std::string time_ns;      // inode of the writer's time namespace, or "-"
  BootIdKind kind = BootIdKind::kUnknown;

  std::string Format() const;
  // nullopt for anything that is not exactly one of the two forms above.
  static std::optional<Identity> Parse(std::string_view text);
};

// Whether this process's /proc is the one of its own pid namespace, so that
// what /proc/PID says is about the process this launcher calls PID:
// readlink("/proc/self") names getpid(). Asked once per process.
bool ProcIsOwn();

// The boot id this process sees, with the kind of its source; an empty id
// when it cannot be read. Read once per process.
const std::string& BootId();
BootIdKind BootIdSource();
// The inode of this process's time namespace ("-" without them), as
// /proc/self/ns/time names it. Start times are shifted in another one.
const std::string& TimeNamespace();

// What /proc/PID/stat says of one process (the fields after the last ')',
// since the command name may hold blanks and parentheses). The error
// carries the system's errno; a file that cannot be parsed gives EINVAL.
struct ProcStat {
  char state = '?';
  pid_t session = 0;  // the session id, field 6
  uint64_t start_time = 0;
};
errors::Result<ProcStat> ReadProcStat(pid_t pid);

// For a process that /proc shows as a zombie (state Z): whether it has
// ended, that is, no thread but its main one is left in /proc/PID/task. A
// process whose main thread alone has exited shows Z too while its other
// threads run on. False when /proc cannot tell.
bool ZombieEnded(pid_t pid);

// The identity of the live process `pid`; nullopt when /proc is not this
// namespace's or cannot tell.
std::optional<Identity> IdentityOf(pid_t pid);

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_IDENTITY_H_
