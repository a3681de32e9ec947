"""The shipped systemd units under a real systemd: systemd boots as pid 1 of
a container (systemd-nspawn) made from this machine's own file system, the
installation is bound read-only at /opt/app as the units expect, and each
unit runs the demo HTTP server there through systemctl as an operator
installs it: the account, /etc/default/app, the unit copied from the
installation's examples, `link.sh` for the name app, `systemd-analyze
verify`, then start, a request, restart, `kill -9` of the JVM, stop.

The container:
- runs in cgroups of its own (one directory per hierarchy, below the test's
  own), which are removed afterwards: nspawn leaves `payload` and
  `supervisor` below them, and two containers of one cgroup share those;
- boots a bind mount of / in a private mount namespace, with
  --volatile=overlay, so every write stays in the container, basic.target,
  so no service of the host starts in it, and --private-network, so its
  ports are its own; the demo server listens on 127.0.0.1 there;
- is reached with nsenter, as there is no bus from outside;
- is powered off at the end, or killed (its pid 1 first) when that takes
  too long, and nspawn's /run/systemd/nspawn/propagate/NAME goes with it.

Every wait is bounded, and the module as a whole stays within a deadline of
its own."""

import contextlib
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

import e2e_support as e2e

UNITS = ["launcher-simple.service", "launcher-forking.service"]
# Where the units expect things, as shipped.
INSTALL = "/opt/app"
DATA = "/var/lib/app"
ACCOUNT = "app"
UNIT = "app.service"
# The demo server's port inside the container's own network.
PORT = 8080
CONTAINER_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The rating that counts as hardened ("OK" and better).
MAX_EXPOSURE = 5.0

# The whole module ends in time even when every wait runs out: each wait
# takes at most what is left of this budget, and tear-down has its own.
BUDGET = 110.0
_deadline = time.monotonic() + BUDGET


def bounded(seconds):
    """`seconds`, or what is left of the module's budget when that is less
    (at least 1 s, so a late command still reports its failure)."""
    return max(1.0, min(seconds, _deadline - time.monotonic()))


def cgroup_mounts():
    """{hierarchy name in /proc/self/cgroup: its mount point}; "" is the
    unified hierarchy."""
    mounts = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            fstype, options = fields[sep + 1], fields[sep + 3].split(",")
            if fstype == "cgroup2":
                mounts.setdefault("", fields[4])
            elif fstype == "cgroup":
                for option in options:
                    if option.startswith("name="):
                        mounts.setdefault(option, fields[4])
                controllers = [o for o in options if o not in ("rw", "ro", "relatime")
                               and not o.startswith("name=") and "=" not in o]
                if controllers:
                    mounts.setdefault(",".join(controllers), fields[4])
    return mounts


class Cgroups:
    """A cgroup of the run's own in every mounted hierarchy, below the one
    this process is in."""

    def __init__(self, name):
        self.dirs = []
        mounts = cgroup_mounts()
        with open("/proc/self/cgroup") as f:
            entries = [line.rstrip("\n").split(":", 2) for line in f]
        try:
            for _, hierarchy, path in entries:
                mount = mounts.get(hierarchy)
                if mount is None:
                    continue
                directory = os.path.join(mount + path.rstrip("/"), name)
                os.mkdir(directory)
                self.dirs.append(directory)
                if os.path.exists(os.path.join(directory, "cpuset.cpus")):
                    # A cpuset of cgroup v1 takes no process before it has
                    # processors and memory nodes.
                    for key in ("cpuset.cpus", "cpuset.mems"):
                        with open(os.path.join(os.path.dirname(directory), key)) as src:
                            value = src.read()
                        with open(os.path.join(directory, key), "w") as dst:
                            dst.write(value)
        except OSError:
            self.remove()
            raise

    @property
    def procs_files(self):
        return [os.path.join(d, "cgroup.procs") for d in self.dirs]

    def pids(self, below=""):
        """Every process in the run's cgroups (or in those whose path below
        them contains `below`)."""
        found = set()
        for directory in self.dirs:
            for top, _, files in os.walk(directory):
                if below and below not in os.path.relpath(top, directory):
                    continue
                if "cgroup.procs" in files:
                    with contextlib.suppress(OSError):
                        with open(os.path.join(top, "cgroup.procs")) as f:
                            found.update(int(p) for p in f.read().split())
        return found

    def remove(self):
        """Kills what is left in them, then removes them, deepest first."""
        for _ in range(2):
            for pid in self.pids():
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGKILL)
            if e2e.poll(lambda: not self.pids(), 10, 0.05):
                break
        for directory in self.dirs:
            for top, _, _ in sorted(os.walk(directory), key=lambda e: -len(e[0])):
                with contextlib.suppress(OSError):
                    os.rmdir(top)
        left = [d for d in self.dirs if os.path.exists(d)]
        self.dirs = []
        return left


