#!/usr/bin/env python3
"""The settings, interface state, system, SQL text, SQL file, history, script
and snippet commands through cvcall: the real dispatcher, state and store.
Usage: library_cvcall_test.py PATH_TO_CVCALL"""

import json
import os
import queue
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CVCALL = None
TIMEOUT = 60
HERE = os.path.dirname(os.path.abspath(__file__))
WITH_SECRET_SERVICE = os.path.join(HERE, "..", "scripts", "with-secret-service.sh")
IN_CI = os.environ.get("CI") == "true"

DEFAULT_SETTINGS = [
    ("theme", "dark"), ("language", "en"), ("row_limit", 500), ("timeout_secs", 30),
    ("confirm_destructive", True), ("confirm_production_writes", True),
    ("keep_history", True), ("editor_font_size", 13),
    ("editor_font_family", "JetBrains Mono"), ("editor_line_height", 150),
    ("editor_ligatures", False), ("editor_vim", False), ("keymap", {}), ("page_size", 100),
    ("manual_commit", False), ("mask_columns", True),
    ("mask_patterns", ["password", "passwd", "secret", "token", "api_key", "apikey", "ssn",
                       "card_number", "cvv", "iban"]),
    ("history_max_entries", 20000), ("history_max_days", 0),
    ("history_redact_literals", False), ("autosave_scripts", True), ("ai_enabled", False),
    ("ai_provider", "anthropic"), ("ai_model", ""),
    ("ai_endpoint", "http://localhost:11434/v1"), ("check_updates_on_launch", True),
    ("auto_install_updates", False), ("sync_folder", ""), ("scripts_folder", ""),
    ("backup_tools", {}),
]
SETTINGS_KEYS = [key for key, _ in DEFAULT_SETTINGS]


_PRIVATE_TMPFS = []


def private_tmpfs_unavailable():
    """Why no tmpfs can be mounted in a mount namespace of its own here ("" when
    one can): tried once, the way the full-disk test mounts its disk."""
    if not _PRIVATE_TMPFS:
        with tempfile.TemporaryDirectory() as probe:
            try:
                tried = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs",
                     "-o", "size=64k", "tmpfs", probe],
                    capture_output=True, text=True, timeout=TIMEOUT)
                reason = "" if tried.returncode == 0 else (tried.stderr.strip() or
                                                           "unshare exited with %d" % tried.returncode)
            except OSError as e:
                reason = "unshare: %s" % e.strerror
        _PRIVATE_TMPFS.append(reason)
    return _PRIVATE_TMPFS[0]


def defaults(**changes):
    out = dict(DEFAULT_SETTINGS)
    for key, value in changes.items():
        assert key in out, key
        out[key] = value
    return out


def error(kind, message, code=None):
    return {"kind": kind, "code": code, "message": message, "detail": None, "hint": None,
            "action": None, "position": None}


def rejected(value):
    return {"ok": False, "error": value}


def done(value=None):
    return {"ok": True, "value": value}


def arg_error(key, command, reason):
    return rejected("invalid args `%s` for command `%s`: %s" % (key, command, reason))


class Cvcall:
    """A running cvcall whose answers are read line by line; `prefix` runs it
    under another program (a private bus, a mount namespace)."""

    def __init__(self, data_dir, log_path, memory_secrets=True, prefix=(), env=None):
        self.log = open(log_path, "a")
        self.log_path = log_path
        args = list(prefix) + [CVCALL, "--data-dir", data_dir]
        if memory_secrets:
            args.append("--memory-secrets")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def raw_line(self, text):
        """Sends one line and answers the answer line as it came."""
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        line = self.lines.get(timeout=TIMEOUT)
        if line is None:
            with open(self.log_path) as log:
                raise AssertionError("cvcall ended early: " + log.read())
        return line.rstrip("\n")

    def call(self, command, args=None):
        line = {"command": command}
        if args is not None:
            line["args"] = args
        return json.loads(self.raw_line(json.dumps(line)))

    def stop(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)
        self.reader.join(timeout=TIMEOUT)
        self.proc.stdout.close()
        self.log.close()
        return self.proc.returncode


class CvcallCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data_dir = os.path.join(self.tmp.name, "data")
        self.db_path = os.path.join(self.data_dir, "corvalith.db")
        self.cv = self.start()

    def tearDown(self):
        if self.cv is not None:
            self.cv.stop()
        self.tmp.cleanup()

    def start(self, **options):
        return Cvcall(self.data_dir, os.path.join(self.tmp.name, "cvcall.log"), **options)

    def restart(self, **options):
        self.assertEqual(self.cv.stop(), 0)
        self.cv = self.start(**options)

    def call(self, command, args=None):
        return self.cv.call(command, args)

    def ok(self, command, args=None):
        answer = self.call(command, args)
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def db(self):
        if not os.path.exists(self.db_path):
            self.ok("app_info")  # answered once the store is open
        return sqlite3.connect(self.db_path, timeout=10)

    def db_rows(self, sql, params=()):
        with self.db() as conn:
            return conn.execute(sql, params).fetchall()

    def path(self, name):
        return os.path.join(self.tmp.name, name)


