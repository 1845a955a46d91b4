#!/usr/bin/env python3
"""The peer-fault oracle: every engine of the table meets every fault that
applies to it, through the commands a window sends (save_connection pointed
at a fault proxy, connect, run_sql, cancel_query, export_data with
cancel_transfer, reconnect) on the real dispatcher (cvcall), and each cell is
judged on its own:
  a. the command ends with an error in the program's words, not a success
     and never another statement's rows, within the statement time-out + 5 s;
  b. a cancel_query / cancel_transfer sent 1 s into a stall ends it within
     CANCEL_LIMIT seconds;
  c. the error carries CONNECTION_LOST, or the next statement on the session
     fails at once with it;
  d. after reconnect (and on the same session where it still answers, for
     extra replies and released stalls) a statement shows its own marker;
  e. cvcall's resident memory grows by at most max(MEMORY_FLOOR, 8 x the
     bytes the proxy delivered);
  f. cvcall lives (a death is reported with its signal);
  g. each statement the cell sends reaches the server at most once for each
     time the cell ran it: the proxy counts the statement's bytes forwarded
     on every connection it accepted for the cell (a resend usually comes
     on a new connection), and where the server is real it counts too (the
     statement notes its marker in a table of the server's).
The counted cells (reply_lost, error_reply, server_kill, server_restart,
cancel_ignored, deadline, and the lost reply on the paths other than Run:
Explain with analyze, transaction begin, grid save, export, an engine's
console) are judged by g, by a. without a code's name (they must fail,
but for cancel_ignored: a success there is the statement's own), by f.,
and by the session after: the next statement shows its own result or
fails within AT_ONCE, and after reconnect a statement shows its own. A
clean run of the marker statement before the fault must count exactly
once, at the proxy and on the server, or the cell fails as a harness
fault.
Each cell prints "ENGINE CASE: PASS|FAIL|SKIP reason"; the last line is
"N passed, N failed, N skipped".

Usage: oracle.py --cvcall PATH [--engine NAME]... [--case NAME]... [--list]
                 [--timeout SECS] [--hang-cap SECS] [--waits]
(--waits: the table of waits instead, WAIT_CASES below)
(run under scripts/services.sh run -- for the real servers), e.g. one cell:
  CI=true scripts/services.sh run -- python3 tests/fault_oracle/oracle.py \
      --cvcall build/test/tools/cvcall --engine PostgreSQL --case stall_before
or one engine through ctest: ctest -R fault_oracle.PostgreSQL. Exit 0 when
nothing failed, 1 on a failure, 77 when every cell was skipped for a missing
service outside CI (CI=true turns a missing service into a failure).

THE ENGINE INTERFACE (engines_wire.py, engines_http.py: each a module with
ENGINES, a list of classes derived from Engine below). An engine entry gives:
  name                 the ctest suffix and first word of each line
  cases                names of CASES that apply (default: all wire cases
                       it has what for; see Engine.applies)
  start() / stop()     bring up and take down what it needs (a fake, a spare
                       server); raise Missing(reason) when a service is
                       absent, so the cell skips (fails under CI)
  upstream(case)       (host, port) the proxy forwards to for that case
  draft(port, case)    the save_connection draft pointing at 127.0.0.1:port
  marker_sql(marker)   a statement that returns the text `marker` as a value
  new_marker()         a fresh marker text (default: random; a scripted fake
                       draws from the markers its script answers)
  trigger(marker)      the bytes of that marker in the request on the wire
                       (None: the stream is encrypted; the fault lands on the
                       next client chunk)
  long_trigger(marker) the same for long_sql/slow_sql/the export (default:
                       trigger(marker))
  long_sql(marker)     a statement of thousands of rows whose request holds
                       trigger(marker) (stalls mid-rows, the export)
  export_source(marker) the export_data source (default: long_sql as query;
                       None: the export cells skip)
  shows(value, marker) whether a run_sql reply value shows the marker
                       (default: the marker is in the first outcome's rows)
  payload(case)        the bytes for the case named (inject_before,
                       inject_mid, inject_after, oversize: a reply far larger
                       than asked or whose length lies, count_lie: one whose
                       count of columns, rows or values lies), or a function of
                       the reply's bytes seen so far returning them: the engine's
                       own message of the wrong type, or an oversized or
                       lying reply (None: the case does not apply)
  whole_oversize       True when the oversize payload is a whole, well-formed
                       message (only its size is wrong): refusing it may then
                       leave the session answering; whole(case) says the same
                       of any payload case (default: oversize and this flag)
  split(gathered)      the offset of a message boundary among the rows of a
                       reply gathered so far (inject_mid, stall_mid), or None
                       when the reply holds no rows yet (the proxy lets it
                       through and tries the next reply); not defined: the
                       proxy's default (half of the first reply)
  pause() / resume()   SIGSTOP / SIGCONT of the server behind upstream(case)
                       for the sigstop cases (None when it cannot)
  slow_sql(marker)     rows the server produces slowly (SIGSTOP mid-rows);
  slow_export_source(marker) its export (default: slow_sql as query)
  own_words            regular expressions of the engine's own error texts
                       that begin in lower case (not a driver's raw words)
  keeps_session        True for an engine whose session lives in no TCP
                       connection (HTTP): a fault fails its statement and
                       the next one shows its own result, without
                       CONNECTION_LOST
  reopen_secs          for an engine whose session opens a new connection
                       by itself for the statement after a loss (Redis): on
                       a server still stopped that statement is a connect,
                       bounded by this connect time-out of its draft, and
                       may fail as one (None: the session stays lost and
                       answers at once)
  settle(session)      optional: anything to do on a fresh session before a
                       case (default nothing)
  count_trigger(marker) the bytes the proxy counts for one run of
                       marker_sql(marker): once in the stream for each run
                       (default: trigger(marker); None: not counted)
  long_count_trigger(marker) the same for long_sql/slow_sql (default
                       long_trigger(marker))
  export_count_trigger(marker) the same for one export (default
                       long_count_trigger(marker))
  export_waits         whether the waits' table holds its exports to its
                       bounds too (default False)
  server_counts(case, markers) {marker: times the server ran its statement}
                       read from the server behind upstream(case), or None
                       where there is no real server to ask
  run_reply(reply)      whether a reply's bytes answer the request that ran the
                       statement (a lost reply must be that one, not the
                       answer to a parse before it); None: the first reply
The counted cells need, each where it applies (None: the cell skips):
  sleepy_sql(marker, secs) a marker statement that takes `secs` on the server
  kill_running(case, marker) ends, from a second connection, the server
                       session that runs the statement holding `marker`
  restart(case)        restarts the server behind upstream(case) (a spare)
  cancel_bytes()       bytes of the engine's cancel request on the wire
                       (the proxy swallows them: the server never acts)
  explain_sql(marker)  a statement Explain with analyze runs (it notes the marker)
  begin_text           the bytes of the statement that begins a transaction
  grid(marker)         (object, changes) for apply_changes that writes the
                       marker into a row
  commit_text          the bytes of the statement that commits a grid save
                       (its reply is the one lost), if it has one
  console(session, marker) (command, args) of the engine's console running
                       a line that holds the marker
  error_reply          the server's whole answer that it failed, which does
                       not tell whether the statement ran (an HTTP 500)
"""

