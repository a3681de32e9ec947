"""contrib/bash-completion/launcher, driven through bash's completion variables."""

import os
import re
import shutil
import tempfile
import unittest

import e2e_support as e2e

COMPLETION = os.path.join(e2e.SOURCE_DIR, "contrib", "bash-completion", "launcher")

COMMANDS = ["run", "start", "stop", "restart", "status", "kill", "help"]
LONG_OPTIONS = ["--help", "--verbose", "--etc-dir", "--launcher-config", "--node-config",
                "--jvm-config", "--config", "--secrets-config", "--log-levels-file",
                "--jvm-dir", "--data-dir", "--pid-file", "--launcher-log-file",
                "--server-log-file"]
ALL_OPTIONS = LONG_OPTIONS + ["-v", "-J", "-D"]

# Sets the completion variables from the arguments (the words; the last one
# is completed), calls the function registered for "launcher" and prints
# COMPREPLY, one entry per line, NUL-terminated.
DRIVER = r'''
source "$1"
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
compspec=$(complete -p launcher) || exit 9
function=${compspec#*-F }
function=${function%% *}
"$function" launcher "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for reply in "${COMPREPLY[@]}"; do printf '%s\0' "$reply"; done
'''


class CompletionTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not shutil.which("bash"):
            raise unittest.SkipTest("bash is not installed")

    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="launcher-completion-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.cwd = tmp
        for d in ("etc", "etc-old", "var"):
            os.makedirs(os.path.join(tmp, d))
        for f in ("etc.tar", "pid file", "jvm.config"):
            open(os.path.join(tmp, f), "w").close()

    def complete(self, *words):
        """COMPREPLY for the command line `launcher WORDS...`; the last word
        is the one being completed ("" for a fresh word)."""
        result = e2e.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver",
                          COMPLETION, "launcher"] + list(words),
                         cwd=self.cwd, env=e2e.test_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return sorted(r for r in result.stdout.split("\0") if r)

    def test_command_words(self):
        self.assertEqual(self.complete(""), sorted(COMMANDS))
        self.assertEqual(self.complete("st"), ["start", "status", "stop"])
        self.assertEqual(self.complete("r"), ["restart", "run"])
        self.assertEqual(self.complete("x"), [])

    def test_command_words_in_any_letter_case(self):
        # The launcher takes command words in any letter case; completion
        # matches them so and offers the words in lower case.
        cases = [
            (["ST"], ["start", "status", "stop"]),
            (["St"], ["start", "status", "stop"]),
            (["R"], ["restart", "run"]),
            (["STA"], ["start", "status"]),
            (["kIl"], ["kill"]),
            (["HELP"], ["help"]),
            (["X"], []),
            (["-v", "ST"], ["start", "status", "stop"]),
            (["--pid-file", "pid file", "RES"], ["restart"]),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), offered)

    def test_option_names_keep_their_letter_case(self):
        self.assertEqual(self.complete("--PID"), [])
        self.assertEqual(self.complete("START", "--PID"), [])

    def test_command_words_after_options(self):
        self.assertEqual(self.complete("-v", "st"), ["start", "status", "stop"])
        self.assertEqual(self.complete("--pid-file", "pid file", ""), sorted(COMMANDS))
        self.assertEqual(self.complete("--pid-file", "=", "x", ""), sorted(COMMANDS))
        self.assertEqual(self.complete("-D", "a", "=", "b", "-J", "-Xmx1G", ""),
                         sorted(COMMANDS))
        self.assertEqual(self.complete("-Dname", "=", "run", "r"), ["restart", "run"])

    def test_options_once_a_command_is_given(self):
        self.assertEqual(self.complete("start", ""), sorted(ALL_OPTIONS))
        self.assertEqual(self.complete("STOP", ""), sorted(ALL_OPTIONS))
        self.assertEqual(self.complete("-v", "status", ""), sorted(ALL_OPTIONS))

    def test_option_names(self):
        self.assertEqual(self.complete("-"), sorted(ALL_OPTIONS))
        self.assertEqual(self.complete("--"), sorted(LONG_OPTIONS))
        self.assertEqual(self.complete("--l"), ["--launcher-config", "--launcher-log-file",
                                                "--log-levels-file"])
        self.assertEqual(self.complete("run", "--pid"), ["--pid-file"])
        self.assertEqual(self.complete("--help", "--ver"), ["--verbose"])

    def test_directory_options_complete_directories(self):
        for option in ("--etc-dir", "--data-dir", "--jvm-dir", "-etc-dir"):
            with self.subTest(option=option):
                self.assertEqual(self.complete(option, "e"), ["etc", "etc-old"])
                self.assertEqual(self.complete(option, ""), ["etc", "etc-old", "var"])

    def test_file_options_complete_files(self):
        for option in ("--pid-file", "--config", "--jvm-config", "--node-config",
                       "--launcher-config", "--secrets-config", "--log-levels-file",
                       "--launcher-log-file", "--server-log-file", "-config"):
            with self.subTest(option=option):
                self.assertEqual(self.complete(option, "e"), ["etc", "etc-old", "etc.tar"])
                self.assertEqual(self.complete(option, "p"), ["pid file"])

    def test_option_equals_value(self):
        # With "=" in COMP_WORDBREAKS (bash's default) --name=value is three words.
        self.assertEqual(self.complete("--etc-dir", "="), ["etc", "etc-old", "var"])
        self.assertEqual(self.complete("--etc-dir", "=", "etc-"), ["etc-old"])
        self.assertEqual(self.complete("start", "--jvm-config", "=", "j"), ["jvm.config"])
        # Without it, one word.
        self.assertEqual(self.complete("--jvm-config=j"), ["--jvm-config=jvm.config"])
        self.assertEqual(self.complete("--verbose=t"), [])

    def test_no_completion_for_free_values(self):
        self.assertEqual(self.complete("-J", ""), [])
        self.assertEqual(self.complete("-D", ""), [])
        self.assertEqual(self.complete("-D", "key", "=", ""), [])

    def test_registered_for_launcher(self):
        result = e2e.run(["bash", "--norc", "--noprofile", "-c",
                          'source "$1" && complete -p launcher', "driver", COMPLETION])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^complete -F \S+ launcher$")

    def test_registered_for_the_name_it_is_loaded_as(self):
        # bash-completion loads NAME, NAME.bash or _NAME from a completions
        # directory for the command NAME; anywhere else the file stands for
        # launcher only.
        cases = [
            ("share/bash-completion/completions/app", ["app", "launcher"]),
            ("share/bash-completion/completions/app.bash", ["app", "launcher"]),
            ("share/bash-completion/completions/_my-app", ["launcher", "my-app"]),
            ("share/bash-completion/completions/launcher", ["launcher"]),
            ("home/.bash_completion.d/app", ["launcher"]),
            ("app", ["launcher"]),
        ]
        for relative, names in cases:
            with self.subTest(file=relative):
                path = os.path.join(self.cwd, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.symlink(COMPLETION, path)
                self.addCleanup(os.remove, path)
                result = e2e.run(["bash", "--norc", "--noprofile", "-c",
                                  'source "$1" && complete -p && ! [[ -v _launcher_name ]]',
                                  "driver", path])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                registered = re.findall(r"^complete -F _launcher (?:-- )?(\S+)$",
                                        result.stdout, re.M)
                self.assertEqual(sorted(registered), names, result.stdout)


if __name__ == "__main__":
    unittest.main()
