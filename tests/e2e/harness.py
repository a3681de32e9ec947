"""Throw-away installation trees for end-to-end tests of the built launcher.

An Installation is a temporary directory laid out as an operator would
install the launcher: ROOT/bin/linux-amd64/launcher (a copy of the built
binary), the marker entry ROOT/bin/launcher, bin/launcher.properties, etc/
with the configuration files, lib/, and optionally a fake JDK whose bin/java
is tests/fixtures/fake_java.

The generic pieces (environment building, file writing, polling, process
liveness, the subreaper flag) come from e2e_support; the names this module
has always offered (`write`, `wait_for`, `alive`, ...) stay as they were.
"""

import contextlib
import fcntl
import os
import shutil
import subprocess
import tempfile
import unittest

import e2e_support

BIN = os.environ.get("LAUNCHER_BIN", "")
SOURCE_DIR = e2e_support.SOURCE_DIR
VERSION = os.environ.get("LAUNCHER_VERSION", "316")
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")
FAKE_JAVA = os.path.join(FIXTURES, "fake_java")

# The environment every run starts from: nothing from the caller that could
# change the launcher's decisions (JAVA_HOME, NO_COLOR, TERM).
BASE_ENV = {
    "PATH": "/usr/local/bin:/usr/bin:/bin",
    "LANG": "C",
}


# Writes a file (text or bytes), creating its directories.
write = e2e_support.write_file

# True while `pid` exists and is not a zombie.
alive = e2e_support.pid_alive


def gone(pid, timeout=10.0):
    """True once `pid` has ended (bounded wait). stop and kill return when
    the kernel reports the exit, a moment before /proc shows the zombie."""
    return wait_for(lambda: not alive(pid), timeout)


def wait_for(predicate, timeout=20.0, interval=0.02):
    """Polls `predicate` until it returns a true value or `timeout` passes;
    returns its last value (no exception on timeout)."""
    return e2e_support.poll(predicate, timeout, interval)


class Installation:
    """A temporary installation; call cleanup() (or use as a context)."""

    def __init__(self, etc=True, launcher_properties="main-class=Main\n",
                 jvm_config="-Xmx64m\n", config=True, node=None, log_levels=False,
                 fake_jdk=True):
        self.tmp = tempfile.mkdtemp(prefix="launcher-e2e-")
        self.root = os.path.join(os.path.realpath(self.tmp), "app")
        self.bin = os.path.join(self.root, "bin", "linux-amd64", "launcher")
        os.makedirs(os.path.dirname(self.bin))
        shutil.copy2(BIN, self.bin)
        write(os.path.join(self.root, "bin", "launcher"), "#!/bin/sh\n", 0o755)
        if launcher_properties is not None:
            write(os.path.join(self.root, "bin", "launcher.properties"),
                  launcher_properties)
        os.makedirs(os.path.join(self.root, "lib"))
        if etc:
            os.makedirs(self.path("etc"))
            if jvm_config is not None:
                write(self.path("etc", "jvm.config"), jvm_config)
            if config:
                write(self.path("etc", "config.properties"), "port=0\n")
            if node is not None:
                write(self.path("etc", "node.properties"), node)
            if log_levels:
                write(self.path("etc", "log.properties"), "root=INFO\n")
        self.jdk = None
        if fake_jdk:
            self.jdk = os.path.join(os.path.realpath(self.tmp), "jdk")
            os.makedirs(os.path.join(self.jdk, "bin"))
            shutil.copy2(FAKE_JAVA, os.path.join(self.jdk, "bin", "java"))
        self.pids = []
        self._records = 0

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def env(self, **extra):
        """BASE_ENV with JAVA_HOME at the fake JDK, then `extra` (None
        removes a variable)."""
        base = dict(BASE_ENV)
        if self.jdk:
            base["JAVA_HOME"] = self.jdk
        return e2e_support.build_env(base, **extra)

    def run(self, *args, env=None, cwd=None, argv0=None, stdin=subprocess.DEVNULL,
            timeout=60, **kwargs):
        """Runs the installed launcher; returns the CompletedProcess (bytes)."""
        argv = [argv0 or self.bin] + list(args)
        return subprocess.run(argv, executable=self.bin, env=env or self.env(),
                              cwd=cwd or self.tmp, stdin=stdin,
                              stdout=kwargs.pop("stdout", subprocess.PIPE),
                              stderr=kwargs.pop("stderr", subprocess.PIPE),
                              timeout=timeout, **kwargs)

    def outcome(self, *args, **kwargs):
        """run(), as (exit status, standard output, standard error) texts."""
        r = self.run(*args, **kwargs)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def record_env(self, **extra):
        """A new empty directory for the fake java's record, and env() with
        FAKE_JAVA_RECORD naming it (and `extra`)."""
        self._records += 1
        record = os.path.join(self.tmp, "record%d" % self._records)
        os.makedirs(record)
        return record, self.env(FAKE_JAVA_RECORD=record, **extra)

    def pid_file(self):
        return self.path("var", "run", "launcher.pid")

    def read_pid(self):
        try:
            with open(self.pid_file()) as f:
                text = f.read().strip()
            return int(text) if text else None
        except (OSError, ValueError):
            return None

    def owns(self, pid):
        """True when process `pid` runs something from this installation."""
        return self.tmp in e2e_support._cmdline(pid)

    def cleanup(self):
        pid = self.read_pid()
        for p in self.pids + ([pid] if pid else []):
            if self.owns(p):
                try:
                    os.kill(p, 9)
                except OSError:
                    pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


