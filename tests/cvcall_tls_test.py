#!/usr/bin/env python3
"""cvcall end to end: every engine reached over HTTPS, and the AI assistant,
refuse a server whose certificate nobody vouches for before they send a
credential. Each engine's connection is the one the connection form builds
for a new connection (SSL mode verify-full), pointed at an HTTPS listener
with a self-signed certificate (tests/fakes/https_log_fake.py); the TLS error
comes back and the listener saw a refused handshake and no request, so no
Authorization header, token or password. The same connection under "prefer"
does reach the listener with its secret, so the listener and the search for
secrets in its log do see a leak when there is one.
Usage: cvcall_tls_test.py PATH_TO_CVCALL"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cvcall_test as base  # noqa: E402

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes", "https_log_fake.py")
SECRET = "s3cret-Cred-4711"
ACCESS_KEY = "AKIAFAKEACCESSKEY01"
D1_ACCOUNT = "0123456789abcdef0123456789abcdef"


def form_config(engine, **fields):
    """A new connection as the connection form fills it in; the SSL mode is
    the form's default for an engine reached over HTTPS."""
    config = {
        "engine": engine, "host": "127.0.0.1", "port": 0, "database": "", "username": "",
        "ssl_mode": "verify-full", "connect_timeout_secs": 10,
        "tls_files": {"ca_file": None, "client_cert_file": None, "client_key_file": None},
        "ssh": None, "read_only": False,
        "options": {"keepalive_secs": 60, "connect_retries": 0, "idle_timeout_mins": 0, "pool_size": 4},
        "auth": {"method": "password"}, "properties": {},
    }
    config.update(fields)
    return config


def draft(name, config):
    return {"name": name, "folder_id": None, "environment": "Local", "favorite": False,
            "config": config, "password": {"action": "set", "value": SECRET}, "ssh_secrets": []}


