"""demo/run.sh (`make demo`): the lifecycle on the bundled demo server."""

import os
import re
import shutil
import socket
import tempfile
import unittest

import e2e_support as e2e

RUN_SH = os.path.join(e2e.SOURCE_DIR, "demo", "run.sh")


class DemoTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        e2e.require_jdk()
        if not (shutil.which("python3") or shutil.which("curl")):
            raise unittest.SkipTest("neither python3 nor curl is installed")
        e2e.enable_subreaper()

    def setUp(self):
        # A build directory of our own, so that build-demo/demo stays untouched.
        tmp = tempfile.mkdtemp(prefix="launcher-demo-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.build = os.path.realpath(tmp)
        shutil.copy(e2e.launcher_bin(), os.path.join(self.build, "launcher"))
        self.demo = os.path.join(self.build, "demo")
        self.addCleanup(e2e.kill_processes_mentioning, self.demo + "/")

    def run_demo(self, **env):
        return e2e.run(["sh", RUN_SH, self.build], cwd=e2e.SOURCE_DIR,
                       env=e2e.test_env(**env), timeout=240)

    def assert_nothing_left_running(self):
        e2e.wait_until(lambda: not self.demo_processes(), timeout=10,
                       what="the demo's processes to end")

    def demo_processes(self):
        return [pid for pid in e2e.all_pids()
                if e2e.pid_alive(pid) and self.demo + "/" in e2e._cmdline(pid)]

    def test_lifecycle(self):
        result = self.run_demo()
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)

        # Each command is shown as the operator types it, then its output.
        commands = re.findall(r"^\$ (bin/launcher \w+)$", result.stdout, re.M)
        self.assertEqual(commands, ["bin/launcher start", "bin/launcher status",
                                    "bin/launcher restart", "bin/launcher status",
                                    "bin/launcher stop", "bin/launcher status"])
        started = re.findall(r"^INFO: started as (\d+)$", result.stdout, re.M)
        running = re.findall(r"^INFO: Running as (\d+)$", result.stdout, re.M)
        answered = re.findall(r"^Hello from DemoServer, pid (\d+), environment demo$",
                              result.stdout, re.M)
        stopped = re.findall(r"^INFO: Stopped (\d+)$", result.stdout, re.M)
        self.assertEqual(len(started), 2, output)
        # The server keeps the pid the launcher recorded, and restart made a
        # new one; stop (in restart, then alone) ended each.
        self.assertEqual(running, started, output)
        self.assertEqual(answered, started, output)
        self.assertEqual(stopped, started, output)
        self.assertNotEqual(started[0], started[1])
        self.assertIn("\nINFO: Not running\n", result.stdout)

        # The installation that the demo built.
        for relative in ("bin/launcher", "bin/linux-amd64/launcher", "bin/launcher.properties",
                         "etc/jvm.config", "etc/config.properties", "etc/node.properties",
                         "etc/log.properties", "lib/demo-server.jar"):
            self.assertTrue(os.path.isfile(os.path.join(self.demo, relative)), relative)
        with open(os.path.join(self.demo, "var", "log", "launcher.log")) as f:
            log = f.read()
        self.assertEqual(len(re.findall(r"DemoServer started: pid \d+", log)), 2, log)
        with open(os.path.join(self.demo, "var", "run", "launcher.pid")) as f:
            self.assertEqual(f.read(), "")
        self.assert_nothing_left_running()

    def test_runs_again_over_an_earlier_demo(self):
        first = self.run_demo()
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        # A server left running in the demo installation, as after an
        # interrupted demo, is killed by the next run.
        start = e2e.run([os.path.join(self.demo, "bin", "launcher"), "start"],
                        cwd=self.demo, env=e2e.test_env())
        self.assertEqual(start.returncode, 0, start.stdout + start.stderr)
        second = self.run_demo()
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("killing the server", second.stderr)
        self.assert_nothing_left_running()

    def test_kills_the_server_when_a_step_fails(self):
        # The server sleeps before it listens, longer than the demo waits.
        result = self.run_demo(JDK_JAVA_OPTIONS="-Ddemo.startup-delay-ms=600000", DEMO_WAIT="2")
        output = result.stdout + result.stderr
        self.assertNotEqual(result.returncode, 0, output)
        self.assertIn("INFO: started as", result.stdout)
        self.assertIn("did not answer within 2 seconds", result.stderr)
        self.assertIn("$ tail -n 20 var/log/launcher.log", result.stdout)
        self.assertIn("killing the server", result.stderr)
        self.assert_nothing_left_running()

    def test_fails_when_the_server_cannot_listen(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            result = self.run_demo(DEMO_PORT=str(port))
        output = result.stdout + result.stderr
        self.assertNotEqual(result.returncode, 0, output)
        # start itself sees the server end within its grace period and
        # quotes the server's own reason from the launcher log.
        self.assertRegex(result.stderr, r"ERROR: the daemon ended at once with exit status 1; "
                                        r"the launcher log '[^']*' says: .*%d" % port)
        self.assert_nothing_left_running()

    def test_needs_a_built_launcher(self):
        os.remove(os.path.join(self.build, "launcher"))
        result = self.run_demo()
        self.assertEqual(result.returncode, 1)
        self.assertIn("run 'make build' first", result.stderr)


if __name__ == "__main__":
    unittest.main()
