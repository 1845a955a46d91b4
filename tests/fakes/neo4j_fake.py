#!/usr/bin/env python3
"""A stand-in for a Neo4j server's HTTP Query API (v2) on loopback, for tests.

Limits: no Cypher beyond the shapes below, no planner, one server (no
cluster: the affinity header is a fixed token per transaction), Basic
authentication only, HTTP/1.1. Databases "neo4j" and "movies" hold a small
in-memory graph each; "system" holds none.

Statements (the leading "/* cv:... */ " tag stripped) are answered:
  - from a script, by exact text (the tag stripped, so a tagged statement
    matches its plain text);
  - the probe "RETURN 1" and "CALL dbms.components() YIELD versions, edition";
  - the monitor's SHOW TRANSACTIONS (held statements and itself), SHOW
    SETTINGS over a fixed list, TERMINATE TRANSACTION $id of a held statement;
  - the cancel search ("SHOW TRANSACTIONS YIELD transactionId, currentQuery
    WHERE currentQuery CONTAINS $tag RETURN transactionId") and
    "TERMINATE TRANSACTIONS $ids" over the held statements;
  - the catalog statements by exact text: SHOW DATABASES, db.labels(),
    db.relationshipTypes(), SHOW INDEXES, SHOW CONSTRAINTS (the YIELD lists
    the engine sends), db.schema.visualization(), the count and sample
    statements of a label or relationship type (names bare or in backticks);
  - the document view's find and count statements over a label or type:
    filters, projections and ORDER BY of property comparisons, AND/OR/NOT,
    IS [NOT] NULL, IS :: TYPE NOT NULL, STARTS WITH, CONTAINS, parameters,
    maps, lists, elementId, toUpper/toLower/toString, sorted in Cypher's
    order across types (nulls last, NaN after the numbers);
  - "UNWIND range(A, B) AS x RETURN x" (with an optional "\\nLIMIT N");
  - the import's "UNWIND $rows AS row CREATE (n:Label) SET n = row";
  - "CREATE (n:Label {key: 'text' or integer, ...})" with an optional
    " RETURN n", "MATCH (n:Label) RETURN n" and
    "MATCH (n:Label) RETURN count(n) AS count", each with an optional
    "\\nLIMIT N", over the graph of the request's database (of the
    transaction's copy inside a transaction);
  - anything else fails with Neo.ClientError.Statement.SyntaxError.

Explicit transactions (POST .../tx, .../tx/{id}, .../tx/{id}/commit, DELETE
.../tx/{id}) work on a copy of the database's graph that commit puts in
place; a failed statement rolls the transaction back, an idle one expires
after --tx-timeout seconds, and a request for an unknown id gets
Neo.ClientError.Request.Invalid with status 404. Opening a transaction
answers the header neo4j-cluster-affinity.

"accessMode": "READ" refuses CREATE with Neo.ClientError.Statement.AccessMode.
Errors have Neo4j's shape: {"errors": [{"code": ..., "message": ...}]}.

Statuses, as the Query API answers them: 202 Accepted for a statement
(auto-commit, opening a transaction or inside one) and for a commit, 200 OK
for a rollback and for the discovery document at "/"; 400 for a statement
error, 401 for wrong credentials, 404 for an unknown database or transaction.
A scripted "error" takes its own "status" (400 unless given).

A scripted reply is an object with any of: "fields", "values" (tagged rows as
sent), "counters", "notifications", "plan" / "profile" (a plan object as
queryPlan / profiledQueryPlan), "error" ({"code", "message", "status"}),
"hold" (seconds before the reply; the statement is listed by SHOW
TRANSACTIONS "now", "late" (after "listed_after" seconds, default 0.6) or
"never" as "listed" says, and a TERMINATE ends it), "rows" (N rows of one
Integer column, generated), "body_size" (a body of exactly that many bytes:
one String cell of padding), "string_size" (one String cell of that many
bytes), "status" (the status of any scripted reply but "raw"), "raw" (a body
sent as is, with "status", 200 unless given, and "content_type"),
"raw_file" (a file read once when scripted and sent as the body in one write,
so large recorded replies cost the fake no encoding),
"cut_after" (bytes of the body sent before the connection is dropped, with a
Content-Length of the whole), "trickle" (seconds over which the body is sent
in small pieces, one every 0.2 s, after the headers at once).

Switches: --user/--password (Basic credentials; a wrong pair is 401),
--html (every request gets an HTML 404 page, as another web server would),
--tls-cert/--tls-key (https), --client-ca (a client certificate is required).

Control paths under /_fake/ (tests only): POST /_fake/script {text: reply},
POST /_fake/graph {"db": name, "graph": {"nodes", "rels", "indexes",
"constraints"}} (replaces or adds a database), GET /_fake/requests (the log: method, path, statement, tag, parameters,
accessMode, affinity, accept, content_type, user_agent, auth, and the
status answered; never the password), GET /_fake/transactions (open ids), POST /_fake/reset,
POST /_fake/stall (from then on every request but the control paths is read
and logged, never answered, as by a server that was stopped; its log entry
then says "stalled": true).

It prints one JSON line with its port on stdout once it listens, and stops
when stdin closes.
"""

import argparse
import base64
import copy
import itertools
import json
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from slow_body import write_steadily

LOCK = threading.Lock()
SCRIPT = {}
LOG = []
STALLED = threading.Event()
TX = {}  # id -> {"db", "graph", "used", "expired"}
HELD = {}  # transaction id -> {"event", "query", "db", "visible_at", "start"}
OPTIONS = {}
GRAPHS = {}
IDS = itertools.count(1)

