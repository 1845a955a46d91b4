#!/usr/bin/env python3
"""A search-cluster REST fake for the engine's tests: one process, one
in-memory cluster of a few indices, a data stream and aliases, reached over
HTTP or HTTPS on loopback.

What it speaks: "/" and "/_security/_authenticate"; "_cat/indices",
"_cat/aliases", "_data_stream", "_mapping", "_settings", "_stats";
"_search" (with "?q=" and "?scroll="), "_search/scroll" and its DELETE,
"_count", "_validate/query", "_sql" (a canned answer); a point in time in
both dialects (Elasticsearch 7.10 and later: POST /{index}/_pit, searches
on /_search with "pit": {"id", "keep_alive"}, DELETE /_pit; OpenSearch 2.4
and later: POST /{index}/_search/point_in_time, "pit": {"id"}, DELETE
/_search/point_in_time), which searches the documents as they were when it
opened, with "_shard_doc" (one shard per index: the document's place in
the search) as the tiebreaker; "_doc", "_update",
"_bulk" (per-item errors when a value does not fit its field's mapping
type), if_seq_no and if_primary_term on document writes (one primary term,
1; a sequence number per write, 0 for seeded documents), index create, delete and HEAD; "_tasks" and "_tasks/{id}/_cancel";
"_cluster/health", "_cluster/settings" and "_nodes/stats/http". Error
bodies have the shape {"error": {"root_cause", "type", "reason"},
"status"}; a refused login answers the security layer's 401 (its
{"message"} form for the OpenSearch distribution). Basic (--user and
--password) and ApiKey (--api-key, the encoded key as sent) are checked
when given.

Limits: the Query DSL subset is match_all, term, terms, match, range, bool
(must, filter, should, must_not), exists, query_string and
simple_query_string of "field:value" or a bare word; sort by fields with
search_after; from and size; _source as false, a list or includes. A
sort key is refused per index as a cluster's shard refuses it: a field the
index does not map ("No mapping found for [f] in order to sort on" unless
the key gives "unmapped_type"), a text field (no fielddata), "_id"
(indices.id_field_data.enabled is false, as in current versions) and
"_shard_doc" outside a point in time;
"_script" and "_geo_distance" keys are taken, their values null. When
every index refuses, the answer is 400 search_phase_execution_exception
"all shards failed"; when some do, 200 with those left out and listed in
"_shards.failures". Each index is one shard. from + size past 10,000, and
a scroll batch past 10,000, are refused as index.max_result_window
refuses them. No
scoring (every hit scores 1.0), no analysis beyond lower-cased words, no
real shards or nodes: profiles and aggregations are canned. Two nodes
always show a background task with the same number (7).

Control (not part of the cluster's interface): GET /_fake/requests gives
the request log; POST /_fake/switch sets switches from a JSON object:
too_many (answer 429 to the next N requests), bad_gateway (502 with an
HTML page to the next N), text_reply (a path part answered with plain
text), cut_body (the next N replies break off after 10 bytes), cut_unsized
(the next N replies go without Content-Length and the connection closes
after half the body, so the cut is not seen in HTTP), garble (the next N
replies carry the start of another HTTP reply in the middle of their body,
with a Content-Length that counts it), hold (a path
part whose requests wait until cancelled through _tasks or 60 s pass),
slow and slow_secs (a path part whose requests are answered whole after
that many seconds, as a busy but healthy cluster),
tasks_fail (_tasks answers 403), cancel_fails ("node" or "task": the
cancel of a held request answers 200 with that failure listed, as a
cluster whose node could not act on it does, and the request stays held),
authenticate (the status of
_security/_authenticate), huge_reply (the next _search answers a reply of
exactly that many bytes), die_mid_body (the process exits after sending
half of the next reply, as a cluster node that goes down), pit_refused (the
status answered to every point-in-time open, 0 for none), trickle (seconds
over which each reply's body is sent in small pieces, 0 for at once),
trickle_whole (seconds between the single bytes of each whole reply, its
status line and headers included, as through a slow link; 0 for none); POST
/_fake/expire_pits drops every point in time as its keep-alive running out
would. A point in time's keep-alive is read as whole seconds or minutes
("30s", "1m"); an Elasticsearch search in one sets it again from its "pit"
"keep_alive" and answers a new "pit_id" for the same point in time, as a
cluster may; in the OpenSearch dialect it runs from the open. --order-note N gives every order a text field
"note" of N bytes (a search of 10,000 orders with N = 1800 answers about
20 MB). GET /_fake/state gives the open scroll contexts, points in time and held
requests.
"""

import argparse
import base64
import copy
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import unicodedata
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlsplit

from slow_body import write_steadily

LOCK = threading.RLock()
ARGS = None
LOG = []
SWITCHES = {"too_many": 0, "bad_gateway": 0, "text_reply": None, "cut_body": 0, "cut_unsized": 0,
            "garble": 0, "hold": None, "trickle": 0, "trickle_whole": 0,
            "tasks_fail": False, "authenticate": 200, "huge_reply": 0, "die_mid_body": False,
            "pit_refused": 0, "slow": None, "slow_secs": 0, "cancel_fails": None}
INDICES = {}    # name -> {"mappings", "settings", "docs": {id: source}, "hidden"}
ALIASES = []    # (alias, index)
STREAMS = {}    # data stream -> [backing index]
SCROLLS = {}    # id -> remaining hits, page size
PITS = {}       # id -> {"docs": {index: {id: source}} as at the open, "expires", "keep"}; several ids may share one
HELD = {}       # task id -> {"event", "cancelled", "opaque", "cancellable", "action"}
NEXT_TASK = [1000]
SEQ_NOS = {}    # (index, id) -> sequence number of the last write; seeded documents have 0
NEXT_SEQ_NO = [1]
NUMERIC = {"long", "integer", "short", "byte", "double", "float", "half_float", "scaled_float",
           "unsigned_long"}


class Reply(Exception):
    def __init__(self, status, body, content_type="application/json"):
        super().__init__(status)
        self.status = status
        self.body = body
        self.content_type = content_type


def es_error(status, kind, reason, root_type=None, root_reason=None):
    root = {"type": root_type or kind, "reason": root_reason or reason}
    return Reply(status, {"error": {"root_cause": [root], "type": kind, "reason": reason},
                          "status": status})


