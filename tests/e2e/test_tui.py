"""End-to-end test of ./run's live view: driven in a private tmux server, it must show the bring-up
progress, move pins on screen and in the trace from the keys, and leave no process behind."""

import itertools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

RUN = os.path.join(harness.SOURCE_DIR, "run")


def gone(pid):
    """True when the process no longer exists or is only a zombie awaiting its parent."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class Terminal:
    """./run in a detached tmux session of a tmux server of its own."""

    def __init__(self, model):
        self.model = model
        self.dir = tempfile.mkdtemp(prefix="rc-tui.")
        self.root = os.path.join(self.dir, "root")
        self.socket = os.path.join(self.dir, "tmux.sock")
        self.session = "view"
        command = " ".join([RUN, "--no-build", "--controller", harness.CONTROLLER, "--model", model,
                            "--root", self.root])
        env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
        subprocess.run(self.tmux("new-session", "-d", "-s", self.session, "-x", "120", "-y", "45",
                                 command), check=True, env=env)

    def tmux(self, *args):
        return ["tmux", "-S", self.socket] + list(args)

    def screen(self):
        out = subprocess.run(self.tmux("capture-pane", "-p", "-t", self.session),
                             capture_output=True, text=True)
        return out.stdout if out.returncode == 0 else ""

    def keys(self, *keys):
        subprocess.run(self.tmux("send-keys", "-t", self.session) + list(keys), check=True)

    def hold(self, key, *patterns, timeout=10):
        """Holds a key the way a terminal sends it (again every ~30 ms, auto-repeat) until every
        pattern has been on the screen while it was held."""
        missing = list(patterns)
        deadline = time.monotonic() + timeout
        for i in itertools.count():
            self.keys(key)
            time.sleep(0.03)
            if i % 5 == 4:
                screen = self.screen()
                missing = [p for p in missing if not re.search(p, screen, re.M)]
                if not missing:
                    return
            if time.monotonic() > deadline:
                raise AssertionError("while %s was held, never on the screen: %s\nscreen:\n%s"
                                     % (key, missing, self.screen()))

    def wait_screen(self, pattern, timeout):
        return harness.wait_for(lambda: re.search(pattern, self.screen(), re.M), timeout,
                                what="%r on the screen of model %s; screen:\n%s"
                                % (pattern, self.model, self.screen()))

    def session_alive(self):
        return subprocess.run(self.tmux("has-session", "-t", self.session),
                              capture_output=True).returncode == 0

    def pids(self):
        try:
            with open(os.path.join(self.root, "pids")) as f:
                return {line.split()[0]: int(line.split()[1]) for line in f if line.strip()}
        except FileNotFoundError:
            return {}

    def read(self, name):
        with open(os.path.join(self.root, name)) as f:
            return f.read()

    def trace(self):
        trace_path = os.path.join(self.root, "gpio.trace")
        try:
            with open(trace_path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [(line.split()[1], [int(a) for a in line.split()[2:]]) for line in lines
                if len(line.split()) >= 3]

    def close(self):
        # Whatever the test did, nothing it started may outlive it.
        pids = self.pids()
        subprocess.run(self.tmux("kill-server"), capture_output=True)
        for name, pid in pids.items():
            try:
                harness.wait_for(lambda: gone(pid), 10, what="%s to end" % name)
            except AssertionError:
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)


class LiveViewTest(unittest.TestCase):

    def start(self, model):
        term = Terminal(model)
        self.addCleanup(term.close)
        return term

    def assert_leaves_nothing(self, term):
        pids = term.pids()
        self.assertEqual({"view", "broker", "config", "controller"}, set(pids), pids)
        harness.wait_for(lambda: not term.session_alive(), 20, what="the view to end")
        for name, pid in pids.items():
            harness.wait_for(lambda: gone(pid), 10, what="%s (pid %d) to end" % (name, pid))

    def test_car_driven_from_the_keys(self):
        term = self.start("0101")
        # Never a silent screen: the bring-up pause shows its progress at once.
        term.wait_screen(r"bring-up pause: +\d+/20 s", 10)
        term.wait_screen(r"controller: connected", harness.CONNECT_TIMEOUT)
        term.wait_screen(r"watchdog: STOPPED", 10)

        # Forward at the default speed 100 drives pin 21 to 68 while the key is held.
        term.hold("Up", r"pin 21 drive +PWM +68/1000", r"watchdog: DRIVING")
        self.assertIn(("pwmWrite", [21, 68]), term.trace())
        # Released: the watchdog puts the drive back to neutral, on screen too.
        term.wait_screen(r"pin 21 drive +PWM +75/1000", 5)
        term.wait_screen(r"watchdog: STOPPED", 5)

        # Slower (two steps of 10 down) and left: speed 80 steers to 145 degrees (duty 108).
        term.keys("-", "-")
        term.hold("Left", r"pin  2 steering servo +PWM +108/1000 +servo ~14[45]")
        self.assertIn(("pwmWrite", [2, 108]), term.trace())

        # p switches the chosen pin (the first plain output, 5) on through a pin command.
        term.keys("p")
        harness.wait_for(lambda: ("digitalWrite", [5, 1]) in term.trace(), 5, what="pin 5 high")

        # b lowers the simulated battery by 0.1 V per key; the next report carries it.
        term.keys(*["b"] * 5)
        harness.wait_for(lambda: term.read("ina226").split()[0] == "11.50", 5,
                         what="battery file at 11.50 V")
        term.wait_screen(r"last report +\(\d+, \d+ s ago\) +V 11\.50", 30)

        # r asks for a camera refresh: the window search shows among the stand-in calls.
        term.keys("r")
        term.wait_screen(r"xdotool search --class chromium-browser", 5)
        self.assertNotIn(self.broker_password(term), term.screen())

        term.keys("q")
        self.assert_leaves_nothing(term)

    def broker_password(self, term):
        return term.read("operator.password").strip()

    def test_pan_tilt_arrows_and_ctrl_c(self):
        term = self.start("0401")
        term.wait_screen(r"controller: connected", harness.CONNECT_TIMEOUT)
        # Left pans towards 30 degrees: pin 2 falls below the start duty 59, pin 21 stays.
        term.hold("Left", r"pin  2 pan servo +PWM +(3[6-9]|4\d|5[0-8])/1024")
        pan = [args[1] for name, args in term.trace() if name == "pwmWrite" and args[0] == 2]
        self.assertLess(pan[-1], 59, pan)
        self.assertEqual(59, [args[1] for name, args in term.trace()
                              if name == "pwmWrite" and args[0] == 21][-1])
        term.wait_screen(r"pin  2 pan servo +PWM +%d/1024 +servo ~ *\d+" % pan[-1], 5)
        term.keys("C-c")
        self.assert_leaves_nothing(term)


if __name__ == "__main__":
    harness.main()
