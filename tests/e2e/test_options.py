"""Resolution of the installation's configuration through the built binary:
every failure message with its cause chain, the help option, the verbose
dump and the directories that resolution creates."""

import os
import stat
import unittest

from e2e_support import Installation, write


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class FailureTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation.with_fake_java()
        self.addCleanup(self.inst.cleanup)
        self.root = self.inst.root

    def assert_error(self, args, message, env=None, cwd=None):
        r = self.inst.run(*args, env=env, cwd=cwd, text=False)
        self.assertEqual(r.stderr.decode(), "ERROR: " + message + "\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")

    def test_missing_items(self):
        # (preparation of a fresh installation at R, extra arguments, message);
        # "%(R)s" stands for the installation directory.
        cases = [
            (lambda R: os.remove(R + "/bin/launcher.properties"), [],
             "launcher config file is missing: could not find file: "
             "%(R)s/bin/launcher.properties"),
            (lambda R: write(R + "/bin/launcher.properties", "a=\\u12G4\n"), [],
             "could not read launcher config file: malformed \\uxxxx encoding"),
            (None, ["--node-config", "missing.properties"],
             "node config file is missing: could not find file: missing.properties"),
            (lambda R: write(R + "/etc/node.properties", "x=\\u\n"), [],
             "could not read node config file: malformed \\uxxxx encoding"),
            (lambda R: os.remove(R + "/etc/jvm.config"), [],
             "JVM config file is missing: could not find file: %(R)s/etc/jvm.config"),
            (None, ["--jvm-config", "%(R)s/etc"],
             "JVM config file is missing: could not find file: %(R)s/etc"),
            (lambda R: os.remove(R + "/etc/config.properties"), [],
             "config file is missing: could not find file: %(R)s/etc/config.properties"),
            (None, ["--log-levels-file", "nope"],
             "log levels file is missing: could not find file: nope"),
            (None, ["--etc-dir", "conf"],
             "etc directory is missing: could not find directory: conf"),
            (None, ["-D", "junk"],
             "provided system properties are invalid: property is malformed: junk"),
            (None, ["-D", " config =x"],
             "provided system properties are invalid: cannot specify config using -D "
             "option (use --config)"),
            (None, ["-Dlog.output-file=x"],
             "provided system properties are invalid: cannot specify server log using -D "
             "option (use --server-log-file)"),
            (None, ["-Dlog.levels-file=x"],
             "provided system properties are invalid: cannot specify log levels using -D "
             "option (use --log-levels-file)"),
        ]
        for prepare, args, message in cases:
            with self.subTest(message=message):
                inst = Installation.with_fake_java()
                self.addCleanup(inst.cleanup)
                names = {"R": inst.root}
                if prepare is not None:
                    prepare(inst.root)
                r = inst.run("status", *[a % names for a in args], text=False)
                self.assertEqual(r.stderr.decode(), "ERROR: " + message % names + "\n")
                self.assertEqual(r.returncode, 1)

    def test_missing_etc_directory_and_help(self):
        inst = Installation.with_fake_java(etc=False)
        self.addCleanup(inst.cleanup)
        message = "etc directory is missing: could not find directory: %s/etc" % inst.root
        for args in (["status"], ["help"], ["run"]):
            r = inst.run(*args, text=False)
            self.assertEqual(r.stderr.decode(), "ERROR: " + message + "\n")
            self.assertEqual(r.returncode, 1)
        # The help option answers before anything is examined or created.
        r = inst.run("--help", text=False)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage: ", r.stdout)
        r = inst.run("status", "--help", text=False)
        self.assertEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(inst.path("var")))

    def test_jvm_directory(self):
        jdk = self.inst.jdk
        self.assert_error(["status"],
                          "JVM installation path is invalid: path /nonexistent/jdk is invalid: "
                          "stat /nonexistent/jdk: no such file or directory",
                          env=self.inst.env(JAVA_HOME="/nonexistent/jdk"))
        os.makedirs(self.root + "/emptyjdk")
        self.assert_error(["status"],
                          "JVM installation path is invalid: path %s/emptyjdk is invalid: "
                          "stat %s/emptyjdk/bin/java: no such file or directory"
                          % (self.root, self.root),
                          env=self.inst.env(JAVA_HOME=self.root + "/emptyjdk"))
        # The option hides JAVA_HOME even when it fails.
        self.assert_error(["status", "--jvm-dir", "nojdk"],
                          "JVM installation path is invalid: path %s/nojdk is invalid: "
                          "stat %s/nojdk: no such file or directory" % (self.inst.tmp, self.inst.tmp),
                          env=self.inst.env(JAVA_HOME=jdk))
        os.chmod(jdk + "/bin/java", 0o644)
        self.assert_error(["status"],
                          "JVM installation path is invalid: path %s is invalid: "
                          "permission denied" % jdk)

    def test_unwritable_paths(self):
        R = self.root
        ro = R + "/ro"
        os.makedirs(ro)
        os.chmod(ro, 0o555)
        write(R + "/ro-file", "", 0o444)
        cases = [
            (["--data-dir", ro], "data dir is invalid: path %s is invalid: permission denied" % ro),
            (["--pid-file", R + "/ro-file"],
             "pid file is not writeable: path %s/ro-file is invalid: permission denied" % R),
            (["--launcher-log-file", R + "/ro-file"],
             "launcher log is not writeable: path %s/ro-file is invalid: permission denied" % R),
            (["--server-log-file", R + "/ro-file"],
             "server log is not writeable: path %s/ro-file is invalid: permission denied" % R),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                # (stop: status takes what it may read)
                self.assert_error(["stop"] + args, message)
            with self.subTest(args=args, command="status"):
                r = self.inst.run("status", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (3, "INFO: Not running\n", ""))


class DumpTest(unittest.TestCase):
    def test_verbose_dump_bytes(self):
        inst = Installation.with_fake_java(
            launcher_properties="main-class=Main\nprocess-name=srv\n",
            jvm_config="-Xmx2G\n-XX:+UseG1GC\n",
            node="node.data-dir=data\nz=node\na=node\n")
        self.addCleanup(inst.cleanup)
        R, T = inst.root, inst.tmp
        r = inst.run("status", "-v", "-J", "-Xss1m", "-J-Da=b", "-Da=cli", cwd=T, text=False)
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stdout, b"INFO: Not running\n")
        data = T + "/data"
        want = (
            "Verbose         = true\n"
            "InstallPath     = %(R)s\n"
            "EtcDir          = %(R)s/etc\n"
            "ConfigPath      = %(R)s/etc/config.properties\n"
            "DataDir         = %(D)s\n"
            "SecretsConfigPath = \n"
            "PidFile         = %(D)s/var/run/launcher.pid\n"
            "LauncherConfigPath = %(R)s/bin/launcher.properties\n"
            "NodeConfigPath  = %(R)s/etc/node.properties\n"
            "LauncherLog     = %(D)s/var/log/launcher.log\n"
            "ServerLog       = %(D)s/var/log/server.log\n"
            "LogLevelFile    = \n"
            "JvmDir          = %(J)s\n"
            "LauncherConfig  = map[main-class:Main process-name:srv]\n"
            "NodeConfig      = map[a:node node.data-dir:data z:node]\n"
            "JvmConfig       = [-Xmx2G -XX:+UseG1GC]\n"
            "JvmOptions      = [-Xss1m -Da=b]\n"
            "SystemProperties = map[a:cli node.data-dir:data z:node]\n"
            "\n") % {"R": R, "D": data, "J": inst.jdk}
        self.assertEqual(r.stderr.decode(), want)

    def test_no_dump_when_an_item_fails(self):
        inst = Installation.with_fake_java(config=False)
        self.addCleanup(inst.cleanup)
        r = inst.run("-v", "status", text=False)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"ERROR: config file is missing"), r.stderr)
        self.assertNotIn(b"Verbose", r.stderr)


