"""The launcher never acts on the wrong process or file, through the built
binary: a pid file's number names the server only while the identity
recorded beside it (the extended attribute user.launcher.identity) matches,
and the pid-file path is refused when it is a symbolic link, not a regular
file, or replaced while a command uses it.

Pid reuse is real, not simulated: in a new pid namespace (unshare -pf) this
module runs itself again as the namespace's first process, which reaps its
children, ends a recorded server, hands its number to an unrelated process
through /proc/sys/kernel/ns_last_pid and reports what the launcher said, as
JSON on standard output."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import unittest

from e2e_support import Installation, reap as reap_daemon, setUpModule, wait_for, write
import e2e_support

ATTR = "user.launcher.identity"
# Upper bound for one launcher command or one namespace scenario.
TIMEOUT = 60


# --- identity as /proc gives it --------------------------------------------

def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def boot_id():
    return read_text("/proc/sys/kernel/random/boot_id").strip()


def start_time(pid):
    """Field 22 of /proc/PID/stat (clock ticks since boot)."""
    with open("/proc/%d/stat" % pid) as f:
        data = f.read()
    return int(data[data.rindex(")") + 2:].split()[19])


def time_namespace():
    try:
        return str(os.stat("/proc/self/ns/time").st_ino)
    except OSError:
        return "-"


def identity(pid):
    """What the launcher records beside PID: the boot id here comes from the
    kernel's procfs."""
    return "%d %s %d %s procfs\n" % (pid, boot_id(), start_time(pid), time_namespace())


def get_identity(path):
    try:
        return os.getxattr(path, ATTR, follow_symlinks=False).decode()
    except OSError:
        return None


def launch(launcher, *args, env, cwd, record=None):
    """Runs the launcher to its end: [exit status, stdout, stderr]."""
    if record:
        os.makedirs(record, exist_ok=True)
        env = dict(env, FAKE_JAVA_RECORD=record)
    r = subprocess.run([launcher] + list(args), env=env, cwd=cwd,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=TIMEOUT)
    return [r.returncode, r.stdout, r.stderr]


def started_pid(result):
    m = re.fullmatch(r"(?:INFO: Stopped \d+\n)?INFO: started as (\d+)\n", result[1])
    if result[0] != 0 or not m:
        raise RuntimeError("start failed: %r" % (result,))
    return int(m.group(1))


def wait_recorded(record):
    """The pid the fake java recorded once it runs."""
    path = os.path.join(record, "pid")
    if not wait_for(lambda: os.path.exists(path)):
        raise RuntimeError("the server never became java")
    return int(read_text(path))


def reap(pid):
    """Waits (bounded) for a child of this process that has been ended."""
    if not wait_for(lambda: os.waitpid(pid, os.WNOHANG)[0] == pid):
        raise RuntimeError("process %d did not end" % pid)


def reap_session(sid):
    """Waits (bounded) until no process of session `sid` is left, reaping
    this process's ended children; only while no other wait runs here."""
    def gone():
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break
        return not any(session_of(pid) == sid for pid in e2e_support.all_pids())
    if not wait_for(gone):
        raise RuntimeError("session %d did not end" % sid)


def start_time_of_new_process():
    stat = subprocess.run(["cat", "/proc/self/stat"], capture_output=True, text=True,
                          check=True, timeout=TIMEOUT).stdout
    return int(stat[stat.rindex(")") + 2:].split()[19])


def session_of(pid):
    data = read_text("/proc/%d/stat" % pid) or ")"
    fields = data[data.rindex(")") + 2:].split()
    return int(fields[3]) if len(fields) > 3 else None


# --- what runs as the first process of a new pid namespace ------------------

