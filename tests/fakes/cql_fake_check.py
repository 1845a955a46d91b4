#!/usr/bin/env python3
"""Checks tests/fakes/cql_fake.py with an independent client, Debian's
python3-cassandra, on protocol version 4: password, paging, prepare, batch
and its flags, a trace, the collection types a node refuses unfrozen, and the
fake's encoders of duration, tuple and user-defined values against the
client's own."""
import json
import os
import subprocess
import sys
import tempfile

from cassandra.auth import PlainTextAuthProvider
from cassandra.cluster import Cluster
from cassandra.policies import WhiteListRoundRobinPolicy
from cassandra.query import BatchStatement, SimpleStatement
from cassandra import AuthenticationFailed, ConsistencyLevel, InvalidRequest
from cassandra import cqltypes
from cassandra.util import Duration
from cassandra.cluster import NoHostAvailable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cql_fake  # noqa: E402

MODEL = {"keyspaces": {"shop": {"types": {"addr": [["street", "text"], ["zip", "int"]]}, "tables": {
    "orders": {
        "columns": [["id", "int"], ["item", "text"], ["price", "decimal"], ["tags", "list<text>"]],
        "partition_key": ["id"],
        "rows": [{"id": i, "item": "item %d" % i, "price": "%d.50" % i, "tags": ["t%d" % i]} for i in range(25)]},
    "kinds": {
        "columns": [["id", "int"], ["d", "duration"], ["t", "tuple<int, text>"], ["a", "frozen<addr>"]],
        "partition_key": ["id"],
        "rows": [{"id": 1, "d": [14, 3, 5400000000000], "t": [1, "a"], "a": {"street": "Main", "zip": None}},
                 {"id": 2, "d": [-1, -2, -(2**63)], "t": [None, "b"], "a": {"street": None, "zip": 7}}]}}}}}

DURATIONS = [(0, 0, 0), (14, 3, 5400000000000), (-1, -2, -3), (2**31 - 1, -(2**31), 2**63 - 1),
             (0, 0, -(2**63)), (63, 64, 8191), (-64, 8192, 2**56)]


def check_encoders():
    """The fake's bytes of duration, tuple and user-defined values are the client's."""
    cql_fake.MODEL = MODEL
    duration = ("duration", [])
    for m, d, n in DURATIONS:
        theirs = cqltypes.DurationType.serialize(Duration(m, d, n), 4)
        assert cql_fake.encode(duration, [m, d, n]) == theirs, (m, d, n)
        assert cql_fake.decode(duration, theirs) == [m, d, n], (m, d, n)
    tuple_type = cqltypes.TupleType.apply_parameters([cqltypes.Int32Type, cqltypes.UTF8Type])
    for value in [(1, "a"), (None, "b"), (2, None)]:
        theirs = tuple_type.serialize(value, 4)
        assert cql_fake.encode(cql_fake.parse_type("tuple<int, text>"), list(value)) == theirs, value
        assert cql_fake.decode(cql_fake.parse_type("tuple<int, text>"), theirs) == list(value), value
    udt = cqltypes.UserType.make_udt_class("shop", "addr", ["street", "zip"], [cqltypes.UTF8Type, cqltypes.Int32Type])
    for street, zip_code in [("Main", None), (None, 7), ("Elm", 12345)]:
        theirs = udt.serialize((street, zip_code), 4)
        ours = cql_fake.encode(cql_fake.parse_type("frozen<addr>"), {"street": street, "zip": zip_code})
        assert ours == theirs, (street, zip_code, ours, theirs)
        assert cql_fake.decode(("addr", []), theirs) == {"street": street, "zip": zip_code}


# Collection types a node refuses unless what they hold is frozen, as column
# and as field types, and the forms it takes.
UNFROZEN = [
    ("list<addr>", "Non-frozen UDTs are not allowed inside collections: list<addr>"),
    ("set<addr>", "Non-frozen UDTs are not allowed inside collections: set<addr>"),
    ("map<text, addr>", "Non-frozen UDTs are not allowed inside collections: map<text, addr>"),
    ("map<addr, int>", "Non-frozen UDTs are not allowed inside collections: map<addr, int>"),
    ("map<text, list<addr>>", "Non-frozen collections are not allowed inside collections: map<text, list<addr>>"),
]
FROZEN = ["list<frozen<addr>>", "frozen<list<addr>>", "map<frozen<addr>, frozen<addr>>", "list<tuple<int, addr>>",
          "map<text, frozen<list<addr>>>"]