def echo_forms(text):
    """The spellings a broken gateway may echo `text` in, by name."""
    raw = text.encode("utf-8")
    nested = "".join(c if c.isalnum() else "\\u%04x" % ord(c) for c in text)
    for _ in range(2):
        nested = nested.replace("\\", "\\\\").replace('"', '\\"')
    return {
        "upper": text.upper(),
        "decimal": "".join("&#%d " % ord(c) for c in text),
        "percent_html": "".join("&#x%x;" % ord(c) for c in quote(text, safe="")),
        "x": "".join("\\x%02x" % ord(c) if ord(c) < 256 else c for c in text),
        "octal": "".join("\\%03o" % b for b in raw),
        "css": "".join("\\%X " % ord(c) for c in text),
        "code_points": "".join("U+%04X " % ord(c) for c in text),
        "json3": nested,
        "hex_dump": " ".join("%02x" % b for b in raw),
        "named": "".join(NAMED.get(c, c) for c in text),
        "qp": quoted_printable(text),
        "codes": ",".join("%d" % b for b in raw),
        "halves": halves(text),
        "again": base64.b64encode(text.split(": ", 1)[-1].encode("utf-8")).decode("ascii"),
        "xxd": "00000000: " + " ".join(raw[i:i + 2].hex() for i in range(0, len(raw), 2)),
        "hex_list": " ".join("0x%02x" % b for b in raw),
        "od": " ".join("%03o" % b for b in raw),
        "bits": " ".join("{:08b}".format(b) for b in raw),
        "base32": base64.b32encode(raw).decode("ascii"),
        "groups": groups_of_four(text),
        "utf16": text.encode("utf-16-be").hex(),
        "od_x": od_words(raw),
        "hexdump_c": hexdump_canonical(raw),
        "od_c": od_characters(raw),
        "xxd_b": xxd_bits(raw),
        "spaced": " ".join(text),
        "nbsp": "\u00a0".join(text),
        "zwsp": "\u200b".join(text),
        "nfd": unicodedata.normalize("NFD", text),
        "fullwidth": "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in text),
        "dashes": "-".join(token_groups(text, 4)),
        "wrap6": "\r\n".join(token_groups(text, 6)),
        "java": "[" + ", ".join(str(b - 256 if b > 127 else b) for b in raw) + "]",
        "percent_u": "".join("%%u%04x" % ord(c) for c in text),
        "utf16_b64": base64.b64encode(text.encode("utf-16-le")).decode("ascii"),
        "base32hex": base64.b32hexencode(raw).decode("ascii"),
    }


def od_words(raw):
    """od -x: words of two bytes, the low one first, after octal offsets."""
    padded = raw + b"\0" * (len(raw) % 2)
    lines = []
    for at in range(0, len(padded), 16):
        words = [padded[k + 1:k + 2].hex() + padded[k:k + 1].hex() for k in range(at, min(at + 16, len(padded)), 2)]
        lines.append("%07o %s" % (at, " ".join(words)))
    return "\n".join(lines + ["%07o" % len(raw)])


def hexdump_canonical(raw):
    """hexdump -C: sixteen bytes a line, a gap after eight, the column."""
    lines = []
    for at in range(0, len(raw), 16):
        line = raw[at:at + 16]
        cells = ["%02x" % b for b in line] + ["  "] * (16 - len(line))
        column = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in line)
        lines.append("%08x  %s  %s  |%s|" % (at, " ".join(cells[:8]), " ".join(cells[8:]), column))
    return "\n".join(lines + ["%08x" % len(raw)])


def od_characters(raw):
    """od -c: a field of four for each byte, octal past ASCII."""
    def field(b):
        if 0x20 < b < 0x7F:
            return "   " + chr(b)
        return {0x20: "    ", 0x0A: "  \\n", 0x09: "  \\t"}.get(b, " %03o" % b)
    lines = ["%07o%s" % (at, "".join(field(b) for b in raw[at:at + 16])) for at in range(0, len(raw), 16)]
    return "\n".join(lines + ["%07o" % len(raw)])


def xxd_bits(raw):
    """xxd -b: six bytes a line in bits, then the column."""
    lines = []
    for at in range(0, len(raw), 6):
        line = raw[at:at + 6]
        cells = ["{:08b}".format(b) for b in line] + [" " * 8] * (6 - len(line))
        column = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in line)
        lines.append("%08x: %s  %s" % (at, " ".join(cells), column))
    return "\n".join(lines)


def token_groups(text, size):
    """A header's token (or the base64 of a password) in groups of `size`."""
    token = text.rpartition(" ")[2] if text.startswith("Authorization: ") else \
        base64.b64encode(text.encode("utf-8")).decode("ascii")
    return [token[i:i + size] for i in range(0, len(token), size)]


def groups_of_four(text):
    """A header's token (or the base64 of a password) in groups of four."""
    token = text.rpartition(" ")[2] if text.startswith("Authorization: ") else \
        base64.b64encode(text.encode("utf-8")).decode("ascii")
    return " ".join(token[i:i + 4] for i in range(0, len(token), 4))


# HTML's named references of the signs and letters a password may hold.
NAMED = {"!": "&excl;", ":": "&colon;", "/": "&sol;", "+": "&plus;", "=": "&equals;", "?": "&quest;",
         "@": "&commat;", "#": "&num;", "$": "&dollar;", "%": "&percnt;", "&": "&amp;", "\u00f6": "&ouml;",
         "\u00e4": "&auml;", "\u00fc": "&uuml;", "\u00df": "&szlig;", " ": "&nbsp;"}


def quoted_printable(text):
    """A mail's quoted-printable of `text`, a soft line break in its middle."""
    spelt = [chr(b) if b < 128 and (chr(b).isalnum() or chr(b) in ":/+.") else "=%02X" % b
             for b in text.encode("utf-8")]
    middle = len(spelt) // 2
    return "".join(spelt[:middle]) + "=\r\n" + "".join(spelt[middle:])


def halves(text):
    """The last word of `text` (a header's token) cut in two, on its own."""
    token = text.rpartition(" ")[2]
    middle = len(token) // 2
    return token[:middle] + " and " + token[middle:]


def echo_reply(form, authorization, password):
    """A 401 whose reason echoes the request: the header for a name ending
    in _header, else the password, in the named spelling."""
    header = form.endswith("_header")
    text = ("Authorization: " + authorization) if header else password
    name = form[: -len("_header")] if header else form
    return es_error(401, "security_exception", "echo: " + echo_forms(text)[name])


def seed(orders, note_bytes=0):
    def index(name, properties, docs, hidden=False):
        INDICES[name] = {"mappings": {"properties": properties},
                         "settings": {"index": {"number_of_shards": "1", "number_of_replicas": "1",
                                                "uuid": uuid.uuid4().hex, "creation_date": "1704067200000",
                                                "provided_name": name, "hidden": "true" if hidden else "false"}},
                         "docs": docs, "hidden": hidden}
    statuses = ["paid", "open", "shipped"]
    cities = ["Lyon", "Oslo", "Porto"]
    docs = {}
    for i in range(1, orders + 1):
        docs[str(i)] = {"order_id": i, "status": statuses[i % 3], "amount": round(i * 1.5, 2),
                        "customer": {"name": "c%d" % (i % 7), "city": cities[i % 3]},
                        "created": "2024-01-%02dT10:00:00Z" % (1 + i % 28), "tags": ["t%d" % (i % 2)]}
        if note_bytes:
            docs[str(i)]["note"] = ("order %d " % i).ljust(note_bytes, "n")[:note_bytes]
    notes = {"note": {"type": "text"}} if note_bytes else {}
    index("orders", {"order_id": {"type": "long"},
                     "status": {"type": "keyword"},
                     "amount": {"type": "double"},
                     "customer": {"properties": {"name": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
                                                 "city": {"type": "keyword"}}},
                     "created": {"type": "date"},
                     "tags": {"type": "keyword"}, **notes}, docs)
    index("customers", {"name": {"type": "text"}, "age": {"type": "integer"}},
          {"a": {"name": "Ann", "age": 31}, "b": {"name": "Bo", "age": 45}, "c": {"name": "Cy", "age": 27}})
    index("blobs", {"body": {"type": "text"}}, {"big": {"body": "b" * 300000}})
    index(".internal-hidden", {"k": {"type": "keyword"}}, {"1": {"k": "v"}}, hidden=True)
    index(".ds-logs-app-2024.01.01-000001", {"@timestamp": {"type": "date"}, "message": {"type": "text"}},
          {"l1": {"@timestamp": "2024-01-01T00:00:00Z", "message": "started"}}, hidden=True)
    STREAMS["logs-app"] = [".ds-logs-app-2024.01.01-000001"]
    ALIASES.extend([("sales", "orders"), ("people", "customers"), ("everything", "orders"),
                    ("everything", "customers")])


