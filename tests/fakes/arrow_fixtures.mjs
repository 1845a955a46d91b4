// Arrow IPC streams for the Snowflake tests, written by npm apache-arrow as
// an independent writer, in the array forms Snowflake gives its types.
//
//   node arrow_fixtures.mjs DIR            the test streams, one file each, in DIR
//   node arrow_fixtures.mjs --bench DIR N  N chunks of 20,000 rows of the
//                                          benchmark's ten columns
//   node arrow_fixtures.mjs --read DIR     the benchmark's comparison: reads
//                                          every value of DIR's chunks with
//                                          apache-arrow, from the plain bytes and
//                                          from gzip bytes inflated by Node's
//                                          zlib, printing rows and seconds
//
// Prints one JSON line naming the files written.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import {
  Binary, Bool, DateDay, Decimal, Dictionary, Field, Float32, Float64, Int16, Int32, Int64, Int8, LargeUtf8,
  Message, RecordBatch, Schema, Struct, Table, Utf8, Vector, makeData, tableFromIPC, tableToIPC,
} from 'apache-arrow';

const enc = new TextEncoder();

// Validity bits of `values`, null where the value is null.
function validity(values) {
  const bits = new Uint8Array(Math.ceil(values.length / 8));
  values.forEach((v, i) => { if (v !== null) bits[i >> 3] |= 1 << (i & 7); });
  return bits;
}
const nulls = (values) => values.filter((v) => v === null).length;

function fixed(type, Array, values) {
  const data = new Array(values.length);
  values.forEach((v, i) => { data[i] = v === null ? (Array === BigInt64Array ? 0n : 0) : v; });
  return makeData({ type, length: values.length, nullCount: nulls(values), nullBitmap: validity(values), data });
}

function decimal(scale, values) {
  const words = new Uint32Array(values.length * 4);
  values.forEach((v, i) => {
    let x = BigInt.asUintN(128, v ?? 0n);
    for (let w = 0; w < 4; ++w) { words[i * 4 + w] = Number(x & 0xffffffffn); x >>= 32n; }
  });
  return makeData({ type: new Decimal(scale, 38, 128), length: values.length, nullCount: nulls(values),
    nullBitmap: validity(values), data: words });
}

function variable(type, values, OffsetArray = Int32Array) {
  const parts = values.map((v) => (v === null ? new Uint8Array(0) : typeof v === 'string' ? enc.encode(v) : v));
  const offsets = new OffsetArray(values.length + 1);
  let total = 0;
  parts.forEach((p, i) => {
    total += p.length;
    offsets[i + 1] = OffsetArray === BigInt64Array ? BigInt(total) : total;
  });
  const data = new Uint8Array(total);
  parts.reduce((at, p) => { data.set(p, at); return at + p.length; }, 0);
  return makeData({ type, length: values.length, nullCount: nulls(values), nullBitmap: validity(values),
    valueOffsets: offsets, data });
}

function bools(values) {
  const bits = new Uint8Array(Math.ceil(values.length / 8));
  values.forEach((v, i) => { if (v) bits[i >> 3] |= 1 << (i & 7); });
  return makeData({ type: new Bool(), length: values.length, nullCount: nulls(values), nullBitmap: validity(values),
    data: bits });
}

// A structure of integer children; `present` marks the rows that are not null.
function structure(children, present) {
  const fields = children.map(([name, d]) => new Field(name, d.type, false));
  const marks = present.map((p) => (p ? 1 : null));
  return makeData({ type: new Struct(fields), length: present.length, nullCount: nulls(marks),
    nullBitmap: validity(marks), children: children.map(([, d]) => d) });
}

function batch(columns) {
  const fields = columns.map(([name, d]) => new Field(name, d.type, true));
  const schema = new Schema(fields);
  const length = columns.length ? columns[0][1].length : 0;
  return new RecordBatch(schema, makeData({ type: new Struct(fields), length, children: columns.map(([, d]) => d) }));
}

const stream = (...batches) => tableToIPC(new Table(batches), 'stream');

