#!/usr/bin/env python3
"""Measures the launcher against what users would run instead, side by side
in one run, and prints one table: medians, spreads, ratios and targets.

Usage: scripts/bench.py BUILD_DIR [--quick]     (what `make bench` runs)

Everything runs in throw-away installations made by the shipped install
rules (`cmake --install --strip`, so the stripped binary and the shipped
wrapper), with a real JDK and a Java server in a JAR under lib/ that
listens on a loopback port and then writes a ready file.

Who runs what: the installation's owner. Run as root, the benchmark makes
a system account of its own (launcher-bench, removed afterwards), gives it
the installation's var/ (prepare-data-dir.sh, the layout of a service
account) and runs every command as that account, and `status` once more
as root, whose walk of the account's paths comes on top. Run as another
user, that user owns everything and the root rows are skipped.

- Short commands run in alternating turns (A B C, B C A, ...) under a
  small static helper that times each from its spawn to its reap, with
  the output thrown away: `launcher status` (nothing running, and with a
  live server) against the floor program (scripts/bench/status_floor.cc:
  what a truthful status needs and nothing more), a static program whose
  main returns 0 and /bin/true; the wrapper against `sh -c 'exec BINARY
  status'`. Ratios are taken turn by turn and shown as median (min .. max).
- `run` of a main class that returns at once against the one JVM command a
  user would run (the command line that `-v run` prints) and against the
  two invocations the launcher makes (`java -version`, then that command);
  the same with a static stand-in for java, which leaves the launcher's
  own share.
- `start` to the server listening (its ready file, watched every 200 us
  while start runs) against `nohup JAVA... > log 2>&1 & echo $! > pid` and
  against `start-stop-daemon --start --background --make-pidfile` with the
  same Java command, beside a bare `java -version` (the probe the launcher
  runs first) and `start` with `start-grace-ms=0`, in rounds that turn the
  order; ratios round by round. With 6 GiB of memory free, again with a
  heavy jvm.config (-Xms2g -XX:+AlwaysPreTouch).
- `stop` from the server's end to stop's exit, under a child subreaper
  and under the machine's own reaper of orphans (init).
- The readers: `status` with 50,000 lines in node.properties or in
  jvm.config against 10 lines, and its peak resident memory (ru_maxrss)
  against the file's size.
- Peak resident memory of one `status` and the size of the shipped binary.

Every command's exit status and output are checked before and after it is
timed, and every timed run's exit status; anything unexpected ends the run
with exit status 1. Missed targets are reported in the table and the last
line, without failing the run: they depend on the machine and its load.
"""

import argparse
import datetime
import os
import platform
import pwd
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS_DIR = os.path.join(HERE, "bench")
COMMAND_TIMEOUT = 120
ACCOUNT = "launcher-bench"
START_STOP_DAEMON = "/usr/sbin/start-stop-daemon"
# The readers' rows: this many lines of about 45 bytes (the size of a
# typical property line) against ten.
BIG_LINES = 50000


class BenchError(Exception):
    pass


def fail(message):
    raise BenchError(message)


