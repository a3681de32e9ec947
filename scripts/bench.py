#!/usr/bin/env python3
"""Measures the launcher against the floor it cannot go below, side by side
in one run, and prints one table: medians, spread, ratios and targets.

Usage: scripts/bench.py BUILD_DIR [--quick]     (what `make bench` runs)

Everything runs in a throw-away installation made by the shipped install
rules (`cmake --install --strip`, so the stripped binary and the shipped
wrapper), with a real JDK and a Java main class packed in a JAR under lib/.

- Short commands are timed by hyperfine (installed from the distribution
  when missing), without a shell, in rounds that alternate the order of
  the commands: `launcher status` (nothing running, and with a live server
  recorded) and `launcher -h` against /bin/true and a static program whose
  main returns 0, built with the launcher's own compiler and flags; the
  wrapper `bin/launcher status` and the command that `make link` installs
  against `sh -c 'exec BINARY status'`;
  `launcher run` of a main class that returns at once against the two bare
  JVM invocations it must make (`java -version`, then the command line that
  `-v run` prints), run back to back by a small static helper.
- `start` to "started as" with the default grace period and with
  `start-grace-ms=0` (which reports at the copy's exec), against a bare
  `java -version` (the probe the copy runs before it executes Java), run
  in alternating triples; ratios are taken pair by pair and shown with
  their spread. With memory to spare, the same with a heavy `jvm.config`
  (`-Xms2g -XX:+AlwaysPreTouch`), where the probe is most of the cost.
- `start` to "started as" and to the server being up, and `stop` from the
  server's end to stop's exit: under a child subreaper that reaps the
  server the moment it ends (and time-stamps that), and under the machine's
  own reaper of orphans (init), where a pidfd tells when the server ended.
- Peak resident memory of one `status` (ru_maxrss from wait4) and the size
  of the shipped binary.

Every command's exit status and output are checked before it is timed, and
every timed run's exit status afterwards; anything unexpected ends the run
with exit status 1. Missed targets are reported in the table and the last
line, without failing the run: they depend on the machine and its load.
"""

import argparse
import datetime
import json
import os
import platform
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


class BenchError(Exception):
    pass


def fail(message):
    raise BenchError(message)


