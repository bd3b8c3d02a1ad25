"""Faults around start-up and the board's files: a 10 MB or empty configuration answer, a device ID
file that appears late, a missing thermal file, a removed log file and an absent power monitor;
each time the controller goes on, drives and stops."""

import datetime
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults_common as fc  # noqa: E402
import harness as h  # noqa: E402

REPORTS = 3
# First report about 18 s after the threads start (20 s after launch), then every 3 s.
REPORT_TIMEOUT = h.CONNECT_TIMEOUT + 3 * REPORTS + 30
ID_DELAY = 10
WAITING = re.compile(r"\[DEBUG\] 文件 .*Deviceld\.txt 打开失败，等待中\.\.\.$")
SETTINGS_APPLIED = re.compile(r"DEBUG (enable_buzzer|force_versionptr|warn_voltage_value|err_voltage_value|"
                              r"shot_speed_value):")


def log_time(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")


def finish(c, result):
    """Stops the controller by SIGTERM and adds what it left behind to the result."""
    c.stop()
    result.update({"exit": c.proc.returncode, "log": c.log_messages(), "raw_log": c.log().splitlines(),
                   "stderr": c.stderr(), "trace": c.trace(), "id": c.id,
                   "log_path": c.log_path})
    return result


def config_fault(broker, service_args):
    with h.ConfigService(**service_args) as service, \
            h.Controller("0101", broker, service.host) as c, h.Operator(broker) as op:
        c.wait_connected(broker)
        acted, stop = fc.drive_once(c, op)
        return finish(c, {"acted": acted, "stop": stop, "requests": len(service.requests())})


def late_device_id(broker):
    c = h.Controller("0101", broker)
    id_file = os.path.join(c.app, "Deviceld.txt")
    os.remove(id_file)
    with c, h.Operator(broker) as op:
        time.sleep(ID_DELAY)
        with open(id_file + ".new", "w") as f:
            f.write(c.id + "\n")
        os.replace(id_file + ".new", id_file)  # never seen half written
        c.wait_connected(broker)
        acted, stop = fc.drive_once(c, op)
        return finish(c, {"acted": acted, "stop": stop})


def reporting_run(broker, prepare):
    """A car 0101 whose board `prepare` changed before start: three reports, then one drive."""
    c = h.Controller("0101", broker)
    prepare(c)
    with c, h.Operator(broker) as op:
        topic = "dev2app/" + c.id
        op.subscribe(topic)
        h.wait_for(lambda: len(op.received(topic)) >= REPORTS, REPORT_TIMEOUT, interval=0.2,
                   what="%d reports of %s" % (REPORTS, c.id))
        reports = op.received(topic)
        acted, stop = fc.drive_once(c, op)
        return finish(c, {"acted": acted, "stop": stop, "reports": reports})


def remove_thermal_file(c):
    os.remove(os.path.join(c.root, "sys/class/thermal/thermal_zone0/temp"))


def power_monitor_absent(c):
    ina = os.path.join(c.root, "ina226.txt")
    with open(ina, "w") as f:
        f.write("absent\n")
    c.env["SIM_INA226_FILE"] = ina


def open_file_named(pid, path):
    """The descriptor of `pid` open on `path` (also when removed), as a /proc path, or None."""
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target in (path, path + " (deleted)"):
            return os.path.join(fd_dir, fd)
    return None


def log_removed(broker):
    # Root writes through any mode bits, so the fault a running board really meets is the log
    # file going away under the open descriptor (a clean-up by hand, a failed rotation).
    with h.Controller("0101", broker) as c, h.Operator(broker) as op:
        c.wait_connected(broker)
        c.wait_log("Mqttbeat start")
        os.remove(c.log_path)
        results = [fc.drive_once(c, op) for _ in range(2)]
        time.sleep(0.5)
        fd_path = open_file_named(c.proc.pid, c.log_path)
        # Held open by us too, so the removed file can still be read after the process ends.
        with open(fd_path or os.devnull, "rb") as removed:
            result = finish(c, {"drives": results, "alive_before_stop": c.alive()})
            result["hidden_log"] = removed.read().decode("utf-8", "replace")
        return result


SCENARIOS = {
    "config_10mb": lambda b: config_fault(b, dict(answer={"errCode": 0, "data": {"shot_speed": 0.3}},
                                                  mode="huge", huge_bytes=10 * 1024 * 1024)),
    "config_no_answer": lambda b: config_fault(b, dict(mode="refuse")),
    "late_device_id": late_device_id,
    "thermal_missing": lambda b: reporting_run(b, remove_thermal_file),
    "log_removed": log_removed,
    "monitor_absent": lambda b: reporting_run(b, power_monitor_absent),
}


class StartupFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = h.Broker().start()
        cls.addClassCleanup(cls.broker.close)
        names = sorted(SCENARIOS)
        cls.results = dict(zip(names, h.run_parallel(*[lambda n=n: SCENARIOS[n](cls.broker) for n in names])))

    def check_ran_and_stopped(self, r):
        """Threads started, the command acted and was stopped in time, SIGTERM ended it cleanly."""
        self.assertIn("INFO 程序初始化成功", r["log"])
        self.assertIn("INFO Mqttbeat start", r["log"])
        gap = r["stop"] - r["acted"]
        self.assertGreaterEqual(gap, fc.STOP_MIN, "stop %.3f s after the command" % gap)
        self.assertLessEqual(gap, fc.STOP_MAX, "stop %.3f s after the command" % gap)
        fc.check_signal_stop(self, r["exit"], r["log"], r["stderr"])

    def test_configuration_answer_faults_keep_defaults(self):
        cases = {"config_10mb": "WARN configuration answer larger than",
                 "config_no_answer": None}
        for name, warning in cases.items():
            with self.subTest(name):
                r = self.results[name]
                self.assertEqual(r["requests"], 1)
                self.assertIn("curl_easy_perform() failed: ", r["stderr"])
                if warning:
                    self.assertTrue(any(m.startswith(warning) for m in r["log"]), r["log"][:40])
                self.assertFalse([m for m in r["log"] if SETTINGS_APPLIED.match(m)])
                self.check_ran_and_stopped(r)

    def test_late_device_id_file_is_waited_for_once_a_second(self):
        r = self.results["late_device_id"]
        waits = [line for line in r["raw_log"] if WAITING.search(line)]
        # One try a second for ten seconds; a loaded machine may stretch or shift one.
        self.assertGreaterEqual(len(waits), ID_DELAY - 1, waits)
        self.assertLessEqual(len(waits), ID_DELAY + 2, waits)
        times = [log_time(line) for line in waits]
        for a, b in zip(times, times[1:]):
            self.assertGreaterEqual((b - a).total_seconds(), 0.9)
            self.assertLessEqual((b - a).total_seconds(), 2.0)
        self.assertIn("DEBUG 读取到文件内容: %s" % r["id"], r["log"])
        after = r["log"][r["log"].index("DEBUG 读取到文件内容: %s" % r["id"]):]
        self.assertIn("INFO 使用型号0101", after)
        self.check_ran_and_stopped(r)

    def test_missing_thermal_file_keeps_reporting(self):
        r = self.results["thermal_missing"]
        bodies = [json.loads(p)["body"] for _, _, p in r["reports"]]
        self.assertGreaterEqual(len(bodies), REPORTS)
        for body in bodies:
            self.assertEqual(body["Tem:"], "")
        # One error report per cycle: the reports seen, and at most one cycle beyond them.
        errors = r["stderr"].count("无法打开温度文件: No such file or directory\n")
        self.assertGreaterEqual(errors, len(bodies))
        self.assertLessEqual(errors, len(bodies) + 2)
        self.check_ran_and_stopped(r)

    def test_removed_log_file_does_not_stop_driving(self):
        r = self.results["log_removed"]
        self.assertTrue(r["alive_before_stop"])
        for acted, stop in r["drives"]:
            self.assertGreaterEqual(stop - acted, fc.STOP_MIN)
            self.assertLessEqual(stop - acted, fc.STOP_MAX)
        # The file is not opened again: the lines go on into the removed file through the open
        # descriptor, so what follows the removal is lost to readers of the path, not to the process.
        self.assertEqual(r["hidden_log"].count("[DEBUG] modeTemp:1"), 2, r["hidden_log"][-2000:])
        self.assertFalse(os.path.exists(r["log_path"]))
        fc.check_signal_stop(self, r["exit"], r["hidden_log"].splitlines(), r["stderr"])

    def test_absent_power_monitor_reads_as_critical(self):
        r = self.results["monitor_absent"]
        bodies = [json.loads(p)["body"] for _, _, p in r["reports"]]
        for body in bodies:
            # Every bit reads 1: the bus voltage is -1 step (-0.00125 V), the current -1 LSB.
            self.assertEqual((body["V:"], body["I:"]), ("-0.00", "-0.00"))
        last_report = r["reports"][-1][0]
        alarm = [(t, p, v) for t, _, p, v in h.outputs(r["trace"], until=last_report) if p in (16, 20, 22)]
        starts = [alarm[i][0] for i in range(len(alarm) - 1)
                  if [(p, v) for _, p, v in alarm[i:i + 2]] == [(20, 1), (16, 1)]]
        # Idle and critical: both lamps once per report; the buzzer stays off by default.
        self.assertEqual(len(starts), len(bodies), alarm)
        self.assertNotIn((22, 1), [(p, v) for _, p, v in alarm])
        self.assertGreaterEqual(r["log"].count("WARN 换电警告"), len(bodies))
        self.check_ran_and_stopped(r)


if __name__ == "__main__":
    h.main()
