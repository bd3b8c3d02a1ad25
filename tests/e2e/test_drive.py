"""Drive commands through a real broker move each model's pins as its tables say, and the
watchdog stops the machine 400-500 ms after the last command."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

PW, DW = "pwmWrite", "digitalWrite"
SPACING = 0.15  # well inside the watchdog's 400 ms, so no stop falls inside a burst


def ship(d5, d7, d24, d26, duty=None, order=(5, 7, 24, 26)):
    levels = {5: d5, 7: d7, 24: d24, 26: d26}
    writes = [(DW, p, levels[p]) for p in order]
    return writes + ([] if duty is None else [(PW, 21, duty), (PW, 2, duty)])


# Per model: (mode, val) -> the writes expected from that command alone, in order.
BURSTS = {
    "0101": [
        ((1, 49), [(PW, 21, 75)]), ((1, 50), [(PW, 21, 71)]), ((1, 200), [(PW, 21, 55)]),
        ((1, 201), []), ((2, 100), [(PW, 21, 80)]), ((2, 111), [(PW, 21, 81)]),
        ((0, 100), []), ((3, 45), [(PW, 2, 88)]), ((3, 120), [(PW, 2, 128)]), ((3, 121), []),
        ((4, 63), [(PW, 2, 60)]), ((4, 108), [(PW, 2, 25)]),
    ],
    "0102": [
        ((1, 30), [(DW, 26, 1), (PW, 21, 1000)]), ((1, 195), [(DW, 26, 1), (PW, 21, 0)]),
        ((1, 201), [(DW, 26, 1)]), ((2, 49), [(DW, 26, 0), (PW, 21, 0)]),
        ((2, 50), [(DW, 26, 0), (PW, 21, 200)]), ((2, 185), [(DW, 26, 0), (PW, 21, 1000)]),
        ((5, 100), []), ((3, 120), [(PW, 2, 125)]), ((3, 121), []), ((4, 64), [(PW, 2, 55)]),
    ],
    "0202": [
        ((1, 100), [(PW, 2, 84)]), ((2, 100), [(PW, 2, 68)]), ((1, 201), []),
        ((3, 0), [(PW, 21, 75)]), ((3, 25), [(PW, 21, 72)]), ((3, 175), [(PW, 21, 56)]),
        ((3, 176), []), ((3, 231), [(PW, 21, 75)]), ((5, 100), []), ((4, 24), [(PW, 21, 75)]),
        ((4, 100), [(PW, 21, 87)]),
    ],
    "0301": [
        ((1, 100), ship(1, 0, 1, 0, 550)),
        ((3, 100), []),  # latches left, moves nothing
        ((1, 100), ship(0, 0, 1, 0, 550, order=(24, 26, 5, 7))),
        ((2, 100), ship(0, 0, 0, 1, 550)),
        ((4, 60), []),
        ((2, 60), ship(0, 1, 0, 0, 300)),
        ((2, 50), ship(0, 1, 0, 0, 200)),  # the right-reverse ladder's first band ends at 49
        ((1, 201), ship(1, 0, 0, 0)),  # directions only
        ((1, 0), ship(1, 0, 1, 0, 0)),  # val 0 clears the latch first
    ],
    "0401": [
        ((1, 1), [(PW, 21, 60)]), ((1, 5), [(PW, 21, 62)]), ((1, 1), [(PW, 21, 63)]),
        ((2, 1), [(PW, 21, 62)]), ((1, 0), []), ((5, 1), []), ((3, 1), [(PW, 2, 60)]),
        ((3, 200), [(PW, 2, 62)]), ((4, 1), [(PW, 2, 60)]),
    ],
}
PTZ_PRINTED = ["60", "62", "63", "62", "60", "62", "60"]


def drive_scenario(broker, model):
    """Runs one controller through its burst; returns what the checks need."""
    with h.Controller(model, broker) as c, h.Operator(broker) as op:
        c.wait_connected(broker)
        time.sleep(1.0)  # let the idle stops settle before the burst
        first = None
        for (mode, val), _ in BURSTS[model]:
            t = op.publish(c.topic, h.pwm_command(mode, val, type_=mode * 7))
            first = first or t
            time.sleep(SPACING)
        time.sleep(1.5)
        return {"trace": c.trace(), "first": first, "log": c.log_messages(),
                "stdout": c.stdout_text(), "id": c.id}


class Drive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = h.Broker().start()
        cls.addClassCleanup(cls.broker.close)
        models = sorted(BURSTS)
        results = h.run_parallel(*[lambda m=m: drive_scenario(cls.broker, m) for m in models])
        cls.results = dict(zip(models, results))

    def check_model(self, model):
        r = self.results[model]
        expected = [w for _, writes in BURSTS[model] for w in writes]
        writes = h.outputs(r["trace"], since=r["first"])
        start = h.find_run(writes, expected)
        self.assertGreaterEqual(start, 0, "burst writes of %s not found in order; got %s"
                                % (model, [w[1:] for w in writes[:60]]))
        # Every command was taken: its values are in the log, type byte included.
        taken = [m for m in r["log"] if m.startswith("DEBUG modeTemp:")]
        self.assertEqual(len(taken), len(BURSTS[model]))
        end = start + len(expected) - 1
        last_command = writes[end][0]
        after = writes[end + 1:]
        self.assertTrue(after, "no stop after the last command")
        gap = after[0][0] - last_command
        self.assertGreaterEqual(gap, 0.38, "stop came %.3f s after the last command" % gap)
        self.assertLessEqual(gap, 0.60, "stop came %.3f s after the last command" % gap)
        return after

    def test_car_0101(self):
        after = self.check_model("0101")
        # The stop centres both: drive neutral, steering 90 degrees.
        self.assertEqual([w[1:] for w in after[:2]], [(PW, 21, 75), (PW, 2, 76)])

    def test_car_0102(self):
        after = self.check_model("0102")
        self.assertEqual([w[1:] for w in after[:3]], [(DW, 26, 0), (PW, 21, 0), (PW, 2, 75)])

    def test_tank_0202(self):
        after = self.check_model("0202")
        self.assertIn((PW, 21, 75), [w[1:] for w in after[:20]])
        self.assertIn((PW, 2, 75), [w[1:] for w in after[:20]])
        self.assertIn(("softPwmWrite", 27, 0), [w[1:] for w in after[:20]])

    def test_ship_0301(self):
        after = self.check_model("0301")
        self.assertEqual([w[1:] for w in after[:2]], [(PW, 21, 0), (PW, 2, 0)])

    def test_head_0401(self):
        after = self.check_model("0401")
        # The head keeps its pose: the stops never write the two servo pins.
        self.assertFalse([w for w in after if w[1] == PW], "a stop moved a servo")
        printed = [line for line in self.results["0401"]["stdout"].splitlines() if re.fullmatch(r"\d+", line)]
        self.assertEqual(printed, PTZ_PRINTED)


if __name__ == "__main__":
    h.main()
