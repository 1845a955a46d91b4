// The Documents view of a collection, for every engine with a document store:
// filter, projection and sort boxes, pages forward by the store's cursor and
// back by a stack of cursors, the count, tree, JSON and table layouts, and
// editing (edit, duplicate, insert, delete) under the write guard, or the
// store's reason when it takes no writes. What the engine offers comes from
// its DocumentProfile; nothing here knows an engine.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { runGuarded } from '../../components/confirm';
import { ExportDialog } from '../../components/ExportDialog';
import { Modal } from '../../components/Modal';
import { cellValueText } from '../../format/cells';
import { counted, formatBytes, formatDuration } from '../../format/text';
import { recordNoun, recordsText } from '../../format/words';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { Cell, DocumentProfile, ErrorReply, Flavor, ObjectRef, RowCount } from '../../ipc/types';
import { notify, openTab } from '../../state/app';
import { SessionError } from '../connection/SessionError';

export interface ValueNode {
  key: string;
  type_label: string;
  value: Cell;
  children: ValueNode[];
  more: number;
}
export interface DocumentItem {
  key: string;
  label: string;
  size_bytes: number | null;
  text: string;
  truncated: boolean;
  fields: ValueNode[];
}
export interface DocumentPage {
  documents: DocumentItem[];
  next: string | null;
  duration_ms: number;
}
interface DocumentIndex {
  name: string;
  keys: string;
  unique: boolean;
  props: [string, string][];
  size_bytes: number | null;
}

export const PAGE_SIZES = [20, 50, 100, 500];
/** The largest document text the core accepts from the editor. */
export const MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;
const TOO_LARGE = 'Documents larger than 16 MB cannot be saved from the editor.';

type Layout = 'tree' | 'json' | 'table';
type Side = 'documents' | 'indexes' | 'validation' | 'aggregate';
type Editing = { mode: 'edit' | 'duplicate' | 'insert'; key: string | null; text: string } | null;

// The view holds documents unless the engine names its records otherwise (nodes, items).
const viewFlavor = (flavor: Flavor | null): Flavor => flavor ?? 'mongodb';

/** The count line: "about" when the engine only estimated it. */
export function countText(count: RowCount, flavor: Flavor | null = null): string {
  const text = recordsText(count.count, viewFlavor(flavor));
  return count.exact ? text : `about ${text}`;
}

/** The top-level field names of a page, in first-seen order: the table layout's columns. */
/** The Sort box's example in a form the engine takes as typed: shell syntax, Cypher expressions, or fields and directions. */
export function sortExample(profile: Pick<DocumentProfile, 'text_format' | 'language'>): string {
  if (profile.text_format === 'shell') return '{ _id: -1 }';
  return profile.language === 'Cypher' ? 'n.age DESC, n.name' : 'total desc, name';
}

export function pageColumns(docs: DocumentItem[]): string[] {
  const seen: string[] = [];
  for (const d of docs) for (const f of d.fields) if (!seen.includes(f.key)) seen.push(f.key);
  return seen;
}