VERSION = "5.26.0"
EDITION = "enterprise"
TAG = re.compile(r"^/\* cv:([0-9a-f]{32}) \*/ ")
SEARCH = ("SHOW TRANSACTIONS YIELD transactionId, currentQuery WHERE currentQuery CONTAINS $tag "
          "RETURN transactionId")
TERMINATE = "TERMINATE TRANSACTIONS $ids"
MONITOR = ("SHOW TRANSACTIONS YIELD transactionId, username, database, clientAddress, status, "
           "elapsedTime, currentQuery, waitTime, activeLockCount")
SETTINGS = ("SHOW SETTINGS YIELD name, value, description WHERE toLower(name) CONTAINS $s RETURN "
            "name, value, description ORDER BY name")
KILL = "TERMINATE TRANSACTION $id YIELD message RETURN message"
SETTING_ROWS = [("db.transaction.timeout", "0s", "The maximum time a transaction may run."),
                ("dbms.security.auth_enabled", "true", "Whether authentication is required."),
                ("server.http.listen_address", ":7474", "The HTTP connector's address."),
                ("browser.allow_outgoing_connections", "true", None)]


def default_graphs():
    people = [("Alice", 33), ("Bob", 44), ("Carol", 25)]
    nodes = [{"id": i, "labels": ["Person"], "props": {"name": n, "age": a}}
             for i, (n, a) in enumerate(people)]
    nodes.append({"id": 3, "labels": ["City"], "props": {"name": "Paris"}})
    neo = {"nodes": nodes,
           "rels": [{"id": 0, "type": "KNOWS", "start": 0, "end": 1, "props": {"since": 2001}},
                    {"id": 1, "type": "LIVES_IN", "start": 0, "end": 3, "props": {}}],
           "indexes": [
               {"name": "person_age", "type": "RANGE", "entityType": "NODE",
                "labelsOrTypes": ["Person"], "properties": ["age"], "state": "ONLINE",
                "owningConstraint": None,
                "createStatement": "CREATE RANGE INDEX `person_age` FOR (n:`Person`) ON (n.`age`)"},
               {"name": "person_name_unique", "type": "RANGE", "entityType": "NODE",
                "labelsOrTypes": ["Person"], "properties": ["name"], "state": "ONLINE",
                "owningConstraint": "person_name_unique",
                "createStatement": "CREATE RANGE INDEX `person_name_unique` FOR (n:`Person`) "
                                   "ON (n.`name`)"}],
           "constraints": [
               {"name": "person_name_unique", "type": "UNIQUENESS", "entityType": "NODE",
                "labelsOrTypes": ["Person"], "properties": ["name"],
                "createStatement": "CREATE CONSTRAINT `person_name_unique` FOR (n:`Person`) "
                                   "REQUIRE (n.`name`) IS UNIQUE"}]}
    # Values of every sortable class for the document view's seek paging.
    mixed = ["b", 3, None, 2.5, True, "a", float("nan"), 1, False, None, "c", 7, 2.5]
    items = [{"id": 10 + i, "labels": ["Item"], "props": {"v": v, "i": i} if v is not None else {"i": i}}
             for i, v in enumerate(mixed)]
    movies = {"nodes": [{"id": 0, "labels": ["Movie"], "props": {"title": "The Matrix",
                                                                 "released": 1999}}] + items,
              "rels": [], "indexes": [], "constraints": []}
    system = {"nodes": [], "rels": [], "indexes": [], "constraints": []}
    return {"neo4j": neo, "movies": movies, "system": system}


# ---- values ---------------------------------------------------------------------

def tagged(v):
    if v is None:
        return {"$type": "Null", "_value": None}
    if isinstance(v, bool):
        return {"$type": "Boolean", "_value": v}
    if isinstance(v, int):
        return {"$type": "Integer", "_value": str(v)}
    if isinstance(v, float):
        return {"$type": "Float", "_value": repr(v)}
    if isinstance(v, str):
        return {"$type": "String", "_value": v}
    if isinstance(v, list):
        return {"$type": "List", "_value": [tagged(x) for x in v]}
    if isinstance(v, dict) and "__rel__" in v:
        r = v["__rel__"]
        return {"$type": "Relationship", "_value": {
            "_element_id": "5:fake:%d" % r["id"], "_start_node_element_id": "4:fake:%d" % r["start"],
            "_end_node_element_id": "4:fake:%d" % r["end"], "_type": r["type"],
            "_properties": {k: tagged(x) for k, x in r["props"].items()}}}
    if isinstance(v, dict) and "__node__" in v:
        n = v["__node__"]
        return {"$type": "Node", "_value": {"_element_id": "4:fake:%d" % n["id"],
                                            "_labels": n["labels"],
                                            "_properties": {k: tagged(x) for k, x in
                                                            n["props"].items()}}}
    if isinstance(v, dict):
        return {"$type": "Map", "_value": {k: tagged(x) for k, x in v.items()}}
    raise TypeError(v)


def untag(v):
    if not isinstance(v, dict) or "$type" not in v:
        return v
    t, x = v["$type"], v.get("_value")
    if t == "Integer":
        return int(x)
    if t == "Float":
        return float(x)
    if t == "List":
        return [untag(i) for i in x]
    if t == "Map":
        return {k: untag(i) for k, i in x.items()}
    return x


class CypherError(Exception):
    def __init__(self, code, message, status=400):
        super().__init__(message)
        self.code, self.message, self.status = code, message, status


