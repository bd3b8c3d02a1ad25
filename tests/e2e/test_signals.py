"""Stop signals end the controller with the machine stopped; the service manager hears readiness and keep-alives."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("RC_CONTROLLER", "build/rc-controller")
SOURCE = os.environ.get("RC_SOURCE_DIR", os.getcwd())
APP = "home/orangepi/car/master"

# The model's full stop as trace calls, from the pin tables of each model.
STOPS = {
    "0101": [("pwmWrite", 21, 75), ("pwmWrite", 2, 76)]
    + [("digitalWrite", p, 0) for p in (5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27)],
    "0202": [("digitalWrite", p, 0) for p in (5, 6, 7, 16, 20, 22, 23, 24, 26)]
    + [("softPwmWrite", 27, 0), ("pwmWrite", 21, 75), ("pwmWrite", 2, 75)],
    "0301": [("pwmWrite", 21, 0), ("pwmWrite", 2, 0)]
    + [("digitalWrite", p, 0) for p in (5, 7, 24, 26)]
    + [("digitalWrite", p, 0) for p in (5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27)],
}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Controller:
    """One controller in its own temporary root, with nothing listening where it connects."""

    def __init__(self, model, extra_env=None):
        self.root = tempfile.mkdtemp(prefix="rc-e2e-sig.")
        app = os.path.join(self.root, APP)
        os.makedirs(app)
        with open(os.path.join(app, "Deviceld.txt"), "w") as f:
            f.write(f"AB{model}XYZ\n")
        with open(os.path.join(app, "controller.conf"), "w") as f:
            port = free_port()
            f.write(f"broker_port = {port}\nconfig_host = 127.0.0.1:{port}\n")
        os.chmod(os.path.join(app, "controller.conf"), 0o600)
        self.trace = os.path.join(self.root, "gpio.trace")
        self.log = os.path.join(app, "log", "log.log")
        env = dict(os.environ, CONTROLLER_ROOT=self.root, SIM_GPIO_TRACE=self.trace,
                   RC_STANDIN_LOG=os.path.join(self.root, "standins.log"),
                   PATH=os.path.join(SOURCE, "scripts", "standins") + ":" + os.environ["PATH"])
        env.update(extra_env or {})
        self.proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def wait_for_log(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.log) and text in read(self.log):
                return True
            time.sleep(0.1)
        return False

    def calls(self):
        out = []
        for line in read(self.trace).splitlines():
            fields = line.split()
            out.append((int(fields[0]), fields[1], *map(int, fields[2:])))
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)


def run_parallel(functions):
    errors = []

    def guard(fn):
        try:
            fn()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(fn,)) for fn in functions]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


class SignalStop(unittest.TestCase):
    def test_each_stop_signal_stops_the_machine_once_and_ends_with_its_status(self):
        cases = [("0101", signal.SIGTERM), ("0202", signal.SIGINT), ("0301", signal.SIGHUP)]
        results = {}

        def scenario(model, sig):
            c = Controller(model)
            self.addCleanup(c.close)
            self.assertTrue(c.wait_for_log("Mqttbeat start", 40), "threads never started")
            time.sleep(0.7)  # idle: the watchdog's stops run every 100 ms
            sent = time.monotonic() * 1e6
            c.proc.send_signal(sig)
            status = c.proc.wait(timeout=5)
            results[model] = (c, sig, status, sent)

        run_parallel([lambda m=m, s=s: scenario(m, s) for m, s in cases])
        for model, (c, sig, status, sent) in results.items():
            with self.subTest(model=model, signal=sig.name):
                self.assertEqual(status, -sig)
                stop = STOPS[model]
                tail = [tuple(call[1:]) for call in c.calls()[-len(stop):]]
                self.assertEqual(tail, stop, "the last calls are one full stop")
                log = read(c.log)
                self.assertIn(f"[NOTICE] signal {int(sig)} ", log)
                self.assertTrue(log.rstrip("\n").endswith("stopping the machine"), "nothing logged after the stop")

    def test_signal_during_the_bring_up_pause_ends_at_once(self):
        c = Controller("0101")
        self.addCleanup(c.close)
        self.assertTrue(c.wait_for_log("判断成功了", 10))
        started = time.monotonic()
        c.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.proc.wait(timeout=5), -signal.SIGTERM)
        self.assertLess(time.monotonic() - started, 1.0)


class ServiceManager(unittest.TestCase):
    def test_ready_after_the_threads_start_and_keep_alive_every_second(self):
        path = os.path.join(tempfile.mkdtemp(prefix="rc-e2e-notify."), "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        self.addCleanup(lambda: (sock.close(), shutil.rmtree(os.path.dirname(path), ignore_errors=True)))
        c = Controller("0102", {"NOTIFY_SOCKET": path})
        self.addCleanup(c.close)
        sock.settimeout(40)
        first = sock.recv(64)
        self.assertEqual(first, b"READY=1")
        self.assertTrue(c.wait_for_log("Mqttbeat start", 5))
        sock.settimeout(3)
        stamps = []
        for _ in range(3):
            self.assertEqual(sock.recv(64), b"WATCHDOG=1")
            stamps.append(time.monotonic())
        for a, b in zip(stamps, stamps[1:]):
            self.assertAlmostEqual(b - a, 1.0, delta=0.3)


if __name__ == "__main__":
    unittest.main()
