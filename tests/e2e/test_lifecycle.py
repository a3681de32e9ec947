"""The lifecycle commands through the built binary, with a fake `java` that
records what it was given: run, start, status, restart, stop and kill, the
pid file, the launcher log and what the Java process inherits."""

import os
import re
import stat
import subprocess
import threading
import unittest

from e2e_support import (
    Installation, alive, gone, read_text, reap, setUpModule, signal_masks, wait_for, write)


class Server:
    """What the fake java recorded about itself."""

    def __init__(self, record_dir):
        self.dir = record_dir

    def ready(self):
        return os.path.exists(os.path.join(self.dir, "pid"))

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    @property
    def pid(self):
        return int(self.read("pid").strip())

    @property
    def argv(self):
        return self.read("argv").split("\n")[:-1]


def expected_masks():
    """What a child of this test inherits: Python ignores SIGPIPE and
    SIGXFSZ for itself and restores them in its children."""
    masks = signal_masks(read_text("/proc/%d/status" % os.getpid()))
    masks["SigIgn"] &= ~((1 << (13 - 1)) | (1 << (25 - 1)))
    masks["SigBlk"] = 0
    return masks


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation.with_fake_java(node="node.environment=test\n", log_levels=True)
        self.addCleanup(self.inst.cleanup)

    def record_env(self, **extra):
        """An environment whose fake java records into a fresh directory."""
        record, env = self.inst.record_env(**extra)
        return Server(record), env

    def launcher(self, *args, **kwargs):
        return self.inst.outcome(*args, **kwargs)

    def start(self, *args, word="start"):
        server, env = self.record_env()
        status, out, err = self.launcher(word, *args, env=env)
        self.assertEqual((status, err), (0, ""), out)
        m = re.fullmatch(r"(?:INFO: Stopped \d+\n|INFO: Not running\n)?INFO: started as (\d+)\n",
                         out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        reap(pid)
        self.inst.pids.append(pid)
        self.assertTrue(wait_for(server.ready), "the daemon never became java")
        return pid, server

    def test_start_status_stop(self):
        pid, server = self.start()
        R = self.inst.root
        self.assertEqual(self.inst.read_pid(), pid)
        # Java keeps the daemon's pid, leads its own session, runs in the data
        # directory with /dev/null as input.
        self.assertEqual(server.pid, pid)
        self.assertEqual(int(server.read("sid").strip()), pid)
        self.assertEqual(server.read("cwd").strip(), R)
        self.assertEqual(server.read("stdin").strip(), "eof")
        argv = server.argv
        self.assertEqual(argv[:3], ["-cp", R + "/lib/*", "-Xmx64m"])
        self.assertEqual(argv[-1], "Main")
        props = set(a for a in argv if a.startswith("-D"))
        self.assertEqual(props, {
            "-Dconfig=%s/etc/config.properties" % R,
            "-Dlog.levels-file=%s/etc/log.properties" % R,
            "-Dlog.output-file=%s/var/log/server.log" % R,
            "-Dlog.enable-console=false",
            "-Dnode.environment=test",
        })
        log = self.inst.path("var/log/launcher.log")
        self.assertTrue(wait_for(lambda: "fake java running" in read_text(log)))
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o644)

        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % pid, ""))
        for word in ("start", "run"):
            self.assertEqual(self.launcher(word),
                             (1, "", "ERROR: already running as %d\n" % pid))

        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))
        self.assertTrue(gone(pid))
        self.assertEqual(os.path.getsize(self.inst.pid_file), 0)
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))

    def test_java_gets_only_the_standard_descriptors(self):
        pid, server = self.start()
        # Nor any signal disposition or mask of the launcher's own.
        self.assertEqual(signal_masks(server.read("sigmasks")), expected_masks())
        fds = {}
        for line in server.read("fdtargets").splitlines():
            fd, _, target = line.partition(" ")
            fds[int(fd)] = target
        log = self.inst.path("var/log/launcher.log")
        self.assertEqual(fds.get(0), "/dev/null")
        self.assertEqual(fds.get(1), log)
        self.assertEqual(fds.get(2), log)
        leaked = [t for fd, t in fds.items() if fd > 2 and self.inst.root in t]
        self.assertEqual(leaked, [])

    def test_restart_and_kill(self):
        first, _ = self.start()
        second, server = self.start(word="restart")
        self.assertNotEqual(first, second)
        self.assertTrue(gone(first))
        self.assertEqual(self.inst.read_pid(), second)
        # The detached copy of a restart was told to start.
        self.assertEqual(self.launcher("kill"), (0, "INFO: Killed %d\n" % second, ""))
        self.assertTrue(gone(second))
        self.assertEqual(os.path.getsize(self.inst.pid_file), 0)
        with open(self.inst.path("var/log/launcher.log")) as f:
            self.assertEqual(f.read().count("fake java running"), 2)

    def test_restart_in_another_letter_case_still_starts_once(self):
        first, _ = self.start()
        second, _ = self.start(word="ReStArT")
        self.assertNotEqual(first, second)
        # The copy did not stop itself: it runs and the file names it.
        self.assertTrue(alive(second))
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % second, ""))

    def test_restart_with_nothing_running(self):
        self.start(word="restart")

    def test_nothing_running(self):
        # Empty pid file, then a stale pid: all three report "Not running".
        dead = subprocess.Popen(["true"])
        dead.wait()
        for content in ("", "%d\n" % dead.pid, "garbage\n"):
            with self.subTest(content=content):
                os.makedirs(os.path.dirname(self.inst.pid_file), exist_ok=True)
                write(self.inst.pid_file, content)
                self.assertEqual(self.launcher("stop"), (0, "INFO: Not running\n", ""))
                self.assertEqual(self.launcher("kill"), (1, "", "ERROR: Not running\n"))
                self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
                with open(self.inst.pid_file) as f:
                    self.assertEqual(f.read(), content)

    def test_relative_paths_mean_the_same_to_parent_and_child(self):
        cwd = self.inst.tmp
        pid, server = self.start("--pid-file", "rel/app.pid", "--data-dir", "data")
        self.assertEqual(read_text(os.path.join(cwd, "rel/app.pid")), "%d\n" % pid)
        self.assertEqual(server.read("cwd").strip(), os.path.join(cwd, "data"))
        self.assertEqual(self.launcher("status", "--pid-file", "rel/app.pid", "--data-dir",
                                       "data"),
                         (0, "INFO: Running as %d\n" % pid, ""))
        # A separate data directory gets links to the installation's etc.
        self.assertEqual(os.readlink(os.path.join(cwd, "data/etc")), self.inst.path("etc"))
        self.assertEqual(self.launcher("stop", "--pid-file", "rel/app.pid", "--data-dir",
                                       "data"),
                         (0, "INFO: Stopped %d\n" % pid, ""))

    def test_start_from_a_removed_working_directory(self):
        removed = os.path.join(self.inst.tmp, "removed")
        os.makedirs(removed)

        def enter_and_remove():
            os.chdir(removed)
            os.rmdir(removed)
        r = subprocess.run([self.inst.bin, "start"], env=self.inst.env(),
                           stdin=subprocess.DEVNULL, capture_output=True,
                           preexec_fn=enter_and_remove, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"ERROR: failed to detect current working dir: "
                                   b"getwd: no such file or directory\n")
        self.assertEqual(os.path.getsize(self.inst.pid_file), 0)

    def test_exec_failure_of_the_daemon_is_reported_by_start(self):
        # One system property longer than the kernel takes for one argument:
        # the version probe (which does not carry it) works, the exec fails.
        write(self.inst.path("etc/node.properties"), "big=" + "x" * 200000 + "\n")
        status, out, err = self.launcher("start")
        self.assertEqual((status, out, err),
                         (1, "", "ERROR: failed to exec the Java app: argument list too long\n"))
        # The copy also said so in its log, and is gone: the parent reaped it.
        self.assertEqual(read_text(self.inst.path("var/log/launcher.log")),
                         "ERROR: failed to exec the Java app: argument list too long\n")
        self.assertEqual(os.path.getsize(self.inst.pid_file), 0)
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))

    def test_bare_program_name_cannot_start_its_copy(self):
        status, out, err = self.launcher("start", argv0="launcher")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("ERROR: failed to fork the current process: "), err)
        self.assertIn("no such file or directory", err)
        self.assertEqual(os.path.getsize(self.inst.pid_file), 0)


class RunTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation.with_fake_java()
        self.addCleanup(self.inst.cleanup)

    def test_run_keeps_the_launchers_pid(self):
        record = os.path.join(self.inst.tmp, "record")
        os.makedirs(record)
        env = self.inst.env(FAKE_JAVA_RECORD=record)
        proc = subprocess.Popen([self.inst.bin, "run"], env=env, cwd=self.inst.tmp,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.inst.pids.append(proc.pid)
        # Reap the foreground process while stop waits for it.
        outputs = {}
        waiter = threading.Thread(target=lambda: outputs.update(
            zip(("out", "err"), proc.communicate(timeout=60))))
        waiter.start()
        server = Server(record)
        self.assertTrue(wait_for(server.ready))
        self.assertEqual(server.pid, proc.pid)
        self.assertEqual(self.inst.read_pid(), proc.pid)
        self.assertEqual(server.read("stdin").strip(), "eof")
        self.assertEqual(server.read("cwd").strip(), self.inst.root)
        self.assertNotIn("-Dlog.enable-console=false", server.argv)
        self.assertEqual(signal_masks(server.read("sigmasks")), expected_masks())
        r = self.inst.run("stop", text=False)
        waiter.join()
        self.assertEqual(r.stdout.decode(), "INFO: Stopped %d\n" % proc.pid)
        self.assertIn(b"fake java running", outputs["out"])

    def test_run_overwrites_a_stale_pid(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        os.makedirs(os.path.dirname(self.inst.pid_file))
        write(self.inst.pid_file, "%d\n" % dead.pid)
        r = self.inst.run("run", env=self.inst.env(FAKE_JAVA_EXIT="7"), text=False)
        self.assertEqual(r.returncode, 7)  # the status is Java's
        self.assertEqual(self.inst.read_pid() != dead.pid, True)

    def test_data_dir_that_cannot_be_created_fails_before_the_pid_is_written(self):
        write(self.inst.path("blocker"), "")
        r = self.inst.run("run", "--data-dir", self.inst.path("blocker/data"),
                          "--pid-file", self.inst.path("app.pid"), text=False)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"ERROR: data dir is invalid: "), r.stderr)
        self.assertFalse(os.path.exists(self.inst.path("app.pid")))

    def test_exec_failure_keeps_the_launchers_pid(self):
        write(self.inst.path("etc/node.properties"), "big=" + "x" * 200000 + "\n")
        proc = subprocess.Popen([self.inst.bin, "run"], env=self.inst.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(err, b"ERROR: failed to exec Java app: argument list too long\n")
        self.assertEqual(self.inst.read_pid(), proc.pid)

    def test_missing_java(self):
        env = self.inst.env(JAVA_HOME=None, PATH="/nonexistent")
        r = self.inst.run("run", env=env, text=False)
        self.assertEqual((r.returncode, r.stderr), (1, b"ERROR: java is not installed\n"))
        # The pid was recorded before the Java command was built.
        self.assertIsNotNone(self.inst.read_pid())


if __name__ == "__main__":
    unittest.main()
