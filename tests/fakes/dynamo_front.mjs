// A DynamoDB stand-in for the tests: dynalite (the service's table and
// item calls, with its validation and error shapes, in memory) runs
// in-process on 127.0.0.1 behind this front, which
//   - checks every request's Signature Version 4 with aws4 against the test
//     keys (session and expired tokens too) and answers the service's error
//     shapes;
//   - answers ExecuteStatement for a PartiQL subset through dynalite's item
//     calls, with Limit and NextToken, and ExecuteTransaction by checking
//     every statement and then applying them under one lock, with
//     CancellationReasons and ClientRequestToken replay;
//   - overlays DescribeTable with item counts and sizes (and whatever a
//     test sets: streams, SSE, ...);
//   - takes switches that make the next requests fail in the ways the
//     service and the network fail.
// Limits: PartiQL is only SELECT */names FROM "t" [WHERE a op v AND ...],
// INSERT INTO "t" VALUE {...}, UPDATE "t" SET a = v[, n = n + v] WHERE ...,
// DELETE FROM "t" WHERE ...; no index reads, no ORDER BY, no functions, no
// nested paths; values are strings, numbers, TRUE/FALSE, NULL, ?, {...},
// [...] and <<...>> (string and number sets). One region is served: whatever the signature names.
//
// Usage: node dynamo_front.mjs [--port N] [--key ID:SECRET[:TOKEN]]...
//   [--tls-dir DIR] [--watch-stdin]
// With --tls-dir it makes a test CA (DIR/ca.crt) and a server certificate
// for the name localhost only, and serves https on a second port. Prints
// {"port": N, "tls_port": M} as its first line. Control (loopback, tests only):
//   POST /__front/switch  {"throttle": n, "html503": n, "text429": n,
//        "fail500_after": n, "hold_ms": ms, "hold_count": n, "drop_body": n,
//        "non_json": n, "wrong_shape": n, "unprocessed": n, "unprocessed_skip": n,
//        "drop_after_ms": ms, "big_item": n, "big_item_bytes": b, "same_token": n,
//        "trickle_count": n, "trickle_ms": ms,
//        "ops": ["ExecuteStatement", ...],
//        "overlay": {"table": "t", "fields": {...}}}
//     counts apply to the next n requests of the listed operations (all
//     when "ops" is absent); "drop_body" sends the start of a page and
//     closes the connection drop_after_ms (50) later; "big_item" adds to
//     the next n SELECT pages an item {"pk": "big", "text": b bytes of "x"
//     (4.5 MiB by default)}, past what the service stores (400 KB), as a
//     server that breaks its own limits; "same_token" answers the next n
//     ExecuteStatement calls with the first page's items and, as their
//     NextToken, the token they were sent ("again" for none), as a service
//     that would be followed without end; "trickle_count" sends the next n
//     replies slowly but steadily, spread over trickle_ms;
//   POST /__front/dynalite  {"op": "Scan", "body": {...}}: the call made
//     to dynalite itself, unsigned and unlogged (to seed and read the store
//     without the client under test);
//   GET /__front/log  every operation received at "/" with its body and the
//     access key ID it was signed with.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { join } from 'node:path';
import aws4 from 'aws4';
import dynalite from 'dynalite';

const args = process.argv.slice(2);
let port = 0;
let tlsDir = null;
const keys = new Map();
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--tls-dir') tlsDir = args[++i];
  else if (args[i] === '--key') {
    const [id, secret, token] = args[++i].split(':');
    keys.set(id, { secret, token: token || null, expired: false });
  }
}
if (keys.size === 0) {
  keys.set('AKIDCVTEST', { secret: 'cv-test-secret-key', token: null, expired: false });
  keys.set('AKIDCVSESSION', { secret: 'cv-session-secret-key', token: 'cv-session-token', expired: false });
  keys.set('AKIDCVEXPIRED', { secret: 'cv-expired-secret-key', token: 'cv-expired-token', expired: true });
}

