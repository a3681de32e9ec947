"""Hostile input through the built binary, one table of cases: configuration
files with invalid UTF-8, a 10 MiB line or 100,000 lines; pid files with
thousands of digits, binary garbage, negative and huge values; 10,000
arguments; environment entries without "=" or with an empty name; and
installation and data paths with blanks, line feeds and non-ASCII bytes.

For every case: nothing crashes (each exit status is one the launcher
defines), every failure is exactly one ERROR line, no configuration file is
written, and `status`, `stop` and `kill` still work beside the bad input.
"""

import hashlib
import os
import re
import subprocess
import sys
import unittest

from e2e_support import Installation, reap, setUpModule, wait_for, write

MIB = 1 << 20

# Every exit status the launcher defines.
STATUSES = (0, 1, 2, 3)


# Runs a program with an environment given entry by entry, so that entries
# without "=" reach it: argv is ENTRY... -- PROGRAM ARG...
EXEC_WITH_RAW_ENVIRONMENT = r'''
import ctypes, os, sys
args = [os.fsencode(a) for a in sys.argv[1:]]
n = args.index(b"--")
env, argv = args[:n], args[n + 1:]
def array(items):
    return (ctypes.c_char_p * (len(items) + 1))(*items, None)
libc = ctypes.CDLL(None, use_errno=True)
libc.execve(argv[0], array(argv), array(env))
sys.exit("execve: " + os.strerror(ctypes.get_errno()))
'''

# Bytes that are not UTF-8: a lone continuation byte, a truncated sequence,
# an overlong encoding, an encoded surrogate, bytes that never occur.
INVALID_UTF8 = b"\x80_\xc3(_\xc0\xaf_\xed\xa0\x80_\xfe\xff_\xf8\x88\x80\x80\x80"

# Every byte but NUL and the line terminators, in a scrambled order.
GARBAGE = bytes((i * 167) % 256 for i in range(256) if (i * 167) % 256 not in (0, 10, 13))

# Path components with a blank, a line feed, a tab, UTF-8 and invalid UTF-8.
ODD_NAME = os.fsdecode(b"app dir\nwith\ttab \xc3\xa9\xe2\x80\x83 \xff\xfe")


def java_runs(argv_check=None):
    """The expectation that Java is executed, its argv passing `argv_check`."""
    return ("java", argv_check)


def fails_with(fragment):
    """The expectation that Java is not reached: one ERROR line holding
    `fragment`."""
    return ("error", fragment)


def argv_contains(*wanted):
    def check(test, argv):
        for arg in wanted:
            test.assertIn(arg, argv)
    return check


def argv_has(count, prefix):
    def check(test, argv):
        test.assertEqual(sum(1 for a in argv if a.startswith(prefix)), count)
    return check


# (name, file below the root, content, what `run` and `start` come to)
CONFIG_CASES = [
    ("launcher.properties with invalid UTF-8", "bin/launcher.properties",
     b"main-class=Main\nnote" + INVALID_UTF8 + b"=" + INVALID_UTF8 + b"\n# " + INVALID_UTF8,
     java_runs()),
    ("node.properties with invalid UTF-8", "etc/node.properties",
     b"k" + INVALID_UTF8 + b"=v" + INVALID_UTF8 + b"\n",
     java_runs(argv_contains(b"-Dk" + INVALID_UTF8 + b"=v" + INVALID_UTF8))),
    ("jvm.config with invalid UTF-8", "etc/jvm.config",
     b"-Dbad=" + INVALID_UTF8 + b"\n" + GARBAGE + b"\n",
     java_runs(argv_contains(b"-Dbad=" + INVALID_UTF8, GARBAGE))),
    ("launcher.properties with a 10 MiB line", "bin/launcher.properties",
     b"main-class=Main\nfiller=" + b"x" * (10 * MIB) + b"\n", java_runs()),
    # One 10 MiB argument is more than the kernel takes.
    ("node.properties with a 10 MiB line", "etc/node.properties",
     b"big=" + b"x" * (10 * MIB) + b"\n", fails_with("argument list too long")),
    ("jvm.config with a 10 MiB line", "etc/jvm.config",
     b"-Dbig=" + b"x" * (10 * MIB), fails_with("argument list too long")),
    ("launcher.properties with 100,000 lines", "bin/launcher.properties",
     b"".join(b"key%d = value %d\\\n  continued\n" % (i, i) for i in range(50000))
     + b"main-class=Main\n", java_runs()),
    # The same key 100,000 times: the last one wins.
    ("node.properties with 100,000 lines", "etc/node.properties",
     b"".join(b"same=%d\n" % i for i in range(100000)),
     java_runs(argv_contains(b"-Dsame=99999"))),
    ("jvm.config with 100,000 lines", "etc/jvm.config",
     b"".join(b"# comment %d\n-Xss%dk\r\n" % (i, 1024 + i) for i in range(50000)),
     java_runs(argv_has(50000, b"-Xss"))),
]

