#!/usr/bin/env python3
"""The fault proxy on its own, against a loopback server that answers each
request with "R:" and the request padded to 40 bytes: each fault changes the
one reply after the trigger as its description says (also when the trigger
is split across two requests) and nothing else, release() delivers what a
stall held, and the script form answers its JSON lines."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fault_proxy import FaultProxy  # noqa: E402


def reply_to(request):
    return (b"R:" + request).ljust(40, b"|")


class Upstream:
    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen()
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    @staticmethod
    def _one(c):
        with c:
            while True:
                try:
                    d = c.recv(1000)
                except OSError:
                    return
                if not d:
                    return
                c.sendall(reply_to(d))


def exchange(sock, request, wait=0.35):
    """What comes back within `wait` of sending `request`; "<EOF>" marks a close."""
    try:
        sock.sendall(request)
    except OSError:
        return b"<PIPE>"
    time.sleep(wait)
    sock.settimeout(0.05)
    out = b""
    try:
        while True:
            d = sock.recv(65536)
            if not d:
                return out + b"<EOF>"
            out += d
    except socket.timeout:
        return out
    except OSError:
        return out + b"<EOF>"


def receive(sock, n, limit=10.0):
    """The next `n` bytes, or what came of them within `limit`."""
    sock.settimeout(limit)
    out = b""
    try:
        while len(out) < n:
            d = sock.recv(n - len(out))
            if not d:
                break
            out += d
    except (socket.timeout, OSError):
        pass
    return out


A, B, C = reply_to(b"hello MA"), reply_to(b"RK there"), reply_to(b"next")
CLOSED = (b"<EOF>", b"<PIPE>")  # a closed socket shows as either, by timing


class FaultProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = Upstream()

    def setUp(self):
        self.proxy = FaultProxy("127.0.0.1", self.upstream.port)
        self.addCleanup(self.proxy.close)

    # (fault, payload, at, the reply to the trigger, then to the next request)
    CASES = [
        ("extra", None, None, B + B, C),
        ("inject_before", b"<X>", None, b"<X>" + B, C),
        ("inject_mid", b"<X>", 5, B[:5] + b"<X>" + B[5:], C),
        ("inject_mid", lambda head: b"<%d>" % len(head), None, B[:20] + b"<20>" + B[20:], C),
        # A split that finds no place lets the reply through and tries the next.
        ("inject_mid", b"<X>", lambda g: None if g.startswith(b"R:RK") else 5, B, C[:5] + b"<X>" + C[5:]),
        ("inject_after", b"<X>", None, B + b"<X>", C),
        ("cut_open", None, None, B[:20], b""),
        ("cut_open", None, 3, B[:3], b""),
        ("cut_close", None, None, B[:20] + b"<EOF>", CLOSED),
        ("stall_before", None, None, b"", b""),
        ("stall_mid", None, 7, B[:7], b""),
        ("replace", b"<R>", None, b"<R>", C),
    ]

    def test_each_fault_changes_the_reply_after_the_trigger(self):
        for fault, payload, at, faulted, following in self.CASES:
            with self.subTest(fault=fault, at=at):
                with socket.create_connection(("127.0.0.1", self.proxy.port)) as s:
                    self.assertEqual(exchange(s, b"warm"), reply_to(b"warm"))
                    opts = {} if at is None else {"at": at}
                    self.proxy.arm(b"MARK", fault, payload, **opts)
                    # The trigger is split across two requests.
                    self.assertEqual(exchange(s, b"hello MA"), A)
                    self.assertEqual(exchange(s, b"RK there"), faulted)
                    self.assertTrue(self.proxy.fired.is_set())
                    after = exchange(s, b"next")
                    if following is CLOSED:
                        self.assertIn(after, CLOSED)
                    else:
                        self.assertEqual(after, following)

    def test_release_delivers_what_a_stall_held_in_order(self):
        for fault, opts, shown in [("stall_before", {}, b""), ("stall_mid", {"at": 10}, B[:10])]:
            with self.subTest(fault=fault):
                with socket.create_connection(("127.0.0.1", self.proxy.port)) as s:
                    self.proxy.arm(b"RK th", fault, **opts)
                    self.assertEqual(exchange(s, b"RK there"), shown)
                    self.assertEqual(exchange(s, b"next"), b"")
                    self.assertEqual(self.proxy.release(), 1)
                    held = B[len(shown):] + C
                    self.assertEqual(receive(s, len(held)), held)
                    # Sent only once the held request was answered: the loopback
                    # server frames by read, so two requests in one read would
                    # come back as one reply.
                    self.assertEqual(exchange(s, b"after"), reply_to(b"after"))

    def test_a_fault_is_one_shot_and_lands_on_any_connection(self):
        with socket.create_connection(("127.0.0.1", self.proxy.port)) as first, \
                socket.create_connection(("127.0.0.1", self.proxy.port)) as second:
            self.proxy.arm(None, "inject_before", b"<X>")
            self.assertEqual(exchange(second, b"one"), b"<X>" + reply_to(b"one"))
            self.assertEqual(exchange(first, b"two"), reply_to(b"two"))
            self.assertEqual(exchange(second, b"three"), reply_to(b"three"))

    def test_a_watched_text_is_counted_each_time_it_reaches_the_server(self):
        self.proxy.watch(b"MARK")
        with socket.create_connection(("127.0.0.1", self.proxy.port)) as first:
            exchange(first, b"MARK before the stall")
            self.proxy.arm(b"stall", "stall_before")
            exchange(first, b"stall")
            # Held by the stall: not at the server yet.
            exchange(first, b"MARK held")
            self.assertEqual(self.proxy.count(b"MARK"), 1)
            self.proxy.release()
            time.sleep(0.2)
            self.assertEqual(self.proxy.count(b"MARK"), 2)
        # Split across two reads, twice in one read, and on a new connection.
        with socket.create_connection(("127.0.0.1", self.proxy.port)) as second:
            exchange(second, b"hello MA")
            exchange(second, b"RK there")
            exchange(second, b"MARK MARK")
        self.assertEqual(self.proxy.count(b"MARK"), 5)
        self.assertEqual(self.proxy.count(b"never watched"), 0)

    def test_a_lost_reply_reaches_the_server_and_closes_the_connection(self):
        self.proxy.watch(b"MARK")
        with socket.create_connection(("127.0.0.1", self.proxy.port)) as s:
            self.assertEqual(exchange(s, b"warm"), reply_to(b"warm"))
            self.proxy.arm(b"MARK", "lose_reply")
            self.assertEqual(exchange(s, b"MARK", wait=0.6), b"<EOF>")
        self.assertEqual(self.proxy.count(b"MARK"), 1)
        self.assertTrue(self.proxy.applied.is_set())
        with socket.create_connection(("127.0.0.1", self.proxy.port)) as s:
            self.assertEqual(exchange(s, b"next"), reply_to(b"next"))
            # The reply to lose may be a later one.
            self.proxy.arm(b"MARK", "lose_reply", which=lambda reply: b"two" in reply)
            self.assertEqual(exchange(s, b"MARK one"), reply_to(b"MARK one"))
            self.assertEqual(exchange(s, b"two", wait=0.6), b"<EOF>")

    def test_a_swallowed_request_never_reaches_the_server(self):
        self.proxy.watch(b"CANCEL")
        self.proxy.swallow(b"CANCEL")
        with socket.create_connection(("127.0.0.1", self.proxy.port)) as s, \
                socket.create_connection(("127.0.0.1", self.proxy.port)) as other:
            self.assertEqual(exchange(s, b"CANCEL it"), b"")
            self.assertEqual(exchange(s, b"and more"), b"")
            self.assertEqual(exchange(other, b"other"), reply_to(b"other"))
        self.assertEqual(self.proxy.count(b"CANCEL"), 0)

    def test_bytes_to_the_client_are_counted(self):
        with socket.create_connection(("127.0.0.1", self.proxy.port)) as s:
            exchange(s, b"a")
            exchange(s, b"b")
        self.assertEqual(self.proxy.bytes_to_client, 80)


class EveryConnectionTest(unittest.TestCase):
    """A fault of every connection holds the ones open and those made later
    alike; once it ends, what was held arrives whole and in order."""

    @classmethod
    def setUpClass(cls):
        cls.upstream = Upstream()

    def setUp(self):
        self.proxy = FaultProxy("127.0.0.1", self.upstream.port)
        self.addCleanup(self.proxy.close)

    def test_a_stall_holds_every_connection_until_it_ends(self):
        with socket.create_connection(("127.0.0.1", self.proxy.port)) as before:
            self.assertEqual(exchange(before, b"warm"), reply_to(b"warm"))
            self.proxy.stall_everyone()
            with socket.create_connection(("127.0.0.1", self.proxy.port)) as later:
                self.assertEqual(exchange(before, b"one"), b"")
                self.assertEqual(exchange(later, b"two"), b"")
                self.proxy.end_everyone()
                self.assertEqual(receive(before, 40), reply_to(b"one"))
                self.assertEqual(receive(later, 40), reply_to(b"two"))
                self.assertEqual(exchange(later, b"three"), reply_to(b"three"))

    def test_a_drip_lets_one_byte_through_each_gap(self):
        with socket.create_connection(("127.0.0.1", self.proxy.port)) as s:
            self.proxy.drip_everyone(0.05)
            start = time.monotonic()
            got = receive(s, 0) + exchange(s, b"drip", wait=0.5)
            # A loaded machine may take longer than the wait: the bound is by
            # the gaps that really passed.
            gaps = (time.monotonic() - start) / 0.05
            self.assertGreater(len(got), 2)
            self.assertLessEqual(len(got), gaps + 2, "more than one byte a gap")
            self.assertEqual(got, reply_to(b"drip")[:len(got)])
            rest = receive(s, 40 - len(got), limit=10)
            self.assertEqual(got + rest, reply_to(b"drip"))
            self.assertGreater(time.monotonic() - start, 40 * 0.05 * 0.8)
            self.proxy.end_everyone()
            self.assertEqual(exchange(s, b"flow"), reply_to(b"flow"))


class ScriptTest(unittest.TestCase):
    def test_the_script_prints_its_port_and_answers_commands(self):
        upstream = Upstream()
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fault_proxy.py"), "127.0.0.1",
                                 str(upstream.port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = json.loads(proc.stdout.readline())["port"]

            def command(c):
                proc.stdin.write(json.dumps(c) + "\n")
                proc.stdin.flush()
                return json.loads(proc.stdout.readline())
            self.assertEqual(command({"arm": {"trigger": "MARK", "fault": "inject_before",
                                              "payload_hex": b"<X>".hex()}}), {"ok": True})
            self.assertFalse(command({"arm": {"trigger": "x", "fault": "nonsense"}})["ok"])
            with socket.create_connection(("127.0.0.1", port)) as s:
                self.assertEqual(exchange(s, b"MARK"), b"<X>" + reply_to(b"MARK"))
            self.assertEqual(command({"watch": "MARK"}), {"ok": True, "count": 0})
            with socket.create_connection(("127.0.0.1", port)) as s:
                exchange(s, b"MARK")
            self.assertEqual(command({"count_hex": b"MARK".hex()}), {"ok": True, "count": 1})
            stats = command({"stats": True})
            self.assertEqual((stats["bytes_to_client"], stats["fired"]), (43 + 40, True))
        finally:
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=10), 0)
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
