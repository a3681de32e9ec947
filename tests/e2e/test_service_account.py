"""A server run by a service account: `make install PREFIX=... OWNER=...`,
then a root `status` beside the account's `start`, `status` and `stop`.

Runs as root only (it creates the account with useradd and switches to it
with setpriv or runuser); the account is removed afterwards.
"""

import contextlib
import fcntl
import os
import pwd
import re
import shutil
import stat
import tempfile
import unittest

import e2e_support as e2e

ACCOUNT = "launcher-e2e"
# A second account, for the tests that need another user beside the
# service account (a monitor, or a user whose files the account links).
SECOND_ACCOUNT = "launcher-e2e-b"
# Held while the account exists, so that two runs of this test on one
# machine take turns instead of removing each other's account.
ACCOUNT_LOCK = "/tmp/launcher-e2e-account.lock"


def switch_user_command(uid, gid):
    """The command prefix that runs a program as uid:gid without other
    groups, or None when neither setpriv nor runuser is installed."""
    if shutil.which("setpriv"):
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"]
    if shutil.which("runuser"):
        return ["runuser", "-u", pwd.getpwuid(uid).pw_name, "--"]
    return None


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class AccountTestCase(unittest.TestCase):
    """The fixture of the tests with a service account: the account, made
    for the test and removed after it, and an installation prefix it can
    reach. Holds no tests of its own, so other modules build on it."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root (creates an account)")
        for tool in ("useradd", "userdel", "make"):
            if not shutil.which(tool):
                raise unittest.SkipTest("%s is not installed" % tool)
        if not (shutil.which("setpriv") or shutil.which("runuser")):
            raise unittest.SkipTest("neither setpriv nor runuser is installed")
        e2e.require_jdk()
        e2e.enable_subreaper()

    def setUp(self):
        lock = open(ACCOUNT_LOCK, "a")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        self.account = self.create_account()
        self.addCleanup(self.remove_account)

        # A prefix the account can reach: mkdtemp makes 0700 directories.
        tmp = tempfile.mkdtemp(prefix="launcher-account-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        os.chmod(tmp, 0o755)
        self.prefix = os.path.join(os.path.realpath(tmp), "app")
        self.addCleanup(e2e.kill_processes_mentioning, self.prefix + "/")

    def create_account(self, name=ACCOUNT):
        """The account, made anew, or the one an interrupted run left."""
        with contextlib.suppress(KeyError):
            return pwd.getpwnam(name)
        command = ["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin"]
        # A group of that name may have outlived its account.
        command += ["--gid", name] if self.group_exists(name) else ["--user-group"]
        result = e2e.run(command + [name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return pwd.getpwnam(name)

    def create_second_account(self):
        """SECOND_ACCOUNT, made for the test and removed after it."""
        account = self.create_account(SECOND_ACCOUNT)
        self.addCleanup(self.remove_account, SECOND_ACCOUNT)
        return account

    @staticmethod
    def group_exists(name=ACCOUNT):
        result = e2e.run(["getent", "group", name])
        return result.returncode == 0

    def remove_account(self, name=ACCOUNT):
        result = e2e.run(["userdel", name])
        if result.returncode != 0:
            raise AssertionError("userdel %s failed: %s" % (name, result.stderr))
        if self.group_exists(name):
            e2e.run(["groupdel", name])
        # The JVM's performance data directory of the account, if any.
        shutil.rmtree("/tmp/hsperfdata_%s" % name, ignore_errors=True)

    def as_user(self, account, *command, **kwargs):
        """Runs `command` as `account` (a pwd entry) without other groups."""
        return e2e.run(switch_user_command(account.pw_uid, account.pw_gid) + list(command),
                       **kwargs)

    def as_account(self, *args):
        prefix = switch_user_command(self.account.pw_uid, self.account.pw_gid)
        return e2e.run(prefix + [os.path.join(self.prefix, "bin", "launcher")] + list(args),
                       cwd=self.prefix, env=e2e.test_env(HOME="/", USER=ACCOUNT, LOGNAME=ACCOUNT))

    def as_root(self, *args):
        return e2e.run([os.path.join(self.prefix, "bin", "launcher")] + list(args),
                       cwd=self.prefix, env=e2e.test_env())

    def assert_owned_by_account(self):
        expected = {"var": 0o700, "var/run": 0o700, "var/log": 0o700,
                    "var/run/launcher.pid": 0o600, "var/log/launcher.log": 0o644}
        for relative, mode in expected.items():
            with self.subTest(path=relative):
                st = os.lstat(os.path.join(self.prefix, relative))
                self.assertEqual((st.st_uid, st.st_gid),
                                 (self.account.pw_uid, self.account.pw_gid))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)

    def install(self):
        result = e2e.run(["make", "--no-print-directory", "install",
                          "PREFIX=" + self.prefix, "OWNER=" + ACCOUNT],
                         cwd=e2e.SOURCE_DIR, env=e2e.make_env(), timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.add_server()

    def add_server(self):
        shutil.copy(e2e.example_server_jar(), os.path.join(self.prefix, "lib", "server.jar"))
        with open(os.path.join(self.prefix, "bin", "launcher.properties"), "a") as f:
            f.write("main-class=%s\n" % e2e.EXAMPLE_MAIN_CLASS)
        with open(os.path.join(self.prefix, "etc", "jvm.config"), "a") as f:
            f.write("-Xmx64m\n-XX:+UseSerialGC\n-XX:-UsePerfData\n")

    def wait_for_server(self):
        """Waits until the server runs: its output reaches the launcher log."""
        log = os.path.join(self.prefix, "var", "log", "launcher.log")
        e2e.wait_until(lambda: "com.example.Main started\n" in read_text(log), timeout=60,
                       what="the server's first line in %s" % log)


class ServiceAccountTest(AccountTestCase):

    def test_root_status_then_the_account_runs_the_server(self):
        self.install()
        self.assert_owned_by_account()

        status = self.as_root("status")
        self.assertEqual((status.returncode, status.stdout, status.stderr),
                         (3, "INFO: Not running\n", ""))
        # The root command created nothing of its own.
        self.assert_owned_by_account()

        start = self.as_account("start")
        self.assertEqual(start.returncode, 0, start.stdout + start.stderr)
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", start.stdout).group(1))
        with open("/proc/%d/status" % pid) as f:
            uids = re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1)
        self.assertEqual(int(uids), self.account.pw_uid)

        self.wait_for_server()

        for who in (self.as_account, self.as_root):
            with self.subTest(status=who.__name__):
                status = who("status")
                self.assertEqual((status.returncode, status.stdout, status.stderr),
                                 (0, "INFO: Running as %d\n" % pid, ""))

        stop = self.as_account("stop")
        self.assertEqual((stop.returncode, stop.stdout, stop.stderr),
                         (0, "INFO: Stopped %d\n" % pid, ""))
        self.assertFalse(e2e.pid_alive(pid))
        status = self.as_account("status")
        self.assertEqual((status.returncode, status.stdout), (3, "INFO: Not running\n"))
        self.assert_owned_by_account()

    def readme_lines(self, block_index):
        """The command lines of a code block of the documentation's section,
        for our account and prefix."""
        section = e2e.doc_section("Running as a service account")
        block = re.findall(r"^```\n(.*?)^```$", section, re.M | re.S)[block_index]
        lines = []
        for line in block.splitlines():
            line = line.replace("/opt/app", "\0")
            line = re.sub(r"\bapp\b", ACCOUNT, line)
            lines.append(line.replace("\0", self.prefix))
        return lines

    def test_the_readme_by_hand(self):
        # A fresh installation prepared with the README's install lines,
        # then the README's commands as the account and as root.
        result = e2e.run(["make", "--no-print-directory", "install", "PREFIX=" + self.prefix],
                         cwd=e2e.SOURCE_DIR, env=e2e.make_env(), timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.add_server()
        # The layout without node.data-dir: the data in the installation.
        prepare = self.readme_lines(3)
        self.assertEqual([line.split()[0] for line in prepare], ["install"] * 3)
        for line in prepare:
            result = e2e.run(["sh", "-c", line])
            self.assertEqual(result.returncode, 0, line + "\n" + result.stderr)
        self.assert_owned_by_account()

        if not shutil.which("runuser"):
            self.skipTest("runuser is not installed")
        start, status, stop = self.readme_lines(1)
        self.assertEqual([start.split()[-1], status.split()[-1], stop.split()[-1]],
                         ["start", "status", "stop"])
        env = e2e.test_env(HOME="/")
        result = e2e.run(["sh", "-c", start], cwd="/", env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", result.stdout).group(1))
        self.wait_for_server()
        result = e2e.run(["sh", "-c", status], cwd="/", env=env)
        self.assertEqual((result.returncode, result.stdout), (0, "INFO: Running as %d\n" % pid))
        result = e2e.run(["sh", "-c", stop], cwd="/", env=env)
        self.assertEqual((result.returncode, result.stdout), (0, "INFO: Stopped %d\n" % pid),
                         result.stderr)
        self.assert_owned_by_account()

    def test_preparing_after_a_root_command_gives_the_account_its_files(self):
        # A root status first creates var/ as root; preparing again (as an
        # upgrade would) hands it over and keeps a recorded pid.
        result = e2e.run(["make", "--no-print-directory", "install", "PREFIX=" + self.prefix],
                         cwd=e2e.SOURCE_DIR, env=e2e.make_env(), timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.as_root("status").returncode, 3)
        pid_file = os.path.join(self.prefix, "var", "run", "launcher.pid")
        self.assertEqual(os.stat(pid_file).st_uid, 0)
        denied = self.as_account("status")
        self.assertEqual(denied.returncode, 1)
        self.assertIn("permission denied", denied.stderr)

        with open(pid_file, "w") as f:
            f.write("4242\n")
        self.install()
        self.assert_owned_by_account()
        with open(pid_file) as f:
            self.assertEqual(f.read(), "4242\n")

    def test_refuses_symbolic_links_below_var(self):
        self.install()
        victim = os.path.join(os.path.dirname(self.prefix), "victim")
        e2e.write_file(victim, "root's\n", 0o600)
        pid_file = os.path.join(self.prefix, "var", "run", "launcher.pid")
        os.remove(pid_file)
        os.symlink(victim, pid_file)
        result = e2e.run(["sh", os.path.join(e2e.SOURCE_DIR, "scripts", "prepare-data-dir.sh"),
                          self.prefix, ACCOUNT])
        self.assertEqual(result.returncode, 1)
        self.assertIn("%s is a symbolic link; refusing to follow it" % pid_file, result.stderr)
        st = os.stat(victim)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))


class PrepareDataDirTest(unittest.TestCase):
    """scripts/prepare-data-dir.sh refusing what it cannot do; no root needed."""

    SCRIPT = os.path.join(e2e.SOURCE_DIR, "scripts", "prepare-data-dir.sh")

    def test_refusals(self):
        tmp = tempfile.mkdtemp(prefix="launcher-prepare-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        cases = [
            ([], 2, "usage: sh scripts/prepare-data-dir.sh DATA_DIR ACCOUNT[:GROUP]"),
            ([tmp, "no-such-account-x"], 1, "there is no account 'no-such-account-x'"),
            ([os.path.join(tmp, "missing"), "root"], 1,
             "no directory %s" % os.path.join(tmp, "missing")),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = e2e.run(["sh", self.SCRIPT] + args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
        self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()
