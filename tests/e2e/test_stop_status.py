"""stop, kill and status through the built binary when processes end
without being reaped, when two callers act at once, when the pid file
changes under a waiting stop, and what the launcher's children inherit of
the caller's signal state."""

import os
import re
import signal
import subprocess
import sys
import threading
import unittest

from e2e_support import (
    Installation, alive, gone, gate, proc_state, read_text, reap, setUpModule,
    signal_masks, bit, tracer, wait_for, write)


def overwrite(path, content):
    """Changes the file's content in place, as another writer would."""
    fd = os.open(path, os.O_WRONLY)
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, content.encode(), 0)
    finally:
        os.close(fd)


def holds_pidfd(pid):
    try:
        return any(os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:[pidfd]"
                   for fd in os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return False


class StopStatusTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation.with_fake_java(node="node.environment=test\n")
        self.addCleanup(self.inst.cleanup)
        self.assertEqual(self.launcher("status")[0], 3)  # makes the pid file

    def launcher(self, *args, **kwargs):
        return self.inst.outcome(*args, **kwargs)

    def child(self, code):
        """A Python child of this test, waited for (reaped) by a thread."""
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        proc.stdout.readline()  # it prints a line once it is set up
        return proc

    def test_an_unreaped_server_is_not_running(self):
        proc = subprocess.Popen(["sleep", "60"])
        self.addCleanup(proc.wait)
        proc.kill()
        self.assertTrue(wait_for(lambda: proc_state(proc.pid) == "Z"))
        write(self.inst.pid_file, "%d\n" % proc.pid)
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Not running\n", ""))
        self.assertEqual(self.launcher("kill"), (1, "", "ERROR: Not running\n"))
        self.assertEqual(read_text(self.inst.pid_file), "%d\n" % proc.pid)

    def test_a_server_whose_main_thread_has_ended_still_runs(self):
        proc = self.child(
            "import ctypes, threading, time\n"
            "threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
            "print('ready', flush=True)\n"
            "ctypes.CDLL(None).pthread_exit(None)\n")
        self.assertTrue(wait_for(lambda: proc_state(proc.pid) == "Z"))
        write(self.inst.pid_file, "%d\n" % proc.pid)
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % proc.pid, ""))
        self.assertEqual(self.launcher("kill"), (0, "INFO: Killed %d\n" % proc.pid, ""))

    def start(self):
        return self.inst.start_recorded()

    def test_two_restarts_released_at_once_leave_one_server(self):
        old = self.start()
        _, env = self.inst.record_env()
        with gate(self.inst.pid_file) as queued:
            procs = [subprocess.Popen([self.inst.bin, "restart"], env=env, cwd=self.inst.tmp,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
                     for _ in range(2)]
            queued(2)
        results = [(p.wait(60),) + p.communicate() for p in procs]
        started = [r for r in results if r[0] == 0]
        self.assertEqual(len(started), 1, results)
        m = re.fullmatch(r"INFO: (?:Stopped %d|Not running)\nINFO: started as (\d+)\n" % old,
                         started[0][1])
        self.assertIsNotNone(m, results)
        new = int(m.group(1))
        reap(new)
        self.inst.pids.append(new)
        loser = next(r for r in results if r[0] != 0)
        self.assertEqual(loser[0], 1)
        self.assertRegex(loser[1], r"\AINFO: (Stopped %d|Not running)\n\Z" % old)
        self.assertEqual(loser[2], "ERROR: already running as %d\n" % new)
        self.assertTrue(gone(old))
        self.assertEqual(self.inst.read_pid(), new)
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % new, ""))

    def test_stop_signals_what_it_judged_alive_whatever_the_file_says_then(self):
        gdb = tracer("gdb")
        if not gdb:
            self.skipTest("gdb is not installed, or the launcher is a sanitizer build")
        pid = self.start()
        # Stopped at the lookup's pidfd open, after the file was read, the
        # file is emptied under it; it still signals and waits for the
        # server it found.
        r = subprocess.run(
            [gdb, "-q", "-nx", "-batch",
             "-ex", "set breakpoint pending on",
             "-ex", "break launcher::process::PidfdOpen",
             "-ex", "run",
             "-ex", "shell truncate -s 0 %s" % self.inst.pid_file,
             "-ex", "delete", "-ex", "continue",
             "--args", self.inst.bin, "stop"],
            env=self.inst.env(), cwd=self.inst.tmp, stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=120)
        if "launcher::process::PidfdOpen (pid=" not in r.stdout:
            self.skipTest("gdb could not run the launcher here: " + r.stderr[-500:])
        self.assertIn("INFO: Stopped %d\n" % pid, r.stdout)
        self.assertTrue(wait_for(lambda: not alive(pid), timeout=10),
                        "stop reported a server it never signalled")
        self.assertEqual(read_text(self.inst.pid_file), "")

    def test_stop_waits_for_the_process_it_signalled(self):
        stubborn = self.child("import signal, time\n"
                              "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                              "print('ready', flush=True)\n"
                              "time.sleep(60)\n")
        newer = subprocess.Popen(["sleep", "60"])
        self.addCleanup(newer.wait)
        self.addCleanup(newer.kill)
        write(self.inst.pid_file, "%d\n" % stubborn.pid)
        stop = subprocess.Popen([self.inst.bin, "stop"], env=self.inst.env(),
                                cwd=self.inst.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(stop.kill)
        self.assertTrue(wait_for(lambda: holds_pidfd(stop.pid)), "stop never waited")
        # Neither an emptied file nor another pid in it ends the wait while
        # the signalled process runs.
        for content in ("", "%d\n" % newer.pid):
            overwrite(self.inst.pid_file, content)
            with self.assertRaises(subprocess.TimeoutExpired):
                stop.wait(0.3)
        stubborn.kill()
        out, err = stop.communicate(timeout=60)
        self.assertEqual((stop.returncode, out, err),
                         (0, "INFO: Stopped %d\n" % stubborn.pid, ""))
        # The newer pid was not stop's to clear.
        self.assertEqual(read_text(self.inst.pid_file), "%d\n" % newer.pid)
        self.assertTrue(alive(newer.pid))

    def test_what_java_inherits_of_the_callers_signal_state(self):
        def caller(ignore=(), block=()):
            def setup():
                # What Python ignores for itself, back to the defaults first.
                signal.signal(signal.SIGPIPE, signal.SIG_DFL)
                signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
                for signum in ignore:
                    signal.signal(signum, signal.SIG_IGN)
                signal.pthread_sigmask(signal.SIG_BLOCK, set(block))
            return setup
        cases = [
            # An ignored SIGCHLD would let the kernel reap the version probe
            # before the launcher could wait for it.
            ("SIGCHLD ignored", caller(ignore=[signal.SIGCHLD]), 0),
            # A blocked SIGTERM would keep Java from ever seeing stop's.
            ("SIGTERM blocked", caller(block=[signal.SIGTERM]), 0),
            # nohup's ignored signals and an ignored SIGPIPE pass through.
            ("SIGHUP and SIGPIPE ignored", caller(ignore=[signal.SIGHUP, signal.SIGPIPE]),
             bit(signal.SIGHUP) | bit(signal.SIGPIPE)),
        ]
        # Whatever this test inherited itself passes through as well; Python's
        # own SIGPIPE and SIGXFSZ are reset by `caller`, SIGCHLD by the launcher.
        own = signal_masks(read_text("/proc/self/status"))["SigIgn"]
        inherited = own & ~(bit(signal.SIGPIPE) | bit(signal.SIGXFSZ) | bit(signal.SIGCHLD))
        for name, setup, ignored in cases:
            for word in ("run", "start"):
                with self.subTest(name, command=word):
                    record, env = self.inst.record_env()
                    proc = subprocess.Popen([self.inst.bin, word], env=env, cwd=self.inst.tmp,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, preexec_fn=setup,
                                            restore_signals=False)
                    self.addCleanup(proc.kill)
                    if word == "start":
                        out, err = proc.communicate(timeout=60)
                        self.assertEqual((proc.returncode, err), (0, b""), out)
                        reap(int(out.split()[-1]))
                    else:
                        threading.Thread(target=proc.wait, daemon=True).start()
                    self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(record, "pid"))),
                                    read_text(self.inst.path("var/log/launcher.log")))
                    masks = signal_masks(read_text(os.path.join(record, "sigmasks")))
                    self.assertEqual(masks["SigBlk"], 0)
                    self.assertEqual(masks["SigIgn"], inherited | ignored)
                    pid = int(read_text(os.path.join(record, "pid")))
                    self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))
                    if word == "run":
                        # Ended by stop's SIGTERM: through the fake java's
                        # trap, or before the script has set it up.
                        self.assertIn(proc.wait(60), (143, -signal.SIGTERM))
                        proc.stdout.close()
                        proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
