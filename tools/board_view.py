#!/usr/bin/env python3
"""Live terminal view of one simulated machine: starts a broker, the configuration service and the
controller on the simulated board, shows its pins, watchdog, reports and stand-in calls, and drives
it from the keyboard. Everything it starts is stopped by PID when it ends.
"""

import argparse
import ctypes
import curses
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import textwrap
import time

import paho.mqtt.client as mqtt

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
MOSQUITTO = "/usr/sbin/mosquitto"
PYTHON = "/usr/bin/python3"
APP_DIR = "home/orangepi/car/master"
BRING_UP_PAUSE = 20.0
COMMAND_PERIOD = 0.1      # held arrows send at 10 Hz
FIRST_HOLD = 0.5          # a fresh press counts as held until the terminal's auto-repeat starts
REPEAT_HOLD = 0.15        # then for as long as repeats keep arriving
STOP_SEEN_FOR = 0.35      # the watchdog repeats its stop every 100 ms while idle
I2C_PINS = (0, 1)         # the power monitor's bus; its bit-banging is not shown

MODELS = {
    "0101": "car",
    "0102": "car",
    "0201": "tank",
    "0202": "tank",
    "0301": "ship",
    "0401": "pan-tilt head",
}

# What each pin carries, per model, for the labels on screen.
LABELS = {
    "0101": {21: "drive", 2: "steering servo"},
    "0102": {26: "direction", 21: "drive", 2: "steering servo"},
    "0202": {2: "forward/reverse", 21: "left/right", 27: "soft PWM"},
    "0301": {5: "5/7 fwd", 7: "5/7 rev", 24: "24/26 fwd", 26: "24/26 rev", 21: "speed", 2: "speed"},
    "0401": {2: "pan servo", 21: "tilt servo", 27: "soft PWM"},
}
ALARM_LABELS = {16: "alarm low", 20: "alarm", 22: "buzzer"}
NO_MOTION = {"0201"}  # PWM commands only hold its watchdog off

# Servo angle from duty: (full-period counts, degrees per ms above 0.5 ms) per model and pin.
SERVOS = {
    "0101": {2: (1024, 90.0)},
    "0102": {2: (1000, 90.0)},
    "0401": {2: (1024, 135.0), 21: (1024, 135.0)},
}

# Arrow key -> (mode, what it does) per model; the pan-tilt head has mode 3 right and 4 left.
DRIVE = {"up": (1, "forward"), "down": (2, "reverse"), "left": (3, "left"), "right": (4, "right")}
ARROWS = {
    "0401": {"up": (1, "tilt up"), "down": (2, "tilt down"), "left": (4, "pan left"),
             "right": (3, "pan right")},
    "0301": {"up": (1, "forward"), "down": (2, "reverse"), "left": (3, "latch left turn"),
             "right": (4, "latch right turn")},
}

LOG_LINE = re.compile(r"^\S+ \S+ \[(\w+)\] (.*)$")


def servo_angle(model, pin, duty):
    scale = SERVOS.get(model, {}).get(pin)
    if scale is None:
        return None
    counts, degrees_per_ms = scale
    # The controller truncates the duty, so the middle of the count is the best guess.
    return ((duty + 0.5) / counts * 20.0 - 0.5) * degrees_per_ms


def command(message_type, pwm=None, pin=None):
    """The controller's command message; both sections are always present."""
    return json.dumps({"head": {"message_type": message_type},
                       "body": {"pwm_ctrl": pwm or {}, "pin_setctrl": pin or {}}})


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    """Runs in each child before exec: end it if this view dies without cleaning up."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    os.setsid()  # the terminal's Ctrl-C reaches the view only; the view stops the children


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


class Tail:
    """Reads what was appended to a file since the last call, in whole lines."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.rest + data
        parts = data.split(b"\n")
        self.rest = parts.pop()
        return [p.decode("utf-8", "replace") for p in parts]


class Pin:
    def __init__(self):
        self.mode = None      # 1 output, 2 hardware PWM
        self.level = None
        self.duty = None
        self.range = None
        self.soft = False
        self.soft_range = None
        self.soft_duty = None
        self.last_high = None  # monotonic time of the last write of 1


