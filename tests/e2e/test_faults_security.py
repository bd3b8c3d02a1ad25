"""Security checks through the real binary: the broker password never reaches an output, device IDs
and camera addresses that try shell or path tricks are refused or quoted, and a settings file that
others can read draws a warning."""

import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults_common as fc  # noqa: E402
import harness as h  # noqa: E402

SECRET = "Pw-" + uuid.uuid4().hex  # the device's real password
WRONG = "Wrong-" + uuid.uuid4().hex  # a password the broker refuses
READABLE_WARNING = "can be read by other users"
BAD_IDS = {
    "semicolon": "RC01;touch pwn",
    "single_quote": "RC0101'x",
    "double_quote": 'RC0101"x',
    "substitution": "R$(touch pwn)",
    "backquote": "R`touch pwn`",
    "parent_dir": "../RC0101",
}
# Each trick would leave a file named pwn* in the working directory of the shell that ran it.
CAMERA_URL = "http://127.0.0.1:9/c?a=$(touch pwned1)&b=`touch pwned2`;touch pwned3;'x\"y"


def outputs_of(c):
    """Everything the controller wrote where someone may read it."""
    return {"log": c.log(), "stdout": c.stdout_text(), "stderr": c.stderr(),
            "standins": "\n".join(c.standins())}


def set_setting(c, key, value):
    path = os.path.join(c.app, "controller.conf")
    with open(path) as f:
        lines = [line for line in f.read().splitlines() if not line.startswith(key + " ")]
    with open(path, "w") as f:
        f.write("\n".join(lines + ["%s = %s" % (key, value)]) + "\n")


def normal_run(broker):
    with h.ConfigService() as service, h.Controller("0101", broker, service.host) as c, \
            h.Operator(broker) as op:
        op.subscribe("dev2app/" + c.id)
        c.wait_connected(broker)
        fc.drive_once(c, op)
        h.wait_for(lambda: op.received("dev2app/" + c.id), h.CONNECT_TIMEOUT, what="a report")
        c.stop()
        out = outputs_of(c)
        out["requests"] = json.dumps(service.requests())
        out["reports"] = "\n".join(p.decode("utf-8", "replace") for _, _, p in op.received())
        return out


def refused_login(broker):
    with h.Controller("0101", broker, password=WRONG) as c:
        h.wait_for(lambda: c.stderr().count("Connection failed with code") >= 2, h.CONNECT_TIMEOUT,
                   what="two refused logins")
        c.stop()
        return outputs_of(c)


def readable_settings(broker):
    c = h.Controller("0101", broker)
    os.chmod(os.path.join(c.app, "controller.conf"), 0o644)
    with c:
        c.wait_log("Mqttbeat start")
        c.stop()
        return outputs_of(c)


def bad_device_id(device_id):
    c = h.Controller("0101")
    with open(os.path.join(c.app, "Deviceld.txt"), "w") as f:
        f.write(device_id + "\n")
    with c:
        try:
            status = c.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            status = None
        return {"status": status, "log": c.log_messages(), "standins": c.standins(),
                "files": sorted(os.listdir(c.root)), "trace": c.trace()}


def camera_url(broker):
    c = h.Controller("0101", broker)
    set_setting(c, "camera_page_url", CAMERA_URL)
    with c:
        line = h.wait_for(lambda: [s for s in c.standins() if s.startswith("su ")], h.CONNECT_TIMEOUT,
                          what="the browser start")[0]
        time.sleep(0.5)
        return {"su": line, "id": c.id, "files": sorted(os.listdir(c.root)), "log": c.log_messages()}


def run_login_shell(command):
    """Runs what su hands the login shell, in an empty directory with a recording browser, and
    returns (browser arguments, files the command left)."""
    work = tempfile.mkdtemp(prefix="rc-login.")
    try:
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.join(h.STANDINS, "su"), os.path.join(bin_dir, "chromium-browser"))
        run_dir = os.path.join(work, "cwd")
        os.mkdir(run_dir)
        record = os.path.join(work, "record")
        subprocess.run(["/bin/sh", "-c", command], cwd=run_dir, check=True, timeout=10,
                       env={"PATH": bin_dir + ":/usr/bin:/bin", "RC_STANDIN_LOG": record})
        recorded = h.read_text(record).splitlines()
        return [shlex.split(line) for line in recorded], os.listdir(run_dir)
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Security(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = h.Broker(users={"operator": "op-secret", "device": SECRET}).start()
        cls.addClassCleanup(cls.broker.close)
        ids = sorted(BAD_IDS)
        jobs = [lambda: normal_run(cls.broker), lambda: refused_login(cls.broker),
                lambda: readable_settings(cls.broker), lambda: camera_url(cls.broker)]
        jobs += [lambda i=i: bad_device_id(BAD_IDS[i]) for i in ids]
        results = h.run_parallel(*jobs)
        cls.normal, cls.refused, cls.readable, cls.camera = results[:4]
        cls.bad_ids = dict(zip(ids, results[4:]))

    def test_no_password_in_any_output(self):
        cases = {"normal run": (self.normal, SECRET), "refused login": (self.refused, WRONG),
                 "readable settings": (self.readable, SECRET)}
        for name, (out, password) in cases.items():
            for where, text in out.items():
                with self.subTest(name, output=where):
                    self.assertTrue(where != "log" or text, "empty log")
                    self.assertNotIn(password, text)
        # The runs did what they are for: one connected and reported, one was refused.
        self.assertIn("[DEBUG] Connected to broker", self.normal["log"])
        self.assertIn('"V:"', self.normal["reports"])
        self.assertIn("[FATAL] Connection failed", self.refused["log"])

    def test_settings_readable_by_others_draw_a_warning(self):
        self.assertIn(READABLE_WARNING, self.readable["log"])
        self.assertNotIn(READABLE_WARNING, self.normal["log"])  # mode 600

    def test_device_ids_with_shell_or_path_tricks_are_refused(self):
        for name, device_id in BAD_IDS.items():
            with self.subTest(name):
                r = self.bad_ids[name]
                self.assertEqual(r["status"], 5)
                fatal = [m for m in r["log"] if m.startswith("FATAL device ID holds a character outside")]
                self.assertEqual(fatal, ['FATAL device ID holds a character outside A-Z a-z 0-9 - _: "%s"'
                                         % device_id])
                # Refused before any shell command, model bring-up or file named after the ID.
                self.assertEqual(r["standins"], [])
                self.assertNotIn("INFO 开始初始化了", r["log"])
                self.assertFalse([f for f in r["files"] if f.startswith("pwn")], r["files"])
                self.assertFalse([w for w in h.outputs(r["trace"]) if w[1] == "pwmWrite"])

    def test_camera_address_reaches_the_browser_intact(self):
        r = self.camera
        self.assertFalse([f for f in r["files"] if f.startswith("pwned")], r["files"])
        args = shlex.split(r["su"])
        self.assertEqual(args[:4], ["su", "-", "orangepi", "-c"], r["su"])
        self.assertEqual(len(args), 5, r["su"])
        address = CAMERA_URL + "?dev=" + r["id"]
        # The login shell reads args[4]: it must start the browser with the address as one word.
        calls, left = run_login_shell(args[4])
        self.assertEqual(calls, [["chromium-browser", "--use-fake-ui-for-media-stream", address]])
        self.assertEqual(left, [])


if __name__ == "__main__":
    h.main()
