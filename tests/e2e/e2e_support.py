"""Support for the end-to-end tests of the built launcher binary.

The environment, as CTest sets it: LAUNCHER_BIN (the built binary),
LAUNCHER_SOURCE_DIR (the source tree), LAUNCHER_VERSION.

Installations
- `Installation(root=None, wrapper=True, binary=None, fake_jdk=False)`: a
  throw-away installation tree around a copy of the built binary:
  ROOT/bin/linux-amd64/launcher beside the entry ROOT/bin/launcher (the
  wrapper script, or with wrapper=False a plain marker file), ROOT/etc/ and
  ROOT/lib/. With root=None it makes a temporary directory TMP of its own
  (`tmp`) and installs in TMP/app; fake_jdk=True adds TMP/jdk, whose
  bin/java is tests/fixtures/fake_java. Nothing is configured: call
  `configure` or `write`.
- `Installation.create(test, **options)`: a new one whose `cleanup` is
  registered as a clean-up of the test.
- `Installation.with_fake_java(etc=True, launcher_properties=..., jvm_config=...,
  config=True, node=None, log_levels=False)`: a new one for exact checks of
  what Java is given: the fake JDK, a minimal configuration, runs of the
  binary itself from TMP with a clean environment (`env`). Call `cleanup`.
- Paths: `root`, `tmp`, `binary` (also `bin`), `entry`, `bin_dir`, `jdk`,
  `pid_file`, `launcher_log`, `server_log`, `path(*parts)`.
- Running: `run(*args, env, cwd, via_wrapper, argv0, text, timeout, ...)`
  runs the launcher to its end (a CompletedProcess, text or bytes);
  `outcome(*args, ...)` gives (status, stdout, stderr) as texts; `spawn`
  starts it in the background; `command` is its argv. `env(**extra)` is
  the environment runs start from; `record_env(**extra)` adds a fresh
  directory for the fake java's record (FAKE_JAVA_RECORD).
- State: `read_pid`, `read_launcher_log`, `owns(pid)`.
- Clean-up: `kill_all` ends the processes of the installation (whatever
  the pid file and `pids` name and, unless `sweep` is off as it is for
  `with_fake_java`, every process whose command line mentions it);
  `cleanup` does that and removes `tmp`. Also a context manager.
- `RecordingTestCase`: a test with a `with_fake_java` installation of its
  own (`inst`), its `pid_file` and an empty `record` directory.

Processes
- `run(args, ...)` / `spawn(args, ...)`: start a command to its end (every
  run bounded by COMMAND_TIMEOUT) or in the background (BackgroundProcess).
- `pid_alive` (also `alive`), `gone`, `proc_stat`, `proc_state`, `cmdline`,
  `signal_masks`, `all_pids`, `kill_processes_mentioning`.
- The subreaper: `enable_subreaper()` makes this test process the reaper of
  its orphaned descendants (the daemons that `launcher start` leaves
  behind), so that an ended daemon disappears at once instead of lingering
  as a zombie until pid 1 collects it. A background thread reaps every
  ended child that no subprocess.Popen of this process waits for; the
  children of Popen objects (subprocess.run, `run`, `spawn` and direct
  Popen calls alike) are left to them, so their exit statuses stay theirs.
  `setUpModule` (import it into a test module) turns it on for the whole
  module; `reap(pid)` says that a daemon is this process's to reap and
  turns it on if needed; `reap_orphans()` reaps once, at once.
  `set_child_subreaper()` is the bare prctl.

Waiting, files, locks
- `poll`, `wait_for` (returns the last value) and `wait_until` (raises on
  timeout): every wait bounded.
- `write_file` (also `write`), `read_text`, `build_env`, `test_env`,
  `make_env`, `BASE_ENV`.
- `lock_waiters(path)`, `lock_holders(path)`, `gate(path)`: hold a flock
  (at most GATE_SECONDS, below the launcher's 10 s) and count the launchers
  queued behind it.

Build, tools, servers
- `doc_pages()`, `doc_section(title)`: README.md and doc/*.md, for the tests
  that keep the documentation's commands true.
- `launcher_bin`, `build_dir`, `launcher_version`, `sanitizer_build`,
  `tracer`, `java_tool`, `require_jdk`.
- `free_port`, `http_get`, `try_http_get` (127.0.0.1 only);
  `demo_server_jar`, `example_server_jar`, EXAMPLE_MAIN_CLASS.
"""

