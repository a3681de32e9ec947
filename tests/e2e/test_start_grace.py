"""start's first second, through the built binary: the grace period after
the copy's exec (start-grace-ms), the launcher log's line quoted for a Java
that ends at once, a launcher log that is a FIFO, and a stray
LAUNCHER_REPORT_FD in the caller's environment.

Ends are made certain instead of timed where it matters: the fake java
waits for a file of the test's before it exits."""

import os
import re
import signal
import subprocess
import unittest

from e2e_support import (
    Installation, gone, read_text, reap, setUpModule,
    tracer, wait_for, write)
from test_races import processes_of

CAUSE = "Error: Could not find or load main class Main"


def syscall_number(pid):
    """The number of the system call `pid` is blocked in, or None."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            first = f.read().split()[0]
        return int(first) if first.isdigit() else None
    except (OSError, IndexError):
        return None


class StartGraceTest(unittest.TestCase):
    def setUp(self):
        self.inst = self.installation()
        self.log = self.inst.path("var", "log", "launcher.log")

    def installation(self, properties="main-class=Main\n"):
        inst = Installation.with_fake_java(node="node.environment=test\n",
                                           launcher_properties=properties)
        self.addCleanup(self.assert_nothing_left, inst)
        self.addCleanup(inst.cleanup)
        return inst

    def assert_nothing_left(self, inst):
        self.assertTrue(wait_for(lambda: not processes_of(inst), timeout=10),
                        processes_of(inst))

    def set_grace(self, value):
        write(self.inst.path("bin", "launcher.properties"),
              "main-class=Main\nstart-grace-ms=%s\n" % value)

    def launcher(self, *args, **kwargs):
        kwargs.setdefault("timeout", 20)
        return self.inst.outcome(*args, **kwargs)

    def popen(self, *args, env=None):
        proc = subprocess.Popen([self.inst.bin] + list(args), env=env or self.inst.env(),
                                cwd=self.inst.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.wait, 20)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def finish(self, proc):
        out, err = proc.communicate(timeout=20)
        return proc.returncode, out.decode(), err.decode()

    def ended(self, how, line=None):
        """The ERROR line of a start whose Java ended at once."""
        if line is None:
            return "ERROR: the daemon ended at once %s; see the launcher log '%s'\n" % (
                how, self.log)
        return "ERROR: the daemon ended at once %s; the launcher log '%s' says: %s\n" % (
            how, self.log, line)

    def started(self, out):
        m = re.fullmatch(r"INFO: started as (\d+)\n", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        reap(pid)
        self.inst.pids.append(pid)
        return pid

    def server_pid(self, record):
        path = os.path.join(record, "pid")
        self.assertTrue(wait_for(lambda: os.path.exists(path)), "no server came up")
        return int(read_text(path))

    def assert_not_recorded(self):
        self.assertEqual(read_text(self.inst.pid_file), "")
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))

    # --- a Java that ends within the period ------------------------------------

    def test_a_java_that_ends_at_once_fails_every_start_the_same_way(self):
        # The procname warning comes before the exec, the JVM's notices of
        # its option variables come first from Java: neither is the cause.
        write(self.inst.path("bin", "launcher.properties"),
              "main-class=Main\nprocess-name=srv\n")
        for status, say, line in (("1", CAUSE, CAUSE), ("0", None, "fake java running")):
            with self.subTest(status=status):
                extra = {"FAKE_JAVA_SAY": say} if say else {}
                env = self.inst.env(FAKE_JAVA_EXIT=status, JAVA_TOOL_OPTIONS="-Dx=1",
                                    JDK_JAVA_OPTIONS="-Dy=2", **extra)
                for _ in range(5):
                    self.assertEqual(self.launcher("start", env=env),
                                     (1, "", self.ended("with exit status " + status, line)))
                    self.assert_not_recorded()
                log = read_text(self.log)
                self.assertIn("procname shim does not exist", log)
                self.assertIn("Picked up JAVA_TOOL_OPTIONS: -Dx=1", log)

    def test_the_pid_file_is_emptied_before_the_ended_copy_is_reaped(self):
        # Until it is reaped the copy's number cannot pass to another
        # process, so the file cannot be forgotten for a racing start's copy.
        strace = tracer("strace")
        if not strace:
            self.skipTest("strace is not installed (or this is the sanitizer build)")
        trace = os.path.join(self.inst.tmp, "trace")
        r = subprocess.run([strace, "-qq", "-e", "trace=waitid,ftruncate", "-e", "signal=none",
                            "-o", trace, self.inst.bin, "start"],
                           env=self.inst.env(FAKE_JAVA_EXIT="6"), cwd=self.inst.tmp,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "", self.ended("with exit status 6", "fake java running")))
        calls = read_text(trace).splitlines()
        clears = [i for i, c in enumerate(calls) if c.startswith("ftruncate(")]
        reaps = [i for i, c in enumerate(calls)
                 if c.startswith("waitid(") and "WNOWAIT" not in c and "si_pid=" in c]
        self.assertEqual(len(reaps), 1, calls)
        # The pid's write, then the clear; the reap after both.
        self.assertEqual(len(clears), 2, calls)
        self.assertLess(clears[-1], reaps[0], calls)
        self.assert_not_recorded()

    def test_a_java_that_ends_after_a_moment_is_caught_by_the_default_period(self):
        env = self.inst.env(FAKE_JAVA_EXIT="2", FAKE_JAVA_EXIT_AFTER="0.3")
        self.assertEqual(self.launcher("start", env=env),
                         (1, "", self.ended("with exit status 2", "fake java running")))
        self.assert_not_recorded()

    def test_a_java_that_runs_is_reported_after_the_default_period(self):
        record, env = self.inst.record_env()
        status, out, err = self.launcher("start", env=env)
        self.assertEqual((status, err), (0, ""))
        pid = self.started(out)
        self.assertEqual(self.server_pid(record), pid)
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % pid, ""))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))

    def test_the_whole_period_is_watched_whatever_interrupts_the_wait(self):
        # A handled signal (SIGPIPE) and a stop and continue of the job
        # interrupt the wait; it goes on, and Java's end later on is caught.
        self.set_grace(600000)
        release = os.path.join(self.inst.tmp, "release")
        record, env = self.inst.record_env(FAKE_JAVA_EXIT="4", FAKE_JAVA_EXIT_WHEN=release,
                                      FAKE_JAVA_SAY=CAUSE)
        proc = self.popen("start", env=env)
        self.server_pid(record)
        # In its poll(2) of the copy's pidfd (7 on x86-64), where the
        # signals find it, when /proc tells.
        wait_for(lambda: syscall_number(proc.pid) == 7, timeout=10)
        for sig in (signal.SIGPIPE, signal.SIGSTOP, signal.SIGCONT, signal.SIGPIPE):
            os.kill(proc.pid, sig)
        self.assertIsNone(proc.poll())
        write(release, "")
        self.assertEqual(self.finish(proc), (1, "", self.ended("with exit status 4", CAUSE)))
        self.assert_not_recorded()

    def test_a_parent_ended_during_the_period_leaves_the_server_running(self):
        self.set_grace(600000)
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                record, env = self.inst.record_env()
                proc = self.popen("start", env=env)
                pid = self.server_pid(record)
                reap(pid)
                self.inst.pids.append(pid)
                os.kill(proc.pid, sig)
                self.assertEqual(self.finish(proc), (-sig, "", ""))
                self.assertEqual(self.inst.read_pid(), pid)
                self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % pid, ""))
                self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))
                self.assertTrue(gone(pid))

    def test_a_period_of_zero_reports_at_the_exec(self):
        self.set_grace("0")
        release = os.path.join(self.inst.tmp, "release")
        record, env = self.inst.record_env(FAKE_JAVA_EXIT="0", FAKE_JAVA_EXIT_WHEN=release)
        status, out, err = self.launcher("start", env=env)
        self.assertEqual((status, err), (0, ""))
        pid = self.started(out)
        self.assertEqual(self.server_pid(record), pid)
        write(release, "")
        self.assertTrue(gone(pid))
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))

    def test_restart_fails_the_same_way_after_stopping(self):
        self.set_grace(100)
        record, env = self.inst.record_env()
        status, out, err = self.launcher("start", env=env)
        self.assertEqual((status, err), (0, ""))
        pid = self.started(out)
        self.server_pid(record)
        env = self.inst.env(FAKE_JAVA_EXIT="1", FAKE_JAVA_SAY=CAUSE)
        self.assertEqual(self.launcher("restart", env=env),
                         (1, "INFO: Stopped %d\n" % pid, self.ended("with exit status 1", CAUSE)))
        self.assert_not_recorded()

    # --- the quoted line ---------------------------------------------------------

    def test_the_quoted_line(self):
        self.set_grace(100)
        long_line = "a" * 299 + "\u00e9" + "b" * 50
        for name, say, line in (
                ("longer than 300 bytes", "x" * 500, "x" * 300),
                ("a UTF-8 sequence at the cut", long_line, "a" * 299),
                ("control bytes and a backslash", "tab\there\x1b[31m back\\slash del\x7f.",
                 "tab\\x09here\\x1b[31m back\\x5cslash del\\x7f."),
                ("a CR before the LF", "dos line\r", "dos line"),
                ("blank lines first", "\n  \t\n\r\nthe cause", "the cause"),
                ("non-ASCII kept", "caf\u00e9 \u2013 ok", "caf\u00e9 \u2013 ok"),
                # U+009B (C2 9B), which an 8-bit terminal takes as CSI, and
                # the lone bytes 9B and FF (surrogate escapes reach the fake
                # java's environment as those bytes).
                ("C1 controls and bytes outside UTF-8",
                 "csi \u009b[31m lone \udc9b[0m ff \udcff end",
                 "csi \\xc2\\x9b[31m lone \\x9b[0m ff \\xff end")):
            with self.subTest(name):
                env = self.inst.env(FAKE_JAVA_EXIT="1", FAKE_JAVA_SAY=say)
                # As bytes: a byte that escaped the quoting shows in the
                # difference instead of failing the decoding.
                r = self.inst.run("start", env=env, timeout=20, text=False)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, b"", self.ended("with exit status 1", line).encode()))

    def test_no_line_to_quote(self):
        # A log that is no longer the copy's file (replaced at once by the
        # Java), or nothing written after the mark.
        self.set_grace(100)
        java = os.path.join(self.inst.jdk, "bin", "java")
        real = java + ".real"
        os.rename(java, real)
        for name, body in (
                ("replaced log", 'case " $* " in *" -version "*) exec %s "$@";; esac\n'
                                 'mv "$LOG" "$LOG.old"; echo gone >"$LOG"; exit 5\n' % real),
                ("silent java", 'case " $* " in *" -version "*) exec %s "$@";; esac\n'
                                'exit 5\n' % real)):
            with self.subTest(name):
                write(java, "#!/bin/sh\n" + body, 0o755)
                env = self.inst.env(LOG=self.log)
                self.assertEqual(self.launcher("start", env=env),
                                 (1, "", self.ended("with exit status 5")))
        os.rename(real, java)

    # --- the key -----------------------------------------------------------------

    def test_invalid_values_fail_start_and_restart_before_anything_happens(self):
        record, env = self.inst.record_env()
        status, out, err = self.launcher("start", env=env)
        self.assertEqual((status, err), (0, ""))
        pid = self.started(out)
        self.server_pid(record)
        for value in ("", "-1", "+5", "1.5", "1e3", "0x10", "1000000", "600001", "ten",
                      "10 ms", "\u0661\u0660"):
            with self.subTest(value=value):
                self.set_grace(value)
                want = (1, "", "ERROR: launcher config has an invalid 'start-grace-ms' "
                               "value: \"%s\"\n" % value)
                self.assertEqual(self.launcher("restart"), want)
                self.assertEqual(self.inst.read_pid(), pid)
                self.assertEqual(self.launcher("start"), want)
                # The other commands do not read it.
                self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % pid, ""))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))
        self.set_grace("ten")
        self.assertEqual(self.launcher("stop"), (0, "INFO: Not running\n", ""))
        self.assertEqual(self.launcher("kill"), (1, "", "ERROR: Not running\n"))
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
        self.assertEqual(self.launcher("run", env=self.inst.env(FAKE_JAVA_EXIT="0")),
                         (0, "fake java running\n", ""))

    def test_valid_values(self):
        # The largest, 600000, is the period of the interruption tests.
        for value in ("000150", "150 \t", "1"):
            with self.subTest(value=value):
                self.set_grace(value)
                record, env = self.inst.record_env()
                status, out, err = self.launcher("start", env=env)
                self.assertEqual((status, err), (0, ""))
                pid = self.started(out)
                self.assertEqual(self.server_pid(record), pid)
                self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))

    # --- the launcher log and the channel ------------------------------------------

    def test_a_launcher_log_that_is_a_fifo_without_a_reader(self):
        fifo = os.path.join(self.inst.tmp, "log.fifo")
        os.mkfifo(fifo)
        self.assertEqual(self.launcher("start", "--launcher-log-file", fifo, timeout=10),
                         (1, "", "ERROR: failed to open the launcher log for appending: "
                                 "open %s: no such device or address\n" % fifo))
        self.assert_not_recorded()

    def test_a_stray_report_variable_changes_nothing(self):
        self.set_grace(100)
        usage = self.launcher("help")
        self.assertEqual(usage[0], 0)
        # The old form without a pid, and the right form naming another
        # process: init, or the test itself.
        for form in ("{fd}", "{fd}:1", "{fd}:{me}"):
            with self.subTest(form=form):
                read_end, write_end = os.pipe()
                os.set_blocking(read_end, False)
                try:
                    value = form.format(fd=write_end, me=os.getpid())
                    self.stray_commands(value, write_end, usage)
                    os.close(write_end)
                    write_end = -1
                    try:
                        received = os.read(read_end, 4096)
                    except BlockingIOError:
                        received = b""
                    self.assertEqual(received, b"")
                finally:
                    os.close(read_end)
                    if write_end >= 0:
                        os.close(write_end)

    def stray_commands(self, value, fd, usage):
        def run(word, **extra):
            r = self.inst.run(word, env=env(**extra), pass_fds=(fd,), timeout=60, text=False)
            return r.returncode, r.stdout.decode(), r.stderr.decode()

        def env(**extra):
            record, e = self.inst.record_env(LAUNCHER_REPORT_FD=value, **extra)
            env.record = record
            return e

        self.assertEqual(run("status"), (3, "INFO: Not running\n", ""))
        self.assertEqual(run("stop"), (0, "INFO: Not running\n", ""))
        self.assertEqual(run("kill"), (1, "", "ERROR: Not running\n"))
        self.assertEqual(run("help"), usage)
        status, out, err = run("start")
        self.assertEqual((status, err), (0, ""))
        pid = self.started(out)
        self.assertEqual(self.server_pid(env.record), pid)
        java_env = read_text(os.path.join(env.record, "env")).split("\0")
        self.assertEqual([e for e in java_env if e.startswith("LAUNCHER_")], [])
        self.assertEqual(run("status"), (0, "INFO: Running as %d\n" % pid, ""))
        status, out, err = run("restart")
        self.assertEqual((status, err), (0, ""))
        m = re.fullmatch(r"INFO: Stopped %d\nINFO: started as (\d+)\n" % pid, out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        reap(pid)
        self.inst.pids.append(pid)
        self.assertEqual(run("kill"), (0, "INFO: Killed %d\n" % pid, ""))
        self.assertEqual(run("run", FAKE_JAVA_EXIT="0"), (0, "fake java running\n", ""))
        java_env = read_text(os.path.join(env.record, "env")).split("\0")
        self.assertEqual([e for e in java_env if e.startswith("LAUNCHER_")], [])


if __name__ == "__main__":
    unittest.main()