export function DocumentsView(props: { sessionId: string; connectionId: string | null; object: ObjectRef; profile: DocumentProfile; canExport?: boolean; flavor?: Flavor | null }) {
  const { sessionId, object, profile } = props;
  const flavor = props.flavor ?? null;
  const [one, many] = recordNoun(viewFlavor(flavor));
  const One = one[0].toUpperCase() + one.slice(1);
  const [draft, setDraft] = useState({ filter: '', projection: '', sort: '' });
  const [query, setQuery] = useState(draft);
  const [limit, setLimit] = useState(20);
  const [cursors, setCursors] = useState<(string | null)[]>([null]);
  const [page, setPage] = useState<DocumentPage | null>(null);
  const [count, setCount] = useState<RowCount | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [loading, setLoading] = useState(false);
  const [layout, setLayout] = useState<Layout>('tree');
  const [side, setSide] = useState<Side>('documents');
  const [editing, setEditing] = useState<Editing>(null);
  const [editError, setEditError] = useState<ErrorReply | null>(null);
  const [reload, setReload] = useState(0);
  const [exporting, setExporting] = useState(false);
  const cursor = cursors[cursors.length - 1];

  const request = useCallback(
    (c: string | null, q = query) => ({ object, filter: q.filter, projection: q.projection, sort: q.sort, cursor: c, limit }),
    [object, query, limit],
  );

  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    commands.documents_find(sessionId, request(cursor)).then(
      (p) => { if (live) setPage(p as unknown as DocumentPage); },
      (e) => { if (live) { setError(errorOf(e)); setPage(null); } },
    ).finally(() => { if (live) setLoading(false); });
    return () => { live = false; };
  }, [sessionId, request, cursor, reload]);

  useEffect(() => {
    let live = true;
    setCount(null);
    if (!profile.filtered_count && query.filter.trim()) return;
    commands.documents_count(sessionId, object, query.filter).then((c) => { if (live) setCount(c); }, () => undefined);
    return () => { live = false; };
  }, [sessionId, object, query.filter, profile.filtered_count, reload]);

  const run = () => {
    const same = draft.filter === query.filter && draft.projection === query.projection && draft.sort === query.sort;
    // Busy from the click on, so the page drawn before never passes for the answer.
    setLoading(true);
    setQuery(draft);
    setCursors([null]);
    // Find reads again even when the query stands, as a reload after a conflict.
    if (same) setReload((n) => n + 1);
  };

  const openInEditor = async () => {
    try {
      const text = await commands.documents_statement(sessionId, request(null, draft));
      openTab({ kind: 'editor', title: object.name, connectionId: props.connectionId, sessionId: null, text });
    } catch (e) {
      setError(errorOf(e));
    }
  };

  // A shortened or projected text would drop fields: edit from the whole
  // document, read again by its key. A document without a key cannot be
  // written back; the core says so when it is saved.
  const startEdit = async (doc: DocumentItem, mode: 'edit' | 'duplicate') => {
    let text = doc.text;
    // Only the shell's filters address a document as { _id: key }; other
    // engines' pages hold the whole text unless it was too large to show or
    // a projection left fields out.
    if (doc.key && profile.text_format !== 'shell' && doc.truncated) {
      return notify('This document is too large to edit here; change it from the editor.', 'error');
    }
    if (doc.key && profile.text_format !== 'shell' && query.projection.trim()) {
      return notify('Clear the projection to edit whole documents.', 'error');
    }
    if (doc.key && profile.text_format === 'shell') {
      try {
        const whole = (await commands.documents_find(sessionId, {
          object, filter: `{ _id: ${doc.key} }`, projection: '', sort: '', cursor: null, limit: 1,
        })) as unknown as DocumentPage;
        const found = whole.documents[0];
        if (!found) return notify('The document changed or was deleted. Reload.', 'error');
        if (found.truncated) return notify(TOO_LARGE, 'error');
        text = found.text;
      } catch (e) {
        return setError(errorOf(e));
      }
    }
    setEditError(null);
    setEditing({ mode, key: mode === 'edit' ? doc.key : null, text: mode === 'duplicate' ? withoutId(text) : text });
  };

  const write = async (change: Record<string, unknown>, done: string) => {
    try {
      const outcome = await runGuarded((confirmation) => commands.documents_write(sessionId, object, change, confirmation), { act: change.op === 'delete' ? 'Delete' : 'Save' });
      if (outcome.status !== 'done') return false;
      notify(done);
      setReload((n) => n + 1);
      return true;
    } catch (e) {
      setEditError(errorOf(e));
      setError(errorOf(e));
      return false;
    }
  };

  const save = async () => {
    if (!editing) return;
    if (new TextEncoder().encode(editing.text).length > MAX_DOCUMENT_BYTES) {
      setEditError({ kind: 'invalid_input', code: null, message: TOO_LARGE, detail: null, hint: null, action: null, position: null });
      return;
    }
    const change = editing.mode === 'edit' ? { op: 'replace', key: editing.key, text: editing.text } : { op: 'insert', text: editing.text };
    setEditError(null);
    if (await write(change, `${One} ${editing.mode === 'edit' ? 'saved' : 'inserted'}.`)) setEditing(null);
  };

  const remove = (doc: DocumentItem) => void write({ op: 'delete', key: doc.key, label: doc.label }, 'Document deleted.');

  const docs = page?.documents ?? [];
  return (
    <div className="documents-view">
      <div className="toolbar" role="toolbar" aria-label="Documents">
        {(['documents', 'indexes', ...(profile.validation ? ['validation'] : []), ...(profile.aggregation ? ['aggregate'] : [])] as Side[]).map((s) => (
          <button key={s} className={side === s ? 'tab-button active' : 'tab-button'} aria-pressed={side === s} onClick={() => setSide(s)}>
            {s === 'documents' ? many[0].toUpperCase() + many.slice(1) : s === 'indexes' ? 'Indexes' : s === 'validation' ? 'Validation' : 'Aggregate'}
          </button>
        ))}
      </div>
      {side === 'documents' && (
        <>
          <form className="filter-bar documents-query" role="search" onSubmit={(e) => { e.preventDefault(); run(); }}>
            <label>{profile.language} filter
              <input className="mono" aria-label="Filter" placeholder={profile.filter_example} value={draft.filter} onChange={(e) => setDraft({ ...draft, filter: e.target.value })} />
            </label>
            <label>Projection
              <input className="mono" aria-label="Projection" placeholder={profile.projection_example} value={draft.projection} onChange={(e) => setDraft({ ...draft, projection: e.target.value })} />
            </label>
            {profile.sort && (
              <label>Sort
                <input className="mono" aria-label="Sort" placeholder={sortExample(profile)} value={draft.sort} onChange={(e) => setDraft({ ...draft, sort: e.target.value })} />
              </label>
            )}
            <button type="submit" className="primary">Find</button>
            <button type="button" onClick={() => void openInEditor()}>Open in editor</button>
            {props.canExport && <button type="button" onClick={() => setExporting(true)}>Export…</button>}
            {profile.read_only
              ? <span className="muted documents-read-only">{profile.read_only}</span>
              : <button type="button" onClick={() => { setEditError(null); setEditing({ mode: 'insert', key: null, text: profile.new_document }); }}>Insert</button>}
          </form>
          {error && <SessionError error={error} sessionId={sessionId} retry={() => setReload((n) => n + 1)} compact />}
          <div className="documents-body" aria-busy={loading}>
            {layout === 'table' ? <DocumentTable docs={docs} /> : (
              <ul className="document-list">
                {docs.map((d) => (
                  <li key={d.key || d.label} className="document" aria-label={d.label}>
                    <div className="document-head">
                      <span className="mono">{d.label}</span>
                      {d.size_bytes !== null && <span className="muted">{d.size_bytes} bytes</span>}
                      <span className="spacer" />
                      {!profile.read_only && (
                        <>
                          <button onClick={() => void startEdit(d, 'edit')}>Edit</button>
                          <button onClick={() => void startEdit(d, 'duplicate')}>Duplicate</button>
                          <button className="danger" onClick={() => remove(d)}>Delete</button>
                        </>
                      )}
                    </div>
                    {layout === 'json' ? (
                      <pre className="document-text mono">{d.truncated ? 'This document is too large to show as text; its fields are in the tree.' : d.text}</pre>
                    ) : (
                      <ValueTree nodes={d.fields} />
                    )}
                  </li>
                ))}
                {!loading && page && docs.length === 0 && <li className="muted pad">No {many} match.</li>}
              </ul>
            )}
          </div>
          <div className="results-foot">
            <button disabled={cursors.length <= 1} onClick={() => setCursors(cursors.slice(0, -1))}>Back</button>
            <button disabled={!page?.next} onClick={() => page?.next && setCursors([...cursors, page.next])}>Next</button>
            <label>Page size{' '}
              <select aria-label="Page size" value={limit} onChange={(e) => { setLimit(Number(e.target.value)); setCursors([null]); }}>
                {PAGE_SIZES.map((n) => <option key={n} value={n}>{n}</option>)}
              </select>
            </label>
            <span className="muted">page {cursors.length}</span>
            {/* A failed search counts nothing: the count of the search before would pass for its own. */}
            {count && !error && <span className="document-count">{countText(count, flavor)}</span>}
            {page && <span className="muted">{formatDuration(page.duration_ms)}</span>}
            <span className="spacer" />
            <label>View{' '}
              <select aria-label="Layout" value={layout} onChange={(e) => setLayout(e.target.value as Layout)}>
                <option value="tree">Tree</option>
                <option value="json">JSON</option>
                <option value="table">Table</option>
              </select>
            </label>
          </div>
        </>
      )}
      {side === 'indexes' && <IndexesPanel sessionId={sessionId} object={object} />}
      {side === 'validation' && <ValidationPanel sessionId={sessionId} object={object} />}
      {side === 'aggregate' && <AggregatePanel sessionId={sessionId} object={object} />}
      {exporting && (
        // Every document the applied filter selects, not only this page.
        <ExportDialog sessionId={sessionId} source={{ type: 'documents', request: { ...request(null), cursor: null } }} defaultName={object.name} onClose={() => setExporting(false)} />
      )}
      {editing && (
        <Modal
          title={`${editing.mode === 'edit' ? 'Edit' : editing.mode === 'duplicate' ? 'Duplicate' : 'Insert'} ${one}`}
          wide
          onClose={() => setEditing(null)}
          footer={<><button onClick={() => setEditing(null)}>Cancel</button><button className="primary" onClick={() => void save()}>Save</button></>}
        >
          {editError && <SessionError error={editError} sessionId={sessionId} retry={() => setEditError(null)} compact />}
          <textarea className="mono document-editor" aria-label="Document" rows={18} spellCheck={false} value={editing.text}
            onChange={(e) => setEditing({ ...editing, text: e.target.value })} />
        </Modal>
      )}
    </div>
  );
}

