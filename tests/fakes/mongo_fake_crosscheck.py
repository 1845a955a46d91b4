#!/usr/bin/python3
"""The MongoDB fake read by an independent client, Debian's python3-pymongo:
its handshake, cursors and batches, and its replies to sorts over mixed _id
types, an {_id: 1} projection, dotted paths into arrays, $elemMatch and
$expr, checked against the server's documented order of BSON types.

Usage: mongo_fake_crosscheck.py (exits non-zero on the first mismatch)."""
import datetime
import json
import os
import subprocess
import sys
import tempfile

from bson import Binary, Code, Decimal128, Int64, MaxKey, MinKey, ObjectId, Timestamp
import pymongo

UTC = datetime.timezone.utc
# Ascending as the server sorts _id values.
ASCENDING = [MinKey(), None, float("nan"), Int64(-5), 1, Decimal128("1.5"), 2.5, Int64(3), Decimal128("1E+3"),
             float("inf"), "", "A", "a", "\u00e9", {"a": 1}, {"a": 2}, Binary(b"\x02"), Binary(b"\x01\x02"),
             ObjectId("000000000000000000000001"), ObjectId("ffffffffffffffffffffffff"), False, True,
             datetime.datetime(1969, 12, 31, tzinfo=UTC), datetime.datetime(2024, 1, 1, tzinfo=UTC),
             Timestamp(1, 1), Timestamp(1, 2), Code("a"), MaxKey()]


def check(label, got, expected):
    if got != expected:
        sys.exit("%s: got %r, expected %r" % (label, got, expected))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as config:
        json.dump({}, config)
    fake = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "mongo_fake.py"), config.name],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(fake.stdout.readline())
        client = pymongo.MongoClient("127.0.0.1", port, directConnection=True, serverSelectionTimeoutMS=5000)
        mixed = client.app.mixed
        order = list(range(len(ASCENDING)))
        mixed.insert_many([{"_id": ASCENDING[i], "n": i} for i in order[::2] + order[1::2]])
        for direction, expected in ((1, order), (-1, order[::-1])):
            seen = [d["n"] for d in mixed.find().sort("_id", direction).batch_size(4)]
            check("sort %d" % direction, seen, expected)
        check("{_id: 1}", [sorted(d) for d in mixed.find({}, {"_id": 1}).limit(2)], [["_id"], ["_id"]])
        # A comparison matches only its bound's type group.
        check("$gt within numbers", [d["n"] for d in mixed.find({"_id": {"$gt": Int64(-5)}}).sort("_id", 1)],
              list(range(4, 10)))
        check("$type", mixed.count_documents({"_id": {"$type": ["minKey", "maxKey", "timestamp", "decimal"]}}), 6)

        orders = client.app.orders
        orders.insert_many([{"_id": 1, "items": [{"sku": "a", "q": 1}, {"sku": "b", "q": 5}], "lo": 1, "hi": 2},
                            {"_id": 2, "items": [{"sku": "a", "q": 7}], "lo": 3, "hi": 2}])
        for query, ids in (({"items.sku": "b"}, [1]), ({"items.q": {"$gt": 6}}, [2]),
                           ({"items.sku": "a", "items.q": 5}, [1]),
                           ({"items": {"$elemMatch": {"sku": "a", "q": 5}}}, []),
                           ({"items": {"$elemMatch": {"sku": "a", "q": {"$gt": 5}}}}, [2]),
                           ({"$expr": {"$gt": ["$hi", "$lo"]}}, [1])):
            check(repr(query), [d["_id"] for d in orders.find(query).sort("_id", 1)], ids)
    finally:
        fake.kill()
        fake.wait()
        os.unlink(config.name)


if __name__ == "__main__":
    main()
