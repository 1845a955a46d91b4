#!/usr/bin/env python3
"""A stand-in for a Vertica server on loopback, for tests.

It speaks the frontend/backend protocol the way the engine uses it: the
SSLRequest (answered 'N', or 'S' and TLS with --tls-cert/--tls-key), the
StartupMessage of protocol 3.5 with its requested version, password
authentication (--auth md5, sha512, plain, trust, expired or kerberos), the
ParameterStatus reports protocol_version and request_complex_types, KeyData,
simple queries, the extended flow (Parse, Describe, Flush, Bind, Execute,
Sync), CancelRequest on a second connection, and Terminate.

Limits: no SQL engine. Statements are answered by exact text from a script
(--script, a JSON file of statement text to reply), plus "SELECT n FROM
numbers(N)" (N integer rows), the version probe, BEGIN, COMMIT, ROLLBACK
and the session settings the engine sends. Parameters are
counted by "?" and described as varchar unless the reply gives
"param_types"; an extended statement without a scripted reply answers its
bound values as one row. One database, no transactions, no COPY data, no local files.

Tables: the script's "FAKE TABLES" ({"t": {"columns": [[name, type oid] or
[name, 16, scale]], "rows": [[texts]]}}) are held in memory. "SELECT * FROM
[schema.]t" answers the rows as held; an UPDATE of t as the grid sends it
("UPDATE "s"."t" SET "c" = ?, ... WHERE "k" = ? [AND ...]", each value also
NULL, a quoted text, a number or HEX_TO_BINARY('..'), as Preview SQL writes
them) converts each value to its column's type and answers the OUTPUT count
of rows it changed. The conversion is this stand-in's reading of the server's
input rules for boolean, int, float, numeric(scale), date, time, timestamp,
timestamptz (held in UTC, "+00"), uuid and the text types (others are kept as
given); a text a type does not read is refused with 22007 or 22P02. Values
are held in the server's output form.

A scripted reply has any of: "columns" ([name, type oid] pairs), "rows"
(lists of texts or null), "tag", "error" ({"C", "M", ...} fields), "hold"
(seconds before the answer, ended early by a CancelRequest with code 57014),
"error_after" (rows before an error), "foreign" (a type byte outside the
protocol, sent instead of the answer), "copy_in" (asks for COPY data),
"copy_local" ("verify" or "load": the file request of COPY ... FROM LOCAL,
a VerifyFiles 'F' naming one input file or a LoadFile 'H' naming it; only a
refusal, CopyFail 'f' or CopyError 'e', is understood as the answer, and the
statement then ends with the server's error),
"stall" (seconds before the answer, deaf to any CancelRequest, as a hung
server), "again_after" (seconds after which the whole answer and its
ReadyForQuery are sent a second time, unasked),
"notice" (a notice text sent first), "param_types", "raw_file" (recorded
backend messages sent as they are, up to the CommandComplete), "bad_length" (a message
of that length instead of the answer), "cut_after" (rows before the
connection is dropped in the middle of a message), "close_after" (rows
before the connection is closed between messages). With --silent the fake
reads the StartupMessage and never answers.

Every connection's start-up pairs and messages are appended as JSON lines to
--log. It prints one JSON line with its port on stdout once it listens, and
stops when stdin closes.
"""

import argparse
import hashlib
import json
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time

OPT = {}
LOCK = threading.Lock()
SESSIONS = {}  # (pid, key) -> threading.Event


def log(entry):
    if OPT["log"]:
        with LOCK, open(OPT["log"], "a") as f:
            f.write(json.dumps(entry) + "\n")


def cstr(text):
    return text.encode() + b"\0"


def msg(kind, body=b""):
    return kind.encode() + struct.pack("!i", len(body) + 4) + body


