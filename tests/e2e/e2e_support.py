"""Helpers for the end-to-end tests of the launcher binary.

- `Installation`: a throw-away installation tree around a copy of the built
  binary (ROOT/bin/linux-amd64/launcher beside the entry ROOT/bin/launcher),
  with etc/, lib/ and bin/launcher.properties written by the test.
- `run` / `spawn`: start processes; `Installation.run` runs the launcher.
- `free_port`, `http_get`, `wait_until`: 127.0.0.1 only, every wait bounded.
- Building blocks shared with harness.py: `build_env`, `poll`,
  `write_file`, `pid_alive`, `set_child_subreaper`.
- `enable_subreaper`: makes this test process the reaper of orphaned
  descendants (the daemons that `launcher start` leaves behind), so that a
  stopped daemon disappears at once instead of lingering as a zombie until
  pid 1 collects it. While it is on, start child processes only through
  `run` and `spawn` of this module, which keep them away from the reaper.
- Clean-up: `Installation.kill_all` (registered as a test clean-up by
  `Installation.create`) kills every process that still belongs to the
  installation.
- `doc_section`: a section of README.md or of a page of doc/, for the
  tests that keep the documentation's commands true.

The environment, as CTest sets it: LAUNCHER_BIN (the built binary),
LAUNCHER_SOURCE_DIR (the source tree), LAUNCHER_VERSION.
"""

import atexit
import contextlib
import ctypes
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

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(
    os.environ.get("LAUNCHER_SOURCE_DIR") or os.path.join(HERE, "..", ".."))
VERSION = os.environ.get("LAUNCHER_VERSION", "")
WRAPPER = os.path.join(SOURCE_DIR, "scripts", "launcher-wrapper.sh")
DEMO_SERVER_SOURCE = os.path.join(SOURCE_DIR, "demo", "DemoServer.java")
PLATFORM_DIR = "linux-amd64"

# Upper bound for one launcher command; a hanging command fails the test.
COMMAND_TIMEOUT = 60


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


def write_file(path, content, mode=None):
    """Writes `content` (text as UTF-8, or bytes) to `path`, creating its
    directories; sets the permission bits when `mode` is given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode("utf-8") if isinstance(content, str) else content)
    if mode is not None:
        os.chmod(path, mode)
    return path


def make_env(**overrides):
    """The environment for running this project's Makefile from a test:
    BUILD names the build directory of the binary under test and VERSION
    its version, so that `make` neither builds nor reconfigures another
    directory; nothing of an outer make's job server is passed on, nor its
    command-line variables that reach the environment (`make test
    DEPS=true` would turn the install-deps line into `true`)."""
    version = VERSION
    if not version:
        with contextlib.suppress(OSError):
            with open(os.path.join(build_dir(), "CMakeCache.txt"), encoding="utf-8") as f:
                for line in f:
                    if line.startswith("LAUNCHER_VERSION:"):
                        version = line.rstrip("\n").split("=", 1)[1]
    variables = dict(BUILD=build_dir(), VERSION=version or None, MAKEFLAGS=None,
                     MFLAGS=None, MAKELEVEL=None, PREFIX=None, OWNER=None, DEPS=None)
    variables.update(overrides)
    return test_env(**variables)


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


def poll(predicate, timeout, interval):
    """Calls predicate every `interval` seconds until it returns a true
    value or `timeout` seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def wait_until(predicate, timeout=30.0, interval=0.05, what="the condition"):
    """Calls predicate until it returns a true value, which is returned.

    Raises AssertionError after `timeout` seconds.
    """
    value = poll(predicate, timeout, interval)
    if not value:
        raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
    return value


# --- processes ---------------------------------------------------------------

