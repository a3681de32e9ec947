#!/usr/bin/env python3
"""Measures the launcher's own cost beside the JVM's, on a throw-away
installation: start-up and full configuration resolution (`status`), the
version probe and command construction (`run -v` of a JVM that exits at
once), against a bare `java -version`. Prints medians; asserts nothing.

Usage: scripts/bench.py BUILD_DIR [RUNS]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def median_seconds(argv, runs, **kwargs):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, **kwargs)
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    binary = os.path.join(build, "launcher")
    java = shutil.which("java")
    if not java:
        sys.exit("bench: java is not on PATH")
    java_home = os.path.dirname(os.path.dirname(os.path.realpath(java)))
    tmp = tempfile.mkdtemp(prefix="launcher-bench-")
    try:
        root = os.path.join(tmp, "app")
        os.makedirs(os.path.join(root, "bin", "linux-amd64"))
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "lib"))
        shutil.copy2(binary, os.path.join(root, "bin", "linux-amd64", "launcher"))
        files = {
            "bin/launcher": "",
            "bin/launcher.properties": "main-class=Main\n",
            "etc/jvm.config": "-Xmx64m\n-XX:+UseSerialGC\n",
            "etc/config.properties": "port=0\n",
            "etc/node.properties": "node.environment=bench\n",
            "etc/log.properties": "root=INFO\n",
        }
        for rel, text in files.items():
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        launcher = os.path.join(root, "bin", "linux-amd64", "launcher")
        env = {"PATH": "/usr/bin:/bin", "JAVA_HOME": java_home}
        rows = [
            ("launcher --help (start-up only)", [launcher, "--help"], runs),
            ("launcher status (all configuration)", [launcher, "status"], runs),
            ("java -version (one version probe)", [java, "-version"], max(3, runs // 10)),
            # Main is missing, so the JVM exits at once after the launcher
            # has probed the version and built the command line.
            ("launcher run (probe, command, JVM exit)", [launcher, "run"], max(3, runs // 10)),
        ]
        print("%-42s %10s" % ("what", "median"))
        for label, argv, n in rows:
            print("%-42s %8.2f ms" % (label, 1000 * median_seconds(argv, n, env=env)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