# ---- documents and queries --------------------------------------------------

def field_values(source, path):
    value = source
    for part in path.split("."):
        if isinstance(value, dict) and part in value:
            value = value[part]
        else:
            return []
    return value if isinstance(value, list) else [value]


def words(text):
    return re.findall(r"\w+", str(text).lower())


def matches(query, source, doc_id):
    if not isinstance(query, dict) or len(query) != 1:
        raise es_error(400, "parsing_exception", "query malformed, expected a single query object")
    kind, spec = next(iter(query.items()))
    if kind not in ("match_all", "term", "terms", "match", "range", "bool", "exists", "query_string",
                    "simple_query_string"):
        raise es_error(400, "parsing_exception", "unknown query [%s]" % kind)
    if kind == "match_all":
        return True
    if kind in ("term", "match", "range", "exists", "terms") and not isinstance(spec, dict):
        raise es_error(400, "parsing_exception", "[%s] query malformed" % kind)
    if kind == "exists":
        return bool(field_values(source, spec.get("field", "")))
    if kind == "bool":
        def clauses(name):
            c = spec.get(name, [])
            return c if isinstance(c, list) else [c]
        must = clauses("must") + clauses("filter")
        should = clauses("should")
        if any(not matches(q, source, doc_id) for q in must):
            return False
        if any(matches(q, source, doc_id) for q in clauses("must_not")):
            return False
        if should and not must and not any(matches(q, source, doc_id) for q in should):
            return False
        return True
    if kind in ("query_string", "simple_query_string"):
        return query_text_matches(str(spec.get("query", "")), source, doc_id)
    (field, value), = spec.items() if len(spec) == 1 else [(None, None)]
    if field is None:
        raise es_error(400, "parsing_exception", "[%s] query doesn't support multiple fields" % kind)
    if field == "_id":
        ids = value if isinstance(value, list) else [value.get("value") if isinstance(value, dict) else value]
        return doc_id in [str(v) for v in ids]
    values = field_values(source, field)
    if kind == "term":
        wanted = value.get("value") if isinstance(value, dict) else value
        return any(v == wanted or str(v) == str(wanted) for v in values)
    if kind == "terms":
        return any(v in value or str(v) in [str(w) for w in value] for v in values)
    if kind == "match":
        wanted = value.get("query") if isinstance(value, dict) else value
        want = set(words(wanted))
        return any(want & set(words(v)) if isinstance(v, str) else v == wanted for v in values)
    if kind == "range":
        def ok(v):
            for op, bound in value.items():
                try:
                    a, b = (float(v), float(bound)) if not isinstance(v, str) else (v, str(bound))
                except (TypeError, ValueError):
                    return False
                if (op == "gt" and not a > b) or (op == "gte" and not a >= b) or \
                   (op == "lt" and not a < b) or (op == "lte" and not a <= b):
                    return False
            return True
        return any(ok(v) for v in values)
    raise es_error(400, "parsing_exception", "unknown query [%s]" % kind)


def query_text_matches(text, source, doc_id):
    text = text.strip()
    if text in ("", "*"):
        return True
    if ":" in text:
        field, value = text.split(":", 1)
        return any(str(v).lower() == value.lower() or value.lower() in words(v)
                   for v in field_values(source, field))
    return text.lower() in words(json.dumps(source))


def sort_keys(sort):
    if sort is None:
        return []
    sort = sort if isinstance(sort, list) else [sort]
    keys = []
    for item in sort:
        if isinstance(item, str):
            keys.append((item, "asc"))
        elif isinstance(item, dict) and len(item) == 1:
            field, order = next(iter(item.items()))
            if isinstance(order, dict):
                order = order.get("order", "asc")
            keys.append((field, order))
        else:
            raise es_error(400, "parsing_exception", "malformed sort")
    return keys


def mapped_type(index, path):
    """The mapping type of a dotted field path (a multi-field too), or None."""
    props = INDICES[index]["mappings"].get("properties", {})
    mapping = None
    parts = path.split(".")
    for n, part in enumerate(parts):
        if part in props:
            mapping = props[part]
            props = mapping.get("properties", {})
        elif mapping is not None and part in mapping.get("fields", {}) and n == len(parts) - 1:
            mapping = mapping["fields"][part]
        else:
            return None
    return mapping.get("type", "object") if mapping is not None else None


# Keys that need no mapping (the last two are not computed here: their values are null).
SORT_METADATA = ("_score", "_doc", "_index", "_script", "_geo_distance")


def sort_refusal(index, field, spec, pit):
    """The shard-level refusal of one sort key on one index, as (type, reason), or None."""
    if field in SORT_METADATA:
        return None
    if field == "_shard_doc":
        if pit:
            return None
        raise es_error(400, "action_request_validation_exception",
                       "Validation Failed: 1: [_shard_doc] sort field cannot be used without [point in time];")
    if field == "_id":
        return ("illegal_argument_exception",
                "Fielddata access on the _id field is disallowed, you can re-enable it by updating the dynamic "
                "cluster setting: indices.id_field_data.enabled")
    kind = mapped_type(index, field)
    if kind is None:
        if isinstance(spec, dict) and "unmapped_type" in spec:
            return None
        return ("query_shard_exception", "No mapping found for [%s] in order to sort on" % field)
    if kind == "text":
        return ("illegal_argument_exception",
                "Fielddata is disabled on [%s] in [%s]. Text fields are not optimised for operations that require "
                "per-document field data like aggregations and sorting, so these operations are disabled by "
                "default. Please use a keyword field instead." % (field, index))
    return None


def shard_failures(indices, sort, pit=False):
    """Each index whose shard refuses the sort: [(index, type, reason)]."""
    items = sort if isinstance(sort, list) else [] if sort is None else [sort]
    failures = []
    for name in indices:
        for item in items:
            if isinstance(item, str):
                refusal = sort_refusal(name, item, None, pit)
            elif isinstance(item, dict) and len(item) == 1:
                field, spec = next(iter(item.items()))
                refusal = sort_refusal(name, field, spec, pit)
            else:
                refusal = None
            if refusal:
                failures.append((name, refusal[0], refusal[1]))
                break
    return failures


def refuse_failed_shards(indices, failures):
    """All shards failing is a 400; some failing answer 200 with the failures listed."""
    if failures and len(failures) == len(indices):
        name, kind, reason = failures[0]
        raise Reply(400, {"error": {
            "root_cause": [{"type": kind, "reason": reason, "index": name}],
            "type": "search_phase_execution_exception", "reason": "all shards failed", "phase": "query",
            "grouped": True,
            "failed_shards": [{"shard": 0, "index": n, "node": "nodeA", "reason": {"type": k, "reason": r}}
                              for n, k, r in failures]}, "status": 400})


