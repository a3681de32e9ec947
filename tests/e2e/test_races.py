"""start and run under concurrent callers and faults, through the built
binary: one server whatever the concurrency, and a detached copy's failure
reported by the start that made it.

Races are made certain rather than likely: the test holds a flock(2) on the
pid file, lets the competing launchers queue on it (counted in /proc/locks)
and then releases them all at once."""

import os
import re
import shutil
import subprocess
import sys
import threading
import unittest

from e2e_support import (
    Installation, alive, gate, read_text, reap, setUpModule, tracer, wait_for, write)
import e2e_support


def processes_of(inst):
    """Live processes whose command line mentions the installation."""
    me = os.getpid()
    return [pid for pid in e2e_support.all_pids()
            if pid != me and inst.owns(pid) and alive(pid)]


class RaceTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation.with_fake_java(node="node.environment=test\n")
        self.addCleanup(self.inst.cleanup)
        self.record = os.path.join(self.inst.tmp, "record")
        os.makedirs(self.record)
        # The pid file exists before any gate is put on it.
        self.assertEqual(self.launcher("status")[0], 3)

    def env(self, **extra):
        return self.inst.env(FAKE_JAVA_RECORD=self.record, **extra)

    def launcher(self, *args, env=None, **kwargs):
        return self.inst.outcome(*args, env=env or self.env(), **kwargs)

    def popen(self, *args, env=None):
        return subprocess.Popen([self.inst.bin] + list(args), env=env or self.env(),
                                cwd=self.inst.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def server_pid(self):
        """The pid the fake java recorded once it runs."""
        path = os.path.join(self.record, "pid")
        self.assertTrue(wait_for(lambda: os.path.exists(path)), "no server came up")
        return int(read_text(path))

    def assert_nothing_left(self):
        self.assertTrue(wait_for(lambda: not processes_of(self.inst), timeout=10),
                        processes_of(self.inst))

    def test_ten_starts_released_at_once_leave_one_server(self):
        with gate(self.inst.pid_file) as queued:
            procs = [self.popen("start") for _ in range(10)]
            queued(10)
        results = [(p.wait(60), p.stdout.read().decode(), p.stderr.read().decode())
                   for p in procs]
        for p in procs:
            p.stdout.close()
            p.stderr.close()
        started = [r for r in results if r[0] == 0]
        self.assertEqual(len(started), 1, results)
        m = re.fullmatch(r"INFO: started as (\d+)\n", started[0][1])
        self.assertIsNotNone(m, started)
        pid = int(m.group(1))
        reap(pid)
        self.assertEqual(sorted(r for r in results if r[0] != 0),
                         [(1, "", "ERROR: already running as %d\n" % pid)] * 9)
        self.assertEqual(self.server_pid(), pid)
        self.assertEqual(self.inst.read_pid(), pid)
        # The fake java's own helpers (its record's mv) may take a moment to end.
        self.assertTrue(wait_for(lambda: processes_of(self.inst) == [pid], timeout=10),
                        (pid, processes_of(self.inst)))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))
        self.assert_nothing_left()

    def test_two_runs_released_at_once_execute_java_once(self):
        with gate(self.inst.pid_file) as queued:
            procs = [self.popen("run") for _ in range(2)]
            queued(2)
        pid = self.server_pid()
        runner = next(p for p in procs if p.pid == pid)
        other = next(p for p in procs if p.pid != pid)
        self.assertEqual(other.wait(60), 1)
        self.assertEqual(other.stderr.read().decode(), "ERROR: already running as %d\n" % pid)
        self.assertEqual(self.inst.read_pid(), pid)
        # The loser's wait must not keep stop from seeing the winner end.
        threading.Thread(target=runner.wait, daemon=True).start()
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))
        self.assertEqual(runner.wait(60), 143)
        for p in procs:
            p.stdout.close()
            p.stderr.close()

    def test_status_racing_start_stop_cycles_never_fails(self):
        stop = threading.Event()
        cycle_errors = []

        def cycles():
            while not stop.is_set():
                status, out, err = self.launcher("start")
                m = re.fullmatch(r"INFO: started as (\d+)\n", out)
                if status != 0 or not m:
                    cycle_errors.append((status, out, err))
                    return
                reap(int(m.group(1)))
                status, out, err = self.launcher("stop")
                if status != 0:
                    cycle_errors.append((status, out, err))
                    return
        worker = threading.Thread(target=cycles)
        worker.start()
        try:
            for _ in range(50):
                status, out, err = self.launcher("status")
                self.assertEqual(err, "")
                self.assertRegex(out, r"\AINFO: (Running as \d+|Not running(: .*)?)\n\Z")
                self.assertEqual(status, 0 if out.startswith("INFO: Running") else 3)
        finally:
            stop.set()
            worker.join(120)
        self.assertEqual(cycle_errors, [])

    def test_a_lock_holder_killed_blocks_nobody(self):
        gdb = tracer("gdb")
        if not gdb:
            self.skipTest("gdb is not installed, or the launcher is a sanitizer build")
        # Stopped where start holds the exclusive lock and has not forked yet,
        # checked from outside, then killed there.
        pid_file = self.inst.pid_file
        r = subprocess.run(
            [gdb, "-q", "-nx", "-batch",
             "-ex", "set breakpoint pending on",
             "-ex", "break launcher::process::Fork",
             "-ex", "run",
             "-ex", "shell flock -n -s %s true; echo HELD=$?" % pid_file,
             "-ex", "kill",
             "--args", self.inst.bin, "start"],
            env=self.env(), cwd=self.inst.tmp, stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=120)
        if "HELD=" not in r.stdout:
            self.skipTest("gdb could not run the launcher here: " + r.stderr[-500:])
        self.assertIn("HELD=1", r.stdout)
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
        status, out, err = self.launcher("start")
        self.assertEqual((status, err), (0, ""))
        pid = int(out.split()[-1])
        reap(pid)
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))

    def assert_start_fails(self, expected_error, *args, env=None, out=""):
        status, stdout, stderr = self.launcher("start", *args, env=env)
        self.assertEqual(status, 1, (stdout, stderr))
        self.assertEqual(stdout, out)
        if isinstance(expected_error, str):
            self.assertEqual(stderr, "ERROR: %s\n" % expected_error)
        else:
            self.assertRegex(stderr, expected_error)
        self.assertEqual(read_text(self.inst.pid_file), "")
        self.assert_nothing_left()
        return stderr

    def test_failures_of_the_copy_are_starts_failures(self):
        log = self.inst.path("var", "log", "launcher.log")
        with self.subTest("launcher log cannot be opened"):
            os.makedirs(log)
            self.assert_start_fails(
                "failed to open the launcher log for appending: open %s: is a directory" % log)
            os.rmdir(log)
        with self.subTest("version detection fails"):
            # The version text is quoted with its own line feed.
            err = self.assert_start_fails(
                "unrecognized java version output: no version here\n",
                env=self.env(FAKE_JAVA_VERSION_OUTPUT="no version here"))
            # The copy wrote its line into the launcher log as well.
            self.assertIn(err, read_text(log))
        with self.subTest("java cannot be executed"):
            java = os.path.join(self.inst.jdk, "bin", "java")
            real = java + ".real"
            os.rename(java, real)
            # Answers the version probe, then takes its own execute bits away.
            write(java, '#!/bin/sh\nchmod 0644 "$0"\nexec %s "$@"\n' % real, 0o755)
            self.assert_start_fails("failed to exec the Java app: permission denied")
            os.rename(real, java)

    def test_copy_failure_with_the_data_directory_replaced_by_a_file(self):
        data = os.path.join(self.inst.tmp, "data")
        pid_file = os.path.join(self.inst.tmp, "app.pid")
        args = ("--data-dir", data, "--pid-file", pid_file)
        self.assertEqual(self.launcher("status", *args)[0], 3)
        # The parent has made and entered the data directory and waits for
        # the write lock; the copy it forks next finds a file there.
        with gate(pid_file, exclusive=False) as queued:
            proc = self.popen("start", *args)
            queued(1)
            os.rename(data, data + ".old")
            write(data, "not a directory\n")
        status = proc.wait(60)
        out, err = proc.stdout.read().decode(), proc.stderr.read().decode()
        proc.stdout.close()
        proc.stderr.close()
        self.assertEqual((status, out), (1, ""), err)
        self.assertRegex(err, r"\AERROR: .*%s.*\n\Z" % re.escape(data))
        self.assertEqual(read_text(pid_file), "")
        self.assert_nothing_left()

    def test_copy_failure_without_dev_null(self):
        script = "mount -t tmpfs tmpfs /dev && exec \"$@\""
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                            "sh", self.inst.bin, "start"],
                           env=self.env(), cwd=self.inst.tmp, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0 and "ERROR:" not in r.stderr:
            self.skipTest("no private mount namespace here: " + r.stderr.strip())
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "ERROR: cannot secure standard descriptors: "
                                   "open /dev/null: no such file or directory\n")
        self.assertEqual(read_text(self.inst.pid_file), "")
        self.assert_nothing_left()

    def test_restart_reports_the_copy_failure_after_stopping(self):
        status, out, err = self.launcher("start")
        self.assertEqual((status, err), (0, ""))
        pid = int(out.split()[-1])
        reap(pid)
        self.server_pid()
        # A java that answers no version is found before anything is stopped.
        self.assertEqual(self.launcher("restart", env=self.env(FAKE_JAVA_VERSION_OUTPUT="garbage")),
                         (1, "", "ERROR: restart refused, pid %d left running: unrecognized java "
                                 "version output: garbage\n\n" % pid))
        self.assertEqual(read_text(self.inst.pid_file), "%d\n" % pid)
        # A missing agent only the copy meets, once the server has stopped.
        agent = self.inst.path("bin", "linux-amd64", "missing.so")
        write(self.inst.path("bin", "launcher.properties"),
              "main-class=Main\nagent-name=missing.so\n")
        status, out, err = self.launcher("restart")
        self.assertEqual((status, out), (1, "INFO: Stopped %d\n" % pid), err)
        self.assertEqual(err, "ERROR: agent does not exist at location %s\n" % agent)
        self.assertEqual(read_text(self.inst.pid_file), "")
        self.assert_nothing_left()

    def test_a_copy_that_ends_without_a_word(self):
        # start forks whatever it was invoked as: here a script that ends at
        # once, never reporting and never becoming Java.
        strace = tracer("strace")
        for body, how in (("exit 3", "with exit status 3"), ("kill -9 $$", "by signal 9")):
            with self.subTest(how):
                copy = write(os.path.join(self.inst.tmp, "copy"), "#!/bin/sh\n%s\n" % body,
                             0o755)
                trace = os.path.join(self.inst.tmp, "trace")
                prefix = [strace, "-qq", "-e", "trace=kill,pidfd_send_signal", "-e", "signal=none",
                          "-o", trace] \
                    if strace else []
                # The launcher runs with the script as its argv[0].
                r = subprocess.run(prefix + [sys.executable, "-c",
                                             "import os, sys; os.execv(sys.argv[1], sys.argv[2:])",
                                             self.inst.bin, copy, "start"],
                                   env=self.env(), cwd=self.inst.tmp, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", "ERROR: the daemon ended at once %s; "
                                         "see the launcher log '%s'\n"
                                         % (how, self.inst.path("var", "log", "launcher.log"))))
                self.assertEqual(read_text(self.inst.pid_file), "")
                if strace:
                    # The copy was reaped: its number is free, so nothing may
                    # be sent to it any more.
                    self.assertNotIn("SIGKILL", read_text(trace))

    def run_as_copy(self, pid_file_content):
        """Runs the binary as if `start` had forked it: with a report channel
        whose variable names the launcher's own pid (the shell's, which it
        keeps through its exec)."""
        write(self.inst.pid_file, pid_file_content)
        read_end, write_end = os.pipe()
        try:
            r = subprocess.run(["sh", "-c", 'LAUNCHER_REPORT_FD="$1:$$"; '
                                'export LAUNCHER_REPORT_FD; exec "$2" start',
                                "sh", str(write_end), self.inst.bin],
                               env=self.env(),
                               pass_fds=(write_end,), cwd=self.inst.tmp,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            os.close(write_end)
            write_end = -1
            with os.fdopen(read_end, "rb") as f:
                read_end = -1
                report = f.read().decode()
        finally:
            for fd in (read_end, write_end):
                if fd >= 0:
                    os.close(fd)
        return r.returncode, report

    def test_a_copy_that_is_not_recorded_forks_nothing(self):
        other = subprocess.Popen(["sleep", "60"])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        for content, message in (
                ("", "the pid file does not name this process"),
                ("%d\n" % other.pid, "already running as %d" % other.pid)):
            with self.subTest(content=content):
                # The final error's record: its tag, then the text.
                self.assertEqual(self.run_as_copy(content), (1, "E" + message))
                self.assertEqual(read_text(self.inst.pid_file), content)
                self.assertEqual(processes_of(self.inst), [])

    def test_full_file_system_leaves_no_process(self):
        full = os.path.join(self.inst.tmp, "full")
        os.makedirs(full)
        pid_file = os.path.join(full, "app.pid")
        script = ("mount -t tmpfs -o size=64k tmpfs \"$1\" && shift && "
                  "\"$@\" status >/dev/null; "
                  "dd if=/dev/zero of=\"$(dirname \"$3\")/fill\" bs=4k 2>/dev/null; "
                  "exec \"$@\" start")
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                            "sh", full, self.inst.bin, "--pid-file", pid_file],
                           env=self.env(), cwd=self.inst.tmp, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        if "ERROR:" not in r.stderr and r.returncode != 0:
            self.skipTest("no private mount namespace with a tmpfs here: " + r.stderr.strip())
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "ERROR: failed to write to the pid file '%s': write %s: "
                                   "no space left on device\n" % (pid_file, pid_file))
        self.assert_nothing_left()
        self.assertFalse(os.path.exists(os.path.join(self.record, "pid")))

    def test_the_copy_of_a_restart_word_anywhere_starts(self):
        for args, status_args in ((("--pid-file", "-JReStart"), ("--pid-file", "-J")),
                                  (("RESTART", "-v"), ())):
            with self.subTest(args=args):
                shutil.rmtree(self.record)
                os.makedirs(self.record)
                status, out, err = self.launcher(*args)
                # -v prints the resolved options on standard error.
                self.assertEqual(status, 0, err)
                self.assertNotIn("ERROR", err)
                m = re.search(r"INFO: Not running\nINFO: started as (\d+)\n\Z", out)
                self.assertIsNotNone(m, out)
                pid = int(m.group(1))
                reap(pid)
                self.assertEqual(self.server_pid(), pid)
                self.assertEqual(self.launcher("status", *status_args),
                                 (0, "INFO: Running as %d\n" % pid, ""))
                self.assertEqual(self.launcher("stop", *status_args),
                                 (0, "INFO: Stopped %d\n" % pid, ""))

    def test_java_gets_neither_the_channel_nor_its_variable(self):
        status, out, err = self.launcher("start")
        self.assertEqual((status, err), (0, ""))
        pid = int(out.split()[-1])
        reap(pid)
        self.assertEqual(self.server_pid(), pid)
        fds = read_text(os.path.join(self.record, "fds")).split()
        self.assertEqual(sorted(fds), ["0", "1", "2"])
        env = read_text(os.path.join(self.record, "env")).split("\0")
        self.assertEqual([e for e in env if e.startswith("LAUNCHER_")], [])
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))


if __name__ == "__main__":
    unittest.main()
