#!/usr/bin/python3
"""Local stand-in for the Cloud Firestore REST service, for tests.

Serves the part of the service that the agent uses, answering as the real
service does:

  GET    .../documents/<collection>?pageSize=N&pageToken=T   list, in pages
  GET    .../documents/<document>                            read one
  POST   .../documents/<collection>[?documentId=ID]          create (id chosen here
                                                             unless given; 409
                                                             ALREADY_EXISTS when taken)
  PATCH  .../documents/<document>                            replace whole (no mask)
  POST   .../documents:batchWrite                            up to 500 writes, each
                                                             applied on its own

where ... is /v1/projects/<project>/databases/(default). Bodies use the typed
value format and are checked like the service checks them. A batchWrite
takes {"writes": [Write]} with "update" (a document: "name", "fields"),
optionally "currentDocument" {"exists": bool}, or "delete" (a name); it
answers {"writeResults": [WriteResult], "status": [google.rpc.Status]}, the
i-th of each for the i-th write, in the service's JSON: a success is an
empty status ({}, its code 0 left out) with the document's "updateTime"; a
failure is {"code", "message"} with an empty write result. A create whose
document exists fails with ALREADY_EXISTS (6), an update of a missing
document that must exist with NOT_FOUND (5), a document of another user
with PERMISSION_DENIED (7); a body the service could not read, more than
500 writes or two writes of one document fail the whole request (400).

Every request
needs "Authorization: Bearer <ID token>" of a user signed in at the Firebase
Auth emulator; the token is checked there, and only paths under
users/<that user's id>/ are open to it (403 otherwise, 401 for a token that
is not valid).

Control routes for tests (no token needed):

  POST   /_emulator/documents  {"documents": [{"path": [segments], "fields": {...}}]}
  GET    /_emulator/documents  every stored document, in path order
  GET    /_emulator/requests   every request served so far (raw body included)
  DELETE /_emulator/requests
  POST   /_emulator/faults     one fault (see fault_rules.py)
  DELETE /_emulator/faults

Besides the faults of fault_rules.py, a fault with "dropAfterCommit" serves
the request (a create stores its document) and then drops the connection
without an answer, as a reply lost on the way back; a fault with
"writeCode" (and "documentContains", "times") fails, inside a batchWrite,
each write whose document name holds that text with that google.rpc code,
without applying it.

With --certificate it serves HTTPS instead (for checking that clients verify
certificates). Started with --port 0 it picks a free port; the first line on standard output
names the address it listens on.
"""

import argparse
import base64
import datetime
import json
import random
import re
import socket
import ssl
import string
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler

import emulator_server
import fault_rules
from fault_rules import FaultList

STATUS_NAMES = {
    400: "INVALID_ARGUMENT",
    401: "UNAUTHENTICATED",
    403: "PERMISSION_DENIED",
    404: "NOT_FOUND",
    409: "ALREADY_EXISTS",
    429: "RESOURCE_EXHAUSTED",
    500: "INTERNAL",
    503: "UNAVAILABLE",
    504: "DEADLINE_EXCEEDED",
}
# google.rpc.Code values and the names the service gives them.
RPC_NAMES = {
    0: "OK", 1: "CANCELLED", 2: "UNKNOWN", 3: "INVALID_ARGUMENT", 4: "DEADLINE_EXCEEDED",
    5: "NOT_FOUND", 6: "ALREADY_EXISTS", 7: "PERMISSION_DENIED", 8: "RESOURCE_EXHAUSTED",
    9: "FAILED_PRECONDITION", 10: "ABORTED", 11: "OUT_OF_RANGE", 12: "UNIMPLEMENTED",
    13: "INTERNAL", 14: "UNAVAILABLE", 15: "DATA_LOSS", 16: "UNAUTHENTICATED",
}
MAX_BATCH_WRITES = 500
STATUS_MESSAGES = {
    401: "Request had invalid authentication credentials. Expected OAuth 2 access token, "
         "login cookie or other valid authentication credential.",
    403: "Missing or insufficient permissions.",
    429: "Quota exceeded.",
    500: "Internal error encountered.",
    503: "The service is currently unavailable.",
    504: "Deadline exceeded.",
}
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
TIMESTAMP = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})$")
ID_ALPHABET = string.ascii_letters + string.digits


class ApiError(Exception):
    def __init__(self, code, message=None):
        super().__init__(message)
        self.code = code
        self.message = message or STATUS_MESSAGES.get(code, "Error.")


def error_body(code, message=None):
    return {"error": {"code": code,
                      "message": message or STATUS_MESSAGES.get(code, "Error."),
                      "status": STATUS_NAMES.get(code, "UNKNOWN")}}


