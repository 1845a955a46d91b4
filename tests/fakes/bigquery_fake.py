#!/usr/bin/env python3
"""A stand-in for the BigQuery REST API v2 and Google's OAuth token endpoint
on loopback, for tests.

Limits: one project; no scheduling, locations, quotas or billing; one
transaction at a time across all BigQuery sessions (they share one store). No SQL
engine of its own: a statement is answered from the script when its text
matches exactly, and otherwise run on an in-memory sqlite3 database of the
model's tables after a small rewrite (backticked and dotted table names,
@name and @p1 markers, CAST types); whatever sqlite3 cannot run fails as
invalidQuery. Result types come from the model's columns by name, else from
the first value. Datasets, tables, views and routines come from one JSON
model (--model, or a small built-in one).

The REST calls: projects list; datasets list; tables list and get; routines
list and get; jobs insert (dry runs included), get, list and cancel;
getQueryResults with maxResults, pageToken and a long poll of timeoutMs while
a job runs. Errors have Google's JSON shape (error.code, message,
errors[].reason, status). With --auth every call needs an accepted bearer
token (401 otherwise); tokens come from the token endpoint or --accept-token
and can be revoked at any time.

The token endpoint (--token-cert/--token-key: https on its own port) takes
the JWT-bearer grant, checking the RS256 assertion against --public-key with
python3-cryptography and its claims (iss, scope, aud, iat, exp), and the
refresh-token grant (--client-id, --client-secret, --refresh-token). Its
answers can be scripted one by one (expires_in of any JSON value or absent,
OAuth errors, raw bodies).

Control paths under /_fake/ on the API port, used by the tests only:
  POST /_fake/script   {"statement text": job, ...}
  POST /_fake/faults   [fault, ...] applied to the next matching API calls
  POST /_fake/tokens   [token answer, ...] for the next token requests
  POST /_fake/revoke   {} forgets every accepted token
  POST /_fake/accept   {"token": t} accepts one more token
  GET  /_fake/requests the log of API and token calls
  GET  /_fake/table?name=dataset.table   every row of a table, as JSON
  POST /_fake/reset    clears script, faults and log

A scripted job has any of: "schema" (BigQuery fields), "rows" (lists of
values, sent as text), "generate" (that many rows of one INT64 column n), "text_bytes" (one
row of one STRING column s holding that many bytes of "é"),
"error" ({"reason", "message"}: the job fails while running),
"insert_error" (the same, in jobs.insert's answer), "run_secs" (the job
completes after that long), "hold" (never completes until cancelled),
"statistics" (merged into the job's statistics), "dml" (a row count),
"no_schema" (a statement without result), "session" (a session id in the
statistics, as createSession gives), "no_session" (no session id even when
asked), "poll" (seconds a getQueryResults call waits at most while the job
runs), "repeat_token" (a service fault: every results page holds its rows
and names as its next page the one it was sent, "0" for the first).

A fault: "match" (a text the method and path must contain), "times" (1),
"status" with "json" or "body" (and "content_type"), or "cut" (a JSON body
cut off mid-way and the connection closed), "delay" (seconds before the
answer), "trickle" (the call answered as usual, its body sent in small pieces
over that many seconds).

It prints one JSON line with its ports on stdout once it listens, and stops
when stdin closes.
"""

import os
import sys

# The fake needs Debian's modules (python3-cryptography); the first python3
# on PATH may be another interpreter without them.
try:
    import cryptography  # noqa: F401
