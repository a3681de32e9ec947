"""What root reads must be root's alone: with a configuration file, or a
directory or link on the way to it, that a service account may write,
every root command fails before it reads the file; no Java runs, not even
the version probe, and nothing is created where the account pointed.

Runs as root only (it creates the account with useradd); the account is
removed afterwards.
"""

import os
import shutil
import stat

import e2e_support as e2e
from test_service_account import ACCOUNT, AccountTestCase

WORDS = ("status", "start", "stop", "restart", "kill", "run")


class RootReadsOnlyRootsConfigurationTest(AccountTestCase):

    def setUp(self):
        super().setUp()
        self.install()
        tmp = os.path.dirname(self.prefix)
        self.etc = os.path.join(self.prefix, "etc")
        shutil.copytree(self.etc, os.path.join(tmp, "etc.orig"), symlinks=True)
        # Root's own directory, where the account would have root write.
        self.roots = os.path.join(tmp, "root-dir")
        os.mkdir(self.roots, 0o700)
        # The account's home, for what it would have root run or read.
        self.home = os.path.join(tmp, "home")
        os.mkdir(self.home, 0o755)
        os.chown(self.home, self.account.pw_uid, self.account.pw_gid)
        # A JDK whose java leaves a mark whenever it runs, the version probe
        # included.
        self.jdk = os.path.join(tmp, "jdk")
        self.ran = os.path.join(tmp, "java-ran")
        real = e2e.java_tool("java")
        e2e.write_file(os.path.join(self.jdk, "bin", "java"),
                       "#!/bin/sh\necho \"$@\" >>'%s'\nexec '%s' \"$@\"\n" % (self.ran, real), 0o755)

    def restore(self):
        shutil.rmtree(self.etc)
        shutil.copytree(os.path.join(os.path.dirname(self.prefix), "etc.orig"), self.etc,
                        symlinks=True)
        os.chmod(os.path.join(self.prefix, "bin", "launcher.properties"), 0o644)
        with open(os.path.join(self.prefix, "bin", "launcher.properties"), "rb") as f:
            self.assertIn(b"main-class", f.read())

    def give(self, *paths):
        for path in paths:
            os.lchown(path, self.account.pw_uid, self.account.pw_gid)

    def give_etc(self):
        self.give(self.etc, *[os.path.join(self.etc, name) for name in os.listdir(self.etc)])

    def append(self, relative, line):
        with open(os.path.join(self.etc, relative), "a") as f:
            f.write(line + "\n")

    def launcher(self, word, *options):
        return self.as_root(word, "--jvm-dir", self.jdk, *options)

    def test_configuration_the_account_may_write_is_refused(self):
        etc = self.etc
        node = os.path.join(etc, "node.properties")
        jvm = os.path.join(etc, "jvm.config")
        launcher_properties = os.path.join(self.prefix, "bin", "launcher.properties")

        def accounts_etc_moves_the_data_dir():
            self.append("node.properties", "node.data-dir=%s" % os.path.join(self.roots, "target"))
            self.give_etc()

        def accounts_etc_adds_an_agent():
            os.remove(node)
            self.append("jvm.config", "-javaagent:%s" % os.path.join(self.home, "agent.jar"))
            self.give_etc()

        def accounts_link_to_shadow():
            os.remove(jvm)
            os.symlink("/etc/shadow", jvm)
            self.give(jvm)

        def etc_writable_by_the_accounts_group():
            os.chown(etc, 0, self.account.pw_gid)
            os.chmod(etc, 0o775)

        def accounts_node_properties():
            self.append("node.properties", "node.data-dir=%s" % os.path.join(self.roots, "target"))
            self.give(node)

        def launcher_properties_others_may_write():
            os.chmod(launcher_properties, 0o646)

        def jvm_config_in_the_accounts_home():
            e2e.write_file(os.path.join(self.home, "jvm.config"), "-Xmx64m\n", 0o644)

        belongs = "unsafe configuration '%s': '%s' belongs to " + ACCOUNT
        writable = "unsafe configuration '%s': '%s' may be written by its group or others"
        cases = [  # preparation, options, words, message
            (accounts_etc_moves_the_data_dir, [], WORDS,
             "could not read node config file: " + belongs % (node, etc)),
            (accounts_etc_adds_an_agent, [], WORDS,
             "JVM config file is missing: " + belongs % (jvm, etc)),
            (accounts_link_to_shadow, [], ("start", "status"),
             "JVM config file is missing: " + belongs % (jvm, jvm)),
            (etc_writable_by_the_accounts_group, [], ("status", "start"),
             "could not read node config file: " + writable % (node, etc)),
            (accounts_node_properties, [], ("status", "start"),
             "could not read node config file: " + belongs % (node, node)),
            (launcher_properties_others_may_write, [], ("status",),
             "could not read launcher config file: "
             + writable % (launcher_properties, launcher_properties)),
            (jvm_config_in_the_accounts_home,
             ["--jvm-config", os.path.join(self.home, "jvm.config")], ("status", "start"),
             "JVM config file is missing: "
             + belongs % (os.path.join(self.home, "jvm.config"), self.home)),
        ]
        with open("/etc/shadow") as f:
            shadow = f.readline().strip()
        for prepare, options, words, message in cases:
            self.restore()
            prepare()
            for word in words:
                with self.subTest(prepare.__name__, command=word):
                    result = self.launcher(word, *options)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (1, "", "ERROR: %s\n" % message))
                    self.assertFalse(os.path.exists(self.ran), "java ran: " + e2e.read_text(self.ran))
                    self.assertEqual(os.listdir(self.roots), [])
                    if shadow:
                        self.assertNotIn(shadow, result.stderr)

    def test_main_args_the_account_may_write_stops_only_the_start(self):
        # Root's own pid file, logs and data directory, so that only
        # main.args stands in the way.
        own = ["--data-dir", os.path.join(self.roots, "data"),
               "--pid-file", os.path.join(self.roots, "launcher.pid"),
               "--launcher-log-file", os.path.join(self.roots, "launcher.log"),
               "--server-log-file", os.path.join(self.roots, "server.log")]
        os.mkdir(os.path.join(self.roots, "data"), 0o755)
        main_args = os.path.join(self.etc, "main.args")
        self.give(main_args)
        start = self.launcher("start", *own)
        self.assertEqual((start.returncode, start.stdout, start.stderr.splitlines()[-1:]),
                         (1, "", ["ERROR: main args file cannot be read: unsafe configuration "
                                  "'%s': '%s' belongs to %s" % (main_args, main_args, ACCOUNT)]))
        self.assertFalse(os.path.exists(self.ran), "java ran: " + e2e.read_text(self.ran))
        status = self.launcher("status", *own)
        self.assertEqual((status.returncode, status.stdout), (3, "INFO: Not running\n"),
                         status.stderr)

    def test_roots_own_group_may_write_etc(self):
        # Group 0 is root's; without an ACL such an etc/ is root's alone.
        os.chown(self.etc, 0, 0)
        os.chmod(self.etc, 0o775)
        status = self.launcher("status")
        self.assertEqual((status.returncode, status.stdout, status.stderr),
                         (3, "INFO: Not running\n", ""))
        self.assertEqual(stat.S_IMODE(os.stat(self.etc).st_mode), 0o775)