import atexit
import contextlib
import ctypes
import fcntl
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import weakref

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(
    os.environ.get("LAUNCHER_SOURCE_DIR") or os.path.join(HERE, "..", ".."))
VERSION = os.environ.get("LAUNCHER_VERSION", "")
WRAPPER = os.path.join(SOURCE_DIR, "scripts", "launcher-wrapper.sh")
DEMO_SERVER_SOURCE = os.path.join(SOURCE_DIR, "demo", "DemoServer.java")
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")
FAKE_JAVA = os.path.join(FIXTURES, "fake_java")
PLATFORM_DIR = "linux-amd64"

# Upper bound for one launcher command; a hanging command fails the test.
COMMAND_TIMEOUT = 60

# The environment a run with the fake JDK starts from: nothing from the
# caller that could change the launcher's decisions (JAVA_HOME, NO_COLOR,
# TERM).
BASE_ENV = {
    "PATH": "/usr/local/bin:/usr/bin:/bin",
    "LANG": "C",
}


# --- the build under test ----------------------------------------------------

def launcher_bin():
    """The built launcher binary (LAUNCHER_BIN); skips the test without it."""
    path = os.environ.get("LAUNCHER_BIN")
    if not path:
        candidate = os.path.join(SOURCE_DIR, "build", "launcher")
        if os.path.isfile(candidate):
            return candidate
        raise unittest.SkipTest("LAUNCHER_BIN is not set (run the tests through ctest)")
    if not os.path.isfile(path):
        raise unittest.SkipTest("LAUNCHER_BIN %s does not exist" % path)
    return os.path.abspath(path)


def build_dir():
    """The CMake build directory of the binary."""
    return os.path.dirname(launcher_bin())


