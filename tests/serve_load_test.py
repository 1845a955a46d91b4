#!/usr/bin/env python3
"""Browser mode under hostile and heavy local clients, end to end.

`corvalith --serve` with the real command dispatcher and the PostgreSQL of the
test services: slow clients that never show the token, many open event
streams and many long statements at once, more event streams with the cookie
than a client may open, and more callers sending their bodies a byte a second
than the server has places; through all of it cancel_query, cancel_transfer
and app_info answer within 100 ms, and closed streams and cancelled
statements free what they held.

Usage: serve_load_test.py CORVALITH_EXE (run through scripts/services.sh run).
Exit 77 without the services outside CI.
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

SLOW = 33
STREAMS = 33
LONG = 33
LIMIT_MS = 100
COOKIE_STREAMS = 256  # past the server's share of streams per client
SLOW_BODIES = 300  # past the server's 256 places


def main():
    exe = sys.argv[1]
    needed = ["CV_PG_HOST", "CV_PG_PORT", "CV_PG_PW_USER", "CV_PG_PW_PASSWORD", "CV_SECRET_SERVICE_WRAPPER"]
    if any(not os.environ.get(v) for v in needed):
        print("serve_load_test: run through scripts/services.sh run", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    home = tempfile.mkdtemp(prefix="cv-serve-load-")
    folders = [f"XDG_DATA_HOME={home}/data", f"XDG_CONFIG_HOME={home}/config", f"HOME={home}"]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    core = subprocess.Popen(["bash", os.environ["CV_SECRET_SERVICE_WRAPPER"], "env", *folders, exe, "--serve"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        return run(core)
    finally:
        os.killpg(core.pid, 15)
        core.wait(timeout=30)


def trickle(sockets, every, data):
    """Sends `data` on every socket each `every` seconds until the event is set."""
    stop = threading.Event()

    def send():
        while not stop.wait(every):
            for s in sockets:
                try:
                    s.sendall(data)
                except OSError:
                    pass

    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return stop, thread


def run(core):
    url = None
    deadline = time.monotonic() + 30
    while url is None and time.monotonic() < deadline:
        line = core.stdout.readline().decode()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=(\S+)", line)
        if match:
            url = match
    if url is None:
        print("corvalith printed no address", file=sys.stderr)
        return 1
    port, token = int(url.group(1)), url.group(2)
    failures = []

    def head(method, target, extra=""):
        return (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n{extra}")

    def connect():
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(30)
        return s

    def read_reply(s):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        headers, _, body = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"Content-Length: (\d+)", headers).group(1))
        while len(body) < length:
            body += s.recv(65536)
        return json.loads(body)

    def send_call(s, command, args):
        body = json.dumps(args).encode()
        s.sendall(head("POST", f"/__cv/invoke?command={command}",
                       f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)

    def call(command, args):
        s = connect()
        try:
            send_call(s, command, args)
            reply = read_reply(s)
        finally:
            s.close()
        if not reply["ok"]:
            raise RuntimeError(f"{command}: {reply['error']}")
        return reply["value"]

    def timed_quick_calls(when, session):
        for command, args in (("cancel_query", {"sessionId": session}), ("cancel_transfer", {"jobId": "none"}),
                              ("app_info", {})):
            worst = 0.0
            for _ in range(5):
                started = time.monotonic()
                try:
                    call(command, args)
                except OSError as e:  # refused or reset: no answer at all
                    failures.append(f"{when}: {command} was not answered: {e}")
                    worst = float("inf")
                    break
                worst = max(worst, (time.monotonic() - started) * 1000)
            print(f"{when}: {command} answered in at most {worst:.1f} ms")
            if worst >= LIMIT_MS:
                failures.append(f"{when}: {command} took {worst:.1f} ms")

    saved = call("save_connection", {"draft": {
        "id": None, "name": "load", "folder_id": None, "environment": "Local", "favorite": False, "ssh_secrets": [],
        "password": {"action": "set", "value": os.environ["CV_PG_PW_PASSWORD"]},
        "config": {"engine": "postgres", "host": os.environ["CV_PG_HOST"], "port": int(os.environ["CV_PG_PORT"]),
                   "database": "postgres", "username": os.environ["CV_PG_PW_USER"], "ssl_mode": "prefer",
                   "connect_timeout_secs": 10,
                   "tls_files": {"ca_file": None, "client_cert_file": None, "client_key_file": None},
                   "ssh": None, "read_only": False,
                   "options": {"keepalive_secs": 60, "connect_retries": 0, "idle_timeout_mins": 0, "pool_size": 4},
                   "auth": {"method": "password"}}}})
    session = call("connect", {"connectionId": saved["id"]})["session_id"]

    # Slow clients: a header line every 2 s, never the token.
    slow_started = time.monotonic()
    slow = [connect() for _ in range(SLOW)]
    for s in slow:
        s.sendall(b"GET /index.html HTTP/1.1\r\n")
    stop, trickler = trickle(slow, 2, b"X-Slow: 1\r\n")
    timed_quick_calls(f"{SLOW} slow clients", session)

    # Open event streams and long statements, all at once.
    streams = []
    for i in range(STREAMS):
        s = connect()
        s.sendall(head("GET", f"/__cv/events?page=load-{i}", "\r\n").encode())
        streams.append(s)
    for s in streams:
        seen = b""
        while b": connected" not in seen:
            chunk = s.recv(4096)
            if not chunk:
                failures.append("an event stream was closed before it opened")
                break
            seen += chunk
    long_calls = []
    for _ in range(LONG):
        s = connect()
        send_call(s, "run_sql", {"sessionId": session, "sql": "select pg_sleep(30)", "params": [],
                                 "confirmation": None})
        long_calls.append(s)
    time.sleep(1)  # the first statement reaches the server
    timed_quick_calls(f"{STREAMS} event streams and {LONG} long statements", session)

    # Each cancel ends the statement running now; the next one waiting starts.
    started = time.monotonic()
    answered = 0
    for s in long_calls:
        s.setblocking(False)
    pending = list(long_calls)
    while pending and time.monotonic() - started < 60:
        call("cancel_query", {"sessionId": session})
        for s in list(pending):
            try:
                if s.recv(65536):
                    answered += 1
                    pending.remove(s)
            except BlockingIOError:
                pass
        time.sleep(0.05)
    print(f"{answered} long statements cancelled in {time.monotonic() - started:.1f} s")
    if pending:
        failures.append(f"{len(pending)} long statements still unanswered")

    for s in streams:
        s.close()
    # Past the server's 10 s for reading a request, every slow client is gone,
    # however steadily it trickles.
    time.sleep(max(0.0, slow_started + 12 - time.monotonic()))
    stop.set()
    trickler.join()
    closed = 0
    for s in slow:
        s.settimeout(0.5)
        try:
            closed += s.recv(1) == b""
        except TimeoutError:
            pass
        except OSError:
            closed += 1
    print(f"{closed} of {SLOW} slow clients dropped by the server")
    if closed != SLOW:
        failures.append(f"only {closed} of {SLOW} slow clients were dropped")
    timed_quick_calls("after the load", session)

    # Event streams opened with the cookie, far more than a page needs: past
    # the client's share they are refused, and the commands keep their places.
    cookie_streams = []
    refused = 0
    for i in range(COOKIE_STREAMS):
        s = connect()
        s.settimeout(5)
        s.sendall((f"GET /__cv/events?page=cookie-{i} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   f"Cookie: cv_token_{port}={token}\r\n\r\n").encode())
        seen = b""
        try:
            while b": connected" not in seen and b"\r\n\r\n" not in seen:
                chunk = s.recv(4096)
                if not chunk:
                    break
                seen += chunk
        except OSError:
            pass
        if seen.startswith(b"HTTP/1.1 429 "):
            refused += 1
            s.close()
        else:
            cookie_streams.append(s)
    print(f"{len(cookie_streams)} event streams opened with the cookie, {refused} refused")
    if refused == 0:
        failures.append(f"all {COOKIE_STREAMS} event streams were let in")
    timed_quick_calls(f"{len(cookie_streams)} event streams opened with the cookie", session)
    for s in cookie_streams:
        s.close()

    # Callers that show the token and send their bodies a byte a second.
    bodies = []
    for _ in range(SLOW_BODIES):
        try:
            s = connect()
            s.sendall(head("POST", "/__cv/invoke?command=app_info",
                           "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n").encode() + b"{")
            bodies.append(s)
        except OSError:
            pass
    body_stop, dripper = trickle(bodies, 1, b" ")
    time.sleep(0.5)
    timed_quick_calls(f"{SLOW_BODIES} callers sending a byte a second", session)
    failed = 0
    for _ in range(100):
        try:
            call("cancel_query", {"sessionId": session})
        except Exception:  # a refused or reset connection, or a failed reply
            failed += 1
    print(f"{failed} of 100 cancel_query calls failed beside the slow bodies")
    if failed:
        failures.append(f"{failed} of 100 cancel_query calls failed beside the slow bodies")
    body_stop.set()
    dripper.join()
    for s in bodies:
        s.close()
    call("disconnect", {"sessionId": session})

    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
