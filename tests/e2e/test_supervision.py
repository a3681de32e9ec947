"""What an operator leans on day to day, through the built binary: a stop
with a bound (stop-timeout-ms, then SIGKILL), a kill that ends what the
server left in its session, pid 1 of a pid namespace, and a start that waits
until the server listens on its port (start-ready-port).

The servers: the fake java (one that ignores SIGTERM, one with a child in
its session that outlives it) and, for the port, a small real Java server
that listens after a delay, never, or finds its port taken."""

import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import unittest

import e2e_support
from e2e_support import (
    Installation, alive, free_port, gone, read_text, reap, setUpModule, wait_for,
    wait_until, write)
from test_races import processes_of

TIMEOUT = 30

READY_SERVER_SOURCE = """
import java.net.BindException;
import java.net.InetAddress;
import java.net.ServerSocket;

// Listens on ready.port after ready.delay-ms (ready.mode=listen), never
// (never), or tries and keeps running without it (held).
public class ReadyServer {
  public static void main(String[] args) throws Exception {
    int port = Integer.getInteger("ready.port");
    String mode = System.getProperty("ready.mode", "listen");
    Thread.sleep(Long.getLong("ready.delay-ms", 0L));
    ServerSocket socket = null;
    if (mode.equals("listen")) {
      socket = new ServerSocket(port, 50, InetAddress.getByName("127.0.0.1"));
      System.out.println("listening on " + port);
    } else if (mode.equals("held")) {
      try {
        socket = new ServerSocket(port, 50, InetAddress.getByName("127.0.0.1"));
      } catch (BindException e) {
        System.out.println("SEVERE: " + e);
      }
    } else {
      System.out.println("ReadyServer " + mode);
    }
    Thread.sleep(Long.MAX_VALUE);
  }
}
"""


def ready_server_jar():
    return e2e_support._build_jar("ready", "launcher-ready-jar-", "ready-server.jar",
                                  source="ReadyServer.java", text=READY_SERVER_SOURCE)


accepts = e2e_support.accepts


