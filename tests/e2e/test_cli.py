"""The launcher's edge through the built binary: usage text, parser errors,
exit statuses, colour, console lines and installation discovery."""

import os
import pty
import shutil
import subprocess
import tempfile
import unittest

from e2e_support import Installation, launcher_bin, launcher_version, write

OPTION_LIST = (
    b"  -D value\n    \tSet a Java system property. Can be used multiple times\n"
    b"  -J value\n    \tSets a JVM option. Can be used multiple times\n"
    b"  -config string\n    \tDefaults to ETC_DIR/config.properties\n"
    b"  -data-dir string\n    \tDefaults to INSTALL_PATH\n"
    b"  -etc-dir string\n    \tDefaults to INSTALL_PATH/etc\n"
    b"  -help\n    \tDisplays help\n"
    b"  -jvm-config string\n    \tDefaults to ETC_DIR/jvm.config\n"
    b"  -jvm-dir string\n    \tJVM installation directory\n"
    b"  -launcher-config string\n    \tDefaults to INSTALL_PATH/bin/launcher.properties\n"
    b"  -launcher-log-file string\n"
    b"    \tDefaults to DATA_DIR/var/log/launcher.log (only in daemon mode)\n"
    b"  -log-levels-file string\n    \tDefaults to ETC_DIR/log.properties\n"
    b"  -node-config string\n    \tDefaults to ETC_DIR/node.properties\n"
    b"  -pid-file string\n    \tDefaults to DATA_DIR/var/run/launcher.pid\n"
    b"  -secrets-config string\n    \tDefaults to ETC_DIR/secrets.toml\n"
    b"  -server-log-file string\n"
    b"    \tDefaults to DATA_DIR/var/log/server.log (only in daemon mode)\n"
    b"  -v\tVerbose output\n"
    b"  -verbose\n    \tVerbose output\n")


def header(program):
    return (b"Corvane launcher version: " + launcher_version().encode() + b"\n"
            b"Usage: " + program.encode() + b" [options] command\n"
            b"Commands available: run, start, stop, restart, status, kill, help\n"
            b"Configuration options:\n")


def run_on_pty(argv, env, executable, stderr=None):
    """Runs argv with standard output on a pseudo-terminal; returns
    (status, bytes written to the terminal)."""
    master, slave = pty.openpty()
    try:
        # A terminal would turn LF into CR LF; keep the bytes as written.
        import termios
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        proc = subprocess.Popen(argv, executable=executable, env=env,
                                stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=stderr if stderr is not None else slave)
        os.close(slave)
        slave = -1
        out = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        return proc.wait(timeout=30), out
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)


class UsageTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation.with_fake_java()
        self.addCleanup(self.inst.cleanup)

    def test_usage_bytes_and_statuses(self):
        cases = [
            ([], 1, b""),
            (["-h"], 0, b""),
            (["run", "-h"], 0, b""),
            (["--help"], 0, b""),
            (["--nope"], 2, b"flag provided but not defined: -nope\n"),
            (["---x"], 2, b"bad flag syntax: ---x\n"),
            (["status", "--pid-file"], 2, b"flag needs an argument: -pid-file\n"),
            (["--verbose=yes"], 2,
             b'invalid boolean value "yes" for -verbose: parse error\n'),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = self.inst.run(*args, text=False)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stdout, header(self.inst.bin))
                self.assertEqual(r.stderr, message + OPTION_LIST)

    def test_program_name_is_argv0_as_invoked_and_never_a_format(self):
        r = self.inst.run("-h", argv0="./100%s-launcher", text=False)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage: ./100%s-launcher [options] command\n", r.stdout)

    def test_unknown_command_is_an_error_line(self):
        cases = [
            (["--verbose"], b"ERROR: unknown command: \n"),
            (["--verbose", "foo", "bar"], b"ERROR: unknown command: foo bar\n"),
            (["-", "run"], b"ERROR: unknown command: - run\n"),
            (["run "], b"ERROR: unknown command: run \n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = self.inst.run(*args, text=False)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr, line)

    def test_colour_follows_standard_output(self):
        argv = [self.inst.bin, "bogus"]
        # Standard output on a terminal: error lines are coloured even when
        # standard error goes to a file.
        with tempfile.TemporaryFile() as err:
            status, _ = run_on_pty(argv, self.inst.env(), self.inst.bin, stderr=err)
            err.seek(0)
            self.assertEqual(status, 1)
            self.assertEqual(err.read(),
                             b"\x1b[31mERROR\x1b[0m: \x1b[33munknown command: bogus\x1b[0m\n")
        for env in ({"NO_COLOR": "1"}, {"TERM": "dumb"}):
            with self.subTest(env=env):
                _, out = run_on_pty(argv, self.inst.env(**env), self.inst.bin)
                self.assertEqual(out, b"ERROR: unknown command: bogus\n")
        for env in ({"NO_COLOR": ""}, {"TERM": "DUMB"}):
            with self.subTest(env=env):
                _, out = run_on_pty(argv, self.inst.env(**env), self.inst.bin)
                self.assertIn(b"\x1b[31mERROR", out)
        # Redirected standard output, terminal on standard error: plain.
        r = self.inst.run("bogus", text=False)
        self.assertEqual(r.stderr, b"ERROR: unknown command: bogus\n")

    def test_coloured_usage_header_on_a_terminal(self):
        with tempfile.TemporaryFile() as err:
            status, out = run_on_pty([self.inst.bin, "-h"], self.inst.env(), self.inst.bin,
                                     stderr=err)
            err.seek(0)
            self.assertEqual(status, 0)
            self.assertEqual(err.read(), OPTION_LIST)  # never coloured
        self.assertIn(b"\x1b[32mUsage: \x1b[33m" + self.inst.bin.encode() +
                      b"\x1b[0m [options] command\n\x1b[0m", out)
        self.assertTrue(out.endswith(b"\x1b[32mConfiguration options:\n\x1b[0m"))

    def test_unwritable_console(self):
        # An error line that cannot be written: raw message attempt, status 3.
        with open("/dev/full", "wb") as full:
            r = self.inst.run("bogus", stderr=full, text=False)
        self.assertEqual(r.returncode, 3)
        # An information line that cannot be written becomes an error line.
        with open("/dev/full", "wb") as full:
            r = self.inst.run("stop", stdout=full, text=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr,
                         b"ERROR: write /dev/stdout: no space left on device\n")

    def test_broken_pipes_are_write_failures(self):
        # A reader that has gone away is a failed write, reported with the
        # launcher's own statuses rather than death by SIGPIPE.
        for stream, args, status, want in (
                ("stdout", ["stop"], 1, b"ERROR: write /dev/stdout: broken pipe\n"),
                ("stderr", ["bogus"], 3, None)):
            with self.subTest(stream=stream):
                read_end, write_end = os.pipe()
                os.close(read_end)
                r = self.inst.run(*args, text=False, **{stream: write_end})
                os.close(write_end)
                self.assertEqual(r.returncode, status)
                if want is not None:
                    self.assertEqual(r.stderr, want)

    def test_closed_standard_descriptors_are_replaced(self):
        # With descriptor 1 closed the INFO line goes to /dev/null and the
        # status is unaffected; with 2 closed the error status still shows.
        r = subprocess.run([self.inst.bin, "stop"], env=self.inst.env(),
                           stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           preexec_fn=lambda: os.close(1))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")
        r = subprocess.run([self.inst.bin, "bogus"], env=self.inst.env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           preexec_fn=lambda: (os.close(0), os.close(2)))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")


class DiscoveryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="launcher-e2e-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def place(self, relative):
        path = os.path.join(self.tmp, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy2(launcher_bin(), path)
        return path

    def run_bin(self, path, *args):
        return subprocess.run([path] + list(args), env={"PATH": "/usr/bin:/bin"},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)

    def test_wrong_name(self):
        path = self.place("app/bin/linux-amd64/Launcher")
        write(os.path.join(self.tmp, "app/bin/launcher"), "")
        for args in ([], ["--help"], ["status"]):
            r = self.run_bin(path, *args)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, b"ERROR: expected executable to be named "
                             b"'launcher' not 'Launcher'\n")

    def test_no_marker_anywhere(self):
        path = self.place("app/bin/linux-amd64/launcher")
        # A directory named launcher is not the marker.
        os.makedirs(os.path.join(self.tmp, "app/bin/launcher"))
        for args in ([], ["--help"], ["status"]):
            r = self.run_bin(path, *args)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, b"ERROR: could not detect installation directory\n")
            self.assertEqual(r.stdout, b"")

    def test_marker_found_higher_up(self):
        # Marker two levels up: the installation is the parent of its directory.
        path = self.place("app/bin/x/linux-amd64/launcher")
        write(os.path.join(self.tmp, "app/bin/launcher"), "")
        r = self.run_bin(path, "--help")
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