const backend = dynalite({ createTableMs: 0, deleteTableMs: 0, updateTableMs: 0 });
await new Promise((resolve) => backend.listen(0, '127.0.0.1', resolve));
const backendPort = backend.address().port;

// Calls dynalite, which checks no signature.
async function dyn(op, body) {
  const reply = await fetch(`http://127.0.0.1:${backendPort}/`, {
    method: 'POST',
    headers: {
      'content-type': 'application/x-amz-json-1.0',
      'x-amz-target': `DynamoDB_20120810.${op}`,
      authorization: 'AWS4-HMAC-SHA256 Credential=AKIDCVTEST/20250101/us-east-1/dynamodb/aws4_request, SignedHeaders=host, Signature=0',
      'x-amz-date': '20250101T000000Z',
    },
    body: JSON.stringify(body),
  });
  const text = await reply.text();
  return { status: reply.status, json: text ? JSON.parse(text) : {} };
}

class ServiceError extends Error {
  constructor(status, type, message, extra = {}) {
    super(message);
    this.status = status;
    this.type = type;
    this.extra = extra;
  }
}
const validation = (message) => new ServiceError(400, 'com.amazon.coral.validate#ValidationException', message);
async function dynOk(op, body) {
  const r = await dyn(op, body);
  if (r.status !== 200) throw new ServiceError(r.status, r.json.__type, r.json.message || r.json.Message, r.json);
  return r.json;
}

// ---- switches and log

const log = [];
let switches = {};
const overlays = new Map();
function take(name, op) {
  if (!switches[name]) return false;
  if (switches.ops && !switches.ops.includes(op)) return false;
  switches[name] -= 1;
  return true;
}

// ---- PartiQL subset

function tokenize(text) {
  const tokens = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (/\s/.test(c)) { i++; continue; }
    if (c === "'" || c === '"') {
      let j = i + 1, value = '';
      for (;;) {
        if (j >= text.length) throw validation('Statement wasn\'t well formed, can\'t be processed: unterminated quote');
        if (text[j] === c) {
          if (text[j + 1] === c) { value += c; j += 2; continue; }
          break;
        }
        value += text[j++];
      }
      tokens.push({ t: c === "'" ? 'str' : 'id', v: value });
      i = j + 1;
      continue;
    }
    if (/[0-9]/.test(c) || (c === '-' && /[0-9]/.test(text[i + 1] || '') && !['num', 'id', 'word'].includes(tokens.at(-1)?.t))) {
      const m = /^-?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i));
      tokens.push({ t: 'num', v: m[0] });
      i += m[0].length;
      continue;
    }
    if (/[A-Za-z_]/.test(c)) {
      const m = /^[A-Za-z_][A-Za-z0-9_]*/.exec(text.slice(i));
      tokens.push({ t: 'word', v: m[0] });
      i += m[0].length;
      continue;
    }
    const two = text.slice(i, i + 2);
    if (['<=', '>=', '<>', '!=', '<<', '>>'].includes(two)) { tokens.push({ t: 'p', v: two }); i += 2; continue; }
    if ('{}[],:=<>()+-*?.'.includes(c)) { tokens.push({ t: 'p', v: c }); i++; continue; }
    throw validation(`Statement wasn't well formed, can't be processed: unexpected character ${c}`);
  }
  return tokens;
}