def run(argv, timeout=COMMAND_TIMEOUT, who=None, **kwargs):
    """subprocess.run with text output, a time-out and, with `who` (an
    Owner), the owner's uid, gid and no supplementary groups, set in the
    child itself so no extra program runs in between."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    if who is not None:
        kwargs.update(who.ids)
    try:
        return subprocess.run(argv, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired:
        fail("%s did not finish within %d s" % (argv, timeout))


def checked(argv, what, **kwargs):
    result = run(argv, **kwargs)
    if result.returncode != 0:
        fail("%s failed (exit %d):\n%s%s" % (what, result.returncode, result.stdout, result.stderr))
    return result


class Owner:
    """The installation's owner, who runs the server: the benchmark's own
    system account when it runs as root, else the caller (`ids` empty)."""

    def __init__(self):
        self.name = pwd.getpwuid(os.geteuid()).pw_name
        self.ids = {}
        self.created = False
        self.is_root = os.geteuid() == 0
        self.skip_reason = None if self.is_root else "not run as root"

    def make_account(self):
        if not self.is_root:
            return
        if not shutil.which("useradd"):
            self.skip_reason = "useradd is missing, so there is no account to own the data"
            return
        try:
            entry = pwd.getpwnam(ACCOUNT)
        except KeyError:
            checked(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                     "--shell", "/usr/sbin/nologin", "--user-group", ACCOUNT], "useradd")
            self.created = True
            entry = pwd.getpwnam(ACCOUNT)
        self.name = ACCOUNT
        self.ids = dict(user=entry.pw_uid, group=entry.pw_gid, extra_groups=[])
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    @property
    def account(self):
        return bool(self.ids)

    def remove(self):
        if self.created:
            run(["userdel", ACCOUNT])
            if run(["getent", "group", ACCOUNT]).returncode == 0:
                run(["groupdel", ACCOUNT])
        if self.account:
            shutil.rmtree("/tmp/hsperfdata_%s" % ACCOUNT, ignore_errors=True)


# --- the things measured -----------------------------------------------------

def cmake_cache(build):
    values = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                values[m.group(1)] = m.group(2)
    return values


def launcher_flags(build):
    """(compiler, compile flags, link flags) of the launcher executable, as
    the build's own ninja rules have them."""
    cache = cmake_cache(build)
    ninja = cache.get("CMAKE_MAKE_PROGRAM") or "ninja"
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        fail("%s is not a Ninja build directory (configure it with `make build`)" % build)
    commands = checked([ninja, "-C", build, "-t", "commands", "launcher"],
                       "ninja -t commands").stdout.splitlines()
    compile_line = next((c for c in commands if re.search(r"\s-c\s\S*src/main\.cc$", c)), None)
    link_line = next((c for c in commands if re.search(r"\s-o launcher(\s|$)", c)), None)
    if not compile_line or not link_line:
        fail("cannot find the launcher's compile and link commands in %s" % build)
    words = shlex.split(compile_line)
    compiler, compile_flags = words[0], []
    skip_next = False
    for word in words[1:]:
        if skip_next:
            skip_next = False
        elif word in ("-MT", "-MF", "-o", "-c"):
            skip_next = True
        elif word != "-MD" and not word.startswith("-I"):
            compile_flags.append(word)
    link_words = shlex.split(link_line.replace(": &&", "").replace("&& :", ""))
    link_flags = []
    skip_next = False
    for word in link_words[1:]:
        if skip_next:
            skip_next = False
        elif word == "-o":
            skip_next = True
        elif word.startswith("-") and not word.endswith((".o", ".a")):
            link_flags.append(word)
    return compiler, compile_flags, link_flags, cache.get("CMAKE_STRIP") or "strip"


def build_tools(build, out):
    compiler, compile_flags, link_flags, strip = launcher_flags(build)
    built = {}
    for name, source in (("exit-only", "exit_only.cc"), ("tools", "tools.cc"),
                         ("status-floor", "status_floor.cc")):
        path = os.path.join(out, name)
        checked([compiler] + compile_flags + link_flags +
                [os.path.join(TOOLS_DIR, source), "-o", path], "building " + source)
        # Stripped like the shipped launcher, so both start from files alike.
        checked([strip, path], "strip " + name)
        built[name] = path
    return built, compiler


def java_home():
    home = os.environ.get("JAVA_HOME")
    if home and os.access(os.path.join(home, "bin", "java"), os.X_OK):
        return home
    java = shutil.which("java")
    if not java:
        fail("java is not installed (JAVA_HOME is unset and java is not on PATH)")
    return os.path.dirname(os.path.dirname(os.path.realpath(java)))


def make_installation(build, root, jar, node_properties="node.environment=bench\n",
                      jvm_config="-Xmx64m\n-XX:+UseSerialGC\n"):
    """An installation at `root` by the shipped install rules, with the
    benchmark's JAR in lib/ and the floor program beside the launcher."""
    checked(["cmake", "--install", build, "--prefix", root, "--strip"], "cmake --install")
    os.makedirs(os.path.join(root, "lib"), exist_ok=True)
    shutil.copy(jar, os.path.join(root, "lib", "bench.jar"))
    files = {
        "bin/launcher.properties": "main-class=BenchMain\n",
        "etc/jvm.config": jvm_config,
        "etc/config.properties": "",
        "etc/node.properties": node_properties,
    }
    for relative, text in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def build_jar(jdk, work):
    classes = os.path.join(work, "classes")
    checked([os.path.join(jdk, "bin", "javac"), "-d", classes,
             os.path.join(TOOLS_DIR, "BenchMain.java")], "javac")
    jar = os.path.join(work, "bench.jar")
    checked([os.path.join(jdk, "bin", "jar"), "cf", jar, "-C", classes, "."], "jar")
    return jar


class Expect:
    """What one command must do: its exit status and its output (standard
    output and error together): a pattern that must match it whole, or a
    predicate."""

    def __init__(self, status, output, describe=""):
        self.status = status
        self.output = output
        self.describe = describe

    def matches(self, text):
        if callable(self.output):
            return self.output(text)
        return re.fullmatch(self.output, text) is not None

    def check(self, argv, env, cwd=None, who=None):
        result = run(argv, env=env, stderr=subprocess.STDOUT, cwd=cwd, who=who)
        if result.returncode != self.status:
            fail("%s: exit status %d, expected %d; output:\n%s"
                 % (" ".join(argv), result.returncode, self.status, result.stdout))
        if not self.matches(result.stdout):
            fail("%s: unexpected output (expected %s):\n%s"
                 % (" ".join(argv), self.describe or self.output, result.stdout))
        return result.stdout


