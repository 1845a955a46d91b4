#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that forwards byte for byte to one upstream and,
when armed, breaks one server->client reply in a chosen way.

As a module:
    proxy = FaultProxy("127.0.0.1", 5432)
    proxy.arm(b"marker", "stall_before")    # one shot, any connection
    ... proxy.port, proxy.bytes_to_client, proxy.fired.wait(), proxy.release()
    proxy.close()
As a script: fault_proxy.py UPSTREAM_HOST UPSTREAM_PORT prints {"port": N}
as its first line, then reads JSON lines on stdin and answers each with one
JSON line on stdout:
    {"arm": {"trigger": TEXT|null, "trigger_hex": HEX, "fault": NAME,
             "payload_hex": HEX, "at": N, "quiet": SECONDS}}
    {"release": true}   {"stats": true}   {"reset": true}
    {"watch": TEXT|null, "watch_hex": HEX}   {"count": TEXT|null, "count_hex": HEX}
    {"swallow_hex": HEX}
and stops when stdin closes.

Counting: watch(needle) counts from then on each time `needle` is
forwarded to the server, on every connection the proxy accepted (matched
across reads; bytes a stall holds count once they go); count(needle) tells
how many so far. A request sent again, on the same connection or on a new
one after a reconnect, counts again.

Swallowing: swallow(needle) makes a connection whose client sends `needle`
forward nothing more to the server from that chunk on (the chunk
included), while the server's bytes still reach the client: a request the
server never gets, say a cancel it then cannot act on.

Arming: the fault applies to the reply that follows the first client->server
chunk holding `trigger` (matched across reads through a small tail kept per
connection; None: the next client chunk of any connection). Faults:
    extra          the reply, then once the server has been quiet, the same
                   bytes again
    inject_before  `payload` before the reply
    inject_mid     `payload` after `at` bytes of the reply
    inject_after   `payload` once the reply is complete (quiet)
    cut_open       only the first `at` bytes of the reply, then nothing either
                   way, both sockets left open
    cut_close      the same, then the client socket is closed
    stall_before   nothing of the reply, client bytes swallowed, sockets open
    stall_mid      the first `at` bytes of the reply, then as stall_before
    replace        `payload` instead of the reply, sent once the server is
                   quiet (the reply is dropped; past 1 MiB the payload goes
                   at once and the rest is dropped until quiet)
    lose_reply     the request reaches the server, none of the reply reaches
                   the client; once the server is quiet (it has answered,
                   so it ran the request) both sockets are closed. `which`,
                   a function of a reply's bytes, may say which reply is the
                   one to lose (False: let it through and wait for the next,
                   as for `at`); by default the first
A payload may be a function of the reply's bytes seen so far (its first
chunk, the part before the injection point, or all of it), so it can carry
the reply's request id or sequence number. `at` is a byte count or a
function of the bytes gathered so far returning one; by default it is half
of what arrived within the quiet period, never 0 and never all of it. A
function that returns None lets that reply through whole and the fault
waits for the next reply on the connection (up to 20 replies, then the
default applies). release() lets a stall go on: what
was held is delivered in order and bytes flow again.

Beside the one armed fault, a fault may hold every connection at once, those
made later included (a cancel's own, a reconnect's): stall_everyone() holds
all bytes both ways, drip_everyone(gap) lets the server's bytes reach each
client one every `gap` seconds; end_everyone() delivers what was held and
lets bytes flow again.

