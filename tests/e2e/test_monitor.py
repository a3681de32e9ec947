"""status for monitoring accounts: a second account that may read the
service account's pid file but not write it asks whether the server runs.

Runs as root only (it creates both accounts with useradd and switches to
them with setpriv or runuser); the accounts are removed afterwards.
"""

import os
import re
import shutil
import unittest

import e2e_support as e2e
from test_identity import identity
from test_service_account import ACCOUNT, SECOND_ACCOUNT, AccountTestCase

ATTR = "user.launcher.identity"


class MonitorTest(AccountTestCase):

    def setUp(self):
        super().setUp()
        self.install()
        self.monitor = self.create_second_account()
        self.pid_file = os.path.join(self.prefix, "var", "run", "launcher.pid")
        self.launcher = os.path.join(self.prefix, "bin", "launcher")

    def as_monitor(self, *args, prefix=()):
        """The launcher as the monitor, with its groups (the README gives it
        the account's)."""
        if shutil.which("setpriv"):
            switch = ["setpriv", "--reuid=%d" % self.monitor.pw_uid,
                      "--regid=%d" % self.monitor.pw_gid, "--init-groups", "--"]
        else:
            switch = ["runuser", "-u", SECOND_ACCOUNT, "--"]
        command = list(prefix) + switch + [self.launcher] + list(args)
        result = e2e.run(command, cwd=self.prefix, env=e2e.test_env(HOME="/"))
        return result.returncode, result.stdout, result.stderr

    def open_to_the_monitor(self):
        """The documented lines for a monitor, for this account and prefix."""
        section = e2e.doc_section("Status for monitoring accounts")
        block = re.findall(r"^```\n(.*?)^```$", section, re.M | re.S)[0]
        lines = block.replace("/var/lib/app", "\0").replace("monitor", SECOND_ACCOUNT)
        lines = re.sub(r"\bapp\b", ACCOUNT, lines).replace("\0", self.prefix)
        for line in lines.splitlines():
            result = e2e.run(["sh", "-c", line])
            self.assertEqual(result.returncode, 0, line + "\n" + result.stderr)

    def start_server(self):
        start = self.as_account("start")
        self.assertEqual(start.returncode, 0, start.stdout + start.stderr)
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", start.stdout).group(1))
        self.wait_for_server()
        self.addCleanup(self.as_account, "stop")
        return pid

    def monitors_own(self):
        """Entries below the prefix that belong to the monitor."""
        out = []
        for directory, dirs, files in os.walk(self.prefix):
            for name in dirs + files:
                path = os.path.join(directory, name)
                if os.lstat(path).st_uid == self.monitor.pw_uid:
                    out.append(path)
        return out

    def test_status_as_an_account_that_may_read_but_not_write(self):
        pid = self.start_server()
        try:
            os.getxattr(self.pid_file, ATTR)
        except OSError as e:
            self.skipTest("no identity attribute on %s: %s" % (self.pid_file, e))
        # What the operator opens to the monitor: the way in, and reading.
        self.open_to_the_monitor()
        running = (0, "INFO: Running as %d\n" % pid, "")
        cannot_tell = (1, "", "ERROR: cannot tell whether pid %d is the server: no identity "
                       "recorded and no permission to signal it\n" % pid)

        for mode in (0o640, 0o444):
            with self.subTest(mode=oct(mode), identity=True):
                os.chmod(self.pid_file, mode)
                self.assertEqual(self.as_monitor("status"), running)
        os.chmod(self.pid_file, 0o640)

        # Without the identity the monitor can neither verify the process
        # nor signal it; the owner still can signal its own server.
        os.removexattr(self.pid_file, ATTR)
        with self.subTest(identity=False):
            self.assertEqual(self.as_monitor("status"), cannot_tell)
            status = self.as_account("status")
            self.assertEqual((status.returncode, status.stdout), running[:2], status.stderr)

        # With it, but under hidepid: /proc does not show the server.
        os.setxattr(self.pid_file, ATTR, identity(pid).encode())
        if shutil.which("unshare"):
            script = 'mount -t proc -o hidepid=invisible proc /proc || exit 99; exec "$@"'
            outcome = self.as_monitor(
                "status", prefix=["unshare", "-m", "--propagation", "private", "sh", "-c",
                                  script, "sh"])
            with self.subTest("hidepid"):
                if outcome[0] == 99:
                    self.skipTest("cannot mount /proc with hidepid: " + outcome[2])
                self.assertEqual(outcome, (1, "", "ERROR: cannot tell whether pid %d is the "
                                           "server: /proc hides it and no permission to signal "
                                           "it\n" % pid))
        self.assertEqual(self.monitors_own(), [])

        stop = self.as_account("stop")
        self.assertEqual((stop.returncode, stop.stdout), (0, "INFO: Stopped %d\n" % pid))
        # A missing pid file, and a missing directory for it, that the
        # monitor may not create: nothing runs, and nothing is made.
        os.remove(self.pid_file)
        with self.subTest("no pid file"):
            self.assertEqual(self.as_monitor("status"), (3, "INFO: Not running\n", ""))
            self.assertFalse(os.path.lexists(self.pid_file))
        shutil.rmtree(os.path.join(self.prefix, "var", "run"))
        with self.subTest("no var/run"):
            self.assertEqual(self.as_monitor("status"), (3, "INFO: Not running\n", ""))
            self.assertFalse(os.path.lexists(os.path.join(self.prefix, "var", "run")))
        self.assertEqual(self.monitors_own(), [])

    def test_the_owner_takes_no_process_it_may_not_signal_for_its_server(self):
        # A stale pid file of the account's without an identity, naming a
        # process of root's (its server's number passed on after a
        # reboot): not the account's server, so its start is not refused.
        sleep = e2e.spawn(["sleep", "300"])
        self.addCleanup(sleep.kill)
        e2e.write_file(self.pid_file, "%d\n" % sleep.pid, 0o600)
        os.chown(self.pid_file, self.account.pw_uid, self.account.pw_gid)
        status = self.as_account("status")
        self.assertEqual((status.returncode, status.stdout, status.stderr),
                         (3, "INFO: Not running\n", ""))
        # Another caller cannot tell.
        self.open_to_the_monitor()
        self.assertEqual(self.as_monitor("status"),
                         (1, "", "ERROR: cannot tell whether pid %d is the server: no identity "
                          "recorded and no permission to signal it\n" % sleep.pid))


if __name__ == "__main__":
    unittest.main()