class Parser {
  constructor(text, params) {
    this.tokens = tokenize(text);
    this.i = 0;
    this.params = params || [];
    this.nextParam = 0;
  }
  peek() { return this.tokens[this.i]; }
  next() { return this.tokens[this.i++]; }
  bad(what) {
    const tok = this.peek();
    return validation(`Statement wasn't well formed, can't be processed: ${what}${tok ? ` near ${tok.v}` : ' at the end'}`);
  }
  isWord(w) { const t = this.peek(); return t && t.t === 'word' && t.v.toUpperCase() === w; }
  word(w) { if (!this.isWord(w)) throw this.bad(`expected ${w}`); this.i++; }
  isP(p) { const t = this.peek(); return t && t.t === 'p' && t.v === p; }
  p(p) { if (!this.isP(p)) throw this.bad(`expected ${p}`); this.i++; }
  name() {
    const t = this.next();
    if (!t || (t.t !== 'id' && t.t !== 'word')) { this.i--; throw this.bad('expected a name'); }
    return t.v;
  }
  value() {
    const t = this.next();
    if (!t) throw this.bad('expected a value');
    if (t.t === 'str') return { S: t.v };
    if (t.t === 'num') return { N: t.v };
    if (t.t === 'word') {
      const w = t.v.toUpperCase();
      if (w === 'TRUE' || w === 'FALSE') return { BOOL: w === 'TRUE' };
      if (w === 'NULL') return { NULL: true };
    }
    if (t.t === 'p' && t.v === '?') {
      if (this.nextParam >= this.params.length) throw validation('Number of parameters in request and statement don\'t match.');
      return this.params[this.nextParam++];
    }
    if (t.t === 'p' && t.v === '{') {
      const M = {};
      if (!this.isP('}')) {
        for (;;) {
          const k = this.next();
          if (!k || k.t !== 'str') { this.i--; throw this.bad('expected an attribute name in quotes'); }
          this.p(':');
          M[k.v] = this.value();
          if (this.isP(',')) { this.i++; continue; }
          break;
        }
      }
      this.p('}');
      return { M };
    }
    if (t.t === 'p' && t.v === '<<') {
      // A set: strings make a string set, numbers a number set.
      const members = [];
      if (!this.isP('>>')) {
        for (;;) {
          members.push(this.value());
          if (this.isP(',')) { this.i++; continue; }
          break;
        }
      }
      this.p('>>');
      if (members.length && members.every((m) => 'S' in m)) return { SS: members.map((m) => m.S) };
      if (members.length && members.every((m) => 'N' in m)) return { NS: members.map((m) => m.N) };
      throw validation('A set holds members of one type: strings or numbers.');
    }
    if (t.t === 'p' && t.v === '[') {
      const L = [];
      if (!this.isP(']')) {
        for (;;) {
          L.push(this.value());
          if (this.isP(',')) { this.i++; continue; }
          break;
        }
      }
      this.p(']');
      return { L };
    }
    this.i--;
    throw this.bad('expected a value');
  }
  conditions() {
    const out = [];
    for (;;) {
      const name = this.name();
      const t = this.next();
      if (!t || t.t !== 'p' || !['=', '<>', '!=', '<', '<=', '>', '>='].includes(t.v)) { this.i--; throw this.bad('expected a comparison'); }
      out.push({ name, op: t.v === '!=' ? '<>' : t.v, value: this.value() });
      if (this.isWord('AND')) { this.i++; continue; }
      break;
    }
    return out;
  }
  end() { if (this.peek()) throw this.bad('unexpected text'); }
}