def run(argv, timeout=COMMAND_TIMEOUT, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    try:
        return subprocess.run(argv, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired:
        fail("%s did not finish within %d s" % (argv, timeout))


def checked(argv, what, **kwargs):
    result = run(argv, **kwargs)
    if result.returncode != 0:
        fail("%s failed (exit %d):\n%s%s" % (what, result.returncode, result.stdout, result.stderr))
    return result


def percentile(values, fraction):
    ordered = sorted(values)
    if len(ordered) == 1:
        return ordered[0]
    k = (len(ordered) - 1) * fraction
    low = int(k)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (k - low)


# --- the things measured -----------------------------------------------------

def ensure_hyperfine():
    if shutil.which("hyperfine"):
        return
    print("bench: hyperfine is missing; installing the Debian package", file=sys.stderr)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    checked(sudo + ["apt-get", "update", "-qq"], "apt-get update", env=env, timeout=600)
    checked(sudo + ["apt-get", "install", "-y", "-qq", "hyperfine"], "apt-get install hyperfine",
            env=env, timeout=600)
    if not shutil.which("hyperfine"):
        fail("hyperfine is still not on PATH after installing it")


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
    for name, source in (("exit-only", "exit_only.cc"), ("tools", "tools.cc")):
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


def make_installation(build, root, jdk, work):
    checked(["cmake", "--install", build, "--prefix", root, "--strip"], "cmake --install")
    os.makedirs(os.path.join(root, "lib"), exist_ok=True)
    classes = os.path.join(work, "classes")
    checked([os.path.join(jdk, "bin", "javac"), "-d", classes,
             os.path.join(TOOLS_DIR, "BenchMain.java")], "javac")
    checked([os.path.join(jdk, "bin", "jar"), "cf", os.path.join(root, "lib", "bench.jar"),
             "-C", classes, "."], "jar")
    files = {
        "bin/launcher.properties": "main-class=BenchMain\n",
        "etc/jvm.config": "-Xmx64m\n-XX:+UseSerialGC\n",
        "etc/config.properties": "",
        "etc/node.properties": "node.environment=bench\n",
    }
    for relative, text in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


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

    def check(self, argv, env, cwd=None):
        result = run(argv, env=env, stderr=subprocess.STDOUT, cwd=cwd)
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


def hyperfine_group(commands, env, work, rounds, runs, warmup):
    """Times the commands side by side: `rounds` hyperfine runs, each over
    all commands, the order turned by one each round. Fills Command.times
    (seconds). Everything runs in the installation's root, which is where
    `run` puts the JVM it starts, so the bare JVMs run there too."""
    cwd = os.path.join(work, "app")
    for c in commands:
        c.expect.check(c.argv, env, cwd)
    for r in range(rounds):
        order = commands[r % len(commands):] + commands[:r % len(commands)]
        out = os.path.join(work, "hyperfine.json")
        argv = [shutil.which("hyperfine"), "-N", "--style", "none", "--ignore-failure",
                "--warmup", str(warmup), "--runs", str(runs), "--export-json", out]
        argv += [" ".join(shlex.quote(a) for a in c.argv) for c in order]
        checked(argv, "hyperfine", env=env, timeout=1800, cwd=cwd)
        with open(out) as f:
            results = json.load(f)["results"]
        for c, result in zip(order, results):
            bad = [code for code in result["exit_codes"] if code != c.expect.status]
            if bad:
                fail("%s: timed runs exited with %s, expected %d"
                     % (c.label, sorted(set(bad)), c.expect.status))
            c.times.extend(result["times"])
    for c in commands:
        c.expect.check(c.argv, env, cwd)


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

    def print(self):
        head = "%-60s %11s %21s  %15s  %s" % ("what", "median", "p25 .. p75", "ratio", "target")
        print(head)
        print("-" * len(head))
        for row in self.rows:
            if row[0] == "section":
                print(row[1])
                continue
            _, label, values, unit, ratio, target = row
            if unit == "ms":
                scaled = [v * 1000 for v in values]
                median = "%.3f ms" % statistics.median(scaled)
                spread = ""
                if len(scaled) > 1:
                    spread = "%.3f .. %.3f" % (percentile(scaled, 0.25),
                                               percentile(scaled, 0.75))
            else:
                median = "%s %s" % (values, unit)
                spread = ""
            verdict = ""
            if target is not None:
                verdict = "%s %s" % (target[0], "met" if target[1] else "MISSED")
            print("  %-58s %11s %21s  %15s  %s" % (label, median, spread, ratio or "", verdict))


def ratio_of(a, b):
    return statistics.median(a.times) / statistics.median(b.times)


def ratio_row(table, command, baseline, limit, second=None):
    """A row with the ratio of medians to `baseline`, checked against
    `limit` when given, and to a `second` baseline after a bar."""
    r = ratio_of(command, baseline)
    text = "%.3f x" % r
    if second is not None:
        text += " | %.3f" % ratio_of(command, second)
    table.add(command.label, command.times, ratio=text,
              target=("<= %.2f x" % limit, r <= limit) if limit else None)


def java_command_line(launcher, env):
    """The exact Java command line that `launcher -v run` prints."""
    result = run([launcher, "-v", "run"], env=env)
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


def cycles(tools, mode, count, launcher, ready, env):
    """`count` start/stop cycles; a list of dicts of integer microseconds."""
    out = []
    for _ in range(count):
        result = run([tools, "cycle", mode, ready, launcher, "-Dbench.ready=" + ready],
                     env=env, timeout=180)
        if result.returncode != 0:
            fail("start/stop cycle (%s) failed:\n%s%s" % (mode, result.stdout, result.stderr))
        values = dict(line.split("=", 1) for line in result.stdout.split())
        out.append({k: int(v) for k, v in values.items()})
    return out


def max_rss_kib(tools, argv, expect, env, count=5):
    peak = 0
    for _ in range(count):
        result = run([tools, "maxrss"] + argv, env=env, stderr=subprocess.STDOUT)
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


def pair_ratios(numerators, denominators):
    """The ratio of each pair, A_i / B_i, as the table's ratio text: the
    median and the p25 .. p75 spread of the ratios themselves."""
    ratios = [a / b for a, b in zip(numerators, denominators)]
    return "%.3f x (%.3f .. %.3f)" % (statistics.median(ratios), percentile(ratios, 0.25),
                                     percentile(ratios, 0.75))


def write_settings(root, grace=None, jvm_config=None):
    """The benchmark installation's launcher.properties with `grace` as
    start-grace-ms (None: the default), and its jvm.config when given."""
    text = "main-class=BenchMain\n"
    if grace is not None:
        text += "start-grace-ms=%s\n" % grace
    with open(os.path.join(root, "bin", "launcher.properties"), "w") as f:
        f.write(text)
    if jvm_config is not None:
        with open(os.path.join(root, "etc", "jvm.config"), "w") as f:
            f.write(jvm_config)


def timed_probe(java, jvm_options, env, cwd):
    """Seconds one bare `java -version` takes, as the copy runs it (timed
    from here, so it includes this process's own spawn of it, well under
    a millisecond)."""
    began = time.monotonic()
    result = run([java] + jvm_options + ["-version"], env=env, cwd=cwd)
    took = time.monotonic() - began
    if result.returncode != 0 or "version" not in result.stderr:
        fail("java -version failed (exit %d):\n%s" % (result.returncode, result.stderr))
    return took


def start_triples(helper, binary, root, java, jvm_options, ready, env, count, graces):
    """`count` rounds of a bare probe and one start/stop cycle for each
    grace period in `graces`, the order reversed every other round; returns
    the probe's seconds and, per grace, the seconds to "started as"."""
    probes, lines = [], {g: [] for g in graces}
    for i in range(count):
        steps = ["probe"] + list(graces)
        for step in (steps if i % 2 == 0 else steps[::-1]):
            if step == "probe":
                probes.append(timed_probe(java, jvm_options, env, root))
                continue
            write_settings(root, grace=step)
            row = cycles(helper, "reaper", 1, binary, ready, env)[0]
            lines[step].append(row["start_line_us"] / 1e6)
    write_settings(root)
    return probes, lines


def memory_available_kib():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def machine_line(compiler, jdk):
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f
                        if line.startswith("model name")), "")
    except OSError:
        pass
    hyperfine = run(["hyperfine", "--version"]).stdout.strip()
    cxx = run([compiler, "--version"]).stdout.splitlines()[0]
    java = run([os.path.join(jdk, "bin", "java"), "-version"], stderr=subprocess.STDOUT)
    java = java.stdout.splitlines()[0] if java.stdout else "?"
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return ["launcher bench, %s; %d cores (%s), Linux %s" % (now, os.cpu_count() or 0,
                                                            cpu or "?", platform.release()),
            "%s; %s; %s; load average %s" % (cxx, java, hyperfine,
                                             " ".join("%.2f" % x for x in os.getloadavg()))]


