#!/usr/bin/env python3
"""Stand-ins for a libSQL server and for Cloudflare's D1 API on loopback, for tests.

Each serves a real SQLite file (--db) and speaks only what the engine uses.

--service libsql: POST /v3/pipeline (Hrana 3) with the requests execute, batch,
  get_autocommit and close. A null baton opens a stream (one sqlite3 connection
  per stream); every reply hands back a fresh baton naming the stream, or none
  once it is closed. Errors of statements are {message, code} (SQL_PARSE_ERROR
  for syntax errors). With --token a wrong bearer token gets 401. A stream idle
  for longer than --idle seconds expires (400, code STREAM_EXPIRED). Other paths
  answer 404.
--service d1: POST /client/v4/accounts/{account}/d1/database/{id}/raw (one
  statement or a batch, run as one transaction and rolled back whole on a
  failure) and GET /client/v4/accounts/{account}/d1/database (pages of per_page,
  filtered by name). Replies use Cloudflare's envelope; blobs are byte arrays,
  integers JavaScript numbers (rounded past 2^53), errors carry the codes 7500
  (SQL), 7404 (no such database) and 10000 (token). --database NAME=UUID adds a
  listed database (the first one is --db's file; others are empty files beside
  it); --extra N lists N more generated names.

Limits: no TLS session reuse, no HTTP/2, one process; nothing else of either
protocol exists here. Where Python's SQLite predates 3.41, unhex(X) is added
with the one-argument form only.

Switches, posted as a JSON list to /_fake/script, each used by the next request
in order: {"status", "json"} a reply of our choosing; "raw" a body sent as is;
"cut" valid JSON cut in half; "drop" a member name removed from the reply;
"close_mid_body" half the reply, then the connection closed; "stall" seconds
before the reply; "trickle" the reply sent in small pieces over that many
seconds; "size" a body of that many bytes, streamed; "file" a prepared
body sent from that file; "no_baton" the
reply without baton; "base_url" put into the reply; "redirect" a 307 to the
recording listener; "expire" expire every stream first. /_fake/requests lists
the recorded requests (?listener=second for the recording listener),
/_fake/reset clears script and records. The fake prints {"port",
"second_port"} once it listens and stops when stdin closes.
"""

import argparse
import base64
import json
import os
import re
import secrets
import socket
import sqlite3
import ssl
import string
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from slow_body import write_steadily

LOCK = threading.Lock()
SCRIPT = []
RECORDS = {"main": [], "second": []}
OPTIONS = {}
STREAMS = {}  # baton -> Stream
MAX_SAFE = 9007199254740991


class Stream:
    def __init__(self):
        self.conn = open_db(OPTIONS["db"])
        self.lock = threading.Lock()
        self.last = time.monotonic()


def open_db(path):
    conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False, timeout=5)
    conn.create_function("sleep", 1, lambda s: time.sleep(s) or s)
    # The servers run SQLite 3.41 or later, which has unhex built in.
    if sqlite3.sqlite_version_info < (3, 41):
        conn.create_function("unhex", 1, unhex, deterministic=True)
    return conn


def unhex(text):
    if not isinstance(text, str) or len(text) % 2:
        return None
    try:
        return bytes.fromhex(text) if all(c in string.hexdigits for c in text) else None
    except ValueError:
        return None


# ---- libSQL --------------------------------------------------------------------

def hrana_value(v):
    if v is None:
        return {"type": "null"}
    if isinstance(v, int):
        return {"type": "integer", "value": str(v)}
    if isinstance(v, float):
        return {"type": "float", "value": v}
    if isinstance(v, bytes):
        return {"type": "blob", "base64": base64.b64encode(v).decode().rstrip("=")}
    return {"type": "text", "value": v}


def hrana_arg(a):
    t = a.get("type")
    if t == "null":
        return None
    if t == "integer":
        return int(a["value"])
    if t == "float":
        return float(a["value"])
    if t == "blob":
        return base64.b64decode(a["base64"] + "==")
    return a.get("value")


def hrana_error(e):
    text = str(e)
    code = "SQL_PARSE_ERROR" if "syntax error" in text or "incomplete input" in text else "SQLITE_ERROR"
    if isinstance(e, sqlite3.IntegrityError):
        code = "SQLITE_CONSTRAINT"
    return {"message": text, "code": code}


def hrana_stmt(conn, stmt):
    args = [hrana_arg(a) for a in stmt.get("args", [])]
    before = conn.total_changes
    cur = conn.execute(stmt["sql"], args)
    cols = [{"name": d[0], "decltype": None} for d in cur.description] if cur.description else []
    rows = [[hrana_value(v) for v in row] for row in cur.fetchall()] if cur.description else []
    affected = conn.total_changes - before
    return {"cols": cols, "rows": rows, "affected_row_count": affected, "last_insert_rowid": None}