# Run in the run's cgroups: a private mount namespace, / bound onto an empty
# directory, and systemd-nspawn booting that.
BOOT = r'''
root=$1 name=$2 install=$3
shift 3
for procs; do echo $$ >"$procs" || exit 97; done
exec unshare --mount --propagation private sh -c '
mount --bind / "$1" || exit 98
exec systemd-nspawn --directory="$1" --volatile=overlay --boot --register=no --keep-unit \
  --console=read-only --private-network -M "$2" --bind-ro="$3":/opt/app systemd.unit=basic.target \
  systemd.mask=systemd-networkd-wait-online.service systemd.mask=NetworkManager-wait-online.service \
  systemd.mask=ifupdown-wait-online.service
' sh "$root" "$name" "$install"
'''


def skip_unless_containers_can_run():
    if os.geteuid() != 0:
        raise unittest.SkipTest("booting systemd in a container needs root")
    for tool, package in (("systemd-nspawn", "systemd-container"), ("nsenter", "util-linux"),
                          ("unshare", "util-linux")):
        if not shutil.which(tool):
            raise unittest.SkipTest("%s is not installed (Debian package %s; "
                                    "scripts/install-deps.sh installs it)" % (tool, package))
    if not os.path.isfile("/lib/systemd/systemd") and not os.path.isfile("/usr/lib/systemd/systemd"):
        raise unittest.SkipTest("systemd is not installed (Debian package systemd)")
    e2e.require_jdk()


