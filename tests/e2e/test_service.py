"""What an operator deploys around an installation: the systemd units of
contrib/systemd, checked by systemd's own tools against an installed tree,
the read-only installation they ask for, and contrib/logrotate/launcher
rotating the log of a running server with the real logrotate."""

import grp
import os
import pwd
import re
import shutil
import tempfile
import unittest
import uuid

import e2e_support as e2e

CONTRIB = os.path.join(e2e.SOURCE_DIR, "contrib")
UNITS = ["launcher-simple.service", "launcher-forking.service"]
LOGROTATE_RECIPE = os.path.join(CONTRIB, "logrotate", "launcher")
# The paths that the examples name, and that an operator adjusts.
EXAMPLE_ROOT = "/opt/app"
EXAMPLE_DATA_DIR = "/var/lib/app"
EXAMPLE_LAUNCHER_LOG = EXAMPLE_DATA_DIR + "/var/log/launcher.log"

# The systemd-analyze security rating that counts as hardened ("OK" and
# better), and what a unit without any sandboxing gets.
MAX_EXPOSURE = 5.0


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def settings(text):
    """The unit's settings as (key, value) pairs in order; comments left out."""
    pairs = []
    for line in text.splitlines():
        m = re.match(r"^([A-Za-z]+)=(.*)$", line)
        if m:
            pairs.append((m.group(1), m.group(2)))
    return pairs


def systemd_analyze():
    path = shutil.which("systemd-analyze")
    if not path:
        raise unittest.SkipTest("systemd-analyze is not installed (Debian package systemd; "
                                "scripts/install-deps.sh installs it)")
    return path


def exposure(unit_path):
    """The overall exposure level that `systemd-analyze security --offline`
    gives the unit file, or a skip when this systemd cannot rate files."""
    result = e2e.run([systemd_analyze(), "security", "--offline=yes", "--no-pager", unit_path],
                     env=e2e.test_env(SYSTEMD_COLORS="0"))
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+) ", result.stdout)
    if not m:
        raise unittest.SkipTest("systemd-analyze security --offline is unusable here: %s"
                                % (result.stdout + result.stderr).strip()[-300:])
    return float(m.group(1)), result.stdout


def installed_tree(test):
    """A real `cmake --install` of the build into a temporary prefix."""
    build = e2e.build_dir()
    if not shutil.which("cmake"):
        raise unittest.SkipTest("cmake is not installed")
    if not os.path.isfile(os.path.join(build, "cmake_install.cmake")):
        raise unittest.SkipTest("%s has no install rules (reconfigure it)" % build)
    tmp = tempfile.mkdtemp(prefix="launcher-service-")
    test.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
    prefix = os.path.join(os.path.realpath(tmp), "opt", "app")
    result = e2e.run(["cmake", "--install", build, "--prefix", prefix])
    test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    return os.path.realpath(tmp), prefix