import argparse
import importlib
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fault_proxy import FaultProxy  # noqa: E402

# The engine modules import this file as "oracle", also when it runs as a script.
sys.modules.setdefault("oracle", sys.modules[__name__])

GRACE = 5.0           # answer within the statement time-out plus this
CANCEL_AT = 1.0       # a cancel is sent this long into a stall
CANCEL_LIMIT = 3.5    # and must end the wait within this (room for a loaded machine)
AT_ONCE = 2.0         # "fails at once" on a session already lost
HANG_CAP = 10.0       # past the deadline: how long more to wait, to report when it ends
MEMORY_FLOOR = 160 << 20
MEMORY_FACTOR = 8
IN_CI = os.environ.get("CI") == "true"
OS_WORDS = re.compile(r"^(Connection timed out|Connection reset by peer|Broken pipe|"
                      r"Resource temporarily unavailable|Operation timed out|Success)\.?$", re.I)


# Faults the oracle finds that are not fixed yet, each with what a user
# meets. Such a cell still runs: its failure is reported as OPEN, and once it
# passes the run fails until it is taken off this list.
OPEN = {}


# Faults seen in some runs only: a failure is reported as OPEN, a pass as
# a pass, until the cause is found.
INTERMITTENT = {}


class Missing(Exception):
    """A service an engine needs is not there."""


class Skip(Exception):
    """The cell does not apply."""


class Case:
    def __init__(self, name, fault=None, statement="marker", action="wait", payload=False,
                 sigstop=False, same_session=False, expect="error", path="run", needs=(),
                 counted=False, restart=False):
        self.name = name
        self.path = path            # run | explain | begin | save | export | console
        self.needs = needs          # what the engine must have (counted cells)
        self.counted = counted      # judged by body_counted
        self.restart = restart      # restarts the (spare) server mid-statement
        self.fault = fault          # the proxy fault (None: no proxy fault)
        self.statement = statement  # marker | long | export | slow | slow_export
        self.action = action        # wait | cancel | cancel_release
        self.payload = payload      # needs the engine's payload bytes
        self.sigstop = sigstop      # stops the server itself
        self.same_session = same_session  # the session may still answer after
        # error: the statement must fail; complete: the reply was whole, so it
        # shows its marker; lost: it may succeed as far as the fault lets it
        # see, but then the next statement must fail at once as lost.
        self.expect = expect

    @property
    def spare(self):
        """Whether the cell needs a server of its own (it stops or restarts it)."""
        return self.sigstop or self.restart


# The table: each engine meets each case that applies to it.
CASES = {c.name: c for c in [
    Case("extra", "extra", expect="complete", same_session=True),
    Case("inject_before", "inject_before", payload=True),
    Case("inject_mid", "inject_mid", statement="long", payload=True, expect="lost"),
    Case("inject_after", "inject_after", payload=True, expect="complete", same_session=True),
    Case("cut_open", "cut_open"),
    Case("cut_close", "cut_close"),
    Case("stall_before", "stall_before"),
    Case("stall_before_cancel", "stall_before", action="cancel"),
    Case("stall_release", "stall_before", action="cancel_release", same_session=True),
    Case("stall_mid", "stall_mid", statement="long"),
    Case("stall_mid_cancel", "stall_mid", statement="long", action="cancel"),
    Case("export_stall_cancel", "stall_mid", statement="export", action="cancel"),
    Case("oversize", "replace", payload=True),
    Case("count_lie", "replace", payload=True),
    Case("sigstop_before", sigstop=True),
    Case("sigstop_rows", statement="slow", sigstop=True),
    Case("sigstop_cancel", statement="slow", action="cancel", sigstop=True),
    Case("sigstop_export", statement="slow_export", action="cancel", sigstop=True),
    # The counted cells: the statement must not run twice.
    Case("reply_lost", "lose_reply", counted=True),
    Case("export_reply_lost", "lose_reply", path="export", counted=True),
    Case("server_kill", statement="sleepy", action="kill", counted=True,
         needs=("sleepy_sql", "kill_running")),
    Case("server_restart", statement="sleepy", action="restart", restart=True, counted=True,
         needs=("sleepy_sql", "restart_server")),
    Case("cancel_ignored", statement="sleepy", action="cancel", counted=True, expect="any",
         needs=("sleepy_sql", "cancel_bytes")),
    Case("deadline", statement="overlong", counted=True, needs=("sleepy_sql",)),
    Case("explain_reply_lost", "lose_reply", path="explain", counted=True, needs=("explain_sql",)),
    Case("begin_reply_lost", "lose_reply", path="begin", counted=True, needs=("begin_text",)),
    Case("save_reply_lost", "lose_reply", path="save", counted=True, needs=("grid",)),
    Case("console_reply_lost", "lose_reply", path="console", counted=True, needs=("console",)),
    # The server answers that it failed, in words that do not say whether it ran.
    Case("error_reply", "replace", counted=True, needs=("error_reply",)),
]}


class Engine:
    name = "?"
    cases = None

    def start(self):
        pass

    def stop(self):
        pass

    def upstream(self, case):
        raise NotImplementedError

    def draft(self, port, case):
        raise NotImplementedError

    def marker_sql(self, marker):
        raise NotImplementedError

    def trigger(self, marker):
        return marker.encode()

    def long_trigger(self, marker):
        return self.trigger(marker)

    def new_marker(self):
        return "cvmk%06x" % random.randrange(1 << 24)

    def long_sql(self, marker):
        raise NotImplementedError

    def slow_sql(self, marker):
        return None

    def export_source(self, marker):
        return {"type": "query", "sql": self.long_sql(marker)}

    def slow_export_source(self, marker):
        return {"type": "query", "sql": self.slow_sql(marker)}

    def shows(self, value, marker):
        outcomes = value.get("value", {}).get("outcomes") or []
        return any(o.get("result") and marker in json.dumps(o["result"].get("rows"))
                   for o in outcomes)

    def payload(self, case):
        return None

    def split(self, gathered):
        return None

    pause = None
    resume = None
    reopen_secs = None
    whole_oversize = False

    def count_trigger(self, marker):
        return self.trigger(marker)

    def long_count_trigger(self, marker):
        return self.long_trigger(marker)

    def export_count_trigger(self, marker):
        return self.long_count_trigger(marker)

    def server_counts(self, case, markers):
        return None

    run_reply = None
    sleepy_sql = None
    kill_running = None
    restart_server = None
    cancel_bytes = None
    explain_sql = None
    begin_text = None
    grid = None
    commit_text = None
    console = None
    error_reply = None

    def whole(self, case):
        return case == "oversize" and self.whole_oversize

    def applies(self, case):
        c = CASES[case]
        if self.cases is not None and case not in self.cases:
            return False
        if c.sigstop and (self.pause is None or self.slow_sql("x") is None and c.statement != "marker"):
            return False
        if any(getattr(self, n, None) is None for n in c.needs):
            return False
        return True


def draft_of(name, config, password=None, ssh_secrets=None):
    return {"name": name, "folder_id": None, "environment": "Local", "favorite": False,
            "config": config,
            "password": {"action": "set", "value": password} if password else {"action": "keep"},
            "ssh_secrets": ssh_secrets or []}