def syntax_error(text):
    first = text.split()[0] if text.split() else ""
    return CypherError("Neo.ClientError.Statement.SyntaxError",
                       "Invalid input '%s': expected a statement (line 1, column 1 (offset: 0))\n"
                       "\"%s\"\n ^" % (first, text.splitlines()[0] if text else ""))


def parse_props(text):
    props = {}
    for part in filter(None, (p.strip() for p in text.split(","))):
        m = re.fullmatch(r"(\w+)\s*:\s*(?:'([^']*)'|(-?\d+))", part)
        if not m:
            raise syntax_error(part)
        props[m.group(1)] = m.group(2) if m.group(2) is not None else int(m.group(3))
    return props


# ---- the evaluator ----------------------------------------------------------------

class Result:
    def __init__(self, fields=None, values=None, counters=None):
        self.fields = fields or []
        self.values = values or []
        self.counters = counters


def limited(text):
    m = re.fullmatch(r"(.*?)\nLIMIT (\d+)", text, re.S)
    return (m.group(1), int(m.group(2))) if m else (text, None)


NAME = r"(\w+|`(?:[^`]|``)*`)"


def unquote(name):
    return name[1:-1].replace("``", "`") if name.startswith("`") else name


def entry_row(entry, keys):
    return [tagged(entry.get(k)) for k in keys]


INDEX_KEYS = ["name", "type", "entityType", "labelsOrTypes", "properties", "state",
              "owningConstraint", "createStatement"]
CONSTRAINT_KEYS = ["name", "type", "entityType", "labelsOrTypes", "properties", "createStatement"]


def catalog(body, graph, limit):
    """Rows of the catalog statements, or None."""
    if body == "SHOW DATABASES YIELD name, currentStatus RETURN DISTINCT name, currentStatus":
        return Result(["name", "currentStatus"],
                      [[tagged(n), tagged(OPTIONS["status"].get(n, "online"))] for n in GRAPHS])
    if body == "CALL db.labels() YIELD label RETURN label ORDER BY label":
        names = sorted({l for n in graph["nodes"] for l in n["labels"]})
        return Result(["label"], [[tagged(n)] for n in names])
    if body == ("CALL db.relationshipTypes() YIELD relationshipType RETURN relationshipType "
                "ORDER BY relationshipType"):
        names = sorted({r["type"] for r in graph["rels"]})
        return Result(["relationshipType"], [[tagged(n)] for n in names])
    if body == "SHOW INDEXES YIELD " + ", ".join(INDEX_KEYS):
        return Result(INDEX_KEYS, [entry_row(e, INDEX_KEYS) for e in graph.get("indexes", [])])
    if body == "SHOW CONSTRAINTS YIELD " + ", ".join(CONSTRAINT_KEYS):
        return Result(CONSTRAINT_KEYS,
                      [entry_row(e, CONSTRAINT_KEYS) for e in graph.get("constraints", [])])
    if body == "CALL db.schema.visualization()":
        labels = sorted({l for n in graph["nodes"] for l in n["labels"]})
        ids = {l: i for i, l in enumerate(labels)}
        nodes = [{"$type": "Node", "_value": {"_element_id": "-%d" % (i + 1), "_labels": [l],
                                              "_properties": {}}} for l, i in ids.items()]
        seen, rels = set(), []
        by_id = {n["id"]: n for n in graph["nodes"]}
        for r in graph["rels"]:
            key = (by_id[r["start"]]["labels"][0], r["type"], by_id[r["end"]]["labels"][0])
            if key in seen:
                continue
            seen.add(key)
            rels.append({"$type": "Relationship", "_value": {
                "_element_id": "-%d" % (len(rels) + 100), "_type": key[1],
                "_start_node_element_id": "-%d" % (ids[key[0]] + 1),
                "_end_node_element_id": "-%d" % (ids[key[2]] + 1), "_properties": {}}})
        return Result(["nodes", "relationships"],
                      [[{"$type": "List", "_value": nodes}, {"$type": "List", "_value": rels}]])
    m = re.fullmatch(r"MATCH \(n:%s\) RETURN count\(n\)" % NAME, body)
    if m:
        label = unquote(m.group(1))
        return Result(["count(n)"], [[tagged(sum(label in n["labels"] for n in graph["nodes"]))]])
    m = re.fullmatch(r"MATCH \(\)-\[r:%s\]->\(\) RETURN count\(r\)" % NAME, body)
    if m:
        kind = unquote(m.group(1))
        return Result(["count(r)"], [[tagged(sum(r["type"] == kind for r in graph["rels"]))]])
    m = re.fullmatch(r"MATCH \(n:%s\) RETURN n LIMIT (\d+)" % NAME, body)
    if m:
        label = unquote(m.group(1))
        found = [n for n in graph["nodes"] if label in n["labels"]][:int(m.group(2))]
        return Result(["n"], [[tagged({"__node__": n})] for n in found])
    m = re.fullmatch(r"MATCH \(\)-\[n:%s\]->\(\) RETURN n LIMIT (\d+)" % NAME, body)
    if m:
        kind = unquote(m.group(1))
        found = [r for r in graph["rels"] if r["type"] == kind][:int(m.group(2))]
        return Result(["n"], [[tagged({"__rel__": r})] for r in found])
    return None