def sort_value(hit, field):
    if field == "_id":
        return hit["_id"]
    if field in ("_doc", "_shard_doc"):
        return hit["_seq"]
    values = field_values(hit["_source"], field)
    return values[0] if values else None


def order_key(value):
    # Missing values sort last; numbers before texts.
    if value is None:
        return (2, 0, "")
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return (0, value, "")
    return (1, 0, str(value))


def source_filter(source, spec):
    if spec is None or spec is True:
        return source
    if spec is False:
        return None
    includes = spec if isinstance(spec, list) else spec.get("includes", []) if isinstance(spec, dict) else [spec]
    if isinstance(includes, str):
        includes = [includes]
    out = {}
    for field in includes:
        top = field.split(".")[0]
        if top in source:
            out[top] = source[top]
    return out


def resolve(name, must_exist=True):
    """Concrete indices of a comma list of names, patterns, aliases and streams."""
    out = []
    for part in name.split(","):
        if part in ("_all", "*"):
            out += [i for i in INDICES if not INDICES[i]["hidden"]]
        elif "*" in part:
            rx = re.compile("^" + re.escape(part).replace("\\*", ".*") + "$")
            out += [i for i in INDICES if rx.match(i) and (not INDICES[i]["hidden"] or part.startswith("."))]
            out += [b for s, backing in STREAMS.items() if rx.match(s) for b in backing]
        elif part in INDICES:
            out.append(part)
        elif part in STREAMS:
            out += STREAMS[part]
        elif any(a == part for a, _ in ALIASES):
            out += [i for a, i in ALIASES if a == part]
        elif must_exist:
            raise es_error(404, "index_not_found_exception", "no such index [%s]" % part)
    seen = []
    for i in out:
        if i not in seen:
            seen.append(i)
    return seen


def run_search(indices, body, params, pit=None):
    failures = shard_failures(indices, body.get("sort"), pit is not None)
    refuse_failed_shards(indices, failures)
    failed = {n for n, _, _ in failures}
    indices = [i for i in indices if i not in failed]
    query = body.get("query", {"match_all": {}})
    if "q" in params:
        query = {"query_string": {"query": params["q"]}}
    hits = []
    seq = 0
    for name in indices:
        docs = pit["docs"][name] if pit is not None else INDICES[name]["docs"]
        for doc_id, source in docs.items():
            if matches(query, source, doc_id):
                hits.append({"_index": name, "_id": doc_id, "_source": source, "_seq": seq})
            seq += 1
    keys = sort_keys(body.get("sort"))
    for field, order in reversed(keys):
        hits.sort(key=lambda h: order_key(sort_value(h, field)), reverse=(order == "desc"))
    after = body.get("search_after")
    if after is not None:
        if not keys:
            raise es_error(400, "illegal_argument_exception", "Cannot use [search_after] without [sort]")
        def after_key(h):
            return [order_key(sort_value(h, f)) for f, _ in keys]
        target = [order_key(v) for v in after]

        def is_after(h):
            for (f, order), mine, theirs in zip(keys, after_key(h), target):
                if mine != theirs:
                    return mine > theirs if order != "desc" else mine < theirs
            return False
        hits = [h for h in hits if is_after(h)]
    return hits, keys, failures


def hit_json(hit, keys, source_spec):
    out = {"_index": hit["_index"], "_id": hit["_id"], "_score": None if keys else 1.0}
    source = source_filter(hit["_source"], source_spec)
    if source is not None:
        out["_source"] = source
    if keys:
        out["sort"] = [sort_value(hit, f) for f, _ in keys]
    return out


def canned_aggregations(aggs, hits):
    out = {}
    for name, spec in aggs.items():
        if isinstance(spec, dict) and "terms" in spec:
            field = spec["terms"].get("field", "")
            counts = {}
            for h in hits:
                for v in field_values(h["_source"], field):
                    counts[v] = counts.get(v, 0) + 1
            out[name] = {"buckets": [{"key": k, "doc_count": c} for k, c in sorted(counts.items(), key=str)]}
        else:
            out[name] = {"value": len(hits)}
    return out


def canned_profile(indices):
    shards = []
    for name in indices:
        shards.append({"id": "[nodeA][%s][0]" % name, "searches": [{
            "query": [{"type": "BooleanQuery", "description": "+status:paid", "time_in_nanos": 2500000,
                       "breakdown": {"score": 1234567, "score_count": 5, "advance": 0, "match": 42},
                       "children": [{"type": "TermQuery", "description": "status:paid",
                                     "time_in_nanos": 1000000, "breakdown": {"build_scorer": 3000}}]}],
            "collector": [{"name": "SimpleTopScoreDocCollector", "reason": "search_top_hits",
                           "time_in_nanos": 500000}]}], "aggregations": []})
    return {"shards": shards}


def list_failures(reply, indices, failures):
    if failures:
        reply["_shards"].update({"total": len(indices), "successful": len(indices) - len(failures),
                                 "failed": len(failures),
                                 "failures": [{"shard": 0, "index": n, "node": "nodeA",
                                               "reason": {"type": k, "reason": r}} for n, k, r in failures]})


def search(indices, body, params, pit=None):
    hits, keys, failures = run_search(indices, body, params, pit)
    size = int(params.get("size", body.get("size", 10)))
    start = int(params.get("from", body.get("from", 0)))
    if "scroll" in params:
        if size > 10000:
            raise es_error(400, "search_phase_execution_exception", "all shards failed", "illegal_argument_exception",
                           "Batch size is too large, size must be less than or equal to: [10000] but was [%d]. "
                           "Scroll batch sizes cost as much memory as result windows so they are controlled by "
                           "the [index.max_result_window] index level setting." % size)
        page, rest = hits[:size], hits[size:]
        scroll_id = base64.b64encode(("scroll-" + uuid.uuid4().hex).encode()).decode()
        SCROLLS[scroll_id] = {"rest": rest, "size": size, "keys": keys, "source": body.get("_source")}
        reply = hits_reply(page, len(hits), keys, body.get("_source"))
        list_failures(reply, indices, failures)
        reply = {"_scroll_id": scroll_id, **reply}
        return reply
    if start + size > 10000:
        raise es_error(400, "search_phase_execution_exception", "all shards failed", "illegal_argument_exception",
                       "Result window is too large, from + size must be less than or equal to: [10000] but was "
                       "[%d]. See the scroll api for a more efficient way to request large data sets. This limit "
                       "can be set by changing the [index.max_result_window] index level setting." % (start + size))
    reply = hits_reply(hits[start:start + size], len(hits), keys, body.get("_source"))
    list_failures(reply, indices, failures)
    aggs = body.get("aggs", body.get("aggregations"))
    if isinstance(aggs, dict):
        reply["aggregations"] = canned_aggregations(aggs, hits)
    if body.get("profile") is True:
        reply["profile"] = canned_profile(indices)
    return reply


