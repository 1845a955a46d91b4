// The key browser of a Redis-family connection: the keys of one numbered
// database scanned page by page (never KEYS) into a tree split at a separator,
// one key's value by its type, edits that go through the confirmation dialog,
// and a console for single command lines.
import { useEffect, useMemo, useRef, useState } from 'react';
import { runGuarded } from '../../components/confirm';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply } from '../../ipc/types';
import { formatBytes, formatCount } from '../../format/text';
import { noteSessionError, patchSession, sessionsStore } from '../../state/app';
import {
  KEY_TYPES, buildKeyTree, formatJson, formatTtl, hexDump, plain, rstringBytes, scanProgress, ttlFromSeconds,
  type ConsoleOutput, type KeyInfo, type KeyNode, type KeyType, type RString, type ScanPage, type ValuePage,
} from './keys';
import { SessionError } from '../connection/SessionError';

// The page size the interface asks of a scan, and of a value page.
const SCAN_COUNT = 500;
const VALUE_COUNT = 100;

type Edit = Record<string, unknown> & { op: string };

export function KeyBrowserTab(props: { sessionId: string; databases: number; memoryUsage: boolean; database: number }) {
  const { sessionId } = props;
  const [database, setDatabase] = useState(props.database);
  const [count, setCount] = useState<number | null>(null);
  const [pattern, setPattern] = useState('');
  const [type, setType] = useState<KeyType | ''>('');
  const [separator, setSeparator] = useState(':');
  const [keys, setKeys] = useState<KeyInfo[]>([]);
  const [cursor, setCursor] = useState<string | null>(null);
  const [scanned, setScanned] = useState(0);
  const [scanning, setScanning] = useState(false);
  const [selected, setSelected] = useState<RString | null>(null);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<ErrorReply | null>(null);
  const scanSerial = useRef(0);

  const fail = (e: unknown) => {
    const err = errorOf(e);
    noteSessionError(sessionId, err);
    setError(err);
  };

  const recount = () => commands.keys_count(sessionId, database).then(setCount, fail);

  // A new scan from the start; older pages still arriving are dropped.
  const scan = async (from: string | null) => {
    const serial = from === null ? ++scanSerial.current : scanSerial.current;
    setScanning(true);
    try {
      const page = (await commands.keys_scan(sessionId, {
        database, pattern, key_type: type || null, cursor: from, count: SCAN_COUNT,
      })) as unknown as ScanPage;
      if (serial !== scanSerial.current) return;
      setKeys((k) => (from === null ? page.keys : [...k, ...page.keys]));
      setScanned((n) => (from === null ? 0 : n) + page.scanned);
      setCursor(page.cursor);
      setError(null);
    } catch (e) {
      fail(e);
    } finally {
      if (serial === scanSerial.current) setScanning(false);
    }
  };

  const restart = () => {
    setSelected(null);
    void scan(null);
    void recount();
  };
  useEffect(() => {
    restart();
  }, [database, type]);

  const tree = useMemo(() => buildKeyTree(keys, separator), [keys, separator]);

  /** One key edit through the confirmation dialog; true when it was done. */
  const write = async (key: RString, edit: Edit, create = false): Promise<boolean> => {
    const outcome = await runGuarded((confirmation) =>
      commands.keys_write(sessionId, { key: { database, key }, edit, create }, confirmation));
    return outcome.status === 'done';
  };

  return (
    <div className="keys-view" aria-label="Key browser">
      <form className="toolbar" onSubmit={(e) => { e.preventDefault(); restart(); }}>
        <label>
          Database{' '}
          <select aria-label="Database" value={database} onChange={(e) => setDatabase(Number(e.target.value))}>
            {Array.from({ length: Math.max(1, props.databases) }, (_, i) => <option key={i} value={i}>{i}</option>)}
          </select>
        </label>
        {count !== null && <span className="muted" aria-label="Key count">{formatCount(count)} keys</span>}
        <input type="search" aria-label="Key pattern" placeholder="Pattern, e.g. user:*" value={pattern} onChange={(e) => setPattern(e.target.value)} />
        <select aria-label="Key type" value={type} onChange={(e) => setType(e.target.value as KeyType | '')}>
          <option value="">All types</option>
          {KEY_TYPES.filter((t) => t !== 'other').map((t) => <option key={t} value={t}>{t}</option>)}
        </select>
        <button type="submit">Scan</button>
        <label>
          Separator <input className="narrow" aria-label="Separator" value={separator} size={2} onChange={(e) => setSeparator(e.target.value)} />
        </label>
        <button type="button" onClick={() => { setCreating(true); setSelected(null); }}>New key</button>
      </form>
      {error && <SessionError error={error} sessionId={sessionId} retry={() => void scan(null)} actions={[{ label: 'Dismiss', run: () => setError(null) }]} />}
      <div className="keys-split">
        <div className="keys-list">
          <table className="admin-table" aria-label="Keys">
            <thead><tr><th>Key</th><th>Type</th><th>TTL</th></tr></thead>
            <tbody>
              <KeyRows nodes={tree} depth={0} selected={selected} onSelect={(k) => { setCreating(false); setSelected(k); }} />
            </tbody>
          </table>
          {keys.length === 0 && !scanning && (
            <p className="muted pad">{cursor === null ? 'No keys found.' : 'No keys found yet. Load more scans further.'}</p>
          )}
          <div className="keys-more">
            <span className="muted" aria-label="Scan progress">{scanProgress(keys.length, scanned, cursor === null, count)}</span>
            {cursor !== null && <button disabled={scanning} onClick={() => void scan(cursor)}>Load more</button>}
          </div>
        </div>
        <div className="keys-value">
          {creating && (
            <NewKey
              onCreate={async (key, edit) => {
                try {
                  if (await write(key, edit, true)) {
                    setCreating(false);
                    setSelected(key);
                    restart();
                    setSelected(key);
                  }
                } catch (e) {
                  fail(e);
                }
              }}
              onCancel={() => setCreating(false)}
            />
          )}
          {selected && !creating && (
            <KeyValueView
              key={`${database}:${selected.binary}:${selected.text}`}
              sessionId={sessionId}
              database={database}
              memoryUsage={props.memoryUsage}
              keyName={selected}
              write={write}
              onGone={() => { setSelected(null); restart(); }}
              onRenamed={(k) => { setSelected(k); restart(); setSelected(k); }}
            />
          )}
          {!selected && !creating && <p className="muted pad">Choose a key to see its value.</p>}
        </div>
      </div>
      <Console sessionId={sessionId} onRan={() => void recount()} />
    </div>
  );
}

