"""Stop signals end the controller with the machine stopped; the service manager hears readiness and keep-alives."""
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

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


def started(test, model, extra_env=None):
    """A controller with nothing listening where it connects, closed when the test ends."""
    c = h.Controller(model, extra_env=extra_env)
    test.addCleanup(c.close)
    return c.start()


class SignalStop(unittest.TestCase):
    def test_each_stop_signal_stops_the_machine_once_and_ends_with_its_status(self):
        cases = [("0101", signal.SIGTERM), ("0202", signal.SIGINT), ("0301", signal.SIGHUP)]

        def scenario(model, sig):
            c = started(self, model)
            c.wait_log("Mqttbeat start", timeout=40)
            time.sleep(0.7)  # idle: the watchdog's stops run every 100 ms
            c.proc.send_signal(sig)
            return c, sig, c.proc.wait(timeout=5)

        results = h.run_parallel(*[lambda m=m, s=s: scenario(m, s) for m, s in cases])
        for c, sig, status in results:
            with self.subTest(model=c.model, signal=sig.name):
                self.assertEqual(status, -sig)
                stop = STOPS[c.model]
                tail = [(name, *args) for _, name, args in c.trace()[-len(stop):]]
                self.assertEqual(tail, stop, "the last calls are one full stop")
                log = c.log()
                self.assertIn(f"[NOTICE] signal {int(sig)} ", log)
                self.assertTrue(log.rstrip("\n").endswith("stopping the machine"), "nothing logged after the stop")

    def test_signal_during_the_bring_up_pause_ends_at_once(self):
        c = started(self, "0101")
        c.wait_log("判断成功了", timeout=10)
        sent = time.monotonic()
        c.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.proc.wait(timeout=5), -signal.SIGTERM)
        self.assertLess(time.monotonic() - sent, 1.0)


class ServiceManager(unittest.TestCase):
    def test_ready_after_the_threads_start_and_keep_alive_every_second(self):
        path = os.path.join(tempfile.mkdtemp(prefix="rc-e2e-notify."), "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        self.addCleanup(lambda: (sock.close(), shutil.rmtree(os.path.dirname(path), ignore_errors=True)))
        c = started(self, "0102", {"NOTIFY_SOCKET": path})
        sock.settimeout(40)
        self.assertEqual(sock.recv(64), b"READY=1")
        c.wait_log("Mqttbeat start", timeout=5)
        sock.settimeout(3)
        stamps = []
        for _ in range(3):
            self.assertEqual(sock.recv(64), b"WATCHDOG=1")
            stamps.append(time.monotonic())
        for a, b in zip(stamps, stamps[1:]):
            self.assertAlmostEqual(b - a, 1.0, delta=0.3)


if __name__ == "__main__":
    unittest.main()