class Board:
    """The simulated board's state as rebuilt from its call trace."""

    def __init__(self, trace_path):
        self.tail = Tail(trace_path)
        self.pins = {}
        self.order = []          # plain output pins in registration order
        self.zero_run = []       # consecutive writes of 0, to recognise a watchdog stop
        self.last_stop = None    # monotonic seconds of the last watchdog stop
        self.stops = 0
        self.clock_offset = time.monotonic()  # trace times are this clock in microseconds

    def pin(self, number):
        return self.pins.setdefault(number, Pin())

    def update(self):
        for line in self.tail.lines():
            parts = line.split()
            if len(parts) < 3:
                continue
            try:
                t = int(parts[0]) / 1e6
                name = parts[1]
                args = [int(a) for a in parts[2:]]
            except ValueError:
                continue
            self.apply(t, name, args)

    def apply(self, t, name, args):
        number = args[0]
        if number in I2C_PINS and name in ("pinMode", "digitalWrite", "digitalRead"):
            return
        p = self.pin(number)
        if name == "pinMode" and len(args) >= 2:
            p.mode = args[1]
            if args[1] == 1 and number not in self.order:
                self.order.append(number)
        elif name == "digitalWrite" and len(args) >= 2:
            p.level = args[1]
            if args[1]:
                p.last_high = t
                self.zero_run = []
            else:
                self.zero_run.append(number)
                # Every stop routine writes all registered outputs low, in table order. At
                # registration each write follows its own pinMode, so runs stay one long there.
                if len(self.order) > 1 and self.zero_run[-len(self.order):] == self.order:
                    self.last_stop = t
                    self.stops += 1
                    self.zero_run = []
            return
        elif name == "pwmWrite" and len(args) >= 2:
            p.duty = args[1]
        elif name == "pwmSetRange" and len(args) >= 2:
            p.range = args[1]
        elif name == "softPwmCreate" and len(args) >= 3:
            p.soft, p.soft_duty, p.soft_range = True, args[1], args[2]
        elif name == "softPwmWrite" and len(args) >= 2:
            p.soft_duty = args[1]
            if args[1]:
                p.last_high = t
        self.zero_run = []

    def stopped_now(self, now):
        return self.last_stop is not None and now - self.last_stop < STOP_SEEN_FOR

    def shown_pins(self):
        """Output pins: hardware PWM and soft-PWM ones first, then the plain ones."""
        pwm = [n for n, p in sorted(self.pins.items()) if p.mode == 2 or p.soft]
        plain = [n for n in self.order if n not in pwm]
        return pwm, sorted(plain)


class Reports:
    """The operator's MQTT client: receives the reports and sends commands."""

    def __init__(self, port, user, password, device_id):
        self.lock = threading.Lock()
        self.last = None
        self.last_at = None
        self.count = 0
        self.connected = False
        self.error = None
        self.topic_in = "dev2app/" + device_id
        self.topic_out = "app2dev/" + device_id
        kwargs = {"client_id": "rc-view-" + secrets.token_hex(4), "protocol": mqtt.MQTTv5}
        if hasattr(mqtt, "CallbackAPIVersion"):
            self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, **kwargs)
        else:
            self.client = mqtt.Client(**kwargs)
        self.client.username_pw_set(user, password)
        self.client.on_connect = self._on_connect
        self.client.on_disconnect = self._on_disconnect
        self.client.on_message = self._on_message
        self.client.connect_async("127.0.0.1", port)
        self.client.loop_start()

    def _on_connect(self, client, userdata, flags, reason, properties=None):
        with self.lock:
            self.connected = reason == 0
            self.error = None if reason == 0 else str(reason)
        if reason == 0:
            client.subscribe(self.topic_in, qos=0)

    def _on_disconnect(self, client, userdata, reason, properties=None):
        with self.lock:
            self.connected = False

    def _on_message(self, client, userdata, msg):
        try:
            body = json.loads(msg.payload.decode("utf-8", "replace")).get("body", {})
        except (ValueError, AttributeError):
            body = {"unreadable": msg.payload[:60].decode("utf-8", "replace")}
        with self.lock:
            self.last, self.last_at = body, time.monotonic()
            self.count += 1

    def publish(self, payload):
        # Retain off: the controller drops retained commands.
        self.client.publish(self.topic_out, payload, qos=0, retain=False)

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