def hits_reply(page, total, keys, source_spec):
    return {"took": 3, "timed_out": False, "_shards": {"total": 1, "successful": 1, "skipped": 0, "failed": 0},
            "hits": {"total": {"value": min(total, 10000), "relation": "gte" if total > 10000 else "eq"},
                     "max_score": None if keys else 1.0,
                     "hits": [hit_json(h, keys, source_spec) for h in page]}}


def type_error(index, source, doc_id):
    """The first value that does not fit its field's mapping type."""
    props = INDICES[index]["mappings"].get("properties", {})
    for field, value in source.items():
        mapping = props.get(field, {})
        kind = mapping.get("type")
        if kind in NUMERIC and value is not None:
            try:
                float(value)
                if isinstance(value, bool):
                    raise ValueError
            except (TypeError, ValueError):
                return {"type": "document_parsing_exception",
                        "reason": "[1:%d] failed to parse field [%s] of type [%s] in document with id '%s'. "
                                  "Preview of field's value: '%s'" % (len(field) + 4, field, kind, doc_id, value)}
    return None


def write_document(index, doc_id, source, op="index"):
    if index not in INDICES:
        if index.startswith("_") or index in STREAMS:
            raise es_error(400, "invalid_index_name_exception", "Invalid index name [%s]" % index)
        INDICES[index] = {"mappings": {"properties": {}}, "settings": {"index": {"number_of_shards": "1",
                          "number_of_replicas": "1"}}, "docs": {}, "hidden": index.startswith(".")}
    docs = INDICES[index]["docs"]
    if doc_id is None:
        doc_id = uuid.uuid4().hex[:20]
    error = type_error(index, source, doc_id)
    if error:
        return 400, {"_index": index, "_id": doc_id, "status": 400, "error": error}
    if op == "create" and doc_id in docs:
        return 409, {"_index": index, "_id": doc_id, "status": 409,
                     "error": {"type": "version_conflict_engine_exception",
                               "reason": "[%s]: version conflict, document already exists" % doc_id}}
    existed = doc_id in docs
    docs[doc_id] = source
    SEQ_NOS[(index, doc_id)] = NEXT_SEQ_NO[0]
    NEXT_SEQ_NO[0] += 1
    return (200 if existed else 201), {"_index": index, "_id": doc_id, "_version": 1,
                                       "result": "updated" if existed else "created", "status": 200 if existed else 201}


def seq_no_of(index, doc_id):
    """The sequence number of a document, None when it is not there."""
    if index not in INDICES or doc_id not in INDICES[index]["docs"]:
        return None
    return SEQ_NOS.get((index, doc_id), 0)


def bulk(default_index, body):
    lines = [line for line in body.split("\n") if line.strip()]
    items = []
    i = 0
    while i < len(lines):
        try:
            action = json.loads(lines[i])
        except ValueError:
            raise es_error(400, "x_content_parse_exception", "[1:1] Unexpected character in bulk line %d" % (i + 1))
        (op, meta), = action.items()
        index = meta.get("_index", default_index)
        doc_id = meta.get("_id")
        if op == "delete":
            found = index in INDICES and INDICES[index]["docs"].pop(str(doc_id), None) is not None
            items.append({op: {"_index": index, "_id": doc_id, "result": "deleted" if found else "not_found",
                               "status": 200 if found else 404}})
            i += 1
            continue
        source = json.loads(lines[i + 1])
        i += 2
        if op == "update":
            current = INDICES.get(index, {}).get("docs", {}).get(str(doc_id))
            if current is None:
                items.append({op: {"_index": index, "_id": doc_id, "status": 404,
                                   "error": {"type": "document_missing_exception",
                                             "reason": "[%s]: document missing" % doc_id}}})
                continue
            source = {**current, **source.get("doc", {})}
            op_kind = "index"
        else:
            op_kind = op
        status, item = write_document(index, None if doc_id is None else str(doc_id), source, op_kind)
        item["status"] = status
        items.append({op: item})
    errors = any("error" in next(iter(it.values())) for it in items)
    return {"took": 2, "errors": errors, "items": items}


# ---- catalog ------------------------------------------------------------------

def cat_indices(pattern, params):
    names = resolve(pattern, must_exist=True) if pattern not in ("*", "") else list(INDICES)
    rows = []
    for name in names:
        docs = INDICES[name]["docs"]
        size = len(json.dumps(docs))
        rows.append({"index": name, "docs.count": str(len(docs)), "store.size": str(size), "health": "green",
                     "status": "open", "pri": "1", "rep": "1"})
    if params.get("format") == "json":
        return rows
    return Reply(200, "".join("%s %s %s %s\n" % (r["health"], r["status"], r["index"], r["docs.count"])
                              for r in rows), "text/plain")


def node_failure(task_id, kind, reason):
    """A task cancel that the task's node could not act on: the cluster
    answers 200 and lists the node's failure, its cause inside."""
    node = task_id.split(":")[0]
    return {"node_failures": [{"type": "failed_node_exception", "reason": "Failed node [%s]" % node,
                               "node_id": node, "caused_by": {"type": kind, "reason": reason}}],
            "nodes": {}}


def tasks_reply():
    now = int(time.time() * 1000)
    nodes = {"nodeA": {"name": "node-a", "host": "127.0.0.1", "tasks": {}},
             "nodeB": {"name": "node-b", "host": "127.0.0.1", "tasks": {}}}
    for node in ("nodeA", "nodeB"):
        nodes[node]["tasks"]["%s:7" % node] = {
            "node": node, "id": 7, "type": "transport", "action": "indices:data/write/reindex",
            "description": "reindex from [old] to [new]", "start_time_in_millis": now - 60000,
            "running_time_in_nanos": 60000000000, "cancellable": True, "headers": {}}
    for task_id, held in HELD.items():
        node, number = task_id.split(":")
        headers = {"X-Opaque-Id": held["opaque"]} if held["opaque"] else {}
        nodes[node]["tasks"][task_id] = {
            "node": node, "id": int(number), "type": "transport", "action": held["action"],
            "description": held["description"], "start_time_in_millis": held["start"],
            "running_time_in_nanos": int((time.time() * 1000 - held["start"]) * 1000000),
            "cancellable": held["cancellable"], "headers": headers}
    return {"nodes": nodes}


# ---- points in time ------------------------------------------------------------

def opensearch():
    return ARGS.distribution == "opensearch"


def has_pit():
    try:
        major, minor = (int(p) for p in ARGS.version.split(".")[:2])
    except ValueError:
        return False
    return (major, minor) >= ((2, 4) if opensearch() else (7, 10))


def keep_alive_seconds(text):
    match = re.fullmatch(r"(\d+)([sm])", text or "")
    if not match:
        raise es_error(400, "illegal_argument_exception", "failed to parse setting [keep_alive] with value [%s]" % text)
    return int(match.group(1)) * (60 if match.group(2) == "m" else 1)


def new_pit_id():
    return base64.urlsafe_b64encode(("pit-" + uuid.uuid4().hex).encode()).decode().rstrip("=")