def error(fields):
    body = b"".join(k.encode() + cstr(v) for k, v in fields.items()) + b"\0"
    return msg("E", body)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.complex = OPT["complex"] and OPT["protocol"] >= 0x0003000C
        self.sql = None
        self.values = []
        self.skip_to_sync = False
        self.pending_sync = False

    def send(self, data):
        self.conn.sendall(data)

    def row_description(self, columns):
        body = struct.pack("!h", len(columns)) + struct.pack("!i", 0)
        for i, (name, oid) in enumerate(columns):
            body += cstr(name) + struct.pack("!q", 0) + struct.pack("!h", i + 1)
            if self.complex:
                body += struct.pack("!h", 0)
            body += b"\0" + struct.pack("!i", oid) + struct.pack("!hhhih", 8, 1, 0, -1, 0)
        return msg("T", body)

    def data_row(self, values):
        body = struct.pack("!h", len(values))
        for v in values:
            if v is None:
                body += struct.pack("!i", -1)
            else:
                b = v.encode() if isinstance(v, str) else bytes(v)
                body += struct.pack("!i", len(b)) + b
        return msg("D", body)

    def reply_of(self, text):
        reply = OPT["script"].get(text)
        if reply is not None:
            return reply
        held = table_reply(text)
        if held is not None:
            return held
        if text in ("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", "SET SESSION AUTOCOMMIT TO OFF",
                    "SET SESSION AUTOCOMMIT TO ON"):
            return {"tag": "SET"}
        if text in ("BEGIN", "COMMIT", "ROLLBACK"):
            return {"tag": text}
        if text == "SELECT version(), CURRENT_USER(), CURRENT_DATABASE()":
            return {"columns": [["version", 9], ["current_user", 9], ["current_database", 9]],
                    "rows": [["Vertica Analytic Database v24.1.0-0", OPT["user"], "VMart"]]}
        m = re.fullmatch(r"SELECT n FROM numbers\((\d+)\)", text)
        if m:
            return {"columns": [["n", 6]], "rows": [[str(i)] for i in range(int(m.group(1)))]}
        return None

    def answer(self, reply, extended, described=False):
        """Rows and completion of a statement (its RowDescription already
        sent when `described`)."""
        if reply.get("notice"):
            self.send(msg("N", b"SWARNING\0M" + cstr(reply["notice"]) + b"\0"))
        if "raw_file" in reply:
            with open(reply["raw_file"], "rb") as body:
                while True:
                    block = body.read(1 << 20)
                    if not block:
                        return
                    self.send(block)
        if "bad_length" in reply:
            self.send(b"D" + struct.pack("!I", reply["bad_length"]))
            time.sleep(0.2)
            self.conn.shutdown(socket.SHUT_RDWR)
            return
        if reply.get("foreign"):
            self.send(msg(reply["foreign"], b"x"))
            return
        if reply.get("copy_in"):
            self.send(msg("G", b"\0\0\0"))
            kind = self.conn.recv(1)
            length = struct.unpack("!i", recv_exact(self.conn, 4))[0]
            body = recv_exact(self.conn, length - 4)
            log({"copy_fail": body[:-1].decode()})
            self.send(error({"S": "ERROR", "C": "57014", "M": "COPY: " + body[:-1].decode()}))
            return
        if reply.get("copy_local"):
            self.refuse_local_file(reply["copy_local"], extended)
            return
        if reply.get("stall"):
            time.sleep(reply["stall"])
        hold = reply.get("hold")
        if hold:
            event = threading.Event()
            with LOCK:
                SESSIONS[(self.pid, self.key)] = event
            cancelled = event.wait(hold)
            with LOCK:
                SESSIONS.pop((self.pid, self.key), None)
            if cancelled:
                self.send(error({"S": "ERROR", "C": "57014", "M": "Execution canceled by operator"}))
                return
        if "error" in reply:
            self.send(error(reply["error"]))
            return
        columns = reply.get("columns")
        if columns and not described:
            self.send(self.row_description(columns))
        out = b""
        for i, row in enumerate(reply.get("rows", [])):
            if reply.get("cut_after") == i:
                self.send(out + self.data_row(row)[:7])
                self.conn.shutdown(socket.SHUT_RDWR)
                return
            if reply.get("close_after") == i:
                self.send(out)
                self.conn.shutdown(socket.SHUT_RDWR)
                return
            if reply.get("error_after") == i:
                self.send(out + error({"S": "ERROR", "C": "22012", "M": "Division by zero"}))
                return
            out += self.data_row(row)
            if len(out) > 65536:
                self.send(out)
                out = b""
        tag = reply.get("tag") or ("SELECT %d" % len(reply.get("rows", [])) if columns else "OK")
        self.send(out + msg("C", cstr(tag)))

    def send_again_later(self, reply):
        """The answer of `reply` once more, unasked, after its delay."""
        again = dict(reply)
        delay = again.pop("again_after")

        def later():
            time.sleep(delay)
            try:
                self.answer(again, False)
                self.send(msg("Z", b"I"))
            except OSError:
                pass
        threading.Thread(target=later, daemon=True).start()

    def refuse_local_file(self, kind, extended):
        if kind == "verify":
            # File count, the input files, then the rejections and exceptions files.
            self.send(msg("F", struct.pack("!h", 1) + cstr("/tmp/data.csv") + cstr("") + cstr("")))
        else:
            self.send(msg("H", cstr("/tmp/data.csv")))
        while True:
            kind = self.conn.recv(1)
            if not kind:
                raise ConnectionError("closed")
            length = struct.unpack("!i", recv_exact(self.conn, 4))[0]
            body = recv_exact(self.conn, length - 4)
            kind = kind.decode()
            log({"pid": self.pid, "message": kind})
            if kind == "S" and extended:
                # The Sync written with Execute: answered after the error.
                self.pending_sync = True
                continue
            if kind in "fe":
                reason = body[:-1].decode() if kind == "f" else body.split(b"\0")[-2].decode()
                log({"copy_fail": reason})
                self.send(error({"S": "ERROR", "C": "08000", "M": "COPY: " + reason}))
                return
            log({"copy_local_answer": kind})
            self.send(error({"S": "ERROR", "C": "0A000", "M": "The fake sends no local files"}))
            return

    def run(self):
        while True:
            kind = self.conn.recv(1)
            if not kind:
                return
            length = struct.unpack("!i", recv_exact(self.conn, 4))[0]
            body = recv_exact(self.conn, length - 4)
            kind = kind.decode()
            log({"pid": self.pid, "message": kind})
            if kind == "X":
                log({"pid": self.pid, "terminate": True})
                return
            if kind == "Q":
                text = body[:-1].decode()
                log({"pid": self.pid, "query": text})
                reply = self.reply_of(text)
                if reply is not None and "apply" in reply:
                    reply = applied(reply, [])
                if text == "":
                    self.send(msg("I"))
                elif reply is None:
                    self.send(error({"S": "ERROR", "C": "42601", "M": "Syntax error at or near \"%s\"" % text[:10]}))
                else:
                    self.answer(reply, False)
                self.send(msg("Z", b"I"))
                if reply and reply.get("again_after"):
                    self.send_again_later(reply)
                continue
            if self.skip_to_sync and kind != "S":
                continue
            if kind == "P":
                name_end = body.index(b"\0")
                sql_end = body.index(b"\0", name_end + 1)
                self.sql = body[name_end + 1:sql_end].decode()
                log({"pid": self.pid, "parse": self.sql})
                reply = self.reply_of(self.sql) or {}
                if "parse_error" in reply:
                    self.send(error(reply["parse_error"]))
                    self.skip_to_sync = True
                    continue
                self.send(msg("1"))
            elif kind == "D":
                reply = self.reply_of(self.sql) or {}
                types = reply.get("param_types", [9] * self.sql.count("?"))
                pd = struct.pack("!h", len(types))
                if types:
                    pd += struct.pack("!i", 0)
                    for oid in types:
                        pd += b"\0" + struct.pack("!iih", oid, -1, 1)
                self.send(msg("t", pd))
                columns = reply.get("columns")
                if columns is None and "rows" not in reply and self.sql.upper().startswith("SELECT"):
                    columns = [["?column?", 9]] * max(1, self.sql.count("?"))
                self.described = columns
                self.send(self.row_description(columns) if columns else msg("n"))
                self.send(msg("m", cstr(self.sql.split(" ", 1)[0].upper()) + b"\0"))
            elif kind == "H":
                pass
            elif kind == "B":
                at = body.index(b"\0") + 1
                at = body.index(b"\0", at) + 1
                nformats = struct.unpack("!h", body[at:at + 2])[0]
                at += 2 + 2 * nformats
                k = struct.unpack("!h", body[at:at + 2])[0]
                at += 2 + 4 * k
                values = []
                for _ in range(k):
                    n = struct.unpack("!i", body[at:at + 4])[0]
                    at += 4
                    if n < 0:
                        values.append(None)
                    else:
                        values.append(body[at:at + n].decode("utf-8", "replace"))
                        at += n
                self.values = values
                log({"pid": self.pid, "bind": values})
                self.send(msg("2"))
            elif kind == "E":
                reply = self.reply_of(self.sql)
                if reply is not None and "apply" in reply:
                    reply = applied(reply, self.values)
                if reply is None:
                    reply = {"columns": self.described, "rows": [self.values]} if self.described else {"tag": "OK"}
                self.answer(reply, True, described=bool(self.described))
                if self.pending_sync:
                    self.pending_sync = False
                    self.skip_to_sync = False
                    self.send(msg("Z", b"I"))
            elif kind == "S":
                self.skip_to_sync = False
                self.send(msg("Z", b"I"))