Limits: it cannot see inside TLS or SSH (arm with trigger None there and the
fault lands on the next encrypted record, wherever that falls); a reply is
delimited only by a quiet period of the server (`quiet`, default 150 ms), so a
server that pauses inside a reply splits it, and gathering for a cut or an
injection stops at 1 MiB; one armed fault at a time; IPv4 loopback only.
"""

import json
import select
import socket
import sys
import threading
import time

QUIET = 0.15
GATHER_CAP = 1 << 20
TAIL = 256
PASS_LIMIT = 20

FAULTS = ("extra", "inject_before", "inject_mid", "inject_after", "cut_open", "cut_close",
          "stall_before", "stall_mid", "replace", "lose_reply")


class _Arming:
    def __init__(self, trigger, fault, payload, opts):
        if fault not in FAULTS:
            raise ValueError("unknown fault %r" % fault)
        self.trigger = trigger
        self.fault = fault
        self.payload = payload if callable(payload) else payload or b""
        self.at = opts.get("at")
        self.which = opts.get("which")
        self.quiet = opts.get("quiet", QUIET)


def _offset(at, gathered):
    """Where to split `gathered`: inside it, never at 0 or past its end."""
    if callable(at):
        at = at(gathered)
    if at is None:
        at = len(gathered) // 2
    if len(gathered) <= 1:
        return len(gathered)
    return max(1, min(int(at), len(gathered) - 1))


class _Link:
    """One client connection and its upstream."""

    def __init__(self, proxy, client, upstream):
        self.proxy = proxy
        self.client = client
        self.upstream = upstream
        self.tail = b""
        self.lock = threading.Lock()
        self.fault = None        # the _Arming in force on this link
        self.phase = None        # where the fault stands
        self.gathered = b""
        self.last_server = 0.0
        self.held_to_client = []
        self.held_to_server = []
        self.dead = False        # cut: nothing flows any more
        self.closed = False
        self.upstream_ended = False
        self.passed = 0          # replies let through while a split found no place
        self._after_send = None
        self.scanned = b""       # the last bytes forwarded to the server (counting)
        self.swallowing = False  # nothing more goes to the server
        self.marked = False      # it carried the marked text to the server

    # client -> server
    def client_chunk(self, data):
        if self.proxy._held_by_everyone(self, data, to_server=True):
            return
        with self.lock:
            if self.dead:
                return
            if self.phase == "stalled":
                self.held_to_server.append(data)
                return
            if self.fault is None:
                arming = self.proxy._take(self.tail + data)
                if arming is not None:
                    self.fault = arming
                    self.phase = "waiting"
                    self.gathered = b""
                    self.proxy.fired.set()
                    if arming.fault == "stall_before":
                        self.phase = "stalled"
            self.tail = (self.tail + data)[-TAIL:]
        self._to_server(data)

    def _to_server(self, data):
        with self.lock:
            if self.swallowing or self.proxy._swallows(self.scanned[-TAIL:] + data):
                self.swallowing = True
                return
            self.proxy._note_forwarded(self.scanned, data)
            if not self.marked and self.proxy._marks(self.scanned[-TAIL:] + data):
                self.marked = True
            self.scanned = (self.scanned + data)[-TAIL:]
        self._send(self.upstream, data)

    # server -> client
    def server_chunk(self, data):
        if self.proxy._held_by_everyone(self, data, to_server=False):
            return
        with self.lock:
            self.last_server = time.monotonic()
            if self.dead:
                return
            f = self.fault
            if f is None:
                out = data
            elif self.phase == "stalled":
                self.held_to_client.append(data)
                return
            else:
                out = self._faulted(f, data)
        if out:
            self._to_client(out)
        self._run_after()

    def _run_after(self):
        after, self._after_send = self._after_send, None
        if after is not None:
            after()

    def _faulted(self, f, data):
        """What of `data` reaches the client now (lock held)."""
        name = f.fault
        if name == "inject_before":
            payload = self._payload(data)
            self._done()
            return payload + data
        if name == "extra":
            self.gathered += data
            self.phase = "gathering"
            return data
        if name == "inject_after":
            self.gathered += data
            self.phase = "gathering"
            return data
        if name == "lose_reply":
            self.gathered += data
            self.phase = "gathering"
            return b""
        if name == "replace":
            if self.phase == "dropping":
                return b""
            # The whole reply is gathered first: a client that reads the
            # payload as a complete answer may send its next request at
            # once, and that request's own reply must not be dropped too.
            self.gathered += data
            self.phase = "gathering"
            if len(self.gathered) >= GATHER_CAP:
                payload = self._payload(self.gathered)
                self.gathered = b""
                self.phase = "dropping"
                return payload
            return b""
        if name == "stall_mid" and isinstance(f.at, int) and not callable(f.at):
            # A fixed count can be cut as the bytes stream by.
            sent = len(self.gathered)
            room = max(0, f.at - sent)
            self.gathered += data[:room]
            if len(data) > room:
                self.held_to_client.append(data[room:])
                self.phase = "stalled"
                self.proxy.applied.set()
            return data[:room]
        # inject_mid, cut_*, stall_mid: gather, decide when quiet or full.
        self.gathered += data
        self.phase = "gathering"
        if len(self.gathered) >= GATHER_CAP:
            return self._split()
        return b""

    def _split(self):
        """Splits what was gathered (lock held); returns what goes out now."""
        f = self.fault
        g = self.gathered
        if callable(f.at) and self.passed < PASS_LIMIT and f.at(g) is None:
            # Not the reply the fault is meant for (say, the answer to a
            # Parse before the rows): let it through and wait for the next.
            self.passed += 1
            self.gathered = b""
            self.phase = "waiting"
            return g
        at = _offset(f.at, g)
        head, rest = g[:at], g[at:]
        name = f.fault
        self.proxy.applied.set()
        if name == "inject_mid":
            payload = self._payload(head)
            self._done()
            return head + payload + rest
        if name in ("cut_open", "cut_close"):
            self.dead = True
            self.proxy.cut_links.append(self)
            if name == "cut_close":
                self._after_send = self._close_client
            return head
        # stall_mid
        self.phase = "stalled"
        self.held_to_client.append(rest)
        return head

    def tick(self):
        """Called often: ends the gathering of a reply once the server is quiet."""
        out = b""
        again = None
        with self.lock:
            f = self.fault
            if f is None or self.dead or self.phase != "gathering":
                if f is not None and f.fault == "replace" and self.phase == "dropping" \
                        and time.monotonic() - self.last_server >= f.quiet:
                    self._done()
                return
            if time.monotonic() - self.last_server < f.quiet:
                return
            name = f.fault
            if name == "extra":
                again = self.gathered
                self._done()
            elif name == "inject_after":
                again = self._payload(self.gathered)
                self._done()
            elif name == "replace":
                out = self._payload(self.gathered)
                self._done()
            elif name == "lose_reply":
                if f.which is not None and self.passed < PASS_LIMIT and not f.which(self.gathered):
                    self.passed += 1
                    out, self.gathered, self.phase = self.gathered, b"", "waiting"
                else:
                    self.dead = True
                    self.proxy.applied.set()
                    self._after_send = self.close
            else:
                out = self._split()
        if out:
            self._to_client(out)
        if again:
            self._to_client(again)
        self._run_after()

    def _payload(self, reply):
        p = self.fault.payload
        return p(reply) if callable(p) else p

    def _done(self):
        self.fault = None
        self.phase = None
        self.gathered = b""
        self.proxy.applied.set()

    def release(self):
        with self.lock:
            if self.phase != "stalled":
                return False
            to_client, self.held_to_client = self.held_to_client, []
            to_server, self.held_to_server = self.held_to_server, []
            self.fault = None
            self.phase = None
            self.gathered = b""
        # What was held for the client goes out before the held requests
        # reach the server, so their answers can never overtake it.
        for data in to_client:
            self._to_client(data)
        for data in to_server:
            self._to_server(data)
        return True

    def _to_client(self, data):
        self.proxy._count(len(data), self.marked)
        self._send(self.client, data)

    def _send(self, sock, data):
        try:
            sock.sendall(data)
        except OSError:
            self.close()

    def _close_client(self):
        try:
            self.client.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close()

    def close(self):
        with self.lock:
            if self.closed:
                return
            self.closed = True
        for s in (self.client, self.upstream):
            try:
                s.close()
            except OSError:
                pass


class FaultProxy:
    def __init__(self, upstream_host, upstream_port, host="127.0.0.1"):
        self.upstream = (upstream_host, int(upstream_port))
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.links = []
        self.cut_links = []
        self.armed = None
        self.bytes_to_client = 0
        self.bytes_to_marked = 0  # of those, to links that carried the marked text
        self.mark_needle = None
        self.connections = 0
        self.fired = threading.Event()    # the trigger was seen
        self.applied = threading.Event()  # the fault has been applied
        self.watched = {}   # needle -> times forwarded to the server
        self.swallowed = []
        self.stopping = False
        self.everyone = None      # None | "stall" | "drip": a fault of every connection
        self.drip_gap = 0.5
        self.everyone_held = {}   # link -> [(to_server, bytes)] in arrival order
        self.drip_thread = None
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def arm(self, trigger, fault, payload=None, **opts):
        if isinstance(trigger, str):
            trigger = trigger.encode()
        with self.lock:
            self.armed = _Arming(trigger, fault, payload, opts)
            self.fired.clear()
            self.applied.clear()

    def watch(self, needle):
        """Counts `needle` in what is forwarded to the server from now on."""
        if isinstance(needle, str):
            needle = needle.encode()
        if len(needle) > TAIL:
            raise ValueError("a watched text is at most %d bytes" % TAIL)
        with self.lock:
            self.watched.setdefault(needle, 0)

    def count(self, needle):
        if isinstance(needle, str):
            needle = needle.encode()
        with self.lock:
            return self.watched.get(needle, 0)

    def mark(self, needle):
        """Counts apart the bytes to the client of a connection that sends
        `needle` to the server from now on (`bytes_to_marked`): a statement's
        own reply, not another connection's."""
        if isinstance(needle, str):
            needle = needle.encode()
        with self.lock:
            self.mark_needle = needle
            links = list(self.links)
        for link in links:
            with link.lock:
                link.marked = False

    def _marks(self, window):
        with self.lock:
            return self.mark_needle is not None and self.mark_needle in window

    def swallow(self, needle):
        """A connection that sends `needle` forwards nothing from then on."""
        with self.lock:
            self.swallowed.append(needle.encode() if isinstance(needle, str) else needle)

    def _swallows(self, window):
        with self.lock:
            return any(n in window for n in self.swallowed)

    def _note_forwarded(self, before, data):
        with self.lock:
            for needle in self.watched:
                # Only matches that end inside `data`: those ending earlier were counted.
                window = (before[-(len(needle) - 1):] if len(needle) > 1 else b"") + data
                self.watched[needle] += window.count(needle)

    def disarm(self):
        with self.lock:
            self.armed = None

    def release(self):
        """Ends every stall: what was held is delivered and bytes flow again."""
        with self.lock:
            links = list(self.links)
        return sum(1 for link in links if link.release())

    def drop_all(self):
        """Closes every connection made so far."""
        with self.lock:
            links = list(self.links)
        for link in links:
            link.close()

    # -- faults of every connection at once

    def stall_everyone(self):
        """Holds every byte of every connection, now and later, both ways."""
        with self.lock:
            self.everyone = "stall"

    def drip_everyone(self, gap=0.5):
        """The server's bytes reach each client one every `gap` seconds."""
        with self.lock:
            self.everyone = "drip"
            self.drip_gap = gap
            if self.drip_thread is None:
                self.drip_thread = threading.Thread(target=self._drip, daemon=True)
                self.drip_thread.start()

    def end_everyone(self):
        """Delivers what the fault of every connection held, in order, and
        lets bytes flow again."""
        with self.lock:
            self.everyone = None
            held, self.everyone_held = self.everyone_held, {}
        for link, chunks in held.items():
            for to_server, data in chunks:
                if to_server:
                    link._send(link.upstream, data)
                else:
                    link._to_client(data)
        self._close_drained()

    def _held_by_everyone(self, link, data, to_server):
        with self.lock:
            if self.everyone is None or (self.everyone == "drip" and to_server):
                return False
            self.everyone_held.setdefault(link, []).append((to_server, data))
            self.fired.set()
            return True

    def _keeps_client_open(self, link):
        """An upstream that ended while a fault of every connection holds
        its bytes: the client's socket stays open until they are out."""
        with self.lock:
            if self.everyone is None and not self.everyone_held.get(link):
                return False
            link.upstream_ended = True
            link.close_when_drained = True
            return True

    def _close_drained(self):
        with self.lock:
            done = [link for link in self.links
                    if getattr(link, "close_when_drained", False) and not self.everyone_held.get(link)
                    and self.everyone != "stall"]
        for link in done:
            link.close()

    def _drip(self):
        while not self.stopping:
            with self.lock:
                gap = self.drip_gap
                due = []
                if self.everyone == "drip":
                    for link, chunks in self.everyone_held.items():
                        if chunks and not chunks[0][0]:
                            to_server, data = chunks[0]
                            due.append((link, data[:1]))
                            if len(data) > 1:
                                chunks[0] = (to_server, data[1:])
                            else:
                                chunks.pop(0)
            for link, byte in due:
                if not link.closed:
                    link._to_client(byte)
            self._close_drained()
            time.sleep(gap)

    def _take(self, window):
        with self.lock:
            a = self.armed
            if a is None:
                return None
            if a.trigger is not None and a.trigger not in window:
                return None
            self.armed = None
            return a

    def _count(self, n, marked=False):
        with self.lock:
            self.bytes_to_client += n
            if marked:
                self.bytes_to_marked += n

    def stats(self):
        with self.lock:
            return {"port": self.port, "bytes_to_client": self.bytes_to_client,
                    "connections": self.connections, "armed": self.armed is not None,
                    "fired": self.fired.is_set(), "applied": self.applied.is_set()}

    def _loop(self):
        socks = {}  # socket -> (link, direction)
        self.listener.setblocking(False)
        while not self.stopping:
            with self.lock:
                links = [link for link in self.links if not link.closed]
                self.links = links
            socks = {}
            for link in links:
                socks[link.client] = (link, "c2s")
                if not link.upstream_ended:
                    socks[link.upstream] = (link, "s2c")
            try:
                ready, _, _ = select.select([self.listener] + list(socks), [], [], 0.02)
            except (OSError, ValueError):
                continue
            for s in ready:
                if s is self.listener:
                    self._accept()
                    continue
                link, direction = socks[s]
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    if direction == "s2c" and self._keeps_client_open(link):
                        continue
                    if direction == "s2c" and not link.dead and link.phase == "gathering":
                        # The server ended: what was gathered is all of the reply.
                        link.last_server = 0.0
                        link.tick()
                    if not link.dead or direction == "c2s":
                        link.close()
                    else:
                        # A cut link keeps the client's socket open.
                        link.upstream_ended = True
                    continue
                if direction == "c2s":
                    link.client_chunk(data)
                else:
                    link.server_chunk(data)
            for link in links:
                link.tick()

    def _accept(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        client.setblocking(True)
        try:
            upstream = socket.create_connection(self.upstream, timeout=10)
        except OSError:
            client.close()
            return
        upstream.settimeout(None)
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.lock:
            self.links.append(_Link(self, client, upstream))
            self.connections += 1

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        with self.lock:
            links = list(self.links)
        for link in links:
            link.close()
        self.listener.close()


def _script(argv):
    if len(argv) != 3:
        print("usage: fault_proxy.py UPSTREAM_HOST UPSTREAM_PORT", file=sys.stderr)
        return 2
    proxy = FaultProxy(argv[1], int(argv[2]))
    print(json.dumps({"port": proxy.port}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            if "arm" in cmd:
                a = dict(cmd["arm"])
                trigger = a.pop("trigger", None)
                if "trigger_hex" in a:
                    trigger = bytes.fromhex(a.pop("trigger_hex"))
                payload = bytes.fromhex(a.pop("payload_hex")) if "payload_hex" in a else None
                fault = a.pop("fault")
                proxy.arm(trigger, fault, payload, **a)
                answer = {"ok": True}
            elif cmd.get("release"):
                answer = {"ok": True, "released": proxy.release()}
            elif "watch" in cmd or "watch_hex" in cmd or "count" in cmd or "count_hex" in cmd:
                key = "watch" if ("watch" in cmd or "watch_hex" in cmd) else "count"
                needle = bytes.fromhex(cmd[key + "_hex"]) if key + "_hex" in cmd else cmd[key].encode()
                if key == "watch":
                    proxy.watch(needle)
                answer = {"ok": True, "count": proxy.count(needle)}
            elif "swallow_hex" in cmd:
                proxy.swallow(bytes.fromhex(cmd["swallow_hex"]))
                answer = {"ok": True}
            elif cmd.get("reset"):
                proxy.disarm()
                proxy.drop_all()
                answer = {"ok": True}
            else:
                answer = dict(proxy.stats(), ok=True)
        except (ValueError, KeyError, TypeError) as e:
            answer = {"ok": False, "error": str(e)}
        print(json.dumps(answer), flush=True)
    proxy.close()
    return 0


if __name__ == "__main__":
    sys.exit(_script(sys.argv))