class Command:
    def __init__(self, label, argv, expect):
        self.label = label
        self.argv = argv
        self.expect = expect
        self.times = []


def alternate(tools, commands, env, cwd, runs, warmup, who=None):
    """Times the commands in alternating turns (the helper's `alternate`
    mode), as `who`, in `cwd`; fills Command.times (seconds), turn by turn,
    so that times[i] of two commands form a pair."""
    for c in commands:
        c.expect.check(c.argv, env, cwd, who)
    argv = [tools, "alternate", str(runs), str(warmup)]
    for i, c in enumerate(commands):
        if i:
            argv.append("---")
        argv += [str(c.expect.status)] + c.argv
    lines = checked(argv, "timed runs", env=env, cwd=cwd, who=who,
                    timeout=1800).stdout.splitlines()
    if len(lines) != len(commands):
        fail("the timing helper printed %d lines for %d commands" % (len(lines), len(commands)))
    for c, line in zip(commands, lines):
        c.times = [int(t) / 1e9 for t in line.split()]
        if len(c.times) != runs:
            fail("%s: %d times, expected %d" % (c.label, len(c.times), runs))
    for c in commands:
        c.expect.check(c.argv, env, cwd, who)


def spread(values):
    return min(values), statistics.median(values), max(values)


def pair_ratios(numerators, denominators):
    """The ratio of each pair, A_i / B_i: (median, min, max)."""
    return spread([a / b for a, b in zip(numerators, denominators)])


def ratio_text(ratios):
    median, low, high = ratios[1], ratios[0], ratios[2]
    return "%.3f x (%.3f .. %.3f)" % (median, low, high)


class Table:
    def __init__(self):
        self.rows = []
        self.missed = []
        self.met = 0

    def section(self, title):
        self.rows.append(("section", title))

    def add(self, label, values, unit="ms", ratio=None, target=None):
        """`values`: samples in seconds (unit "ms"), or one text for another
        unit; `ratio` a text; `target` (text, met) or None."""
        self.rows.append(("row", label, values, unit, ratio, target))
        if target is not None:
            if target[1]:
                self.met += 1
            else:
                self.missed.append("%s: %s" % (label, target[0]))

    def against(self, label, values, baseline, limit=None, suffix=""):
        """A row whose ratio is taken pair by pair to `baseline`'s samples,
        checked on its median against `limit` when given."""
        ratios = pair_ratios(values, baseline)
        target = None
        if limit is not None:
            target = ("<= %.2f x" % limit, ratios[1] <= limit)
        self.add(label, values, ratio=ratio_text(ratios) + suffix, target=target)
        return ratios

    def print(self):
        head = "%-62s %11s %21s  %27s  %s" % ("what", "median", "min .. max", "ratio (min .. max)",
                                              "target")
        print(head)
        print("-" * len(head))
        for row in self.rows:
            if row[0] == "section":
                print(row[1])
                continue
            _, label, values, unit, ratio, target = row
            if unit == "ms":
                low, median, high = spread([v * 1000 for v in values])
                median_text = "%.3f ms" % median
                range_text = "%.3f .. %.3f" % (low, high) if len(values) > 1 else ""
            else:
                median_text = "%s %s" % (values, unit)
                range_text = ""
            verdict = ""
            if target is not None:
                verdict = "%s %s" % (target[0], "met" if target[1] else "MISSED")
            print("  %-60s %11s %21s  %27s  %s" % (label, median_text, range_text, ratio or "",
                                                   verdict))


def java_command_line(launcher, env, who):
    """The exact Java command line that `launcher -v run` prints."""
    result = run([launcher, "-v", "run"], env=env, who=who)
    if result.returncode != 0:
        fail("launcher -v run failed (exit %d):\n%s%s"
             % (result.returncode, result.stdout, result.stderr))
    lines = [line for line in result.stdout.splitlines() if " -cp " in line]
    if len(lines) != 1:
        fail("cannot find the Java command line in the output of -v run:\n" + result.stdout)
    argv = lines[0].split(" ")
    # Nothing in the benchmark's installation holds a blank, so the words
    # of the printed line are the arguments; the class path shows it.
    if (not os.path.isabs(argv[0]) or argv[-1] != "BenchMain" or len(argv) < 3
            or argv[1] != "-cp" or not argv[2].endswith("/lib/*")):
        fail("unexpected Java command line: " + lines[0])
    return argv