class SettingsTest(CvcallCase):
    def test_defaults_until_the_first_save_and_nothing_is_written(self):
        line = self.cv.raw_line(json.dumps({"command": "get_settings"}))
        reply = json.loads(line, object_pairs_hook=lambda pairs: pairs)
        value = dict(reply)["value"]
        self.assertEqual([key for key, _ in value], SETTINGS_KEYS)
        self.assertEqual(self.ok("get_settings"), defaults())
        self.assertEqual(self.db_rows("SELECT count(*) FROM kv WHERE key = 'settings'"), [(0,)])

    def test_a_saved_record_is_normalised_stored_compact_and_read_again(self):
        sent = defaults(theme="system", language="de", row_limit=2000, timeout_secs=0,
                        confirm_destructive=False, keep_history=False, editor_font_size=20,
                        editor_font_family="Fira Code", keymap={"run": "Ctrl-R", "stop": ""},
                        mask_patterns=[], history_max_entries=4000000000,
                        ai_provider="open_ai_compatible", ai_model="m",
                        sync_folder="/sync", backup_tools={"pg_dump": "/opt/pg_dump"})
        stored = dict(sent, ai_provider="custom")
        line = self.cv.raw_line(json.dumps({"command": "save_settings",
                                            "args": {"settings": sent}}))
        self.assertEqual(json.loads(line), done(stored))
        # The stored text is the reply's own text: compact, keys in wire order.
        prefix = '{"ok":true,"value":'
        self.assertTrue(line.startswith(prefix) and line.endswith("}"), line)
        self.assertEqual(self.db_rows("SELECT value FROM kv WHERE key = 'settings'"),
                         [(line[len(prefix):-1],)])
        self.restart()
        self.assertEqual(self.ok("get_settings"), stored)
        # Sending only theme resets every other key to its default.
        self.assertEqual(self.ok("save_settings", {"settings": {"theme": "light"}}),
                         defaults(theme="light"))

    def test_values_are_brought_into_their_bounds(self):
        keymap_600 = {"k%03d" % i: "Ctrl-%d" % i for i in range(600)}
        cases = [
            ("lower bounds", {"row_limit": 0, "page_size": 3, "editor_font_size": 8,
                              "editor_line_height": 90},
             {"row_limit": 1, "page_size": 10, "editor_font_size": 9,
              "editor_line_height": 100}),
            ("upper bounds", {"row_limit": 100001, "page_size": 5001, "editor_font_size": 40,
                              "editor_line_height": 251, "timeout_secs": 999999,
                              "history_max_days": 10000},
             {"row_limit": 100000, "page_size": 5000, "editor_font_size": 28,
              "editor_line_height": 250, "timeout_secs": 86400, "history_max_days": 3650}),
            ("bounds themselves", {"row_limit": 100000, "page_size": 10, "timeout_secs": 86400,
                                   "history_max_days": 3650, "history_max_entries": 0},
             {"row_limit": 100000, "page_size": 10, "timeout_secs": 86400,
              "history_max_days": 3650, "history_max_entries": 0}),
            ("history entries have no bound", {"history_max_entries": 4294967295},
             {"history_max_entries": 4294967295}),
            ("blank texts", {"editor_font_family": " \t ", "language": "\u3000 "},
             {"editor_font_family": "JetBrains Mono", "language": ""}),
            ("texts cut by characters", {"language": "abcdefghijklmnopq",
                                         "ai_model": "\u00e9" * 101,
                                         "ai_endpoint": "h" * 501,
                                         "sync_folder": "/" + "s" * 4096,
                                         "scripts_folder": "/" + "\u00fc" * 4096},
             {"language": "abcdefghijklmnop", "ai_model": "\u00e9" * 100,
              "ai_endpoint": "h" * 500, "sync_folder": "/" + "s" * 4095,
              "scripts_folder": "/" + "\u00fc" * 4095}),
            ("control characters dropped after the trim",
             {"ai_model": " gpt\u0000-4\u0085o\u009f ", "language": "\u0001  fr"},
             {"ai_model": "gpt-4o", "language": "  fr"}),
            ("mask patterns", {"mask_patterns": ["  PassWord ", "", " \u00c0B\u00c7 ", "x\ty"]},
             {"mask_patterns": ["password", "\u00c0b\u00c7", "xy"]}),
            ("at most 200 mask patterns", {"mask_patterns": ["p%d" % i for i in range(250)]},
             {"mask_patterns": ["p%d" % i for i in range(200)]}),
            ("keymap entries by byte length",
             {"keymap": {"k" * 64: "v" * 64, "k" * 65: "v", "short": "v" * 65, "empty": "",
                         "": "v", "ctl\u0001": "\u0002"}},
             {"keymap": {"k" * 64: "v" * 64, "empty": "", "ctl\u0001": "\u0002"}}),
            ("the 500 smallest keymap keys", {"keymap": keymap_600},
             {"keymap": {key: keymap_600[key] for key in sorted(keymap_600)[:500]}}),
            ("backup tools", {"backup_tools": {
                "pg_dump": "/usr/bin/pg_dump", "psql": "bin/psql", "mysql": "",
                "mongodump": "/x\u0007", "mysqldump": "/" + "m" * 4096,
                "mongorestore": " /opt/mongorestore", "pg_restore": "/" + "r" * 4095,
                "sqlcmd": "/usr/bin/sqlcmd"}},
             {"backup_tools": {"pg_dump": "/usr/bin/pg_dump", "pg_restore": "/" + "r" * 4095}}),
        ]
        for name, sent, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.ok("save_settings", {"settings": sent}),
                                 defaults(**expected))
                self.assertEqual(self.ok("get_settings"), defaults(**expected))

    def test_a_record_of_the_wrong_shape_is_refused_and_nothing_is_stored(self):
        self.ok("save_settings", {"settings": {"theme": "light"}})
        before = self.db_rows("SELECT value FROM kv WHERE key = 'settings'")
        reason = lambda text: arg_error("settings", "save_settings", text)
        cases = [
            ("a string", '"dark"', reason('invalid type: string "dark", expected struct Settings')),
            ("null", "null", reason("invalid type: null, expected struct Settings")),
            ("a number", "5", reason("invalid type: integer `5`, expected struct Settings")),
            ("too wide", '{"editor_font_size":70000}',
             reason("invalid value: integer `70000`, expected u16")),
            ("negative", '{"row_limit":-1}', reason("invalid value: integer `-1`, expected u32")),
            ("fraction", '{"editor_font_size":13.5}',
             reason("invalid type: floating point `13.5`, expected u16")),
            ("theme case", '{"theme":"Dark"}',
             reason("unknown variant `Dark`, expected one of `dark`, `light`, `system`")),
            ("provider case", '{"ai_provider":"OpenAI"}',
             reason("unknown variant `OpenAI`, expected one of `anthropic`, `openai`, "
                    "`google`, `deepseek`, `mistral`, `custom`, `open_ai_compatible`")),
            ("null value", '{"sync_folder":null}',
             reason("invalid type: null, expected a string")),
            ("keymap value", '{"keymap":{"run":1}}',
             reason("invalid type: integer `1`, expected a string")),
            ("repeated key", '{"theme":"dark","theme":"light"}',
             reason("duplicate field `theme`")),
            ("31 fields", json.dumps([v for _, v in DEFAULT_SETTINGS] + [1]),
             reason("invalid length 31, expected fewer elements in array")),
        ]
        for name, settings, expected in cases:
            with self.subTest(name):
                line = '{"command":"save_settings","args":{"settings":%s}}' % settings
                self.assertEqual(json.loads(self.cv.raw_line(line)), expected)
                self.assertEqual(self.db_rows("SELECT value FROM kv WHERE key = 'settings'"),
                                 before)
        missing = self.call("save_settings", {})
        self.assertEqual(missing, arg_error("settings", "save_settings",
                                            "command save_settings missing required key settings"))

    def test_the_array_form_and_unknown_keys(self):
        self.assertEqual(self.ok("save_settings", {"settings": ["light", "fr", 900]}),
                         defaults(theme="light", language="fr", row_limit=900))
        self.assertEqual(self.ok("save_settings", {"settings": {"future_key": [1], "row_limit": 7}}),
                         defaults(row_limit=7))
        self.assertNotIn("future_key",
                         self.db_rows("SELECT value FROM kv WHERE key = 'settings'")[0][0])

    def test_a_damaged_stored_record_fails_every_reader_until_saved_again(self):
        self.assertEqual(self.cv.stop(), 0)
        with self.db() as conn:
            conn.execute("INSERT INTO kv (key, value) VALUES ('settings', 'not json')")
            conn.execute("INSERT INTO history (connection_name, database, sql, executed_at, "
                         "duration_ms, status) VALUES ('c', '', 'select 1', 0, 0, 'ok')")
        self.cv = self.start()
        answer = self.call("get_settings")
        self.assertFalse(answer["ok"])
        self.assertEqual(answer["error"]["kind"], "storage")
        self.assertTrue(answer["error"]["message"].startswith("Local storage data is invalid: "),
                        answer)
        # A reader of one key fails the same way, and prunes nothing.
        self.ok("save_settings", {"settings": {"history_max_entries": 0, "history_max_days": 1}})
        with self.db() as conn:
            conn.execute("UPDATE kv SET value = ? WHERE key = 'settings'",
                         ('{"history_max_days":1,"theme":"Dark"}',))
        self.assertEqual(self.call("apply_history_retention"), rejected(error(
            "storage", "Local storage data is invalid: unknown variant `Dark`, expected one of "
                       "`dark`, `light`, `system` at line 1 column 31")))
        self.assertEqual(self.db_rows("SELECT count(*) FROM history"), [(1,)])
        # A save replaces the damaged row without reading it.
        self.assertEqual(self.ok("save_settings", {"settings": {}}), defaults())
        self.assertEqual(self.ok("get_settings"), defaults())


