"""Root beside a service account's tree: what root creates there belongs to
the account, links the account made cannot steer root's writes, root does
not start the account's server as root, and root signals no process the
pid file's owner could not have recorded honestly.

Runs as root only (it creates the account with useradd and switches to it
with setpriv or runuser); the account is removed afterwards.
"""

import os
import re
import shutil
import stat
import unittest

import e2e_support as e2e
from test_identity import identity
from test_service_account import ACCOUNT, AccountTestCase, read_text, switch_user_command

ATTR = "user.launcher.identity"


class RootInAccountTreeTest(AccountTestCase):

    def setUp(self):
        super().setUp()
        self.install()
        self.pid_file = os.path.join(self.prefix, "var", "run", "launcher.pid")
        self.log = os.path.join(self.prefix, "var", "log", "launcher.log")
        # Root's own directory beside the prefix, for files the account
        # must not reach.
        self.root_dir = os.path.join(os.path.dirname(self.prefix), "root-only")
        os.mkdir(self.root_dir, 0o700)

    def owners_below(self, relative="var"):
        """(path, uid, gid) of every entry below PREFIX/relative, the top
        included, links not followed."""
        top = os.path.join(self.prefix, relative)
        out = []
        for directory, dirs, files in os.walk(top):
            for name in [""] + dirs + files:
                path = os.path.join(directory, name) if name else directory
                st = os.lstat(path)
                out.append((os.path.relpath(path, self.prefix), st.st_uid, st.st_gid))
        return sorted(set(out))

    def assert_all_account_owned(self):
        theirs = (self.account.pw_uid, self.account.pw_gid)
        foreign = [entry for entry in self.owners_below() if entry[1:] != theirs]
        self.assertEqual(foreign, [], "entries below var/ not of %s" % ACCOUNT)

    def account_link(self, target, link):
        """A symbolic link as the account would make it."""
        os.symlink(target, link)
        os.lchown(link, self.account.pw_uid, self.account.pw_gid)

    def sleeper(self, *prefix):
        """A long sleep (as root, or through a user-switch prefix), killed
        when the test ends."""
        proc = e2e.spawn(list(prefix) + ["sleep", "300"])
        self.addCleanup(proc.kill)
        e2e.wait_until(lambda: os.path.exists("/proc/%d/exe" % proc.pid)
                       and os.readlink("/proc/%d/exe" % proc.pid).endswith("/sleep"),
                       timeout=10, what="the sleep to execute")
        return proc

    def record(self, pid):
        """Writes PID into the pid file with the identity a launcher records,
        as whoever may write the file could."""
        with open(self.pid_file, "w") as f:
            f.write("%d\n" % pid)
        try:
            os.setxattr(self.pid_file, ATTR, identity(pid).encode())
        except OSError as e:
            self.skipTest("no user extended attributes on %s: %s" % (self.pid_file, e))

    def start_as_account(self):
        start = self.as_account("start")
        self.assertEqual(start.returncode, 0, start.stdout + start.stderr)
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", start.stdout).group(1))
        self.wait_for_server()
        return pid

    # --- what root creates ---------------------------------------------------

    def test_a_root_status_creates_and_heals_as_the_account(self):
        def remove_pid_file():
            os.remove(self.pid_file)

        def remove_run_and_log():
            shutil.rmtree(os.path.join(self.prefix, "var", "run"))
            shutil.rmtree(os.path.join(self.prefix, "var", "log"))

        def root_owned_pid_file():
            # What a root status of earlier launchers left: root's, 0600.
            os.remove(self.pid_file)
            e2e.write_file(self.pid_file, "", 0o600)

        for prepare in (remove_pid_file, remove_run_and_log, root_owned_pid_file):
            with self.subTest(prepare.__name__):
                prepare()
                status = self.as_root("status")
                self.assertEqual((status.returncode, status.stdout, status.stderr),
                                 (3, "INFO: Not running\n", ""))
                self.assert_all_account_owned()
                st = os.stat(self.pid_file)
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
                for made in ("var/run", "var/log"):
                    st = os.stat(os.path.join(self.prefix, made))
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o700, made)
                status = self.as_account("status")
                self.assertEqual((status.returncode, status.stdout, status.stderr),
                                 (3, "INFO: Not running\n", ""))

        # After all that, the account runs its server, and root's status
        # and stop act on it as before.
        pid = self.start_as_account()
        status = self.as_root("status")
        self.assertEqual((status.returncode, status.stdout), (0, "INFO: Running as %d\n" % pid))
        stop = self.as_root("stop")
        self.assertEqual((stop.returncode, stop.stdout, stop.stderr),
                         (0, "INFO: Stopped %d\n" % pid, ""))
        e2e.wait_until(lambda: not e2e.pid_alive(pid), timeout=10, what="the server to end")
        self.assert_all_account_owned()

    def test_without_setuid_and_with_group_0_root_still_creates_as_the_account(self):
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed")
        # Without CAP_SETUID (and CAP_SETGID) the ids cannot be switched:
        # what is made is made on the parent's descriptor and handed over.
        # Group 0 among root's groups must not leak into what is made.
        cases = {
            "group 0": ["--groups=0"],
            "no setuid": ["--groups=0", "--bounding-set=-setuid"],
            "no setuid, no setgid": ["--groups=0", "--bounding-set=-setuid,-setgid"],
        }
        launcher = os.path.join(self.prefix, "bin", "launcher")
        for name, options in cases.items():
            with self.subTest(name):
                for made in ("run", "log"):
                    shutil.rmtree(os.path.join(self.prefix, "var", made), ignore_errors=True)
                status = e2e.run(["setpriv"] + options + ["--", launcher, "status"],
                                 cwd=self.prefix, env=e2e.test_env())
                self.assertEqual((status.returncode, status.stdout, status.stderr),
                                 (3, "INFO: Not running\n", ""))
                self.assertTrue(os.path.isfile(self.pid_file))
                self.assert_all_account_owned()
                # A pid file that root left is given to the account the
                # same way.
                os.remove(self.pid_file)
                e2e.write_file(self.pid_file, "", 0o600)
                status = e2e.run(["setpriv"] + options + ["--", launcher, "status"],
                                 cwd=self.prefix, env=e2e.test_env())
                self.assertEqual(status.returncode, 3, status.stderr)
                self.assert_all_account_owned()

    def test_a_hard_linked_root_file_is_not_given_away(self):
        # Only a file with a single link is healed: another name of it may
        # lie anywhere.
        os.remove(self.pid_file)
        other = os.path.join(self.root_dir, "other-name")
        e2e.write_file(other, "root's\n", 0o600)
        os.link(other, self.pid_file)
        status = self.as_root("status")
        self.assertEqual(status.returncode, 1)
        self.assertIn("failed to open the pid file '%s': open %s: permission denied"
                      % (self.pid_file, self.pid_file), status.stderr)
        st = os.stat(other)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))

    # --- links the account made ----------------------------------------------

    def test_a_log_linked_to_a_root_file_is_never_written(self):
        # Where the account may look, so that only the open decides.
        victim = os.path.join(os.path.dirname(self.prefix), "secret")
        e2e.write_file(victim, "root's\n", 0o600)
        os.remove(self.log)
        self.account_link(victim, self.log)

        start = self.as_root("start")
        self.assertEqual(start.returncode, 1, start.stdout)
        self.assertEqual(start.stderr.strip().splitlines()[-1],
                         "ERROR: refusing to start as root: the pid file '%s' belongs to %s; "
                         "start the server as %s" % (self.pid_file, ACCOUNT, ACCOUNT))
        with open(self.pid_file) as f:
            self.assertEqual(f.read(), "")

        start = self.as_account("start")
        self.assertEqual(start.returncode, 1, start.stdout)
        self.assertIn("failed to open the launcher log for appending: open %s: permission denied"
                      % self.log, start.stderr)

        st = os.stat(victim)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
        with open(victim) as f:
            self.assertEqual(f.read(), "root's\n")

    def test_a_data_directory_linked_into_root_is_an_unsafe_path(self):
        var = os.path.join(self.prefix, "var")
        # A pid file of root's elsewhere, so that root's start goes on to
        # the launcher log.
        root_pid_file = os.path.join(self.root_dir, "launcher.pid")
        cases = {
            "var/run": (["status"],
                        "failed to open the pid file '%s': unsafe path '%s': %s's '%s' "
                        "leads into root's"
                        % (self.pid_file, self.pid_file, ACCOUNT, os.path.join(var, "run"))),
            "var/log": (["start", "--pid-file", root_pid_file],
                        "failed to open the launcher log for appending: unsafe path '%s': "
                        "%s's '%s' leads into root's"
                        % (self.log, ACCOUNT, os.path.join(var, "log"))),
        }
        for relative, (args, message) in cases.items():
            with self.subTest(relative):
                target = os.path.join(self.root_dir, os.path.basename(relative))
                os.mkdir(target, 0o700)
                moved = os.path.join(self.prefix, relative)
                os.rename(moved, moved + ".old")
                self.account_link(target, moved)
                result = self.as_root(*args)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertEqual(os.listdir(target), [])
                os.remove(moved)
                os.rename(moved + ".old", moved)

        # A directory of root's that an earlier root command made in the
        # account's var/ is root's, not the account's: nothing is made in
        # it, and nothing changes owner.
        run = os.path.join(var, "run")
        shutil.rmtree(run)
        os.mkdir(run, 0o700)
        status = self.as_root("status")
        self.assertEqual(status.returncode, 1)
        self.assertIn("unsafe path '%s': %s's '%s' leads into root's"
                      % (self.pid_file, ACCOUNT, var), status.stderr)
        self.assertEqual((os.listdir(run), os.stat(run).st_uid), ([], 0))

    def test_a_link_of_roots_into_the_accounts_place_is_written_as_the_account(self):
        # Root's start with its own pid file, a data directory of the
        # account's elsewhere and the launcher log behind a link of root's
        # into it: what is made there is the account's, with the ids
        # switched and without the capabilities to switch them.
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed")
        tmp = os.path.dirname(self.prefix)
        place = os.path.join(tmp, "account-place")
        link = os.path.join(tmp, "launcher.log")
        os.symlink(os.path.join(place, "launcher.log"), link)
        args = ["--pid-file", os.path.join(self.root_dir, "launcher.pid"),
                "--data-dir", os.path.join(place, "data"), "--launcher-log-file", link,
                "--server-log-file", os.path.join(self.root_dir, "server.log")]
        launcher = os.path.join(self.prefix, "bin", "launcher")
        theirs = (self.account.pw_uid, self.account.pw_gid)
        for prefix in ([], ["setpriv", "--bounding-set=-setuid,-setgid", "--"]):
            with self.subTest(prefix=prefix):
                shutil.rmtree(place, ignore_errors=True)
                os.makedirs(os.path.join(place, "data"))
                for made in (place, os.path.join(place, "data")):
                    os.chown(made, *theirs)
                start = e2e.run(prefix + [launcher, "start"] + args, cwd=self.prefix,
                                env=e2e.test_env())
                self.assertEqual(start.returncode, 0, start.stdout + start.stderr)
                pid = int(re.fullmatch(r"INFO: started as (\d+)\n", start.stdout).group(1))
                try:
                    log = os.path.join(place, "launcher.log")
                    e2e.wait_until(lambda: "com.example.Main started\n" in read_text(log),
                                   timeout=60, what="the server's first line in %s" % log)
                    for made in ("launcher.log", "data/etc"):
                        st = os.lstat(os.path.join(place, made))
                        self.assertEqual((st.st_uid, st.st_gid), theirs, made)
                    self.assertTrue(os.path.islink(os.path.join(place, "data", "etc")))
                finally:
                    stop = e2e.run(prefix + [launcher, "stop"] + args, cwd=self.prefix,
                                   env=e2e.test_env())
                self.assertEqual((stop.returncode, stop.stdout), (0, "INFO: Stopped %d\n" % pid),
                                 stop.stderr)

    # --- what root signals ---------------------------------------------------

    def test_root_signals_only_what_the_pid_files_owner_runs(self):
        sleep = self.sleeper()
        self.record(sleep.pid)
        for command in ("stop", "kill"):
            with self.subTest(command):
                result = self.as_root(command)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertEqual(result.stderr.strip().splitlines()[-1],
                                 "ERROR: refusing to signal pid %d: the pid file '%s' belongs "
                                 "to %s, but the process's real user is root"
                                 % (sleep.pid, self.pid_file, ACCOUNT))
                self.assertTrue(e2e.pid_alive(sleep.pid))
        restart = self.as_root("restart")
        self.assertEqual(restart.returncode, 1)
        self.assertIn("refusing to start as root", restart.stderr)
        self.assertTrue(e2e.pid_alive(sleep.pid))
        # What is reported stays as it was.
        status = self.as_root("status")
        self.assertEqual((status.returncode, status.stdout), (0, "INFO: Running as %d\n" % sleep.pid))

    def test_a_pid_file_others_may_write_names_only_its_owners_processes(self):
        # The same in root's own tree, when others than root may write the
        # pid file: root's stop signals only a process of the file's owner.
        shutil.rmtree(os.path.join(self.prefix, "var"))
        self.assertEqual(self.as_root("status").returncode, 3)
        account = self.account.pw_uid
        accounts_sleep = self.sleeper(*switch_user_command(account, self.account.pw_gid))
        roots_sleep = self.sleeper()
        cases = [  # owner, mode, the process recorded, its real user
            (0, 0o620, accounts_sleep, ACCOUNT),
            (0, 0o602, accounts_sleep, ACCOUNT),
            (account, 0o600, roots_sleep, "root"),
        ]
        for owner, mode, sleep, user in cases:
            with self.subTest(owner=owner, mode=oct(mode)):
                os.chown(self.pid_file, owner, -1)
                os.chmod(self.pid_file, mode)
                self.record(sleep.pid)
                stop = self.as_root("stop")
                self.assertEqual(stop.returncode, 1)
                self.assertIn("refusing to signal pid %d: the pid file '%s' belongs to %s, but "
                              "the process's real user is %s"
                              % (sleep.pid, self.pid_file, "root" if owner == 0 else ACCOUNT,
                                 user), stop.stderr)
                self.assertTrue(e2e.pid_alive(sleep.pid))
        # Written by root alone, the file is root's word: as before.
        os.chown(self.pid_file, 0, -1)
        os.chmod(self.pid_file, 0o600)
        self.record(accounts_sleep.pid)
        stop = self.as_root("stop")
        self.assertEqual((stop.returncode, stop.stdout),
                         (0, "INFO: Stopped %d\n" % accounts_sleep.pid), stop.stderr)
        self.assertEqual(accounts_sleep.wait(), -15)

    # --- root's own tree -----------------------------------------------------

    def test_a_tree_of_roots_behaves_as_before(self):
        shutil.rmtree(os.path.join(self.prefix, "var"))
        status = self.as_root("status")
        self.assertEqual((status.returncode, status.stdout), (3, "INFO: Not running\n"))
        for relative, mode in (("var/run", 0o700), ("var/log", 0o700),
                               ("var/run/launcher.pid", 0o600)):
            st = os.lstat(os.path.join(self.prefix, relative))
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, mode),
                             relative)
        start = self.as_root("start")
        self.assertEqual(start.returncode, 0, start.stdout + start.stderr)
        pid = int(re.fullmatch(r"INFO: started as (\d+)\n", start.stdout).group(1))
        self.wait_for_server()
        with open("/proc/%d/status" % pid) as f:
            self.assertEqual(re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1), "0")
        self.assertEqual(os.stat(self.log).st_uid, 0)
        stop = self.as_root("stop")
        self.assertEqual((stop.returncode, stop.stdout, stop.stderr),
                         (0, "INFO: Stopped %d\n" % pid, ""))


if __name__ == "__main__":
    unittest.main()
