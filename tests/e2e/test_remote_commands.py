"""Pin control, reboot, camera refresh, a retained command and the telemetry report, through a
real broker, with the duty fraction served by the configuration service."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

WINDOWS = "4194307 4194311"
BODY_KEYS = ["ip", "ID", "V:", "I:", "Tem:"]


def collect_reports(op, c, count):
    topics = ("dev2app/" + c.id, c.id)
    h.wait_for(lambda: all(len(op.received(t)) >= count for t in topics), 90,
               what="%d reports on each topic" % count)
    return [op.received(t) for t in topics]


def commands_scenario(broker, service):
    env = {"RC_XDOTOOL_WINDOWS": WINDOWS}
    with h.Controller("0202", broker, service.host, extra_env=env) as c, h.Operator(broker) as op:
        # Left on the broker before the controller subscribes: must not act when delivered.
        op.publish(c.topic, h.pin_command(24, 1), retain=True)
        op.subscribe("dev2app/" + c.id, c.id)
        c.wait_connected(broker)
        c.wait_log("正在处理过期消息", timeout=10)
        time.sleep(0.5)
        marks = {}
        for name, payload in [("plain", h.pin_command(23, 1)), ("soft", h.pin_command(27, 1)),
                              ("unregistered", h.pin_command(10, 1)), ("reboot", h.plain_command(1)),
                              ("refresh", h.plain_command(2))]:
            marks[name] = op.publish(c.topic, payload)
            time.sleep(0.7)
        c.wait_log("刷新成功", count=2, timeout=10)
        reports = collect_reports(op, c, 3)
        return {"trace": c.trace(), "marks": marks, "log": c.log_messages(), "standins": c.standins(),
                "reports": reports, "id": c.id}


def telemetry_without_version(broker):
    with h.Controller("0101", broker, version=None) as c, h.Operator(broker) as op:
        op.subscribe("dev2app/" + c.id, c.id)
        return {"reports": collect_reports(op, c, 2), "id": c.id}


class RemoteCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = h.Broker().start()
        cls.addClassCleanup(cls.broker.close)
        cls.service = h.ConfigService({"errCode": 0, "errMsg": "ok", "data": {"shot_speed": 0.555}})
        cls.addClassCleanup(cls.service.close)
        cls.main, cls.plain = h.run_parallel(lambda: commands_scenario(cls.broker, cls.service),
                                             lambda: telemetry_without_version(cls.broker))

    def writes_after(self, mark):
        return [w[1:] for w in h.outputs(self.main["trace"], since=self.main["marks"][mark])]

    def test_retained_command_does_not_act(self):
        self.assertIn("WARN 正在处理过期消息", self.main["log"])
        self.assertNotIn(("digitalWrite", 24, 1), [w[1:] for w in h.outputs(self.main["trace"])])

    def test_pin_control_on_a_plain_output(self):
        writes = self.writes_after("plain")
        # An idle stop (12 writes) may come between the publish and the command.
        first = writes.index(("digitalWrite", 23, 1))
        self.assertLess(first, 13)
        # The watchdog's stop drives it low again once commands cease.
        self.assertIn(("digitalWrite", 23, 0), writes[first:])

    def test_pin_control_on_the_soft_pwm_pin_uses_the_configured_duty(self):
        self.assertIn("DEBUG shot_speed_value: 0.56", self.main["log"])
        self.assertLess(self.writes_after("soft").index(("softPwmWrite", 27, 55)), 13)
        self.assertIn("DEBUG pin:27,55", self.main["log"])

    def test_unregistered_pin_is_not_touched(self):
        self.assertFalse([w for w in h.outputs(self.main["trace"]) if w[2] == 10])
        self.assertIn("DEBUG pinTemp:10", self.main["log"])

    def test_reboot_runs_once(self):
        self.assertEqual(self.main["standins"].count("sudo reboot"), 1)
        self.assertIn("DEBUG 重启成功", self.main["log"])

    def test_refresh_reloads_each_window(self):
        standins = self.main["standins"]
        self.assertTrue(any(line.startswith("xdotool search") for line in standins), standins)
        for window in WINDOWS.split():
            self.assertTrue(any(line.startswith("xdotool windowactivate") and window in line
                                for line in standins), standins)
        self.assertEqual(self.main["log"].count("DEBUG 刷新成功"), 2)

    def check_reports(self, result, keys, version):
        on_dev2app, on_id = result["reports"]
        self.assertEqual([p for _, _, p in on_dev2app[:len(on_id)]], [p for _, _, p in on_id[:len(on_dev2app)]])
        times = [t for t, _, _ in on_dev2app]
        for a, b in zip(times, times[1:]):
            self.assertGreater(b - a, 2.7)
            self.assertLess(b - a, 4.0)
        for _, _, payload in on_dev2app:
            root = json.loads(payload, object_pairs_hook=lambda pairs: pairs)
            self.assertEqual([k for k, _ in root], ["body", "head"])
            body, head = dict(root)["body"], dict(root)["head"]
            self.assertEqual([k for k, _ in body], keys)
            self.assertEqual(head, [("message_type", 1)])
            values = dict(body)
            self.assertTrue(all(isinstance(v, str) for v in values.values()))
            self.assertEqual(values["ID"], "app2dev/" + result["id"])
            self.assertEqual((values["V:"], values["I:"]), ("12.00", "0.50"))
            self.assertEqual(values["Tem:"], "45.23°C")
            if version:
                self.assertEqual(values["version"], version)
            # Printed without any whitespace.
            compact = json.dumps(json.loads(payload), separators=(",", ":"), ensure_ascii=False)
            self.assertEqual(payload.decode("utf-8"), compact)

    def test_telemetry_on_both_topics(self):
        self.check_reports(self.main, BODY_KEYS + ["version"], "2.4.1")

    def test_telemetry_without_version_file(self):
        self.check_reports(self.plain, BODY_KEYS, None)


if __name__ == "__main__":
    h.main()