class UnitsTest(unittest.TestCase):

    def unit(self, name):
        return read(os.path.join(CONTRIB, "systemd", name))

    def test_hardening(self):
        common = [
            ("User", "app"), ("Group", "app"),
            ("EnvironmentFile", "-/etc/default/app"),
            ("StateDirectory", "app"),
            ("UMask", "0027"),
            ("NoNewPrivileges", "yes"),
            ("ProtectSystem", "strict"),
            ("ReadWritePaths", EXAMPLE_DATA_DIR),
            ("ProtectHome", "yes"),
            ("PrivateTmp", "yes"),
            ("SuccessExitStatus", "143"),
        ]
        expected = {
            "launcher-simple.service": common + [
                ("Type", "exec"), ("ExecStart", EXAMPLE_ROOT + "/bin/launcher run")],
            "launcher-forking.service": common + [
                ("Type", "forking"),
                ("PIDFile", EXAMPLE_DATA_DIR + "/var/run/launcher.pid"),
                ("ExecStart", EXAMPLE_ROOT + "/bin/launcher start"),
                ("ExecStop", EXAMPLE_ROOT + "/bin/launcher stop")],
        }
        for name, wanted in expected.items():
            with self.subTest(unit=name):
                text = self.unit(name)
                have = settings(text)
                for setting in wanted:
                    self.assertIn(setting, have)
                keys = [key for key, _ in have]
                # Written once each, so that no later line undoes one.
                for key, _ in wanted:
                    self.assertEqual(keys.count(key), 1, key)
                # The JIT compiler needs writable and executable memory.
                self.assertNotIn("MemoryDenyWriteExecute", keys)
                # Nothing the server needs is written into the installation.
                for key in ("ReadWritePaths", "StateDirectory", "PIDFile"):
                    for k, value in have:
                        if k == key:
                            self.assertNotIn(EXAMPLE_ROOT, value, key)
                # The comment before PrivateTmp= says what it hides.
                comment = text[:text.index("\nPrivateTmp=")]
                comment = comment[comment.rindex("\n\n"):]
                for tool in ("jcmd", "jstack"):
                    self.assertIn(tool, comment)
                self.assertIn("node.data-dir=" + EXAMPLE_DATA_DIR, text)

    def units_in(self, prefix, directory):
        """The units with the example installation moved to `prefix`."""
        paths = []
        for name in UNITS:
            text = self.unit(name).replace(EXAMPLE_ROOT + "/", prefix + "/")
            path = os.path.join(directory, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            paths.append(path)
        return paths

    def test_verify_against_an_installed_tree(self):
        analyze = systemd_analyze()
        tmp, prefix = installed_tree(self)
        probe = os.path.join(tmp, "probe.service")
        with open(probe, "w") as f:
            f.write("[Service]\nExecStart=/bin/true\n")
        result = e2e.run([analyze, "verify", "--man=no", probe])
        if result.returncode != 0 or result.stdout + result.stderr:
            self.skipTest("systemd-analyze verify is unusable here: %s"
                          % (result.stdout + result.stderr).strip())
        for path in self.units_in(prefix, tmp):
            with self.subTest(unit=os.path.basename(path)):
                # Warnings leave the status at 0, so the output must be empty.
                result = e2e.run([analyze, "verify", "--man=no", path],
                                 env=e2e.test_env(SYSTEMD_LOG_LEVEL="notice"))
                self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_security_rating(self):
        tmp = tempfile.mkdtemp(prefix="launcher-service-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        # The rating is read correctly: a bare unit is rated unsafe.
        bare = os.path.join(tmp, "bare.service")
        with open(bare, "w") as f:
            f.write("[Service]\nExecStart=/bin/true\n")
        level, _ = exposure(bare)
        self.assertGreater(level, MAX_EXPOSURE)
        for name in UNITS:
            with self.subTest(unit=name):
                level, report = exposure(os.path.join(CONTRIB, "systemd", name))
                self.assertLess(level, MAX_EXPOSURE, report)


class ReadmeTest(unittest.TestCase):
    """The service-manager page shows the files as shipped."""

    def setUp(self):
        self.section = e2e.doc_section("Running under a service manager")
        self.blocks = re.findall(r"^```\n(.*?)^```$", self.section, re.M | re.S)

    def block_starting(self, first_line):
        found = [b for b in self.blocks if b.startswith(first_line + "\n")]
        self.assertEqual(len(found), 1, self.blocks)
        return found[0]

    def test_the_simple_unit(self):
        unit = read(os.path.join(CONTRIB, "systemd", "launcher-simple.service"))
        service = unit[unit.index("\n[Service]\n"):unit.index("\n[Install]\n")]
        expected = "[Service]\n" + "".join("%s=%s\n" % kv for kv in settings(service))
        self.assertEqual(self.block_starting("[Service]"), expected)

    def test_the_logrotate_recipe(self):
        lines = [line for line in read(LOGROTATE_RECIPE).splitlines(True)
                 if line.strip() and not line.startswith("#")]
        self.assertEqual(self.block_starting(EXAMPLE_LAUNCHER_LOG + " {"), "".join(lines))

    def test_make_link(self):
        self.assertIn("make link NAME=app PREFIX=/opt/app\n", self.blocks)


class ReadOnlyInstallationTest(unittest.TestCase):
    """The units' layout: a read-only installation, and the data directory
    (node.data-dir) elsewhere holding all that the server writes. The
    installation is made read-only as ProtectSystem=strict does, by a
    read-only bind mount in a mount namespace of the test's own."""

    def setUp(self):
        e2e.require_jdk()
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare(1) for a read-only bind mount")
        probe = e2e.run(["unshare", "-m", "--propagation", "private", "true"])
        if probe.returncode != 0:
            self.skipTest("no mount namespaces here: %s" % probe.stderr.strip())
        e2e.enable_subreaper()

    def test_start_status_stop(self):
        tmp, prefix = installed_tree(self)
        inst = e2e.Installation(prefix)
        self.addCleanup(inst.kill_all)
        port = inst.configure_demo_server(environment="service")
        data = os.path.join(tmp, "var", "lib", "app")
        os.makedirs(data)
        inst.write("etc/node.properties", "node.environment=service\nnode.data-dir=%s\n" % data)

        # Every command in a namespace where the installation is read-only.
        script = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || exit 99\n'
                  'touch "$1/probe" 2>/dev/null && exit 98\n'
                  'shift; exec "$@"')

        def launcher(*args):
            return e2e.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                            "sh", prefix, inst.entry] + list(args),
                           cwd="/", env=e2e.test_env())

        result = launcher("start")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        pid = int(re.search(r"INFO: started as (\d+)\n", result.stdout).group(1))
        e2e.wait_until(lambda: e2e.try_http_get(port), what="the server to answer")
        # The pid file that the forking unit's PIDFile= names.
        self.assertEqual(inst.read_pid(os.path.join(data, "var", "run", "launcher.pid")), pid)
        self.assertEqual(launcher("status").stdout, "INFO: Running as %d\n" % pid)
        log = e2e.wait_until(
            lambda: "DemoServer started" in read(os.path.join(data, "var/log/launcher.log"))
            and read(os.path.join(data, "var/log/launcher.log")),
            what="the server's output in the launcher log")
        self.assertIn("DemoServer started: pid %d, environment service" % pid, log)
        self.assertEqual(os.path.realpath(os.path.join(data, "etc")), inst.path("etc"))

        result = launcher("stop")
        self.assertEqual((result.returncode, result.stdout), (0, "INFO: Stopped %d\n" % pid),
                         result.stderr)
        self.assertFalse(e2e.pid_alive(pid))
        self.assertFalse(os.path.lexists(inst.path("var")))


