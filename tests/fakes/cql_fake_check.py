#!/usr/bin/env python3
"""Checks tests/fakes/cql_fake.py with an independent client, Debian's
python3-cassandra, on protocol version 4: password, paging, prepare, batch
and a trace."""
import json
import os
import subprocess
import sys
import tempfile

from cassandra.auth import PlainTextAuthProvider
from cassandra.cluster import Cluster
from cassandra.policies import WhiteListRoundRobinPolicy
from cassandra.query import BatchStatement, SimpleStatement
from cassandra import AuthenticationFailed
from cassandra.cluster import NoHostAvailable

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = {"keyspaces": {"shop": {"tables": {"orders": {
    "columns": [["id", "int"], ["item", "text"], ["price", "decimal"], ["tags", "list<text>"]],
    "partition_key": ["id"],
    "rows": [{"id": i, "item": "item %d" % i, "price": "%d.50" % i, "tags": ["t%d" % i]} for i in range(25)]}}}}}


def cluster(port, password):
    return Cluster(["127.0.0.1"], port=port, protocol_version=4,
                   auth_provider=PlainTextAuthProvider("cassandra", password),
                   load_balancing_policy=WhiteListRoundRobinPolicy(["127.0.0.1"]),
                   schema_metadata_enabled=False, token_metadata_enabled=False, connect_timeout=5)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        model = os.path.join(scratch, "model.json")
        with open(model, "w") as f:
            json.dump(MODEL, f)
        fake = subprocess.Popen([sys.executable, os.path.join(HERE, "cql_fake.py"), "--password", "pw",
                                 "--model", model], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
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