# ---- held tables ------------------------------------------------------------

TABLES_LOCK = threading.Lock()


def tables():
    return OPT["script"].get("FAKE TABLES", {})


def table_name(text):
    """The table a [schema.]name text names, quotes removed."""
    last = re.findall(r'"((?:[^"]|"")*)"|([A-Za-z_][A-Za-z0-9_]*)', text)[-1]
    return (last[0].replace('""', '"') if last[0] else last[1]) if last else None


def table_reply(text):
    m = re.fullmatch(r'SELECT \* FROM ((?:"(?:[^"]|"")*"|\w+)(?:\.(?:"(?:[^"]|"")*"|\w+))?)', text)
    if m and table_name(m.group(1)) in tables():
        t = tables()[table_name(m.group(1))]
        with TABLES_LOCK:
            return {"columns": [c[:2] for c in t["columns"]], "rows": [list(r) for r in t["rows"]]}
    m = re.fullmatch(r'UPDATE ((?:"(?:[^"]|"")*"|\w+)(?:\.(?:"(?:[^"]|"")*"|\w+))?) SET (.*)', text, re.S)
    if m and table_name(m.group(1)) in tables():
        return {"columns": [["OUTPUT", 6]], "apply": text, "table": table_name(m.group(1))}
    return None


def value_tokens(text):
    """The statement after SET as (kind, value) tokens: names, values, '=', ',', 'WHERE', 'AND'."""
    out, at = [], 0
    token = re.compile(r"""\s+|(?P<name>"(?:[^"]|"")*")|(?P<str>'(?:[^']|'')*')|(?P<hex>HEX_TO_BINARY\('([0-9a-fA-F]*)'\))"""
                       r"""|(?P<num>[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)|(?P<word>[A-Za-z_]+)|(?P<op>[=,?])""")
    while at < len(text):
        m = token.match(text, at)
        if not m:
            raise ValueError("cannot read the statement at %r" % text[at:at + 20])
        at = m.end()
        if m.lastgroup is None:
            continue
        v = m.group(m.lastgroup)
        if m.lastgroup == "name":
            out.append(("name", v[1:-1].replace('""', '"')))
        elif m.lastgroup == "str":
            out.append(("value", v[1:-1].replace("''", "'")))
        elif m.lastgroup == "hex":
            out.append(("value", bytes.fromhex(m.group(4)).decode("latin-1")))
        elif m.lastgroup == "num":
            out.append(("value", v))
        elif m.lastgroup == "word" and v.upper() == "NULL":
            out.append(("value", None))
        elif m.lastgroup == "word":
            out.append(("word", v.upper()))
        elif v == "?":
            out.append(("marker", None))
        else:
            out.append(("op", v))
    return out


