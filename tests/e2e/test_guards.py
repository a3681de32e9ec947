"""Safety steps of start and run that the races of other modules cannot
reach, made certain through the built binary: the second "already running"
test under the exclusive lock, and the clean-up that ends a copy when start
fails after the fork."""

import os
import subprocess
import threading
import unittest

from e2e_support import GATE_SECONDS, RecordingTestCase, gate, lock_waiters, read_text, \
    setUpModule, tracer, wait_for, write
import e2e_support

TIMEOUT = 60


class GuardTest(RecordingTestCase):
    def setUp(self):
        super().setUp()
        self.env = dict(self.inst.env(), FAKE_JAVA_RECORD=self.record)

    def java_ran(self):
        return os.path.exists(os.path.join(self.record, "pid"))

    def test_a_server_recorded_while_waiting_for_the_write_lock_is_found(self):
        """The first test passes on an empty file; while the launcher waits
        for the exclusive lock, a live process is recorded; under the lock
        it must be found, and nothing forked or executed."""
        other = subprocess.Popen(["sleep", "120"], stdin=subprocess.DEVNULL)
        threading.Thread(target=other.wait, daemon=True).start()
        self.addCleanup(other.kill)
        for word in ("start", "run"):
            with self.subTest(word):
                write(self.pid_file, "")
                with gate(self.pid_file, exclusive=False):
                    waiter = subprocess.Popen(
                        [self.inst.bin, word], env=self.env, cwd=self.inst.tmp,
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
                    self.addCleanup(waiter.kill)
                    self.assertTrue(wait_for(lambda: lock_waiters(self.pid_file) >= 1,
                                             timeout=GATE_SECONDS),
                                    "%s never waited for the write lock" % word)
                    with open(self.pid_file, "w") as f:
                        f.write("%d\n" % other.pid)
                out, err = waiter.communicate(timeout=TIMEOUT)
                self.assertEqual([waiter.returncode, out, err],
                                 [1, "", "ERROR: already running as %d\n" % other.pid])
                self.assertEqual(read_text(self.pid_file), "%d\n" % other.pid)
                self.assertFalse(self.java_ran(), "java ran")
                self.assertIsNone(other.poll())

    def test_a_failed_write_after_the_fork_leaves_nothing_running(self):
        strace = tracer("strace")
        if not strace:
            self.skipTest("strace is not installed, or the launcher is a sanitizer build")
        # The pid is on disk when its fsync fails: start must end its copy.
        r = subprocess.run([strace, "-f", "-qq", "-o", "/dev/null",
                            "-e", "trace=fsync", "-e", "inject=fsync:error=EIO",
                            self.inst.bin, "start"],
                           env=self.env, cwd=self.inst.tmp, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(
            [r.returncode, r.stdout, r.stderr],
            [1, "", "ERROR: failed to sync the pid file '%s': sync %s: input/output error\n"
             % (self.pid_file, self.pid_file)])
        left = [pid for pid in e2e_support.all_pids() if self.inst.owns(pid)]
        self.assertTrue(wait_for(lambda: not [p for p in e2e_support.all_pids()
                                              if self.inst.owns(p)], timeout=10),
                        "left running: %r" % left)
        self.assertFalse(self.java_ran(), "java ran")
        self.assertEqual(read_text(self.pid_file), "")


if __name__ == "__main__":
    unittest.main()