def max_rss_kib(tools, argv, expect, env, who, count=5):
    peak = 0
    for _ in range(count):
        result = run([tools, "maxrss"] + argv, env=env, stderr=subprocess.STDOUT, who=who)
        *output, last = result.stdout.splitlines(keepends=True) or [""]
        m = re.fullmatch(r"status=(\d+) maxrss_kib=(\d+)\n", last)
        if result.returncode != 0 or not m:
            fail("maxrss of %s failed:\n%s" % (argv, result.stdout))
        status = int(m.group(1))
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != expect.status:
            fail("%s: wait status %d, expected exit %d" % (argv, status, expect.status))
        if not expect.matches("".join(output)):
            fail("%s: unexpected output:\n%s" % (argv, "".join(output)))
        peak = max(peak, int(m.group(2)))
    return peak


def key_values(text):
    values = dict(line.split("=", 1) for line in text.split())
    return {k: int(v) for k, v in values.items()}


def memory_available_kib():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def machine_line(compiler, jdk, owner):
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f
                        if line.startswith("model name")), "")
    except OSError:
        pass
    cxx = run([compiler, "--version"]).stdout.splitlines()[0]
    java = run([os.path.join(jdk, "bin", "java"), "-version"], stderr=subprocess.STDOUT)
    java = java.stdout.splitlines()[0] if java.stdout else "?"
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    who = "as %s (the installation's owner)" % owner.name
    if owner.account:
        who += " and as root"
    return ["launcher bench, %s; %d cores (%s), Linux %s" % (now, os.cpu_count() or 0,
                                                            cpu or "?", platform.release()),
            "%s; %s; %s; load average %s" % (cxx, java, who,
                                             " ".join("%.2f" % x for x in os.getloadavg()))]