def _cmake_cache(name):
    """The value of `name` in the build directory's CMakeCache.txt, or None."""
    with contextlib.suppress(OSError, unittest.SkipTest):
        with open(os.path.join(build_dir(), "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.rstrip("\n").split("=", 1)[1]
    return None


def launcher_version():
    """The version the binary was built with: LAUNCHER_VERSION, else the
    build directory's, else ""."""
    return VERSION or _cmake_cache("LAUNCHER_VERSION") or ""


def sanitizer_build():
    """True when the launcher under test is a sanitizer build."""
    return bool(_cmake_cache("LAUNCHER_SANITIZE"))


def tracer(name):
    """The path of `name` (gdb, strace) to run the launcher under, or None
    when it is missing or the launcher is a sanitizer build, whose leak
    checker refuses to run under ptrace."""
    return None if sanitizer_build() else shutil.which(name)


def java_tool(name):
    """Path of a JDK tool (java, javac, jar) from JAVA_HOME or PATH, or None."""
    home = os.environ.get("JAVA_HOME")
    if home:
        path = os.path.join(home, "bin", name)
        if os.access(path, os.X_OK):
            return path
    return shutil.which(name)


def require_jdk():
    """Skips the test unless java, javac and jar are available."""
    for name in ("java", "javac", "jar"):
        if not java_tool(name):
            raise unittest.SkipTest("%s is not installed" % name)


# --- environments and files --------------------------------------------------

def build_env(base, **overrides):
    """A copy of the mapping `base` with `overrides` applied.

    A value of None removes the variable.
    """
    env = dict(base)
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def test_env(**overrides):
    """The environment for launcher runs: ours, without colours.

    A value of None removes the variable.
    """
    return build_env(dict(os.environ, NO_COLOR="1"), **overrides)


def make_env(**overrides):
    """The environment for running this project's Makefile from a test:
    BUILD names the build directory of the binary under test and VERSION
    its version, so that `make` neither builds nor reconfigures another
    directory; nothing of an outer make's job server is passed on, nor its
    command-line variables that reach the environment (`make test
    DEPS=true` would turn the install-deps line into `true`)."""
    variables = dict(BUILD=build_dir(), VERSION=launcher_version() or None, MAKEFLAGS=None,
                     MFLAGS=None, MAKELEVEL=None, PREFIX=None, OWNER=None, DEPS=None)
    variables.update(overrides)
    return test_env(**variables)


def write_file(path, content, mode=None):
    """Writes `content` (text as UTF-8, or bytes) to `path`, creating its
    directories; sets the permission bits when `mode` is given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode("utf-8") if isinstance(content, str) else content)
    if mode is not None:
        os.chmod(path, mode)
    return path


write = write_file


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


# --- ports, HTTP, waiting ----------------------------------------------------

def free_port():
    """A TCP port on 127.0.0.1 that is free right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path="/", timeout=5.0):
    """GET http://127.0.0.1:port/path; returns (status, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read().decode("utf-8", "replace")
    finally:
        conn.close()


def try_http_get(port, path="/", timeout=2.0):
    """Like http_get, but None when the server does not answer."""
    try:
        return http_get(port, path, timeout)
    except (OSError, http.client.HTTPException):
        return None


def accepts(port, timeout=2.0):
    """Whether 127.0.0.1:port takes a TCP connection now."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


def poll(predicate, timeout, interval):
    """Calls predicate every `interval` seconds until it returns a true
    value or `timeout` seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def wait_for(predicate, timeout=20.0, interval=0.02):
    """Polls `predicate` until it returns a true value or `timeout` passes;
    returns its last value (no exception on timeout)."""
    return poll(predicate, timeout, interval)


def wait_until(predicate, timeout=30.0, interval=0.05, what="the condition"):
    """Calls predicate until it returns a true value, which is returned.

    Raises AssertionError after `timeout` seconds.
    """
    value = poll(predicate, timeout, interval)
    if not value:
        raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
    return value


# --- processes ---------------------------------------------------------------

def proc_stat(pid):
    """(state, ppid) of a process from /proc, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
    except OSError:
        return None
    # The command name is in parentheses and may hold blanks.
    fields = data[data.rindex(b")") + 2:].split()
    return fields[0].decode(), int(fields[1])


def cmdline(pid):
    """The command line of a process, its arguments joined by blanks ("" when
    it is gone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


_proc_stat = proc_stat
_cmdline = cmdline


def pid_alive(pid):
    """True when the process exists and is not a zombie."""
    stat = proc_stat(pid)
    return stat is not None and stat[0] != "Z"


alive = pid_alive


def gone(pid, timeout=10.0):
    """True once `pid` has ended (bounded wait). stop and kill return when
    the kernel reports the exit, a moment before /proc shows the zombie."""
    return wait_for(lambda: not pid_alive(pid), timeout)


def proc_state(pid):
    """The state letter of a process in /proc (Z for a zombie), or None
    when it is gone."""
    stat = proc_stat(pid)
    return stat and stat[0]


def bit(signum):
    """The bit of `signum` in a /proc/PID/status signal mask."""
    return 1 << (signum - 1)


def signal_masks(status_text):
    """The ignored and blocked signal sets in /proc/PID/status text."""
    masks = {}
    for line in status_text.splitlines():
        key, _, value = line.partition(":")
        if key in ("SigIgn", "SigBlk"):
            masks[key] = int(value, 16)
    return masks


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def kill_processes_mentioning(text, timeout=10.0):
    """SIGKILLs every live process whose command line contains `text`, then
    waits until they have gone (zombies count as gone)."""
    me = os.getpid()
    victims = [pid for pid in all_pids()
               if pid != me and text in cmdline(pid) and pid_alive(pid)]
    for pid in victims:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not any(pid_alive(pid) for pid in victims), timeout,
               what="processes of %s to end" % text)
    return victims


# --- the subreaper -----------------------------------------------------------

_PR_SET_CHILD_SUBREAPER = 36


def set_child_subreaper():
    """Marks this process as the reaper of its orphaned descendants
    (prctl PR_SET_CHILD_SUBREAPER); reaping them is up to the caller.

    Returns 0, or the (non-zero) errno of the refusal.
    """
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        return ctypes.get_errno() or -1
    return 0


class _Subreaper:
    """Reaps the ended children of this process that no subprocess.Popen
    here waits for: the orphans handed to it as their subreaper.

    Every Popen registers its child while holding `lock` (see _Popen
    below), so a child that ends at once is never taken for an orphan, and
    a Popen's exit status is never stolen from it.
    """

    def __init__(self):
        self.lock = threading.RLock()
        self.popens = weakref.WeakValueDictionary()  # pid -> its Popen
        self.enabled = False
        self.reaped = {}  # pid -> raw wait status

    def enable(self):
        """0 once this process is the subreaper with a thread reaping its
        orphans, else the errno of the refusal."""
        with self.lock:
            if self.enabled:
                return 0
            err = set_child_subreaper()
            if err:
                return err
            self.enabled = True
        threading.Thread(target=self._loop, name="subreaper", daemon=True).start()
        return 0

    def started(self, popen):
        self.popens[popen.pid] = popen

    def _waited_for_by_popen(self, pid):
        # Once its Popen has reaped it, the number may come back as an
        # orphan: then it is ours.
        popen = self.popens.get(pid)
        return popen is not None and popen.returncode is None

    @staticmethod
    def _children():
        """Pids of this process's children (or, without the kernel's
        children lists, of every process)."""
        pids = set()
        found = False
        for tid in os.listdir("/proc/self/task"):
            try:
                with open("/proc/self/task/%s/children" % tid) as f:
                    pids.update(int(p) for p in f.read().split())
                found = True
            except OSError:
                pass
        return pids if found else all_pids()

    def reap_orphans(self):
        """Reaps every ended child no Popen waits for; returns their pids."""
        me = os.getpid()
        reaped = []
        with self.lock:
            for pid in self._children():
                if self._waited_for_by_popen(pid):
                    continue
                stat = proc_stat(pid)
                if stat is None or stat[1] != me or stat[0] != "Z":
                    continue
                with contextlib.suppress(ChildProcessError):
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        self.reaped[pid] = status
                        reaped.append(pid)
        return reaped

    def _loop(self):
        while True:
            self.reap_orphans()
            time.sleep(0.02)


_reaper = _Subreaper()
_OriginalPopen = getattr(subprocess.Popen, "_untracked", subprocess.Popen)


class _Popen(_OriginalPopen):
    """subprocess.Popen, registering its child with the subreaper."""

    _untracked = _OriginalPopen

    def __init__(self, *args, **kwargs):
        with _reaper.lock:
            super().__init__(*args, **kwargs)
            _reaper.started(self)


# Every Popen of the test process, however it is made (subprocess.run,
# check_output, a direct Popen), goes through the subreaper's registry.
subprocess.Popen = _Popen


def enable_subreaper(required=False):
    """Makes this process the reaper of its orphaned descendants.

    Returns True once it is. When the system refuses: False, so orphans go
    to pid 1 and a daemon stopped by `launcher stop` may take a second
    longer to vanish; or OSError when `required`.
    """
    err = _reaper.enable()
    if err and required:
        raise OSError(err, "prctl(PR_SET_CHILD_SUBREAPER): %s" % os.strerror(err))
    return not err


def reap_orphans():
    """Reaps, at once, every ended orphan of this process; returns their
    pids."""
    return _reaper.reap_orphans()


def reap(pid):
    """States that `pid`, a daemon re-parented to this process, is reaped
    here as soon as it ends: the subreaper does that for every orphan, and
    is turned on if it is not yet."""
    del pid  # every orphan is reaped alike
    enable_subreaper(required=True)


def setUpModule():
    """Module fixture (import it into a test module that starts daemons):
    the subreaper is on for the whole module, or the module fails."""
    enable_subreaper(required=True)


# --- running commands --------------------------------------------------------

def _popen(args, **kwargs):
    return subprocess.Popen(args, **kwargs)


def run(args, timeout=COMMAND_TIMEOUT, input=None, text=True, **kwargs):
    """Runs a command to its end, capturing its output (text, or bytes with
    text=False); like subprocess.run.

    A command still running after `timeout` seconds is killed and the test
    fails with its output so far.
    """
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL if input is None else subprocess.PIPE)
    proc = _popen(args, text=text, **kwargs)
    try:
        stdout, stderr = proc.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        raise AssertionError("%s did not finish within %d s\nstdout:\n%s\nstderr:\n%s"
                             % (args, timeout, stdout, stderr))
    return subprocess.CompletedProcess(args, proc.returncode, stdout, stderr)


class BackgroundProcess:
    """A child process with a thread that waits for it (and so reaps it)."""

    def __init__(self, args, **kwargs):
        self.proc = _popen(args, **kwargs)
        self.pid = self.proc.pid
        self._thread = threading.Thread(target=self.proc.wait, daemon=True)
        self._thread.start()

    @property
    def returncode(self):
        return self.proc.returncode

    def wait(self, timeout=COMMAND_TIMEOUT):
        """Waits for the end; returns the exit status (negative: signal)."""
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise AssertionError("process %d did not end within %d s" % (self.pid, timeout))
        return self.proc.returncode

    def kill(self):
        if self.proc.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)


def spawn(args, **kwargs):
    """Starts a command in the background; returns a BackgroundProcess.

    Output is discarded unless stdout/stderr are given.
    """
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.DEVNULL)
    kwargs.setdefault("stderr", subprocess.DEVNULL)
    return BackgroundProcess(args, **kwargs)


# --- locks -------------------------------------------------------------------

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


def lock_holders(path):
    """The pids that /proc/locks names as holding a flock(2) lock on `path`."""
    st = os.stat(path)
    file_id = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    holders = []
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == file_id:
                holders.append(int(fields[4]))
    return holders


# A launcher gives up waiting for the pid file's lock after 10 s; a test
# that holds it on purpose lets go well before.
GATE_SECONDS = 8


@contextlib.contextmanager
def gate(path, exclusive=True):
    """Holds a flock on `path` until the block ends, at most about
    GATE_SECONDS; yields a function that waits until `n` launchers queue
    behind it."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
        deadline = time.monotonic() + GATE_SECONDS

        def wait_for_waiters(n):
            left = max(0.0, deadline - time.monotonic())
            if not wait_for(lambda: lock_waiters(path) >= n, timeout=left):
                raise AssertionError("only %d of %d launchers queued on the lock within %d s"
                                     % (lock_waiters(path), n, GATE_SECONDS))
        yield wait_for_waiters
    finally:
        os.close(fd)