class UiStateTest(CvcallCase):
    def test_any_value_is_kept_as_sent_under_its_key(self):
        self.assertEqual(self.call("get_ui_state", {"key": "layout"}), done(None))
        for text in ['{"z":1,"a":{"y":[true,null],"b":"\\u00e9"}}', "3", "-1.5", '"text"', "[]",
                     "true", "false", "null"]:
            with self.subTest(text):
                line = '{"command":"set_ui_state","args":{"key":"layout","value":%s}}' % text
                self.assertEqual(json.loads(self.cv.raw_line(line)), done(None))
                got = self.cv.raw_line('{"command":"get_ui_state","args":{"key":"layout"}}')
                self.assertEqual(got, '{"ok":true,"value":%s}' % json.dumps(
                    json.loads(text), separators=(",", ":"), ensure_ascii=False))
        self.assertEqual(self.db_rows("SELECT value FROM kv WHERE key = 'ui:layout'"), [("null",)])

    def test_keys_are_taken_as_they_are(self):
        self.ok("set_ui_state", {"key": "", "value": 1})
        self.ok("set_ui_state", {"key": "Pane", "value": 2})
        self.ok("set_ui_state", {"key": "pane", "value": 3})
        self.ok("set_ui_state", {"key": "settings", "value": {"theme": "light"}})
        self.assertEqual(self.ok("get_ui_state", {"key": ""}), 1)
        self.assertEqual(self.ok("get_ui_state", {"key": "Pane"}), 2)
        self.assertEqual(self.ok("get_ui_state", {"key": "pane"}), 3)
        self.assertEqual(self.ok("get_settings"), defaults())
        self.assertEqual(sorted(r[0] for r in self.db_rows("SELECT key FROM kv")),
                         ["ui:", "ui:Pane", "ui:pane", "ui:settings"])

    def test_the_limits_of_key_and_value(self):
        too_large = rejected(error("invalid_input", "UI state is too large to save."))
        self.assertEqual(self.call("set_ui_state", {"key": "k" * 197, "value": 1}), done())
        self.assertEqual(self.call("set_ui_state", {"key": "k" * 198, "value": 1}), too_large)
        # A string value's compact text is the string and its two quotes.
        self.assertEqual(self.call("set_ui_state", {"key": "big", "value": "a" * 4194302}), done())
        self.assertEqual(self.call("set_ui_state", {"key": "big", "value": "b" * 4194303}),
                         too_large)
        self.assertEqual(self.ok("get_ui_state", {"key": "big"}), "a" * 4194302)
        self.assertEqual(self.call("set_ui_state", {"key": "k"}), arg_error(
            "value", "set_ui_state", "command set_ui_state missing required key value"))
        self.assertEqual(self.call("get_ui_state", {"key": 5}), arg_error(
            "key", "get_ui_state", "invalid type: integer `5`, expected a string"))

    def test_a_stored_text_that_is_not_json(self):
        self.ok("set_ui_state", {"key": "x", "value": 1})
        with self.db() as conn:
            conn.execute("UPDATE kv SET value = '{' WHERE key = 'ui:x'")
        answer = self.call("get_ui_state", {"key": "x"})
        self.assertEqual(answer["error"]["kind"], "storage")
        self.assertTrue(answer["error"]["message"].startswith("Local storage data is invalid: "))


class SystemTest(CvcallCase):
    def test_app_info(self):
        for _ in range(2):
            self.assertEqual(self.call("app_info"), done({
                "name": "Corvalith", "version": "0.3.2", "os": "linux", "arch": "x86_64",
                "license": "Proprietary"}))

    def test_list_engines_answers_the_whole_catalogue_in_kind_order(self):
        line = self.cv.raw_line('{"command":"list_engines"}')
        rows = dict(json.loads(line, object_pairs_hook=lambda pairs: pairs))["value"]
        kinds = ["postgres", "mysql", "mariadb", "singlestore", "sqlite", "sqlserver", "oracle",
                 "cockroachdb", "redshift", "greenplum", "clickhouse", "duckdb", "snowflake",
                 "bigquery", "vertica", "redis", "valkey", "dragonfly", "mongodb", "dynamodb",
                 "cassandra", "scylladb", "elasticsearch", "neo4j", "libsql", "d1"]
        self.assertEqual([dict(row)["engine"] for row in rows], kinds)
        caps = ["explorer", "query_editor", "grid_edit", "import_export", "cancel", "ddl",
                "schemas", "materialized_views", "explain", "monitoring", "transactions",
                "schema_diff", "backup"]
        for pairs in rows:
            row = dict(pairs)
            with self.subTest(row["engine"]):
                self.assertEqual([key for key, _ in pairs], [
                    "engine", "name", "mark", "hue", "group", "language", "default_port",
                    "summary", "versions", "priority", "available", "beta", "file_based",
                    "capabilities"])
                self.assertEqual([key for key, _ in row["capabilities"]], caps)
                flags = dict(row["capabilities"])
                if not row["available"]:
                    self.assertFalse(any(flags.values()))
                self.assertEqual(row["beta"], row["engine"] in ("redshift", "dynamodb"))
                self.assertEqual(row["file_based"], row["engine"] in ("sqlite", "duckdb"))
                self.assertEqual(row["default_port"] is None,
                                 row["engine"] in ("sqlite", "duckdb", "bigquery"))
                self.assertEqual(len(row["mark"]), 2)
        by_kind = {dict(row)["engine"]: dict(row) for row in rows}
        self.assertTrue(by_kind["sqlite"]["available"])
        constant = lambda kind: {k: by_kind[kind][k] for k in (
            "name", "mark", "hue", "group", "language", "default_port", "summary", "versions",
            "priority")}
        self.assertEqual(constant("postgres"), {
            "name": "PostgreSQL", "mark": "Pg", "hue": 250, "group": "relational",
            "language": "SQL", "default_port": 5432, "summary": "5432 \u00b7 SQL \u00b7 v12\u201317",
            "versions": "Versions 12\u201317 \u00b7 also Timescale, Supabase, Neon",
            "priority": "MVP"})
        self.assertEqual(constant("bigquery"), {
            "name": "BigQuery", "mark": "Bq", "hue": 235, "group": "analytical",
            "language": "GoogleSQL", "default_port": None, "summary": "HTTPS \u00b7 GoogleSQL",
            "versions": "Google Cloud warehouse \u00b7 REST API v2", "priority": "P2"})
        self.assertEqual(constant("d1"), {
            "name": "Cloudflare D1", "mark": "D1", "hue": 45, "group": "relational",
            "language": "SQL", "default_port": 443, "summary": "Cloudflare API \u00b7 SQLite",
            "versions": "Serverless SQLite on Cloudflare", "priority": "P2"})

    def test_keychain_status_of_the_memory_store(self):
        self.assertEqual(self.call("keychain_status"), done(
            {"available": True, "backend": "In-memory (tests)", "detail": None}))

    def test_keychain_status_without_a_session_bus(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.path("no-bus"))
        self.restart(memory_secrets=False, env=env)
        status = self.ok("keychain_status")
        self.assertEqual(list(status), ["available", "backend", "detail"])
        self.assertFalse(status["available"])
        self.assertEqual(status["backend"], "Secret Service")
        self.assertTrue(status["detail"].startswith("Secret Service error: ")
                        and len(status["detail"]) > len("Secret Service error: "), status)

    def test_keychain_status_with_a_secret_service(self):
        self.restart(memory_secrets=False, prefix=[WITH_SECRET_SERVICE])
        try:
            answer = self.call("keychain_status")
        except AssertionError:
            if self.cv.proc.wait(timeout=TIMEOUT) == 77 and not IN_CI:
                self.skipTest("no Secret Service can be started here")
            raise
        # The probe entry was never written: the store answers and stays empty.
        self.assertEqual(answer, done({"available": True, "backend": "Secret Service",
                                       "detail": None}))


