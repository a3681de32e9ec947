"""Faults that once fooled the launcher's judgement of the recorded process,
through the built binary: a number handed on between stop's lookup and its
signal, another procfs view's boot id, a thread id in the pid file, a lookup
that fails, and a pid-file path replaced while a launcher waits for its
lock.

The window between two steps is made certain with gdb and ns_last_pid in a
new pid namespace (unshare -pf), where this module runs itself again as the
namespace's first process, as test_identity does."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from e2e_support import GATE_SECONDS, RecordingTestCase, gate, lock_waiters, reap as reap_daemon, \
    read_text, sanitizer_build, setUpModule, tracer, wait_for, write
from test_identity import launch, reap, reap_session, started_pid, user_xattrs_supported, \
    wait_recorded, TIMEOUT

ATTR = "user.launcher.identity"


def in_namespace_window(launcher, env, cwd, scratch, pid_file, gdb, syscall):
    """Starts a server, then runs `stop` under gdb, stopped at its first
    `syscall`; meanwhile the server ends and its number goes to a new
    process. Reports what stop said and whether the newcomer lives."""
    out = {}
    record = os.path.join(scratch, "server")
    server = started_pid(launch(launcher, "start", env=env, cwd=cwd, record=record))
    wait_recorded(record)
    stopped, go_on = os.path.join(scratch, "stopped"), os.path.join(scratch, "go-on")
    os.mkfifo(stopped)
    os.mkfifo(go_on)
    # echo and read are built into the shell, so nothing forks in the
    # namespace while the number is handed on.
    stop = subprocess.Popen(
        [gdb, "-q", "-nx", "-batch", "-ex", "catch syscall " + syscall, "-ex", "run",
         "-ex", "shell echo stopped >%s; read line <%s" % (stopped, go_on),
         "-ex", "delete", "-ex", "continue", "--args", launcher, "stop"],
        env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    other = None
    try:
        with open(stopped) as f:
            f.read()
        os.kill(server, 9)
        reap(server)
        reap_session(server)
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(server - 1))
        other = subprocess.Popen(["sleep", "120"])
        out["handed_on"] = other.pid == server
        with open(go_on, "w") as f:
            f.write("go\n")
        stdout, stderr = stop.communicate(timeout=TIMEOUT)
        out["stop"] = [line for line in stdout.splitlines() if line.startswith("INFO:")]
        out["stderr"] = stderr[-2000:]
        out["other_alive"] = other.poll() is None
        out["server"] = server
    finally:
        stop.kill()
        if other:
            other.kill()
            other.wait()
    return out


SCENARIOS = {"window": in_namespace_window}


class LookupTest(RecordingTestCase):

    def launcher(self, *args, prefix=(), env=None):
        r = subprocess.run(list(prefix) + [self.inst.bin] + list(args),
                           env=env or dict(self.inst.env(), FAKE_JAVA_RECORD=self.record),
                           cwd=self.inst.tmp, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=TIMEOUT)
        return [r.returncode, r.stdout, r.stderr]

    def start(self, prefix=()):
        r = self.launcher("start", prefix=prefix)
        pid = started_pid(r)
        reap_daemon(pid)
        self.inst.pids.append(pid)
        self.assertEqual(wait_recorded(self.record), pid)
        return pid

    def require_root(self, why):
        if os.geteuid() != 0:
            self.skipTest(why + " needs root")

    def test_a_number_handed_on_during_stop_is_never_signalled(self):
        self.require_root("a new pid namespace and ns_last_pid")
        gdb = tracer("gdb")
        if not gdb:
            self.skipTest("gdb is not installed, or the launcher is a sanitizer build")
        probe = subprocess.run(["unshare", "-pf", "--mount-proc", "--kill-child", "true"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("unshare -pf --mount-proc fails here: %s" % probe.stderr.strip())
        # Before the lookup's pidfd is open, the number names the newcomer,
        # whose start time gives it away; after it, the pidfd names the
        # ended server, and the signal goes nowhere.
        cases = [("pidfd_open", None), ("pidfd_send_signal", "INFO: Stopped %d")]
        for syscall, said in cases:
            with self.subTest(syscall):
                scratch = tempfile.mkdtemp(dir=self.inst.tmp)
                params = dict(launcher=self.inst.bin, env=self.inst.env(), cwd=self.inst.tmp,
                              scratch=scratch, pid_file=self.pid_file, gdb=gdb,
                              syscall=syscall)
                r = subprocess.run(["unshare", "-pf", "--mount-proc", "--kill-child",
                                    sys.executable, os.path.abspath(__file__),
                                    "--in-namespace", "window", json.dumps(params)],
                                   capture_output=True, text=True, timeout=2 * TIMEOUT)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                out = json.loads(r.stdout.splitlines()[-1])
                if not out["handed_on"]:
                    self.skipTest("the namespace gave the number to another process")
                expected = [said % out["server"]] if said else ["INFO: Not running"]
                self.assertEqual(out["stop"], expected, out["stderr"])
                self.assertTrue(out["other_alive"], "stop signalled the newcomer")

    def test_another_views_boot_id_is_the_same_boot(self):
        self.require_root("a private mount namespace")
        if not user_xattrs_supported(self.inst.tmp):
            self.skipTest("the file system of %s has no user extended attributes" % self.inst.tmp)
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("unshare -m fails here: %s" % probe.stderr.strip())
        # As a container manager does: a boot id of its own, on a file that
        # is not procfs, mounted over the kernel's.
        fake = os.path.join(self.inst.tmp, "boot_id")
        write(fake, "6d5f6c3e-0000-4000-8000-0123456789ab\n")
        inside = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                  'mount --bind "$0" /proc/sys/kernel/random/boot_id && exec "$@"', fake]
        for name, starter, asker in [("recorded inside, asked outside", inside, ()),
                                     ("recorded outside, asked inside", (), inside)]:
            with self.subTest(name):
                pid = self.start(prefix=starter)
                kind = os.getxattr(self.pid_file, ATTR).decode().split(" ")[-1]
                self.assertEqual(kind, "other\n" if starter else "procfs\n")
                self.assertEqual(self.launcher("status", prefix=asker),
                                 [0, "INFO: Running as %d\n" % pid, ""])
                self.assertEqual(self.launcher("start", prefix=asker),
                                 [1, "", "ERROR: already running as %d\n" % pid])
                self.assertEqual(self.launcher("stop", prefix=asker),
                                 [0, "INFO: Stopped %d\n" % pid, ""])
                os.unlink(os.path.join(self.record, "pid"))

    def test_a_thread_id_is_not_the_server(self):
        proc = subprocess.Popen(
            [sys.executable, "-c", "import threading, time\n"
             "t = threading.Thread(target=time.sleep, args=(120,), daemon=True)\n"
             "t.start()\nprint(t.native_id, flush=True)\ntime.sleep(120)\n"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        tid = int(proc.stdout.readline())
        self.assertNotEqual(tid, proc.pid)
        write(self.pid_file, "%d\n" % tid)
        self.assertEqual(self.launcher("status"), [3, "INFO: Not running\n", ""])
        self.assertEqual(self.launcher("stop"), [0, "INFO: Not running\n", ""])
        self.assertEqual(self.launcher("kill"), [1, "", "ERROR: Not running\n"])
        self.assertIsNone(proc.poll())
        self.assertEqual(read_text(self.pid_file), "%d\n" % tid)

    def test_a_lookup_that_fails_is_an_error_not_nothing_running(self):
        if not shutil.which("prlimit"):
            self.skipTest("prlimit is not installed")
        if sanitizer_build():
            self.skipTest("the sanitizer runtime needs descriptors of its own")
        pid = self.start()
        lock_failed = ("ERROR: failed to acquire read lock on the pid file '%s': open %s: "
                       "too many open files\n" % (self.pid_file, self.pid_file))
        # The fewest descriptors with which the pid file opens but its lock
        # does not: the configuration files are read and closed before.
        limit = next((n for n in range(4, 12)
                      if self.launcher("status", prefix=["prlimit", "--nofile=%d" % n])[2]
                      == lock_failed), None)
        self.assertIsNotNone(limit, "no descriptor limit made the lock's open fail")
        for word in ("status", "stop", "kill", "start", "restart", "run"):
            with self.subTest(word):
                status, out, err = self.launcher(word, prefix=["prlimit", "--nofile=%d" % limit])
                # restart checks more before it stops anything (the Java
                # command, main.args), and may meet the limit there first.
                self.assertEqual([status, out], [1, ""])
                if word == "restart":
                    self.assertRegex(err, r"\AERROR: .*: too many open files\n\Z")
                else:
                    self.assertEqual(err, lock_failed)
                self.assertTrue(os.path.exists("/proc/%d" % pid))
                self.assertEqual(read_text(self.pid_file), "%d\n" % pid)
        self.assertEqual(self.launcher("stop"), [0, "INFO: Stopped %d\n" % pid, ""])

    def test_a_pid_file_removed_as_the_server_ends_is_not_made_again(self):
        """A service manager removes its PIDFile= once the service has
        ended, and some servers remove their own: stop has still stopped
        the server, and there is nothing left to clear."""
        server = subprocess.Popen(
            [sys.executable, "-c", "import os, signal, sys, time\n"
             "def end(*_):\n    os.unlink(sys.argv[1])\n    os._exit(143)\n"
             "signal.signal(signal.SIGTERM, end)\nprint('ready', flush=True)\n"
             "time.sleep(120)\n", self.pid_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=server.wait, daemon=True).start()
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.kill)
        self.assertEqual(server.stdout.readline(), "ready\n")
        write(self.pid_file, "%d\n" % server.pid)
        self.assertEqual(self.launcher("stop"), [0, "INFO: Stopped %d\n" % server.pid, ""])
        self.assertFalse(os.path.lexists(self.pid_file))

    def test_path_replaced_while_waiting_for_the_write_lock(self):
        for word in ("run", "start"):
            with self.subTest(word):
                write(self.pid_file, "")
                with gate(self.pid_file, exclusive=False):
                    waiter = subprocess.Popen(
                        [self.inst.bin, word],
                        env=dict(self.inst.env(), FAKE_JAVA_RECORD=self.record),
                        cwd=self.inst.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
                    self.addCleanup(waiter.kill)
                    self.assertTrue(wait_for(lambda: lock_waiters(self.pid_file) >= 1,
                                             timeout=GATE_SECONDS),
                                    "%s never waited for the write lock" % word)
                    replacement = self.pid_file + ".new"
                    write(replacement, "")
                    os.rename(replacement, self.pid_file)
                out, err = waiter.communicate(timeout=TIMEOUT)
                self.assertEqual(
                    [waiter.returncode, out, err],
                    [1, "", "ERROR: the pid file '%s' was replaced while in use\n"
                     % self.pid_file])
                self.assertEqual(read_text(self.pid_file), "")
                self.assertFalse(os.path.exists(os.path.join(self.record, "pid")), "java ran")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--in-namespace"]:
        print(json.dumps(SCENARIOS[sys.argv[2]](**json.loads(sys.argv[3]))))
    else:
        unittest.main()