# (name, content of the pid file)
PID_FILE_CASES = [
    ("5,000 digits", b"7" * 5000 + b"\n"),
    ("binary garbage", GARBAGE),
    ("negative", b"-4242\n"),
    ("zero", b"0\n"),
    ("one beyond the largest pid", b"2147483648\n"),
    ("beyond 64 bits", b"99999999999999999999999999\n"),
]


class BadInputTest(unittest.TestCase):
    def installation(self, **kwargs):
        inst = Installation.with_fake_java(**kwargs)
        self.addCleanup(inst.cleanup)
        return inst

    def launcher(self, inst, *args, env=None, cwd=None):
        """Runs the launcher; checks that it neither crashed nor said more
        than one ERROR line. Returns (status, stdout, stderr) as bytes."""
        r = inst.run(*args, env=env, cwd=cwd, text=False)
        self.check_outcome(r.returncode, r.stdout, r.stderr)
        return r.returncode, r.stdout, r.stderr

    def check_outcome(self, status, out, err):
        self.assertIn(status, STATUSES, "crashed or killed: %r" % err[-2000:])
        if status == 2:
            return  # the option parser's message and the usage text
        if err:
            # Messages are printed verbatim, so a path with a line feed in it
            # spreads over two lines of the terminal; nothing else may.
            self.assertRegex(err.replace(os.fsencode(ODD_NAME), b"ODD"),
                             rb"\AERROR: [^\n]+\n\Z")
            self.assertNotEqual(status, 0)

    def snapshot(self, inst):
        """Size, modification time and digest of every configuration file."""
        files = {}
        for top in ("etc", "bin"):
            for dirpath, _, names in os.walk(inst.path(top)):
                for name in names:
                    path = os.path.join(dirpath, name)
                    if path == inst.bin:
                        continue
                    st = os.stat(path)
                    with open(path, "rb") as f:
                        files[path] = (st.st_size, st.st_mtime_ns,
                                       hashlib.sha256(f.read()).hexdigest())
        return files

    def record_env(self, inst, **extra):
        record = os.path.join(inst.tmp, "record%d" % len(os.listdir(inst.tmp)))
        os.makedirs(record)
        return record, inst.env(FAKE_JAVA_RECORD=record, **extra)

    def read_argv(self, record):
        with open(os.path.join(record, "argv"), "rb") as f:
            return f.read().split(b"\n")[:-1]

    def start(self, inst, *args):
        """`start`; returns the daemon's pid once the fake java runs."""
        record, env = self.record_env(inst)
        status, out, err = self.launcher(inst, "start", *args, env=env)
        self.assertEqual((status, err), (0, b""), out)
        m = re.fullmatch(rb"INFO: started as (\d+)\n", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        reap(pid)
        inst.pids.append(pid)
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(record, "pid"))),
                        "the daemon never became java")
        return pid

    def assert_commands_work(self, inst, *args):
        """status, stop and kill with nothing running, then with a server."""
        self.assertEqual(self.launcher(inst, "status", *args), (3, b"INFO: Not running\n", b""))
        self.assertEqual(self.launcher(inst, "stop", *args), (0, b"INFO: Not running\n", b""))
        self.assertEqual(self.launcher(inst, "kill", *args), (1, b"", b"ERROR: Not running\n"))
        pid = self.start(inst, *args)
        self.assertEqual(self.launcher(inst, "status", *args),
                         (0, b"INFO: Running as %d\n" % pid, b""))
        self.assertEqual(self.launcher(inst, "kill", *args), (0, b"INFO: Killed %d\n" % pid, b""))
        pid = self.start(inst, *args)
        self.assertEqual(self.launcher(inst, "stop", *args), (0, b"INFO: Stopped %d\n" % pid, b""))
        self.assertEqual(self.launcher(inst, "status", *args), (3, b"INFO: Not running\n", b""))

    def test_configuration_files(self):
        for name, relative, content, (outcome, detail) in CONFIG_CASES:
            with self.subTest(name):
                inst = self.installation()
                write(inst.path(relative), content)
                before = self.snapshot(inst)

                record, env = self.record_env(inst, FAKE_JAVA_EXIT="0")
                status, out, err = self.launcher(inst, "run", env=env)
                if outcome == "java":
                    self.assertEqual((status, out, err), (0, b"fake java running\n", b""))
                    argv = self.read_argv(record)
                    self.assertEqual(argv[-1], b"Main")
                    if detail:
                        detail(self, argv)
                    self.assert_commands_work(inst)
                else:
                    self.assertEqual((status, out), (1, b""), err)
                    self.assertIn(detail.encode(), err)
                    # The daemon copy fails the same way: start reports it,
                    # and the copy's line is in the launcher log as well.
                    status, out, err = self.launcher(inst, "start")
                    self.assertEqual((status, out), (1, b""), err)
                    self.assertRegex(err, rb"\AERROR: [^\n]*argument list too long\n\Z")
                    log = inst.path("var", "log", "launcher.log")
                    with open(log, "rb") as f:
                        self.assertEqual(f.read(), err)
                    self.assertEqual(self.launcher(inst, "status"),
                                     (3, b"INFO: Not running\n", b""))
                    self.assertEqual(self.launcher(inst, "stop"),
                                     (0, b"INFO: Not running\n", b""))
                    self.assertEqual(self.launcher(inst, "kill"),
                                     (1, b"", b"ERROR: Not running\n"))
                self.assertEqual(self.snapshot(inst), before)

    def test_pid_files(self):
        for name, content in PID_FILE_CASES:
            with self.subTest(name):
                inst = self.installation()
                write(inst.pid_file, content)
                before = self.snapshot(inst)
                for args, want in ((["status"], (3, b"INFO: Not running\n", b"")),
                                   (["stop"], (0, b"INFO: Not running\n", b"")),
                                   (["kill"], (1, b"", b"ERROR: Not running\n"))):
                    self.assertEqual(self.launcher(inst, *args), want)
                    with open(inst.pid_file, "rb") as f:
                        self.assertEqual(f.read(), content, "the pid file was changed")
                # The next start overwrites the bad content.
                self.assert_commands_work(inst)
                self.assertEqual(os.path.getsize(inst.pid_file), 0)
                self.assertEqual(self.snapshot(inst), before)

    def test_ten_thousand_arguments(self):
        inst = self.installation()
        before = self.snapshot(inst)
        props = ["-Dk%d=v %d" % (i, i) for i in range(10000)]
        record, env = self.record_env(inst, FAKE_JAVA_EXIT="0")
        self.assertEqual(self.launcher(inst, "run", *props, env=env),
                         (0, b"fake java running\n", b""))
        argv = self.read_argv(record)
        for i in (0, 4999, 9999):
            self.assertIn(b"-Dk%d=v %d" % (i, i), argv)
        self.assertEqual(sum(1 for a in argv if re.fullmatch(rb"-Dk\d+=v \d+", a)), 10000)

        jvm_options = [arg for i in range(5000) for arg in ("-J", "-Xss%dk" % (1024 + i))]
        self.assertEqual(len(jvm_options), 10000)
        self.assertEqual(self.launcher(inst, "status", *jvm_options),
                         (3, b"INFO: Not running\n", b""))
        # 10,000 words that are no command: one ERROR line naming them all.
        words = ["word%d" % i for i in range(10000)]
        status, out, err = self.launcher(inst, *words)
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, b"ERROR: unknown command: " + " ".join(words).encode() + b"\n")
        # The same with a rejected option last: the parser's message and usage.
        status, out, err = self.launcher(inst, "status", *props, "--no-such-option")
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith(b"flag provided but not defined: -no-such-option\n"), err)
        self.assert_commands_work(inst, *props)
        self.assertEqual(self.snapshot(inst), before)

    def test_environment_entries_without_a_name(self):
        inst = self.installation()
        before = self.snapshot(inst)
        base = ["%s=%s" % item for item in sorted(inst.env().items())]
        odd = ["NO_EQUALS_SIGN", os.fsdecode(b"\xff\xfe"), "=first empty name", "=",
               "DOUBLE==equals", "SPACE IN NAME=x", os.fsdecode(b"UTF8_\xc3\xa9=\xff")]
        # What Java must get: NAME=value entries, the last one of each name.
        want = {}
        for entry in base + odd:
            name, eq, value = os.fsencode(entry).partition(b"=")
            if eq:
                want[name] = value
        want = sorted(name + b"=" + value for name, value in want.items())

        r = subprocess.run([sys.executable, "-c", EXEC_WITH_RAW_ENVIRONMENT] + base + odd
                           + ["--", inst.bin, "start"],
                           stdin=subprocess.DEVNULL, capture_output=True, cwd=inst.tmp,
                           timeout=60)
        self.check_outcome(r.returncode, r.stdout, r.stderr)
        self.assertEqual((r.returncode, r.stderr), (0, b""), r.stdout)
        pid = int(r.stdout.split()[-1])
        reap(pid)
        inst.pids.append(pid)
        # The daemon copy inherited the odd entries; Java, a shell script
        # here, shows what it was executed with in /proc/PID/environ.
        def java_environment():
            try:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    return f.read()
            except OSError:
                return None
        self.assertTrue(wait_for(lambda: self.is_java(pid)), "the daemon never became java")
        environ = wait_for(java_environment)
        self.assertIsNotNone(environ)
        self.assertEqual(sorted(e for e in environ.split(b"\0") if e), want)
        self.assertEqual(self.launcher(inst, "status"), (0, b"INFO: Running as %d\n" % pid, b""))
        self.assertEqual(self.launcher(inst, "stop"), (0, b"INFO: Stopped %d\n" % pid, b""))
        self.assertEqual(self.snapshot(inst), before)

    @staticmethod
    def is_java(pid):
        """True once process `pid` runs the fake java."""
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return b"/jdk/bin/java" in f.read()
        except OSError:
            return False

    def test_installation_and_data_paths(self):
        # The installation itself under an odd name.
        inst = self.installation()
        odd_root = os.path.join(inst.tmp, ODD_NAME)
        os.rename(inst.root, odd_root)
        inst.root = odd_root
        inst.bin = os.path.join(odd_root, "bin", "linux-amd64", "launcher")
        before = self.snapshot(inst)
        record, env = self.record_env(inst, FAKE_JAVA_EXIT="0")
        self.assertEqual(self.launcher(inst, "run", env=env), (0, b"fake java running\n", b""))
        # The recorded arguments are one a line, and the path holds one.
        argv = b"\n".join(self.read_argv(record))
        self.assertIn(b"-cp\n" + os.fsencode(os.path.join(odd_root, "lib", "*")) + b"\n", argv)
        with open(os.path.join(record, "cwd"), "rb") as f:
            self.assertEqual(f.read(), os.fsencode(odd_root) + b"\n")
        self.assert_commands_work(inst)
        self.assertEqual(self.snapshot(inst), before)

        # A data directory under an odd name, outside the installation.
        inst = self.installation()
        data = os.path.join(inst.tmp, "data " + ODD_NAME)
        before = self.snapshot(inst)
        self.assert_commands_work(inst, "--data-dir", data)
        self.assertTrue(os.path.isfile(os.path.join(data, "var", "run", "launcher.pid")))
        self.assertEqual(os.readlink(os.path.join(data, "etc")), inst.path("etc"))
        # A pid file that cannot be created there: one ERROR message, whose
        # only line feeds are those of the path it names.
        blocked = os.path.join(data, "blocked " + ODD_NAME)
        write(blocked, "a file where a directory is needed\n")
        status, out, err = self.launcher(inst, "status", "--data-dir", data,
                                         "--pid-file", os.path.join(blocked, "app.pid"))
        self.assertEqual((status, out), (1, b""))
        self.assertIn(os.fsencode(blocked), err)
        self.assertEqual(self.snapshot(inst), before)


if __name__ == "__main__":
    unittest.main()
