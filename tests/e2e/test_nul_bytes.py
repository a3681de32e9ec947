"""NUL bytes in settings, through the built binary: execve cannot pass
them, so a value that holds one is refused with its file rather than
reaching Java cut short, and only where it matters: a path setting in every
command, a value bound for Java when the Java command is built, while
status, stop and kill keep working."""

import os
import unittest

from e2e_support import Installation, reap, setUpModule, wait_for, write


class NulByteTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation.with_fake_java(node="node.environment=test\n")
        self.addCleanup(self.inst.cleanup)

    def launcher(self, *args):
        return self.inst.outcome(*args)

    def test_values_bound_for_java(self):
        launcher_properties = self.inst.path("bin", "launcher.properties")
        node_properties = self.inst.path("etc", "node.properties")
        jvm_config = self.inst.path("etc", "jvm.config")
        main_args = self.inst.path("etc", "main.args")
        write(main_args, b"")
        cases = [
            ("main-class", launcher_properties, b"main-class=Ma\0in\n",
             "%s: the value of main-class holds a NUL byte" % launcher_properties),
            ("process-name", launcher_properties, b"main-class=Main\nprocess-name=a\0b\n",
             "%s: the value of process-name holds a NUL byte" % launcher_properties),
            ("node property value", node_properties, b"node.environment=te\0st\n",
             "%s: the value of node.environment holds a NUL byte" % node_properties),
            ("node property key", node_properties, b"a\0b=1\n",
             "%s: the value of a\\0b holds a NUL byte" % node_properties),
            # Counted as the file's own lines, comments, blanks and the
            # continued line included.
            ("jvm.config line", jvm_config, b"# memory\n-Xmx64m\n\n-Dx=\\\n  1\n-Dy=a\0b\n",
             "%s: line 6 holds a NUL byte" % jvm_config),
            ("main.args line", main_args, b"start\n# port\n-p\n\\\n1527\0\n",
             "%s: line 5 holds a NUL byte" % main_args),
        ]
        for name, path, content, message in cases:
            with self.subTest(name):
                with open(path, "rb") as f:
                    good = f.read()
                write(path, content)
                self.addCleanup(write, path, good)
                # run has recorded itself by then, as for any failure to
                # build or execute the Java command; start records nothing.
                for word in ("run", "start"):
                    self.assertEqual(self.launcher(word), (1, "", "ERROR: %s\n" % message))
                self.assertEqual(os.path.getsize(self.inst.pid_file), 0)
                self.assertEqual(self.launcher("status"), (3, "INFO: Not running\n", ""))
                self.assertEqual(self.launcher("stop"), (0, "INFO: Not running\n", ""))
                self.assertEqual(self.launcher("kill"), (1, "", "ERROR: Not running\n"))
                write(path, good)

    def test_a_running_server_can_be_stopped_after_a_bad_edit(self):
        record = os.path.join(self.inst.tmp, "record")
        os.makedirs(record)
        r = self.inst.run("start", env=self.inst.env(FAKE_JAVA_RECORD=record), text=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = int(r.stdout.split()[-1])
        reap(pid)
        self.inst.pids.append(pid)
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(record, "pid"))))
        write(self.inst.path("etc", "jvm.config"), b"-Dx=\0\n")
        self.assertEqual(self.launcher("status"), (0, "INFO: Running as %d\n" % pid, ""))
        self.assertEqual(self.launcher("stop"), (0, "INFO: Stopped %d\n" % pid, ""))

    def test_a_path_setting_fails_every_command(self):
        node_properties = self.inst.path("etc", "node.properties")
        write(node_properties, b"node.data-dir=/tmp/da\0ta\n")
        message = "ERROR: %s: the value of node.data-dir holds a NUL byte\n" % node_properties
        for word in ("status", "stop", "kill", "run", "start"):
            with self.subTest(word):
                self.assertEqual(self.launcher(word), (1, "", message))


if __name__ == "__main__":
    unittest.main()
