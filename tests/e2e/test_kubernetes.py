"""contrib/kubernetes/ played by a real engine: the StatefulSet's pod under
`podman kube play`, with the demo server's image (`make image`).

Podman plays Pods and PersistentVolumeClaims but no StatefulSet, so the test
turns the StatefulSet into what its controller would make of it: the pod
NAME-0 from its template, and the claim data-NAME-0 from its claim template,
bound to the pod's volume `data`. The container port is published on
127.0.0.1 (a hostPort), which stands for the probes and the Service: only a
kubelet runs the probes, and only a cluster routes a Service.

Checked: the pod becomes ready (a TCP connection through the published port
succeeds) and answers a request; the server runs as the image's account
below tini, on a read-only root with /tmp writable, with the memory limit
in its cgroup and a heap sized from it; the pod's stop ends Java by SIGTERM
(exit 143) within the grace period; `podman kube down` removes the pod and
keeps the claim, and a new play of the pod finds its data again.

Podman 4.3's `kube down` stops a pod without any grace (SIGKILL at once,
exit 137), so the test first stops the pod with the manifest's
terminationGracePeriodSeconds, as a kubelet does, and then takes it down.

Needs root, podman, runc, PyYAML and the base image of
scripts/container-base.sh; skips otherwise, and under a sanitizer build.
Every run uses names of its own and removes its pods, claim and image,
pass or fail.
"""

import json
import os
import re
import shutil
import tempfile
import time
import unittest
import uuid

import e2e_support as e2e
from test_container import BASE_IMAGE, CONTAINERS_CONF, PODMAN, require_image_tools

try:
    import yaml
except ImportError:
    yaml = None

# The field of every Kubernetes object that holds its desired state.
DESIRED = "spec"

MANIFESTS = os.path.join(e2e.SOURCE_DIR, "contrib", "kubernetes")
STATEFULSET = os.path.join(MANIFESTS, "statefulset.yaml")
SERVICE = os.path.join(MANIFESTS, "service.yaml")
LAUNCHER = "/opt/app/bin/launcher"
DATA_DIR = "/var/lib/app"
# The image's account (contrib/container/Containerfile).
APP_UID = 10001

BUDGET = 150
_deadline = time.monotonic() + BUDGET


def bound(seconds):
    """`seconds`, or what is left of the module's budget when that is less
    (at least 5 s)."""
    return max(5.0, min(seconds, _deadline - time.monotonic()))


def require_yaml():
    if yaml is None:
        raise unittest.SkipTest("PyYAML is not installed for this Python (Debian's python3-yaml; "
                                "scripts/install-deps.sh test installs it)")


def load(path):
    with open(path, encoding="utf-8") as f:
        return list(yaml.safe_load_all(f))


