"""The MQTT connection against a real broker: a refused login is reported and retried calmly, and
a broker restart is followed by a reconnection, a new subscription and working commands."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

WATCH_SECONDS = 30


def wrong_password(broker):
    with h.Controller("0202", broker, password="not-the-password") as c, h.Operator(broker) as op:
        h.wait_for(lambda: "Connection failed with code" in c.stderr(), h.CONNECT_TIMEOUT,
                   what="refused login")
        first = time.monotonic()
        time.sleep(WATCH_SECONDS)
        mark = op.publish(c.topic, h.pwm_command(1, 100))
        time.sleep(1)
        return {"stderr": c.stderr(), "log": c.log_messages(), "alive": c.alive(),
                "watched": time.monotonic() - first, "after": h.outputs(c.trace(), since=mark),
                "subscriptions": broker.subscriptions(c.topic)}


def drive_write(c, op, mode, val, expected):
    mark = op.publish(c.topic, h.pwm_command(mode, val))
    return h.wait_for(lambda: expected in [w[1:] for w in h.outputs(c.trace(), since=mark)], 5,
                      what="%s after a command" % (expected,))


def broker_restart():
    broker = h.Broker().start()
    try:
        with h.Controller("0202", broker) as c:
            c.wait_connected(broker)
            with h.Operator(broker) as op:
                drive_write(c, op, 1, 100, ("pwmWrite", 2, 84))
            broker.stop()
            time.sleep(3)
            broker.start()
            c.wait_connected(broker, count=2, timeout=40)
            with h.Operator(broker) as op:
                drive_write(c, op, 4, 100, ("pwmWrite", 21, 87))
            return {"log": c.log_messages(), "alive": c.alive()}
    finally:
        broker.close()


class BrokerLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = h.Broker().start()
        cls.addClassCleanup(cls.broker.close)
        cls.refused, cls.restart = h.run_parallel(lambda: wrong_password(cls.broker), broker_restart)

    def test_wrong_password_is_reported_and_retried_calmly(self):
        r = self.refused
        codes = re.findall(r"^Connection failed with code (\d+)$", r["stderr"], re.M)
        self.assertTrue(codes)
        self.assertTrue(all(int(code) != 0 for code in codes), codes)
        self.assertIn("FATAL Connection failed", r["log"])
        self.assertNotIn("DEBUG Connected to broker", r["log"])
        self.assertTrue(r["alive"])
        # Paced passes: a handful of attempts in the window, not a storm, and never giving up.
        self.assertGreaterEqual(len(codes), 2)
        self.assertLessEqual(len(codes), 2 + r["watched"] / 2)
        self.assertEqual(r["subscriptions"], 0)
        self.assertNotIn(("pwmWrite", 2, 84), [w[1:] for w in r["after"]])
        self.assertNotIn("not-the-password", "\n".join(r["log"]) + r["stderr"])

    def test_broker_restart_reconnects_and_commands_act_again(self):
        r = self.restart
        self.assertTrue(r["alive"])
        self.assertGreaterEqual(r["log"].count("DEBUG Connected to broker"), 2)


if __name__ == "__main__":
    h.main()