function parseStatement(text, params) {
  const ps = new Parser(text, params);
  let st;
  if (ps.isWord('SELECT')) {
    ps.i++;
    let projection = null;
    if (ps.isP('*')) ps.i++;
    else {
      projection = [ps.name()];
      while (ps.isP(',')) { ps.i++; projection.push(ps.name()); }
    }
    ps.word('FROM');
    const table = ps.name();
    if (ps.isP('.')) throw validation('This test server reads no secondary index.');
    let where = [];
    if (ps.isWord('WHERE')) { ps.i++; where = ps.conditions(); }
    st = { kind: 'select', table, projection, where };
  } else if (ps.isWord('INSERT')) {
    ps.i++;
    ps.word('INTO');
    const table = ps.name();
    ps.word('VALUE');
    const item = ps.value();
    if (!item.M) throw validation('Unsupported operation: Inserting a value that is not a tuple is not supported.');
    st = { kind: 'insert', table, item: item.M };
  } else if (ps.isWord('UPDATE')) {
    ps.i++;
    const table = ps.name();
    const sets = [];
    ps.word('SET');
    for (;;) {
      const name = ps.name();
      ps.p('=');
      if ((ps.peek()?.t === 'id' || (ps.peek()?.t === 'word' && !['TRUE', 'FALSE', 'NULL'].includes(ps.peek().v.toUpperCase())))) {
        const base = ps.name();
        const op = ps.next();
        if (!op || op.t !== 'p' || (op.v !== '+' && op.v !== '-')) { ps.i--; throw ps.bad('expected + or -'); }
        sets.push({ name, base, op: op.v, value: ps.value() });
      } else {
        sets.push({ name, value: ps.value() });
      }
      if (ps.isP(',')) { ps.i++; continue; }
      break;
    }
    ps.word('WHERE');
    st = { kind: 'update', table, sets, where: ps.conditions() };
  } else if (ps.isWord('DELETE')) {
    ps.i++;
    ps.word('FROM');
    const table = ps.name();
    ps.word('WHERE');
    st = { kind: 'delete', table, where: ps.conditions() };
  } else {
    throw ps.bad('expected SELECT, INSERT, UPDATE or DELETE');
  }
  ps.end();
  if (ps.nextParam !== ps.params.length) throw validation('Number of parameters in request and statement don\'t match.');
  return st;
}

const keySchemas = new Map();
async function keyNames(table) {
  if (!keySchemas.has(table)) {
    let described;
    try {
      described = await dynOk('DescribeTable', { TableName: table });
    } catch (e) {
      if (e.type && e.type.endsWith('ResourceNotFoundException')) throw new ServiceError(400, 'com.amazonaws.dynamodb.v20120810#ResourceNotFoundException', 'Requested resource not found');
      throw e;
    }
    keySchemas.set(table, described.Table.KeySchema.map((k) => k.AttributeName));
  }
  return keySchemas.get(table);
}

function expression(conditions, names, values, prefix) {
  return conditions.map((c, n) => {
    const nk = `#${prefix}${n}`, vk = `:${prefix}${n}`;
    names[nk] = c.name;
    values[vk] = c.value;
    return `${nk} ${c.op} ${vk}`;
  }).join(' AND ');
}

// The key of a write's WHERE (equality on every key attribute) and the
// conditions left over.
async function splitKey(st) {
  const names = await keyNames(st.table);
  const Key = {};
  const rest = [];
  for (const c of st.where) {
    if (names.includes(c.name) && c.op === '=' && !(c.name in Key)) Key[c.name] = c.value;
    else rest.push(c);
  }
  if (names.some((n) => !(n in Key))) throw validation('Where clause does not contain a mandatory equality on all key attributes');
  return { Key, rest, names };
}

const encodeToken = (key) => Buffer.from(JSON.stringify(key)).toString('base64');
function decodeToken(token) {
  try { return JSON.parse(Buffer.from(token, 'base64').toString('utf8')); } catch { throw validation('The provided starting key is invalid'); }
}

async function runSelect(st, limit, nextToken) {
  const body = { TableName: st.table };
  const names = {}, values = {};
  if (st.where.length) body.FilterExpression = expression(st.where, names, values, 'w');
  if (st.projection) body.ProjectionExpression = st.projection.map((p, n) => { names[`#p${n}`] = p; return `#p${n}`; }).join(', ');
  if (Object.keys(names).length) body.ExpressionAttributeNames = names;
  if (Object.keys(values).length) body.ExpressionAttributeValues = values;
  if (limit !== undefined) body.Limit = limit;
  if (nextToken) body.ExclusiveStartKey = decodeToken(nextToken);
  const r = await dynOk('Scan', body);
  const out = { Items: r.Items };
  if (r.LastEvaluatedKey) out.NextToken = encodeToken(r.LastEvaluatedKey);
  return out;
}