class Refused(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def parse_fraction(text):
    """A time of day text HH:MM:SS[.f] as its normalized text, or None."""
    m = re.fullmatch(r"(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?", text)
    if not m or int(m.group(1)) > 24 or int(m.group(2)) > 59 or int(m.group(3) or 0) > 59:
        return None
    frac = (m.group(4) or "")[:6].rstrip("0")
    return "%02d:%02d:%02d%s" % (int(m.group(1)), int(m.group(2)), int(m.group(3) or 0), "." + frac if frac else "")


def convert(column, text):
    """A text as the server reads it into the column's type, in the server's output form."""
    if text is None:
        return None
    oid = column[1]
    bad = Refused("22007", 'Invalid input syntax for %s: "%s"' % (column[0], text))
    if oid == 5:
        t = text.strip().lower()
        if t in ("t", "true", "1", "y", "yes", "on"):
            return "t"
        if t in ("f", "false", "0", "n", "no", "off"):
            return "f"
        raise Refused("22P02", 'Invalid input syntax for boolean: "%s"' % text)
    if oid == 6:
        if not re.fullmatch(r"\s*[-+]?\d+\s*", text) or not -2**63 < int(text) < 2**63:
            raise Refused("22P02", 'Invalid input syntax for integer: "%s"' % text)
        return str(int(text))
    if oid == 7:
        t = text.strip()
        special = {"infinity": "Infinity", "+infinity": "Infinity", "-infinity": "-Infinity", "nan": "NaN"}
        if t.lower() in special:
            return special[t.lower()]
        try:
            v = float(t)
        except ValueError:
            raise Refused("22P02", 'Invalid input syntax for float: "%s"' % text)
        if v != v or v in (float("inf"), float("-inf")):
            raise Refused("22003", "Value out of range for float")
        out = repr(v)
        return out[:-2] if out.endswith(".0") else out
    if oid == 16:
        import decimal
        try:
            v = decimal.Decimal(text.strip())
        except decimal.InvalidOperation:
            raise Refused("22P02", 'Invalid input syntax for numeric: "%s"' % text)
        scale = column[2] if len(column) > 2 else 0
        return str(v.quantize(decimal.Decimal(1).scaleb(-scale), rounding=decimal.ROUND_HALF_UP))
    if oid == 10:
        m = re.fullmatch(r"\s*(\d{4})-(\d{1,2})-(\d{1,2})\s*", text)
        if not m:
            raise bad
        return "%s-%02d-%02d" % (m.group(1), int(m.group(2)), int(m.group(3)))
    if oid == 11:
        t = parse_fraction(text.strip())
        if t is None:
            raise bad
        return t
    if oid in (12, 13):
        m = re.fullmatch(r"\s*(\d{4})-(\d{2})-(\d{2})[ T](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)(Z|[-+]\d{2}(?::?\d{2})?)?\s*", text)
        if not m:
            raise bad
        t = parse_fraction(m.group(4))
        if t is None:
            raise bad
        if oid == 12:
            if m.group(5):
                raise bad
            return "%s-%s-%s %s" % (m.group(1), m.group(2), m.group(3), t)
        zone = m.group(5) or "+00"
        offset = 0
        if zone != "Z":
            digits = zone[1:].replace(":", "")
            offset = int(digits[:2]) * 60 + (int(digits[2:4]) if len(digits) > 2 else 0)
            offset = -offset if zone[0] == "-" else offset
        import datetime
        whole, _, frac = t.partition(".")
        when = datetime.datetime(int(m.group(1)), int(m.group(2)), int(m.group(3)),
                                 *[int(x) for x in whole.split(":")]) - datetime.timedelta(minutes=offset)
        return "%s%s+00" % (when.strftime("%Y-%m-%d %H:%M:%S"), "." + frac if frac else "")
    if oid == 20:
        if not re.fullmatch(r"\s*[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}\s*", text):
            raise Refused("22P02", 'Invalid input syntax for uuid: "%s"' % text)
        h = text.strip().replace("-", "").lower()
        return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])
    return text