def hrana_request(stream, request):
    kind = request.get("type")
    conn = stream.conn
    try:
        if kind == "execute":
            return {"type": "ok", "response": {"type": "execute", "result": hrana_stmt(conn, request["stmt"])}}
        if kind == "get_autocommit":
            return {"type": "ok", "response": {"type": "get_autocommit", "is_autocommit": not conn.in_transaction}}
        if kind == "close":
            return {"type": "ok", "response": {"type": "close"}}
        if kind == "batch":
            steps = request["batch"]["steps"]
            results, errors = [], []
            for step in steps:
                cond = step.get("condition")
                if cond is not None and (results[cond["step"]] is None):
                    results.append(None)
                    errors.append(None)
                    continue
                try:
                    results.append(hrana_stmt(conn, step["stmt"]))
                    errors.append(None)
                except sqlite3.Error as e:
                    results.append(None)
                    errors.append(hrana_error(e))
            return {"type": "ok", "response": {"type": "batch", "result": {"step_results": results, "step_errors": errors}}}
        return {"type": "error", "error": {"message": "unknown request", "code": "PROTO"}}
    except sqlite3.Error as e:
        return {"type": "error", "error": hrana_error(e)}


def libsql_pipeline(handler, body, step):
    if OPTIONS["token"] is not None:
        if handler.headers.get("authorization") != "Bearer " + OPTIONS["token"]:
            return 401, {"error": "Unauthorized: invalid token"}
    doc = json.loads(body)
    baton = doc.get("baton")
    with LOCK:
        now = time.monotonic()
        for key, s in list(STREAMS.items()):
            if now - s.last > OPTIONS["idle"] or step.get("expire"):
                s.conn.close()
                del STREAMS[key]
        if baton is None:
            stream = Stream()
        else:
            stream = STREAMS.pop(baton, None)
    if stream is None:
        return 400, {"error": "The stream has expired due to inactivity", "code": "STREAM_EXPIRED"}
    closed = False
    results = []
    with stream.lock:
        for request in doc.get("requests", []):
            results.append(hrana_request(stream, request))
            if request.get("type") == "close":
                closed = True
        stream.last = time.monotonic()
    reply = {"baton": None, "base_url": None, "results": results}
    if closed:
        stream.conn.close()
    else:
        new_baton = secrets.token_hex(16)
        with LOCK:
            STREAMS[new_baton] = stream
        reply["baton"] = new_baton
    if step.get("no_baton"):
        reply.pop("baton")
    if "base_url" in step:
        reply["base_url"] = step["base_url"]
    return 200, reply


# ---- D1 ------------------------------------------------------------------------

def d1_value(v):
    if isinstance(v, bytes):
        return list(v)
    if isinstance(v, int) and abs(v) > MAX_SAFE:
        return int(float(v))  # what a JavaScript number keeps of it
    return v


def envelope(result=None, errors=None):
    return {"result": result, "errors": errors or [], "messages": [], "success": not errors}


def d1_error(code, message):
    return envelope(None, [{"code": code, "message": message}])


def d1_raw(path_db, body):
    doc = json.loads(body)
    statements = doc["batch"] if "batch" in doc else [doc]
    conn = open_db(path_db)
    out = []
    try:
        conn.execute("BEGIN")
        for st in statements:
            before = conn.total_changes
            cur = conn.execute(st["sql"], st.get("params", []))
            cols = [d[0] for d in cur.description] if cur.description else []
            rows = [[d1_value(v) for v in row] for row in cur.fetchall()] if cur.description else []
            out.append({"results": {"columns": cols, "rows": rows},
                        "meta": {"changes": conn.total_changes - before, "duration": 0.1},
                        "success": True})
        conn.execute("COMMIT")
    except sqlite3.Error as e:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        conn.close()
        return 400, d1_error(7500, "D1_ERROR: %s: SQLITE_ERROR" % e)
    conn.close()
    return 200, envelope(out)


def d1_handle(handler, method, body):
    if handler.headers.get("authorization") != "Bearer " + OPTIONS["token"]:
        return 401, d1_error(10000, "Authentication error")
    parsed = urllib.parse.urlsplit(handler.path)
    m = re.fullmatch(r"/client/v4/accounts/([^/]+)/d1/database(?:/([^/]+)(/raw)?)?", parsed.path)
    if not m or m.group(1) != OPTIONS["account"]:
        return 404, d1_error(7404, "Could not route to " + parsed.path)
    if m.group(2) is None and method == "GET":
        query = urllib.parse.parse_qs(parsed.query)
        per_page = int(query.get("per_page", ["100"])[0])
        page = int(query.get("page", ["1"])[0])
        name = query.get("name", [None])[0]
        listed = [d for d in OPTIONS["databases"] if name is None or name in d["name"]]
        chunk = listed[(page - 1) * per_page: page * per_page]
        return 200, envelope([{"uuid": d["uuid"], "name": d["name"], "version": "production"} for d in chunk])
    if m.group(3) and method == "POST":
        for d in OPTIONS["databases"]:
            if d["uuid"] == m.group(2):
                return d1_raw(d["path"], body)
        return 404, d1_error(7404, "The database %s could not be found" % m.group(2))
    return 404, d1_error(7404, "No route")


