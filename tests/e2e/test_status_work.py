"""What `status` does on its way to the answer, through the built binary
under strace: only what the answer and the configuration's errors need.

With a server recorded and running, status leaves the signal mask and
SIGCHLD as the caller left them and catches SIGPIPE in one call; it opens
jvm.config without reading it and does not look for the optional secrets
and log-levels files; it opens the pid file's path once (as root, the lock
reopens that descriptor through /proc, so the safe walk runs once); it
reads the pid file and the boot id once each, and after its line nothing
but the exit. A status whose output is a closed pipe still says so."""

import os
import re
import signal
import subprocess
import unittest

from e2e_support import Installation, setUpModule, tracer


class StatusWorkTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation.with_fake_java(node="node.environment=test\n", log_levels=True)
        self.addCleanup(self.inst.cleanup)
        # Both optional files exist, so a look for either would show.
        self.inst.write("etc/secrets.toml", "")

    def start(self):
        return self.inst.start_recorded()

    def trace(self, *args, preexec_fn=None):
        """Runs the launcher under strace; (exit status, stdout, calls), the
        calls as strace prints them with descriptors named (-y)."""
        strace = tracer("strace")
        if not strace:
            self.skipTest("strace is not installed, or the launcher is a sanitizer build")
        log = os.path.join(self.inst.tmp, "trace")
        r = subprocess.run([strace, "-qq", "-y", "-s", "256", "-o", log, self.inst.bin] +
                           list(args), env=self.inst.env(), cwd=self.inst.tmp,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=60, preexec_fn=preexec_fn)
        with open(log) as f:
            calls = f.read().splitlines()
        os.unlink(log)
        return r.returncode, r.stdout, calls

    def test_status_of_a_running_server_does_only_what_its_answer_needs(self):
        pid = self.start()
        status, out, calls = self.trace("status")
        self.assertEqual((status, out), (0, "INFO: Running as %d\n" % pid), calls)

        def named(pattern):
            return [c for c in calls if re.search(pattern, c)]

        # Signals: SIGPIPE alone, in one call that also returns the old
        # disposition.
        self.assertEqual(named(r"^rt_sigprocmask\("), [])
        actions = named(r"^rt_sigaction\(")
        self.assertEqual(len(actions), 1, actions)
        self.assertRegex(actions[0], r"^rt_sigaction\(SIGPIPE, \{sa_handler=0x[0-9a-f]+, .*\}, \{")

        # Configuration: jvm.config opened, never read; the optional files
        # not looked for.
        jvm_config = re.escape(self.inst.path("etc", "jvm.config"))
        self.assertEqual(len(named(r"^openat\(.*\"%s\"" % jvm_config)), 1, calls)
        self.assertEqual(named(r"^read\(\d+<%s>" % jvm_config), [])
        for name in ("secrets.toml", "log.properties"):
            self.assertEqual(named(re.escape(name)), [], name)

        # The pid file: its path opened once, by the launcher's one open
        # (its lock as root through the descriptor, else by path again);
        # read once, by position.
        pid_file = re.escape(self.inst.pid_file)
        opens = named(r"^openat\(AT_FDCWD[^,]*, \"%s\"" % pid_file)
        proc_opens = named(r"^openat\(AT_FDCWD[^,]*, \"/proc/self/fd/\d+\"")
        if os.geteuid() == 0:
            self.assertEqual((len(opens), len(proc_opens)), (1, 1), calls)
            # One safe walk to the pid file: its directory looked at once
            # (the configuration files have walks of their own).
            run_dir = re.escape(os.path.dirname(self.inst.pid_file))
            self.assertEqual(
                len(named(r"^newfstatat\(AT_FDCWD[^,]*, \"%s\", .*AT_SYMLINK_NOFOLLOW" % run_dir)),
                1, calls)
        else:
            self.assertEqual((len(opens), len(proc_opens)), (2, 0), calls)
        self.assertEqual(named(r"^lseek\("), [])
        self.assertEqual(len(named(r"^pread64\(\d+<%s>" % pid_file)), 1, calls)

        # The boot id: one read.
        self.assertEqual(len(named(r"^read\(\d+</proc/sys/kernel/random/boot_id>")), 1, calls)

        # After the answer, the exit alone.
        written = next(i for i, c in enumerate(calls)
                       if c.startswith("write(1") and "Running as" in c)
        self.assertEqual([c.split("(")[0] for c in calls[written + 1:]], ["exit_group"],
                         calls[written:])

    def test_a_status_whose_output_is_a_closed_pipe_says_so(self):
        # Whether the caller leaves SIGPIPE at its default or ignores it.
        for disposition in (signal.SIG_DFL, signal.SIG_IGN):
            for running in (False, True):
                with self.subTest(disposition=disposition, running=running):
                    if running and not self.inst.pids:
                        self.start()
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    r = self.inst.run("status", text=False, stdout=write_end,
                                      restore_signals=False,
                                      preexec_fn=lambda: signal.signal(signal.SIGPIPE,
                                                                       disposition))
                    os.close(write_end)
                    self.assertEqual((r.returncode, r.stderr),
                                     (1, b"ERROR: write /dev/stdout: broken pipe\n"))


if __name__ == "__main__":
    unittest.main()
