"""Shared pieces of the end-to-end tests: a real mosquitto broker, the configuration service,
the controller binary in a temporary CONTROLLER_ROOT, an operator MQTT client and trace readers.

Everything started here is stopped by PID by the object that started it, also when a test fails
(use them as context managers or register their close() with addCleanup). RC_KEEP_ROOTS=1 keeps
the controllers' temporary roots (log, trace, stand-in log) for a look after the run.
"""

import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import paho.mqtt.client as mqtt

SOURCE_DIR = os.environ.get("RC_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("RC_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
CONTROLLER = os.path.abspath(os.environ.get("RC_CONTROLLER", os.path.join(BUILD_DIR, "rc-controller")))
STANDINS = os.path.join(SOURCE_DIR, "scripts", "standins")
CONFIG_SERVICE = os.path.join(SOURCE_DIR, "tools", "config_service.py")
MOSQUITTO = "/usr/sbin/mosquitto"
PYTHON = "/usr/bin/python3"
APP_DIR = "home/orangepi/car/master"

# Bring-up pause (20 s) plus the MQTT thread's 5 s wait, with room for a loaded machine.
CONNECT_TIMEOUT = 60


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def count_entries(pid, what):
    """Entries of /proc/PID/task or /proc/PID/fd."""
    return len(os.listdir("/proc/%d/%s" % (pid, what)))


def status_kb(pid, key):
    """A kB figure of /proc/PID/status, e.g. VmRSS or VmHWM."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("%s missing from /proc/%d/status" % (key, pid))


def wait_for(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def stop_process(proc, timeout=10):
    """Stops one process we started: SIGTERM, then SIGKILL; always reaps it."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_or_close(thing):
    """thing.start(); if that fails, thing.close() before the error goes on."""
    try:
        return thing.start()
    except BaseException:
        thing.close()
        raise


def run_parallel(*jobs):
    """Runs callables in threads (each controller costs ~21 s of bring-up) and returns their
    results in order; the first exception raised by any job is raised again here."""
    results = [None] * len(jobs)
    errors = []

    def run(i, job):
        try:
            results[i] = job()
        except BaseException as e:  # re-raised below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i, j)) for i, j in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


class Broker:
    """A mosquitto broker on a free loopback port; anonymous clients refused."""

    def __init__(self, users=None):
        self.users = users or {"operator": "op-secret", "device": "dev-secret"}
        self.dir = tempfile.mkdtemp(prefix="rc-broker.")
        self.port = free_port()
        self.proc = None
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        passwd = os.path.join(self.dir, "passwd")
        first = True
        for user, password in self.users.items():
            args = ["mosquitto_passwd", "-b"] + (["-c"] if first else []) + [passwd, user, password]
            subprocess.run(args, check=True, capture_output=True)
            first = False
        # Also for callers that only stop(): nothing of ours outlives the test process.
        atexit.register(self.close)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\n" % self.port)
            f.write("allow_anonymous false\npassword_file %s\n" % passwd)
            f.write("persistence false\nlog_dest file %s\nlog_type all\n" % self.log_path)
            if os.geteuid() == 0:
                f.write("user root\n")

    def start(self):
        with open(os.path.join(self.dir, "stderr"), "ab") as err:
            self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=subprocess.DEVNULL,
                                         stderr=err)
        wait_for(self._accepting, 10, what="broker on port %d" % self.port)
        return self

    def _accepting(self):
        if self.proc.poll() is not None:
            raise AssertionError("mosquitto exited with %s" % self.proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        return read_text(self.log_path)

    def subscriptions(self, topic):
        """How many times some client subscribed to this topic (one per accepted connection)."""
        return len(re.findall(r" 0 %s$" % re.escape(topic), self.log(), re.M))

    def __enter__(self):
        return start_or_close(self)

    def __exit__(self, *exc):
        self.close()


class ConfigService:
    """tools/config_service.py on a free loopback port, recording every request."""

    def __init__(self, answer=None, mode="answer", status=200, huge_bytes=None):
        self.dir = tempfile.mkdtemp(prefix="rc-config.")
        atexit.register(self.close)
        self.answer_file = os.path.join(self.dir, "answer.json")
        self.record_file = os.path.join(self.dir, "requests.jsonl")
        self.set_answer(answer if answer is not None else {"errCode": 0, "errMsg": "ok", "data": {}})
        port_file = os.path.join(self.dir, "port")
        args = [PYTHON, CONFIG_SERVICE, "--answer-file", self.answer_file, "--mode", mode,
                "--status", str(status), "--record", self.record_file, "--port-file", port_file]
        if huge_bytes:
            args += ["--huge-bytes", str(huge_bytes)]
        with open(os.path.join(self.dir, "stderr"), "ab") as err:
            self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
        try:
            text = wait_for(lambda: read_text(port_file), 10, what="configuration service port")
        except BaseException:
            self.close()
            raise
        self.port = int(text)
        self.host = "127.0.0.1:%d" % self.port

    def set_answer(self, answer):
        with open(self.answer_file, "w") as f:
            f.write(answer if isinstance(answer, str) else json.dumps(answer))

    def requests(self):
        try:
            with open(self.record_file, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        stop_process(self.proc)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def device_id(model):
    """A fresh device ID whose characters 2 to 5 are the model code."""
    return "RC%s-%s" % (model, uuid.uuid4().hex[:6])


class Controller:
    """build/rc-controller in its own CONTROLLER_ROOT with recording stand-ins first in PATH."""

    def __init__(self, model, broker=None, config_host=None, user="device", password=None,
                 version="2.4.1", extra_env=None):
        self.model = model
        self.id = device_id(model)
        self.root = tempfile.mkdtemp(prefix="rc-e2e.")
        atexit.register(self.close)
        self.app = os.path.join(self.root, APP_DIR)
        os.makedirs(self.app)
        self.trace_path = os.path.join(self.root, "gpio.trace")
        self.standin_log = os.path.join(self.root, "standins.log")
        self.log_path = os.path.join(self.app, "log", "log.log")
        if password is None and broker is not None:
            password = broker.users.get(user, "")
        conf = ["broker_host = 127.0.0.1",
                "broker_port = %d" % (broker.port if broker else free_port()),
                "broker_user = %s" % (user or ""),
                "broker_password = %s" % (password or ""),
                # An unused port: nothing answers unless a test starts a service.
                "config_host = %s" % (config_host or "127.0.0.1:%d" % free_port()),
                "camera_page_url = http://127.0.0.1:9/camera"]
        settings = os.path.join(self.app, "controller.conf")
        with open(settings, "w") as f:
            f.write("\n".join(conf) + "\n")
        os.chmod(settings, 0o600)
        with open(os.path.join(self.app, "Deviceld.txt"), "w") as f:
            f.write(self.id + "\n")
        if version is not None:
            with open(os.path.join(self.app, "version.conf"), "w") as f:
                f.write(version + "\n")
        thermal = os.path.join(self.root, "sys/class/thermal/thermal_zone0")
        os.makedirs(thermal)
        with open(os.path.join(thermal, "temp"), "w") as f:
            f.write("45230\n")
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update({
            "CONTROLLER_ROOT": self.root,
            "PATH": STANDINS + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "RC_STANDIN_LOG": self.standin_log,
            "SIM_GPIO_TRACE": self.trace_path,
        })
        env.pop("DISPLAY", None)
        env.update(extra_env or {})
        self.env = env
        self.proc = None
        self.started = None

    @property
    def topic(self):
        return "app2dev/" + self.id

    def start(self):
        self.started = time.monotonic()
        self.stdout = open(os.path.join(self.root, "stdout"), "wb")
        self.stderr_file = open(os.path.join(self.root, "stderr"), "wb")
        self.proc = subprocess.Popen([CONTROLLER], cwd=self.root, env=self.env, stdout=self.stdout,
                                     stderr=self.stderr_file, stdin=subprocess.DEVNULL)
        return self

    def stop(self):
        stop_process(self.proc)
        for f in (getattr(self, "stdout", None), getattr(self, "stderr_file", None)):
            if f:
                f.close()

    def close(self):
        self.stop()
        if not os.environ.get("RC_KEEP_ROOTS"):
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return start_or_close(self)

    def __exit__(self, *exc):
        self.close()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        return read_text(self.log_path)

    def log_messages(self):
        """Log lines as "LEVEL message" (the date and time cut off)."""
        out = []
        for line in self.log().splitlines():
            m = re.match(r"\S+ \S+ \[(\w+)\] (.*)$", line)
            if m:
                out.append("%s %s" % (m.group(1), m.group(2)))
        return out

    def stderr(self):
        return read_text(os.path.join(self.root, "stderr"))

    def stdout_text(self):
        return read_text(os.path.join(self.root, "stdout"))

    def standins(self):
        return read_text(self.standin_log).splitlines()

    def wait_log(self, text, timeout=CONNECT_TIMEOUT, count=1):
        return wait_for(lambda: self.log().count(text) >= count, timeout,
                        what="%r in the log of %s" % (text, self.id))

    def wait_connected(self, broker, count=1, timeout=CONNECT_TIMEOUT):
        """Waits until the broker has seen this controller's subscription `count` times."""
        wait_for(lambda: broker.subscriptions(self.topic) >= count, timeout,
                 what="subscription %d to %s" % (count, self.topic))

    def trace(self):
        """The simulated board's calls as (seconds on the monotonic clock, name, [args])."""
        calls = []
        for line in read_text(self.trace_path).splitlines():
            parts = line.split()
            if len(parts) >= 2:
                calls.append((int(parts[0]) / 1e6, parts[1], [int(a) for a in parts[2:]]))
        return calls


class Operator:
    """The remote operator: an MQTT 5 client that publishes commands and records reports."""

    def __init__(self, broker, user="operator"):
        self.messages = []
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id="op-" + uuid.uuid4().hex[:8], protocol=mqtt.MQTTv5)
        self.client.username_pw_set(user, broker.users[user])
        self.client.on_message = self._on_message
        self.subscribed = threading.Event()
        self.client.on_subscribe = lambda *a, **k: self.subscribed.set()
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((time.monotonic(), msg.topic, bytes(msg.payload)))

    def subscribe(self, *topics):
        for topic in topics:
            self.subscribed.clear()
            self.client.subscribe(topic, qos=0)
            if not self.subscribed.wait(5):
                raise AssertionError("subscription to %s not acknowledged" % topic)

    def received(self, topic=None):
        with self.lock:
            return [m for m in self.messages if topic is None or m[1] == topic]

    def publish(self, topic, payload, retain=False):
        """Sends one message; returns the monotonic time just before it left."""
        if not isinstance(payload, (bytes, str)):
            payload = json.dumps(payload)
        # Taken before sending: the controller may act before this thread runs again.
        sent = time.monotonic()
        info = self.client.publish(topic, payload, qos=1 if retain else 0, retain=retain)
        info.wait_for_publish(5)
        return sent

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def pwm_command(mode, val, type_=1):
    return {"head": {"message_type": 3},
            "body": {"pwm_ctrl": {"type": type_, "mode": mode, "val": val}, "pin_setctrl": {}}}


def pin_command(pin, val):
    return {"head": {"message_type": 4},
            "body": {"pwm_ctrl": {}, "pin_setctrl": {"pin": pin, "val": val}}}


def plain_command(message_type):
    return {"head": {"message_type": message_type}, "body": {"pwm_ctrl": {}, "pin_setctrl": {}}}


def outputs(trace, since=None, until=None, ignore_pins=(0, 1)):
    """Output writes (digitalWrite, pwmWrite, softPwmWrite) as (t, name, pin, value)."""
    out = []
    for t, name, args in trace:
        if name not in ("digitalWrite", "pwmWrite", "softPwmWrite") or len(args) < 2:
            continue
        if args[0] in ignore_pins:
            continue
        if (since is not None and t < since) or (until is not None and t > until):
            continue
        out.append((t, name, args[0], args[1]))
    return out


def find_run(writes, expected):
    """Index where `expected` [(name, pin, value)] appears as a contiguous run in writes, or -1."""
    plain = [(n, p, v) for _, n, p, v in writes]
    for i in range(len(plain) - len(expected) + 1):
        if plain[i:i + len(expected)] == expected:
            return i
    return -1


def main():
    """Runs the calling test file with unittest, verbose."""
    import unittest
    unittest.main(module="__main__", verbosity=2, argv=[sys.argv[0]] + sys.argv[1:])
