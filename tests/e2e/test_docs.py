"""The manual page, the README and its pages in doc/, and the systemd unit
examples."""

import os
import re
import shutil
import tempfile
import unittest

import e2e_support as e2e

MAN_PAGE = os.path.join(e2e.SOURCE_DIR, "doc", "launcher.1")
README = os.path.join(e2e.SOURCE_DIR, "README.md")
UNITS_DIR = os.path.join(e2e.SOURCE_DIR, "contrib", "systemd")

# The option names of the usage text.
OPTION_NAMES = ["D", "J", "config", "data-dir", "etc-dir", "help", "jvm-config", "jvm-dir",
                "launcher-config", "launcher-log-file", "log-levels-file", "node-config",
                "pid-file", "secrets-config", "server-log-file", "v", "verbose"]
COMMANDS = ["run", "start", "stop", "restart", "status", "kill", "help"]


def spelled(name):
    return "-" + name if len(name) == 1 else "--" + name


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def man_text():
    """The manual page's source with roff's escaped dashes made plain."""
    return read(MAN_PAGE).replace("\\-", "-")


def usage_option_names():
    """Option names from the binary's usage text (`--help`, standard error)."""
    tmp = tempfile.mkdtemp(prefix="launcher-docs-")
    try:
        inst = e2e.Installation(os.path.join(tmp, "app"))
        result = inst.run("--help")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if result.returncode != 0:
        raise AssertionError("launcher --help failed: %r" % (result,))
    return re.findall(r"^  -(\S+)", result.stderr, re.M)