// The item call that applies a write, with the conditions it must meet.
async function writeCall(st) {
  if (st.kind === 'insert') {
    const names = await keyNames(st.table);
    return { op: 'PutItem', body: { TableName: st.table, Item: st.item, ConditionExpression: names.map((_, n) => `attribute_not_exists(#k${n})`).join(' AND '), ExpressionAttributeNames: Object.fromEntries(names.map((k, n) => [`#k${n}`, k])) }, duplicate: true };
  }
  const { Key, rest, names } = await splitKey(st);
  const exprNames = {}, exprValues = {};
  const conds = [];
  if (st.kind === 'update') {
    names.forEach((k, n) => { exprNames[`#k${n}`] = k; conds.push(`attribute_exists(#k${n})`); });
  }
  if (rest.length) conds.push(expression(rest, exprNames, exprValues, 'c'));
  const body = { TableName: st.table, Key };
  if (st.kind === 'update') {
    body.UpdateExpression = 'SET ' + st.sets.map((s, n) => {
      exprNames[`#s${n}`] = s.name;
      exprValues[`:s${n}`] = s.value;
      if (s.base) { exprNames[`#b${n}`] = s.base; return `#s${n} = #b${n} ${s.op} :s${n}`; }
      return `#s${n} = :s${n}`;
    }).join(', ');
  }
  if (conds.length) body.ConditionExpression = conds.join(' AND ');
  if (Object.keys(exprNames).length) body.ExpressionAttributeNames = exprNames;
  if (Object.keys(exprValues).length) body.ExpressionAttributeValues = exprValues;
  return { op: st.kind === 'update' ? 'UpdateItem' : 'DeleteItem', body };
}

async function applyWrite(call) {
  try {
    await dynOk(call.op, call.body);
  } catch (e) {
    if (e.type && e.type.endsWith('ConditionalCheckFailedException')) {
      if (call.duplicate) throw new ServiceError(400, 'com.amazonaws.dynamodb.v20120810#DuplicateItemException', 'Duplicate primary key exists in table');
      throw new ServiceError(400, 'com.amazonaws.dynamodb.v20120810#ConditionalCheckFailedException', 'The conditional request failed');
    }
    throw e;
  }
}