def become_subreaper():
    """Makes this test process the reaper of orphaned descendants, so that a
    daemon whose launcher parent has exited is reaped here at once instead
    of lingering as a zombie of pid 1 (which answers signal 0).

    Unlike e2e_support.enable_subreaper, nothing is reaped automatically:
    pair it with a Reaper for the pids that should be."""
    err = e2e_support.set_child_subreaper()
    if err:
        raise OSError(err, "prctl(PR_SET_CHILD_SUBREAPER)")


class Reaper:
    """Reaps the given pids (and only those) as soon as they end, in a
    background thread, so other waits of this process are undisturbed.

    Not e2e_support's subreaper on purpose: that one reaps every zombie
    child it did not start itself, which would steal the exit status from
    the subprocess.Popen objects the tests here create directly."""

    def __init__(self):
        import threading
        self._pids = set()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def add(self, pid):
        with self._lock:
            self._pids.add(pid)

    def _loop(self):
        while not self._stop.is_set():
            with self._lock:
                pids = list(self._pids)
            for pid in pids:
                try:
                    done, _ = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    done = pid  # not ours (yet) or already reaped
                    if os.path.exists("/proc/%d" % pid):
                        continue
                if done:
                    with self._lock:
                        self._pids.discard(pid)
            self._stop.wait(0.01)

    def close(self):
        self._stop.set()
        self._thread.join()


def lock_waiters(path):
    """How many flock(2) requests wait for the lock on `path`."""
    ino = os.stat(path).st_ino
    count = 0
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if "->" in fields and fields[fields.index("->") + 5].endswith(":%d" % ino):
                count += 1
    return count


@contextlib.contextmanager
def gate(path, exclusive=True):
    """Holds a flock on `path` until the block ends; yields a function that
    waits until `n` launchers queue behind it."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)

        def wait_for_waiters(n):
            if not wait_for(lambda: lock_waiters(path) >= n, timeout=30):
                raise AssertionError("only %d of %d launchers queued on the lock"
                                     % (lock_waiters(path), n))
        yield wait_for_waiters
    finally:
        os.close(fd)


class RecordingTestCase(unittest.TestCase):
    """A test with a fresh Installation of its own (removed afterwards), its
    pid file's path in `pid_file`, and `record`, an empty directory for the
    fake java's record (FAKE_JAVA_RECORD)."""

    def setUp(self):
        self.inst = Installation(node="node.environment=test\n")
        self.addCleanup(self.inst.cleanup)
        self.pid_file = self.inst.pid_file()
        self.record = os.path.join(self.inst.tmp, "record")
        os.makedirs(self.record)


# --- a module that starts daemons ----------------------------------------------

_module_reaper = None


def setUpModule():
    """Module fixture (import it into a test module) for tests that start
    daemons: this process becomes their subreaper, and `reap` hands it the
    pids to reap as soon as they end."""
    global _module_reaper
    become_subreaper()
    _module_reaper = Reaper()


def tearDownModule():
    _module_reaper.close()


def reap(pid):
    """Reaps `pid`, a daemon re-parented to this process, once it ends."""
    _module_reaper.add(pid)


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def sanitizer_build():
    """True when the launcher under test is a sanitizer build."""
    try:
        with open(os.path.join(os.path.dirname(BIN), "CMakeCache.txt"), encoding="utf-8") as f:
            return any(line.startswith("LAUNCHER_SANITIZE:") and line.rstrip("\n").split("=", 1)[1]
                       for line in f)
    except OSError:
        return False


def tracer(name):
    """The path of `name` (gdb, strace) to run the launcher under, or None
    when it is missing or the launcher is a sanitizer build, whose leak
    checker refuses to run under ptrace."""
    return None if sanitizer_build() else shutil.which(name)


def signal_masks(status_text):
    """The ignored and blocked signal sets in /proc/PID/status text."""
    masks = {}
    for line in status_text.splitlines():
        key, _, value = line.partition(":")
        if key in ("SigIgn", "SigBlk"):
            masks[key] = int(value, 16)
    return masks


def proc_state(pid):
    """The state letter of a process in /proc (Z for a zombie), or None
    when it is gone."""
    stat = e2e_support._proc_stat(pid)
    return stat and stat[0]
