#!/usr/bin/env python3
"""A stand-in for a ClickHouse server's HTTP interface on loopback, for tests.

Limits: no SQL engine. Statements are answered by exact text: from a script,
the connect probe, USE, KILL QUERY, "SELECT number FROM numbers(N)", and the
system-table statements of the catalog and the monitor, answered over one
JSON model of databases, tables, columns, indexes and functions (--model, or
a small built-in one) with their param_ values. One server, no compression,
no progress headers, HTTP/1.1 with chunked replies only. Query numbers of the
monitor come from the fake's own hash of the query id, not cityHash64.

Reply headers, as a current server sends them: X-ClickHouse-Summary on every
reply, errors too (its counts are texts: read_rows and result_rows are the
rows sent, written_rows is the script's "written_rows" or 0, the byte counts
and elapsed_ns are made up), X-ClickHouse-Query-Id (the query_id sent, else a
new UUID), X-ClickHouse-Timezone (UTC), X-ClickHouse-Server-Display-Name, and
X-ClickHouse-Format on replies that carry a result; X-ClickHouse-Exception-Code
on every error reply. The summary is the one known when the headers go out,
as a small result's is, which fits in the first block the server writes.

What it checks and keeps, as a server would:
  - the fixed settings every request must carry (default_format and the
    three output_format_json_quote settings, cancel_http_readonly_queries_on_
    client_close, date_time_output_format); a missing one is code 115,
    except on a bare "SELECT version()" carrying none of them, answered in
    the server's default format (TabSeparated) as a server does;
  - X-ClickHouse-User and X-ClickHouse-Key against --user and --key (a wrong
    pair is code 516 with status 401);
  - the database parameter against the known databases (code 81);
  - HTTP sessions by session_id: USE changes their database, a busy session
    answers code 373;
  - readonly=2 refuses writes with code 164;
  - max_execution_time stops a held statement with code 159.

Each request is logged (settings, params, session_id, query_id and body; never
the key). Control paths under /_fake/, used by the tests only:
  POST /_fake/script    {"statement text": reply, ...} added to the script
  GET  /_fake/requests  the log
  POST /_fake/reset     clears the script and the log
  POST /_fake/busy      {"session_id": id, "times": n}: the next n requests of
                        that session answer code 373
  POST /_fake/stall     from now on every statement is read and logged but
                        never answered, as by a server that was stopped
                        (control paths still answer)

A scripted reply (the connect probe's too) is an object with any of: "names", "types", "rows" (lists),
"written_rows" (the summary's count), "summary" (the X-ClickHouse-Summary
header value as text, or null for none, as servers before 19.x send), "error"
({"code", "message", "status", and "header_code": the exception-code header's
value as text, or null for none; "body": the error body instead of the
current form; "summary" as above}), "hold" (seconds before the body, ended early by KILL
QUERY), "exception_after" (rows before an exception line {"code","message"}),
"cut_after" (rows before the connection is dropped), "stall_after" (rows before
the reply stops without ending, the connection kept open), "names_only", "raw" (a
body sent as is), "raw_file" (a file sent as the body, in 1 MiB chunks), "drip"
(seconds between rows).

It prints one JSON line with its port on stdout once it listens, and stops
when stdin closes.
"""

import argparse
import hashlib
import json
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
SCRIPT = {}
LOG = []
SESSIONS = {}
BUSY = {}
RUNNING = {}  # query_id -> {event (set when killed), query, user, database, start}
STALLED = threading.Event()
OPTIONS = {}

FIXED = {
    "default_format": "JSONCompactEachRowWithNamesAndTypes",
    "output_format_json_quote_64bit_integers": "1",
    "output_format_json_quote_decimals": "1",
    "output_format_json_quote_denormals": "1",
    "cancel_http_readonly_queries_on_client_close": "1",
    "date_time_output_format": "simple",
}
PROBE = "SELECT version(), currentUser(), currentDatabase(), toString(getSetting('readonly'))"
WRITES = ("INSERT", "CREATE", "DROP", "ALTER", "TRUNCATE", "RENAME", "DELETE", "UPDATE",
          "OPTIMIZE", "SYSTEM")
VERSION = "24.8.4.13"

