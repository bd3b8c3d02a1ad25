"""The broker link under faults: the broker killed and restarted five times under a 50 Hz command
stream, and a flood of 100,000 malformed payloads followed by one valid command."""

import json
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults_common as fc  # noqa: E402
import harness as h  # noqa: E402

KILLS = 5
STREAM_PERIOD = 0.02  # 50 Hz
FLOOD = 100_000
HUGE = b'{"head":{"message_type":"' + b"A" * 256 * 1024 + b'"},"body":{}}'
# Each malformed kind ends in exactly one of these log lines, so the lines count what arrived.
OUTCOMES = ("[ERROR] Error before: [", "没有接收到控制信息，代码编号：", "; command dropped")
MALFORMED = [
    b"not json at all",
    b'{"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"va',  # truncated
    b"[" * 5000,  # deeper than the parser takes
    b'{"head":{"message_type":3},"body":' + b'{"a":' * 500 + b"1" + b"}" * 500 + b"}",
    b'{"head":{"message_type":"3"},"body":{"pwm_ctrl":{},"pin_setctrl":{}}}',
    b'{"head":{"message_type":3},"body":[1,2]}',
    b'{"head":{"message_type":3},"body":{"pwm_ctrl":"fast","pin_setctrl":{}}}',
    b'{"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1},"pin_setctrl":{}}}',
    b'{"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":[0,1]}}',
    b'{"head":{}}',
    b'{"head":{"message_type":3},"body":{"pwm_ctrl":{}}}',
    b"\x00\x01\x02\x03",
    b"\xff\xfe\x80{\"head\":\x9c",
]


class Stream:
    """Forward commands at 50 Hz through whichever operator is current (none while the broker is down)."""

    def __init__(self, topic):
        self.topic = topic
        self.op = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        payload = json.dumps(fc.forward_command())
        due = time.monotonic()
        while not self.done.is_set():
            op = self.op
            if op is not None:
                op.client.publish(self.topic, payload, qos=0)
            due += STREAM_PERIOD
            time.sleep(max(0.0, due - time.monotonic()))

    def close(self):
        self.done.set()
        self.thread.join()


def drop_operator(op):
    """Ends an operator whose broker may be gone; paho must not keep retrying in the background."""
    op.client.disconnect()
    op.client.loop_stop()


def resources(pid):
    """(threads, descriptors): the least of a few looks, so a passing helper process' pipe or a
    file open for one report does not count as growth."""
    looks = []
    for _ in range(5):
        looks.append((h.count_entries(pid, "task"), h.count_entries(pid, "fd")))
        time.sleep(0.1)
    return min(t for t, _ in looks), min(f for _, f in looks)


def acts_since(c, since):
    return [w[0] for w in h.outputs(c.trace(), since=since) if w[1:] == fc.FORWARD]


def broker_kills():
    broker = h.Broker().start()
    try:
        with h.Controller("0101", broker) as c:
            c.wait_connected(broker)
            stream = Stream(c.topic)
            try:
                cycles, looks = [], []
                op = h.Operator(broker)
                stream.op = op
                for connection in range(KILLS + 1):
                    since = time.monotonic()
                    acted = h.wait_for(lambda: acts_since(c, since), 10,
                                       what="a streamed command acting on connection %d" % connection)[0]
                    time.sleep(1.0)
                    looks.append(resources(c.proc.pid))
                    if connection == KILLS:
                        break
                    os.kill(broker.proc.pid, signal.SIGKILL)
                    broker.proc.wait()
                    killed = time.monotonic()
                    stream.op = None
                    drop_operator(op)
                    time.sleep(1.5)
                    restarted = time.monotonic()
                    broker.start()
                    c.wait_connected(broker, count=connection + 2, timeout=40)
                    op = h.Operator(broker)
                    stream.op = op
                    cycles.append({"acted_before": acted, "killed": killed, "restarted": restarted})
                stream.op = None
                drop_operator(op)
            finally:
                stream.close()
            time.sleep(1.0)
            alive = c.alive()
            c.stop()
            return {"cycles": cycles, "looks": looks, "trace": c.trace(), "alive": alive,
                    "exit": c.proc.returncode, "log": c.log_messages(), "stderr": c.stderr()}
    finally:
        broker.close()


def flood_payloads():
    for i in range(FLOOD):
        yield HUGE if i % 500 == 499 else MALFORMED[i % len(MALFORMED)]


