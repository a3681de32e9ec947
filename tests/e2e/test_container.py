"""The container image (contrib/container/Containerfile, `make image`) under
a real engine: podman with runc, the demo server inside, below the image's
init (tini).

Needs root, podman, runc and the base image that scripts/container-base.sh
makes (`make test` runs it first); skips otherwise, and under a sanitizer
build, whose dynamically linked launcher cannot run in the image. Every run
uses names of its own and removes its container, volume and image, pass or
fail. Podman schedules health checks through systemd timers, which need not
exist here, so the test runs them itself.
"""

import contextlib
import errno
import json
import os
import re
import select
import shutil
import signal
import tempfile
import time
import unittest
import uuid

import e2e_support as e2e

BASE_IMAGE = os.environ.get("LAUNCHER_CONTAINER_BASE", "localhost/launcher-base:bookworm-jre17")
# This machine's sandbox refuses to raise RLIMIT_NOFILE and RLIMIT_NPROC,
# which podman does for every container unless told not to; crun refuses
# its hybrid cgroups, runc does not.
CONTAINERS_CONF = "[containers]\ndefault_ulimits = []\n"
PODMAN = ["podman", "--runtime", "runc"]

DATA_DIR = "/var/lib/app"
PID_FILE = DATA_DIR + "/var/run/launcher.pid"
LAUNCHER = "/opt/app/bin/launcher"
SERVER_PORT = 8080
STOP_TIMEOUT = 30
IDENTITY_XATTR = "user.launcher.identity"

# The whole module within this many seconds, even when every step fails at
# its bound; the clean-up has bounds of its own.
BUDGET = 140
_deadline = time.monotonic() + BUDGET


def bound(seconds):
    """`seconds`, or what is left of the module's budget when that is less
    (at least 5 s)."""
    return max(5.0, min(seconds, _deadline - time.monotonic()))


def require_image_tools(test):
    """Skips `test` (its name, for the reason) unless the demo image can be
    built and run here: root, podman, runc, make, a JDK and a static
    launcher."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("%s runs podman as root" % test)
    for tool in ("podman", "runc", "make"):
        if not (shutil.which(tool) or os.access("/usr/sbin/" + tool, os.X_OK)):
            raise unittest.SkipTest("%s is not installed (scripts/install-deps.sh test installs it)"
                                    % tool)
    e2e.require_jdk()
    if is_dynamic(e2e.launcher_bin()):
        raise unittest.SkipTest("the launcher under test is linked dynamically (a sanitizer "
                                "build); the image needs the static binary")


def is_dynamic(path):
    """True when the ELF file names a program interpreter (PT_INTERP)."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            raise AssertionError("%s is no 64-bit ELF file" % path)
        phoff = int.from_bytes(header[32:40], "little")
        phentsize = int.from_bytes(header[54:56], "little")
        phnum = int.from_bytes(header[56:58], "little")
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return any(int.from_bytes(table[i:i + 4], "little") == 3
               for i in range(0, len(table), phentsize))


