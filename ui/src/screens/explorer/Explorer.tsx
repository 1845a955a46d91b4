// The object tree of the active connection's browse session, loaded lazily
// per node, with "Go to object" search and the node actions.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ExportDialog } from '../../components/ExportDialog';
import { useDismiss } from '../../components/GridMenu';
import { ImportDialog } from '../../components/ImportDialog';
import { formatCount, formatRowCount } from '../../format/text';
import { recordNoun, recordsText } from '../../format/words';
import { useAvailable } from '../../ipc/available';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply, ObjectNode, ObjectRef, SqlTemplate } from '../../ipc/types';
import { editorDatabaseFor, editorSchemaFor, noteExplorerPlace, noteSessionError, noteStructureChange, notify, openTab, sessionsStore, structureStore } from '../../state/app';
import { useStore } from '../../state/store';
import { CreateTableDialog } from '../structure/CreateTableDialog';
import { NewObjectDialog } from '../structure/NewObjectDialog';
import { canCreate, databaseWord, newTablePlace } from '../structure/changes';
import { SessionError } from '../connection/SessionError';

const DATA_KINDS = new Set(['table', 'view', 'materialized_view']);


// Query languages whose sessions have no SQL tables to compare.
const NO_SQL_TABLES = new Set(['mongodb', 'partiql', 'redis', 'cql', 'query_dsl', 'cypher']);

export function refOf(n: ObjectRef): ObjectRef {
  const r: ObjectRef = { kind: n.kind, database: n.database, schema: n.schema, name: n.name };
  if (n.parent !== undefined && n.parent !== null) r.parent = n.parent;
  return r;
}

const keyOf = (n: ObjectRef) => JSON.stringify([n.kind, n.database, n.schema, n.name, n.parent ?? null]);
const refOfKey = (key: string): ObjectRef => {
  const [kind, database, schema, name, parent] = JSON.parse(key);
  return refOf({ kind, database, schema, name, parent });
};

interface Branch {
  loading: boolean;
  children: ObjectNode[] | null;
  error: ErrorReply | null;
}