// The messages of a stream: [metadata-with-framing, body] byte ranges.
function messages(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = [];
  let at = 0;
  while (at + 8 <= bytes.length) {
    const length = view.getInt32(at + 4, true);
    if (length === 0) break;
    const meta = Message.decode(bytes.subarray(at + 8, at + 8 + length));
    const end = at + 8 + length + Number(meta.bodyLength);
    out.push({ type: meta.headerType, bytes: bytes.subarray(at, end) });
    at = end;
  }
  return out;
}
const join = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
const eos = new Uint8Array([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);

const ms = (iso) => BigInt(Date.parse(iso));

// Rows numbered from `from`: N (Int64) and LABEL ("row N").
const numbered = (from, count) => batch([
  ['N', fixed(new Int64(), BigInt64Array, Array.from({ length: count }, (_, i) => BigInt(from + i)))],
  ['LABEL', variable(new Utf8(), Array.from({ length: count }, (_, i) => `row ${from + i}`))],
]);

// One stream of numbered rows in batches of at most `perBatch`, as base64.
export function numberedStreamBase64(from, count, perBatch = 100) {
  const batches = [];
  for (let at = 0; at < count; at += perBatch) batches.push(numbered(from + at, Math.min(perBatch, count - at)));
  return Buffer.from(stream(...batches)).toString('base64');
}

function testStreams() {
  const instant = 1700000000n;
  const types = batch([
    ['I8', fixed(new Int8(), Int8Array, [-128, 127, null])],
    ['I16', fixed(new Int16(), Int16Array, [12345, -5, null])],
    ['I32', fixed(new Int32(), Int32Array, [7, -2147483648, null])],
    ['I64', fixed(new Int64(), BigInt64Array, [9223372036854775807n, -1n, null])],
    ['DEC', decimal(3, [123456789012345678901234567890n, -5n, null])],
    ['REAL', fixed(new Float64(), Float64Array, [0.1, 1, null])],
    ['REAL_SPECIAL', fixed(new Float64(), Float64Array, [NaN, -Infinity, 1e21])],
    ['TEXT', variable(new Utf8(), ['Zoë', '', null])],
    ['LARGE', variable(new LargeUtf8(), ['large', 'x'.repeat(10), null], BigInt64Array)],
    ['FLAG', bools([true, false, null])],
    ['BLOB', variable(new Binary(), [new Uint8Array([0x0a, 0xff, 0x00]), new Uint8Array(0), null])],
    ['DAY', fixed(new DateDay(), Int32Array, [19675, -1, null])],
    ['AT_TIME', fixed(new Int64(), BigInt64Array, [45296789n, 0n, null])],
    ['AT', fixed(new Int64(), BigInt64Array, [ms('2023-11-14T22:13:20.123Z'), -1500n, null])],
    ['AT_TZ', structure([
      ['epoch', fixed(new Int64(), BigInt64Array, [instant, instant, 0n])],
      ['fraction', fixed(new Int32(), Int32Array, [123000000, 0, 0])],
      ['timezone', fixed(new Int32(), Int32Array, [1500, 1140, 0])],
    ], [true, true, false])],
    ['AT_LTZ', structure([
      ['epoch', fixed(new Int64(), BigInt64Array, [instant, -1n, 0n])],
      ['fraction', fixed(new Int32(), Int32Array, [5, 0, 0])],
    ], [true, true, false])],
    ['AT_TZ_SCALED', structure([
      ['epoch', fixed(new Int64(), BigInt64Array, [instant * 1000n + 250n, 0n, 0n])],
      ['timezone', fixed(new Int32(), Int32Array, [1440, 1440, 0])],
    ], [true, true, true])],
    ['DOC', variable(new Utf8(), ['{"a":[1,2]}', '[]', null])],
    ['REAL32', fixed(new Float32(), Float32Array, [1.5, 2, null])],
  ]);

  // A dictionary of texts over two batches, the second adding values.
  const dictType = new Dictionary(new Utf8(), new Int32(), 7);
  const words = (list) => variable(new Utf8(), list);
  const coded = (indices, dict) => makeData({ type: dictType, length: indices.length, nullCount: nulls(indices),
    nullBitmap: validity(indices), data: Int32Array.from(indices, (v) => v ?? 0), dictionary: dict });
  // The writer sends a dictionary that grew by a chunk as a delta batch.
  const firstWords = words(['red', 'green']);
  const first = new Vector([firstWords]);
  const grown = new Vector([firstWords, words(['blue'])]);
  const dict = (indices, values) => batch([['N', fixed(new Int32(), Int32Array, indices.map((_, i) => i))],
    ['COLOR', coded(indices, values)]]);

  const dictionary = stream(dict([1, null, 0], first));
  const delta = stream(dict([1, 0], first), dict([2, 1], grown));
  const parts = messages(dictionary);
  const schemaOnly = parts.filter((m) => m.type === 1);
  const batches = parts.filter((m) => m.type === 3);
  const offsets = new Int32Array([0, 3, 1000]);
  const cutText = makeData({ type: new Utf8(), length: 2, nullCount: 0, valueOffsets: offsets,
    data: enc.encode('abc') });

  // Days of years with a sign or a fifth digit and of the ends of four-digit
  // years, from the platform's own calendar; each instant at 12:34:56.5.
  const day = (y, m, d) => {
    const t = new Date(0);
    t.setUTCFullYear(y, m - 1, d);
    return Math.round(t.getTime() / 86400000);
  };
  const edges = [day(0, 2, 29), day(-1, 1, 1), day(10000, 1, 1), day(9999, 12, 31), day(1, 1, 1)];
  const edgeSeconds = edges.map((d) => BigInt(d) * 86400n + 45296n);
  const calendar = batch([
    ['DAY', fixed(new DateDay(), Int32Array, edges)],
    ['AT_NTZ', fixed(new Int64(), BigInt64Array, edgeSeconds.map((s) => s * 1000n + 500n))],
    ['AT_LTZ', structure([
      ['epoch', fixed(new Int64(), BigInt64Array, edgeSeconds)],
      ['fraction', fixed(new Int32(), Int32Array, edges.map(() => 500000000))],
    ], edges.map(() => true))],
    ['AT_TZ', structure([
      ['epoch', fixed(new Int64(), BigInt64Array, edgeSeconds.map((s) => s - 3600n))],
      ['fraction', fixed(new Int32(), Int32Array, edges.map(() => 500000000))],
      ['timezone', fixed(new Int32(), Int32Array, edges.map(() => 1500))],
    ], edges.map(() => true))],
  ]);

  return {
    'types.arrow': stream(types),
    'calendar.arrow': stream(calendar),
    'dictionary.arrow': dictionary,
    'dictionary-delta.arrow': delta,
    'batches.arrow': stream(numbered(1, 2), numbered(3, 0), numbered(3, 3)),
    'no-eos.arrow': join(...messages(stream(numbered(1, 2))).map((m) => m.bytes)),
    'page-1.arrow': stream(numbered(1, 3)),
    'page-2.arrow': stream(numbered(4, 2), numbered(6, 2)),
    'page-3.arrow': stream(numbered(8, 3)),
    'bad-offsets.arrow': stream(batch([['T', cutText]])),
    'bad-length.arrow': stream(batch([['N', makeData({ type: new Int32(), length: 1_000_000_000, nullCount: 0,
      data: new Int32Array([1, 2]) })]])),
    'missing-dictionary.arrow': join(...schemaOnly.map((m) => m.bytes), ...batches.map((m) => m.bytes), eos),
    'batch-first.arrow': join(...batches.map((m) => m.bytes), eos),
    'cut.arrow': stream(numbered(1, 3)).subarray(0, 200),
  };
}

// The benchmark's ten columns in Snowflake's Arrow forms, rows numbered
// from `from` as the JSON chunks of bench/snowflake_decode_bench number them.
export function benchChunk(chunk, rows) {
  const ids = new BigInt64Array(rows);
  const cents = new BigInt64Array(rows);
  const ratio = new Float64Array(rows);
  const names = [];
  const flags = [];
  const days = new Int32Array(rows);
  const times = new BigInt64Array(rows);
  const at = new BigInt64Array(rows);
  const tzEpoch = new BigInt64Array(rows);
  const tzFraction = new Int32Array(rows);
  const tzZone = new Int32Array(rows);
  const blobs = [];
  for (let r = 0; r < rows; ++r) {
    const i = chunk * rows + r;
    ids[r] = BigInt(i * 7919);
    cents[r] = BigInt((i % 100000) * 100 + (i % 100));
    ratio[r] = i / 7;
    names.push(`customer number ${i}`);
    flags.push(i % 2 === 1);
    days[r] = 19000 + (i % 3000);
    times[r] = BigInt(i % 86400) * 1000000000n + 123456789n;
    at[r] = BigInt(1700000000 + i) * 1000000000n + 123456789n;
    tzEpoch[r] = BigInt(1600000000 + i);
    tzZone[r] = 1500;
    blobs.push(i % 3 === 0 ? null : Buffer.from(`${i.toString(16).padStart(8, '0')}cafe`, 'hex'));
  }
  const plain = (type, data) => makeData({ type, length: rows, nullCount: 0, data });
  return stream(batch([
    ['ID', plain(new Int64(), ids)],
    ['AMOUNT', plain(new Int64(), cents)],
    ['RATIO', plain(new Float64(), ratio)],
    ['NAME', variable(new Utf8(), names)],
    ['FLAG', bools(flags)],
    ['DAY', plain(new DateDay(), days)],
    ['AT_TIME', plain(new Int64(), times)],
    ['AT', plain(new Int64(), at)],
    ['AT_TZ', structure([['epoch', plain(new Int64(), tzEpoch)], ['fraction', plain(new Int32(), tzFraction)],
      ['timezone', plain(new Int32(), tzZone)]], new Array(rows).fill(true))],
    ['BLOB', variable(new Binary(), blobs)],
  ]));
}

// Every value of every column, struct children included, as a reader of the
// result would touch them.
function readAll(buffers, inflate) {
  let rows = 0;
  let sink = 0;
  const visit = (vector) => {
    if (vector.type.children && vector.type.children.length) {
      for (let c = 0; c < vector.type.children.length; ++c) visit(vector.getChildAt(c));
      return;
    }
    for (const v of vector) {
      if (v !== null) sink += typeof v === 'string' || v instanceof Uint8Array ? v.length : 1;
    }
  };
  const start = process.hrtime.bigint();
  for (const bytes of buffers) {
    const table = tableFromIPC(inflate ? zlib.gunzipSync(bytes) : bytes);
    for (let c = 0; c < table.numCols; ++c) visit(table.getChildAt(c));
    rows += table.numRows;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { rows, seconds, sink };
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) {
  const args = process.argv.slice(2);
  if (args[0] === '--read') {
    const files = fs.readdirSync(args[1]).filter((f) => f.endsWith('.arrow')).sort();
    const buffers = files.map((f) => fs.readFileSync(path.join(args[1], f)));
    const gzipped = buffers.map((b) => zlib.gzipSync(b));
    // The best of three passes of each, as the benchmark takes its own.
    const passes = (inflate) => [0, 1, 2].map(() => readAll(inflate ? gzipped : buffers, inflate));
    const plain = passes(false);
    const inflating = passes(true);
    const fastest = (runs) => Math.min(...runs.map((r) => r.seconds));
    console.log(JSON.stringify({ rows: plain[0].rows, seconds: fastest(plain), seconds_with_inflate: fastest(inflating) }));
    process.exit(0);
  }
  const bench = args[0] === '--bench';
  const dir = bench ? args[1] : args[0];
  fs.mkdirSync(dir, { recursive: true });
  const written = [];
  if (bench) {
    const count = Number(args[2] ?? 50);
    for (let c = 0; c < count; ++c) {
      const name = `chunk-${c}.arrow`;
      fs.writeFileSync(path.join(dir, name), benchChunk(c, 20000));
      written.push(name);
    }
  } else {
    for (const [name, bytes] of Object.entries(testStreams())) {
      fs.writeFileSync(path.join(dir, name), bytes);
      written.push(name);
    }
  }
  console.log(JSON.stringify({ files: written }));
}