class Simulation:
    """Starts and stops the broker, the configuration service and the controller."""

    def __init__(self, args, note):
        self.args = args
        self.note = note
        self.model = args.model
        self.device_id = args.id or "AB%sXYZ" % args.model
        self.root = args.root or tempfile.mkdtemp(prefix="rc-run.")
        os.makedirs(self.root, exist_ok=True)
        self.app = os.path.join(self.root, APP_DIR)
        self.trace = os.path.join(self.root, "gpio.trace")
        self.standin_log = os.path.join(self.root, "standins.log")
        self.log = os.path.join(self.app, "log", "log.log")
        self.ina226 = os.path.join(self.root, "ina226")
        self.pid_file = os.path.join(self.root, "pids")
        self.config_answer = os.path.join(self.root, "config.json")
        self.operator_password_file = os.path.join(self.root, "operator.password")
        self.procs = {}
        self.voltage, self.current = 12.00, 0.50
        self.started_at = None
        self.broker_port = None

    def record_pid(self, name, proc):
        self.procs[name] = proc
        with open(self.pid_file, "a") as f:
            f.write("%s %d\n" % (name, proc.pid))

    def spawn(self, name, argv, log_name, **kwargs):
        with open(os.path.join(self.root, log_name), "ab") as err:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                    preexec_fn=die_with_parent, **kwargs)
        self.record_pid(name, proc)
        return proc

    def set_battery(self, voltage):
        self.voltage = min(max(voltage, 0.0), 20.0)
        partial = self.ina226 + ".new"
        with open(partial, "w") as f:
            f.write("%.2f %.2f\n" % (self.voltage, self.current))
        os.replace(partial, self.ina226)  # the simulator re-reads it at every register read

    def start(self):
        with open(self.pid_file, "a") as f:
            f.write("view %d\n" % os.getpid())
        self.device_password = secrets.token_urlsafe(18)
        self.operator_password = secrets.token_urlsafe(18)
        write_private(self.operator_password_file, self.operator_password + "\n")
        self.note("starting the broker")
        self.start_broker()
        self.note("starting the configuration service")
        config_host = self.start_config_service()
        self.note("starting the controller")
        self.start_controller(config_host)

    def start_broker(self):
        broker_dir = os.path.join(self.root, "broker")
        os.makedirs(broker_dir, exist_ok=True)
        passwd = os.path.join(broker_dir, "passwd")
        for i, (user, password) in enumerate((("device", self.device_password),
                                              ("operator", self.operator_password))):
            subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else [])
                           + [passwd, user, password], check=True, capture_output=True)
        self.broker_port = free_port()
        conf = os.path.join(broker_dir, "mosquitto.conf")
        lines = ["listener %d 127.0.0.1" % self.broker_port, "allow_anonymous false",
                 "password_file %s" % passwd, "persistence false",
                 "log_dest file %s" % os.path.join(broker_dir, "mosquitto.log")]
        if os.geteuid() == 0:
            lines.append("user root")  # the files here belong to root
        write_private(conf, "\n".join(lines) + "\n")
        proc = self.spawn("broker", [MOSQUITTO, "-c", conf], "broker/stderr")
        self.wait_port(self.broker_port, proc, "the broker")

    def start_config_service(self):
        answer = {"errCode": 0, "errMsg": "ok",
                  "data": {"enable_buzzer": True, "force_version": "", "warn_voltage": 11.1,
                           "err_voltage": 10.5, "shot_speed": 0.7}}
        if not os.path.exists(self.config_answer):
            with open(self.config_answer, "w") as f:
                json.dump(answer, f, indent=2)
        port_file = os.path.join(self.root, "config.port")
        proc = self.spawn("config", [PYTHON, os.path.join(SOURCE_DIR, "tools", "config_service.py"),
                                     "--answer-file", self.config_answer,
                                     "--record", os.path.join(self.root, "config-requests.jsonl"),
                                     "--port-file", port_file], "config.stderr")
        deadline = time.monotonic() + 10
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the configuration service did not start (see %s)"
                                   % os.path.join(self.root, "config.stderr"))
            time.sleep(0.05)
        return "127.0.0.1:%s" % open(port_file).read().strip()

    def start_controller(self, config_host):
        os.makedirs(self.app, exist_ok=True)
        thermal = os.path.join(self.root, "sys/class/thermal/thermal_zone0")
        os.makedirs(thermal, exist_ok=True)
        with open(os.path.join(thermal, "temp"), "w") as f:
            f.write("45230\n")
        with open(os.path.join(self.app, "Deviceld.txt"), "w") as f:
            f.write(self.device_id + "\n")
        with open(os.path.join(self.app, "version.conf"), "w") as f:
            f.write("1.0.0\n")
        write_private(os.path.join(self.app, "controller.conf"), "\n".join([
            "# Settings of the simulated run.",
            "broker_host = 127.0.0.1",
            "broker_port = %d" % self.broker_port,
            "broker_user = device",
            "broker_password = %s" % self.device_password,
            "config_host = %s" % config_host,
            "camera_page_url = http://127.0.0.1:8080/camera"]) + "\n")
        self.set_battery(self.voltage)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.pop("DISPLAY", None)
        env.update({"CONTROLLER_ROOT": self.root,
                    "PATH": os.path.join(SOURCE_DIR, "scripts", "standins") + os.pathsep
                    + env.get("PATH", "/usr/bin:/bin"),
                    "RC_STANDIN_LOG": self.standin_log,
                    "SIM_GPIO_TRACE": self.trace,
                    "SIM_INA226_FILE": self.ina226})
        self.started_at = time.monotonic()
        self.spawn("controller", [self.args.controller], "controller.out", cwd=self.root, env=env)

    def wait_port(self, port, proc, what):
        deadline = time.monotonic() + 10
        while True:
            if proc.poll() is not None:
                raise RuntimeError("%s exited with status %s" % (what, proc.returncode))
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("%s does not accept connections" % what)
                time.sleep(0.05)

    def controller(self):
        return self.procs.get("controller")

    def stop(self):
        # The controller first: its stop signal handling puts the machine into the stop state.
        for name in ("controller", "config", "broker"):
            proc = self.procs.get(name)
            if proc is None or proc.poll() is not None:
                continue
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


