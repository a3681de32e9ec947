"""The line a failed start quotes from the launcher log, for servers nobody
here wrote: Debian's ZooKeeper and Jetty 9 with their port taken, and with
JVM options that the JVM refuses. Java's first line there is an INFO line;
the quoted one is the error. Each server is skipped when its Debian package
is not installed (scripts/install-deps.sh installs both for the tests).

Every port is taken on 127.0.0.1 by the test itself, and the installation's
clean-up kills whatever is left."""

import os
import re
import socket
import unittest

import e2e_support as e2e

SHARE_JAVA = "/usr/share/java"
COMMAND_TIMEOUT = 60
# Long enough for a JVM on a busy machine to reach its bind and give up:
# start must see the server end to quote it.
GRACE_MS = 20000


def setUpModule():
    if not e2e.java_tool("java"):
        raise unittest.SkipTest("java is not installed")
    e2e.enable_subreaper()


def require_files(paths, package):
    for path in paths:
        if not os.path.isfile(path):
            raise unittest.SkipTest("%s is missing: install Debian's %s (scripts/install-deps.sh "
                                    "does for the tests)" % (path, package))


class QuotedReasonTest:
    """An installation whose lib/ links to a Debian package's JAR files;
    `main_class`, `jars` and `configure_server(port)` come from the
    server's class, `reason(port)` is the pattern of the line that a start
    with the port taken quotes."""

    main_class = None
    jars = ()
    package = None

    def setUp(self):
        require_files(self.jars, self.package)
        self.inst = e2e.Installation.create(self)
        self.data = os.path.join(os.path.dirname(self.inst.root), "data")
        for jar in self.jars:
            os.symlink(jar, self.inst.path("lib", os.path.basename(jar)))
        self.inst.configure(
            main_class=self.main_class, jvm_config="-Xmx128m\n-XX:+UseSerialGC\n",
            node="node.environment=test\nnode.data-dir=%s\n" % self.data,
            launcher_properties="main-class=%s\nstart-grace-ms=%d\n" % (self.main_class,
                                                                         GRACE_MS))
        self.log = os.path.join(self.data, "var", "log", "launcher.log")
        self.taken = socket.socket()
        self.addCleanup(self.taken.close)
        self.taken.bind(("127.0.0.1", 0))
        self.taken.listen(1)
        self.port = self.taken.getsockname()[1]
        self.configure_server(self.port)

    def failed_start(self):
        """The quoted line of a start that must fail, with the pid file
        left empty and nothing running."""
        r = self.inst.run("start", timeout=COMMAND_TIMEOUT)
        m = re.fullmatch(r"ERROR: the daemon ended at once with exit status \d+; the launcher "
                         r"log '%s' says: (.*)\n" % re.escape(self.log), r.stderr)
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertIsNotNone(m, "%s\nthe launcher log ends:\n%s"
                             % (r.stderr, e2e.read_text(self.log)[-3000:]))
        self.assertIsNone(self.inst.read_pid(os.path.join(self.data, "var", "run",
                                                          "launcher.pid")))
        return m.group(1)

    def test_the_port_taken(self):
        line = self.failed_start()
        self.assertRegex(line, self.reason(self.port))
        # The error that a server reports, not its first words.
        self.assertNotRegex(line, r"\bINFO\b")

    def test_options_the_jvm_refuses(self):
        # The JVM says "Error occurred during initialization of VM" first,
        # then what is wrong.
        e2e.write_file(self.inst.path("etc", "jvm.config"),
                       "-Xmx128m\n-XX:+UseG1GC\n-XX:ParallelGCThreads=0\n")
        self.assertEqual(self.failed_start(), "The flag -XX:+UseG1GC can not be combined with "
                                              "-XX:ParallelGCThreads=0")


class ZooKeeperTest(QuotedReasonTest, unittest.TestCase):
    main_class = "org.apache.zookeeper.server.quorum.QuorumPeerMain"
    # Its manifest names the rest in /usr/share/java; slf4j-simple (of
    # libslf4j-java, which it depends on) makes its log reach the console.
    jars = (os.path.join(SHARE_JAVA, "zookeeper.jar"), os.path.join(SHARE_JAVA, "slf4j-simple.jar"))
    package = "libzookeeper-java"

    def configure_server(self, port):
        self.inst.write("etc/zoo.cfg", "tickTime=2000\ndataDir=var/zookeeper\nclientPort=%d\n"
                                       "clientPortAddress=127.0.0.1\nadmin.enableServer=false\n"
                        % port)
        self.inst.write("etc/main.args", "etc/zoo.cfg\n")

    def reason(self, port):
        # The exception its ERROR line ("Unexpected exception, exiting
        # abnormally") reports, on the line after it.
        return r"\Ajava\.net\.BindException: Address already in use\Z"


class JettyTest(QuotedReasonTest, unittest.TestCase):
    main_class = "org.eclipse.jetty.start.Main"
    jars = ("/usr/share/jetty9/start.jar",)
    package = "jetty9"

    def configure_server(self, port):
        os.makedirs(self.inst.path("etc", "jetty", "webapps", "root"))
        self.inst.write("etc/jetty/webapps/root/index.html", "Hello from Jetty\n")
        self.inst.write("etc/main.args", "jetty.home=/usr/share/jetty9\njetty.base=etc/jetty\n"
                                         "--module=http,deploy\njetty.http.host=127.0.0.1\n"
                                         "jetty.http.port=%d\n" % port)

    def reason(self, port):
        # Jetty logs no level word for it: the first exception is a
        # PrivilegedActionException, and the last cause of its trace (on the
        # line after Jetty's "Caused by: ") the BindException.
        return r"\Ajava\.net\.BindException: Address already in use\Z"


if __name__ == "__main__":
    unittest.main()
