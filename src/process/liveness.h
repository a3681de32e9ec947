// Whether a process still runs, and which process a number names.
//
// A pid alone is weak evidence: signal 0 succeeds on a zombie that nobody
// has reaped yet, and a pid is handed out again once its process is gone,
// after a reboot or inside another pid namespace. These helpers ask the
// kernel more precisely: a pidfd says when a whole thread group has
// exited, and a process's start time since boot tells one holder of a pid
// from the next.
#ifndef LAUNCHER_PROCESS_LIVENESS_H_
#define LAUNCHER_PROCESS_LIVENESS_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::process {

// Who a pid named when it was recorded. Kept beside the pid file's content,
// never in it, as "PID BOOT_ID STARTTIME TIMENS\n".
struct Identity {
  int64_t pid = 0;
  std::string boot_id;      // /proc/sys/kernel/random/boot_id
  uint64_t start_time = 0;  // clock ticks since boot, /proc/PID/stat field 22
  std::string time_ns;      // inode of the writer's time namespace, or "-"

  std::string Format() const;
  // nullopt for anything that is not exactly the format above.
  static std::optional<Identity> Parse(std::string_view text);
};

// The identity of the live process `pid` as seen from this process's pid
// and time namespaces; nullopt when /proc cannot tell.
std::optional<Identity> IdentityOf(pid_t pid);

// The boot id of the running kernel and the inode of this process's time
// namespace ("-" without time namespaces); read once per process.
const std::string& BootId();
const std::string& TimeNamespace();

// Facts about one process from /proc/PID/stat; nullopt when it cannot be
// read or parsed.
struct ProcStat {
  char state = '?';
  unsigned long flags = 0;  // PF_* flags of the main thread
  uint64_t start_time = 0;
};
std::optional<ProcStat> ReadProcStat(pid_t pid);

// What the kernel says about a process's end.
enum class Ended { kYes, kNo, kUnknown };

// Whether the whole thread group of `pid` has exited (a zombie counts as
// exited). Uses a pidfd; only where pidfds are unavailable (ENOSYS, EPERM)
// it falls back to /proc: state Z with no other thread listed. Any other
// failure is kUnknown.
Ended HasEnded(pid_t pid);

// The /proc half of HasEnded, for kernels without pidfds.
Ended HasEndedByProc(pid_t pid);

// pidfd_open(2) and pidfd_send_signal(2) through syscall(2): -1 and errno
// on failure. The descriptor is close-on-exec.
int PidfdOpen(pid_t pid);
int PidfdSendSignal(int pidfd, int signal);
// Whether a pidfd polls readable within `timeout_ms` (0: at once): its
// process has exited. False on a time-out; -1 with errno on failure.
int PidfdExited(int pidfd, int timeout_ms);

}  // namespace launcher::process

#endif  // LAUNCHER_PROCESS_LIVENESS_H_
