"""scripts/install-deps.sh, with stand-ins for id, sudo and apt-get.

The script runs with PATH set to a directory of our own: links to the real
tools that should count as installed, and small scripts that record their
arguments instead of installing anything.
"""

import os
import shutil
import stat
import tempfile
import unittest

import e2e_support as e2e

SCRIPT = os.path.join(e2e.SOURCE_DIR, "scripts", "install-deps.sh")

# Stands in for id(1): only `id -u`, answering STUB_UID.
FAKE_ID = '#!/bin/sh\necho "${STUB_UID:-1000}"\n'

# Records its name and arguments, one call per line, in STUB_LOG; sudo then
# runs the command it was given.
FAKE_RECORDER = """#!/bin/sh
echo "${0##*/} $*" >>"$STUB_LOG"
%s
"""

JDK_TOOLS = ("java", "javac", "jar")
BUILD_TOOLS = ("cmake", "g++", "python3")


def real(name):
    path = shutil.which(name)
    if not path:
        raise unittest.SkipTest("%s is not installed" % name)
    return path


class InstallDepsTest(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="launcher-deps-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.tmp = os.path.realpath(tmp)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.log = os.path.join(self.tmp, "calls.log")
        self.stub("id", FAKE_ID)

    def stub(self, name, text):
        e2e.write_file(os.path.join(self.bin, name), text, 0o755)

    def link(self, *names):
        for name in names:
            os.symlink(real(name), os.path.join(self.bin, name))

    def fake_sudo_and_apt(self, sudo=True):
        if sudo:
            self.stub("sudo", FAKE_RECORDER % 'exec "$@"')
            self.link("env")
        self.stub("apt-get", FAKE_RECORDER % "exit 0")

    def fake_jdk(self):
        home = os.path.join(self.tmp, "jdk")
        for name in JDK_TOOLS:
            e2e.write_file(os.path.join(home, "bin", name), "#!/bin/sh\n", 0o755)
        return home

    def run_script(self, *args, uid=1000, java_home=None):
        env = {"PATH": self.bin, "STUB_UID": str(uid), "STUB_LOG": self.log, "LANG": "C"}
        if java_home is not None:
            env["JAVA_HOME"] = java_home
        return e2e.run(["/bin/sh", SCRIPT] + list(args), env=env, cwd=self.tmp)

    def calls(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_says_so_when_everything_is_there(self):
        self.link(*BUILD_TOOLS + JDK_TOOLS)
        result = self.run_script("demo")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "install-deps: everything the demo needs is installed\n", ""))

    def test_a_jdk_in_java_home_counts(self):
        self.link(*BUILD_TOOLS)
        result = self.run_script("demo", java_home=self.fake_jdk())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("everything the demo needs is installed", result.stdout)

    def test_without_root_and_sudo_prints_the_apt_get_line(self):
        self.link("cmake", "g++")
        self.fake_sudo_and_apt(sudo=False)
        broken_home = os.path.join(self.tmp, "not-a-jdk")
        os.makedirs(broken_home)
        result = self.run_script("demo", java_home=broken_home)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        # What is missing, and why.
        self.assertIn("install-deps: missing for the demo:\n", result.stdout)
        self.assertIn("\n  openjdk-17-jdk-headless: java, javac and jar", result.stdout)
        self.assertIn("\n  python3: ", result.stdout)
        self.assertIn("JAVA_HOME=%s holds no java, javac and jar" % broken_home, result.stderr)
        self.assertIn("\n  apt-get update && apt-get install -y openjdk-17-jdk-headless python3\n",
                      result.stderr)
        self.assertEqual(self.calls(), [])

    def test_installs_what_is_missing(self):
        self.link(*BUILD_TOOLS)
        self.fake_sudo_and_apt()
        install = "apt-get install -y -qq openjdk-17-jdk-headless"
        cases = [
            # (user id, the calls of sudo and apt-get): root needs no sudo.
            (0, ["apt-get update -qq", install]),
            (1000, ["sudo apt-get update -qq", "apt-get update -qq",
                    "sudo env DEBIAN_FRONTEND=noninteractive " + install, install]),
        ]
        for uid, expected in cases:
            with self.subTest(uid=uid):
                if os.path.exists(self.log):
                    os.remove(self.log)
                result = self.run_script("demo", uid=uid)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(self.calls(), expected)
                self.assertIn("install-deps: apt-get install -y openjdk-17-jdk-headless\n",
                              result.stdout)
                self.assertEqual("through sudo" in result.stdout, uid != 0, result.stdout)

    def test_the_tests_need_more_than_the_demo(self):
        self.link(*JDK_TOOLS)
        self.fake_sudo_and_apt(sudo=False)
        demo = self.run_script("demo")
        self.assertEqual(demo.returncode, 1, demo.stdout + demo.stderr)
        self.assertIn("\n  apt-get update && apt-get install -y cmake g++ python3\n", demo.stderr)
        # The tests also want groff and bash, which our PATH lacks (and
        # GoogleTest, looked for on disk); no argument means the tests.
        for args in (["test"], []):
            with self.subTest(args=args):
                result = self.run_script(*args)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("missing for the tests:", result.stdout)
                self.assertIn("\n  groff-base: ", result.stdout)
                self.assertRegex(result.stderr,
                                 r"\n  apt-get update && apt-get install -y cmake g\+\+ python3"
                                 r"( libgtest-dev)? groff-base bash\b")

    def test_without_apt_get(self):
        self.link(*BUILD_TOOLS)
        result = self.run_script("demo", uid=0)
        self.assertEqual(result.returncode, 1)
        self.assertIn("apt-get is not available", result.stderr)
        self.assertIn("openjdk-17-jdk-headless", result.stderr)

    def test_rejects_an_unknown_purpose(self):
        result = self.run_script("everything")
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage: sh scripts/install-deps.sh [demo|test]", result.stderr)

    def test_is_executable_posix_sh(self):
        self.assertTrue(os.stat(SCRIPT).st_mode & stat.S_IXUSR)
        if not shutil.which("shellcheck"):
            self.skipTest("shellcheck is not installed")
        result = e2e.run(["shellcheck", "-s", "sh", SCRIPT])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
