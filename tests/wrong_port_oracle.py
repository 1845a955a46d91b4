#!/usr/bin/env python3
"""Every network engine pointed at the port of every other kind of test
server (PostgreSQL, MariaDB, Redis, sshd, the ClickHouse and DynamoDB HTTP
fronts, and a plain HTTP listener of its own): Test connection must end
well before the connect time-out, never as a time-out, and name what
answered where the program can tell it. Judged by the servers themselves:
each port is one of a known kind, so the right answer is known.
Usage: wrong_port_oracle.py PATH_TO_CVCALL (needs scripts/services.sh)."""

import http.server
import json
import os
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cvcall_test as base  # noqa: E402

IN_CI = os.environ.get("CI") == "true"
# Far under the 10 s connect time-out of the drafts, with room for a loaded machine.
LIMIT_SECS = 6.0

# The engines that connect to a host and port, with the words the program
# names them by, and the kinds of server they speak to.
ENGINES = {
    "postgres": ("PostgreSQL", "postgres"),
    "mariadb": ("MariaDB", "mysql"),
    "mysql": ("MySQL", "mysql"),
    "redis": ("Redis", "redis"),
    "mongodb": ("MongoDB", "mongodb"),
    "cockroachdb": ("CockroachDB", "postgres"),
    "singlestore": ("SingleStore", "mysql"),
    "valkey": ("Valkey", "redis"),
    "clickhouse": ("ClickHouse", "http"),
    "elasticsearch": ("Elasticsearch", "http"),
    "neo4j": ("Neo4j", "http"),
    "sqlserver": ("SQL Server", "tds"),
    "cassandra": ("Cassandra", "cql"),
    # Vertica speaks PostgreSQL's protocol: a PostgreSQL server is not told apart.
    "vertica": ("Vertica", "postgres"),
}

# The words the program names each kind of server by.
ANSWERED = {
    "postgres": "a PostgreSQL server",
    "mysql": "a MySQL/MariaDB server",
    "redis": "a Redis server",
    "ssh": "an SSH server",
    "http": "an HTTP server",
}


class Quiet(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    do_POST = do_GET

    def log_message(self, *args):
        pass


def targets():
    """(kind, port) of each test server; the kinds this oracle knows."""
    env = os.environ
    found = []
    for kind, var in (("postgres", "CV_PG_PORT"), ("mysql", "CV_MARIADB_PLAIN_PORT"), ("redis", "CV_REDIS_PORT"),
                      ("ssh", "CV_SSHD1_PORT"), ("http", "CV_CLICKHOUSE_PORT"), ("http", "CV_DYNAMODB_PORT")):
        if env.get(var):
            found.append((kind, var, int(env[var])))
    return found


class WrongPortOracle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        threading.Thread(target=cls.http.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.http.shutdown()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cv = base.Cvcall(os.path.join(self.tmp.name, "data"), os.path.join(self.tmp.name, "cvcall.log"))

    def tearDown(self):
        self.cv.stop()
        self.tmp.cleanup()

    def test_every_engine_at_every_other_servers_port(self):
        ports = targets() + [("http", "own HTTP listener", self.http.server_address[1])]
        if len(ports) < 7:
            if IN_CI:
                self.fail("the test services are not running")
            self.skipTest("the test services are not running")
        faults = []
        for engine, (name, speaks) in ENGINES.items():
            for kind, label, port in ports:
                if kind == speaks:
                    continue
                with self.subTest(engine=engine, server=label):
                    config = {"engine": engine, "host": "127.0.0.1", "port": port, "database": "",
                              "username": "cv", "ssl_mode": "disable", "connect_timeout_secs": 10}
                    draft = {"name": "Wrong port", "folder_id": None, "environment": "Local", "favorite": False,
                             "config": config, "password": {"action": "set", "value": "pw"}, "ssh_secrets": []}
                    started = time.monotonic()
                    self.cv.send(json.dumps({"command": "test_connection", "args": {"draft": draft}}))
                    reply = self.cv.next(timeout=60)
                    took = time.monotonic() - started
                    error = reply.get("error") or {}
                    message = error.get("message", "")
                    problem = None
                    if reply.get("ok"):
                        problem = "connected"
                    elif took > LIMIT_SECS or error.get("kind") == "timeout":
                        problem = "took %.1f s (%s)" % (took, message)
                    elif kind in ANSWERED and ANSWERED[kind] not in message:
                        problem = "does not say %s answered: %s" % (ANSWERED[kind], message)
                    if problem:
                        faults.append("%s at %s (%s): %s" % (name, label, kind, problem))
        self.assertEqual(faults, [], "\n" + "\n".join(faults))


def main():
    base.CVCALL = sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