class View:
    """The curses screen and the keys."""

    def __init__(self, screen, args):
        self.screen = screen
        self.args = args
        self.quit = False
        self.speed = 100
        self.held = None          # arrow name while held
        self.held_until = 0.0
        self.last_arrival = 0.0
        self.next_send = 0.0
        self.sent = 0
        self.notice = ""
        self.pin_choice = 0
        self.log_lines = []
        self.milestones = {}
        self.standins = []
        self.sim = Simulation(args, self.note)
        self.board = Board(self.sim.trace)
        self.log_tail = Tail(self.sim.log)
        self.standin_tail = Tail(self.sim.standin_log)
        self.reports = None

    # Screen helpers -----------------------------------------------------------------------------

    def put(self, y, x, text, attr=0):
        height, width = self.screen.getmaxyx()
        if y >= height or x >= width:
            return
        try:
            self.screen.addnstr(y, x, text, width - x - 1, attr)
        except curses.error:
            pass

    def note(self, text):
        self.screen.erase()
        self.put(0, 0, "rc-controller simulation: model %s" % self.args.model, curses.A_BOLD)
        self.put(2, 0, text + " ...")
        self.screen.refresh()

    # Reading the simulation ---------------------------------------------------------------------

    def poll_files(self, now):
        self.board.update()
        for line in self.log_tail.lines():
            m = LOG_LINE.match(line)
            level, text = (m.group(1), m.group(2)) if m else ("", line)
            for key, marker in (("bring-up", "开始初始化了"), ("paused", "1:app2dev/"),
                                ("ready", "程序初始化成功"), ("threads", "Mqttbeat start"),
                                ("connected", "Connected to broker"),
                                ("refused", "Connection failed"),
                                ("unreachable", "Failed to connect to broker")):
                if marker in text:
                    self.milestones[key] = now
            if m and key_line(level, text):
                self.add_log_line("%-5s %s" % (level, text))
        self.standins = (self.standins + self.standin_tail.lines())[-50:]

    def add_log_line(self, line):
        # Repeats fold into one line with a count, so a burst does not push everything else off.
        if self.log_lines and self.log_lines[-1][0] == line:
            self.log_lines[-1][1] += 1
        else:
            self.log_lines = (self.log_lines + [[line, 1]])[-50:]

    def controller_connected(self):
        got = self.milestones
        return "connected" in got and got["connected"] >= max(got.get("refused", 0),
                                                              got.get("unreachable", 0))

    # Keys ---------------------------------------------------------------------------------------

    def arrows(self):
        return ARROWS.get(self.args.model, DRIVE)

    def send(self, payload, what):
        if not self.controller_connected():
            self.notice = "not sent: the controller is not connected yet (%s)" % what
            return False
        self.reports.publish(payload)
        self.sent += 1
        self.notice = "sent " + what
        return True

    def send_held(self, now):
        if self.held is None:
            return
        if now > self.held_until:
            self.held = None
            self.notice = "key released: sending stopped, the watchdog stops the machine"
            return
        if now >= self.next_send:
            mode, what = self.arrows()[self.held]
            self.send(command(3, pwm={"type": 1, "mode": mode, "val": self.speed}),
                      "%s val %d" % (what, self.speed))
            self.next_send = now + COMMAND_PERIOD

    def chosen_pin(self):
        pwm, plain = self.board.shown_pins()
        choices = plain + [n for n in pwm if self.board.pins[n].soft]
        if not choices:
            return None, choices
        self.pin_choice %= len(choices)
        return choices[self.pin_choice], choices

    def key(self, k, now):
        names = {curses.KEY_UP: "up", curses.KEY_DOWN: "down", curses.KEY_LEFT: "left",
                 curses.KEY_RIGHT: "right"}
        if k in names:
            name = names[k]
            repeating = name == self.held and now - self.last_arrival < FIRST_HOLD + 0.1
            self.held_until = now + (REPEAT_HOLD if repeating else FIRST_HOLD)
            if name != self.held:
                self.next_send = now
            self.held = name
            self.last_arrival = now
            return
        ch = chr(k) if 0 <= k < 256 else ""
        if ch == "q":
            self.quit = True
        elif ch == " ":
            self.held = None
            self.notice = "stopped sending: the watchdog stops the machine"
        elif ch in "+=":
            self.speed = min(self.speed + 10, 200)
        elif ch in "-_":
            self.speed = max(self.speed - 10, 0)
        elif ch in "[]":
            self.pin_choice += 1 if ch == "]" else -1
        elif ch == "p":
            pin, _ = self.chosen_pin()
            if pin is not None:
                p = self.board.pins[pin]
                on = (p.soft_duty or 0) > 0 if p.soft else bool(p.level)
                self.send(command(4, pin={"pin": pin, "val": 0 if on else 1}),
                          "pin %d %s (the watchdog's next stop sets it low again)"
                          % (pin, "off" if on else "on"))
        elif ch == "r":
            self.send(command(2), "camera refresh")
        elif ch == "R":
            self.send(command(1), "reboot (a stand-in records it)")
        elif ch in "bB":
            self.sim.set_battery(self.sim.voltage + (0.1 if ch == "B" else -0.1))
            self.notice = "battery %.2f V" % self.sim.voltage

    # Drawing ------------------------------------------------------------------------------------

    def progress(self, now):
        got = self.milestones
        proc = self.sim.controller()
        if proc is not None and proc.poll() is not None:
            return "controller exited with status %d (see its log below)" % proc.returncode, None
        if "paused" not in got:
            since = got.get("bring-up", self.sim.started_at)
            done = min(now - since, BRING_UP_PAUSE)
            return "bring-up pause: %2d/%d s, then settings request and threads" % (
                done, BRING_UP_PAUSE), done / BRING_UP_PAUSE
        if "threads" not in got:
            return "requesting settings from the configuration service", None
        if "connected" not in got:
            return "threads started %d s ago; the MQTT link comes up 5 s after them" % (
                now - got["threads"]), None
        if self.reports.count == 0:
            return "connected; first report about 18 s after the threads start (%d s)" % (
                now - got["threads"]), None
        return "running", None

    def draw(self, now):
        s = self.screen
        s.erase()
        model = self.args.model
        bold = curses.A_BOLD
        self.put(0, 0, "rc-controller simulation  model %s %s  ID %s%s" % (
            model, MODELS.get(model, "?"), self.sim.device_id,
            "  (no motion routine: the arrows only hold the watchdog off)"
            if model in NO_MOTION else ""), bold)
        text, fraction = self.progress(now)
        y = 1
        if fraction is not None:
            bar = int(fraction * 30)
            text = "[%s%s] %s" % ("#" * bar, "." * (30 - bar), text)
        self.put(y, 0, text, bold if fraction is not None else 0)
        y += 1
        link = "controller: %s" % ("connected" if self.controller_connected() else
                                   "login refused" if "refused" in self.milestones else
                                   "not connected")
        with self.reports.lock:
            view_link = "connected" if self.reports.connected else "not connected"
            report, report_at, reports = self.reports.last, self.reports.last_at, self.reports.count
        self.put(y, 0, "broker 127.0.0.1:%d  %s  view: %s" % (self.sim.broker_port, link, view_link))
        y += 1
        if self.board.stopped_now(now):
            wd, attr = "STOPPED (watchdog stop every 100 ms)", curses.A_REVERSE
        elif self.board.last_stop is not None:
            wd, attr = "DRIVING (commands hold the watchdog off)", bold
        else:
            wd, attr = "not running yet", 0
        self.put(y, 0, "watchdog: ")
        self.put(y, 10, wd, attr)
        held = self.arrows()[self.held][1] if self.held else "nothing"
        self.put(y, 52, "speed %3d  sending: %s" % (self.speed, held))
        y += 2

        pwm, plain = self.board.shown_pins()
        chosen, _ = self.chosen_pin()
        self.put(y, 0, "outputs", bold)
        y += 1
        for n in pwm:
            p = self.board.pins[n]
            label = LABELS.get(model, {}).get(n, "")
            if p.soft:
                value = "soft PWM %3s/%s" % (p.soft_duty, p.soft_range)
            else:
                value = "PWM %4s/%s" % ("-" if p.duty is None else p.duty, p.range or "?")
            angle = servo_angle(model, n, p.duty) if p.duty is not None and not p.soft else None
            extra = "  servo ~%5.1f deg" % angle if angle is not None else ""
            self.put(y, 0, "  pin %2d %-18s %s%s" % (n, label, value, extra),
                     curses.A_REVERSE if n == chosen else 0)
            y += 1
        x = 2
        for n in plain:
            p = self.board.pins[n]
            cell = "%2d:%s" % (n, "-" if p.level is None else p.level)
            self.put(y, x, cell, curses.A_REVERSE if n == chosen else (bold if p.level else 0))
            x += 7
            if x > 70:
                x, y = 2, y + 1
        y += 1
        labels = ["%d %s" % (n, ALARM_LABELS.get(n) or LABELS.get(model, {}).get(n))
                  for n in plain if ALARM_LABELS.get(n) or LABELS.get(model, {}).get(n)]
        self.put(y, 2, "; ".join(labels))
        y += 1
        pulses = []
        for n in (16, 20, 22):
            p = self.board.pins.get(n)
            if p is not None and p.last_high is not None:
                pulses.append("%d %.0f s ago" % (n, now - p.last_high))
        self.put(y, 2, "battery (simulated) %.2f V %.2f A   alarm pulses: %s" % (
            self.sim.voltage, self.sim.current, ", ".join(pulses) or "none"))
        y += 2

        self.put(y, 0, "last report", bold)
        if report is None:
            self.put(y, 12, "none yet")
        else:
            self.put(y, 12, "(%d, %.0f s ago)  V %s  I %s  %s  ip %s  version %s" % (
                reports, now - report_at, report.get("V:", "-"), report.get("I:", "-"),
                report.get("Tem:", "-"), report.get("ip", "-"), report.get("version", "-")))
        y += 2
        self.put(y, 0, "would have run (stand-ins)", bold)
        y += 1
        for line in self.standins[-3:] or ["nothing yet"]:
            self.put(y, 2, line)
            y += 1
        y += 1
        height, _ = s.getmaxyx()
        log_rows = max(height - y - 6, 1)
        self.put(y, 0, "log", bold)
        y += 1
        for line, count in self.log_lines[-log_rows:]:
            self.put(y, 2, line + ("  (x%d)" % count if count > 1 else ""))
            y += 1
        height, width = s.getmaxyx()
        footer = textwrap.wrap(
            "keys: arrows %s  +/- speed  space stop  [ ] pick pin  p toggle pin  r refresh  "
            "R reboot  b/B battery  q quit" % "/".join(
                self.arrows()[a][1] for a in ("up", "down", "left", "right")), width - 1)
        footer += textwrap.wrap(
            "files in %s; rc-operator --port %d --user operator --password-file %s" % (
                self.sim.root, self.sim.broker_port,
                os.path.basename(self.sim.operator_password_file)), width - 1)
        self.put(height - len(footer) - 1, 0, self.notice)
        for i, line in enumerate(footer):
            self.put(height - len(footer) + i, 0, line, curses.A_DIM)
        s.refresh()

    # Main loop ----------------------------------------------------------------------------------

    def run(self):
        self.sim.start()
        self.reports = Reports(self.sim.broker_port, "operator", self.sim.operator_password,
                               self.sim.device_id)
        self.screen.timeout(50)  # getch waits at most 50 ms: no busy loop
        next_draw = 0.0
        while not self.quit:
            k = self.screen.getch()
            now = time.monotonic()
            if k != -1:
                self.key(k, now)
            self.send_held(now)
            if now >= next_draw:
                self.poll_files(now)
                self.draw(now)
                next_draw = now + 0.1

    def stop(self):
        if self.reports is not None:
            self.reports.stop()
            self.reports = None
        self.sim.stop()


