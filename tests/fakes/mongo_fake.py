#!/usr/bin/python3
"""A small MongoDB stand-in on loopback, for tests of the MongoDB engine where
no MongoDB server can be installed. Run it with Debian's interpreter: it uses
Debian's python3-bson.

It speaks the wire protocol a client of MongoDB 4.0 and later uses: the
OP_QUERY isMaster of the handshake, then OP_MSG. It answers hello as a
standalone or as the primary of a one-member replica set, authenticates with
SCRAM-SHA-256 and SCRAM-SHA-1, and keeps databases of collections in memory:
the catalog commands, find/getMore/killCursors (equality, comparison, $in,
$nin, $exists, $type, $elemMatch, $size, $not, $and/$or/$nor, $expr with
field paths and the comparison, logical and +-* operators, dotted paths
into arrays, skip, limit, sort, projection), the aggregate stages the
engine sends ($match, $sort, $skip, $limit, $project, $group with a constant
key and $sum: 1, $count, $sample, $collStats, $currentOp), writes by filter
with $set/$unset/$inc or a whole document, findAndModify, killOp, and
transactions whose writes are held until commitTransaction. explain,
serverStatus, hostInfo, getParameter and the like get canned replies;
replSetGetStatus lists this server as primary and the configured lagging
secondaries. Errors carry a code
and code name; writes report writeErrors and writeConcernError; any other
command fails with code 59.

Values compare and sort as the server orders BSON types: MinKey, null,
numbers (int, long, double and Decimal128 by value, NaN lowest), strings
(by UTF-8 bytes), objects, arrays, binary (length, subtype, bytes),
ObjectId, booleans, dates, timestamps, regular expressions, code, code with
scope, MaxKey; a query comparison only matches values of its bound's type
group, $expr compares across groups. An array sorts by its smallest element
ascending and its largest descending. mongo_fake_crosscheck.py reads these
replies with an independent client (python3-pymongo).

Values are held as sent: int32, int64, double (-0 and NaN too), Decimal128,
binary of every subtype (3 and 4 kept apart), dates to the millisecond,
timestamps, regular expressions with their flags, code with its scope,
MinKey and MaxKey, fields in their order.

Limits: dates only in the years 1 to 9999 (Python's datetime), no query planner, no index is used or enforced (but _id is unique),
no collation (strings compare by bytes), symbols and undefined read back
as strings and null (python3-bson's decoding), projections name top-level
fields only, $expr knows no other operators (code 168),
no isolation between transactions (a transaction works on a copy that
replaces the store at commit), no SRV, X.509 or OIDC, one server only.

Usage: mongo_fake.py CONFIG.json
  CONFIG: {"replica_set": null or a set name,
           "secondary_lags": [seconds behind the primary, ...] (replSetGetStatus),
           "max_write_batch": the maxWriteBatchSize hello announces,
           "users": {"name": "password", ...} (authentication required when
           any is given)}
Prints the port it listens on, then serves until killed.

Test hooks, run as commands on any database:
  {fakeFault: 1, fault: NAME, command: CMD, count: N}: the next reply to the
      command CMD (any command when absent) is broken. NAME is one of
      "hold" (held until killOp names it), "drop_after_batches" (the
      connection closes after N more getMore replies), "bad_length",
      "cut_frame", "bad_bson", "wrong_response_to", "close", "op_reply"
      (a well-formed legacy OP_REPLY answers the OP_MSG), "short_frame"
      (the frame claims more bytes than it sends; the connection stays
      open), "extra_reply" (a second answer follows the first), "stall"
      (the request is never answered; the connection stays open), "delay"
      (answered `seconds` later, as a slow command is).
  {fakeSilence: 1}: from then on no request of any connection is answered
      (a peer that takes bytes and never answers); connections stay open.
  {fakeLog: 1}: {log: [{command, db, comment}...]} of every command so far.
  {fakeReset: 1}: forgets every database, fault and log entry.
  {fakeReplay: 1, collection: C, documents: [...], batches: N}: finds on C
      answer N getMore batches of those documents, encoded once (for
      benchmarks: the fake's own encoding stays out of the figures).
"""
import base64
import copy
import datetime
import fractions
import functools
import hashlib
import hmac
import json
import math
import os
import random
import re
import socket
import struct
import sys
import threading
import time

import bson
from bson import SON, CodecOptions, Int64, ObjectId, Regex
from bson.binary import Binary, UuidRepresentation
from bson.code import Code
from bson.dbref import DBRef
from bson.decimal128 import Decimal128
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.timestamp import Timestamp

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013
REPLAY_CURSOR = 4242424242
# Binary of subtypes 3 and 4 stays Binary: decoded as a UUID it would be
# written back as subtype 3 and sorted as no binary is.
CODEC = CodecOptions(document_class=SON, tz_aware=True, uuid_representation=UuidRepresentation.UNSPECIFIED)
MAX_BSON = 16 * 1024 * 1024
FIRST_BATCH = 101


class CommandError(Exception):
    def __init__(self, code, name, message):
        super().__init__(message)
        self.code = code
        self.name = name
        self.message = message


class Fake:
    def __init__(self, config):
        self.set_name = config.get("replica_set")
        # Seconds behind the primary of each secondary replSetGetStatus lists.
        self.secondary_lags = config.get("secondary_lags") or []
        self.max_write_batch = int(config.get("max_write_batch", 100000))
        self.users = config.get("users") or {}
        self.lock = threading.RLock()
        self.port = 0
        self.reset()

    def reset(self):
        with self.lock:
            self.dbs = {}          # db -> {coll: {"docs": [...], "indexes": [...], "view": None or (on, pipeline)}}
            self.cursors = {}      # id -> {"docs": [...], "ns": ..., "txn": key or None}
            self.replays = {}      # ns -> {"batch": [...], "batches": N}
            self.faults = []
            self.log = []
            self.ops = {}          # opid -> {"command": doc, "event": Event, "killed": bool}
            self.next_opid = 1
            self.txns = {}         # (lsid bytes) -> {"number": n, "dbs": copy}
            self.election = ObjectId()
            self.silent = False

    def take_fault(self, command):
        with self.lock:
            for fault in self.faults:
                if fault.get("command") in (None, command):
                    self.faults.remove(fault)
                    return fault
        return None


# ---- values ----------------------------------------------------------------