# --- the demo server ---------------------------------------------------------

_jar_cache = {}


def _build_jar(key, prefix, jar_name, source=None, text=None):
    """Compiles one Java source (the file `source`, or `text` written to
    src/`source`) into a JAR in a temporary directory removed at exit; built
    once per test process and kept under `key`."""
    if key in _jar_cache:
        return _jar_cache[key]
    require_jdk()
    work = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, work, True)
    if text is not None:
        source = write_file(os.path.join(work, "src", source), text)
    classes = os.path.join(work, "classes")
    jar = os.path.join(work, jar_name)
    result = run([java_tool("javac"), "-nowarn", "-d", classes, source])
    if result.returncode != 0:
        raise AssertionError("javac failed:\n" + result.stderr)
    result = run([java_tool("jar"), "cf", jar, "-C", classes, "."])
    if result.returncode != 0:
        raise AssertionError("jar failed:\n" + result.stderr)
    os.chmod(jar, 0o644)
    _jar_cache[key] = jar
    return jar


def demo_server_jar():
    """demo/DemoServer.java compiled into a JAR (once per test process)."""
    return _build_jar("jar", "launcher-demo-jar-", "demo-server.jar",
                      source=DEMO_SERVER_SOURCE)


EXAMPLE_MAIN_CLASS = "com.example.Main"