/** The text of a document without its top-level _id line, for a copy that gets a new one. */
export function withoutId(text: string): string {
  const lines = text.split('\n');
  const kept = lines.filter((l) => !/^ {2}_id: /.test(l));
  if (kept.length === lines.length) return text;
  // The field before the closing brace loses its trailing comma when _id was last.
  const close = kept.length - 1;
  if (close > 0 && kept[close] === '}' && kept[close - 1].endsWith(',')) kept[close - 1] = kept[close - 1].slice(0, -1);
  return kept.join('\n');
}

function ValueTree({ nodes }: { nodes: ValueNode[] }) {
  return (
    <ul className="value-tree" role="tree">
      {nodes.map((n) => <TreeNode key={n.key} node={n} />)}
    </ul>
  );
}

function TreeNode({ node }: { node: ValueNode }) {
  const [open, setOpen] = useState(false);
  const branch = node.children.length > 0 || node.more > 0;
  const text = useMemo(() => (branch ? '' : cellValueText(node.value) ?? 'null'), [branch, node.value]);
  return (
    <li role="treeitem" aria-expanded={branch ? open : undefined}>
      {branch ? <button className="icon" aria-label={open ? `Collapse ${node.key}` : `Expand ${node.key}`} onClick={() => setOpen(!open)}>{open ? '▾' : '▸'}</button> : <span className="tree-pad" />}
      <span className="mono tree-key">{node.key}</span>
      <span className="muted tree-type">{node.type_label}</span>
      {!branch && <span className="mono tree-value">{text}</span>}
      {branch && !open && <span className="muted">{counted(node.children.length + node.more, 'item')}</span>}
      {branch && open && (
        <>
          <ValueTree nodes={node.children} />
          {node.more > 0 && <div className="muted tree-more">+{node.more} more</div>}
        </>
      )}
    </li>
  );
}