class SqlTextTest(CvcallCase):
    def test_parse_url(self):
        cases = [
            ("host alone", "postgres://ann@db.example.com", None, "db.example.com"),
            ("database and host", "postgres://ann:p%40ss@db.example.com:5433/shop", "p@ss",
             "shop@db.example.com"),
            ("plus stays, first of the hosts", "mongodb://u:a+b@h1:27018,h2/app", "a+b",
             "app@h1:27018"),
            ("bracketed ipv6", "postgres://u:pw@[::1]:5432/db", "pw", "db@::1"),
        ]
        for name, url, password, suggestion in cases:
            with self.subTest(name):
                pairs = dict(json.loads(self.cv.raw_line(json.dumps(
                    {"command": "parse_url", "args": {"url": url}})),
                    object_pairs_hook=lambda p: p))["value"]
                self.assertEqual([key for key, _ in pairs],
                                 ["config", "password", "name_suggestion", "notes"])
                value = dict(pairs)
                self.assertEqual(value["notes"], [])
                self.assertEqual(value["password"], password)
                self.assertEqual(value["name_suggestion"], suggestion)
        config = dict(self.ok("parse_url", {"url": "postgres://ann@db:5433/shop"})["config"])
        self.assertEqual((config["engine"], config["host"], config["port"], config["database"],
                          config["username"]), ("postgres", "db", 5433, "shop", "ann"))
        self.assertEqual(self.call("parse_url", {"url": "nope://x"}),
                         rejected(error("invalid_input", "Unsupported URL scheme `nope`.")))
        self.assertEqual(self.call("parse_url", {}), arg_error(
            "url", "parse_url", "command parse_url missing required key url"))

    def test_format_and_analyze(self):
        formatted = self.ok("format_sql", {"sql": "select a,b from t where x=1",
                                           "flavor": "postgres"})
        self.assertIsInstance(formatted, str)
        self.assertEqual(self.ok("format_sql", {"sql": "select a,b from t where x=1",
                                                "flavor": {"postgres": None}}), formatted)
        self.assertEqual(self.call("format_sql", {"sql": "select 1", "flavor": "sql"}), arg_error(
            "flavor", "format_sql",
            "unknown variant `sql`, expected one of `postgres`, `mysql`, `sqlserver`, `oracle`, "
            "`clickhouse`, `duckdb`, `sqlite`, `snowflake`, `bigquery`, `vertica`, `mongodb`, "
            "`partiql`, `redis`, `cql`, `query_dsl`, `cypher`"))
        # Arguments are read in order: the first bad one is reported.
        self.assertEqual(self.call("analyze_sql", {"sql": 1, "flavor": "sql"}), arg_error(
            "sql", "analyze_sql", "invalid type: integer `1`, expected a string"))

        self.assertEqual(self.ok("analyze_sql", {"sql": "", "flavor": "postgres"}), [])
        self.assertEqual(self.ok("analyze_sql", {"sql": " -- only\n", "flavor": "postgres"}), [])
        line = self.cv.raw_line(json.dumps({"command": "analyze_sql", "args": {
            "sql": "select '\U0001F600'; delete from t where id = $1", "flavor": "postgres"}}))
        # Positions count UTF-16 units: two for the character outside the BMP.
        self.assertEqual(line, '{"ok":true,"value":['
                         '{"from":0,"to":11,"kind":"select","writes":false,"destructive":null,'
                         '"has_params":false,"param_count":0},'
                         '{"from":13,"to":40,"kind":"delete","writes":true,"destructive":null,'
                         '"has_params":true,"param_count":1}]}')
        self.assertEqual(self.ok("analyze_sql", {"sql": "truncate t", "flavor": "postgres"})[0]
                         ["destructive"], "truncate")