EXAMPLE_MAIN_SOURCE = """package com.example;

// Stands in for an operator's server: runs until it is signalled.
public class Main {
  public static void main(String[] args) throws InterruptedException {
    System.out.println("com.example.Main started");
    Thread.sleep(Long.MAX_VALUE);
  }
}
"""


def example_server_jar():
    """A JAR holding com.example.Main, a server that only waits to be
    stopped (built once per test process)."""
    return _build_jar("example", "launcher-example-jar-", "server.jar",
                      source=os.path.join("com", "example", "Main.java"),
                      text=EXAMPLE_MAIN_SOURCE)


# --- installations -----------------------------------------------------------

class Installation:
    """A throw-away installation tree around a copy of the built binary.

        ROOT/bin/linux-amd64/launcher   copy of LAUNCHER_BIN (`binary`)
        ROOT/bin/launcher               the wrapper, or a plain marker file
        ROOT/etc/, ROOT/lib/
        TMP/jdk/bin/java                the fake java, with fake_jdk=True

    root=None makes a fresh temporary directory TMP (`tmp`) and installs in
    TMP/app; `cleanup` removes it. With a root given, `tmp` is None.
    Nothing is configured yet: call `configure` (or `write`) for the files.
    """

    def __init__(self, root=None, wrapper=True, binary=None, fake_jdk=False):
        if root is None:
            self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="launcher-e2e-"))
            root = os.path.join(self.tmp, "app")
        elif fake_jdk:
            raise ValueError("the fake JDK goes beside an installation in a temporary "
                             "directory of its own (root=None)")
        else:
            self.tmp = None
        self.root = os.path.realpath(root)
        self.bin_dir = os.path.join(self.root, "bin")
        self.binary = os.path.join(self.bin_dir, PLATFORM_DIR, "launcher")
        self.entry = os.path.join(self.bin_dir, "launcher")
        os.makedirs(os.path.dirname(self.binary), exist_ok=True)
        os.makedirs(os.path.join(self.root, "etc"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "lib"), exist_ok=True)
        shutil.copy(binary or launcher_bin(), self.binary)
        os.chmod(self.binary, 0o755)
        if wrapper:
            shutil.copy(WRAPPER, self.entry)
            os.chmod(self.entry, 0o755)
        else:
            self.write("bin/launcher", "marker\n")
        self.jdk = None
        if fake_jdk:
            self.jdk = os.path.join(self.tmp, "jdk")
            os.makedirs(os.path.join(self.jdk, "bin"))
            shutil.copy2(FAKE_JAVA, os.path.join(self.jdk, "bin", "java"))
        # Where runs start unless told otherwise.
        self.cwd = self.root
        # Processes of the installation that `kill_all` ends, besides the
        # one the pid file names.
        self.pids = []
        # Whether `kill_all` also ends every other process whose command
        # line mentions the installation.
        self.sweep = True
        self._records = 0

    @classmethod
    def create(cls, test, **kwargs):
        """An installation in a fresh temporary directory, removed together
        with every process of it when the test ends."""
        inst = cls(**kwargs)
        test.addCleanup(inst.cleanup)
        return inst

    @classmethod
    def with_fake_java(cls, etc=True, launcher_properties="main-class=Main\n",
                       jvm_config="-Xmx64m\n", config=True, node=None, log_levels=False):
        """An installation for exact checks of what Java is given: the fake
        JDK, the marker entry instead of the wrapper (runs execute the
        binary itself), runs from TMP with a clean environment (`env`).

        Configured with bin/launcher.properties (None leaves it out) and,
        unless etc=False removes etc/, etc/jvm.config (None leaves it out),
        etc/config.properties ("port=0" when config is True, none when
        false), etc/node.properties when `node` is given and
        etc/log.properties ("root=INFO" when log_levels is True).
        """
        inst = cls(wrapper=False, fake_jdk=True)
        inst.cwd = inst.tmp
        # These tests name every process they start in `pids`; anything else
        # still running at the end is a fault for them to see, not to sweep.
        inst.sweep = False
        if launcher_properties is not None:
            inst.write("bin/launcher.properties", launcher_properties)
        if not etc:
            os.rmdir(inst.path("etc"))
            return inst
        if jvm_config is not None:
            inst.write("etc/jvm.config", jvm_config)
        if config:
            inst.write("etc/config.properties", "port=0\n" if config is True else config)
        if node is not None:
            inst.write("etc/node.properties", node)
        if log_levels:
            inst.write("etc/log.properties",
                       "root=INFO\n" if log_levels is True else log_levels)
        return inst

    # The binary under the name the fake-java tests have always used.
    @property
    def bin(self):
        return self.binary

    @bin.setter
    def bin(self, path):
        self.binary = path

    # Paths below the default data directory (the installation itself).
    @property
    def pid_file(self):
        return os.path.join(self.root, "var", "run", "launcher.pid")

    @property
    def launcher_log(self):
        return os.path.join(self.root, "var", "log", "launcher.log")

    @property
    def server_log(self):
        return os.path.join(self.root, "var", "log", "server.log")

    def path(self, *parts):
        """A path below the root: path("etc/jvm.config") or path("etc", "jvm.config")."""
        return os.path.join(self.root, *parts)

    def write(self, relative, text, mode=None):
        """Writes a file below the root, creating its directories."""
        return write_file(self.path(relative), text, mode)

    def configure(self, main_class="Main", jvm_config="", config="",
                  node="node.environment=test\n", log_levels=None,
                  launcher_properties=None):
        """Writes the minimal complete configuration.

        node=None leaves out etc/node.properties, log_levels=None
        etc/log.properties, jvm_config=None etc/jvm.config and config=None
        etc/config.properties.
        """
        self.write("bin/launcher.properties",
                   launcher_properties if launcher_properties is not None
                   else "main-class=%s\n" % main_class)
        if jvm_config is not None:
            self.write("etc/jvm.config", jvm_config)
        if config is not None:
            self.write("etc/config.properties", config)
        if node is not None:
            self.write("etc/node.properties", node)
        if log_levels is not None:
            self.write("etc/log.properties", log_levels)
        return self

    def configure_demo_server(self, port=None, environment="test"):
        """Installs the demo HTTP server; returns its port."""
        port = port or free_port()
        shutil.copy(demo_server_jar(), self.path("lib/demo-server.jar"))
        self.configure(main_class="DemoServer",
                       jvm_config="-Xmx64m\n-XX:+UseSerialGC\n-XX:TieredStopAtLevel=1\n",
                       config="http-server.http.port=%d\n" % port,
                       node="node.environment=%s\n" % environment)
        return port

    def env(self, **extra):
        """The environment runs start from, then `extra` (None removes a
        variable): with the fake JDK, BASE_ENV with JAVA_HOME at it;
        otherwise `test_env()`."""
        if self.jdk:
            return build_env(dict(BASE_ENV, JAVA_HOME=self.jdk), **extra)
        return test_env(**extra)

    def record_env(self, **extra):
        """A new empty directory for the fake java's record, and env() with
        FAKE_JAVA_RECORD naming it (and `extra`)."""
        self._records += 1
        record = os.path.join(self.tmp, "record%d" % self._records)
        os.makedirs(record)
        return record, self.env(FAKE_JAVA_RECORD=record, **extra)

    def start_recorded(self, **extra):
        """`start` with a fresh record (record_env), checked to succeed; the
        server's pid once the fake java has recorded itself. The pid is
        reaped and killed with the installation."""
        record, env = self.record_env(**extra)
        status, out, err = self.outcome("start", env=env)
        if status != 0 or err:
            raise AssertionError("start failed (%d): %s%s" % (status, out, err))
        started = re.fullmatch(r"INFO: started as (\d+)\n", out)
        if not started:
            raise AssertionError("start said: %s%s" % (out, err))
        pid = int(started.group(1))
        reap(pid)
        self.pids.append(pid)
        if not wait_for(lambda: os.path.exists(os.path.join(record, "pid"))):
            raise AssertionError("the server %d recorded nothing" % pid)
        return pid

    def _via_wrapper(self, via_wrapper):
        return os.access(self.entry, os.X_OK) if via_wrapper is None else via_wrapper

    def command(self, *args, via_wrapper=True):
        return [self.entry if via_wrapper else self.binary] + list(args)

    def run(self, *args, env=None, cwd=None, via_wrapper=None, argv0=None, text=True,
            timeout=COMMAND_TIMEOUT, **kwargs):
        """Runs the launcher to its end; returns a CompletedProcess whose
        output is text, or bytes with text=False.

        Runs through the wrapper when there is one, else the binary, under
        the name `argv0` when given. env defaults to `env()`, cwd to `cwd`
        (the root, or TMP for `with_fake_java`); other keywords go to
        subprocess.Popen (stdin, stdout, stderr, pass_fds...).
        """
        program = self.command(via_wrapper=self._via_wrapper(via_wrapper))[0]
        return run([argv0 or program] + list(args), executable=program,
                   env=env if env is not None else self.env(),
                   cwd=cwd or self.cwd, timeout=timeout, text=text, **kwargs)

    def outcome(self, *args, **kwargs):
        """run(), as (exit status, standard output, standard error) texts."""
        r = self.run(*args, text=False, **kwargs)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def spawn(self, *args, env=None, cwd=None, via_wrapper=None, **kwargs):
        """Starts the launcher in the background (e.g. `run`)."""
        return spawn(self.command(*args, via_wrapper=self._via_wrapper(via_wrapper)),
                     env=env if env is not None else self.env(),
                     cwd=cwd or self.cwd, **kwargs)

    def read_pid(self, pid_file=None):
        """The pid in the pid file, or None when it is missing or empty."""
        try:
            with open(pid_file or self.pid_file, encoding="ascii") as f:
                text = f.readline().strip()
        except OSError:
            return None
        return int(text) if text.isdigit() else None

    def read_launcher_log(self):
        try:
            with open(self.launcher_log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def owns(self, pid):
        """True when process `pid` runs something from this installation
        (or from its temporary directory)."""
        return (self.tmp or self.root) in cmdline(pid)

    def kill_all(self):
        """Kills the processes of this installation: whatever the pid file
        and `pids` name and, when `sweep` is on (as it is but for
        `with_fake_java`), every process whose command line mentions the
        installation (or its temporary directory)."""
        for pid in self.pids + [self.read_pid()]:
            if pid and pid_alive(pid) and self.owns(pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        if self.sweep:
            kill_processes_mentioning((self.tmp or self.root) + "/")

    def cleanup(self):
        """kill_all, then removes the temporary directory."""
        try:
            self.kill_all()
        finally:
            if self.tmp:
                shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


class RecordingTestCase(unittest.TestCase):
    """A test with a fresh `with_fake_java` installation of its own (removed
    afterwards), its pid file's path in `pid_file`, and `record`, an empty
    directory for the fake java's record (FAKE_JAVA_RECORD)."""

    def setUp(self):
        self.inst = Installation.with_fake_java(node="node.environment=test\n")
        self.addCleanup(self.inst.cleanup)
        self.pid_file = self.inst.pid_file
        self.record = os.path.join(self.inst.tmp, "record")
        os.makedirs(self.record)


# --- the documentation -------------------------------------------------------

def doc_pages():
    """README.md and doc/*.md of the source tree: [(path, text)]."""
    doc = os.path.join(SOURCE_DIR, "doc")
    paths = [os.path.join(SOURCE_DIR, "README.md")] + sorted(
        os.path.join(doc, name) for name in os.listdir(doc) if name.endswith(".md"))
    pages = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            pages.append((path, f.read()))
    return pages


def _headings(text):
    """(offset, level, title) of each Markdown heading outside code blocks."""
    found = []
    fenced = False
    offset = 0
    for line in text.splitlines(True):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced:
            m = re.match(r"(#+) (.*?)\s*$", line)
            if m:
                found.append((offset, len(m.group(1)), m.group(2)))
        offset += len(line)
    return found


def doc_section(title):
    """The section headed `title`, at any level, of README.md or a page of
    doc/, up to the next heading of its level or above; fails unless
    exactly one page has it."""
    sections = []
    for path, text in doc_pages():
        headings = _headings(text)
        for i, (offset, level, name) in enumerate(headings):
            if name != title:
                continue
            end = next((o for o, l, _ in headings[i + 1:] if l <= level), len(text))
            sections.append((path, text[offset:end]))
    if len(sections) != 1:
        raise AssertionError("%d sections headed %r in README.md and doc/*.md: %s"
                             % (len(sections), title, [path for path, _ in sections]))
    return sections[0][1]