def quantity(text):
    """Bytes of a Kubernetes memory quantity such as 512Mi."""
    units = {"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30}
    m = re.fullmatch(r"(\d+)(Ki|Mi|Gi)?", str(text))
    return int(m[1]) * units.get(m[2], 1)


class ManifestTest(unittest.TestCase):
    """What a cluster relies on and podman does not show: the objects fit
    together."""

    def setUp(self):
        require_yaml()
        (self.sts,) = load(STATEFULSET)
        (self.service,) = load(SERVICE)
        self.pod = self.sts[DESIRED]["template"][DESIRED]
        (self.container,) = self.pod["containers"]

    def test_one_server_per_claim(self):
        desired = self.sts[DESIRED]
        self.assertEqual((self.sts["kind"], desired["replicas"]), ("StatefulSet", 1))
        self.assertEqual(desired["serviceName"], self.service["metadata"]["name"])
        labels = desired["template"]["metadata"]["labels"]
        self.assertEqual(desired["selector"]["matchLabels"], labels)
        self.assertEqual(self.service[DESIRED]["selector"], labels)
        (claim,) = desired["volumeClaimTemplates"]
        mounts = {m["name"]: m["mountPath"] for m in self.container["volumeMounts"]}
        self.assertEqual(mounts[claim["metadata"]["name"]], DATA_DIR)
        self.assertEqual(mounts["tmp"], "/tmp")
        self.assertIn({"name": "tmp", "emptyDir": {}}, self.pod["volumes"])

    def test_probes_on_the_servers_port(self):
        (port,) = self.container["ports"]
        self.assertNotIn("livenessProbe", self.container)
        for probe in ("startupProbe", "readinessProbe"):
            with self.subTest(probe=probe):
                self.assertEqual(self.container[probe]["tcpSocket"], {"port": port["name"]})
        (service_port,) = self.service[DESIRED]["ports"]
        self.assertEqual(service_port["targetPort"], port["name"])
        self.assertEqual(self.service[DESIRED]["clusterIP"], "None")

    def test_account_and_limits(self):
        context = self.pod["securityContext"]
        self.assertEqual(context["runAsUser"], APP_UID)
        self.assertEqual(context["fsGroup"], APP_UID)
        self.assertEqual(context["fsGroupChangePolicy"], "OnRootMismatch")
        self.assertTrue(context["runAsNonRoot"])
        self.assertTrue(self.container["securityContext"]["readOnlyRootFilesystem"])
        limits = self.container["resources"]["limits"]
        self.assertEqual(self.container["resources"]["requests"]["memory"], limits["memory"])
        # The server's shutdown fits in the grace: the demo server's takes
        # well under a second, the container test's stop timeout is 30 s.
        self.assertGreaterEqual(self.pod["terminationGracePeriodSeconds"], 30)


class KubePlayTest(unittest.TestCase):

    @classmethod
    def podman(cls, *args, timeout=30, check=True, input=None):
        result = e2e.run(PODMAN + list(args), timeout=bound(timeout), env=cls.env, input=input)
        if check and result.returncode != 0:
            raise AssertionError("podman %s exited %d\nstdout:\n%s\nstderr:\n%s"
                                 % (" ".join(args), result.returncode, result.stdout,
                                    result.stderr))
        return result

    @classmethod
    def remove(cls, *args):
        # Bounded by itself: the budget may be spent when a step has failed.
        e2e.run(PODMAN + list(args), timeout=30, env=cls.env)

    @classmethod
    def setUpClass(cls):
        require_yaml()
        require_image_tools("the kube play test")
        tmp = tempfile.mkdtemp(prefix="launcher-kube-")
        cls.addClassCleanup(shutil.rmtree, tmp, True)
        cls.tmp = tmp
        conf = e2e.write_file(os.path.join(tmp, "containers.conf"), CONTAINERS_CONF)
        cls.env = e2e.test_env(CONTAINERS_CONF=conf)
        if cls.podman("image", "exists", BASE_IMAGE, check=False).returncode != 0:
            raise unittest.SkipTest("the base image %s is missing: sh scripts/container-base.sh "
                                    "makes it (make test runs it)" % BASE_IMAGE)
        probe = cls.podman("run", "--rm", "--network", "none", BASE_IMAGE, "true",
                           timeout=60, check=False)
        if probe.returncode != 0:
            raise unittest.SkipTest("podman cannot run a container here: %s"
                                    % (probe.stderr.strip().splitlines() or ["exit %d" % probe.returncode])[-1])

        cls.tag = "launcher-kube-%s" % uuid.uuid4().hex[:12]
        cls.image = "localhost/%s:test" % cls.tag
        cls.addClassCleanup(cls.remove, "rmi", "--force", cls.image)
        result = e2e.run(["make", "--no-print-directory", "-C", e2e.SOURCE_DIR, "image",
                          "IMAGE=" + cls.image, "PODMAN=" + " ".join(PODMAN)],
                         env=e2e.make_env(CONTAINERS_CONF=conf), timeout=bound(120))
        if result.returncode != 0:
            raise AssertionError("make image failed:\n%s\n%s" % (result.stdout, result.stderr))

    # --- what the StatefulSet's controller would make ----------------------

    def objects(self):
        """(the claim, the pod) of replica 0, named after this run, the
        container port published on a free port of 127.0.0.1."""
        (sts,) = load(STATEFULSET)
        name = self.tag
        template = sts[DESIRED]["template"]
        desired = template[DESIRED]
        (claim_template,) = sts[DESIRED]["volumeClaimTemplates"]
        claim_name = "%s-%s-0" % (claim_template["metadata"]["name"], name)
        claim = {"apiVersion": "v1", "kind": "PersistentVolumeClaim",
                 "metadata": {"name": claim_name}, DESIRED: claim_template[DESIRED]}
        desired["volumes"].append({"name": claim_template["metadata"]["name"],
                                "persistentVolumeClaim": {"claimName": claim_name}})
        (container,) = desired["containers"]
        container["image"] = self.image
        # A volume's name is the pod's own in a cluster; podman 4.3 makes
        # an emptyDir a volume of that very name, shared by every pod and
        # removed by `kube down`: the run's own name keeps others' apart.
        for volume in desired["volumes"]:
            if "emptyDir" in volume:
                for mount in container["volumeMounts"]:
                    if mount["name"] == volume["name"]:
                        mount["name"] = "%s-%s" % (name, volume["name"])
                volume["name"] = "%s-%s" % (name, volume["name"])
                self.addCleanup(self.remove, "volume", "rm", "--force", volume["name"])
        (port,) = container["ports"]
        port.update(hostIP="127.0.0.1", hostPort=self.port)
        pod = {"apiVersion": "v1", "kind": "Pod",
               "metadata": {"name": name + "-0", "labels": template["metadata"]["labels"]},
               DESIRED: desired}
        return claim, pod

    def play(self, *objects):
        path = os.path.join(self.tmp, "play-%d.yaml" % len(os.listdir(self.tmp)))
        with open(path, "w", encoding="utf-8") as f:
            yaml.safe_dump_all(list(objects), f)
        self.podman("kube", "play", path, timeout=90)
        return path

    def state(self):
        return json.loads(self.podman("container", "inspect", "--format", "{{json .State}}",
                                      self.container).stdout)

    def logs(self):
        result = self.podman("logs", self.container, check=False)
        return result.stdout + result.stderr

    def exec(self, *args, check=True):
        return self.podman("exec", self.container, *args, check=check)

    def wait_until_ready(self):
        """A TCP connection through the published port, as the probes would
        make; fails at once when the container has ended."""
        def ready():
            state = self.state()
            if state["Status"] != "running":
                raise AssertionError("the container is %s (exit %s):\n%s"
                                     % (state["Status"], state.get("ExitCode"), self.logs()))
            return e2e.accepts(self.port)
        e2e.wait_until(ready, timeout=bound(self.startup_seconds), interval=0.2,
                       what="the pod to accept connections on its port")

    def serve(self):
        """The demo server's answer through the published port; its pid."""
        response = e2e.wait_until(lambda: e2e.try_http_get(self.port), timeout=bound(30),
                                  interval=0.2, what="an answer through the published port")
        self.assertEqual(response[0], 200)
        m = re.fullmatch(r"Hello from DemoServer, pid (\d+), environment demo\n", response[1])
        self.assertTrue(m, response[1])
        pid = int(m[1])
        status = self.exec(LAUNCHER, "status", check=False)
        self.assertEqual((status.returncode, status.stdout), (0, "INFO: Running as %d\n" % pid),
                         status.stderr)
        return pid

    def stop_and_take_down(self, path, java):
        """The kubelet's stop (SIGTERM, then the grace period), then
        `podman kube down`."""
        self.podman("pod", "stop", "--time", str(self.grace), self.pod_name,
                    timeout=self.grace + 30)
        state = self.state()
        self.assertEqual((state["Status"], state["ExitCode"]), ("exited", 143), self.logs())
        self.assertIn("stopping (pid %d)" % java, self.logs())
        self.podman("kube", "down", path, timeout=60)
        self.assertNotEqual(self.podman("pod", "exists", self.pod_name, check=False).returncode, 0)
        self.podman("volume", "exists", self.claim_name)

    # --- the test ------------------------------------------------------------

    def test_the_statefulsets_pod(self):
        self.port = e2e.free_port()
        claim, pod = self.objects()
        self.pod_name = pod["metadata"]["name"]
        self.claim_name = claim["metadata"]["name"]
        self.container = "%s-%s" % (self.pod_name, pod[DESIRED]["containers"][0]["name"])
        self.grace = pod[DESIRED]["terminationGracePeriodSeconds"]
        startup = pod[DESIRED]["containers"][0]["startupProbe"]
        self.startup_seconds = startup["periodSeconds"] * startup["failureThreshold"]
        limit = quantity(pod[DESIRED]["containers"][0]["resources"]["limits"]["memory"])
        self.addCleanup(self.remove, "volume", "rm", "--force", self.claim_name)
        self.addCleanup(self.remove, "pod", "rm", "--force", "--time", "0", self.pod_name)

        path = self.play(claim, pod)
        self.wait_until_ready()
        java = self.serve()

        # The image's account below tini, on a read-only root.
        self.assertEqual(self.exec("id", "-u").stdout, "%d\n" % APP_UID)
        init = self.exec("cat", "/proc/1/cmdline").stdout
        self.assertEqual(init.split("\0")[:2], ["tini", "--"])
        self.assertTrue(json.loads(self.podman("container", "inspect", "--format",
                                               "{{json .HostConfig.ReadonlyRootfs}}",
                                               self.container).stdout))
        denied = self.exec("touch", "/opt/app/probe", check=False)
        self.assertNotEqual(denied.returncode, 0)
        self.assertIn("Read-only file system", denied.stderr)
        self.exec("touch", "/tmp/probe")

        # The limit reaches the container's cgroup, and the heap follows it.
        memory_max = self.exec("sh", "-c", "cat /sys/fs/cgroup/memory.max 2>/dev/null || "
                                           "cat /sys/fs/cgroup/memory/memory.limit_in_bytes").stdout
        self.assertEqual(int(memory_max), limit)
        cmdline = self.exec("cat", "/proc/%d/cmdline" % java).stdout.split("\0")
        self.assertIn("-XX:MaxRAMPercentage=75", cmdline)
        self.assertFalse([a for a in cmdline if a.startswith("-Xmx")], cmdline)
        flags = self.exec("java", "-XX:MaxRAMPercentage=75", "-XX:+PrintFlagsFinal",
                          "-version").stdout
        heap = int(re.search(r"\bMaxHeapSize\s*=\s*(\d+)", flags)[1])
        self.assertLessEqual(heap, limit * 3 // 4)
        self.assertGreater(heap, limit // 2)

        # What the server keeps on the claim outlives the pod.
        self.exec("sh", "-c", "echo kept >%s/kept" % DATA_DIR)
        self.stop_and_take_down(path, java)

        # The claim exists now, as it does in a cluster: the new pod binds
        # to it, and only the pod is played.
        path = self.play(pod)
        self.wait_until_ready()
        again = self.serve()
        self.assertEqual(self.exec("cat", DATA_DIR + "/kept").stdout, "kept\n")
        self.assertNotIn("already running", self.logs())
        self.stop_and_take_down(path, again)

        self.podman("volume", "rm", self.claim_name)
        self.assertNotEqual(self.podman("volume", "exists", self.claim_name,
                                        check=False).returncode, 0)


if __name__ == "__main__":
    unittest.main()
