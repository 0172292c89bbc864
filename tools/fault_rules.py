"""Faults on demand for the test servers in tools/ (shared by them).

A fault is a JSON object added through a server's control route:

  "method"        only requests with this method (any when missing)
  "pathContains"  only requests whose path holds this text
  "skip"          let this many matching requests pass first
  "times"         apply to this many requests (default 1; -1: all)
  "seconds"       apply to every matching request for this many seconds
                  from the moment the fault was added ("times" is then
                  not counted)
  "delaySeconds"  wait this long first
  "status"        answer with this status (with "body" and "contentType"
                  when given, else the service's own error reply)
  "drop"          close the connection without an answer

The servers add kinds of their own (see each server's description).
"""

import socket
import threading
import time


def play(handler, fault, answer_raw, answer_error):
    """Plays what every server does with a fault on a request: its delay,
    then a dropped connection or an error status, with the fault's body
    (answer_raw(code, data, content_type)) or the service's own error reply
    (answer_error(code)). True when the request ends here."""
    time.sleep(float(fault.get("delaySeconds", 0)))
    if fault.get("drop"):
        handler.close_connection = True
        handler.connection.shutdown(socket.SHUT_RDWR)
        return True
    if fault.get("status"):
        code = int(fault["status"])
        if "body" in fault:
            answer_raw(code, fault["body"].encode(), fault.get("contentType", "text/html; charset=UTF-8"))
        else:
            answer_error(code)
        return True
    return False


class FaultList:
    def __init__(self):
        self.lock = threading.Lock()
        self.faults = []

    def add(self, fault):
        fault = dict(fault)
        if "seconds" in fault:
            fault["until"] = time.monotonic() + float(fault["seconds"])
        with self.lock:
            self.faults.append(fault)

    def clear(self):
        with self.lock:
            self.faults.clear()

    def take(self, method, path):
        """The fault that applies to this request, or None."""
        with self.lock:
            now = time.monotonic()
            self.faults = [f for f in self.faults if f.get("until", now + 1) > now]
            for fault in self.faults:
                if fault.get("method") and fault["method"] != method:
                    continue
                if fault.get("pathContains") and fault["pathContains"] not in path:
                    continue
                if fault.get("skip", 0) > 0:
                    fault["skip"] -= 1
                    return None
                if "until" not in fault and fault.get("times", 1) > 0:
                    fault["times"] = fault.get("times", 1) - 1
                    if fault["times"] == 0:
                        self.faults.remove(fault)
                return dict(fault)
            return None