def evaluate(text, graph, params, read_only):
    body, limit = limited(text)
    if body == "RETURN 1":
        return Result(["1"], [[tagged(1)]])
    if body == "CALL dbms.components() YIELD versions, edition":
        return Result(["versions", "edition"], [[tagged([VERSION]), tagged(EDITION)]])
    m = re.fullmatch(r"UNWIND range\((\d+), (\d+)\) AS (\w+) RETURN \3", body)
    if m:
        rows = [[tagged(i)] for i in range(int(m.group(1)), int(m.group(2)) + 1)]
        return Result([m.group(3)], rows[:limit] if limit is not None else rows)
    m = re.fullmatch(r"UNWIND \$rows AS row CREATE \(n:%s\) SET n = row" % NAME, body)
    if m:
        if read_only:
            raise CypherError("Neo.ClientError.Statement.AccessMode",
                              "Writing in read access mode not allowed.")
        rows = params.get("rows") or []
        first = max([n["id"] for n in graph["nodes"]] + [-1]) + 1
        for i, row in enumerate(rows):
            graph["nodes"].append({"id": first + i, "labels": [unquote(m.group(1))],
                                   "props": {k: v for k, v in row.items() if v is not None}})
        return Result([], [], {"containsUpdates": bool(rows), "nodesCreated": len(rows),
                               "propertiesSet": sum(len(r) for r in rows), "labelsAdded": len(rows)})
    m = re.fullmatch(r"CREATE \((\w+):(\w+) \{([^}]*)\}\)( RETURN \1)?", body)
    if m:
        if read_only:
            raise CypherError("Neo.ClientError.Statement.AccessMode",
                              "Writing in read access mode not allowed.")
        props = parse_props(m.group(3))
        node = {"id": max([n["id"] for n in graph["nodes"]] + [-1]) + 1, "labels": [m.group(2)],
                "props": props}
        graph["nodes"].append(node)
        counters = {"containsUpdates": True, "nodesCreated": 1, "propertiesSet": len(props),
                    "labelsAdded": 1}
        if m.group(4):
            return Result([m.group(1)], [[tagged({"__node__": node})]], counters)
        return Result([], [], counters)
    m = re.fullmatch(r"MATCH \((\w+):(\w+)\) RETURN (?:\1|count\(\1\) AS (\w+))", body)
    if m:
        found = [n for n in graph["nodes"] if m.group(2) in n["labels"]]
        if m.group(3):
            return Result([m.group(3)], [[tagged(len(found))]])
        rows = [[tagged({"__node__": n})] for n in found]
        return Result([m.group(1)], rows[:limit] if limit is not None else rows)
    found = catalog(body, graph, limit)
    if found is not None:
        return found
    found = documents(body, graph, params)
    if found is not None:
        return found
    raise syntax_error(text)


# ---- document statements ----------------------------------------------------------

TOKEN = re.compile(r"\s*(?:('(?:[^'\\]|\\.)*')|(`(?:[^`]|``)*`)|(\d+\.\d+|\d+)|(\$\w+)|(\w+)|"
                   r"(<>|<=|>=|::|[=<>.,()\[\]{}:+-]))")
TYPE_ORDER = ["ZONED DATETIME", "LOCAL DATETIME", "DATE", "ZONED TIME", "LOCAL TIME", "DURATION",
              "STRING", "BOOLEAN", "NUMBER"]


def tokens_of(text):
    out, at = [], 0
    text = text.rstrip()
    while at < len(text):
        m = TOKEN.match(text, at)
        if not m or m.end() == at:
            raise syntax_error(text)
        at = m.end()
        kinds = ["str", "name", "num", "param", "word", "op"]
        for kind, value in zip(kinds, m.groups()):
            if value is not None:
                out.append((kind, value))
    return out


def type_class(v):
    if v is None:
        return None
    if isinstance(v, bool):
        return 7
    if isinstance(v, (int, float)):
        return 8
    if isinstance(v, str):
        return 6
    return 9


def compare(a, b):
    """Cypher's comparison of two values: -1, 0, 1, or None when they do not compare."""
    if a is None or b is None:
        return None
    ca, cb = type_class(a), type_class(b)
    if ca != cb:
        return None
    if ca == 8 and (a != a or b != b):
        return None
    return (a > b) - (a < b)


def order_key_compare(a, b):
    """ORDER BY ascending across types: classes in Cypher's order, NaN after numbers, nulls last."""
    if a is None or b is None:
        return (a is None) - (b is None)
    ca, cb = type_class(a), type_class(b)
    if ca != cb:
        return (ca > cb) - (ca < cb)
    if ca == 8:
        na, nb = a != a, b != b
        if na or nb:
            return na - nb
    return (a > b) - (a < b)