def start_server(binary, ready, env):
    """Starts the benchmark server with `launcher start`; returns its pid
    once it is up."""
    result = run([binary, "start", "-Dbench.ready=" + ready], env=env)
    m = re.fullmatch(r"INFO: started as (\d+)\n", result.stdout)
    if result.returncode != 0 or not m:
        fail("launcher start failed (exit %d):\n%s%s"
             % (result.returncode, result.stdout, result.stderr))
    deadline = time.monotonic() + 60
    while not os.path.exists(ready):
        if time.monotonic() > deadline:
            fail("the server did not come up within 60 s")
        time.sleep(0.01)
    return int(m.group(1))


def stop_server(binary, pid, env):
    result = run([binary, "stop"], env=env)
    if result.returncode != 0 or result.stdout != "INFO: Stopped %d\n" % pid:
        fail("launcher stop failed (exit %d):\n%s%s"
             % (result.returncode, result.stdout, result.stderr))


def bench(build, quick):
    ensure_hyperfine()
    build = os.path.abspath(build)
    if not os.path.isfile(os.path.join(build, "launcher")):
        fail("%s/launcher is missing; run `make build` first" % build)
    jdk = java_home()
    work = tempfile.mkdtemp(prefix="launcher-bench-")
    root = os.path.join(work, "app")
    binary = os.path.join(root, "bin", "linux-amd64", "launcher")
    env = {"PATH": "/usr/bin:/bin", "JAVA_HOME": jdk, "NO_COLOR": "1"}
    server = None
    try:
        tools, compiler = build_tools(build, work)
        make_installation(build, root, jdk, work)
        table = measure(build, root, binary, tools, env, work, quick)
        for line in machine_line(compiler, jdk):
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
        # A server left by a failed run is killed (the pid file says which).
        if os.path.exists(binary):
            run([binary, "kill"], env=env)
        shutil.rmtree(work, ignore_errors=True)


