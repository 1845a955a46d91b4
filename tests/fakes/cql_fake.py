#!/usr/bin/env python3
"""A stand-in for a Cassandra or ScyllaDB node on loopback, for tests.

It speaks the CQL native protocol, version 4: OPTIONS, STARTUP (no
compression), the password authenticator by SASL PLAIN (--user/--password),
QUERY, PREPARE (typed markers), EXECUTE, BATCH (its flags: serial
consistency, default timestamp, named values), USE, paging states, warnings
and tracing ids, and ERROR. TLS with --tls-cert/--tls-key. Requests of one
connection are answered as they finish (QUERY, PREPARE, EXECUTE and BATCH
each in its own thread), so a held reply does not hold back the next
stream, nor an OPTIONS.

Data: keyspaces and tables in memory, from --model (a JSON file) and from
the schema statements below. The model:
  {"release_version": "4.1.3", "scylla_version": "6.2.0-0.2024" (ScyllaDB),
   "keyspaces": {"ks": {"replication": {...}, "tables": {"t": {
       "columns": [["id", "int"], ["name", "text"], ...],
       "partition_key": ["id"], "clustering": [["ts", "DESC"]],
       "static": ["col"], "rows": [{"id": 1, ...}], "hold": seconds,
       "generate": n (n more rows: i in int columns, "name i" in the others),
       "comment": "...", "indexes": {"i": "target" or {"target": ...,
       "class_name": ..., option: value}},
       "view_of": "base table" (a materialized view), "where_clause": "...",
       "include_all_columns": bool}},
     "types": {"addr": [["street", "text"]]},
     "functions": {"f": {"arguments": [["x", "int"]], "return_type": "int"}}}}}
Values in rows are JSON: numbers, strings (uuid, timestamp, date, time, inet as
their texts; blob as "0x..." hex), booleans, lists, objects for maps,
[months, days, nanoseconds] for a duration, lists for tuples and objects
for user-defined types (a column type naming one of "types"; a missing
field is null).

Statements: SELECT [cols | * | COUNT(*)] FROM [ks.]t [WHERE c = v [AND ...]]
(a relation may stand in parentheses; an AND inside them is refused)
[LIMIT n] [ALLOW FILTERING]; a read whose relations do not fix the whole
partition key and a prefix of the clustering columns is refused without
ALLOW FILTERING, as a node without indexes refuses it (indexes are never
consulted; the system tables are not checked), INSERT INTO ... VALUES ... [IF NOT EXISTS], UPDATE ... SET ...
WHERE ... [IF EXISTS | IF c = v], DELETE FROM ... WHERE ..., USE, CREATE
KEYSPACE, CREATE TABLE, DROP TABLE, TRUNCATE, ALTER TABLE ... ADD c type
[STATIC] | DROP c, CREATE [CUSTOM] INDEX (on c, KEYS/VALUES/ENTRIES/FULL(c);
USING and OPTIONS kept, never checked), DROP INDEX, CREATE MATERIALIZED VIEW
... AS SELECT ... FROM ... WHERE ... PRIMARY KEY (...) [WITH CLUSTERING
ORDER BY], DROP MATERIALIZED VIEW, CREATE TYPE, ALTER TYPE ... ADD, DROP
TYPE. Schema statements refuse what a node
refuses: dropping a table or a column a view is built on, a key column or
an indexed column, or a type still used; a type change; a static column
without clustering; a collection of an unfrozen user-defined type or
collection, in a column or a type's field (InvalidRequest 0x2200, "Non-frozen
UDTs are not allowed inside collections: list<address>", "Non-frozen
collections are not allowed inside collections: ..."). They
do not build view rows or index anything (a view reads as empty), and a
view's WHERE is kept as its words, never checked. The system tables the client
reads (system.local, system.peers, system.size_estimates, system.versions,
system.clients and system.config on ScyllaDB, system_views.clients and
settings on Cassandra, system_schema.keyspaces, tables, columns, views,
types, functions, aggregates, indexes, system_traces.sessions and events)
are computed from the store. A table with "hold" answers its
SELECTs that many seconds late.

"FAKE STORE [ks.]t" answers one text cell: the table's rows as held, a JSON
list of objects of column to the hex of the value's bytes (null for none),
for tests that judge what was written by the store itself.

--script maps a statement text to a scripted reply, checked before anything
else: {"error": {"code": n, "message": ...}}, {"warnings": [...]} (then
answered normally), {"hold": seconds}, {"big_text": n} (one row, one text
of n bytes), {"broken": "length" | "short" | "oversize" |
"opcode" | "kind" | "stream" | "value"} ("short": a frame that claims more
bytes than it sends, the connection kept open and silent), {"unasked":
"twice" | "twin" | "event"} (answered normally, and the answer sent again
right behind it, or again ahead of the connection's next answer, or an
EVENT frame, never registered for, sent first), {"result_hex": "..."} (a RESULT
frame of exactly that body, as hex), {"drop": true} (the connection is
closed instead of answering), {"stall": "before" | "paged"} (from this
request on, or from its first request with a paging state, the connection
answers nothing, OPTIONS included: what comes is read, logged as
"unanswered" with its opcode, and dropped; the socket stays open; other
connections answer as before).

Limits: only the statements above, one node, consistency read and ignored,
no compression, no events (REGISTER is answered READY and nothing follows), no custom payloads, no ORDER BY, equality
filters only, rows kept in insertion order, write timestamps logged but not
kept; duration constants only in the form 1y2mo3d4h5m6s7ms8us9ns (no ISO 8601
forms), as a node reads them unquoted (a quoted text is no duration); fromJson()
reads a map's member names by the key type, as a node does (a name of a
collection, tuple or user-defined type key decoded as JSON first), and a
duration from its text. The log writes bound values into their
statement ("as_run") as literals for scalar types only; a statement with
a collection, tuple or user-defined value logs none.

Every request is logged as a JSON line to --log. Prints one JSON line with
its port once it listens and stops when stdin closes.
"""

import argparse
import datetime
import decimal
import hashlib
import ipaddress
import json
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time
import uuid

OPT = None
STORE_LOCK = threading.Lock()
LOG_LOCK = threading.Lock()
MODEL = {}
PREPARED = {}
TRACES = {}  # session id bytes -> (started_at, statement)

ERR_SERVER, ERR_PROTOCOL, ERR_BAD_CREDENTIALS = 0x0000, 0x000A, 0x0100
ERR_SYNTAX, ERR_INVALID, ERR_ALREADY_EXISTS, ERR_UNPREPARED = 0x2000, 0x2200, 0x2400, 0x2500


