"""Battery alarm through the real binary: the simulated power monitor's voltage reaches the report
and, while the machine is idle, pulses the alarm outputs once per report until the watchdog's stop."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

REPORTS = 3
# First report about 18 s after the threads start, which is 20 s after launch; then every 3 s.
REPORT_TIMEOUT = harness.CONNECT_TIMEOUT + 3 * REPORTS + 30
# The watchdog ticks every 100 ms; a loaded machine may be late.
TICK_SLACK = 0.25


def config_answer(buzzer):
    return {"errCode": 0, "errMsg": "ok",
            "data": {"enable_buzzer": buzzer, "force_version": "", "warn_voltage": 11.1,
                     "err_voltage": 10.5, "shot_speed": 0.7}}


def run_scenario(broker, volts, buzzer):
    """Starts a car 0101 on a battery of `volts`; returns (report bodies, trace, log messages)."""
    with harness.ConfigService(answer=config_answer(buzzer)) as service:
        ina = os.path.join(service.dir, "ina226.txt")
        with open(ina, "w") as f:
            f.write("%s 0.75\n" % volts)
        with harness.Controller("0101", broker=broker, config_host=service.host,
                                extra_env={"SIM_INA226_FILE": ina}) as car, \
                harness.Operator(broker) as op:
            op.subscribe("dev2app/" + car.id)
            harness.wait_for(lambda: len(op.received("dev2app/" + car.id)) >= REPORTS,
                             REPORT_TIMEOUT, interval=0.2, what="%d reports of %s" % (REPORTS, car.id))
            # Let the watchdog tick after the last report's alarm.
            time.sleep(2 * TICK_SLACK)
            bodies = [json.loads(p)["body"] for _, _, p in op.received("dev2app/" + car.id)]
            return bodies, car.trace(), car.log_messages()


def alarm_pins(trace):
    """Writes of the alarm pins 16, 20 and 22 as (t, pin, level)."""
    return [(t, p, v) for t, _, p, v in harness.outputs(trace) if p in (16, 20, 22)]


def pulses(writes, on_run):
    """Times at which the pins of on_run went high in that order, back to back."""
    out = []
    for i in range(len(writes) - len(on_run) + 1):
        if [(p, v) for _, p, v in writes[i:i + len(on_run)]] == on_run:
            out.append(writes[i][0])
    return out


class BatteryAlarm(unittest.TestCase):
    def setUp(self):
        self.broker = harness.Broker().start()
        self.addCleanup(self.broker.stop)

    def check_pulses(self, bodies, trace, on_run, quiet_pins):
        writes = alarm_pins(trace)
        starts = pulses(writes, on_run)
        # The alarm runs just before each report is published; the next cycle is 3 s away.
        self.assertEqual(len(starts), len(bodies), writes)
        for a, b in zip(starts, starts[1:]):
            self.assertGreater(b - a, 2.5, "pulses at %s" % starts)
        for t in starts:
            later = [(u, p, v) for u, p, v in writes if u > t]
            for pin, _ in on_run:
                off = [u for u, p, v in later if p == pin and v == 0]
                self.assertTrue(off, "pin %d never went low after %.3f" % (pin, t))
                self.assertLess(off[0] - t, 0.1 + TICK_SLACK, "pin %d stayed high" % pin)
        for pin in quiet_pins:
            self.assertNotIn((pin, 1), [(p, v) for _, p, v in writes], "pin %d went high" % pin)

    def test_low_battery_pulses_alarm_outputs_and_reports_voltage(self):
        (critical, trace_c, log_c), (warning, trace_w, log_w) = harness.run_parallel(
            lambda: run_scenario(self.broker, "9.40", True),
            lambda: run_scenario(self.broker, "10.00", False))

        for body in critical:
            self.assertEqual(body["V:"], "9.40")
            self.assertEqual(body["I:"], "0.75")
            self.assertEqual(body["Tem:"], "45.23°C")
        self.check_pulses(critical, trace_c, [(20, 1), (22, 1), (16, 1)], quiet_pins=())
        self.assertEqual(log_c.count("WARN 换电警告"), len(critical))
        self.assertNotIn("WARN 电压警告", log_c)

        for body in warning:
            self.assertEqual(body["V:"], "10.00")
        self.check_pulses(warning, trace_w, [(16, 1)], quiet_pins=(20, 22))
        self.assertEqual(log_w.count("WARN 电压警告"), len(warning))
        self.assertNotIn("WARN 换电警告", log_w)


if __name__ == "__main__":
    harness.main()
