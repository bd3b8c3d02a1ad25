"""Pieces shared by the fault-injection tests: one drive-and-stop check on a car 0101 and the end of
a run by SIGTERM."""

import signal

import harness as h

FORWARD = ("pwmWrite", 21, 68)  # car 0101, forward at val 100
STOP = [("pwmWrite", 21, 75), ("pwmWrite", 2, 76)]  # drive neutral, steering centred
# The watchdog stops 400-500 ms after the last command by design; up to 600 ms leaves room for
# scheduling on a loaded two-core machine, anything later is a missed stop.
STOP_MIN, STOP_MAX = 0.38, 0.60


def forward_command():
    return h.pwm_command(1, 100, type_=0)


def stop_after(trace, since):
    """Time of the first stop run written after `since`, or None."""
    writes = h.outputs(trace, since=since)
    i = h.find_run(writes, STOP)
    return writes[i][0] if i >= 0 else None


def drive_once(c, op, timeout=5):
    """Sends forward 100 to a car 0101; returns (time of its write, time of the stop after it)."""
    mark = op.publish(c.topic, forward_command())
    acted = h.wait_for(lambda: [w[0] for w in h.outputs(c.trace(), since=mark) if w[1:] == FORWARD],
                       timeout, what="forward write of %s" % c.id)[0]
    stop = h.wait_for(lambda: stop_after(c.trace(), acted), timeout, what="stop of %s" % c.id)
    return acted, stop


def check_signal_stop(test, exit_status, log_lines, stderr):
    """SIGTERM ends the controller with that signal's status after one full stop; a crash or a
    sanitizer report (status 66) would not."""
    test.assertEqual(exit_status, -signal.SIGTERM, stderr[-2000:])
    test.assertTrue(log_lines and log_lines[-1].endswith("stopping the machine"), log_lines[-5:])