class Container:
    """systemd as pid 1 of a container around this machine's file system,
    with `install` at /opt/app; `destroy` ends it and removes what it made."""

    def __init__(self, test, install):
        self.name = "launcher-e2e-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="launcher-nspawn-"))
        self.root = os.path.join(self.tmp, "root")
        os.mkdir(self.root)
        self.log_path = os.path.join(self.tmp, "console.log")
        self.leader = None
        self.nspawn = None
        try:
            self.cgroups = Cgroups(self.name)
        except OSError as err:
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise unittest.SkipTest("cannot make a cgroup for the container: %s" % err)
        test.addCleanup(self.destroy)
        with open(self.log_path, "wb") as log:
            self.nspawn = e2e.spawn(["sh", "-c", BOOT, "sh", self.root, self.name, install]
                                    + self.cgroups.procs_files,
                                    stdout=log, stderr=subprocess.STDOUT)
        self.leader = self._wait_for_leader()

    def console(self, lines=25):
        """The end of the container's console output."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        text = re.sub(r"\x1b\[[0-9;]*m", "", text)
        return "\n".join(text.splitlines()[-lines:])

    def _wait_for_leader(self):
        """The container's pid 1 (nspawn's child) once its manager listens;
        a skip when no container boots here."""
        def leader():
            if self.nspawn.returncode is not None:
                return "gone"
            try:
                with open("/proc/%d/task/%d/children" % (self.nspawn.pid, self.nspawn.pid)) as f:
                    children = [int(p) for p in f.read().split()]
            except OSError:
                return None
            for child in children:
                if os.path.exists("/proc/%d/root/run/systemd/private" % child):
                    return child
            return None
        found = e2e.poll(leader, bounded(30), 0.05)
        if found == "gone" or found is None:
            raise unittest.SkipTest("no container boots here (systemd-nspawn %s):\n%s"
                                    % ("ended with status %s" % self.nspawn.returncode
                                       if found == "gone" else "did not come up in time",
                                       self.console()))
        self.leader = found
        result = self.run("systemctl", "is-system-running", "--wait", timeout=60)
        if result.stdout.strip() not in ("running", "degraded"):
            raise AssertionError("the container's systemd is %r:\n%s\n%s"
                                 % (result.stdout.strip(), result.stderr, self.console()))
        return found

    def run(self, *argv, timeout=30, input=None, env=None):
        """Runs a command in the container (all its namespaces), with a
        clean environment; returns the CompletedProcess (text)."""
        environment = ["PATH=" + CONTAINER_PATH, "LANG=C", "SYSTEMD_COLORS=0", "SYSTEMD_PAGER=",
                       "NO_COLOR=1"] + ["%s=%s" % kv for kv in (env or {}).items()]
        return run_in_group(["nsenter", "-t", str(self.leader), "-a", "env", "-i"]
                            + environment + list(argv), bounded(timeout), input)

    def write(self, path, text):
        result = self.run("sh", "-c", 'mkdir -p "${1%/*}" && cat >"$1"', "sh", path, input=text)
        if result.returncode != 0:
            raise AssertionError("cannot write %s in the container: %s" % (path, result.stderr))

    def destroy(self):
        """Powers the container off (or kills it after a time-out) and
        removes its cgroups, nspawn's propagation directory and the
        temporary files."""
        problems = []
        if self.nspawn is not None and self.nspawn.returncode is None:
            if self.leader:
                with contextlib.suppress(AssertionError, OSError):
                    run_in_group(["nsenter", "-t", str(self.leader), "-a", "systemctl",
                                  "poweroff", "--no-block"], 10)
            try:
                self.nspawn.wait(15)
            except AssertionError:
                # Killing nspawn alone leaves the container running; with its
                # pid 1 the kernel ends everything in the container.
                for pid in (self.leader, self.nspawn.pid):
                    if pid:
                        with contextlib.suppress(OSError):
                            os.kill(pid, signal.SIGKILL)
                try:
                    self.nspawn.wait(10)
                except AssertionError as err:
                    problems.append(str(err))
                remove_stale_image_lock()
        left = self.cgroups.remove()
        if left:
            problems.append("cgroups left: %s" % left)
        propagate = "/run/systemd/nspawn/propagate/" + self.name
        shutil.rmtree(propagate, ignore_errors=True)
        with contextlib.suppress(OSError):
            os.remove(propagate + ".lock")
        # The root directory was a mount point only in the namespace that
        # has ended: here it is an empty directory.
        with contextlib.suppress(OSError):
            os.rmdir(self.root)
        if not os.path.exists(self.root):
            shutil.rmtree(self.tmp, ignore_errors=True)
        else:
            problems.append("%s is not empty" % self.root)
        if problems:
            raise AssertionError("; ".join(problems))


def run_in_group(argv, timeout, input=None):
    """Runs `argv` to its end in a process group of its own, capturing text
    output; after `timeout` seconds the whole group is killed and the test
    fails. nsenter forks to enter the pid namespace, so killing nsenter
    alone would leave its child holding the output pipes."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        stdout, stderr = proc.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(OSError):
            os.killpg(proc.pid, signal.SIGKILL)
        stdout, stderr = proc.communicate()
        raise AssertionError("%s did not finish within %.0f s\nstdout:\n%s\nstderr:\n%s"
                             % (argv, timeout, stdout, stderr))
    finally:
        with contextlib.suppress(OSError):
            os.killpg(proc.pid, signal.SIGKILL)
    return subprocess.CompletedProcess(argv, proc.returncode, stdout, stderr)


def remove_stale_image_lock():
    """Removes the lock that a killed nspawn leaves on its image, the root
    file system here, unless another container holds it."""
    root = os.stat("/")
    path = "/run/systemd/nspawn/locks/inode-%d:%d" % (root.st_dev, root.st_ino)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.remove(path)
    except OSError:
        pass
    finally:
        os.close(fd)


def java_home():
    return os.path.dirname(os.path.dirname(os.path.realpath(e2e.java_tool("java"))))


