"""The engines of the oracle that speak HTTP: the fakes of ClickHouse's HTTP
interface, Neo4j's Query API, Elasticsearch, Snowflake, BigQuery, libSQL and
Cloudflare D1, and DynamoDB (dynalite behind its signature-checking front).
The interface is documented at the top of oracle.py.

Each is reached over plain HTTP on loopback, so the proxy sees the marker in
the request. An HTTP engine keeps no state in its TCP connection: after a
broken reply a new request opens a new connection, so a fault need not lose
the session (keeps_session); what must hold is that the next statement on
the same session shows its own result. Their wrong-type payloads are whole
HTTP replies whose bodies do not answer the request."""

import json
import os
import subprocess
import urllib.request

from oracle import Engine, Missing, draft_of

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(os.path.dirname(HERE), "fakes")
LONG_ROWS = 5000


def http_reply(body, status="200 OK", content_type="application/json", extra=""):
    if isinstance(body, str):
        body = body.encode()
    return ("HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n"
            % (status, content_type, len(body), extra)).encode() + body


# A reply that claims far more than any statement warrants: a length past
# every cap, of which only the first MiB comes.
HUGE_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
             b"Content-Length: 68719476736\r\n\r\n")
HUGE = HUGE_HEAD + b'{"data": [' + b'"' + b"x" * (1 << 20) + b'"'


def form_config(engine, port, **fields):
    config = {
        "engine": engine, "host": "127.0.0.1", "port": port, "database": "", "username": "",
        "ssl_mode": "disable", "connect_timeout_secs": 5,
        "tls_files": {"ca_file": None, "client_cert_file": None, "client_key_file": None},
        "ssh": None, "read_only": False,
        "options": {"keepalive_secs": 60, "connect_retries": 0, "idle_timeout_mins": 0, "pool_size": 4},
        "auth": {"method": "password"}, "properties": {},
    }
    config.update(fields)
    return config


class Fake:
    """A fake of tests/fakes that prints its ports as JSON first and stops
    when its standard input closes."""

    def __init__(self, argv):
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True)
        except OSError as e:
            raise Missing("%s cannot start: %s" % (argv[0], e))
        line = self.proc.stdout.readline()
        try:
            self.ports = json.loads(line)
            self.port = int(self.ports["port"])
        except (ValueError, KeyError, TypeError):
            self.stop()
            raise Missing("the fake %s printed no port: %r" % (os.path.basename(argv[1]), line))

    def control(self, path, body=None, method=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data,
                                         method=method or ("POST" if data is not None else "GET"),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.read()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=3)
            except (subprocess.TimeoutExpired, OSError):
                self.proc.kill()
                self.proc.wait(timeout=10)


def python_fake(script, *args):
    return Fake(["python3", os.path.join(FAKES, script), *args])


class HttpEngine(Engine):
    keeps_session = True
    fake = None
    export_waits = True

    def upstream(self, case):
        return "127.0.0.1", self.fake.port

    def stop(self):
        if self.fake is not None:
            self.fake.stop()
            self.fake = None

    def payload(self, case):
        if case == "oversize":
            return HUGE
        # The reply of another request: well formed, but no answer to this one.
        return http_reply(self.wrong_body)

    wrong_body = "{}"
    error_reply = http_reply('{"error": "Internal error."}', status="500 Internal Server Error")

    def fake_process(self):
        """The fake's process, which the waits' table may stop."""
        return self.fake.proc if self.fake is not None else None


# ---------------------------------------------------------------- SQLite over HTTP

class SqliteHttp(HttpEngine):
    """libSQL and D1 serve a real SQLite file, so SQL is SQLite's."""

    service = None

    def start(self):
        import tempfile
        self.tmp = tempfile.TemporaryDirectory(prefix="cv-oracle-%s-" % self.service)
        path = os.path.join(self.tmp.name, "main.db")
        import sqlite3
        sqlite3.connect(path).close()
        self.fake = python_fake("sqlite_http_fake.py", "--service", self.service, "--db", path,
                                "--token", "tok-oracle")

    def stop(self):
        HttpEngine.stop(self)
        self.tmp.cleanup()

    def marker_sql(self, marker):
        return "select '%s' as x" % marker

    def long_sql(self, marker):
        return ("with recursive n(i) as (select 1 union all select i + 1 from n where i < %d) "
                "select i, '%s' as x from n" % (LONG_ROWS, marker))


class LibSql(SqliteHttp):
    name = "libSQL"
    service = "libsql"
    own_words = [r"the libSQL server sent no statement result$", r"unexpected reply from the libSQL server: "]
    wrong_body = '{"baton": null, "base_url": null, "results": []}'

    def draft(self, port, case):
        return draft_of("libSQL", form_config("libsql", port), password="tok-oracle")