class SqlFileTest(CvcallCase):
    def write_bytes(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read_bytes(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_a_path_not_from_the_dialog_is_refused_before_the_file_system(self):
        refused = rejected(error("invalid_input", "Choose a file with the file dialog."))
        for path in ["", "queries/a.sql", "./a.sql", "~/a.sql"]:
            with self.subTest(path):
                self.assertEqual(self.call("read_sql_file", {"path": path}), refused)
                self.assertEqual(self.call("write_sql_file", {"path": path, "contents": "x"}),
                                 refused)
        self.assertEqual(self.call("write_sql_file", {"path": self.path("a.sql")}), arg_error(
            "contents", "write_sql_file", "command write_sql_file missing required key contents"))
        self.assertEqual(self.call("read_sql_file", {"path": None}), arg_error(
            "path", "read_sql_file", "invalid type: null, expected a string"))

    def test_reads_utf8_text_byte_for_byte_within_eight_megabytes(self):
        path = self.write_bytes("bom.sql", b"\xef\xbb\xbfselect 1;\r\nselect '\xe2\x82\xac';\r\n")
        self.assertEqual(self.call("read_sql_file", {"path": path}),
                         done("\ufeffselect 1;\r\nselect '\u20ac';\r\n"))
        path = self.write_bytes("limit.sql", b"a" * 8388608)
        self.assertEqual(len(self.ok("read_sql_file", {"path": path})), 8388608)
        too_large = rejected(error("invalid_input",
                                   "SQL files larger than 8 MB cannot be opened in the editor."))
        path = self.write_bytes("big.sql", b"a" * 8388609)
        os.chmod(path, 0)  # refused on its size alone, never opened
        self.assertEqual(self.call("read_sql_file", {"path": path}), too_large)
        # A device is no file of text: refused without being read.
        self.assertEqual(self.call("read_sql_file", {"path": "/dev/zero"}), rejected(error(
            "invalid_input", "/dev/zero is not a regular file.")))
        path = self.write_bytes("latin1.sql", b"select 'caf\xe9';")
        self.assertEqual(self.call("read_sql_file", {"path": path}),
                         rejected(error("invalid_input", "The file is not UTF-8 text.")))
        self.assertEqual(self.call("read_sql_file", {"path": self.tmp.name}), rejected(error(
            "storage", "Cannot read %s: Is a directory" % self.tmp.name)))
        missing = self.path("missing.sql")
        self.assertEqual(self.call("read_sql_file", {"path": missing}), rejected(error(
            "storage", "Cannot read %s: No such file or directory" % missing)))

    def test_writes_the_whole_text(self):
        path = self.write_bytes("a.sql", b"a much longer earlier text")
        os.chmod(path, 0o640)
        self.assertEqual(self.call("write_sql_file", {"path": path, "contents": "select 1;\r\n\u20ac",
                                                      "replace": True}),
                         done())
        self.assertEqual(self.read_bytes("a.sql"), "select 1;\r\n\u20ac".encode())
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)
        self.assertEqual(self.call("write_sql_file", {"path": path, "contents": "",
                                                      "replace": True}), done())
        self.assertEqual(self.read_bytes("a.sql"), b"")
        # A link is followed once the question named the file it leads to:
        # that file is replaced and the link stays.
        os.symlink(path, self.path("link.sql"))
        reached = os.path.realpath(path)
        asked = error("invalid_input", "%s already exists: it is a link to %s." % (self.path("link.sql"), reached),
                      "file_exists")
        asked["detail"] = reached
        via_link = {"path": self.path("link.sql"), "contents": "via link", "replace": True}
        self.assertEqual(self.call("write_sql_file", via_link), rejected(asked))
        self.assertEqual(self.read_bytes("a.sql"), b"")
        self.assertEqual(self.call("write_sql_file", via_link), done())
        self.assertTrue(os.path.islink(self.path("link.sql")))
        self.assertEqual(self.read_bytes("a.sql"), b"via link")
        fresh = self.path("new.sql")
        self.assertEqual(self.call("write_sql_file", {"path": fresh, "contents": "new"}), done())
        self.assertEqual(self.read_bytes("new.sql"), b"new")
        nowhere = self.path("no/such/folder/a.sql")
        self.assertEqual(self.call("write_sql_file", {"path": nowhere, "contents": ""}),
                         rejected(error("storage",
                                        "Cannot write %s: No such file or directory" % nowhere)))
        self.assertEqual(sorted(os.listdir(self.tmp.name)),
                         ["a.sql", "cvcall.log", "data", "link.sql", "new.sql"])

    def test_a_write_that_fails_part_way_leaves_the_old_file(self):
        reason = private_tmpfs_unavailable()
        if reason:
            what = "no private tmpfs can be mounted here (%s)" % reason
            if IN_CI:
                self.fail("CI=true, yet " + what)
            self.skipTest(what)
        disk = self.path("disk")
        os.mkdir(disk)
        listing = self.path("listing")
        # A small tmpfs, seen only by this cvcall, filled up after the old
        # file was written; the folder is listed once cvcall has ended.
        script = ('mount -t tmpfs -o size=256k tmpfs "$1" && printf "old text" > "$1/a.sql" && '
                  '{ dd if=/dev/zero of="$1/fill" bs=4096 2>/dev/null; true; } && '
                  'shift 2 && "$@"; status=$?; ls -a "$DISK" > "$LISTING"; exit $status')
        env = dict(os.environ, DISK=disk, LISTING=listing)
        self.assertEqual(self.cv.stop(), 0)
        self.cv = self.start(prefix=["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     script, "sh", disk, listing], env=env)
        target = os.path.join(disk, "a.sql")
        self.assertEqual(self.call("write_sql_file", {"path": target, "contents": "x" * 1000000,
                                                      "replace": True}),
                         rejected(error("storage",
                                        "Cannot write %s: No space left on device" % target)))
        self.assertEqual(self.call("read_sql_file", {"path": target}), done("old text"))
        self.assertEqual(self.cv.stop(), 0)
        self.cv = None
        with open(listing) as f:
            self.assertEqual(sorted(f.read().split()), [".", "..", "a.sql", "fill"])
        self.assertEqual(os.listdir(disk), [])  # the mount never left its namespace


class HistoryTest(CvcallCase):
    def insert(self, rows):
        """Rows of (connection_id, connection_name, sql, executed_at, status)."""
        with self.db() as conn:
            conn.executemany(
                "INSERT INTO history (connection_id, connection_name, database, sql, "
                "executed_at, duration_ms, status, rows, error) VALUES (?, ?, 'db', ?, ?, 5, ?, "
                "NULL, NULL)", rows)

    def page(self, **query):
        return self.ok("list_history", {"query": query})

    def ids(self, **query):
        return [entry["id"] for entry in self.page(**query)["entries"]]

    def test_an_entry_as_listed(self):
        with self.db() as conn:
            conn.execute("INSERT INTO history (connection_id, connection_name, database, sql, "
                         "executed_at, duration_ms, status, rows, error) VALUES "
                         "('c1', 'Shop', 'main', 'select 1', 1700000000000, 12, 'error', NULL, "
                         "'boom'), (NULL, 'Shop', 'main', 'select 2', 5, 0, 'weird', 3, NULL)")
        line = self.cv.raw_line('{"command":"list_history","args":{"query":{"limit":5}}}')
        self.assertEqual(line, '{"ok":true,"value":{"entries":['
                         '{"id":2,"connection_id":null,"connection_name":"Shop","database":"main",'
                         '"sql":"select 2","executed_at":5,"duration_ms":0,"status":"ok","rows":3,'
                         '"error":null},'
                         '{"id":1,"connection_id":"c1","connection_name":"Shop","database":"main",'
                         '"sql":"select 1","executed_at":1700000000000,"duration_ms":12,'
                         '"status":"error","rows":null,"error":"boom"}],"total":2}}')

    def test_paging_limits_and_the_total(self):
        self.insert([("c", "conn", "select %d" % i, i, "ok") for i in range(1, 601)])
        self.assertEqual(self.ids(limit=0), [600])
        page = self.page(limit=1000)
        self.assertEqual((len(page["entries"]), page["total"]), (500, 600))
        self.assertEqual(self.page(limit=3, before_id=10)["total"], 600)
        self.assertEqual(self.ids(limit=3, before_id=10), [9, 8, 7])
        self.assertEqual(self.page(limit=3, before_id=1), {"entries": [], "total": 600})
        self.assertEqual(self.ids(limit=2, from_ms=200, to_ms=202), [201, 200])
        self.assertEqual(self.page(limit=2, from_ms=200, to_ms=202)["total"], 2)

    def test_filters(self):
        self.insert([
            ("a", "conn", "select '50% off'", 1, "ok"),          # 1
            ("a", "conn", "select '50 off'", 2, "ok"),           # 2
            ("a", "conn", "select a_b", 3, "error"),             # 3
            ("b", "conn", "select axb", 4, "cancelled"),         # 4
            ("b", "Shop DB", "UPDATE t SET x = 1", 5, "ok"),     # 5
            ("b", "conn", "select 'C:\\dir'", 6, "ok"),          # 6
            (None, "conn", "select 'caf\u00e9'", 7, "ok"),      # 7
        ])
        cases = [
            ("percent matches itself", {"search": "50%"}, [1]),
            ("underscore matches itself", {"search": "a_b"}, [3]),
            ("ascii case ignored", {"search": "SELECT"}, [7, 6, 4, 3, 2, 1]),
            ("other letters exact", {"search": "CAF\u00c9"}, []),
            ("ascii letters only", {"search": "CAF\u00e9"}, [7]),
            ("backslash", {"search": "c:\\d"}, [6]),
            ("trimmed", {"search": " \u3000a_b\t"}, [3]),
            ("blank search", {"search": "   "}, [7, 6, 5, 4, 3, 2, 1]),
            ("connection name", {"search": "shop"}, [5]),
            ("connection", {"connection_id": "b"}, [6, 5, 4]),
            ("status", {"status": "error"}, [3]),
            ("cancelled", {"status": "cancelled"}, [4]),
            ("every filter", {"search": "select", "connection_id": "a", "status": "ok",
                              "from_ms": 2, "to_ms": 3}, [2]),
            ("null is no filter", {"search": None, "connection_id": None, "status": None,
                                   "from_ms": None, "to_ms": None, "before_id": None}, [7, 6, 5, 4, 3, 2, 1]),
        ]
        for name, query, expected in cases:
            with self.subTest(name):
                page = self.page(limit=100, **query)
                self.assertEqual([e["id"] for e in page["entries"]], expected)
                self.assertEqual(page["total"], len(expected))

    def test_a_malformed_query_is_an_argument_error(self):
        reason = lambda text: arg_error("query", "list_history", text)
        cases = [
            ('{}', reason("missing field `limit`")),
            ('{"limit":1,"limit":2}', reason("duplicate field `limit`")),
            ('{"limit":-1}', reason("invalid value: integer `-1`, expected u32")),
            ('{"limit":1,"before_id":9223372036854775808}',
             reason("invalid value: integer `9223372036854775808`, expected i64")),
            ('{"limit":1,"status":"failed"}',
             reason("unknown variant `failed`, expected one of `ok`, `error`, `cancelled`")),
            ('{"limit":"1"}', reason('invalid type: string "1", expected u32')),
        ]
        for query, expected in cases:
            with self.subTest(query):
                line = '{"command":"list_history","args":{"query":%s}}' % query
                self.assertEqual(json.loads(self.cv.raw_line(line)), expected)
        self.assertEqual(self.call("list_history", {}), arg_error(
            "query", "list_history", "command list_history missing required key query"))

    def test_clear_history(self):
        self.insert([("a", "c", "s", 1, "ok"), ("b", "c", "s", 2, "ok"), (None, "c", "s", 3, "ok")])
        self.assertEqual(self.call("clear_history", {"connectionId": "a"}), done())
        self.assertEqual(self.ids(limit=10), [3, 2])
        self.assertEqual(self.call("clear_history", {"connectionId": "nothing"}), done())
        self.assertEqual(self.ids(limit=10), [3, 2])
        self.assertEqual(self.call("clear_history", {"connectionId": None}), done())
        self.assertEqual(self.ids(limit=10), [])
        self.insert([("a", "c", "s", 1, "ok")])
        self.assertEqual(self.call("clear_history"), done())
        self.assertEqual(self.ids(limit=10), [])
        self.assertEqual(self.call("clear_history", {"connectionId": 3}), arg_error(
            "connectionId", "clear_history", "invalid type: integer `3`, expected a string"))

    def test_arguments_that_are_no_object_clear_nothing(self):
        # Such arguments once read as none, and clear_history without a
        # connection clears every connection's history.
        self.insert([("a", "c", "s", 1, "ok"), ("b", "c", "s", 2, "ok")])
        # Stored as a setting: choosing it with set_scripts_folder would
        # start a watcher whose events come between the answers.
        folder = self.path("scripts")
        self.ok("save_settings", {"settings": {"scripts_folder": folder}})
        cases = [
            ('"a"', 'invalid type: string "a", expected a map'),
            ('["a"]', "invalid type: sequence, expected a map"),
            ("5", "invalid type: integer `5`, expected a map"),
            ("false", "invalid type: boolean `false`, expected a map"),
        ]
        for command in ("clear_history", "set_scripts_folder"):
            for args, reason in cases:
                with self.subTest(command=command, args=args):
                    line = '{"command":"%s","args":%s}' % (command, args)
                    self.assertEqual(json.loads(self.cv.raw_line(line)), arg_error("args", command, reason))
        self.assertEqual(self.ids(limit=10), [2, 1])
        self.assertEqual(self.ok("get_settings")["scripts_folder"], folder)
        # Null arguments are none, for a command with arguments and without.
        self.assertEqual(json.loads(self.cv.raw_line('{"command":"list_scripts","args":null}')), done([]))
        self.assertEqual(json.loads(self.cv.raw_line('{"command":"clear_history","args":null}')), done())
        self.assertEqual(self.ids(limit=10), [])

    def test_retention_by_count_and_by_age(self):
        now = int(time.time() * 1000)
        day = 86400000
        # Id i is a minute less than 10 - i days old.
        self.insert([("c", "c", "s%d" % i, now - (10 - i) * day + 60000, "ok")
                     for i in range(1, 11)])
        # Both limits off: nothing goes.
        self.ok("save_settings", {"settings": {"history_max_entries": 0, "keep_history": False}})
        self.assertEqual(self.call("apply_history_retention"), done())
        self.assertEqual(len(self.ids(limit=100)), 10)
        # By age: what is older than 3 days goes.
        self.ok("save_settings", {"settings": {"history_max_entries": 0, "history_max_days": 3}})
        self.assertEqual(self.call("apply_history_retention"), done())
        self.assertEqual(self.ids(limit=100), [10, 9, 8, 7])
        # By id distance: with ids 1 to 10 and a gap, 3 keeps ids 8 to 10 only.
        self.ok("clear_history")
        self.insert([("c", "c", "s", now, "ok")] * 10)  # ids 11 to 20
        with self.db() as conn:
            conn.execute("DELETE FROM history WHERE id = 19")
        self.ok("save_settings", {"settings": {"history_max_entries": 3}})
        self.assertEqual(self.call("apply_history_retention"), done())
        self.assertEqual(self.ids(limit=100), [20, 18])


class ScriptsTest(CvcallCase):
    def save(self, **draft):
        return self.call("save_script", {"draft": draft})

    def scripts(self):
        return self.ok("list_scripts")

    def test_create_then_replace_in_place(self):
        self.assertEqual(self.scripts(), [])
        line = self.cv.raw_line(json.dumps({"command": "save_script", "args": {"draft": {
            "name": " Daily report ", "sql": "  select 1  ", "connection_id": "c1",
            "folder": " Reports ", "tags": [" beta", "alpha", "alpha", "", "t" * 41],
            "pinned": True}}}))
        script = dict(json.loads(line, object_pairs_hook=lambda p: p))["value"]
        self.assertEqual([key for key, _ in script], [
            "id", "name", "sql", "connection_id", "created_at", "updated_at", "folder", "tags",
            "pinned"])
        script = dict(script)
        self.assertEqual(len(script["id"]), 36)
        self.assertRegex(script["id"], "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                       "[0-9a-f]{12}$")
        self.assertEqual(script["created_at"], script["updated_at"])
        self.assertEqual({k: script[k] for k in ("name", "sql", "connection_id", "folder", "tags",
                                                 "pinned")},
                         {"name": "Daily report", "sql": "  select 1  ", "connection_id": "c1",
                          "folder": "Reports", "tags": ["alpha", "beta"], "pinned": True})
        time.sleep(0.01)
        # Saved again without tags, folder, connection or pin: they are cleared.
        again = self.save(id=script["id"], name="Renamed")["value"]
        self.assertEqual(again, dict(script, name="Renamed", sql="", connection_id=None,
                                     folder=None, tags=[], pinned=False,
                                     updated_at=again["updated_at"]))
        self.assertGreater(again["updated_at"], script["updated_at"])
        self.assertEqual(self.scripts(), [again])
        # An id that names no script creates one under exactly that id.
        self.assertEqual(self.save(id=" Own id ", name="x")["value"]["id"], " Own id ")

    def test_the_checks_and_their_messages(self):
        script_name = rejected(error("invalid_input", "Script name must be 1\u2013200 characters."))
        folder_name = rejected(error("invalid_input", "Folder name must be 1\u2013200 characters."))
        too_large = rejected(error("invalid_input", "Scripts are limited to 1 MB."))
        cases = [
            ("no name", {"sql": "x"}, script_name),
            ("blank name", {"name": " \t\u3000"}, script_name),
            ("201 characters", {"name": "\u20ac" * 201}, script_name),
            ("name before text", {"name": "", "sql": "x" * 1048577}, script_name),
            ("text one byte over", {"name": "n", "sql": "x" * 1048577}, too_large),
            ("folder of 201 characters", {"name": "n", "folder": " " + "f" * 201 + " "},
             folder_name),
        ]
        for name, draft, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.save(**draft), expected)
        self.assertEqual(self.scripts(), [])
        accepted = [
            ("200 characters", {"name": " " + "\u20ac" * 200 + " "}, "name", "\u20ac" * 200),
            ("a text of exactly 1 MiB", {"name": "n", "sql": "\u20ac" * 349525 + "x"}, "sql",
             "\u20ac" * 349525 + "x"),
            ("blank folder", {"name": "n", "folder": "   "}, "folder", None),
            ("folder of 200 characters", {"name": "n", "folder": "f" * 200}, "folder", "f" * 200),
            ("null means absent", {"name": "n", "id": None, "folder": None,
                                   "connection_id": None}, "connection_id", None),
            ("unknown keys", {"name": "n", "colour": "red"}, "name", "n"),
        ]
        for name, draft, key, expected in accepted:
            with self.subTest(name):
                saved = self.save(**draft)
                self.assertTrue(saved["ok"], saved)
                self.assertEqual(saved["value"][key], expected)

    def test_tags_are_trimmed_sorted_unique_and_at_most_twenty(self):
        tags = ["t%02d" % i for i in range(25, 0, -1)] + ["t01 "]
        saved = self.save(name="n", tags=tags)["value"]
        self.assertEqual(saved["tags"], ["t%02d" % i for i in range(1, 21)])
        multi = self.save(name="n", tags=["\u00e9" * 40, "\u00e9" * 41, "B", "a"])["value"]
        self.assertEqual(multi["tags"], ["B", "a", "\u00e9" * 40])

    def test_argument_errors(self):
        reason = lambda text: arg_error("draft", "save_script", text)
        for draft, expected in [
            ({"name": None}, reason("invalid type: null, expected a string")),
            ({"name": "n", "sql": None}, reason("invalid type: null, expected a string")),
            ({"name": "n", "tags": None}, reason("invalid type: null, expected a sequence")),
            ({"name": "n", "tags": [1]}, reason("invalid type: integer `1`, expected a string")),
            ({"name": "n", "pinned": 1}, reason("invalid type: integer `1`, expected a boolean")),
        ]:
            with self.subTest(draft):
                self.assertEqual(self.call("save_script", {"draft": draft}), expected)
        self.assertEqual(self.call("save_script", {}), arg_error(
            "draft", "save_script", "command save_script missing required key draft"))
        self.assertEqual(self.call("update_script_sql", {"id": "x"}), arg_error(
            "sql", "update_script_sql", "command update_script_sql missing required key sql"))
        self.assertEqual(self.call("update_script_sql", {"id": "x", "sql": "", "base": 1}),
                         arg_error("base", "update_script_sql",
                                   "invalid type: integer `1`, expected a string"))
        self.assertEqual(self.call("delete_script", {}), arg_error(
            "id", "delete_script", "command delete_script missing required key id"))

    def test_listing_order(self):
        ids = {}
        for name, pinned in [("old", False), ("pinned old", True), ("new", False),
                             ("pinned new", True)]:
            ids[name] = self.save(name=name, pinned=pinned)["value"]["id"]
            time.sleep(0.005)
        self.assertEqual([s["name"] for s in self.scripts()],
                         ["pinned new", "pinned old", "new", "old"])
        self.assertEqual(self.call("update_script_sql", {"id": ids["old"], "sql": "x"}), done())
        self.assertEqual([s["name"] for s in self.scripts()],
                         ["pinned new", "pinned old", "old", "new"])

    def test_text_updates_check_the_base(self):
        script = self.save(name="n", sql="v1", folder="f", tags=["t"], pinned=True,
                           connection_id="c")["value"]
        sid = script["id"]
        conflict = rejected(error("invalid_input", "The script changed outside this tab.",
                                  code="script_conflict"))
        gone = rejected(error("not_found", "The script no longer exists."))
        self.assertEqual(self.call("update_script_sql", {"id": sid, "sql": "v2", "base": "v1"}),
                         done())
        self.assertEqual(self.call("update_script_sql", {"id": sid, "sql": "v3", "base": "v1"}),
                         conflict)
        self.assertEqual(self.scripts()[0]["sql"], "v2")
        self.assertEqual(self.call("update_script_sql", {"id": sid, "sql": "v3", "base": None}),
                         done())
        self.assertEqual(self.call("update_script_sql", {"id": sid, "sql": "v4"}), done())
        self.assertEqual(self.call("update_script_sql",
                                   {"id": sid, "sql": "\u20ac" * 349525 + "x"}), done())
        self.assertEqual(self.call("update_script_sql",
                                   {"id": sid, "sql": "x" * 1048577, "base": "wrong"}),
                         rejected(error("invalid_input", "Scripts are limited to 1 MB.")))
        stored = self.scripts()[0]
        self.assertEqual(stored, dict(script, sql="\u20ac" * 349525 + "x",
                                      updated_at=stored["updated_at"]))
        for args in [{"id": "nothing", "sql": "x"}, {"id": "nothing", "sql": "x", "base": "y"}]:
            with self.subTest(args):
                self.assertEqual(self.call("update_script_sql", args), gone)
        self.assertEqual(self.call("delete_script", {"id": sid}), done())
        self.assertEqual(self.call("delete_script", {"id": sid}), done())
        self.assertEqual(self.call("update_script_sql", {"id": sid, "sql": "x", "base": "v4"}),
                         gone)
        self.assertEqual(self.scripts(), [])

    def test_a_damaged_tags_text_lists_as_no_tags(self):
        sid = self.save(name="n", tags=["a"])["value"]["id"]
        with self.db() as conn:
            conn.execute("UPDATE scripts SET tags = '[1' WHERE id = ?", (sid,))
        self.assertEqual(self.scripts()[0]["tags"], [])


class SnippetsTest(CvcallCase):
    def save(self, **draft):
        return self.call("save_snippet", {"draft": draft})

    def test_create_then_replace_in_place(self):
        self.assertEqual(self.ok("list_snippets"), [])
        line = self.cv.raw_line(json.dumps({"command": "save_snippet", "args": {"draft": {
            "name": " Count ", "prefix": " cnt ", "body": "  select count(*)  "}}}))
        snippet = dict(json.loads(line, object_pairs_hook=lambda p: p))["value"]
        self.assertEqual([key for key, _ in snippet], ["id", "name", "prefix", "body",
                                                       "updated_at"])
        snippet = dict(snippet)
        self.assertEqual(len(snippet["id"]), 36)
        self.assertEqual((snippet["name"], snippet["prefix"], snippet["body"]),
                         ("Count", "cnt", "  select count(*)  "))
        time.sleep(0.01)
        again = self.save(id=snippet["id"], name="N", prefix="p", body="b")["value"]
        self.assertEqual(again, {"id": snippet["id"], "name": "N", "prefix": "p", "body": "b",
                                 "updated_at": again["updated_at"]})
        self.assertGreater(again["updated_at"], snippet["updated_at"])
        self.assertEqual(self.ok("list_snippets"), [again])
        self.assertEqual(self.save(id="mine", name="x", prefix="x", body="x")["value"]["id"],
                         "mine")

    def test_the_checks_and_their_messages(self):
        name = rejected(error("invalid_input", "Snippet name must be 1\u2013200 characters."))
        prefix = rejected(error("invalid_input",
                                "The prefix must be 1\u201340 letters, digits, `_` or `-`."))
        body = rejected(error("invalid_input", "A snippet body must be 1 byte to 64 KB."))
        cases = [
            ("blank name", {"name": "  ", "prefix": "p", "body": "b"}, name),
            ("name of 201", {"name": "n" * 201, "prefix": "p", "body": "b"}, name),
            ("empty prefix", {"name": "n", "prefix": " ", "body": "b"}, prefix),
            ("space inside", {"name": "n", "prefix": "sel 1", "body": "b"}, prefix),
            ("dot", {"name": "n", "prefix": "a.b", "body": "b"}, prefix),
            ("punctuation", {"name": "n", "prefix": "a!", "body": "b"}, prefix),
            ("41 letters", {"name": "n", "prefix": "\u00e9" * 41, "body": "b"}, prefix),
            ("prefix before body", {"name": "n", "prefix": "", "body": ""}, prefix),
            ("empty body", {"name": "n", "prefix": "p", "body": ""}, body),
            ("body one byte over", {"name": "n", "prefix": "p", "body": "b" * 65537}, body),
        ]
        for label, draft, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.save(**draft), expected)
        self.assertEqual(self.ok("list_snippets"), [])
        accepted = [
            ("underscore and hyphen", "sel_1-x"),
            ("40 two-byte letters", "\u00e9" * 40),
            ("other scripts and numbers", "\u0434\u0430\u043d\u0456\u5b57\u0663\u00bd"),
            ("trimmed", " \u3000cnt\t"),
        ]
        for label, text in accepted:
            with self.subTest(label):
                saved = self.save(name="n", prefix=text, body="b")
                self.assertTrue(saved["ok"], saved)
                self.assertEqual(saved["value"]["prefix"], text.strip(" \u3000\t"))
        for text in ["   ", "\u20ac" * 21844 + "xxxx"]:  # 65,536 bytes
            self.assertEqual(self.save(name="n", prefix="p", body=text)["value"]["body"], text)

    def test_argument_errors(self):
        reason = lambda text: arg_error("draft", "save_snippet", text)
        for draft, expected in [
            ({"name": "n", "body": "b"}, reason("missing field `prefix`")),
            ({"name": "n", "prefix": "p"}, reason("missing field `body`")),
            ({"name": "n", "prefix": None, "body": "b"},
             reason("invalid type: null, expected a string")),
            ({"prefix": "p", "body": "b"}, reason("missing field `name`")),
        ]:
            with self.subTest(draft):
                self.assertEqual(self.call("save_snippet", {"draft": draft}), expected)
        self.assertEqual(self.call("delete_snippet", {"id": None}), arg_error(
            "id", "delete_snippet", "invalid type: null, expected a string"))

    def test_listing_by_prefix_and_deleting(self):
        for prefix in ["b", "A2", "a1", "B0", "a1"]:
            self.save(name="n", prefix=prefix, body=prefix)
        # Without regard to ASCII case; two snippets may share a prefix.
        self.assertEqual([s["prefix"] for s in self.ok("list_snippets")],
                         ["a1", "a1", "A2", "b", "B0"])
        first = self.ok("list_snippets")[0]["id"]
        self.assertEqual(self.call("delete_snippet", {"id": first}), done())
        self.assertEqual(self.call("delete_snippet", {"id": first}), done())
        self.assertEqual(len(self.ok("list_snippets")), 4)


def main():
    global CVCALL
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    CVCALL = sys.argv.pop(1)
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
