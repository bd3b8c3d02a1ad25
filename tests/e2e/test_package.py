"""End-to-end tests of the deployment: the .deb built by cpack holds the binaries, the unit and the
sample settings; its postinst and cmake --install put the settings in place at mode 600 without
overwriting existing ones; the unit passes systemd-analyze verify where that can run."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness

APP_DIR = "/home/orangepi/car/master"
UNIT = "usr/lib/systemd/system/rc-controller.service"
SAMPLE = "usr/share/rc-controller/controller.conf.sample"


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), result.returncode,
                                                         result.stdout, result.stderr))
    return result


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class PackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for tool in ("cpack", "dpkg-deb", "ninja"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        cls.dir = tempfile.mkdtemp(prefix="rc-package.")
        cls.build = os.path.join(cls.dir, "build")
        run(["cmake", "-S", harness.SOURCE_DIR, "-B", cls.build, "-G", "Ninja",
             "-DRC_BUILD_TESTS=OFF"])
        run(["ninja", "-C", cls.build, "rc-controller", "rc-operator"])
        run(["cpack", "-G", "DEB"], cwd=cls.build)
        debs = [f for f in os.listdir(cls.build) if f.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError("expected one .deb in %s, found %s" % (cls.build, debs))
        cls.deb = os.path.join(cls.build, debs[0])
        cls.tree = os.path.join(cls.dir, "tree")
        run(["dpkg-deb", "-x", cls.deb, cls.tree])
        cls.control = os.path.join(cls.dir, "control")
        run(["dpkg-deb", "-e", cls.deb, cls.control])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_contents(self):
        listing = run(["dpkg-deb", "--contents", self.deb]).stdout
        entries = {line.split()[0][0] + " " + line.split()[-1] for line in listing.splitlines()}
        for entry in ("- ./usr/bin/rc-controller", "- ./usr/bin/rc-operator", "- ./" + UNIT,
                      "- ./" + SAMPLE):
            with self.subTest(entry):
                self.assertIn(entry, entries)
        # Settings hold the password: the package never ships them, postinst makes them.
        self.assertNotIn("./home/", listing)
        self.assertEqual(0o755, mode(os.path.join(self.tree, "usr/bin/rc-controller")))
        info = run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout
        self.assertIn("libmosquitto1", info)

    def test_unit(self):
        with open(os.path.join(self.tree, UNIT)) as f:
            lines = {line.strip() for line in f if "=" in line and not line.startswith("#")}
        for line in ("ExecStart=/usr/bin/rc-controller", "Type=notify", "WatchdogSec=10",
                     "Restart=on-failure", "After=network-online.target",
                     "Wants=network-online.target", "WantedBy=multi-user.target"):
            with self.subTest(line):
                self.assertIn(line, lines)

    def test_unit_verifies(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed: unit not verified")
        check = os.path.join(self.dir, "verify")
        os.makedirs(check, exist_ok=True)
        # First a unit that is certainly sound: if even that fails, verify cannot run here.
        probe = os.path.join(check, "probe.service")
        with open(probe, "w") as f:
            f.write("[Service]\nType=oneshot\nExecStart=/bin/true\n")
        if subprocess.run([analyze, "verify", probe], capture_output=True).returncode != 0:
            self.skipTest("systemd-analyze verify cannot run in this container: unit not verified")
        # The packaged binary stands in for /usr/bin/rc-controller, which this machine may lack.
        with open(os.path.join(self.tree, UNIT)) as f:
            unit = f.read().replace("ExecStart=/usr/bin/rc-controller", "ExecStart=%s"
                                    % os.path.join(self.tree, "usr/bin/rc-controller"))
        path = os.path.join(check, "rc-controller.service")
        with open(path, "w") as f:
            f.write(unit)
        result = subprocess.run([analyze, "verify", path], capture_output=True, text=True)
        self.assertEqual(0, result.returncode, result.stderr)
        # Unknown keys and bad values are only warnings for verify; none may appear.
        self.assertEqual("", result.stderr.strip())

    def test_postinst_settings_and_service(self):
        # The maintainer script with the board's folders moved into a scratch folder and a
        # recording systemctl, so that it can run here.
        scratch = tempfile.mkdtemp(prefix="postinst.", dir=self.dir)
        app = os.path.join(scratch, "app")
        with open(os.path.join(self.control, "postinst")) as f:
            script = f.read()
        self.assertTrue(os.access(os.path.join(self.control, "postinst"), os.X_OK))
        for fixed, moved in ((APP_DIR, app),
                             ("/usr/share/rc-controller", os.path.join(self.tree, "usr/share/rc-controller")),
                             ("/run/systemd/system", os.path.join(scratch, "no-systemd"))):
            self.assertIn(fixed, script)
            script = script.replace(fixed, moved)
        postinst = os.path.join(scratch, "postinst")
        with open(postinst, "w") as f:
            f.write(script)
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        calls = os.path.join(scratch, "systemctl.calls")
        with open(os.path.join(bin_dir, "systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >>%s\n' % calls)
        os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))

        settings = os.path.join(app, "controller.conf")
        run(["sh", postinst, "configure"], env=env)
        self.assertEqual(0o600, mode(settings))
        with open(settings) as f, open(os.path.join(self.tree, SAMPLE)) as sample:
            self.assertEqual(sample.read(), f.read())
        with open(calls) as f:
            self.assertIn("enable rc-controller.service", f.read())

        # A second configure (an upgrade) keeps the board's own settings.
        with open(settings, "w") as f:
            f.write("broker_host = 10.9.8.7\n")
        run(["sh", postinst, "configure"], env=env)
        with open(settings) as f:
            self.assertEqual("broker_host = 10.9.8.7\n", f.read())

    def test_cmake_install(self):
        staging = tempfile.mkdtemp(prefix="install.", dir=self.dir)
        env = dict(os.environ, DESTDIR=staging)
        run(["cmake", "--install", self.build, "--prefix", "/opt/rc"], env=env)
        for path in ("opt/rc/bin/rc-controller", "opt/rc/bin/rc-operator",
                     "opt/rc/share/rc-controller/controller.conf.sample"):
            with self.subTest(path):
                self.assertTrue(os.path.isfile(os.path.join(staging, path)))
        with open(os.path.join(staging, "opt/rc/lib/systemd/system/rc-controller.service")) as f:
            self.assertIn("ExecStart=/opt/rc/bin/rc-controller\n", f.read())
        settings = os.path.join(staging, APP_DIR.lstrip("/"), "controller.conf")
        self.assertEqual(0o600, mode(settings))
        # Installing again never overwrites settings that exist.
        with open(settings, "w") as f:
            f.write("broker_port = 1884\n")
        run(["cmake", "--install", self.build, "--prefix", "/opt/rc"], env=env)
        with open(settings) as f:
            self.assertEqual("broker_port = 1884\n", f.read())


if __name__ == "__main__":
    harness.main()