class Expr:
    def __init__(self, tokens, params):
        self.t, self.i, self.params = tokens, 0, params

    def peek(self, k=0):
        return self.t[self.i + k] if self.i + k < len(self.t) else (None, None)

    def word(self, *words):
        kind, value = self.peek()
        return kind == "word" and value.upper() in words

    def take(self, value=None):
        tok = self.peek()
        if value is not None and (tok[1] is None or tok[1].upper() != value):
            raise CypherError("Neo.ClientError.Statement.SyntaxError", "Invalid input near %r" % (tok[1],))
        self.i += 1
        return tok

    def parse_or(self):
        left = self.parse_and()
        while self.word("OR"):
            self.take()
            right = self.parse_and()
            left = (lambda l, r: lambda n: tri_or(l(n), r(n)))(left, right)
        return left

    def parse_and(self):
        left = self.parse_not()
        while self.word("AND"):
            self.take()
            right = self.parse_not()
            left = (lambda l, r: lambda n: tri_and(l(n), r(n)))(left, right)
        return left

    def parse_not(self):
        if self.word("NOT"):
            self.take()
            inner = self.parse_not()
            return lambda n: None if inner(n) is None else not inner(n)
        return self.parse_cmp()

    def parse_cmp(self):
        left = self.parse_primary()
        kind, value = self.peek()
        if kind == "op" and value in ("=", "<>", "<", ">", "<=", ">="):
            self.take()
            right = self.parse_primary()
            tests = {"=": lambda c: c == 0, "<>": lambda c: c != 0, "<": lambda c: c < 0,
                     ">": lambda c: c > 0, "<=": lambda c: c <= 0, ">=": lambda c: c >= 0}
            test = tests[value]

            def cmp(n, l=left, r=right, op=value):
                a, b = l(n), r(n)
                if a is None or b is None:
                    return None
                if isinstance(a, float) and a != a or isinstance(b, float) and b != b:
                    return op == "<>"
                c = compare(a, b)
                if c is None:
                    return False if op == "=" else (True if op == "<>" else None)
                return test(c)
            return cmp
        if self.word("IS"):
            self.take()
            if self.peek()[1] == "::":
                self.take()
                words = []
                while not self.word("NOT"):
                    words.append(self.take()[1].upper())
                self.take("NOT")
                self.take("NULL")
                name = " ".join(words)
                checks = {"STRING": lambda v: isinstance(v, str),
                          "BOOLEAN": lambda v: isinstance(v, bool),
                          "INTEGER": lambda v: isinstance(v, int) and not isinstance(v, bool),
                          "FLOAT": lambda v: isinstance(v, float)}
                check = checks.get(name, lambda v: False)
                return lambda n: check(left(n))
            negate = self.word("NOT")
            if negate:
                self.take()
            self.take("NULL")
            return lambda n: (left(n) is not None) if negate else (left(n) is None)
        if self.word("STARTS"):
            self.take()
            self.take("WITH")
            right = self.parse_primary()
            return lambda n: None if not isinstance(left(n), str) or not isinstance(right(n), str) \
                else left(n).startswith(right(n))
        if self.word("CONTAINS"):
            self.take()
            right = self.parse_primary()
            return lambda n: None if not isinstance(left(n), str) or not isinstance(right(n), str) \
                else right(n) in left(n)
        return left

    def parse_primary(self):
        kind, value = self.take()
        if kind == "str":
            text = re.sub(r"\\(.)", r"\1", value[1:-1])
            return lambda n: text
        if kind == "num":
            number = float(value) if "." in value else int(value)
            return lambda n: number
        if kind == "param":
            v = self.params.get(value[1:])
            return lambda n: v
        if kind == "op" and value == "-":
            inner = self.parse_primary()
            return lambda n: -inner(n)
        if kind == "op" and value == "(":
            inner = self.parse_or()
            self.take(")")
            return inner
        if kind == "op" and value == "[":
            items = []
            while self.peek()[1] != "]":
                items.append(self.parse_or())
                if self.peek()[1] == ",":
                    self.take()
            self.take("]")
            return lambda n: [f(n) for f in items]
        if kind == "op" and value == "{":
            entries = []
            while self.peek()[1] != "}":
                key = unquote(self.take()[1])
                self.take(":")
                entries.append((key, self.parse_or()))
                if self.peek()[1] == ",":
                    self.take()
            self.take("}")
            return lambda n: {"__map__": [(k, f(n)) for k, f in entries]}
        if kind == "word" and value.upper() in ("TRUE", "FALSE"):
            return lambda n: value.upper() == "TRUE"
        if kind == "word" and value.upper() == "NULL":
            return lambda n: None
        if kind == "word" and self.peek()[1] == "(":
            self.take("(")
            arg = self.parse_or()
            self.take(")")
            name = value.lower()
            if name == "elementid":
                return lambda n: element_id(n)
            functions = {"toupper": lambda v: v.upper() if isinstance(v, str) else None,
                         "tolower": lambda v: v.lower() if isinstance(v, str) else None,
                         "tostring": lambda v: None if v is None else str(v)}
            if name not in functions:
                raise syntax_error(value)
            fn = functions[name]
            return lambda n: fn(arg(n))
        if kind == "word" and value == "n" and self.peek()[1] == ".":
            self.take()
            prop = unquote(self.take()[1])
            return lambda n: n["props"].get(prop)
        if kind == "word" and value == "n":
            return lambda n: {"__element__": n}
        raise syntax_error(str(value))


def tri_and(a, b):
    if a is False or b is False:
        return False
    if a is None or b is None:
        return None
    return True


def tri_or(a, b):
    if a is True or b is True:
        return True
    if a is None or b is None:
        return None
    return False


def element_id(n):
    return ("5:fake:%d" if "type" in n else "4:fake:%d") % n["id"]


def as_value(v, is_rel=False):
    if isinstance(v, dict) and "__element__" in v:
        e = v["__element__"]
        return tagged({"__rel__": e} if "type" in e else {"__node__": e})
    if isinstance(v, dict) and "__map__" in v:
        return {"$type": "Map", "_value": {k: as_value(x) for k, x in v["__map__"]}}
    if isinstance(v, list):
        return {"$type": "List", "_value": [as_value(x) for x in v]}
    if isinstance(v, float) and v != v:
        return {"$type": "Float", "_value": "NaN"}
    return tagged(v)


