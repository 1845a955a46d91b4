#!/usr/bin/env python3
"""cvcall end to end: commands one after another and with ids, an unknown
command, bad lines, a line with an id that does not hold up the lines
after it, and a client that writes thousands of lines before it reads.
Usage: cvcall_test.py PATH_TO_CVCALL"""

import fcntl
import json
import os
import queue
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest

CVCALL = None
TIMEOUT = 30


class Cvcall:
    """A running cvcall whose output lines are read as they come."""

    def __init__(self, data_dir, log_path):
        # The log goes to a file, so a full pipe never holds cvcall up.
        self.log = open(log_path, "w")
        self.log_path = log_path
        self.proc = subprocess.Popen(
            [CVCALL, "--data-dir", data_dir, "--memory-secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
            text=True, bufsize=1)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def next(self, timeout=TIMEOUT):
        line = self.lines.get(timeout=timeout)
        if line is None:
            with open(self.log_path) as log:
                raise AssertionError("cvcall ended early: " + log.read())
        return json.loads(line)

    def nothing_within(self, seconds):
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return True
        raise AssertionError("unexpected output: %r" % line)

    def close(self):
        self.proc.stdin.close()
        rest = []
        while True:
            line = self.lines.get(timeout=TIMEOUT)
            if line is None:
                break
            rest.append(json.loads(line))
        self.proc.wait(timeout=TIMEOUT)
        return self.proc.returncode, rest

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        self.reader.join(timeout=TIMEOUT)
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.stdout.close()
        self.log.close()


class CvcallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cv = Cvcall(os.path.join(self.tmp.name, "data"),
                         os.path.join(self.tmp.name, "cvcall.log"))

    def tearDown(self):
        self.cv.stop()
        self.tmp.cleanup()

    def call(self, command, args=None):
        line = {"command": command}
        if args is not None:
            line["args"] = args
        self.cv.send(json.dumps(line))
        return self.cv.next()

    def held_statement(self):
        """The arguments of a run_sql that waits on a lock this test holds
        (another connection has the SQLite file locked for writing), and the
        function that lets it go on; it answers within the engine's 5 s busy
        wait. (A FIFO once served, but reading one is now refused at once.)"""
        path = os.path.join(self.tmp.name, "held.db")
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("create table t(x)")
        saved = self.call("save_connection", {"draft": {
            "name": "Held", "folder_id": None, "environment": "Local", "favorite": False,
            "config": {"engine": "sqlite", "host": "", "port": 0, "database": path,
                       "username": "", "ssl_mode": "disable", "connect_timeout_secs": 10},
            "password": {"action": "keep"}, "ssh_secrets": []}})
        self.assertTrue(saved["ok"], saved)
        connected = self.call("connect", {"connectionId": saved["value"]["id"]})
        self.assertTrue(connected["ok"], connected)
        holder.execute("begin exclusive")
        self.addCleanup(holder.close)
        args = {"sessionId": connected["value"]["session_id"], "sql": "insert into t values (1)",
                "params": [], "confirmation": None}

        def release():
            holder.execute("commit")
        return args, release

    def assert_ran(self, answer, **id_):
        self.assertEqual({k: answer.get(k) for k in ("id", "ok")}, {"id": id_.get("id"), "ok": True},
                         answer)
        self.assertEqual(answer["value"]["status"], "done", answer)

    def test_commands_one_after_another(self):
        info = self.call("app_info")
        self.assertEqual(info, {"ok": True, "value": {
            "name": "Corvalith", "version": "0.3.2", "os": "linux", "arch": "x86_64",
            "license": "Proprietary"}})
        # Each line is answered before the next is read, so the key is there.
        self.assertEqual(self.call("ai_set_key", {"provider": "openai", "key": " k "}),
                         {"ok": True, "value": None})
        self.assertEqual(self.call("ai_key_status", {"provider": "openai"}),
                         {"ok": True, "value": True})
        self.assertEqual(self.call("nothing"),
                         {"ok": False, "error": "Command nothing not found"})
        self.assertEqual(self.call("cancel_transfer", {}), {
            "ok": False,
            "error": "invalid args `jobId` for command `cancel_transfer`: "
                     "command cancel_transfer missing required key jobId"})
        self.assertEqual(self.call("data_compare_sql",
                                   {"compareId": "c", "kinds": [True, True, True]}), {
            "ok": False,
            "error": {"kind": "not_found", "code": None,
                      "message": "This compare is no longer available. Compare again.",
                      "detail": None, "hint": None, "action": None, "position": None}})
        self.assertEqual(len(self.call("ai_providers", {"anything": 1})["value"]), 6)
        code, rest = self.cv.close()
        self.assertEqual((code, rest), (0, []))

    def test_bad_lines_get_an_error_line(self):
        self.cv.send("not json")
        bad = self.cv.next()
        self.assertFalse(bad["ok"])
        self.assertTrue(bad["error"].startswith("cvcall: line 1: "), bad)
        self.cv.send("")  # blank lines are skipped and still counted
        self.cv.send("[1, 2]")
        self.assertEqual(self.cv.next(), {
            "ok": False, "error": "cvcall: line 3: a line must be a JSON object"})
        self.cv.send('{"command": 5, "id": "x"}')
        self.assertEqual(self.cv.next(), {
            "id": "x", "ok": False, "error": "cvcall: line 4: \"command\" must be a string"})
        # Still running.
        self.assertTrue(self.call("app_info")["ok"])
        code, rest = self.cv.close()
        self.assertEqual((code, rest), (0, []))

    def test_a_key_twice_at_the_top_is_refused(self):
        # Neither of two "args" runs: the key saved by either would show.
        self.cv.send('{"command": "ai_set_key", "args": {"provider": "openai", "key": "first"},'
                     ' "args": {"provider": "openai", "key": "second"}, "id": 7}')
        self.assertEqual(self.cv.next(), {
            "id": 7, "ok": False, "error": "cvcall: line 1: duplicate field `args`"})
        self.assertEqual(self.call("ai_key_status", {"provider": "openai"}),
                         {"ok": True, "value": False})
        self.cv.send('{"command": "app_info", "command": "nothing"}')
        self.assertEqual(self.cv.next(), {
            "ok": False, "error": "cvcall: line 3: duplicate field `command`"})
        # An id given twice names no line.
        self.cv.send('{"command": "app_info", "id": 1, "id": 2}')
        self.assertEqual(self.cv.next(), {
            "ok": False, "error": "cvcall: line 4: duplicate field `id`"})
        # The same as inside the arguments.
        self.cv.send('{"command": "ai_key_status", "args": {"provider": "openai", "provider": "x"}}')
        inside = self.cv.next()
        self.assertFalse(inside["ok"])
        self.assertTrue(inside["error"].endswith("duplicate field `provider`"), inside)
        code, rest = self.cv.close()
        self.assertEqual((code, rest), (0, []))

    def test_lines_with_an_id_start_at_once(self):
        held, release = self.held_statement()
        # The statement waits until the lock is released.
        self.cv.send(json.dumps({"command": "run_sql", "args": held, "id": "slow"}))
        for n in range(5):
            self.cv.send(json.dumps({"command": "app_info", "id": n}))
        # A line without an id after them is answered while the first waits.
        self.cv.send(json.dumps({"command": "ai_key_status", "args": {"provider": "google"}}))
        answers = [self.cv.next() for _ in range(6)]
        self.assertEqual(sorted(a["id"] for a in answers if "id" in a), [0, 1, 2, 3, 4])
        self.assertIn({"ok": True, "value": False}, answers)
        self.cv.nothing_within(0.3)
        release()
        self.assert_ran(self.cv.next(), id="slow")
        code, rest = self.cv.close()
        self.assertEqual((code, rest), (0, []))

    def test_a_line_without_an_id_holds_up_the_next(self):
        held, release = self.held_statement()
        self.cv.send(json.dumps({"command": "run_sql", "args": held}))
        self.cv.send(json.dumps({"command": "app_info"}))
        self.cv.nothing_within(0.3)
        release()
        self.assert_ran(self.cv.next())
        self.assertEqual(self.cv.next()["value"]["name"], "Corvalith")

    def test_end_of_input_waits_for_every_answer(self):
        held, release = self.held_statement()
        self.cv.send(json.dumps({"command": "run_sql", "args": held, "id": 1}))
        self.cv.proc.stdin.close()
        self.cv.nothing_within(0.3)
        self.assertIsNone(self.cv.proc.poll())
        release()
        self.assert_ran(self.cv.next(), id=1)
        self.assertEqual(self.cv.proc.wait(timeout=TIMEOUT), 0)

    def test_end_of_input_ends_a_sync_waiting_for_another_programs_turn(self):
        folder = os.path.join(self.tmp.name, "sync")
        os.makedirs(folder)

        def answer(predicate):
            while True:
                line = self.cv.next(timeout=10)
                if predicate(line):
                    return line

        self.cv.send(json.dumps({"command": "sync_configure", "id": 0,
                                 "args": {"folder": folder, "passphrase": "a passphrase of this test"}}))
        configured = answer(lambda line: line.get("id") == 0)
        self.assertTrue(configured["ok"], configured)
        def written():
            return {name: os.stat(os.path.join(folder, name)).st_mtime_ns for name in os.listdir(folder)}
        before = written()
        # Another program holds the folder's turn for as long as this test runs.
        held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        self.cv.send(json.dumps({"command": "sync_now", "id": 1}))
        answer(lambda line: line.get("event") == "sync-status" and line["payload"].get("waiting"))
        self.cv.proc.stdin.close()
        ended = answer(lambda line: line.get("id") == 1)
        self.assertEqual(self.cv.proc.wait(timeout=10), 0, ended)
        # Nothing of the sync ran once its input had ended.
        self.assertEqual(written(), before)

class CvcallFloodTest(unittest.TestCase):
    """A client that writes every line before it reads a single answer."""

    def test_thousands_of_lines_before_reading(self):
        lines = []
        expected = {}
        for n in range(6000):
            if n % 500 == 7:
                # Arguments that are no JSON: still answered with the id.
                lines.append('{"id": %d, "command": "app_info", "args": {"a": nope}}' % n)
                expected[n] = False
            elif n % 500 == 9:
                lines.append('{"command": "format_sql", "args": {"sql": [1, ]}, "id": "s%d"}' % n)
                expected["s%d" % n] = False
            elif n % 1000 == 11:
                lines.append(json.dumps({"command": "app_info"}))  # no id: answered in turn
            else:
                lines.append(json.dumps({"command": "format_sql", "id": n, "args": {
                    "sql": "select a, b, c from t where x = %d" % n, "flavor": "postgres"}}))
                expected[n] = True
        # Far more answer bytes than a pipe holds.
        text = "\n".join(lines) + "\n"
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "cvcall.log"), "w") as log:
                proc = subprocess.Popen(
                    [CVCALL, "--data-dir", os.path.join(tmp, "data"), "--memory-secrets"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
                writer = threading.Thread(target=lambda: (proc.stdin.write(text.encode()),
                                                          proc.stdin.close()), daemon=True)
                writer.start()
                writer.join(timeout=60)
                stalled = writer.is_alive()
                if stalled:
                    proc.kill()
                out = proc.stdout.read().decode()
                proc.wait(timeout=TIMEOUT)
                proc.stdout.close()
        self.assertFalse(stalled, "cvcall stopped reading while its answers were not read")
        self.assertEqual(proc.returncode, 0)
        answers = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(len(answers), len(lines))
        by_id = {a["id"]: a for a in answers if "id" in a}
        self.assertEqual({k: a["ok"] for k, a in by_id.items()}, expected)
        self.assertEqual(by_id[1]["value"], "SELECT a, b, c\nFROM t\nWHERE x = 1\n")
        self.assertTrue(by_id[7]["error"].startswith("cvcall: line 8: "), by_id[7])
        self.assertEqual(sum(1 for a in answers if "id" not in a), 6)


class SalvagedIdTest(unittest.TestCase):
    """Which broken lines still carry their id back."""

    CASES = [
        ('{"id": 1, "command": "app_info", "args": {x}}', 1),
        ('{"command": "app_info", "args": {"a": [1, "]"}, }, "id": "two"}', "two"),
        ('{"args": {"s": "\\"}"}, "id": {"n": [3]}, "command": 4 5}', {"n": [3]}),
        ('{"command": "x", "id": nope}', None),
        ('{"command": "x" "id": 5}', None),
        ('{"args": [1, 2, "id": 6}', None),
        ('[{"id": 7}', None),
    ]

    def test_the_id_is_read_when_it_can_be(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "cvcall.log"), "w") as log:
                proc = subprocess.run(
                    [CVCALL, "--data-dir", os.path.join(tmp, "data"), "--memory-secrets"],
                    input="\n".join(line for line, _ in self.CASES) + "\n",
                    capture_output=False, stdout=subprocess.PIPE, stderr=log, text=True,
                    timeout=TIMEOUT)
        answers = [json.loads(line) for line in proc.stdout.splitlines()]
        self.assertEqual(len(answers), len(self.CASES))
        for n, ((line, want), answer) in enumerate(zip(self.CASES, answers), start=1):
            with self.subTest(line=line):
                self.assertFalse(answer["ok"])
                self.assertEqual(answer.get("id"), want)
                self.assertTrue(answer["error"].startswith("cvcall: line %d: " % n), answer)

def main():
    global CVCALL
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    CVCALL = sys.argv.pop(1)
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