class D1(SqliteHttp):
    name = "D1"
    service = "d1"
    account = "0123456789abcdef0123456789abcdef"
    wrong_body = '{"success": true, "errors": [], "messages": [], "result": []}'

    def draft(self, port, case):
        return draft_of("D1", form_config("d1", port, database=self.database_id(),
                                          properties={"account_id": self.account}),
                        password="tok-oracle")

    def database_id(self):
        # The fake's first database is its --db file under this id.
        return "00000000-0000-4000-8000-000000000001"


# ---------------------------------------------------------------- ClickHouse

class ClickHouse(HttpEngine):
    name = "ClickHouse"
    wrong_body = "not a result\n"
    # A line of a 2xx body that is not the result's is read as an exception
    # the server wrote there, and shown in the server's own words.
    own_words = [r"not a result$"]

    def start(self):
        self.fake = python_fake("clickhouse_fake.py")

    def draft(self, port, case):
        return draft_of("ClickHouse", form_config("clickhouse", port, username="default"))

    def marker_sql(self, marker):
        sql = "SELECT '%s' AS x" % marker
        self.fake.control("/_fake/script", {sql: {"names": ["x"], "types": ["String"],
                                                  "rows": [[marker]]}})
        return sql

    def long_sql(self, marker):
        sql = "SELECT number, '%s' AS x FROM numbers(%d)" % (marker, LONG_ROWS)
        self.fake.control("/_fake/script", {sql: {
            "names": ["number", "x"], "types": ["UInt64", "String"],
            "rows": [[str(i), marker] for i in range(LONG_ROWS)]}})
        return sql

    def slow_sql(self, marker):
        return None


# ---------------------------------------------------------------- Neo4j

class Neo4j(HttpEngine):
    name = "Neo4j"
    wrong_body = "{}"

    def start(self):
        self.fake = python_fake("neo4j_fake.py", "--user", "neo4j", "--password", "pw-oracle")

    def draft(self, port, case):
        return draft_of("Neo4j", form_config("neo4j", port, username="neo4j"), password="pw-oracle")

    def payload(self, case):
        if case == "oversize":
            return HUGE
        return http_reply("{}", status="202 Accepted")

    def script(self, sql, reply):
        # The engine sends a read with its row limit appended.
        self.fake.control("/_fake/script", {sql: reply, sql + "\nLIMIT 100001": reply})
        return sql

    def marker_sql(self, marker):
        return self.script("RETURN '%s' AS x" % marker, {
            "fields": ["x"], "values": [[{"$type": "String", "_value": marker}]]})

    def long_sql(self, marker):
        return self.script("UNWIND range(1, %d) AS i RETURN i, '%s' AS x" % (LONG_ROWS, marker), {
            "fields": ["i", "x"],
            "values": [[{"$type": "Integer", "_value": str(i)}, {"$type": "String", "_value": marker}]
                       for i in range(LONG_ROWS)]})


# ---------------------------------------------------------------- Elasticsearch

class Elasticsearch(HttpEngine):
    name = "Elasticsearch"
    # The console shows whatever JSON an endpoint answers, so a well-formed
    # reply of another request cannot be told from this one's; exports read
    # an index, not a console request.
    cases = ["extra", "inject_mid", "inject_after", "cut_open", "cut_close", "stall_before",
             "stall_before_cancel", "stall_release", "stall_mid", "stall_mid_cancel", "oversize",
             "reply_lost", "error_reply"]
    wrong_body = '{"acknowledged": true}'

    def start(self):
        self.fake = python_fake("es_fake.py", "--orders", str(LONG_ROWS))

    def draft(self, port, case):
        return draft_of("Elasticsearch", form_config("elasticsearch", port))

    def marker_sql(self, marker):
        return 'PUT /orders/_doc/%s\n{"note": "%s"}' % (marker, marker)

    def count_trigger(self, marker):
        # The marker is in the path and in the body: the path alone counts a run.
        return "_doc/%s" % marker

    def long_sql(self, marker):
        return ('POST /orders/_search\n{"size": %d, "query": {"bool": {"must_not": '
                '{"term": {"status": "%s"}}}}}' % (LONG_ROWS, marker))

    def shows(self, value, marker):
        return marker in json.dumps(value.get("value", {}).get("outcomes") or [])



# ---------------------------------------------------------------- Snowflake

class Snowflake(HttpEngine):
    name = "Snowflake"
    wrong_body = '{"success": true, "data": {}}'

    def start(self):
        self.fake = python_fake("snowflake_fake.py", "--numbers", str(LONG_ROWS))

    def draft(self, port, case):
        return draft_of("Snowflake", form_config("snowflake", port, username="tester", database="DEMO",
                                                 properties={"account": "fakeacct"}),
                        password="s3cret-pw")

    def marker_sql(self, marker):
        return "select '%s' as x" % marker

    def long_sql(self, marker):
        return "select n, '%s' as x from numbers" % marker

    # An abort names the statement's text too: what counts is the text
    # where the query request has it, before the request's other fields.
    def count_trigger(self, marker):
        return self.marker_sql(marker) + '","asyncExec"'

    def long_count_trigger(self, marker):
        return self.long_sql(marker) + '","asyncExec"'


