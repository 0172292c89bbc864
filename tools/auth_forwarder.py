#!/usr/bin/python3
"""Fault-injecting forwarder in front of the Firebase Auth emulator, for tests.

Every request is passed on unchanged to the Auth emulator (--auth-emulator
host:port), which serves both authentication services under their
production host names as the first path segment, so this address can stand
in for FIREBASE_AUTH_EMULATOR_HOST. Faults (see fault_rules.py) are applied
first; besides those, a fault with "stripRefreshToken" passes the request on
and removes "refreshToken" and "refresh_token" from the JSON reply.

Control routes (no key needed):

  POST   /_forwarder/faults    one fault
  DELETE /_forwarder/faults
  GET    /_forwarder/requests  {"requests": [{"method", "path", "query", "body"}]}

Started with --port 0 it picks a free port; the first line on standard
output names the address it listens on.
"""

import argparse
import json
import sys
import threading
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler

import emulator_server
import fault_rules
from fault_rules import FaultList

CONTROL = "/_forwarder/"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AuthForwarder"
    disable_nagle_algorithm = True
    auth_host = None
    faults = FaultList()
    requests = []
    requests_lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def answer(self, code, data, content_type="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def answer_unavailable(self, code):
        body = {"error": {"code": code, "message": "UNAVAILABLE", "status": "UNAVAILABLE"}}
        self.answer(code, json.dumps(body).encode())

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_DELETE(self):
        self.serve("DELETE")

    def serve(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        if path.startswith(CONTROL):
            return self.control(method, path[len(CONTROL):], raw)
        with self.requests_lock:
            self.requests.append({"method": method, "path": path, "query": query,
                                  "body": raw.decode("utf-8", "replace")})
        fault = self.faults.take(method, path) or {}
        if fault_rules.play(self, fault, self.answer, self.answer_unavailable):
            return
        code, data, content_type = self.forward(method, raw)
        if fault.get("stripRefreshToken"):
            try:
                reply = json.loads(data)
                reply.pop("refreshToken", None)
                reply.pop("refresh_token", None)
                data = json.dumps(reply).encode()
            except (ValueError, AttributeError):
                pass
        self.answer(code, data, content_type)

    def forward(self, method, raw):
        request = urllib.request.Request(
            "http://%s%s" % (self.auth_host, self.path), data=raw if method != "GET" else None,
            method=method, headers={"Content-Type": self.headers.get("Content-Type", "")})
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                return reply.status, reply.read(), reply.headers.get("Content-Type") or "application/json"
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers.get("Content-Type") or "application/json"
        except OSError as e:
            body = {"error": {"code": 502, "message": "Auth emulator unreachable: %s" % e}}
            return 502, json.dumps(body).encode(), "application/json"

    def control(self, method, route, raw):
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return self.answer(400, b'{"error":"control body is not JSON"}')
        if route == "faults" and method == "POST":
            self.faults.add(body)
        elif route == "faults" and method == "DELETE":
            self.faults.clear()
        elif route == "requests" and method == "GET":
            with self.requests_lock:
                return self.answer(200, json.dumps({"requests": self.requests}).encode())
        else:
            return self.answer(404, b'{"error":"no such control route"}')
        self.answer(200, b"{}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--auth-emulator", required=True, help="host:port of the Firebase Auth emulator")
    args = parser.parse_args()
    Handler.auth_host = args.auth_emulator
    emulator_server.serve(Handler, args.host, args.port, "Auth forwarder")


if __name__ == "__main__":
    sys.exit(main())
