#!/usr/bin/env python3
"""cvcall end to end for the connection commands: save, list, test, connect,
reconnect, disconnect, duplicate and delete against real SQLite files, and,
with the PostgreSQL engine: a refused port retried once and logged, and,
when the test services run, a server reached directly and through an SSH
route whose host key must be trusted first. Usage: cvcall_connections_test.py PATH_TO_CVCALL"""

import json
import os
import socket
import sys
import tempfile
import unittest

# Under CI every test service runs, so a missing one fails the test.
IN_CI = os.environ.get("CI") == "true"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cvcall_test as base  # noqa: E402

NOT_FOUND = {"kind": "not_found", "code": None,
             "message": "This connection no longer exists.",
             "detail": None, "hint": None, "action": None, "position": None}


def draft(name, config, password=None, ssh_secrets=None, id=None):
    d = {"name": name, "folder_id": None, "environment": "Local", "favorite": False,
         "config": config,
         "password": {"action": "set", "value": password} if password else {"action": "keep"},
         "ssh_secrets": ssh_secrets or []}
    if id is not None:
        d["id"] = id
    return d


def sqlite_config(path):
    return {"engine": "sqlite", "host": "", "port": 0, "database": path, "username": "",
            "ssl_mode": "disable", "connect_timeout_secs": 10}


class ConnectionCommandsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cv = base.Cvcall(os.path.join(self.tmp.name, "data"),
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

    def ok(self, command, args=None):
        reply = self.call(command, args)
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def test_a_sqlite_connection_from_saving_to_deleting(self):
        path = os.path.join(self.tmp.name, "shop.db")
        saved = self.ok("save_connection", {"draft": draft("Shop", sqlite_config(path), "pw")})
        self.assertEqual((saved["name"], saved["has_password"], saved["ssh_secrets"],
                          saved["last_used_at"]), ("Shop", True, [], None))
        listed = self.ok("list_connections")
        self.assertEqual([c["id"] for c in listed["connections"]], [saved["id"]])

        # Test never creates the file; Connect does.
        refused = self.call("test_connection", {"draft": draft("Shop", sqlite_config(path))})
        self.assertFalse(refused["ok"], refused)
        self.assertEqual((refused["error"]["kind"], refused["error"]["message"]),
                         ("not_found", "No database file at %s." % path))
        self.assertFalse(os.path.exists(path))

        info = self.ok("connect", {"connectionId": saved["id"]})
        self.assertTrue(os.path.exists(path))
        server = self.ok("test_connection", {"draft": draft("Shop", sqlite_config(path))})
        self.assertEqual(server["engine"], "sqlite")
        session = info["session_id"]
        self.assertEqual(len(session), 36)
        self.assertEqual((info["flavor"], info["tunneled"], info["insecure"], info["keys"]),
                         ("sqlite", False, None, None))
        self.assertEqual(info["connection"]["id"], saved["id"])
        self.assertIsNone(info["connection"]["last_used_at"])
        self.assertEqual(info["table_actions"]["truncate"],
                         {"available": True,
                          "note": "SQLite has no TRUNCATE: every row is deleted with DELETE."})
        # The use was recorded once the session was open.
        used = self.ok("list_connections")["connections"][0]["last_used_at"]
        self.assertIsInstance(used, int)

        again = self.ok("reconnect", {"sessionId": session, "connectionId": saved["id"]})
        self.assertEqual(again["session_id"], session)
        self.assertEqual(again["connection"]["last_used_at"], used)

        copy = self.ok("duplicate_connection", {"id": saved["id"]})
        self.assertEqual((copy["name"], copy["has_password"], copy["favorite"]),
                         ("Shop copy", True, False))
        refused = self.call("reconnect", {"sessionId": session, "connectionId": copy["id"]})
        self.assertEqual(refused, {"ok": False, "error": {
            "kind": "invalid_input", "code": None,
            "message": "This session belongs to another connection.",
            "detail": None, "hint": None, "action": None, "position": None}})

        self.assertEqual(self.call("disconnect", {"sessionId": session}),
                         {"ok": True, "value": None})
        self.assertEqual(self.call("disconnect", {"sessionId": session}),
                         {"ok": True, "value": None})

        for connection in (saved, copy):
            self.assertEqual(self.call("delete_connection", {"id": connection["id"]}),
                             {"ok": True, "value": None})
        self.assertEqual(self.ok("list_connections"), {"connections": [], "folders": []})
        self.assertEqual(self.call("connect", {"connectionId": saved["id"]}),
                         {"ok": False, "error": NOT_FOUND})
        code, rest = self.cv.close()
        self.assertEqual((code, rest), (0, []))

    def test_a_refused_save_stores_nothing(self):
        path = os.path.join(self.tmp.name, "x.db")
        reply = self.call("save_connection", {"draft": dict(
            draft("   ", sqlite_config(path), "pw"))})
        self.assertEqual(reply["error"]["message"], "Connection name must be 1\u2013200 characters.")
        reply = self.call("save_connection", {"draft": dict(
            draft("x", sqlite_config(path), "pw"), folder_id="no-such-folder")})
        self.assertEqual(reply["error"]["message"],
                         "The folder chosen for this connection no longer exists; it may have been deleted "
                         "on another computer and synced here.")
        self.assertEqual(self.ok("list_connections"), {"connections": [], "folders": []})

    def pg_config(self, ssh=None):
        return {"engine": "postgres", "host": os.environ.get("CV_PG_HOST", "127.0.0.1"),
                "port": int(os.environ["CV_PG_PORT"]), "database": "postgres",
                "username": "postgres", "ssl_mode": "disable", "connect_timeout_secs": 10,
                "ssh": ssh}

    def connect_pg(self, config, ssh_secrets=None):
        saved = self.ok("save_connection", {"draft": draft("pg", config, None, ssh_secrets)})
        reply = self.call("connect", {"connectionId": saved["id"]})
        if not reply["ok"] and reply["error"]["message"].endswith(
                "is not available in this build yet."):
            self.needs(False, "the PostgreSQL engine is not built in")
        return saved, reply

    def test_a_refused_port_is_retried_and_each_retry_logged(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        config = {"engine": "postgres", "host": "127.0.0.1", "port": port, "database": "app",
                  "username": "app", "ssl_mode": "disable", "connect_timeout_secs": 5,
                  "options": {"connect_retries": 1}}
        saved, reply = self.connect_pg(config)
        self.assertFalse(reply["ok"], reply)
        self.assertEqual(reply["error"]["kind"], "network")
        with open(self.cv.log_path) as log:
            lines = [line for line in log if "corvalith_lib::connector" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].rstrip().endswith(
            "connect failed, retrying attempt=1 delay=500ms"), lines)

    def needs(self, present, what):
        if present:
            return
        if IN_CI:
            self.fail(what + " under CI")
        self.skipTest(what)

    def test_a_postgres_server(self):
        self.needs(os.environ.get("CV_PG_PORT"), "the PostgreSQL test service is not running")
        saved, reply = self.connect_pg(self.pg_config())
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"]["server"]["engine"], "postgres")
        self.assertEqual(self.call("disconnect", {"sessionId": reply["value"]["session_id"]}),
                         {"ok": True, "value": None})

    def test_a_postgres_server_through_an_ssh_route(self):
        self.needs(os.environ.get("CV_PG_PORT") and os.environ.get("CV_SSHD1_PORT"),
                   "the PostgreSQL and sshd test services are not running")
        port = int(os.environ["CV_SSHD1_PORT"])
        ssh = {"host": {"host": "127.0.0.1", "port": port, "username": os.environ["CV_SSH_USER"],
                        "auth": {"method": "password"}}, "jumps": []}
        secrets = [{"action": "set", "value": os.environ["CV_SSH_PASSWORD"]}]
        saved, reply = self.connect_pg(self.pg_config(ssh), secrets)
        self.assertFalse(reply["ok"], reply)
        error = reply["error"]
        self.assertEqual((error["kind"], error["code"]), ("tls", "SSH_HOST_KEY_UNKNOWN"))
        fingerprint = error["detail"].rsplit(" ", 1)[1]
        self.assertEqual(self.call("trust_host_key", {"host": "127.0.0.1", "port": port,
                                                      "fingerprint": fingerprint}),
                         {"ok": True, "value": None})
        info = self.ok("connect", {"connectionId": saved["id"]})
        self.assertTrue(info["tunneled"])
        self.assertIsNone(info["insecure"])  # TLS off, but inside the SSH route


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    base.CVCALL = sys.argv.pop(1)
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