TABLE_QUERY = ("SELECT database, name, engine, toString(total_rows), comment FROM system.tables "
               "WHERE NOT is_temporary AND name NOT LIKE '.inner%'")
SYSTEM_LIST = "('system', 'INFORMATION_SCHEMA', 'information_schema')"
PID = "cityHash64(query_id) % 9007199254740991"
DEFAULT_MODEL = {
    "databases": {
        "default": {"comment": "", "tables": {
            "hits": {"engine": "MergeTree", "total_rows": 3, "comment": "page hits",
                     "columns": [
                         {"name": "id", "type": "UInt32", "pk": True, "sk": True},
                         {"name": "url", "type": "String", "sk": True},
                         {"name": "views", "type": "UInt64", "default_kind": "MATERIALIZED",
                          "default_expression": "1"},
                         {"name": "note", "type": "Nullable(String)", "comment": "free text"}],
                     "indexes": [{"name": "idx_url", "type_full": "bloom_filter(0.01)",
                                  "expr": "url", "granularity": 4, "bytes": 512}],
                     "parts": [4096, 2048, 64],
                     "create": "CREATE TABLE default.hits (`id` UInt32, `url` String, `views` "
                               "UInt64 MATERIALIZED 1, `note` Nullable(String) COMMENT 'free text',"
                               " INDEX idx_url url TYPE bloom_filter(0.01) GRANULARITY 4) ENGINE = "
                               "MergeTree ORDER BY (id, url) COMMENT 'page hits'",
                     "dependents": [["default", "hits_daily"]]},
            "hits_daily": {"engine": "MaterializedView", "total_rows": None,
                           "columns": [{"name": "day", "type": "Date"}],
                           "create": "CREATE MATERIALIZED VIEW default.hits_daily AS SELECT "
                                     "today() AS day FROM hits",
                           "as_select": "SELECT today() AS day FROM hits"}}},
        "analytics": {"comment": "events", "tables": {
            "events": {"engine": "Log", "total_rows": 10,
                       "columns": [{"name": "at", "type": "DateTime"}],
                       "create": "CREATE TABLE analytics.events (`at` DateTime) ENGINE = Log"}}},
    },
    "functions": [{"name": "plus_one", "create": "CREATE FUNCTION plus_one AS x -> x + 1"}],
    "settings": [["max_threads", "8", "The maximum number of threads", "Session"],
                 ["max_connections", "4096", "The maximum number of connections", "Server"]],
}
MODEL = {}


def fake_pid(query_id):
    return int.from_bytes(hashlib.sha256(query_id.encode()).digest()[:8], "big") % 9007199254740991


def tables_of(database=None, system=True):
    for db, spec in MODEL["databases"].items():
        if database is not None and db != database:
            continue
        for name, table in spec["tables"].items():
            yield db, name, table


def table_line(db, name, table):
    rows = table.get("total_rows")
    return [db, name, table.get("engine", "MergeTree"), None if rows is None else str(rows),
            table.get("comment", "")]