// Whether a write's conditions hold now, checked with a read so nothing
// changes.
async function conditionHolds(call) {
  const names = await keyNames(call.body.TableName);
  const Key = call.op === 'PutItem' ? Object.fromEntries(names.map((k) => [k, call.body.Item[k]])) : call.body.Key;
  const r = await dynOk('GetItem', { TableName: call.body.TableName, Key, ConsistentRead: true });
  if (call.op === 'PutItem') return !r.Item;
  if (!call.body.ConditionExpression) return true;
  if (!r.Item) return false;
  // Re-check the leftover comparisons on the read item by writing nothing:
  // a condition-only update of an attribute to itself is not possible, so
  // compare by hand.
  const values = call.body.ExpressionAttributeValues || {};
  const exprNames = call.body.ExpressionAttributeNames || {};
  return call.body.ConditionExpression.split(' AND ').every((part) => {
    const m = /^(#\w+) (=|<>|<|<=|>|>=) (:\w+)$/.exec(part);
    if (!m) return true;
    const have = r.Item[exprNames[m[1]]];
    const want = values[m[3]];
    if (!have) return false;
    const [ht, hv] = Object.entries(have)[0];
    const [wt, wv] = Object.entries(want)[0];
    if (ht !== wt) return m[2] === '<>';
    const cmp = ht === 'N' ? Math.sign(Number(hv) - Number(wv)) : JSON.stringify(hv) < JSON.stringify(wv) ? -1 : JSON.stringify(hv) > JSON.stringify(wv) ? 1 : 0;
    return { '=': cmp === 0, '<>': cmp !== 0, '<': cmp < 0, '<=': cmp <= 0, '>': cmp > 0, '>=': cmp >= 0 }[m[2]];
  });
}

let txLock = Promise.resolve();
function underLock(fn) {
  const run = txLock.then(fn, fn);
  txLock = run.catch(() => {});
  return run;
}
const tokens = new Map();

async function executeStatement(body) {
  if (typeof body.Statement !== 'string') throw validation('1 validation error detected: Value null at \'statement\' failed to satisfy constraint: Member must not be null');
  if (body.Limit !== undefined && !(Number.isInteger(body.Limit) && body.Limit >= 1)) throw validation(`1 validation error detected: Value '${body.Limit}' at 'limit' failed to satisfy constraint: Member must have value greater than or equal to 1`);
  const st = parseStatement(body.Statement, body.Parameters);
  if (st.kind === 'select') return runSelect(st, body.Limit, body.NextToken);
  const call = await writeCall(st);
  await underLock(() => applyWrite(call));
  return {};
}

async function executeTransaction(body) {
  const list = body.TransactStatements;
  if (!Array.isArray(list) || list.length < 1 || list.length > 100) throw validation('1 validation error detected: Value at \'transactStatements\' failed to satisfy constraint: Member must have length less than or equal to 100');
  return underLock(async () => {
    const token = body.ClientRequestToken;
    if (token && tokens.has(token)) return tokens.get(token);
    const calls = [];
    for (const s of list) {
      const st = parseStatement(s.Statement, s.Parameters);
      if (st.kind === 'select') throw validation('Transactions here hold writes only.');
      calls.push(await writeCall(st));
    }
    const reasons = [];
    for (const call of calls) {
      if (await conditionHolds(call)) reasons.push({ Code: 'None' });
      else if (call.duplicate) reasons.push({ Code: 'DuplicateItem', Message: 'Duplicate primary key exists in table' });
      else reasons.push({ Code: 'ConditionalCheckFailed', Message: 'The conditional request failed' });
    }
    if (reasons.some((r) => r.Code !== 'None')) {
      throw new ServiceError(400, 'com.amazonaws.dynamodb.v20120810#TransactionCanceledException',
        `Transaction cancelled, please refer cancellation reasons for specific reasons [${reasons.map((r) => r.Code).join(', ')}]`,
        { CancellationReasons: reasons });
    }
    for (const call of calls) await applyWrite(call);
    const reply = {};
    if (token) tokens.set(token, reply);
    return reply;
  });
}

async function describeTable(body) {
  const reply = await dynOk('DescribeTable', body);
  const scan = await dynOk('Scan', { TableName: body.TableName });
  reply.Table.ItemCount = scan.Items.length;
  reply.Table.TableSizeBytes = scan.Items.reduce((n, item) => n + Buffer.byteLength(JSON.stringify(item)), 0);
  const overlay = overlays.get(body.TableName);
  if (overlay) Object.assign(reply.Table, overlay);
  return reply;
}

// ---- signatures

function checkSignature(req, body) {
  const auth = req.headers.authorization;
  if (!auth) throw new ServiceError(400, 'com.amazon.coral.service#MissingAuthenticationTokenException', 'Request is missing Authentication Token');
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) throw new ServiceError(400, 'com.amazon.coral.service#IncompleteSignatureException', `Authorization header requires 'Credential', 'Signature' and 'SignedHeaders' parameters. Authorization=${auth.split(' ')[0]}`);
  const [, keyId, , region, service, signedHeaders, signature] = m;
  const key = keys.get(keyId);
  if (!key) throw new ServiceError(400, 'com.amazon.coral.service#UnrecognizedClientException', 'The security token included in the request is invalid.');
  const token = req.headers['x-amz-security-token'];
  if ((key.token || token) && key.token !== token) throw new ServiceError(400, 'com.amazon.coral.service#UnrecognizedClientException', 'The security token included in the request is invalid.');
  const headers = {};
  for (const name of signedHeaders.split(';')) {
    if (req.headers[name] === undefined) throw new ServiceError(400, 'com.amazon.coral.service#InvalidSignatureException', `'${name}' is named in SignedHeaders but not sent.`);
    headers[name] = req.headers[name];
  }
  const date = req.headers['x-amz-date'];
  if (!date) throw new ServiceError(400, 'com.amazon.coral.service#IncompleteSignatureException', 'Authorization header requires existence of either a \'X-Amz-Date\' or a \'Date\' header.');
  const signer = new aws4.RequestSigner({ host: headers.host, method: req.method, path: req.url, service, region, headers, body, doNotModifyHeaders: true },
    { accessKeyId: keyId, secretAccessKey: key.secret, sessionToken: key.token || undefined });
  signer.datetime = date;
  if (signer.signature() !== signature) {
    throw new ServiceError(400, 'com.amazon.coral.service#InvalidSignatureException', 'The request signature we calculated does not match the signature you provided. Check your AWS Secret Access Key and signing method. Consult the service documentation for details.');
  }
  if (key.expired) throw new ServiceError(400, 'com.amazon.coral.service#ExpiredTokenException', 'The security token included in the request is expired');
}