# The server's canonical order of BSON types: every comparison and sort
# orders first by it. Decimal128, doubles, ints and longs are one group of
# numbers; a symbol reads back as a str and counts as a string.
def type_rank(value):
    if value is MISSING:
        return 0
    if isinstance(value, MinKey):
        return -1
    if isinstance(value, MaxKey):
        return 127
    if value is None:
        return 5
    if isinstance(value, bool):
        return 40
    if isinstance(value, (int, float, Decimal128)):
        return 10
    if isinstance(value, Code):
        return 65 if value.scope is not None else 60
    if isinstance(value, str):
        return 15
    if isinstance(value, (dict, DBRef)):
        return 20
    if isinstance(value, list):
        return 25
    if isinstance(value, bytes):
        return 30
    if isinstance(value, ObjectId):
        return 35
    if isinstance(value, datetime.datetime):
        return 45
    if isinstance(value, Timestamp):
        return 47
    if isinstance(value, (Regex, re.Pattern)):
        return 50
    return 0


# An absent field where an expression reads one ($expr): below null.
MISSING = object()


def number_key(value):
    """Numbers of any width compare by their value; NaN is below all of them."""
    if isinstance(value, Decimal128):
        value = value.to_decimal()
        if value.is_nan():
            return (0, 0)
        if value.is_infinite():
            return (1 if value < 0 else 3, 0)
        return (2, fractions.Fraction(value))
    if isinstance(value, float):
        if math.isnan(value):
            return (0, 0)
        if math.isinf(value):
            return (1 if value < 0 else 3, 0)
    return (2, fractions.Fraction(value))


def sign(a, b):
    return (a > b) - (a < b)


def compare(a, b):
    ra, rb = type_rank(a), type_rank(b)
    if ra != rb:
        return sign(ra, rb)
    if ra == 10:
        return sign(number_key(a), number_key(b))
    if ra == 20:
        a = a.as_doc() if isinstance(a, DBRef) else a
        b = b.as_doc() if isinstance(b, DBRef) else b
        # Field by field: the value's type, then the name, then the value.
        for (ka, va), (kb, vb) in zip(a.items(), b.items()):
            c = sign(type_rank(va), type_rank(vb)) or sign(ka.encode(), kb.encode()) or compare(va, vb)
            if c:
                return c
        return sign(len(a), len(b))
    if ra == 25:
        for x, y in zip(a, b):
            c = compare(x, y)
            if c:
                return c
        return sign(len(a), len(b))
    if ra == 30:
        # Length first, then subtype, then the bytes.
        return sign((len(a), getattr(a, "subtype", 0), bytes(a)), (len(b), getattr(b, "subtype", 0), bytes(b)))
    if ra == 35:
        return sign(a.binary, b.binary)
    if ra == 15:
        return sign(a.encode(), b.encode())
    if ra == 47:
        return sign((a.time, a.inc), (b.time, b.inc))
    if ra == 50:
        return sign((a.pattern, str(a.flags)), (b.pattern, str(b.flags)))
    if ra in (60, 65):
        return sign(str(a), str(b)) or (compare(a.scope, b.scope) if ra == 65 else 0)
    if ra in (-1, 0, 5, 127):
        return 0
    return sign(a, b)


TYPE_NAMES = [(-1, "minKey"), (0, "undefined"), (5, "null"), (15, "string"), (20, "object"), (25, "array"),
              (30, "binData"), (35, "objectId"), (40, "bool"), (45, "date"), (47, "timestamp"), (50, "regex"),
              (60, "javascript"), (65, "javascriptWithScope"), (127, "maxKey")]
# The numbers $type also accepts for the names.
TYPE_NUMBERS = {1: "double", 2: "string", 3: "object", 4: "array", 5: "binData", 6: "undefined", 7: "objectId",
                8: "bool", 9: "date", 10: "null", 11: "regex", 13: "javascript", 15: "javascriptWithScope",
                16: "int", 17: "timestamp", 18: "long", 19: "decimal", -1: "minKey", 127: "maxKey"}


def type_name(value):
    rank = type_rank(value)
    if rank == 10:
        if isinstance(value, Decimal128):
            return "decimal"
        if isinstance(value, Int64):
            return "long"
        return "double" if isinstance(value, float) else "int"
    return dict(TYPE_NAMES).get(rank, "unknown")


def type_matches(value, names):
    for name in names if isinstance(names, list) else [names]:
        name = TYPE_NUMBERS.get(name, name) if isinstance(name, int) else name
        if name == type_name(value) or (name == "number" and type_rank(value) == 10):
            return True
    return False


def lookup(doc, path):
    value = doc
    for part in path.split("."):
        if isinstance(value, dict) and part in value:
            value = value[part]
        elif isinstance(value, list) and part.isdigit() and int(part) < len(value):
            value = value[int(part)]
        else:
            return False, None
    return True, value


def lookup_all(doc, path):
    """Every value a dotted path reaches, as the server walks it: a number
    picks an array element, a name applies to each document of an array."""
    values = [doc]
    for part in path.split("."):
        reached = []
        for value in values:
            if isinstance(value, dict):
                if part in value:
                    reached.append(value[part])
            elif isinstance(value, list):
                if part.isdigit() and int(part) < len(value):
                    reached.append(value[int(part)])
                reached.extend(e[part] for e in value if isinstance(e, dict) and part in e)
        values = reached
    return values


def is_operator_doc(condition):
    return isinstance(condition, dict) and bool(condition) and next(iter(condition)).startswith("$")


