#!/usr/bin/env python3
"""A Redis stand-in on 127.0.0.1 that sends scripted replies.

Usage: redis_fake.py SCRIPT.json
The script maps a command (its words joined by single spaces, the first word
upper-cased) to a reply: a string of raw RESP bytes (escapes such as \\r\\n
and \\xff are JSON's), or an object {"raw": ..., "close": true} to close the
connection after sending, or {"raw": ..., "repeat": N, "tail": ...} to send
the raw bytes N times and then the tail. Anything unscripted is answered at
once with an ERR reply.

Faults of a peer, also reply fields: "later" (raw bytes sent "later_delay"
seconds after the reply, with no command asking) and "stall" ("connection":
this connection never answers again; "server": no connection, old or new,
is answered again, as a hung server). A stalled connection reads and drops
what comes until the client goes. The chosen port is printed on the first line of
standard output; the fake runs until it is killed.
"""
import json
import socket
import sys
import threading
import time

HUNG = threading.Event()


def read_command(stream):
    line = stream.readline()
    if not line:
        return None
    if not line.startswith(b"*"):
        return line.strip().split()
    words = []
    for _ in range(int(line[1:].strip())):
        length = int(stream.readline()[1:].strip())
        words.append(stream.read(length + 2)[:-2])
    return words


def serve(connection, script):
    stream = connection.makefile("rb")
    with connection:
        while True:
            words = read_command(stream)
            if words is None:
                return
            if not words or HUNG.is_set():
                continue
            key = " ".join([words[0].decode("latin-1").upper()] + [w.decode("latin-1") for w in words[1:]])
            reply = script.get(key)
            if reply is None:
                connection.sendall(b"-ERR unknown command '" + words[0] + b"' (fake)\r\n")
                continue
            if isinstance(reply, str):
                reply = {"raw": reply}
            if reply.get("stall") == "server":
                HUNG.set()
            if reply.get("stall"):
                while read_command(stream) is not None:
                    pass
                return
            raw = reply["raw"].encode("latin-1")
            try:
                for _ in range(reply.get("repeat", 1)):
                    connection.sendall(raw)
                connection.sendall(reply.get("tail", "").encode("latin-1"))
                if "later" in reply:
                    time.sleep(reply.get("later_delay", 0))
                    connection.sendall(reply["later"].encode("latin-1"))
            except OSError:
                return
            if reply.get("close"):
                connection.shutdown(socket.SHUT_RDWR)
                return


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        script = json.load(handle)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, script), daemon=True).start()


if __name__ == "__main__":
    main()
