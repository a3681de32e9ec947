"""restart tries the new Java command beside the running server before it
stops it: a command that could not start leaves the server running, with
the same pid, and says so ("restart refused, pid N left running: ...").

The real JVM with the demo server, and the fake java for the failures that
do not need one. Every server is stopped by the test or by the
installation's clean-up."""

import os
import re
import unittest

import e2e_support as e2e

REFUSED = "ERROR: restart refused, pid %d left running: %s\n"
REJECTED = "could not exec java to determine jvm version: exit status 1"


def listening(port):
    """Whether some socket listens on TCP `port` (read from /proc, so that
    nothing connects to it)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                    return True
    return False


def setUpModule():
    e2e.enable_subreaper()


class RestartCheckTest(unittest.TestCase):
    """With the real JVM."""

    def setUp(self):
        e2e.require_jdk()
        self.inst = e2e.Installation.create(self)
        self.port = self.inst.configure_demo_server()
        self.jvm_config = self.inst.path("etc", "jvm.config")

    def launcher(self, *args, **kwargs):
        return self.inst.outcome(*args, **kwargs)

    def start(self, word="start", **kwargs):
        status, out, err = self.launcher(word, **kwargs)
        self.assertEqual((status, err), (0, ""), out)
        m = re.search(r"INFO: started as (\d+)\n\Z", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        self.inst.pids.append(pid)
        e2e.reap(pid)
        self.assert_serving(pid)
        return pid, out

    def assert_serving(self, pid):
        got = e2e.wait_until(lambda: e2e.try_http_get(self.port), what="the server to answer")
        self.assertEqual(got, (200, "Hello from DemoServer, pid %d, environment test\n" % pid))
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % pid, ""))
        self.assertEqual(self.inst.read_pid(), pid)

    def add_jvm_options(self, *lines):
        with open(self.jvm_config, "a") as f:
            f.write("".join(line + "\n" for line in lines))

    def test_a_rejected_jvm_option_leaves_the_server_running(self):
        pid, _ = self.start()
        config = e2e.read_text(self.jvm_config)
        log = self.inst.read_launcher_log()
        self.add_jvm_options("-XX:+NoSuchOption")
        self.assertEqual(self.launcher("restart"), (1, "", REFUSED % (pid, REJECTED)))
        # Untouched: no start was made, and the same process still serves.
        self.assertEqual(self.inst.read_launcher_log(), log)
        self.assert_serving(pid)

        # Mended, the restart goes ahead.
        e2e.write_file(self.jvm_config, config)
        second, out = self.start("restart")
        self.assertTrue(out.startswith("INFO: Stopped %d\n" % pid), out)
        self.assertNotEqual(second, pid)
        self.assertFalse(e2e.pid_alive(pid))

        # With nothing running there is nothing to keep: the start itself
        # fails, naming the option.
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % second, ""))
        self.add_jvm_options("-XX:+NoSuchOption")
        status, out, err = self.launcher("restart")
        self.assertEqual((status, out), (1, "INFO: Not running\n"), err)
        self.assertRegex(err, r"\AERROR: the daemon ended at once with exit status 1; the "
                              r"launcher log '[^']*' says: Unrecognized VM option "
                              r"'NoSuchOption'\n\Z")

    def test_the_probe_leaves_out_what_would_clash_with_the_server(self):
        # Each holds a port of the server's that a probe given it would
        # fail to bind, beside the server.
        debugger = "-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=127.0.0.1:%d"
        jmx = ("-Dcom.sun.management.jmxremote.port=%d -Dcom.sun.management.jmxremote.host="
               "127.0.0.1 -Dcom.sun.management.jmxremote.authenticate=false "
               "-Dcom.sun.management.jmxremote.ssl=false")
        config = e2e.read_text(self.jvm_config)
        for what, where, options in (("a debugger agent", "jvm.config", debugger),
                                     ("JMX properties", "jvm.config", jmx),
                                     ("a debugger agent", "JAVA_TOOL_OPTIONS", debugger),
                                     ("JMX properties", "JDK_JAVA_OPTIONS", jmx)):
            with self.subTest(what, where=where):
                port = e2e.free_port()
                env = None
                e2e.write_file(self.jvm_config, config)
                if where == "jvm.config":
                    self.add_jvm_options(*(options % port).split())
                else:
                    env = self.inst.env(**{where: options % port})
                try:
                    first, _ = self.start(env=env)
                    # The server holds it.
                    e2e.wait_until(lambda: listening(port), timeout=10,
                                   what="the server to listen on %d" % port)
                    second, out = self.start("restart", env=env)
                    self.assertTrue(out.startswith("INFO: Stopped %d\n" % first), out)
                    self.assertNotEqual(second, first)
                finally:
                    self.launcher("stop")


class RestartCheckFakeJavaTest(unittest.TestCase):
    """The checks that need no real JVM, with the fake java."""

    def setUp(self):
        self.inst = e2e.Installation.with_fake_java(node="node.environment=test\n",
                                                    jvm_config="-Xmx64m\n-XX:+Bad\n")
        self.addCleanup(self.inst.cleanup)

    def test_each_check_refuses_before_anything_is_stopped(self):
        status, out, err = self.inst.outcome("start")
        self.assertEqual((status, err), (0, ""))
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", out).group(1))
        self.inst.pids.append(pid)
        e2e.reap(pid)
        main_args = self.inst.path("etc", "main.args")
        cases = (
            ("the option rejected", self.inst.env(FAKE_JAVA_REJECT="-XX:+Bad"), None, REJECTED),
            ("no java", self.inst.env(JAVA_HOME=None, PATH="/nonexistent"), None,
             "java is not installed"),
            ("main.args unreadable", None, lambda: os.makedirs(main_args),
             "main args file cannot be read: open %s: not a regular file" % main_args),
        )
        for what, env, spoil, cause in cases:
            with self.subTest(what):
                if spoil:
                    spoil()
                try:
                    self.assertEqual(self.inst.outcome("restart", env=env),
                                     (1, "", REFUSED % (pid, cause)))
                finally:
                    if os.path.isdir(main_args):
                        os.rmdir(main_args)
                self.assertTrue(e2e.pid_alive(pid))
                self.assertEqual(self.inst.read_pid(), pid)
        # An option that only the server's JVM is given is not probed: the
        # fake java rejects -Dbad when asked for its version.
        env = self.inst.env(FAKE_JAVA_REJECT="-Dbad")
        e2e.write_file(self.inst.path("etc", "jvm.config"), "-Xmx64m\n-Dbad\n")
        status, out, err = self.inst.outcome("restart", env=env)
        self.assertEqual((status, err), (0, ""), out)
        self.assertRegex(out, r"\AINFO: Stopped %d\nINFO: started as \d+\n\Z" % pid)
        second = int(out.split()[-1])
        self.inst.pids.append(second)
        e2e.reap(second)
        self.assertEqual(self.inst.outcome("stop"), (0, "INFO: Stopped %d\n" % second, ""))


if __name__ == "__main__":
    unittest.main()