class Bench:
    """One run: the installation, the helpers, the owner and what they
    measured."""

    def __init__(self, build, quick):
        self.build = os.path.abspath(build)
        self.quick = quick
        self.owner = Owner()
        self.jdk = java_home()
        self.work = tempfile.mkdtemp(prefix="launcher-bench-")
        # Root's and readable by all: root's walk of the installation's paths
        # must meet only root's directories above the account's var/.
        os.chmod(self.work, 0o755)
        self.root = os.path.join(self.work, "app")
        self.binary = os.path.join(self.root, "bin", "linux-amd64", "launcher")
        self.floor = os.path.join(self.root, "bin", "linux-amd64", "status-floor")
        # What the owner writes outside var/: the ready file, the bare
        # servers' pid files and logs.
        self.scratch = os.path.join(self.work, "scratch")
        self.ready = os.path.join(self.scratch, "server.ready")
        self.env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "JAVA_HOME": self.jdk, "NO_COLOR": "1"}
        self.installs = [self.root]

    def prepare(self):
        self.owner.make_account()
        self.tools, self.compiler = build_tools(self.build, self.work)
        self.helper = self.tools["tools"]
        self.jar = build_jar(self.jdk, self.work)
        self.install(self.root)
        os.makedirs(self.scratch)
        if self.owner.account:
            os.chown(self.scratch, self.owner.uid, self.owner.gid)

    def install(self, root, **files):
        make_installation(self.build, root, self.jar, **files)
        shutil.copy(self.tools["status-floor"], os.path.join(root, "bin", "linux-amd64",
                                                             "status-floor"))
        if self.owner.account:
            checked(["sh", os.path.join(root, "bin", "prepare-data-dir.sh"), root,
                     self.owner.name], "prepare-data-dir.sh")
        if root not in self.installs:
            self.installs.append(root)

    def settings(self, grace=None, jvm_config=None):
        """launcher.properties with `grace` as start-grace-ms (None: the
        default), and jvm.config when given."""
        text = "main-class=BenchMain\n"
        if grace is not None:
            text += "start-grace-ms=%s\n" % grace
        with open(os.path.join(self.root, "bin", "launcher.properties"), "w") as f:
            f.write(text)
        if jvm_config is not None:
            with open(os.path.join(self.root, "etc", "jvm.config"), "w") as f:
                f.write(jvm_config)

    def clean_up(self):
        # A server left by a failed run is killed (the pid file says which).
        for root in self.installs:
            binary = os.path.join(root, "bin", "linux-amd64", "launcher")
            if os.path.exists(binary):
                run([binary, "kill"], env=self.env, who=self.owner)
        for name in ("nohup.pid", "ssd.pid"):
            try:
                with open(os.path.join(self.scratch, name)) as f:
                    os.kill(int(f.read().split()[0]), 9)
            except (OSError, ValueError, IndexError):
                pass
        shutil.rmtree(self.work, ignore_errors=True)
        self.owner.remove()

    # --- start and stop ------------------------------------------------------

    def probe(self, java, jvm_options):
        """Seconds one bare `java -version` takes, as the launcher runs it
        (timed from here, so with this process's own spawn, well under a
        millisecond)."""
        began = time.monotonic()
        result = run([java] + jvm_options + ["-version"], env=self.env, cwd=self.root,
                     who=self.owner)
        took = time.monotonic() - began
        if result.returncode != 0 or "version" not in result.stderr:
            fail("java -version failed (exit %d):\n%s" % (result.returncode, result.stderr))
        return took

    def cycle(self, mode="reaper"):
        result = run([self.helper, "cycle", mode, self.ready, self.binary,
                      "-Dbench.ready=" + self.ready], env=self.env, cwd=self.scratch,
                     who=self.owner, timeout=180)
        if result.returncode != 0:
            fail("start/stop cycle (%s) failed:\n%s%s" % (mode, result.stdout, result.stderr))
        return key_values(result.stdout)

    def bare_commands(self, java_argv):
        """What a user would run instead of `launcher start`, with the same
        Java command: a shell's nohup, and start-stop-daemon."""
        server = java_argv[:-1] + ["-Dbench.ready=" + self.ready, java_argv[-1]]
        nohup_pid = os.path.join(self.scratch, "nohup.pid")
        shell = "nohup %s > %s 2>&1 & echo $! > %s" % (
            " ".join(shlex.quote(a) for a in server),
            shlex.quote(os.path.join(self.scratch, "nohup.log")), shlex.quote(nohup_pid))
        ssd_pid = os.path.join(self.scratch, "ssd.pid")
        ssd = [START_STOP_DAEMON, "--start", "--quiet", "--background", "--make-pidfile",
               "--pidfile", ssd_pid, "--chdir", self.root,
               "--output", os.path.join(self.scratch, "ssd.log"),
               "--exec", server[0], "--"] + server[1:]
        return {"nohup": (nohup_pid, ["/bin/sh", "-c", shell]), "ssd": (ssd_pid, ssd)}

    def bare_cycle(self, pid_file, argv):
        # In the installation's root, where the launcher's server runs too.
        result = run([self.helper, "bare-cycle", self.ready, pid_file] + argv, env=self.env,
                     cwd=self.root, who=self.owner, timeout=180)
        if result.returncode != 0:
            fail("bare start/stop cycle failed:\n%s%s" % (result.stdout, result.stderr))
        return key_values(result.stdout)

    def start_rounds(self, count, java_argv, jvm_options, graces):
        """`count` rounds of: a bare probe, the bare starts and one launcher
        start/stop cycle per grace period (None: the default), in an order
        turned by one each round. Returns lists by step."""
        bare = self.bare_commands(java_argv) if os.access(START_STOP_DAEMON, os.X_OK) else {
            "nohup": self.bare_commands(java_argv)["nohup"]}
        steps = ["probe"] + sorted(bare) + list(graces)
        out = {step: [] for step in steps}
        for i in range(count):
            for step in steps[i % len(steps):] + steps[:i % len(steps)]:
                if step == "probe":
                    out[step].append(self.probe(java_argv[0], jvm_options))
                elif step in bare:
                    out[step].append(self.bare_cycle(*bare[step]))
                else:
                    self.settings(grace=step)
                    out[step].append(self.cycle())
        self.settings()
        return out


def seconds(rows, key):
    return [r[key] / 1e6 for r in rows]


def big_file(line_format, count=BIG_LINES):
    return "".join(line_format % (i, i) for i in range(count))