def _proc_stat(pid):
    """(state, ppid) of a process from /proc, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
    except OSError:
        return None
    # The command name is in parentheses and may hold blanks.
    fields = data[data.rindex(b")") + 2:].split()
    return fields[0].decode(), int(fields[1])


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def pid_alive(pid):
    """True when the process exists and is not a zombie."""
    stat = _proc_stat(pid)
    return stat is not None and stat[0] != "Z"


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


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
    """Reaps zombie children of this process that it did not start itself.

    The children started through `run` and `spawn` are registered while
    they live and are left to their subprocess.Popen objects.
    """

    def __init__(self):
        self.lock = threading.Lock()
        self.own = set()
        self.enabled = False
        self.reaped = {}  # pid -> raw wait status

    def enable(self):
        with self.lock:
            if self.enabled:
                return True
            if set_child_subreaper() != 0:
                return False
            self.enabled = True
        threading.Thread(target=self._loop, name="subreaper", daemon=True).start()
        return True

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

    def _loop(self):
        me = os.getpid()
        while True:
            with self.lock:
                for pid in self._children():
                    if pid in self.own:
                        continue
                    stat = _proc_stat(pid)
                    if stat is None or stat[1] != me or stat[0] != "Z":
                        continue
                    with contextlib.suppress(ChildProcessError):
                        done, status = os.waitpid(pid, os.WNOHANG)
                        if done:
                            self.reaped[pid] = status
            time.sleep(0.02)


_reaper = _Subreaper()


def enable_subreaper():
    """Makes this process the reaper of its orphaned descendants.

    Returns False when the system refuses; orphans then go to pid 1, and a
    daemon stopped by `launcher stop` may take a second longer to vanish.
    """
    return _reaper.enable()


def _popen(args, **kwargs):
    with _reaper.lock:
        proc = subprocess.Popen(args, **kwargs)
        _reaper.own.add(proc.pid)
    return proc


def run(args, timeout=COMMAND_TIMEOUT, input=None, **kwargs):
    """Runs a command to its end, capturing text output; like subprocess.run.

    A command still running after `timeout` seconds is killed and the test
    fails with its output so far.
    """
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL if input is None else subprocess.PIPE)
    proc = _popen(args, text=True, **kwargs)
    try:
        stdout, stderr = proc.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        raise AssertionError("%s did not finish within %d s\nstdout:\n%s\nstderr:\n%s"
                             % (args, timeout, stdout, stderr))
    finally:
        with _reaper.lock:
            _reaper.own.discard(proc.pid)
    return subprocess.CompletedProcess(args, proc.returncode, stdout, stderr)


class BackgroundProcess:
    """A child process with a thread that waits for it (and so reaps it)."""

    def __init__(self, args, **kwargs):
        self.proc = _popen(args, **kwargs)
        self.pid = self.proc.pid
        self._thread = threading.Thread(target=self._wait, daemon=True)
        self._thread.start()

    def _wait(self):
        self.proc.wait()
        with _reaper.lock:
            _reaper.own.discard(self.pid)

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


def kill_processes_mentioning(text, timeout=10.0):
    """SIGKILLs every live process whose command line contains `text`, then
    waits until they have gone (zombies count as gone)."""
    me = os.getpid()
    victims = [pid for pid in all_pids()
               if pid != me and text in _cmdline(pid) and pid_alive(pid)]
    for pid in victims:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not any(pid_alive(pid) for pid in victims), timeout,
               what="processes of %s to end" % text)
    return victims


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

        ROOT/bin/linux-amd64/launcher   copy of LAUNCHER_BIN
        ROOT/bin/launcher               the wrapper (or a plain marker file)
        ROOT/etc/, ROOT/lib/

    Nothing is configured yet: call `configure` (or `write`) for the files.
    """

    def __init__(self, root, wrapper=True, binary=None):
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

    @classmethod
    def create(cls, test, **kwargs):
        """An installation in a fresh temporary directory, removed together
        with every process of it when the test ends."""
        tmp = tempfile.mkdtemp(prefix="launcher-e2e-")
        test.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        inst = cls(os.path.join(tmp, "app"), **kwargs)
        test.addCleanup(inst.kill_all)
        return inst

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

    def path(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, text, mode=None):
        """Writes a file below the root, creating its directories."""
        return write_file(self.path(relative), text, mode)

    def configure(self, main_class="Main", jvm_config="", config="",
                  node="node.environment=test\n", log_levels=None,
                  launcher_properties=None):
        """Writes the minimal complete configuration.

        node=None leaves out etc/node.properties, log_levels=None
        etc/log.properties.
        """
        self.write("bin/launcher.properties",
                   launcher_properties if launcher_properties is not None
                   else "main-class=%s\n" % main_class)
        self.write("etc/jvm.config", jvm_config)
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

    def command(self, *args, via_wrapper=True):
        return [self.entry if via_wrapper else self.binary] + list(args)

    def run(self, *args, env=None, cwd=None, via_wrapper=None, timeout=COMMAND_TIMEOUT):
        """Runs the launcher to its end; returns a CompletedProcess (text).

        Runs through the wrapper when there is one, else the binary. env
        defaults to `test_env()`.
        """
        if via_wrapper is None:
            via_wrapper = os.access(self.entry, os.X_OK)
        return run(self.command(*args, via_wrapper=via_wrapper),
                   env=env if env is not None else test_env(),
                   cwd=cwd or self.root, timeout=timeout)

    def spawn(self, *args, env=None, cwd=None, via_wrapper=None, **kwargs):
        """Starts the launcher in the background (e.g. `run`)."""
        if via_wrapper is None:
            via_wrapper = os.access(self.entry, os.X_OK)
        return spawn(self.command(*args, via_wrapper=via_wrapper),
                     env=env if env is not None else test_env(),
                     cwd=cwd or self.root, **kwargs)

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

    def kill_all(self):
        """Kills every process that belongs to this installation: whatever
        the pid file names, and every process whose command line mentions
        the installation root."""
        pid = self.read_pid()
        if pid and pid_alive(pid) and self.root in _cmdline(pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        kill_processes_mentioning(self.root + "/")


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