def applied(reply, bound):
    """The UPDATE of a held table run with its bound values: its OUTPUT count, or the server's refusal."""
    t = tables()[reply["table"]]
    by_name = {c[0]: c for c in t["columns"]}
    names = [c[0] for c in t["columns"]]
    try:
        tokens = value_tokens(reply["apply"].split(" SET ", 1)[1])
        bound = list(bound)
        sets, conds, where = [], [], False
        i = 0
        while i < len(tokens):
            kind, v = tokens[i]
            if kind == "word" and v == "WHERE":
                where = True
            elif kind == "name":
                if tokens[i + 1] != ("op", "="):
                    raise ValueError("expected = after %s" % v)
                vk, vv = tokens[i + 2]
                value = bound.pop(0) if vk == "marker" else vv
                if v not in by_name:
                    raise Refused("42703", 'Column "%s" does not exist' % v)
                (conds if where else sets).append((v, convert(by_name[v], value)))
                i += 2
            i += 1
        with TABLES_LOCK:
            changed = 0
            for row in t["rows"]:
                if all(row[names.index(c)] == v for c, v in conds):
                    for c, v in sets:
                        row[names.index(c)] = v
                    changed += 1
        return {"columns": [["OUTPUT", 6]], "rows": [[str(changed)]]}
    except Refused as e:
        return {"error": {"S": "ERROR", "C": e.code, "M": str(e)}}
    except (ValueError, IndexError) as e:
        return {"error": {"S": "ERROR", "C": "42601", "M": "Syntax error: %s" % e}}


