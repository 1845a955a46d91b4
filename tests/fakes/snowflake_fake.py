#!/usr/bin/python3
"""A stand-in for a Snowflake account's REST endpoints on loopback, for tests.

Limits: one account, no warehouses, no real storage, no SQL beyond a small
rewrite onto sqlite3 (qualified names lose their database and schema; no
ALTER COLUMN and no ALTER TABLE ... ADD CONSTRAINT, which sqlite lacks; a
declared NUMBER(p,s) or VARCHAR(n) is listed with its sizes, INTEGER as
NUMBER(38,0), any other type as TEXT). Statements are answered by exact text from a script, by
a few built-in catalog answers over the sqlite tables (SHOW DATABASES, SHOW
SCHEMAS, the INFORMATION_SCHEMA listings of tables, views, columns and
groups, SHOW ... KEYS, GET_DDL, EXPLAIN USING JSON), or run on sqlite3 with
"?" bindings. Results are JSON rowsets, or Arrow streams when the login asked
for ARROW and the scripted reply carries them (base64 text of streams written
by tests/fakes/arrow_fixtures.mjs: this fake writes no Arrow itself, so its
own answers stay JSON, a form the service may also choose); rows past the
first page are served as gzip chunks from this server with a chunk header it
checks.

What it checks and keeps, as the service does:
  - the login: ACCOUNT_NAME and LOGIN_NAME against --account and --user, the
    password against --password, or with AUTHENTICATOR SNOWFLAKE_JWT a token
    signed RS256 by the key of --public-key whose iss, sub, iat and exp are
    checked (code 390100 when anything is wrong, 390144 for a bad JWT);
  - the session token of every query, poll and abort request (390112 when the
    login expired, after --expire-after requests or /_fake/expire);
  - one sqlite connection per login, so that a second login has its own
    transaction;
  - a statement held by the script stays running (333333 through its
    getResultUrl) until aborted or its time passes; an aborted one ends with
    000604.

Every request is logged (path, query, headers but Authorization, body; the
password never). Control paths under /_fake/, used by the tests only:
  POST /_fake/script   {"statement text": reply, ...} added to the script
  GET  /_fake/requests the log
  POST /_fake/reset    clears the script and the log
  POST /_fake/expire   {} : every login made so far expires now
  POST /_fake/sql      {"sql": text}: runs a statement on the store directly,
                       answering its rows (to check what was saved)

A scripted reply is an object with any of: "rowtype" (list of column
descriptions), "rows" (the first rows), "chunks" (list of chunk objects:
"rows", and optionally "status", "raw" body, "plain" (not gzipped), "cut"
(the gzip stream cut short), "count" (the announced rowCount), "drop" (the
connection closes mid-body), "stall" (seconds the chunk's body stops halfway,
its connection open), "trickle" (seconds over which the chunk's body is sent
in small pieces), "arrow" (the base64 of the chunk's Arrow stream,
sent to logins that asked for ARROW)), "arrow" (the base64 Arrow stream of
the first rows, sent as rowsetBase64 to logins that asked for ARROW), "statementTypeId", "error" ({"code",
"message"}), "http" ({"status", "body", "content_type"}) sent as is,
"running" (polls answered 333333 before the result), "hold" (seconds the
statement stays running unless aborted), "result_url" (the getResultUrl sent),
"gzip_reply" (the reply sent with Content-Encoding gzip; "cut" too: cut short).

With --tls-cert and --tls-key it speaks HTTPS only. It prints one JSON line with its port on stdout once it listens, and stops
when stdin closes.
"""

import argparse
import base64
import gzip
import glob
import json
import os
import re
import shutil
import signal
import sqlite3
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from slow_body import write_steadily

LOCK = threading.Lock()
SCRIPT = {}
LOG = []
TOKENS = {}   # token -> {"conn": sqlite3.Connection, "expired": bool, "requests": int}
QUERIES = {}  # query id -> {"reply": dict, "polls": int, "until": float, "aborted": bool}
CHUNKS = {}   # chunk id -> chunk object with its body
ABORTED = set()
OPTIONS = {}
CHUNK_KEY = "fake-chunk-key"

