#!/usr/bin/env python3
"""A small server speaking the PostgreSQL frontend/backend protocol (v3) on
loopback, for tests of servers we cannot run here (CockroachDB, Redshift,
old PostgreSQL versions, a hot standby).

It answers statements from a script of canned answers, matched by their
exact text (surrounding white space and one trailing semicolon ignored);
every column is of type text, so its binary and text forms are the same
bytes. Statements it has no answer for fail with SQLSTATE 42601.

An answer may carry a "fault", for tests of a server that breaks the
protocol:
  silent               the statement (simple or parsed) gets no answer, nor
                       does anything after it on that connection;
  ready_mid_rows       (extended protocol) a ReadyForQuery after the first row;
  complete_mid_rows    (extended protocol) a CommandComplete after the first row;
  reply_twice          (extended protocol) after the Sync's ReadyForQuery, a
                       second CommandComplete and ReadyForQuery nobody asked for;
  reply_twice_late     the same, sent only when the client's next message comes,
                       ahead of the answer to it;
  row_cut_short        (extended protocol) a DataRow whose length says more than
                       is sent, then silence with the socket open;
  row_cut_short_close  the same, then the socket is closed;
  trickle              (extended protocol) the rows and their end, one byte
                       every 0.25 s: never silent for long, never done soon.
It does not do TLS, authentication, COPY, notices, types other than text or
several statements in one simple query.

Usage: pg_fake.py SCRIPT.json LOG.jsonl
  SCRIPT: {"answers": [{"sql": ..., "columns": [...], "rows": [[text or null]],
           "tag": "SELECT 1", "fault": ...} or {"sql": ..., "error": {"code": ..., "message": ...}}],
           "silent_startup": false}
  LOG:    one JSON object per line: {"event": "startup", "params": {...}},
          {"event": "query", "sql": ...}, {"event": "parse", "sql": ...},
          {"event": "cancel"}, {"event": "ssl_request"}
Prints the port it listens on, then serves until killed.
"""
import json
import socket
import struct
import sys
import threading
import time

TEXT_OID = 25


def normalise(sql):
    sql = sql.strip()
    if sql.endswith(";"):
        sql = sql[:-1].rstrip()
    return sql


class Fake:
    def __init__(self, script, log_path):
        self.answers = {normalise(a["sql"]): a for a in script.get("answers", [])}
        self.silent_startup = script.get("silent_startup", False)
        self.log_lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8")

    def log(self, **event):
        with self.log_lock:
            self.log_file.write(json.dumps(event) + "\n")
            self.log_file.flush()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def message(kind, body=b""):
    return kind + struct.pack("!i", len(body) + 4) + body


def cstring(text):
    return text.encode("utf-8") + b"\0"


def error_response(code, text):
    body = b"S" + cstring("ERROR") + b"V" + cstring("ERROR") + b"C" + cstring(code) + b"M" + cstring(text) + b"\0"
    return message(b"E", body)


def row_description(columns):
    body = struct.pack("!h", len(columns))
    for name in columns:
        body += cstring(name) + struct.pack("!ihihih", 0, 0, TEXT_OID, -1, -1, 0)
    return message(b"T", body)


def data_row(row):
    body = struct.pack("!h", len(row))
    for value in row:
        if value is None:
            body += struct.pack("!i", -1)
        else:
            raw = value.encode("utf-8")
            body += struct.pack("!i", len(raw)) + raw
    return message(b"D", body)


def split_cstrings(data, count):
    out = []
    for _ in range(count):
        end = data.index(b"\0")
        out.append(data[:end].decode("utf-8"))
        data = data[end + 1:]
    return out, data


def placeholder_count(sql):
    count = 0
    i = 0
    while i < len(sql):
        if sql[i] == "$":
            j = i + 1
            while j < len(sql) and sql[j].isdigit():
                j += 1
            if j > i + 1:
                count = max(count, int(sql[i + 1:j]))
            i = j
        else:
            i += 1
    return count