class SideEffectTest(unittest.TestCase):
    def test_fresh_installation_gets_its_directories_and_pid_file(self):
        inst = Installation.with_fake_java()
        self.addCleanup(inst.cleanup)
        old = os.umask(0o022)
        try:
            r = inst.run("status", text=False)
        finally:
            os.umask(old)
        self.assertEqual(r.returncode, 3)
        for d in ("var", "var/run", "var/log"):
            self.assertEqual(mode_of(inst.path(d)), 0o700, d)
        self.assertEqual(mode_of(inst.pid_file), 0o600)
        self.assertEqual(os.path.getsize(inst.pid_file), 0)
        self.assertFalse(os.path.exists(inst.path("var/log/launcher.log")))

    def test_help_word_resolves_everything_first(self):
        inst = Installation.with_fake_java()
        self.addCleanup(inst.cleanup)
        r = inst.run("help", text=False)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage: ", r.stdout)
        self.assertTrue(os.path.exists(inst.pid_file))

    def test_separate_data_dir_from_the_node_file(self):
        inst = Installation.with_fake_java(node="node.data-dir=%s\n" % "/nonexistent-parent-ok")
        self.addCleanup(inst.cleanup)
        data = inst.tmp + "/srv/data"
        write(inst.path("etc/node.properties"), "node.data-dir=%s\n" % data)
        r = inst.run("status", text=False)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertTrue(os.path.exists(data + "/var/run/launcher.pid"))
        self.assertEqual(mode_of(inst.tmp + "/srv"), 0o700)


if __name__ == "__main__":
    unittest.main()
