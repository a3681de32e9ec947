"""Configuration files that are not regular files: a FIFO (or a pipe given
by an option) at launcher.properties, node.properties, jvm.config or
main.args fails the commands that read it at once, instead of holding them
for good, through the built binary with the fake java."""

import os
import pwd
import shutil
import unittest

from e2e_support import Installation, pid_alive, run

# A FIFO that no one writes held an open of it, and so the command, for
# good: each command must be back well within this bound.
BOUND = 2

FILES = {
    "bin/launcher.properties": "could not read launcher config file: open %s: not a regular file",
    "etc/node.properties": "could not read node config file: open %s: not a regular file",
    "etc/jvm.config": "JVM config file is missing: open %s: not a regular file",
    "etc/main.args": "main args file cannot be read: open %s: not a regular file",
}

WORDS = ("run", "start", "stop", "restart", "kill", "status")

# The commands that start no Java keep working beside a bad main.args.
WITHOUT_JAVA = {
    "status": (3, "INFO: Not running\n", ""),
    "stop": (0, "INFO: Not running\n", ""),
    "kill": (1, "", "ERROR: Not running\n"),
}


class ConfigFileTypeTest(unittest.TestCase):

    def setUp(self):
        self.inst = Installation.with_fake_java(node="a=1\n")
        self.addCleanup(self.inst.cleanup)
        self.inst.write("etc/main.args", "start\n")

    def outcome(self, *args, **kwargs):
        return self.inst.outcome(*args, timeout=BOUND, **kwargs)

    def test_a_fifo_at_each_file(self):
        for relative, message in FILES.items():
            path = self.inst.path(*relative.split("/"))
            saved = path + ".saved"
            os.rename(path, saved)
            os.mkfifo(path, 0o644)
            try:
                for word in WORDS:
                    with self.subTest(file=relative, command=word):
                        want = (1, "", "ERROR: %s\n" % (message % path))
                        if relative == "etc/main.args" and word in WITHOUT_JAVA:
                            want = WITHOUT_JAVA[word]
                        self.assertEqual(self.outcome(word), want)
                        # Nothing runs.
                        pid = self.inst.read_pid()
                        self.assertFalse(pid and pid_alive(pid), pid)
            finally:
                os.remove(path)
                os.rename(saved, path)

    def test_a_directory_at_node_properties_is_no_node_file(self):
        # A directory there is skipped as before: no node file at all.
        path = self.inst.path("etc", "node.properties")
        os.remove(path)
        os.mkdir(path)
        self.assertEqual(self.outcome("status"), (3, "INFO: Not running\n", ""))

    def test_a_pipe_given_by_an_option(self):
        options = {
            "--launcher-config": FILES["bin/launcher.properties"],
            "--node-config": FILES["etc/node.properties"],
            "--jvm-config": FILES["etc/jvm.config"],
        }
        for option, message in options.items():
            with self.subTest(option):
                read_end, write_end = os.pipe()
                try:
                    path = "/dev/fd/%d" % read_end
                    self.assertEqual(self.outcome(option, path, "status", pass_fds=(read_end,)),
                                     (1, "", "ERROR: %s\n" % (message % path)))
                finally:
                    os.close(read_end)
                    os.close(write_end)

    def test_a_fifo_as_another_user(self):
        # The same without root's walk: a plain open that does not wait.
        if os.geteuid() != 0:
            self.skipTest("needs root (runs the launcher as nobody)")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed")
        nobody = pwd.getpwnam("nobody")
        os.chmod(self.inst.tmp, 0o755)
        for relative in ("bin/launcher.properties", "etc/node.properties", "etc/jvm.config"):
            with self.subTest(relative):
                path = self.inst.path(*relative.split("/"))
                os.rename(path, path + ".saved")
                os.mkfifo(path, 0o644)
                try:
                    r = run(["setpriv", "--reuid=%d" % nobody.pw_uid,
                             "--regid=%d" % nobody.pw_gid, "--clear-groups", "--",
                             self.inst.binary, "status"],
                            env=self.inst.env(), cwd="/", timeout=BOUND)
                    self.assertEqual((r.returncode, r.stdout, r.stderr),
                                     (1, "", "ERROR: %s\n" % (FILES[relative] % path)))
                finally:
                    os.remove(path)
                    os.rename(path + ".saved", path)


if __name__ == "__main__":
    unittest.main()