class CqlError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def log(entry):
    if OPT.log:
        with LOG_LOCK, open(OPT.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


# ---- types ------------------------------------------------------------------

NATIVE_IDS = {"ascii": 0x01, "bigint": 0x02, "blob": 0x03, "boolean": 0x04, "counter": 0x05,
              "decimal": 0x06, "double": 0x07, "float": 0x08, "int": 0x09, "timestamp": 0x0B,
              "uuid": 0x0C, "text": 0x0D, "varchar": 0x0D, "varint": 0x0E, "timeuuid": 0x0F,
              "inet": 0x10, "date": 0x11, "time": 0x12, "smallint": 0x13, "tinyint": 0x14}


def parse_type(text, keep_frozen=False):
    """A CQL type text as (name, [params]); frozen<...> stands for what it
    wraps unless kept, as the catalog keeps it."""
    text = text.strip()
    m = re.match(r"^(\w+)\s*<(.*)>$", text, re.S)
    if not m:
        return (text.lower(), [])
    name, inner = m.group(1).lower(), m.group(2)
    parts, depth, cur = [], 0, ""
    for ch in inner:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    if name == "frozen" and not keep_frozen:
        return parse_type(parts[0])
    return (name, [parse_type(p, keep_frozen) for p in parts])


def type_text(t):
    name, params = t
    if not params:
        return name
    return "%s<%s>" % (name, ", ".join(type_text(p) for p in params))


def short_string(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def long_string(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("!i", len(b)) + b


def type_option(t):
    name, params = t
    if name in NATIVE_IDS:
        return struct.pack("!H", NATIVE_IDS[name])
    if name == "duration":
        return struct.pack("!H", 0) + short_string("org.apache.cassandra.db.marshal.DurationType")
    if name in ("list", "set"):
        return struct.pack("!H", 0x20 if name == "list" else 0x22) + type_option(params[0])
    if name == "map":
        return struct.pack("!H", 0x21) + type_option(params[0]) + type_option(params[1])
    if name == "tuple":
        return struct.pack("!HH", 0x31, len(params)) + b"".join(type_option(p) for p in params)
    udt = user_type(name)
    if udt is not None:
        ks, fields = udt
        return (struct.pack("!H", 0x30) + short_string(ks) + short_string(name) + struct.pack("!H", len(fields))
                + b"".join(short_string(f) + type_option(ft) for f, ft in fields))
    raise CqlError(ERR_INVALID, "Unknown type %s" % name)


def check_frozen(text):
    """Refuses a collection type holding an unfrozen user-defined type or
    collection, as a node does when it reads the type: a map's values are
    looked at before its keys, and the message names the collection. A
    tuple freezes what it holds."""
    t = parse_type(text, keep_frozen=True)
    name, params = t
    if name not in ("list", "set", "map"):
        return
    for inner, _ in reversed(params):
        if inner in ("list", "set", "map"):
            raise CqlError(ERR_INVALID, "Non-frozen collections are not allowed inside collections: %s" % type_text(t))
        if inner not in NATIVE_IDS and inner not in ("duration", "tuple", "frozen") and not inner.startswith("'"):
            raise CqlError(ERR_INVALID, "Non-frozen UDTs are not allowed inside collections: %s" % type_text(t))


def user_type(name):
    """The keyspace and the (field, parsed type) list of a user-defined type, or None."""
    for ks, space in MODEL.get("keyspaces", {}).items():
        fields = space.get("types", {}).get(name)
        if fields is not None:
            return ks, [(f, parse_type(ft)) for f, ft in fields]
    return None


def unsigned_vint(n):
    """Cassandra's variable-length integer: the count of leading one bits of
    the first byte is the count of bytes that follow."""
    size = 1
    while size < 9 and n >= 1 << (7 * size):
        size += 1
    if size == 9:
        return b"\xff" + n.to_bytes(8, "big")
    b = bytearray(n.to_bytes(size, "big"))
    b[0] |= (0xFF << (8 - (size - 1))) & 0xFF
    return bytes(b)


def read_unsigned_vint(b, at):
    first = b[at]
    extra = 0
    while extra < 8 and first & (0x80 >> extra):
        extra += 1
    n = first & (0xFF >> (extra + 1)) if extra < 8 else 0
    for i in range(extra):
        n = (n << 8) | b[at + 1 + i]
    return n, at + 1 + extra


def zigzag(n):
    return ((n << 1) ^ (n >> 63)) & (2**64 - 1)


def unzigzag(n):
    return (n >> 1) ^ -(n & 1)


def cells(values):
    """A sequence of [bytes] values, each with its length, -1 for null."""
    return b"".join(struct.pack("!i", -1) if v is None else struct.pack("!i", len(v)) + v for v in values)


def read_cells(b, count):
    at, out = 0, []
    for _ in range(count):
        if at >= len(b):
            out.append(None)  # written before a later component or field was added
            continue
        size = struct.unpack("!i", b[at:at + 4])[0]
        out.append(None if size < 0 else b[at + 4:at + 4 + size])
        at += 4 + max(size, 0)
    return out


def varint_bytes(n):
    length = max(1, (n.bit_length() + 8) // 8)
    return n.to_bytes(length, "big", signed=True)


def parse_timestamp(v):
    if isinstance(v, (int, float)):
        return int(v)
    text = v.replace("Z", "+00:00")
    if "T" not in text and " " in text:
        text = text.replace(" ", "T", 1)
    dt = datetime.datetime.fromisoformat(text)
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=datetime.timezone.utc)
    return int(dt.timestamp() * 1000)


def encode(t, v):
    """A Python value as the bytes of type t."""
    name, params = t
    if name in ("int",):
        return struct.pack("!i", int(v))
    if name in ("bigint", "counter"):
        return struct.pack("!q", int(v))
    if name == "smallint":
        return struct.pack("!h", int(v))
    if name == "tinyint":
        return struct.pack("!b", int(v))
    if name == "boolean":
        return b"\x01" if v else b"\x00"
    if name == "double":
        return struct.pack("!d", float(v))
    if name == "float":
        return struct.pack("!f", float(v))
    if name in ("text", "varchar", "ascii"):
        return str(v).encode()
    if name == "blob":
        if isinstance(v, bytes):
            return v
        return bytes.fromhex(v[2:] if v.startswith("0x") else v)
    if name in ("uuid", "timeuuid"):
        return uuid.UUID(str(v)).bytes
    if name == "timestamp":
        return struct.pack("!q", parse_timestamp(v))
    if name == "varint":
        return varint_bytes(int(v))
    if name == "decimal":
        d = decimal.Decimal(str(v))
        sign, digits, exp = d.as_tuple()
        unscaled = int("".join(map(str, digits)) or "0") * (-1 if sign else 1)
        return struct.pack("!i", -exp) + varint_bytes(unscaled)
    if name == "date":
        days = (datetime.date.fromisoformat(v) - datetime.date(1970, 1, 1)).days
        return struct.pack("!I", days + (1 << 31))
    if name == "time":
        h, m, s = v.split(":")
        return struct.pack("!q", int((int(h) * 3600 + int(m) * 60) * 10**9 + decimal.Decimal(s) * 10**9))
    if name == "inet":
        return ipaddress.ip_address(v).packed
    if name in ("list", "set"):
        out = struct.pack("!i", len(v))
        for e in v:
            b = encode(params[0], e)
            out += struct.pack("!i", len(b)) + b
        return out
    if name == "map":
        out = struct.pack("!i", len(v))
        for k, e in (v.items() if isinstance(v, dict) else v):
            kb, vb = encode(params[0], k), encode(params[1], e)
            out += struct.pack("!i", len(kb)) + kb + struct.pack("!i", len(vb)) + vb
        return out
    if name == "duration":
        months, days, nanos = v
        return b"".join(unsigned_vint(zigzag(int(x))) for x in (months, days, nanos))
    if name == "tuple":
        return cells([None if e is None else encode(pt, e) for pt, e in zip(params, v)])
    udt = user_type(name)
    if udt is not None:
        return cells([None if v.get(f) is None else encode(ft, v[f]) for f, ft in udt[1]])
    raise CqlError(ERR_INVALID, "Cannot encode type %s" % name)


def decode(t, b):
    """Bytes of type t as a Python value, the inverse of encode."""
    name, params = t
    if name == "int":
        return struct.unpack("!i", b)[0]
    if name in ("bigint", "counter"):
        return struct.unpack("!q", b)[0]
    if name == "smallint":
        return struct.unpack("!h", b)[0]
    if name == "tinyint":
        return struct.unpack("!b", b)[0]
    if name == "boolean":
        return b != b"\x00"
    if name == "double":
        return struct.unpack("!d", b)[0]
    if name == "float":
        return struct.unpack("!f", b)[0]
    if name in ("text", "varchar", "ascii"):
        return b.decode()
    if name == "blob":
        return b
    if name in ("uuid", "timeuuid"):
        return str(uuid.UUID(bytes=b))
    if name == "timestamp":
        return struct.unpack("!q", b)[0]
    if name == "varint":
        return int.from_bytes(b, "big", signed=True)
    if name == "decimal":
        # Built from its digits: scaleb would round to the context's 28 digits.
        scale = struct.unpack("!i", b[:4])[0]
        unscaled = int.from_bytes(b[4:], "big", signed=True)
        return str(decimal.Decimal((1 if unscaled < 0 else 0, tuple(map(int, str(abs(unscaled)))), -scale)))
    if name == "date":
        days = struct.unpack("!I", b)[0] - (1 << 31)
        return (datetime.date(1970, 1, 1) + datetime.timedelta(days=days)).isoformat()
    if name == "inet":
        return str(ipaddress.ip_address(b))
    if name == "time":
        nanos = struct.unpack("!q", b)[0]
        seconds, nanos = divmod(nanos, 10**9)
        return "%02d:%02d:%02d.%09d" % (seconds // 3600, seconds // 60 % 60, seconds % 60, nanos)
    if name in ("list", "set", "map"):
        n, at, items = struct.unpack("!i", b[:4])[0], 4, []
        for _ in range(n * (2 if name == "map" else 1)):
            size = struct.unpack("!i", b[at:at + 4])[0]
            items.append(b[at + 4:at + 4 + size])
            at += 4 + size
        if name == "map":
            def key(b):
                k = decode(params[0], b)
                return tuple(k) if isinstance(k, list) else k
            return {key(items[i]): decode(params[1], items[i + 1]) for i in range(0, len(items), 2)}
        return [decode(params[0], e) for e in items]
    if name == "duration":
        out, at = [], 0
        for _ in range(3):
            n, at = read_unsigned_vint(b, at)
            out.append(unzigzag(n))
        return out
    if name == "tuple":
        return [None if e is None else decode(pt, e) for pt, e in zip(params, read_cells(b, len(params)))]
    udt = user_type(name)
    if udt is not None:
        fields = udt[1]
        return {f: None if e is None else decode(ft, e) for (f, ft), e in zip(fields, read_cells(b, len(fields)))}
    raise CqlError(ERR_INVALID, "Cannot decode type %s" % name)


# ---- statements -------------------------------------------------------------

TOKEN = re.compile(r"""
    \s+ | --[^\n]* | //[^\n]* | /\*.*?\*/
  | (?P<uuid>[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})
  | (?P<blob>0[xX][0-9a-fA-F]*)
  | (?P<dur>-?(?:\d+(?i:y|mo|w|d|h|ms|m|s|us|\u00b5s|ns))+(?![A-Za-z0-9_]))
  | (?P<num>-?\d+(\.\d+)?([eE][-+]?\d+)?)
  | (?P<str>'(?:[^']|'')*')
  | (?P<qid>"(?:[^"]|"")*")
  | (?P<id>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<op>[(),;=<>\[\]{}:?*.+-])
""", re.X | re.S)


class Lit:
    """A literal or a bind marker of a statement."""

    def __init__(self, kind, value):
        self.kind, self.value = kind, value


def tokenize(text):
    out, at = [], 0
    while at < len(text):
        m = TOKEN.match(text, at)
        if not m:
            raise CqlError(ERR_SYNTAX, "line 1:%d no viable alternative at character '%s'" % (at, text[at]))
        at = m.end()
        kind = m.lastgroup
        if kind is None:
            continue
        value = m.group(kind)
        if kind == "str":
            value = value[1:-1].replace("''", "'")
        elif kind == "qid":
            kind, value = "id", ("q", value[1:-1].replace('""', '"'))
        out.append((kind, value))
    return out


class Parser:
    def __init__(self, text):
        self.toks = tokenize(text)
        self.at = 0
        self.markers = 0

    def peek(self, n=0):
        return self.toks[self.at + n] if self.at + n < len(self.toks) else (None, None)

    def word(self, n=0):
        kind, value = self.peek(n)
        return value.upper() if kind == "id" and isinstance(value, str) else None

    def take(self):
        tok = self.peek()
        if tok[0] is None:
            raise CqlError(ERR_SYNTAX, "line 1:%d mismatched input '<EOF>'" % len(self.toks))
        self.at += 1
        return tok

    def expect_word(self, w):
        if self.word() != w:
            raise CqlError(ERR_SYNTAX, "line 1:0 mismatched input '%s' expecting %s" % (self.peek()[1], w))
        self.at += 1

    def accept_word(self, w):
        if self.word() == w:
            self.at += 1
            return True
        return False

    def accept_op(self, op):
        if self.peek() == ("op", op):
            self.at += 1
            return True
        return False

    def expect_op(self, op):
        if not self.accept_op(op):
            raise CqlError(ERR_SYNTAX, "line 1:0 mismatched input '%s' expecting '%s'" % (self.peek()[1], op))

    def ident(self):
        kind, value = self.take()
        if kind != "id":
            raise CqlError(ERR_SYNTAX, "line 1:0 no viable alternative at input '%s'" % (value,))
        return value[1] if isinstance(value, tuple) else value.lower()

    def name(self):
        """[ks.]name as (ks or None, name)."""
        first = self.ident()
        if self.accept_op("."):
            return first, self.ident()
        return None, first

    def literal(self):
        kind, value = self.take()
        if kind == "op" and value == "?":
            self.markers += 1
            return Lit("marker", self.markers - 1)
        if kind == "op" and value == "(":
            items = []
            while not self.accept_op(")"):
                items.append(self.literal())
                self.accept_op(",")
            return Lit("tuple", items)
        if kind == "id" and isinstance(value, str) and value.upper() == "FROMJSON" and self.accept_op("("):
            kind, value = self.take()
            if kind != "str":
                raise CqlError(ERR_INVALID, "fromJson() may only be used with a string literal or bind marker")
            self.expect_op(")")
            return Lit("json", value)
        if kind == "op" and value == "{" and self.peek()[0] == "id" and self.peek(1) == ("op", ":") \
                and str(self.word() or "") not in ("TRUE", "FALSE", "NULL", "NAN", "INFINITY"):
            fields = []
            while not self.accept_op("}"):
                field = self.ident()
                self.expect_op(":")
                fields.append((field, self.literal()))
                self.accept_op(",")
            return Lit("udt", fields)
        if kind == "op" and value in ("[", "{"):
            close = "]" if value == "[" else "}"
            items, is_map = [], False
            while not self.accept_op(close):
                k = self.literal()
                if self.accept_op(":"):
                    is_map = True
                    items.append((k, self.literal()))
                else:
                    items.append(k)
                self.accept_op(",")
            if is_map:
                return Lit("map", items)
            return Lit("list", items)
        if kind == "id" and isinstance(value, str) and value.upper() in ("TRUE", "FALSE"):
            return Lit("value", value.upper() == "TRUE")
        if kind == "id" and isinstance(value, str) and value.upper() == "NULL":
            return Lit("value", None)
        if kind == "num":
            return Lit("value", decimal.Decimal(value) if re.search(r"[.eE]", value) else int(value))
        if kind == "str":
            return Lit("value", value)
        if kind == "uuid":
            return Lit("uuid", value)
        if kind == "id" and isinstance(value, str) and value.upper() in ("NAN", "INFINITY"):
            return Lit("value", float("nan") if value.upper() == "NAN" else float("inf"))
        if kind == "op" and value == "-" and self.peek()[0] == "id" and str(self.peek()[1]).upper() == "INFINITY":
            self.take()
            return Lit("value", float("-inf"))
        if kind == "blob":
            return Lit("value", bytes.fromhex(value[2:]))
        if kind == "dur":
            return Lit("duration", parse_duration(value))
        raise CqlError(ERR_SYNTAX, "line 1:0 no viable alternative at input '%s'" % (value,))

    def relation(self):
        # A node takes one relation in parentheses, never an AND inside them.
        if self.accept_op("("):
            cond = self.relation()
            if self.word() == "AND":
                raise CqlError(ERR_SYNTAX, "line 1:0 mismatched input 'AND' expecting ')'")
            self.expect_op(")")
            return cond
        col = self.ident()
        if self.accept_word("IN"):
            self.expect_op("(")
            vals = []
            while not self.accept_op(")"):
                vals.append(self.literal())
                self.accept_op(",")
            return (col, "in", vals)
        self.expect_op("=")
        return (col, "=", self.literal())

    def where(self):
        conds = []
        if self.accept_word("WHERE"):
            while True:
                conds.append(self.relation())
                if not self.accept_word("AND"):
                    break
        return conds

    def done(self):
        self.accept_op(";")
        if self.peek()[0] is not None:
            raise CqlError(ERR_SYNTAX, "line 1:0 extraneous input '%s'" % (self.peek()[1],))


# The types a quoted constant is read as, as a node reads them.
STRING_CONSTANT_TYPES = ("text", "varchar", "ascii", "inet", "timestamp", "date", "time")

DURATION_UNITS = {"y": (12, 0, 0), "mo": (1, 0, 0), "w": (0, 7, 0), "d": (0, 1, 0), "h": (0, 0, 3600 * 10**9),
                  "m": (0, 0, 60 * 10**9), "s": (0, 0, 10**9), "ms": (0, 0, 10**6), "us": (0, 0, 1000),
                  "\u00b5s": (0, 0, 1000), "ns": (0, 0, 1)}


def parse_duration(text):
    """[months, days, nanoseconds] of a duration such as -1y2mo3d4h5m6s7ms8us9ns; None when the text is none."""
    m = re.fullmatch(r"(-?)((?:\d+(?:y|mo|w|d|h|ms|m|s|us|\u00b5s|ns))+)", text, re.I)
    if not m:
        return None
    total = [0, 0, 0]
    for count, unit in re.findall(r"(\d+)(y|mo|w|d|h|ms|m|s|us|\u00b5s|ns)", m.group(2), re.I):
        for i, size in enumerate(DURATION_UNITS[unit.lower()]):
            total[i] += int(count) * size
    if total[0] >= 2**31 or total[1] >= 2**31 or total[2] >= 2**63:
        return None
    return [-x for x in total] if m.group(1) else total


def resolve(lit, t, values):
    """A literal's value for a column of type t; markers read their bound bytes."""
    if lit.kind == "marker":
        raw = values[lit.value] if lit.value < len(values) else None
        return None if raw is None else decode(t, raw)
    if lit.kind == "json":
        try:
            parsed = json.loads(lit.value)
        except ValueError as e:
            raise CqlError(ERR_INVALID, "Could not decode JSON string as a map: %s. (String was: %s)" % (e, lit.value))
        return from_json(t, parsed)
    if lit.kind == "tuple":
        if t[0] != "tuple" or len(lit.value) > len(t[1]):
            raise CqlError(ERR_INVALID, "Invalid tuple literal for %s" % type_text(t))
        return [resolve(e, pt, values) for e, pt in zip(lit.value, t[1])] + [None] * (len(t[1]) - len(lit.value))
    if lit.kind == "udt":
        udt = user_type(t[0])
        if udt is None:
            raise CqlError(ERR_INVALID, "Invalid user type literal for %s of type %s" % (t[0], type_text(t)))
        types = dict(udt[1])
        for f, _ in lit.value:
            if f not in types:
                raise CqlError(ERR_INVALID, "Unknown field '%s' in value of user defined type %s" % (f, t[0]))
        given = dict(lit.value)
        return {f: resolve(given[f], ft, values) if f in given else None for f, ft in udt[1]}
    if lit.kind == "duration":
        if t[0] != "duration" or lit.value is None:
            raise CqlError(ERR_INVALID, "Invalid DURATION constant for type %s" % type_text(t))
        return lit.value
    if lit.kind == "list":
        return [resolve(e, t[1][0], values) for e in lit.value]
    if lit.kind == "map":
        def key(k):
            k = resolve(k, t[1][0], values)
            return tuple(k) if isinstance(k, list) else k
        return {key(k): resolve(v, t[1][1], values) for k, v in lit.value}
    v = lit.value
    if isinstance(v, str) and lit.kind != "uuid" and t[0] not in STRING_CONSTANT_TYPES:
        raise CqlError(ERR_INVALID, "Invalid STRING constant (%s) for \"%s\" of type %s" % (v, t[0], type_text(t)))
    if isinstance(v, bool) and t[0] != "boolean" or t[0] == "boolean" and not isinstance(v, (bool, type(None))):
        raise CqlError(ERR_INVALID, "Invalid constant (%s) for type %s" % (v, type_text(t)))
    if lit.kind == "uuid" and t[0] not in ("uuid", "timeuuid"):
        raise CqlError(ERR_INVALID, "Invalid UUID constant (%s) for type %s" % (v, type_text(t)))
    if isinstance(v, float) and t[0] not in ("double", "float", "decimal"):
        raise CqlError(ERR_INVALID, "Invalid FLOAT constant (%s) for type %s" % (v, type_text(t)))
    if isinstance(v, decimal.Decimal) and t[0] in ("double", "float"):
        return float(v)
    if isinstance(v, decimal.Decimal) and t[0] != "decimal":
        raise CqlError(ERR_INVALID, "Invalid FLOAT constant (%s) for type %s" % (v, type_text(t)))
    if isinstance(v, bytes) and t[0] != "blob":
        raise CqlError(ERR_INVALID, "Invalid HEX constant for type %s" % type_text(t))
    if t[0] in ("int", "bigint", "smallint", "tinyint", "varint", "counter") and not isinstance(v, (int, type(None))):
        raise CqlError(ERR_INVALID, "Invalid STRING constant (%s) for \"%s\" of type %s" % (v, t[0], t[0]))
    if t[0] == "timestamp" and isinstance(v, str):
        return parse_timestamp(v)
    return v


def from_json(t, v):
    """A value of fromJson() for type t, as a node maps JSON to CQL values:
    numbers or their texts for numbers, texts for the quoted kinds, blobs as
    "0x" texts, lists for lists, sets and tuples, objects for maps (text keys
    only here) and user-defined types (unknown fields refused)."""
    name, params = t
    if v is None:
        return None

    def refuse(what):
        raise CqlError(ERR_INVALID, "Error decoding JSON value for %s: %s" % (type_text(t), what))

    if name in ("int", "bigint", "smallint", "tinyint", "varint", "counter"):
        if isinstance(v, bool) or not isinstance(v, (int, str)) or isinstance(v, str) and not re.fullmatch(r"-?\d+", v):
            refuse("Expected an integer value, but got %r" % (v,))
        return int(v)
    if name in ("float", "double"):
        if isinstance(v, str) and v in ("NaN", "Infinity", "-Infinity"):
            return float(v)
        if isinstance(v, bool) or not isinstance(v, (int, float, str)):
            refuse("Expected a number, but got %r" % (v,))
        return float(v)
    if name == "decimal":
        if isinstance(v, bool) or not isinstance(v, (int, float, str)):
            refuse("Value '%s' is not a valid representation of a decimal value" % (v,))
        return str(v)
    if name == "boolean":
        if isinstance(v, bool):
            return v
        if isinstance(v, str) and v.lower() in ("true", "false"):
            return v.lower() == "true"
        refuse("Expected a boolean value, but got %r" % (v,))
    if name == "blob":
        if not isinstance(v, str) or not v.startswith("0x"):
            refuse("String representation of blob is missing 0x prefix: %r" % (v,))
        return bytes.fromhex(v[2:])
    if name in ("list", "set"):
        if not isinstance(v, list):
            refuse("Expected a list, but got a %s: %r" % (type(v).__name__, v))
        return [from_json(params[0], e) for e in v]
    if name == "map":
        if not isinstance(v, dict):
            refuse("Expected a map, but got a %s: %r" % (type(v).__name__, v))
        # A member name is the key's JSON text where the key is no text; a
        # key of a collection, tuple or user-defined type is decoded first.
        key_type = params[0]
        out = {}
        for k, e in v.items():
            if e is None:
                refuse("Invalid null value in map")
            key = k
            if key_type[0] in ("list", "set", "map", "tuple") or user_type(key_type[0]) is not None:
                try:
                    key = json.loads(k)
                except ValueError:
                    refuse("Could not decode JSON string '%s'" % k)
            key = from_json(key_type, key)
            out[tuple(key) if isinstance(key, list) else key] = from_json(params[1], e)
        return out
    if name == "tuple":
        if not isinstance(v, list) or len(v) > len(params):
            refuse("Tuple contains extra items (expected %d): %r" % (len(params), v))
        return [from_json(pt, e) for pt, e in zip(params, v)] + [None] * (len(params) - len(v))
    udt = user_type(name)
    if udt is not None:
        if not isinstance(v, dict):
            refuse("Expected a map, but got a %s: %r" % (type(v).__name__, v))
        fields = dict(udt[1])
        for f in v:
            if f not in fields:
                refuse("JSON to UDT conversion encountered an unknown field name: %s" % f)
        return {f: from_json(ft, v.get(f)) for f, ft in udt[1]}
    if not isinstance(v, str):
        if name == "timestamp" and isinstance(v, int) and not isinstance(v, bool):
            return v
        refuse("Expected a string representation of a %s value, but got a %s: %r" % (name, type(v).__name__, v))
    if name == "timestamp":
        return parse_timestamp(v)
    if name == "duration":
        parsed = parse_duration(v)
        if parsed is None:
            refuse("Unable to convert '%s' to a duration" % v)
        return parsed
    return v


# ---- the store --------------------------------------------------------------

def load_model(path):
    global MODEL
    MODEL = {"release_version": "4.1.3", "keyspaces": {}}
    if path:
        with open(path) as f:
            MODEL.update(json.load(f))
    for ks in MODEL["keyspaces"].values():
        ks.setdefault("replication", {"class": "org.apache.cassandra.locator.SimpleStrategy",
                                      "replication_factor": "1"})
        ks.setdefault("tables", {})
        ks.setdefault("types", {})
        ks.setdefault("functions", {})
        for table in ks["tables"].values():
            prepare_table(table)
            table["rows"] = [coerce_row(table, r) for r in table.get("rows", [])]
            for i in range(table.get("generate", 0)):
                table["rows"].append({c: i if table["types"][c][0] in ("int", "bigint") else "%s %d" % (c, i)
                                      for c, _ in table["columns"]})


def prepare_table(table):
    table["types"] = {c: parse_type(t) for c, t in table["columns"]}
    table.setdefault("clustering", [])
    table.setdefault("static", [])
    table.setdefault("rows", [])
    table["clustering"] = [c if isinstance(c, list) else [c, "ASC"] for c in table["clustering"]]


def coerce_row(table, row):
    out = {}
    for c, v in row.items():
        t = table["types"][c]
        if t[0] == "timestamp" and v is not None:
            v = parse_timestamp(v)
        out[c] = v
    return out


def primary_key(table):
    return list(table["partition_key"]) + [c for c, _ in table["clustering"]]


def find_table(session, ks, name):
    ks = ks or session.get("keyspace")
    if ks is None:
        raise CqlError(ERR_INVALID, "No keyspace has been specified. USE a keyspace, or explicitly specify keyspace.tablename")
    if ks in ("system", "system_schema", "system_traces", "system_views"):
        return ks, name, system_table(ks, name)
    space = MODEL["keyspaces"].get(ks)
    if space is None:
        raise CqlError(ERR_INVALID, "Keyspace %s does not exist" % ks)
    table = space["tables"].get(name)
    if table is None:
        raise CqlError(ERR_INVALID, "table %s does not exist" % name)
    return ks, name, table


def system_table(ks, name):
    """A virtual table computed from the store."""
    def table(columns, rows, pk):
        t = {"columns": columns, "partition_key": pk, "rows": rows}
        prepare_table(t)
        return t
    user = MODEL["keyspaces"]
    if (ks, name) == ("system", "local"):
        return table([["key", "text"], ["release_version", "text"], ["cluster_name", "text"],
                      ["data_center", "text"], ["rack", "text"], ["cql_version", "text"],
                      ["native_protocol_version", "text"], ["partitioner", "text"], ["host_id", "uuid"],
                      ["rpc_address", "inet"], ["broadcast_address", "inet"], ["listen_address", "inet"],
                      ["schema_version", "uuid"], ["tokens", "set<text>"]],
                     [{"key": "local", "release_version": MODEL["release_version"], "cluster_name": "Test Cluster",
                       "data_center": "datacenter1", "rack": "rack1", "cql_version": "3.4.6",
                       "native_protocol_version": "4",
                       "partitioner": "org.apache.cassandra.dht.Murmur3Partitioner",
                       "host_id": "5c1b5e7a-0c4e-4b8e-9d6b-3a4f2e1d0c9b", "rpc_address": "127.0.0.1",
                       "broadcast_address": "127.0.0.1", "listen_address": "127.0.0.1",
                       "schema_version": "8d2a3f4e-1b2c-4d5e-8f90-a1b2c3d4e5f6", "tokens": ["0"]}], ["key"])
    if (ks, name) == ("system", "versions") and "scylla_version" in MODEL:
        return table([["key", "text"], ["version", "text"], ["build_mode", "text"]],
                     [{"key": "local", "version": MODEL["scylla_version"], "build_mode": "release"}], ["key"])
    if (ks, name) == ("system", "peers"):
        return table([["peer", "inet"], ["data_center", "text"], ["rack", "text"], ["rpc_address", "inet"],
                      ["host_id", "uuid"], ["release_version", "text"], ["tokens", "set<text>"],
                      ["schema_version", "uuid"]], [], ["peer"])
    if ks == "system_schema" and name == "keyspaces":
        rows = [{"keyspace_name": k, "durable_writes": True, "replication": v["replication"]}
                for k, v in user.items()]
        for k in ("system", "system_schema", "system_traces"):
            rows.append({"keyspace_name": k, "durable_writes": True,
                         "replication": {"class": "org.apache.cassandra.locator.LocalStrategy"}})
        return table([["keyspace_name", "text"], ["durable_writes", "boolean"],
                      ["replication", "map<text, text>"]], rows, ["keyspace_name"])
    if ks == "system_schema" and name == "tables":
        rows = [{"keyspace_name": k, "table_name": t, "comment": v.get("comment", ""),
                 "default_time_to_live": 0, "gc_grace_seconds": 864000,
                 "id": str(uuid.uuid5(uuid.NAMESPACE_OID, k + "." + t))}
                for k, space in user.items() for t, v in space["tables"].items() if not v.get("view_of")]
        return table([["keyspace_name", "text"], ["table_name", "text"], ["comment", "text"],
                      ["default_time_to_live", "int"], ["gc_grace_seconds", "int"], ["id", "uuid"]],
                     rows, ["keyspace_name", "table_name"])
    if ks == "system_schema" and name == "views":
        rows = [{"keyspace_name": k, "view_name": t, "base_table_name": v["view_of"],
                 "where_clause": v.get("where_clause", ""), "include_all_columns": v.get("include_all_columns", False)}
                for k, space in user.items() for t, v in space["tables"].items() if v.get("view_of")]
        return table([["keyspace_name", "text"], ["view_name", "text"], ["base_table_name", "text"],
                      ["where_clause", "text"], ["include_all_columns", "boolean"]],
                     rows, ["keyspace_name", "view_name"])
    if ks == "system_schema" and name == "columns":
        rows = []
        for k, space in user.items():
            for t, v in space["tables"].items():
                pk = v["partition_key"]
                cl = [c for c, _ in v["clustering"]]
                order = dict((c, o.lower()) for c, o in v["clustering"])
                for c, ty in v["columns"]:
                    if c in pk:
                        kind, pos = "partition_key", pk.index(c)
                    elif c in cl:
                        kind, pos = "clustering", cl.index(c)
                    elif c in v["static"]:
                        kind, pos = "static", -1
                    else:
                        kind, pos = "regular", -1
                    rows.append({"keyspace_name": k, "table_name": t, "column_name": c,
                                 "clustering_order": order.get(c, "none"), "kind": kind,
                                 "position": pos, "type": type_text(parse_type(ty, keep_frozen=True))})
        return table([["keyspace_name", "text"], ["table_name", "text"], ["column_name", "text"],
                      ["clustering_order", "text"], ["kind", "text"], ["position", "int"], ["type", "text"]],
                     rows, ["keyspace_name", "table_name", "column_name"])
    if ks == "system_schema" and name == "types":
        rows = [{"keyspace_name": k, "type_name": t, "field_names": [f for f, _ in fields],
                 "field_types": [ft for _, ft in fields]}
                for k, space in user.items() for t, fields in space["types"].items()]
        return table([["keyspace_name", "text"], ["type_name", "text"], ["field_names", "list<text>"],
                      ["field_types", "list<text>"]], rows, ["keyspace_name", "type_name"])
    if ks == "system_schema" and name == "functions":
        rows = [{"keyspace_name": k, "function_name": f, "argument_names": [a for a, _ in v["arguments"]],
                 "argument_types": [t for _, t in v["arguments"]], "return_type": v["return_type"],
                 "language": v.get("language", "java"), "body": v.get("body", "return x;"),
                 "called_on_null_input": False}
                for k, space in user.items() for f, v in space["functions"].items()]
        return table([["keyspace_name", "text"], ["function_name", "text"], ["argument_names", "list<text>"],
                      ["argument_types", "list<text>"], ["return_type", "text"], ["language", "text"],
                      ["body", "text"], ["called_on_null_input", "boolean"]],
                     rows, ["keyspace_name", "function_name"])
    clients = [{"address": "127.0.0.1", "port": 50000 + i, "username": OPT.user, "connection_stage": "ready",
                "driver_name": "Corvalith CQL", "keyspace_name": "shop", "request_count": 10 * (i + 1),
                "client_type": "cql"} for i in range(2)]
    if (ks, name) == ("system_views", "clients") and "scylla_version" not in MODEL:
        return table([["address", "inet"], ["port", "int"], ["username", "text"], ["connection_stage", "text"],
                      ["driver_name", "text"], ["keyspace_name", "text"], ["request_count", "bigint"]],
                     clients, ["address"])
    if (ks, name) == ("system", "clients") and "scylla_version" in MODEL:
        return table([["address", "inet"], ["port", "int"], ["username", "text"], ["connection_stage", "text"],
                      ["client_type", "text"]], clients, ["address"])
    settings = [{"name": "cluster_name", "value": "Test Cluster", "source": "config"},
                {"name": "read_request_timeout", "value": "5000ms", "source": "default"},
                {"name": "write_request_timeout", "value": "2000ms", "source": "default"}]
    if (ks, name) == ("system_views", "settings") and "scylla_version" not in MODEL:
        return table([["name", "text"], ["value", "text"]], settings, ["name"])
    if (ks, name) == ("system", "config") and "scylla_version" in MODEL:
        return table([["name", "text"], ["value", "text"], ["source", "text"]], settings, ["name"])
    if (ks, name) == ("system", "size_estimates"):
        rows = [{"keyspace_name": k, "table_name": t, "range_start": "0", "range_end": "1",
                 "partitions_count": len(v["rows"]), "mean_partition_size": 64}
                for k, space in user.items() for t, v in space["tables"].items() if v["rows"]]
        return table([["keyspace_name", "text"], ["table_name", "text"], ["range_start", "text"],
                      ["range_end", "text"], ["partitions_count", "bigint"], ["mean_partition_size", "bigint"]],
                     rows, ["keyspace_name"])
    if ks == "system_schema" and name == "aggregates":
        rows = [{"keyspace_name": k, "aggregate_name": f, "argument_types": [t for _, t in v["arguments"]]}
                for k, space in user.items() for f, v in space.get("aggregates", {}).items()]
        return table([["keyspace_name", "text"], ["aggregate_name", "text"], ["argument_types", "list<text>"]],
                     rows, ["keyspace_name"])
    if ks == "system_schema" and name in ("indexes", "triggers"):
        rows = [dict(keyspace_name=k, table_name=t, index_name=i,
                     kind="CUSTOM" if isinstance(target, dict) else "COMPOSITES",
                     options=target if isinstance(target, dict) else {"target": target})
                for k, space in user.items() for t, v in space["tables"].items()
                for i, target in v.get("indexes", {}).items()] if name == "indexes" else []
        return table([["keyspace_name", "text"], ["table_name", "text"], ["index_name", "text"],
                      ["kind", "text"], ["options", "map<text, text>"]], rows, ["keyspace_name"])
    if ks == "system_traces" and name == "sessions":
        rows = [{"session_id": str(uuid.UUID(bytes=sid)), "duration": 1234, "request": stmt, "command": "QUERY",
                 "coordinator": "127.0.0.1", "started_at": int(at * 1000),
                 "parameters": {"query": stmt}} for sid, (at, stmt) in TRACES.items()]
        return table([["session_id", "uuid"], ["duration", "int"], ["request", "text"], ["command", "text"],
                      ["coordinator", "inet"],
                      ["started_at", "timestamp"], ["parameters", "map<text, text>"]], rows, ["session_id"])
    if ks == "system_traces" and name == "events":
        rows = [{"session_id": str(uuid.UUID(bytes=sid)), "event_id": str(uuid.uuid1()), "activity": a,
                 "source": "127.0.0.1", "source_elapsed": 100 * (i + 1), "thread": "Native-Transport-Requests-1"}
                for sid, (at, stmt) in TRACES.items()
                for i, a in enumerate(["Parsing " + stmt, "Preparing statement", "Executing single-partition query",
                                       "Read 1 live rows and 0 tombstone cells"])]
        return table([["session_id", "uuid"], ["event_id", "timeuuid"], ["activity", "text"], ["source", "inet"],
                      ["source_elapsed", "int"], ["thread", "text"]], rows, ["session_id"])
    raise CqlError(ERR_INVALID, "table %s does not exist" % name)


def matches(table, row, conds, values):
    for col, op, lit in conds:
        if col not in table["types"]:
            raise CqlError(ERR_INVALID, "Undefined column name %s" % col)
        t = table["types"][col]
        want = [resolve(x, t, values) for x in lit] if op == "in" else [resolve(lit, t, values)]
        if row.get(col) not in want:
            return False
    return True


class Result:
    """What a statement answers: rows with their column types, void, a keyspace or a schema change."""

    def __init__(self, kind, columns=None, rows=None, keyspace=None, change=None, table=("", "")):
        self.kind, self.columns, self.rows = kind, columns or [], rows or []
        self.keyspace, self.change, self.table = keyspace, change, table


def run_statement(session, text, values):
    """Runs one statement; answers a Result, a hold in seconds as a tuple."""
    if text.startswith("FAKE STORE "):
        return store_dump(session, text[len("FAKE STORE "):])
    p = Parser(text)
    head = p.word()
    if head == "BEGIN":
        return run_text_batch(session, text, values)
    if head == "SELECT":
        return run_select(session, p, values)
    if head == "INSERT":
        return run_insert(session, p, values)
    if head == "UPDATE":
        return run_update(session, p, values)
    if head == "DELETE":
        return run_delete(session, p, values)
    if head == "USE":
        p.take()
        ks = p.ident()
        p.done()
        if ks not in MODEL["keyspaces"] and ks not in ("system", "system_schema", "system_traces"):
            raise CqlError(ERR_INVALID, "Keyspace '%s' does not exist" % ks)
        session["keyspace"] = ks
        return Result("keyspace", keyspace=ks)
    if head == "CREATE":
        if p.word(1) in ("INDEX", "CUSTOM"):
            return run_create_index(session, p)
        if p.word(1) == "MATERIALIZED":
            return run_create_view(session, p)
        if p.word(1) == "TYPE":
            return run_type(session, p)
        return run_create(session, p)
    if head == "ALTER" and p.word(1) == "TYPE":
        return run_type(session, p)
    if head == "ALTER":
        return run_alter(session, p)
    if head == "DROP" and p.word(1) == "TYPE":
        return run_type(session, p)
    if head == "DROP" and p.word(1) in ("INDEX", "MATERIALIZED"):
        return run_drop_index_or_view(session, p)
    if head in ("DROP", "TRUNCATE"):
        p.take()
        if head == "DROP":
            p.expect_word("TABLE")
        else:
            p.accept_word("TABLE")
        ks, name = p.name()
        ks, name, table = find_table(session, ks, name)
        p.done()
        with STORE_LOCK:
            if head == "DROP":
                if table.get("view_of"):
                    raise CqlError(ERR_INVALID, "Cannot use DROP TABLE on a materialized view")
                views = views_of(ks, name)
                if views:
                    raise CqlError(ERR_INVALID, "Cannot drop table when materialized views still depend on it (%s)"
                                   % ", ".join("%s.{%s}" % (ks, v) for v in views))
                del MODEL["keyspaces"][ks]["tables"][name]
                return Result("schema", change=("DROPPED", "TABLE", ks, name))
            table["rows"] = []
        return Result("void")
    raise CqlError(ERR_SYNTAX, "line 1:0 no viable alternative at input '%s'" % (p.peek()[1],))


def split_batch(text):
    """The statements between BEGIN [UNLOGGED] BATCH and APPLY BATCH, cut at
    the semicolons outside quotes."""
    parts, current, quote = [], "", None
    for ch in text:
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch == ";":
            parts.append(current.strip())
            current = ""
            continue
        current += ch
    parts.append(current.strip())
    parts = [x for x in parts if x]
    head = re.match(r"(?is)BEGIN\s+(UNLOGGED\s+)?BATCH\s+", parts[0] if parts else "")
    if not head or not re.fullmatch(r"(?is)APPLY\s+BATCH", parts[-1]):
        raise CqlError(ERR_SYNTAX, "line 1:0 mismatched input: a batch is BEGIN BATCH ... APPLY BATCH")
    parts[0] = parts[0][head.end():]
    return parts[:-1]


def run_text_batch(session, text, values):
    """A batch written as text: its writes, applied in order."""
    statements = split_batch(text)
    for statement in statements:
        if Parser(statement).word() not in ("INSERT", "UPDATE", "DELETE"):
            raise CqlError(ERR_INVALID, "Only INSERT, UPDATE and DELETE statements are allowed in a batch")
    for statement in statements:
        run_statement(session, statement, values)
    return Result("void")


def store_dump(session, name):
    """The rows of a table as held: each value as the bytes of its type, in hex."""
    ks, _, table_name = name.rpartition(".")
    ks, table_name, table = find_table(session, ks or None, table_name)
    with STORE_LOCK:
        rows = [{c: None if r.get(c) is None else encode(table["types"][c], r[c]).hex() for c, _ in table["columns"]}
                for r in table["rows"]]
    return Result("rows", [("store", ("text", []))], [[json.dumps(rows, sort_keys=True)]], table=(ks, table_name))


FILTERING_REFUSED = ("Cannot execute this query as it might involve data filtering and thus may have "
                     "unpredictable performance. If you want to execute this query despite the "
                     "performance unpredictability, use ALLOW FILTERING")


def needs_filtering(table, conds):
    """As a node without secondary indexes judges it: a read is direct only
    when every partition key column is given by = or IN, and the other
    relations restrict a prefix of the clustering columns."""
    given = {c for c, _, _ in conds}
    if not set(table["partition_key"]) <= given:
        return True
    clustering = [c for c, _ in table["clustering"]]
    rest = given - set(table["partition_key"])
    return rest != set(clustering[:len(rest)])


def run_select(session, p, values):
    p.take()
    cols, count = [], False
    if p.accept_op("*"):
        cols = None
    elif p.word() == "COUNT" and p.peek(1) == ("op", "("):
        p.take()
        p.expect_op("(")
        if not p.accept_op("*"):
            p.ident()
        p.expect_op(")")
        count = True
    else:
        while True:
            cols.append(p.ident())
            if not p.accept_op(","):
                break
    p.expect_word("FROM")
    ks, name = p.name()
    conds = p.where()
    limit = None
    if p.accept_word("LIMIT"):
        lit = p.literal()
        limit = resolve(lit, ("int", []), values)
    allow_filtering = p.accept_word("ALLOW") and p.expect_word("FILTERING") is None
    p.done()
    ks, name, table = find_table(session, ks, name)
    # (The system tables here are computed, their keys loosely declared.)
    if conds and not allow_filtering and not ks.startswith("system") and needs_filtering(table, conds):
        raise CqlError(ERR_INVALID, FILTERING_REFUSED)
    with STORE_LOCK:
        rows = [r for r in table["rows"] if matches(table, r, conds, values)]
    if limit is not None:
        rows = rows[:limit]
    hold = table.get("hold")
    if count:
        return Result("rows", [("count", ("bigint", []))], [[len(rows)]], table=(ks, name)), hold
    names = [c for c, _ in table["columns"]] if cols is None else cols
    for c in names:
        if c not in table["types"]:
            raise CqlError(ERR_INVALID, "Undefined column name %s" % c)
    return Result("rows", [(c, table["types"][c]) for c in names], [[r.get(c) for c in names] for r in rows],
                  table=(ks, name)), hold


def applied_result(ok, table=None, existing=None):
    columns = [("[applied]", ("boolean", []))]
    row = [ok]
    if not ok and existing is not None:
        for c, _ in table["columns"]:
            columns.append((c, table["types"][c]))
            row.append(existing.get(c))
    return Result("rows", columns, [row])


def key_of(table, row):
    return tuple(row.get(c) for c in primary_key(table))


def insert_head(session, p):
    """INTO [ks.]t (cols) VALUES ( -- as the table and the column names."""
    p.expect_word("INTO")
    ks, name = p.name()
    ks, name, table = find_table(session, ks, name)
    p.expect_op("(")
    cols = []
    while not p.accept_op(")"):
        cols.append(p.ident())
        p.accept_op(",")
    p.expect_word("VALUES")
    p.expect_op("(")
    return ks, name, table, cols


def run_insert(session, p, values):
    p.take()
    ks, name, table, cols = insert_head(session, p)
    lits = []
    while not p.accept_op(")"):
        lits.append(p.literal())
        p.accept_op(",")
    if_not_exists = p.accept_word("IF") and (p.expect_word("NOT") or True) and (p.expect_word("EXISTS") or True)
    p.done()
    if len(cols) != len(lits):
        raise CqlError(ERR_INVALID, "Unmatched column names/values")
    row = {}
    for c, lit in zip(cols, lits):
        if c not in table["types"]:
            raise CqlError(ERR_INVALID, "Undefined column name %s" % c)
        row[c] = resolve(lit, table["types"][c], values)
    for c in primary_key(table):
        if row.get(c) is None:
            raise CqlError(ERR_INVALID, "Some partition key parts are missing: %s" % c)
    with STORE_LOCK:
        key = key_of(table, row)
        for i, r in enumerate(table["rows"]):
            if key_of(table, r) == key:
                if if_not_exists:
                    return applied_result(False, table, r)
                r.update(row)
                return Result("void")
        table["rows"].append(row)
    return applied_result(True) if if_not_exists else Result("void")


def conditions(p):
    """IF EXISTS, or IF c = v [AND ...], after an UPDATE or DELETE."""
    if not p.accept_word("IF"):
        return None
    if p.accept_word("EXISTS"):
        return "exists"
    conds = []
    while True:
        col = p.ident()
        p.expect_op("=")
        conds.append((col, "=", p.literal()))
        if not p.accept_word("AND"):
            return conds


def check_conditions(table, target, conds, values):
    if conds is None:
        return None
    if target is None:
        return applied_result(False)
    if conds == "exists" or matches(table, target, conds, values):
        return applied_result(True)
    return applied_result(False, table, target)


def full_key(table, conds, values):
    key = {}
    for col, op, lit in conds:
        if col not in table["types"]:
            raise CqlError(ERR_INVALID, "Undefined column name %s" % col)
        key[col] = resolve(lit, table["types"][col], values)
    missing = [c for c in primary_key(table) if c not in key]
    if missing:
        raise CqlError(ERR_INVALID, "Some clustering keys are missing: %s" % ", ".join(missing))
    return key


def run_update(session, p, values):
    p.take()
    ks, name = p.name()
    ks, name, table = find_table(session, ks, name)
    p.expect_word("SET")
    sets = []
    while True:
        col = p.ident()
        p.expect_op("=")
        sets.append((col, p.literal()))
        if not p.accept_op(","):
            break
    key = full_key(table, p.where(), values)
    conds = conditions(p)
    p.done()
    changes = {c: resolve(lit, table["types"][c], values) for c, lit in sets}
    with STORE_LOCK:
        target = next((r for r in table["rows"] if all(r.get(c) == v for c, v in key.items())), None)
        verdict = check_conditions(table, target, conds, values)
        if verdict is not None and not verdict.rows[0][0]:
            return verdict
        if target is None:
            target = dict(key)
            table["rows"].append(target)
        target.update(changes)
    return verdict or Result("void")


def run_delete(session, p, values):
    p.take()
    p.expect_word("FROM")
    ks, name = p.name()
    ks, name, table = find_table(session, ks, name)
    key = full_key(table, p.where(), values)
    conds = conditions(p)
    p.done()
    with STORE_LOCK:
        target = next((r for r in table["rows"] if all(r.get(c) == v for c, v in key.items())), None)
        verdict = check_conditions(table, target, conds, values)
        if verdict is not None and not verdict.rows[0][0]:
            return verdict
        if target is not None:
            table["rows"].remove(target)
    return verdict or Result("void")


def primary_key_clause(p):
    """PRIMARY KEY (k | (k, ...), c, ...) as the partition columns and [column, "ASC"] clustering pairs."""
    p.expect_word("PRIMARY")
    p.expect_word("KEY")
    p.expect_op("(")
    pk, clustering = [], []
    if p.accept_op("("):
        while not p.accept_op(")"):
            pk.append(p.ident())
            p.accept_op(",")
    else:
        pk.append(p.ident())
    while p.accept_op(","):
        clustering.append([p.ident(), "ASC"])
    p.expect_op(")")
    return pk, clustering


def table_options(p, clustering):
    """[WITH CLUSTERING ORDER BY (...) [AND ...]] to the end: the orders set, other options skipped."""
    if p.accept_word("WITH"):
        while p.peek()[0] is not None and p.peek() != ("op", ";"):
            if p.accept_word("CLUSTERING"):
                p.expect_word("ORDER")
                p.expect_word("BY")
                p.expect_op("(")
                while not p.accept_op(")"):
                    col = p.ident()
                    order = "DESC" if p.accept_word("DESC") else ("ASC" if p.accept_word("ASC") else "ASC")
                    for c in clustering:
                        if c[0] == col:
                            c[1] = order
                    p.accept_op(",")
            else:
                p.take()
    p.done()


def run_create(session, p):
    p.take()
    if p.accept_word("KEYSPACE"):
        exists_ok = p.accept_word("IF") and p.accept_word("NOT") and p.accept_word("EXISTS")
        ks = p.ident()
        while p.peek()[0] is not None:
            p.take()
        with STORE_LOCK:
            if ks in MODEL["keyspaces"]:
                if exists_ok:
                    return Result("void")
                raise CqlError(ERR_ALREADY_EXISTS, "Keyspace %s already exists" % ks)
            MODEL["keyspaces"][ks] = {"replication": {"class": "org.apache.cassandra.locator.SimpleStrategy",
                                                      "replication_factor": "1"},
                                      "tables": {}, "types": {}, "functions": {}}
        return Result("schema", change=("CREATED", "KEYSPACE", ks, None))
    p.expect_word("TABLE")
    exists_ok = p.accept_word("IF") and p.accept_word("NOT") and p.accept_word("EXISTS")
    ks, name = p.name()
    ks = ks or session.get("keyspace")
    if ks not in MODEL["keyspaces"]:
        raise CqlError(ERR_INVALID, "Keyspace %s does not exist" % ks)
    p.expect_op("(")
    columns, pk, clustering, static = [], [], [], []
    while True:
        if p.word() == "PRIMARY":
            pk, clustering = primary_key_clause(p)
        else:
            col = p.ident()
            depth, ty = 0, ""
            while True:
                kind, value = p.peek()
                if kind is None or (depth == 0 and value in (",", ")")):
                    break
                if kind == "id" and isinstance(value, str) and depth == 0 and value.upper() in ("PRIMARY", "STATIC"):
                    break
                depth += value == "<"
                depth -= value == ">"
                ty += value if isinstance(value, str) else value[1]
                p.take()
            columns.append([col, ty])
            if p.accept_word("STATIC"):
                static.append(col)
            if p.accept_word("PRIMARY"):
                p.expect_word("KEY")
                pk.append(col)
        if not p.accept_op(","):
            break
    p.expect_op(")")
    table_options(p, clustering)
    for _, ty in columns:
        check_frozen(ty)
    if not pk:
        raise CqlError(ERR_INVALID, "No PRIMARY KEY specifed for table '%s' (exactly one required)" % name)
    table = {"columns": columns, "partition_key": pk, "clustering": clustering, "static": static}
    prepare_table(table)
    with STORE_LOCK:
        if name in MODEL["keyspaces"][ks]["tables"]:
            if exists_ok:
                return Result("void")
            raise CqlError(ERR_ALREADY_EXISTS, "Cannot add already existing table \"%s\" to keyspace \"%s\"" % (name, ks))
        MODEL["keyspaces"][ks]["tables"][name] = table
    return Result("schema", change=("CREATED", "TABLE", ks, name))


def views_of(ks, name):
    return [v for v, t in MODEL["keyspaces"][ks]["tables"].items() if t.get("view_of") == name]


def index_target_column(target):
    """The column of an index target: col, "Col", keys(col), values(col), entries(col) or full(col)."""
    m = re.fullmatch(r'(?:(keys|values|entries|full)\((.*)\)|(.*))', target)
    inner = m.group(2) if m.group(1) else m.group(3)
    if inner.startswith('"') and inner.endswith('"') and len(inner) > 1:
        return inner[1:-1].replace('""', '"')
    return inner.lower()


def index_of(space, name):
    for t, table in space["tables"].items():
        if name in table.get("indexes", {}):
            return t, table
    return None, None


def run_create_index(session, p):
    p.take()
    custom = p.accept_word("CUSTOM")
    p.expect_word("INDEX")
    exists_ok = p.accept_word("IF") and p.accept_word("NOT") and p.accept_word("EXISTS")
    name = None if p.word() == "ON" else p.ident()
    p.expect_word("ON")
    ks, table_name = p.name()
    ks, table_name, table = find_table(session, ks, table_name)
    p.expect_op("(")
    kind = p.word() if p.peek(1) == ("op", "(") else None
    if kind:
        if kind not in ("KEYS", "VALUES", "ENTRIES", "FULL"):
            raise CqlError(ERR_SYNTAX, "line 1:0 no viable alternative at input '%s'" % p.peek()[1])
        p.take()
        p.expect_op("(")
    column = p.ident()
    if kind:
        p.expect_op(")")
    p.expect_op(")")
    quoted = cql_dialect_name(column)
    target = "%s(%s)" % (kind.lower(), quoted) if kind else quoted
    options = {"target": target}
    if custom:
        p.expect_word("USING")
        kind_, class_name = p.take()
        if kind_ != "str":
            raise CqlError(ERR_SYNTAX, "line 1:0 mismatched input '%s' expecting STRING_LITERAL" % (class_name,))
        options["class_name"] = class_name
        if p.accept_word("WITH"):
            p.expect_word("OPTIONS")
            p.expect_op("=")
            lit = p.literal()
            if lit.kind != "map":
                raise CqlError(ERR_INVALID, "Index options must be a map")
            for k, v in lit.value:
                options[k.value] = v.value
    p.done()
    if column not in table["types"]:
        raise CqlError(ERR_INVALID, "Undefined column name %s" % column)
    if table.get("view_of"):
        raise CqlError(ERR_INVALID, "Secondary indexes are not supported on materialized views")
    if kind and not table["types"][column][0] in ("list", "set", "map"):
        raise CqlError(ERR_INVALID, "Cannot create %s() index on %s. Non-collection columns only support simple indexes"
                       % (kind.lower(), column))
    name = name or "%s_%s_idx" % (table_name, column)
    with STORE_LOCK:
        space = MODEL["keyspaces"][ks]
        if index_of(space, name)[0] is not None:
            if exists_ok:
                return Result("void")
            raise CqlError(ERR_INVALID, "Index '%s' already exists" % name)
        table.setdefault("indexes", {})[name] = options if custom else target
    return Result("schema", change=("UPDATED", "TABLE", ks, table_name))


def cql_dialect_name(name):
    return name if re.fullmatch(r"[a-z][a-z0-9_]*", name) else '"%s"' % name.replace('"', '""')


def run_create_view(session, p):
    p.take()
    p.expect_word("MATERIALIZED")
    p.expect_word("VIEW")
    exists_ok = p.accept_word("IF") and p.accept_word("NOT") and p.accept_word("EXISTS")
    ks, name = p.name()
    ks = ks or session.get("keyspace")
    p.expect_word("AS")
    p.expect_word("SELECT")
    selected = None
    if not p.accept_op("*"):
        selected = [p.ident()]
        while p.accept_op(","):
            selected.append(p.ident())
    p.expect_word("FROM")
    base_ks, base_name = p.name()
    base_ks, base_name, base = find_table(session, base_ks or ks, base_name)
    if base_ks != ks:
        raise CqlError(ERR_INVALID, "Cannot create a materialized view on a table in a separate keyspace")
    p.expect_word("WHERE")
    where = []
    while p.word() != "PRIMARY":
        kind, value = p.take()
        where.append(cql_dialect_name(value[1]) if kind == "id" and isinstance(value, tuple)
                     else "'%s'" % value.replace("'", "''") if kind == "str" else value)
    pk, clustering = primary_key_clause(p)
    table_options(p, clustering)
    names = [c for c, _ in base["columns"]] if selected is None else selected
    for c in names + pk + [c for c, _ in clustering]:
        if c not in base["types"]:
            raise CqlError(ERR_INVALID, "Undefined column name %s" % c)
    for c in primary_key(base):
        if c not in pk and c not in [x for x, _ in clustering]:
            raise CqlError(ERR_INVALID, "Cannot create materialized view %s without primary key columns from base %s (%s)"
                           % (name, base_name, c))
    columns = [[c, t] for c, t in base["columns"] if c in names or c in pk or c in [x for x, _ in clustering]]
    view = {"columns": columns, "partition_key": pk, "clustering": clustering, "view_of": base_name,
            "where_clause": " ".join(where), "include_all_columns": selected is None}
    prepare_table(view)
    with STORE_LOCK:
        if name in MODEL["keyspaces"][ks]["tables"]:
            if exists_ok:
                return Result("void")
            raise CqlError(ERR_ALREADY_EXISTS, "Cannot add already existing table \"%s\" to keyspace \"%s\"" % (name, ks))
        MODEL["keyspaces"][ks]["tables"][name] = view
    return Result("schema", change=("CREATED", "TABLE", ks, name))


def run_drop_index_or_view(session, p):
    p.take()
    view = p.accept_word("MATERIALIZED")
    p.expect_word("VIEW" if view else "INDEX")
    exists_ok = p.accept_word("IF") and p.accept_word("EXISTS")
    ks, name = p.name()
    ks = ks or session.get("keyspace")
    p.done()
    with STORE_LOCK:
        space = MODEL["keyspaces"].get(ks)
        if space is None:
            raise CqlError(ERR_INVALID, "Keyspace %s does not exist" % ks)
        if view:
            table = space["tables"].get(name)
            if table is None or not table.get("view_of"):
                if exists_ok:
                    return Result("void")
                raise CqlError(ERR_INVALID, "Materialized view '%s' doesn't exist" % name)
            del space["tables"][name]
            return Result("schema", change=("DROPPED", "TABLE", ks, name))
        table_name, table = index_of(space, name)
        if table is None:
            if exists_ok:
                return Result("void")
            raise CqlError(ERR_INVALID, "Index '%s' could not be found in any of the tables of keyspace '%s'" % (name, ks))
        del table["indexes"][name]
        return Result("schema", change=("UPDATED", "TABLE", ks, table_name))


def type_words(p, stop):
    """A type text up to one of the `stop` words or operators at depth 0."""
    depth, ty = 0, ""
    while True:
        kind, value = p.peek()
        if kind is None or (depth == 0 and (value in stop or (kind == "id" and isinstance(value, str)
                                                                and value.upper() in stop))):
            return ty
        depth += value == "<"
        depth -= value == ">"
        ty += value if isinstance(value, str) else '"%s"' % value[1]
        p.take()


def uses_type(text, name):
    return re.search(r"(?<![\w\"])%s(?![\w\"])" % re.escape(name), text.lower()) is not None


def run_type(session, p):
    """CREATE TYPE [IF NOT EXISTS] t (f type, ...), ALTER TYPE t ADD f type, DROP TYPE [IF EXISTS] t."""
    head = p.take()[1].upper()
    p.expect_word("TYPE")
    if_words = ("NOT", "EXISTS") if head == "CREATE" else ("EXISTS",)
    exists_ok = head != "ALTER" and p.accept_word("IF") and all(p.accept_word(w) for w in if_words)
    ks, name = p.name()
    ks = ks or session.get("keyspace")
    space = MODEL["keyspaces"].get(ks)
    if space is None:
        raise CqlError(ERR_INVALID, "Keyspace %s does not exist" % ks)
    if head == "CREATE":
        p.expect_op("(")
        fields = []
        while not p.accept_op(")"):
            field = p.ident()
            fields.append([field, type_words(p, (",", ")"))])
            p.accept_op(",")
        p.done()
        for _, ty in fields:
            check_frozen(ty)
        with STORE_LOCK:
            if name in space["types"]:
                if exists_ok:
                    return Result("void")
                raise CqlError(ERR_ALREADY_EXISTS, "A user type with name '%s' already exists" % name)
            space["types"][name] = fields
        return Result("schema", change=("CREATED", "TYPE", ks, name))
    fields = space["types"].get(name)
    if head == "ALTER":
        if p.word() != "ADD":
            raise CqlError(ERR_INVALID, "Alterations of field types and drops of fields are not allowed")
        p.take()
        field = p.ident()
        ty = type_words(p, (";",))
        p.done()
        check_frozen(ty)
        with STORE_LOCK:
            if fields is None:
                raise CqlError(ERR_INVALID, "No user type named %s exists." % name)
            if field in [f for f, _ in fields]:
                raise CqlError(ERR_INVALID, "Cannot add new field %s to type %s: a field of the same name already exists"
                               % (field, name))
            fields.append([field, ty])
        return Result("schema", change=("UPDATED", "TYPE", ks, name))
    p.done()
    with STORE_LOCK:
        if fields is None:
            if exists_ok:
                return Result("void")
            raise CqlError(ERR_INVALID, "Cannot drop non existing user type '%s'" % name)
        for t, table in space["tables"].items():
            if any(uses_type(ty, name) for _, ty in table["columns"]):
                raise CqlError(ERR_INVALID, "Cannot drop user type %s.%s as it is still used by table %s.%s"
                               % (ks, name, ks, t))
        for other, other_fields in space["types"].items():
            if other != name and any(uses_type(ty, name) for _, ty in other_fields):
                raise CqlError(ERR_INVALID, "Cannot drop user type %s.%s as it is still used by user type %s"
                               % (ks, name, other))
        del space["types"][name]
    return Result("schema", change=("DROPPED", "TYPE", ks, name))


def run_alter(session, p):
    """ALTER TABLE t ADD c type [STATIC] | DROP c; what else CQL alters is refused as a server refuses it."""
    p.take()
    p.expect_word("TABLE")
    ks, name = p.name()
    ks, name, table = find_table(session, ks, name)
    if table.get("view_of"):
        raise CqlError(ERR_INVALID, "Cannot use ALTER TABLE on Materialized View")
    action = p.word()
    if action == "ALTER":
        raise CqlError(ERR_INVALID, "Altering column types is no longer supported")
    if action not in ("ADD", "DROP"):
        raise CqlError(ERR_SYNTAX, "line 1:0 no viable alternative at input '%s'" % (p.peek()[1],))
    p.take()
    column = p.ident()
    if action == "DROP":
        p.done()
        with STORE_LOCK:
            if column not in table["types"]:
                raise CqlError(ERR_INVALID, "Column %s was not found in table %s" % (column, name))
            if column in primary_key(table):
                raise CqlError(ERR_INVALID, "Cannot drop PRIMARY KEY column %s" % column)
            views = views_of(ks, name)
            if views:
                raise CqlError(ERR_INVALID, "Cannot drop column %s on base table %s with materialized views"
                               % (column, name))
            indexes = [i for i, t in table.get("indexes", {}).items()
                       if index_target_column(t if isinstance(t, str) else t["target"]) == column]
            if indexes:
                raise CqlError(ERR_INVALID, "Cannot drop column %s because it has dependent secondary indexes (%s)"
                               % (column, ", ".join(indexes)))
            table["columns"] = [c for c in table["columns"] if c[0] != column]
            table["static"] = [c for c in table["static"] if c != column]
            del table["types"][column]
            for row in table["rows"]:
                row.pop(column, None)
        return Result("schema", change=("UPDATED", "TABLE", ks, name))
    depth, ty = 0, ""
    while True:
        kind, value = p.peek()
        if kind is None or value == ";" or (kind == "id" and isinstance(value, str) and value.upper() == "STATIC"
                                           and depth == 0):
            break
        depth += value == "<"
        depth -= value == ">"
        ty += value if isinstance(value, str) else value[1]
        p.take()
    static = p.accept_word("STATIC")
    p.done()
    check_frozen(ty)
    with STORE_LOCK:
        if column in table["types"]:
            raise CqlError(ERR_INVALID, "Invalid column name %s because it conflicts with an existing column" % column)
        if static and not table["clustering"]:
            raise CqlError(ERR_INVALID, "Static columns are only useful (and thus allowed) if the table has at "
                           "least one clustering column")
        table["columns"].append([column, ty])
        table["types"][column] = parse_type(ty)
        if static:
            table["static"].append(column)
    return Result("schema", change=("UPDATED", "TABLE", ks, name))


def markers_of(session, text):
    """The table, the typed markers and the result columns of a statement, for PREPARE."""
    p = Parser(text)
    if p.word() == "SELECT":
        return run_select_dry(session, p)
    return shape_of_write(session, text)


def run_select_dry(session, p):
    p.take()
    cols = None
    if not p.accept_op("*"):
        if p.word() == "COUNT":
            cols = "count"
            while p.word() != "FROM":
                p.take()
        else:
            cols = []
            while True:
                cols.append(p.ident())
                if not p.accept_op(","):
                    break
    p.expect_word("FROM")
    ks, name = p.name()
    ks, name, table = find_table(session, ks, name)
    markers = []
    conds = p.where()
    for col, op, lit in conds:
        for x in (lit if op == "in" else [lit]):
            if x.kind == "marker":
                if col not in table["types"]:
                    raise CqlError(ERR_INVALID, "Undefined column name %s" % col)
                markers.append((col, table["types"][col]))
    if p.accept_word("LIMIT"):
        if p.literal().kind == "marker":
            markers.append(("[limit]", ("int", [])))
    if cols == "count":
        result = [("count", ("bigint", []))]
    else:
        names = [c for c, _ in table["columns"]] if cols is None else cols
        result = [(c, table["types"][c]) for c in names if c in table["types"]]
    return (ks, name), markers, result


def column_type(table, col):
    if col not in table["types"]:
        raise CqlError(ERR_INVALID, "Undefined column name %s" % col)
    return table["types"][col]


def shape_of_write(session, text):
    p = Parser(text)
    head = p.word()
    p.take()
    markers = []
    if head == "INSERT":
        ks, name, table, cols = insert_head(session, p)
        i = 0
        while not p.accept_op(")"):
            lit = p.literal()
            if lit.kind == "marker":
                markers.append((cols[i], column_type(table, cols[i])))
            i += 1
            p.accept_op(",")
    elif head in ("UPDATE", "DELETE"):
        if head == "DELETE":
            p.expect_word("FROM")
        ks, name = p.name()
        ks, name, table = find_table(session, ks, name)
        def assignments(separator):
            while True:
                col = p.ident()
                p.expect_op("=")
                if p.literal().kind == "marker":
                    markers.append((col, column_type(table, col)))
                if not (p.accept_op(",") if separator == "," else p.accept_word(separator)):
                    break
        if head == "UPDATE":
            p.expect_word("SET")
            assignments(",")
        for col, op, lit in p.where():
            if lit.kind == "marker":
                markers.append((col, column_type(table, col)))
        if p.accept_word("IF") and not p.accept_word("EXISTS"):
            assignments("AND")
    else:
        return ("", ""), [], []
    return (ks, name), markers, []


def literal_of(t, b):
    """A bound value as the CQL literal a user would write for it."""
    if b is None:
        return "null"
    v = decode(t, b)
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, bytes):
        return "0x" + v.hex()
    if isinstance(v, (list, dict)):
        raise CqlError(ERR_INVALID, "No literal for a %s value" % t[0])
    if isinstance(v, str) and t[0] not in ("uuid", "timeuuid", "decimal", "varint"):
        return "'" + v.replace("'", "''") + "'"
    return str(v)


def with_literals(session, text, values):
    """The statement with its markers replaced by the values bound to them,
    or None when a value has no literal form here."""
    try:
        markers = markers_of(session, text)[1]
        literals = [literal_of(t, b) for (_, t), b in zip(markers, values)]
    except (CqlError, struct.error, UnicodeDecodeError, ValueError):
        return None
    if len(literals) != len(values):
        return None
    out, at, i = [], 0, 0
    while at < len(text):
        m = TOKEN.match(text, at)
        if not m:
            return None
        if m.lastgroup == "op" and m.group("op") == "?":
            if i >= len(literals):
                return None
            out.append(literals[i])
            i += 1
        else:
            out.append(m.group(0))
        at = m.end()
    return "".join(out)


# ---- frames -----------------------------------------------------------------

def frame(stream, opcode, body, flags=0, tracing=None, warnings=None):
    prefix = b""
    if tracing is not None:
        flags |= 0x02
        prefix += tracing
    if warnings:
        flags |= 0x08
        prefix += struct.pack("!H", len(warnings)) + b"".join(short_string(w) for w in warnings)
    body = prefix + body
    return struct.pack("!BBhBi", 0x84, flags, stream, opcode, len(body)) + body


def error_body(code, message):
    body = struct.pack("!i", code) + short_string(message)
    if code == ERR_UNPREPARED:
        body += struct.pack("!H", 16) + b"\0" * 16
    return body


def column_specs(table, columns):
    ks, name = table
    out = struct.pack("!i", len(columns))
    return out, short_string(ks) + short_string(name) + b"".join(short_string(c) + type_option(t) for c, t in columns)


def rows_body(result, paging_state=None, skip_metadata=False):
    flags = 0x0001
    if paging_state is not None:
        flags |= 0x0002
    if skip_metadata:
        flags |= 0x0004
    count, specs = column_specs(result.table, result.columns)
    body = struct.pack("!i", 2) + struct.pack("!i", flags) + count
    if paging_state is not None:
        body += long_string(paging_state)
    if not skip_metadata:
        body += specs
    body += struct.pack("!i", len(result.rows))
    for row in result.rows:
        for (c, t), v in zip(result.columns, row):
            if v is None:
                body += struct.pack("!i", -1)
            else:
                b = encode(t, v)
                body += struct.pack("!i", len(b)) + b
    return body


def result_body(result, page_size=None, paging_state=None, skip_metadata=False):
    if result.kind == "void":
        return struct.pack("!i", 1)
    if result.kind == "keyspace":
        return struct.pack("!i", 3) + short_string(result.keyspace)
    if result.kind == "schema":
        change, target, ks, name = result.change
        body = struct.pack("!i", 5) + short_string(change) + short_string(target) + short_string(ks)
        if name is not None:
            body += short_string(name)
        return body
    start = int(paging_state.decode()) if paging_state else 0
    if page_size is not None and page_size > 0:
        page = Result("rows", result.columns, result.rows[start:start + page_size], table=result.table)
        more = start + page_size < len(result.rows)
        return rows_body(page, str(start + page_size).encode() if more else None, skip_metadata)
    page = Result("rows", result.columns, result.rows[start:], table=result.table)
    return rows_body(page, None, skip_metadata)


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise CqlError(ERR_PROTOCOL, "Not enough bytes to read the message")
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("!H", self.take(2))[0]

    def i32(self):
        return struct.unpack("!i", self.take(4))[0]

    def string(self):
        return self.take(self.u16()).decode()

    def long_string(self):
        return self.take(self.i32()).decode()

    def short_bytes(self):
        return self.take(self.u16())

    def value(self):
        n = self.i32()
        return None if n < 0 else self.take(n)

    def string_map(self):
        return {self.string(): self.string() for _ in range(self.u16())}


def read_parameters(r):
    consistency = r.u16()
    flags = r.u8()
    params = {"consistency": consistency, "values": [], "page_size": None, "paging_state": None,
              "serial": None, "skip_metadata": bool(flags & 0x02)}
    if flags & 0x01:
        if flags & 0x40:
            raise CqlError(ERR_PROTOCOL, "Named values are not supported")
        params["values"] = [r.value() for _ in range(r.u16())]
    if flags & 0x04:
        params["page_size"] = r.i32()
    if flags & 0x08:
        params["paging_state"] = r.value()
    if flags & 0x10:
        params["serial"] = r.u16()
    if flags & 0x20:
        r.take(8)
    return params


def read_batch_as(body, named):
    """A BATCH body read with or without a name before each value."""
    r = Reader(body)
    kind = r.u8()
    statements = []
    for _ in range(r.u16()):
        if r.u8() == 0:
            text = r.long_string()
        else:
            pid = r.short_bytes()
            if pid not in PREPARED:
                raise CqlError(ERR_UNPREPARED, "Prepared query with ID %s not found" % pid.hex())
            text = PREPARED[pid][0]
        names, values = [], []
        for _ in range(r.u16()):
            if named:
                names.append(r.string())
            values.append(r.value())
        statements.append((text, values, names))
    consistency = r.u16()
    flags = r.u8()
    params = {"consistency": consistency, "serial": None, "timestamp": None, "named": bool(flags & 0x40)}
    if flags & 0x10:
        params["serial"] = r.u16()
    if flags & 0x20:
        params["timestamp"] = struct.unpack("!q", r.take(8))[0]
    if r.at != len(body):
        raise CqlError(ERR_PROTOCOL, "%d bytes left over after the BATCH message" % (len(body) - r.at))
    if params["named"] != named:
        raise CqlError(ERR_PROTOCOL, "Names for values do not match the BATCH flags")
    return kind, statements, params


def read_batch(body):
    """A BATCH body. Its flags come after the values they describe, so a
    body that does not read whole without names is read again with them."""
    try:
        return read_batch_as(body, False)
    except (CqlError, UnicodeDecodeError) as plain:
        if isinstance(plain, CqlError) and plain.code == ERR_UNPREPARED:
            raise
        try:
            return read_batch_as(body, True)
        except (CqlError, UnicodeDecodeError):
            if isinstance(plain, CqlError):
                raise plain
            raise CqlError(ERR_PROTOCOL, "The BATCH message does not read whole")


def normalise(text):
    text = text.strip()
    while text.endswith(";"):
        text = text[:-1].rstrip()
    return text


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.write_lock = threading.Lock()
        self.session = {"keyspace": None}
        self.ready = False
        self.authenticated = OPT.password is None
        self.closed = False
        self.stale = None  # an answer sent again ahead of the next one
        self.stalled = False  # a scripted stall: nothing more is answered

    def send(self, data):
        with self.write_lock:
            if not self.closed:
                try:
                    self.sock.sendall(data)
                except OSError:
                    self.closed = True

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def serve(self):
        try:
            while True:
                header = self.read_exact(9)
                version, flags, stream, opcode, length = struct.unpack("!BBhBi", header)
                body = self.read_exact(length) if length > 0 and version & 0x7F <= 5 else b""
                if version & 0x7F > 5:
                    # Not the protocol at all (a TLS hello on the plain port): drop it.
                    log({"event": "not_cql", "first_byte": version})
                    return
                if version != 0x04:
                    log({"event": "bad_version", "version": version})
                    self.send(frame(stream, 0x00, error_body(
                                  ERR_PROTOCOL, "Invalid or unsupported protocol version (%d); supported versions are (3/v3, 4/v4, 5/v5-beta)" % (version & 0x7F))))
                    continue
                if self.stalled:
                    log({"event": "unanswered", "opcode": opcode})
                    continue
                if self.stale is not None:
                    stale, self.stale = self.stale, None
                    self.send(stale)
                if opcode in (0x07, 0x09, 0x0A, 0x0D) and self.ready:
                    threading.Thread(target=self.answer, args=(stream, opcode, flags, body), daemon=True).start()
                else:
                    self.answer(stream, opcode, flags, body)
        except (EOFError, OSError):
            pass
        finally:
            self.close()

    def answer(self, stream, opcode, flags, body):
        try:
            reply = self.handle(stream, opcode, flags, body)
        except CqlError as e:
            reply = frame(stream, 0x00, error_body(e.code, e.message))
        except Exception as e:  # a fault of the fake itself shows as a server error
            reply = frame(stream, 0x00, error_body(ERR_SERVER, "fake: %r" % (e,)))
        if reply is not None:
            self.send(reply)

    def handle(self, stream, opcode, flags, body):
        r = Reader(body)
        if opcode == 0x05:
            log({"event": "options"})
            supported = {"CQL_VERSION": ["3.4.6"], "COMPRESSION": [], "PROTOCOL_VERSIONS": ["3/v3", "4/v4"]}
            out = struct.pack("!H", len(supported))
            for k, vs in supported.items():
                out += short_string(k) + struct.pack("!H", len(vs)) + b"".join(short_string(v) for v in vs)
            return frame(stream, 0x06, out)
        if opcode == 0x01:
            options = r.string_map()
            log({"event": "startup", "options": options})
            if "COMPRESSION" in options:
                raise CqlError(ERR_PROTOCOL, "Unknown compression algorithm: %s" % options["COMPRESSION"])
            if OPT.password is not None:
                return frame(stream, 0x03, short_string("org.apache.cassandra.auth.PasswordAuthenticator"))
            self.ready = True
            return frame(stream, 0x02, b"")
        if opcode == 0x0F:
            token = r.value() or b""
            parts = token.split(b"\0")
            user = parts[1].decode() if len(parts) == 3 else ""
            password = parts[2].decode() if len(parts) == 3 else ""
            log({"event": "auth", "user": user})
            if user != OPT.user or password != OPT.password:
                raise CqlError(ERR_BAD_CREDENTIALS,
                               "Provided username %s and/or password are incorrect" % user)
            self.ready = self.authenticated = True
            return frame(stream, 0x10, struct.pack("!i", -1))
        if not self.ready:
            raise CqlError(ERR_PROTOCOL, "Unexpected message %d, expecting STARTUP or OPTIONS." % opcode)
        tracing = flags & 0x02
        if opcode == 0x07:
            text = r.long_string()
            params = read_parameters(r)
            log({"event": "query", "cql": text, "consistency": params["consistency"],
                 "page_size": params["page_size"], "paged": params["paging_state"] is not None,
                 "serial": params["serial"], "values": len(params["values"]), "tracing": bool(tracing),
                 "keyspace": self.session["keyspace"]})
            return self.run(stream, text, params, tracing)
        if opcode == 0x09:
            text = r.long_string()
            log({"event": "prepare", "cql": text})
            scripted = self.scripted(stream, text)
            if scripted is not None:
                return scripted if scripted != "go" else None
            table, markers, columns = markers_of(self.session, text)
            pid = hashlib.md5((str(self.session["keyspace"]) + text).encode()).digest()
            PREPARED[pid] = (text, markers, self.session["keyspace"])
            ks, name = table
            out = struct.pack("!i", 4) + struct.pack("!H", len(pid)) + pid
            out += struct.pack("!iii", 0x0001, len(markers), 0)
            out += short_string(ks) + short_string(name)
            out += b"".join(short_string(c) + type_option(t) for c, t in markers)
            out += struct.pack("!ii", 0x0001, len(columns))
            if columns:
                out += short_string(ks) + short_string(name)
                out += b"".join(short_string(c) + type_option(t) for c, t in columns)
            else:
                out = out[:-8] + struct.pack("!ii", 0x0004, 0)
            return frame(stream, 0x08, out)
        if opcode == 0x0A:
            pid = r.short_bytes()
            params = read_parameters(r)
            if pid not in PREPARED:
                raise CqlError(ERR_UNPREPARED, "Prepared query with ID %s not found" % pid.hex())
            text, markers, ks = PREPARED[pid]
            log({"event": "execute", "cql": text, "consistency": params["consistency"],
                 "page_size": params["page_size"], "paged": params["paging_state"] is not None,
                 "serial": params["serial"], "values": len(params["values"]), "tracing": bool(tracing),
                 "as_run": with_literals(self.session, text, params["values"])})
            if len(params["values"]) != len(markers):
                raise CqlError(ERR_INVALID, "There were %d markers(?) in CQL but %d bound variables" %
                               (len(markers), len(params["values"])))
            return self.run(stream, text, params, tracing)
        if opcode == 0x0D:
            kind, statements, params = read_batch(r.data[r.at:])
            statements = [(text, self.bound_by_name(text, values, names) if names else values)
                          for text, values, names in statements]
            log({"event": "batch", "kind": kind, "statements": [s for s, _ in statements],
                 "as_run": [with_literals(self.session, s, v) for s, v in statements],
                 "consistency": params["consistency"], "serial": params["serial"],
                 "timestamp": params["timestamp"], "named": params["named"]})
            for text, values in statements:
                scripted = OPT.script.get(normalise(text))
                if scripted and "error" in scripted:
                    raise CqlError(scripted["error"]["code"], scripted["error"]["message"])
            for text, values in statements:
                out = run_statement(self.session, text, values)
            return frame(stream, 0x08, struct.pack("!i", 1), tracing=self.trace("BATCH") if tracing else None)
        if opcode == 0x0B:
            log({"event": "register"})
            return frame(stream, 0x02, b"")
        raise CqlError(ERR_PROTOCOL, "Unknown opcode %d" % opcode)

    def bound_by_name(self, text, values, names):
        """Named values of a batch statement in the order of its markers."""
        by_name = dict(zip((n.lower() for n in names), values))
        markers = markers_of(self.session, text)[1]
        missing = [c for c, _ in markers if c.lower() not in by_name]
        if missing or len(by_name) != len(markers):
            raise CqlError(ERR_INVALID, "Invalid named bind variables %s for the markers %s" %
                           (names, [c for c, _ in markers]))
        return [by_name[c.lower()] for c, _ in markers]

    def trace(self, text):
        sid = uuid.uuid1().bytes
        TRACES[sid] = (time.time(), text)
        return sid

    def scripted(self, stream, text):
        """The scripted reply for a text: a frame, None to answer nothing, "go" to run it."""
        entry = OPT.script.get(normalise(text))
        if entry is None:
            return None
        if entry.get("stall") == "before":
            self.stalled = True
            return "go"
        if "hold" in entry:
            time.sleep(entry["hold"])
        if "error" in entry:
            return frame(stream, 0x00, error_body(entry["error"]["code"], entry["error"]["message"]))
        if entry.get("drop"):
            self.close()
            return "go"
        if "big_text" in entry:
            big = Result("rows", [("body", ("text", []))], [["x" * entry["big_text"]]], table=("ks", "big"))
            return frame(stream, 0x08, rows_body(big))
        if "result_hex" in entry:
            return frame(stream, 0x08, bytes.fromhex(entry["result_hex"]))
        broken = entry.get("broken")
        if broken == "length":
            # A frame longer than what is sent before the connection ends.
            self.send(struct.pack("!BBhBi", 0x84, 0, stream, 0x08, 100) + b"\0\0\0\x01")
            self.close()
            return "go"
        if broken == "short":
            self.send(struct.pack("!BBhBi", 0x84, 0, stream, 0x08, 100) + b"\0\0\0\x01")
            return "go"
        if broken == "oversize":
            return struct.pack("!BBhBI", 0x84, 0, stream, 0x08, 300 * 1024 * 1024)
        if broken == "opcode":
            return struct.pack("!BBhBi", 0x84, 0, stream, 0x42, 0)
        if broken == "kind":
            return frame(stream, 0x08, struct.pack("!i", 9))
        if broken == "stream":
            return frame(stream + 1000, 0x08, struct.pack("!i", 1))
        if broken == "value":
            body = struct.pack("!iii", 2, 0x0001, 1) + short_string("ks") + short_string("t")
            body += short_string("x") + struct.pack("!H", 0x09) + struct.pack("!i", 1) + struct.pack("!i", 40) + b"\0\0"
            return frame(stream, 0x08, body)
        return None

    def run(self, stream, text, params, tracing):
        if (OPT.script.get(normalise(text)) or {}).get("stall") == "paged" and params["paging_state"]:
            self.stalled = True
            return None
        scripted = self.scripted(stream, text)
        if scripted == "go":
            return None
        if scripted is not None:
            return scripted
        entry = OPT.script.get(normalise(text)) or {}
        answered = run_statement(self.session, text, params["values"])
        result, hold = answered if isinstance(answered, tuple) else (answered, None)
        if hold and not params["paging_state"]:
            time.sleep(hold)
        body = result_body(result, params["page_size"], params["paging_state"], params["skip_metadata"])
        out = frame(stream, 0x08, body, tracing=self.trace(text) if tracing else None,
                    warnings=entry.get("warnings"))
        unasked = entry.get("unasked")
        if unasked == "twice":
            return out + out
        if unasked == "twin":
            self.stale = out
        if unasked == "event":
            event = short_string("STATUS_CHANGE") + short_string("UP") + b"\x04\x7f\0\0\x01" + struct.pack("!i", 9042)
            return frame(-1, 0x0C, event) + out
        return out


def main():
    global OPT
    ap = argparse.ArgumentParser()
    ap.add_argument("--user", default="cassandra")
    ap.add_argument("--password")
    ap.add_argument("--model")
    ap.add_argument("--script")
    ap.add_argument("--log")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--port", type=int, default=0)
    OPT = ap.parse_args()
    if OPT.script:
        with open(OPT.script) as f:
            OPT.script = {normalise(k): v for k, v in json.load(f).items()}
    else:
        OPT.script = {}
    load_model(OPT.model)
    context = None
    if OPT.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(OPT.tls_cert, OPT.tls_key)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", OPT.port))
    server.listen(64)
    print(json.dumps({"port": server.getsockname()[1]}), flush=True)

    def accept():
        while True:
            sock, _ = server.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def serve(sock=sock):
                if context is not None:
                    try:
                        sock = context.wrap_socket(sock, server_side=True)
                    except (ssl.SSLError, OSError) as e:
                        log({"event": "tls_failed", "error": str(e)})
                        sock.close()
                        return
                Connection(sock).serve()
            threading.Thread(target=serve, daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