# ---- HTTP ------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    listener = "main"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("content-length", "0"))
        return self.rfile.read(length) if length else b""

    def send(self, status, body, extra=None):
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        body = self.read_body()
        if self.path.startswith("/_fake/"):
            return self.control(method, body)
        with LOCK:
            RECORDS[self.listener].append({
                "method": method, "path": self.path,
                "headers": [[k.lower(), v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace")})
            step = SCRIPT.pop(0) if SCRIPT and self.listener == "main" else {}
        if self.listener == "second":
            return self.send(200, b'{"recorded":true}')
        if step.get("stall"):
            time.sleep(step["stall"])
        if step.get("redirect"):
            target = "http://127.0.0.1:%d%s" % (self.second_port, self.path)
            return self.send(307, b"", extra={"location": target})
        if "size" in step:
            return self.stream_bytes(step["size"])
        if "file" in step:
            return self.stream_file(step["file"])
        if "json" in step or "raw" in step:
            payload = step["raw"].encode() if "raw" in step else json.dumps(step["json"]).encode()
            return self.finish_reply(step.get("status", 200), payload, step)
        if OPTIONS["service"] == "libsql":
            if self.path.split("?")[0] != "/v3/pipeline" or method != "POST":
                return self.send(404, b"Not found")
            status, reply = libsql_pipeline(self, body, step)
        else:
            status, reply = d1_handle(self, method, body)
        for name in step.get("drop", []):
            reply.pop(name, None)
        return self.finish_reply(status, json.dumps(reply).encode(), step)

    def finish_reply(self, status, payload, step):
        if step.get("cut"):
            payload = payload[: len(payload) // 2]
        if step.get("trickle"):
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            try:
                write_steadily(self.wfile, payload, step["trickle"])
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if step.get("close_mid_body"):
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send(status, payload)

    def stream_bytes(self, size):
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(size))
        self.end_headers()
        chunk = b" " * 65536
        left = size
        try:
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
        except (BrokenPipeError, ConnectionResetError):
            pass

    def stream_file(self, path):
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(os.path.getsize(path)))
        self.end_headers()
        try:
            with open(path, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def control(self, method, body):
        path = self.path
        if path == "/_fake/script" and method == "POST":
            with LOCK:
                SCRIPT.extend(json.loads(body or b"[]"))
            return self.send(200, b"null")
        if path == "/_fake/reset" and method == "POST":
            with LOCK:
                SCRIPT.clear()
                RECORDS["main"].clear()
                RECORDS["second"].clear()
            return self.send(200, b"null")
        if path.startswith("/_fake/requests"):
            which = "second" if "listener=second" in path else "main"
            with LOCK:
                data = json.dumps(RECORDS[which]).encode()
            return self.send(200, data)
        if path == "/_fake/streams":
            with LOCK:
                data = json.dumps(len(STREAMS)).encode()
            return self.send(200, data)
        return self.send(404, b'{"error":"unknown control path"}')


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", choices=["libsql", "d1"], required=True)
    parser.add_argument("--db", required=True)
    parser.add_argument("--token", default=None)
    parser.add_argument("--idle", type=float, default=10.0)
    parser.add_argument("--account", default="0123456789abcdef0123456789abcdef")
    parser.add_argument("--database", action="append", default=[])
    parser.add_argument("--extra", type=int, default=0)
    parser.add_argument("--tls-cert", default=None)
    parser.add_argument("--tls-key", default=None)
    parser.add_argument("--client-ca", default=None, help="require a client certificate signed by it")
    args = parser.parse_args()
    OPTIONS.update(service=args.service, db=args.db, token=args.token, idle=args.idle,
                   account=args.account)
    databases = []
    for i, item in enumerate(args.database or ["main=00000000-0000-4000-8000-000000000001"]):
        name, uuid = item.split("=", 1)
        path = args.db if i == 0 else os.path.join(os.path.dirname(args.db) or ".", "d1-%s.db" % uuid)
        databases.append({"name": name, "uuid": uuid, "path": path})
    for i in range(args.extra):
        databases.append({"name": "generated-%04d" % i, "uuid": "ffffffff-0000-4000-8000-%012d" % i,
                          "path": os.path.join(os.path.dirname(args.db) or ".", "d1-generated.db")})
    OPTIONS["databases"] = databases

    second = QuietServer(("127.0.0.1", 0), type("SecondHandler", (Handler,), {"listener": "second"}))
    main_server = QuietServer(("127.0.0.1", 0), type("MainHandler", (Handler,), {"second_port": second.server_address[1]}))
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)
        main_server.socket = context.wrap_socket(main_server.socket, server_side=True)
    for server in (second, main_server):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": main_server.server_address[1], "second_port": second.server_address[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