class BaseMirrorTest(unittest.TestCase):
    """The Debian mirror that scripts/container-base.sh takes from the host's
    apt sources (`--mirror` prints it); no podman needed."""

    SCRIPT = os.path.join(e2e.SOURCE_DIR, "scripts", "container-base.sh")
    MIRROR = "http://mirror.test/debian"

    def mirror(self, files, mirror=None):
        apt = tempfile.mkdtemp(prefix="launcher-apt-")
        self.addCleanup(shutil.rmtree, apt, True)
        os.makedirs(os.path.join(apt, "sources.list.d"))
        for relative, text in files.items():
            e2e.write_file(os.path.join(apt, relative), text)
        result = e2e.run(["sh", self.SCRIPT, "--mirror"],
                         env=e2e.test_env(CONTAINER_BASE_APT_DIR=apt, DEBIAN_MIRROR=mirror))
        return result.returncode, result.stdout + result.stderr, apt

    def test_the_first_debian_entry_with_main(self):
        skipped = (
            "Types: deb\nURIs: %s\nSuites: bookworm\nComponents: main\nEnabled: no\n\n"
            "Types: deb-src\nURIs: http://src.test/debian\nSuites: bookworm\nComponents: main\n\n"
            "Types: deb\nURIs: file:/srv/mirror\nSuites: bookworm\nComponents: main\n\n"
            "Types: deb\nURIs: cdrom:[Debian]/\nSuites: bookworm\nComponents: main\n\n"
            "Types: deb\nURIs: http://other.test/node\nSuites: nodistro\nComponents: main\n\n"
            "Types: deb\nURIs: http://security.test/debian-security\nSuites: bookworm-security\n"
            "Components: main\n\n"
            "Types: deb\nURIs: http://contrib.test/debian\nSuites: bookworm\nComponents: contrib\n"
            % "http://disabled.test/debian")
        cases = [
            ("a .sources paragraph after those it skips",
             {"sources.list.d/a.sources": skipped,
              "sources.list.d/b.sources": "# the mirror\nTypes: deb deb-src\nURIs: %s\n"
                                          "Suites: bookworm bookworm-updates\n"
                                          "Components: main contrib\n" % self.MIRROR}),
            (".sources before sources.list",
             {"sources.list.d/debian.sources": "Types: deb\nURIs: %s\nSuites: stable\n"
                                               "Components: main\n" % self.MIRROR,
              "sources.list": "deb http://list.test/debian bookworm main\n"}),
            ("a sources.list line with options",
             {"sources.list.d/other.sources": skipped,
              "sources.list": "# deb http://commented.test/debian bookworm main\n"
                              "deb-src http://src.test/debian bookworm main\n"
                              "deb cdrom:[Debian]/ bookworm main\n"
                              "deb [arch=amd64 signed-by=/k.gpg] %s bookworm-updates main # here\n"
                              % self.MIRROR}),
        ]
        for what, files in cases:
            with self.subTest(what):
                self.assertEqual(self.mirror(files)[:2], (0, self.MIRROR + "\n"))

    def test_none_there(self):
        status, output, apt = self.mirror({"sources.list": "deb file:/srv bookworm main\n"})
        self.assertEqual((status, output),
                         (1, "container-base: no Debian mirror in %s; set DEBIAN_MIRROR\n" % apt))
        # DEBIAN_MIRROR overrides whatever the host has, or lacks.
        self.assertEqual(self.mirror({}, mirror=self.MIRROR)[:2], (0, self.MIRROR + "\n"))

    def test_no_mirror_host_is_named(self):
        found = []
        for top in ("scripts", "contrib"):
            for directory, _, files in os.walk(os.path.join(e2e.SOURCE_DIR, top)):
                for name in files:
                    with open(os.path.join(directory, name), encoding="utf-8",
                              errors="replace") as f:
                        found += re.findall(r"://[A-Za-z0-9-]+\.[A-Za-z0-9.-]+", f.read())
        self.assertEqual(found, [])