// ---- the server

function send(res, status, json) {
  const text = JSON.stringify(json);
  res.writeHead(status, { 'content-type': 'application/x-amz-json-1.0', 'content-length': Buffer.byteLength(text), 'x-amzn-requestid': `front-${log.length}` });
  res.end(text);
}
const sendError = (res, e) => send(res, e.status, { __type: e.type, message: e.message, ...e.extra });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A slow reply that never goes quiet: the headers at once, then the body in
// small pieces, one about every 200 ms, spread over `ms`.
async function sendSteadily(res, status, json, ms) {
  const data = Buffer.from(JSON.stringify(json));
  res.writeHead(status, { 'content-type': 'application/x-amz-json-1.0', 'content-length': data.length, 'x-amzn-requestid': `front-${log.length}` });
  res.flushHeaders();
  const size = Math.max(1, Math.floor(data.length / Math.max(1, Math.floor(ms / 200))));
  const count = Math.ceil(data.length / size);
  for (let at = 0; at < data.length; at += size) {
    await sleep(ms / count);
    if (res.destroyed) return;
    res.write(data.subarray(at, at + size));
  }
  res.end();
}

async function handle(req, res, body) {
  if (req.url === '/__front/switch' && req.method === 'POST') {
    const s = JSON.parse(body || '{}');
    if (s.overlay) overlays.set(s.overlay.table, s.overlay.fields);
    delete s.overlay;
    switches = s;
    return send(res, 200, { ok: true });
  }
  if (req.url === '/__front/log') return send(res, 200, log);
  if (req.url === '/__front/dynalite' && req.method === 'POST') {
    const call = JSON.parse(body);
    const reply = await dyn(call.op, call.body);
    return send(res, reply.status, reply.json);
  }
  if (req.method !== 'POST' || req.url !== '/') return send(res, 404, { message: 'not found' });
  const target = req.headers['x-amz-target'] || '';
  const op = target.startsWith('DynamoDB_20120810.') ? target.slice('DynamoDB_20120810.'.length) : '';
  const credential = /Credential=([^/]+)\//.exec(req.headers.authorization || '');
  log.push({ op, body, key: credential ? credential[1] : null });
  try {
    checkSignature(req, body);
  } catch (e) {
    return sendError(res, e);
  }
  if (!op) return sendError(res, new ServiceError(400, 'com.amazon.coral.service#UnknownOperationException', ''));
  if (take('hold_count', op)) await sleep(switches.hold_ms || 0);
  if (take('throttle', op)) return sendError(res, new ServiceError(400, 'com.amazon.coral.availability#ThrottlingException', 'Rate of requests exceeds the allowed throughput.'));
  if (take('html503', op)) { res.writeHead(503, { 'content-type': 'text/html' }); return res.end('<html><body>Service Unavailable</body></html>'); }
  if (take('text429', op)) { res.writeHead(429, { 'content-type': 'text/plain' }); return res.end('Too Many Requests'); }
  if (take('non_json', op)) { res.writeHead(200, { 'content-type': 'text/html' }); return res.end('<html>proxy</html>'); }
  if (take('wrong_shape', op)) return send(res, 200, { Items: 5, NextToken: 7 });
  if (take('drop_body', op)) {
    res.writeHead(200, { 'content-type': 'application/x-amz-json-1.0', 'content-length': 100000 });
    res.write('{"Items":[{"pk":{"S":"a"}}');
    return setTimeout(() => res.socket.destroy(), switches.drop_after_ms || 50);
  }
  if (op === 'BatchWriteItem' && switches.unprocessed_skip > 0) switches.unprocessed_skip -= 1;
  else if (op === 'BatchWriteItem' && take('unprocessed', op)) {
    // The service's answer under throttling: nothing of the batch written.
    return send(res, 200, { UnprocessedItems: JSON.parse(body).RequestItems });
  }
  const fail500 = take('fail500_after', op);
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch {
    return sendError(res, new ServiceError(400, 'com.amazon.coral.service#SerializationException', 'Start of structure or map found where not expected.'));
  }
  // A service that names the page it was asked for as the next one again:
  // the first page's items, whatever token came, and that token back.
  const sameToken = op === 'ExecuteStatement' && take('same_token', op);
  const sentToken = parsed.NextToken;
  if (sameToken) delete parsed.NextToken;
  let reply;
  try {
    if (op === 'ExecuteStatement') reply = await executeStatement(parsed);
    else if (op === 'ExecuteTransaction') reply = await executeTransaction(parsed);
    else if (op === 'DescribeTable') reply = await describeTable(parsed);
    else {
      const r = await dyn(op, parsed);
      if (!fail500) { res.writeHead(r.status, { 'content-type': 'application/x-amz-json-1.0' }); return res.end(JSON.stringify(r.json)); }
      reply = r.json;
    }
  } catch (e) {
    if (!(e instanceof ServiceError)) return sendError(res, new ServiceError(500, 'com.amazonaws.dynamodb.v20120810#InternalServerError', String(e && e.message)));
    return sendError(res, e);
  }
  if (op === 'CreateTable' || op === 'DeleteTable') keySchemas.delete(parsed.TableName);
  if (fail500) return sendError(res, new ServiceError(500, 'com.amazonaws.dynamodb.v20120810#InternalServerError', 'Internal server error'));
  if (sameToken && reply.Items) reply.NextToken = sentToken || 'again';
  if (op === 'ExecuteStatement' && reply.Items && take('big_item', op)) reply.Items.push({ pk: { S: 'big' }, text: { S: 'x'.repeat(switches.big_item_bytes || 4718592) } });
  if (take('trickle_count', op)) return sendSteadily(res, 200, reply, switches.trickle_ms || 0);
  return send(res, 200, reply);
}