def handle(conn):
    try:
        length = struct.unpack("!i", recv_exact(conn, 4))[0]
        body = recv_exact(conn, length - 4)
        code = struct.unpack("!i", body[:4])[0]
        if code == 80877103:
            if OPT["tls"]:
                conn.sendall(b"S")
                conn = OPT["tls"].wrap_socket(conn, server_side=True)
            else:
                conn.sendall(b"N")
            length = struct.unpack("!i", recv_exact(conn, 4))[0]
            body = recv_exact(conn, length - 4)
            code = struct.unpack("!i", body[:4])[0]
        if code == 80877102:
            pid, key = struct.unpack("!ii", body[4:12])
            log({"cancel": [pid, key]})
            with LOCK:
                event = SESSIONS.get((pid, key))
            if event:
                event.set()
            conn.close()
            return
        parts = body[4:].split(b"\0")
        # "protocol_version", then its 4-byte value, then the pairs.
        pairs = {}
        rest = body[4 + len("protocol_version") + 1 + 4 + 1:].split(b"\0")
        for i in range(0, len(rest) - 1, 2):
            if rest[i]:
                pairs[rest[i].decode()] = rest[i + 1].decode()
        requested = struct.unpack("!i", body[4 + len("protocol_version") + 1:4 + len("protocol_version") + 5])[0]
        session = Session(conn)
        session.pid = os.getpid() ^ threading.get_ident() & 0x7FFFFFFF
        session.key = int.from_bytes(os.urandom(4), "big") & 0x7FFFFFFF
        log({"startup": pairs, "requested": requested, "code": code, "pid": session.pid})
        if OPT["silent"]:
            time.sleep(60)
            return
        if not authenticate(conn, pairs):
            return
        conn.sendall(msg("S", cstr("protocol_version") + cstr(str(OPT["protocol"])))
                     + msg("S", cstr("request_complex_types") + cstr("on" if OPT["complex"] else "off"))
                     + msg("N", b"SINFO\0MWelcome to the fake\0\0")
                     + msg("K", struct.pack("!ii", session.pid, session.key))
                     + msg("Z", b"I"))
        session.run()
    except (ConnectionError, OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def authenticate(conn, pairs):
    method = OPT["auth"]
    user = pairs.get("user", "")
    if method == "trust":
        conn.sendall(msg("R", struct.pack("!i", 0)))
        return True
    if method == "expired":
        conn.sendall(msg("R", struct.pack("!i", 9)))
        return False
    if method == "kerberos":
        conn.sendall(msg("R", struct.pack("!i", 2)))
        return False
    salt = os.urandom(4)
    if method == "md5":
        conn.sendall(msg("R", struct.pack("!i", 5) + salt))
        x1 = hashlib.md5((OPT["password"] + user).encode()).hexdigest().encode()
        expected = "md5" + hashlib.md5(x1 + salt).hexdigest()
    elif method == "sha512":
        user_salt = os.urandom(16)
        conn.sendall(msg("R", struct.pack("!i", 66048) + salt + struct.pack("!i", 16) + user_salt))
        x1 = hashlib.sha512(OPT["password"].encode() + user_salt).hexdigest().encode()
        expected = "sha512" + hashlib.sha512(x1 + salt).hexdigest()
    else:
        conn.sendall(msg("R", struct.pack("!i", 3)))
        expected = OPT["password"]
    kind = recv_exact(conn, 1)
    length = struct.unpack("!i", recv_exact(conn, 4))[0]
    answer = recv_exact(conn, length - 4)[:-1].decode()
    if kind != b"p" or answer != expected or user != OPT["user"]:
        conn.sendall(error({"S": "FATAL", "C": "28000", "M": 'Invalid username or password'}))
        return False
    conn.sendall(msg("R", struct.pack("!i", 0)))
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="dbadmin")
    parser.add_argument("--password", default="")
    parser.add_argument("--auth", default="md5")
    parser.add_argument("--protocol", type=int, default=0x0003000C)
    parser.add_argument("--no-complex", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--script")
    parser.add_argument("--log")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    OPT.update(silent=args.silent, user=args.user, password=args.password, auth=args.auth, protocol=args.protocol,
               complex=not args.no_complex, log=args.log, tls=tls,
               script=json.load(open(args.script)) if args.script else {})
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                # Only the listener's own close ends the fake: a client that gave up before its
                # connection was taken, or a moment short of descriptors, must not stop it serving.
                if server.fileno() == -1:
                    return
                time.sleep(0.05)
                continue
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print(json.dumps({"port": server.getsockname()[1]}), flush=True)
    sys.stdin.read()
    server.close()


if __name__ == "__main__":
    main()
