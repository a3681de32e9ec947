"""The recipes of doc/servers.md, run as written: the base class of the
test_server_*.py modules.

A recipe is the section "## NAME" of doc/servers.md. Its ```sh blocks are
commands, run in order; a block right after a line "`/opt/app/PATH`:" is
that file's whole content. The test runs them with its own installation in
place of /opt/app, its own data directory in place of /var/lib/app, and a
free port of 127.0.0.1 in place of each port the recipe names.

Then, through the launcher: start, a request the server must answer,
status, restart, the request again, stop, nothing left; and a start while
the port is held by another socket, which must fail and name the bind
failure. Every wait is bounded, and the installation's clean-up kills
whatever is left of it.
"""

import os
import re
import socket
import unittest

import e2e_support as e2e

RECIPES = os.path.join(e2e.SOURCE_DIR, "doc", "servers.md")
SHARE_JAVA = "/usr/share/java"

# Generous for a JVM on a busy machine, small enough that a failing module
# still ends well within its time limit.
READY_TIMEOUT = 40
COMMAND_TIMEOUT = 30


def recipe(title):
    """[("sh", commands) or (path, content)] of the recipe, in order."""
    with open(RECIPES, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## %s\n" % title)
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    steps = []
    for m in re.finditer(r"(?:^`(/opt/app/[^`]+)`:\n\n)?^```(\w*)\n(.*?)^```$",
                         section, re.M | re.S):
        path, info, body = m.groups()
        if path:
            steps.append((path, body))
        elif info == "sh":
            steps.append(("sh", body))
    return steps


port_open = e2e.accepts


class RecipeTest(unittest.TestCase):
    """Subclasses name the recipe, the files its package brings, its ports
    (the first is the one the request uses and the test takes) and how to
    ask the server."""

    title = None
    package = None
    needs = ()
    ports = ()

    @classmethod
    def setUpClass(cls):
        if not e2e.java_tool("java"):
            raise unittest.SkipTest("java is not installed")
        for path in cls.needs:
            if not os.path.exists(path):
                raise unittest.SkipTest("%s is missing: install Debian's %s (scripts/install-deps.sh "
                                        "does for the tests)" % (path, cls.package))
        e2e.enable_subreaper()

    def setUp(self):
        self.inst = e2e.Installation.create(self)
        self.data = os.path.join(os.path.dirname(self.inst.root), "data")
        self.port_of = {port: e2e.free_port() for port in self.ports}
        self.port = self.port_of[self.ports[0]]
        self.inst.write("etc/config.properties", "")
        steps = recipe(self.title)
        for name in ("bin/launcher.properties", "etc/jvm.config", "etc/main.args",
                     "etc/node.properties"):
            self.assertIn("/opt/app/" + name, [what for what, _ in steps])
        for what, text in steps:
            text = self.localized(text)
            if what == "sh":
                result = e2e.run(["sh", "-eu", "-c", text], cwd="/")
                self.assertEqual(result.returncode, 0, text + result.stdout + result.stderr)
            else:
                e2e.write_file(self.localized(what), text)

    def localized(self, text):
        text = text.replace("/opt/app", self.inst.root).replace("/var/lib/app", self.data)
        for port, free in self.port_of.items():
            text = re.sub(r"\b%d\b" % port, str(free), text)
        return text

    # --- what a subclass says --------------------------------------------------

    def answer(self):
        """The server's answer to a request, or None while it gives none."""
        raise NotImplementedError

    def assert_answer(self, answer):
        raise NotImplementedError

    # --- the launcher ----------------------------------------------------------

    def launcher(self, *args):
        r = self.inst.run(*args, timeout=COMMAND_TIMEOUT)
        return r.returncode, r.stdout, r.stderr

    def pid_file(self):
        return os.path.join(self.data, "var", "run", "launcher.pid")

    def launcher_log(self):
        try:
            with open(os.path.join(self.data, "var", "log", "launcher.log"),
                      encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self, word="start"):
        status, out, err = self.launcher(word)
        self.assertEqual((status, err), (0, ""), out + self.launcher_log()[-3000:])
        m = re.search(r"INFO: started as (\d+)\n$", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        self.assertEqual(self.inst.read_pid(self.pid_file()), pid)
        return pid, out

    def ready(self, pid):
        """Waits for the server's answer; fails at once when it has ended."""
        answer = e2e.poll(lambda: self.answer() or (not e2e.pid_alive(pid) and "ended"),
                          READY_TIMEOUT, 0.2)
        self.assertNotIn(answer, (None, "", False, "ended"),
                         "no answer; the launcher log ends:\n" + self.launcher_log()[-3000:])
        self.assert_answer(answer)
        self.assertTrue(e2e.pid_alive(pid))

    def assert_nothing_left(self, pid):
        self.assertFalse(e2e.pid_alive(pid))
        self.assertEqual(self.inst.read_pid(self.pid_file()), None)
        for port in self.port_of.values():
            self.assertFalse(port_open(port), port)
        left = [p for p in e2e.all_pids() if self.inst.root + "/" in e2e._cmdline(p)
                and e2e.pid_alive(p)]
        self.assertEqual(left, [])

    # --- the test --------------------------------------------------------------

    def test_start_request_restart_stop(self):
        first, _ = self.start()
        self.ready(first)
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % first, ""))

        second, out = self.start("restart")
        self.assertTrue(out.startswith("INFO: Stopped %d\n" % first), out)
        self.assertNotEqual(first, second)
        self.assertFalse(e2e.pid_alive(first))
        self.ready(second)
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % second, ""))

        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % second, ""))
        self.assert_nothing_left(second)
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
        self.after_stop()

    def after_stop(self):
        """What the server left where the recipe says it writes."""

    def test_a_taken_port(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", self.port))
            taken.listen()
            status, out, err = self.launcher("start")
            self.assertEqual((status, out), (1, ""), err)
            self.assertTrue(err.startswith("ERROR: the daemon ended at once with exit status "),
                            err)
            # The quoted line itself names the cause, not only the log.
            quoted = err.partition("' says: ")[2]
            self.assertTrue("BindException" in quoted or "Address already in use" in quoted,
                            err + self.launcher_log()[-3000:])
            self.assertEqual(self.inst.read_pid(self.pid_file()), None)
            self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