def serve(fake, conn):
    try:
        # Start-up: SSL and GSS requests are refused, a cancel request ends it.
        while True:
            length = struct.unpack("!i", read_exact(conn, 4))[0]
            body = read_exact(conn, length - 4)
            code = struct.unpack("!i", body[:4])[0]
            if code == 80877103:
                fake.log(event="ssl_request")
                conn.sendall(b"N")
                continue
            if code == 80877104:
                conn.sendall(b"N")
                continue
            if code == 80877102:
                fake.log(event="cancel")
                return
            break
        fields = body[4:].split(b"\0")
        params = {}
        for i in range(0, len(fields) - 1, 2):
            if fields[i]:
                params[fields[i].decode()] = fields[i + 1].decode()
        fake.log(event="startup", params=params)
        if fake.silent_startup:
            threading.Event().wait()
        out = message(b"R", struct.pack("!i", 0))
        for key, value in (("server_version", "15.0"), ("client_encoding", "UTF8"), ("DateStyle", "ISO, MDY"),
                           ("integer_datetimes", "on"), ("standard_conforming_strings", "on")):
            out += message(b"S", cstring(key) + cstring(value))
        out += message(b"K", struct.pack("!ii", 4242, 777))
        out += message(b"Z", b"I")
        conn.sendall(out)

        statements = {}
        portals = {}
        failed = False
        silenced = False
        reply_again = False
        while True:
            kind = read_exact(conn, 1)
            length = struct.unpack("!i", read_exact(conn, 4))[0]
            body = read_exact(conn, length - 4)
            if kind == b"X":
                return
            if silenced:
                continue
            if reply_again == "late_sent":
                reply_again = False
                conn.sendall(message(b"C", cstring("SELECT 1")) + message(b"Z", b"I"))
            if kind == b"S":
                failed = False
                out = message(b"Z", b"I")
                if reply_again == "reply_twice":
                    reply_again = False
                    out += message(b"C", cstring("SELECT 1")) + message(b"Z", b"I")
                elif reply_again == "reply_twice_late":
                    reply_again = "late_sent"
                conn.sendall(out)
                continue
            if kind == b"H":
                continue
            if kind == b"Q":
                sql = body[:-1].decode("utf-8")
                fake.log(event="query", sql=sql)
                answer = fake.answers.get(normalise(sql))
                if answer is not None and answer.get("fault") == "silent":
                    silenced = True
                    continue
                if answer is None or "error" in answer:
                    err = (answer or {}).get("error", {"code": "42601", "message": "the fake has no answer"})
                    out = error_response(err["code"], err["message"])
                else:
                    out = b""
                    if answer.get("columns"):
                        out += row_description(answer["columns"])
                        for row in answer.get("rows", []):
                            out += data_row(row)
                    out += message(b"C", cstring(answer.get("tag", "SELECT 0")))
                conn.sendall(out + message(b"Z", b"I"))
                continue
            if failed:
                continue
            if kind == b"P":
                (name, sql), rest = split_cstrings(body, 2)
                fake.log(event="parse", sql=sql)
                answer = fake.answers.get(normalise(sql))
                if answer is None or "error" in answer:
                    err = (answer or {}).get("error", {"code": "42601", "message": "the fake has no answer"})
                    conn.sendall(error_response(err["code"], err["message"]))
                    failed = True
                    continue
                if answer.get("fault") == "silent":
                    silenced = True
                    continue
                statements[name] = (sql, answer)
                conn.sendall(message(b"1"))
            elif kind == b"D":
                target = body[:1]
                (name,), _ = split_cstrings(body[1:], 1)
                if target == b"S":
                    sql, answer = statements[name]
                    n = placeholder_count(sql)
                    out = message(b"t", struct.pack("!h", n) + struct.pack("!" + "i" * n, *([TEXT_OID] * n)))
                else:
                    sql, answer = portals[name]
                    out = b""
                if answer.get("columns"):
                    out += row_description(answer["columns"])
                else:
                    out += message(b"n")
                conn.sendall(out)
            elif kind == b"B":
                (portal, name), _ = split_cstrings(body, 2)
                portals[portal] = statements[name]
                conn.sendall(message(b"2"))
            elif kind == b"E":
                (portal,), _ = split_cstrings(body, 1)
                sql, answer = portals[portal]
                fault = answer.get("fault")
                rows = answer.get("rows", []) if answer.get("columns") else []
                tag = message(b"C", cstring(answer.get("tag", "SELECT 0")))
                out = b""
                for index, row in enumerate(rows):
                    out += data_row(row)
                    if index == 0 and fault == "ready_mid_rows":
                        out += message(b"Z", b"I")
                    if index == 0 and fault == "complete_mid_rows":
                        out += tag
                if fault in ("row_cut_short", "row_cut_short_close"):
                    conn.sendall(out + b"D" + struct.pack("!i", 1000) + struct.pack("!h", 1))
                    if fault == "row_cut_short_close":
                        return
                    silenced = True
                    continue
                if fault in ("reply_twice", "reply_twice_late"):
                    reply_again = fault
                if fault == "trickle":
                    for byte in out + tag:
                        conn.sendall(bytes([byte]))
                        time.sleep(0.25)
                    continue
                conn.sendall(out + tag)
            elif kind == b"C":
                conn.sendall(message(b"3"))
            else:
                conn.sendall(error_response("08P01", "the fake does not know this message"))
                failed = True
    except (EOFError, ConnectionError, OSError):
        pass
    finally:
        conn.close()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        script = json.load(f)
    fake = Fake(script, sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(fake, conn), daemon=True).start()


if __name__ == "__main__":
    main()
