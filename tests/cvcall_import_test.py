#!/usr/bin/env python3
"""cvcall end to end for the connection import and export commands: the path
rule, other tools' files found in a fake home folder and read with their
duplicates marked, the import of a confirmed list (its limit, and its
secrets stored in a real Secret Service under the new ids), and the export
file written and read back without secrets.
Usage: cvcall_import_test.py PATH_TO_CVCALL"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import library_cvcall_test as lib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WITH_SECRET_SERVICE = os.path.join(HERE, "..", "scripts", "with-secret-service.sh")
IN_CI = os.environ.get("CI") == "true"
# The service every entry of the program is filed under.
SERVICE = "app.corvalith.desktop"

DIALOG = {"kind": "invalid_input", "code": None, "message": "Choose a file with the file dialog.",
          "detail": None, "hint": None, "action": None, "position": None}


def pg_config(host="db.example", port=5432, database="shop", username="ann", ssh=None):
    return {"engine": "postgres", "host": host, "port": port, "database": database, "username": username,
            "ssl_mode": "prefer", "connect_timeout_secs": 10, "ssh": ssh}


def record(name, config, folder=None, secrets=None):
    out = {"name": name, "folder": folder, "environment": "Local", "favorite": False, "config": config}
    if secrets is not None:
        out["secrets"] = secrets
    return out


def put(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


class ImportCommandsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        env = dict(os.environ, HOME=self.home)
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("XDG_DATA_HOME", None)
        self.cv = lib.Cvcall(os.path.join(self.tmp.name, "data"), os.path.join(self.tmp.name, "log"), env=env)

    def tearDown(self):
        self.cv.stop()
        self.tmp.cleanup()

    def ok(self, command, args=None):
        reply = self.cv.call(command, args)
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def test_paths_must_come_from_the_dialog(self):
        for command, args in [("export_connections", {"path": "out.json", "ids": None}),
                              ("import_connections", {"path": ""}),
                              ("read_connection_source", {"app": "dbeaver", "path": "~/x", "password": None})]:
            with self.subTest(command):
                self.assertEqual(self.cv.call(command, args), {"ok": False, "error": DIALOG})

    def test_detect_read_and_import_with_duplicates_marked(self):
        put(self.home, ".local/share/DBeaverData/workspace6/Shop/.dbeaver/data-sources.json", json.dumps({
            "connections": {
                "pg-1": {"driver": "postgres-jdbc", "name": "Shop",
                         "configuration": {"host": "DB.example", "port": 5432, "database": "shop", "user": "ann"}},
                "pg-2": {"driver": "postgres-jdbc", "name": "Shop",
                         "configuration": {"host": "other", "database": "shop", "user": "ann"}},
            }}))
        put(self.home, ".config/JetBrains/DataGrip2024.1/options/dataSources.xml",
            '<application><data-source name="Grip" uuid="g"><driver-ref>mysql</driver-ref>'
            '<jdbc-url>jdbc:mysql://my/db</jdbc-url></data-source></application>')
        found = self.ok("detect_connection_sources")
        self.assertEqual([(f["app"], f["label"]) for f in found],
                         [("dbeaver", "Project Shop"), ("datagrip", "DataGrip 2024.1 \u00b7 global data sources")])
        self.assertEqual(list(found[0]), ["app", "path", "label"])

        self.ok("import_connection_list", {"connections": [record("Saved shop", pg_config())]})
        preview = self.ok("read_connection_source", {"app": "dbeaver", "path": found[0]["path"], "password": "x"})
        self.assertEqual(list(preview), ["app", "connections", "skipped", "notes"])
        self.assertEqual([(c["connection"]["name"], c["duplicate_of"]) for c in preview["connections"]],
                         [("Shop", "Saved shop"), ("Shop", None)])
        self.assertNotIn("secrets", preview["connections"][0]["connection"])

        # Same-named connections both import.
        summary = self.ok("import_connection_list",
                          {"connections": [c["connection"] for c in preview["connections"]]})
        self.assertEqual(summary, {"imported": 2, "with_password": 0, "skipped": []})
        names = [c["name"] for c in self.ok("list_connections")["connections"]]
        self.assertEqual(sorted(names), ["Saved shop", "Shop", "Shop"])

    def test_a_list_of_more_than_5000_is_refused_before_saving(self):
        many = [record("c%d" % i, pg_config()) for i in range(5001)]
        reply = self.cv.call("import_connection_list", {"connections": many})
        self.assertEqual(reply["error"]["message"], "At most 5000 connections can be imported at once.")
        self.assertEqual(self.ok("list_connections")["connections"], [])

    def test_export_and_import_the_file(self):
        self.ok("import_connection_list", {"connections": [
            record("A", pg_config(), folder="Team", secrets={"password": "pw", "ssh": []}),
            record("B", pg_config(host="b"))]})
        path = os.path.join(self.tmp.name, "corvalith-connections.json")
        self.assertEqual(self.ok("export_connections", {"path": path, "ids": None}), 2)
        with open(path) as f:
            exported = json.load(f)
        self.assertEqual(list(exported), ["format", "version", "connections"])
        self.assertTrue(all("secrets" not in c for c in exported["connections"]))
        exported["connections"][0]["secrets"] = {"password": "from the file", "ssh": []}
        with open(path, "w") as f:
            json.dump(exported, f)
        self.assertEqual(self.ok("import_connections", {"path": path}),
                         {"imported": 2, "with_password": 0, "skipped": []})
        connections = self.ok("list_connections")
        self.assertEqual(sorted((c["name"], c["has_password"]) for c in connections["connections"]),
                         [("A", False), ("A", True), ("B", False), ("B", False)])
        self.assertEqual([f["name"] for f in connections["folders"]], ["Team"])

        bad = put(self.tmp.name, "bad.json", '{"format":"corvalith-connections","version":2,"connections":[]}')
        self.assertEqual(self.cv.call("import_connections", {"path": bad})["error"]["message"],
                         "This is not a Corvalith connection export (version 1).")


def secret_exists(name):
    out = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
         "{'account': '%s'}" % name],
        check=True, capture_output=True, text=True).stdout
    return "/org/freedesktop/secrets/collection" in out


class RealSecretServiceTest(unittest.TestCase):
    """Runs inside with-secret-service.sh: the bus of the keyring is this
    process's session bus."""

    def test_secrets_land_under_the_new_ids(self):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("run through with-secret-service.sh")
        with tempfile.TemporaryDirectory() as tmp:
            cv = lib.Cvcall(os.path.join(tmp, "data"), os.path.join(tmp, "log"), memory_secrets=False)
            try:
                ssh = {"host": {"host": "jump", "port": 22, "username": "u", "auth": {"method": "password"}},
                       "jumps": []}
                reply = cv.call("import_connection_list", {"connections": [
                    record("Tunnelled", pg_config(ssh=ssh), secrets={"password": "db-pw", "ssh": ["hop-pw"]}),
                    record("Bad", pg_config(port=0), secrets={"password": "never stored", "ssh": []})]})
                self.assertEqual(reply["value"], {"imported": 1, "with_password": 1,
                                                  "skipped": ["Bad: Port must be between 1 and 65535."]})
                saved = cv.call("list_connections")["value"]["connections"][0]
                self.assertEqual((saved["has_password"], saved["ssh_secrets"]), (True, [True]))
                self.assertTrue(secret_exists(saved["id"]))
                self.assertTrue(secret_exists(saved["id"] + ":ssh:0"))
                self.assertTrue(cv.call("delete_connection", {"id": saved["id"]})["ok"])
                self.assertFalse(secret_exists(saved["id"]))

                # A row the store refuses after its secrets were stored takes them back.
                db = sqlite3.connect(os.path.join(tmp, "data", "corvalith.db"))
                db.execute("create trigger refuse before insert on connections when new.name = 'Doomed' "
                           "begin select raise(abort, 'refused by the test'); end")
                db.commit()
                db.close()
                reply = cv.call("import_connection_list", {"connections": [
                    record("Doomed", pg_config(ssh=ssh), secrets={"password": "doomed-pw", "ssh": ["doomed-hop"]})]})
                self.assertEqual(reply["value"]["imported"], 0)
                self.assertTrue(reply["value"]["skipped"][0].startswith("Doomed: "), reply)
                found = subprocess.run(
                    ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                     "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                     "{'service': '%s'}" % SERVICE], check=True, capture_output=True, text=True).stdout
                self.assertNotIn("/org/freedesktop/secrets/collection", found)
            finally:
                cv.stop()


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    lib.CVCALL = sys.argv.pop(1)
    inner = os.environ.get("CV_IMPORT_TEST_INNER") == "1"
    if not inner:
        # The Secret Service part runs again inside a private bus and keyring.
        env = dict(os.environ, CV_IMPORT_TEST_INNER="1")
        status = subprocess.run([WITH_SECRET_SERVICE, sys.executable, os.path.abspath(__file__), lib.CVCALL,
                                 "RealSecretServiceTest"], env=env).returncode
        if status == 77 and not IN_CI:
            print("no Secret Service can be started here; its part is skipped", file=sys.stderr)
        elif status != 0:
            return 1
        argv = [sys.argv[0], "ImportCommandsTest"] + sys.argv[1:]
    else:
        argv = sys.argv
    return 0 if unittest.main(argv=argv, exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