function serve(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    handle(req, res, Buffer.concat(chunks).toString('utf8')).catch((e) => {
      if (!res.headersSent) send(res, 500, { __type: 'com.amazonaws.dynamodb.v20120810#InternalServerError', message: String(e) });
    });
  });
}

function makeCertificates(dir) {
  const ssl = (...a) => execFileSync('openssl', a, { cwd: dir, stdio: 'ignore' });
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '3',
    '-subj', '/CN=Corvalith test CA', '-keyout', 'ca.key', '-out', 'ca.crt');
  ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=localhost',
    '-keyout', 'server.key', '-out', 'server.csr');
  execFileSync('sh', ['-c', "printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > server.ext"], { cwd: dir });
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '3',
    '-extfile', 'server.ext', '-out', 'server.crt');
  return { key: readFileSync(join(dir, 'server.key')), cert: readFileSync(join(dir, 'server.crt')) };
}

const listen = (server, p) => new Promise((resolve) => server.listen(p, '127.0.0.1', () => resolve(server.address().port)));
const announced = { port: await listen(http.createServer(serve), port) };
if (tlsDir) announced.tls_port = await listen(https.createServer(makeCertificates(tlsDir), serve), 0);
process.stdout.write(`${JSON.stringify(announced)}\n`);
// A test that started the front holds its stdin; when it goes, so does the front.
if (args.includes('--watch-stdin')) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
