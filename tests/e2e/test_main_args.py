"""The server's own arguments, ETC/main.args, through the built binary with
the fake java: where the file is looked for, what reaches Java and in which
order, what -v shows, which relative paths work, and which commands a file
that cannot be used stops."""

import os
import shutil
import unittest

from e2e_support import Installation, read_text, write


class MainArgsTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation.with_fake_java()
        self.addCleanup(self.inst.cleanup)
        self.record = os.path.join(self.inst.tmp, "record")

    def run_java(self, *args, inst=None):
        """`run ARGS` with a java that records what it got and exits 0;
        returns (status, stdout, stderr, argv, cwd)."""
        inst = inst or self.inst
        shutil.rmtree(self.record, ignore_errors=True)
        os.makedirs(self.record)
        r = inst.run("run", *args, env=inst.env(FAKE_JAVA_RECORD=self.record, FAKE_JAVA_EXIT="0"),
                     text=False)
        argv = read_text(os.path.join(self.record, "argv")).splitlines()
        cwd = read_text(os.path.join(self.record, "cwd")).strip()
        return r.returncode, r.stdout.decode(), r.stderr.decode(), argv, cwd

    def test_without_the_file_the_command_line_ends_at_the_main_class(self):
        status, out, err, argv, _ = self.run_java("-v")
        self.assertEqual(status, 0, err)
        self.assertEqual(argv[-1], "Main")
        self.assertEqual(argv[-2], "-Dconfig=%s" % self.inst.path("etc", "config.properties"))
        # Nothing new in the option dump or the Java diagnostics.
        self.assertNotIn("args", err.lower())
        self.assertNotIn("main.args", out)
        java = os.path.join(self.inst.jdk, "bin", "java")
        self.assertIn("\n%s\n" % " ".join([java] + argv), out)

    def test_arguments_follow_the_main_class_in_file_order(self):
        write(self.inst.path("etc", "main.args"),
              "# the command\nstart\n\n  -h\n127.0.0.1\n! the port\n-p \\\n   1527\ntrailing  \n")
        status, out, err, argv, _ = self.run_java("-v")
        self.assertEqual(status, 0, err)
        want = ["Main", "start", "-h", "127.0.0.1", "-p 1527", "trailing  "]
        self.assertEqual(argv[-len(want):], want)
        # -v shows them as part of the command line, and only there.
        command = [line for line in out.splitlines() if line.startswith(self.inst.jdk)]
        self.assertEqual(len(command), 1, out)
        self.assertTrue(command[0].endswith(" Main start -h 127.0.0.1 -p 1527 trailing  "),
                        command[0])
        self.assertNotIn("start", err)

    def test_only_the_etc_directory_holds_it(self):
        # --etc-dir moves it; --jvm-config does not, and neither does the
        # working directory.
        other_etc = os.path.join(self.inst.tmp, "other-etc")
        write(os.path.join(other_etc, "config.properties"), "")
        write(os.path.join(other_etc, "jvm.config"), "")
        write(os.path.join(other_etc, "main.args"), "from-other-etc\n")
        jvm_dir = os.path.join(self.inst.tmp, "jvm")
        write(os.path.join(jvm_dir, "jvm.config"), "-Xmx64m\n")
        write(os.path.join(jvm_dir, "main.args"), "beside-jvm-config\n")
        write(os.path.join(self.inst.tmp, "main.args"), "from-cwd\n")
        write(self.inst.path("etc", "main.args"), "from-etc\n")
        cases = [
            ([], "from-etc"),
            (["--jvm-config", os.path.join(jvm_dir, "jvm.config")], "from-etc"),
            (["--etc-dir", other_etc, "--data-dir", os.path.join(self.inst.tmp, "data")],
             "from-other-etc"),
        ]
        for options, want in cases:
            with self.subTest(options=options):
                status, _, err, argv, _ = self.run_java(*options)
                self.assertEqual(status, 0, err)
                self.assertEqual(argv[-2:], ["Main", want])

    def test_a_relative_path_is_found_from_the_data_directory_in_every_layout(self):
        # Java runs in the data directory, where etc/ is the configured etc
        # directory or a link to it.
        tmp = self.inst.tmp
        outside_etc = os.path.join(tmp, "outside-etc")
        layouts = [
            ("data directory is the installation", [], None),
            ("node.data-dir elsewhere", [], "node.data-dir=%s\n" % os.path.join(tmp, "node-data")),
            ("--data-dir elsewhere", ["--data-dir", os.path.join(tmp, "data")], None),
            ("--etc-dir and --data-dir elsewhere",
             ["--etc-dir", outside_etc, "--data-dir", os.path.join(tmp, "data2")], None),
        ]
        for name, options, node in layouts:
            with self.subTest(name):
                etc = outside_etc if "--etc-dir" in options else self.inst.path("etc")
                write(os.path.join(etc, "config.properties"), "")
                write(os.path.join(etc, "jvm.config"), "")
                write(os.path.join(etc, "app.cfg"), "layout=%s\n" % name)
                write(os.path.join(etc, "main.args"), "etc/app.cfg\n")
                node_file = self.inst.path("etc", "node.properties")
                if node:
                    write(node_file, node)
                elif os.path.exists(node_file):
                    os.remove(node_file)
                status, _, err, argv, cwd = self.run_java(*options)
                self.assertEqual(status, 0, err)
                self.assertEqual(argv[-1], "etc/app.cfg")
                self.assertEqual(read_text(os.path.join(cwd, argv[-1])), "layout=%s\n" % name)

    def test_a_file_that_cannot_be_read_stops_only_the_commands_that_start_java(self):
        main_args = self.inst.path("etc", "main.args")
        os.makedirs(main_args)
        message = "ERROR: main args file cannot be read: open %s: not a regular file\n" % main_args
        for word in ("run", "start"):
            with self.subTest(word):
                r = self.inst.run(word, text=False)
                self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                                 (1, "", message))
        self.assertEqual(os.path.getsize(self.inst.pid_file), 0)
        for word, want in (("status", (3, "INFO: Not running\n", "")),
                           ("stop", (0, "INFO: Not running\n", "")),
                           ("kill", (1, "", "ERROR: Not running\n"))):
            with self.subTest(word):
                r = self.inst.run(word, text=False)
                self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()), want)

    def test_restart_refuses_a_bad_file_before_it_stops_the_server(self):
        r = self.inst.run("start", text=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = int(r.stdout.decode().split()[-1])
        self.inst.pids.append(pid)
        main_args = self.inst.path("etc", "main.args")
        os.makedirs(main_args)
        r = self.inst.run("restart", text=False)
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                         (1, "", "ERROR: restart refused, pid %d left running: main args file "
                          "cannot be read: open %s: not a regular file\n" % (pid, main_args)))
        r = self.inst.run("status", text=False)
        self.assertEqual((r.returncode, r.stdout.decode()), (0, "INFO: Running as %d\n" % pid))
        os.rmdir(main_args)
        r = self.inst.run("stop", text=False)
        self.assertEqual((r.returncode, r.stdout.decode()), (0, "INFO: Stopped %d\n" % pid))


if __name__ == "__main__":
    unittest.main()