def open_pit(name, params):
    if SWITCHES["pit_refused"]:
        raise es_error(SWITCHES["pit_refused"], "security_exception",
                       "action [indices:data/read/open_point_in_time] is unauthorized")
    keep = keep_alive_seconds(params.get("keep_alive"))
    indices = resolve(name)
    pit_id = new_pit_id()
    PITS[pit_id] = {"docs": {i: dict(INDICES[i]["docs"]) for i in indices}, "indices": indices,
                    "keep": keep, "expires": time.time() + keep}
    if opensearch():
        return {"pit_id": pit_id, "_shards": {"total": len(indices), "successful": len(indices), "skipped": 0,
                                              "failed": 0}, "creation_time": int(time.time() * 1000)}
    return {"id": pit_id}


def missing_pit(pit_id):
    reason = "No search context found for id [%s]" % pit_id
    return Reply(404, {"error": {"root_cause": [{"type": "search_context_missing_exception", "reason": reason}],
                                 "type": "search_phase_execution_exception", "reason": "all shards failed",
                                 "phase": "query", "grouped": True}, "status": 404})


def live_pit(pit_id):
    context = PITS.get(pit_id)
    if context is None or context["expires"] < time.time():
        drop_pit(pit_id)
        raise missing_pit(pit_id)
    return context


def drop_pit(pit_id):
    """Frees the point in time of the id and every other id of it; whether there was one."""
    context = PITS.pop(pit_id, None)
    if context is None:
        return False
    for other in [i for i, c in PITS.items() if c is context]:
        del PITS[other]
    return True


def pit_search(body, params):
    spec = body.get("pit")
    if not isinstance(spec, dict) or not isinstance(spec.get("id"), str):
        raise es_error(400, "parsing_exception", "[pit] failed to parse field [id]")
    context = live_pit(spec["id"])
    if not opensearch():
        if "keep_alive" in spec:
            context["keep"] = keep_alive_seconds(spec["keep_alive"])
        context["expires"] = time.time() + context["keep"]
    reply = search(context["indices"], body, params, context)
    answered = spec["id"]
    if not opensearch():
        answered = new_pit_id()
        PITS[answered] = context
    return {"pit_id": answered, **reply}


def close_pits(body):
    if opensearch():
        ids = body.get("pit_id")
        ids = ids if isinstance(ids, list) else [ids]
        return {"pits": [{"successful": drop_pit(i), "pit_id": i} for i in ids]}
    freed = drop_pit(body.get("id"))
    return Reply(200 if freed else 404, {"succeeded": True, "num_freed": 1 if freed else 0})