def check_unfrozen_collections(session):
    for n, (ty, message) in enumerate(UNFROZEN):
        for statement in ("CREATE TABLE bad%d (id int PRIMARY KEY, x %s)" % (n, ty), "ALTER TABLE orders ADD x %s" % ty,
                          "CREATE TYPE bad%d (x %s)" % (n, ty)):
            try:
                session.execute(statement)
            except InvalidRequest as e:
                assert 'code=2200 [Invalid query] message="%s"' % message in str(e), (statement, str(e))
            else:
                raise AssertionError("accepted: " + statement)
    # Nothing refused was kept: the same names take the frozen forms.
    for n, ty in enumerate(FROZEN):
        session.execute("CREATE TABLE bad%d (id int PRIMARY KEY, x %s)" % (n, ty))
        session.execute("ALTER TABLE orders ADD x%d %s" % (n, ty))
        session.execute("CREATE TYPE bad%d (x %s)" % (n, ty))


def batch_events(log_path):
    with open(log_path) as f:
        return [e for e in map(json.loads, f) if e.get("event") == "batch"]


def cluster(port, password):
    return Cluster(["127.0.0.1"], port=port, protocol_version=4,
                   auth_provider=PlainTextAuthProvider("cassandra", password),
                   load_balancing_policy=WhiteListRoundRobinPolicy(["127.0.0.1"]),
                   schema_metadata_enabled=False, token_metadata_enabled=False, connect_timeout=5)


def main():
    check_encoders()
    with tempfile.TemporaryDirectory() as scratch:
        log_path = os.path.join(scratch, "log.jsonl")
        model = os.path.join(scratch, "model.json")
        with open(model, "w") as f:
            json.dump(MODEL, f)
        fake = subprocess.Popen([sys.executable, os.path.join(HERE, "cql_fake.py"), "--password", "pw",
                                 "--model", model, "--log", log_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        port = json.loads(fake.stdout.readline())["port"]
        try:
            try:
                cluster(port, "wrong").connect()
                raise AssertionError("a wrong password was accepted")
            except NoHostAvailable as e:
                assert any(isinstance(x, AuthenticationFailed) for x in e.errors.values()), e.errors

            c = cluster(port, "pw")
            session = c.connect("shop")
            rows = list(session.execute(SimpleStatement("SELECT id, item FROM orders", fetch_size=10)))
            assert [r.id for r in rows] == list(range(25)), rows
            page = session.execute(SimpleStatement("SELECT id FROM orders", fetch_size=10))
            assert len(page.current_rows) == 10 and page.has_more_pages, page.current_rows

            select = session.prepare("SELECT item, price, tags FROM orders WHERE id = ?")
            row = session.execute(select, (7,)).one()
            assert (row.item, str(row.price), row.tags) == ("item 7", "7.50", ["t7"]), row

            insert = session.prepare("INSERT INTO orders (id, item, tags) VALUES (?, ?, ?)")
            batch = BatchStatement()
            batch.add(insert, (100, "hundred", ["a", "b"]))
            batch.add(insert, (101, "hundred and one", None))
            session.execute(batch)
            got = session.execute("SELECT id, item, tags FROM orders WHERE id IN (100, 101)")
            assert sorted((r.id, r.item, r.tags) for r in got) == [(100, "hundred", ["a", "b"]),
                                                                  (101, "hundred and one", None)]

            events = batch_events(log_path)
            assert events[-1]["timestamp"] is not None and events[-1]["serial"] is None, events[-1]
            serial = BatchStatement(serial_consistency_level=ConsistencyLevel.LOCAL_SERIAL)
            serial.add(insert, (102, "serial", None))
            session.execute(serial)
            assert batch_events(log_path)[-1]["serial"] == ConsistencyLevel.LOCAL_SERIAL, batch_events(log_path)[-1]
            assert session.execute("SELECT item FROM orders WHERE id = 102").one().item == "serial"

            kinds = {r.id: r for r in session.execute("SELECT id, d, t, a FROM kinds")}
            assert kinds[1].d == Duration(14, 3, 5400000000000), kinds[1].d
            assert kinds[1].t == (1, "a") and (kinds[1].a.street, kinds[1].a.zip) == ("Main", None), kinds[1]
            assert kinds[2].d == Duration(-1, -2, -(2**63)) and kinds[2].t == (None, "b"), kinds[2]
            assert (kinds[2].a.street, kinds[2].a.zip) == (None, 7), kinds[2]
            put = session.prepare("INSERT INTO kinds (id, d, t, a) VALUES (?, ?, ?, ?)")
            session.execute(put, (3, Duration(1, 2, 3), (4, "x"), ("Elm", 5)))
            back = session.execute("SELECT d, t, a FROM kinds WHERE id = 3").one()
            assert (back.d, back.t, back.a.street, back.a.zip) == (Duration(1, 2, 3), (4, "x"), "Elm", 5), back

            check_unfrozen_collections(session)

            traced = session.execute("SELECT id FROM orders WHERE id = 3", trace=True)
            trace = traced.get_query_trace(max_wait_sec=5)
            assert trace.duration is not None and trace.events, trace
            c.shutdown()
        finally:
            fake.stdin.close()
            fake.wait(5)
    print("ok")


if __name__ == "__main__":
    main()