def listening_socket():
    """A socket listening on 127.0.0.1 and a free port; closed by the caller."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s, s.getsockname()[1]


class FakeJavaTest(unittest.TestCase):
    """The fake java as the server."""

    def setUp(self):
        self.inst = Installation.with_fake_java(node="node.environment=test\n")
        self.addCleanup(self.assert_nothing_left)
        self.addCleanup(self.inst.cleanup)
        self.log = self.inst.launcher_log

    def assert_nothing_left(self):
        self.assertTrue(wait_for(lambda: not processes_of(self.inst), timeout=10),
                        processes_of(self.inst))

    def configure(self, **keys):
        text = "main-class=Main\n" + "".join(
            "%s=%s\n" % (key.replace("_", "-"), value) for key, value in keys.items())
        write(self.inst.path("bin", "launcher.properties"), text)

    def launcher(self, *args, **kwargs):
        kwargs.setdefault("timeout", TIMEOUT)
        return self.inst.outcome(*args, **kwargs)

    def start(self, child=False, **extra):
        """Starts the fake java; returns its pid and, with `child`, the pid of
        the child it leaves in its session."""
        record, env = self.inst.record_env(**extra)
        if child:
            env["FAKE_JAVA_CHILD"] = os.path.join(record, "child")
        status, out, err = self.launcher("start", env=env)
        self.assertEqual((status, err), (0, ""))
        m = re.fullmatch(r"INFO: started as (\d+)\n", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        reap(pid)
        self.inst.pids.append(pid)
        wait_until(lambda: os.path.exists(os.path.join(record, "pid")), what="the record")
        self.assertEqual(int(read_text(os.path.join(record, "pid"))), pid)
        if not child:
            return pid
        member = int(read_text(os.path.join(record, "child")))
        self.inst.pids.append(member)
        return pid, member

    def assert_stopped(self, *pids):
        for pid in pids:
            self.assertTrue(gone(pid), "pid %d still runs" % pid)
        self.assertEqual(read_text(self.inst.pid_file), "")
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))

    # --- stop-timeout-ms ---------------------------------------------------------

    def test_stop_kills_a_server_that_ignores_sigterm_after_the_timeout(self):
        self.configure(stop_timeout_ms=300)
        pid = self.start(FAKE_JAVA_IGNORE_TERM="1")
        self.assertEqual(self.launcher("stop"),
                         (0, "INFO: Killed %d (it had not stopped within 300 ms)\n" % pid, ""))
        self.assert_stopped(pid)
        # restart takes the same way, then starts anew.
        pid = self.start(FAKE_JAVA_IGNORE_TERM="1")
        status, out, err = self.launcher("restart")
        self.assertEqual((status, err), (0, ""))
        m = re.fullmatch(r"INFO: Killed %d \(it had not stopped within 300 ms\)\n"
                         r"INFO: started as (\d+)\n" % pid, out)
        self.assertIsNotNone(m, out)
        reap(int(m.group(1)))
        self.inst.pids.append(int(m.group(1)))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %s\n" % m.group(1), ""))

    def test_without_a_timeout_stop_waits_and_says_so_on_a_terminal(self):
        pid = self.start(FAKE_JAVA_IGNORE_TERM="1")
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        stop = subprocess.Popen([self.inst.bin, "stop"], env=self.inst.env(NO_COLOR="1"),
                                cwd=self.inst.tmp, stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=subprocess.PIPE)
        os.close(slave)
        self.addCleanup(lambda: stop.poll() is None and stop.kill())
        seen = b""
        want = b"INFO: Waiting for %d to end\r\n" % pid
        deadline_reads = 0
        while want not in seen and deadline_reads < 150:
            ready, _, _ = select.select([master], [], [], 0.1)
            deadline_reads += 1
            if ready:
                seen += os.read(master, 1024)
        self.assertEqual(seen, want)
        # It still waits, without a bound: another launcher's kill ends the
        # server, and the stop reports it stopped.
        self.assertIsNone(stop.poll())
        self.assertEqual(self.launcher("kill"), (0, "INFO: Killed %d\n" % pid, ""))
        _, err = stop.communicate(timeout=TIMEOUT)
        while select.select([master], [], [], 0.5)[0]:
            try:
                chunk = os.read(master, 1024)
            except OSError:  # the terminal has no writer left
                break
            if not chunk:
                break
            seen += chunk
        self.assertEqual((stop.returncode, seen.replace(b"\r\n", b"\n"), err),
                         (0, b"INFO: Waiting for %d to end\nINFO: Stopped %d\n" % (pid, pid),
                          b""))
        self.assert_stopped(pid)

    def test_stop_timeout_values(self):
        # An invalid one fails before anything is signalled.
        pid = self.start()
        for value in ("", "0", "-1", "+5", "1.5", "ten", "86400001", "000000001", "5 s"):
            with self.subTest(value=value):
                self.configure(stop_timeout_ms=value)
                want = (1, "", "ERROR: launcher config has an invalid 'stop-timeout-ms' "
                               "value: \"%s\"\n" % value)
                self.assertEqual(self.launcher("stop"), want)
                self.assertEqual(self.launcher("restart"), want)
                # start reads it only when it is to wait for a port.
                self.assertEqual(self.launcher("start"),
                                 (1, "", "ERROR: already running as %d\n" % pid))
                self.configure(stop_timeout_ms=value, start_ready_port=free_port())
                self.assertEqual(self.launcher("start"), want)
                self.assertEqual(self.inst.read_pid(), pid)
                self.assertEqual(self.launcher("status"),
                                 (0, "INFO: Running as %d\n" % pid, ""))
        self.configure(stop_timeout_ms="ten")
        self.assertEqual(self.launcher("kill"), (0, "INFO: Killed %d\n" % pid, ""))
        self.assert_stopped(pid)
        for value in ("1", "86400000", "00002000 \t"):
            with self.subTest(value=value):
                self.configure(stop_timeout_ms=value)
                pid = self.start()
                self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))
                self.assert_stopped(pid)

    # --- the session ---------------------------------------------------------------

    def test_kill_ends_the_session_the_server_leads_and_no_other(self):
        pid, member = self.start(child=True)
        self.assertEqual(self.launcher("kill"),
                         (0, "INFO: Killed %d\nINFO: Also killed, left in its session: [%d]\n"
                          % (pid, member), ""))
        self.assert_stopped(pid, member)
        # A run from here stays in this test's session, which it does not
        # lead: kill signals it alone, as it always did.
        record, env = self.inst.record_env(FAKE_JAVA_CHILD=os.path.join(self.inst.tmp, "child"))
        run = e2e_support.spawn([self.inst.bin, "run"], env=env, cwd=self.inst.tmp)
        self.inst.pids.append(run.pid)
        wait_until(lambda: os.path.exists(os.path.join(record, "pid")), what="the record")
        member = int(read_text(os.path.join(self.inst.tmp, "child")))
        self.inst.pids.append(member)
        self.assertEqual(self.launcher("kill"), (0, "INFO: Killed %d\n" % run.pid, ""))
        self.assertEqual(run.wait(), -signal.SIGKILL)
        self.assertTrue(alive(member))
        os.kill(member, signal.SIGKILL)

    def test_stop_names_what_the_server_left_in_its_session(self):
        pid, member = self.start(child=True)
        self.assertEqual(self.launcher("stop"),
                         (0, "INFO: Stopped %d\nINFO: Left running in its session: [%d]\n"
                          % (pid, member), ""))
        self.assertTrue(gone(pid))
        self.assertTrue(alive(member))
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
        os.kill(member, signal.SIGKILL)

    def test_the_escalation_ends_the_session_too(self):
        self.configure(stop_timeout_ms=200)
        pid, member = self.start(child=True, FAKE_JAVA_IGNORE_TERM="1")
        self.assertEqual(self.launcher("stop"),
                         (0, "INFO: Killed %d (it had not stopped within 200 ms)\n"
                             "INFO: Also killed, left in its session: [%d]\n" % (pid, member),
                          ""))
        self.assert_stopped(pid, member)

    # --- pid 1 of a pid namespace ----------------------------------------------------

    def test_pid_1_of_its_own_namespace_is_refused_at_once(self):
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
            self.skipTest("needs root, unshare(1) and nsenter(1) for a pid namespace")
        probe = subprocess.run(["unshare", "-pf", "--mount-proc", "--kill-child", "true"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("unshare -pf --mount-proc fails here: %s" % probe.stderr.strip())
        self.configure(stop_timeout_ms=200)
        record, env = self.inst.record_env(FAKE_JAVA_IGNORE_TERM="1")
        nested = e2e_support.spawn(["unshare", "-pf", "--mount-proc", "--kill-child",
                                    self.inst.bin, "run"], env=env, cwd=self.inst.tmp)
        self.addCleanup(nested.kill)
        wait_until(lambda: os.path.exists(os.path.join(record, "pid")), what="the record")
        self.assertEqual(read_text(os.path.join(record, "pid")), "1\n")
        children = read_text("/proc/%d/task/%d/children" % (nested.pid, nested.pid)).split()
        self.assertEqual(len(children), 1, children)
        init = int(children[0])

        def inside(word):
            # Bounded inside: a launcher that waited for good would keep the
            # output open after nsenter had gone.
            r = e2e_support.run(["nsenter", "-t", str(init), "-p", "-m",
                                 "timeout", "-s", "KILL", "10", self.inst.bin, word],
                                env=self.inst.env(), cwd=self.inst.tmp, timeout=TIMEOUT)
            return r.returncode, r.stdout, r.stderr

        refused = (1, "", "ERROR: cannot kill pid 1 from inside its own pid namespace: "
                          "stop the container instead\n")
        self.assertEqual(inside("kill"), refused)
        self.assertEqual(inside("stop"), refused)
        self.assertEqual(read_text(self.inst.pid_file), "1\n")
        self.assertEqual(inside("status"), (0, "INFO: Running as 1\n", ""))
        self.assertTrue(alive(init))
        os.kill(init, signal.SIGKILL)
        nested.wait(TIMEOUT)
        self.assertTrue(gone(init))

    # --- start-ready-port with the fake java ------------------------------------------

    def test_a_server_that_ends_before_it_listens(self):
        port = free_port()
        self.configure(start_grace_ms=100, start_ready_port=port)
        env = self.inst.env(FAKE_JAVA_EXIT="3", FAKE_JAVA_EXIT_AFTER="0.5")
        self.assertEqual(self.launcher("start", env=env),
                         (1, "", "ERROR: the daemon ended before it listened on port %d, "
                                 "with exit status 3; the launcher log '%s' says: fake java "
                                 "running\n" % (port, self.log)))
        self.assert_stopped()

    def test_only_a_socket_of_the_server_makes_it_ready(self):
        held, port = listening_socket()
        self.addCleanup(held.close)
        self.configure(start_ready_port=port, start_ready_timeout_ms=300, stop_timeout_ms=200)
        # Held by this test: the server never counts as listening. It
        # ignores SIGTERM, and leaves a child: both are killed.
        record, env = self.inst.record_env(FAKE_JAVA_IGNORE_TERM="1",
                                           FAKE_JAVA_CHILD=os.path.join(self.inst.tmp, "child"))
        status, out, err = self.launcher("start", env=env)
        server = int(read_text(os.path.join(record, "pid")))
        member = int(read_text(os.path.join(self.inst.tmp, "child")))
        self.inst.pids += [server, member]
        self.assertEqual((status, out, err),
                         (1, "INFO: Also killed, left in its session: [%d]\n" % member,
                          "ERROR: the server did not listen on port %d within 300 ms and was "
                          "stopped; the launcher log '%s' says: fake java running\n"
                          % (port, self.log)))
        self.assert_stopped(server, member)
        self.assertTrue(accepts(port))
        # Handed to the server, as a service manager hands a socket: ready
        # at once.
        record, env = self.inst.record_env()
        r = self.inst.run("start", env=env, pass_fds=(held.fileno(),), timeout=TIMEOUT)
        m = re.fullmatch(r"INFO: started as (\d+)\n", r.stdout)
        self.assertIsNotNone(m, (r.stdout, r.stderr))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        pid = int(m.group(1))
        reap(pid)
        self.inst.pids.append(pid)
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))

    def test_invalid_readiness_values_fail_before_anything_starts_or_stops(self):
        pid = self.start()
        cases = [("start-ready-port", value, {"start_ready_port": value})
                 for value in ("", "0", "65536", "008080", "http", "-1")]
        cases += [("start-ready-timeout-ms", value,
                   {"start_ready_port": free_port(), "start_ready_timeout_ms": value})
                  for value in ("", "0", "3600001", "00000001", "1m")]
        for key, value, keys in cases:
            with self.subTest(key=key, value=value):
                self.configure(**keys)
                want = (1, "", "ERROR: launcher config has an invalid '%s' value: \"%s\"\n"
                        % (key, value))
                self.assertEqual(self.launcher("start"), want)
                self.assertEqual(self.launcher("restart"), want)
                self.assertEqual(self.inst.read_pid(), pid)
                self.assertEqual(self.launcher("status"),
                                 (0, "INFO: Running as %d\n" % pid, ""))
        # Without a port the time-out is not read.
        self.configure(start_ready_timeout_ms="soon")
        self.assertEqual(self.launcher("start"), (1, "", "ERROR: already running as %d\n" % pid))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))
        self.assert_stopped(pid)

    def test_a_proc_of_another_pid_namespace_cannot_tell_the_port(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare(1) for a pid namespace")
        probe = subprocess.run(["unshare", "-pf", "--kill-child", "true"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("unshare -pf fails here: %s" % probe.stderr.strip())
        port = free_port()
        self.configure(start_ready_port=port)
        # A new pid namespace that keeps this one's /proc.
        want = (1, "", "ERROR: cannot wait for port %d: /proc shows another pid namespace\n"
                % port)
        r = e2e_support.run(["unshare", "-pf", "--kill-child", self.inst.bin, "start"],
                            env=self.inst.env(), cwd=self.inst.tmp, timeout=TIMEOUT)
        self.assertEqual((r.returncode, r.stdout, r.stderr), want)
        self.assertEqual(read_text(self.inst.pid_file), "")
        # Nor does restart stop what runs.
        self.configure()
        pid = self.start()
        self.configure(start_ready_port=port)
        r = e2e_support.run(["unshare", "-pf", "--kill-child", self.inst.bin, "restart"],
                            env=self.inst.env(), cwd=self.inst.tmp, timeout=TIMEOUT)
        self.assertEqual((r.returncode, r.stdout, r.stderr), want)
        self.assertEqual(self.inst.read_pid(), pid)
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % pid, ""))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))


class ReadyServerTest(unittest.TestCase):
    """A real JVM that listens after a delay, never, or finds its port taken."""

    def setUp(self):
        self.inst = Installation.create(self)
        shutil.copy(ready_server_jar(), self.inst.path("lib", "ready-server.jar"))
        self.port = free_port()
        self.log = self.inst.launcher_log

    def configure(self, mode, delay_ms=0, **keys):
        properties = "main-class=ReadyServer\nstart-ready-port=%d\n" % self.port + "".join(
            "%s=%s\n" % (key.replace("_", "-"), value) for key, value in keys.items())
        self.inst.configure(
            main_class="ReadyServer", launcher_properties=properties,
            jvm_config="-Xmx64m\n-XX:+UseSerialGC\n-XX:TieredStopAtLevel=1\n",
            node="ready.port=%d\nready.mode=%s\nready.delay-ms=%d\n" % (self.port, mode,
                                                                       delay_ms))

    def launcher(self, *args):
        return self.inst.outcome(*args, timeout=TIMEOUT + 60)

    def started(self, out, before=""):
        m = re.fullmatch(re.escape(before) + r"INFO: started as (\d+)\n", out)
        self.assertIsNotNone(m, out)
        pid = int(m.group(1))
        reap(pid)
        return pid

    def test_start_reports_a_server_once_it_listens(self):
        self.configure("listen", delay_ms=2000)
        status, out, err = self.launcher("start")
        self.assertEqual((status, err), (0, ""))
        pid = self.started(out)
        # Listening by the time start says so, not a moment later.
        self.assertTrue(accepts(self.port))
        status, out, err = self.launcher("restart")
        self.assertEqual((status, err), (0, ""))
        pid = self.started(out, before="INFO: Stopped %d\n" % pid)
        self.assertTrue(accepts(self.port))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))

    def test_a_server_that_never_listens_is_stopped(self):
        self.configure("never", start_ready_timeout_ms=2000)
        self.assertEqual(self.launcher("start"),
                         (1, "", "ERROR: the server did not listen on port %d within 2000 ms "
                                 "and was stopped; the launcher log '%s' says: ReadyServer "
                                 "never\n" % (self.port, self.log)))
        self.assertEqual(read_text(self.inst.pid_file), "")
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
        # restart too, after stopping the server that listened.
        self.configure("listen")
        status, out, err = self.launcher("start")
        self.assertEqual((status, err), (0, ""))
        pid = self.started(out)
        self.configure("never", start_ready_timeout_ms=2000)
        self.assertEqual(self.launcher("restart"),
                         (1, "INFO: Stopped %d\n" % pid,
                          "ERROR: the server did not listen on port %d within 2000 ms and was "
                          "stopped; the launcher log '%s' says: ReadyServer never\n"
                          % (self.port, self.log)))
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))

    def test_a_port_held_by_another_process_never_makes_the_server_ready(self):
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(held.close)
        held.bind(("127.0.0.1", self.port))
        held.listen(1)
        self.configure("held", start_ready_timeout_ms=2000)
        self.assertEqual(self.launcher("start"),
                         (1, "", "ERROR: the server did not listen on port %d within 2000 ms "
                                 "and was stopped; the launcher log '%s' says: SEVERE: "
                                 "java.net.BindException: Address already in use\n"
                                 % (self.port, self.log)))
        self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
        self.assertTrue(accepts(self.port))


if __name__ == "__main__":
    unittest.main()