SEED = """
CREATE TABLE CUSTOMERS (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL, CITY TEXT);
INSERT INTO CUSTOMERS VALUES (1, 'Ada', 'London'), (2, 'Grace', 'New York'), (3, 'Linus', NULL);
CREATE TABLE NUMBERS (N INTEGER PRIMARY KEY, LABEL TEXT);
CREATE TABLE ORDERS (ORDER_ID INTEGER PRIMARY KEY, CUSTOMER_ID INTEGER NOT NULL REFERENCES CUSTOMERS (ID),
                     AMOUNT REAL, UNIQUE (CUSTOMER_ID, AMOUNT));
INSERT INTO ORDERS VALUES (10, 1, 9.5), (11, 2, 20.0);
CREATE VIEW BIG_CUSTOMERS AS SELECT * FROM CUSTOMERS WHERE ID > 1;
"""

PLAN = {
    "GlobalStats": {"partitionsTotal": 1, "partitionsAssigned": 1, "bytesAssigned": 1024},
    "Operations": [[
        {"id": 0, "operation": "Result", "expressions": ["CUSTOMERS.ID", "CUSTOMERS.NAME"]},
        {"id": 1, "parentOperators": [0], "operation": "TableScan", "objects": ["DEMO.PUBLIC.CUSTOMERS"],
         "partitionsAssigned": 1},
    ]],
}


def envelope(data=None, success=True, code=None, message=None):
    return {"data": data, "code": code, "message": message, "success": success}


def error_envelope(code, message):
    return envelope(None, False, code, message)


def column_of(name, values):
    kind = "text"
    for v in values:
        if isinstance(v, bool):
            return {"name": name, "type": "boolean", "nullable": True}
        if isinstance(v, int):
            kind = "fixed"
        elif isinstance(v, float):
            kind = "real"
        elif v is not None:
            kind = "text"
            break
    if kind == "fixed":
        return {"name": name, "type": "fixed", "precision": 38, "scale": 0, "nullable": True}
    if kind == "real":
        return {"name": name, "type": "real", "nullable": True}
    return {"name": name, "type": "text", "length": 16777216, "nullable": True}


def cell_text(v):
    if v is None:
        return None
    if isinstance(v, float):
        return repr(v)
    return str(v)


def rows_reply(names, rows, rowtype=None):
    columns = rowtype or [column_of(n, [r[i] for r in rows]) for i, n in enumerate(names)]
    text_rows = [[cell_text(v) for v in r] for r in rows]
    reply = {"rowtype": columns, "rows": text_rows}
    first = OPTIONS["first_rows"]
    if len(text_rows) > first:
        rest = text_rows[first:]
        reply["rows"] = text_rows[:first]
        size = OPTIONS["chunk_rows"]
        reply["chunks"] = [{"rows": rest[i:i + size]} for i in range(0, len(rest), size)]
    return reply


def quoted_parts(reference):
    # "DB"."SCHEMA"."NAME" -> ["DB", "SCHEMA", "NAME"]
    parts, current, inside, i = [], "", False, 0
    while i < len(reference):
        c = reference[i]
        if c == '"':
            if inside and i + 1 < len(reference) and reference[i + 1] == '"':
                current += '"'
                i += 1
            else:
                inside = not inside
        elif c == "." and not inside:
            parts.append(current)
            current = ""
        else:
            current += c
        i += 1
    parts.append(current)
    return parts


def sqlite_tables(conn, kind):
    return [r[0] for r in conn.execute(
        "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name", (kind,))]


def primary_key_columns(conn, table):
    info = conn.execute('PRAGMA table_info("%s")' % table.replace('"', '""')).fetchall()
    return [r[1] for r in sorted((r for r in info if r[5]), key=lambda r: r[5])]


def declared_size(declared):
    """The numbers in a declared type's parentheses: NUMBER(12,2) gives [12, 2]."""
    m = re.search(r"\(([0-9, ]+)\)", declared)
    return [int(x) for x in m.group(1).split(",")] if m else []