# ---------------------------------------------------------------- BigQuery

class BigQuery(HttpEngine):
    name = "BigQuery"
    wrong_body = '{"kind": "bigquery#job"}'
    error_reply = http_reply('{"error": {"code": 500, "message": "Backend error.", "status": "INTERNAL", '
                             '"errors": [{"reason": "backendError", "message": "Backend error."}]}}',
                             status="500 Internal Server Error")

    def start(self):
        self.fake = python_fake("bigquery_fake.py")

    def draft(self, port, case):
        return draft_of("BigQuery", form_config(
            "bigquery", 0, host="", database="demo-project", ssl_mode="verify-full",
            properties={"endpoint": "http://127.0.0.1:%d" % port}))

    def marker_sql(self, marker):
        return "SELECT '%s' AS x" % marker

    def long_sql(self, marker):
        return ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                "SELECT i, '%s' AS x FROM n" % (LONG_ROWS, marker))


# ---------------------------------------------------------------- DynamoDB

class DynamoDB(HttpEngine):
    name = "DynamoDB"
    wrong_body = '{"TableNames": []}'
    key_id = "AKIDCVTEST"
    secret = "cv-test-secret-key"
    table = "cvoracle"

    def start(self):
        if not os.path.isdir(os.path.join(FAKES, "node_modules", "dynalite")):
            raise Missing("the npm packages of tests/fakes are not installed (scripts/install-deps.sh)")
        self.fake = Fake(["node", os.path.join(FAKES, "dynamo_front.mjs"), "--port", "0",
                          "--watch-stdin"])

    def draft(self, port, case):
        return draft_of("DynamoDB", form_config("dynamodb", port, username=self.key_id,
                                                properties={"region": "eu-west-1"}),
                        password=self.secret)

    def settle(self, run):
        if not self.filled:
            self._fill()
            self.filled = True

    filled = False

    def _call(self, target, body):
        """One signed call of the service's JSON API, straight to the front."""
        import datetime
        import hashlib
        import hmac
        data = json.dumps(body).encode()
        now = datetime.datetime.now(datetime.timezone.utc)
        amz_date, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
        host = "127.0.0.1:%d" % self.fake.port
        headers = {"content-type": "application/x-amz-json-1.0", "host": host,
                   "x-amz-date": amz_date, "x-amz-target": "DynamoDB_20120810." + target}
        signed = ";".join(sorted(headers))
        canonical = "\n".join(["POST", "/", ""] + ["%s:%s" % (k, headers[k]) for k in sorted(headers)]
                              + ["", signed, hashlib.sha256(data).hexdigest()])
        scope = "%s/eu-west-1/dynamodb/aws4_request" % day
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                             hashlib.sha256(canonical.encode()).hexdigest()])
        key = ("AWS4" + self.secret).encode()
        for part in (day, "eu-west-1", "dynamodb", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        headers["authorization"] = ("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s"
                                    % (self.key_id, scope, signed, signature))
        del headers["host"]
        request = urllib.request.Request("http://%s/" % host, data=data, headers=headers, method="POST")
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read() or b"{}")

    def _fill(self):
        self._call("CreateTable", {
            "TableName": self.table, "BillingMode": "PAY_PER_REQUEST",
            "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
            "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}]})
        for first in range(0, LONG_ROWS, 25):
            self._call("BatchWriteItem", {"RequestItems": {self.table: [
                {"PutRequest": {"Item": {"pk": {"S": "row%05d" % i}, "note": {"S": "n%d" % i}}}}
                for i in range(first, min(first + 25, LONG_ROWS))]}})

    def marker_sql(self, marker):
        # The item is made by the statement before it, so the reply holds it.
        return ("INSERT INTO \"%s\" VALUE {'pk': '%s', 'note': 'm'};\n"
                "SELECT * FROM \"%s\" WHERE pk = '%s'" % (self.table, marker, self.table, marker))

    error_reply = http_reply('{"__type": "com.amazonaws.dynamodb.v20120810#InternalServerError", '
                             '"message": "Internal server error"}', status="500 Internal Server Error",
                             content_type="application/x-amz-json-1.0")

    def count_trigger(self, marker):
        # The marker is in the INSERT and in the SELECT after it: the INSERT counts a run.
        return "'pk': '%s'" % marker

    def long_sql(self, marker):
        return 'SELECT * FROM "%s" WHERE note <> \'%s\'' % (self.table, marker)


ENGINES = [ClickHouse, Neo4j, Elasticsearch, Snowflake, BigQuery, LibSql, D1, DynamoDB]