def in_namespace_reuse(launcher, env, cwd, scratch, pid_file):
    """Records servers through the launcher, then gives the last one's
    number to an unrelated process and asks the launcher about it."""
    out = {}

    def run(*args, record=None):
        return launch(launcher, *args, env=env, cwd=cwd, record=record)

    out["start"] = run("start", record=os.path.join(scratch, "first"))
    first = started_pid(out["start"])
    wait_recorded(os.path.join(scratch, "first"))
    out["status_first"] = run("status")
    out["restart"] = run("restart", record=os.path.join(scratch, "second"))
    second = started_pid(out["restart"])
    reap(first)  # a child of this process since its launcher exited
    wait_recorded(os.path.join(scratch, "second"))
    out["status_second"] = run("status")

    # The server ends without the launcher knowing: the file keeps its pid
    # and identity.
    os.kill(second, signal.SIGKILL)
    reap(second)
    out["stale_file"] = read_text(pid_file)
    out["stale_identity"] = get_identity(pid_file)

    # The number is free once nothing uses it as a session or group id
    # either: the server led its own session, and the shell's last child
    # outlives it for a moment. Only this process forks in the namespace, so
    # the next pid is then certain.
    reap_session(second)
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(second - 1))
    other = subprocess.Popen(["sleep", "120"])
    if other.pid != second:
        other.kill()
        other.wait()
        raise RuntimeError("pid %d went to %d, not to a new process" % (second, other.pid))
    try:
        out["reused_pid"] = other.pid
        for word in ("status", "stop", "kill"):
            out[word] = run(word)
        out["other_alive"] = other.poll() is None
        out["file_after"] = read_text(pid_file)
        out["identity_after"] = get_identity(pid_file)
        out["start_again"] = run("start", record=os.path.join(scratch, "third"))
        third = started_pid(out["start_again"])
        wait_recorded(os.path.join(scratch, "third"))
        out["status_third"] = run("status")
        out["stop_third"] = run("stop")
        reap(third)
        out["other_alive_at_end"] = other.poll() is None
    finally:
        other.kill()
        other.wait()
    return out