export function Explorer(props: { sessionId: string; connectionId: string; searchRef?: React.RefObject<HTMLInputElement | null> }) {
  const sessions = useStore(sessionsStore);
  const live = sessions[props.sessionId];
  const [branches, setBranches] = useState<Record<string, Branch>>({});
  const [open, setOpen] = useState<Set<string>>(new Set(['root']));
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<ObjectNode[] | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [counting, setCounting] = useState<{ name: string; cancelling: boolean } | null>(null);
  const canCancel = useAvailable('cancel_query');
  const [menu, setMenu] = useState<ObjectNode | null>(null);
  const [exporting, setExporting] = useState<ObjectRef | null>(null);
  const [importing, setImporting] = useState<ObjectRef | null>(null);
  const canExport = useAvailable('export_data');
  const canImport = useAvailable('import_preview', 'import_data', 'table_structure');
  const canSearch = useAvailable('search_objects');
  const canGenerate = useAvailable('generate_sql');
  const canQualified = useAvailable('qualified_name');
  const canCount = useAvailable('row_count');
  const canData = useAvailable('table_page', 'table_structure');
  const canStructure = useAvailable('table_structure');
  const canNewTable = useAvailable('schema_change_preview', 'apply_schema_changes');
  const canNewObject = useAvailable('create_object_sql', 'run_sql');
  const [newTable, setNewTable] = useState<ObjectRef | null>(null);
  const [newObject, setNewObject] = useState<{ kind: 'schema' | 'database'; within: string | null } | null>(null);
  const timer = useRef<number>(0);
  const resultsQuery = useRef('');

  const load = useCallback(
    async (key: string, parent: ObjectRef | null) => {
      setBranches((b) => ({ ...b, [key]: { loading: true, children: b[key]?.children ?? null, error: null } }));
      try {
        const children = await commands.list_children(props.sessionId, parent);
        setBranches((b) => ({ ...b, [key]: { loading: false, children, error: null } }));
      } catch (e) {
        const err = errorOf(e);
        noteSessionError(props.sessionId, err);
        setBranches((b) => ({ ...b, [key]: { loading: false, children: null, error: err } }));
      }
    },
    [props.sessionId],
  );

  useEffect(() => {
    setBranches({});
    setOpen(new Set(['root']));
    void load('root', null);
  }, [load]);

  // Reads the tree again from the server: the open branches now, the closed ones when they open.
  const openRef = useRef(open);
  openRef.current = open;
  const [searchSerial, setSearchSerial] = useState(0);
  const reloadAll = useCallback(() => {
    const shown = openRef.current;
    setBranches((b) => Object.fromEntries(Object.entries(b).filter(([k]) => shown.has(k))));
    for (const key of shown) void load(key, key === 'root' ? null : refOfKey(key));
    setSearchSerial((n) => n + 1);
  }, [load]);

  // The session came back (reconnected here, from the list or by another
  // screen's call): the branches it failed to read are read again.
  const info = live?.info;
  const seenInfo = useRef(info);
  useEffect(() => {
    if (seenInfo.current === info) return;
    seenInfo.current = info;
    if (info) reloadAll();
  }, [info]);

  // A statement that changed the structure of this connection's objects, or
  // Refresh (which the editors' completion follows too).
  const changed = useStore(structureStore);
  useEffect(() => {
    if (changed && changed.connectionId === props.connectionId) reloadAll();
  }, [changed?.serial]);

  useEffect(() => {
    window.clearTimeout(timer.current);
    if (!query.trim()) {
      setResults(null);
      return;
    }
    timer.current = window.setTimeout(() => {
      commands.search_objects(props.sessionId, query).then((r) => {
        resultsQuery.current = query;
        setResults(r);
      }, (e) => setError(errorOf(e)));
    }, 200);
  }, [query, props.sessionId, searchSerial]);

  const toggle = (n: ObjectNode) => {
    const key = keyOf(n);
    const next = new Set(open);
    if (next.has(key)) next.delete(key);
    else {
      next.add(key);
      if (!branches[key]) void load(key, refOf(n));
    }
    setOpen(next);
  };

  const canMonitor = useAvailable('monitor_snapshot');
  const canUsers = useAvailable('user_accounts');
  const canDiff = useAvailable('schema_diff');
  const canMigrations = useAvailable('framework_migrations');
  const canKeys = useAvailable('keys_scan') && live?.info.keys != null;
  const openKeys = (n: ObjectNode) => {
    const database = Number(n.name) || 0;
    openTab({ id: `keys:${props.sessionId}:${database}`, kind: 'keys', title: `Keys · db${database}`, connectionId: props.connectionId, sessionId: props.sessionId, database });
  };
  const canCompare = useAvailable('data_compare_plan', 'data_compare');
  const connection = live?.info.connection;
  const flavor = live?.info.flavor ?? null;
  const capabilities = live?.info.capabilities ?? null;
  const tablePlace = (n: ObjectNode) => (canNewTable ? newTablePlace(n, capabilities) : null);
  // A new schema is made in the session's own database: the statement runs there.
  const offersNewSchema = (n: ObjectNode) => canNewObject && n.kind === 'database' && canCreate('schema', flavor, capabilities);
  const offersNewDatabase = canNewObject && canCreate('database', flavor, capabilities);
  const openData = (n: ObjectNode) =>
    live?.info.documents
      ? openTab({ id: `documents:${props.sessionId}:${keyOf(n)}`, kind: 'documents', title: n.name, connectionId: props.connectionId, sessionId: props.sessionId, object: refOf(n) })
      : openTab({ id: `table:${props.sessionId}:${keyOf(n)}`, kind: 'table', title: n.name, connectionId: props.connectionId, sessionId: props.sessionId, object: refOf(n) });
  const openStructure = (n: ObjectNode) =>
    openTab({ id: `structure:${props.sessionId}:${keyOf(n)}`, kind: 'structure', title: `${n.name} structure`, connectionId: props.connectionId, sessionId: props.sessionId, object: refOf(n) });

  const generate = async (n: ObjectNode, kind: SqlTemplate) => {
    try {
      const text = await commands.generate_sql(props.sessionId, refOf(n), kind);
      // The statement names no database: it runs on the one it was made for.
      const editorDatabase = editorDatabaseFor(live?.info.server.engine, n.database ?? live?.info.server.database);
      const editorSchema = editorSchemaFor(live?.info.server.engine, n.schema);
      openTab({ kind: 'editor', title: `${kind.toUpperCase()} ${n.name}`, connectionId: props.connectionId, sessionId: null, text, editorDatabase, editorSchema });
    } catch (e) {
      setError(errorOf(e));
    }
  };
  const copyName = async (n: ObjectNode) => {
    try {
      const name = await commands.qualified_name(props.sessionId, refOf(n));
      await navigator.clipboard?.writeText(name);
      notify(`Copied ${name}`);
    } catch (e) {
      setError(errorOf(e));
    }
  };
  const count = async (n: ObjectNode) => {
    setCounting({ name: n.name, cancelling: false });
    try {
      const c = await commands.row_count(props.sessionId, refOf(n), { filter: null, matches: [], searches: [], conditions: [], match_any: false });
      notify(`${n.name}: ${formatRowCount(c)} ${recordNoun(flavor)[c.count === 1 && c.exact ? 0 : 1]}`);
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setCounting(null);
    }
  };
  // A count may wait on a table another session holds, up to the statement time-out.
  const cancelCount = async () => {
    setCounting((c) => (c ? { ...c, cancelling: true } : c));
    try {
      if (!(await commands.cancel_query(props.sessionId))) setCounting((c) => (c ? { ...c, cancelling: false } : c));
    } catch {
      setCounting((c) => (c ? { ...c, cancelling: false } : c));
    }
  };

  const activate = (n: ObjectNode) => {
    if (n.kind === 'database' && canKeys) openKeys(n);
    else if (DATA_KINDS.has(n.kind) && canData && live?.info.capabilities.explorer) openData(n);
    else if (n.expandable) toggle(n);
  };

  const renderNodes = (nodes: ObjectNode[], depth: number): React.ReactNode =>
    nodes.map((n) => {
      const key = keyOf(n);
      const isOpen = open.has(key);
      const branch = branches[key];
      return (
        <li key={key} role="treeitem" aria-expanded={n.expandable ? isOpen : undefined} aria-level={depth + 1}>
          <div
            className={'tree-row' + (n.current ? ' current' : '')}
            style={{ paddingLeft: 6 + depth * 14 }}
            tabIndex={0}
            onClick={() => (n.expandable ? toggle(n) : n.kind === 'database' && canKeys ? openKeys(n) : undefined)}
            onDoubleClick={() => activate(n)}
            onFocus={() => noteExplorerPlace(props.connectionId, n)}
            onContextMenu={(e) => {
              e.preventDefault();
              setMenu(n);
            }}
            onKeyDown={(e) => {
              const rows = [...(e.currentTarget.closest('.tree')?.querySelectorAll<HTMLElement>('.tree-row') ?? [])];
              const i = rows.indexOf(e.currentTarget);
              if (e.key === 'ArrowDown') (e.preventDefault(), rows[i + 1]?.focus());
              else if (e.key === 'ArrowUp') (e.preventDefault(), rows[i - 1]?.focus());
              else if (e.key === 'ArrowRight' && n.expandable && !isOpen) toggle(n);
              else if (e.key === 'ArrowLeft' && isOpen) toggle(n);
              else if (e.key === 'Enter') activate(n);
              else if (e.key === 'F5' && n.expandable) (e.preventDefault(), void load(key, refOf(n)));
              else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) (e.preventDefault(), setMenu(n));
            }}
            title={n.comment ?? undefined}
          >
            <span className="twisty">{n.expandable ? (isOpen ? '▾' : '▸') : ''}</span>
            <span className={'kind kind-' + n.kind}>{kindIcon(n.kind)}</span>
            <span className="tree-name">{n.name}</span>
            {n.row_estimate !== null && (
              // Tables carry the planner's row estimate; schemas and groups the number of objects in them.
              DATA_KINDS.has(n.kind)
                ? <span className="muted small"> ≈{recordsText(n.row_estimate, flavor)}</span>
                : <span className="muted small" title={`${formatCount(n.row_estimate)} objects`}> ({formatCount(n.row_estimate)})</span>
            )}
            {n.kind !== 'group' && (
              <button className="icon row-more" aria-label={`Actions for ${n.name}`} onClick={(e) => { e.stopPropagation(); setMenu(n); }}>⋯</button>
            )}
          </div>
          {menu === n && (
            <TreeMenu onClose={() => setMenu(null)}>
              {n.kind === 'database' && canKeys && <MenuItem label="Open key browser" run={() => (setMenu(null), openKeys(n))} />}
              {DATA_KINDS.has(n.kind) && canData && <MenuItem label="Open data" run={() => (setMenu(null), openData(n))} />}
              {DATA_KINDS.has(n.kind) && canStructure && <MenuItem label="Structure and DDL" run={() => (setMenu(null), openStructure(n))} />}
              {n.kind === 'table' && canGenerate &&
                (['select', 'insert', 'update', 'delete'] as SqlTemplate[]).map((k) => (
                  <MenuItem key={k} label={`Generate ${k.toUpperCase()}`} run={() => (setMenu(null), void generate(n, k))} />
                ))}
              {n.kind === 'view' && canGenerate && <MenuItem label="Generate SELECT" run={() => (setMenu(null), void generate(n, 'select'))} />}
              {canQualified && <MenuItem label="Copy name" run={() => (setMenu(null), void copyName(n))} />}
              {DATA_KINDS.has(n.kind) && canCount && <MenuItem label="Count rows" run={() => (setMenu(null), void count(n))} />}
              {DATA_KINDS.has(n.kind) && canExport && live?.info.capabilities.import_export && (
                <MenuItem label="Export…" run={() => (setMenu(null), setExporting(refOf(n)))} />
              )}
              {(n.kind === 'database' || n.kind === 'schema') && canMigrations && (
                <MenuItem label="Migrations" run={() => (setMenu(null), openTab({ id: `migrations:${props.sessionId}:${key}`, kind: 'migrations', title: `${n.name} migrations`, connectionId: props.connectionId, sessionId: props.sessionId, object: refOf(n) }))} />
              )}
              {n.kind === 'table' && canImport && live?.info.capabilities.import_export && (
                <MenuItem label="Import…" run={() => (setMenu(null), setImporting(refOf(n)))} />
              )}
              {tablePlace(n) && <MenuItem label="New table…" run={() => (setMenu(null), setNewTable(tablePlace(n)))} />}
              {offersNewSchema(n) && <MenuItem label="New schema…" run={() => (setMenu(null), setNewObject({ kind: 'schema', within: n.name }))} />}
              {n.kind === 'database' && offersNewDatabase && (
                <MenuItem label={`New ${databaseWord(flavor)}…`} run={() => (setMenu(null), setNewObject({ kind: 'database', within: null }))} />
              )}
              {n.expandable && <MenuItem label="Refresh" run={() => (setMenu(null), void load(key, refOf(n)))} />}
            </TreeMenu>
          )}
          {n.expandable && isOpen && (
            <ul role="group">
              {branch?.loading && !branch.children && <li className="muted tree-note" style={{ paddingLeft: 20 + depth * 14 }}>Loading…</li>}
              {branch?.error && <li><SessionError error={branch.error} sessionId={props.sessionId} retry={reloadAll} compact /></li>}
              {branch?.children && branch.children.length === 0 && <li className="muted tree-note" style={{ paddingLeft: 20 + depth * 14 }}>Empty</li>}
              {branch?.children && renderNodes(branch.children, depth + 1)}
            </ul>
          )}
        </li>
      );
    });

  const root = branches.root;
  return (
    <div className="explorer">
      <div className="explorer-head">
        <strong>{connection?.name}</strong>
        <button className="icon" aria-label="Refresh" title="Refresh (F5)" onClick={() => noteStructureChange(props.connectionId)}>⟳</button>
        {offersNewDatabase && (
          <button className="icon" aria-label={`New ${databaseWord(flavor)}`} title={`New ${databaseWord(flavor)}`}
            onClick={() => setNewObject({ kind: 'database', within: null })}>+</button>
        )}
        {canMonitor && live?.info.capabilities.monitoring && (
          <button className="icon" aria-label="Activity monitor" title="Activity monitor"
            onClick={() => openTab({ id: `monitor:${props.sessionId}`, kind: 'monitor', title: 'Activity monitor', connectionId: props.connectionId, sessionId: props.sessionId })}>◔</button>
        )}
        {canDiff && live?.info.capabilities.schema_diff && (
          <button className="icon" aria-label="Schema diff" title="Schema diff"
            onClick={() => openTab({ kind: 'schema_diff', title: 'Schema diff', connectionId: props.connectionId, sessionId: null })}>⇄</button>
        )}
        {canCompare && live && !live.info.documents && !live.info.keys && !NO_SQL_TABLES.has(live.info.flavor) && (
          <button className="icon" aria-label="Data compare" title="Compare the rows of two tables"
            onClick={() => openTab({ kind: 'compare', title: 'Data compare', connectionId: props.connectionId, sessionId: props.sessionId })}>⇆</button>
        )}
        {canUsers && live?.info.users != null && (
          <button className="icon" aria-label="Users and privileges" title="Users and privileges"
            onClick={() => openTab({ id: `users:${props.sessionId}`, kind: 'users', title: 'Users and privileges', connectionId: props.connectionId, sessionId: props.sessionId })}>👤</button>
        )}
      </div>
      {canSearch && (
        <input
          ref={props.searchRef}
          type="search"
          className="explorer-search"
          placeholder="Go to object (Ctrl+P)"
          aria-label="Go to object"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown') (e.preventDefault(), e.currentTarget.parentElement?.querySelector<HTMLElement>('.tree-row')?.focus());
            if (e.key === 'Escape') setQuery('');
            // Enter opens the first object found, as a click on it would.
            if (e.key === 'Enter' && query.trim()) {
              e.preventDefault();
              if (results && resultsQuery.current === query) {
                if (results[0]) activate(results[0]);
              } else {
                commands.search_objects(props.sessionId, query).then((r) => r[0] && activate(r[0]), (x) => setError(errorOf(x)));
              }
            }
          }}
        />
      )}
      {counting && (
        <div className="toolbar" role="status" aria-label="Counting rows">
          <span className="muted">Counting the rows of {counting.name}…</span>
          {canCancel && (
            <button disabled={counting.cancelling} onClick={() => void cancelCount()}>{counting.cancelling ? 'Cancelling…' : 'Cancel'}</button>
          )}
        </div>
      )}
      {error && <SessionError error={error} sessionId={props.sessionId} retry={() => setError(null)} compact />}
      <ul className="tree" role="tree" aria-label="Database objects">
        {results ? (
          results.length === 0 ? <li className="muted tree-note">No objects found</li> : renderNodes(results, 0)
        ) : (
          <>
            {root?.loading && !root.children && <li className="muted tree-note">Loading…</li>}
            {root?.error && <li><SessionError error={root.error} sessionId={props.sessionId} retry={reloadAll} compact /></li>}
            {root?.children && renderNodes(root.children, 0)}
          </>
        )}
      </ul>
      {newTable && (
        <CreateTableDialog sessionId={props.sessionId} connectionId={props.connectionId} place={newTable} flavor={flavor} onClose={() => setNewTable(null)} />
      )}
      {newObject && (
        <NewObjectDialog sessionId={props.sessionId} connectionId={props.connectionId} kind={newObject.kind} within={newObject.within} flavor={flavor}
          onClose={() => setNewObject(null)} />
      )}
      {importing && <ImportDialog sessionId={props.sessionId} object={importing} onClose={() => setImporting(null)} />}
      {exporting && (
        <ExportDialog sessionId={props.sessionId} source={{ type: 'table', object: exporting }} defaultName={exporting.name} onClose={() => setExporting(null)} />
      )}
    </div>
  );
}

function TreeMenu(props: { onClose: () => void; children: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, props.onClose);
  return <div ref={ref} className="menu tree-menu" role="menu" onMouseLeave={props.onClose}>{props.children}</div>;
}

function MenuItem(props: { label: string; run: () => void }) {
  return <button role="menuitem" onClick={props.run}>{props.label}</button>;
}

function kindIcon(kind: string): string {
  switch (kind) {
    case 'database': return '◉';
    case 'schema': return '◫';
    case 'table': return '▦';
    case 'view': return '◧';
    case 'materialized_view': return '◨';
    case 'index': return '⌗';
    case 'sequence': return '№';
    case 'trigger': return 'ϟ';
    case 'function':
    case 'procedure': return 'ƒ';
    case 'group': return '▸';
    default: return '•';
  }
}
