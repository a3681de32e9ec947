"""run_module.py, which CTest runs every end-to-end module through: a module
that leaves a detached process behind, hangs, or starts processes without
end is ended, and nothing of it is left running. Each case is a small module
written for the test and run by a runner of its own. Also the subreaper the
runner and the test modules share: orphans reaped, Popen statuses kept."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import e2e_support as e2e

RUNNER = os.path.join(e2e.HERE, "run_module.py")

# Starts `sleep` detached from the test (its own session, its parent gone,
# its output elsewhere), as `launcher start` leaves a daemon, and records
# its pid.
DETACH = """
import os, subprocess
def detach(record):
    subprocess.run(["setsid", "-f", "sh", "-c", 'echo $$ >"$0"; exec sleep 1000', record],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    for _ in range(1000):
        if os.path.exists(record) and open(record).read().endswith("\\n"):
            return
        import time; time.sleep(0.01)
"""

MODULES = {
    "clean": """
import unittest
class T(unittest.TestCase):
    def test_nothing_left(self):
        pass
""",
    # Passes when the runner reaps a detached process that ended: its pid
    # leaves /proc instead of staying a zombie.
    "reaped": """
import os, subprocess, time, unittest
class T(unittest.TestCase):
    def test_an_ended_daemon_is_reaped(self):
        record = os.path.join(os.environ["RECORDS"], "ended")
        subprocess.run(["setsid", "-f", "sh", "-c", 'echo $$ >"$0"', record],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            text = open(record).read() if os.path.exists(record) else ""
            if text.endswith("\\n") and not os.path.exists("/proc/" + text.strip()):
                return
            time.sleep(0.02)
        self.fail("the ended daemon was not reaped")
""",
    "failing": """
import unittest
class T(unittest.TestCase):
    def test_fails(self):
        self.fail("failing on purpose")
""",
    "leaves": DETACH + """
import unittest
class T(unittest.TestCase):
    def test_passes_but_leaves_a_daemon(self):
        detach(os.path.join(os.environ["RECORDS"], "daemon"))
""",
    "hangs": DETACH + """
import threading, unittest
class T(unittest.TestCase):
    def test_hangs(self):
        detach(os.path.join(os.environ["RECORDS"], "daemon"))
        threading.Event().wait()
""",
    # Each link starts the next one detached and stays; it stops by itself
    # at 300 links, should the runner not end it.
    "runaway": """
import os, subprocess, threading, unittest
CHAIN = 'echo $$ >"$0/$$"; [ $(ls "$0" | wc -l) -lt 300 ] && setsid -f sh -c "$1" "$0" "$1"; exec sleep 1000'
class T(unittest.TestCase):
    def test_starts_a_chain(self):
        subprocess.run(["sh", "-c", CHAIN, os.environ["RECORDS"], CHAIN],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        threading.Event().wait()
""",
}


class RunModuleTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("setsid"):
            self.skipTest("setsid is not installed")
        self.tmp = tempfile.mkdtemp(prefix="launcher-run-module-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.records = os.path.join(self.tmp, "records")
        os.makedirs(self.records)
        self.addCleanup(self.kill_recorded)

    def recorded(self):
        pids = []
        for name in os.listdir(self.records):
            with open(os.path.join(self.records, name)) as f:
                text = f.read().strip()
            if text.isdigit():
                pids.append(int(text))
        return pids

    def kill_recorded(self):
        """Whatever the runner under test failed to end."""
        for pid in self.recorded():
            if e2e.pid_alive(pid) and "sleep" in e2e._cmdline(pid):
                os.kill(pid, 9)

    def run_module(self, name, *options):
        module = "planted_%s" % name
        e2e.write_file(os.path.join(self.tmp, module + ".py"), MODULES[name])
        env = e2e.build_env(os.environ, PYTHONPATH=self.tmp, RECORDS=self.records,
                            PYTHONDONTWRITEBYTECODE="1")
        return e2e.run([sys.executable, RUNNER] + list(options) + [module],
                       env=env, timeout=60)

    def assert_nothing_left(self):
        left = [pid for pid in self.recorded() if e2e.pid_alive(pid)]
        self.assertEqual(left, [], "still running after the runner ended")

    def test_passing_and_failing_modules_keep_their_status(self):
        # "reaped" passes only when the runner reaps orphans as they end.
        for name, status in (("clean", 0), ("reaped", 0), ("failing", 1)):
            with self.subTest(name):
                result = self.run_module(name)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn("run_module:", result.stderr)

    def test_a_passing_module_that_leaves_a_daemon_fails_and_the_daemon_ends(self):
        result = self.run_module("leaves")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"run_module: 1 processes of planted_leaves "
                                        r"were still running; ending them:\n"
                                        r"run_module:   \d+ sleep 1000\n")
        self.assertIn("FAILED: a module must end what it started", result.stderr)
        self.assertEqual(len(self.recorded()), 1)
        self.assert_nothing_left()

    def test_a_hanging_module_is_ended_with_its_tracebacks_and_its_daemon(self):
        result = self.run_module("hangs", "--timeout", "3")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("run_module: planted_hangs did not finish within 3 s; ending it",
                      result.stderr)
        self.assertRegex(result.stderr, r'File ".*planted_hangs.py", line \d+ in test_hangs')
        self.assertEqual(len(self.recorded()), 1)
        self.assert_nothing_left()

    def test_a_runaway_chain_is_ended(self):
        result = self.run_module("runaway", "--max-processes", "20", "--timeout", "30")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"run_module: planted_runaway runs \d+ processes at once "
                                        r"\(more than 20\): a runaway; ending it")
        self.assertGreater(len(self.recorded()), 20)
        self.assert_nothing_left()


class SubreaperTest(unittest.TestCase):
    """The subreaper of a test process (e2e_support): an orphan is reaped
    as soon as it ends, a child of a Popen is left to its Popen."""

    def test_orphans_are_reaped_and_a_popen_keeps_its_exit_status(self):
        if not shutil.which("setsid"):
            self.skipTest("setsid is not installed")
        if not e2e.enable_subreaper():
            self.skipTest("the system refuses PR_SET_CHILD_SUBREAPER")
        tmp = tempfile.mkdtemp(prefix="launcher-subreaper-")
        self.addCleanup(shutil.rmtree, tmp, True)

        child = subprocess.Popen(["sh", "-c", "exit 7"])
        self.addCleanup(child.wait)
        self.assertTrue(e2e.wait_for(lambda: e2e.proc_state(child.pid) == "Z"),
                        "the child never ended")
        self.assertNotIn(child.pid, e2e.reap_orphans())
        self.assertEqual(e2e.proc_state(child.pid), "Z")
        self.assertEqual(child.wait(), 7)

        record = os.path.join(tmp, "orphan")
        subprocess.run(["setsid", "-f", "sh", "-c", 'echo $$ >"$0"', record],
                       stdin=subprocess.DEVNULL, check=True)
        self.assertTrue(e2e.wait_for(lambda: e2e.read_text(record).endswith("\n")))
        orphan = int(e2e.read_text(record))
        self.assertTrue(e2e.wait_for(lambda: e2e.proc_stat(orphan) is None),
                        "the ended orphan %d was not reaped" % orphan)


if __name__ == "__main__":
    unittest.main()