def declared_number(declared):
    """(precision, scale) of a declared NUMBER/DECIMAL, None for other types."""
    if not declared.startswith(("NUMBER", "DECIMAL", "NUMERIC")):
        return None
    size = declared_size(declared)
    return (size[0] if size else 38, size[1] if len(size) > 1 else 0)


def declared_length(declared):
    size = declared_size(declared)
    return size[0] if declared.startswith(("VARCHAR", "STRING", "TEXT")) and size else 16777216


def catalog_reply(conn, sql, binds):
    """The built-in answers of the catalog statements; None for any other text."""
    db = OPTIONS["database"]
    if sql == "SELECT CURRENT_VERSION(), CURRENT_USER(), CURRENT_DATABASE()":
        return rows_reply(["CURRENT_VERSION()", "CURRENT_USER()", "CURRENT_DATABASE()"],
                          [["'9.1.0'", OPTIONS["user"].upper(), db]])
    if sql == "SHOW DATABASES":
        return rows_reply(["created_on", "name", "comment"], [["2026-01-01", db, "the demo database"]])
    if sql == 'SHOW SCHEMAS IN DATABASE "%s"' % db:
        return rows_reply(["created_on", "name"], [["2026-01-01", "INFORMATION_SCHEMA"], ["2026-01-01", "PUBLIC"]])
    info = '"%s".INFORMATION_SCHEMA' % db
    if sql.startswith("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ROW_COUNT, COMMENT FROM %s.TABLES WHERE TABLE_SCHEMA = ?" % info):
        names = sqlite_tables(conn, "table") + sqlite_tables(conn, "view")
        if "TABLE_NAME = ?" in sql:
            names = [n for n in names if n == binds[1]]
        rows = []
        for n in names:
            is_view = n in sqlite_tables(conn, "view")
            count = None if is_view else conn.execute('SELECT COUNT(*) FROM "%s"' % n).fetchone()[0]
            rows.append([binds[0], n, "VIEW" if is_view else "BASE TABLE", count, None])
        if binds[0] != "PUBLIC":
            rows = []
        rows.sort(key=lambda r: (r[2] != "BASE TABLE", r[1]))
        return rows_reply(["TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "ROW_COUNT", "COMMENT"], rows)
    if sql.startswith("SELECT TABLE_SCHEMA, TABLE_NAME, 'VIEW', NULL, COMMENT FROM %s.VIEWS" % info):
        names = sqlite_tables(conn, "view") if binds[0] == "PUBLIC" else []
        if "TABLE_NAME = ?" in sql:
            names = [n for n in names if n == binds[1]]
        return rows_reply(["TABLE_SCHEMA", "TABLE_NAME", "'VIEW'", "NULL", "COMMENT"],
                          [[binds[0], n, "VIEW", None, None] for n in names])
    if sql.startswith("SELECT COUNT(*) FROM %s." % info):
        return rows_reply(["COUNT(*)"], [[0]])
    if sql.startswith("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ROW_COUNT, COMMENT FROM %s.TABLES WHERE TABLE_NAME ILIKE ?" % info):
        pattern = binds[0].strip("%").replace("\\", "").lower()
        rows = [["PUBLIC", n, "BASE TABLE", None, None] for n in sqlite_tables(conn, "table") if pattern in n.lower()]
        return rows_reply(["TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "ROW_COUNT", "COMMENT"], rows)
    if sql.startswith("SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH") and info in sql:
        rows = []
        for r in conn.execute('PRAGMA table_info("%s")' % binds[1].replace('"', '""')):
            declared = (r[2] or "").upper()
            number = declared_number(declared)
            if "INT" in declared:
                rows.append([r[1], "NUMBER", None, 38, 0, "NO" if r[3] or r[5] else "YES", r[4], None, None])
            elif number:
                rows.append([r[1], "NUMBER", None, number[0], number[1], "NO" if r[3] or r[5] else "YES", r[4],
                             None, None])
            else:
                rows.append([r[1], "TEXT", declared_length(declared), None, None, "NO" if r[3] else "YES", r[4],
                             None, None])
        return rows_reply(["COLUMN_NAME", "DATA_TYPE", "CHARACTER_MAXIMUM_LENGTH", "NUMERIC_PRECISION",
                           "NUMERIC_SCALE", "IS_NULLABLE", "COLUMN_DEFAULT", "COMMENT", "DATETIME_PRECISION"], rows)
    if sql.startswith("SELECT c.TABLE_NAME, COALESCE(t.TABLE_TYPE, 'VIEW'), c.COLUMN_NAME") and info in sql:
        rows = []
        for table in sorted(sqlite_tables(conn, "table") + sqlite_tables(conn, "view")):
            kind = "VIEW" if table in sqlite_tables(conn, "view") else "BASE TABLE"
            for r in conn.execute('PRAGMA table_info("%s")' % table.replace('"', '""')):
                declared = (r[2] or "").upper()
                sized = declared_number(declared)
                number = "INT" in declared or "REAL" in declared or sized is not None
                precision, scale = sized or (38, 0 if "INT" in declared else 2)
                rows.append([table, kind, r[1], "NUMBER" if number else "TEXT",
                             None if number else declared_length(declared), precision if number else None,
                             scale if number else None, "NO" if r[3] or r[5] else "YES", None])
        if binds[0] != "PUBLIC":
            rows = []
        return rows_reply(["TABLE_NAME", "TABLE_TYPE", "COLUMN_NAME", "DATA_TYPE", "CHARACTER_MAXIMUM_LENGTH",
                           "NUMERIC_PRECISION", "NUMERIC_SCALE", "IS_NULLABLE", "DATETIME_PRECISION"], rows)
    if sql.startswith("SHOW PRIMARY KEYS IN "):
        target = sql[len("SHOW PRIMARY KEYS IN "):]
        kind, _, reference = target.partition(" ")
        parts = quoted_parts(reference)
        tables = [parts[2]] if kind == "TABLE" else sqlite_tables(conn, "table")
        rows = []
        for table in tables:
            for i, k in enumerate(primary_key_columns(conn, table)):
                rows.append(["2026-01-01", parts[0], parts[1], table, k, i + 1, "SYS_CONSTRAINT_PK_" + table])
        return rows_reply(["created_on", "database_name", "schema_name", "table_name", "column_name", "key_sequence",
                           "constraint_name"], rows)
    if sql.startswith("SHOW UNIQUE KEYS IN TABLE "):
        parts = quoted_parts(sql[len("SHOW UNIQUE KEYS IN TABLE "):])
        rows = []
        for index in conn.execute('PRAGMA index_list("%s")' % parts[2].replace('"', '""')).fetchall():
            if index[3] != "u":
                continue
            for seq, column in enumerate(r[2] for r in conn.execute('PRAGMA index_info("%s")' % index[1])):
                rows.append(["2026-01-01", parts[0], parts[1], parts[2], column, seq + 1, "UQ_" + index[1].upper()])
        return rows_reply(["created_on", "database_name", "schema_name", "table_name", "column_name", "key_sequence",
                           "constraint_name"], rows)
    if sql.startswith("SHOW IMPORTED KEYS IN ") or sql.startswith("SHOW EXPORTED KEYS IN "):
        exported = sql.startswith("SHOW EXPORTED")
        kind, _, reference = sql[len("SHOW IMPORTED KEYS IN "):].partition(" ")
        parts = quoted_parts(reference)
        rows = []
        for table in sqlite_tables(conn, "table"):
            for fk in conn.execute('PRAGMA foreign_key_list("%s")' % table):
                if kind == "TABLE" and (fk[2] if exported else table) != parts[2]:
                    continue
                rows.append(["2026-01-01", parts[0], parts[1], fk[2], fk[4], parts[0], parts[1], table, fk[3],
                             fk[1] + 1, "NO ACTION", "NO ACTION", "FK_%s_%s" % (table, fk[2]), "SYS_CONSTRAINT_PK_" + fk[2]])
        return rows_reply(["created_on", "pk_database_name", "pk_schema_name", "pk_table_name", "pk_column_name",
                           "fk_database_name", "fk_schema_name", "fk_table_name", "fk_column_name", "key_sequence",
                           "update_rule", "delete_rule", "fk_name", "pk_name"], rows)
    if sql == "SELECT GET_DDL(?, ?)":
        parts = quoted_parts(binds[1])
        row = conn.execute("SELECT sql FROM sqlite_master WHERE name = ?", (parts[-1],)).fetchone()
        return rows_reply(["GET_DDL(?, ?)"], [[(row[0] + ";\n") if row else None]])
    if sql.startswith("EXPLAIN USING JSON "):
        return rows_reply(["content"], [[json.dumps(PLAN)]])
    return None


def statement_type(sql):
    word = sql.strip().split(None, 1)[0].upper() if sql.strip() else ""
    return {"INSERT": 0x3100, "UPDATE": 0x3200, "DELETE": 0x3300, "MERGE": 0x3400}.get(word)


def run_on_store(conn, sql, binds):
    text = sql.strip().rstrip(";")
    # The rewrite: sqlite has one database and one schema, so qualified names lose both parts.
    db = OPTIONS["database"]
    for prefix in ('"%s"."PUBLIC".' % db, '%s.PUBLIC.' % db, '"PUBLIC".', 'PUBLIC.'):
        text = text.replace(prefix, "")
    upper = text.upper()
    if upper in ("BEGIN", "BEGIN TRANSACTION", "START TRANSACTION", "BEGIN WORK"):
        text = "BEGIN"
    elif upper in ("COMMIT", "COMMIT WORK"):
        text = "COMMIT"
    elif upper in ("ROLLBACK", "ROLLBACK WORK"):
        text = "ROLLBACK"
    try:
        cursor = conn.execute(text, binds)
    except sqlite3.Error as e:
        message = str(e)
        if "no such table" in message:
            return {"error": {"code": "002003", "message": "SQL compilation error:\nObject '%s' does not exist or "
                              "not authorized." % message.split(":")[-1].strip().upper()}}
        if "syntax error" in message or "incomplete input" in message:
            return {"error": {"code": "001003", "message": "SQL compilation error:\nsyntax error line 1 at "
                              "position 0 unexpected '%s'." % (text.split(None, 1)[0] if text else "")}}
        return {"error": {"code": "100072", "message": message}}
    kind = statement_type(text)
    if kind is not None:
        return {"rowtype": [{"name": "number of rows changed", "type": "fixed", "precision": 19, "scale": 0}],
                "rows": [[str(cursor.rowcount)]], "statementTypeId": kind}
    if cursor.description is None:
        return {"rowtype": [{"name": "status", "type": "text", "length": 16777216}],
                "rows": [["Statement executed successfully."]], "statementTypeId": 0x6000}
    names = [d[0] for d in cursor.description]
    return rows_reply(names, [list(r) for r in cursor.fetchall()])


def query_data(reply, port):
    data = {"rowtype": reply.get("rowtype", []), "rowset": reply.get("rows", []),
            "queryResultFormat": "json", "chunks": []}
    arrow = reply.get("_arrow") and "arrow" in reply
    if arrow:
        del data["rowset"]
        data["rowsetBase64"] = reply["arrow"]
        data["queryResultFormat"] = "arrow"
    if "statementTypeId" in reply:
        data["statementTypeId"] = reply["statementTypeId"]
    if reply.get("chunks"):
        data["chunkHeaders"] = {"x-fake-chunk-key": CHUNK_KEY}
        for chunk in reply["chunks"]:
            cid = uuid.uuid4().hex
            chunk = dict(chunk, _arrow=arrow)
            with LOCK:
                CHUNKS[cid] = chunk
            scheme = "https" if OPTIONS["tls"] else "http"
            data["chunks"].append({"url": "%s://127.0.0.1:%d/chunks/%s" % (scheme, port, cid),
                                   "rowCount": chunk.get("count", len(chunk.get("rows", []))),
                                   "uncompressedSize": 0})
    return data


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        # A client that gave up on a request (a cancelled poll) is no failure.
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def reply(self, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, body):
        url = urllib.parse.urlsplit(self.path)
        headers = [[k.lower(), v] for k, v in self.headers.items() if k.lower() != "authorization"]
        entry = {"method": self.command, "path": url.path, "query": urllib.parse.parse_qs(url.query),
                 "headers": headers, "body": body.decode("utf-8", "replace"),
                 "authorized": "authorization" in (k.lower() for k in self.headers.keys())}
        if url.path == "/session/v1/login-request":
            try:
                parsed = json.loads(body)
                if "PASSWORD" in parsed.get("data", {}):
                    parsed["data"]["PASSWORD"] = "***"
                entry["body"] = json.dumps(parsed)
            except ValueError:
                pass
        with LOCK:
            LOG.append(entry)

    def session(self):
        """The login of the request's token, or an error envelope."""
        auth = self.headers.get("Authorization") or ""
        prefix = 'Snowflake Token="'
        token = auth[len(prefix):-1] if auth.startswith(prefix) and auth.endswith('"') else None
        with LOCK:
            login = TOKENS.get(token)
            if login is None:
                return None, error_envelope("390104", "User must login again to access the service.")
            login["requests"] += 1
            limit = OPTIONS["expire_after"]
            if login["expired"] or (limit and login["requests"] > limit):
                login["expired"] = True
                return None, error_envelope("390112", "Your session has expired. Please login again.")
        return login, None

    def do_GET(self):
        self.record(b"")
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_fake/requests":
            with LOCK:
                return self.reply(200, LOG)
        if url.path.startswith("/chunks/"):
            return self.serve_chunk(url.path[len("/chunks/"):])
        if url.path.startswith("/queries/") and url.path.endswith("/result"):
            login, refused = self.session()
            if refused:
                return self.reply(200, refused)
            return self.poll(url.path.split("/")[2])
        self.reply(404, b"<html><body>Not Found</body></html>", "text/html")

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path.startswith("/_fake/"):
            return self.control(url.path, body)
        if url.path == "/session/v1/login-request":
            return self.login(body)
        if url.path == "/session" and query.get("delete") == ["true"]:
            auth = self.headers.get("Authorization") or ""
            token = auth[len('Snowflake Token="'):-1]
            with LOCK:
                gone = TOKENS.pop(token, None)
            if gone:
                gone["conn"].rollback() if gone["conn"].in_transaction else None
            return self.reply(200, envelope(None))
        if url.path == "/queries/v1/query-request":
            login, refused = self.session()
            if refused:
                return self.reply(200, refused)
            return self.query(login, json.loads(body))
        if url.path == "/queries/v1/abort-request":
            login, refused = self.session()
            if refused:
                return self.reply(200, refused)
            request_id = json.loads(body).get("requestId")
            with LOCK:
                ABORTED.add(request_id)
                for q in QUERIES.values():
                    if q["request_id"] == request_id:
                        q["aborted"] = True
            return self.reply(200, envelope(None))
        self.reply(404, b"<html><body>Not Found</body></html>", "text/html")

    def control(self, path, body):
        global SCRIPT
        if path == "/_fake/script":
            with LOCK:
                SCRIPT.update(json.loads(body))
            return self.reply(200, {})
        if path == "/_fake/reset":
            with LOCK:
                SCRIPT = {}
                LOG.clear()
            return self.reply(200, {})
        if path == "/_fake/expire":
            with LOCK:
                for login in TOKENS.values():
                    login["expired"] = True
            return self.reply(200, {})
        if path == "/_fake/sql":
            conn = sqlite3.connect(OPTIONS["db"], isolation_level=None)
            rows = [list(r) for r in conn.execute(json.loads(body)["sql"]).fetchall()]
            conn.close()
            return self.reply(200, rows)
        self.reply(404, {})

    def login(self, body):
        try:
            data = json.loads(body)["data"]
        except (ValueError, KeyError, TypeError):
            return self.reply(400, b"<html><body>Bad Request</body></html>", "text/html")
        wrong = error_envelope("390100", "Incorrect username or password was specified.")
        if data.get("ACCOUNT_NAME", "").upper() != OPTIONS["account"].upper() or \
                data.get("LOGIN_NAME", "").upper() != OPTIONS["user"].upper():
            return self.reply(200, wrong)
        if data.get("AUTHENTICATOR") == "SNOWFLAKE_JWT":
            problem = check_jwt(data.get("TOKEN", ""), data["ACCOUNT_NAME"], data["LOGIN_NAME"])
            if problem:
                return self.reply(200, error_envelope("390144", "JWT token is invalid. " + problem))
        elif OPTIONS["password"] is None or data.get("PASSWORD") != OPTIONS["password"]:
            return self.reply(200, wrong)
        token = "tok-" + uuid.uuid4().hex
        conn = sqlite3.connect(OPTIONS["db"], isolation_level=None, check_same_thread=False, timeout=5)
        with LOCK:
            TOKENS[token] = {"conn": conn, "expired": False, "requests": 0, "lock": threading.Lock(),
                             "arrow": str((data.get("SESSION_PARAMETERS") or {}).get("QUERY_RESULT_FORMAT")).upper()
                             == "ARROW"}
        session_db = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("databaseName", [None])[0]
        self.reply(200, envelope({"token": token, "masterToken": "master-" + token, "validityInSeconds": 3600,
                                  "sessionInfo": {"databaseName": session_db, "schemaName": "PUBLIC"}}))

    def query(self, login, request):
        sql = request.get("sqlText", "")
        bindings = request.get("bindings") or {}
        binds = [bindings[k]["value"] for k in sorted(bindings, key=int)]
        with LOCK:
            reply = SCRIPT.get(sql)
        if reply is None:
            with login["lock"]:
                reply = catalog_reply(login["conn"], sql, binds)
                if reply is None:
                    reply = run_on_store(login["conn"], sql, binds)
        reply = dict(reply, _arrow=login["arrow"])
        if "http" in reply:
            h = reply["http"]
            return self.reply(h.get("status", 200), h.get("body", "").encode(), h.get("content_type", "text/html"))
        request_id = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("requestId", [""])[0]
        if reply.get("running") or reply.get("hold"):
            qid = uuid.uuid4().hex
            with LOCK:
                QUERIES[qid] = {"reply": reply, "polls": reply.get("running", 0), "request_id": request_id,
                                "until": time.time() + reply.get("hold", 0), "aborted": request_id in ABORTED}
            url = reply.get("result_url", "/queries/%s/result" % qid)
            return self.reply(200, envelope({"getResultUrl": url, "queryId": qid}, False, "333333",
                                            "Asynchronous execution in progress."))
        self.finish_query(reply)

    def finish_query(self, reply):
        if "error" in reply:
            return self.reply(200, error_envelope(reply["error"].get("code"), reply["error"].get("message")))
        answer = envelope(query_data(reply, self.server.server_address[1]))
        if reply.get("gzip_reply"):
            body = gzip.compress(json.dumps(answer).encode())
            if reply["gzip_reply"] == "cut":
                body = body[:len(body) - 4]
            return self.reply(200, body, "application/json", [("Content-Encoding", "gzip")])
        self.reply(200, answer)

    def poll(self, qid):
        with LOCK:
            q = QUERIES.get(qid)
        if q is None:
            return self.reply(200, error_envelope("000709", "Statement not found."))
        if q["aborted"]:
            return self.reply(200, error_envelope("000604", "SQL execution canceled"))
        with LOCK:
            q["polls"] -= 1
            waiting = q["polls"] > 0 or time.time() < q["until"]
        if waiting:
            return self.reply(200, envelope({"getResultUrl": "/queries/%s/result" % qid}, False, "333334",
                                            "Asynchronous execution in progress."))
        self.finish_query(q["reply"])

    def serve_chunk(self, cid):
        with LOCK:
            chunk = CHUNKS.get(cid)
        if chunk is None or self.headers.get("x-fake-chunk-key") != CHUNK_KEY:
            return self.reply(403, b"<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>",
                              "application/xml")
        status = chunk.get("status", 200)
        if "raw" in chunk:
            body = chunk["raw"].encode()
        elif chunk.get("_arrow") and "arrow" in chunk:
            body = base64.b64decode(chunk["arrow"])
        else:
            body = ",".join(json.dumps(r) for r in chunk.get("rows", [])).encode()
        if not chunk.get("plain") and "raw" not in chunk:
            body = gzip.compress(body)
            if chunk.get("cut"):
                body = body[:len(body) // 2]
        if chunk.get("trickle"):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            write_steadily(self.wfile, body, chunk["trickle"])
            return
        if chunk.get("drop") or chunk.get("stall"):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            if chunk.get("stall"):
                time.sleep(chunk["stall"])
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.reply(status, body, "application/octet-stream")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check_jwt(token, account, user):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    if not OPTIONS["public_key"]:
        return "no public key is set on the user."
    try:
        header_b64, claims_b64, signature_b64 = token.split(".")
        header = json.loads(b64url_decode(header_b64))
        claims = json.loads(b64url_decode(claims_b64))
        with open(OPTIONS["public_key"], "rb") as f:
            key = serialization.load_pem_public_key(f.read())
        key.verify(b64url_decode(signature_b64), (header_b64 + "." + claims_b64).encode(), padding.PKCS1v15(),
                   hashes.SHA256())
    except Exception as e:  # any unreadable or wrongly signed token
        return "the signature does not verify (%s)." % type(e).__name__
    der = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    digest = hashes.Hash(hashes.SHA256())
    digest.update(der)
    fingerprint = "SHA256:" + base64.b64encode(digest.finalize()).decode()
    qualified = "%s.%s" % (account.upper(), user.upper())
    if header != {"alg": "RS256", "typ": "JWT"}:
        return "the header is wrong."
    if claims.get("sub") != qualified or claims.get("iss") != qualified + "." + fingerprint:
        return "the issuer or subject is wrong."
    if claims.get("exp", 0) - claims.get("iat", 0) > 3600 or claims.get("exp", 0) < time.time():
        return "the token has expired."
    return None


def sweep_dead_stores():
    """Removes the stores of fakes that were killed outright (their pid gone)."""
    for path in glob.glob(os.path.join(tempfile.gettempdir(), "snowflake-fake-*")):
        parts = os.path.basename(path).split("-")
        if len(parts) < 4 or not parts[2].isdigit():
            continue
        try:
            os.kill(int(parts[2]), 0)
        except ProcessLookupError:
            shutil.rmtree(path, ignore_errors=True)
        except PermissionError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--account", default="FAKEACCT")
    parser.add_argument("--user", default="tester")
    parser.add_argument("--password", default="s3cret-pw")
    parser.add_argument("--public-key", default=None)
    parser.add_argument("--database", default="DEMO")
    parser.add_argument("--first-rows", type=int, default=100)
    parser.add_argument("--chunk-rows", type=int, default=300)
    parser.add_argument("--expire-after", type=int, default=0)
    parser.add_argument("--numbers", type=int, default=1000, help="rows seeded into NUMBERS")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    sweep_dead_stores()
    directory = tempfile.mkdtemp(prefix="snowflake-fake-%d-" % os.getpid())
    # A test ends the fake with SIGTERM: the store goes with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    OPTIONS.update(account=args.account, user=args.user, password=args.password, public_key=args.public_key,
                   database=args.database, first_rows=args.first_rows, chunk_rows=args.chunk_rows,
                   expire_after=args.expire_after, db=os.path.join(directory, "store.db"), tls=bool(args.tls_cert))
    seed = sqlite3.connect(OPTIONS["db"], isolation_level=None)
    seed.execute("PRAGMA journal_mode=WAL")
    seed.executescript(SEED)
    seed.executemany("INSERT INTO NUMBERS VALUES (?, ?)", [(i, "n%d" % i) for i in range(1, args.numbers + 1)])
    seed.close()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    try:
        sys.stdin.read()
    finally:
        server.shutdown()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