function DocumentTable({ docs }: { docs: DocumentItem[] }) {
  const columns = pageColumns(docs);
  return (
    <table className="document-table">
      <thead><tr>{columns.map((c) => <th key={c} className="mono">{c}</th>)}</tr></thead>
      <tbody>
        {docs.map((d) => (
          <tr key={d.key || d.label}>
            {columns.map((c) => {
              const f = d.fields.find((x) => x.key === c);
              return <td key={c} className="mono">{f ? cellValueText(f.value) ?? 'null' : ''}</td>;
            })}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function IndexesPanel({ sessionId, object }: { sessionId: string; object: ObjectRef }) {
  const [indexes, setIndexes] = useState<DocumentIndex[] | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [tries, setTries] = useState(0);
  useEffect(() => {
    commands.documents_indexes(sessionId, object).then((r) => setIndexes(r as unknown as DocumentIndex[]), (e) => setError(errorOf(e)));
  }, [sessionId, object, tries]);
  if (error) return <SessionError error={error} sessionId={sessionId} retry={() => (setError(null), setTries((n) => n + 1))} />;
  if (!indexes) return <div className="pad muted">Loading…</div>;
  return (
    <table className="document-table" aria-label="Indexes">
      <thead><tr><th>Name</th><th>Keys</th><th>Unique</th><th>Properties</th><th>Size</th></tr></thead>
      <tbody>
        {indexes.map((i) => (
          <tr key={i.name}>
            <td className="mono">{i.name}</td><td className="mono">{i.keys}</td><td>{i.unique ? 'yes' : ''}</td>
            <td className="mono">{i.props.map(([k, v]) => `${k}: ${v}`).join(', ')}</td>
            <td>{i.size_bytes === null || i.size_bytes === undefined ? '' : formatBytes(i.size_bytes)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function ValidationPanel({ sessionId, object }: { sessionId: string; object: ObjectRef }) {
  const [rules, setRules] = useState<string | null | undefined>(undefined);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [tries, setTries] = useState(0);
  useEffect(() => {
    commands.documents_validation(sessionId, object).then(setRules, (e) => setError(errorOf(e)));
  }, [sessionId, object, tries]);
  if (error) return <SessionError error={error} sessionId={sessionId} retry={() => (setError(null), setTries((n) => n + 1))} />;
  if (rules === undefined) return <div className="pad muted">Loading…</div>;
  return rules === null ? <div className="pad muted">This collection has no validation rules.</div> : <pre className="document-text mono pad">{rules}</pre>;
}

function AggregatePanel({ sessionId, object }: { sessionId: string; object: ObjectRef }) {
  const [pipeline, setPipeline] = useState('[\n  { $match: {} }\n]');
  const [page, setPage] = useState<DocumentPage | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const run = async () => {
    setError(null);
    try {
      setPage((await commands.documents_aggregate(sessionId, object, pipeline, 100)) as unknown as DocumentPage);
    } catch (e) {
      setError(errorOf(e));
    }
  };
  return (
    <div className="pad aggregate-panel">
      <textarea className="mono document-editor" aria-label="Pipeline" rows={8} spellCheck={false} value={pipeline} onChange={(e) => setPipeline(e.target.value)} />
      <div><button className="primary" onClick={() => void run()}>Run pipeline</button></div>
      {error && <SessionError error={error} sessionId={sessionId} retry={() => void run()} compact />}
      {page && (
        <>
          <div className="muted">{counted(page.documents.length, 'document')} · {formatDuration(page.duration_ms)}</div>
          {page.documents.map((d, i) => <pre key={i} className="document-text mono">{d.text}</pre>)}
        </>
      )}
    </div>
  );
}
