// The launcher's entry point: the start-up rule, then find the
// installation, resolve the options once, open the pid file, run one
// command handler, exit.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "args/options.h"
#include "commands/commands.h"
#include "console.h"
#include "directory/filesystem.h"
#include "directory/install_path.h"
#include "errors/error.h"
#include "lifecycle.h"
#include "process/process.h"
#include "process/report_channel.h"
#include "startup.h"

namespace launcher {

namespace {

using errors::Error;
using errors::Result;

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::Path("readlink", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // An executable replaced on disk while running reads "PATH (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() >= kDeleted.size() &&
      buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

// Opens the pid file into `pid_file`, which the caller keeps until the
// process ends (its lock, if any, goes with the process), and runs the
// handler of `command`.
Error handleCommand(commands::Command command, const args::Options& options,
                    const std::vector<std::string>& argv,
                    std::unique_ptr<process::LockablePidFile>* pid_file) {
  // status only reads: a monitor that may read the pid file but not write
  // it is answered all the same.
  const process::PidFileUse use = command == commands::Command::Status
                                      ? process::PidFileUse::kRead
                                      : process::PidFileUse::kReadWrite;
  Result<std::unique_ptr<process::LockablePidFile>> opened = process::New(options.PidFile, use);
  if (opened.err) return opened.err;
  *pid_file = std::move(opened.value);
  process::LockablePidFile& pidFile = **pid_file;
  // The commands that run Java or start a copy of the launcher get the
  // signal state their children need; the others leave the inherited one.
  if (process::IsDetachedCopy() || commands::StartsJava(command)) {
    if (Error err = PrepareSignalsForChildren()) return err;
  }
  // The detached copy of a start takes its side of start whatever command
  // word it parsed (see startCopy).
  if (process::IsDetachedCopy()) return startCopy(pidFile, options);
  switch (command) {
    case commands::Command::Run:
      return run(pidFile, options);
    case commands::Command::Start:
      return start(pidFile, options, argv);
    case commands::Command::Stop:
      return stop(pidFile, options);
    case commands::Command::Restart:
      return restart(pidFile, options, argv);
    case commands::Command::Kill:
      return kill(pidFile);
    case commands::Command::Status:
      return status(pidFile);
    case commands::Command::Help:
      options.PrintUsage();
      return {};
    case commands::Command::Unknown:
      break;
  }
  return Error::New("unrecognized command");
}

int Main(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) {
    exitError(1, Error::New("no program name in the argument vector"));
  }
  const std::vector<std::string> all_args(argv, argv + argc);

  Result<std::string> executable = ExecutablePath();
  if (executable.err) {
    exitError(1, Error::Wrap("failed to determine the current executable name", executable.err));
  }
  directory::OsFilesystem fs;
  Result<std::string> install = directory::FindInstallPath(fs, executable.value);
  if (install.err) exitError(1, install.err);

  commands::Command command = commands::Command::Unknown;
  args::Options options;
  if (Error err = args::ParseOptions(fs, install.value, all_args[0],
                                     {all_args.begin() + 1, all_args.end()}, &command,
                                     &options)) {
    exitError(1, err);
  }
  std::unique_ptr<process::LockablePidFile> pid_file;
  if (Error err = handleCommand(command, options, all_args, &pid_file)) {
    exitError(1, err);
  }
  return 0;
}

}  // namespace

}  // namespace launcher

int main(int argc, char** argv) {
  // The detached copy of a start hands its final error to its parent.
  if (launcher::process::TakeReportChannel()) {
    launcher::SetFinalErrorSink(launcher::process::SendFinalError);
  }
  launcher::StartUp();
  return launcher::Main(argc, argv);
}