class ManPageTest(unittest.TestCase):

    def test_groff_reports_nothing(self):
        if not shutil.which("groff"):
            self.skipTest("groff is not installed (groff-base)")
        result = e2e.run(["groff", "-man", "-ww", "-z", MAN_PAGE])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout + result.stderr, "")

    def test_sections(self):
        sections = re.findall(r'^\.SH "?([A-Z ]+?)"?$', read(MAN_PAGE), re.M)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "FILES",
                        "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"):
            self.assertIn(section, sections)

    def section(self, name):
        text = man_text()
        start = text.index(".SH %s\n" % name)
        end = text.find("\n.SH ", start + 1)
        return text[start:end if end >= 0 else len(text)]

    def items(self, section):
        """The tag lines of the .TP paragraphs of a section."""
        return re.findall(r"^\.TP\n(.*)$", self.section(section), re.M)

    def test_every_option(self):
        documented = set()
        for tag in self.items("OPTIONS"):
            documented.update(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", tag))
        self.assertEqual(sorted(documented), sorted([spelled(n) for n in OPTION_NAMES] + ["-h"]))

    def test_every_command(self):
        tags = self.items("COMMANDS")
        self.assertEqual(tags, [".B %s" % command for command in COMMANDS])

    def test_environment_and_exit_statuses(self):
        text = man_text()
        environment = text[text.index(".SH ENVIRONMENT"):text.index(".SH EXIT STATUS")]
        for variable in ("JAVA_HOME", "PATH", "NO_COLOR", "TERM"):
            self.assertIn(".B %s\n" % variable, environment)
        statuses = text[text.index(".SH EXIT STATUS"):text.index(".SH EXAMPLES")]
        self.assertEqual(re.findall(r"^\.B (\d)$", statuses, re.M), ["0", "1", "2", "3"])

    def test_defaults_match_the_usage_help(self):
        text = man_text()
        for default in ("INSTALL/etc", "INSTALL/bin/launcher.properties",
                        "ETC_DIR/node.properties", "ETC_DIR/jvm.config",
                        "ETC_DIR/config.properties", "ETC_DIR/secrets.toml",
                        "ETC_DIR/log.properties", "DATA_DIR/var/run/launcher.pid",
                        "DATA_DIR/var/log/launcher.log", "DATA_DIR/var/log/server.log"):
            self.assertIn(default, text)

    def test_options_match_the_binary(self):
        self.assertEqual(sorted(usage_option_names()), sorted(OPTION_NAMES))


class ReadmeTest(unittest.TestCase):

    def test_every_option(self):
        text = "".join(page for _, page in e2e.doc_pages())
        for name in OPTION_NAMES:
            self.assertIn("`%s" % spelled(name), text)

    def test_quick_start_commands(self):
        text = read(README)
        for command in ("make demo", "make test", "scripts/install-deps.sh"):
            self.assertIn(command, text)

    def section(self, title):
        text = read(README)
        start = text.index("\n## %s\n" % title)
        end = text.find("\n## ", start + 1)
        return text[start:end if end >= 0 else len(text)]

    def test_quick_start_is_two_commands_after_make(self):
        quick = self.section("Quick start")
        self.assertIn("The one prerequisite is `make` (`apt-get install make`", quick)
        block = re.search(r"^```\n(.*?)^```$", quick, re.M | re.S).group(1)
        self.assertEqual(block, "make demo\nmake test\n")

    def test_service_account_section(self):
        section = " ".join(e2e.doc_section("Running as a service account").split())
        for text in ("make install PREFIX=/opt/app OWNER=app", "useradd --system",
                     "install -m 0600 -o app -g app /dev/null /opt/app/var/run/launcher.pid",
                     "pid file is not writeable: … permission denied"):
            self.assertIn(text, section)


def anchor(heading):
    """The fragment by which a Markdown renderer names a heading: lower
    case, punctuation other than - and _ dropped, blanks as -."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


class PagesTest(unittest.TestCase):
    """The README and the pages of doc/ it links to."""

    def test_the_readme_stays_short(self):
        self.assertLess(len(read(README).splitlines()), 300)

    def test_every_page_is_linked_from_the_readme(self):
        linked = set(re.findall(r"\]\((doc/[^)#]+\.md)(?:#[^)]*)?\)", read(README)))
        pages = {"doc/" + name for name in os.listdir(os.path.join(e2e.SOURCE_DIR, "doc"))
                 if name.endswith(".md")}
        self.assertEqual(linked, pages)

    def test_every_link_leads_somewhere(self):
        pages = dict(e2e.doc_pages())
        anchors = {path: {anchor(m.group(1))
                          for m in re.finditer(r"^#+ (.*)$", text, re.M)}
                   for path, text in pages.items()}
        checked = 0
        for path, text in pages.items():
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(page=os.path.relpath(path, e2e.SOURCE_DIR), link=target):
                    file, _, fragment = target.partition("#")
                    linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) \
                        if file else path
                    self.assertTrue(os.path.exists(linked), linked)
                    if fragment:
                        self.assertIn(fragment, anchors.get(linked, set()))
                    checked += 1
        self.assertGreater(checked, 20)

    def test_anchor_names(self):
        for heading, expected in [("Root beside the account's tree", "root-beside-the-accounts-tree"),
                                  ("Hostile input", "hostile-input"),
                                  ("Servers that take arguments: `etc/main.args`",
                                   "servers-that-take-arguments-etcmainargs")]:
            self.assertEqual(anchor(heading), expected)


class SystemdUnitsTest(unittest.TestCase):
    """`systemd-analyze verify` of the examples, their paths moved into a
    temporary installation so that the executables exist."""

    UNITS = ["launcher-simple.service", "launcher-forking.service"]

    def test_units_name_the_launcher(self):
        simple = read(os.path.join(UNITS_DIR, "launcher-simple.service"))
        self.assertIn("\nType=exec\n", simple)
        self.assertIn("\nExecStart=/opt/app/bin/launcher run\n", simple)
        forking = read(os.path.join(UNITS_DIR, "launcher-forking.service"))
        self.assertIn("\nType=forking\n", forking)
        self.assertIn("\nPIDFile=/var/lib/app/var/run/launcher.pid\n", forking)
        self.assertIn("\nExecStart=/opt/app/bin/launcher start\n", forking)
        self.assertIn("\nExecStop=/opt/app/bin/launcher stop\n", forking)
        for unit in (simple, forking):
            self.assertIn("\nSyslogIdentifier=app\n", unit)

    def test_systemd_analyze_verify(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        tmp = tempfile.mkdtemp(prefix="launcher-units-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        root = os.path.join(tmp, "opt", "app")
        os.makedirs(os.path.join(root, "bin", "linux-amd64"))
        shutil.copy(e2e.WRAPPER, os.path.join(root, "bin", "launcher"))
        os.chmod(os.path.join(root, "bin", "launcher"), 0o755)
        units = []
        for unit in self.UNITS:
            text = read(os.path.join(UNITS_DIR, unit)).replace("/opt/app", root)
            path = os.path.join(tmp, unit)
            with open(path, "w") as f:
                f.write(text)
            units.append(path)

        # A unit that is surely valid shows whether verification works here.
        probe_unit = os.path.join(tmp, "probe.service")
        with open(probe_unit, "w") as f:
            f.write("[Service]\nExecStart=/bin/true\n")
        probe = e2e.run(["systemd-analyze", "verify", "--man=no", probe_unit])
        if probe.returncode != 0 or probe.stdout + probe.stderr:
            self.skipTest("systemd-analyze verify is unusable here: %s"
                          % (probe.stdout + probe.stderr).strip())
        for path in units:
            with self.subTest(unit=os.path.basename(path)):
                # Warnings leave the status at 0, so the output must be empty.
                result = e2e.run(["systemd-analyze", "verify", "--man=no", path],
                                 env=e2e.test_env(SYSTEMD_LOG_LEVEL="notice"))
                self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_a_broken_unit_is_noticed(self):
        # The verification above can fail: a misspelt setting shows up.
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        tmp = tempfile.mkdtemp(prefix="launcher-units-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        path = os.path.join(tmp, "broken.service")
        with open(path, "w") as f:
            f.write("[Service]\nType=forkin\nExecStart=/bin/true\n")
        result = e2e.run(["systemd-analyze", "verify", "--man=no", path])
        self.assertIn("forkin", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