def installed_tree(test):
    """A real `cmake --install` of the build, with the demo server
    configured as the units expect: data in /var/lib/app."""
    build = e2e.build_dir()
    if not shutil.which("cmake"):
        raise unittest.SkipTest("cmake is not installed")
    if not os.path.isfile(os.path.join(build, "cmake_install.cmake")):
        raise unittest.SkipTest("%s has no install rules (reconfigure it)" % build)
    tmp = os.path.realpath(tempfile.mkdtemp(prefix="launcher-systemd-"))
    test.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
    os.chmod(tmp, 0o755)  # the service account reads the installation
    prefix = os.path.join(tmp, "app")
    result = e2e.run(["cmake", "--install", build, "--prefix", prefix])
    test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    inst = e2e.Installation(prefix)
    inst.configure_demo_server(port=PORT, environment="systemd")
    inst.write("etc/node.properties", "node.environment=systemd\nnode.data-dir=%s\n" % DATA)
    return prefix


class RealSystemdTest(unittest.TestCase):

    def setUp(self):
        skip_unless_containers_can_run()
        if _deadline - time.monotonic() < 30:
            self.fail("the module's budget of %.0f s is spent" % BUDGET)
        self.container = Container(self, installed_tree(self))

    def sh(self, *argv, status=0, timeout=30, env=None):
        """Runs a command in the container; checks its exit status."""
        result = self.container.run(*argv, timeout=timeout, env=env)
        self.assertEqual(result.returncode, status,
                         "%s:\n%s%s" % (" ".join(argv), result.stdout, result.stderr))
        return result

    def show(self, prop):
        return self.sh("systemctl", "show", "-p", prop, "--value", UNIT).stdout.strip()

    def main_pid(self):
        return int(self.show("MainPID"))

    def journal(self):
        result = self.container.run("journalctl", "-u", UNIT, "--no-pager", "-n", "40")
        return result.stdout + result.stderr

    def assert_journal_tag(self):
        """Every line the service's processes wrote (Java's own, under the
        simple unit; the launcher's, under the forking one) carries the
        identifier app."""
        def entries():
            result = self.container.run("journalctl", "_SYSTEMD_UNIT=" + UNIT, "-o", "json",
                                        "--no-pager")
            return [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
        found = e2e.poll(entries, bounded(10), 0.2)
        self.assertTrue(found, self.journal())
        self.assertEqual({entry.get("SYSLOG_IDENTIFIER") for entry in found}, {ACCOUNT},
                         self.journal())

    def http(self):
        """The demo server's answer, asked from inside the container; None
        while it does not answer."""
        result = self.container.run("python3", "-c", (
            "import urllib.request, sys\n"
            "try:\n"
            "    print(urllib.request.urlopen('http://127.0.0.1:%d/', timeout=2).read().decode())\n"
            "except OSError as e:\n"
            "    sys.exit(1)\n") % PORT, timeout=10)
        return result.stdout if result.returncode == 0 else None

    def assert_serves(self, pid):
        """The server answers, and is the process systemd names."""
        answer = e2e.poll(self.http, bounded(30), 0.2)
        self.assertEqual(answer, "Hello from DemoServer, pid %d, environment systemd\n\n" % pid,
                         self.journal())

    def assert_status(self, pid, who):
        """`launcher status` from a shell in the container, outside the
        unit, as the account (the README's way) or as root."""
        argv = ([] if who == "root" else ["runuser", "-u", ACCOUNT, "--"]) + [
            INSTALL + "/bin/launcher", "status"]
        result = self.container.run(*argv)
        expected = (0, "INFO: Running as %d\n" % pid) if pid else (3, "INFO: Not running\n")
        self.assertEqual((result.returncode, result.stdout), expected,
                         "status as %s: %s" % (who, result.stderr))

    def wait_for_main_pid(self, other_than):
        def new_pid():
            if self.show("ActiveState") != "active":
                return None
            pid = self.main_pid()
            return pid if pid not in (0, other_than) else None
        pid = e2e.poll(new_pid, bounded(40), 0.2)
        self.assertTrue(pid, "no new main process after %d:\n%s" % (other_than, self.journal()))
        return pid

    def unit_pids(self):
        """The processes in the unit's cgroups, seen from outside."""
        return self.container.cgroups.pids(below=UNIT)

    def install_as_an_operator(self, unit):
        # The recommended layout: the account's home is its data directory,
        # which systemd creates (StateDirectory=).
        self.sh("sh", "-c", 'id -u "$1" >/dev/null 2>&1 || useradd --system --user-group '
                '--home-dir "$2" --no-create-home --shell /usr/sbin/nologin "$1"',
                "sh", ACCOUNT, DATA)
        self.container.write("/etc/default/app", "JAVA_HOME=%s\n" % java_home())
        self.sh("cp", INSTALL + "/share/doc/launcher/examples/systemd/" + unit,
                "/etc/systemd/system/" + UNIT)
        # The name app for the command, its manual page and completion.
        linked = self.sh(INSTALL + "/bin/link.sh", INSTALL, ACCOUNT)
        self.assertIn("/usr/local/bin/app: runs %s/bin/linux-amd64/launcher\n" % INSTALL,
                      linked.stdout)
        self.sh("systemctl", "daemon-reload")

    def check_unit(self, unit):
        self.install_as_an_operator(unit)

        # The unit as installed passes systemd's own check, its manual page
        # included; warnings leave the status at 0, so the output is empty.
        result = self.container.run("systemd-analyze", "verify", "/etc/systemd/system/" + UNIT,
                                    env={"SYSTEMD_LOG_LEVEL": "notice"})
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        result = self.sh("systemd-analyze", "security", "--no-pager", UNIT)
        level = re.search(r"Overall exposure level for \S+: (\d+\.\d+) ", result.stdout)
        self.assertTrue(level, result.stdout)
        self.assertLess(float(level.group(1)), MAX_EXPOSURE, result.stdout)
        with self.subTest(check="the rating the documentation quotes"):
            quoted = re.search(r'rates them "OK", (\d+\.\d+) with systemd (\d+)',
                               " ".join(e2e.doc_section("Running under a service manager").split()))
            self.assertTrue(quoted, "no rating quoted")
            version = self.sh("systemctl", "--version").stdout.split()[1]
            if version != quoted.group(2):
                self.skipTest("the documentation quotes systemd %s, this is %s"
                              % (quoted.group(2), version))
            self.assertEqual(level.group(1), quoted.group(1), result.stdout)

        self.sh("systemctl", "start", UNIT, timeout=60)
        self.assertEqual(self.sh("systemctl", "is-active", UNIT).stdout, "active\n")
        pid = self.main_pid()
        self.assertGreater(pid, 0)
        self.assert_serves(pid)
        with self.subTest(check="the journal tags the service's lines app[PID]"):
            self.assert_journal_tag()
        with self.subTest(check="status beside the unit agrees with MainPID"):
            self.assert_status(pid, ACCOUNT)
            self.assert_status(pid, "root")
        # The command that link.sh made is the same launcher.
        with self.subTest(check="the linked command's status"):
            result = self.container.run("runuser", "-u", ACCOUNT, "--", "app", "status")
            self.assertEqual((result.returncode, result.stdout),
                             (0, "INFO: Running as %d\n" % pid), result.stderr)

        self.sh("systemctl", "restart", UNIT, timeout=60)
        restarted = self.wait_for_main_pid(other_than=pid)
        self.assert_serves(restarted)
        self.assertFalse(self.container.run("kill", "-0", str(pid)).returncode == 0,
                         "the old server %d runs on" % pid)

        # A JVM killed outright is failure: Restart=on-failure starts it
        # again, after RestartSec=.
        self.sh("kill", "-9", str(restarted))
        recovered = self.wait_for_main_pid(other_than=restarted)
        self.assert_serves(recovered)
        with self.subTest(check="status beside the unit after the restart"):
            self.assert_status(recovered, ACCOUNT)

        self.sh("systemctl", "stop", UNIT, timeout=60)
        self.assertEqual(self.container.run("systemctl", "is-active", UNIT).stdout, "inactive\n")
        self.assertEqual(self.unit_pids(), set())
        self.assertNotEqual(self.container.run("kill", "-0", str(recovered)).returncode, 0)

        # root looks after the stop; the account's next start still works.
        with self.subTest(check="a root status after the stop, then a start"):
            self.assert_status(None, "root")
            result = self.container.run("systemctl", "start", UNIT, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr + self.journal())
            again = self.wait_for_main_pid(other_than=0)
            self.assert_serves(again)
            self.sh("systemctl", "stop", UNIT, timeout=60)
            self.assertEqual(self.unit_pids(), set())

    def test_simple_unit(self):
        self.check_unit("launcher-simple.service")

    def test_forking_unit(self):
        self.check_unit("launcher-forking.service")


if __name__ == "__main__":
    unittest.main()
