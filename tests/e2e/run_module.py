"""Runs one end-to-end test module so that nothing it started outlives it.

    python3 run_module.py [--timeout SECONDS] [--max-processes N] MODULE

CTest runs every tests/e2e/test_*.py through this script. It becomes the
child subreaper of the module, so every process the module starts stays its
descendant however it detaches: a `launcher start` daemon in its own
session, a fake java, a start parent, the first process of a pid namespace.
Then it runs `python3 -m unittest -v MODULE` and, when that ends (passed,
failed, crashed, or ended here), kills whatever of the module is still
running and reaps it. The module's exit status is passed on; leftovers are
listed and turn a pass into a failure, since a passing module must end what
it started.

The module is ended when
- it runs longer than SECONDS (a hang): its threads' Python tracebacks are
  printed first (faulthandler, on SIGUSR1), so the log says where it hung;
- more than N of its processes run at once (a runaway, such as a copy of
  the launcher that starts another copy, each waiting for the next);
- this script gets SIGTERM, SIGINT or SIGHUP.
"""

import argparse
import contextlib
import os
import signal
import subprocess
import sys
import time

import e2e_support

HERE = os.path.dirname(os.path.abspath(__file__))

# How long the final clean-up keeps killing before it gives up, how long a
# module that outlived its bound gets to print its tracebacks, and how long a
# process that a module killed as it ended may take to die. The first two
# together stay below the margin between a module's bound and CTest's
# TIMEOUT (LAUNCHER_E2E_MARGIN in CMakeLists.txt).
CLEANUP_SECONDS = 8.0
TRACEBACK_SECONDS = 1.0
LINGER_SECONDS = 3.0


def say(text):
    sys.stderr.write("run_module: %s\n" % text)
    sys.stderr.flush()


def descendants(root):
    """The pids of every live process below `root`, parents before their
    children."""
    children = {}
    for pid in e2e_support.all_pids():
        stat = e2e_support.proc_stat(pid)
        if stat is not None:
            children.setdefault(stat[1], []).append(pid)
    found = []
    queue = [root]
    while queue:
        for child in children.get(queue.pop(), ()):
            found.append(child)
            queue.append(child)
    return found


def describe(pid):
    return "  %d %s" % (pid, e2e_support.cmdline(pid).strip() or "?")


def kill_everything(me, exclude=()):
    """SIGKILLs every descendant but `exclude` until none is left; a process
    that forks meanwhile only adds children that the next pass kills.
    Returns the pids still there when CLEANUP_SECONDS have passed."""
    deadline = time.monotonic() + CLEANUP_SECONDS
    while True:
        e2e_support.reap_orphans()
        left = [pid for pid in descendants(me)
                if pid not in exclude and e2e_support.pid_alive(pid)]
        if not left or time.monotonic() >= deadline:
            return left
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.01)


# `python3 -m unittest`, which prints its threads' tracebacks on SIGUSR1.
UNITTEST = """
import faulthandler, signal, sys, unittest
faulthandler.register(signal.SIGUSR1, all_threads=True)
sys.argv[0] = "python3 -m unittest"
unittest.main(module=None)
"""


class Ended(Exception):
    """A signal asked this script to end the module."""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=150.0)
    parser.add_argument("--max-processes", type=int, default=1000)
    parser.add_argument("module")
    args = parser.parse_args()

    # The module's orphans come here and are reaped at once, as init would
    # (a daemon stopped by the module is gone, not a zombie); the module's
    # own process is left to its Popen.
    try:
        e2e_support.enable_subreaper(required=True)
    except OSError as e:
        say("cannot become the subreaper of the module (errno %d); "
            "its detached processes are not collected" % e.errno)

    def on_signal(signum, frame):
        raise Ended(signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)

    me = os.getpid()
    child = subprocess.Popen([sys.executable, "-c", UNITTEST, "-v", args.module], cwd=HERE)
    deadline = time.monotonic() + args.timeout
    failure = None
    status = 1
    try:
        while True:
            # The costlier count of every process below this one is taken
            # every half second.
            try:
                status = child.wait(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                pass
            if time.monotonic() >= deadline:
                failure = "%s did not finish within %.0f s; ending it" % (
                    args.module, args.timeout)
                break
            running = descendants(me)
            if len(running) > args.max_processes:
                failure = ("%s runs %d processes at once (more than %d): a runaway; "
                           "ending it" % (args.module, len(running), args.max_processes))
                break
    except Ended as ended:
        failure = "ending %s on signal %d" % (args.module, ended.args[0])
    # From here on the clean-up runs to its end, whatever arrives.
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)

    if failure:
        say(failure)
        if child.poll() is None:
            # Its own processes first, so the tracebacks show the hang rather
            # than a run torn down under the test's feet.
            running = [pid for pid in descendants(me)
                       if pid != child.pid and e2e_support.pid_alive(pid)]
            if running:
                say("ending its %d processes:" % len(running))
                for pid in running[:50]:
                    say(describe(pid))
                if len(running) > 50:
                    say("  ...")
            kill_everything(me, exclude={child.pid})
            say("the module's threads were at:")
            with contextlib.suppress(ProcessLookupError):
                child.send_signal(signal.SIGUSR1)
            with contextlib.suppress(subprocess.TimeoutExpired):
                child.wait(timeout=TRACEBACK_SECONDS)
            child.kill()
            child.wait()
        status = 1

    # A process the module killed just before it ended may not have died
    # yet: give those a moment before calling anything left behind.
    def still_running():
        e2e_support.reap_orphans()
        return [pid for pid in descendants(me) if e2e_support.pid_alive(pid)]
    left = still_running()
    if left and not failure:
        e2e_support.poll(lambda: not still_running(), LINGER_SECONDS, 0.02)
        left = still_running()
    if left:
        say("%d processes of %s were still running; ending them:"
            % (len(left), args.module))
        for pid in left[:50]:
            say(describe(pid))
        if len(left) > 50:
            say("  ...")
        if status == 0:
            say("FAILED: a module must end what it started")
            status = 1
    survivors = kill_everything(me)
    if survivors:
        say("could not end %d processes:" % len(survivors))
        for pid in survivors:
            say(describe(pid))
        status = 1
    e2e_support.reap_orphans()
    return status if status >= 0 else 1


if __name__ == "__main__":
    sys.exit(main())