def catalog(text, params):
    """Rows for the catalog and monitor statements, or None."""
    dbs = MODEL["databases"]
    if text == ("SELECT name, toString((SELECT count() FROM system.tables t WHERE t.database = "
                "d.name)), comment FROM system.databases d WHERE name NOT IN %s OR name = "
                "{current:String} ORDER BY name" % SYSTEM_LIST):
        return [[db, str(len(spec["tables"])), spec.get("comment", "")] for db, spec in sorted(dbs.items())]
    if text == TABLE_QUERY + " AND database = {db:String} ORDER BY engine LIKE '%View', name":
        lines = [table_line(*t) for t in tables_of(params.get("db"))]
        return sorted(lines, key=lambda l: (l[2].endswith("View"), l[1]))
    if text == "SELECT toString(count()) FROM system.functions WHERE origin = 'SQLUserDefined'":
        return [[str(len(MODEL["functions"]))]]
    if text == "SELECT name FROM system.functions WHERE origin = 'SQLUserDefined' ORDER BY name":
        return sorted([f["name"]] for f in MODEL["functions"])
    if text == ("SELECT name FROM system.data_skipping_indices WHERE database = {db:String} AND "
                "table = {t:String} ORDER BY name"):
        table = dbs.get(params.get("db"), {"tables": {}})["tables"].get(params.get("t"), {})
        return sorted([i["name"]] for i in table.get("indexes", []))
    if text == TABLE_QUERY + " AND database = {db:String} AND name = {t:String}":
        table = dbs.get(params.get("db"), {"tables": {}})["tables"].get(params.get("t"))
        return [table_line(params["db"], params["t"], table)] if table else []
    if text.startswith(TABLE_QUERY + " AND name ILIKE {p:String} AND database NOT IN " + SYSTEM_LIST):
        needle = params.get("p", "").strip("%").replace("\\_", "_").replace("\\%", "%").lower()
        found = [table_line(*t) for t in tables_of() if needle in t[1].lower()]
        return sorted(found, key=lambda l: (len(l[1]), l[1]))
    if text == ("SELECT name, type, default_kind, default_expression, comment, "
                "toString(is_in_primary_key), toString(is_in_sorting_key) FROM system.columns "
                "WHERE database = {db:String} AND table = {t:String} ORDER BY position"):
        table = dbs.get(params.get("db"), {"tables": {}})["tables"].get(params.get("t"), {})
        return [[c["name"], c["type"], c.get("default_kind", ""), c.get("default_expression", ""),
                 c.get("comment", ""), "1" if c.get("pk") else "0", "1" if c.get("sk") else "0"]
                for c in table.get("columns", [])]
    if text == ("SELECT name, type_full, expr, toString(granularity), toString(data_compressed_bytes)"
                " FROM system.data_skipping_indices WHERE database = {db:String} AND table = "
                "{t:String} ORDER BY name"):
        table = dbs.get(params.get("db"), {"tables": {}})["tables"].get(params.get("t"), {})
        return [[i["name"], i["type_full"], i["expr"], str(i["granularity"]), str(i["bytes"])]
                for i in table.get("indexes", [])]
    if text == ("SELECT toString(sum(bytes_on_disk)), toString(sum(data_compressed_bytes)), "
                "toString(sum(primary_key_bytes_in_memory)) FROM system.parts WHERE active AND "
                "database = {db:String} AND table = {t:String}"):
        table = dbs.get(params.get("db"), {"tables": {}})["tables"].get(params.get("t"), {})
        return [[str(v) for v in table.get("parts", [0, 0, 0])]]
    if text == ("SELECT create_table_query FROM system.tables WHERE database = {db:String} AND "
                "name = {t:String}"):
        table = dbs.get(params.get("db"), {"tables": {}})["tables"].get(params.get("t"))
        return [[table.get("create", "")]] if table else []
    if text == "SELECT create_query FROM system.functions WHERE name = {t:String}":
        return [[f["create"]] for f in MODEL["functions"] if f["name"] == params.get("t")]
    if text == ("SELECT expr, type_full, toString(granularity) FROM system.data_skipping_indices "
                "WHERE database = {db:String} AND table = {t:String} AND name = {i:String}"):
        table = dbs.get(params.get("db"), {"tables": {}})["tables"].get(params.get("t"), {})
        return [[i["expr"], i["type_full"], str(i["granularity"])]
                for i in table.get("indexes", []) if i["name"] == params.get("i")]
    if text == ("SELECT arrayStringConcat(dependencies_database, '\\x1f'), arrayStringConcat("
                "dependencies_table, '\\x1f'), as_select FROM system.tables WHERE database = "
                "{db:String} AND name = {t:String}"):
        table = dbs.get(params.get("db"), {"tables": {}})["tables"].get(params.get("t"))
        if table is None:
            return []
        deps = table.get("dependents", [])
        return [["\x1f".join(d for d, _ in deps), "\x1f".join(t for _, t in deps),
                 table.get("as_select", "")]]
    if text == TABLE_QUERY + " AND database NOT IN " + SYSTEM_LIST:
        return [table_line(*t) for t in tables_of()]
    if text.startswith("SELECT c.table, t.engine, c.name, c.type, toString(c.is_in_primary_key) FROM"):
        rows = []
        for db, name, table in sorted(tables_of(params.get("db")), key=lambda t: t[1]):
            for c in table.get("columns", []):
                rows.append([name, table.get("engine", "MergeTree"), c["name"], c["type"],
                             "1" if c.get("pk") else "0"])
        return rows
    if text == ("SELECT toString(%s), user, current_database, toString(address), toString(round("
                "elapsed * 1000)), query, toString(is_cancelled) FROM system.processes WHERE "
                "query_id <> queryID() ORDER BY elapsed DESC LIMIT 500" % PID):
        with LOCK:
            running = list(RUNNING.items())
        now = time.monotonic()
        return [[str(fake_pid(qid)), info["user"], info["database"], "127.0.0.1",
                 str(int((now - info["start"]) * 1000)), info["query"],
                 "1" if info["event"].is_set() else "0"] for qid, info in running]
    if text.startswith("SELECT toString((SELECT sum(value) FROM system.metrics"):
        return [[str(len(RUNNING) + 1), "4096"]]
    if text.startswith("SELECT name, value, description, 'Server' FROM system.server_settings"):
        needle = params.get("p", "").strip("%").replace("\\_", "_").lower()
        return sorted(([n, v, d, c] for n, v, d, c in MODEL["settings"] if needle in n.lower()),
                      key=lambda r: r[0])
    if text.startswith("SELECT table, toString(sum(bytes_on_disk))"):
        rows = [[name, *[str(v) for v in table.get("parts", [0, 0, 0])],
                 str(table.get("total_rows") or 0)]
                for _, name, table in tables_of(params.get("db"))]
        return sorted(rows, key=lambda r: -int(r[1]))
    if text == "SELECT query_id FROM system.processes WHERE %s = {pid:UInt64}" % PID:
        with LOCK:
            ids = list(RUNNING)
        return [[qid] for qid in ids if str(fake_pid(qid)) == params.get("pid")]
    return None