except ImportError:
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != \
            os.path.realpath("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

import argparse
import base64
import json
import re
import sqlite3
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from slow_body import write_steadily

LOCK = threading.Lock()
CHANGED = threading.Condition(LOCK)
SCRIPT = {}
FAULTS = []
TOKEN_SCRIPT = []
LOG = []
JOBS = {}
TOKENS = set()
SESSIONS = {}
OPTIONS = {}
COUNTER = [0]
DB = sqlite3.connect(":memory:", check_same_thread=False, isolation_level=None)

SCOPE = "https://www.googleapis.com/auth/bigquery"

DEFAULT_MODEL = {
    "datasets": {
        "shop": {
            "description": "The shop's tables",
            "tables": {
                "customers": {
                    "description": "People who ordered",
                    "fields": [
                        {"name": "id", "type": "INTEGER", "mode": "REQUIRED"},
                        {"name": "name", "type": "STRING"},
                        {"name": "email", "type": "STRING", "description": "Contact"},
                        {"name": "created", "type": "TIMESTAMP"},
                    ],
                    "rows": [
                        [1, "Ada", "ada@example.com", 1700000000000000],
                        [2, "Grace", "grace@example.com", 1700000100000000],
                        [3, "Linus", None, 1700000200000000],
                    ],
                    "tableConstraints": {"primaryKey": {"columns": ["id"]}},
                    "timePartitioning": {"type": "DAY", "field": "created"},
                    "clustering": {"fields": ["name"]},
                },
                "orders": {
                    "tableConstraints": {"primaryKey": {"columns": ["id"]}, "foreignKeys": [
                        {"name": "fk_customer", "referencedTable": {"datasetId": "shop", "tableId": "customers"},
                         "columnReferences": [{"referencingColumn": "customer_id", "referencedColumn": "id"}]}]},
                    "fields": [
                        {"name": "id", "type": "INTEGER", "mode": "REQUIRED"},
                        {"name": "customer_id", "type": "INTEGER"},
                        {"name": "amount", "type": "NUMERIC"},
                    ],
                    "rows": [[10, 1, "12.50"], [11, 2, "99.00"]],
                },
                "big_customers": {
                    "type": "VIEW",
                    "fields": [{"name": "id", "type": "INTEGER"}, {"name": "name", "type": "STRING"}],
                    "view": "SELECT id, name FROM shop.customers WHERE id > 1",
                },
            },
            "routines": {
                "add_tax": {
                    "routineType": "SCALAR_FUNCTION",
                    "language": "SQL",
                    "arguments": [{"name": "x", "dataType": {"typeKind": "NUMERIC"}}],
                    "returnType": {"typeKind": "NUMERIC"},
                    "definitionBody": "x * 1.2",
                },
            },
        },
        "audit": {"tables": {}},
    }
}
MODEL = {}

SQLITE_TYPES = {"INT64": "INTEGER", "INTEGER": "INTEGER", "STRING": "TEXT", "FLOAT64": "REAL",
                "FLOAT": "REAL", "NUMERIC": "NUMERIC", "BIGNUMERIC": "NUMERIC", "BOOL": "INTEGER",
                "BOOLEAN": "INTEGER", "BYTES": "BLOB", "TIMESTAMP": "INTEGER"}


def sqlite_name(dataset, table):
    return "%s__%s" % (dataset, table)


def load_model():
    for dataset, d in MODEL["datasets"].items():
        for table, t in d.get("tables", {}).items():
            if t.get("type", "TABLE") != "TABLE":
                continue  # views are made below, once their tables exist
            columns = ", ".join('"%s" %s' % (f["name"], SQLITE_TYPES.get(f["type"], "TEXT"))
                                for f in t["fields"])
            DB.execute('CREATE TABLE "%s" (%s)' % (sqlite_name(dataset, table), columns))
            marks = ", ".join("?" for _ in t["fields"])
            for row in t.get("rows", []):
                DB.execute('INSERT INTO "%s" VALUES (%s)' % (sqlite_name(dataset, table), marks), row)
    for dataset, d in MODEL["datasets"].items():
        for table, t in d.get("tables", {}).items():
            if t.get("view"):
                DB.execute('CREATE VIEW "%s" AS %s' % (sqlite_name(dataset, table), rewrite(t["view"], None)))


def referenced_tables(sql, default_dataset):
    """The model's tables a statement reads, through the views it names."""
    text = rewrite(sql, default_dataset)
    out = []
    for dataset, d in MODEL["datasets"].items():
        for table, t in d.get("tables", {}).items():
            if '"%s"' % sqlite_name(dataset, table) not in text:
                continue
            if t.get("view"):
                out.extend(r for r in referenced_tables(t["view"], None) if r not in out)
            elif {"projectId": OPTIONS["project"], "datasetId": dataset, "tableId": table} not in out:
                out.append({"projectId": OPTIONS["project"], "datasetId": dataset, "tableId": table})
    return out


def known_fields():
    out = {}
    for d in MODEL["datasets"].values():
        for t in d.get("tables", {}).values():
            for f in t["fields"]:
                out.setdefault(f["name"], f["type"])
    return out


def rewrite(sql, default_dataset):
    """GoogleSQL of the tests' statements to sqlite's."""
    project = re.escape(OPTIONS["project"])
    text = re.sub(r"`(?:%s\.)?(\w+)\.(\w+)`" % project, lambda m: '"%s"' % sqlite_name(*m.groups()), sql)
    text = re.sub(r"`(?:%s)`\.`(\w+)`\.`(\w+)`" % project, lambda m: '"%s"' % sqlite_name(*m.groups()), text)
    text = re.sub(r"`(\w+)`\.`(\w+)`", lambda m: '"%s"' % sqlite_name(*m.groups()), text)
    for dataset in MODEL["datasets"]:
        text = re.sub(r"\b(?:%s\.)?%s\.(\w+)\b" % (project, re.escape(dataset)),
                      lambda m, d=dataset: '"%s"' % sqlite_name(d, m.group(1)), text)
    if default_dataset in MODEL["datasets"]:
        for table in MODEL["datasets"][default_dataset].get("tables", {}):
            text = re.sub(r'(?<![\w."])`?%s`?(?![\w"])' % re.escape(table),
                          '"%s"' % sqlite_name(default_dataset, table), text)
    text = text.replace("`", '"')
    text = re.sub(r"@(\w+)", r":\1", text)
    for bq, lite in SQLITE_TYPES.items():
        text = re.sub(r"\bAS\s+%s\b" % bq, "AS " + lite, text, flags=re.I)
    return text


def param_values(query):
    values = {}
    positional = []
    for i, p in enumerate(query.get("queryParameters", [])):
        kind = p.get("parameterType", {}).get("type", "STRING")
        raw = p.get("parameterValue", {}).get("value")
        value = raw
        if raw is not None and kind in ("INT64", "INTEGER"):
            value = int(raw)
        elif raw is not None and kind in ("FLOAT64",):
            value = float(raw)
        elif raw is not None and kind == "BOOL":
            value = 1 if raw == "true" else 0
        if "name" in p:
            values[p["name"]] = value
        else:
            positional.append(value)
    return values, positional


def field_of(name, value, fields):
    if name in fields:
        return {"name": name, "type": fields[name], "mode": "NULLABLE"}
    if isinstance(value, bool) or isinstance(value, int):
        return {"name": name, "type": "INTEGER", "mode": "NULLABLE"}
    if isinstance(value, float):
        return {"name": name, "type": "FLOAT", "mode": "NULLABLE"}
    return {"name": name, "type": "STRING", "mode": "NULLABLE"}


def text_value(value):
    if value is None:
        return None
    if isinstance(value, float) and value.is_integer():
        return repr(value)
    if isinstance(value, bytes):
        return base64.b64encode(value).decode()
    return str(value)


def error_body(status, reason, message, code_status=None):
    return {"error": {"code": status, "message": message,
                      "errors": [{"message": message, "domain": "global", "reason": reason}],
                      "status": code_status or {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED",
                                                403: "PERMISSION_DENIED", 404: "NOT_FOUND",
                                                409: "ALREADY_EXISTS"}.get(status, "UNKNOWN")}}


class Refused(Exception):
    def __init__(self, status, reason, message):
        super().__init__(message)
        self.status, self.reason, self.message = status, reason, message


def run_sql(sql, query, statement_type, dry_run=False):
    default = (query.get("defaultDataset") or {}).get("datasetId")
    text = ("EXPLAIN " if dry_run else "") + rewrite(sql, default)
    values, positional = param_values(query)
    if positional:
        index = [0]

        def next_mark(_m):
            index[0] += 1
            return ":_%d" % index[0]
        text = re.sub(r"\?", next_mark, text)
        values = {"_%d" % (i + 1): v for i, v in enumerate(positional)}
    try:
        with LOCK:
            cursor = DB.execute(text, values)
            rows = cursor.fetchall()
            names = [c[0] for c in cursor.description] if cursor.description else []
            changes = DB.total_changes
    except sqlite3.Error as e:
        message = str(e)
        if "no such table" in message:
            raise Refused(404, "notFound", "Not found: Table %s" % message.split(":")[-1].strip())
        raise Refused(400, "invalidQuery", "Syntax error: %s" % message)
    fields = known_fields()
    schema = [field_of(n, rows[0][i] if rows else None, fields) for i, n in enumerate(names)]
    result = {"rows": [[text_value(v) for v in row] for row in rows]}
    if statement_type in ("INSERT", "UPDATE", "DELETE", "MERGE"):
        result["dml"] = str(cursor.rowcount)
        result["no_schema"] = True
    elif names:
        result["schema"] = schema
    else:
        result["no_schema"] = True
    del changes
    return result


TRANSACTION_STATEMENTS = ("BEGIN TRANSACTION", "COMMIT TRANSACTION", "ROLLBACK TRANSACTION",
                          "CALL BQ.ABORT_SESSION()")


def transaction_statement(sql):
    """The one transaction of the store: sessions share the sqlite database."""
    with LOCK:
        if sql == "BEGIN TRANSACTION":
            if DB.in_transaction:
                return {"error": {"reason": "invalidQuery", "message": "Transaction is already in progress"},
                        "status": 400}
            DB.execute("BEGIN")
        elif sql == "COMMIT TRANSACTION":
            if not DB.in_transaction:
                return {"error": {"reason": "invalidQuery", "message": "No transaction is in progress"},
                        "status": 400}
            DB.execute("COMMIT")
        elif DB.in_transaction:
            DB.execute("ROLLBACK")
    return {"no_schema": True}


TABLES_METADATA = re.compile(r"SELECT table_id, size_bytes, row_count FROM `([\w-]+)`\.`(\w+)`\.__TABLES__ "
                             r"ORDER BY size_bytes DESC LIMIT (\d+)$")


def tables_metadata(project, dataset, limit):
    """A dataset's storage metadata: 64 bytes a row."""
    if dataset not in MODEL["datasets"]:
        return {"error": {"reason": "notFound", "message": "Not found: Dataset %s" % dataset}, "status": 404}
    rows = []
    with LOCK:
        for table, spec in MODEL["datasets"][dataset].get("tables", {}).items():
            if spec.get("type", "TABLE") != "TABLE":
                continue
            count = DB.execute('SELECT COUNT(*) FROM "%s"' % sqlite_name(dataset, table)).fetchone()[0]
            rows.append([table, str(count * 64), str(count)])
    rows.sort(key=lambda r: -int(r[1]))
    return {"schema": [{"name": "table_id", "type": "STRING"}, {"name": "size_bytes", "type": "INTEGER"},
                       {"name": "row_count", "type": "INTEGER"}], "rows": rows[:int(limit)]}


def statement_type(sql):
    m = re.match(r"\s*(\w+)", sql)
    word = m.group(1).upper() if m else ""
    return {"WITH": "SELECT"}.get(word, word)


def new_id(prefix):
    with LOCK:
        COUNTER[0] += 1
        return "%s%d" % (prefix, COUNTER[0])


def job_resource(job):
    status = {"state": job["state"]}
    if job["state"] == "DONE" and job.get("error"):
        status["errorResult"] = job["error"]
    return {"kind": "bigquery#job", "id": "%s:%s" % (OPTIONS["project"], job["id"]),
            "jobReference": {"projectId": OPTIONS["project"], "jobId": job["id"],
                             "location": job["location"]},
            "configuration": job["configuration"], "status": status,
            "statistics": job["statistics"], "user_email": "tester@example.com"}


def finish_due_jobs():
    now = time.monotonic()
    for job in JOBS.values():
        if job["state"] == "RUNNING" and job.get("done_at") is not None and now >= job["done_at"]:
            job["state"] = "DONE"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # ---- plumbing ----------------------------------------------------------------

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body, content_type="application/json; charset=UTF-8"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        trickle = getattr(self, "trickle", 0)
        self.trickle = 0
        try:
            if trickle:
                write_steadily(self.wfile, data, trickle)
                return
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _json(self, status, value):
        self._send(status, json.dumps(value))

    def _error(self, status, reason, message):
        self._json(status, error_body(status, reason, message))

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def _dispatch(self, method):
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        query = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        body = self._body()
        if self.server.token_endpoint:
            return self._token(path, body)
        if path.startswith("/_fake/"):
            return self._control(method, path, dict(query), body)
        try:
            parsed_body = json.loads(body) if body else None
        except ValueError:
            parsed_body = body.decode(errors="replace")
        auth = self.headers.get("Authorization")
        with LOCK:
            LOG.append({"kind": "api", "method": method, "path": path, "query": query,
                        "body": parsed_body, "authorization": auth,
                        "user_agent": self.headers.get("User-Agent"),
                        "client_port": self.client_address[1]})
        if self._fault(method, path):
            return
        if OPTIONS["auth"]:
            token = auth[7:] if auth and auth.startswith("Bearer ") else None
            with LOCK:
                accepted = token in TOKENS
            if not accepted:
                return self._json(401, error_body(
                    401, "authError", "Request had invalid authentication credentials. Expected "
                    "OAuth 2 access token.", "UNAUTHENTICATED"))
        prefix = "/bigquery/v2/projects"
        if path == prefix and method == "GET":
            return self._json(200, {"kind": "bigquery#projectList", "projects": [
                {"id": OPTIONS["project"], "projectReference": {"projectId": OPTIONS["project"]},
                 "friendlyName": "Demo"}], "totalItems": 1})
        if not path.startswith(prefix + "/"):
            return self._send(404, "<html><body>Not Found</body></html>", "text/html")
        parts = [urllib.parse.unquote(p) for p in path[len(prefix) + 1:].split("/")]
        if parts[0] != OPTIONS["project"]:
            return self._error(404, "notFound", "Not found: Project %s" % parts[0])
        self.pairs = query
        try:
            self._api(method, parts[1:], dict(query), parsed_body)
        except Refused as e:
            self._error(e.status, e.reason, e.message)

    def _fault(self, method, path):
        with LOCK:
            fault = None
            for f in FAULTS:
                if f.get("match", "") in method + " " + path and f.get("times", 1) > 0:
                    f["times"] = f.get("times", 1) - 1
                    fault = f
                    break
        if not fault:
            return False
        if fault.get("delay"):
            time.sleep(fault["delay"])
        if fault.get("trickle"):
            # The call is answered as usual, its body sent slowly.
            self.trickle = fault["trickle"]
            return False
        if fault.get("cut"):
            data = b'{"kind": "bigquery#getQueryResultsResponse", "rows": [{"f": [{"v": "1"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data) + 500))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
            return True
        if "json" in fault:
            self._json(fault.get("status", 200), fault["json"])
        elif "status" in fault:
            self._send(fault["status"], fault.get("body", ""),
                       fault.get("content_type", "text/html"))
        else:
            return False
        return True

    # ---- the REST calls ------------------------------------------------------

    def _api(self, method, parts, query, body):
        datasets = MODEL["datasets"]
        if parts == ["datasets"] and method == "GET":
            items = [{"kind": "bigquery#dataset", "id": "%s:%s" % (OPTIONS["project"], d),
                      "datasetReference": {"projectId": OPTIONS["project"], "datasetId": d},
                      "location": "US"} for d in sorted(datasets)]
            return self._json(200, self._page(items, query, "datasets"))
        if len(parts) >= 2 and parts[0] == "datasets":
            dataset = datasets.get(parts[1])
            if dataset is None:
                raise Refused(404, "notFound", "Not found: Dataset %s:%s" % (OPTIONS["project"], parts[1]))
            if len(parts) == 2:
                return self._json(200, {"datasetReference": {"projectId": OPTIONS["project"],
                                                             "datasetId": parts[1]},
                                        "description": dataset.get("description"), "location": "US"})
            if parts[2:] == ["tables"]:
                items = [{"kind": "bigquery#table",
                          "tableReference": {"projectId": OPTIONS["project"], "datasetId": parts[1],
                                             "tableId": t},
                          "type": dataset["tables"][t].get("type", "TABLE")}
                         for t in sorted(dataset["tables"])]
                return self._json(200, self._page(items, query, "tables"))
            if len(parts) == 4 and parts[2] == "tables":
                return self._json(200, self._table(parts[1], parts[3]))
            if parts[2:] == ["routines"]:
                items = [{"routineReference": {"projectId": OPTIONS["project"], "datasetId": parts[1],
                                               "routineId": r},
                          "routineType": spec["routineType"], "language": spec.get("language")}
                         for r, spec in sorted(dataset.get("routines", {}).items())]
                return self._json(200, self._page(items, query, "routines"))
            if len(parts) == 4 and parts[2] == "routines":
                spec = dataset.get("routines", {}).get(parts[3])
                if spec is None:
                    raise Refused(404, "notFound", "Not found: Routine %s" % parts[3])
                out = dict(spec)
                out["routineReference"] = {"projectId": OPTIONS["project"], "datasetId": parts[1],
                                           "routineId": parts[3]}
                return self._json(200, out)
        if parts == ["jobs"] and method == "POST":
            return self._insert(body)
        if parts == ["jobs"] and method == "GET":
            if query.get("allUsers") == "true" and OPTIONS["refuse_all_users"]:
                raise Refused(403, "accessDenied", "Access Denied: Project %s: User does not have "
                              "bigquery.jobs.listAll permission" % OPTIONS["project"])
            states = [v for k, v in self.pairs if k == "stateFilter"]
            with LOCK:
                finish_due_jobs()
                items = [job_resource(j) for j in JOBS.values()
                         if not states or j["state"].lower() in states]
            return self._json(200, self._page(items, query, "jobs"))
        if len(parts) == 2 and parts[0] == "jobs" and method == "GET":
            with LOCK:
                finish_due_jobs()
                job = JOBS.get(parts[1])
                if job is None:
                    raise Refused(404, "notFound", "Not found: Job %s" % parts[1])
                return self._json(200, job_resource(job))
        if len(parts) == 3 and parts[0] == "jobs" and parts[2] == "cancel" and method == "POST":
            with LOCK:
                job = JOBS.get(parts[1])
                if job is None:
                    raise Refused(404, "notFound", "Not found: Job %s" % parts[1])
                if job["state"] != "DONE":
                    job["state"] = "DONE"
                    job["error"] = {"reason": "stopped",
                                    "message": "Job execution was cancelled: User requested cancellation"}
                CHANGED.notify_all()
                return self._json(200, {"kind": "bigquery#jobCancelResponse", "job": job_resource(job)})
        if len(parts) == 2 and parts[0] == "queries" and method == "GET":
            return self._results(parts[1], query)
        raise Refused(400, "invalid", "The call %s %s is not served by this fake." % (method, "/".join(parts)))

    def _page(self, items, query, member):
        start = int(query.get("pageToken") or 0)
        size = int(query.get("maxResults") or 1000)
        out = {member: items[start:start + size]}
        if start + size < len(items):
            out["nextPageToken"] = str(start + size)
        return out

    def _table(self, dataset, table):
        spec = MODEL["datasets"][dataset]["tables"].get(table)
        if spec is None:
            raise Refused(404, "notFound", "Not found: Table %s:%s.%s" % (OPTIONS["project"], dataset, table))
        kind = spec.get("type", "TABLE")
        out = {"kind": "bigquery#table",
               "tableReference": {"projectId": OPTIONS["project"], "datasetId": dataset, "tableId": table},
               "type": kind, "schema": {"fields": spec["fields"]}, "location": "US"}
        if spec.get("description"):
            out["description"] = spec["description"]
        if kind == "TABLE":
            with LOCK:
                count = DB.execute('SELECT COUNT(*) FROM "%s"' % sqlite_name(dataset, table)).fetchone()[0]
            out["numRows"] = str(count)
            out["numBytes"] = str(count * 64)
        if spec.get("view"):
            out["view"] = {"query": spec["view"], "useLegacySql": False}
        for key in ("timePartitioning", "clustering", "tableConstraints"):
            if key in spec:
                out[key] = spec[key]
        return out

    def _insert(self, body):
        reference = body.get("jobReference", {})
        configuration = body.get("configuration", {})
        query = configuration.get("query", {})
        job_id = reference.get("jobId") or new_id("job_")
        sql = query.get("query", "")
        kind = statement_type(sql)
        with LOCK:
            if job_id in JOBS:
                raise Refused(409, "duplicate", "Already Exists: Job %s:%s" % (OPTIONS["project"], job_id))
            scripted = SCRIPT.get(sql)
        statistics = {"creationTime": str(int(time.time() * 1000)),
                      "startTime": str(int(time.time() * 1000)), "totalBytesProcessed": "1536",
                      "query": {"statementType": kind, "totalBytesProcessed": "1536",
                                "totalBytesBilled": "10485760", "cacheHit": False,
                                "totalSlotMs": "1250"}}
        job = {"id": job_id, "location": reference.get("location") or "US", "configuration": configuration,
               "statistics": statistics, "state": "RUNNING", "query": sql, "done_at": None}
        if configuration.get("dryRun"):
            if scripted is None and sql not in TRANSACTION_STATEMENTS:
                run_sql(sql, query, kind, dry_run=True)  # a refusal answers as an HTTP error
            statistics["query"] = {"statementType": kind, "totalBytesProcessed": "1536"}
            if scripted is None and sql not in TRANSACTION_STATEMENTS:
                statistics["query"]["referencedTables"] = referenced_tables(
                    sql, (query.get("defaultDataset") or {}).get("datasetId"))
            job["state"] = "DONE"
            with LOCK:
                JOBS[job_id] = job
            return self._json(200, job_resource(job))
        if scripted is not None:
            if scripted.get("insert_error"):
                job["state"] = "DONE"
                job["error"] = scripted["insert_error"]
                with LOCK:
                    JOBS[job_id] = job
                return self._json(200, job_resource(job))
            result = dict(scripted)
            if "generate" in result:
                result["schema"] = [{"name": "n", "type": "INTEGER", "mode": "NULLABLE"}]
                result["rows"] = [[str(i)] for i in range(1, result["generate"] + 1)]
            if "text_bytes" in result:
                result["schema"] = [{"name": "s", "type": "STRING", "mode": "NULLABLE"}]
                result["rows"] = [["\u00e9" * (result["text_bytes"] // 2)]]
            if scripted.get("hold"):
                job["done_at"] = float("inf")
            elif scripted.get("run_secs"):
                job["done_at"] = time.monotonic() + scripted["run_secs"]
        elif sql in TRANSACTION_STATEMENTS:
            result = transaction_statement(sql)
        elif TABLES_METADATA.match(sql):
            result = tables_metadata(*TABLES_METADATA.match(sql).groups())
        else:
            try:
                result = run_sql(sql, query, kind)
            except Refused as e:
                result = {"error": {"reason": e.reason, "message": e.message}, "status": e.status}
        if result.get("dml") is not None:
            statistics["query"]["numDmlAffectedRows"] = result["dml"]
        statistics["query"].update((result.get("statistics") or {}).get("query", {}))
        for key, value in (result.get("statistics") or {}).items():
            if key != "query":
                statistics[key] = value
        session = None
        if query.get("createSession") and not result.get("no_session"):
            session = result.get("session") or new_id("session_")
        for prop in query.get("connectionProperties", []):
            if prop.get("key") == "session_id":
                session = prop.get("value")
        if session:
            statistics["sessionInfo"] = {"sessionId": session}
        job["result"] = result
        if job["done_at"] is None:
            job["state"] = "DONE"
            if result.get("error"):
                job["error"] = result["error"]
        with LOCK:
            JOBS[job_id] = job
        return self._json(200, job_resource(job))

    def _results(self, job_id, query):
        wait = min(int(query.get("timeoutMs") or 10000), 10000) / 1000.0
        with LOCK:
            job = JOBS.get(job_id)
            if job is not None and (job.get("result") or {}).get("poll"):
                wait = min(wait, job["result"]["poll"])
        end = time.monotonic() + wait
        with LOCK:
            while True:
                job = JOBS.get(job_id)
                if job is None:
                    raise Refused(404, "notFound", "Not found: Job %s:%s" % (OPTIONS["project"], job_id))
                finish_due_jobs()
                if job["state"] == "DONE":
                    break
                left = min(end, job["done_at"]) - time.monotonic()
                if left <= 0 and time.monotonic() >= end:
                    return self._json(200, {"kind": "bigquery#getQueryResultsResponse",
                                            "jobReference": job_resource(job)["jobReference"],
                                            "jobComplete": False})
                CHANGED.wait(max(left, 0.01))
            if job.get("error"):
                error = job["error"]
                status = (job.get("result") or {}).get("status", 400)
                raise Refused(status, error.get("reason", ""), error.get("message", "The job failed."))
            result = job["result"]
        start = int(query.get("pageToken") or 0)
        size = int(query.get("maxResults") or 100000)
        rows = result.get("rows", [])
        out = {"kind": "bigquery#getQueryResultsResponse",
               "jobReference": job_resource(job)["jobReference"], "jobComplete": True,
               "totalRows": str(len(rows)), "cacheHit": False}
        if not result.get("no_schema"):
            out["schema"] = {"fields": result.get("schema", [])}
            out["rows"] = [{"f": [{"v": v} for v in row]} for row in rows[start:start + size]]
            if result.get("repeat_token"):
                out["pageToken"] = query.get("pageToken") or "0"
            elif start + size < len(rows):
                out["pageToken"] = str(start + size)
        if result.get("dml") is not None:
            out["numDmlAffectedRows"] = result["dml"]
        self._json(200, out)

    # ---- control -------------------------------------------------------------

    def _control(self, method, path, query, body):
        value = json.loads(body) if body else None
        with LOCK:
            if path == "/_fake/script":
                SCRIPT.update(value)
            elif path == "/_fake/faults":
                FAULTS.extend(value)
            elif path == "/_fake/tokens":
                TOKEN_SCRIPT.extend(value)
            elif path == "/_fake/revoke":
                TOKENS.clear()
            elif path == "/_fake/accept":
                TOKENS.add(value["token"])
            elif path == "/_fake/requests":
                return self._json(200, LOG)
            elif path == "/_fake/table":
                dataset, table = query["name"].split(".")
                rows = DB.execute('SELECT * FROM "%s"' % sqlite_name(dataset, table)).fetchall()
                return self._json(200, [list(r) for r in rows])
            elif path == "/_fake/reset":
                SCRIPT.clear()
                FAULTS.clear()
                TOKEN_SCRIPT.clear()
                del LOG[:]
            else:
                return self._send(404, "no such control path", "text/plain")
        self._json(200, {})

    # ---- the token endpoint ----------------------------------------------------

    def _token(self, path, body):
        form = dict(urllib.parse.parse_qsl(body.decode(errors="replace"), keep_blank_values=True))
        with LOCK:
            LOG.append({"kind": "token", "path": path, "form": form,
                        "authorization": self.headers.get("Authorization")})
            scripted = TOKEN_SCRIPT.pop(0) if TOKEN_SCRIPT else {}
        if path != "/token":
            return self._send(404, "<html>Not Found</html>", "text/html")
        if "raw" in scripted:
            return self._send(scripted.get("status", 200), scripted["raw"], "text/html")
        refusal = self._check_grant(form)
        if refusal or "error" in scripted:
            answer = {"error": scripted.get("error", "invalid_grant")}
            if "error_description" in scripted or refusal:
                answer["error_description"] = scripted.get("error_description", refusal)
            if scripted.get("empty"):
                answer = {}
            return self._json(scripted.get("status", 400), answer)
        token = "tok-" + new_id("")
        with LOCK:
            TOKENS.add(token)
        answer = {"access_token": token, "token_type": "Bearer"}
        if "expires_in" in scripted:
            answer["expires_in"] = scripted["expires_in"]
        elif not scripted.get("no_expiry") and "expires_in_raw" not in scripted:
            answer["expires_in"] = 3599
        if "expires_in_raw" in scripted:
            data = json.dumps(answer)[:-1] + ', "expires_in": %s}' % scripted["expires_in_raw"]
            return self._send(200, data)
        self._json(200, answer)

    def _check_grant(self, form):
        grant = form.get("grant_type")
        if grant == "refresh_token":
            if (form.get("client_id"), form.get("client_secret"), form.get("refresh_token")) != \
                    (OPTIONS["client_id"], OPTIONS["client_secret"], OPTIONS["refresh_token"]):
                return "Bad refresh token."
            return None
        if grant != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            return "Unsupported grant type."
        parts = form.get("assertion", "").split(".")
        if len(parts) != 3 or not OPTIONS["public_key"]:
            return "Invalid JWT."

        def decode(text):
            return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
        try:
            header = json.loads(decode(parts[0]))
            claims = json.loads(decode(parts[1]))
            OPTIONS["public_key"].verify(decode(parts[2]), (parts[0] + "." + parts[1]).encode(),
                                         padding.PKCS1v15(), hashes.SHA256())
        except (ValueError, InvalidSignature):
            return "Invalid JWT Signature."
        if header.get("alg") != "RS256" or header.get("typ") != "JWT":
            return "Invalid JWT header."
        now = time.time()
        if claims.get("iss") != OPTIONS["client_email"] or claims.get("scope") != SCOPE:
            return "Invalid JWT claims."
        if claims.get("aud") != "https://127.0.0.1:%d/token" % OPTIONS["token_port"]:
            return "Invalid JWT audience."
        if not (claims.get("iat", 0) - 300 <= now <= claims.get("exp", 0)) or \
                claims.get("exp", 0) - claims.get("iat", 0) != 3600:
            return "Invalid JWT: Token must be a short-lived token."
        return None


def serve(handler_server):
    threading.Thread(target=handler_server.serve_forever, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--project", default="demo-project")
    parser.add_argument("--port", type=int, default=0, help="the API port (0: one the system picks)")
    parser.add_argument("--model")
    parser.add_argument("--auth", action="store_true")
    parser.add_argument("--refuse-all-users", action="store_true",
                        help="jobs.list with allUsers answers 403, as for an account without listAll")
    parser.add_argument("--accept-token", action="append", default=[])
    parser.add_argument("--token-cert")
    parser.add_argument("--token-key")
    parser.add_argument("--public-key")
    parser.add_argument("--client-email", default="loader@demo-project.iam.gserviceaccount.com")
    parser.add_argument("--client-id", default="client-1")
    parser.add_argument("--client-secret", default="secret-1")
    parser.add_argument("--refresh-token", default="refresh-1")
    args = parser.parse_args()
    MODEL.update(json.load(open(args.model)) if args.model else DEFAULT_MODEL)
    public_key = None
    if args.public_key:
        public_key = serialization.load_pem_public_key(open(args.public_key, "rb").read())
    OPTIONS.update(project=args.project, auth=args.auth, refuse_all_users=args.refuse_all_users, public_key=public_key,
                   client_email=args.client_email, client_id=args.client_id,
                   client_secret=args.client_secret, refresh_token=args.refresh_token, token_port=0)
    load_model()
    TOKENS.update(args.accept_token)
    ThreadingHTTPServer.allow_reuse_address = True
    api = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    api.daemon_threads = True
    api.token_endpoint = False
    serve(api)
    ports = {"port": api.server_address[1]}
    if args.token_cert:
        token = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        token.daemon_threads = True
        token.token_endpoint = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.token_cert, args.token_key)
        token.socket = context.wrap_socket(token.socket, server_side=True)
        OPTIONS["token_port"] = token.server_address[1]
        serve(token)
        ports["token_port"] = token.server_address[1]
    print(json.dumps(ports), flush=True)
    sys.stdin.read()
    api.shutdown()


if __name__ == "__main__":
    main()
