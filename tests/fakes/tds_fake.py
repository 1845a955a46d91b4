#!/usr/bin/env python3
"""A stand-in for a SQL Server on loopback, for tests, speaking TDS 7.4.

It answers PRELOGIN (encryption NOT_SUP, or ON with --tls-cert/--tls-key,
the TLS handshake carried inside PRELOGIN packets and raw records after it,
TLS 1.2 at most; a client certificate is asked for and checked against
--client-ca), LOGIN7 for a SQL login (--user/--password; a wrong pair gets
error 18456), SQLBatch and RPC sp_executesql (statement, declaration and
nvarchar parameters), and Attention, acknowledged by a DONE with status
0x0020 (--attention-ack-delay seconds late) unless --no-attention-ack.

Limits: no SQL engine and no MARS or TDS 8. Statements are answered by exact
text from a script (--script, a JSON object of statement text to reply),
plus the session SET batch, the version probe, "USE [db]", BEGIN
TRANSACTION, COMMIT and ROLLBACK (also in the forms table edits send) and
"SELECT n FROM numbers(N)" (N int rows) and "SELECT big FROM text(N)" (one
nvarchar(max) of N characters).
A script key "re:PATTERN" answers every statement the pattern finds (after
the exact texts). A script key "table:NAME" holds a table ({"columns",
"rows", "key": the key column's name}): "SELECT * FROM [dbo].[NAME]" answers
its rows as held, and the UPDATE a grid edit sends ("UPDATE [dbo].[NAME] SET
[c] = CAST(@P1 AS type), ... WHERE [key] = CAST(@Pn AS type)", a column
also as @Pn or NULL) converts each nvarchar value to the column's type as a
server converts a string; a batch of such UPDATEs with constants, as
Preview SQL writes them (N'...' texts, numbers, NULL), is run the same way,
a number first read as T-SQL reads a constant (a numeric of more than 38
digits is error 1007): integers, bit (TRUE/FALSE/1/0), float and real
(rounded to 32 bits), decimal(p,s) and money rounded to their scale (too
many digits refused, error 8115), date, time, datetime2 and datetimeoffset
with at most 7 fractional digits, smalldatetime and datetime with at most 3
(rounded to the minute, to 1/300 s), uniqueidentifier; a text that does not
read is error 241, 245 or 8114, as a server says it. "FAKE STORE NAME"
answers the table's rows as the hex of each value's bytes on the wire. The other forms of a
server's string conversion (other date orders, month names, ODBC escapes)
are not read. Anything else is error 2812. SQL logins only; the
server's collation is SQL_Latin1_General_CP1_CI_AS, a column may name one of
the few in COLLATIONS (no collation environment change is sent).

For long results a reply's rows may be cycled to "repeat" rows, the tokens
it sends written to the file "record", or a file of recorded tokens sent
instead ("replay": packed once, sent in one write, no Python per row).

A reply has any of: "columns" ([name, type] or [name, type, collation];
types int, bigint, smallint, tinyint, bit, float, real, decimal(p,s), money,
smallmoney, nvarchar, nvarchar(max), varchar, varchar(max), varbinary (the
plain three also with a length: nvarchar(50)), datetime, smalldatetime,
datetime2, datetimeoffset, date, time (datetime2, datetimeoffset and time
at scale 7, their texts with up to 7 fractional digits), uniqueidentifier; sent in their nullable
forms, or in the fixed-length forms a server sends for NOT NULL columns
when the type ends in " not null": INT1/2/4/8, BIT, FLT4/8, MONEY4/MONEY,
DATETIM4/DATETIME), "rows" (lists of JSON values: numbers, texts, null;
decimal and money as texts, dates as ISO texts, binary as hex; narrow text
in the column's code page), "nbc" (true: every row as an NBCROW, false:
none; absent: an NBCROW whenever its null bitmap is shorter than the NULLs
it stands for, the fake's guess at a server's choice), "count" (a
DONE row count), "info" (texts sent as INFO 0 first), "error" ({number,
class, state, message, procedure, line}), "results" (a list of such
replies, one result set each), "hold" (seconds before the answer; an
Attention ends it early), "close_after" (rows sent before the connection is
dropped in the middle of the reply), "database" (the environment change of a
USE), "plan" (the showplan XML of the statement) and "actual_plan" (the
one STATISTICS XML adds; "plan" when absent). With --silent the fake accepts
TCP and never answers.

Faults of a peer, also reply fields: "unasked" (a further reply, sent after
this one without a request: in the same write, or "unasked_delay" seconds
later), "final_after" (a closing DONE after that many rows, the rest of the
rows and the real DONE still following), "login_ack" (a LOGINACK before the
reply's tokens), "cut" ("open" or "closed": the reply's last packet lacks its
last 3 bytes, then the connection stays silent or is dropped) and "stall"
(nothing is sent for the statement, nor for any Attention after it). A stalled
connection reads and logs what comes until the client goes.

"SET SHOWPLAN_XML ON|OFF" and "SET STATISTICS XML ON|OFF" (unless scripted,
say with an error) switch the connection's plan options. Under SHOWPLAN_XML
a statement is not run: its answer is one result set holding its "plan", or
its error, or a small generated plan. Under STATISTICS XML it runs and one
more result set with its plan follows its results (one per batch, not one
per statement as a real server sends).

Every connection's events are appended as JSON lines to --log. It prints one
JSON line with its port on stdout once it listens, and stops when stdin
closes.
"""

import argparse
import datetime
import decimal
import json
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time
from xml.sax.saxutils import quoteattr

OPT = None
LOCK = threading.Lock()
COLLATION = bytes.fromhex("0904d00034")  # SQL_Latin1_General_CP1_CI_AS, code page 1252
SET_BATCH = ("SET TEXTSIZE 2147483647; SET ANSI_NULLS ON; SET QUOTED_IDENTIFIER ON; SET ANSI_PADDING ON; "
             "SET ANSI_WARNINGS ON; SET CONCAT_NULL_YIELDS_NULL ON; SET ARITHABORT ON")