def matches_value(found, value, condition):
    if is_operator_doc(condition):
        for op, arg in condition.items():
            if op == "$eq":
                ok = matches_value(found, value, arg)
            elif op == "$ne":
                ok = not matches_value(found, value, arg)
            elif op in ("$gt", "$gte", "$lt", "$lte"):
                def holds(v):
                    # Only values of the bound's own type group compare;
                    # MinKey and MaxKey bounds compare with every type.
                    if type_rank(v) != type_rank(arg) and type_rank(arg) not in (-1, 127):
                        return False
                    c = compare(v, arg)
                    return {"$gt": c > 0, "$gte": c >= 0, "$lt": c < 0, "$lte": c <= 0}[op]
                ok = found and (holds(value) or (isinstance(value, list) and any(holds(e) for e in value)))
            elif op == "$in":
                ok = any(matches_value(found, value, a) for a in arg)
            elif op == "$nin":
                ok = not any(matches_value(found, value, a) for a in arg)
            elif op == "$exists":
                ok = found == bool(arg)
            elif op == "$regex":
                ok = found and isinstance(value, str) and re.search(
                    arg if isinstance(arg, str) else arg.pattern, value,
                    re.I if "i" in condition.get("$options", "") else 0) is not None
            elif op == "$options":
                ok = True
            elif op == "$type":
                ok = found and (type_matches(value, arg) or
                                (isinstance(value, list) and any(type_matches(e, arg) for e in value)))
            elif op == "$elemMatch":
                ok = found and isinstance(value, list) and any(
                    matches_value(True, e, arg) if is_operator_doc(arg) else isinstance(e, dict) and matches(e, arg)
                    for e in value)
            elif op == "$size":
                ok = found and isinstance(value, list) and len(value) == arg
            elif op == "$not":
                ok = not matches_value(found, value, arg)
            else:
                raise CommandError(2, "BadValue", "unknown operator: " + op)
            if not ok:
                return False
        return True
    if isinstance(condition, Regex):
        flags = condition.flags
        ignore_case = (flags & re.I) if isinstance(flags, int) else "i" in flags
        return found and isinstance(value, str) and re.search(
            condition.pattern, value, re.I if ignore_case else 0) is not None
    if found and isinstance(value, list) and not isinstance(condition, list):
        return any(equal(v, condition) for v in value)
    return found and equal(value, condition) or (not found and condition is None)


NEGATIONS = ("$ne", "$nin", "$not")


def matches_path(doc, path, condition):
    values = lookup_all(doc, path)
    if len(values) <= 1:
        return matches_value(bool(values), values[0] if values else None, condition)
    # Several values (a path through an array): one match is enough, but a
    # negation must hold for every one of them.
    if is_operator_doc(condition) and all(op in NEGATIONS for op in condition):
        return all(matches_value(True, v, condition) for v in values)
    return any(matches_value(True, v, condition) for v in values)


def equal(a, b):
    return type_rank(a) == type_rank(b) and compare(a, b) == 0


def truthy(value):
    if value is MISSING or value is None or value is False:
        return False
    if type_rank(value) == 10:
        return number_key(value) != (2, 0)
    return True


def evaluate(doc, expr):
    """An aggregation expression of $expr: field paths, literals and the
    comparison, logical and arithmetic operators."""
    if isinstance(expr, str) and expr.startswith("$$"):
        if expr in ("$$ROOT", "$$CURRENT"):
            return doc
        raise CommandError(17276, "Location17276", "Use of undefined variable: " + expr[2:])
    if isinstance(expr, str) and expr.startswith("$"):
        found, value = lookup(doc, expr[1:])
        return value if found else MISSING
    if isinstance(expr, list):
        return [evaluate(doc, e) for e in expr]
    if is_operator_doc(expr):
        if len(expr) != 1:
            raise CommandError(15983, "Location15983",
                               "An object representing an expression must have exactly one field")
        op, arg = next(iter(expr.items()))
        if op == "$literal":
            return arg
        args = [evaluate(doc, a) for a in (arg if isinstance(arg, list) else [arg])]
        if op in ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$cmp"):
            # Across types, by the canonical order.
            c = compare(args[0], args[1])
            return {"$eq": c == 0, "$ne": c != 0, "$gt": c > 0, "$gte": c >= 0, "$lt": c < 0, "$lte": c <= 0,
                    "$cmp": c}[op]
        if op == "$and":
            return all(truthy(a) for a in args)
        if op == "$or":
            return any(truthy(a) for a in args)
        if op == "$not":
            return not truthy(args[0])
        if op == "$in":
            return any(equal(args[0], v) for v in args[1])
        if op == "$size":
            return len(args[0])
        if op in ("$add", "$subtract", "$multiply"):
            if any(a is None or a is MISSING for a in args):
                return None
            total = args[0]
            for a in args[1:]:
                total = total + a if op == "$add" else total - a if op == "$subtract" else total * a
            return total
        raise CommandError(168, "InvalidPipelineOperator", "Unrecognized expression '%s'" % op)
    if isinstance(expr, dict):
        return SON((k, evaluate(doc, v)) for k, v in expr.items())
    return expr


def matches(doc, query):
    for key, condition in (query or {}).items():
        if key == "$and":
            if not all(matches(doc, q) for q in condition):
                return False
        elif key == "$or":
            if not any(matches(doc, q) for q in condition):
                return False
        elif key == "$nor":
            if any(matches(doc, q) for q in condition):
                return False
        elif key == "$expr":
            if not truthy(evaluate(doc, condition)):
                return False
        elif key == "$comment":
            continue
        elif key.startswith("$"):
            raise CommandError(2, "BadValue", "unknown top level operator: " + key)
        elif not matches_path(doc, key, condition):
            return False
    return True


def sort_key(doc, path, direction):
    """An array sorts by its smallest element ascending and its largest
    descending; an absent field as null."""
    values = []
    for value in lookup_all(doc, path):
        values.extend(value if isinstance(value, list) and value else [value])
    if not values:
        return None
    pick = min if direction >= 0 else max
    return pick(values, key=functools.cmp_to_key(compare))


def sort_docs(docs, spec):
    def cmp(a, b):
        for key, direction in spec.items():
            c = compare(sort_key(a, key, direction), sort_key(b, key, direction))
            if c:
                return c if direction >= 0 else -c
        return 0
    return sorted(docs, key=functools.cmp_to_key(cmp))


def project(doc, spec):
    if not spec:
        return doc
    fields = {k: v for k, v in spec.items() if k != "_id"}
    keep_id = spec.get("_id", 1) not in (0, False)
    # {_id: 1} alone keeps only the _id.
    include = any(v not in (0, False) for v in fields.values()) or (not fields and keep_id)
    out = SON()
    if include:
        if keep_id and "_id" in doc:
            out["_id"] = doc["_id"]
        for key in doc:
            if key in fields and fields[key] not in (0, False):
                out[key] = doc[key]
    else:
        for key, value in doc.items():
            if key == "_id" and not keep_id:
                continue
            if key in fields:
                continue
            out[key] = value
    return out


def apply_update(doc, update):
    if isinstance(update, dict) and update and next(iter(update)).startswith("$"):
        new = copy.deepcopy(doc)
        for op, fields in update.items():
            for key, value in fields.items():
                if op == "$set":
                    new[key] = value
                elif op == "$unset":
                    new.pop(key, None)
                elif op == "$inc":
                    new[key] = new.get(key, 0) + value
                else:
                    raise CommandError(9, "FailedToParse", "Unknown modifier: " + op)
        return new
    new = SON()
    if "_id" in doc:
        new["_id"] = doc["_id"]
    for key, value in update.items():
        if key != "_id":
            new[key] = value
    return new