def measure(b):
    table = Table()
    quick = b.quick
    env, who, helper = b.env, b.owner, b.helper
    fast = dict(runs=100, warmup=10) if quick else dict(runs=1000, warmup=50)
    # The JVM's own spread (a run's min to max is a third of it or more on
    # a busy machine) needs many samples before a few per cent show.
    slow = dict(runs=5, warmup=1) if quick else dict(runs=60, warmup=3)
    rounds = 3 if quick else 12

    silent = Expect(0, "")
    not_running = Expect(3, r"INFO: Not running\n")
    exit_only = b.tools["exit-only"]

    def status_group(running, as_root):
        expect = running if running else not_running
        commands = [Command("static exit-only program", [exit_only], silent),
                    Command("/bin/true", ["/bin/true"], silent),
                    Command("status floor program", [b.floor], expect),
                    Command("launcher status", [b.binary, "status"], expect)]
        if running is None and not as_root:
            commands.append(Command("launcher -h", [b.binary, "-h"], Expect(
                0, lambda text: text.startswith("Corvane launcher version: ")
                and ("\nUsage: %s [options] command\n" % b.binary) in text, "the usage text")))
        alternate(helper, commands, env, b.work, who=None if as_root else who, **fast)
        return commands

    def status_rows(commands, title, tag, limit):
        table.section(title)
        base, true, floor, status = commands[:4]
        table.add(base.label, base.times, ratio="1.000 x")
        table.against(true.label, true.times, base.times)
        table.against("the status floor program (to the exit-only program)", floor.times,
                      base.times)
        table.against("launcher status %s, to the floor program" % tag, status.times,
                      floor.times, limit)
        for extra in commands[4:]:
            table.against(extra.label + " (to the exit-only program)", extra.times, base.times)

    idle = status_group(None, False)
    idle_root = status_group(None, True) if who.account else None

    via_sh = Command("sh -c 'exec BINARY status'", ["/bin/sh", "-c", "exec %s status" % b.binary],
                     not_running)
    wrapper = os.path.join(b.root, "bin", "launcher")
    wrapped = Command("bin/launcher status (the wrapper)", [wrapper, "status"], not_running)
    link = os.path.join(b.work, "launcher-link")
    os.symlink(wrapper, link)
    linked = Command("bin/launcher status through a symbolic link", [link, "status"],
                     not_running)
    # The command that `make link NAME=app` installs, made by its script
    # into directories of the run's own.
    places = {key: os.path.join(b.work, "link-" + key) for key in ("BINDIR", "MANDIR",
                                                                  "COMPLETIONSDIR")}
    checked(["sh", os.path.join(b.root, "bin", "link.sh"), b.root, "app"], "link.sh",
            env=dict(env, **places))
    installed = Command("app status (the command that make link installs)",
                        [os.path.join(places["BINDIR"], "app"), "status"], not_running)
    alternate(helper, [via_sh, wrapped, linked, installed], env, b.work, who=who, **fast)

    java_argv = java_command_line(b.binary, env, who)
    with open(os.path.join(b.root, "etc", "jvm.config")) as f:
        jvm_config = f.read().split()
    version_argv = [java_argv[0]] + jvm_config + ["-version"]
    one_jvm = Command("the one JVM command (as `-v run` prints it)", java_argv, silent)
    launcher_run = Command("launcher run", [b.binary, "run"], silent)
    two = Command("java -version, then the same JVM command",
                  [helper, "sequence"] + version_argv + ["--"] + java_argv, silent)
    alternate(helper, [one_jvm, launcher_run, two], env, b.root, who=who, **slow)

    # The same with a static stand-in for java, which costs next to nothing:
    # what remains is the launcher's own share, without the JVM's spread.
    stand_in = os.path.join(b.work, "stand-in-jdk")
    os.makedirs(os.path.join(stand_in, "bin"))
    shutil.copy(helper, os.path.join(stand_in, "bin", "java"))
    env_stand_in = dict(env, JAVA_HOME=stand_in)
    stand_in_argv = java_command_line(b.binary, env_stand_in, who)
    stand_in_version = [stand_in_argv[0]] + jvm_config + ["-version"]
    stand_in_run = Command("launcher run", [b.binary, "run"], silent)
    stand_in_bare = Command("bare: the two invocations",
                            [helper, "sequence"] + stand_in_version + ["--"] + stand_in_argv,
                            silent)
    alternate(helper, [stand_in_bare, stand_in_run], env_stand_in, b.root, who=who, **fast)

    # A live server for the status rows.
    started = run([b.binary, "start", "-Dbench.ready=" + b.ready], env=env, who=who,
                  cwd=b.scratch)
    m = re.fullmatch(r"INFO: started as (\d+)\n", started.stdout)
    if started.returncode != 0 or not m:
        fail("launcher start failed (exit %d):\n%s%s"
             % (started.returncode, started.stdout, started.stderr))
    server = int(m.group(1))
    running = Expect(0, r"INFO: Running as %d\n" % server)
    live = status_group(running, False)
    live_root = status_group(running, True) if who.account else None
    rss_live = max_rss_kib(helper, [b.binary, "status"], running, env, who)
    stopped = run([b.binary, "stop"], env=env, who=who)
    if stopped.returncode != 0 or stopped.stdout != "INFO: Stopped %d\n" % server:
        fail("launcher stop failed (exit %d):\n%s%s"
             % (stopped.returncode, stopped.stdout, stopped.stderr))

    # start to the server listening, beside what users would run instead.
    starts = b.start_rounds(rounds, java_argv, jvm_config, (None, 0))
    heavy = None
    heavy_config = ["-Xms2g", "-Xmx2g", "-XX:+AlwaysPreTouch", "-XX:+UseSerialGC"]
    # The probe and the server each touch 2 GiB; leave the machine room.
    if memory_available_kib() >= 6 * 1024 * 1024:
        b.settings(jvm_config="\n".join(heavy_config) + "\n")
        try:
            heavy_argv = java_command_line(b.binary, env, who)
            heavy = b.start_rounds(2 if quick else 6, heavy_argv, heavy_config, (None,))
        finally:
            b.settings(jvm_config="\n".join(jvm_config) + "\n")
    init = [b.cycle("init") for _ in range(rounds)]

    # The readers: status with 50,000 lines in node.properties or jvm.config.
    small_node = "".join("node.setting.n%05d=a value of the key %05d\n" % (i, i)
                         for i in range(10))
    node_text = big_file("node.setting.n%05d=a value of the key %05d\n")
    jvm_text = big_file("-Dbench.option%05d=value of the option %05d\n")
    readers = {}
    for name, files in (("small", dict(node_properties=small_node)),
                        ("node", dict(node_properties=node_text)),
                        ("jvm", dict(node_properties=small_node, jvm_config=jvm_text))):
        readers[name] = os.path.join(b.work, "readers-" + name)
        b.install(readers[name], **files)
    small = Command("status, 10 lines in node.properties",
                    [os.path.join(readers["small"], "bin", "linux-amd64", "launcher"), "status"],
                    not_running)
    big_node = Command("status, %d lines (%.2f MB) in node.properties"
                       % (BIG_LINES, len(node_text) / 1e6),
                       [os.path.join(readers["node"], "bin", "linux-amd64", "launcher"), "status"],
                       not_running)
    big_jvm = Command("status, %d lines (%.2f MB) in jvm.config"
                      % (BIG_LINES, len(jvm_text) / 1e6),
                      [os.path.join(readers["jvm"], "bin", "linux-amd64", "launcher"), "status"],
                      not_running)
    alternate(helper, [small, big_node, big_jvm], env, b.work, who=who,
              **(dict(runs=5, warmup=1) if quick else dict(runs=40, warmup=3)))
    rss_small = max_rss_kib(helper, small.argv, not_running, env, who)
    rss_node = max_rss_kib(helper, big_node.argv, not_running, env, who)
    rss_jvm = max_rss_kib(helper, big_jvm.argv, not_running, env, who)

    rss = max_rss_kib(helper, [b.binary, "status"], not_running, env, who)
    rss_floor = max_rss_kib(helper, [exit_only], silent, env, who)

    # --- the table --------------------------------------------------------
    owner = "as %s, the installation's owner" % who.name
    status_rows(idle, "status, nothing running, %s (alternating turns; ratios turn by turn)"
                % owner, "(idle)", 1.05)
    status_rows(live, "status with a live server, %s" % owner, "(live)", 1.05)
    if who.account:
        status_rows(idle_root, "status, nothing running, as root (in the account's tree)",
                    "(idle, root)", 1.15)
        status_rows(live_root, "status with a live server, as root", "(live, root)", 1.15)
    else:
        table.section("status as root: skipped, %s" % who.skip_reason)

    table.section("the wrapper (ratio: to sh -c 'exec BINARY status')")
    table.add(via_sh.label, via_sh.times, ratio="1.000 x")
    table.against(wrapped.label, wrapped.times, via_sh.times, 1.1)
    table.against(installed.label, installed.times, via_sh.times, 1.1)
    table.against(linked.label, linked.times, via_sh.times)

    table.section("run with a real JDK, %s (ratio: to the one JVM command)" % owner)
    table.add(one_jvm.label, one_jvm.times, ratio="1.000 x")
    table.against(launcher_run.label, launcher_run.times, one_jvm.times)
    table.against(two.label, two.times, one_jvm.times)
    table.add("  run: the launcher's own share beside the two (difference of medians)",
              [statistics.median(launcher_run.times) - statistics.median(two.times)])
    table.section("run with a static stand-in for java (ratio: to its two bare invocations)")
    table.add(stand_in_bare.label, stand_in_bare.times, ratio="1.000 x")
    table.against(stand_in_run.label, stand_in_run.times, stand_in_bare.times)
    # The real JVM's own spread is wider than 2 %, so the launcher's share
    # is measured where it is not hidden: beside the stand-in, in ms.
    share = statistics.median(stand_in_run.times) - statistics.median(stand_in_bare.times)
    allowed = 0.02 * statistics.median(two.times)
    table.add("  the launcher's own share (difference of medians)", [share],
              ratio="%.1f %% of real JVMs" % (100 * share / statistics.median(two.times)),
              target=("<= %.1f ms (2 %%)" % (allowed * 1000), share <= allowed))

    def start_rows(data, title):
        table.section(title)
        nohup_up = seconds(data["nohup"], "up_us")
        table.add("nohup JAVA... & echo $! > pid: to the server listening", nohup_up,
                  ratio="1.000 x")
        if "ssd" in data:
            table.against("start-stop-daemon --background --make-pidfile: to listening",
                          seconds(data["ssd"], "up_us"), nohup_up)
        else:
            table.section("  start-stop-daemon: skipped, %s is missing" % START_STOP_DAEMON)
        up = seconds(data[None], "up_us")
        table.against("launcher start: to the server listening", up, nohup_up)
        if "ssd" in data:
            table.against("  the same, to start-stop-daemon's", up, seconds(data["ssd"], "up_us"))
        table.add("bare java -version (the probe start runs before Java)", data["probe"])
        table.add("  launcher start's extra time to listening (difference of medians)",
                  [statistics.median(up) - statistics.median(nohup_up)],
                  ratio="the probe alone: %.1f ms" % (1000 * statistics.median(data["probe"])))

    start_rows(starts, "start to the server listening, %s (%d rounds; ratios round by round)"
               % (owner, rounds))
    lines_default = seconds(starts[None], "start_line_us")
    lines_zero = seconds(starts[0], "start_line_us")
    table.against("start: to \"started as\", start-grace-ms=0 (the copy's exec)", lines_zero,
                  starts["probe"], suffix=" to the probe")
    table.add("start: to \"started as\", default period (1000 ms)", lines_default)
    table.add("start: to its exit, default period", seconds(starts[None], "start_exit_us"))
    if heavy is None:
        table.section("heavy jvm.config (-Xms2g -XX:+AlwaysPreTouch): skipped, "
                      "less than 6 GiB of memory available")
    else:
        start_rows(heavy, "heavy jvm.config (-Xms2g -XX:+AlwaysPreTouch), %d rounds"
                   % len(heavy["probe"]))

    table.section("stop (%d cycles under each reaper)" % rounds)
    for label, rows in (("a prompt child subreaper", starts[None] + starts[0]),
                        ("the machine's init", init)):
        after = seconds(rows, "stop_after_end_us")
        table.add("stop: from the server's end, under " + label, after,
                  target=("<= 5 ms", statistics.median(after) <= 0.005))
        table.add("stop: whole command, under " + label, seconds(rows, "stop_total_us"))

    table.section("the readers: status with long files, nothing running, %s" % owner)
    table.add(small.label, small.times, ratio="1.000 x")
    table.against(big_node.label, big_node.times, small.times, 6)
    table.against(big_jvm.label, big_jvm.times, small.times, 6)
    for label, kib, size in (("node.properties", rss_node, len(node_text)),
                             ("jvm.config", rss_jvm, len(jvm_text))):
        peak = kib * 1024
        table.add("peak RSS of status, %d lines in %s" % (BIG_LINES, label),
                  "%.2f" % (peak / 2 ** 20), unit="MiB",
                  ratio="%.2f x the file" % (peak / size),
                  target=("<= 6 x the file", peak <= 6 * size))
        table.add("  above the 10-line status (%.2f MiB)" % (rss_small / 1024),
                  "%.2f" % ((kib - rss_small) / 1024), unit="MiB",
                  ratio="%.2f x the file" % ((kib - rss_small) * 1024 / size))

    limit_kib = 1.5 * 1024
    table.section("memory and size")
    table.add("peak RSS of status (nothing running), ru_maxrss", "%.2f" % (rss / 1024),
              unit="MiB", target=("< 1.5 MiB", rss < limit_kib))
    table.add("peak RSS of status (live server)", "%.2f" % (rss_live / 1024), unit="MiB",
              target=("< 1.5 MiB", rss_live < limit_kib))
    table.add("peak RSS of the static exit-only program", "%.2f" % (rss_floor / 1024),
              unit="MiB")
    size = os.path.getsize(b.binary)
    table.add("shipped binary (stripped)", "%.2f" % (size / 1e6), unit="MB",
              target=("< 1.5 MB", size < 1.5e6))
    table.add("build/launcher (with debug information)",
              "%.2f" % (os.path.getsize(os.path.join(b.build, "launcher")) / 1e6), unit="MB")
    return table


def bench(build, quick):
    if not os.path.isfile(os.path.join(build, "launcher")):
        fail("%s/launcher is missing; run `make build` first" % build)
    # Everything the owner reads was written here: readable whatever the
    # caller's umask.
    os.umask(0o022)
    b = Bench(build, quick)
    try:
        b.prepare()
        table = measure(b)
        for line in machine_line(b.compiler, b.jdk, b.owner):
            print(line)
        print()
        table.print()
        print()
        if table.missed:
            print("targets: %d met, %d missed: %s"
                  % (table.met, len(table.missed), "; ".join(table.missed)))
        else:
            print("targets: all %d met" % table.met)
    finally:
        b.clean_up()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build", help="the CMake build directory")
    parser.add_argument("--quick", action="store_true",
                        help="few samples: checks that every row works, measures little")
    args = parser.parse_args()
    try:
        bench(args.build, args.quick)
    except BenchError as e:
        print("bench: FAILED: %s" % e, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