def measure(build, root, binary, tools, env, work, quick):
    wrapper = os.path.join(root, "bin", "launcher")
    exit_only, helper = tools["exit-only"], tools["tools"]
    ready = os.path.join(work, "server.ready")
    fast = dict(rounds=2, runs=50, warmup=10) if quick else dict(rounds=5, runs=200, warmup=20)
    # The JVM's own spread (p25 to p75 about 10 % of a run, more on a busy
    # machine) needs many samples, in short alternating blocks, before a 2 %
    # difference of medians shows.
    slow = dict(rounds=2, runs=5, warmup=1) if quick else dict(rounds=24, runs=5, warmup=1)
    cycle_count = 3 if quick else 15

    silent = Expect(0, "")
    not_running = Expect(3, r"INFO: Not running\n")
    true = Command("/bin/true", ["/bin/true"], silent)
    floor = Command("static exit-only program", [exit_only], silent)
    status = Command("launcher status (nothing running)", [binary, "status"], not_running)
    usage = Command("launcher -h", [binary, "-h"], Expect(
        0, lambda text: text.startswith("Corvane launcher version: ")
        and ("\nUsage: %s [options] command\n" % binary) in text, "the usage text"))
    hyperfine_group([status, usage, true, floor], env, work, **fast)

    via_sh = Command("sh -c 'exec BINARY status'", ["/bin/sh", "-c", "exec %s status" % binary],
                     not_running)
    wrapped = Command("bin/launcher status (the wrapper)", [wrapper, "status"], not_running)
    link = os.path.join(work, "launcher-link")
    os.symlink(wrapper, link)
    linked = Command("bin/launcher status through a symbolic link", [link, "status"],
                     not_running)
    # The command that `make link NAME=app` installs, made by its script
    # into directories of the run's own.
    places = {key: os.path.join(work, "link-" + key) for key in ("BINDIR", "MANDIR",
                                                                "COMPLETIONSDIR")}
    checked(["sh", os.path.join(root, "bin", "link.sh"), root, "app"], "link.sh",
            env=dict(env, **places))
    installed = Command("app status (the command that make link installs)",
                        [os.path.join(places["BINDIR"], "app"), "status"], not_running)
    hyperfine_group([wrapped, via_sh, linked, installed], env, work, **fast)

    java_argv = java_command_line(binary, env)
    with open(os.path.join(root, "etc", "jvm.config")) as f:
        jvm_config = f.read().split()
    version_argv = [java_argv[0]] + jvm_config + ["-version"]
    launcher_run = Command("launcher run (probe, then Java)", [binary, "run"], silent)
    bare = Command("bare: java -version, then the same Java command",
                   [helper, "sequence"] + version_argv + ["--"] + java_argv, silent)
    hyperfine_group([launcher_run, bare], env, work, **slow)

    # The same with a static stand-in for java, which costs next to nothing:
    # what remains is the launcher's own share, without the JVM's spread.
    stand_in = os.path.join(work, "stand-in-jdk")
    os.makedirs(os.path.join(stand_in, "bin"))
    shutil.copy(helper, os.path.join(stand_in, "bin", "java"))
    env_stand_in = dict(env, JAVA_HOME=stand_in)
    stand_in_argv = java_command_line(binary, env_stand_in)
    stand_in_version = [stand_in_argv[0]] + jvm_config + ["-version"]
    stand_in_run = Command("launcher run (probe, then Java)", [binary, "run"], silent)
    stand_in_bare = Command("bare: the two invocations",
                            [helper, "sequence"] + stand_in_version + ["--"] + stand_in_argv,
                            silent)
    hyperfine_group([stand_in_run, stand_in_bare], env_stand_in, work, **fast)

    server = start_server(binary, ready, env)
    live = Command("launcher status (live server)", [binary, "status"],
                   Expect(0, r"INFO: Running as %d\n" % server))
    floor_live = Command("static exit-only program", [exit_only], silent)
    true_live = Command("/bin/true", ["/bin/true"], silent)
    hyperfine_group([live, floor_live, true_live], env, work, **fast)
    rss_live = max_rss_kib(helper, [binary, "status"], live.expect, env)
    stop_server(binary, server, env)

    # start against the JVM it starts: the default period and 0, beside a
    # bare probe, in alternating rounds.
    jvm_options = jvm_config
    java = java_argv[0]
    probes, lines = start_triples(helper, binary, root, java, jvm_options, ready, env,
                                  cycle_count, (None, 0))
    heavy = None
    heavy_config = ["-Xms2g", "-Xmx2g", "-XX:+AlwaysPreTouch", "-XX:+UseSerialGC"]
    # The probe and the server each touch 2 GiB; leave the machine room.
    if memory_available_kib() >= 6 * 1024 * 1024:
        write_settings(root, jvm_config="\n".join(heavy_config) + "\n")
        try:
            heavy = start_triples(helper, binary, root, java, heavy_config, ready, env,
                                  2 if quick else 8, (0,))
        finally:
            write_settings(root, jvm_config="\n".join(jvm_config) + "\n")

    reaped = cycles(helper, "reaper", cycle_count, binary, ready, env)
    init = cycles(helper, "init", cycle_count, binary, ready, env)

    rss = max_rss_kib(helper, [binary, "status"], not_running, env)
    rss_floor = max_rss_kib(helper, [exit_only], silent, env)

    table = Table()
    table.section("start-up, hyperfine without a shell "
                  "(ratio: to the static exit-only program | to /bin/true)")
    ratio_row(table, true, floor, None, true)
    ratio_row(table, floor, floor, None, true)
    ratio_row(table, status, floor, 1.1, true)
    ratio_row(table, live, floor_live, 1.1, true_live)
    ratio_row(table, usage, floor, None, true)

    table.section("the wrapper (ratio: to sh -c 'exec BINARY status')")
    table.add(via_sh.label, via_sh.times, ratio="1.000 x")
    ratio_row(table, wrapped, via_sh, 1.1)
    ratio_row(table, installed, via_sh, 1.1)
    ratio_row(table, linked, via_sh, None)

    table.section("run with a real JDK (ratio: to the two bare JVM invocations)")
    table.add(bare.label, bare.times, ratio="1.000 x")
    # No target on this ratio: the JVM's own spread is wider than the 2 %
    # allowed; the stand-in rows below hold the target, in ms.
    ratio_row(table, launcher_run, bare, None)
    share = [(statistics.median(launcher_run.times) - statistics.median(bare.times))]
    table.add("the launcher's own share (difference of medians)", share)
    table.section("run with a static stand-in for java (ratio: to its two bare invocations)")
    table.add(stand_in_bare.label, stand_in_bare.times, ratio="1.000 x")
    ratio_row(table, stand_in_run, stand_in_bare, None)
    # The real JVM's own spread is wider than 2 %, so the launcher's share
    # is measured where it is not hidden: beside the stand-in, in ms.
    share = statistics.median(stand_in_run.times) - statistics.median(stand_in_bare.times)
    allowed = 0.02 * statistics.median(bare.times)
    table.add("the launcher's own share (difference of medians)", [share],
              ratio="%.1f %% of real JVMs" % (100 * share / statistics.median(bare.times)),
              target=("<= %.1f ms (2 %%)" % (allowed * 1000), share <= allowed))

    table.section("start against the JVM it starts (%d rounds of probe and starts; "
                  "ratios pair by pair, p25 .. p75)" % cycle_count)
    table.add("bare java -version (the copy's probe)", probes, ratio="1.000 x")
    table.add("start: to \"started as\", start-grace-ms=0 (the copy's exec)", lines[0],
              ratio=pair_ratios(lines[0], probes) + " to the probe")
    table.add("start: to \"started as\", default period (1000 ms)", lines[None],
              ratio=pair_ratios(lines[None], probes) + " to the probe, " +
              pair_ratios(lines[None], lines[0]) + " to the exec")
    table.add("  the period's cost (difference of medians)",
              [statistics.median(lines[None]) - statistics.median(lines[0])])
    if heavy is None:
        table.section("heavy jvm.config (-Xms2g -XX:+AlwaysPreTouch): skipped, "
                      "less than 6 GiB of memory available")
    else:
        heavy_probes, heavy_lines = heavy
        table.section("heavy jvm.config (-Xms2g -XX:+AlwaysPreTouch), %d rounds"
                      % len(heavy_probes))
        table.add("bare java -version", heavy_probes, ratio="1.000 x")
        table.add("start: to \"started as\", start-grace-ms=0", heavy_lines[0],
                  ratio=pair_ratios(heavy_lines[0], heavy_probes) + " to the probe")
        shares = [p / t for p, t in zip(heavy_probes, heavy_lines[0])]
        table.add("  the probe's share of that start", "%.0f" % (100 * statistics.median(shares)),
                  unit="%", ratio=pair_ratios(heavy_probes, heavy_lines[0]))

    def seconds(rows, key):
        return [r[key] / 1e6 for r in rows]
    table.section("start and stop of a server (%d cycles under each reaper)" % cycle_count)
    both = reaped + init
    table.add("start: to \"started as\"", seconds(both, "start_line_us"))
    table.add("start: to its exit", seconds(both, "start_exit_us"))
    table.add("start: to the server being up", seconds(both, "up_us"))
    for label, rows in (("a prompt child subreaper", reaped), ("the machine's init", init)):
        after = seconds(rows, "stop_after_end_us")
        table.add("stop: from the server's end, under " + label, after,
                  target=("<= 5 ms", statistics.median(after) <= 0.005))
        table.add("stop: whole command, under " + label, seconds(rows, "stop_total_us"))

    limit_kib = 1.5 * 1024
    table.section("memory and size")
    table.add("peak RSS of status (nothing running), ru_maxrss", "%.2f" % (rss / 1024),
              unit="MiB", target=("< 1.5 MiB", rss < limit_kib))
    table.add("peak RSS of status (live server)", "%.2f" % (rss_live / 1024), unit="MiB",
              target=("< 1.5 MiB", rss_live < limit_kib))
    table.add("peak RSS of the static exit-only program", "%.2f" % (rss_floor / 1024),
              unit="MiB")
    size = os.path.getsize(binary)
    table.add("shipped binary (stripped)", "%.2f" % (size / 1e6), unit="MB",
              target=("< 1.5 MB", size < 1.5e6))
    table.add("build/launcher (with debug information)",
              "%.2f" % (os.path.getsize(os.path.join(build, "launcher")) / 1e6), unit="MB")
    return table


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
