"""Root beside a service account's tree: what root creates there belongs to
the account, links the account made cannot steer root's writes, root does
not start the account's server as root, and root signals no process the
pid file's owner could not have recorded honestly.

Runs as root only (it creates the account with useradd and switches to it
with setpriv or runuser); the account is removed afterwards.
"""

import contextlib
import os
import re
import shutil
import signal
import stat
import subprocess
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

    def test_root_starts_nothing_where_an_account_works(self):
        # Root's own pid file, but a data directory, a launcher log (behind
        # a link of root's) or a server log in the account's place: Java
        # would run as root there, beside what the account may replace.
        # Refused before anything is made or started, with the ids
        # switched and without the capabilities to switch them.
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed")
        tmp = os.path.dirname(self.prefix)
        place = os.path.join(tmp, "account-place")
        data = os.path.join(place, "data")
        link = os.path.join(tmp, "launcher.log")
        os.symlink(os.path.join(place, "launcher.log"), link)
        root_pid_file = os.path.join(self.root_dir, "launcher.pid")
        roots = {"--pid-file": root_pid_file, "--data-dir": os.path.join(self.root_dir, "data"),
                 "--launcher-log-file": os.path.join(self.root_dir, "launcher.log"),
                 "--server-log-file": os.path.join(self.root_dir, "server.log")}
        cases = [  # the option moved into the account's place, what is refused
            ("--data-dir", data, "the data dir '%s'" % data),
            ("--launcher-log-file", link, "the launcher log '%s'" % link),
            ("--server-log-file", os.path.join(place, "server.log"),
             "the server log '%s'" % os.path.join(place, "server.log")),
        ]
        launcher = os.path.join(self.prefix, "bin", "launcher")
        theirs = (self.account.pw_uid, self.account.pw_gid)
        victim = self.sleeper()
        for prefix in ([], ["setpriv", "--bounding-set=-setuid,-setgid", "--"]):
            for option, value, what in cases:
                for command in ("start", "run", "restart"):
                    with self.subTest(prefix=prefix, option=option, command=command):
                        shutil.rmtree(place, ignore_errors=True)
                        os.makedirs(data)
                        for made in (place, data):
                            os.chown(made, *theirs)
                        # A server of root's, recorded in root's pid file:
                        # restart must not stop it either.
                        e2e.write_file(root_pid_file, "%d\n" % victim.pid, 0o600)
                        args = dict(roots, **{option: value})
                        argv = [launcher, command] + [x for kv in args.items() for x in kv]
                        result = e2e.run(prefix + argv, cwd=self.prefix, env=e2e.test_env())
                        self.assertEqual((result.returncode, result.stdout, result.stderr),
                                         (1, "", "ERROR: refusing to start as root: %s belongs "
                                          "to %s; start the server as %s\n"
                                          % (what, ACCOUNT, ACCOUNT)))
                        self.assertEqual(sorted(os.listdir(place)), ["data"])
                        self.assertEqual(os.listdir(data), [])
                        self.assertTrue(e2e.pid_alive(victim.pid))
                        with open(root_pid_file) as f:
                            self.assertEqual(f.read(), "%d\n" % victim.pid)

    def test_the_copy_checks_where_it_starts_for_itself(self):
        # The detached copy resolves its options afresh: a data directory
        # that became an account's after the parent judged it (gdb holds
        # the parent just before the fork) is refused by the copy, whose
        # error the start reports; no Java runs.
        gdb = e2e.tracer("gdb")
        if not gdb:
            self.skipTest("gdb is not installed, or the launcher is a sanitizer build")
        data = os.path.join(os.path.dirname(self.prefix), "data")
        os.mkdir(data, 0o755)
        args = ["--pid-file", os.path.join(self.root_dir, "launcher.pid"), "--data-dir", data,
                "--launcher-log-file", os.path.join(self.root_dir, "launcher.log"),
                "--server-log-file", os.path.join(self.root_dir, "server.log")]
        # The installed binary is stripped: the parent's one fork, caught
        # at the system call, stands for the start's Fork.
        binary = os.path.join(self.prefix, "bin", "linux-amd64", "launcher")
        r = e2e.run([gdb, "-q", "-nx", "-batch",
                     "-ex", "catch syscall clone clone3",
                     "-ex", "run",
                     "-ex", "shell chown %d:%d %s" % (self.account.pw_uid, self.account.pw_gid,
                                                      data),
                     "-ex", "delete", "-ex", "continue",
                     "--args", binary, "start"] + args,
                    cwd=self.prefix, env=e2e.test_env(), timeout=120)
        if "Catchpoint 1 (call to syscall clone" not in r.stdout:
            self.skipTest("gdb could not run the launcher here: " + r.stderr[-500:])
        self.assertIn("ERROR: refusing to start as root: the data dir '%s' belongs to %s; "
                      "start the server as %s\n" % (data, ACCOUNT, ACCOUNT), r.stderr)
        self.assertNotIn("started as", r.stdout)
        self.assertIn("exited with code 01", r.stdout)
        self.assertNotIn("com.example.Main started",
                         read_text(os.path.join(self.root_dir, "launcher.log")))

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
        # The same in root's own tree: a pid file that others than its owner
        # may write names nothing root signals, and one that its owner
        # alone may write names only the owner's processes.
        shutil.rmtree(os.path.join(self.prefix, "var"))
        self.assertEqual(self.as_root("status").returncode, 3)
        account = self.account.pw_uid
        accounts_sleep = self.sleeper(*switch_user_command(account, self.account.pw_gid))
        roots_sleep = self.sleeper()
        others_may_write = "may be written by its group or others"
        cases = [  # owner, mode, the process recorded, why it is refused
            (0, 0o620, accounts_sleep, others_may_write),
            (0, 0o602, accounts_sleep, others_may_write),
            (account, 0o600, roots_sleep,
             "belongs to %s, but the process's real user is root" % ACCOUNT),
        ]
        for owner, mode, sleep, why in cases:
            with self.subTest(owner=owner, mode=oct(mode)):
                os.chown(self.pid_file, owner, -1)
                os.chmod(self.pid_file, mode)
                self.record(sleep.pid)
                stop = self.as_root("stop")
                self.assertEqual(stop.returncode, 1)
                self.assertIn("refusing to signal pid %d: the pid file '%s' %s"
                              % (sleep.pid, self.pid_file, why), stop.stderr)
                self.assertTrue(e2e.pid_alive(sleep.pid))
        # Written by root alone, the file is root's word: as before.
        os.chown(self.pid_file, 0, -1)
        os.chmod(self.pid_file, 0o600)
        self.record(accounts_sleep.pid)
        stop = self.as_root("stop")
        self.assertEqual((stop.returncode, stop.stdout),
                         (0, "INFO: Stopped %d\n" % accounts_sleep.pid), stop.stderr)
        self.assertEqual(accounts_sleep.wait(), -15)

    # --- hard links: whose file, whose process -------------------------------

    def stopped_on_cleanup(self, proc):
        """Ends `proc` (a BackgroundProcess) when the test ends, and waits
        for its end, so that its account can be removed afterwards."""
        def end():
            proc.kill()
            proc.wait()
        self.addCleanup(end)
        return proc

    def second_user_and_victims(self):
        """The second account B with a file /…/b-home/notes.txt (B's, 0666)
        and a sleep of B's; a root:ACCOUNT 0660 log of root's with a sleep
        of root's. Returns (b, notes, b_sleep, log, roots_sleep)."""
        b = self.create_second_account()
        home = os.path.join(os.path.dirname(self.prefix), "b-home")
        os.mkdir(home, 0o755)
        os.chown(home, b.pw_uid, b.pw_gid)
        notes = os.path.join(home, "notes.txt")
        e2e.write_file(notes, "b's notes\n", 0o666)
        os.chown(notes, b.pw_uid, b.pw_gid)
        log = os.path.join(os.path.dirname(self.prefix), "root-app.log")
        e2e.write_file(log, "root's log\n", 0o660)
        os.chown(log, 0, self.account.pw_gid)
        b_sleep = self.stopped_on_cleanup(
            self.sleeper(*switch_user_command(b.pw_uid, b.pw_gid)))
        return b, notes, b_sleep, log, self.sleeper()

    def link_as_account(self, target, pid_file, pid):
        """What the account does: its pid file becomes a hard link to
        `target`, and `pid` is written into it."""
        script = 'rm -f "$2" && ln "$1" "$2" && echo "$3" >"$2"'
        result = self.as_user(self.account, "sh", "-c", script, "sh", target, pid_file, str(pid))
        self.assertEqual(result.returncode, 0, result.stderr)

    def assert_untouched(self, path, owner, mode, content):
        st = os.stat(path)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (owner, mode), path)
        with open(path) as f:
            self.assertEqual(f.read(), content, path)

    def test_a_hard_link_in_the_accounts_tree_is_refused(self):
        # Linked by the account, which may read and write both files, even
        # with fs.protected_hardlinks=1: every command fails, and nothing
        # is signalled or changed.
        b, notes, b_sleep, log, roots_sleep = self.second_user_and_victims()
        cases = [  # the file linked, the process written into it, the refusal
            (notes, b_sleep, b.pw_uid, 0o666,
             "it belongs to %s, but %s governs its directory" % (b.pw_name, ACCOUNT)),
            (log, roots_sleep, 0, 0o660,
             "it belongs to root and has 2 links, but %s governs its directory" % ACCOUNT),
        ]
        for target, victim, owner, mode, why in cases:
            self.link_as_account(target, self.pid_file, victim.pid)
            for command in ("status", "stop", "kill", "restart", "start"):
                with self.subTest(target=target, command=command):
                    result = self.as_root(command)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (1, "", "ERROR: failed to open the pid file '%s': %s\n"
                                      % (self.pid_file, why)))
                    self.assertTrue(e2e.pid_alive(victim.pid))
                    self.assert_untouched(target, owner, mode, "%d\n" % victim.pid)

    def test_a_hard_link_in_a_sticky_directory_of_roots_signals_nothing(self):
        # /tmp-like: root's, mode 1777, where any account may plant a link
        # or a file of its own; no account governs it, so the file itself
        # must say that only its owner wrote it.
        b, notes, b_sleep, log, roots_sleep = self.second_user_and_victims()
        sticky = os.path.join(os.path.dirname(self.prefix), "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        pid_file = os.path.join(sticky, "launcher.pid")
        roots = ["--pid-file", pid_file, "--data-dir", self.root_dir,
                 "--launcher-log-file", os.path.join(self.root_dir, "launcher.log"),
                 "--server-log-file", os.path.join(self.root_dir, "server.log")]

        def b_writes_its_own(pid):
            script = 'rm -f "$1" && echo "$2" >"$1" && chmod 0666 "$1"'
            result = self.as_user(b, "sh", "-c", script, "sh", pid_file, str(pid))
            self.assertEqual(result.returncode, 0, result.stderr)

        cases = [  # how the file came there, the process it names, the refusal
            ("a link to b's file", lambda: self.link_as_account(notes, pid_file, b_sleep.pid),
             b_sleep, "has 2 links"),
            ("a link to root's log", lambda: self.link_as_account(log, pid_file, roots_sleep.pid),
             roots_sleep, "has 2 links"),
            ("b's own file that others may write", lambda: b_writes_its_own(b_sleep.pid),
             b_sleep, "may be written by its group or others"),
        ]
        for name, plant, victim, why in cases:
            # (the sticky bit keeps the account from removing another's file)
            with contextlib.suppress(FileNotFoundError):
                os.remove(pid_file)
            plant()
            for command in ("stop", "kill", "restart"):
                with self.subTest(name, command=command):
                    result = self.as_root(command, *roots)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (1, "", "ERROR: refusing to signal pid %d: the pid file '%s' "
                                      "%s\n" % (victim.pid, pid_file, why)))
                    self.assertTrue(e2e.pid_alive(victim.pid))
                    with open(pid_file) as f:
                        self.assertEqual(f.read(), "%d\n" % victim.pid)
        self.assert_untouched(notes, b.pw_uid, 0o666, "%d\n" % b_sleep.pid)
        self.assert_untouched(log, 0, 0o660, "%d\n" % roots_sleep.pid)

    def test_without_protected_hard_links_a_file_of_roots_is_not_handed_over(self):
        # Where fs.protected_hardlinks is 0 (here a file with "0" mounted
        # over it in a private mount namespace), the account could have
        # linked any file of root's: one with a single link stays root's.
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed")
        flag = os.path.join(self.root_dir, "protected_hardlinks")
        e2e.write_file(flag, "0\n", 0o644)
        launcher = os.path.join(self.prefix, "bin", "launcher")
        script = ('mount --bind "$1" /proc/sys/fs/protected_hardlinks || exit 99\n'
                  'shift; exec "$@"')
        cases = [  # mode of root's file, the refusal
            (0o600, "open %s: permission denied" % self.pid_file),
            (0o666, "it belongs to root, but %s governs its directory" % ACCOUNT),
        ]
        for mode, why in cases:
            with self.subTest(mode=oct(mode)):
                os.remove(self.pid_file)
                e2e.write_file(self.pid_file, "", mode)
                result = e2e.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                  "sh", flag, launcher, "status"],
                                 cwd=self.prefix, env=e2e.test_env())
                if result.returncode == 99:
                    self.skipTest("cannot mount over protected_hardlinks: " + result.stderr)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", "ERROR: failed to open the pid file '%s': %s\n"
                                  % (self.pid_file, why)))
                self.assertEqual(os.stat(self.pid_file).st_uid, 0)
        # Where they are protected, the same file is handed over.
        status = self.as_root("status")
        self.assertEqual((status.returncode, status.stdout), (3, "INFO: Not running\n"))
        self.assertEqual(os.stat(self.pid_file).st_uid, self.account.pw_uid)

    def test_a_link_up_out_of_the_accounts_directory_is_an_unsafe_path(self):
        # T: root's, mode 1777; T/app the account's, with its link up -> ..
        # back into T. Going up enters T as much as going down would.
        sticky = os.path.join(os.path.dirname(self.prefix), "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        app = os.path.join(sticky, "app")
        os.mkdir(app, 0o755)
        os.chown(app, self.account.pw_uid, self.account.pw_gid)
        up = os.path.join(app, "up")
        self.account_link("..", up)
        pid_file = os.path.join(up, "launcher.pid")
        status = self.as_root("--pid-file", pid_file, "status")
        self.assertEqual((status.returncode, status.stdout, status.stderr),
                         (1, "", "ERROR: failed to open the pid file '%s': unsafe path '%s': "
                          "%s's '%s' leads into root's\n" % (pid_file, pid_file, ACCOUNT, up)))
        self.assertEqual(os.listdir(sticky), ["app"])
        self.assertEqual(sorted(os.listdir(app)), ["up"])

    def test_a_lock_the_account_holds_hangs_no_root_command(self):
        # The account holds the pid file's lock for good; root's commands
        # give up after 10 s and name the holder.
        if not shutil.which("flock"):
            self.skipTest("flock is not installed")
        holder = e2e.spawn(switch_user_command(self.account.pw_uid, self.account.pw_gid)
                           + ["flock", "-x", self.pid_file, "sleep", "100000"],
                           start_new_session=True)

        def end_holder():
            with contextlib.suppress(ProcessLookupError):
                os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
        self.addCleanup(end_holder)
        e2e.wait_until(lambda: holder.pid in e2e.lock_holders(self.pid_file), timeout=10,
                       what="the account's flock to hold the lock")
        launcher = os.path.join(self.prefix, "bin", "launcher")
        commands = ("status", "stop", "kill")
        procs = [subprocess.Popen([launcher, command], cwd=self.prefix, env=e2e.test_env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
                 for command in commands]
        for command, proc in zip(commands, procs):
            with self.subTest(command):
                try:
                    out, err = proc.communicate(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.communicate()
                    self.fail("root's %s still waits after 15 s" % command)
                self.assertEqual((proc.returncode, out, err),
                                 (1, "", "ERROR: failed to acquire read lock on the pid file "
                                  "'%s': it is held by pid %d (waited 10 s)\n"
                                  % (self.pid_file, holder.pid)))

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