def in_namespace_init(launcher, env, cwd, scratch, pid_file):
    """Stands for a host whose init must never be signalled: `launcher run`
    in a further, nested pid namespace records pid 1 there; once that
    namespace has ended, this init asks the launcher about the file."""
    caught = []
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT,
                signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(sig, lambda number, _: caught.append(number))
    # Start times count in clock ticks: the nested init must start in a
    # later tick than this one, however fast the machine.
    mine = start_time(os.getpid())
    if not wait_for(lambda: start_time_of_new_process() > mine, interval=0.01):
        raise RuntimeError("the clock ticks no further")

    record = os.path.join(scratch, "nested")
    os.makedirs(record)
    nested = subprocess.Popen(
        ["unshare", "-pf", "--mount-proc", "--kill-child", launcher, "run"],
        env=dict(env, FAKE_JAVA_RECORD=record), cwd=cwd,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = {}
    try:
        out["java_pid"] = wait_recorded(record)
        out["file"] = read_text(pid_file)
        out["identity"] = get_identity(pid_file)
        # The nested init, seen from here, is the only child of unshare.
        children = read_text("/proc/%d/task/%d/children" % (nested.pid, nested.pid)).split()
        if len(children) != 1:
            raise RuntimeError("unshare's children: %r" % children)
        os.kill(int(children[0]), signal.SIGKILL)
    finally:
        nested.kill()
        nested.communicate(timeout=TIMEOUT)
    for word in ("status", "stop", "kill"):
        out[word] = launch(launcher, word, env=env, cwd=cwd)
    out["file_after"] = read_text(pid_file)
    out["init_start_time"] = start_time(1)
    out["caught"] = caught
    return out


SCENARIOS = {"reuse": in_namespace_reuse, "init": in_namespace_init}


# --- the tests ---------------------------------------------------------------

def user_xattrs_supported(directory):
    probe = os.path.join(directory, "xattr-probe")
    write(probe, "")
    try:
        os.setxattr(probe, "user.probe", b"1")
        return True
    except OSError:
        return False
    finally:
        os.unlink(probe)


class IdentityTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation.with_fake_java(node="node.environment=test\n")
        self.addCleanup(self.inst.cleanup)
        if not user_xattrs_supported(self.inst.tmp):
            self.skipTest("the file system of %s has no user extended attributes"
                          % self.inst.tmp)
        self.pid_file = self.inst.pid_file

    def launcher(self, *args, record=None):
        return launch(self.inst.bin, *args, env=self.inst.env(), cwd=self.inst.tmp,
                      record=record)

    def sleeper(self):
        """A long sleep, reaped in the background, killed when the test ends."""
        proc = subprocess.Popen(["sleep", "120"], stdin=subprocess.DEVNULL)
        threading.Thread(target=proc.wait, daemon=True).start()
        self.addCleanup(proc.kill)
        return proc

    def record(self, pid, attribute=None):
        """Writes the pid file by hand: exactly "PID\\n", with the attribute
        when one is given."""
        write(self.pid_file, "%d\n" % pid)
        if attribute is not None:
            os.setxattr(self.pid_file, ATTR, attribute.encode())

    def in_namespace(self, scenario):
        if os.geteuid() != 0:
            self.skipTest("a new pid namespace and ns_last_pid need root")
        probe = subprocess.run(["unshare", "-pf", "--mount-proc", "--kill-child", "true"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("unshare -pf --mount-proc fails here: %s" % probe.stderr.strip())
        scratch = os.path.join(self.inst.tmp, "scratch")
        os.makedirs(scratch)
        params = dict(launcher=self.inst.bin, env=self.inst.env(), cwd=self.inst.tmp,
                      scratch=scratch, pid_file=self.pid_file)
        r = e2e_support.run(["unshare", "-pf", "--mount-proc", "--kill-child",
                             sys.executable, os.path.abspath(__file__), "--in-namespace",
                             scenario, json.dumps(params)], timeout=2 * TIMEOUT)
        self.assertEqual(r.returncode, 0, "scenario %s failed:\n%s%s"
                         % (scenario, r.stdout, r.stderr))
        return json.loads(r.stdout.splitlines()[-1])

    def test_a_reused_pid_is_not_the_server(self):
        out = self.in_namespace("reuse")
        first = started_pid(out["start"])
        second = started_pid(out["restart"])
        # A second launcher finds what the first one recorded, before and
        # after a restart.
        self.assertEqual(out["status_first"], [0, "INFO: Running as %d\n" % first, ""])
        self.assertEqual(out["restart"][1],
                         "INFO: Stopped %d\nINFO: started as %d\n" % (first, second))
        self.assertEqual(out["status_second"], [0, "INFO: Running as %d\n" % second, ""])
        # The file's content is the plain pid; the identity stands beside it.
        self.assertEqual(out["stale_file"], "%d\n" % second)
        fields = (out["stale_identity"] or "").split(" ")
        self.assertEqual(len(fields), 5, out["stale_identity"])
        self.assertEqual(fields[:2], [str(second), boot_id()])
        self.assertTrue(fields[2].isdigit(), fields)
        self.assertEqual(fields[3:], [time_namespace(), "procfs\n"])

        # The number now names an unrelated process, which nobody touches.
        self.assertEqual(out["reused_pid"], second)
        self.assertEqual(out["status"], [3, "INFO: Not running\n", ""])
        self.assertEqual(out["stop"], [0, "INFO: Not running\n", ""])
        self.assertEqual(out["kill"], [1, "", "ERROR: Not running\n"])
        self.assertTrue(out["other_alive"])
        self.assertEqual(out["file_after"], out["stale_file"])
        self.assertEqual(out["identity_after"], out["stale_identity"])

        # And a start goes ahead instead of taking it for a running server.
        third = started_pid(out["start_again"])
        self.assertNotEqual(third, second)
        self.assertEqual(out["status_third"], [0, "INFO: Running as %d\n" % third, ""])
        self.assertEqual(out["stop_third"], [0, "INFO: Stopped %d\n" % third, ""])
        self.assertTrue(out["other_alive_at_end"])

    def test_pid_one_left_by_a_container_names_no_init(self):
        out = self.in_namespace("init")
        self.assertEqual(out["java_pid"], 1)
        self.assertEqual(out["file"], "1\n")
        fields = (out["identity"] or "").split(" ")
        self.assertEqual(fields[:2], ["1", boot_id()])
        # What the number names outside the container started at another time.
        self.assertNotEqual(fields[2], str(out["init_start_time"]))
        self.assertEqual(out["status"], [3, "INFO: Not running\n", ""])
        self.assertEqual(out["stop"], [0, "INFO: Not running\n", ""])
        self.assertEqual(out["kill"], [1, "", "ERROR: Not running\n"])
        self.assertEqual(out["caught"], [], "the init was signalled")
        self.assertEqual(out["file_after"], "1\n")
        # Nor does the file name the real host's init (status signals
        # nothing, so it may ask).
        self.assertEqual(self.launcher("status"), [3, "INFO: Not running\n", ""])

    def test_identity_that_does_not_count_leaves_the_old_rule(self):
        proc = self.sleeper()
        pid, boot, start, ns, kind = identity(proc.pid).split()
        pid = int(pid)
        other_boot = "00000000-0000-4000-8000-000000000000"
        running, ended = [0, "INFO: Running as %d\n" % pid, ""], [3, "INFO: Not running\n", ""]
        cases = [
            ("no attribute", None, running),
            ("empty", "", running),
            ("garbage", "garbage\n", running),
            ("no line feed", "%d %s %s %s" % (pid, boot, start, ns), running),
            ("three fields", "%d %s %s\n" % (pid, boot, start), running),
            ("another pid's", "%d %s 1 %s\n" % (pid + 1, boot, ns), running),
            ("another time namespace's", "%d %s 1 %s1\n" % (pid, boot, ns), running),
            ("matching", identity(pid), running),
            ("another start time", "%d %s %d %s\n" % (pid, boot, int(start) + 1, ns), ended),
            ("another start time, five fields",
             "%d %s %d %s procfs\n" % (pid, boot, int(start) + 1, ns), ended),
            # The boot id counts only when both sides read it from procfs (or
            # both from elsewhere); an earlier launcher's record says nothing
            # of its source, so its start time decides.
            ("another boot, both from procfs", "%d %s %s %s procfs\n" % (pid, other_boot, start, ns),
             ended),
            ("another boot id read elsewhere", "%d %s %s %s other\n" % (pid, other_boot, start, ns),
             running),
            ("another boot id of unknown source", "%d %s %s %s\n" % (pid, other_boot, start, ns),
             running),
            ("an unknown kind of source", "%d %s %s %s tmpfs\n" % (pid, other_boot, start, ns),
             running),
        ]
        for name, attribute, expected in cases:
            with self.subTest(name):
                self.record(pid, attribute)
                self.assertEqual(self.launcher("status"), expected)
                self.assertEqual(read_text(self.pid_file), "%d\n" % pid)
        self.assertIsNone(proc.poll())

    def test_launcher_record_without_its_attribute_still_counts(self):
        record = os.path.join(self.inst.tmp, "record")
        pid = started_pid(self.launcher("start", record=record))
        reap_daemon(pid)
        self.inst.pids.append(pid)
        wait_recorded(record)
        self.assertEqual(read_text(self.pid_file), "%d\n" % pid)
        self.assertEqual(get_identity(self.pid_file), identity(pid))
        os.removexattr(self.pid_file, ATTR)
        self.assertEqual(self.launcher("status"), [0, "INFO: Running as %d\n" % pid, ""])
        self.assertEqual(self.launcher("stop"), [0, "INFO: Stopped %d\n" % pid, ""])
        self.assertEqual(read_text(self.pid_file), "")

    def test_a_process_that_may_not_be_signalled_counts_only_by_identity(self):
        if os.geteuid() != 0:
            self.skipTest("running the launcher as another account needs root")
        uid = gid = 65534  # nobody: may not signal this test's processes
        proc = self.sleeper()
        # The other account reaches the installation and owns the pid file.
        for path in (self.inst.tmp, os.path.dirname(self.inst.root)):
            os.chmod(path, 0o755)
        self.record(proc.pid)
        for path in (self.inst.path("var"), os.path.dirname(self.pid_file), self.pid_file):
            os.chown(path, uid, gid)

        def as_nobody(word):
            r = subprocess.run([self.inst.bin, word], env=self.inst.env(), cwd="/",
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=TIMEOUT, user=uid, group=gid, extra_groups=[])
            return [r.returncode, r.stdout, r.stderr]

        refused = "ERROR: signaling pid %d failed due to: operation not permitted\n" % proc.pid
        cases = [
            (identity(proc.pid), [0, "INFO: Running as %d\n" % proc.pid, ""],
             [1, "", refused], [1, "", refused]),
            (None, [3, "INFO: Not running\n", ""], [0, "INFO: Not running\n", ""],
             [1, "", "ERROR: Not running\n"]),
        ]
        for attribute, status, stop, kill in cases:
            with self.subTest(identity=attribute):
                if attribute is None:
                    os.removexattr(self.pid_file, ATTR)
                else:
                    os.setxattr(self.pid_file, ATTR, attribute.encode())
                self.assertEqual([as_nobody(w) for w in ("status", "stop", "kill")],
                                 [status, stop, kill])
                self.assertEqual(read_text(self.pid_file), "%d\n" % proc.pid)
                self.assertIsNone(proc.poll())


class PidPathTest(unittest.TestCase):
    """What may stand at the pid-file path."""

    COMMANDS = ("start", "run", "restart", "status", "stop", "kill")

    def setUp(self):
        self.inst = Installation.with_fake_java(node="node.environment=test\n")
        self.addCleanup(self.inst.cleanup)
        self.dir = os.path.join(self.inst.tmp, "pids")
        os.makedirs(self.dir)
        self.pid_file = os.path.join(self.dir, "launcher.pid")
        self.record = os.path.join(self.inst.tmp, "record")

    def launcher(self, *args):
        return launch(self.inst.bin, "--pid-file", self.pid_file, *args,
                      env=self.inst.env(), cwd=self.inst.tmp, record=self.record)

    def test_link_or_fifo_at_the_path_is_refused_and_nothing_written(self):
        target = os.path.join(self.inst.tmp, "precious")
        missing = os.path.join(self.inst.tmp, "missing")
        cases = [
            ("link to a file", lambda: os.symlink(target, self.pid_file), "is a symbolic link"),
            ("dangling link", lambda: os.symlink(missing, self.pid_file), "is a symbolic link"),
            ("fifo", lambda: os.mkfifo(self.pid_file), "not a regular file"),
        ]
        expected_err = "ERROR: failed to open the pid file '%s': %%s\n" % self.pid_file
        for name, make, cause in cases:
            with self.subTest(name):
                write(target, "not a pid file\n")
                make()
                kind = os.lstat(self.pid_file).st_mode
                for word in self.COMMANDS:
                    self.assertEqual(self.launcher(word), [1, "", expected_err % cause], word)
                self.assertEqual(read_text(target), "not a pid file\n")
                self.assertIsNone(get_identity(target))
                self.assertFalse(os.path.lexists(missing))
                self.assertEqual(os.lstat(self.pid_file).st_mode, kind)
                self.assertFalse(os.path.exists(os.path.join(self.record, "pid")),
                                 "java ran")
                os.unlink(self.pid_file)

    def test_links_among_the_directories_are_followed(self):
        self.pid_file = os.path.join(self.inst.tmp, "linked", "launcher.pid")
        os.symlink(self.dir, os.path.dirname(self.pid_file))
        pid = started_pid(self.launcher("start"))
        reap_daemon(pid)
        self.inst.pids.append(pid)
        self.assertEqual(wait_recorded(self.record), pid)
        self.assertEqual(read_text(os.path.join(self.dir, "launcher.pid")), "%d\n" % pid)
        self.assertEqual(self.launcher("stop"), [0, "INFO: Stopped %d\n" % pid, ""])

    def test_path_replaced_while_stop_waits(self):
        # The server it signalled has ended, so stop has done its work; what
        # now stands at the path is not the file it read, so there is
        # nothing of it to clear, and the newcomer is left exactly as it is
        # (a link is never written through).
        for name, link in [("a file renamed over it", False), ("a link renamed over it", True)]:
            with self.subTest(name):
                self.stop_while_replaced(link)

    def stop_while_replaced(self, link):
        stubborn = subprocess.Popen(
            [sys.executable, "-c", "import signal, time\n"
             "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
             "print('ready', flush=True)\ntime.sleep(120)\n"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        threading.Thread(target=stubborn.wait, daemon=True).start()
        self.addCleanup(stubborn.stdout.close)
        self.addCleanup(stubborn.kill)
        self.assertEqual(stubborn.stdout.readline(), b"ready\n")
        write(self.pid_file, "%d\n" % stubborn.pid)

        stop = subprocess.Popen([self.inst.bin, "--pid-file", self.pid_file, "stop"],
                                env=self.inst.env(), cwd=self.inst.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(stop.kill)
        # Waiting means: holding a pidfd of the process, blocked in poll(2).
        def waiting():
            fds = os.path.join("/proc/%d/fd" % stop.pid)
            try:
                holds = any(os.readlink(os.path.join(fds, fd)) == "anon_inode:[pidfd]"
                            for fd in os.listdir(fds))
                syscall = read_text("/proc/%d/syscall" % stop.pid) or ""
            except OSError:
                return False
            return holds and syscall.split(" ")[0] in ("7", "271")  # poll, ppoll
        self.assertTrue(wait_for(waiting), "stop never waited on the process")

        replacement, other = self.pid_file + ".new", os.path.join(self.inst.tmp, "other")
        write(other if link else replacement, "someone else's\n")
        if link:
            os.symlink(other, replacement)
        os.rename(replacement, self.pid_file)
        inode = os.stat(self.pid_file).st_ino
        self.assertIsNone(stop.poll(), "stop ended while the process ran")
        stubborn.kill()
        out, err = stop.communicate(timeout=TIMEOUT)
        self.assertEqual([stop.returncode, out, err], [0, "INFO: Stopped %d\n" % stubborn.pid, ""])
        self.assertEqual(read_text(self.pid_file), "someone else's\n")
        self.assertEqual(os.stat(self.pid_file).st_ino, inode)
        self.assertIsNone(get_identity(os.path.realpath(self.pid_file)))
        self.assertEqual(os.path.islink(self.pid_file), link)
        os.unlink(self.pid_file)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--in-namespace"]:
        result = SCENARIOS[sys.argv[2]](**json.loads(sys.argv[3]))
        print(json.dumps(result))
    else:
        unittest.main()