PROBE = ("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), CAST(SERVERPROPERTY('Edition') AS "
         "nvarchar(128)), SUSER_SNAME(), DB_NAME(), @@SPID, CAST(DATABASEPROPERTYEX(DB_NAME(), 'Updateability') AS "
         "nvarchar(32)), (SELECT encrypt_option FROM sys.dm_exec_connections WHERE session_id = @@SPID)")


def log(entry):
    if OPT.log:
        with LOCK, open(OPT.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def wide(text):
    return text.encode("utf-16-le")


def b_varchar(text):
    return bytes([len(text)]) + wide(text)


def us_varchar(text):
    return struct.pack("<H", len(text)) + wide(text)


class Closed(Exception):
    pass


class Transport:
    """The socket, plain or TLS after the handshake."""

    def __init__(self, sock):
        self.sock = sock
        self.tls = None
        self.incoming = None
        self.outgoing = None
        self.buffer = b""

    def _raw_recv(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        return data

    def _fill(self, timeout):
        """Adds what arrives within timeout to the buffer; False when nothing came."""
        if self.tls is None:
            data = self._raw_recv(timeout)
            if data is None:
                return False
            self.buffer += data
            return True
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                data = self.tls.read(65536)
                if not data:
                    raise Closed()
                self.buffer += data
                return True
            except ssl.SSLWantReadError:
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                raw = self._raw_recv(left)
                if raw is None:
                    return False
                self.incoming.write(raw)

    def read_packet(self, timeout=None):
        """(type, status, body) of the next packet, None when none came in time."""
        while len(self.buffer) < 8:
            if not self._fill(timeout):
                return None
        length = struct.unpack(">H", self.buffer[2:4])[0]
        while len(self.buffer) < length:
            if not self._fill(timeout):
                return None
        packet, self.buffer = self.buffer[:length], self.buffer[length:]
        return packet[0], packet[1], packet[8:length]

    def read_message(self, timeout=None):
        packet = self.read_packet(timeout)
        if packet is None:
            return None
        kind, status, body = packet
        while not status & 1:
            _, status, more = self.read_packet()
            body += more
        return kind, body

    def send(self, data):
        if self.tls is None:
            self.sock.sendall(data)
            return
        self.tls.write(data)
        self.sock.sendall(self.outgoing.read())


def packets(kind, payload, size=4096):
    out = []
    room = size - 8
    at, number = 0, 1
    while True:
        chunk = payload[at:at + room]
        at += len(chunk)
        last = at >= len(payload)
        out.append(struct.pack(">BBHHBB", kind, 1 if last else 0, len(chunk) + 8, 0, number & 0xFF, 0) + chunk)
        number += 1
        if last:
            return b"".join(out)


def done(status=0, count=None, token=0xFD):
    if count is not None:
        status |= 0x10
    return struct.pack("<BHHQ", token, status, 0xC1, count or 0)


def login_ack():
    ack = bytes([1]) + bytes([0x74, 0, 0, 4]) + b_varchar("Microsoft SQL Server") + bytes([16, 0, 0x03, 0xE8])
    return bytes([0xAD]) + struct.pack("<H", len(ack)) + ack


def message_token(error, number, text, severity=16, state=1, procedure="", line=0):
    body = struct.pack("<iBB", number, state, severity) + us_varchar(text) + b_varchar("fake") + \
        b_varchar(procedure) + struct.pack("<I", line)
    return bytes([0xAA if error else 0xAB]) + struct.pack("<H", len(body)) + body


def envchange(kind, new, old):
    if kind in (8, 9, 10):
        body = bytes([kind, len(new)]) + new + bytes([len(old)]) + old
    else:
        body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return bytes([0xE3]) + struct.pack("<H", len(body)) + body


# ---- result sets ------------------------------------------------------------

# The collations a column may name, with their bytes (locale id, flags,
# version, SQL sort id) and the codec of their narrow text.
COLLATIONS = {
    "SQL_Latin1_General_CP1_CI_AS": (COLLATION, "cp1252"),
    "Latin1_General_CI_AS": (bytes.fromhex("0904d00000"), "cp1252"),
    "SQL_Latin1_General_CP437_CI_AS": (bytes.fromhex("0904d00020"), "cp437"),
    "SQL_Latin1_General_CP850_CI_AS": (bytes.fromhex("0904d0002a"), "cp850"),
    "Cyrillic_General_CI_AS": (bytes.fromhex("1904d00000"), "cp1251"),
    "Japanese_CI_AS": (bytes.fromhex("1104d00000"), "cp932"),
    "Chinese_PRC_CI_AS": (bytes.fromhex("0408d00000"), "gbk"),
    "Chinese_PRC_Stroke_CI_AS": (bytes.fromhex("0408d20000"), "gbk"),
    "Chinese_Taiwan_Stroke_CI_AS": (bytes.fromhex("0404d00000"), "cp950"),
    "Latin1_General_100_CI_AS_SC_UTF8": (bytes.fromhex("0904d01400"), "utf-8"),
}
DEFAULT_COLLATION = "SQL_Latin1_General_CP1_CI_AS"

# The fixed-length forms servers send for NOT NULL columns: their type byte,
# and the nullable form whose value bytes they carry without the length.
FIXED = {
    "tinyint": 0x30, "bit": 0x32, "smallint": 0x34, "int": 0x38, "smalldatetime": 0x3A, "real": 0x3B,
    "money": 0x3C, "datetime": 0x3D, "float": 0x3E, "smallmoney": 0x7A, "bigint": 0x7F,
}
NOT_NULL = " not null"


class Column:
    """A script column: [name, type] or [name, type, collation]; "int not null" is the fixed form."""

    def __init__(self, spec):
        self.name, kind = spec[0], spec[1]
        self.fixed = kind.endswith(NOT_NULL) and kind[:-len(NOT_NULL)] in FIXED
        self.kind = kind[:-len(NOT_NULL)] if self.fixed else kind
        self.collation, self.codec = COLLATIONS[spec[2] if len(spec) > 2 else DEFAULT_COLLATION]


def type_info(column):
    name = column.kind
    if column.fixed:
        return bytes([FIXED[name]])
    m = re.fullmatch(r"decimal\((\d+),(\d+)\)", name)
    if m:
        return bytes([0x6A, 17, int(m.group(1)), int(m.group(2))])
    m = re.fullmatch(r"(nvarchar|varchar|varbinary)\((\d+)\)", name)
    if m:
        size = int(m.group(2)) * (2 if m.group(1) == "nvarchar" else 1)
        return bytes([{"nvarchar": 0xE7, "varchar": 0xA7, "varbinary": 0xA5}[m.group(1)]]) + \
            struct.pack("<H", size) + (b"" if m.group(1) == "varbinary" else column.collation)
    if name == "datetimeoffset":
        return bytes([0x2B, 7])
    table = {
        "tinyint": bytes([0x26, 1]), "smallint": bytes([0x26, 2]), "int": bytes([0x26, 4]),
        "bigint": bytes([0x26, 8]), "bit": bytes([0x68, 1]), "real": bytes([0x6D, 4]), "float": bytes([0x6D, 8]),
        "money": bytes([0x6E, 8]), "smallmoney": bytes([0x6E, 4]), "datetime": bytes([0x6F, 8]),
        "smalldatetime": bytes([0x6F, 4]),
        "date": bytes([0x28]), "datetime2": bytes([0x2A, 7]), "time": bytes([0x29, 7]),
        "uniqueidentifier": bytes([0x24, 16]),
        "nvarchar": bytes([0xE7]) + struct.pack("<H", 8000) + column.collation,
        "nvarchar(max)": bytes([0xE7, 0xFF, 0xFF]) + column.collation,
        "varchar": bytes([0xA7]) + struct.pack("<H", 8000) + column.collation,
        "varchar(max)": bytes([0xA7, 0xFF, 0xFF]) + column.collation,
        "varbinary": bytes([0xA5]) + struct.pack("<H", 8000),
    }
    return table[name]


def colmetadata(columns):
    out = bytes([0x81]) + struct.pack("<H", len(columns))
    for column in columns:
        flags = 0x0000 if column.fixed else 0x0001
        out += struct.pack("<IH", 0, flags) + type_info(column) + b_varchar(column.name)
    return out


def scaled(text, scale):
    # A decimal(38) has more digits than the default context's 28.
    exact = decimal.Context(prec=80)
    return int(decimal.Decimal(str(text)).scaleb(scale, context=exact).to_integral_value(context=exact))


def plp(raw):
    out = [struct.pack("<Q", len(raw))]
    for at in range(0, len(raw), 8000):
        chunk = raw[at:at + 8000]
        out.append(struct.pack("<I", len(chunk)) + chunk)
    return b"".join(out) + b"\x00\x00\x00\x00"


def null_bytes(column):
    """A NULL in a plain row."""
    if column.kind in ("nvarchar(max)", "varchar(max)"):
        return b"\xff" * 8
    if re.sub(r"\(\d+\)$", "", column.kind) in ("nvarchar", "varchar", "varbinary"):
        return b"\xff\xff"
    return b"\x00"


def value_bytes(column, v):
    kind = re.sub(r"^(nvarchar|varchar|varbinary)\(\d+\)$", r"\1", column.kind)
    if v is None:
        if column.fixed:
            raise ValueError(f"column {column.name}: a NOT NULL form carries no NULL")
        return null_bytes(column)
    if column.fixed:
        # The nullable form's bytes without their length byte.
        return value_bytes(Column([column.name, column.kind]), v)[1:]
    if kind in ("tinyint", "smallint", "int", "bigint"):
        size = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8}[kind]
        return bytes([size]) + int(v).to_bytes(size, "little", signed=kind != "tinyint")
    if kind == "bit":
        return b"\x01" + bytes([1 if v else 0])
    if kind == "float":
        return b"\x08" + struct.pack("<d", float(v))
    if kind == "real":
        return b"\x04" + struct.pack("<f", float(v))
    if kind.startswith("decimal"):
        scale = int(re.fullmatch(r"decimal\((\d+),(\d+)\)", kind).group(2))
        n = scaled(v, scale)
        return bytes([17, 1 if n >= 0 else 0]) + abs(n).to_bytes(16, "little")
    if kind == "money":
        n = scaled(v, 4)
        return b"\x08" + struct.pack("<iI", n >> 32, n & 0xFFFFFFFF)
    if kind == "smallmoney":
        return b"\x04" + struct.pack("<i", scaled(v, 4))
    if kind in ("datetime2", "datetimeoffset", "time"):
        days, units, offset = moment_units(v, kind)
        if kind == "time":
            return b"\x05" + units.to_bytes(5, "little")
        # Held as UTC, with the offset the text gave.
        units -= offset * 60 * 10**7
        if units < 0:
            units, days = units + 86400 * 10**7, days - 1
        elif units >= 86400 * 10**7:
            units, days = units - 86400 * 10**7, days + 1
        body = units.to_bytes(5, "little") + days.to_bytes(3, "little")
        if kind == "datetime2":
            return b"\x08" + body
        return b"\x0a" + body + struct.pack("<h", offset)
    if kind == "datetimeoffset":
        moment = datetime.datetime.fromisoformat(v)
        offset = int(moment.utcoffset().total_seconds() // 60)
        utc = moment.replace(tzinfo=None) - datetime.timedelta(minutes=offset)
        days = (utc.date() - datetime.date(1, 1, 1)).days.to_bytes(3, "little")
        units = ((utc.hour * 3600 + utc.minute * 60 + utc.second) * 10**6 + utc.microsecond) * 10
        return b"\x0a" + units.to_bytes(5, "little") + days + struct.pack("<h", offset)
    if kind in ("date", "datetime2", "datetime", "smalldatetime"):
        moment = datetime.datetime.fromisoformat(v) if len(v) > 10 else datetime.datetime.fromisoformat(v + " 00:00")
        if kind == "smalldatetime":
            days = (moment.date() - datetime.date(1900, 1, 1)).days
            return b"\x04" + struct.pack("<HH", days, moment.hour * 60 + moment.minute)
        if kind == "datetime":
            days = (moment.date() - datetime.date(1900, 1, 1)).days
            secs = moment.hour * 3600 + moment.minute * 60 + moment.second + moment.microsecond / 1e6
            return b"\x08" + struct.pack("<iI", days, round(secs * 300))
        days = (moment.date() - datetime.date(1, 1, 1)).days.to_bytes(3, "little")
        if kind == "date":
            return b"\x03" + days
        units = ((moment.hour * 3600 + moment.minute * 60 + moment.second) * 10**6 + moment.microsecond) * 10
        return b"\x08" + units.to_bytes(5, "little") + days
    if kind == "uniqueidentifier":
        import uuid
        return b"\x10" + uuid.UUID(v).bytes_le
    if kind == "varbinary":
        raw = bytes.fromhex(v)
        return struct.pack("<H", len(raw)) + raw
    if kind in ("varchar", "varchar(max)"):
        raw = str(v).encode(column.codec)
        return plp(raw) if kind == "varchar(max)" else struct.pack("<H", len(raw)) + raw
    raw = wide(str(v))
    if kind == "nvarchar(max)":
        return plp(raw)
    return struct.pack("<H", len(raw)) + raw


MOMENT = re.compile(r"(?:(\d{4})-(\d{2})-(\d{2}))?[ T]?(?:(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d*))?)?)?"
                    r"(?: ?([+-])(\d{2}):(\d{2}))?")


def moment_units(text, kind, most_digits=7):
    """A date and time text as (days from 0001-01-01, 100 ns units of the
    day, offset minutes); ValueError where it does not read as `kind`."""
    m = MOMENT.fullmatch(text.strip())
    if not m or not text.strip():
        raise ValueError(text)
    y, mo, d, h, mi, sec, fraction, sign, oh, om = m.groups()
    if kind == "time" and y is not None or kind != "time" and y is None or kind == "date" and h is not None:
        raise ValueError(text)
    if sign is not None and kind != "datetimeoffset":
        raise ValueError(text)
    if fraction is not None and (len(fraction) > most_digits or fraction == ""):
        raise ValueError(text)
    days = (datetime.date(int(y), int(mo), int(d)) - datetime.date(1, 1, 1)).days if y else 0
    h, mi, sec = int(h or 0), int(mi or 0), int(sec or 0)
    if h > 23 or mi > 59 or sec > 59:
        raise ValueError(text)
    units = (h * 3600 + mi * 60 + sec) * 10**7 + int((fraction or "").ljust(7, "0")[:7] or 0)
    offset = 0
    if sign is not None:
        offset = (int(oh) * 60 + int(om)) * (-1 if sign == "-" else 1)
        if abs(offset) > 840:
            raise ValueError(text)
    return days, units, offset


def moment_text(days, units, offset=None):
    """The inverse of moment_units, with 7 fractional digits."""
    date = datetime.date(1, 1, 1) + datetime.timedelta(days=days)
    seconds, rest = divmod(units, 10**7)
    text = "%s %02d:%02d:%02d.%07d" % (date.isoformat(), seconds // 3600, seconds // 60 % 60, seconds % 60, rest)
    if offset is not None:
        text += " %s%02d:%02d" % ("-" if offset < 0 else "+", abs(offset) // 60, abs(offset) % 60)
    return text


class Refused(Exception):
    def __init__(self, number, message):
        super().__init__(message)
        self.number, self.message = number, message


def converted(text, kind):
    """An nvarchar value cast to a column's type as a server casts a string,
    in the script's form of a row value."""
    if text is None:
        return None
    base = re.sub(r"\(.*\)$", "", kind)
    shown = "nvarchar"

    def failed():
        if base in ("date", "time", "datetime", "datetime2", "datetimeoffset", "smalldatetime"):
            raise Refused(241, "Conversion failed when converting date and/or time from character string.")
        if base == "uniqueidentifier":
            raise Refused(8169, "Conversion failed when converting from a character string to uniqueidentifier.")
        if base in ("tinyint", "smallint", "int", "bigint", "bit"):
            raise Refused(245, f"Conversion failed when converting the {shown} value '{text}' to data type {base}.")
        raise Refused(8114, f"Error converting data type {shown} to {base}.")

    t = text.strip()
    try:
        if base in ("tinyint", "smallint", "int", "bigint"):
            if not re.fullmatch(r"[+-]?\d+", t):
                failed()
            n = int(t)
            low, high = {"tinyint": (0, 255), "smallint": (-2**15, 2**15 - 1), "int": (-2**31, 2**31 - 1),
                         "bigint": (-2**63, 2**63 - 1)}[base]
            if not low <= n <= high:
                raise Refused(8115, f"Arithmetic overflow error converting expression to data type {base}.")
            return n
        if base == "bit":
            if t.upper() in ("TRUE", "FALSE"):
                return t.upper() == "TRUE"
            if not re.fullmatch(r"[+-]?\d+", t):
                failed()
            return int(t) != 0
        if base in ("float", "real"):
            if not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", t):
                failed()
            v = float(t)
            if v in (float("inf"), float("-inf")):
                raise Refused(8115, f"Arithmetic overflow error converting expression to data type {base}.")
            return struct.unpack("<f", struct.pack("<f", v))[0] if base == "real" else v
        if base in ("decimal", "numeric", "money", "smallmoney"):
            if not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)", t):
                failed()
            m = re.fullmatch(r"\w+\((\d+),\s*(\d+)\)", kind)
            precision, scale = (int(m.group(1)), int(m.group(2))) if m else (19, 4) if base == "money" else (10, 4) \
                if base == "smallmoney" else (18, 0)
            d = decimal.Decimal(t).quantize(decimal.Decimal(1).scaleb(-scale), rounding=decimal.ROUND_HALF_UP,
                                            context=decimal.Context(prec=80))
            limit = {"money": 2**63, "smallmoney": 2**31}.get(base)
            if limit is not None and not -limit <= d.scaleb(4) < limit or \
                    limit is None and len(d.as_tuple().digits) - (-d.as_tuple().exponent) > precision - scale:
                raise Refused(8115, f"Arithmetic overflow error converting {shown} to data type {base}.")
            return format(d, "f")
        if base in ("date", "time", "datetime2", "datetimeoffset"):
            days, units, offset = moment_units(t, base)
            if base == "date":
                return (datetime.date(1, 1, 1) + datetime.timedelta(days=days)).isoformat()
            if base == "time":
                return moment_text(0, units)[11:]
            return moment_text(days, units, offset if base == "datetimeoffset" else None)
        if base in ("datetime", "smalldatetime"):
            days, units, _ = moment_units(t, "datetime2", 3)
            date = datetime.date(1, 1, 1) + datetime.timedelta(days=days)
            if base == "smalldatetime":
                minutes = (units + 30 * 10**7) // (60 * 10**7)
                if minutes == 1440:
                    date, minutes = date + datetime.timedelta(days=1), 0
                return "%s %02d:%02d" % (date.isoformat(), minutes // 60, minutes % 60)
            ticks = (units * 3 + 5 * 10**4) // 10**5  # 1/300 s, rounded
            if ticks == 300 * 86400:
                date, ticks = date + datetime.timedelta(days=1), 0
            if date < datetime.date(1753, 1, 1):
                raise Refused(242, "The conversion of a nvarchar data type to a datetime data type resulted in an "
                                   "out-of-range value.")
            # Microseconds that value_bytes rounds back to the same tick.
            micro = (ticks * 10**6 + 150) // 300
            return "%s %02d:%02d:%02d.%06d" % (date.isoformat(), micro // 3600000000, micro // 60000000 % 60,
                                               micro // 1000000 % 60, micro % 1000000)
        if base == "uniqueidentifier":
            if not re.fullmatch(r"\{?[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}\}?", t):
                failed()
            return t.strip("{}").upper()
    except ValueError:
        failed()
    return text


UPDATE = re.compile(r"UPDATE (?:\[dbo\]\.)?\[(\w+)\] SET (.*) WHERE \[(\w+)\] = (?:CAST\()?@P(\d+)(?: AS [^)]+\))?")
ASSIGNMENT = re.compile(r"\[(\w+)\] = (?:CAST\(@P(\d+) AS (.+?\)?)\)|@P(\d+)|NULL)(?:, |$)")


LITERAL_UPDATE = re.compile(r"UPDATE (?:\[dbo\]\.)?\[(\w+)\] SET (.*?) WHERE \[(\w+)\] = ([^;\s]+);?", re.S)
LITERAL = re.compile(r"\[(\w+)\] = (N'(?:[^']|'')*'|NULL|[+-]?[0-9.]+(?:[eE][+-]?\d+)?)(?:, |$)", re.S)


def update_rows(table, key_column, key, changes):
    """Sets the changed columns of the rows whose key is `key`; their count."""
    names = [c[0] for c in table["columns"]]
    kind = table["columns"][names.index(key_column)][1].replace(NOT_NULL, "")
    count = 0
    with LOCK:
        for row in table["rows"]:
            if converted(str(row[names.index(key_column)]), kind) == key:
                for c, v in changes.items():
                    row[names.index(c)] = v
                count += 1
    return count


def literal_value(literal, kind):
    """A constant of a batch assigned to a column of `kind`: a Unicode text
    converts as a string does, a number is first the constant T-SQL reads
    (int, bigint or numeric up to 38 digits; float with an exponent)."""
    if literal == "NULL":
        return None
    if literal.startswith("N'"):
        return converted(literal[2:-1].replace("''", "'"), kind)
    if not re.search(r"[eE]", literal):
        whole, _, fraction = literal.lstrip("+-").partition(".")
        if len(whole.lstrip("0")) + len(fraction) > 38:
            raise Refused(1007, f"The number '{literal.lstrip('+-')}' is out of the range for numeric representation "
                                "(maximum precision 38).")
    return converted(literal, kind)


def literal_batch(text):
    """A batch of the UPDATEs Preview SQL writes (constants, no parameters)
    run on the scripted tables, or None when it is no such batch."""
    statements = [t for t in re.split(r";\n", text.strip()) if t.strip()]
    parsed = [LITERAL_UPDATE.fullmatch(t.strip()) for t in statements]
    if not parsed or not all(m and "table:" + m.group(1) in OPT.replies for m in parsed):
        return None
    results = []
    for m in parsed:
        table = OPT.replies["table:" + m.group(1)]
        kinds = {c[0]: c[1].replace(NOT_NULL, "") for c in table["columns"]}
        sets, at, body = [], 0, m.group(2)
        while at < len(body):
            a = LITERAL.match(body, at)
            if not a:
                results.append({"error": {"number": 102, "class": 15,
                                          "message": f"Incorrect syntax near '{body[at:at + 20]}'."}})
                return {"results": results}
            sets.append((a.group(1), a.group(2)))
            at = a.end()
        try:
            key = literal_value(m.group(4), kinds[m.group(3)])
            changes = {c: literal_value(v, kinds[c]) for c, v in sets}
        except Refused as e:
            results.append({"error": {"number": e.number, "class": 16 if e.number != 1007 else 15,
                                      "message": e.message}})
            return {"results": results}
        results.append({"count": update_rows(table, m.group(3), key, changes)})
    return {"results": results}


def table_reply(text, params):
    """The answer of a scripted table to its read or to a grid edit, or None."""
    m = re.fullmatch(r"SELECT \* FROM (?:\[dbo\]\.)?\[(\w+)\]", text)
    if m and "table:" + m.group(1) in OPT.replies:
        table = OPT.replies["table:" + m.group(1)]
        return {"columns": table["columns"], "rows": table["rows"]}
    m = re.fullmatch(r"FAKE STORE (\w+)", text)
    if m and "table:" + m.group(1) in OPT.replies:
        table = OPT.replies["table:" + m.group(1)]
        columns = [Column(spec) for spec in table["columns"]]
        return {"columns": [[c.name, "nvarchar"] for c in columns],
                "rows": [[value_bytes(c, v).hex() for c, v in zip(columns, row)] for row in table["rows"]]}
    if not params:
        return literal_batch(text)
    m = UPDATE.fullmatch(text)
    if not m or "table:" + m.group(1) not in OPT.replies:
        return None
    table = OPT.replies["table:" + m.group(1)]
    kinds = {c[0]: c[1].replace(NOT_NULL, "") for c in table["columns"]}
    sets, at = [], 0
    body = m.group(2)
    while at < len(body):
        a = ASSIGNMENT.match(body, at)
        if not a:
            return {"error": {"number": 102, "class": 15, "message": f"Incorrect syntax near '{body[at:at + 20]}'."}}
        number = a.group(2) or a.group(4)
        sets.append((a.group(1), a.group(3), params[int(number) - 1] if number else None))
        at = a.end()
    try:
        key = converted(params[int(m.group(4)) - 1], kinds[m.group(3)])
        # Cast as the statement says, then assigned to the column.
        def assigned(c, cast, v):
            value = converted(v, cast or kinds[c])
            same = cast is None or re.sub(r"\(.*\)$", "", cast) == re.sub(r"\(.*\)$", "", kinds[c])
            return value if same or value is None else converted(str(value), kinds[c])
        changes = {c: assigned(c, cast, v) for c, cast, v in sets}
    except Refused as e:
        return {"error": {"number": e.number, "class": 16, "message": e.message}}
    return {"count": update_rows(table, m.group(3), key, changes)}


def row_token(columns, row, nbc=None):
    """A ROW, or an NBCROW (a bitmap of the NULLs, which then take no bytes).
    Unless `nbc` says which, the bitmap is sent when it is shorter than the
    NULLs it stands for."""
    nulls = [v is None for v in row]
    if nbc is None:
        saved = sum(len(null_bytes(c)) for c, null in zip(columns, nulls) if null)
        nbc = any(nulls) and (len(columns) + 7) // 8 < saved
    if not nbc:
        return b"\xd1" + b"".join(value_bytes(c, v) for c, v in zip(columns, row))
    bitmap = bytearray((len(columns) + 7) // 8)
    for i, null in enumerate(nulls):
        if null:
            bitmap[i // 8] |= 1 << (i % 8)
    return b"\xd2" + bytes(bitmap) + b"".join(value_bytes(c, v) for c, v in zip(columns, row) if v is not None)


# ---- a connection -----------------------------------------------------------

class Session:
    def __init__(self, sock, spid):
        self.t = Transport(sock)
        self.spid = spid
        self.database = OPT.database
        self.transaction = b""
        self.encrypted = False
        self.plans = {"showplan": False, "statistics": False}

    def reply(self, tokens):
        self.t.send(packets(0x04, tokens))

    def serve(self):
        kind, body = self.t.read_message()
        if kind != 0x12:
            return
        if OPT.silent:
            while self.t.read_message() is not None:
                pass
            return
        self.prelogin(body)
        kind, body = self.t.read_message()
        if kind != 0x10 or not self.login(body):
            return
        while True:
            message = self.t.read_message()
            if message is None:
                return
            kind, body = message
            if kind == 0x01:
                text = body[struct.unpack("<I", body[:4])[0]:].decode("utf-16-le")
                log({"event": "batch", "sql": text, "transaction": body[10:18].hex()})
                self.answer(text, [], rpc=False)
            elif kind == 0x03:
                text, params = self.parse_rpc(body)
                log({"event": "rpc", "sql": text, "params": params, "transaction": body[10:18].hex()})
                self.answer(text, params, rpc=True)
            elif kind == 0x06:
                log({"event": "attention"})
                self.acknowledge()

    def acknowledge(self):
        """The DONE with the attention bit, late by --attention-ack-delay, never with --no-attention-ack."""
        if OPT.no_attention_ack:
            return
        time.sleep(OPT.attention_ack_delay)
        log({"event": "attention_ack"})
        self.reply(done(0x0020))

    def prelogin(self, body):
        asked = None
        at = 0
        while body[at] != 0xFF:
            token, off, length = struct.unpack(">BHH", body[at:at + 5])
            if token == 1:
                asked = body[off]
            at += 5
        tls = OPT.tls_cert and asked in (1, 3)
        answer = 1 if tls else 2
        log({"event": "prelogin", "encryption": asked, "answer": answer})
        options = [(0, bytes([16, 0, 0x03, 0xE8, 0, 0])), (1, bytes([answer])), (2, b"\x00"), (4, b"\x00")]
        table, data = b"", b""
        offset = len(options) * 5 + 1
        for token, value in options:
            table += struct.pack(">BHH", token, offset + len(data), len(value))
            data += value
        self.t.send(packets(0x04, table + b"\xff" + data))
        if tls:
            self.handshake()

    def handshake(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(OPT.tls_cert, OPT.tls_key)
        if OPT.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(OPT.client_ca)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            kind, body = self.t.read_message()
            incoming.write(body)
            try:
                tls.do_handshake()
                self.t.send(packets(0x12, outgoing.read()))
                break
            except ssl.SSLWantReadError:
                self.t.send(packets(0x12, outgoing.read()))
            except ssl.SSLError as e:
                log({"event": "tls_failed", "reason": str(e)})
                pending = outgoing.read()
                if pending:
                    self.t.send(packets(0x12, pending))
                raise Closed()
        self.t.tls, self.t.incoming, self.t.outgoing = tls, incoming, outgoing
        self.encrypted = True
        log({"event": "tls", "version": tls.version()})

    def login(self, body):
        def field(index):
            off, length = struct.unpack("<HH", body[36 + 4 * index:40 + 4 * index])
            return body[off:off + 2 * length]
        user = field(1).decode("utf-16-le")
        raw = bytes((((b ^ 0xA5) << 4) | ((b ^ 0xA5) >> 4)) & 0xFF for b in field(2))
        password = raw.decode("utf-16-le")
        database = field(8).decode("utf-16-le")
        log({"event": "login", "user": user, "app": field(3).decode("utf-16-le"),
             "server": field(4).decode("utf-16-le"), "database": database,
             "packet_size": struct.unpack("<I", body[8:12])[0]})
        if user != OPT.user or password != OPT.password:
            self.reply(message_token(True, 18456, f"Login failed for user '{user}'.", 14, 1) + done(0x0002))
            return False
        if database:
            if database not in OPT.databases:
                self.reply(message_token(True, 4060, f'Cannot open database "{database}" requested by the login. '
                                         "The login failed.", 11, 1) + done(0x0002))
                return False
            self.database = database
        tokens = envchange(1, self.database, "master")
        tokens += message_token(False, 5701, f"Changed database context to '{self.database}'.", 0, 2)
        tokens += login_ack()
        tokens += envchange(4, "4096", "4096")
        self.reply(tokens + done())
        return True

    def parse_rpc(self, body):
        at = struct.unpack("<I", body[:4])[0]
        proc = struct.unpack("<HH", body[at:at + 4])
        at += 6
        values = []
        while at < len(body):
            name_len = body[at]
            at += 1 + 2 * name_len + 1
            kind = body[at]
            maxlen = struct.unpack("<H", body[at + 1:at + 3])[0]
            at += 3 + 5
            if kind != 0xE7:
                raise Closed()
            if maxlen == 0xFFFF:
                total = struct.unpack("<Q", body[at:at + 8])[0]
                at += 8
                if total == 0xFFFFFFFFFFFFFFFF:
                    values.append(None)
                    continue
                data = b""
                while True:
                    n = struct.unpack("<I", body[at:at + 4])[0]
                    at += 4
                    if n == 0:
                        break
                    data += body[at:at + n]
                    at += n
                values.append(data.decode("utf-16-le"))
            else:
                n = struct.unpack("<H", body[at:at + 2])[0]
                at += 2
                if n == 0xFFFF:
                    values.append(None)
                else:
                    values.append(body[at:at + n].decode("utf-16-le"))
                    at += n
        if proc != (0xFFFF, 10):
            raise Closed()
        text = values[0]
        return text, values[2:]

    def scripted(self, text, params):
        text = text if text in OPT.replies else text.strip()
        if text in OPT.replies:
            return OPT.replies[text]
        for key, reply in OPT.replies.items():
            if key.startswith("re:") and re.search(key[3:], text):
                return reply
        if text == SET_BATCH:
            return {}
        if text == PROBE:
            return {"columns": [["v", "nvarchar"], ["e", "nvarchar"], ["u", "nvarchar"], ["d", "nvarchar"],
                                ["s", "int"], ["up", "nvarchar"], ["enc", "nvarchar"]],
                    "rows": [[OPT.version, OPT.edition, OPT.user, self.database, self.spid, "READ_WRITE",
                              "TRUE" if self.encrypted else "FALSE"]]}
        m = re.fullmatch(r"USE \[((?:[^\]]|\]\])*)\]", text)
        if m:
            name = m.group(1).replace("]]", "]")
            if name not in OPT.databases:
                return {"error": {"number": 911, "class": 16, "state": 1,
                                  "message": f"Database '{name}' does not exist. Make sure that the name is "
                                             "entered correctly."}}
            return {"database": name}
        m = re.fullmatch(r"SELECT big FROM text\((\d+)\)", text)
        if m:
            return {"columns": [["big", "nvarchar(max)"]], "rows": [["x" * int(m.group(1))]]}
        m = re.fullmatch(r"SELECT n FROM numbers\((\d+)\)", text)
        if m:
            return {"columns": [["n", "int"]], "rows": [[i] for i in range(1, int(m.group(1)) + 1)]}
        if text in ("BEGIN TRANSACTION", "SET XACT_ABORT ON; BEGIN TRANSACTION"):
            return {"begin": True}
        if text in ("COMMIT", "COMMIT TRANSACTION"):
            return {"end": "COMMIT"}
        if text in ("ROLLBACK", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"):
            return {"end": "ROLLBACK"}
        tabled = table_reply(text, params)
        if tabled is not None:
            return tabled
        if params and text.startswith("SELECT @P1"):
            return {"columns": [[f"p{i + 1}", "nvarchar"] for i in range(len(params))], "rows": [params]}
        return {"error": {"number": 2812, "class": 16, "state": 62,
                          "message": f"Could not find stored procedure '{text[:40]}'."}}

    def wait_or_attention(self, seconds):
        """True when an Attention came within seconds."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            message = self.t.read_message(left)
            if message is not None and message[0] == 0x06:
                log({"event": "attention"})
                return True

    def answer(self, text, params, rpc):
        switched = self.plan_switch(text)
        reply = switched if switched is not None else self.with_plan(text, self.scripted(text, params))
        if reply.get("replay"):
            self.t.send(replayed(reply["replay"]))
            return
        if reply.get("stall"):
            self.stall()
        if reply.get("hold") and self.wait_or_attention(reply["hold"]):
            self.acknowledge()
            return
        tokens = self.tokens(reply, rpc)
        if reply.get("login_ack"):
            tokens = login_ack() + tokens
        data = packets(0x04, tokens)
        if reply.get("cut"):
            # The length in the header promises more than comes.
            self.t.send(data[:-3])
            if reply["cut"] == "closed":
                raise Closed()
            self.stall()
        if "unasked" in reply:
            extra = packets(0x04, self.tokens(reply["unasked"], False))
            if reply.get("unasked_delay"):
                self.t.send(data)
                time.sleep(reply["unasked_delay"])
                data = extra
            else:
                data += extra
        self.t.send(data)

    def stall(self):
        """Never answers again, Attentions included, until the client goes."""
        log({"event": "stall"})
        while True:
            message = self.t.read_message()
            if message is None:
                raise Closed()
            if message[0] == 0x06:
                log({"event": "attention"})

    def tokens(self, reply, rpc):
        inner = 0xFF if rpc else 0xFD
        parts = reply.get("results") or [reply]
        tokens = b""
        for info in reply.get("info", []):
            tokens += message_token(False, 0, info, 0, 1)
        if reply.get("database"):
            tokens += envchange(1, reply["database"], self.database)
            self.database = reply["database"]
        if reply.get("begin"):
            self.transaction = struct.pack("<Q", 0x1234 + self.spid)
            tokens += envchange(8, self.transaction, b"")
        if reply.get("end"):
            tokens += envchange(9 if reply["end"] == "COMMIT" else 10, b"", self.transaction)
            self.transaction = b""
        for index, part in enumerate(parts):
            more = 0x01 if index + 1 < len(parts) or rpc else 0
            if "error" in part:
                e = part["error"]
                tokens += message_token(True, e["number"], e["message"], e.get("class", 16), e.get("state", 1),
                                        e.get("procedure", ""), e.get("line", 1))
                tokens += done(0x0002 | more, token=inner)
                continue
            if "columns" in part:
                columns = [Column(spec) for spec in part["columns"]]
                tokens += colmetadata(columns)
                rows = part.get("rows", [])
                nbc = part.get("nbc")
                if part.get("repeat"):
                    made = [row_token(columns, row, nbc) for row in rows]
                    tokens += b"".join(made[i % len(made)] for i in range(part["repeat"]))
                    tokens += done(more, part["repeat"], token=inner)
                    continue
                cut = part.get("close_after")
                made = [tokens]  # joined once: adding to bytes row by row is quadratic
                for number, row in enumerate(rows):
                    if cut is not None and number == cut:
                        self.t.send(packets(0x04, b"".join(made) + b"\xd1\x04")[:-1])
                        raise Closed()
                    if number == part.get("final_after"):
                        made.append(done(0, number, token=inner))
                    made.append(row_token(columns, row, nbc))
                tokens = b"".join(made) + done(more, len(rows), token=inner)
            else:
                tokens += done(more, part.get("count"), token=inner)
        if rpc:
            tokens += b"\x79" + struct.pack("<i", 0) + done(0, token=0xFE)
        if reply.get("record"):
            with open(reply["record"], "wb") as f:
                f.write(tokens)
        return tokens

    # ---- plan options ---------------------------------------------------------

    def plan_switch(self, text):
        """The reply to a SET of a plan option, None for other statements."""
        m = PLAN_SWITCH.fullmatch(text.strip())
        if not m:
            return None
        if text in OPT.replies or text.strip() in OPT.replies:
            return self.scripted(text, [])
        self.plans["showplan" if m.group(1).upper() == "SHOWPLAN_XML" else "statistics"] = m.group(2).upper() == "ON"
        return {}

    def with_plan(self, text, reply):
        if self.plans["showplan"]:
            if "error" in reply and "plan" not in reply:
                return {"error": reply["error"]}
            return {"columns": [[SHOWPLAN_COLUMN, "nvarchar(max)"]],
                    "rows": [[reply.get("plan") or generated_plan(text, False)]]}
        if self.plans["statistics"] and "error" not in reply:
            plan = reply.get("actual_plan") or reply.get("plan") or generated_plan(text, True)
            reply = dict(reply)
            reply["results"] = (reply.get("results") or [reply]) + [
                {"columns": [[SHOWPLAN_COLUMN, "nvarchar(max)"]], "rows": [[plan]]}]
        return reply


SHOWPLAN_COLUMN = "Microsoft SQL Server 2005 XML Showplan"
PLAN_SWITCH = re.compile(r"SET (SHOWPLAN_XML|STATISTICS XML) (ON|OFF)", re.IGNORECASE)


def generated_plan(text, measured):
    """A one-operator showplan document for a statement that has none scripted."""
    kind = (text.split() or ["SELECT"])[0].upper()
    counters = ('<RunTimeInformation><RunTimeCountersPerThread Thread="0" ActualRows="1" ActualExecutions="1" '
                'ActualElapsedms="0"/></RunTimeInformation>' if measured else "")
    stats = '<QueryTimeStats CpuTime="0" ElapsedTime="0"/>' if measured else ""
    return ('<ShowPlanXML xmlns="http://schemas.microsoft.com/sqlserver/2004/07/showplan" Version="1.564" '
            'Build="16.0.1000.6"><BatchSequence><Batch><Statements>'
            f'<StmtSimple StatementText={quoteattr(text)} StatementId="1" StatementCompId="1" '
            f'StatementType={quoteattr(kind)} StatementSubTreeCost="1.157E-06" StatementEstRows="1">'
            f'<QueryPlan CachedPlanSize="8" CompileTime="0" CompileCPU="0" CompileMemory="64">{stats}'
            '<RelOp NodeId="0" PhysicalOp="Constant Scan" LogicalOp="Constant Scan" EstimateRows="1" '
            'EstimateIO="0" EstimateCPU="1.157E-06" AvgRowSize="11" EstimatedTotalSubtreeCost="1.157E-06" '
            f'Parallel="0" EstimateRebinds="0" EstimateRewinds="0" EstimatedExecutionMode="Row">{counters}'
            '<OutputList/><ConstantScan/></RelOp></QueryPlan></StmtSimple></Statements></Batch></BatchSequence>'
            '</ShowPlanXML>')


REPLAYS = {}


def replayed(path):
    """The packets of a recorded reply, made once per file."""
    with LOCK:
        if path not in REPLAYS:
            with open(path, "rb") as f:
                REPLAYS[path] = packets(0x04, f.read())
        return REPLAYS[path]


def serve(sock, spid):
    try:
        Session(sock, spid).serve()
    except (Closed, OSError, ssl.SSLError, IndexError, struct.error):
        pass
    finally:
        sock.close()


def main():
    global OPT
    p = argparse.ArgumentParser()
    p.add_argument("--user", default="sa")
    p.add_argument("--password", default="pw")
    p.add_argument("--database", default="master")
    p.add_argument("--databases", default="master,shop,tempdb")
    p.add_argument("--version", default="16.0.1000.6")
    p.add_argument("--edition", default="Developer Edition (64-bit)")
    p.add_argument("--script")
    p.add_argument("--log")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--client-ca")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--no-attention-ack", action="store_true")
    p.add_argument("--attention-ack-delay", type=float, default=0.0)
    OPT = p.parse_args()
    OPT.databases = OPT.databases.split(",")
    OPT.replies = {}
    if OPT.script:
        with open(OPT.script) as f:
            OPT.replies = json.load(f)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), listener.close(), __import__("os")._exit(0)),
                     daemon=True).start()
    spid = 51
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            # Only the listener's own close ends the fake: a client that gave up before its
            # connection was taken, or a moment short of descriptors, must not stop it serving.
            if listener.fileno() == -1:
                return
            time.sleep(0.05)
            continue
        threading.Thread(target=serve, args=(sock, spid), daemon=True).start()
        spid += 1


if __name__ == "__main__":
    main()