def key_line(level, text):
    """The log lines worth a place on screen: not the per-tick debug chatter."""
    if level != "DEBUG":
        return True
    return not re.match(r"(pin:|typeTemp|modeTemp|valTemp|pinTemp|message_type|CPU |ip:|\{|"
                        r"进入pwm控制|读取到文件内容)", text)


def main():
    parser = argparse.ArgumentParser(description="Live view of a controller on the simulated board.")
    parser.add_argument("--controller", required=True, help="the rc-controller binary")
    parser.add_argument("--model", choices=sorted(MODELS), default="0101",
                        help="machine model (default 0101); the ID becomes AB<model>XYZ")
    parser.add_argument("--id", help="device ID (overrides --model's)")
    parser.add_argument("--root", help="CONTROLLER_ROOT to use (default: a fresh temporary folder)")
    args = parser.parse_args()
    if args.id:
        args.model = args.id[2:6]
        if args.model not in MODELS:
            parser.error("characters 2 to 5 of the device ID must be a model code: %s"
                         % ", ".join(sorted(MODELS)))
    args.controller = os.path.abspath(args.controller)
    if args.root:
        args.root = os.path.abspath(args.root)
    if args.root and os.path.isdir(args.root) and os.listdir(args.root):
        parser.error("--root must be a new or empty folder: %s holds files" % args.root)
    if not os.access(args.controller, os.X_OK):
        parser.error("no controller binary at %s" % args.controller)

    stop_signal = []

    def on_signal(number, frame):
        stop_signal.append(number)
        raise KeyboardInterrupt

    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    view = None
    error = None
    try:
        def body(screen):
            nonlocal view
            curses.curs_set(0)
            view = View(screen, args)
            try:
                view.run()
            finally:
                view.stop()
        curses.wrapper(body)
    except KeyboardInterrupt:
        pass
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        error = e
    finally:
        if view is not None:
            view.stop()
    if view is not None:
        print("run: stopped; the simulated board's files are in %s" % view.sim.root)
    if error is not None:
        print("run: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
