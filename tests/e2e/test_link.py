"""`make link NAME=... PREFIX=...`: the launcher, its manual page and its
completion under a service's name where the system's tools look."""

import contextlib
import fcntl
import os
import re
import shutil
import stat
import tempfile
import unittest

import e2e_support as e2e

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

# The files of an installation that the links point at, by link kind; the
# command is a script that executes the binary.
TARGETS = {
    "bin": "bin/linux-amd64/launcher",
    "man": "share/man/man1/launcher.1",
    "completion": "share/bash-completion/completions/launcher",
}


def command_script(prefix):
    """What `make link` writes as the command of the installation `prefix`."""
    return "#!/bin/sh\nexec '%s' \"$@\"\n" % os.path.join(prefix, TARGETS["bin"]).replace(
        "'", "'\\''")


def linked_to(path, kind):
    """What the entry `path` made by `make link` leads to: the link's target,
    or for the command the script's text."""
    if kind == "bin" and not os.path.islink(path):
        with open(path) as f:
            return f.read()
    return os.readlink(path)


def expected_target(prefix, kind):
    return command_script(prefix) if kind == "bin" else os.path.join(prefix, TARGETS[kind])

# Loads the completion of the command $1 as bash-completion does when a
# command without a completion is completed (its default loader), completes
# the words after $1 and prints its `complete -p` line, then the
# offered words NUL-terminated.
LOADER = r'''
source "$BASH_COMPLETION" || exit 8
name=$1
shift
if complete -p "$name" >/dev/null 2>&1; then
  echo "a completion for $name is registered before loading" >&2
  exit 7
fi
_completion_loader "$name"
status=$?
if [[ $status != 124 ]]; then
  echo "the loader returned $status" >&2
  exit 6
fi
registration=$(complete -p "$name") || exit 9
printf '%s\n' "$registration"
function=${registration#*-F }
function=${function%% *}
COMP_WORDS=("$name" "$@")
COMP_CWORD=$#
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
"$function" "$name" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for reply in "${COMPREPLY[@]}"; do printf '%s\0' "$reply"; done
'''


def make_env(**overrides):
    """The environment for a `make` of our own: no variables of the make
    that runs the tests, nor of the user's shell, that would choose paths."""
    clean = {name: None for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PREFIX", "NAME",
                                     "BINDIR", "MANDIR", "COMPLETIONSDIR", "DESTDIR")}
    clean.update(overrides)
    return e2e.test_env(**clean)


def make_link(*variables, env=None):
    """Runs `make link VARIABLE=value...` in the source tree."""
    return e2e.run(["make", "--no-print-directory", "-C", e2e.SOURCE_DIR, "link"]
                   + list(variables), env=env or make_env())


def require_tools():
    if not shutil.which("make"):
        raise unittest.SkipTest("make is not installed")
    build = e2e.build_dir()
    if not shutil.which("cmake"):
        raise unittest.SkipTest("cmake is not installed")
    if not os.path.isfile(os.path.join(build, "cmake_install.cmake")):
        raise unittest.SkipTest("%s has no install rules (reconfigure it)" % build)
    return build


def install(test, build):
    """A fresh `cmake --install` in a temporary prefix; returns the prefix."""
    tmp = tempfile.mkdtemp(prefix="launcher-link-")
    test.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
    prefix = os.path.join(os.path.realpath(tmp), "opt", "app")
    result = e2e.run(["cmake", "--install", build, "--prefix", prefix])
    test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    return prefix


def assert_man_found(test, result, link):
    """`man -w` found the page through `link` (it prints the page's real
    path)."""
    test.assertEqual(result.returncode, 0, result.stderr)
    test.assertEqual(os.path.realpath(result.stdout.rstrip("\n")), os.path.realpath(link),
                     result.stdout)


def load_completion(name, words, env):
    """(status, `complete -p` line, offered words) of completing `name words...`
    through bash-completion's own loader."""
    result = e2e.run(["bash", "--norc", "--noprofile", "-c", LOADER, "loader", name] + words,
                     env=dict(env, BASH_COMPLETION=BASH_COMPLETION))
    lines = result.stdout.split("\n", 1)
    replies = sorted(r for r in (lines[1] if len(lines) > 1 else "").split("\0") if r)
    return result.returncode, lines[0], replies, result.stderr


