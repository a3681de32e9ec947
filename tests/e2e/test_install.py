"""The installation: the wrapper bin/launcher, `make install`, `make dist`."""

import filecmp
import os
import re
import shutil
import stat
import tarfile
import tempfile
import unittest
import zlib

import e2e_support as e2e

# Stands in for the binary: prints its program name and arguments, one per
# line between markers, and exits with FAKE_STATUS.
FAKE_BINARY = """#!/bin/sh
printf '<%s>\\n' "$0"
for a in "$@"; do printf '<%s>\\n' "$a"; done
exit "${FAKE_STATUS:-0}"
"""


def parse_fake_output(text):
    return re.findall(r"<(.*?)>\n", text, re.S)


class WrapperTest(unittest.TestCase):
    """scripts/launcher-wrapper.sh with a stand-in binary."""

    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="launcher-wrapper-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.tmp = os.path.realpath(tmp)
        self.root = os.path.join(self.tmp, "app")
        os.makedirs(os.path.join(self.root, "bin", "linux-amd64"))
        self.entry = os.path.join(self.root, "bin", "launcher")
        self.binary = os.path.join(self.root, "bin", "linux-amd64", "launcher")
        shutil.copy(e2e.WRAPPER, self.entry)
        os.chmod(self.entry, 0o755)
        with open(self.binary, "w") as f:
            f.write(FAKE_BINARY)
        os.chmod(self.binary, 0o755)

    def call(self, argv0, args, cwd=None, env=None, shell=None):
        command = ([shell] if shell else []) + [argv0] + args
        return e2e.run(command, cwd=cwd or self.tmp, env=env or e2e.test_env())

    def assert_runs_binary(self, result, args):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(parse_fake_output(result.stdout), [self.binary] + args)

    def test_passes_the_arguments_unchanged(self):
        args = ["start", "", "two words", "--pid-file=/x y", "-J-Xmx1G", "*", "$HOME",
                "back\\slash", "new\nline", "--", "'quoted'", '"dq"']
        self.assert_runs_binary(self.call(self.entry, args), args)

    def test_no_arguments(self):
        self.assert_runs_binary(self.call(self.entry, []), [])

    def test_relative_invocations_run_the_binary_by_its_absolute_path(self):
        self.assert_runs_binary(self.call("app/bin/launcher", ["status"]), ["status"])
        self.assert_runs_binary(
            self.call("./launcher", ["status"], cwd=os.path.join(self.root, "bin")), ["status"])
        self.assert_runs_binary(
            self.call("launcher", ["status"], cwd=os.path.join(self.root, "bin"), shell="sh"),
            ["status"])

    def test_found_through_path(self):
        env = e2e.test_env(PATH=os.path.join(self.root, "bin") + os.pathsep + os.environ["PATH"])
        result = e2e.run(["launcher", "stop"], cwd="/", env=env)
        self.assert_runs_binary(result, ["stop"])

    def test_follows_symbolic_links_to_itself(self):
        links = os.path.join(self.tmp, "links")
        os.makedirs(links)
        os.symlink(self.entry, os.path.join(links, "absolute"))
        os.symlink("../app/bin/launcher", os.path.join(links, "relative"))
        os.symlink("relative", os.path.join(links, "chained"))
        for name in ("absolute", "relative", "chained"):
            with self.subTest(name=name):
                self.assert_runs_binary(self.call(os.path.join(links, name), ["run"]), ["run"])
                self.assert_runs_binary(self.call("links/" + name, ["run"]), ["run"])

    def test_resolves_symbolic_links_in_its_directory(self):
        os.symlink(self.root, os.path.join(self.tmp, "current"))
        self.assert_runs_binary(self.call("current/bin/launcher", ["kill"]), ["kill"])

    def test_absolute_path_is_used_as_it_is(self):
        # An absolute $0 that is no link names the binary's directory as
        # given; a linked directory in it stays (the binary still finds its
        # installation through /proc/self/exe).
        os.symlink(self.root, os.path.join(self.tmp, "current"))
        cases = [
            (self.entry, self.binary),
            (os.path.join(self.tmp, "current", "bin", "launcher"),
             os.path.join(self.tmp, "current", "bin", "linux-amd64", "launcher")),
        ]
        for argv0, binary in cases:
            with self.subTest(argv0=argv0):
                result = self.call(argv0, ["status", "a b"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(parse_fake_output(result.stdout), [binary, "status", "a b"])

    def test_absolute_path_costs_no_process(self):
        # The fast path runs builtins only: between the shell's start and the
        # binary's exec there is no fork, clone or other exec.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        trace = os.path.join(self.tmp, "trace")
        result = e2e.run(["strace", "-f", "-qq", "-o", trace,
                          "-e", "trace=execve,fork,vfork,clone,clone3", self.entry, "status"],
                         cwd=self.tmp, env=e2e.test_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(trace) as f:
            calls = [line for line in f if re.search(r"\b(execve|v?fork|clone3?)\(", line)]
        self.assertIn('execve("%s"' % self.entry, calls[0])
        self.assertIn('execve("%s"' % self.binary, calls[1], calls)

    def test_other_invocations_resolve_the_real_directory(self):
        # A relative $0, a link to the wrapper, or "." / ".." / "//" in the
        # path: the binary gets the absolute path free of links and dots.
        os.symlink(self.root, os.path.join(self.tmp, "current"))
        os.symlink(os.path.join(self.tmp, "current", "bin", "launcher"),
                   os.path.join(self.tmp, "entry-link"))
        cases = [
            ("current/bin/launcher", self.tmp),
            ("./launcher", os.path.join(self.tmp, "current", "bin")),
            (os.path.join(self.tmp, "entry-link"), "/"),
            ("./entry-link", self.tmp),
            (os.path.join(self.tmp, "current", "bin", ".", "launcher"), "/"),
            (os.path.join(self.tmp, "current", "lib", "..", "bin", "launcher"), "/"),
            (self.tmp + "/current//bin/launcher", "/"),
        ]
        os.makedirs(os.path.join(self.root, "lib"))
        for argv0, cwd in cases:
            with self.subTest(argv0=argv0):
                self.assert_runs_binary(self.call(argv0, ["stop"], cwd=cwd), ["stop"])

    def test_passes_the_exit_status_through(self):
        for status in (0, 1, 2, 3, 143):
            with self.subTest(status=status):
                result = self.call(self.entry, ["status"], env=e2e.test_env(FAKE_STATUS=str(status)))
                self.assertEqual(result.returncode, status)

    def test_ignores_cdpath(self):
        os.makedirs(os.path.join(self.tmp, "elsewhere", "app", "bin"))
        env = e2e.test_env(CDPATH=os.path.join(self.tmp, "elsewhere"))
        result = self.call("app/bin/launcher", ["status"], env=env)
        self.assert_runs_binary(result, ["status"])

    def test_reports_a_missing_binary(self):
        os.remove(self.binary)
        result = self.call(self.entry, ["status"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn(self.binary + " is missing or not executable", result.stderr)

    def test_is_posix_sh(self):
        for shell in ("sh", "dash", "bash", "busybox"):
            path = shutil.which(shell)
            if not path:
                continue
            with self.subTest(shell=shell):
                command = [path, "sh"] if shell == "busybox" else [path]
                if shell == "bash":
                    command.append("--posix")
                result = e2e.run(command + [self.entry, "a b"], cwd=self.tmp, env=e2e.test_env())
                self.assert_runs_binary(result, ["a b"])

    def test_shellcheck(self):
        if not shutil.which("shellcheck"):
            self.skipTest("shellcheck is not installed")
        result = e2e.run(["shellcheck", "-s", "sh", e2e.WRAPPER])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class WrapperWithLauncherTest(unittest.TestCase):
    """The wrapper in front of the real binary."""

    def test_usage_names_the_binary_by_its_absolute_path(self):
        inst = e2e.Installation.create(self)
        result = e2e.run(["bin/launcher", "--help"], cwd=inst.root, env=e2e.test_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Usage: %s [options] command\n" % inst.binary, result.stdout)

    def test_status_exit_status_passes_through(self):
        inst = e2e.Installation.create(self).configure()
        result = inst.run("status")
        self.assertEqual((result.returncode, result.stdout), (3, "INFO: Not running\n"),
                         result.stderr)

    def test_error_exit_status_passes_through(self):
        inst = e2e.Installation.create(self)  # etc/ but no configuration files
        result = inst.run("status")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         "ERROR: launcher config file is missing: could not find file: %s\n"
                         % inst.path("bin/launcher.properties"))


def cmake_cache(build):
    values = {}
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                m = re.match(r"([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
                if m:
                    values[m.group(1)] = m.group(2)
    except OSError:
        pass
    return values


def require_cmake_install(build):
    if not shutil.which("cmake"):
        raise unittest.SkipTest("cmake is not installed")
    if not os.path.isfile(os.path.join(build, "cmake_install.cmake")):
        raise unittest.SkipTest("%s has no install rules (reconfigure it)" % build)


# The starter configuration, installed where it is missing.
STARTER_FILES = ["bin/launcher.properties", "etc/jvm.config", "etc/main.args",
                 "etc/config.properties", "etc/node.properties"]

# The pages that README.md links to.
DOC_PAGES = sorted("doc/" + name for name in os.listdir(os.path.join(e2e.SOURCE_DIR, "doc"))
                   if name.endswith(".md"))

# The copies of README.md, its pages and contrib/ that `make install` adds;
# the tarball has them on top instead.
DOC_FILES = [
    "share/doc/launcher/README.md",
    "share/doc/launcher/examples/systemd/launcher-simple.service",
    "share/doc/launcher/examples/systemd/launcher-forking.service",
    "share/doc/launcher/examples/logrotate/launcher",
] + ["share/doc/launcher/" + page for page in DOC_PAGES]

EXPECTED_TREE = {
    "bin/launcher": 0o755,
    "bin/linux-amd64/launcher": 0o755,
    # The helpers an operator runs on an installation, a tarball's too.
    "bin/link.sh": 0o755,
    "bin/prepare-data-dir.sh": 0o755,
    "share/man/man1/launcher.1": 0o644,
    "share/bash-completion/completions/launcher": 0o644,
}
EXPECTED_TREE.update({relative: 0o644 for relative in DOC_FILES + STARTER_FILES})


def starter_source(relative):
    return os.path.join(e2e.SOURCE_DIR, "starter", relative)


def assert_starter_configuration(test, root):
    """The starter files in `root` are the ones of the source tree, and the
    installation answers `status` and names the missing main class."""
    for relative in STARTER_FILES:
        test.assertTrue(filecmp.cmp(os.path.join(root, relative), starter_source(relative),
                                    shallow=False), relative)
    test.assertTrue(os.path.isdir(os.path.join(root, "lib")))
    launcher = os.path.join(root, "bin", "launcher")
    status = e2e.run([launcher, "status"], cwd="/", env=e2e.test_env(JAVA_HOME=None))
    test.assertEqual((status.returncode, status.stdout, status.stderr),
                     (3, "INFO: Not running\n", ""))
    # `run` resolves the Java command in the foreground, so it reports what
    # the daemon of `start` would write to the launcher log.
    run = e2e.run([launcher, "run"], cwd="/", env=e2e.test_env(JAVA_HOME=None))
    test.assertEqual((run.returncode, run.stdout, run.stderr),
                     (1, "", "ERROR: launcher config is missing 'main-class' property\n"))


class MakeInstallTest(unittest.TestCase):

    def setUp(self):
        self.build = e2e.build_dir()
        require_cmake_install(self.build)
        tmp = tempfile.mkdtemp(prefix="launcher-install-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.prefix = os.path.join(os.path.realpath(tmp), "opt", "app")

    def install(self):
        result = e2e.run(["cmake", "--install", self.build, "--prefix", self.prefix])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_layout(self):
        self.install()
        for relative, mode in EXPECTED_TREE.items():
            with self.subTest(file=relative):
                path = os.path.join(self.prefix, relative)
                self.assertTrue(os.path.isfile(path), path)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode) & 0o111, mode & 0o111)
        src = e2e.SOURCE_DIR
        same = [("bin/launcher", "scripts/launcher-wrapper.sh"),
                ("share/man/man1/launcher.1", "doc/launcher.1"),
                ("share/bash-completion/completions/launcher", "contrib/bash-completion/launcher"),
                ("bin/link.sh", "scripts/link.sh"),
                ("bin/prepare-data-dir.sh", "scripts/prepare-data-dir.sh")]
        for installed, source in same:
            self.assertTrue(filecmp.cmp(os.path.join(self.prefix, installed),
                                        os.path.join(src, source), shallow=False), installed)
        self.assertTrue(filecmp.cmp(os.path.join(self.prefix, "bin/linux-amd64/launcher"),
                                    e2e.launcher_bin(), shallow=False))

    def test_starter_configuration(self):
        self.install()
        assert_starter_configuration(self, self.prefix)
        with open(os.path.join(self.prefix, "bin", "launcher.properties")) as f:
            launcher_properties = f.read()
        # Every key is there to fill in, none is set.
        for key in ("main-class", "agent-name", "process-name"):
            self.assertRegex(launcher_properties, r"(?m)^#%s=\S" % key)
        self.assertNotRegex(launcher_properties, r"(?m)^[^#\s]")
        with open(os.path.join(self.prefix, "etc", "jvm.config")) as f:
            jvm_lines = f.read().splitlines()
        self.assertIn("#-Xmx1G", jvm_lines)
        self.assertTrue(all(line.startswith("#") for line in jvm_lines), jvm_lines)
        # The server's arguments: explained, none given.
        with open(os.path.join(self.prefix, "etc", "main.args")) as f:
            args_lines = f.read().splitlines()
        self.assertIn("#etc/zoo.cfg", args_lines)
        self.assertTrue(all(line.startswith("#") for line in args_lines), args_lines)
        self.assertEqual(os.path.getsize(os.path.join(self.prefix, "etc", "config.properties")), 0)
        # The data directory that the README and the units recommend, to
        # fill in; none is set, so the installation is its own.
        with open(os.path.join(self.prefix, "etc", "node.properties")) as f:
            node_properties = f.read()
        self.assertRegex(node_properties, r"(?m)^#node\.data-dir=/var/lib/app$")
        self.assertNotRegex(node_properties, r"(?m)^[^#\s]")

    def test_never_overwrites_a_configuration(self):
        # An operator's files, one of them a symbolic link, survive a
        # second installation (an upgrade) unchanged.
        own = {"bin/launcher.properties": "main-class=com.example.Main\n",
               "etc/jvm.config": "-Xmx2G\n",
               "etc/main.args": "etc/zoo.cfg\n"}
        for relative, text in own.items():
            e2e.write_file(os.path.join(self.prefix, relative), text)
        shared = e2e.write_file(os.path.join(os.path.dirname(self.prefix), "shared.properties"),
                                "shared=1\n")
        os.symlink(shared, os.path.join(self.prefix, "etc", "config.properties"))
        for _ in range(2):
            self.install()
        for relative, text in own.items():
            with open(os.path.join(self.prefix, relative)) as f:
                self.assertEqual(f.read(), text, relative)
        config = os.path.join(self.prefix, "etc", "config.properties")
        self.assertEqual(os.readlink(config), shared)
        with open(shared) as f:
            self.assertEqual(f.read(), "shared=1\n")

    def test_installed_launcher_finds_its_installation(self):
        self.install()
        inst_files = {
            "bin/launcher.properties": "main-class=Main\n",
            "etc/jvm.config": "",
            "etc/config.properties": "",
        }
        for relative, text in inst_files.items():
            path = os.path.join(self.prefix, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        result = e2e.run([os.path.join(self.prefix, "bin", "launcher"), "status"],
                         cwd="/", env=e2e.test_env())
        self.assertEqual((result.returncode, result.stdout), (3, "INFO: Not running\n"),
                         result.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "var", "run", "launcher.pid")))

    def test_binary_is_static(self):
        if cmake_cache(self.build).get("LAUNCHER_SANITIZE"):
            self.skipTest("sanitizer builds are linked dynamically")
        if not shutil.which("ldd"):
            self.skipTest("ldd is not installed")
        result = e2e.run(["ldd", e2e.launcher_bin()])
        self.assertIn("not a dynamic executable", result.stdout + result.stderr)


def tree(root):
    """Every path below `root`, relative to it."""
    found = set()
    for top, dirs, files in os.walk(root):
        found.update(os.path.relpath(os.path.join(top, name), root) for name in dirs + files)
    return found


# What `make uninstall` leaves beside the configuration it keeps.
MARKER = "bin/launcher.uninstalled"


class MakeUninstallTest(unittest.TestCase):
    """`make uninstall PREFIX=...` after a real installation."""

    # What an operator adds: the main class, node properties, the server's
    # JAR, and var/ made by a first command.
    OPERATOR_FILES = {
        "bin/launcher.properties": "main-class=com.example.Main\n",
        "etc/node.properties": "node.environment=production\n",
        "lib/server.jar": "not really a JAR\n",
    }

    def setUp(self):
        require_make()
        self.build = e2e.build_dir()
        require_cmake_install(self.build)
        tmp = tempfile.mkdtemp(prefix="launcher-uninstall-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.prefix = os.path.join(os.path.realpath(tmp), "opt", "app")
        result = e2e.run(["cmake", "--install", self.build, "--prefix", self.prefix])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for relative, text in self.OPERATOR_FILES.items():
            e2e.write_file(os.path.join(self.prefix, relative), text)
        status = e2e.run([os.path.join(self.prefix, "bin", "launcher"), "status"], cwd="/",
                         env=e2e.test_env())
        self.assertEqual(status.returncode, 3, status.stdout + status.stderr)
        self.installed = tree(self.prefix)

    def uninstall(self, *variables):
        return e2e.run(["make", "--no-print-directory", "-C", e2e.SOURCE_DIR, "uninstall"]
                       + list(variables), env=e2e.make_env(PURGE=None))

    def test_keeps_the_configuration_lib_and_var(self):
        result = self.uninstall("PREFIX=" + self.prefix)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        kept = {"bin", "bin/launcher.properties", "etc", "etc/jvm.config", "etc/main.args",
                "etc/config.properties", "etc/node.properties", "lib", "lib/server.jar", "var",
                "var/run", "var/run/launcher.pid", "var/log"}
        self.assertEqual(tree(self.prefix) - {MARKER}, kept & self.installed)
        self.assertEqual(tree(self.prefix), kept | {MARKER})
        for relative, text in self.OPERATOR_FILES.items():
            with open(os.path.join(self.prefix, relative)) as f:
                self.assertEqual(f.read(), text)
        self.assertIn("uninstall: kept in %s: bin/launcher.properties etc lib var (%s marks it "
                      "for a later PURGE=yes or PURGE=all)\n" % (self.prefix, MARKER),
                      result.stdout)
        # A new installation finds the configuration again, and is no
        # longer marked as uninstalled.
        result = e2e.run(["cmake", "--install", self.build, "--prefix", self.prefix])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(tree(self.prefix), self.installed)
        with open(os.path.join(self.prefix, "bin", "launcher.properties")) as f:
            self.assertEqual(f.read(), self.OPERATOR_FILES["bin/launcher.properties"])

    def test_purge(self):
        result = self.uninstall("PREFIX=" + self.prefix, "PURGE=yes")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The server's JAR files are never the installation's to remove.
        self.assertEqual(tree(self.prefix), {"lib", "lib/server.jar"})
        os.remove(os.path.join(self.prefix, "lib", "server.jar"))
        result = e2e.run(["cmake", "--install", self.build, "--prefix", self.prefix])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = self.uninstall("PREFIX=" + self.prefix, "PURGE=yes")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(os.path.lexists(self.prefix))
        self.assertIn("uninstall: removed %s, which was left empty\n" % self.prefix, result.stdout)

    def test_purge_after_an_uninstall(self):
        result = self.uninstall("PREFIX=" + self.prefix)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for purge in ("yes", "all"):
            with self.subTest(purge=purge):
                result = self.uninstall("PREFIX=" + self.prefix, "PURGE=" + purge)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(tree(self.prefix), {"lib", "lib/server.jar"})
                self.assertIn("uninstall: removed the launcher's 0 files from %s\n" % self.prefix,
                              result.stdout)
                # Nothing marks it any more: it is no installation now.
                again = self.uninstall("PREFIX=" + self.prefix, "PURGE=" + purge)
                self.assertEqual(again.returncode, 2, again.stdout + again.stderr)
                self.assertIn("%s is not a launcher installation" % self.prefix, again.stderr)
                result = e2e.run(["cmake", "--install", self.build, "--prefix", self.prefix])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                result = self.uninstall("PREFIX=" + self.prefix)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def data_directory_elsewhere(self):
        """The recommended layout after a server has run: node.data-dir
        elsewhere, with the launcher's links, pid file and logs, and the
        server's own data in var/ and beside it. Returns its path."""
        data = os.path.join(os.path.dirname(self.prefix), "data")
        node = os.path.join(self.prefix, "etc", "node.properties")
        with open(node) as f:
            saved = f.read()
        e2e.write_file(node, saved + "node.data-dir=%s\n" % data)
        os.makedirs(data)
        status = e2e.run([os.path.join(self.prefix, "bin", "launcher"), "status"], cwd="/",
                         env=e2e.test_env())
        self.assertEqual(status.returncode, 3, status.stdout + status.stderr)
        os.symlink(os.path.join(self.prefix, "etc"), os.path.join(data, "etc"))
        os.symlink(os.path.join(self.prefix, "plugin"), os.path.join(data, "plugin"))
        for relative, text in {"var/log/launcher.log": "the server's output\n",
                               "var/log/server.log": "the server's log\n",
                               "var/zookeeper/version-2/snapshot.0": "data\n",
                               "notes.txt": "the account's\n"}.items():
            e2e.write_file(os.path.join(data, relative), text)
        self.assertEqual(tree(data), {
            "etc", "plugin", "notes.txt", "var", "var/run", "var/run/launcher.pid", "var/log",
            "var/log/launcher.log", "var/log/server.log", "var/zookeeper",
            "var/zookeeper/version-2", "var/zookeeper/version-2/snapshot.0"})
        return data

    def test_purge_yes_removes_what_the_launcher_made(self):
        data = self.data_directory_elsewhere()
        result = self.uninstall("PREFIX=" + self.prefix, "PURGE=yes")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(tree(data), {"notes.txt", "var", "var/zookeeper", "var/zookeeper/version-2",
                                      "var/zookeeper/version-2/snapshot.0"})
        self.assertEqual(tree(self.prefix), {"lib", "lib/server.jar"})
        # After make's echo of the command and the count of the launcher's
        # own files.
        self.assertEqual(result.stdout.splitlines()[2:], [
            "uninstall: removed the configuration of %s: bin/launcher.properties etc" % self.prefix,
            "uninstall: removed what the launcher made in %s: var/run/launcher.pid var/run var/log "
            "var" % self.prefix,
            "uninstall: removed what the launcher made in %s: etc plugin var/run/launcher.pid "
            "var/run var/log/launcher.log var/log/server.log var/log" % data,
            "uninstall: left in %s/var: zookeeper (PURGE=all removes all of var/)" % data,
            "uninstall: left in %s: lib (not the launcher's)" % self.prefix,
        ])

    def test_purge_all_removes_all_of_var(self):
        data = self.data_directory_elsewhere()
        result = self.uninstall("PREFIX=" + self.prefix, "PURGE=all")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(tree(data), {"notes.txt"})
        self.assertEqual(tree(self.prefix), {"lib", "lib/server.jar"})
        self.assertIn("uninstall: removed all of %s/var: log run\n" % self.prefix, result.stdout)
        self.assertIn("uninstall: removed all of %s/var: log run zookeeper\n" % data,
                      result.stdout)
        self.assertIn("uninstall: removed what the launcher made in %s: etc plugin\n" % data,
                      result.stdout)

    def test_purge_follows_no_link_of_the_data_directory(self):
        # The account may write its data directory: a var/run or var/log
        # that it turned into a link leads the removal nowhere.
        data = self.data_directory_elsewhere()
        elsewhere = os.path.join(os.path.dirname(self.prefix), "elsewhere")
        for name in ("launcher.pid", "launcher.log", "server.log", "other"):
            e2e.write_file(os.path.join(elsewhere, name), "not the launcher's\n")
        for sub in ("run", "log"):
            shutil.rmtree(os.path.join(data, "var", sub))
            os.symlink(elsewhere, os.path.join(data, "var", sub))
        result = self.uninstall("PREFIX=" + self.prefix, "PURGE=yes")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(tree(elsewhere), {"launcher.pid", "launcher.log", "server.log", "other"})
        for sub in ("run", "log"):
            self.assertIn("uninstall: %s/var/%s is a symbolic link; left as it is\n" % (data, sub),
                          result.stdout)
            self.assertTrue(os.path.islink(os.path.join(data, "var", sub)))
        # A var/ that is a link is left whole, PURGE=all too.
        data_var = os.path.join(data, "var")
        shutil.rmtree(data_var)
        os.symlink(elsewhere, data_var)
        result = e2e.run(["cmake", "--install", self.build, "--prefix", self.prefix])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        e2e.write_file(os.path.join(self.prefix, "etc", "node.properties"),
                       "node.data-dir=%s\n" % data)
        result = self.uninstall("PREFIX=" + self.prefix, "PURGE=all")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("uninstall: %s is a symbolic link; left as it is\n" % data_var, result.stdout)
        self.assertEqual(tree(elsewhere), {"launcher.pid", "launcher.log", "server.log", "other"})

    def test_refusals(self):
        other = os.path.join(os.path.dirname(self.prefix), "other")
        e2e.write_file(os.path.join(other, "bin", "launcher"), "someone else's\n")
        cases = [
            ([], 2, "PREFIX is required: name the installation to remove, "
                    "e.g. make uninstall PREFIX=/opt/app"),
            (["PREFIX=" + other], 2, "%s is not a launcher installation" % other),
            (["PREFIX=" + other + "/none"], 2, "PREFIX '%s/none' is not a directory" % other),
            (["PREFIX=" + self.prefix, "PURGE=yes"], 2,
             "the server of %s runs (Running as %d); stop it first: %s/bin/launcher stop"
             % (self.prefix, os.getpid(), self.prefix)),
            (["PREFIX=" + self.prefix, "PURGE=1"], 2, "PURGE is yes, all or nothing, not '1'"),
        ]
        # A pid file that names a live process: this test.
        e2e.write_file(os.path.join(self.prefix, "var", "run", "launcher.pid"),
                       "%d\n" % os.getpid())
        for variables, status, message in cases:
            with self.subTest(variables=variables):
                result = self.uninstall(*variables)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(tree(self.prefix), self.installed)
                self.assertTrue(os.path.isfile(os.path.join(other, "bin", "launcher")))
        # In the recommended layout the pid file lies in node.data-dir.
        data = os.path.join(os.path.dirname(self.prefix), "data")
        e2e.write_file(os.path.join(self.prefix, "var", "run", "launcher.pid"), "")
        e2e.write_file(os.path.join(data, "var", "run", "launcher.pid"), "%d\n" % os.getpid())
        node = os.path.join(self.prefix, "etc", "node.properties")
        with open(node) as f:
            saved = f.read()
        e2e.write_file(node, saved + "node.data-dir = %s\n" % data)
        result = self.uninstall("PREFIX=" + self.prefix)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("the server of %s runs (Running as %d)" % (self.prefix, os.getpid()),
                      result.stderr)
        e2e.write_file(node, saved)
        # A launcher that cannot tell whether its server runs is no
        # licence to remove it.
        pid_file = os.path.join(self.prefix, "var", "run", "launcher.pid")
        os.unlink(pid_file)
        os.mkdir(pid_file)
        result = self.uninstall("PREFIX=" + self.prefix)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("cannot tell whether the server of %s runs" % self.prefix, result.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "bin", "linux-amd64",
                                                    "launcher")))


def require_make():
    if not shutil.which("make"):
        raise unittest.SkipTest("make is not installed")


class MakefileTest(unittest.TestCase):
    """The Makefile's own rules, short of building."""

    def make(self, *args):
        require_make()
        return e2e.run(["make", "--no-print-directory", "-C", e2e.SOURCE_DIR] + list(args),
                       env=e2e.make_env())

    def test_install_needs_a_prefix(self):
        for args in (["install"], ["install", "PREFIX="], ["install", "PREFIX= "],
                     ["install", "OWNER=app"]):
            with self.subTest(args=args):
                result = self.make(*args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn("PREFIX is required: it becomes the installation root", result.stderr)
                self.assertIn("give the server a directory of its own: make install PREFIX=/opt/app",
                              result.stderr)

    def test_demo_and_test_install_what_they_need(self):
        # -n shows the commands without running them.
        demo = self.make("-n", "demo", "DEMO_BUILD=demo-dir")
        self.assertEqual(demo.returncode, 0, demo.stderr)
        self.assertIn("sh scripts/install-deps.sh demo\n", demo.stdout)
        self.assertRegex(demo.stdout, r"cmake -S \. -B demo-dir .*-DBUILD_TESTING=OFF")
        self.assertIn("sh demo/run.sh demo-dir\n", demo.stdout)
        test = self.make("-n", "test")
        self.assertEqual(test.returncode, 0, test.stderr)
        self.assertIn("sh scripts/install-deps.sh test\n", test.stdout)
        self.assertNotIn("BUILD_TESTING=OFF", test.stdout)
        self.assertIn("ctest --output-on-failure", test.stdout)

    def test_deps_true_skips_the_installation(self):
        # The documented form, also when it reaches this test from an outer
        # `make test DEPS=true` through the environment.
        for make_args, env in ((["DEPS=true"], {}), ([], {"DEPS": "true"})):
            with self.subTest(args=make_args, env=env):
                require_make()
                result = e2e.run(["make", "--no-print-directory", "-C", e2e.SOURCE_DIR, "-n",
                                  "test"] + make_args, env=e2e.make_env(**env))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("install-deps.sh", result.stdout)
                self.assertIn("true test\n", result.stdout)
                self.assertIn("ctest --output-on-failure", result.stdout)


def elf_sections(path):
    """The section names of the ELF file at `path`, read by readelf."""
    result = e2e.run(["readelf", "--section-headers", "--wide", path])
    if result.returncode != 0:
        raise AssertionError("readelf %s failed:\n%s" % (path, result.stderr))
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", result.stdout, re.M))


class DistTest(unittest.TestCase):

    def test_tarball(self):
        build = e2e.build_dir()
        require_cmake_install(build)
        version = e2e.VERSION or cmake_cache(build).get("LAUNCHER_VERSION", "316")
        tmp = tempfile.mkdtemp(prefix="launcher-dist-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        result = e2e.run(["sh", os.path.join(e2e.SOURCE_DIR, "scripts", "dist.sh"), build, version],
                         env=e2e.test_env(DIST_DIR=tmp), timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        name = "launcher-%s-linux-amd64" % version
        archive = os.path.join(tmp, name + ".tar.gz")
        self.assertEqual(result.stdout.strip(), archive)
        with tarfile.open(archive) as tar:
            members = {m.name: m for m in tar.getmembers()}
            tar.extractall(tmp)
        expected = (set(EXPECTED_TREE) - set(DOC_FILES)) | set(DOC_PAGES) | {
            "README.md",
            "contrib/systemd/launcher-simple.service",
            "contrib/systemd/launcher-forking.service",
            "contrib/bash-completion/launcher",
            "contrib/logrotate/launcher",
        }
        for relative in expected:
            self.assertIn(name + "/" + relative, members)
        # README.md and the contrib/ files once each: not also in share/doc/.
        self.assertFalse([m for m in members if m.startswith(name + "/share/doc")])
        self.assertEqual([m for m in members if m.endswith("/README.md")], [name + "/README.md"])
        self.assertEqual([m for m, info in members.items()
                          if info.isdir() and os.path.basename(m) == "contrib"],
                         [name + "/contrib"])
        for top, _, files in os.walk(os.path.join(e2e.SOURCE_DIR, "contrib")):
            for file in files:
                relative = os.path.relpath(os.path.join(top, file), e2e.SOURCE_DIR)
                self.assertIn(name + "/" + relative, members)
        services = [m for m in members if m.endswith(".service")]
        self.assertTrue(services)
        self.assertTrue(all(m.startswith(name + "/contrib/") for m in services), services)
        for member in members.values():
            self.assertTrue(member.name == name or member.name.startswith(name + "/"), member.name)
            self.assertEqual((member.uid, member.gid), (0, 0), member.name)
        self.assertTrue(members[name + "/bin/linux-amd64/launcher"].mode & 0o111)
        self.assertTrue(members[name + "/bin/launcher"].mode & 0o111)
        self.assertEqual(sorted(os.listdir(tmp)), [name, name + ".debug", name + ".tar.gz"])
        self.assert_stripped_with_debug_file(os.path.join(tmp, name, "bin", "linux-amd64",
                                                          "launcher"),
                                             os.path.join(tmp, name + ".debug"))

        # The unpacked tree is an installation root.
        root = os.path.join(tmp, name)
        result = e2e.run([os.path.join(root, "bin", "launcher"), "--help"], env=e2e.test_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("Corvane launcher version: %s\n" % version),
                        result.stdout)
        # ... with the starter configuration.
        assert_starter_configuration(self, root)

    def assert_stripped_with_debug_file(self, binary, debug):
        """The shipped binary has no symbols or debug sections and links to
        the debug file (name and CRC), which holds them."""
        for tool in ("readelf", "objcopy"):
            if not shutil.which(tool):
                self.skipTest("%s is not installed" % tool)
        shipped = elf_sections(binary)
        self.assertFalse({".symtab", ".debug_info", ".debug_line"} & shipped, shipped)
        self.assertTrue({".symtab", ".debug_info", ".debug_line"} <= elf_sections(debug))
        work = tempfile.mkdtemp(prefix="launcher-debuglink-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        section = os.path.join(work, "debuglink")
        result = e2e.run(["objcopy", "--dump-section", ".gnu_debuglink=" + section, binary,
                          os.path.join(work, "copy")])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(section, "rb") as f:
            data = f.read()
        # The file name, NUL-padded to a multiple of four, then its CRC-32.
        self.assertEqual(data[:data.index(b"\0")].decode(), os.path.basename(debug))
        with open(debug, "rb") as f:
            crc = zlib.crc32(f.read())
        self.assertEqual(int.from_bytes(data[-4:], "little"), crc)

    def test_refuses_a_version_the_binary_does_not_report(self):
        build = e2e.build_dir()
        require_cmake_install(build)
        tmp = tempfile.mkdtemp(prefix="launcher-dist-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        result = e2e.run(["sh", os.path.join(e2e.SOURCE_DIR, "scripts", "dist.sh"), build,
                          "not-the-version"], env=e2e.test_env(DIST_DIR=tmp), timeout=120)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("reconfigure", result.stderr)
        self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()
