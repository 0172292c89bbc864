#!/usr/bin/python3
"""The agent against stuck peers: how long the owner's panel login takes
while a flood of wrong logins comes in and the account work hangs, and how
long a termination signal takes to end the agent then.

The built agent runs with its panel on 127.0.0.2 (password mode) and an
account service that accepts connections and never answers (both the sign-in
and the document store): a sign-in from the panel and two reloads wait on
the agent's account thread. Then FLOOD clients send wrong panel passwords at
once from one address while the owner logs in from another; then SIGTERM.

    /usr/bin/python3 bench/stop_and_login.py [build-dir] [--flood N] [--runs N]

Prints the owner's login time (goal: under 1 s) and the time from SIGTERM
to the agent's exit (goal: under 3 s) for every run, with their maxima.
"""
import argparse
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PANEL_HOST = "127.0.0.2"
OWNER = "127.0.0.4"
FLOODER = "127.0.0.3"
PASSWORD = "panel şifresi"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HungService:
    """Accepts connections and never answers, as a service that has hung."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def host(self):
        return "127.0.0.1:%d" % self.sock.getsockname()[1]


def post(port, path, body, source, cookie=None, timeout=120):
    conn = http.client.HTTPConnection(PANEL_HOST, port, timeout=timeout, source_address=(source, 0))
    headers = {"X-Vigla": "1", "Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    try:
        conn.request("POST", path, json.dumps(body).encode(), headers)
        reply = conn.getresponse()
        reply.read()
        return reply.status, reply.getheader("Set-Cookie")
    except OSError:
        return 0, None
    finally:
        conn.close()


def wait_for(predicate, within=60):
    end = time.monotonic() + within
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def one_run(agent_bin, flood):
    hung = HungService()
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"panelHost": PANEL_HOST, "panelPort": port}, f)
        with open(os.path.join(data, "printers.json"), "w") as f:
            f.write("[]")
        env = dict(os.environ, VIGLA_DATA_DIR=data, VIGLA_DEV_PRINTERS_JSON=os.path.join(data, "printers.json"),
                   FIREBASE_AUTH_EMULATOR_HOST=hung.host(), FIRESTORE_EMULATOR_HOST=hung.host(),
                   VIGLA_FIREBASE_API_KEY="bench-key", VIGLA_FIREBASE_PROJECT_ID="bench-project")
        output_path = os.path.join(data, "output")
        with open(output_path, "w") as output:
            agent = subprocess.Popen([agent_bin, "-no-tray"], env=env, stdout=output, stderr=output)
        try:
            read = lambda: open(output_path, encoding="utf-8", errors="replace").read()
            if not wait_for(lambda: "Panel: http://" in read()):
                raise SystemExit("the agent did not serve its panel:\n" + read())
            code = re.search(r"Panel kurulum kodu: (\d{6})", read()).group(1)
            status, cookie = post(port, "/api/panel/setup", {"code": code, "password": PASSWORD}, OWNER)
            if status != 200:
                raise SystemExit("setup failed: %d" % status)
            cookie = cookie.split(";")[0]
            signing_in = threading.Thread(
                target=post, args=(port, "/api/login", {"email": "a@b.cc", "password": "x"}, "127.0.0.1", cookie))
            signing_in.start()
            wait_for(lambda: len(hung.held) >= 1)
            for _ in range(2):
                post(port, "/api/reload", {}, "127.0.0.1", cookie)

            statuses = []
            flooders = [threading.Thread(target=lambda i=i: statuses.append(
                post(port, "/api/panel/login", {"password": "yanlış %d" % i}, FLOODER)[0])) for i in range(flood)]
            for t in flooders:
                t.start()
            started = time.monotonic()
            owner_status, _ = post(port, "/api/panel/login", {"password": PASSWORD}, OWNER)
            login_seconds = time.monotonic() - started
            for t in flooders:
                t.join()

            started = time.monotonic()
            agent.send_signal(signal.SIGTERM)
            exit_status = agent.wait(timeout=120)
            stop_seconds = time.monotonic() - started
            signing_in.join()
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()
        refused = sum(1 for s in statuses if s in (429, 503))
        return login_seconds, owner_status, stop_seconds, exit_status, refused


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--flood", type=int, default=120)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    agent_bin = os.path.join(args.build_dir, "src/app/sparvel-vigla")
    if not os.access(agent_bin, os.X_OK):
        raise SystemExit("no agent at %s: build it first" % agent_bin)
    logins, stops = [], []
    for run in range(1, args.runs + 1):
        login, owner_status, stop, exit_status, refused = one_run(agent_bin, args.flood)
        logins.append(login)
        stops.append(stop)
        print("run %d: owner's login %.3f s (status %d) during %d wrong logins (%d got 429/503); "
              "SIGTERM to exit %.3f s (status %d)" % (run, login, owner_status, args.flood, refused, stop, exit_status))
        sys.stdout.flush()
    print("owner's login, worst: %.3f s (goal < 1 s, ratio %.2f)" % (max(logins), max(logins) / 1.0))
    print("SIGTERM to exit, worst: %.3f s (goal < 3 s, ratio %.2f)" % (max(stops), max(stops) / 3.0))


if __name__ == "__main__":
    main()