class LinkTest(unittest.TestCase):
    """`make link` into directories of a temporary tree."""

    def setUp(self):
        build = require_tools()
        self.prefix = install(self, build)
        tmp = tempfile.mkdtemp(prefix="launcher-link-system-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.system = os.path.realpath(tmp)
        self.dirs = {
            "bin": os.path.join(self.system, "usr", "local", "bin"),
            "man": os.path.join(self.system, "usr", "local", "share", "man", "man1"),
            "completion": os.path.join(self.system, "usr", "share", "bash-completion",
                                       "completions"),
        }

    def variables(self, name="app", prefix=None):
        return ["NAME=" + name, "PREFIX=" + (prefix or self.prefix),
                "BINDIR=" + self.dirs["bin"],
                "MANDIR=" + os.path.dirname(self.dirs["man"]),
                "COMPLETIONSDIR=" + self.dirs["completion"]]

    def links(self, name):
        return {
            "bin": os.path.join(self.dirs["bin"], name),
            "man": os.path.join(self.dirs["man"], name + ".1"),
            "completion": os.path.join(self.dirs["completion"], name),
        }

    def assert_linked(self, name, prefix=None):
        prefix = prefix or self.prefix
        for kind, link in self.links(name).items():
            with self.subTest(link=link):
                if kind == "bin":
                    self.assertFalse(os.path.islink(link), link)
                    self.assertEqual(stat.S_IMODE(os.stat(link).st_mode), 0o755)
                else:
                    self.assertTrue(os.path.islink(link), link)
                self.assertEqual(linked_to(link, kind), expected_target(prefix, kind))

    def entries(self):
        """Everything below the temporary system tree."""
        found = []
        for top, dirs, files in os.walk(self.system):
            found += [os.path.join(top, f) for f in files + dirs]
        return sorted(found)

    def test_links_the_three_files(self):
        result = make_link(*self.variables())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_linked("app")
        for kind, link in self.links("app").items():
            self.assertIn("%s%s %s\n" % (link, ": runs" if kind == "bin" else " ->",
                                          os.path.join(self.prefix, TARGETS[kind])),
                          result.stdout)
        # No temporary file is left beside the command.
        self.assertEqual(os.listdir(self.dirs["bin"]), ["app"])
        # Linking again changes nothing and succeeds.
        again = make_link(*self.variables())
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assert_linked("app")

        # The link runs the installation's launcher.
        result = e2e.run([self.links("app")["bin"], "--help"], cwd="/", env=e2e.test_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Usage: %s/bin/linux-amd64/launcher [options] command\n" % self.prefix,
                      result.stdout)

    def test_destdir_goes_in_front(self):
        destdir = os.path.join(self.system, "stage")
        result = make_link("NAME=app", "PREFIX=" + self.prefix, "DESTDIR=" + destdir,
                           "COMPLETIONSDIR=/usr/share/bash-completion/completions")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for relative, kind in [("usr/local/bin/app", "bin"),
                               ("usr/local/share/man/man1/app.1", "man"),
                               ("usr/share/bash-completion/completions/app", "completion")]:
            self.assertEqual(linked_to(os.path.join(destdir, relative), kind),
                             expected_target(self.prefix, kind))

    def test_refusals(self):
        not_installed = os.path.join(self.system, "empty")
        os.makedirs(not_installed)
        cases = [
            (["NAME=app"], "PREFIX is not given: name the installation that the links are "
                           "to point to, e.g. make link NAME=app PREFIX=/opt/app"),
            (["PREFIX=" + self.prefix], "NAME is not given: name the command to link it as, "
                                        "e.g. make link NAME=app PREFIX=/opt/app"),
            (["NAME=a/b", "PREFIX=" + self.prefix], "NAME must be a plain command name"),
            (["NAME=-x", "PREFIX=" + self.prefix], "NAME must be a plain command name"),
            (["NAME=app", "PREFIX=" + not_installed],
             "%s is not a launcher installation: %s/bin/launcher is missing"
             % (not_installed, not_installed)),
            (["NAME=app", "PREFIX=" + not_installed + "/none"],
             "PREFIX '%s/none' is not a directory" % not_installed),
        ]
        dirs = ["BINDIR=" + self.dirs["bin"], "MANDIR=" + os.path.dirname(self.dirs["man"]),
                "COMPLETIONSDIR=" + self.dirs["completion"]]
        for variables, message in cases:
            with self.subTest(variables=variables):
                result = make_link(*(variables + dirs))
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn("link: " + message, result.stderr)
                self.assertEqual(self.entries(), [not_installed])

    def test_never_replaces_what_is_not_a_launcher_link(self):
        links = self.links("app")
        foreign = os.path.join(self.system, "foreign")
        os.makedirs(os.path.join(foreign, "bin"))
        e2e.write_file(os.path.join(foreign, "bin", "launcher"), "#!/bin/sh\n", 0o755)
        cases = [
            ("a file", lambda path: e2e.write_file(path, "someone else's\n")),
            ("a link elsewhere", lambda path: os.symlink("/usr/bin/true", path)),
            # A file named launcher, but of no launcher installation.
            ("a link to another launcher",
             lambda path: os.symlink(os.path.join(foreign, "bin", "launcher"), path)),
            # A script, but not the two lines that make link writes.
            ("another script", lambda path: e2e.write_file(
                path, command_script(self.prefix) + "echo more\n", 0o755)),
        ]
        for kind in ("bin", "completion"):
            for what, make in cases:
                with self.subTest(entry=kind, what=what):
                    os.makedirs(os.path.dirname(links[kind]), exist_ok=True)
                    make(links[kind])
                    before = {p: os.path.lexists(p) and (os.readlink(p) if os.path.islink(p)
                                                         else "file")
                              for p in links.values()}
                    result = make_link(*self.variables())
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn("link: %s exists and " % links[kind], result.stderr)
                    self.assertIn("remove it or choose another NAME", result.stderr)
                    after = {p: os.path.lexists(p) and (os.readlink(p) if os.path.islink(p)
                                                        else "file")
                             for p in links.values()}
                    self.assertEqual(after, before)
                    os.remove(links[kind])

    def test_replaces_the_link_of_earlier_versions(self):
        # make link used to link the command to PREFIX/bin/launcher.
        os.makedirs(self.dirs["bin"])
        os.symlink(os.path.join(self.prefix, "bin", "launcher"), self.links("app")["bin"])
        result = make_link(*self.variables())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_linked("app")

    def test_the_command_executes_the_binary_at_once(self):
        # Resolved when the link is made: the shell's start, then the binary
        # by its absolute path, with no other process and no link to follow.
        # A path that needs quoting is quoted.
        prefix = os.path.join(os.path.dirname(self.prefix), "it's an app")
        shutil.copytree(self.prefix, prefix, symlinks=True)
        result = make_link(*self.variables(prefix=prefix))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_linked("app", prefix)
        command = self.links("app")["bin"]
        binary = os.path.join(prefix, TARGETS["bin"])
        args = ["--help", "two words", "$HOME", "'q'", ""]
        result = e2e.run([command] + args, cwd="/", env=e2e.test_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Usage: %s [options] command\n" % binary, result.stdout)
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        trace = os.path.join(self.system, "trace")
        result = e2e.run(["strace", "-f", "-qq", "-o", trace, "-e",
                          "trace=execve,fork,vfork,clone,clone3", command, "--help"],
                         cwd="/", env=e2e.test_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(trace) as f:
            calls = [line for line in f if re.search(r"\b(execve|v?fork|clone3?)\(", line)]
        self.assertIn('execve("%s"' % command, calls[0])
        self.assertIn('execve("%s"' % binary, calls[1], calls)
        self.assertEqual(len(calls), 2, calls)

    def test_moves_a_name_to_a_new_installation(self):
        result = make_link(*self.variables())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # A new version in a new directory takes the name over.
        new = os.path.join(os.path.dirname(self.prefix), "app-317")
        shutil.copytree(self.prefix, new, symlinks=True)
        result = make_link(*self.variables(prefix=new))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_linked("app", new)
        # Also when the old one has been removed already.
        shutil.rmtree(new)
        result = make_link(*self.variables())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_linked("app")

    def test_man_finds_the_page(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        result = make_link(*self.variables())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = e2e.run(["man", "-w", "app"],
                         env=e2e.test_env(MANPATH=os.path.dirname(self.dirs["man"])))
        assert_man_found(self, result, self.links("app")["man"])

    def test_bash_completion_loads_it_for_both_names(self):
        if not os.path.isfile(BASH_COMPLETION):
            self.skipTest("bash-completion is not installed")
        for name in ("app", "launcher"):
            result = make_link(*self.variables(name))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        home = os.path.join(self.system, "home")
        os.makedirs(home)
        # The loader's search path: the user's directory, then XDG_DATA_DIRS.
        env = e2e.test_env(HOME=home, BASH_COMPLETION_USER_DIR=None, XDG_DATA_HOME=None,
                           XDG_DATA_DIRS=os.path.join(self.system, "usr", "share"))
        for name in ("app", "launcher"):
            with self.subTest(name=name):
                status, registered, replies, stderr = load_completion(name, ["ST"], env)
                self.assertEqual(status, 0, stderr)
                self.assertEqual(registered, "complete -F _launcher %s" % name)
                self.assertEqual(replies, ["start", "status", "stop"])
                status, registered, replies, stderr = load_completion(name, ["stop", "--pid"], env)
                self.assertEqual((status, replies), (0, ["--pid-file"]), stderr)
        # Without the link the loader finds nothing for the name.
        os.remove(self.links("app")["completion"])
        status, registered, replies, stderr = load_completion("app", ["ST"], env)
        self.assertEqual(status, 0, stderr)
        self.assertNotIn("_launcher", registered)


@contextlib.contextmanager
def exclusive(path):
    """Holds an exclusive lock on `path` (created when missing)."""
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


class SystemLinkTest(unittest.TestCase):
    """`make link` into the system's own directories, found there by man and
    by Debian's bash-completion; the links are removed afterwards."""

    LOCK = "/tmp/launcher-e2e-system-link.lock"

    def setUp(self):
        build = require_tools()
        if os.geteuid() != 0:
            self.skipTest("linking into the system's directories needs root")
        if not os.path.isfile(BASH_COMPLETION):
            self.skipTest("bash-completion is not installed")
        self.prefix = install(self, build)
        # Test runs of other checkouts link the same names.
        lock = exclusive(self.LOCK)
        lock.__enter__()
        self.addCleanup(lock.__exit__, None, None, None)
        home = tempfile.mkdtemp(prefix="launcher-link-home-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        self.env = e2e.test_env(HOME=home, BASH_COMPLETION_USER_DIR=None, XDG_DATA_HOME=None,
                                XDG_DATA_DIRS=None, MANPATH=None,
                                PATH="/usr/local/bin:" + os.environ.get("PATH", "/usr/bin:/bin"))

    def system_links(self, name):
        completions = e2e.run(["pkg-config", "--variable=completionsdir", "bash-completion"])
        completions = (completions.stdout.strip() if completions.returncode == 0 else "") \
            or "/usr/share/bash-completion/completions"
        return {
            "bin": "/usr/local/bin/" + name,
            "man": "/usr/local/share/man/man1/%s.1" % name,
            "completion": os.path.join(completions, name),
        }

    def remove_our_links(self, links):
        for kind, link in links.items():
            with contextlib.suppress(OSError):
                if linked_to(link, kind) == expected_target(self.prefix, kind):
                    os.remove(link)

    def test_both_names(self):
        names = ["launcher-e2e-%d" % os.getpid(), "launcher"]
        for name in names:
            links = self.system_links(name)
            taken = [link for link in links.values() if os.path.lexists(link)]
            if taken:
                self.skipTest("would replace %s of this system" % ", ".join(taken))
        for name in names:
            with self.subTest(name=name):
                links = self.system_links(name)
                self.addCleanup(self.remove_our_links, links)
                result = make_link("NAME=" + name, "PREFIX=" + self.prefix)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                for kind, link in links.items():
                    self.assertEqual(linked_to(link, kind), expected_target(self.prefix, kind))

                # The command on PATH runs the installation's launcher.
                result = e2e.run(["sh", "-c", 'command -v "$1" && "$1" --help', "sh", name],
                                 cwd="/", env=self.env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(links["bin"] + "\n"), result.stdout)
                self.assertIn("Usage: %s/bin/linux-amd64/launcher" % self.prefix, result.stdout)

                # man finds the page through PATH, with no MANPATH.
                if shutil.which("man"):
                    result = e2e.run(["man", "-w", name], env=self.env)
                    assert_man_found(self, result, links["man"])

                status, registered, replies, stderr = load_completion(name, ["ST"], self.env)
                self.assertEqual(status, 0, stderr)
                self.assertRegex(registered, r"^complete -F _launcher (-- )?%s$" % re.escape(name))
                self.assertEqual(replies, ["start", "status", "stop"])

                self.remove_our_links(links)
                for link in links.values():
                    self.assertFalse(os.path.lexists(link), link)


if __name__ == "__main__":
    unittest.main()
