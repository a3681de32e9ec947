"""The wait for the pid file's lock, through the built binary: a lock held
for good by something else fails every command after 10 s, naming the
holder; the detached copy of a start waits out its own parent however long
it holds the lock; and the timer of the wait leaves nothing behind for Java.

The waits are real (10 s each), so the commands of one case wait together.
"""

import fcntl
import os
import signal
import subprocess
import threading
import unittest

from e2e_support import (
    RecordingTestCase, gate, read_text, reap, setUpModule, signal_masks, bit, tracer, wait_for)

# A command back within this long has given up waiting (after 10 s).
BACK_WITHIN = 15


class LockWaitTest(RecordingTestCase):
    def setUp(self):
        super().setUp()
        # The pid file exists before the test takes its lock.
        self.assertEqual(self.launcher("status")[0], 3)

    def env(self):
        return self.inst.env(FAKE_JAVA_RECORD=self.record)

    def launcher(self, *args):
        r = self.inst.run(*args, env=self.env())
        return r.returncode, r.stdout, r.stderr

    def hold(self, operation):
        """Takes the pid file's lock on a descriptor of this test; returns it."""
        fd = os.open(self.pid_file, os.O_RDONLY | os.O_CLOEXEC)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, operation)
        return fd

    def popen(self, argv):
        proc = subprocess.Popen(argv, env=self.env(), cwd=self.inst.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        return proc

    def outcomes(self, procs):
        """(status, stdout, stderr) of each, each bounded by BACK_WITHIN."""
        results = []
        for proc in procs:
            try:
                out, err = proc.communicate(timeout=BACK_WITHIN)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                self.fail("%s still waits after %d s" % (proc.args, BACK_WITHIN))
            results.append((proc.returncode, out, err))
        return results

    def assert_java_never_ran(self):
        self.assertEqual(os.listdir(self.record), [])
        self.assertEqual(read_text(self.pid_file), "")

    def test_a_lock_held_for_good_fails_every_command(self):
        self.hold(fcntl.LOCK_EX)
        words = ("status", "stop", "kill", "start", "run", "restart")
        procs = [self.popen([self.inst.bin, word]) for word in words]
        expected = ("ERROR: failed to acquire read lock on the pid file '%s': it is held by "
                    "pid %d (waited 10 s)\n" % (self.pid_file, os.getpid()))
        # In a pid namespace of its own, /proc/locks names no holder the
        # launcher knows.
        in_namespace = None
        if os.geteuid() == 0:
            in_namespace = self.popen(["unshare", "-pf", "--mount-proc", self.inst.bin,
                                       "status"])
        for word, outcome in zip(words, self.outcomes(procs)):
            with self.subTest(word):
                self.assertEqual(outcome, (1, "", expected))
        if in_namespace is not None:
            with self.subTest("in a pid namespace of its own"):
                outcome = self.outcomes([in_namespace])[0]
                if outcome[0] != 1 or "ERROR:" not in outcome[2]:
                    self.skipTest("no pid namespace here: " + outcome[2].strip())
                self.assertEqual(outcome, (1, "", "ERROR: failed to acquire read lock on the "
                                           "pid file '%s': it could not be locked within 10 s\n"
                                           % self.pid_file))
        self.assert_java_never_ran()

    def test_a_shared_lock_held_for_good_fails_the_writers(self):
        self.hold(fcntl.LOCK_SH)
        # Readers share it.
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
        procs = [self.popen([self.inst.bin, word]) for word in ("start", "run")]
        expected = ("ERROR: failed to acquire write lock on the pid file '%s': it is held by "
                    "pid %d (waited 10 s)\n" % (self.pid_file, os.getpid()))
        for outcome in self.outcomes(procs):
            self.assertEqual(outcome, (1, "", expected))
        self.assert_java_never_ran()

    def test_the_copy_waits_out_its_parent(self):
        gdb = tracer("gdb")
        if not gdb:
            self.skipTest("gdb is not installed, or the launcher is a sanitizer build")
        # The parent of a start holds the exclusive lock from before the
        # fork until the copy's pid is on disk; gdb keeps it there for 12 s
        # while the copy waits, which must not give up on its parent.
        r = subprocess.run(
            [gdb, "-q", "-nx", "-batch",
             "-ex", "set breakpoint pending on",
             "-ex", "break launcher::process::lockablePidFile::WritePid",
             "-ex", "run",
             "-ex", "shell sleep 12",
             "-ex", "delete", "-ex", "continue",
             "--args", self.inst.bin, "start"],
            env=self.env(), cwd=self.inst.tmp, stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=120)
        if "lockablePidFile::WritePid (" not in r.stdout:
            self.skipTest("gdb could not run the launcher here: " + r.stderr[-500:])
        started = [line for line in r.stdout.splitlines() if line.startswith("INFO: started as ")]
        self.assertEqual(len(started), 1, r.stdout + r.stderr)
        pid = int(started[0].split()[-1])
        reap(pid)
        self.inst.pids.append(pid)
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.record, "pid"))),
                        read_text(self.inst.path("var/log/launcher.log")))
        self.assertEqual(int(read_text(os.path.join(self.record, "pid"))), pid)
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))

    def test_the_timer_leaves_an_ignored_sigalrm_ignored(self):
        # The caller ignores SIGALRM; the wait catches it for a while and
        # must give it back before Java is executed.
        def ignore_sigalrm():
            signal.signal(signal.SIGALRM, signal.SIG_IGN)
        with gate(self.pid_file) as queued:
            proc = subprocess.Popen([self.inst.bin, "run"], env=self.env(), cwd=self.inst.tmp,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, preexec_fn=ignore_sigalrm,
                                    restore_signals=False)
            self.addCleanup(proc.kill)
            threading.Thread(target=proc.wait, daemon=True).start()
            queued(1)
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.record, "pid"))),
                        "java never ran")
        masks = signal_masks(read_text(os.path.join(self.record, "sigmasks")))
        self.assertTrue(masks["SigIgn"] & bit(signal.SIGALRM), hex(masks["SigIgn"]))
        pid = int(read_text(os.path.join(self.record, "pid")))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))


if __name__ == "__main__":
    unittest.main()
