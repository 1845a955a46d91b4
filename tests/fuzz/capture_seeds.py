#!/usr/bin/env python3
"""Writes the seeds of the wire-reply fuzz targets from what a server sends.

  capture_seeds.py cql OUT_DIR              replies of tests/fakes/cql_fake.py
  capture_seeds.py vertica OUT_DIR          replies of tests/fakes/vertica_fake.py
  capture_seeds.py resp OUT_DIR HOST PORT   replies of a running redis-server

Each seed is the bytes the server wrote back for one exchange, as received,
after one first byte that the harness reads as its choice (the size of the
pieces, what a reader keeps, a layout). Seeds whose names start
with 9 were written by hand: counts that reach past their bytes.
"""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes")


def start_fake(name, args):
    proc = subprocess.Popen([sys.executable, os.path.join(FAKES, name)] + args,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = json.loads(proc.stdout.readline())["port"]
    return proc, port


def read_for(sock, seconds=0.4):
    """Everything the server sends until it has been quiet for a moment."""
    sock.settimeout(seconds)
    out = b""
    while True:
        try:
            got = sock.recv(65536)
        except socket.timeout:
            return out
        if not got:
            return out
        out += got


def write(out_dir, name, data):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(data)


def write_exchanges(sock, exchanges, out_dir):
    """Each reply as a seed, after a first byte that varies the piece size."""
    for i, (name, request) in enumerate(exchanges):
        sock.sendall(request)
        write(out_dir, "%02d_%s" % (i, name), bytes([i * 7 % 64]) + read_for(sock))


# ---- CQL ----------------------------------------------------------------------

CQL_MODEL = {"keyspaces": {"shop": {"tables": {
    "everything": {"columns": [
        ["id", "int"], ["a", "ascii"], ["b", "bigint"], ["bl", "blob"], ["bo", "boolean"], ["de", "decimal"],
        ["do", "double"], ["f", "float"], ["ts", "timestamp"], ["u", "uuid"], ["t", "text"], ["vi", "varint"],
        ["tu", "timeuuid"], ["ip", "inet"], ["d", "date"], ["ti", "time"], ["si", "smallint"], ["tin", "tinyint"],
        ["du", "duration"], ["l", "list<text>"], ["s", "set<int>"], ["m", "map<text, int>"],
        ["tp", "tuple<int, text>"], ["nest", "map<text, frozen<list<int>>>"]],
        "partition_key": ["id"],
        "rows": [{"id": 1, "a": "x", "b": -5, "bl": "0x00ff", "bo": True, "de": "12.50", "do": 1.5, "f": 2.25,
                  "ts": "2026-12-19T10:00:00Z", "u": "5b6962dd-3f90-4c93-8f61-eabfa4a803e2", "t": "h\u00e9llo",
                  "vi": 123456789012345678901234567890, "tu": "d2177dd0-eaa2-11de-a572-001b779c76e3",
                  "ip": "::1", "d": "2026-12-19", "ti": "10:00:00.5", "si": 7, "tin": -1,
                  "l": ["a", "b"], "s": [1, 2], "m": {"k": 1}, "nest": {"k": [1, 2]}},
                 {"id": 2}]},
    "orders": {"columns": [["id", "int"], ["item", "text"]], "partition_key": ["id"], "generate": 5}},
    "types": {"address": [["street", "text"], ["city", "text"]]}}}}


def cql_frame(stream, opcode, body, flags=0):
    return struct.pack("!BBhBi", 0x04, flags, stream, opcode, len(body)) + body


def cql_long_string(text):
    b = text.encode()
    return struct.pack("!i", len(b)) + b


def cql_query(stream, cql, page_size=None, flags=0):
    params = struct.pack("!HB", 0x0001, 0x04 if page_size else 0)
    if page_size:
        params += struct.pack("!i", page_size)
    return cql_frame(stream, 0x07, cql_long_string(cql) + params, flags)


def capture_cql(out_dir):
    tmp = tempfile.mkdtemp()
    with open(os.path.join(tmp, "model.json"), "w") as f:
        json.dump(CQL_MODEL, f)
    with open(os.path.join(tmp, "script.json"), "w") as f:
        json.dump({"SELECT id FROM shop.orders WHERE id = 1": {"warnings": ["Aggregation query used", "w2"]}}, f)
    proc, port = start_fake("cql_fake.py", ["--model", os.path.join(tmp, "model.json"),
                                            "--script", os.path.join(tmp, "script.json")])
    try:
        sock = socket.create_connection(("127.0.0.1", port))
        startup = struct.pack("!H", 1) + struct.pack("!H", 11) + b"CQL_VERSION" + struct.pack("!H", 5) + b"3.0.0"
        exchanges = [
            ("ready", cql_frame(1, 0x01, startup)),
            ("options", cql_frame(2, 0x05, b"")),
            ("all_types", cql_query(3, "SELECT * FROM shop.everything")),
            ("paged", cql_query(4, "SELECT * FROM shop.orders", page_size=2)),
            ("warnings", cql_query(5, "SELECT id FROM shop.orders WHERE id = 1")),
            ("traced", cql_query(6, "SELECT item FROM shop.orders", flags=0x02)),
            ("use", cql_query(7, "USE shop")),
            ("schema_change", cql_query(8, "CREATE TABLE shop.made (id int PRIMARY KEY, v text)")),
            ("void", cql_query(9, "INSERT INTO shop.made (id, v) VALUES (1, 'a')")),
            ("error", cql_query(10, "SELEC nothing")),
            ("prepared", cql_frame(11, 0x09, cql_long_string("SELECT * FROM shop.everything WHERE id = ?"))),
            ("system_local", cql_query(12, "SELECT * FROM system.local")),
            ("schema_columns", cql_query(13, "SELECT * FROM system_schema.columns WHERE keyspace_name = 'shop'")),
            ("schema_types", cql_query(14, "SELECT * FROM system_schema.types")),
        ]
        write_exchanges(sock, exchanges, out_dir)
    finally:
        proc.stdin.close()
        proc.wait()


# ---- Vertica ------------------------------------------------------------------

VERTICA_SCRIPT = {
    "SELECT 1 AS one, NULL AS nothing, 'x' AS t": {
        "columns": [["one", 6], ["nothing", 9], ["t", 9]], "rows": [["1", None, "x"]], "tag": "SELECT 1"},
    "SELECT a FROM t": {"columns": [["a", 9]], "rows": [["r%d" % i] for i in range(5)], "tag": "SELECT 5",
                        "notice": "a notice"},
    "SELECT broken": {"error": {"S": "ERROR", "C": "42601", "M": "Syntax error at or near \"broken\""}},
    "SELECT later": {"columns": [["n", 6]], "rows": [["1"], ["2"]], "error_after": 1},
}


def pg_message(type_byte, body):
    return type_byte + struct.pack("!i", len(body) + 4) + body


def capture_vertica(out_dir):
    tmp = tempfile.mkdtemp()
    with open(os.path.join(tmp, "script.json"), "w") as f:
        json.dump(VERTICA_SCRIPT, f)
    proc, port = start_fake("vertica_fake.py", ["--auth", "trust", "--script", os.path.join(tmp, "script.json")])
    try:
        sock = socket.create_connection(("127.0.0.1", port))
        pairs = b"user\0dbadmin\0database\0db\0protocol_version\0" + str(0x00030010).encode() + b"\0\0"
        startup = struct.pack("!ii", len(pairs) + 8, 0x00030005) + pairs
        parse = pg_message(b"P", b"\0SELECT 1 AS one, NULL AS nothing, 'x' AS t\0\0\0")
        describe = pg_message(b"D", b"S\0")
        bind = pg_message(b"B", b"\0\0" + struct.pack("!hh", 0, 0) + struct.pack("!h", 0))
        execute = pg_message(b"E", b"\0" + struct.pack("!i", 0))
        exchanges = [("startup", startup)]
        for text in VERTICA_SCRIPT:
            exchanges.append((text.split()[-1], pg_message(b"Q", text.encode() + b"\0")))
        exchanges.append(("numbers", pg_message(b"Q", b"SELECT n FROM numbers(20)\0")))
        exchanges.append(("extended", parse + describe + pg_message(b"H", b"") + bind + execute +
                          pg_message(b"S", b"")))
        write_exchanges(sock, exchanges, out_dir)
    finally:
        proc.stdin.close()
        proc.wait()


# ---- RESP ---------------------------------------------------------------------

def resp_command(*words):
    out = b"*%d\r\n" % len(words)
    for w in words:
        w = w.encode() if isinstance(w, str) else w
        out += b"$%d\r\n%s\r\n" % (len(w), w)
    return out


def capture_resp(out_dir, host, port):
    sock = socket.create_connection((host, int(port)))
    setup = [("SELECT", "9"), ("FLUSHDB",), ("SET", "s", "h\xe9llo"), ("SET", "bin", b"\xff\x00\xfe"),
             ("HSET", "h", "f1", "v1", "f2", "v2"), ("RPUSH", "l", "a", "b", "c"), ("SADD", "set", "x", "y"),
             ("ZADD", "z", "1.5", "m1", "2", "m2"), ("XADD", "st", "1-1", "k", "v"), ("XADD", "st", "2-1", "k", "w")]
    for words in setup:
        sock.sendall(resp_command(*words))
        read_for(sock, 0.2)
    exchanges = [
        ("get", ("GET", "s")), ("get_binary", ("GET", "bin")), ("nil", ("GET", "missing")),
        ("hgetall", ("HGETALL", "h")), ("lrange", ("LRANGE", "l", "0", "-1")), ("smembers", ("SMEMBERS", "set")),
        ("zrange_scores", ("ZRANGE", "z", "0", "-1", "WITHSCORES")), ("xrange", ("XRANGE", "st", "-", "+")),
        ("scan", ("SCAN", "0")), ("type", ("TYPE", "h")), ("ttl", ("PTTL", "s")), ("error", ("NOSUCH",)),
        ("info", ("INFO", "server")), ("slowlog", ("SLOWLOG", "GET", "2")), ("config", ("CONFIG", "GET", "maxmemory*")),
        ("hello3", ("HELLO", "3")),
        ("resp3_hgetall", ("HGETALL", "h")), ("resp3_smembers", ("SMEMBERS", "set")),
        ("resp3_zscore", ("ZSCORE", "z", "m1")), ("resp3_nil", ("GET", "missing")),
        ("resp3_exists", ("SISMEMBER", "set", "x")), ("resp3_info", ("CLIENT", "INFO")),
        ("resp3_xinfo", ("XINFO", "STREAM", "st")), ("resp3_memory", ("MEMORY", "STATS")),
        ("resp3_pipelined", None),
    ]
    # Reply kinds a data command seldom sends (the server must allow DEBUG).
    for kind in ("attrib", "bignum", "verbatim", "true", "null", "double", "push", "map", "set"):
        exchanges.append(("resp3_debug_" + kind, ("DEBUG", "PROTOCOL", kind)))
    for i, (name, words) in enumerate(exchanges):
        if words is None:
            sock.sendall(resp_command("PING") + resp_command("LRANGE", "l", "0", "1") + resp_command("ECHO", "e"))
        else:
            sock.sendall(resp_command(*words))
        write(out_dir, "%02d_%s" % (i, name), bytes([i * 37 % 256]) + read_for(sock, 0.3))
    sock.sendall(resp_command("FLUSHDB"))
    read_for(sock, 0.2)


def main():
    kind, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    if kind == "cql":
        capture_cql(out_dir)
    elif kind == "vertica":
        capture_vertica(out_dir)
    elif kind == "resp":
        capture_resp(out_dir, sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown kind %s" % kind)


if __name__ == "__main__":
    main()