def flood():
    broker = h.Broker()
    # QoS 0 messages beyond the per-client queue (1000 by default) are dropped by the broker;
    # without a limit the flood reaches the controller whole, paced by its reading.
    with open(broker.conf, "a") as f:
        f.write("max_queued_messages 0\n")
    h.start_or_close(broker)
    try:
        with h.Controller("0101", broker) as c, h.Operator(broker) as op:
            c.wait_connected(broker)
            time.sleep(1.0)
            pid = c.proc.pid
            rss_before = h.status_kb(pid, "VmRSS")
            started = time.monotonic()
            for i, payload in enumerate(flood_payloads()):
                info = op.client.publish(c.topic, payload, qos=0)
                if i % 1000 == 999:
                    info.wait_for_publish(30)  # keeps paho's own queue short
            sent = time.monotonic() - started
            # Delivered in order on one connection: once the valid command acts, the flood is read.
            acted, stop = fc.drive_once(c, op, timeout=180)
            rss_after = h.status_kb(pid, "VmRSS")
            peak = h.status_kb(pid, "VmHWM")
            alive = c.alive()
            c.stop()
            log = c.log()
            return {"acted": acted, "stop": stop, "rss_before": rss_before, "rss_after": rss_after,
                    "peak": peak, "alive": alive, "exit": c.proc.returncode, "sent_seconds": sent,
                    "outcomes": sum(log.count(o) for o in OUTCOMES), "stderr": c.stderr(),
                    "log": c.log_messages()[-5:]}
    finally:
        broker.close()


class BrokerFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kills, cls.flood = h.run_parallel(broker_kills, flood)

    def test_broker_killed_five_times_under_a_command_stream(self):
        r = self.kills
        self.assertEqual(len(r["cycles"]), KILLS)
        acts = [w[0] for w in h.outputs(r["trace"]) if w[1:] == fc.FORWARD]
        for n, cycle in enumerate(r["cycles"]):
            with self.subTest(kill=n + 1):
                # The last command that acted on the lost connection (some may still have been in flight).
                last = max(t for t in acts if t < cycle["restarted"])
                self.assertLess(cycle["killed"] - last, 0.3, "stream had stopped acting before the kill")
                stop = fc.stop_after(r["trace"], last)
                self.assertIsNotNone(stop, "no stop after the broker was lost")
                self.assertGreaterEqual(stop - last, fc.STOP_MIN)
                self.assertLessEqual(stop - last, fc.STOP_MAX, "stop %.3f s after the last command" % (stop - last))
                # Nothing moves the machine while the broker is down.
                self.assertFalse([t for t in acts if stop < t < cycle["restarted"]])
        self.assertGreaterEqual(r["log"].count("DEBUG Connected to broker"), KILLS + 1)
        self.assertTrue(r["alive"])
        fc.check_signal_stop(self, r["exit"], r["log"], r["stderr"])
        # looks[0] is the first connection, looks[1] after the first reconnect, looks[-1] after the last.
        (threads_first, fds_first), (threads_last, fds_last) = r["looks"][1], r["looks"][-1]
        self.assertLessEqual(threads_last, threads_first, r["looks"])
        self.assertLessEqual(fds_last, fds_first, r["looks"])

    def test_malformed_flood_then_a_valid_command(self):
        r = self.flood
        self.assertEqual(r["outcomes"], FLOOD, "malformed payloads handled (sent in %.1f s)" % r["sent_seconds"])
        self.assertGreaterEqual(r["stop"] - r["acted"], fc.STOP_MIN)
        self.assertLessEqual(r["stop"] - r["acted"], fc.STOP_MAX)
        self.assertTrue(r["alive"])
        fc.check_signal_stop(self, r["exit"], r["log"], r["stderr"])
        # Each payload is freed after handling: no growth that scales with 100,000 messages
        # (a 100-byte leak each would be 10 MB), room for the allocator keeping a 256 kB block.
        # AddressSanitizer keeps freed memory in quarantine, so RSS says nothing there; it finds
        # leaks itself.
        if os.environ.get("RC_SANITIZE") != "address":
            growth = r["rss_after"] - r["rss_before"]
            self.assertLess(growth, 8 * 1024,
                            "RSS %d -> %d kB (peak %d)" % (r["rss_before"], r["rss_after"], r["peak"]))


if __name__ == "__main__":
    h.main()