class Listener:
    """The HTTPS listener with its log of handshakes and requests."""

    def __init__(self, folder):
        self.log_path = os.path.join(folder, "https.log")
        self.proc = subprocess.Popen([sys.executable, FAKE, "--log", self.log_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def records(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as log:
            return [json.loads(line) for line in log]

    def clear(self):
        open(self.log_path, "w").close()

    def records_after_refusal(self, timeout=base.TIMEOUT):
        """The log once it holds the refused handshake: the client gives up as
        it sends its alert, so its reply can come before the listener has seen
        the handshake fail and written it down."""
        deadline = time.monotonic() + timeout
        while True:
            records = self.records()
            if any(r.get("handshake") == "failed" for r in records) or time.monotonic() > deadline:
                return records
            time.sleep(0.05)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=base.TIMEOUT)
        self.proc.stdout.close()


class CertificatesBeforeCredentialsTest(unittest.TestCase):
    call = base.CvcallTest.call

    def setUp(self):
        base.CvcallTest.setUp(self)
        self.listener = Listener(self.tmp.name)

    def tearDown(self):
        self.listener.stop()
        base.CvcallTest.tearDown(self)

    def bigquery_key_file(self):
        key = os.path.join(self.tmp.name, "sa.key")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(key, encoding="ascii") as f:
            pem = f.read()
        path = os.path.join(self.tmp.name, "sa.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"type": "service_account", "project_id": "my-project-123", "private_key_id": SECRET,
                       "private_key": pem, "client_email": "sa@my-project-123.iam.gserviceaccount.com",
                       "token_uri": "https://127.0.0.1:%d/token" % self.listener.port}, f)
        os.chmod(path, 0o600)
        return path

    def engine_configs(self):
        p = self.listener.port
        return [
            ("d1", form_config("d1", port=p, database="0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                               properties={"account_id": D1_ACCOUNT})),
            ("libsql", form_config("libsql", port=p)),
            ("neo4j", form_config("neo4j", port=p, username="neo4j")),
            ("elasticsearch", form_config("elasticsearch", port=p, username="elastic")),
            ("clickhouse", form_config("clickhouse", port=p, username="default")),
            ("snowflake", form_config("snowflake", port=p, username="ANALYST", database="SALES",
                                      properties={"account": "acct", "warehouse": "WH"})),
            ("dynamodb", form_config("dynamodb", port=p, username=ACCESS_KEY, properties={"region": "eu-west-1"})),
            ("bigquery", form_config("bigquery", host="localhost", database="my-project-123",
                                     properties={"endpoint": "https://127.0.0.1:%d" % p,
                                                 "key_file": self.bigquery_key_file()})),
        ]

    def leaks(self):
        """What of the credentials reached the listener."""
        found = []
        for r in self.listener.records():
            if "method" not in r:
                continue
            text = json.dumps(r)
            names = [k.lower() for k, _ in r["headers"]]
            for mark in ("authorization", "x-api-key", "x-goog-api-key", "x-clickhouse-key"):
                if mark in names:
                    found.append("%s %s: %s header" % (r["method"], r["path"], mark))
            for secret in (SECRET, ACCESS_KEY):
                if secret in text:
                    found.append("%s %s: %s" % (r["method"], r["path"], secret))
            if "BEGIN PRIVATE KEY" in text or "assertion=" in text:
                found.append("%s %s: signed key" % (r["method"], r["path"]))
        return found

    def assert_refused_without_leak(self, engine, reply):
        self.assertIn("error", reply, reply)
        self.assertEqual(reply["error"]["kind"], "tls", reply)
        self.assertIn("SSL certificate problem: self-signed certificate", reply["error"]["message"])
        if engine == "bigquery":
            # The key is traded for a token first, so the refusal names the token endpoint.
            self.assertIn("The certificate of the Google token endpoint is not trusted", reply["error"]["message"])
        records = self.listener.records_after_refusal()
        self.assertTrue(any(r.get("handshake") == "failed" for r in records),
                        "the client never reached the listener: %r" % records)
        self.assertEqual(self.leaks(), [])
        self.assertEqual([r for r in records if "method" in r], [])

    def test_a_new_connection_of_each_https_engine_refuses_the_certificate_before_its_credentials(self):
        for engine, config in self.engine_configs():
            with self.subTest(engine=engine):
                self.listener.clear()
                self.assert_refused_without_leak(engine, self.call("test_connection", {"draft": draft(engine, config)}))

    def test_a_saved_verify_full_connection_refuses_the_certificate_when_it_connects(self):
        for engine, config in self.engine_configs():
            with self.subTest(engine=engine):
                saved = self.call("save_connection", {"draft": draft(engine, config)})
                self.assertIn("value", saved, saved)
                self.assertEqual(saved["value"]["config"]["ssl_mode"], "verify-full")
                self.listener.clear()
                self.assert_refused_without_leak(engine, self.call("connect", {"connectionId": saved["value"]["id"]}))

    def test_prefer_sends_the_credentials_to_whoever_answers(self):
        # What the form's old default did: the listener sees the secret.
        for engine, config in self.engine_configs():
            with self.subTest(engine=engine):
                self.listener.clear()
                self.call("test_connection", {"draft": draft(engine, dict(config, ssl_mode="prefer"))})
                self.assertNotEqual(self.leaks(), [])

    def test_a_connection_saved_on_prefer_keeps_it_when_it_is_loaded_again(self):
        saved = []
        for engine, config in self.engine_configs():
            reply = self.call("save_connection", {"draft": draft(engine, dict(config, ssl_mode="prefer"))})
            self.assertIn("value", reply, reply)
            saved.append(reply["value"]["id"])
        self.cv.stop()
        self.cv = base.Cvcall(os.path.join(self.tmp.name, "data"), os.path.join(self.tmp.name, "cvcall-2.log"))
        listed = {c["id"]: c["config"]["ssl_mode"] for c in self.call("list_connections")["value"]["connections"]}
        self.assertEqual([listed.get(i) for i in saved], ["prefer"] * len(saved))

    def test_the_ai_assistant_refuses_the_certificate_before_its_key(self):
        settings = self.call("get_settings")["value"]
        settings.update({"ai_enabled": True, "ai_provider": "custom",
                         "ai_endpoint": "https://127.0.0.1:%d/v1" % self.listener.port})
        self.assertIn("value", self.call("save_settings", {"settings": settings}))
        self.assertIn("value", self.call("ai_set_key", {"provider": "custom", "key": SECRET}))
        self.listener.clear()
        reply = self.call("ai_models")
        self.assertIn("error", reply, reply)
        records = self.listener.records_after_refusal()
        self.assertTrue(any(r.get("handshake") == "failed" for r in records), records)
        self.assertEqual(self.leaks(), [])


def main():
    base.CVCALL = sys.argv.pop(1)
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