class LogrotateTest(unittest.TestCase):
    """contrib/logrotate/launcher with the real logrotate, on the launcher
    log of a running demo server."""

    def setUp(self):
        e2e.require_jdk()
        self.logrotate = shutil.which("logrotate") or (
            "/usr/sbin/logrotate" if os.access("/usr/sbin/logrotate", os.X_OK) else None)
        if not self.logrotate:
            self.skipTest("logrotate is not installed (Debian package logrotate; "
                          "scripts/install-deps.sh installs it)")
        e2e.enable_subreaper()
        self.inst = e2e.Installation.create(self)
        self.port = self.inst.configure_demo_server(environment="rotation")

    def recipe(self, directory):
        """The recipe for this installation's launcher log, its `su` line
        naming our own account as the operator names the server's."""
        text = read(LOGROTATE_RECIPE)
        self.assertEqual(text.count(EXAMPLE_LAUNCHER_LOG + " {\n"), 1, text)
        text = text.replace(EXAMPLE_LAUNCHER_LOG + " {", self.inst.launcher_log + " {")
        account = "%s %s" % (pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)
        self.assertRegex(text, r"\n\tsu app app\n")
        if os.geteuid() == 0:
            text = text.replace("\tsu app app\n", "\tsu %s\n" % account)
        else:
            text = text.replace("\tsu app app\n", "")  # only root can switch
        path = os.path.join(directory, "launcher")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def mark(self, label):
        """Writes a line through the server onto its console, the launcher
        log: the server logs each request with its target. Returns the
        marker text."""
        marker = "mark=%s-%s" % (label, uuid.uuid4().hex)
        self.assertEqual(e2e.http_get(self.port, "/?" + marker)[0], 200)
        e2e.wait_until(lambda: marker in self.inst.read_launcher_log(),
                       what="%s in the launcher log" % marker)
        return marker

    def test_copytruncate_keeps_the_server_writing_at_the_start(self):
        self.assertIn("\tcopytruncate\n", read(LOGROTATE_RECIPE))
        result = self.inst.run("start")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        pid = self.inst.read_pid()
        e2e.wait_until(lambda: e2e.try_http_get(self.port), what="the server to answer")
        # The server's start-up lines are all out before the rotation.
        e2e.wait_until(lambda: "standard input: end of file" in self.inst.read_launcher_log()
                       and "working directory" in self.inst.read_launcher_log(),
                       what="the server's start-up lines in the launcher log")
        before = self.mark("before")

        tmp = tempfile.mkdtemp(prefix="launcher-logrotate-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        result = e2e.run([self.logrotate, "--force", "--state", os.path.join(tmp, "state"),
                          self.recipe(tmp)])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        rotated = self.inst.launcher_log + ".1"
        self.assertTrue(os.path.isfile(rotated), os.listdir(os.path.dirname(rotated)))
        self.assertIn("GET /?%s from 127.0.0.1\n" % before, read(rotated))
        self.assertIn("DemoServer started: pid %d" % pid, read(rotated))
        self.assertEqual(os.path.getsize(self.inst.launcher_log), 0)

        after = self.mark("after")
        with open(self.inst.launcher_log, "rb") as f:
            live = f.read().decode("utf-8")
        # At offset 0: O_APPEND made the server's next write land at the new
        # end, with no hole of zero bytes before it.
        self.assertRegex(live, r"\A\S+ GET /\?%s from 127\.0\.0\.1\n" % re.escape(after))
        self.assertNotIn(before, live)
        self.assertNotIn(after, read(rotated))

        # The server runs on, still recorded, and stops as usual.
        self.assertEqual(self.inst.run("status").stdout, "INFO: Running as %d\n" % pid)
        result = self.inst.run("stop")
        self.assertEqual((result.returncode, result.stdout), (0, "INFO: Stopped %d\n" % pid),
                         result.stderr)
        self.assertFalse(e2e.pid_alive(pid))


if __name__ == "__main__":
    unittest.main()