FIND = re.compile(r"MATCH (?:\(n:%s\)|\(a\)-\[n:%s\]->\(b\))(?: WHERE (.*?))? RETURN (.*)$" % (NAME, NAME),
                  re.S)


def documents(text, graph, params):
    """Rows of the document view's find and count statements, or None."""
    m = FIND.fullmatch(text)
    if not m or "elementId(n) AS id" not in text and not text.endswith(" RETURN count(n)"):
        return None
    label, kind = m.group(1), m.group(2)
    items = ([n for n in graph["nodes"] if unquote(label) in n["labels"]] if label
             else [r for r in graph["rels"] if r["type"] == unquote(kind)])
    if m.group(3):
        keep = Expr(tokens_of(m.group(3)), params).parse_or()
        items = [n for n in items if keep(n) is True]
    tail = m.group(4)
    if tail == "count(n)":
        return Result(["count(n)"], [[tagged(len(items))]])
    p = Expr(tokens_of(tail), params)
    p.take("ELEMENTID"), p.take("("), p.take("N"), p.take(")"), p.take("AS"), p.take("ID"), p.take(",")
    doc = p.parse_or()
    p.take("AS"), p.take("DOC")
    sort_key = None
    if p.peek()[1] == ",":
        p.take()
        sort_key = p.parse_primary()
        p.take("AS"), p.take("SORT_KEY")
    order = []
    if p.word("ORDER"):
        p.take(), p.take("BY")
        while True:
            expr = p.parse_or()
            descending = False
            if p.word("ASC", "ASCENDING", "DESC", "DESCENDING"):
                descending = p.take()[1].upper().startswith("DESC")
            order.append((expr, descending))
            if p.peek()[1] != ",":
                break
            p.take()
    p.take("SKIP")
    skip = p.parse_primary()(None)
    p.take("LIMIT")
    limit = p.parse_primary()(None)

    def by_order(a, b):
        for expr, descending in order:
            c = order_key_compare(expr(a), expr(b))
            if c:
                return -c if descending else c
        return 0
    import functools
    items = sorted(items, key=functools.cmp_to_key(by_order))
    rows = []
    for n in items[skip:skip + limit]:
        row = [tagged(element_id(n)), as_value(doc(n))]
        if sort_key is not None:
            row.append(as_value(sort_key(n)))
        rows.append(row)
    return Result(["id", "doc"] + (["sort_key"] if sort_key is not None else []), rows)


# ---- the server ---------------------------------------------------------------------

