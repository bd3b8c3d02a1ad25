"""The configuration request against the real configuration service: what is sent, which answers
are applied, and that start-up goes on with the defaults when the service fails."""

import datetime
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

ALL_FIVE = {"errCode": 0, "errMsg": "ok",
            "data": {"enable_buzzer": True, "force_version": "9.9.1", "warn_voltage": 11.1,
                     "err_voltage": 10.5, "shot_speed": 0.555}}
ALL_FIVE_LINES = ["DEBUG enable_buzzer: true", "DEBUG force_versionptr: 9.9.1",
                  "DEBUG warn_voltage_value: 11.10", "DEBUG err_voltage_value: 10.50",
                  "DEBUG shot_speed_value: 0.56"]
SETTING_LINE = re.compile(r"DEBUG (enable_buzzer|force_versionptr|warn_voltage_value|err_voltage_value|"
                          r"shot_speed_value):")

# name -> (service arguments or None for no service, expected soft-PWM duty of pin 27)
SCENARIOS = {
    "all_five": (dict(answer=ALL_FIVE), 55),
    "error_status_with_json": (dict(answer=ALL_FIVE, status=500), 55),
    "rejected": (dict(answer={"errCode": 5, "errMsg": "no", "data": {"shot_speed": 0.2}}), 70),
    "service_down": (None, 70),
    "hanging": (dict(mode="hang"), 70),
    "garbage": (dict(mode="garbage"), 70),
    "huge": (dict(answer={"errCode": 0, "data": {"shot_speed": 0.3}}, mode="huge"), 70),
}


def log_time(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")


def scenario(broker, name):
    service_args, _ = SCENARIOS[name]
    service = h.ConfigService(**service_args) if service_args is not None else None
    try:
        host = service.host if service else None
        with h.Controller("0202", broker, host) as c, h.Operator(broker) as op:
            c.wait_connected(broker, timeout=100)
            mark = op.publish(c.topic, h.pin_command(27, 1))
            # An idle stop may write 0 before the command lands: the command's write is the first non-zero.
            soft = h.wait_for(lambda: [w[3] for w in h.outputs(c.trace(), since=mark)
                                       if w[1] == "softPwmWrite" and w[3] != 0], 5, what="soft-PWM write")
            return {"id": c.id, "log": c.log_messages(), "raw_log": c.log().splitlines(),
                    "stderr": c.stderr(), "stdout": c.stdout_text(), "duty": soft[0],
                    "requests": service.requests() if service else []}
    finally:
        if service:
            service.close()


class Configuration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = h.Broker().start()
        cls.addClassCleanup(cls.broker.close)
        names = sorted(SCENARIOS)
        cls.results = dict(zip(names, h.run_parallel(*[lambda n=n: scenario(cls.broker, n) for n in names])))

    def check_start_went_on(self, r, expected_duty):
        self.assertIn("INFO 程序初始化成功", r["log"])
        self.assertIn("INFO Mqttbeat start", r["log"])
        self.assertEqual(r["duty"], expected_duty)

    def check_defaults(self, r):
        self.assertFalse([m for m in r["log"] if SETTING_LINE.match(m)], r["log"])
        self.check_start_went_on(r, 70)

    def test_all_five_settings_applied_and_request_exact(self):
        r = self.results["all_five"]
        lines = [m for m in r["log"] if SETTING_LINE.match(m)]
        self.assertEqual(lines, ALL_FIVE_LINES)
        self.check_start_went_on(r, 55)
        self.assertEqual(len(r["requests"]), 1)
        req = r["requests"][0]
        self.assertEqual((req["method"], req["path"]), ("POST", "/api/v1/device/config"))
        self.assertEqual(req["body"], '{"device_id":"%s"}' % r["id"])
        self.assertEqual(req["headers"].get("Content-Type"), "application/json")

    def test_http_error_status_with_json_is_applied_alike(self):
        r = self.results["error_status_with_json"]
        self.assertEqual([m for m in r["log"] if SETTING_LINE.match(m)], ALL_FIVE_LINES)
        self.check_start_went_on(r, 55)

    def test_rejected_answer_applies_nothing(self):
        self.check_defaults(self.results["rejected"])

    def test_service_down(self):
        r = self.results["service_down"]
        self.assertIn("curl_easy_perform() failed: ", r["stderr"])
        self.check_defaults(r)

    def test_hanging_service_times_out(self):
        r = self.results["hanging"]
        self.assertIn("curl_easy_perform() failed: Timeout was reached", r["stderr"])
        body_line = next(line for line in r["raw_log"] if '{"device_id":' in line)
        init_line = next(line for line in r["raw_log"] if "程序初始化成功" in line)
        waited = (log_time(init_line) - log_time(body_line)).total_seconds()
        self.assertGreater(waited, 29)
        self.assertLess(waited, 40)
        self.check_defaults(r)

    def test_garbage_answer(self):
        r = self.results["garbage"]
        self.assertIn("Error before: [<html>", r["stderr"])
        self.check_defaults(r)

    def test_huge_answer_is_refused(self):
        r = self.results["huge"]
        self.assertTrue(any(m.startswith("WARN configuration answer larger than") for m in r["log"]))
        self.assertIn("curl_easy_perform() failed: ", r["stderr"])
        self.check_defaults(r)


if __name__ == "__main__":
    h.main()