function KeyRows(props: { nodes: KeyNode[]; depth: number; selected: RString | null; onSelect: (k: RString) => void }) {
  const [open, setOpen] = useState<Set<string>>(new Set());
  return (
    <>
      {props.nodes.map((n) => {
        if (n.kind === 'folder') {
          const isOpen = open.has(n.path);
          return (
            <FolderRows key={'f:' + n.path} node={n} depth={props.depth} open={isOpen}
              toggle={() => setOpen((s) => { const t = new Set(s); if (isOpen) t.delete(n.path); else t.add(n.path); return t; })}
              selected={props.selected} onSelect={props.onSelect} />
          );
        }
        const k = n.info.key;
        const on = props.selected?.text === k.text && props.selected.binary === k.binary;
        return (
          <tr key={'k:' + (k.binary ? 'b' : 't') + k.text} className={'key-row' + (on ? ' selected' : '')} tabIndex={0}
            aria-selected={on} onClick={() => props.onSelect(k)} onKeyDown={(e) => e.key === 'Enter' && props.onSelect(k)}>
            <td style={{ paddingLeft: 6 + props.depth * 14 }} title={k.text}>
              <span className={k.binary ? 'key-name binary' : 'key-name'}>{n.name}</span>
            </td>
            <td>{n.info.type_name}</td>
            <td>{n.info.ttl_ms === null ? '' : formatTtl(n.info.ttl_ms)}</td>
          </tr>
        );
      })}
    </>
  );
}

