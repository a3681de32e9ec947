"""scripts/prepare-data-dir.sh beside an account that fights back: the
account races it with inotify, plants links and leaves root's entries in
its own directories; root's directories and files never change.

Runs as root only (it creates the account with useradd and acts as it with
setpriv); the account is removed afterwards.
"""

import os
import select
import shutil
import stat
import subprocess
import tempfile
import unittest

import e2e_support as e2e
from test_service_account import ACCOUNT, AccountTestCase

SCRIPT = os.path.join(e2e.SOURCE_DIR, "scripts", "prepare-data-dir.sh")

# The account's side of the race: watches the data directory and, the
# moment var appears or changes owner, moves it away and puts a link to
# root's directory in its place. Says "ready" once it watches, "swapped"
# when it did.
ATTACKER = r"""
import ctypes, os, struct, sys
data, target = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
IN_ATTRIB, IN_CREATE = 0x4, 0x100
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, data.encode(), IN_ATTRIB | IN_CREATE) < 0:
    sys.exit("inotify: %s" % os.strerror(ctypes.get_errno()))
print("ready", flush=True)
var = os.path.join(data, "var")
while True:
    buf = os.read(fd, 65536)
    at = 0
    while at < len(buf):
        _, mask, _, size = struct.unpack_from("iIII", buf, at)
        name = buf[at + 16:at + 16 + size].rstrip(b"\0")
        at += 16 + size
        if name == b"var" and not os.path.islink(var):
            try:
                os.rename(var, os.path.join(data, "var.away"))
                os.symlink(target, var)
            except OSError:
                continue
            print("swapped", flush=True)
            sys.exit(0)
"""


def tree(top):
    """(path, uid, gid, mode, content) of everything below `top`, links not
    followed."""
    out = []
    for directory, dirs, files in os.walk(top):
        for name in [""] + dirs + files:
            path = os.path.join(directory, name) if name else directory
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            out.append((os.path.relpath(path, top), st.st_uid, st.st_gid, st.st_mode, content))
    return sorted(out)


class PrepareDataDirRaceTest(AccountTestCase):

    def setUp(self):
        super().setUp()
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed")
        self.tmp = os.path.dirname(self.prefix)
        # Root's: a directory with a run/ and a pid file in it, which the
        # account's links point at.
        self.roots = os.path.join(self.tmp, "root-dir")
        os.makedirs(os.path.join(self.roots, "fakeroot", "run"))
        e2e.write_file(os.path.join(self.roots, "fakeroot", "run", "launcher.pid"), "4242\n",
                       0o600)
        self.before = tree(self.roots)
        # The account's home as its data directory, as the README lays out.
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data, 0o750)
        self.theirs = (self.account.pw_uid, self.account.pw_gid)
        os.chown(self.data, *self.theirs)

    def as_account(self):
        return ["setpriv", "--reuid=%d" % self.theirs[0], "--regid=%d" % self.theirs[1],
                "--clear-groups", "--"]

    def prepare(self, env=None):
        return e2e.run(["/bin/sh", SCRIPT, self.data, ACCOUNT], env=env or e2e.test_env())

    def empty_data(self):
        for name in os.listdir(self.data):
            path = os.path.join(self.data, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def test_the_inotify_race_gives_nothing_of_roots_away(self):
        # A Python the account may run (this one may lie below /root).
        self.python = next((p for p in ("/usr/bin/python3", "/usr/local/bin/python3")
                            if os.access(p, os.X_OK)), None)
        if self.python is None:
            self.skipTest("no python3 outside root's home for the account")
        swapped = 0
        for round_ in range(int(os.environ.get("ROUNDS", "100"))):
            self.empty_data()
            attacker = subprocess.Popen(
                self.as_account() + [self.python, "-c", ATTACKER, self.data,
                                     os.path.join(self.roots, "fakeroot")],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                ready, _, _ = select.select([attacker.stdout], [], [], 30)
                self.assertTrue(ready, "the attacker did not start within 30 s")
                self.assertEqual(attacker.stdout.readline(), "ready\n")
                result = self.prepare()
            finally:
                attacker.kill()
                out, _ = attacker.communicate()
            swapped += "swapped" in out
            self.assertEqual(tree(self.roots), self.before,
                             "round %d: root's directory changed\n%s" % (round_, result.stderr))
            self.assertIn(result.returncode, (0, 1), result.stderr)
            if result.returncode == 0:
                self.assertIn("belong to %s:%s" % (ACCOUNT, ACCOUNT), result.stdout)
        # The race was run, not only the script.
        self.assertGreater(swapped, 0)

    def test_what_is_left_and_what_is_refused(self):
        var = os.path.join(self.data, "var")
        pid_file = os.path.join(var, "run", "launcher.pid")

        def account_tree():
            for path in (var, os.path.join(var, "run"), os.path.join(var, "log")):
                os.mkdir(path, 0o700)
                os.chown(path, *self.theirs)

        def roots_pid_file():
            account_tree()
            e2e.write_file(pid_file, "4242\n", 0o600)

        def roots_run_directory():
            account_tree()
            os.chown(os.path.join(var, "run"), 0, 0)

        def run_linked_into_roots():
            account_tree()
            os.rmdir(os.path.join(var, "run"))
            os.symlink(os.path.join(self.roots, "fakeroot", "run"), os.path.join(var, "run"))
            os.lchown(os.path.join(var, "run"), *self.theirs)

        cases = [  # preparation, exit status, stderr, closing line printed
            (roots_pid_file, 0,
             "prepare-data-dir: %s belongs to root in a directory that %s may write; left as it "
             "is (a root launcher command hands it over)\n" % (pid_file, ACCOUNT), False),
            (roots_run_directory, 1,
             "prepare-data-dir: %s belongs to root in a directory that %s may write; a launcher "
             "command cannot hand it over: remove it, or give it to %s by hand while the account "
             "runs nothing\n" % (os.path.join(var, "run"), ACCOUNT, ACCOUNT), False),
            (run_linked_into_roots, 1,
             "prepare-data-dir: %s is a symbolic link; refusing to follow it\n"
             % os.path.join(var, "run"), False),
            (lambda: None, 0, "", True),
        ]
        for prepare, status, stderr, closing in cases:
            with self.subTest(prepare.__name__):
                self.empty_data()
                prepare()
                result = self.prepare()
                self.assertEqual((result.returncode, result.stderr), (status, stderr))
                self.assertEqual("belong to" in result.stdout, closing, result.stdout)
                self.assertEqual(tree(self.roots), self.before)
                if prepare is roots_pid_file:
                    st = os.stat(pid_file)
                    self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
                if closing:
                    # Made by the account, in the launcher's modes.
                    for relative, mode in (("var", 0o700), ("var/run", 0o700),
                                           ("var/log", 0o700), ("var/run/launcher.pid", 0o600),
                                           ("var/log/launcher.log", 0o644)):
                        st = os.lstat(os.path.join(self.data, relative))
                        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                         self.theirs + (mode,), relative)

    def test_without_setpriv_and_runuser(self):
        # A PATH with the tools the script asks first, and neither of the two.
        tools = tempfile.mkdtemp(prefix="launcher-tools-")
        self.addCleanup(shutil.rmtree, tools)
        for tool in ("id", "getent", "cut"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        result = self.prepare(env=e2e.test_env(PATH=tools))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "prepare-data-dir: needs setpriv or runuser (util-linux)\n"))
        self.assertEqual(os.listdir(self.data), [])


if __name__ == "__main__":
    unittest.main()
