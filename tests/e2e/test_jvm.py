"""The lifecycle with a real JVM: the demo HTTP server started, reported,
restarted, killed and stopped through the launcher, and run in the
foreground keeping the launcher's pid."""

import os
import re
import unittest

import e2e_support as e2e


def setUpModule():
    e2e.require_jdk()
    e2e.enable_subreaper()


class RealJvmTest(unittest.TestCase):
    def setUp(self):
        self.inst = e2e.Installation.create(self)
        self.port = self.inst.configure_demo_server(environment="jvm-test")

    def launcher(self, *args):
        r = self.inst.run(*args)
        return r.returncode, r.stdout, r.stderr

    def answer(self):
        return e2e.try_http_get(self.port)

    def start(self, word="start"):
        status, out, err = self.launcher(word)
        self.assertEqual((status, err), (0, ""), out)
        m = re.search(r"INFO: started as (\d+)\n$", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        self.assertEqual(self.inst.read_pid(), pid)
        got = e2e.wait_until(self.answer, what="the server to answer")
        self.assertEqual(got, (200, "Hello from DemoServer, pid %d, environment jvm-test\n"
                               % pid))
        return pid, out

    def test_start_status_restart_kill_stop(self):
        first, _ = self.start()
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % first, ""))
        log = e2e.wait_until(
            lambda: "standard input: end of file" in self.inst.read_launcher_log()
            and self.inst.read_launcher_log(), what="the server's output in the launcher log")
        self.assertIn("DemoServer started: pid %d" % first, log)

        second, out = self.start("restart")
        self.assertTrue(out.startswith("INFO: Stopped %d\n" % first), out)
        self.assertNotEqual(first, second)
        self.assertFalse(e2e.pid_alive(first))

        self.assertEqual(self.launcher("kill"), (0, "INFO: Killed %d\n" % second, ""))
        self.assertFalse(e2e.pid_alive(second))
        self.assertIsNone(self.answer())

        third, _ = self.start()
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % third, ""))
        self.assertFalse(e2e.pid_alive(third))
        self.assertEqual(os.path.getsize(self.inst.pid_file), 0)
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
        # The server wrote its own log where the launcher told it to.
        with open(self.inst.server_log) as f:
            self.assertIn("DemoServer started: pid %d" % third, f.read())

    def test_run_keeps_the_launchers_pid_with_standard_input_at_end_of_file(self):
        import subprocess
        # Standard input is a pipe that stays open: only the launcher's
        # redirection makes the server see end of file.
        proc = self.inst.spawn("run", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               via_wrapper=False)
        got = e2e.wait_until(self.answer, what="the server to answer")
        self.assertEqual(got[1], "Hello from DemoServer, pid %d, environment jvm-test\n"
                         % proc.pid)
        self.assertEqual(self.inst.read_pid(), proc.pid)
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % proc.pid, ""))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % proc.pid, ""))
        proc.wait()
        output = proc.proc.stdout.read().decode()
        self.assertIn("standard input: end of file", output)


if __name__ == "__main__":
    unittest.main()