function FolderRows(props: {
  node: Extract<KeyNode, { kind: 'folder' }>; depth: number; open: boolean; toggle: () => void;
  selected: RString | null; onSelect: (k: RString) => void;
}) {
  const n = props.node;
  return (
    <>
      <tr className="key-folder" tabIndex={0} aria-expanded={props.open} onClick={props.toggle} onKeyDown={(e) => e.key === 'Enter' && props.toggle()}>
        <td style={{ paddingLeft: 6 + props.depth * 14 }} colSpan={3}>
          <span className="twisty">{props.open ? '▾' : '▸'}</span> {n.name} <span className="muted small">({formatCount(n.count)})</span>
        </td>
      </tr>
      {props.open && <KeyRows nodes={n.children} depth={props.depth + 1} selected={props.selected} onSelect={props.onSelect} />}
    </>
  );
}

function NewKey(props: { onCreate: (key: RString, edit: Edit) => Promise<void>; onCancel: () => void }) {
  const [name, setName] = useState('');
  const [type, setType] = useState<KeyType>('string');
  const [first, setFirst] = useState('');
  const [second, setSecond] = useState('');
  const edit = (): Edit => {
    switch (type) {
      case 'hash': return { op: 'hash_set', field: plain(first), value: plain(second) };
      case 'list': return { op: 'list_push', value: plain(first), head: false };
      case 'set': return { op: 'set_add', member: plain(first) };
      case 'zset': return { op: 'zset_add', member: plain(first), score: second || '0' };
      case 'stream': return { op: 'stream_add', fields: [[plain(first), plain(second)]] };
      default: return { op: 'set_string', value: plain(first) };
    }
  };
  const labels: Record<string, [string, string | null]> = {
    string: ['Value', null], hash: ['Field', 'Value'], list: ['First element', null], set: ['First member', null],
    zset: ['First member', 'Score'], stream: ['Field', 'Value'],
  };
  const [a, b] = labels[type];
  return (
    <form className="admin-form" aria-label="New key" onSubmit={(e) => { e.preventDefault(); void props.onCreate(plain(name), edit()); }}>
      <strong>New key</strong>
      <label className="field"><span>Name</span><input aria-label="New key name" value={name} onChange={(e) => setName(e.target.value)} /></label>
      <label className="field"><span>Type</span>
        <select aria-label="New key type" value={type} onChange={(e) => setType(e.target.value as KeyType)}>
          {KEY_TYPES.filter((t) => t !== 'other').map((t) => <option key={t} value={t}>{t}</option>)}
        </select>
      </label>
      <label className="field"><span>{a}</span><input aria-label={a} value={first} onChange={(e) => setFirst(e.target.value)} /></label>
      {b && <label className="field"><span>{b}</span><input aria-label={b} value={second} onChange={(e) => setSecond(e.target.value)} /></label>}
      <div className="toolbar-inline">
        <button type="submit" className="primary" disabled={!name}>Create</button>
        <button type="button" onClick={props.onCancel}>Cancel</button>
      </div>
    </form>
  );
}

