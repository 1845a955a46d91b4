// The schema diff: two saved connections, each with a database and an
// optional schema, compared by the core through sessions of their own. The
// script that makes the target like the source is shown, never run here:
// "Open in editor" hands it to an editor tab on the target's connection,
// where it runs under the normal guard.
import { useEffect, useRef, useState } from 'react';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { DiffSide, ErrorReply, SavedConnection, SchemaDiff, SchemaDiffItem } from '../../ipc/types';
import { editorDatabaseFor, editorSchemaFor, openTab } from '../../state/app';
import { newJobId } from '../../state/jobs';
import { ListedInput, useSideChoices } from '../compare/choices';
import { FreshSessionError } from '../connection/SessionError';

interface SideDraft {
  connectionId: string;
  database: string;
  schema: string;
}

const MARK: Record<SchemaDiffItem['change'], string> = { added: '+', removed: '−', changed: '~' };

function sideOf(d: SideDraft): DiffSide {
  return { connection_id: d.connectionId, database: d.database, schema: d.schema.trim() === '' ? null : d.schema };
}

// Each change is the fields the user set, laid over the side as it stands then: a list arriving meanwhile is kept.
function SidePicker(props: { label: string; side: SideDraft; connections: SavedConnection[]; onChange: (s: Partial<SideDraft>) => void }) {
  const { side, onChange } = props;
  const choices = useSideChoices(side.connectionId, side.database, side.schema.trim() || null, false);
  const pick = (id: string) => {
    const c = props.connections.find((x) => x.id === id);
    onChange({ connectionId: id, database: c?.config.database ?? '', schema: c?.config.engine.startsWith('postgres') ? 'public' : '' });
  };
  return (
    <fieldset className="diff-side" aria-label={props.label}>
      <legend>{props.label}</legend>
      <label>Connection{' '}
        <select aria-label={`${props.label} connection`} value={side.connectionId} onChange={(e) => pick(e.target.value)}>
          <option value="">Choose…</option>
          {props.connections.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
        </select>
      </label>
      <label>Database{' '}
        <ListedInput choices={choices.databases} aria-label={`${props.label} database`} value={side.database} onChange={(e) => onChange({ database: e.target.value })} />
      </label>
      <label>Schema{' '}
        <ListedInput choices={choices.schemas} aria-label={`${props.label} schema`} placeholder="none" value={side.schema} onChange={(e) => onChange({ schema: e.target.value })} />
      </label>
    </fieldset>
  );
}

/** What a compare covers on the engine: an empty or short result says nothing of the rest. */
function comparedScope(engine: string | undefined): { scope: string; note: string } {
  if (engine === 'cassandra' || engine === 'scylladb') {
    return {
      scope: 'tables, types and materialized views',
      note: 'Compared: tables (columns, keys and indexes), user-defined types and materialized views. Functions and other objects are not compared.',
    };
  }
  if (engine === 'postgres') {
    return {
      scope: 'schema',
      note: 'Compared: tables (columns, collations, keys, constraints and indexes), row security and policies, rules, triggers, functions and procedures, types and domains, sequences, views, owners, grants, tablespaces and comments. Other objects are not compared.',
    };
  }
  if (engine === 'mysql' || engine === 'mariadb') {
    return {
      scope: 'database',
      note: 'Compared: tables (columns, keys, constraints, indexes and options), views, triggers, procedures, functions and events. Grants and other objects are not compared.',
    };
  }
  return {
    scope: 'tables',
    note: 'Compared: tables (columns, keys, constraints and indexes). Views, routines, sequences and other objects are not compared.',
  };
}

/** Items of one table together, in the order the core found them. */
function byTable(items: SchemaDiffItem[]): [string, SchemaDiffItem[]][] {
  const groups = new Map<string, SchemaDiffItem[]>();
  for (const i of items) groups.set(i.table, [...(groups.get(i.table) ?? []), i]);
  return [...groups];
}

export function SchemaDiffTab(props: { connectionId: string | null }) {
  const empty: SideDraft = { connectionId: '', database: '', schema: '' };
  const [connections, setConnections] = useState<SavedConnection[]>([]);
  const [source, setSource] = useState<SideDraft>(empty);
  const [target, setTarget] = useState<SideDraft>(empty);
  const [diff, setDiff] = useState<SchemaDiff | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<ErrorReply | null>(null);
  // The running compare's job, which its Cancel stops; and whether it was asked to.
  const job = useRef<string | null>(null);
  // A side the user has set before the connections arrived is theirs.
  const touched = useRef<{ source: Partial<SideDraft>; target: Partial<SideDraft> }>({ source: {}, target: {} });
  const [cancelling, setCancelling] = useState(false);

  useEffect(() => {
    commands.list_connections().then((l) => {
      setConnections(l.connections);
      const own = l.connections.find((c) => c.id === props.connectionId);
      if (own) {
        const side = { connectionId: own.id, database: own.config.database ?? '', schema: own.config.engine.startsWith('postgres') ? 'public' : '' };
        // What the user set while the list was on its way stays; the rest is the tab's connection's.
        const fill = (edited: Partial<SideDraft>) => (d: SideDraft): SideDraft => ({ ...d, ...side, ...edited });
        setSource(fill(touched.current.source));
        setTarget(fill(touched.current.target));
      }
    }, (e) => setError(errorOf(e)));
  }, [props.connectionId]);

  const compare = async () => {
    const id = newJobId();
    job.current = id;
    setRunning(true);
    setCancelling(false);
    setError(null);
    try {
      setDiff(await commands.schema_diff(sideOf(source), sideOf(target), id));
    } catch (e) {
      setDiff(null);
      setError(errorOf(e));
    } finally {
      if (job.current === id) job.current = null;
      setRunning(false);
      setCancelling(false);
    }
  };
  // A table another session holds may keep the reads waiting up to the statement time-out.
  const cancel = async () => {
    const id = job.current;
    if (!id) return;
    setCancelling(true);
    try {
      if (!(await commands.cancel_transfer(id))) setCancelling(false);
    } catch {
      setCancelling(false);
    }
  };
  const swap = () => {
    setSource(target);
    setTarget(source);
    setDiff(null);
  };
  const script = diff ? diff.sql || diff.items.map((i) => i.sql ?? '').filter(Boolean).join('\n') : '';
  const targetEngine = connections.find((c) => c.id === target.connectionId)?.config.engine;
  const compared = comparedScope(targetEngine);
  // Where each side is: two sides often differ only in their database.
  const whereIs = (d: SideDraft, fallback: string) =>
    `${[d.database, d.schema.trim()].filter(Boolean).join('.') || fallback} on ${connections.find((c) => c.id === d.connectionId)?.name ?? fallback}`;

  return (
    <div className="admin-view schema-diff" aria-label="Schema diff">
      <div className="admin-toolbar">
        <strong>Schema diff</strong>
        <span className="muted">The script makes the target look like the source.</span>
      </div>
      <div className="diff-sides">
        <SidePicker label="Source" side={source} connections={connections} onChange={(s) => ((touched.current.source = { ...touched.current.source, ...s }), setSource((d) => ({ ...d, ...s })), setDiff(null))} />
        <button onClick={swap} aria-label="Swap source and target" title="Swap source and target">⇄</button>
        <SidePicker label="Target" side={target} connections={connections} onChange={(s) => ((touched.current.target = { ...touched.current.target, ...s }), setTarget((d) => ({ ...d, ...s })), setDiff(null))} />
      </div>
      <div className="admin-toolbar">
        <button className="primary" disabled={running || !source.connectionId || !target.connectionId} onClick={() => void compare()}>
          {running ? 'Comparing…' : 'Compare'}
        </button>
        {running && (
          <button disabled={cancelling} onClick={() => void cancel()}>{cancelling ? 'Cancelling…' : 'Cancel'}</button>
        )}
      </div>
      {error && error.kind === 'cancelled' && <p className="banner" role="status">Cancelled: {error.message}</p>}
      {error && error.kind !== 'cancelled' && <FreshSessionError error={error} retry={() => void compare()} dismiss={() => setError(null)} />}
      {diff && diff.warnings.length > 0 && (
        <div className="banner warn" role="alert" aria-label="Warnings">
          <ul>{diff.warnings.map((w, i) => <li key={i}>{w}</li>)}</ul>
        </div>
      )}
      {diff && diff.items.length === 0 && diff.warnings.length === 0 && (
        <p className="banner ok" role="status">No differences in the {compared.scope}: the target matches the source there.</p>
      )}
      {diff && <p className="muted diff-compared" aria-label="What was compared">{compared.note}</p>}
      {diff && diff.items.length > 0 && (
        <table className="admin-table" aria-label="Differences">
          <thead><tr><th>Table</th><th>Change</th><th>Kind</th><th>Name</th><th>Detail</th></tr></thead>
          <tbody>
            {byTable(diff.items).map(([table, items]) => items.map((i, n) => (
              <tr key={`${table}:${n}`} className={`diff-${i.change}`}>
                <td>{n === 0 ? table : ''}</td>
                <td><span className={`diff-mark diff-${i.change}`} aria-hidden="true">{MARK[i.change]}</span> {i.change}</td>
                <td>{i.kind}</td><td>{i.name}</td><td>{i.detail}</td>
              </tr>
            )))}
          </tbody>
        </table>
      )}
      {diff && script && (
        <section aria-label="Script">
          <div className="admin-toolbar">
            <strong>Script that makes {whereIs(target, 'target')} match {whereIs(source, 'source')}</strong>
            <button onClick={() => openTab({
              kind: 'editor', title: 'Schema diff script', connectionId: target.connectionId, sessionId: null, text: script,
              // The script names no database: it runs on the target it was made for.
              editorDatabase: editorDatabaseFor(targetEngine, target.database.trim() || null),
              editorSchema: editorSchemaFor(targetEngine, target.schema.trim() || null),
            })}>
              Open in editor
            </button>
            <button onClick={() => void navigator.clipboard?.writeText(script)}>Copy</button>
          </div>
          <pre className="sql-preview diff-script">{script}</pre>
        </section>
      )}
    </div>
  );
}