def need_env(*names):
    missing = [n for n in names if not os.environ.get(n)]
    if missing:
        raise Missing("no %s (run under scripts/services.sh run)" % ", ".join(missing))


# ---------------------------------------------------------------- cvcall

class Cvcall:
    """cvcall with every line sent under an id, answers matched by id."""

    def __init__(self, path, folder):
        self.log_path = os.path.join(folder, "cvcall.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([path, "--data-dir", os.path.join(folder, "data"),
                                      "--memory-secrets"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        self.answers = {}
        self.cond = threading.Condition()
        self.ended = False
        self.n = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.peak_rss = 0
        self.sampling = True
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                reply = json.loads(line)
            except ValueError:
                continue
            if "id" in reply:
                with self.cond:
                    self.answers[reply["id"]] = reply
                    self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def rss(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def _sample(self):
        while self.sampling and self.proc.poll() is None:
            self.peak_rss = max(self.peak_rss, self.rss())
            time.sleep(0.02)

    def send(self, command, args=None):
        self.n += 1
        ident = "c%d" % self.n
        line = {"command": command, "id": ident}
        if args is not None:
            line["args"] = args
        try:
            self.proc.stdin.write(json.dumps(line) + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            pass
        return ident

    def wait(self, ident, timeout):
        """(reply or None, seconds waited); None: no answer in time or death."""
        start = time.monotonic()
        with self.cond:
            while ident not in self.answers and not self.ended:
                left = timeout - (time.monotonic() - start)
                if left <= 0:
                    break
                self.cond.wait(left)
            return self.answers.pop(ident, None), time.monotonic() - start

    def call(self, command, args=None, timeout=60):
        reply, _ = self.wait(self.send(command, args), timeout)
        return reply

    def death(self):
        """Why cvcall is gone, or None while it lives."""
        code = self.proc.poll()
        if code is None and self.ended:
            # Its output has ended: it is on its way out.
            try:
                code = self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                code = None
        if code is None:
            return None
        text = ""
        try:
            with open(self.log_path, errors="replace") as f:
                text = f.read()
        except OSError:
            pass
        m = re.search(r"AddressSanitizer: (\S+)", text)
        if code < 0:
            return "cvcall died of signal %s" % signal.Signals(-code).name
        if m:
            return "cvcall died: AddressSanitizer %s (exit %d)" % (m.group(1), code)
        return "cvcall ended with exit %d" % code

    def stop(self):
        self.sampling = False
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self.reader.join(timeout=10)
        self.log.close()


# ---------------------------------------------------------------- judging

def error_of(reply):
    """The error of a command reply (its own or its first failed outcome)."""
    if reply is None:
        return None
    if not reply.get("ok"):
        e = reply.get("error")
        return e if isinstance(e, dict) else {"message": str(e), "code": None}
    value = reply.get("value") or {}
    for o in (value.get("value") or {}).get("outcomes") or []:
        if o.get("error"):
            return o["error"]
    return None


def words_fault(error, engine=None):
    """Why an error's words are not the program's own, or None. An engine
    names in `own_words` the texts of its own that begin in lower case."""
    message = (error.get("message") or "").strip()
    if engine is not None and any(re.match(p, message) for p in getattr(engine, "own_words", ())):
        return None
    if not message:
        return "an error without words"
    if OS_WORDS.match(message):
        return "the system's words %r" % message
    if message[0].islower():
        # The program's messages are sentences; a driver's own text is not.
        return "a driver's raw words %r" % message[:90]
    return None


def is_lost(error):
    """Whether the window offers Reconnect for the error: the lost
    connection's code, or an SSH route that closed (its words are the mark)."""
    # CONNECTION_LOST (it may have run), CONNECTION_LOST_UNSENT (nothing was
    # sent) and CONNECTION_LOST_CANCEL_UNANSWERED all offer Reconnect.
    code = error.get("code") or ""
    return code == "CONNECTION_LOST" or code.startswith("CONNECTION_LOST_") \
        or error.get("message") == "The SSH tunnel closed."


def brief(error):
    if error is None:
        return "none"
    text = "%s %r" % (error.get("code"), (error.get("message") or "")[:90])
    if error.get("detail"):
        text += " (%s)" % str(error["detail"])[:80]
    return text


def rows_count(value):
    outcomes = (value.get("value") or {}).get("outcomes") or []
    return sum(len((o.get("result") or {}).get("rows") or []) for o in outcomes)


class Fail(Exception):
    pass


class CaseRun:
    """One cell: a fresh cvcall, proxy and session."""

    def __init__(self, engine, case, cvcall_path, timeout, hang_cap=HANG_CAP):
        self.hang_cap = hang_cap
        self.engine = engine
        self.case = case
        self.cvcall_path = cvcall_path
        self.timeout = timeout

    def run(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cv-oracle-")
        host, port = self.engine.upstream(self.case)
        self.proxy = FaultProxy(host, port)
        self.cv = Cvcall(self.cvcall_path, self.tmp.name)
        self.paused = False
        self.runs = {}          # counted bytes -> times the cell ran their statement
        self.server_runs = {}   # marker -> the same, for the server's own count
        try:
            self.setup()
            return self.body_counted() if self.case.counted else self.body()
        finally:
            if self.paused:
                self.engine.resume()
            self.proxy.release()
            self.cv.stop()
            self.proxy.close()
            self.tmp.cleanup()

    # -- plumbing
    def alive(self):
        d = self.cv.death()
        if d:
            raise Fail(d)

    def ok(self, command, args=None, timeout=60):
        reply = self.cv.call(command, args, timeout)
        self.alive()
        if reply is None:
            raise Fail("setup: %s gave no answer" % command)
        if not reply.get("ok"):
            raise Fail("setup: %s failed: %s" % (command, reply.get("error")))
        return reply["value"]

    def setup(self):
        settings = self.ok("get_settings")
        settings.update({"timeout_secs": self.timeout, "row_limit": 50000})
        self.ok("save_settings", {"settings": settings})
        saved = self.ok("save_connection", {"draft": self.engine.draft(self.proxy.port, self.case)})
        self.connection_id = saved["id"]
        reply = self.cv.call("connect", {"connectionId": self.connection_id}, 60)
        self.alive()
        if reply and not reply.get("ok") and (reply["error"] or {}).get("code") == "SSH_HOST_KEY_UNKNOWN":
            fingerprint = reply["error"]["detail"].rsplit(" ", 1)[1]
            self.ok("trust_host_key", {"host": "127.0.0.1", "port": self.proxy.port,
                                       "fingerprint": fingerprint})
            reply = self.cv.call("connect", {"connectionId": self.connection_id}, 60)
        if reply is None or not reply.get("ok"):
            raise Fail("setup: connect failed: %s" % (reply and reply.get("error")))
        self.session = reply["value"]["session_id"]
        if hasattr(self.engine, "settle"):
            self.engine.settle(self)
        m = self.engine.new_marker()
        r = self.run_marker(m, self.timeout + 30)[0]
        if r is None or not self.engine.shows(r.get("value", {}), m):
            raise Fail("setup: the marker statement did not show its marker before any fault: %s"
                       % json.dumps(r)[:300])
        # The counts of one clean run: what the judge of the counts stands on.
        needle = self.engine.count_trigger(m)
        if needle is not None and self.proxy.count(needle) != 1:
            raise Fail("harness: one clean run of the statement shows its counted bytes %d times"
                       % self.proxy.count(needle))
        server = self.engine.server_counts(self.case, [m])
        if server is not None and server.get(m, 0) != 1:
            raise Fail("harness: the server counted one clean run %d times" % server.get(m, 0))
        time.sleep(0.2)  # let the reply's tail pass before arming
        self.rss_before = self.cv.rss()
        self.cv.peak_rss = self.rss_before
        self.bytes_before = self.proxy.bytes_to_client

    def count(self, needle, marker=None):
        """One more run of a statement: its bytes (and its marker, on a
        server that counts) may reach the server once more."""
        if needle is not None:
            if isinstance(needle, str):
                needle = needle.encode()
            self.proxy.watch(needle)
            self.runs[needle] = self.runs.get(needle, 0) + 1
        if marker is not None:
            self.server_runs[marker] = self.server_runs.get(marker, 0) + 1

    def run_marker(self, m, timeout):
        self.count(self.engine.count_trigger(m), m)
        return self.run_sql(self.engine.marker_sql(m), timeout)

    def count_problems(self):
        """Statements that reached or ran on the server more often than the cell ran them."""
        out = []
        for needle, runs in self.runs.items():
            n = self.proxy.count(needle)
            if n > runs:
                out.append("the statement holding %r reached the server %d times for %d runs"
                           % (needle.decode(errors="replace")[:48], n, runs))
        got = self.engine.server_counts(self.case, list(self.server_runs)) if self.server_runs else None
        for m, runs in (self.server_runs.items() if got is not None else ()):
            if got.get(m, 0) > runs:
                out.append("the server ran the statement of %s %d times for %d runs" % (m, got[m], runs))
        return out

    def run_sql(self, sql, timeout):
        ident = self.cv.send("run_sql", {"sessionId": self.session, "sql": sql, "params": [],
                                         "confirmation": None})
        return self.cv.wait(ident, timeout)

    # -- the cell
    def body(self):
        c = self.case
        deadline = self.timeout + GRACE
        m = self.engine.new_marker()
        if c.sigstop and c.statement == "marker":
            self.engine.pause()
            self.paused = True
        # The statement's own connection, where the proxy can read it: the
        # program's reads on others before it (the guard's) are not its rows.
        # Through a tunnel every byte is the route's.
        own = self.engine.trigger(m)
        arrived = (lambda: self.proxy.bytes_to_marked) if own is not None else (lambda: self.proxy.bytes_to_client)
        if c.sigstop and c.statement != "marker":
            if own is not None:
                self.proxy.mark(own)
            arrived_before = arrived()
        start = time.monotonic()
        ident = self._send_statement(m)
        if c.sigstop and c.statement != "marker":
            # Stop the server once its rows have begun to arrive.
            t0 = time.monotonic()
            while arrived() == arrived_before and time.monotonic() - t0 < 10:
                time.sleep(0.005)
            if arrived() == arrived_before:
                raise Fail("harness: no rows arrived before the stop")
            self.engine.pause()
            self.paused = True
        cancel_sent = None
        if c.action in ("cancel", "cancel_release"):
            time.sleep(CANCEL_AT)
            if c.fault is not None and not self.proxy.fired.is_set():
                raise Fail("harness: the trigger was never seen in the request")
            reply, _ = self.cv.wait(ident, 0)
            if reply is not None:
                raise Fail("answered before the cancel while the reply was held: %s" % brief(error_of(reply)))
            cancel_sent = time.monotonic()
            if c.statement in ("export", "slow_export"):
                cancel = self.cv.send("cancel_transfer", {"jobId": self.job})
            else:
                cancel = self.cv.send("cancel_query", {"sessionId": self.session})
        reply, _ = self.cv.wait(ident, deadline - (time.monotonic() - start))
        elapsed = time.monotonic() - start
        problems = []
        late = None
        if reply is None:
            self.alive()
            if c.fault is not None and not self.proxy.fired.is_set():
                raise Fail("harness: the trigger was never seen in the request")
            reply, _ = self.cv.wait(ident, self.hang_cap)
            self.alive()
            late = time.monotonic() - start
            if reply is None:
                raise Fail("no answer within %.0f s (time-out %d s)%s" % (
                    late, self.timeout, self._cancel_note(cancel_sent)))
            problems.append("answered only after %.1f s (%s)" % (late, brief(error_of(reply))))
        self.alive()
        if c.fault is not None and not self.proxy.fired.is_set():
            raise Fail("harness: the trigger was never seen in the request")
        if cancel_sent is not None:
            took = time.monotonic() - cancel_sent if late else start + elapsed - cancel_sent
            if took > CANCEL_LIMIT and not late:
                problems.append("the cancel took %.1f s to end the wait" % took)
            self.cv.wait(cancel, 5)
        error = error_of(reply)
        lost = error is not None and is_lost(error)
        value = reply.get("value") or {}
        succeeded = error is None
        if c.expect == "complete":
            if error is not None:
                problems.append("the whole reply came back as an error: %s" % brief(error))
            elif not self.engine.shows(value, m) and c.statement == "marker":
                problems.append("the statement did not show its own marker: %s" % json.dumps(reply)[:200])
        elif error is None:
            # (A stateless engine's success is judged with its session below.)
            if (c.expect == "error" or c.statement == "marker") and \
                    not getattr(self.engine, "keeps_session", False):
                what = ("%d rows" % rows_count(value) if c.statement != "marker" else
                        "its own marker" if self.engine.shows(value, m) else
                        "no marker: %s" % json.dumps(reply)[:160])
                problems.append("a broken reply ended as a success showing %s" % what)
        else:
            w = words_fault(error, self.engine)
            if w:
                problems.append(w)

        # A statement that ended by its time-out or a cancel, without giving
        # its connection up, may go on with the session only if the bytes the
        # peer held back cannot become the next statement's answer: they are
        # let go first, and the next statement must still show its own.
        stopped = error is not None and not lost and error.get("kind") in ("timeout", "cancelled")
        if c.action == "cancel_release" or (stopped and not c.sigstop):
            self.proxy.release()
            time.sleep(0.5)
        elif c.fault in ("extra", "inject_after"):
            # The unasked bytes come after a quiet period: the next statement
            # goes once they are on their way, as a user's next one would.
            self.proxy.applied.wait(3)
            time.sleep(0.3)

        # The session after the fault: once lost, the next statement answers
        # at once; where it still answers, it shows its own result, and a
        # fault that was not reported lost shows there as CONNECTION_LOST.
        nm = self.engine.new_marker()
        # Only a server still stopped makes that new connect wait.
        reopens = lost and c.sigstop and self.engine.reopen_secs is not None
        answer_within = max(self.timeout, self.engine.reopen_secs if reopens else 0) + GRACE
        t0 = time.monotonic()
        after, _ = self.run_marker(nm, answer_within)
        took = time.monotonic() - t0
        self.alive()
        e2 = error_of(after)
        own = after is not None and e2 is None and self.engine.shows(after.get("value") or {}, nm)
        then = ("next statement its own" if own else
                "next statement a new connect" if reopens else "next statement lost at once")
        if after is None:
            problems.append("the next statement on the session gave no answer within %.0f s"
                            % answer_within)
        elif reopens:
            # A connect to a server that may still be stopped.
            if took > self.engine.reopen_secs + GRACE:
                problems.append("the next statement's new connect took %.1f s" % took)
            elif not own and (e2 is None or not (is_lost(e2) or e2.get("kind") in ("network", "timeout"))):
                problems.append("the next statement's new connect gave %s" % brief(e2))
        elif lost:
            if took > AT_ONCE:
                problems.append("the next statement on the lost session took %.1f s" % took)
            elif not own and (e2 is None or not is_lost(e2)):
                problems.append("the next statement on the lost session gave %s" % brief(e2))
        elif e2 is not None and is_lost(e2):
            # While the server is still stopped, the session learns of it
            # only within the next statement's own time-out.
            limit = self.timeout + GRACE if c.sigstop else AT_ONCE
            if took > limit:
                problems.append("the next statement took %.1f s to report the lost connection" % took)
            lost = True
        elif e2 is not None:
            problems.append("the next statement failed with %s (the faulted one: %s)"
                            % (brief(e2), brief(error)))
        elif not own:
            stale = self.engine.shows(after.get("value") or {}, m)
            problems.append("the next statement returned %s" % (
                "the faulted statement's rows" if stale else
                "not its own result: %s" % json.dumps(after)[:200]))
        elif getattr(self.engine, "keeps_session", False):
            # A stateless engine opens a new connection per request: the
            # fault must have failed its statement, and the session goes on.
            # A success is sound only where it shows the statement's own
            # result (the engine asked again, or its client skipped the
            # unasked reply).
            own_marker = c.statement == "marker" and self.engine.shows(value, m)
            if c.expect != "complete" and succeeded and not own_marker:
                problems.append("a broken reply ended as a success (%d rows)" % rows_count(value))
        elif stopped:
            pass  # ended by its time-out or cancel, and the session shows its own results
        elif c.expect != "complete" and not (c.same_session and not succeeded) \
                and not (not succeeded and self.engine.whole(c.name)):
            problems.append("no CONNECTION_LOST: the fault gave %s and the session goes on"
                            % ("a success (%d rows)" % rows_count(value) if succeeded else brief(error)))

        if self.paused:
            self.engine.resume()
            self.paused = False

        # A new connection shows its own result (not tried while a hung
        # statement still holds the session: that is reported above).
        r = None
        if after is not None:
            r = self.cv.call("reconnect", {"sessionId": self.session, "connectionId": self.connection_id,
                                           "database": None}, self.timeout + 30)
        self.alive()
        if after is None:
            pass
        elif r is None or not r.get("ok"):
            problems.append("reconnect failed: %s" % (brief(error_of(r)) if r else "no answer"))
        else:
            self.session = r["value"]["session_id"]
            nm = self.engine.new_marker()
            after, _ = self.run_marker(nm, self.timeout + GRACE)
            self.alive()
            if after is None:
                problems.append("after reconnect the statement gave no answer")
            elif error_of(after) is not None:
                problems.append("after reconnect the statement failed: %s" % brief(error_of(after)))
            elif not self.engine.shows(after.get("value", {}), nm):
                problems.append("after reconnect the statement did not show its own result: %s"
                                % json.dumps(after)[:200])

        problems.extend(self.count_problems())
        grown = self.cv.peak_rss - self.rss_before
        delivered = self.proxy.bytes_to_client - self.bytes_before
        bound = max(MEMORY_FLOOR, MEMORY_FACTOR * delivered)
        if grown > bound:
            problems.append("memory grew by %d MiB for %d KiB received" % (grown >> 20, delivered >> 10))
        self.alive()
        if problems:
            raise Fail("; ".join(problems) + " [%s, %.1f s]" % (brief(error), elapsed if not late else late))
        return "%s in %.1f s; %s; memory +%d MiB" % (brief(error) if error else "whole reply", elapsed,
                                                    then, max(0, grown) >> 20)

    # -- the counted cells
    SLEEP = 3.0      # how long a sleepy statement takes on the server
    ACT_AT = 1.0     # the kill, restart or cancel comes this long into it

    def body_counted(self):
        c = self.case
        e = self.engine
        m = e.new_marker()
        deadline = self.timeout + GRACE + (30 if c.restart else 0)
        if c.name == "cancel_ignored":
            self.proxy.swallow(e.cancel_bytes())
        start = time.monotonic()
        ident, command = self._send_counted(m)
        if c.action != "wait":
            time.sleep(self.ACT_AT)
            reply, _ = self.cv.wait(ident, 0)
            if reply is not None:
                raise Fail("harness: %s answered before the %s: %s" % (command, c.action, brief(error_of(reply))))
            if c.action == "kill":
                e.kill_running(self.case, m)
            elif c.action == "restart":
                e.restart_server(self.case)
            else:
                cancel = self.cv.send("cancel_query", {"sessionId": self.session})
        reply, _ = self.cv.wait(ident, deadline - (time.monotonic() - start))
        elapsed = time.monotonic() - start
        self.alive()
        if c.fault is not None and not self.proxy.fired.is_set():
            raise Fail("harness: the trigger was never seen in the request")
        if reply is None:
            raise Fail("%s gave no answer within %.0f s (time-out %d s)" % (command, deadline, self.timeout))
        if c.action == "cancel":
            self.cv.wait(cancel, 5)
        problems = []
        error = error_of(reply)
        if error is None and c.expect == "error":
            # The client never saw the server's answer to what it sent, or
            # the server ended the session under it: a success came from
            # sending the statement again.
            problems.append("%s succeeded, though %s" % (command, {
                "lose_reply": "its reply was lost", "kill": "the server ended its session",
                "restart": "the server restarted under it", "replace": "the server answered that it failed"}.get(
                    c.fault or c.action, "it was stopped")))
        elif error is not None:
            w = words_fault(error, e)
            if w:
                problems.append(w)
        elif c.path == "run" and not e.shows(reply.get("value") or {}, m):
            problems.append("%s succeeded without its own result: %s" % (command, json.dumps(reply)[:200]))
        if c.fault is not None:
            self.proxy.applied.wait(3)
        if c.statement in ("sleepy", "overlong"):
            # A statement the client gave up on may still hold the session
            # on the server: let it end.
            time.sleep(max(0.0, self.SLEEP * (2 if c.statement == "overlong" else 1) - elapsed) + 0.3)

        # The session after: the next statement shows its own result or
        # fails at once; after reconnect a statement shows its own.
        nm = e.new_marker()
        t0 = time.monotonic()
        after, _ = self.run_marker(nm, self.timeout + GRACE)
        took = time.monotonic() - t0
        self.alive()
        e2 = error_of(after)
        if after is None:
            problems.append("the next statement gave no answer within %.0f s" % (self.timeout + GRACE))
        elif e2 is not None and took > AT_ONCE:
            problems.append("the next statement took %.1f s to fail with %s" % (took, brief(e2)))
        elif e2 is None and not e.shows(after.get("value") or {}, nm):
            problems.append("the next statement did not show its own result: %s" % json.dumps(after)[:200])
        if after is not None:
            r = self.cv.call("reconnect", {"sessionId": self.session, "connectionId": self.connection_id,
                                           "database": None}, self.timeout + 30)
            self.alive()
            if r is None or not r.get("ok"):
                problems.append("reconnect failed: %s" % (brief(error_of(r)) if r else "no answer"))
            else:
                self.session = r["value"]["session_id"]
                nm = e.new_marker()
                after, _ = self.run_marker(nm, self.timeout + GRACE)
                self.alive()
                if after is None or error_of(after) is not None or \
                        not e.shows(after.get("value", {}), nm):
                    problems.append("after reconnect the statement did not show its own result: %s"
                                    % (json.dumps(after)[:200] if after else "no answer"))
        problems.extend(self.count_problems())
        self.alive()
        if problems:
            raise Fail("; ".join(problems) + " [%s, %.1f s]" % (brief(error), elapsed))
        counted = ["%d/%d" % (self.proxy.count(n), r) for n, r in self.runs.items()]
        on_server = self.engine.server_counts(c, list(self.server_runs))
        if on_server:
            counted.append("on the server %d/%d" % (sum(on_server.values()), sum(self.server_runs.values())))
        return "%s in %.1f s; counted %s" % (brief(error) if error else "success", elapsed,
                                             ", ".join(counted) or "nothing")

    def _send_counted(self, m):
        """Sends the cell's command (the fault armed on its bytes); (id, its name)."""
        c = self.case
        e = self.engine
        sid = self.session
        if c.path == "run":
            secs = {"sleepy": self.SLEEP, "overlong": self.timeout * 2}.get(c.statement)
            sql = e.marker_sql(m) if secs is None else e.sleepy_sql(m, secs)
            needle, command, args = e.count_trigger(m), "run_sql", {
                "sessionId": sid, "sql": sql, "params": [], "confirmation": None}
            trigger = e.trigger(m)
        elif c.path == "explain":
            needle, command, args = e.count_trigger(m), "explain", {
                "sessionId": sid, "sql": e.explain_sql(m), "params": [], "analyze": True}
            trigger = e.trigger(m)
        elif c.path == "begin":
            needle = trigger = e.begin_text
            command, args = "transaction", {"sessionId": sid, "action": "begin"}
            m = None
        elif c.path == "save":
            obj, changes = e.grid(m)
            needle, command, args = e.count_trigger(m), "apply_changes", {
                "sessionId": sid, "object": obj, "changes": changes, "fullRow": False,
                "confirmation": None}
            # The reply lost is the commit's, where the save has one.
            trigger = e.commit_text or e.trigger(m)
        elif c.path == "export":
            source = e.export_source(m)
            if source is None:
                raise Skip("the engine exports no statement")
            # The fault lands on the request that runs the export's statement.
            needle = e.export_count_trigger(m)
            trigger = needle if needle is not None else e.long_trigger(m)
            m = None
            self.job = "job-%06x" % random.randrange(1 << 24)
            command, args = "export_data", {
                "sessionId": sid, "source": source, "format": "csv", "options": None,
                "path": os.path.join(self.tmp.name, "export.csv"), "jobId": self.job, "replace": True}
        else:  # console
            command, args = e.console(sid, m)
            needle = trigger = e.count_trigger(m)
            m = None
        if c.fault is not None:
            opts = {"which": e.run_reply} if c.fault == "lose_reply" and e.run_reply else {}
            self.proxy.arm(trigger, c.fault, e.error_reply if c.fault == "replace" else None, **opts)
        self.count(needle, m if e.server_counts(c, []) is not None else None)
        return self.cv.send(command, args), command

    def _send_statement(self, m):
        c = self.case
        if c.fault is not None:
            trigger = (self.engine.trigger(m) if c.statement == "marker"
                       else self.engine.long_trigger(m))
            payload = self.engine.payload(c.name) if c.payload else None
            if c.payload and payload is None:
                raise Skip("the engine has no payload for it")
            opts = {}
            if c.fault in ("inject_mid", "stall_mid") and type(self.engine).split is not Engine.split:
                opts["at"] = self.engine.split
            self.proxy.arm(trigger, c.fault, payload, **opts)
        st = c.statement
        if st in ("export", "slow_export"):
            source = self.engine.export_source(m) if st == "export" else self.engine.slow_export_source(m)
            if source is None:
                raise Skip("the engine exports no statement")
            if st == "export":
                self.count(self.engine.export_count_trigger(m))
            self.job = "job-%06x" % random.randrange(1 << 24)
            path = os.path.join(self.tmp.name, "export.csv")
            return self.cv.send("export_data", {"sessionId": self.session, "source": source,
                                                "format": "csv", "options": None, "path": path,
                                                "jobId": self.job, "replace": True})
        sql = {"marker": self.engine.marker_sql, "long": self.engine.long_sql,
               "slow": self.engine.slow_sql}[st](m)
        if st == "marker":
            self.count(self.engine.count_trigger(m), m)
        elif st in ("long", "slow"):
            self.count(self.engine.long_count_trigger(m))
        return self.cv.send("run_sql", {"sessionId": self.session, "sql": sql, "params": [],
                                        "confirmation": None})

    def _cancel_note(self, sent):
        return "" if sent is None else ", a cancel sent at %.0f s did not end it" % CANCEL_AT


# ---------------------------------------------------------------- waits

# The waits' table (--waits): every wait ends on time, from the first byte
# to the cancel. A peer that accepts and never answers, or drips its
# greeting, at connect and at test_connection; a reply dripped one byte
# every DRIP_GAP seconds through the whole result; every connection to the
# server stalled at once (a cancel's own too); the server's own process
# stopped (SIGSTOP), with and without a cancel; an export while every
# connection stalls, or the server is stopped; and a key browser's read on
# it cancelled (engines with key_read). Each ends within the connect
# time-out or the statement time-out plus GRACE, a cancel answers within
# CANCEL_LIMIT and ends the wait, in the program's words; once the fault
# ends, a new session shows its own results. The time-outs are short
# (WAIT_CONNECT_SECS, --timeout) to keep the table quick.
WAIT_CONNECT_SECS = 3
DRIP_GAP = 0.5
# The HTTP library's own texts, which a time-out must not show as they are.
CURL_WORDS = re.compile(r"Operation timed out after|Operation too slow|Connection timed out after")


class WaitCase:
    def __init__(self, name, fault, at="statement", action="wait", statement="marker", read="statement"):
        self.name = name
        self.fault = fault        # stall_everyone | drip_everyone | sigstop
        self.at = at              # connect | statement
        self.action = action      # wait | cancel
        # statement (run_sql) | key (the key browser's read, engine.key_read)
        self.read = read
        # What the engines' upstream() and applies() look at.
        self.sigstop = fault == "sigstop"
        self.statement = statement  # marker | export
        self.payload = False

    @property
    def spare(self):
        """A stopped server is one of the cell's own, as in the main table."""
        return self.sigstop


WAIT_CASES = {c.name: c for c in [
    WaitCase("connect_silent", "stall_everyone", at="connect"),
    WaitCase("connect_drip", "drip_everyone", at="connect"),
    WaitCase("drip_reply", "drip_everyone"),
    WaitCase("stall_all_cancel", "stall_everyone", action="cancel"),
    WaitCase("sigstop_wait", "sigstop"),
    WaitCase("sigstop_wait_cancel", "sigstop", action="cancel"),
    WaitCase("export_stall_all", "stall_everyone", statement="export"),
    WaitCase("sigstop_export", "sigstop", statement="export"),
    WaitCase("sigstop_key_read_cancel", "sigstop", action="cancel", read="key"),
]}


def can_stop_server(engine):
    """Whether the oracle can stop the process behind the engine's proxy."""
    return engine.pause is not None or hasattr(engine, "fake_process")


def wait_applies(engine, name):
    c = WAIT_CASES[name]
    cases = getattr(engine, "wait_cases", None)
    if cases is not None and name not in cases:
        return False
    # An export's cells, for the engines whose exports are held to them.
    if c.statement == "export" and not getattr(engine, "export_waits", False):
        return False
    if c.read == "key" and not hasattr(engine, "key_read"):
        return False
    return not c.sigstop or can_stop_server(engine)


class WaitRun(CaseRun):
    """One cell of the waits' table."""

    def run(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cv-oracle-")
        host, port = self.engine.upstream(self.case)
        self.proxy = FaultProxy(host, port)
        self.cv = Cvcall(self.cvcall_path, self.tmp.name)
        self.paused = False
        try:
            return self.body()
        finally:
            self.proxy.end_everyone()
            if self.paused:
                self._continue()
            self.proxy.release()
            self.cv.stop()
            self.proxy.close()
            self.tmp.cleanup()

    def draft(self):
        d = self.engine.draft(self.proxy.port, self.case)
        d["config"]["connect_timeout_secs"] = WAIT_CONNECT_SECS
        return d

    def _stop(self):
        if self.engine.pause is not None:
            self.engine.pause()
        else:
            stop_process(self.engine.fake_process().pid)
        self.paused = True

    def _continue(self):
        self.paused = False
        if self.engine.resume is not None:
            self.engine.resume()
        else:
            try:
                os.kill(self.engine.fake_process().pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    def _begin_fault(self):
        c = self.case
        if c.fault == "stall_everyone":
            self.proxy.stall_everyone()
        elif c.fault == "drip_everyone":
            self.proxy.drip_everyone(DRIP_GAP)
        else:
            self._stop()

    def _end_fault(self):
        self.proxy.end_everyone()
        if self.paused:
            self._continue()

    def _judge_end(self, what, reply, took, bound, problems, may_succeed):
        """Judges one command that had to end within `bound` seconds."""
        if reply is None:
            self.alive()
            late, _ = self.cv.wait(self._pending, self.hang_cap)
            self.alive()
            if late is None:
                raise Fail("%s: no answer within %.0f s (bound %.0f s)" % (what, took + self.hang_cap, bound))
            problems.append("%s answered only after more than %.1f s (%s)"
                            % (what, bound, brief(error_of(late))))
            return late
        error = error_of(reply)
        if took > bound:
            problems.append("%s took %.1f s, past its bound of %.0f s (%s)" % (what, took, bound, brief(error)))
        if error is None:
            if not may_succeed:
                problems.append("%s ended as a success under the fault" % what)
        else:
            w = words_fault(error, self.engine)
            if not w and CURL_WORDS.search(error.get("message") or ""):
                w = "libcurl's words %r" % (error.get("message") or "")[:90]
            if w:
                problems.append("%s: %s" % (what, w))
        return reply

    def _call_within(self, what, command, args, bound, problems, may_succeed=False):
        self._pending = self.cv.send(command, args)
        reply, took = self.cv.wait(self._pending, bound + 0.5)
        reply = self._judge_end(what, reply, took, bound, problems, may_succeed)
        return reply, took

    def _connect(self, connection_id, timeout=60):
        reply = self.cv.call("connect", {"connectionId": connection_id, "database": None}, timeout)
        self.alive()
        if reply and not reply.get("ok") and (reply["error"] or {}).get("code") == "SSH_HOST_KEY_UNKNOWN":
            fingerprint = reply["error"]["detail"].rsplit(" ", 1)[1]
            self.ok("trust_host_key", {"host": "127.0.0.1", "port": self.proxy.port,
                                       "fingerprint": fingerprint})
            reply = self.cv.call("connect", {"connectionId": connection_id, "database": None}, timeout)
        return reply

    def body(self):
        c = self.case
        settings = self.ok("get_settings")
        settings.update({"timeout_secs": self.timeout, "row_limit": 50000})
        self.ok("save_settings", {"settings": settings})
        saved = self.ok("save_connection", {"draft": self.draft()})
        self.connection_id = saved["id"]
        problems = []
        connect_bound = WAIT_CONNECT_SECS + GRACE
        statement_bound = self.timeout + GRACE
        summary = ""
        if c.at == "connect":
            # The route (an SSH host key) is trusted before the fault.
            first = self._connect(self.connection_id)
            if first is None or not first.get("ok"):
                raise Fail("setup: connect failed: %s" % (first and first.get("error")))
            self._begin_fault()
            may = c.fault == "drip_everyone"
            reply, took = self._call_within("connect", "connect", {"connectionId": self.connection_id,
                                                                   "database": None},
                                            connect_bound, problems, may_succeed=may)
            summary = "connect %s in %.1f s" % (brief(error_of(reply)), took)
            reply, took = self._call_within("test_connection", "test_connection", {"draft": self.draft()},
                                            connect_bound, problems, may_succeed=may)
            summary += ", test_connection %s in %.1f s" % (brief(error_of(reply)), took)
            self._end_fault()
        else:
            first = self._connect(self.connection_id)
            if first is None or not first.get("ok"):
                raise Fail("setup: connect failed: %s" % (first and first.get("error")))
            self.session = first["value"]["session_id"]
            if hasattr(self.engine, "settle"):
                self.engine.settle(self)
            m = self.engine.new_marker()
            r = self.run_sql(self.engine.marker_sql(m), self.timeout + 30)[0]
            if r is None or not self.engine.shows(r.get("value", {}), m):
                raise Fail("setup: the marker statement did not show its marker before any fault: %s"
                           % json.dumps(r)[:300])
            time.sleep(0.2)
            m = self.engine.new_marker()
            if c.statement == "export":
                source = self.engine.export_source(m)
                if source is None:
                    raise Skip("the engine exports no statement")
            else:
                sql = self.engine.marker_sql(m)  # a scripted fake learns it before it stops
            if c.read == "key":
                command, args = self.engine.key_read(self)
                self.ok(command, args)  # the read works before the fault
            elif c.statement != "export":
                command, args = "run_sql", {"sessionId": self.session, "sql": sql, "params": [],
                                            "confirmation": None}
            self._begin_fault()
            start = time.monotonic()
            if c.statement != "export":
                self._pending = self.cv.send(command, args)
            if c.statement == "export":
                # A silent server ends an export as it ends a statement.
                reply, took = self._call_within("the export", "export_data", {
                    "sessionId": self.session, "source": source, "format": "csv", "options": None,
                    "path": os.path.join(self.tmp.name, "export.csv"),
                    "jobId": "job-%06x" % random.randrange(1 << 24), "replace": True},
                    statement_bound, problems)
                summary = "%s in %.1f s" % (brief(error_of(reply)), took)
            elif c.action == "cancel":
                time.sleep(CANCEL_AT)
                early, _ = self.cv.wait(self._pending, 0)
                if early is not None:
                    raise Fail("answered before the cancel while the server was held: %s"
                               % brief(error_of(early)))
                sent = time.monotonic()
                cancel = self.cv.send("cancel_query", {"sessionId": self.session})
                reply, _ = self.cv.wait(self._pending, CANCEL_LIMIT + 0.5)
                took = time.monotonic() - sent
                reply = self._judge_end("the cancelled statement", reply, took, CANCEL_LIMIT, problems,
                                        may_succeed=False)
                answer, waited = self.cv.wait(cancel, max(0.0, CANCEL_LIMIT - (time.monotonic() - sent)) + 0.5)
                waited = time.monotonic() - sent
                if answer is None:
                    problems.append("cancel_query gave no answer within %.1f s" % CANCEL_LIMIT)
                    self.cv.wait(cancel, self.hang_cap)
                elif waited > CANCEL_LIMIT:
                    problems.append("cancel_query answered only after %.1f s" % waited)
                summary = "%s %.1f s after the cancel" % (brief(error_of(reply)), took)
            else:
                reply, _ = self.cv.wait(self._pending, statement_bound + 0.5)
                took = time.monotonic() - start
                reply = self._judge_end("the statement", reply, took, statement_bound, problems,
                                        may_succeed=True)
                if error_of(reply) is None and not self.engine.shows(reply.get("value") or {}, m):
                    problems.append("the statement succeeded without its own marker: %s"
                                    % json.dumps(reply)[:200])
                summary = "%s in %.1f s" % (brief(error_of(reply)) if error_of(reply) else "whole reply", took)
            self._end_fault()
        # Once the fault is over, a new session shows its own results.
        r = self._connect(self.connection_id, self.timeout + 30)
        if r is None or not r.get("ok"):
            problems.append("connect after the fault failed: %s" % (brief(error_of(r)) if r else "no answer"))
        else:
            self.session = r["value"]["session_id"]
            if c.at == "connect" and hasattr(self.engine, "settle"):
                self.engine.settle(self)
            nm = self.engine.new_marker()
            after, _ = self.run_sql(self.engine.marker_sql(nm), self.timeout + GRACE)
            self.alive()
            if after is None or error_of(after) is not None or not self.engine.shows(after.get("value", {}), nm):
                problems.append("after the fault a new session did not show its own result: %s"
                                % (brief(error_of(after)) if after else "no answer"))
        self.alive()
        if problems:
            raise Fail("; ".join(problems) + " [%s]" % summary)
        return summary


def stop_process(pid, limit=10.0):
    """SIGSTOP, then waits until every thread has stopped: on a loaded
    machine a thread may take a while to act on the signal; a thread that
    ends while it is looked at is not waited for."""
    os.kill(pid, signal.SIGSTOP)
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            return
        states = []
        for t in tasks:
            try:
                with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                    line = f.read()
                states.append(line[line.rindex(")") + 2])
            except (OSError, ValueError, IndexError):
                pass
        if states and all(st in "Tt" for st in states):
            return
        time.sleep(0.005)


# ---------------------------------------------------------------- runner

def load_engines():
    engines = []
    for module in ("engines_wire", "engines_http"):
        try:
            mod = importlib.import_module(module)
        except ModuleNotFoundError as e:
            if e.name == module:
                continue
            raise
        engines.extend(mod.ENGINES)
    return engines


def main(argv=None):
    ap = argparse.ArgumentParser(description="The peer-fault oracle.")
    ap.add_argument("--cvcall", default=os.environ.get("CV_CVCALL"))
    ap.add_argument("--engine", action="append", default=[])
    ap.add_argument("--case", action="append", default=[])
    ap.add_argument("--timeout", type=int, default=4, help="the statement time-out (s)")
    ap.add_argument("--hang-cap", type=float, default=HANG_CAP,
                    help="how long past the deadline a hung command is still waited for (s)")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--waits", action="store_true",
                    help="run the waits' table (WAIT_CASES) instead of the peer faults")
    args = ap.parse_args(argv)
    table, applies, run_of = CASES, (lambda e, n: e.applies(n)), CaseRun
    if args.waits:
        table, applies, run_of = WAIT_CASES, wait_applies, WaitRun
    engines = [e() for e in load_engines()]
    chosen = [e for e in engines if not args.engine or e.name.lower() in [n.lower() for n in args.engine]]
    if args.list:
        for e in engines:
            print(e.name + ": " + " ".join(n for n in table if applies(e, n)))
        return 0
    if not chosen:
        print("no engine named %s" % ", ".join(args.engine), file=sys.stderr)
        return 2
    if not args.cvcall or not os.access(args.cvcall, os.X_OK):
        print("oracle: --cvcall PATH (or CV_CVCALL) must name the cvcall program", file=sys.stderr)
        return 2
    passed = failed = skipped = missing = known = 0
    for engine in chosen:
        cells = [n for n in table if applies(engine, n) and (not args.case or n in args.case)]
        try:
            engine.start()
        except Missing as e:
            for n in cells:
                print("%s %s: %s %s" % (engine.name, n, "FAIL" if IN_CI else "SKIP", e), flush=True)
            if IN_CI:
                failed += len(cells)
            else:
                skipped += len(cells)
                missing += len(cells)
            continue
        try:
            for n in cells:
                t0 = time.monotonic()
                try:
                    what = run_of(engine, table[n], args.cvcall, args.timeout, args.hang_cap).run()
                    if (engine.name, n) in OPEN:
                        # A known fault that no longer shows: the list must say so.
                        print("%s %s: FAIL passes now, yet is listed as open (%s): take it off OPEN"
                              % (engine.name, n, OPEN[(engine.name, n)]), flush=True)
                        failed += 1
                    else:
                        print("%s %s: PASS %s" % (engine.name, n, what), flush=True)
                        passed += 1
                except Skip as e:
                    print("%s %s: SKIP %s" % (engine.name, n, e), flush=True)
                    skipped += 1
                except Fail as e:
                    why = OPEN.get((engine.name, n)) or INTERMITTENT.get((engine.name, n))
                    if why:
                        print("%s %s: OPEN %s; as yet: %s" % (engine.name, n, why, e), flush=True)
                        known += 1
                    else:
                        print("%s %s: FAIL %s" % (engine.name, n, e), flush=True)
                        failed += 1
                except Exception as e:  # a harness fault still names its cell
                    print("%s %s: FAIL harness error %s: %s" % (engine.name, n, type(e).__name__, e),
                          flush=True)
                    failed += 1
                sys.stderr.write("  (%s %s took %.1f s)\n" % (engine.name, n, time.monotonic() - t0))
        finally:
            engine.stop()
    if known:
        print("%d known faults still open (OPEN in oracle.py)" % known, flush=True)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped + known), flush=True)
    if failed:
        return 1
    if skipped and skipped == missing and not passed:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