function KeyValueView(props: {
  sessionId: string; database: number; memoryUsage: boolean; keyName: RString;
  write: (key: RString, edit: Edit) => Promise<boolean>; onGone: () => void; onRenamed: (k: RString) => void;
}) {
  const [page, setPage] = useState<ValuePage | null>(null);
  const [more, setMore] = useState<ValuePage['value'][]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [ttl, setTtl] = useState('');
  const [rename, setRename] = useState<string | null>(null);
  const [hex, setHex] = useState(false);

  const request = (cursor: string | null) => commands.keys_value(props.sessionId, {
    key: { database: props.database, key: props.keyName }, cursor, count: VALUE_COUNT,
  }) as unknown as Promise<ValuePage>;

  const load = async () => {
    try {
      const p = await request(null);
      setPage(p);
      setMore([]);
      setNext(p.next);
      setError(null);
    } catch (e) {
      const err = errorOf(e);
      noteSessionError(props.sessionId, err);
      setError(err);
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const loadMore = async () => {
    if (next === null) return;
    try {
      const p = await request(next);
      setMore((m) => [...m, p.value]);
      setNext(p.next);
    } catch (e) {
      setError(errorOf(e));
    }
  };

  /** An edit, then a fresh read; a stale view ("… Reload.") reads again too. */
  const edit = async (e: Edit, after?: () => void) => {
    try {
      if (await props.write(props.keyName, e)) {
        if (e.op === 'delete') return props.onGone();
        after?.();
        await load();
      }
    } catch (x) {
      const err = errorOf(x);
      setError(err);
      if (err.message.endsWith('Reload.')) {
        if (err.message === 'The key no longer exists. Reload.') return props.onGone();
        await load().then(() => setError(err));
      }
    }
  };

  if (!page) return error ? <SessionError error={error} sessionId={props.sessionId} retry={() => void load()} /> : <p className="muted pad">Loading…</p>;
  const d = page.details;
  const values = [page.value, ...more];
  return (
    <div className="key-detail" aria-label="Key value">
      <div className="admin-toolbar">
        <strong className={d.key.binary ? 'key-name binary' : 'key-name'}>{d.key.text}</strong>
        <span className="badge">{d.type_name}</span>
        {d.length !== null && <span className="muted">{formatCount(d.length)} {d.key_type === 'string' ? 'bytes' : 'elements'}</span>}
        {props.memoryUsage && d.memory_bytes !== null && <span className="muted">{formatBytes(d.memory_bytes)} in memory</span>}
        {d.encoding && <span className="muted">{d.encoding}</span>}
        <span aria-label="Time to live">TTL: {formatTtl(d.ttl_ms)}</span>
        <button onClick={() => void load()}>Reload</button>
      </div>
      {error && <SessionError error={error} sessionId={props.sessionId} retry={() => void load()} actions={[{ label: 'Dismiss', run: () => setError(null) }]} />}
      <form className="admin-toolbar" onSubmit={(e) => {
        e.preventDefault();
        const ms = ttlFromSeconds(ttl);
        if (ms === null) setError({ kind: 'invalid_input', message: 'Type the time to live in seconds, e.g. 60.', code: null, detail: null, hint: null, action: null, position: null });
        else void edit({ op: 'expire', ttl_ms: ms }, () => setTtl(''));
      }}>
        <input aria-label="TTL in seconds" placeholder="TTL in seconds" value={ttl} size={10} onChange={(e) => setTtl(e.target.value)} />
        <button type="submit">Set TTL</button>
        <button type="button" disabled={d.ttl_ms === null} onClick={() => void edit({ op: 'expire', ttl_ms: null })}>No expiry</button>
        {rename === null ? (
          <button type="button" onClick={() => setRename(d.key.binary ? '' : d.key.text)}>Rename…</button>
        ) : (
          <>
            <input aria-label="New name" value={rename} onChange={(e) => setRename(e.target.value)} />
            <button type="button" disabled={!rename} onClick={async () => {
              const to = plain(rename);
              try {
                if (await props.write(props.keyName, { op: 'rename', new_key: to })) props.onRenamed(to);
              } catch (x) {
                setError(errorOf(x));
              }
            }}>Rename</button>
            <button type="button" onClick={() => setRename(null)}>Cancel</button>
          </>
        )}
        <button type="button" className="danger" onClick={() => void edit({ op: 'delete' })}>Delete key</button>
      </form>
      {page.value.type === 'string' && (
        <StringValue value={page.value.value} truncated={page.value.truncated} length={d.length} hex={hex} setHex={setHex}
          save={(v) => edit({ op: 'set_string', value: plain(v) })} />
      )}
      {page.value.type === 'hash' && (
        <PairTable label="Hash fields" head={['Field', 'Value']}
          rows={values.flatMap((v) => (v.type === 'hash' ? v.entries : [])).map((e) => ({ id: e.field, cells: [e.field, e.value], value: e.value }))}
          onSave={(row, v) => edit({ op: 'hash_set', field: row.id, value: plain(v) })}
          onRemove={(row) => edit({ op: 'hash_delete', field: row.id })}
          add={{ labels: ['Field', 'Value'], run: (f, v) => edit({ op: 'hash_set', field: plain(f), value: plain(v) }) }} />
      )}
      {page.value.type === 'list' && (
        <PairTable label="List elements" head={['Index', 'Value']}
          rows={values.flatMap((v) => (v.type === 'list' ? v.items : [])).map((i) => ({ id: plain(String(i.index)), cells: [plain(String(i.index)), i.value], value: i.value, index: i.index }))}
          onSave={(row, v) => edit({ op: 'list_set', index: row.index, value: plain(v), expected: row.value })}
          onRemove={(row) => edit({ op: 'list_remove', index: row.index, expected: row.value })}
          add={{ labels: ['Value'], run: (v) => edit({ op: 'list_push', value: plain(v), head: false }), label: 'Push at the tail' }} />
      )}
      {page.value.type === 'set' && (
        <PairTable label="Set members" head={['Member']}
          rows={values.flatMap((v) => (v.type === 'set' ? v.members : [])).map((m) => ({ id: m, cells: [m], value: m }))}
          onRemove={(row) => edit({ op: 'set_remove', member: row.id })}
          add={{ labels: ['Member'], run: (m) => edit({ op: 'set_add', member: plain(m) }) }} />
      )}
      {page.value.type === 'zset' && (
        <PairTable label="Sorted set members" head={['Member', 'Score']}
          rows={values.flatMap((v) => (v.type === 'zset' ? v.members : [])).map((m) => ({ id: m.member, cells: [m.member, plain(m.score)], value: plain(m.score) }))}
          onSave={(row, score) => edit({ op: 'zset_add', member: row.id, score })}
          onRemove={(row) => edit({ op: 'zset_remove', member: row.id })}
          add={{ labels: ['Member', 'Score'], run: (m, s) => edit({ op: 'zset_add', member: plain(m), score: s }) }} />
      )}
      {page.value.type === 'stream' && (
        <StreamEntries entries={values.flatMap((v) => (v.type === 'stream' ? v.entries : []))}
          onRemove={(id) => edit({ op: 'stream_delete', id })}
          onAdd={(fields) => edit({ op: 'stream_add', fields })} />
      )}
      {page.value.type === 'other' && (
        page.value.text === null
          ? <p className="muted pad">The key browser cannot show values of type {d.type_name}.</p>
          : <pre className="key-text" aria-label="JSON value">{formatJson(page.value.text)}</pre>
      )}
      {next !== null && <button onClick={() => void loadMore()}>Load more</button>}
    </div>
  );
}

function StringValue(props: {
  value: RString; truncated: boolean; length: number | null; hex: boolean; setHex: (h: boolean) => void; save: (v: string) => Promise<void>;
}) {
  const [text, setText] = useState(props.value.text);
  useEffect(() => {
    setText(props.value.text);
  }, [props.value.text]);
  // A cut value written back would replace the whole string; bytes that are no text cannot be typed.
  const readOnly = props.truncated || props.value.binary;
  const bytes = props.hex ? rstringBytes(props.value) : null;
  return (
    <div className="key-string">
      {props.truncated && <p className="notice">Showing the first 4 MiB of {formatCount(props.length ?? 0)} bytes.</p>}
      {props.value.binary && <p className="muted">Binary value: shown with escaped bytes, read-only.</p>}
      <div className="toolbar-inline">
        <label><input type="checkbox" checked={props.hex} onChange={(e) => props.setHex(e.target.checked)} /> Hex view</label>
      </div>
      {props.hex && bytes ? (
        <pre className="key-text" aria-label="Hex view">{hexDump(bytes)}</pre>
      ) : (
        <textarea className="key-text" aria-label="String value" value={text} readOnly={readOnly} rows={8} onChange={(e) => setText(e.target.value)} />
      )}
      {!readOnly && <button className="primary" disabled={text === props.value.text} onClick={() => void props.save(text)}>Save value</button>}
    </div>
  );
}

interface Row { id: RString; cells: RString[]; value: RString; index?: number }

function PairTable(props: {
  label: string; head: string[]; rows: Row[];
  onSave?: (row: Row, value: string) => Promise<void>; onRemove: (row: Row) => Promise<void>;
  add: { labels: string[]; run: (a: string, b: string) => Promise<void>; label?: string };
}) {
  const [editing, setEditing] = useState<number | null>(null);
  const [draft, setDraft] = useState('');
  const [a, setA] = useState('');
  const [b, setB] = useState('');
  return (
    <div>
      <table className="admin-table" aria-label={props.label}>
        <thead><tr>{props.head.map((h) => <th key={h}>{h}</th>)}<th /></tr></thead>
        <tbody>
          {props.rows.map((row, i) => (
            <tr key={i}>
              {row.cells.map((c, j) => (
                <td key={j} className={c.binary ? 'key-cell binary' : 'key-cell'}>
                  {editing === i && j === row.cells.length - 1 ? (
                    <input aria-label={`New ${props.head[j].toLowerCase()}`} value={draft} autoFocus onChange={(e) => setDraft(e.target.value)}
                      onKeyDown={(e) => {
                        if (e.key === 'Enter') void props.onSave?.(row, draft).then(() => setEditing(null));
                        if (e.key === 'Escape') setEditing(null);
                      }} />
                  ) : c.text}
                </td>
              ))}
              <td className="row-actions">
                {props.onSave && !row.value.binary && (editing === i ? (
                  <button onClick={() => void props.onSave?.(row, draft).then(() => setEditing(null))}>Save</button>
                ) : (
                  <button aria-label={`Edit ${row.cells[0].text}`} onClick={() => { setEditing(i); setDraft(row.value.text); }}>Edit</button>
                ))}
                <button className="danger" aria-label={`Remove ${row.cells[0].text}`} onClick={() => void props.onRemove(row)}>Remove</button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <form className="admin-toolbar" onSubmit={(e) => { e.preventDefault(); void props.add.run(a, b).then(() => { setA(''); setB(''); }); }}>
        <input aria-label={`Add ${props.add.labels[0].toLowerCase()}`} placeholder={props.add.labels[0]} value={a} onChange={(e) => setA(e.target.value)} />
        {props.add.labels[1] && <input aria-label={`Add ${props.add.labels[1].toLowerCase()}`} placeholder={props.add.labels[1]} value={b} onChange={(e) => setB(e.target.value)} />}
        <button type="submit">{props.add.label ?? 'Add'}</button>
      </form>
    </div>
  );
}

function StreamEntries(props: {
  entries: { id: string; fields: { field: RString; value: RString }[] }[];
  onRemove: (id: string) => Promise<void>; onAdd: (fields: [RString, RString][]) => Promise<void>;
}) {
  const [text, setText] = useState('');
  const fields = (): [RString, RString][] =>
    text.split('\n').map((l) => l.trim()).filter(Boolean).map((l) => {
      const at = l.indexOf('=');
      return at < 0 ? [plain(l), plain('')] : [plain(l.slice(0, at).trim()), plain(l.slice(at + 1).trim())];
    });
  return (
    <div>
      <table className="admin-table" aria-label="Stream entries">
        <thead><tr><th>ID</th><th>Fields</th><th /></tr></thead>
        <tbody>
          {props.entries.map((e) => (
            <tr key={e.id}>
              <td>{e.id}</td>
              <td>{e.fields.map((f, i) => <div key={i}><b>{f.field.text}</b> {f.value.text}</div>)}</td>
              <td><button className="danger" aria-label={`Remove entry ${e.id}`} onClick={() => void props.onRemove(e.id)}>Remove</button></td>
            </tr>
          ))}
        </tbody>
      </table>
      <form className="admin-form" onSubmit={(e) => { e.preventDefault(); void props.onAdd(fields()).then(() => setText('')); }}>
        <textarea aria-label="New entry fields" placeholder="field=value, one a line" rows={3} value={text} onChange={(e) => setText(e.target.value)} />
        <button type="submit">Add entry</button>
      </form>
    </div>
  );
}

interface ConsoleLine { id: number; input: string; output: ConsoleOutput | null; error: ErrorReply | null; database: number }

/** One command a line; Up and Down walk the lines typed in this tab (kept in memory only). */
function Console(props: { sessionId: string; onRan: () => void }) {
  const configured = Number(sessionsStore.get()[props.sessionId]?.info.server.database);
  const [lines, setLines] = useState<ConsoleLine[]>([]);
  const [input, setInput] = useState('');
  const [history, setHistory] = useState<string[]>([]);
  const [at, setAt] = useState<number | null>(null);
  const [database, setDatabase] = useState<number | null>(Number.isInteger(configured) ? configured : null);
  const [tx, setTx] = useState(false);
  const [busy, setBusy] = useState(false);
  const serial = useRef(0);
  const end = useRef<HTMLDivElement>(null);
  // Braced: newer browsers answer scrollIntoView with a promise, which an effect must not return.
  useEffect(() => {
    end.current?.scrollIntoView({ block: 'nearest' });
  }, [lines.length]);

  const run = async () => {
    const line = input;
    if (!line.trim() || busy) return;
    setHistory((h) => (h[h.length - 1] === line ? h : [...h, line]));
    setAt(null);
    setInput('');
    setBusy(true);
    const id = ++serial.current;
    const shownDb = database;
    try {
      const outcome = await runGuarded((confirmation) => commands.keys_console(props.sessionId, line, confirmation));
      if (outcome.status === 'done') {
        const out = outcome.value as ConsoleOutput;
        setLines((l) => [...l, { id, input: line, output: out, error: null, database: shownDb ?? out.database }]);
        setDatabase(out.database);
        const word = line.trim().split(/\s+/)[0].toUpperCase();
        // The core keeps the session's transaction state by the same rule; the status bar shows it.
        if (!out.error && word === 'MULTI') (setTx(true), patchSession(props.sessionId, { tx: 'open' }));
        if (!out.error && (word === 'EXEC' || word === 'DISCARD')) (setTx(false), patchSession(props.sessionId, { tx: 'auto' }));
        props.onRan();
      } else {
        setLines((l) => [...l, { id, input: line, output: null, error: null, database: shownDb ?? 0 }]);
      }
    } catch (e) {
      setLines((l) => [...l, { id, input: line, output: null, error: errorOf(e), database: shownDb ?? 0 }]);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="keys-console" aria-label="Console">
      <div className="keys-console-out" role="log">
        {lines.map((l) => (
          <div key={l.id} className="console-entry">
            <div className="console-input">{`db${l.database}> ${l.input}`}</div>
            {l.output && <pre className={'console-output' + (l.output.error ? ' console-error' : '')}>{l.output.text}</pre>}
            {!l.output && !l.error && <div className="muted">Not run.</div>}
            {l.error && <SessionError error={l.error} sessionId={props.sessionId} retry={() => undefined} compact />}
          </div>
        ))}
        <div ref={end} />
      </div>
      <form className="keys-console-in" onSubmit={(e) => { e.preventDefault(); void run(); }}>
        <span className="console-prompt">{database === null ? '' : `db${database}`}{tx ? ' (transaction)' : ''}&gt;</span>
        <input aria-label="Console command" spellCheck={false} autoComplete="off" value={input} disabled={busy}
          placeholder="A command, e.g. GET key"
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'ArrowUp' && history.length) {
              e.preventDefault();
              const i = at === null ? history.length - 1 : Math.max(0, at - 1);
              setAt(i);
              setInput(history[i]);
            } else if (e.key === 'ArrowDown' && at !== null) {
              e.preventDefault();
              const i = at + 1;
              if (i >= history.length) { setAt(null); setInput(''); } else { setAt(i); setInput(history[i]); }
            }
          }} />
        {busy ? (
          // A blocking command (BLPOP …) waits until it is cancelled.
          <button type="button" onClick={() => void commands.cancel_query(props.sessionId).catch(() => undefined)}>Cancel</button>
        ) : (
          <button type="submit">Run</button>
        )}
      </form>
    </section>
  );
}
