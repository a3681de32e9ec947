"""A newcomer's walk through the installation page (doc/install.md).

The session in the section is run as written, on a fresh temporary prefix
in place of /opt/app and with a JAR of com.example.Main in place of the
reader's server.jar: `make install`, the JAR into lib/, main-class filled in,
`start`, `status`, `stop`. Each output the page shows must come out, the
example pid standing for the one the server really gets.
"""

import os
import re
import shutil
import tempfile
import unittest

import e2e_support as e2e

README = os.path.join(e2e.SOURCE_DIR, "README.md")
EXAMPLE_PID = "4242"


def readme_section(title):
    """The section of README.md or doc/*.md headed `title`."""
    return e2e.doc_section(title)


def code_blocks(text):
    return re.findall(r"^```\n(.*?)^```$", text, re.M | re.S)


def session(block):
    """The (command, expected output lines) steps of a block of `$ ` lines."""
    steps = []
    for line in block.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    return steps


class ReadmeInstallationTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for tool in ("make", "cmake"):
            if not shutil.which(tool):
                raise unittest.SkipTest("%s is not installed" % tool)
        e2e.require_jdk()
        e2e.enable_subreaper()

    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="launcher-readme-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.prefix = os.path.join(os.path.realpath(tmp), "opt", "app")
        self.addCleanup(e2e.kill_processes_mentioning, self.prefix + "/")

    def test_the_installation_session(self):
        steps = session(code_blocks(readme_section("Installation"))[0])
        commands = [command for command, _ in steps]
        self.assertEqual(commands[0], "make install PREFIX=/opt/app")
        self.assertEqual(commands[-3:], ["/opt/app/bin/launcher start",
                                         "/opt/app/bin/launcher status",
                                         "/opt/app/bin/launcher stop"])

        pids = []
        for command, expected in steps:
            with self.subTest(command=command):
                line = command.replace("/opt/app", self.prefix)
                line = line.replace("server.jar", e2e.example_server_jar())
                result = e2e.run(["sh", "-c", line], cwd=e2e.SOURCE_DIR, env=e2e.make_env(),
                                 timeout=300)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                if not expected:
                    continue
                pattern = "".join(re.escape(text).replace(EXAMPLE_PID, r"(\d+)") + "\n"
                                  for text in expected)
                match = re.fullmatch(pattern, result.stdout)
                self.assertTrue(match, "%r does not read like the page's %r"
                                % (result.stdout, expected))
                self.assertEqual(result.stderr, "")
                pids += [int(pid) for pid in match.groups()]

        # One server: started, found running and stopped under one pid.
        self.assertEqual(len(pids), 3)
        self.assertEqual(len(set(pids)), 1, pids)
        self.assertFalse(e2e.pid_alive(pids[0]))
        status = e2e.run([os.path.join(self.prefix, "bin", "launcher"), "status"],
                         env=e2e.test_env())
        self.assertEqual((status.returncode, status.stdout), (3, "INFO: Not running\n"))
        # The walk started from the starter configuration.
        with open(os.path.join(self.prefix, "bin", "launcher.properties")) as f:
            properties = f.read()
        with open(os.path.join(e2e.SOURCE_DIR, "starter", "bin", "launcher.properties")) as f:
            self.assertEqual(properties, f.read() + "main-class=%s\n" % e2e.EXAMPLE_MAIN_CLASS)

    def test_the_tarball_and_an_upgrade(self):
        # `make dist`, unpacked into a new directory as the README says, then
        # upgraded by replacing the launcher in bin/ with a newer tarball's.
        blocks = code_blocks(readme_section("Installation"))
        dist, unpack = blocks[1].splitlines()
        upgrade = code_blocks(readme_section("Upgrade and uninstall"))[1].splitlines()
        self.assertEqual(len(upgrade), 6, upgrade)
        self.assertTrue(dist.startswith("make dist "), dist)
        work = os.path.dirname(os.path.dirname(self.prefix))
        env = e2e.make_env(DIST_DIR=os.path.join(work, "dist"))
        version = env["VERSION"]

        result = e2e.run(["sh", "-c", dist], cwd=e2e.SOURCE_DIR, env=env, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        archive = result.stdout.strip().splitlines()[-1]
        self.assertTrue(os.path.isfile(archive), result.stdout)
        line = unpack.replace("/opt/app", self.prefix)
        line = line.replace("dist/launcher-316-linux-amd64.tar.gz", archive)
        os.makedirs(os.path.dirname(self.prefix))
        result = e2e.run(["sh", "-c", line], cwd=e2e.SOURCE_DIR, env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        launcher = os.path.join(self.prefix, "bin", "launcher")
        status = e2e.run([launcher, "status"], env=e2e.test_env())
        self.assertEqual((status.returncode, status.stdout), (3, "INFO: Not running\n"),
                         status.stderr)
        # Unpacking again over the installation is refused.
        again = e2e.run(["sh", "-c", line], cwd=e2e.SOURCE_DIR, env=env)
        self.assertNotEqual(again.returncode, 0)

        # The operator's configuration, and a "newer" tarball beside it.
        properties = os.path.join(self.prefix, "bin", "launcher.properties")
        e2e.write_file(properties, "main-class=%s\n" % e2e.EXAMPLE_MAIN_CLASS)
        e2e.write_file(os.path.join(self.prefix, "etc", "jvm.config"), "-Xmx64m\n")
        newer = os.path.join(work, "newer")
        os.makedirs(newer)
        result = e2e.run(["tar", "-xzf", archive, "-C", newer])
        self.assertEqual(result.returncode, 0, result.stderr)
        os.rename(os.path.join(newer, "launcher-%s-linux-amd64" % version),
                  os.path.join(newer, "launcher-317-linux-amd64"))
        new_binary = os.path.join(newer, "launcher-317-linux-amd64", "bin", "linux-amd64",
                                  "launcher")
        with open(new_binary, "ab") as f:
            f.write(b"\0newer")  # an ELF file still runs with bytes appended
        # The manual page and the completion of the newer version.
        newer_docs = {}
        for relative, addition in (("share/man/man1/launcher.1", ".\\\" newer\n"),
                                   ("share/bash-completion/completions/launcher", "# newer\n")):
            path = os.path.join(newer, "launcher-317-linux-amd64", relative)
            with open(path, "a") as f:
                f.write(addition)
            with open(path) as f:
                newer_docs[relative] = f.read()
        for line in upgrade:
            with self.subTest(line=line):
                result = e2e.run(["sh", "-c", line.replace("/opt/app", self.prefix)], cwd=newer)
                self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.prefix, "bin", "linux-amd64", "launcher"), "rb") as f:
            self.assertTrue(f.read().endswith(b"\0newer"))
        for relative, text in newer_docs.items():
            with open(os.path.join(self.prefix, relative)) as f:
                self.assertEqual(f.read(), text, relative)
        for helper in ("link.sh", "prepare-data-dir.sh"):
            self.assertTrue(os.access(os.path.join(self.prefix, "bin", helper), os.X_OK), helper)
        with open(properties) as f:
            self.assertEqual(f.read(), "main-class=%s\n" % e2e.EXAMPLE_MAIN_CLASS)
        status = e2e.run([launcher, "status"], env=e2e.test_env())
        self.assertEqual((status.returncode, status.stdout), (3, "INFO: Not running\n"),
                         status.stderr)

    def test_the_opening_example_matches(self):
        # The example at the top of the README is the same conversation.
        with open(README, encoding="utf-8") as f:
            opening = code_blocks(f.read())[0]
        steps = session(code_blocks(readme_section("Installation"))[0])
        shown = {command.split("/")[-1]: expected for command, expected in steps
                 if command.startswith("/opt/app/bin/launcher ")}
        for command, expected in session(opening):
            with self.subTest(command=command):
                self.assertEqual(expected, shown[command.split("/")[-1]])


if __name__ == "__main__":
    unittest.main()