class ContainerTest(unittest.TestCase):

    @classmethod
    def podman(cls, *args, timeout=30, check=True):
        result = e2e.run(PODMAN + list(args), timeout=bound(timeout), env=cls.env)
        if check and result.returncode != 0:
            raise AssertionError("podman %s exited %d\nstdout:\n%s\nstderr:\n%s"
                                 % (" ".join(args), result.returncode, result.stdout,
                                    result.stderr))
        return result

    @classmethod
    def setUpClass(cls):
        require_image_tools("the container test")
        tmp = tempfile.mkdtemp(prefix="launcher-container-")
        cls.addClassCleanup(shutil.rmtree, tmp, True)
        conf = e2e.write_file(os.path.join(tmp, "containers.conf"), CONTAINERS_CONF)
        cls.env = e2e.test_env(CONTAINERS_CONF=conf)

        if cls.podman("image", "exists", BASE_IMAGE, check=False).returncode != 0:
            raise unittest.SkipTest("the base image %s is missing: sh scripts/container-base.sh "
                                    "makes it (make test runs it)" % BASE_IMAGE)
        probe = cls.podman("run", "--rm", "--network", "none", BASE_IMAGE, "java", "-version",
                           timeout=60, check=False)
        if probe.returncode != 0:
            raise unittest.SkipTest("podman cannot run a container here: %s"
                                    % (probe.stderr.strip().splitlines() or ["exit %d" % probe.returncode])[-1])

        # A name of this run's own; the clean-up runs in reverse order.
        cls.tag = "launcher-e2e-%s" % uuid.uuid4().hex[:12]
        cls.image = "localhost/%s:test" % cls.tag
        cls.addClassCleanup(cls.remove, "rmi", "--force", cls.image)
        # pidfds of the container's main processes as the host sees them:
        # they name exactly those processes, whatever pid is reused later.
        cls.host_pidfds = []
        cls.addClassCleanup(cls.kill_host_processes)

        result = e2e.run(["make", "--no-print-directory", "-C", e2e.SOURCE_DIR, "image",
                          "IMAGE=" + cls.image, "PODMAN=" + " ".join(PODMAN)],
                         env=e2e.make_env(CONTAINERS_CONF=conf), timeout=bound(120))
        if result.returncode != 0:
            raise AssertionError("make image failed:\n%s\n%s" % (result.stdout, result.stderr))

    @classmethod
    def remove(cls, *args):
        # Bounded by itself: the budget may be spent when a step has failed.
        e2e.run(PODMAN + list(args), timeout=30, env=cls.env)

    @classmethod
    def kill_host_processes(cls):
        """Kills the container's main processes that still run, should the
        engine have lost track of them."""
        for fd in cls.host_pidfds:
            with contextlib.suppress(ProcessLookupError):
                signal.pidfd_send_signal(fd, signal.SIGKILL)
            os.close(fd)
        cls.host_pidfds.clear()

    # --- helpers -------------------------------------------------------------

    def run_container(self, *options):
        """`podman run --detach` of the image with a data volume and a
        published port of this test's own, removed when the test ends."""
        self.container = "%s-%s" % (self.tag, self._testMethodName.replace("_", "-"))
        self.volume = self.container + "-data"
        self.port = e2e.free_port()
        self.addCleanup(self.remove, "volume", "rm", "--force", self.volume)
        self.addCleanup(self.remove, "rm", "--force", "--time", "0", self.container)
        self.podman("volume", "create", self.volume)
        self.podman("run", "--detach", "--name", self.container, *options,
                    "--read-only", "--volume", "%s:%s" % (self.volume, DATA_DIR),
                    "--publish", "127.0.0.1:%d:%d" % (self.port, SERVER_PORT),
                    "--stop-timeout", str(STOP_TIMEOUT), self.image, timeout=60)

    def orphan_state(self):
        """Leaves an orphan in the container (a process whose parent has
        ended) and returns a function giving its state letter, or None once
        it is gone."""
        pid = int(self.podman("exec", self.container, "sh", "-c",
                              "sleep 0.2 >/dev/null 2>&1 & echo $!").stdout)

        def state():
            result = self.podman("exec", self.container, "cat", "/proc/%d/stat" % pid,
                                 check=False)
            if result.returncode != 0:
                return None
            return result.stdout[result.stdout.rindex(")") + 2]
        return state

    def inspect(self, what, fmt):
        return self.podman(what, "inspect", "--format", fmt, self.name_of(what)).stdout.strip()

    def name_of(self, what):
        return {"container": self.container, "volume": self.volume, "image": self.image}[what]

    def state(self):
        return json.loads(self.inspect("container", "{{json .State}}"))

    def logs(self):
        result = self.podman("logs", self.container, check=False)
        return result.stdout + result.stderr

    def exec_launcher(self, *args):
        return self.podman("exec", self.container, LAUNCHER, *args, check=False)

    def wait_for_server(self):
        """Waits until the demo server answers through the published port;
        fails at once when the container has ended. Returns the answer."""
        def answer():
            state = self.state()
            if state["Status"] != "running":
                raise AssertionError("the container is %s (exit %s):\n%s"
                                     % (state["Status"], state.get("ExitCode"), self.logs()))
            response = e2e.try_http_get(self.port)
            return response and response[0] == 200 and response[1]
        body = e2e.wait_until(answer, timeout=bound(60), interval=0.2,
                              what="the demo server in the container to answer")
        pid = self.state()["Pid"]
        with contextlib.suppress(ProcessLookupError):
            fd = os.pidfd_open(pid)
            # Kept only when that pid still is the container's process.
            state = self.state()
            if state["Status"] == "running" and state["Pid"] == pid:
                self.host_pidfds.append(fd)
            else:
                os.close(fd)
        return body

    def assert_serves_below_the_init(self):
        """The demo server answers, as a child of the image's init (pid 1),
        and `launcher status` names it. Returns its pid."""
        body = self.wait_for_server()
        pid = int(re.fullmatch(r"Hello from DemoServer, pid (\d+), environment demo\n", body)[1])
        self.assertNotEqual(pid, 1)
        init = self.podman("exec", self.container, "cat", "/proc/1/cmdline").stdout
        self.assertEqual(init.split("\0")[:2], ["tini", "--"])
        parent = self.podman("exec", self.container, "cat", "/proc/%d/stat" % pid).stdout
        self.assertEqual(parent[parent.rindex(")") + 2:].split()[1], "1")
        status = self.exec_launcher("status")
        self.assertEqual((status.returncode, status.stdout), (0, "INFO: Running as %d\n" % pid),
                         status.stderr)
        return pid

    def wait_for_exit(self):
        """The exit status of the container once it has ended (bounded)."""
        result = self.podman("wait", self.container, timeout=60)
        return int(result.stdout.strip().splitlines()[-1])

    def pid_file_on_host(self):
        return os.path.join(self.inspect("volume", "{{.Mountpoint}}"), PID_FILE[len(DATA_DIR) + 1:])

    def recorded(self):
        """(the pid file's text, its identity attribute or None where the
        volume's file system keeps no user attributes)."""
        path = self.pid_file_on_host()
        with open(path, encoding="ascii") as f:
            text = f.read()
        try:
            identity = os.getxattr(path, IDENTITY_XATTR).decode()
        except OSError as e:
            if e.errno not in (errno.ENODATA, errno.ENOTSUP):
                raise
            identity = None
        return text, identity

    def assert_no_host_process_left(self):
        def ended(fd):
            # A pidfd becomes readable once its process has exited.
            return bool(select.select([fd], [], [], 0)[0])
        e2e.wait_until(lambda: all(ended(fd) for fd in self.host_pidfds),
                       timeout=bound(10), what="the container's processes to end")

    def health(self):
        result = self.podman("healthcheck", "run", self.container, check=False)
        return result.returncode, (result.stdout + result.stderr).strip()

    # --- tests ---------------------------------------------------------------

    def test_image_configuration(self):
        image = json.loads(self.podman("image", "inspect", self.image).stdout)[0]
        config = image["Config"]
        self.assertEqual(config["Entrypoint"], ["tini", "--", LAUNCHER, "run"])
        self.assertFalse(config.get("Cmd"), config)
        self.assertEqual(config["User"], "10001:10001")
        self.assertEqual(list(config["Volumes"]), [DATA_DIR])
        self.assertEqual(config["StopSignal"], "SIGTERM")
        # Kept by the docker image format only.
        self.assertEqual(image["Healthcheck"]["Test"],
                         ["CMD-SHELL", LAUNCHER + " status || exit 1"])
        # The installation is root's; the data directory the account's.
        owners = self.podman("run", "--rm", "--network", "none", "--entrypoint", "stat",
                             self.image, "-c", "%n %u:%g %a", "/opt/app/etc/node.properties",
                             "/opt/app/bin/linux-amd64/launcher", DATA_DIR).stdout
        self.assertEqual(owners.splitlines(), [
            "/opt/app/etc/node.properties 0:0 644",
            "/opt/app/bin/linux-amd64/launcher 0:0 755",
            DATA_DIR + " 10001:10001 750",
        ])

    def test_lifecycle(self):
        self.run_container()
        java = self.assert_serves_below_the_init()
        self.assertEqual(self.health(), (0, ""))
        first = self.recorded()
        self.assertEqual(first[0], "%d\n" % java)

        # The init passes SIGTERM on to the JVM: its shutdown hook runs and
        # the container exits 143, not 137 from the engine's SIGKILL after
        # the stop timeout.
        self.podman("stop", self.container, timeout=STOP_TIMEOUT + 30)
        self.assertEqual(self.wait_for_exit(), 143, self.logs())
        self.assertIn("stopping (pid %d)" % java, self.logs())
        self.assert_no_host_process_left()
        # A stopped container is not healthy either.
        code, output = self.health()
        self.assertNotEqual(code, 0, output)

        # The volume keeps the pid file of the last run. In a new container
        # the launcher often gets that pid again (a new pid namespace counts
        # the same way), and must not take it for a live server: the
        # identity beside it names another start time, and without one (a
        # file system without user attributes) the launcher's own pid does
        # not count, nor does a pid that nothing has yet in the new
        # container.
        self.assertEqual(self.recorded(), first)
        identities = [first[1]]
        for how, drop_identity in (("after stop", False), ("after kill, no identity", True)):
            with self.subTest(how):
                if drop_identity:
                    last = self.recorded()[0]
                    with contextlib.suppress(OSError):
                        os.removexattr(self.pid_file_on_host(), IDENTITY_XATTR)
                    self.assertEqual(self.recorded(), (last, None))
                self.podman("start", self.container, timeout=60)
                java = self.assert_serves_below_the_init()
                self.assertNotIn("already running", self.logs())
                text, identity = self.recorded()
                self.assertEqual(text, "%d\n" % java)
                if identity is not None:
                    # "PID BOOT_ID STARTTIME TIMENS": the same boot, another
                    # start time.
                    self.assertEqual(identity.split()[0], str(java))
                    self.assertEqual(identity.split()[1], identities[0].split()[1])
                    self.assertNotIn(identity.split()[2], [i.split()[2] for i in identities])
                identities.append(identity)
                if not drop_identity:
                    self.podman("kill", "--signal", "KILL", self.container)
                    self.assertEqual(self.wait_for_exit(), 137)
                    self.assert_no_host_process_left()

        # The health check fails when the launcher sees no server, and when
        # it cannot tell; the server itself is left running meanwhile.
        cases = [
            # (the pid file..., what does it, what undoes it, status's exit
            # status, the start of its message)
            ("names a process that has ended", "echo $$ >" + PID_FILE,
             "echo %d >%s" % (java, PID_FILE), 3, "INFO: Not running"),
            ("cannot be read", "chmod 000 " + PID_FILE, "chmod 600 " + PID_FILE,
             1, "ERROR: "),
        ]
        for what, damage, repair, status_code, message in cases:
            with self.subTest(what):
                self.podman("exec", self.container, "sh", "-c", damage)
                status = self.exec_launcher("status")
                self.assertEqual(status.returncode, status_code, status.stdout + status.stderr)
                self.assertTrue((status.stdout + status.stderr).startswith(message),
                                status.stdout + status.stderr)
                self.assertEqual(self.health(), (1, "unhealthy"))
                log = json.loads(self.inspect("container", "{{json .State.Health}}"))["Log"]
                self.assertEqual(log[-1]["ExitCode"], 1, log[-1])
                self.assertTrue(log[-1]["Output"].startswith(message), log[-1])
                self.podman("exec", self.container, "sh", "-c", repair)
                self.assertEqual(self.health(), (0, ""))
                self.assertEqual(self.recorded()[0], "%d\n" % java)

        self.podman("stop", self.container, timeout=STOP_TIMEOUT + 30)
        self.assertEqual(self.wait_for_exit(), 143, self.logs())
        self.assert_no_host_process_left()
        ps = self.podman("ps", "--all", "--filter", "name=^%s$" % self.container,
                         "--format", "{{.Status}}").stdout
        self.assertTrue(re.match(r"Exited \(143\)", ps), ps)

    def test_the_images_init(self):
        # No --init: the image brings its own.
        self.run_container()
        pid = self.assert_serves_below_the_init()
        self.assertEqual(self.health(), (0, ""))
        # The init reaps orphans, forwards SIGTERM to Java and exits with
        # Java's status.
        orphan = self.orphan_state()
        e2e.wait_until(lambda: orphan() is None, timeout=bound(10),
                       what="the init to reap the orphan")
        self.podman("stop", self.container, timeout=STOP_TIMEOUT + 30)
        self.assertEqual(self.wait_for_exit(), 143, self.logs())
        self.assertIn("stopping (pid %d)" % pid, self.logs())
        self.assert_no_host_process_left()

    def test_a_base_without_tini_is_refused(self):
        base = "localhost/%s-no-tini:test" % self.tag
        self.addCleanup(self.remove, "rmi", "--force", base)
        tmp = tempfile.mkdtemp(prefix="launcher-container-")
        self.addCleanup(shutil.rmtree, tmp, True)
        e2e.write_file(os.path.join(tmp, "Containerfile"),
                       "FROM %s\nRUN rm /usr/bin/tini\n" % BASE_IMAGE)
        self.podman("build", "--network", "none", "-t", base, tmp, timeout=120)
        context = os.path.join(tmp, "context")
        e2e.write_file(os.path.join(context, "etc", "node.properties"),
                       "node.data-dir=/var/lib/app\n")
        result = self.podman("build", "--format", "docker", "--network", "none",
                             "--build-arg", "BASE=" + base, "-f",
                             os.path.join(e2e.SOURCE_DIR, "contrib", "container", "Containerfile"),
                             "-t", base + "-app", context, timeout=120, check=False)
        self.addCleanup(self.remove, "rmi", "--force", base + "-app")
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("the base image has no /usr/bin/tini (apt-get install tini)",
                      result.stdout + result.stderr)

    def test_readme_shows_these_commands(self):
        section = e2e.doc_section("Containers")
        for line in [
            "make image IMAGE=localhost/app BASE=",
            "podman volume create app-data",
            "podman run --detach --name app --read-only --volume app-data:%s "
            "--publish 127.0.0.1:%d:%d --stop-timeout %d localhost/app"
            % (DATA_DIR, SERVER_PORT, SERVER_PORT, STOP_TIMEOUT),
            "podman exec app %s status" % LAUNCHER,
            "podman healthcheck run app",
            "podman stop app",
            "podman start app",
        ]:
            self.assertIn(line, section)


if __name__ == "__main__":
    unittest.main()
