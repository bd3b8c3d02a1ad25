#!/usr/bin/env python3
"""Soak run: commands at 50 Hz with telemetry for a long time, watching the controller's resources.

Usage: tests/soak/soak.py [--minutes 30] [--model 0101]
Prints RSS, descriptors, threads and zombie children once a minute, and PASS when RSS grew by at
most 1 MiB after the first minute, nothing crashed and no zombie appeared; FAIL otherwise.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

RSS_GROWTH_LIMIT_KIB = 1024


def zombie_children(pid):
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            count += 1
    return count


def sample(pid):
    return {
        "rss_kib": harness.status_kb(pid, "VmRSS"),
        "fds": harness.count_entries(pid, "fd"),
        "threads": harness.count_entries(pid, "task"),
        "zombies": zombie_children(pid),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--model", default="0101")
    args = parser.parse_args()

    with harness.Broker() as broker, harness.Controller(args.model, broker=broker) as controller:
        controller.wait_connected(broker)
        with harness.Operator(broker) as operator:
            operator.subscribe("dev2app/" + controller.id)
            pid = controller.proc.pid
            print("soak: model %s, pid %d, %.0f minutes" % (args.model, pid, args.minutes), flush=True)
            print("minute  rss_kib  fds  threads  zombies  reports  commands", flush=True)
            started = time.monotonic()
            next_minute = started + 60
            samples = []
            sent = 0
            period = 1 / 50
            next_send = time.monotonic()
            while time.monotonic() - started < args.minutes * 60:
                if not controller.alive():
                    print("soak: FAIL: the controller ended with status %s" % controller.proc.returncode)
                    return 1
                # Two seconds of driving, then one idle second so the watchdog's stops run too.
                phase = (time.monotonic() - started) % 3
                if phase < 2:
                    operator.publish(controller.topic, harness.pwm_command(1 + sent % 4, sent % 201))
                    sent += 1
                next_send += period
                time.sleep(max(0.0, next_send - time.monotonic()))
                if time.monotonic() >= next_minute:
                    s = sample(pid)
                    samples.append(s)
                    print("%6d  %7d  %3d  %7d  %7d  %7d  %8d" % (
                        len(samples), s["rss_kib"], s["fds"], s["threads"], s["zombies"],
                        len(operator.received()), sent), flush=True)
                    next_minute += 60
            if len(samples) < 2:
                print("soak: too short to judge (need at least two minutes)")
                return 2
            growth = samples[-1]["rss_kib"] - samples[0]["rss_kib"]
            problems = []
            if growth > RSS_GROWTH_LIMIT_KIB:
                problems.append("RSS grew by %d KiB after the first minute" % growth)
            if any(s["zombies"] for s in samples):
                problems.append("zombie children seen")
            if samples[-1]["fds"] > samples[0]["fds"] or samples[-1]["threads"] > samples[0]["threads"]:
                problems.append("descriptors or threads grew")
            if not operator.received():
                problems.append("no telemetry report arrived")
            print("soak: RSS growth after the first minute: %d KiB (limit %d)" % (growth, RSS_GROWTH_LIMIT_KIB))
            print("soak: %s" % ("FAIL: " + "; ".join(problems) if problems else "PASS"))
            return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
