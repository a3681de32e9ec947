"""Servers nobody here wrote, run through the launcher as an operator would
install them: Debian's ZooKeeper and Derby network server, whose main
classes need program arguments, given in etc/main.args. Each is skipped when
its Debian package is not installed (scripts/install-deps.sh installs both
for the tests).

Every server listens on a free port of 127.0.0.1, every wait is bounded,
and the installation's clean-up kills whatever is left of it."""

import os
import re
import socket
import unittest

import e2e_support as e2e

SHARE_JAVA = "/usr/share/java"
ZOOKEEPER_JAR = os.path.join(SHARE_JAVA, "zookeeper.jar")
DERBY_JARS = [os.path.join(SHARE_JAVA, name) for name in ("derbynet.jar", "derby.jar")]

# Generous for a JVM on a busy machine, small enough that a failing module
# still ends well within its time limit.
READY_TIMEOUT = 40
COMMAND_TIMEOUT = 30


def setUpModule():
    if not e2e.java_tool("java"):
        raise unittest.SkipTest("java is not installed")
    e2e.enable_subreaper()


def require_files(paths, package):
    for path in paths:
        if not os.path.isfile(path):
            raise unittest.SkipTest("%s is missing: install Debian's %s (scripts/install-deps.sh "
                                    "does for the tests)" % (path, package))


def four_letter_word(port, word):
    """ZooKeeper's answer to a four-letter command, or None while it does
    not answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(word.encode("ascii"))
            answer = b""
            while True:
                chunk = s.recv(64)
                if not chunk:
                    return answer.decode("ascii", "replace")
                answer += chunk
    except OSError:
        return None


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


class ThirdPartyServerTest(unittest.TestCase):
    """An installation whose lib/ links to a Debian package's JAR files and
    whose data directory lies outside it, so that etc/ there is the link to
    the installation's etc."""

    main_class = None
    jars = ()

    def setUp(self):
        self.inst = e2e.Installation.create(self)
        self.data = os.path.join(os.path.dirname(self.inst.root), "data")
        self.port = e2e.free_port()
        for jar in self.jars:
            os.symlink(jar, self.inst.path(os.path.join("lib", os.path.basename(jar))))
        self.inst.configure(main_class=self.main_class, jvm_config="-Xmx128m\n-XX:+UseSerialGC\n",
                            node="node.environment=test\nnode.data-dir=%s\n" % self.data)

    def launcher(self, *args):
        r = self.inst.run(*args, timeout=COMMAND_TIMEOUT)
        return r.returncode, r.stdout, r.stderr

    def log(self):
        return e2e.run(["tail", "-n", "40", os.path.join(self.data, "var", "log", "launcher.log")]
                       ).stdout

    def ended(self, pid):
        """Ends a wait for the server to answer once it has ended."""
        return not e2e.pid_alive(pid) and "the server has ended"

    def pid_file(self):
        return os.path.join(self.data, "var", "run", "launcher.pid")

    def start(self, word="start"):
        status, out, err = self.launcher(word)
        self.assertEqual((status, err), (0, ""), out)
        m = re.search(r"INFO: started as (\d+)\n$", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        self.assertEqual(self.inst.read_pid(self.pid_file()), pid)
        return pid, out

    def assert_nothing_left(self, pid):
        self.assertFalse(e2e.pid_alive(pid))
        self.assertEqual(self.inst.read_pid(self.pid_file()), None)
        self.assertFalse(port_open(self.port))
        left = [p for p in e2e.all_pids() if self.inst.root + "/" in e2e._cmdline(p)
                and e2e.pid_alive(p)]
        self.assertEqual(left, [])


class ZooKeeperTest(ThirdPartyServerTest):
    main_class = "org.apache.zookeeper.server.quorum.QuorumPeerMain"
    jars = (ZOOKEEPER_JAR,)  # its manifest names the rest in /usr/share/java

    def setUp(self):
        require_files(self.jars, "zookeeper")
        super().setUp()
        # dataDir is relative: ZooKeeper runs in the data directory.
        self.inst.write("etc/zoo.cfg",
                        "tickTime=2000\n"
                        "dataDir=var/zookeeper\n"
                        "clientPort=%d\n"
                        "clientPortAddress=127.0.0.1\n"
                        "4lw.commands.whitelist=ruok\n"
                        "admin.enableServer=false\n" % self.port)
        self.inst.write("etc/main.args", "# ZooKeeper reads its configuration from here\n"
                                         "etc/zoo.cfg\n")

    def ready(self, pid):
        answer = e2e.poll(lambda: four_letter_word(self.port, "ruok") or self.ended(pid),
                          READY_TIMEOUT, 0.1)
        self.assertEqual(answer, "imok", "no answer to ruok; the launcher log ends:\n" + self.log())
        self.assertTrue(e2e.pid_alive(pid))

    def test_start_ruok_status_restart_stop(self):
        first, _ = self.start()
        self.ready(first)
        self.assertTrue(os.path.isdir(os.path.join(self.data, "var", "zookeeper", "version-2")))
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


class DerbyNetworkServerTest(ThirdPartyServerTest):
    main_class = "org.apache.derby.drda.NetworkServerControl"
    # derbynet.jar's manifest names derby.jar beside it, so both are linked.
    jars = tuple(DERBY_JARS)

    def setUp(self):
        require_files(self.jars, "libderby-java")
        super().setUp()
        # The Java 17 default security manager would need a policy file;
        # later JVMs have none at all.
        self.inst.write("etc/main.args",
                        "start\n-h\n127.0.0.1\n-p\n%d\n-noSecurityManager\n" % self.port)

    def ping(self):
        r = e2e.run([e2e.java_tool("java"), "-cp", DERBY_JARS[0],
                     "org.apache.derby.drda.NetworkServerControl",
                     "ping", "-h", "127.0.0.1", "-p", str(self.port)], timeout=COMMAND_TIMEOUT)
        return r.returncode == 0 and r.stdout

    def test_start_ping_stop(self):
        pid, _ = self.start()
        answer = e2e.poll(lambda: self.ping() or self.ended(pid), READY_TIMEOUT, 0.1)
        self.assertIn("Connection obtained for host: 127.0.0.1, port number %d" % self.port,
                      answer or "", "no answer to a ping; the launcher log ends:\n" + self.log())
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % pid, ""))
        # It runs in the data directory, where it keeps its log.
        self.assertTrue(os.path.isfile(os.path.join(self.data, "derby.log")))

        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))
        self.assert_nothing_left(pid)



if __name__ == "__main__":
    unittest.main()