def normalise_timestamp(text, where):
    """RFC 3339 in, the service's form out: UTC, microseconds, 0/3/6 digits."""
    m = TIMESTAMP.match(text) if isinstance(text, str) else None
    if not m:
        raise ApiError(400, "Invalid value at '%s' (type.googleapis.com/google.protobuf.Timestamp), "
                            "Field 'timestampValue', Illegal timestamp format; timestamps must "
                            "end with 'Z' or have a valid timezone offset." % where)
    year, month, day, hour, minute, second, fraction, zone = m.groups()
    try:
        tz = datetime.timezone.utc if zone == "Z" else datetime.timezone(
            (1 if zone[0] == "+" else -1) * datetime.timedelta(hours=int(zone[1:3]),
                                                               minutes=int(zone[4:6])))
        when = datetime.datetime(int(year), int(month), int(day), int(hour), int(minute),
                                 int(second), tzinfo=tz).astimezone(datetime.timezone.utc)
    except ValueError:
        raise ApiError(400, "Invalid value at '%s', invalid timestamp." % where)
    micros = int(((fraction or "") + "000000")[:6])
    out = when.strftime("%Y-%m-%dT%H:%M:%S")
    if micros:
        out += "." + ("%06d" % micros if micros % 1000 else "%03d" % (micros // 1000))
    return out + "Z"


def normalise_value(value, where, in_array=False):
    """Checks one typed value as the service does and returns its stored form."""
    if not isinstance(value, dict) or len(value) != 1:
        raise ApiError(400, "Invalid value at '%s': a value must have exactly one kind." % where)
    (kind, content), = value.items()
    if kind == "nullValue":
        if content not in (None, "NULL_VALUE"):
            raise ApiError(400, "Invalid value at '%s.null_value'." % where)
        return {"nullValue": None}
    if kind == "booleanValue":
        if not isinstance(content, bool):
            raise ApiError(400, "Invalid value at '%s.boolean_value' (TYPE_BOOL), %s" % (
                where, json.dumps(content)))
        return {"booleanValue": content}
    if kind == "integerValue":
        if isinstance(content, bool) or not (
                isinstance(content, int) or (isinstance(content, str) and re.fullmatch(r"-?\d+", content))):
            raise ApiError(400, "Invalid value at '%s.integer_value' (TYPE_INT64), %s" % (
                where, json.dumps(content)))
        number = int(content)
        if not INT64_MIN <= number <= INT64_MAX:
            raise ApiError(400, "Invalid value at '%s.integer_value' (TYPE_INT64), %s" % (
                where, json.dumps(content)))
        return {"integerValue": str(number)}
    if kind == "doubleValue":
        if isinstance(content, bool) or not (
                isinstance(content, (int, float)) or content in ("NaN", "Infinity", "-Infinity")):
            raise ApiError(400, "Invalid value at '%s.double_value' (TYPE_DOUBLE), %s" % (
                where, json.dumps(content)))
        return {"doubleValue": float(content)}
    if kind in ("stringValue", "referenceValue"):
        if not isinstance(content, str):
            raise ApiError(400, "Invalid value at '%s.%s' (TYPE_STRING), %s" % (
                where, kind, json.dumps(content)))
        return {kind: content}
    if kind == "timestampValue":
        return {"timestampValue": normalise_timestamp(content, where + ".timestamp_value")}
    if kind == "mapValue":
        if not isinstance(content, dict) or set(content) - {"fields"}:
            raise ApiError(400, "Invalid value at '%s.map_value'." % where)
        return {"mapValue": {"fields": normalise_fields(content.get("fields", {}), where + ".map_value")}}
    if kind == "arrayValue":
        if in_array:
            raise ApiError(400, "Cannot have an array value in an array value ('%s')." % where)
        if not isinstance(content, dict) or set(content) - {"values"}:
            raise ApiError(400, "Invalid value at '%s.array_value'." % where)
        values = content.get("values", [])
        if not isinstance(values, list):
            raise ApiError(400, "Invalid value at '%s.array_value.values'." % where)
        return {"arrayValue": {"values": [
            normalise_value(v, "%s.array_value.values[%d]" % (where, i), True)
            for i, v in enumerate(values)]}}
    raise ApiError(400, "Invalid JSON payload received. Unknown name \"%s\" at '%s': "
                        "Cannot find field." % (kind, where))


def normalise_fields(fields, where):
    if not isinstance(fields, dict):
        raise ApiError(400, "Invalid value at '%s.fields'." % where)
    return {name: normalise_value(v, "%s.fields[%s]" % (where, name)) for name, v in fields.items()}


def output_value(value):
    """The stored form as the service writes it out."""
    (kind, content), = value.items()
    if kind == "doubleValue":
        if content != content:
            return {"doubleValue": "NaN"}
        if content in (float("inf"), float("-inf")):
            return {"doubleValue": "Infinity" if content > 0 else "-Infinity"}
        if content == int(content) and abs(content) < 2 ** 53:
            return {"doubleValue": int(content)}
        return value
    if kind == "mapValue":
        return {"mapValue": {"fields": {k: output_value(v) for k, v in content["fields"].items()}}}
    if kind == "arrayValue":
        return {"arrayValue": {"values": [output_value(v) for v in content["values"]]}}
    return value


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class Store:
    def __init__(self, project):
        self.project = project
        self.lock = threading.Lock()
        self.documents = {}   # tuple of segments -> {"fields", "createTime", "updateTime"}
        self.requests = []
        self.faults = FaultList()
        self.token_users = {}  # ID token -> user id, as the Auth emulator confirmed
        self.write_faults = FaultList()  # by document name, inside a batchWrite

    def name(self, path):
        return "projects/%s/databases/(default)/documents/%s" % (self.project, "/".join(path))

    def document_json(self, path, doc):
        out = {"name": self.name(path)}
        if doc["fields"]:
            out["fields"] = {k: output_value(v) for k, v in doc["fields"].items()}
        out["createTime"] = doc["createTime"]
        out["updateTime"] = doc["updateTime"]
        return out

    def put(self, path, fields):
        with self.lock:
            return self.put_locked(path, fields)

    def put_locked(self, path, fields):
        stamp = now_text()
        old = self.documents.get(path)
        self.documents[path] = {"fields": fields,
                                "createTime": old["createTime"] if old else stamp,
                                "updateTime": stamp}
        return self.document_json(path, self.documents[path])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FirestoreEmulator"
    # The headers and the body go out in two writes; with Nagle's algorithm
    # the body would wait for the client's delayed acknowledgement (40 ms).
    disable_nagle_algorithm = True
    store = None
    auth_host = None

    def log_message(self, fmt, *args):
        pass

    def answer(self, code, body):
        self.answer_raw(code, json.dumps(body).encode(), "application/json; charset=UTF-8")

    def answer_raw(self, code, data, content_type):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_PATCH(self):
        self.serve("PATCH")

    def do_DELETE(self):
        self.serve("DELETE")

    def serve(self, method):
        raw = self.read_body()
        raw_path, _, query = self.path.partition("?")
        if raw_path.startswith("/_emulator/"):
            return self.control(method, raw_path, raw)
        store = self.store
        with store.lock:
            store.requests.append({
                "method": method, "path": raw_path, "query": query,
                "authorization": self.headers.get("Authorization", ""),
                "contentType": self.headers.get("Content-Type", ""),
                "body": raw.decode("utf-8", "replace")})
        fault = store.faults.take(method, raw_path)
        if fault and fault_rules.play(self, fault, self.answer_raw, lambda code: self.answer(code, error_body(code))):
            return
        try:
            code, body = self.api(method, raw_path, urllib.parse.parse_qs(query), raw)
        except ApiError as e:
            code, body = e.code, error_body(e.code, e.message)
        if fault and fault.get("dropAfterCommit"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.answer(code, body)

    def user_of(self, token):
        """The user id of an ID token, checked with the Auth emulator."""
        store = self.store
        with store.lock:
            uid = store.token_users.get(token)
        if uid is None:
            request = urllib.request.Request(
                "http://%s/identitytoolkit.googleapis.com/v1/accounts:lookup?key=emulator" % self.auth_host,
                data=json.dumps({"idToken": token}).encode(),
                headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(request, timeout=10) as reply:
                    users = json.load(reply).get("users") or []
            except (urllib.error.URLError, ValueError, OSError):
                users = []
            if len(users) != 1 or not users[0].get("localId"):
                raise ApiError(401)
            uid = users[0]["localId"]
            with store.lock:
                store.token_users[token] = uid
        # The service refuses expired tokens and tokens of other projects.
        try:
            payload = token.split(".")[1]
            claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
        except (IndexError, ValueError):
            raise ApiError(401)
        if claims.get("exp", 0) < time.time() or claims.get("aud") != store.project:
            raise ApiError(401)
        return uid

    def caller(self):
        """The user id of the request's bearer token."""
        auth = self.headers.get("Authorization", "")
        if not auth:
            raise ApiError(403)
        if not auth.startswith("Bearer "):
            raise ApiError(401)
        return self.user_of(auth[len("Bearer "):])

    def api(self, method, raw_path, query, raw):
        store = self.store
        prefix = ["v1", "projects", store.project, "databases", "(default)", "documents"]
        segments = [urllib.parse.unquote(s) for s in raw_path.split("/")[1:]]
        if segments == prefix[:-1] + ["documents:batchWrite"]:
            if method != "POST":
                raise ApiError(404, "The requested path was not found.")
            return 200, self.batch_write(self.caller(), raw)
        if segments[:len(prefix)] != prefix:
            raise ApiError(404, "The requested path was not found.")
        path = tuple(segments[len(prefix):])
        if not path or any(s in ("", ".", "..") for s in path):
            raise ApiError(400, "Invalid resource path: \"%s\"." % "/".join(path))

        uid = self.caller()
        if len(path) < 3 or path[0] != "users" or path[1] != uid:
            raise ApiError(403)

        is_collection = len(path) % 2 == 1
        if method == "GET" and is_collection:
            return 200, self.list(path, query)
        if method == "GET":
            with store.lock:
                doc = store.documents.get(path)
                if doc is None:
                    raise ApiError(404, "Document \"%s\" not found." % store.name(path))
                return 200, store.document_json(path, doc)
        if method == "POST" and is_collection:
            doc_id = query.get("documentId", [""])[0] or "".join(
                random.choice(ID_ALPHABET) for _ in range(20))
            target = path + (doc_id,)
            fields = self.fields_of(raw)
            with store.lock:
                if target in store.documents:
                    raise ApiError(409, "Document already exists: %s" % store.name(target))
            return 200, store.put(target, fields)
        if method == "PATCH" and not is_collection:
            if any(k.startswith("updateMask") or k.startswith("currentDocument") for k in query):
                raise ApiError(400, "This emulator replaces documents whole; masks and "
                                    "preconditions are not served.")
            return 200, store.put(path, self.fields_of(raw))
        raise ApiError(400, "Method %s is not served for \"%s\"." % (method, "/".join(path)))

    def path_of_name(self, name, where):
        """The segments of a document's full resource name."""
        base = self.store.name(())
        if not isinstance(name, str) or not name.startswith(base):
            raise ApiError(400, "Invalid value at '%s' (TYPE_STRING), document name \"%s\" is not in "
                                "this database." % (where, name))
        path = tuple(name[len(base):].split("/"))
        if len(path) % 2 or any(s in ("", ".", "..") for s in path):
            raise ApiError(400, "Document name \"%s\" has invalid trailing \"/\" or is not a document." % name)
        return path

    def batch_write(self, uid, raw):
        """Applies each write on its own; a body the service could not read fails them all."""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            raise ApiError(400, "Invalid JSON payload received.")
        if not isinstance(body, dict) or set(body) - {"writes", "labels"}:
            raise ApiError(400, "Invalid JSON payload received. Unknown name at root.")
        writes = body.get("writes", [])
        if not isinstance(writes, list):
            raise ApiError(400, "Invalid value at 'writes'.")
        if len(writes) > MAX_BATCH_WRITES:
            raise ApiError(400, "maximum %d writes allowed per request" % MAX_BATCH_WRITES)
        planned = []
        for i, write in enumerate(writes):
            where = "writes[%d]" % i
            if not isinstance(write, dict) or set(write) - {"update", "delete", "currentDocument"}:
                raise ApiError(400, "Invalid value at '%s': this emulator serves update and delete "
                                    "with an exists precondition only." % where)
            if ("update" in write) == ("delete" in write):
                raise ApiError(400, "Invalid value at '%s': exactly one of update and delete." % where)
            precondition = write.get("currentDocument")
            if precondition is not None and (not isinstance(precondition, dict) or set(precondition) != {"exists"}
                                             or not isinstance(precondition["exists"], bool)):
                raise ApiError(400, "Invalid value at '%s.current_document'." % where)
            exists = precondition["exists"] if precondition else None
            if "update" in write:
                document = write["update"]
                if not isinstance(document, dict) or set(document) - {"name", "fields"}:
                    raise ApiError(400, "Invalid value at '%s.update'." % where)
                path = self.path_of_name(document.get("name"), where + ".update.name")
                fields = normalise_fields(document.get("fields", {}), where + ".update")
            else:
                path = self.path_of_name(write["delete"], where + ".delete")
                fields = None
            planned.append((path, fields, exists))
        if len({p for p, _, _ in planned}) != len(planned):
            raise ApiError(400, "Cannot write to the same document more than once in one request.")

        results, statuses = [], []
        store = self.store
        for path, fields, exists in planned:
            name = store.name(path)
            fault = store.write_faults.take("POST", name)
            if fault:
                code = int(fault["writeCode"])
                results.append({})
                statuses.append({"code": code, "message": "%s (emulated)" % RPC_NAMES.get(code, "UNKNOWN")})
                continue
            if len(path) < 4 or path[0] != "users" or path[1] != uid:
                results.append({})
                statuses.append({"code": 7, "message": "Missing or insufficient permissions."})
                continue
            with store.lock:
                present = path in store.documents
                if exists is False and present:
                    results.append({})
                    statuses.append({"code": 6, "message": "Document already exists: %s" % name})
                    continue
                if exists is True and not present:
                    results.append({})
                    statuses.append({"code": 5, "message": "No document to update: %s" % name})
                    continue
                if fields is None:
                    store.documents.pop(path, None)
                    results.append({})
                else:
                    results.append({"updateTime": store.put_locked(path, fields)["updateTime"]})
                statuses.append({})
        return {"writeResults": results, "status": statuses}

    def fields_of(self, raw):
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            raise ApiError(400, "Invalid JSON payload received.")
        if not isinstance(body, dict):
            raise ApiError(400, "Invalid JSON payload received. Root element must be a message.")
        for key in body:
            if key not in ("fields", "name", "createTime", "updateTime"):
                raise ApiError(400, "Invalid JSON payload received. Unknown name \"%s\": "
                                    "Cannot find field." % key)
        return normalise_fields(body.get("fields", {}), "document")

    def list(self, collection, query):
        store = self.store
        try:
            size = int(query.get("pageSize", ["300"])[0])
        except ValueError:
            raise ApiError(400, "Invalid value at 'page_size' (TYPE_INT32).")
        if size <= 0:
            size = 300
        after = None
        token = query.get("pageToken", [""])[0]
        if token:
            try:
                after = json.loads(base64.urlsafe_b64decode(token.encode()))["after"]
            except (ValueError, KeyError, TypeError):
                raise ApiError(400, "Invalid page token.")
        with store.lock:
            ids = sorted(p[-1] for p in store.documents
                         if len(p) == len(collection) + 1 and p[:-1] == collection)
            if after is not None:
                ids = [i for i in ids if i > after]
            page = ids[:size]
            out = {}
            if page:
                out["documents"] = [store.document_json(collection + (i,), store.documents[collection + (i,)])
                                    for i in page]
            if len(ids) > size:
                out["nextPageToken"] = base64.urlsafe_b64encode(
                    json.dumps({"after": page[-1]}).encode()).decode()
            return out

    def control(self, method, raw_path, raw):
        store = self.store
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return self.answer(400, error_body(400, "control body is not JSON"))
        route = raw_path[len("/_emulator/"):]
        try:
            if route == "documents" and method == "POST":
                for doc in body.get("documents", []):
                    store.put(tuple(doc["path"]), normalise_fields(doc.get("fields", {}), "document"))
                return self.answer(200, {})
            if route == "documents" and method == "GET":
                with store.lock:
                    docs = [{"path": list(p), "fields": {k: output_value(v) for k, v in d["fields"].items()}}
                            for p, d in sorted(store.documents.items())]
                return self.answer(200, {"documents": docs})
            if route == "requests" and method == "GET":
                with store.lock:
                    return self.answer(200, {"requests": list(store.requests)})
            if route == "requests" and method == "DELETE":
                with store.lock:
                    store.requests.clear()
                return self.answer(200, {})
            if route == "faults" and method == "POST":
                if "writeCode" in body:
                    store.write_faults.add(dict(body, pathContains=body.get("documentContains", "")))
                else:
                    store.faults.add(body)
                return self.answer(200, {})
            if route == "faults" and method == "DELETE":
                store.faults.clear()
                store.write_faults.clear()
                return self.answer(200, {})
        except ApiError as e:
            return self.answer(e.code, error_body(e.code, e.message))
        self.answer(404, error_body(404, "no such control route"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--project", required=True)
    parser.add_argument("--auth-emulator", required=True, help="host:port of the Firebase Auth emulator")
    parser.add_argument("--certificate", help="serve HTTPS with this PEM certificate")
    parser.add_argument("--private-key", help="PEM private key of --certificate")
    args = parser.parse_args()

    Handler.store = Store(args.project)
    Handler.auth_host = args.auth_emulator
    context = None
    if args.certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.certificate, args.private_key)
    emulator_server.serve(Handler, args.host, args.port, "Firestore emulator", context)


if __name__ == "__main__":
    sys.exit(main())