# ---- the server --------------------------------------------------------------

class Connection:
    def __init__(self, fake, sock):
        self.fake = fake
        self.sock = sock
        self.user = None if fake.users else ""
        self.scram = None
        self.batches_left = None

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def send(self, request_id, response_to, op_code, body, fault=None):
        name = fault.get("fault") if fault else None
        length = 16 + len(body)
        if name == "bad_length":
            length = 3
        if name == "wrong_response_to":
            response_to += 1000
        if name == "bad_bson":  # the reply document loses its closing byte
            body = body[:-1] + b"\x01"
        frame = struct.pack("<iiii", length, request_id, response_to, op_code) + body
        if name == "op_reply":
            # The OP_MSG body's document, as a legacy reply carries it.
            frame = struct.pack("<iiii", 16 + 20 + len(body) - 5, request_id, response_to, OP_REPLY) + \
                struct.pack("<iqii", 0, 0, 0, 1) + body[5:]
        if name == "short_frame":
            self.sock.sendall(struct.pack("<i", length + 64) + frame[4:])
            return
        if name == "extra_reply":
            frame += frame
        if name == "cut_frame":
            self.sock.sendall(frame[:len(frame) // 2])
            self.sock.shutdown(socket.SHUT_RDWR)
            raise EOFError
        self.sock.sendall(frame)
        if name in ("bad_length", "close"):
            self.sock.shutdown(socket.SHUT_RDWR)
            raise EOFError

    def serve(self):
        try:
            while True:
                header = self.read_exact(16)
                length, request_id, _, op_code = struct.unpack("<iiii", header)
                # As a MongoDB server does, a length outside 16..48,000,000
                # bytes (a TLS hello read as a header) ends the connection.
                if length < 16 or length > 48_000_000:
                    return
                body = self.read_exact(length - 16)
                if op_code == OP_QUERY:
                    self.handle_query(request_id, body)
                elif op_code == OP_MSG:
                    self.handle_msg(request_id, body)
                else:
                    return
        except (EOFError, ConnectionError, OSError):
            pass
        finally:
            self.sock.close()

    def handle_query(self, request_id, body):
        if self.fake.silent:
            return
        # flags, full collection name, skip, limit, query
        end = body.index(b"\0", 4)
        query = bson.decode(body[end + 9:end + 9 + struct.unpack("<i", body[end + 9:end + 13])[0]], CODEC)
        if "$query" in query:
            query = query["$query"]
        reply = self.run(query, "admin")
        doc = bson.encode(reply)
        self.send(random.randint(1, 1 << 30), request_id, OP_REPLY,
                  struct.pack("<iqii", 0, 0, 0, 1) + doc)

    def handle_msg(self, request_id, body):
        flags = struct.unpack("<I", body[:4])[0]
        pos = 4
        end = len(body) - (4 if flags & 1 else 0)
        command = None
        sequences = {}
        while pos < end:
            kind = body[pos]
            pos += 1
            if kind == 0:
                size = struct.unpack("<i", body[pos:pos + 4])[0]
                command = bson.decode(body[pos:pos + size], CODEC)
                pos += size
            else:
                size = struct.unpack("<i", body[pos:pos + 4])[0]
                section = body[pos + 4:pos + size]
                name_end = section.index(b"\0")
                name = section[:name_end].decode()
                docs = []
                rest = section[name_end + 1:]
                while rest:
                    n = struct.unpack("<i", rest[:4])[0]
                    docs.append(bson.decode(rest[:n], CODEC))
                    rest = rest[n:]
                sequences[name] = docs
                pos += size
        for name, docs in sequences.items():
            command[name] = docs
        db = command.get("$db", "admin")
        name = next(iter(command))
        fault = self.fake.take_fault(name)
        if self.fake.silent or (fault and fault.get("fault") == "stall"):
            return
        if name == "getMore" and self.send_replayed(request_id, command):
            return
        if fault and fault.get("fault") == "hold":
            reply = self.hold(command)
            fault = None
        elif fault and fault.get("fault") == "delay":
            time.sleep(float(fault.get("seconds", 1)))
            reply = self.run(command, db)
            fault = None
        elif fault and fault.get("fault") == "drop_after_batches":
            self.batches_left = int(fault.get("count", 1))
            reply = self.run(command, db)
            fault = None
        else:
            reply = self.run(command, db)
        if name == "getMore" and self.batches_left is not None:
            if self.batches_left == 0:
                self.sock.shutdown(socket.SHUT_RDWR)
                raise EOFError
            self.batches_left -= 1
        if flags & 2:  # moreToCome: the client wants no reply
            return
        self.send(random.randint(1, 1 << 30), request_id, OP_MSG,
                  struct.pack("<I", 0) + b"\0" + bson.encode(reply), fault)

    def send_replayed(self, request_id, command):
        """A getMore of a replayed cursor: its pre-encoded batch, sent as is."""
        with self.fake.lock:
            cursor = self.fake.cursors.get(int(command["getMore"]))
            if cursor is None or "replay" not in cursor:
                return False
            cursor["left"] -= 1
            last = cursor["left"] <= 0
            if last:
                del self.fake.cursors[int(command["getMore"])]
        replay = cursor["replay"]
        self.send(random.randint(1, 1 << 30), request_id, OP_MSG, replay["last" if last else "more"])
        return True

    def hold(self, command):
        fake = self.fake
        with fake.lock:
            opid = fake.next_opid
            fake.next_opid += 1
            op = {"command": command, "event": threading.Event()}
            fake.ops[opid] = op
        op["event"].wait(60)
        with fake.lock:
            fake.ops.pop(opid, None)
        return error_reply(11601, "Interrupted", "operation was interrupted")

    def run(self, command, db):
        name = next(iter(command))
        with self.fake.lock:
            self.fake.log.append({"command": name, "db": db, "comment": command.get("comment")})
        try:
            if self.user is None and name not in OPEN_COMMANDS:
                raise CommandError(13, "Unauthorized", "command " + name + " requires authentication")
            handler = COMMANDS.get(name)
            if handler is None:
                raise CommandError(59, "CommandNotFound", "no such command: '" + name + "'")
            reply = handler(self, command, db)
            reply.setdefault("ok", 1.0)
            return reply
        except CommandError as e:
            return error_reply(e.code, e.name, e.message)

    # -- helpers for the store --

    def store(self, command):
        fake = self.fake
        if "txnNumber" in command and "lsid" in command:
            if not fake.set_name:
                raise CommandError(20, "IllegalOperation",
                                   "Transaction numbers are only allowed on a replica set member or mongos")
            key = lsid_key(command)
            txn = fake.txns.get(key)
            if command.get("startTransaction"):
                txn = {"number": command["txnNumber"], "dbs": copy.deepcopy(fake.dbs)}
                fake.txns[key] = txn
            if txn is not None and txn["number"] == command["txnNumber"]:
                return txn["dbs"]
        return fake.dbs

    def collection(self, command, db, name, create=False):
        dbs = self.store(command)
        colls = dbs.get(db)
        if colls is None:
            if not create:
                return None
            colls = dbs.setdefault(db, {})
        coll = colls.get(name)
        if coll is None and create:
            coll = colls.setdefault(name, new_collection())
        return coll

    def documents(self, command, db, name):
        coll = self.collection(command, db, name)
        if coll is None:
            return []
        if coll["view"]:
            on, pipeline = coll["view"]
            return self.pipeline(command, db, self.documents(command, db, on), pipeline)
        return coll["docs"]

    def cursor_reply(self, command, db, coll_name, docs, batch_size=FIRST_BATCH, single=False):
        first, rest = docs[:batch_size], docs[batch_size:]
        cursor_id = 0
        if rest and not single:
            cursor_id = random.randint(1, 1 << 62)
            with self.fake.lock:
                self.fake.cursors[cursor_id] = {"docs": rest, "ns": db + "." + coll_name}
        return SON([("cursor", SON([("firstBatch", first), ("id", Int64(cursor_id)),
                                    ("ns", db + "." + coll_name)]))])

    def pipeline(self, command, db, docs, stages):
        for stage in stages:
            op, arg = next(iter(stage.items()))
            if op == "$match":
                docs = [d for d in docs if matches(d, arg)]
            elif op == "$sort":
                docs = sort_docs(docs, arg)
            elif op == "$skip":
                docs = docs[int(arg):]
            elif op == "$limit":
                docs = docs[:int(arg)]
            elif op == "$project":
                docs = [project(d, arg) for d in docs]
            elif op == "$sample":
                docs = docs[:int(arg.get("size", 0))]
            elif op == "$count":
                docs = [SON([(arg, len(docs))])] if docs else []
            elif op == "$group":
                docs = [SON([("_id", arg["_id"]), ("n", len(docs))])] if docs else []
            elif op == "$collStats":
                size = sum(len(bson.encode(d)) for d in docs)
                docs = [SON([("ns", db + "." + command.get("aggregate", "")),
                             ("storageStats", SON([("size", size), ("count", len(docs)),
                                                   ("avgObjSize", size // len(docs) if docs else 0),
                                                   ("storageSize", size), ("totalIndexSize", 4096),
                                                   ("indexSizes", {"_id_": 4096})]))])]
            elif op == "$currentOp":
                with self.fake.lock:
                    docs = [SON([("opid", opid), ("active", True), ("op", "command"), ("ns", op_namespace(op_doc["command"])),
                                 ("command", op_doc["command"]), ("secs_running", 1),
                                 ("microsecs_running", Int64(1500000)), ("client", "127.0.0.1:1"),
                                 ("desc", "conn")])
                            for opid, op_doc in self.fake.ops.items()]
            else:
                raise CommandError(40324, "Location40324", "Unrecognized pipeline stage name: '" + op + "'")
        return docs


def op_namespace(command):
    """db.collection of a command naming a collection, else its database."""
    target = command[next(iter(command))]
    db = command.get("$db", "admin")
    return db + "." + target if isinstance(target, str) else db


def lsid_key(command):
    value = command["lsid"]["id"]
    return value.bytes if hasattr(value, "bytes") and not isinstance(value, bytes) else bytes(value)


def new_collection():
    return {"docs": [], "indexes": [SON([("v", 2), ("key", SON([("_id", 1)])), ("name", "_id_")])],
            "view": None}


def error_reply(code, name, message):
    return SON([("ok", 0.0), ("errmsg", message), ("code", code), ("codeName", name)])


def hello(conn, command, db):
    fake = conn.fake
    reply = SON([("helloOk", True), ("ismaster", True), ("isWritablePrimary", True),
                 ("maxBsonObjectSize", MAX_BSON), ("maxMessageSizeBytes", 48000000),
                 ("maxWriteBatchSize", fake.max_write_batch), ("localTime", datetime.datetime.now(datetime.timezone.utc)),
                 ("logicalSessionTimeoutMinutes", 30), ("connectionId", 1),
                 ("minWireVersion", 0), ("maxWireVersion", 17), ("readOnly", False)])
    if fake.set_name:
        me = "127.0.0.1:%d" % fake.port
        reply.update(SON([("setName", fake.set_name), ("setVersion", 1), ("hosts", [me]),
                          ("primary", me), ("me", me), ("secondary", False),
                          ("electionId", fake.election)]))
    mechs = command.get("saslSupportedMechs")
    if mechs and mechs.split(".", 1)[-1] in fake.users:
        reply["saslSupportedMechs"] = ["SCRAM-SHA-1", "SCRAM-SHA-256"]
    return reply


def scram_keys(mechanism, user, password, salt, iterations):
    if mechanism == "SCRAM-SHA-1":
        digest = "sha1"
        password = hashlib.md5((user + ":mongo:" + password).encode()).hexdigest()
    else:
        digest = "sha256"
    salted = hashlib.pbkdf2_hmac(digest, password.encode(), salt, iterations)
    client_key = hmac.new(salted, b"Client Key", digest).digest()
    server_key = hmac.new(salted, b"Server Key", digest).digest()
    return digest, client_key, server_key


def sasl_start(conn, command, db):
    mechanism = command.get("mechanism")
    if mechanism not in ("SCRAM-SHA-1", "SCRAM-SHA-256"):
        raise CommandError(2, "BadValue", "Unsupported mechanism " + str(mechanism))
    payload = bytes(command["payload"]).decode()
    bare = payload.split(",", 2)[2]
    attrs = dict(part.split("=", 1) for part in bare.split(","))
    nonce = attrs["r"] + base64.b64encode(os.urandom(18)).decode()
    salt = os.urandom(16 if mechanism == "SCRAM-SHA-1" else 28)
    first = "r=%s,s=%s,i=4096" % (nonce, base64.b64encode(salt).decode())
    conn.scram = {"mechanism": mechanism, "user": attrs["n"], "bare": bare, "first": first,
                  "salt": salt, "nonce": nonce}
    return SON([("conversationId", 1), ("done", False), ("payload", Binary(first.encode()))])


def sasl_continue(conn, command, db):
    state = conn.scram
    if state is None:
        if conn.user:  # the client's empty last step after the server's proof
            return SON([("conversationId", 1), ("done", True), ("payload", Binary(b""))])
        raise CommandError(17, "ProtocolError", "No SASL session state found")
    payload = bytes(command["payload"]).decode()
    without_proof, proof = payload.rsplit(",p=", 1)
    password = conn.fake.users.get(state["user"])
    failed = CommandError(18, "AuthenticationFailed", "Authentication failed.")
    if password is None:
        raise failed
    digest, client_key, server_key = scram_keys(state["mechanism"], state["user"], password,
                                                state["salt"], 4096)
    auth_message = ",".join([state["bare"], state["first"], without_proof])
    stored_key = hashlib.new(digest, client_key).digest()
    signature = hmac.new(stored_key, auth_message.encode(), digest).digest()
    given = base64.b64decode(proof)
    recovered = bytes(a ^ b for a, b in zip(given, signature))
    if hashlib.new(digest, recovered).digest() != stored_key:
        raise failed
    server_signature = hmac.new(server_key, auth_message.encode(), digest).digest()
    conn.user = state["user"]
    conn.scram = None
    return SON([("conversationId", 1), ("done", True),
                ("payload", Binary(("v=" + base64.b64encode(server_signature).decode()).encode()))])


def cmd_find(conn, command, db):
    replay = conn.fake.replays.get(db + "." + command["find"])
    if replay is not None:
        # One replayed cursor at a time: the encoded batches carry its id.
        cursor_id = REPLAY_CURSOR
        with conn.fake.lock:
            conn.fake.cursors[cursor_id] = {"replay": replay, "left": replay["batches"], "ns": replay["ns"]}
        return SON([("cursor", SON([("firstBatch", []), ("id", Int64(cursor_id)), ("ns", replay["ns"])]))])
    docs = [d for d in conn.documents(command, db, command["find"]) if matches(d, command.get("filter"))]
    if command.get("sort"):
        docs = sort_docs(docs, command["sort"])
    docs = docs[int(command.get("skip", 0)):]
    limit = int(command.get("limit", 0))
    if limit:
        docs = docs[:abs(limit)]
    docs = [project(d, command.get("projection")) for d in docs]
    batch = int(command.get("batchSize", FIRST_BATCH))
    return conn.cursor_reply(command, db, command["find"], docs, batch,
                             single=bool(command.get("singleBatch")) or limit < 0)


def cmd_get_more(conn, command, db):
    fake = conn.fake
    cursor_id = int(command["getMore"])
    with fake.lock:
        cursor = fake.cursors.get(cursor_id)
        if cursor is None:
            raise CommandError(43, "CursorNotFound", "cursor id %d not found" % cursor_id)
        size = int(command.get("batchSize", 0)) or 1000
        batch, cursor["docs"] = cursor["docs"][:size], cursor["docs"][size:]
        if not cursor["docs"]:
            del fake.cursors[cursor_id]
            cursor_id = 0
    return SON([("cursor", SON([("nextBatch", batch), ("id", Int64(cursor_id)), ("ns", cursor["ns"])]))])


def cmd_kill_cursors(conn, command, db):
    with conn.fake.lock:
        for cursor_id in command.get("cursors", []):
            conn.fake.cursors.pop(int(cursor_id), None)
    return SON([("cursorsKilled", command.get("cursors", []))])


def cmd_aggregate(conn, command, db):
    target = command["aggregate"]
    stages = command.get("pipeline", [])
    if target == 1:
        docs = conn.pipeline(command, db, [], stages)
        return conn.cursor_reply(command, db, "$cmd.aggregate", docs)
    docs = conn.documents(command, db, target)
    docs = conn.pipeline(command, db, list(docs), stages)
    batch = int((command.get("cursor") or {}).get("batchSize", FIRST_BATCH))
    return conn.cursor_reply(command, db, target, docs, batch)


def cmd_count(conn, command, db):
    docs = [d for d in conn.documents(command, db, command["count"]) if matches(d, command.get("query"))]
    docs = docs[int(command.get("skip", 0)):]
    if command.get("limit"):
        docs = docs[:int(command["limit"])]
    return SON([("n", len(docs))])


def cmd_distinct(conn, command, db):
    values = []
    for d in conn.documents(command, db, command["distinct"]):
        if matches(d, command.get("query")):
            found, value = lookup(d, command["key"])
            if found and not any(equal(value, v) for v in values):
                values.append(value)
    return SON([("values", values)])


def cmd_insert(conn, command, db):
    coll = conn.collection(command, db, command["insert"], create=True)
    n = 0
    errors = []
    for index, doc in enumerate(command.get("documents", [])):
        if len(bson.encode(doc)) > MAX_BSON:
            errors.append(SON([("index", index), ("code", 10334), ("codeName", "BSONObjectTooLarge"),
                               ("errmsg", "object to insert too large")]))
        elif any(equal(d.get("_id"), doc.get("_id")) for d in coll["docs"]):
            errors.append(SON([("index", index), ("code", 11000), ("codeName", "DuplicateKey"),
                               ("errmsg", "E11000 duplicate key error collection: %s.%s index: _id_ dup key"
                                % (db, command["insert"]))]))
        else:
            coll["docs"].append(doc)
            n += 1
            continue
        if command.get("ordered", True):
            break
    reply = SON([("n", n)])
    if errors:
        reply["writeErrors"] = errors
    return reply


def cmd_update(conn, command, db):
    coll = conn.collection(command, db, command["update"], create=True)
    n = modified = 0
    upserted = []
    for index, statement in enumerate(command.get("updates", [])):
        hits = [d for d in coll["docs"] if matches(d, statement.get("q"))]
        if not statement.get("multi"):
            hits = hits[:1]
        for doc in hits:
            new = apply_update(doc, statement["u"])
            if new != doc:
                modified += 1
            coll["docs"][coll["docs"].index(doc)] = new
        n += len(hits)
        if not hits and statement.get("upsert"):
            base = SON((k, v) for k, v in statement.get("q", {}).items() if not k.startswith("$"))
            new = apply_update(base, statement["u"])
            if "_id" not in new:
                new = SON([("_id", ObjectId())] + list(new.items()))
            coll["docs"].append(new)
            upserted.append(SON([("index", index), ("_id", new["_id"])]))
            n += 1
    reply = SON([("n", n), ("nModified", modified)])
    if upserted:
        reply["upserted"] = upserted
    return reply


def cmd_delete(conn, command, db):
    coll = conn.collection(command, db, command["delete"])
    n = 0
    if coll is not None:
        for statement in command.get("deletes", []):
            hits = [d for d in coll["docs"] if matches(d, statement.get("q"))]
            if statement.get("limit") == 1:
                hits = hits[:1]
            for doc in hits:
                coll["docs"].remove(doc)
            n += len(hits)
    return SON([("n", n)])


def cmd_find_and_modify(conn, command, db):
    coll = conn.collection(command, db, command["findAndModify"], create=True)
    hits = [d for d in coll["docs"] if matches(d, command.get("query"))]
    if command.get("sort"):
        hits = sort_docs(hits, command["sort"])
    doc = hits[0] if hits else None
    value = doc
    if doc is not None and command.get("remove"):
        coll["docs"].remove(doc)
    elif doc is not None and "update" in command:
        new = apply_update(doc, command["update"])
        coll["docs"][coll["docs"].index(doc)] = new
        if command.get("new"):
            value = new
    if value is not None and command.get("fields"):
        value = project(value, command["fields"])
    return SON([("lastErrorObject", SON([("n", 1 if doc is not None else 0),
                                         ("updatedExisting", doc is not None and "update" in command)])),
                ("value", value)])


def cmd_list_databases(conn, command, db):
    # A server always has its admin database.
    dbs = dict(conn.fake.dbs)
    dbs.setdefault("admin", {})
    out = [SON([("name", name), ("sizeOnDisk", 8192 * (1 + len(colls))), ("empty", not colls)])
           for name, colls in sorted(dbs.items())]
    if command.get("nameOnly"):
        out = [SON([("name", d["name"])]) for d in out]
    return SON([("databases", out), ("totalSize", sum(d.get("sizeOnDisk", 0) for d in out))])


def cmd_list_collections(conn, command, db):
    out = []
    for name, coll in sorted(conn.fake.dbs.get(db, {}).items()):
        if coll["view"]:
            entry = SON([("name", name), ("type", "view")])
            if not command.get("nameOnly"):
                entry["options"] = SON([("viewOn", coll["view"][0]), ("pipeline", coll["view"][1])])
                entry["info"] = SON([("readOnly", True)])
        else:
            entry = SON([("name", name), ("type", "collection")])
            if not command.get("nameOnly"):
                entry["options"] = coll.get("options", SON())
                entry["info"] = SON([("readOnly", False)])
                entry["idIndex"] = coll["indexes"][0]
        if matches(entry, command.get("filter")):
            out.append(entry)
    return conn.cursor_reply(command, db, "$cmd.listCollections", out)


def cmd_list_indexes(conn, command, db):
    coll = conn.collection(command, db, command["listIndexes"])
    if coll is None:
        raise CommandError(26, "NamespaceNotFound", "ns does not exist: %s.%s" % (db, command["listIndexes"]))
    return conn.cursor_reply(command, db, command["listIndexes"], list(coll["indexes"]))


def cmd_create(conn, command, db):
    colls = conn.fake.dbs.setdefault(db, {})
    name = command["create"]
    if name in colls:
        raise CommandError(48, "NamespaceExists", "Collection %s.%s already exists." % (db, name))
    coll = new_collection()
    if "viewOn" in command:
        coll["view"] = (command["viewOn"], command.get("pipeline", []))
    else:
        coll["options"] = SON((k, v) for k, v in command.items()
                              if k not in ("create", "$db", "lsid", "comment", "$clusterTime"))
    colls[name] = coll
    return SON()


def cmd_drop(conn, command, db):
    colls = conn.fake.dbs.get(db, {})
    if command["drop"] not in colls:
        raise CommandError(26, "NamespaceNotFound", "ns not found")
    del colls[command["drop"]]
    return SON([("ns", db + "." + command["drop"])])


def cmd_drop_database(conn, command, db):
    conn.fake.dbs.pop(db, None)
    return SON([("dropped", db)])


def cmd_create_indexes(conn, command, db):
    coll = conn.collection(command, db, command["createIndexes"], create=True)
    before = len(coll["indexes"])
    for spec in command.get("indexes", []):
        if not any(i["name"] == spec["name"] for i in coll["indexes"]):
            coll["indexes"].append(SON([("v", 2)] + list(spec.items())))
    return SON([("numIndexesBefore", before), ("numIndexesAfter", len(coll["indexes"]))])


def cmd_drop_indexes(conn, command, db):
    coll = conn.collection(command, db, command["dropIndexes"])
    if coll is None:
        raise CommandError(26, "NamespaceNotFound", "ns not found")
    index = command.get("index")
    keep = [i for i in coll["indexes"]
            if i["name"] == "_id_" or not (index == "*" or i["name"] == index or i["key"] == index)]
    if len(keep) == len(coll["indexes"]) and index != "*":
        raise CommandError(27, "IndexNotFound", "index not found with name [%s]" % index)
    coll["indexes"] = keep
    return SON([("nIndexesWas", len(coll["indexes"]))])


def cmd_db_stats(conn, command, db):
    colls = conn.fake.dbs.get(db, {})
    objects = sum(len(c["docs"]) for c in colls.values())
    size = sum(len(bson.encode(d)) for c in colls.values() for d in c["docs"])
    return SON([("db", db), ("collections", len(colls)), ("views", 0), ("objects", objects),
                ("dataSize", float(size)), ("storageSize", float(size)), ("indexes", len(colls)),
                ("indexSize", 4096.0 * len(colls))])


def cmd_kill_op(conn, command, db):
    with conn.fake.lock:
        op = conn.fake.ops.get(int(command.get("op", 0)))
    if op:
        op["event"].set()
    return SON([("info", "attempting to kill op")])


def cmd_commit(conn, command, db):
    fake = conn.fake
    if not fake.set_name:
        raise CommandError(20, "IllegalOperation",
                           "Transaction numbers are only allowed on a replica set member or mongos")
    txn = fake.txns.pop(lsid_key(command), None)
    if txn is not None:
        fake.dbs = txn["dbs"]
    return SON()


def cmd_abort(conn, command, db):
    conn.fake.txns.pop(lsid_key(command), None)
    return SON()


def cmd_explain(conn, command, db):
    inner = command["explain"]
    verbosity = command.get("verbosity", "queryPlanner")
    reply = SON([("explainVersion", "1"),
                 ("queryPlanner", SON([("namespace", db + "." + str(next(iter(inner.values())))),
                                       ("parsedQuery", inner.get("filter", SON())),
                                       ("winningPlan", SON([("stage", "COLLSCAN"), ("direction", "forward")])),
                                       ("rejectedPlans", [])])),
                 ("command", inner)])
    if verbosity != "queryPlanner":
        reply["executionStats"] = SON([("executionSuccess", True), ("nReturned", 0),
                                       ("executionTimeMillis", 0), ("totalKeysExamined", 0),
                                       ("totalDocsExamined", 0),
                                       ("executionStages", SON([("stage", "COLLSCAN"), ("nReturned", 0),
                                                                ("docsExamined", 0)]))])
    return reply


def cmd_connection_status(conn, command, db):
    users = [SON([("user", conn.user), ("db", "admin")])] if conn.user else []
    return SON([("authInfo", SON([("authenticatedUsers", users), ("authenticatedUserRoles", [])]))])


def cmd_current_op(conn, command, db):
    with conn.fake.lock:
        inprog = [SON([("opid", opid), ("active", True), ("op", "command"), ("command", op["command"]),
                       ("secs_running", 1), ("client", "127.0.0.1:1")]) for opid, op in conn.fake.ops.items()]
    return SON([("inprog", inprog)])


def cmd_fault(conn, command, db):
    with conn.fake.lock:
        conn.fake.faults.append({"fault": command.get("fault"), "command": command.get("command"),
                                 "count": command.get("count", 1), "seconds": command.get("seconds", 1)})
    return SON()


def cmd_replay(conn, command, db):
    """{fakeReplay: 1, collection: C, documents: [...], batches: N}: every find
    on C in this database then answers N getMore batches of those documents,
    each encoded once, without touching the store."""
    ns = db + "." + command["collection"]
    docs = list(command["documents"])

    def body(cursor_id):
        reply = SON([("cursor", SON([("nextBatch", docs), ("id", Int64(cursor_id)), ("ns", ns)])), ("ok", 1.0)])
        return struct.pack("<I", 0) + b"\0" + bson.encode(reply)

    replay = {"ns": ns, "batches": int(command["batches"]), "more": body(REPLAY_CURSOR), "last": body(0)}
    with conn.fake.lock:
        conn.fake.replays[ns] = replay
    return SON()


def cmd_log(conn, command, db):
    with conn.fake.lock:
        return SON([("log", [SON([("command", e["command"]), ("db", e["db"]), ("comment", e["comment"])])
                             for e in conn.fake.log])])


def cmd_silence(conn, command, db):
    conn.fake.silent = True
    return SON()


def cmd_reset(conn, command, db):
    conn.fake.reset()
    return SON()


def cmd_repl_set_get_status(conn, command, db):
    fake = conn.fake
    if not fake.set_name:
        raise CommandError(76, "NoReplicationEnabled", "not running with --replSet")
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    members = [SON([("_id", 0), ("name", "127.0.0.1:%d" % fake.port), ("stateStr", "PRIMARY"),
                    ("optimeDate", now)])]
    for i, lag in enumerate(fake.secondary_lags):
        members.append(SON([("_id", i + 1), ("name", "replica%d:27017" % (i + 1)), ("stateStr", "SECONDARY"),
                            ("optimeDate", now - datetime.timedelta(seconds=lag))]))
    return SON([("set", fake.set_name), ("members", members)])


def canned(reply):
    return lambda conn, command, db: SON(copy.deepcopy(reply))


COMMANDS = {
    "hello": hello, "isMaster": hello, "ismaster": hello,
    "saslStart": sasl_start, "saslContinue": sasl_continue,
    "ping": canned({}), "endSessions": canned({}),
    "buildInfo": canned({"version": "7.0.2", "versionArray": [7, 0, 2, 0], "maxBsonObjectSize": MAX_BSON}),
    "connectionStatus": cmd_connection_status,
    "find": cmd_find, "getMore": cmd_get_more, "killCursors": cmd_kill_cursors,
    "aggregate": cmd_aggregate, "count": cmd_count, "distinct": cmd_distinct,
    "insert": cmd_insert, "update": cmd_update, "delete": cmd_delete,
    "findAndModify": cmd_find_and_modify,
    "listDatabases": cmd_list_databases, "listCollections": cmd_list_collections,
    "listIndexes": cmd_list_indexes, "create": cmd_create, "drop": cmd_drop,
    "dropDatabase": cmd_drop_database, "createIndexes": cmd_create_indexes,
    "dropIndexes": cmd_drop_indexes, "collMod": canned({}), "dbStats": cmd_db_stats,
    "validate": canned({"valid": True, "warnings": []}),
    "killOp": cmd_kill_op, "currentOp": cmd_current_op,
    "commitTransaction": cmd_commit, "abortTransaction": cmd_abort,
    "explain": cmd_explain,
    "serverStatus": canned({"host": "fake", "version": "7.0.2", "uptime": 10.0,
                            "connections": {"current": 3, "available": 97, "totalCreated": 5}}),
    "hostInfo": canned({"system": {"hostname": "fake", "numCores": 2}}),
    "getParameter": canned({"featureCompatibilityVersion": {"version": "7.0"}, "logLevel": 0,
                            "logComponentVerbosity": {"verbosity": 0}, "quiet": False,
                            "cursorTimeoutMillis": Int64(600000), "ok": 1.0}),
    "replSetGetStatus": cmd_repl_set_get_status,
    "fakeFault": cmd_fault, "fakeLog": cmd_log, "fakeReset": cmd_reset, "fakeReplay": cmd_replay,
    "fakeSilence": cmd_silence,
}
OPEN_COMMANDS = {"hello", "isMaster", "ismaster", "saslStart", "saslContinue", "ping", "buildInfo",
                 "endSessions", "fakeFault", "fakeLog", "fakeReset", "fakeReplay", "fakeSilence"}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    fake = Fake(config)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(config.get("port", 0))))
    listener.listen(64)
    fake.port = listener.getsockname()[1]
    print(fake.port, flush=True)
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Connection(fake, sock).serve, daemon=True).start()


if __name__ == "__main__":
    main()
