"""End-to-end tests of rc-operator against a real broker and a running controller: its commands
move the machine, watch prints the reports, and login or connection failures have their own
exit statuses and never show the password."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

OPERATOR = os.path.join(os.path.dirname(harness.CONTROLLER), "rc-operator")
PASSWORD = "op-secret"


def run_operator(args, broker_port, password=PASSWORD, password_file=None, timeout=30):
    argv = [OPERATOR, "--port", str(broker_port), "--user", "operator"]
    env = {k: v for k, v in os.environ.items() if k != "RC_BROKER_PASSWORD"}
    if password_file:
        argv += ["--password-file", password_file]
    elif password is not None:
        env["RC_BROKER_PASSWORD"] = password
    return subprocess.run(argv + args, capture_output=True, text=True, env=env, timeout=timeout)


class OperatorTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.access(OPERATOR, os.X_OK):
            raise unittest.SkipTest("rc-operator is not built beside %s" % harness.CONTROLLER)
        cls.broker = harness.Broker().start()
        cls.dir = tempfile.mkdtemp(prefix="rc-operator.")

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()
        shutil.rmtree(cls.broker.dir, ignore_errors=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_commands_reach_the_machine_and_watch_prints_reports(self):
        with harness.Controller("0101", broker=self.broker) as car:
            car.wait_connected(self.broker)
            password_file = os.path.join(self.dir, "password")
            with open(password_file, "w") as f:
                f.write(PASSWORD + "\n")
            # Both watchers run through the first report while the commands go out.
            line_watch = subprocess.Popen(
                [OPERATOR, "--port", str(self.broker.port), "--user", "operator", "--password-file",
                 password_file, "--id", car.id, "watch", "--count", "1"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            raw_watch = subprocess.Popen(
                [OPERATOR, "--port", str(self.broker.port), "--user", "operator", "--password-file",
                 password_file, "--id", car.id, "watch", "--raw", "--count", "1"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(harness.stop_process, line_watch)
            self.addCleanup(harness.stop_process, raw_watch)

            cases = [
                # (arguments, what the simulated board or the stand-ins must show afterwards)
                (["send", "pwm", "1", "100"], lambda: ("pwmWrite", 21, 68) in writes(car)),
                (["send", "pwm", "3", "120", "7"], lambda: ("pwmWrite", 2, 128) in writes(car)),
                (["send", "pin", "23", "1"], lambda: ("digitalWrite", 23, 1) in writes(car)),
                (["send", "refresh"], lambda: any(l.startswith("xdotool search")
                                                 for l in car.standins())),
                (["send", "reboot"], lambda: "sudo reboot" in car.standins()),
            ]
            for args, seen in cases:
                with self.subTest(args=args):
                    result = run_operator(["--id", car.id] + args, self.broker.port)
                    self.assertEqual(0, result.returncode, result.stderr)
                    self.assertIn("app2dev/" + car.id, result.stdout)
                    sent = json.loads(re.search(r"sent (\{.*\}) on", result.stdout).group(1))
                    self.assertEqual({"pwm_ctrl", "pin_setctrl"}, set(sent["body"]))
                    harness.wait_for(seen, 10, what="effect of %s" % " ".join(args))

            out, err = line_watch.communicate(timeout=60)
            self.assertEqual(0, line_watch.returncode, err)
            self.assertRegex(out, r"^\d\d:\d\d:\d\d  V 12\.00 V  I 0\.50 A  temperature 45\.23°C  "
                                  r"ip \S+  version 2\.4\.1\n$")
            out, err = raw_watch.communicate(timeout=60)
            self.assertEqual(0, raw_watch.returncode, err)
            report = json.loads(out)
            self.assertEqual("app2dev/" + car.id, report["body"]["ID"])
            self.assertEqual({"message_type": 1}, report["head"])

    def test_failures_have_their_exit_status_and_hide_the_password(self):
        wrong = "not-the-password-42"
        missing_file = os.path.join(self.dir, "no-such-file")
        cases = [
            # (name, arguments, port, password, password file, status, text on standard error)
            ("wrong password", ["send", "refresh"], self.broker.port, wrong, None, 4,
             "refused the login"),
            ("wrong password, watch", ["watch"], self.broker.port, wrong, None, 4,
             "refused the login"),
            ("no broker on the port", ["send", "pwm", "1", "100"], harness.free_port(), PASSWORD,
             None, 3, "cannot reach the broker"),
            ("password file missing", ["send", "refresh"], self.broker.port, None, missing_file, 1,
             "cannot read the password file"),
            ("value out of range", ["send", "pwm", "1", "256"], self.broker.port, PASSWORD, None, 2,
             "VAL must be a whole number from 0 to 255"),
            ("pin level not 0 or 1", ["send", "pin", "23", "2"], self.broker.port, PASSWORD, None, 2,
             "VAL must be"),
            ("unknown command", ["drive"], self.broker.port, PASSWORD, None, 2, "unknown command"),
        ]
        for name, args, port, password, password_file, status, text in cases:
            with self.subTest(name):
                result = run_operator(["--id", "RC0101-test"] + args, port, password=password,
                                      password_file=password_file)
                self.assertEqual(status, result.returncode, result.stderr)
                self.assertIn(text, result.stderr)
                for secret in (wrong, PASSWORD):
                    self.assertNotIn(secret, result.stdout + result.stderr)
        # The help text documents every status it can end with.
        help_text = subprocess.run([OPERATOR, "--help"], capture_output=True, text=True).stdout
        for status in range(6):
            self.assertRegex(help_text, r"\n  %d  \S" % status)


def writes(controller):
    return [(name, pin, value) for _, name, pin, value in harness.outputs(controller.trace())]


if __name__ == "__main__":
    harness.main()