def hang():
    """Holds the request's thread (and its connection) until the fake stops."""
    threading.Event().wait()


def exception_text(code, message):
    return "Code: %d. DB::Exception: %s. (FAKE) (version %s)" % (code, message, VERSION)


AUTO = object()  # the summary or exception-code header a current server would send


def summary_text(read_rows=0, written_rows=0):
    return json.dumps({"read_rows": str(read_rows), "read_bytes": str(read_rows * 8),
                       "written_rows": str(written_rows), "written_bytes": str(written_rows * 8),
                       "total_rows_to_read": str(read_rows), "result_rows": str(read_rows),
                       "result_bytes": str(read_rows * 8), "elapsed_ns": "662334"},
                      separators=(",", ":"))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", "replace") if length else ""

    def _send_plain(self, status, body, headers=None):
        data = body.encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain; charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _headers(self, summary, result_format=None):
        settings = getattr(self, "settings", {})
        headers = {"X-ClickHouse-Server-Display-Name": "fake-clickhouse",
                   "X-ClickHouse-Query-Id": settings.get("query_id") or str(uuid.uuid4()),
                   "X-ClickHouse-Timezone": "UTC"}
        if result_format is not None:
            headers["X-ClickHouse-Format"] = result_format
        if summary is not None:
            headers["X-ClickHouse-Summary"] = summary_text() if summary is AUTO else summary
        return headers

    def _error(self, code, message, status=500, header_code=AUTO, body=None, summary=AUTO):
        headers = self._headers(summary)
        if header_code is AUTO:
            header_code = str(code)
        if header_code is not None:
            headers["X-ClickHouse-Exception-Code"] = header_code
        self._send_plain(status, exception_text(code, message) + "\n" if body is None else body,
                         headers)

    def _chunk(self, data):
        if isinstance(data, str):
            data = data.encode()
        if data:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

    def _start_chunked(self, summary=AUTO):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=UTF-8")
        self.send_header("Transfer-Encoding", "chunked")
        for name, value in self._headers(summary, FIXED["default_format"]).items():
            self.send_header(name, value)
        self.end_headers()

    def _end_chunked(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def do_GET(self):
        if self.path.startswith("/_fake/requests"):
            with LOCK:
                self._send_plain(200, json.dumps(LOG))
            return
        self._send_plain(200, "Ok.\n")

    def do_POST(self):
        if self.path.startswith("/_fake/"):
            return self._control()
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query,
                                      keep_blank_values=True)
        settings = {k: v[-1] for k, v in query.items()}
        self.settings = settings
        body = self._body()
        params = {k[6:]: v for k, v in settings.items() if k.startswith("param_")}
        entry = {"settings": {k: v for k, v in settings.items() if not k.startswith("param_")},
                 "params": params, "session_id": settings.get("session_id"),
                 "query_id": settings.get("query_id"), "body": body,
                 "user": self.headers.get("X-ClickHouse-User")}
        with LOCK:
            LOG.append(entry)
        if STALLED.is_set():
            return hang()
        if body.strip() == "SELECT version()" and not any(name in settings for name in FIXED) and \
                self.headers.get("X-ClickHouse-User") == OPTIONS["user"] and \
                (self.headers.get("X-ClickHouse-Key") or "") == OPTIONS["key"]:
            return self._send_plain(200, VERSION + "\n", self._headers(summary_text(1), "TabSeparated"))
        for name, value in FIXED.items():
            if settings.get(name) != value:
                return self._error(115, "Unknown setting or wrong value: %s" % name, 400)
        if self.headers.get("X-ClickHouse-User") != OPTIONS["user"] or \
                (self.headers.get("X-ClickHouse-Key") or "") != OPTIONS["key"]:
            return self._error(516, "%s: Authentication failed: password is incorrect, or there "
                               "is no user with such name" % self.headers.get("X-ClickHouse-User"),
                               401)
        database = settings.get("database")
        if database and database not in OPTIONS["databases"]:
            return self._error(81, "Database %s does not exist" % database, 404)
        session_id = settings.get("session_id")
        if session_id:
            with LOCK:
                left = BUSY.get(session_id, 0)
                if left > 0:
                    BUSY[session_id] = left - 1
                    busy = True
                else:
                    busy = False
                session = SESSIONS.setdefault(session_id, {"database": "default"})
            if busy:
                return self._error(373, "Session %s is locked by a concurrent client" % session_id)
        else:
            session = {"database": database or "default"}
        if database:
            session = dict(session, database=database)
        self._statement(body.strip(), settings, params, session_id, session)

    def _control(self):
        body = self._body()
        with LOCK:
            if self.path == "/_fake/script":
                SCRIPT.update(json.loads(body))
            elif self.path == "/_fake/reset":
                SCRIPT.clear()
                LOG.clear()
                BUSY.clear()
            elif self.path == "/_fake/busy":
                spec = json.loads(body)
                BUSY[spec["session_id"]] = spec["times"]
            elif self.path == "/_fake/stall":
                STALLED.set()
        self._send_plain(200, "{}")

    def _statement(self, text, settings, params, session_id, session):
        upper = text.upper()
        readonly = settings.get("readonly") == "2"
        if text == PROBE and text not in SCRIPT:
            names, types = ["version()", "currentUser()", "currentDatabase()",
                            "toString(getSetting('readonly'))"], ["String"] * 4
            row = [VERSION, OPTIONS["user"], session["database"], OPTIONS["readonly_profile"]]
            return self._rows(names, types, [row])
        m = re.fullmatch(r"USE\s+`((?:[^`\\]|\\.)*)`", text)
        if m:
            name = re.sub(r"\\(.)", r"\1", m.group(1))
            if name not in OPTIONS["databases"]:
                return self._error(81, "Database %s does not exist" % name, 404)
            with LOCK:
                SESSIONS.setdefault(session_id, {})["database"] = name
            return self._rows([], [], [])
        m = re.fullmatch(r"KILL QUERY WHERE query_id = \{id:String\} (SYNC|ASYNC)", text)
        if m:
            target = params.get("id")
            with LOCK:
                info = RUNNING.get(target)
            rows = []
            if info is not None:
                info["event"].set()
                rows.append(["finished" if m.group(1) == "SYNC" else "waiting", target,
                             OPTIONS["user"], ""])
            return self._rows(["kill_status", "query_id", "user", "query"],
                              ["String", "String", "String", "String"], rows)
        if readonly and upper.split(" ", 1)[0] in WRITES:
            return self._error(164, "%s: Cannot execute query in readonly mode" % OPTIONS["user"])
        with LOCK:
            reply = SCRIPT.get(text)
        if reply is None:
            rows = catalog(text, params)
            if rows is not None:
                width = len(rows[0]) if rows else 1
                return self._rows(["c%d" % i for i in range(width)], ["Nullable(String)"] * width,
                                  rows)
            m = re.fullmatch(r"SELECT number FROM numbers\((\d+)\)", text)
            if m:
                rows = [[str(i)] for i in range(int(m.group(1)))]
                return self._rows(["number"], ["UInt64"], rows)
            return self._error(62, "Syntax error: the fake has no script for this statement")
        summary = reply["summary"] if "summary" in reply else \
            summary_text(len(reply.get("rows", [])), reply.get("written_rows", 0))
        if "error" in reply:
            err = reply["error"]
            return self._error(err["code"], err["message"], err.get("status", 500),
                               err.get("header_code", AUTO), err.get("body"),
                               err["summary"] if "summary" in err else AUTO)
        if "raw_file" in reply:
            self._start_chunked(summary)
            try:
                with open(reply["raw_file"], "rb") as body:
                    while True:
                        block = body.read(1 << 20)
                        if not block:
                            break
                        self._chunk(block)
                return self._end_chunked()
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
                return
        if "raw" in reply:
            self._start_chunked(summary)
            self._chunk(reply["raw"])
            return self._end_chunked()
        hold = reply.get("hold")
        if hold:
            event = threading.Event()
            query_id = settings.get("query_id")
            with LOCK:
                RUNNING[query_id] = {"event": event, "query": text, "user": OPTIONS["user"],
                                     "database": session["database"], "start": time.monotonic()}
            limit = int(settings.get("max_execution_time") or 0)
            waited = event.wait(min(hold, limit) if limit else hold)
            with LOCK:
                RUNNING.pop(query_id, None)
            if waited:
                return self._error(394, "Query was cancelled")
            if limit and limit < hold:
                return self._error(159, "Timeout exceeded: elapsed %d seconds, maximum: %d"
                                   % (limit, limit))
        self._rows(reply.get("names", []), reply.get("types", []), reply.get("rows", []),
                   summary=summary, names_only=reply.get("names_only"),
                   exception_after=reply.get("exception_after"),
                   cut_after=reply.get("cut_after"), drip=reply.get("drip"),
                   stall_after=reply.get("stall_after"))

    def _rows(self, names, types, rows, summary=AUTO, names_only=False, exception_after=None,
              cut_after=None, drip=None, stall_after=None):
        self._start_chunked(summary_text(len(rows)) if summary is AUTO else summary)
        try:
            if names:
                self._chunk(json.dumps(names) + "\n")
                if names_only:
                    return self._end_chunked()
                self._chunk(json.dumps(types) + "\n")
            batch = []
            for i, row in enumerate(rows):
                if exception_after is not None and i == exception_after["rows"]:
                    self._chunk("".join(batch))
                    batch = []
                    self._chunk(exception_text(exception_after["code"],
                                               exception_after["message"]) + "\n")
                    return self._end_chunked()
                if cut_after is not None and i == cut_after:
                    self._chunk("".join(batch))
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                    self.close_connection = True
                    return
                if stall_after is not None and i == stall_after:
                    self._chunk("".join(batch))
                    self.wfile.flush()
                    return hang()
                batch.append(json.dumps(row, ensure_ascii=False) + "\n")
                if drip:
                    self._chunk("".join(batch))
                    batch = []
                    time.sleep(drip)
                elif len(batch) >= 500:
                    self._chunk("".join(batch))
                    batch = []
            self._chunk("".join(batch))
            self._end_chunked()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="default")
    parser.add_argument("--key", default="")
    parser.add_argument("--databases", default="default,system,analytics")
    parser.add_argument("--readonly-profile", default="0")
    parser.add_argument("--model", help="a JSON file in the shape of DEFAULT_MODEL")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    MODEL.update(json.load(open(args.model)) if args.model else DEFAULT_MODEL)
    OPTIONS.update(user=args.user, key=args.key, databases=args.databases.split(","),
                   readonly_profile=args.readonly_profile)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
