"""Benchmark of the controller on the simulated board: command latency beside the broker's own
floor, throughput, watchdog accuracy, idle cost, and the command-handling micro-benchmark.

Prints a report table with PASS/FAIL lines for the targets and writes it as CSV, text and a PNG
plot of the latency distribution. --quick shortens every measurement; --smoke runs a few seconds
of each with no target checks (the ctest of label "bench").
"""

import argparse
import contextlib
import csv
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.environ.get("RC_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), ".."))

# tests/e2e/harness, imported by main once the build paths are in the environment.
harness = None

# Watchdog window of the command path: the stop comes on the fifth 100 ms tick.
WATCHDOG_MIN_MS = 400
WATCHDOG_MAX_MS = 500
LATENCY_MARGIN_US = 200
THROUGHPUT_TARGET = 5000
IDLE_CPU_PERCENT = 0.5
IDLE_RSS_MIB = 8
HANDLING_TARGET_NS = 5000

# Car 0101 forward (mode 1): val 100 gives duty 68, val 50 gives 71; the stop writes 75 first.
CAR_DRIVE_PIN = 21
CAR_STOP_DUTY = 75
CAR_VALS = ((100, 68), (50, 71))
# Pan-tilt head: up, down, right, left. Each non-zero val is one 3-degree step of one axis and one
# pwmWrite, and the cycle returns both axes to where they were, so no step is ever clamped.
PTZ_CYCLE = ((1, 21, 93), (2, 21, 90), (3, 2, 93), (4, 2, 90))
PTZ_RANGE = 1024


def command(mode, val):
    return json.dumps({"head": {"message_type": 3},
                       "body": {"pwm_ctrl": {"type": 0, "mode": mode, "val": val},
                                "pin_setctrl": {"pin": 0, "val": 0}}},
                      separators=(",", ":")).encode()


def ptz_duty(angle):
    """The head's duty for an angle, in the controller's single-precision arithmetic."""
    import numpy as np
    pulse = np.float32(angle * (1.0 / 135) + 0.5)
    return int(pulse / np.float32(20.0) * np.float32(PTZ_RANGE))


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    k = min(len(s) - 1, max(0, int(round(p / 100.0 * (len(s) - 1)))))
    return s[k]


def median(values):
    return percentile(values, 50)


def _remaining_length(n):
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _mqtt_string(data):
    return struct.pack("!H", len(data)) + data


class RawPublisher:
    """A minimal MQTT 3.1.1 publisher (QoS 0) on a plain socket: a send is one syscall, so the
    publish time taken just before it is the moment the command leaves the operator."""

    def __init__(self, port, user, password):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        body = (_mqtt_string(b"MQTT") + bytes([4, 0xC2]) + struct.pack("!H", 600)
                + _mqtt_string(("bench-%d" % os.getpid()).encode())
                + _mqtt_string(user.encode()) + _mqtt_string(password.encode()))
        self.sock.sendall(b"\x10" + _remaining_length(len(body)) + body)
        ack = self.sock.recv(4)
        if len(ack) != 4 or ack[0] != 0x20 or ack[3] != 0:
            raise RuntimeError("broker refused the publisher: %r" % ack)

    @staticmethod
    def packet(topic, payload):
        rest = _mqtt_string(topic.encode()) + payload
        return b"\x30" + _remaining_length(len(rest)) + rest

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.sendall(b"\xe0\x00")
        self.sock.close()


class TraceTail:
    """Reads the simulated board's trace from where the last read stopped."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def skip_to_end(self):
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def read(self):
        calls = []
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return calls
        end = data.rfind(b"\n") + 1
        self.offset += end
        for line in data[:end].split(b"\n"):
            parts = line.split()
            if len(parts) >= 2:
                calls.append((int(parts[0]), parts[1].decode(), [int(a) for a in parts[2:]]))
        return calls


def pwm_writes(calls, pins):
    return [(t, a[0], a[1]) for t, name, a in calls if name == "pwmWrite" and a[0] in pins]


class FloorSubscriber:
    """The plain libmosquitto subscriber: arrival times of every message on one topic."""

    def __init__(self, build_dir, broker, topic):
        self.out = tempfile.mktemp(prefix="rc-floor.")
        self.proc = subprocess.Popen(
            [os.path.join(build_dir, "bench", "bench_floor_subscriber"), "127.0.0.1",
             str(broker.port), "operator", broker.users["operator"], topic, self.out],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if line.strip() != b"subscribed":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("floor subscriber did not subscribe")

    def stop(self):
        """Arrival times in microseconds, in order."""
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        try:
            with open(self.out) as f:
                return [int(x) for x in f.read().split()]
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.out)


def sleep_until(t_ns):
    delay = (t_ns - time.monotonic_ns()) / 1e9
    if delay > 0:
        time.sleep(delay)


def publish_paced(pub, packets, rate):
    """Sends the packets at `rate` per second on a 1 ms schedule; returns each one's send time (ns)."""
    times = [0] * len(packets)
    start = time.monotonic_ns()
    sent = 0
    while sent < len(packets):
        now = time.monotonic_ns()
        due = min(len(packets), int((now - start) * rate / 1e9) + 1)
        if due > sent:
            pub.send(b"".join(packets[sent:due]))
            for i in range(sent, due):
                times[i] = now
            sent = due
        # Batches of at least 1 ms keep the publisher's own overhead out of the way at high rates.
        sleep_until(max(start + int(sent * 1e9 / rate), now + 1_000_000))
    return times


def wait_writes(tail, pins, expected, quiet_s=1.0, limit_s=20.0):
    """Collects pwmWrites on pins until `expected` have come or none came for quiet_s."""
    writes = []
    last_progress = time.monotonic()
    deadline = last_progress + limit_s
    while len(writes) < expected and time.monotonic() < deadline:
        new = pwm_writes(tail.read(), pins)
        if new:
            writes += new
            last_progress = time.monotonic()
        elif time.monotonic() - last_progress > quiet_s:
            break
        time.sleep(0.02)
    return writes


# ---- measurements ---------------------------------------------------------------------------


def measure_latency(ctx, ctrl, count):
    tail = TraceTail(ctrl.trace_path)
    tail.skip_to_end()
    floor = FloorSubscriber(ctx.build_dir, ctx.broker, ctrl.topic)
    packets = [RawPublisher.packet(ctrl.topic, command(1, CAR_VALS[i % 2][0])) for i in range(count)]
    expected = [CAR_VALS[i % 2][1] for i in range(count)]
    times = []
    period = 20_000_000  # 50 Hz
    t_next = time.monotonic_ns() + period
    for p in packets:
        sleep_until(t_next)
        times.append(time.monotonic_ns())
        ctx.pub.send(p)
        t_next += period
    writes = wait_writes(tail, {CAR_DRIVE_PIN}, count)
    arrivals = floor.stop()
    # The k-th drive write answers the k-th command while no stop comes between them.
    lat = []
    lost = 0
    j = 0
    for i, t_ns in enumerate(times):
        t_us = t_ns / 1000
        while j < len(writes) and (writes[j][0] < t_us or writes[j][2] != expected[i]):
            j += 1
        # Nothing within a second of the publish: lost (the next command's write is not taken).
        if j == len(writes) or writes[j][0] > t_us + 1e6:
            lost += 1
            continue
        lat.append(writes[j][0] - t_us)
        j += 1
    floor_lat = [a - t / 1000 for a, t in zip(arrivals, times)]
    return {"controller": lat, "floor": floor_lat, "lost": lost, "floor_lost": count - len(arrivals)}


def run_rate(ctx, ctrl, rate, seconds):
    """One sustained-rate run on the pan-tilt head: every command must give its own pwmWrite, in order."""
    count = max(4, int(rate * seconds) // 4 * 4)
    tail = TraceTail(ctrl.trace_path)
    tail.skip_to_end()
    floor = FloorSubscriber(ctx.build_dir, ctx.broker, ctrl.topic)
    # Distinct vals (1..255, never 0) make every command's debug lines distinct in the log too.
    packets = [RawPublisher.packet(ctrl.topic, command(PTZ_CYCLE[i % 4][0], i % 255 + 1))
               for i in range(count)]
    duties = {a: ptz_duty(a) for a in (90, 93)}
    expected = [(PTZ_CYCLE[i % 4][1], duties[PTZ_CYCLE[i % 4][2]]) for i in range(count)]
    times = publish_paced(ctx.pub, packets, rate)
    writes = wait_writes(tail, {2, 21}, count)
    arrivals = floor.stop()
    got = [(p, v) for _, p, v in writes]
    in_order = got[:count] == expected
    sent_rate = count / max(1e-9, (times[-1] - times[0]) / 1e9)
    lat = [w[0] - t / 1000 for w, t in zip(writes, times)] if in_order else []
    backlog_ms = (writes[-1][0] - times[-1] / 1000) / 1000 if writes else float("nan")
    return {"rate": rate, "count": count, "sent_rate": sent_rate, "carried": len(got),
            "in_order": in_order and len(got) == count, "floor_delivered": len(arrivals),
            "backlog_ms": backlog_ms, "latency": lat}


def measure_throughput(ctx, ctrl, rates, seconds, p99_seconds):
    at500 = run_rate(ctx, ctrl, 500, p99_seconds)
    runs = []
    for rate in rates:
        time.sleep(0.7)  # the head idles between runs; its stop writes no pwm
        r = run_rate(ctx, ctrl, rate, seconds)
        # Sustained: nothing lost, in order, and the controller ends less than 100 ms behind.
        r["sustained"] = r["in_order"] and r["backlog_ms"] < 100 and r["sent_rate"] >= 0.95 * rate
        runs.append(r)
        if not r["sustained"]:
            break
    best = max([r["rate"] for r in runs if r["sustained"]] + [0])
    return {"at500": at500, "runs": runs, "best": best}


def measure_watchdog(ctx, ctrl, trials):
    tail = TraceTail(ctrl.trace_path)
    tail.skip_to_end()
    val, duty = CAR_VALS[0]
    packet = RawPublisher.packet(ctrl.topic, command(1, val))
    from_write, from_publish, missing = [], [], 0
    for _ in range(trials):
        # A random phase against the watchdog's 100 ms tick.
        time.sleep(random.uniform(0.0, 0.1))
        t_pub = time.monotonic_ns() / 1000
        ctx.pub.send(packet)
        calls = []
        deadline = time.monotonic() + 2.0
        done = None
        while time.monotonic() < deadline and done is None:
            time.sleep(0.05)
            calls += tail.read()
            writes = pwm_writes(calls, {CAR_DRIVE_PIN})
            cmd = next((w for w in writes if w[0] >= t_pub and w[2] == duty), None)
            if cmd:
                stop = next((w for w in writes if w[0] > cmd[0] and w[2] == CAR_STOP_DUTY), None)
                if stop:
                    done = (cmd[0], stop[0])
        if done is None:
            missing += 1
            continue
        from_write.append((done[1] - done[0]) / 1000)
        from_publish.append((done[1] - t_pub) / 1000)
        time.sleep(0.05)
    return {"from_write": from_write, "from_publish": from_publish, "missing": missing}


def stop_periods(ctrl):
    """Intervals (ms) between the idle car 0101's repeated stops, whose first write is pwmWrite(21, 75)."""
    tail = TraceTail(ctrl.trace_path)
    stops = [t for t, _, v in pwm_writes(tail.read(), {CAR_DRIVE_PIN}) if v == CAR_STOP_DUTY]
    # The bring-up also writes the neutral duty, 20 s before the first stop: not a period.
    return [(b - a) / 1000 for a, b in zip(stops, stops[1:]) if b - a < 1_000_000]


def cpu_ns(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with contextlib.suppress(FileNotFoundError):
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
    return total


class IdleProbe:
    """Samples one idle controller at the start and end of a window in a background thread."""

    def __init__(self, ctrl, seconds):
        self.ctrl, self.seconds, self.result = ctrl, seconds, None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _log_size(self):
        try:
            return os.path.getsize(self.ctrl.log_path)
        except FileNotFoundError:
            return 0

    def _run(self):
        # Steady state: the window opens once the first report is logged (18 s after the threads start).
        harness.wait_for(lambda: '"head":{"message_type":1}' in self.ctrl.log(), 60, interval=0.2,
                         what="first report of %s" % self.ctrl.id)
        pid = self.ctrl.proc.pid
        t0, c0, l0 = time.monotonic(), cpu_ns(pid), self._log_size()
        time.sleep(self.seconds)
        t1, c1, l1 = time.monotonic(), cpu_ns(pid), self._log_size()
        with open("/proc/%d/smaps_rollup" % pid) as f:
            rollup = {l.split(":")[0]: int(l.split()[1]) for l in f if l.endswith("kB\n")}
        self.result = {
            "model": self.ctrl.model, "seconds": t1 - t0,
            "anon_mib": rollup.get("Anonymous", 0) / 1024, "pss_mib": rollup.get("Pss", 0) / 1024,
            "cpu_percent": (c1 - c0) / 1e9 / (t1 - t0) * 100,
            "rss_peak_mib": harness.status_kb(pid, "VmHWM") / 1024,
            "threads": harness.count_entries(pid, "task"),
            "fds": harness.count_entries(pid, "fd"),
            "log_bytes_per_hour": (l1 - l0) / (t1 - t0) * 3600,
        }

    def wait(self):
        self.thread.join()
        if self.result is None:
            raise RuntimeError("idle probe of %s got no figures" % self.ctrl.model)
        return self.result


def run_micro(ctx, smoke, quick):
    exe = os.path.join(ctx.build_dir, "bench", "bench_commands")
    out = os.path.join(ctx.out_dir, "bench_commands.json")
    args = [exe, "--benchmark_out=" + out, "--benchmark_out_format=json"]
    if smoke:
        args.append("--one-iteration")
    else:
        args += ["--benchmark_repetitions=%d" % (3 if quick else 5),
                 "--benchmark_min_time=%s" % ("0.1" if quick else "0.5")]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        data = json.load(f)
    results = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"]).split("/")[0]
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if smoke or b.get("run_type") == "aggregate":
            results[name] = b["real_time"]
    return results


# ---- report ---------------------------------------------------------------------------------


class Report:
    def __init__(self, check):
        self.rows = []
        self.checks = []
        self.check_targets = check

    def row(self, section, metric, value, unit, note=""):
        self.rows.append((section, metric, value, unit, note))

    def target(self, name, ok, detail):
        if self.check_targets:
            self.checks.append(("PASS" if ok else "FAIL", name, detail))

    def text(self):
        lines = ["%-14s %-44s %14s %-10s %s" % ("section", "metric", "value", "unit", "note")]
        for s, m, v, u, n in self.rows:
            shown = ("%.1f" % v) if isinstance(v, float) else str(v)
            lines.append("%-14s %-44s %14s %-10s %s" % (s, m, shown, u, n))
        lines.append("")
        lines += ["%s %s: %s" % c for c in self.checks]
        return "\n".join(lines)

    def write(self, out_dir):
        with open(os.path.join(out_dir, "bench_report.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["section", "metric", "value", "unit", "note"])
            w.writerows(self.rows)
            for c in self.checks:
                w.writerow(["target", c[1], c[0], "", c[2]])
        with open(os.path.join(out_dir, "bench_report.txt"), "w") as f:
            f.write(self.text() + "\n")


def plot(out_dir, latency, at500):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(12, 4.5))
    series = [("broker floor (plain subscriber)", latency["floor"]),
              ("controller, publish to first pwmWrite", latency["controller"])]
    top = max([percentile(v, 99.5) for _, v in series if v] + [1])
    for label, values in series:
        if values:
            ax1.hist([min(v, top) for v in values], bins=80, alpha=0.6, label=label)
    ax1.set_xlabel("latency (µs), 50 Hz, %d commands; beyond p99.5 in the last bin" % len(latency["controller"]))
    ax1.set_ylabel("commands")
    ax1.set_title("Command latency distribution")
    ax1.legend()
    for label, values in series + [("controller at 500 commands/s", at500)]:
        if values:
            s = sorted(values)
            ax2.plot(s, [(i + 1) / len(s) for i in range(len(s))], label=label)
    ax2.set_xscale("log")
    ax2.set_xlabel("latency (µs)")
    ax2.set_ylabel("fraction of commands at or below")
    ax2.set_title("Cumulative distribution")
    ax2.grid(True, which="both", alpha=0.3)
    ax2.legend()
    fig.tight_layout()
    path = os.path.join(out_dir, "latency.png")
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def describe_machine():
    model = "unknown"
    with contextlib.suppress(OSError):
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    return "nproc %d, %s, kernel %s" % (os.cpu_count(), model, os.uname().release)


class Context:
    pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="shorter runs (about 3 minutes)")
    ap.add_argument("--smoke", action="store_true", help="a few seconds of each, no target checks")
    ap.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build-bench"))
    ap.add_argument("--out-dir", help="where the report goes (default BUILD_DIR/bench-report)")
    args = ap.parse_args()

    build_dir = os.path.abspath(args.build_dir)
    os.environ.setdefault("RC_BUILD_DIR", build_dir)
    os.environ.setdefault("RC_CONTROLLER", os.path.join(build_dir, "rc-controller"))
    os.environ.setdefault("RC_SOURCE_DIR", SOURCE_DIR)
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
    global harness
    import harness

    if args.smoke:
        n_lat, rates, rate_s, p99_s, trials, idle_s = 100, [1000, 5000], 0.5, 0.5, 5, 5
    elif args.quick:
        n_lat, rates, rate_s, p99_s, trials, idle_s = 2000, [1000, 2000, 5000, 10000, 20000], 2, 4, 50, 60
    else:
        n_lat, rates, rate_s, p99_s, trials, idle_s = 3000, [1000, 2000, 5000, 10000, 20000, 40000], 3, 6, 200, 60

    ctx = Context()
    ctx.build_dir = build_dir
    ctx.out_dir = os.path.abspath(args.out_dir or os.path.join(build_dir, "bench-smoke" if args.smoke else "bench-report"))
    os.makedirs(ctx.out_dir, exist_ok=True)
    report = Report(check=not args.smoke)
    started = time.monotonic()

    with contextlib.ExitStack() as stack:
        broker = harness.Broker()
        # No per-client queue limit: a drop then can only be the controller's.
        with open(broker.conf, "a") as f:
            f.write("max_queued_messages 0\n")
        ctx.broker = stack.enter_context(broker)
        # The board's trace exists only on the simulated board: on tmpfs, its writes cost what a
        # memory store costs and never wait for the disk's journal as the log's writes may.
        trace_dir = tempfile.mkdtemp(prefix="rc-bench-trace.", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        stack.callback(shutil.rmtree, trace_dir, True)

        def controller(model):
            trace = os.path.join(trace_dir, "%s-%d.trace" % (model, len(os.listdir(trace_dir))))
            open(trace, "w").close()
            c = harness.Controller(model, broker, extra_env={"SIM_GPIO_TRACE": trace})
            c.trace_path = trace
            return stack.enter_context(c)

        lat_ctrl = controller("0101")
        thr_ctrl = controller("0401")
        idle = [controller(m) for m in ("0102", "0101")]
        everyone = [lat_ctrl, thr_ctrl] + idle
        print("controllers started; waiting for bring-up (about 26 s)", flush=True)
        for c in everyone:
            c.wait_connected(broker)
        # The controller drops commands of its first 4 s; connection comes 5 s after that clock starts.
        time.sleep(1.0)
        probes = [IdleProbe(c, idle_s) for c in idle]
        ctx.pub = RawPublisher(broker.port, "operator", broker.users["operator"])
        stack.callback(ctx.pub.close)

        print("latency: %d commands at 50 Hz" % n_lat, flush=True)
        latency = measure_latency(ctx, lat_ctrl, n_lat)
        print("throughput: rates %s" % rates, flush=True)
        throughput = measure_throughput(ctx, thr_ctrl, rates, rate_s, p99_s)
        print("watchdog: %d trials" % trials, flush=True)
        watchdog = measure_watchdog(ctx, lat_ctrl, trials)
        idle_results = [p.wait() for p in probes]
        periods = stop_periods(idle[1])
        for c in everyone:
            if not c.alive():
                raise SystemExit("controller %s died: %s" % (c.model, c.stderr()[-500:]))
    print("micro-benchmarks", flush=True)
    micro = run_micro(ctx, args.smoke, args.quick)

    # ---- table and targets ----
    lc, lf = latency["controller"], latency["floor"]
    for name, values in (("controller", lc), ("broker floor", lf)):
        for p in (50, 99):
            report.row("latency", "%s p%d" % (name, p), percentile(values, p), "us")
        report.row("latency", "%s max" % name, max(values) if values else float("nan"), "us")
    report.row("latency", "commands (lost by controller / floor)", len(lc), "",
               "%d / %d" % (latency["lost"], latency["floor_lost"]))
    limit = percentile(lf, 99) + LATENCY_MARGIN_US
    report.target("latency p99 <= floor p99 + 200 us", latency["lost"] == 0 and percentile(lc, 99) <= limit,
                  "p99 %.0f us, limit %.0f us, lost %d" % (percentile(lc, 99), limit, latency["lost"]))

    a5 = throughput["at500"]
    report.row("throughput", "p99 latency at 500 commands/s", percentile(a5["latency"], 99), "us",
               "%d commands, in order: %s" % (a5["count"], a5["in_order"]))
    for r in throughput["runs"]:
        report.row("throughput", "rate %d/s: carried of sent" % r["rate"], r["carried"], "",
                   "of %d, sent at %.0f/s, in order %s, broker delivered %d, backlog %.0f ms" % (
                       r["count"], r["sent_rate"], r["in_order"], r["floor_delivered"], r["backlog_ms"]))
    report.row("throughput", "highest sustained rate", throughput["best"], "cmd/s", "nothing lost, in order")
    report.target("throughput >= 5000 commands/s, nothing lost", throughput["best"] >= THROUGHPUT_TARGET,
                  "highest sustained %d/s" % throughput["best"])

    wf = watchdog["from_write"]
    for label, values in (("after the command's write", wf), ("after the publish", watchdog["from_publish"])):
        report.row("watchdog", "stop %s min" % label, min(values) if values else float("nan"), "ms")
        report.row("watchdog", "stop %s median" % label, median(values), "ms")
        report.row("watchdog", "stop %s max" % label, max(values) if values else float("nan"), "ms")
    report.row("watchdog", "trials (missing)", len(wf), "", "%d missing" % watchdog["missing"])
    report.row("watchdog", "idle stop period median", round(median(periods), 3), "ms",
               "%d periods of the idle car 0101" % len(periods))
    report.row("watchdog", "idle stop period max", round(max(periods, default=float("nan")), 3), "ms")
    report.target("watchdog: every trial within 400-500 ms",
                  watchdog["missing"] == 0 and all(WATCHDOG_MIN_MS <= v <= WATCHDOG_MAX_MS for v in wf),
                  "%d trials, %.1f-%.1f ms (spread %.1f ms)" % (
                      len(wf), min(wf, default=0), max(wf, default=0), max(wf, default=0) - min(wf, default=0)))

    for r in idle_results:
        sec = "idle %s" % r["model"]
        report.row(sec, "CPU (%% of one core over %.0f s)" % r["seconds"], round(r["cpu_percent"], 3), "%")
        report.row(sec, "peak RSS", round(r["rss_peak_mib"], 2), "MiB",
                   "now: anonymous %.2f MiB, PSS %.2f MiB; the rest is shared-library pages" % (
                       r["anon_mib"], r["pss_mib"]))
        report.row(sec, "threads", r["threads"], "")
        report.row(sec, "open file descriptors", r["fds"], "")
        report.row(sec, "log growth", round(r["log_bytes_per_hour"]), "bytes/h")
        report.target("idle %s CPU <= 0.5 %%" % r["model"], r["cpu_percent"] <= IDLE_CPU_PERCENT,
                      "%.3f %%" % r["cpu_percent"])
        report.target("idle %s peak RSS <= 8 MiB" % r["model"], r["rss_peak_mib"] <= IDLE_RSS_MIB,
                      "%.2f MiB" % r["rss_peak_mib"])

    for name, ns in micro.items():
        report.row("handling", name, round(ns, 1), "ns", "median of repetitions" if not args.smoke else "1 iteration")
    on_msg = micro.get("BM_on_message", float("inf"))
    report.target("on_message parse and dispatch <= 5 us", on_msg <= HANDLING_TARGET_NS, "%.0f ns" % on_msg)

    report.row("run", "machine", describe_machine(), "")
    report.row("run", "duration", round(time.monotonic() - started, 1), "s")
    report.write(ctx.out_dir)
    png = plot(ctx.out_dir, latency, a5["latency"])
    with open(os.path.join(ctx.out_dir, "latency_samples.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["series", "index", "latency_us"])
        for name, values in (("controller_50hz", lc), ("floor_50hz", lf), ("controller_500_per_s", a5["latency"])):
            w.writerows((name, i, round(v, 1)) for i, v in enumerate(values))
    print(report.text())
    print("\nreport: %s/bench_report.csv, bench_report.txt; plot: %s" % (ctx.out_dir, png))
    if args.smoke:
        # Every measurement must have produced figures.
        ok = lc and lf and wf and a5["latency"] and all(r["threads"] > 0 for r in idle_results) and micro
        return 0 if ok else 1
    return 0 if all(c[0] == "PASS" for c in report.checks) else 1


if __name__ == "__main__":
    sys.exit(main())