ACCEPTED = 202  # a statement's and a commit's status


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def send_response(self, code, message=None):
        entry = getattr(self, "entry", None)
        if entry is not None:
            with LOCK:
                entry["status"] = code
            self.entry = None
        super().send_response(code, message)

    def log_message(self, *args):
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, payload, headers=None, content_type="application/vnd.neo4j.query"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        try:
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _errors(self, error):
        self._send(error.status, {"errors": [{"code": error.code, "message": error.message}]})

    def _html(self):
        self._send(404, b"<html><body><h1>404 Not Found</h1></body></html>",
                   content_type="text/html")

    def _authorized(self):
        header = self.headers.get("Authorization") or ""
        if not header.startswith("Basic "):
            return False
        try:
            user, _, password = base64.b64decode(header[6:]).decode().partition(":")
        except Exception:
            return False
        return user == OPTIONS["user"] and password == OPTIONS["password"]

    def do_GET(self):
        if OPTIONS["html"]:
            return self._html()
        if self.path == "/_fake/requests":
            with LOCK:
                return self._send(200, LOG, content_type="application/json")
        if self.path == "/_fake/transactions":
            with LOCK:
                return self._send(200, sorted(TX), content_type="application/json")
        if self.path == "/":
            self._log("GET", None, None)
            return self._send(200, {"neo4j_version": VERSION, "neo4j_edition": EDITION,
                                    "query": "/db/{databaseName}/query/v2"},
                              content_type="application/json")
        self._html()

    def do_DELETE(self):
        if OPTIONS["html"]:
            return self._html()
        m = re.fullmatch(r"/db/([^/]+)/query/v2/tx/([^/]+)", self.path)
        self._log("DELETE", None, None)
        if not m:
            return self._html()
        if not self._authorized():
            return self._unauthorized()
        with LOCK:
            tx = self._live_tx(m.group(2))
            if tx is not None:
                del TX[m.group(2)]
        if tx is None:
            return self._errors(self._no_tx(m.group(2)))
        self._send(200, {"bookmarks": []})

    def do_POST(self):
        if OPTIONS["html"]:
            return self._html()
        raw = self._read_body()
        if self.path.startswith("/_fake/"):
            return self._control(raw)
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        m = re.fullmatch(r"/db/([^/]+)/query/v2(/tx(?:/([^/]+)(/commit)?)?)?", self.path)
        statement = body.get("statement") if isinstance(body, dict) else None
        self._log("POST", body, statement)
        if STALLED.is_set():
            with LOCK:
                self.entry["stalled"] = True
            return threading.Event().wait()
        if not m:
            return self._html()
        if not self._authorized():
            return self._unauthorized()
        db = urllib_unquote(m.group(1))
        if db not in GRAPHS:
            return self._errors(CypherError("Neo.ClientError.Database.DatabaseNotFound",
                                            "Database does not exist. Database name: '%s'." % db,
                                            404))
        tx_id = m.group(3)
        if m.group(4):
            with LOCK:
                tx = self._live_tx(tx_id)
                if tx is not None:
                    GRAPHS[tx["db"]] = tx["graph"]
                    del TX[tx_id]
            if tx is None:
                return self._errors(self._no_tx(tx_id))
            return self._send(ACCEPTED, {"bookmarks": ["FB:fake"]})
        if tx_id is not None:
            with LOCK:
                tx = self._live_tx(tx_id)
            if tx is None:
                return self._errors(self._no_tx(tx_id))
        elif m.group(2):
            tx_id = "%d" % next(IDS)
            with LOCK:
                tx = {"db": db, "graph": copy.deepcopy(GRAPHS[db]), "used": time.monotonic()}
                TX[tx_id] = tx
        else:
            tx = None
        self._statement(db, tx_id, tx, body, statement or "")

    def _unauthorized(self):
        self._errors(CypherError("Neo.ClientError.Security.Unauthorized",
                                 "The client is unauthorized due to authentication failure.", 401))

    def _no_tx(self, tx_id):
        return CypherError("Neo.ClientError.Request.Invalid",
                           "Transaction with Id: '%s' was not found. It may have timed out and "
                           "therefore rolled back or the routing table is incorrect." % tx_id, 404)

    def _live_tx(self, tx_id):
        tx = TX.get(tx_id)
        if tx is None:
            return None
        if time.monotonic() - tx["used"] > OPTIONS["tx_timeout"]:
            del TX[tx_id]
            return None
        tx["used"] = time.monotonic()
        return tx

    def _log(self, method, body, statement):
        text = statement or ""
        tag = TAG.match(text)
        entry = {"method": method, "path": self.path,
                 "statement": text[tag.end():] if tag else text,
                 "tag": tag.group(1) if tag else None,
                 "parameters": body.get("parameters") if isinstance(body, dict) else None,
                 "accessMode": body.get("accessMode") if isinstance(body, dict) else None,
                 "keys": list(body) if isinstance(body, dict) else None,
                 "affinity": self.headers.get("neo4j-cluster-affinity"),
                 "accept": self.headers.get("Accept"),
                 "content_type": self.headers.get("Content-Type"),
                 "user_agent": self.headers.get("User-Agent"),
                 "auth": bool(self.headers.get("Authorization"))}
        with LOCK:
            LOG.append(entry)
        self.entry = entry

    def _control(self, raw):
        with LOCK:
            if self.path == "/_fake/script":
                replies = json.loads(raw)
                for reply in replies.values():
                    if isinstance(reply, dict) and "raw_file" in reply:
                        with open(reply["raw_file"], "rb") as recorded:
                            reply["raw_bytes"] = recorded.read()
                SCRIPT.update(replies)
            elif self.path == "/_fake/graph":
                spec = json.loads(raw)
                graph = {"nodes": [], "rels": [], "indexes": [], "constraints": []}
                graph.update(spec["graph"])
                GRAPHS[spec["db"]] = graph
            elif self.path == "/_fake/reset":
                SCRIPT.clear()
                LOG.clear()
            elif self.path == "/_fake/stall":
                STALLED.set()
        self._send(200, {}, content_type="application/json")

    def _statement(self, db, tx_id, tx, body, statement):
        tag = TAG.match(statement)
        text = statement[tag.end():] if tag else statement
        params = {k: untag(v) for k, v in (body.get("parameters") or {}).items()}
        read_only = body.get("accessMode") == "READ"
        headers = {}
        if tx is not None:
            headers["neo4j-cluster-affinity"] = "fake-affinity-" + tx_id
        with LOCK:
            reply = SCRIPT.get(text)
        try:
            if reply is not None:
                return self._scripted(reply, db, tx_id, tx, statement, headers)
            if text == SEARCH:
                with LOCK:
                    now = time.monotonic()
                    ids = [i for i, h in HELD.items()
                           if h["visible_at"] <= now and params.get("tag", "\0") in h["query"]]
                result = Result(["transactionId"], [[tagged(db + "-transaction-" + i)] for i in ids])
            elif text == MONITOR:
                with LOCK:
                    now = time.monotonic()
                    rows = [[tagged(h["db"] + "-transaction-" + i), tagged(OPTIONS["user"]),
                             tagged(h["db"]), tagged("127.0.0.1:51000"), tagged("Running"),
                             {"$type": "Duration", "_value": "PT%.3fS" % (now - h["start"])},
                             tagged(h["query"]), {"$type": "Duration", "_value": "PT0S"},
                             tagged(0)]
                            for i, h in HELD.items() if h["visible_at"] <= now]
                rows.append([tagged(db + "-transaction-%d" % next(IDS)), tagged(OPTIONS["user"]),
                             tagged(db), tagged("127.0.0.1:51001"), tagged("Running"),
                             {"$type": "Duration", "_value": "PT0.001S"}, tagged(statement),
                             {"$type": "Duration", "_value": "PT0S"}, tagged(0)])
                result = Result(MONITOR[len("SHOW TRANSACTIONS YIELD "):].split(", "), rows)
            elif text == SETTINGS:
                needle = params.get("s", "")
                rows = [[tagged(n), tagged(v), tagged(d)] for n, v, d in sorted(SETTING_ROWS)
                        if needle in n.lower()]
                result = Result(["name", "value", "description"], rows)
            elif text == KILL:
                wanted = str(params.get("id", ""))
                message = "Transaction not found."
                with LOCK:
                    for i, held in HELD.items():
                        if held["db"] + "-transaction-" + i == wanted:
                            held["event"].set()
                            message = "Transaction terminated."
                result = Result(["message"], [[tagged(message)]])
            elif text == TERMINATE:
                wanted = [str(i).rsplit("-", 1)[-1] for i in params.get("ids", [])]
                rows = []
                with LOCK:
                    for i in wanted:
                        held = HELD.get(i)
                        if held is not None:
                            held["event"].set()
                            rows.append([tagged(db + "-transaction-" + i), tagged("Terminated")])
                result = Result(["transactionId", "message"], rows)
            else:
                with LOCK:
                    graph = tx["graph"] if tx is not None else GRAPHS[db]
                    result = evaluate(text, graph, params, read_only)
        except CypherError as error:
            self._drop_tx(tx_id, tx)
            return self._errors(error)
        self._send(ACCEPTED, self._reply(result.fields, result.values, result.counters, tx_id),
                   headers)

    def _drop_tx(self, tx_id, tx):
        if tx is not None:
            with LOCK:
                TX.pop(tx_id, None)

    def _reply(self, fields, values, counters, tx_id, extra=None):
        out = {"data": {"fields": fields, "values": values}}
        if counters is not None:
            out["counters"] = counters
        out["bookmarks"] = ["FB:fake"]
        if tx_id is not None and tx_id in TX:
            out["transaction"] = {"id": tx_id, "expires": "2099-01-01T00:00:00Z"}
        out.update(extra or {})
        return out

    def _scripted(self, reply, db, tx_id, tx, statement, headers):
        if "hold" in reply:
            held_id = tx_id or "%d" % next(IDS)
            event = threading.Event()
            listed = reply.get("listed", "now")
            delay = {"now": 0, "late": reply.get("listed_after", 0.6), "never": 1e9}[listed]
            with LOCK:
                HELD[held_id] = {"event": event, "query": statement, "db": db,
                                 "visible_at": time.monotonic() + delay,
                                 "start": time.monotonic()}
            stopped = event.wait(reply["hold"])
            with LOCK:
                HELD.pop(held_id, None)
            if stopped:
                self._drop_tx(tx_id, tx)
                return self._errors(CypherError(
                    "Neo.ClientError.Transaction.Terminated",
                    "The transaction has been terminated. Retry your operation in a new "
                    "transaction, and you should see a successful result."))
        if "error" in reply:
            self._drop_tx(tx_id, tx)
            err = reply["error"]
            return self._errors(CypherError(err["code"], err["message"], err.get("status", 400)))
        status = reply.get("status", ACCEPTED)
        if "raw_bytes" in reply:
            return self._send(status, reply["raw_bytes"], headers)
        if "raw" in reply:
            return self._send(reply.get("status", 200), reply["raw"].encode(), headers,
                              reply.get("content_type", "application/vnd.neo4j.query"))
        if "rows" in reply:
            return self._generated_rows(reply["rows"], tx_id, headers, status)
        if "body_size" in reply or "string_size" in reply:
            return self._padded(reply, headers, status)
        extra = {}
        if "notifications" in reply:
            extra["notifications"] = reply["notifications"]
        if "plan" in reply:
            extra["queryPlan"] = reply["plan"]
        if "profile" in reply:
            extra["profiledQueryPlan"] = reply["profile"]
        payload = self._reply(reply.get("fields", []), reply.get("values", []),
                              reply.get("counters"), tx_id, extra)
        if "trickle" in reply:
            return self._trickled(json.dumps(payload).encode(), reply["trickle"], headers, status)
        if "cut_after" in reply:
            data = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/vnd.neo4j.query")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:reply["cut_after"]])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        self._send(status, payload, headers)

    def _stream(self, parts, total, headers, status):
        try:
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/vnd.neo4j.query")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            for part in parts:
                self.wfile.write(part)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _trickled(self, data, seconds, headers, status):
        # Headers at once, then the body slowly but steadily.
        try:
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/vnd.neo4j.query")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            write_steadily(self.wfile, data, seconds)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _generated_rows(self, count, tx_id, headers, status):
        head = b'{"data":{"fields":["i"],"values":['
        tail = b']},"bookmarks":["FB:fake"]}'
        chunks = []
        for start in range(0, count, 10000):
            rows = ",".join('[{"$type":"Integer","_value":"%d"}]' % i
                            for i in range(start, min(count, start + 10000)))
            chunks.append(((b"," if start else b"") + rows.encode()))
        total = len(head) + len(tail) + sum(len(c) for c in chunks)
        self._stream([head, *chunks, tail], total, headers, status)

    def _padded(self, reply, headers, status):
        head = b'{"data":{"fields":["s"],"values":[[{"$type":"String","_value":"'
        tail = b'"}]]}}'
        size = reply.get("string_size")
        if size is None:
            size = reply["body_size"] - len(head) - len(tail)
        block = b"x" * (1 << 20)

        def parts():
            yield head
            left = size
            while left > 0:
                n = min(left, len(block))
                yield block[:n]
                left -= n
            yield tail
        self._stream(parts(), len(head) + size + len(tail), headers, status)


def urllib_unquote(text):
    from urllib.parse import unquote
    return unquote(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="neo4j")
    parser.add_argument("--password", default="secret-pw")
    parser.add_argument("--tx-timeout", type=float, default=30.0)
    parser.add_argument("--html", action="store_true")
    parser.add_argument("--offline", default="", help="databases listed as offline")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--client-ca")
    args = parser.parse_args()
    OPTIONS.update(user=args.user, password=args.password, tx_timeout=args.tx_timeout,
                   html=args.html, status={n: "offline" for n in args.offline.split(",") if n})
    GRAPHS.update(default_graphs())
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