# ---- the server -----------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_GET

    def send(self, status, body, content_type="application/json", headers=None):
        data = body if isinstance(body, bytes) else (
            body.encode() if isinstance(body, str) else json.dumps(body).encode())
        cut = False
        die = False
        unsized = False
        with LOCK:
            if SWITCHES["cut_body"] > 0 and not self.path.startswith("/_fake"):
                SWITCHES["cut_body"] -= 1
                cut = True
            if SWITCHES["die_mid_body"] and not self.path.startswith("/_fake"):
                die = True
            if SWITCHES["cut_unsized"] > 0 and not self.path.startswith("/_fake"):
                SWITCHES["cut_unsized"] -= 1
                unsized = True
            if SWITCHES["garble"] > 0 and not self.path.startswith("/_fake"):
                SWITCHES["garble"] -= 1
                half = len(data) // 2
                data = data[:half] + b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + data[half:]
        with LOCK:
            whole = SWITCHES["trickle_whole"] if not self.path.startswith("/_fake") else 0
        if whole:
            head = f"HTTP/1.1 {status} {self.responses.get(status, ('',))[0]}\r\nContent-Type: {content_type}\r\n"
            head += "".join(f"{name}: {value}\r\n" for name, value in (headers or {}).items())
            head += f"Content-Length: {len(data)}\r\n\r\n"
            for byte in head.encode() + (b"" if self.command == "HEAD" else data):
                time.sleep(whole)
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
            return
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if unsized:
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        if die:
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            os._exit(1)
        if cut:
            self.wfile.write(data[:10])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        with LOCK:
            trickle = SWITCHES["trickle"] if not self.path.startswith("/_fake") else 0
        if trickle:
            write_steadily(self.wfile, data, trickle)
            return
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", "replace") if length else ""

    def handle_any(self):
        body = self.read_body()
        url = urlsplit(self.path)
        params = {k: v[-1] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        segments = [unquote(s) for s in url.path.split("/") if s]
        if segments and segments[0] == "_fake":
            return self.control(segments, body)
        with LOCK:
            LOG.append({"method": self.command, "path": self.path, "body": body,
                        "headers": {k: v for k, v in self.headers.items()}})
        try:
            self.check_auth()
            if len(segments) == 2 and segments[0] == "_echo":
                raise echo_reply(segments[1], self.headers.get("Authorization", ""), ARGS.password or "")
            with LOCK:
                if SWITCHES["too_many"] > 0:
                    SWITCHES["too_many"] -= 1
                    raise es_error(429, "es_rejected_execution_exception", "rejected execution: queue full")
                if SWITCHES["bad_gateway"] > 0:
                    SWITCHES["bad_gateway"] -= 1
                    raise Reply(502, "<html><body>" + "Bad gateway " * 166 + "</body></html>", "text/html")
                text = SWITCHES["text_reply"]
            if text and text in url.path:
                raise Reply(200, "first line of text\r\n\n   \nsecond line\n", "text/plain")
            hold = SWITCHES["hold"]
            if hold and hold in url.path:
                self.hold(url.path, body)
            slow = SWITCHES["slow"]
            if slow and slow in url.path:
                time.sleep(SWITCHES["slow_secs"])
            result = self.route(segments, params, body)
            if isinstance(result, Reply):
                raise result
            self.send(200, result)
        except Reply as reply:
            self.send(reply.status, reply.body, reply.content_type,
                      {"WWW-Authenticate": 'Basic realm="security"'} if reply.status == 401 else None)
        except BrokenPipeError:
            pass

    def check_auth(self):
        if not ARGS.user and not ARGS.api_key:
            return
        given = self.headers.get("Authorization", "")
        ok = False
        if given.startswith("Basic ") and ARGS.user:
            try:
                ok = base64.b64decode(given[6:]).decode() == "%s:%s" % (ARGS.user, ARGS.password or "")
            except ValueError:
                ok = False
        elif given.startswith("ApiKey ") and ARGS.api_key:
            ok = given[7:] == ARGS.api_key
        if ok:
            return
        if ARGS.distribution == "opensearch":
            raise Reply(401, {"message": "Unauthorized"})
        what = "api key" if given.startswith("ApiKey ") else "user [%s]" % (ARGS.user or "")
        raise es_error(401, "security_exception", "unable to authenticate with provided credentials (%s)" % what)

    def hold(self, path, body):
        with LOCK:
            NEXT_TASK[0] += 1
            task_id = "nodeA:%d" % NEXT_TASK[0]
            held = {"event": threading.Event(), "cancelled": False, "opaque": self.headers.get("X-Opaque-Id"),
                    "cancellable": "_bulk" not in path,
                    "action": "indices:data/write/bulk" if "_bulk" in path else "indices:data/read/search",
                    "description": "%s %s" % (self.command, path), "start": int(time.time() * 1000)}
            HELD[task_id] = held
        held["event"].wait(60)
        with LOCK:
            HELD.pop(task_id, None)
        if held["cancelled"]:
            raise es_error(400, "task_cancelled_exception", "task cancelled [by user request]")

    def control(self, segments, body):
        name = segments[1] if len(segments) > 1 else ""
        with LOCK:
            if name == "requests":
                return self.send(200, LOG)
            if name == "state":
                return self.send(200, {"scrolls": len(SCROLLS), "held": list(HELD),
                                       "pits": len({id(c) for c in PITS.values()}),
                                       "counts": {i: len(v["docs"]) for i, v in INDICES.items()}})
            if name == "switch":
                SWITCHES.update(json.loads(body or "{}"))
                return self.send(200, SWITCHES)
            if name == "expire_pits":
                PITS.clear()
                return self.send(200, {})
            if name == "reset":
                LOG.clear()
                return self.send(200, {})
        return self.send(404, {"error": "unknown control"})

    def route(self, s, params, body):
        method = self.command
        def body_json():
            if not body.strip():
                return {}
            try:
                value = json.loads(body)
            except ValueError as e:
                raise es_error(400, "x_content_parse_exception", "[1:1] Unexpected character: %s" % e)
            if not isinstance(value, dict):
                raise es_error(400, "parsing_exception", "request body must be an object")
            return value

        with LOCK:
            if not s:
                version = {"number": ARGS.version, "build_flavor": "default", "lucene_version": "9.10.0"}
                if ARGS.distribution == "opensearch":
                    version["distribution"] = "opensearch"
                return {"name": "node-a", "cluster_name": ARGS.cluster, "cluster_uuid": "u1",
                        "version": version, "tagline": "You Know, for Search"}
            if s == ["_security", "_authenticate"]:
                status = SWITCHES["authenticate"]
                if status != 200:
                    raise es_error(status, "security_exception", "authenticate answered %d" % status)
                return {"username": ARGS.user or "api-key-user", "roles": ["superuser"], "enabled": True}
            if s[0] == "_tasks":
                if SWITCHES["tasks_fail"]:
                    raise es_error(403, "security_exception", "action [cluster:monitor/tasks/lists] is unauthorized")
                if len(s) == 3 and s[2] == "_cancel" and method == "POST":
                    held = HELD.get(s[1])
                    if held is None:
                        if s[1].endswith(":7"):
                            return {"nodes": {}}
                        return node_failure(s[1], "resource_not_found_exception", "task [%s] is not found" % s[1])
                    if not held["cancellable"]:
                        return node_failure(s[1], "illegal_argument_exception",
                                            "task [%s] doesn't support cancellation" % s[1])
                    if SWITCHES["cancel_fails"] == "node":
                        return node_failure(s[1], "node_disconnected_exception",
                                            "[node-a][127.0.0.1:9300][cluster:admin/tasks/cancel[n]] disconnected")
                    if SWITCHES["cancel_fails"] == "task":
                        node, number = s[1].split(":")
                        return {"task_failures": [{
                            "task_id": int(number), "node_id": node, "status": "INTERNAL_SERVER_ERROR",
                            "reason": {"type": "illegal_state_exception",
                                       "reason": "task [%s] could not be cancelled" % s[1]}}], "nodes": {}}
                    held["cancelled"] = True
                    held["event"].set()
                    return {"nodes": {"nodeA": {"tasks": {s[1]: {"cancelled": True}}}}}
                return tasks_reply()
            if s[0] == "_cat":
                if len(s) >= 2 and s[1] == "indices":
                    return cat_indices(s[2] if len(s) > 2 else "*", params)
                if len(s) >= 2 and s[1] == "aliases":
                    rows = [{"alias": a, "index": i} for a, i in ALIASES]
                    if params.get("format") == "json":
                        return rows
                    return Reply(200, "".join("%s %s\n" % (a, i) for a, i in ALIASES), "text/plain")
            if s == ["_data_stream"]:
                return {"data_streams": [{"name": n, "indices": [{"index_name": b} for b in backing]}
                                         for n, backing in STREAMS.items()]}
            if s == ["_cluster", "health"]:
                return {"cluster_name": ARGS.cluster, "status": "green", "number_of_nodes": 2,
                        "active_shards": len(INDICES), "unassigned_shards": 0}
            if s == ["_cluster", "settings"]:
                reply = {"persistent": {"cluster.routing.allocation.enable": "all",
                                        "indices.recovery.max_bytes_per_sec": "40mb"},
                         "transient": {"cluster.routing.allocation.enable": "primaries"}}
                if params.get("include_defaults") == "true":
                    reply["defaults"] = {"cluster.name": ARGS.cluster, "node.roles": ["master", "data"],
                                         "search.max_buckets": 65536, "indices.recovery.max_bytes_per_sec": "20mb"}
                return reply
            if s == ["_nodes", "stats", "http"]:
                return {"nodes": {"nodeA": {"name": "node-a", "http": {"current_open": 3, "total_opened": 40}}}}
            if s == ["_mapping"]:
                return {i: {"mappings": v["mappings"]} for i, v in INDICES.items()}
            if s == ["_sql"]:
                return {"columns": [{"name": "n", "type": "long"}], "rows": [[1], [2]], "cursor": "c1"}
            if has_pit() and method == "DELETE" and s == (["_search", "point_in_time"] if opensearch() else ["_pit"]):
                return close_pits(body_json())
            if s[0] == "_search" and len(s) == 2 and s[1] == "scroll":
                scroll_id = body_json().get("scroll_id")
                if method == "DELETE":
                    freed = SCROLLS.pop(scroll_id, None) is not None
                    return {"succeeded": True, "num_freed": 1 if freed else 0}
                context = SCROLLS.get(scroll_id)
                if context is None:
                    raise es_error(404, "search_context_missing_exception", "No search context found for id [1]")
                page, context["rest"] = context["rest"][:context["size"]], context["rest"][context["size"]:]
                return {"_scroll_id": scroll_id,
                        **hits_reply(page, len(page), context["keys"], context["source"])}
            if s == ["_search"]:
                search_body = body_json()
                if has_pit() and "pit" in search_body:
                    return pit_search(search_body, params)
                return self.search_reply(resolve("*"), search_body, params)
            if s == ["_count"]:
                hits, _, _ = run_search(resolve("*"), body_json(), params)
                return {"count": len(hits)}
            if s == ["_validate", "query"]:
                return self.validate(resolve("*"), body_json())
            if s == ["_bulk"] and method in ("POST", "PUT"):
                return bulk(None, body)
            if s[0].startswith("_"):
                raise es_error(400, "illegal_argument_exception", "unknown endpoint [%s]" % "/".join(s))
            name = s[0]
            if len(s) == 1:
                return self.index_request(name, method, body_json)
            action = s[1]
            if has_pit() and method == "POST" and s[1:] == (["_search", "point_in_time"] if opensearch() else ["_pit"]):
                return open_pit(name, params)
            if action == "_search":
                if has_pit() and "pit" in body_json():
                    raise es_error(400, "action_request_validation_exception",
                                   "Validation Failed: 1: [indices] cannot be used with point in time. Do not "
                                   "specify any index with point in time.;")
                return self.search_reply(resolve(name), body_json(), params)
            if action == "_count":
                hits, _, _ = run_search(resolve(name), body_json(), params)
                return {"count": len(hits), "_shards": {"total": 1}}
            if action == "_validate":
                return self.validate(resolve(name), body_json())
            if action == "_mapping":
                return {i: {"mappings": INDICES[i]["mappings"]} for i in resolve(name)}
            if action == "_settings":
                return {i: {"settings": INDICES[i]["settings"]} for i in resolve(name)}
            if action == "_stats":
                names = resolve(name)
                count = sum(len(INDICES[i]["docs"]) for i in names)
                size = sum(len(json.dumps(INDICES[i]["docs"])) for i in names)
                return {"_all": {"primaries": {"docs": {"count": count}}, "total": {"store": {"size_in_bytes": size}}}}
            if action == "_bulk":
                return bulk(name, body)
            if action in ("_doc", "_create", "_update"):
                return self.doc_request(name, action, s[2] if len(s) > 2 else None, method, body_json, params)
        raise es_error(400, "illegal_argument_exception", "no handler found for uri [%s]" % self.path)

    def search_reply(self, indices, body, params):
        huge = SWITCHES["huge_reply"]
        if huge:
            SWITCHES["huge_reply"] = 0
            raise Reply(200, HugeBody(huge))
        return search(indices, body, params)

    def validate(self, indices, body):
        query = body.get("query", {"match_all": {}})
        explanations = []
        try:
            for name in indices:
                for doc_id, source in list(INDICES[name]["docs"].items())[:1] or [("0", {})]:
                    matches(query, source, doc_id)
                explanations.append({"index": name, "valid": True, "explanation": lucene_text(query)})
            return {"_shards": {"total": 1}, "valid": True, "explanations": explanations}
        except Reply as error:
            reason = error.body["error"]["reason"]
            return {"valid": False, "explanations": [{"index": indices[0] if indices else "", "valid": False,
                                                      "error": "[%s] ParsingException[%s]" % (indices[0], reason)}]}

    def index_request(self, name, method, body_json):
        if method == "HEAD":
            if name in INDICES or name in STREAMS or any(a == name for a, _ in ALIASES):
                return {}
            raise Reply(404, "")
        if method == "PUT":
            if name in INDICES:
                raise es_error(400, "resource_already_exists_exception",
                               "index [%s/abc] already exists" % name)
            spec = body_json()
            INDICES[name] = {"mappings": spec.get("mappings", {"properties": {}}),
                             "settings": {"index": {"number_of_shards": "1", "number_of_replicas": "1",
                                                    **spec.get("settings", {}).get("index", {})}},
                             "docs": {}, "hidden": name.startswith(".")}
            return {"acknowledged": True, "shards_acknowledged": True, "index": name}
        if method == "DELETE":
            if name not in INDICES:
                raise es_error(404, "index_not_found_exception", "no such index [%s]" % name)
            del INDICES[name]
            ALIASES[:] = [(a, i) for a, i in ALIASES if i != name]
            return {"acknowledged": True}
        names = resolve(name)
        return {i: {"aliases": {a: {} for a, j in ALIASES if j == i}, "mappings": INDICES[i]["mappings"],
                    "settings": INDICES[i]["settings"]} for i in names}

    def doc_request(self, index, action, doc_id, method, body_json, params):
        if action == "_update":
            current = INDICES.get(index, {}).get("docs", {}).get(doc_id)
            if current is None:
                raise es_error(404, "document_missing_exception", "[%s]: document missing" % doc_id)
            status, item = write_document(index, doc_id, {**current, **body_json().get("doc", {})})
            return item
        if method == "GET":
            if index not in INDICES:
                raise es_error(404, "index_not_found_exception", "no such index [%s]" % index)
            source = INDICES[index]["docs"].get(doc_id)
            if source is None:
                raise Reply(404, {"_index": index, "_id": doc_id, "found": False})
            return {"_index": index, "_id": doc_id, "_version": 1, "_seq_no": seq_no_of(index, doc_id),
                    "_primary_term": 1, "found": True, "_source": source}
        if "if_seq_no" in params or "if_primary_term" in params:
            current = seq_no_of(index, doc_id)
            wanted = params.get("if_seq_no", "")
            if current is None or wanted != str(current) or params.get("if_primary_term") != "1":
                found = ("but no document was found" if current is None
                         else "current document has seqNo [%d] and primary term [1]" % current)
                raise es_error(409, "version_conflict_engine_exception", "[%s]: version conflict, required seqNo [%s], "
                               "primary term [%s]. %s" % (doc_id, wanted, params.get("if_primary_term", ""), found))
        if method == "DELETE":
            if index not in INDICES or INDICES[index]["docs"].pop(doc_id, None) is None:
                raise Reply(404, {"_index": index, "_id": doc_id, "result": "not_found"})
            return {"_index": index, "_id": doc_id, "result": "deleted"}
        status, item = write_document(index, doc_id, body_json(), "create" if action == "_create" else "index")
        if "error" in item:
            error = item["error"]
            raise es_error(item["status"], error["type"], error["reason"])
        if params.get("refresh") not in (None, "", "true", "false", "wait_for"):
            raise es_error(400, "illegal_argument_exception", "bad refresh")
        item.pop("status", None)
        raise Reply(status, item)


class HugeBody:
    """A search reply of about `size` bytes, made as it is sent."""

    def __init__(self, size):
        self.size = size


def lucene_text(query):
    kind, spec = next(iter(query.items()))
    if kind == "match_all":
        return "*:*"
    if kind == "term" and isinstance(spec, dict) and len(spec) == 1:
        field, value = next(iter(spec.items()))
        return "%s:%s" % (field, value.get("value") if isinstance(value, dict) else value)
    if kind == "bool":
        parts = []
        for clause, sign in (("must", "+"), ("filter", "#"), ("should", ""), ("must_not", "-")):
            c = spec.get(clause, [])
            for q in c if isinstance(c, list) else [c]:
                parts.append(sign + lucene_text(q))
        return " ".join(parts)
    return json.dumps(query, separators=(",", ":"))


def send_huge(handler, size):
    head = b'{"took":1,"hits":{"total":{"value":1,"relation":"eq"},"hits":[{"_index":"orders","_id":"x","_source":{"f":"'
    tail = b'"}}]}}'
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(size))
    handler.end_headers()
    handler.wfile.write(head)
    chunk = b"z" * (1 << 20)
    left = size - len(head) - len(tail)
    while left > 0:
        n = min(left, len(chunk))
        handler.wfile.write(chunk[:n])
        left -= n
    handler.wfile.write(tail)


_plain_send = Handler.send


def _send(self, status, body, content_type="application/json", headers=None):
    if isinstance(body, HugeBody):
        try:
            return send_huge(self, body.size)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            return None
    return _plain_send(self, status, body, content_type, headers)


Handler.send = _send


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--api-key")
    parser.add_argument("--distribution", default="elasticsearch")
    parser.add_argument("--version", default="8.13.2")
    parser.add_argument("--cluster", default="test-cluster")
    parser.add_argument("--orders", type=int, default=25)
    parser.add_argument("--order-note", type=int, default=0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--client-ca", help="require a client certificate signed by this CA")
    ARGS = parser.parse_args()
    seed(ARGS.orders, ARGS.order_note)
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    if ARGS.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)
        if ARGS.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(ARGS.client_ca)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
