#!/usr/bin/env python3
"""Device configuration service for simulation runs and tests: answers POST /api/v1/device/config.

The answer body is read from a file at every request, so it can be edited while the service runs.
Other modes misbehave on purpose (refuse, hang, garbage, huge body, HTTP error status) to show how
the controller copes. Listens on 127.0.0.1 only.
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIG_PATH = "/api/v1/device/config"
MODES = ("answer", "refuse", "hang", "garbage", "huge")
DEFAULT_ANSWER = {
    "errCode": 0,
    "errMsg": "ok",
    "data": {
        "enable_buzzer": False,
        "force_version": "",
        "warn_voltage": 11.1,
        "err_voltage": 10.5,
        "shot_speed": 0.7,
    },
}


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Configuration service for the controller: answers POST " + CONFIG_PATH
        + " on 127.0.0.1.",
        epilog="Modes: answer = the body of --answer-file with --status; refuse = close the "
        "connection without an answer; hang = read the request and never answer; garbage = "
        "status 200 with a body that is not JSON; huge = the answer padded to --huge-bytes. "
        "Each request (method, path, headers, body) is appended as one JSON line to --record.",
    )
    parser.add_argument("--port", type=int, default=0,
                        help="TCP port on 127.0.0.1 (default 0: any free port, reported)")
    parser.add_argument("--answer-file",
                        help="file holding the answer body, read at each request "
                        "(default: a built-in answer with errCode 0 and all five settings)")
    parser.add_argument("--mode", choices=MODES, default="answer", help="behaviour (default answer)")
    parser.add_argument("--status", type=int, default=200,
                        help="HTTP status of the answer in modes answer and huge (default 200)")
    parser.add_argument("--huge-bytes", type=int, default=8 * 1024 * 1024,
                        help="size of the body in mode huge (default 8 MiB)")
    parser.add_argument("--record", help="append each request as one JSON line to this file")
    parser.add_argument("--port-file", help="write the chosen port to this file once listening")
    return parser.parse_args(argv)


class Service(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args):
        self.args = args
        self.stopping = threading.Event()
        self.record_lock = threading.Lock()
        super().__init__(("127.0.0.1", args.port), Handler)

    def answer_body(self):
        if self.args.answer_file:
            with open(self.args.answer_file, "rb") as f:
                return f.read()
        return json.dumps(DEFAULT_ANSWER).encode()

    def record(self, entry):
        if not self.args.record:
            return
        with self.record_lock, open(self.args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("config_service: " + (fmt % args) + "\n")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.send(405, b'{"error":"use POST"}')

    def do_POST(self):
        server = self.server
        body = self.read_body()
        server.record({
            "time": time.time(),
            "method": "POST",
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        })
        if self.path != CONFIG_PATH:
            self.send(404, b'{"error":"not found"}')
            return
        mode = server.args.mode
        if mode == "refuse":
            self.close_connection = True
            return
        if mode == "hang":
            server.stopping.wait()
            self.close_connection = True
            return
        if mode == "garbage":
            self.send(200, b"<html>this is not json\x00\xff</html>", "text/html")
            return
        answer = server.answer_body()
        if mode == "huge":
            pad = max(0, server.args.huge_bytes - len(answer))
            answer = b" " * pad + answer
        self.send(server.args.status, answer)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    service = Service(args)
    port = service.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    print("config_service listening on 127.0.0.1:%d (mode %s)" % (port, args.mode), flush=True)
    try:
        service.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        service.stopping.set()
        service.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
