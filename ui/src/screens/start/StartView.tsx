// The start view: saved connections with favourites, recent ones and
// folders; connect, edit, duplicate, copy as URL, move and delete.
import { useEffect, useMemo, useRef, useState } from 'react';
import { ErrorView } from '../../components/ErrorView';
import { Modal } from '../../components/Modal';
import { usePathPrompt } from '../../components/PathField';
import { writeChosenPath } from '../../components/confirm';
import { relativeTime, formatTime } from '../../format/text';
import { commands } from '../../ipc/commands';
import { useAvailable } from '../../ipc/available';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply, ImportSummary, KeychainStatus, SavedConnection } from '../../ipc/types';
import {
  connectionsStore, engineOf, enginesStore, notify, openConnection, reloadConnections, sessionsStore, workspaceStore,
} from '../../state/app';
import { useStore } from '../../state/store';
import { syncDeleteNote } from '../../state/sync';
import { connectionSummary, connectionUrl, NO_KEYCHAIN_CONNECT, NO_KEYCHAIN_NOTE, afterConnectFailure, hostKeyOffer } from '../connection/draft';
import { HostKeyChoice } from '../connection/HostKey';
import { ConnectionForm } from '../connection/ConnectionForm';
import { EngineBadge } from '../connection/EngineBadge';
import { markFirstDraw } from './firstDraw';
import { ImportDialog, SummaryView } from './ImportDialog';
import { screenRequest, takeRequest } from '../../state/requests';

const EXPORT_FILTERS = [{ name: 'Corvalith connections', extensions: ['json'] }];
// Files imported in this run: importing one again makes a second copy of
// every connection in it, so the page asks first.
const importedFiles = new Set<string>();

type Filter = { kind: 'all' } | { kind: 'favorites' } | { kind: 'recent' } | { kind: 'folder'; id: string | null };

export function StartView() {
  const list = useStore(connectionsStore);
  useStore(enginesStore);
  const workspace = useStore(workspaceStore);
  const sessions = useStore(sessionsStore);
  const isConnected = (id: string) => {
    const sid = workspace.browse[id];
    return !!sid && !!sessions[sid] && !sessions[sid].closed;
  };
  const canList = useAvailable('list_connections');
  const canSave = useAvailable('save_connection', 'list_engines');
  const canFolders = useAvailable('create_folder');
  const canTrust = useAvailable('trust_host_key');
  const [filter, setFilter] = useState<Filter>({ kind: 'all' });
  const [search, setSearch] = useState('');
  const [error, setError] = useState<ErrorReply | null>(null);
  const [keychain, setKeychain] = useState<KeychainStatus | null>(null);
  const [form, setForm] = useState<{ connection: SavedConnection | null; url?: boolean; askPassword?: string } | null>(null);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [connectError, setConnectError] = useState<{ id: string; error: ErrorReply; noKeychain?: boolean } | null>(null);
  const [ask, setAsk] = useState<{ title: string; text: string; value?: string; confirm?: string; note?: string; run: (v: string) => Promise<void> } | null>(null);
  const canKeychain = useAvailable('keychain_status');
  const canImportTools = useAvailable('detect_connection_sources', 'read_connection_source', 'import_connection_list');
  const canImportFile = useAvailable('import_connections');
  const canExport = useAvailable('export_connections');
  const [importing, setImporting] = useState(false);
  const [fileSummary, setFileSummary] = useState<ImportSummary | null>(null);
  const listRef = useRef<HTMLUListElement>(null);

  useEffect(markFirstDraw, []);

  useEffect(() => {
    if (canList) reloadConnections().catch((e) => setError(errorOf(e)));
    if (canKeychain) commands.keychain_status().then(setKeychain).catch(() => undefined);
  }, [canList, canKeychain]);

  const shown = useMemo(() => {
    const q = search.trim().toLowerCase();
    let items = list.connections.filter(
      (c) => !q || c.name.toLowerCase().includes(q) || c.config.host.toLowerCase().includes(q) || c.config.database.toLowerCase().includes(q),
    );
    if (filter.kind === 'favorites') items = items.filter((c) => c.favorite);
    if (filter.kind === 'folder') items = items.filter((c) => c.folder_id === filter.id);
    if (filter.kind === 'recent') {
      items = items.filter((c) => c.last_used_at !== null).sort((a, b) => (b.last_used_at ?? 0) - (a.last_used_at ?? 0)).slice(0, 15);
    }
    return items;
  }, [list, filter, search]);

  const act = async (f: () => Promise<unknown>) => {
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(errorOf(e));
    }
  };

  const connect = async (c: SavedConnection) => {
    setConnecting(c.id);
    setConnectError(null);
    try {
      await openConnection(c.id);
    } catch (e) {
      const error = errorOf(e);
      // A connection that was imported or saved without its password goes to its form, the password field ready;
      // without a keychain the form could not keep it, so the error says what to start instead.
      const route = afterConnectFailure(error, canSave, keychain ? keychain.available : null);
      if (route === 'ask_password') setForm({ connection: c, askPassword: error.message });
      else if (route === 'no_keychain') setConnectError({ id: c.id, error: { ...error, action: NO_KEYCHAIN_CONNECT }, noKeychain: true });
      else setConnectError({ id: c.id, error });
    } finally {
      setConnecting(null);
    }
  };

  if (!canList) {
    return (
      <div className="empty-state">
        <h1>Corvalith</h1>
        <p>This build of the core does not answer the connection commands yet, so there is nothing to connect to.</p>
      </div>
    );
  }

  const moveTo = (c: SavedConnection, folderId: string | null) =>
    act(async () => {
      await commands.save_connection({
        id: c.id, name: c.name, folder_id: folderId, environment: c.environment, favorite: c.favorite, config: c.config,
        password: { action: 'keep' }, ssh_secrets: c.ssh_secrets.map(() => ({ action: 'keep' as const })),
      });
      await reloadConnections();
    });

  // The file of an export or import: from the file dialog, or typed in a browser.
  const connectionsFile = usePathPrompt();
  const exportFile = () =>
    act(() =>
      connectionsFile.withPath({
        request: { kind: 'save', title: 'Export connections', defaultPath: 'corvalith-connections.json', filters: EXPORT_FILTERS },
        label: 'File path',
        action: 'Export',
        work: async (path, fromDialog) => {
          const written = await writeChosenPath(path, fromDialog, (replace) => commands.export_connections(path, null, replace), { writer: 'The export' });
          if (written === null) return;
          notify(`Exported ${written} ${written === 1 ? 'connection' : 'connections'} (without passwords).`);
        },
      }),
    );

  const importFile = () =>
    act(() =>
      connectionsFile.withPath({
        request: { kind: 'open', title: 'Import connections', filters: EXPORT_FILTERS },
        label: 'File path',
        action: 'Import',
        example: '/home/me/corvalith-connections.json',
        work: async (path) => {
          const run = async () => {
            const summary = await commands.import_connections(path);
            importedFiles.add(path);
            await reloadConnections();
            setFileSummary(summary);
          };
          if (importedFiles.has(path)) {
            setAsk({ title: 'Import this file again?', text: '', confirm: 'Import again', note: `${path} was imported already. Importing it again adds a second copy of every connection in it.`, run });
          } else {
            await run();
          }
        },
      }),
    );

  const folderName = (id: string | null) => list.folders.find((f) => f.id === id)?.name;
  const sel = (f: Filter) => JSON.stringify(f) === JSON.stringify(filter);


  // The command palette's New connection and imports.
  const requested = useStore(screenRequest);
  useEffect(() => {
    if (canSave && takeRequest('new-connection')) setForm({ connection: null });
    else if (canImportTools && takeRequest('import-tools')) setImporting(true);
    else if (canImportFile && takeRequest('import-file')) void importFile();
  }, [requested, canSave, canImportTools, canImportFile]);
  return (
    <div className="start">
      <nav className="start-side" aria-label="Connection groups">
        <input type="search" placeholder="Search connections" value={search} onChange={(e) => setSearch(e.target.value)} aria-label="Search connections" />
        <ul className="side-list">
          <li><button className={sel({ kind: 'all' }) ? 'on' : ''} onClick={() => setFilter({ kind: 'all' })}>All connections</button></li>
          <li><button className={sel({ kind: 'favorites' }) ? 'on' : ''} onClick={() => setFilter({ kind: 'favorites' })}>★ Favourites</button></li>
          <li><button className={sel({ kind: 'recent' }) ? 'on' : ''} onClick={() => setFilter({ kind: 'recent' })}>Recent</button></li>
          <li className="side-head">Folders</li>
          {list.folders.map((f) => (
            <li key={f.id} className="folder-row">
              <button className={sel({ kind: 'folder', id: f.id }) ? 'on' : ''} onClick={() => setFilter({ kind: 'folder', id: f.id })}>{f.name}</button>
              {canFolders && (
                <span className="row-actions">
                  <button className="icon" aria-label={`Rename folder ${f.name}`} onClick={() => setAsk({ title: 'Rename folder', text: 'Folder name', value: f.name, run: async (v) => { await commands.rename_folder(f.id, v); await reloadConnections(); } })}>✎</button>
                  <button className="icon" aria-label={`Delete folder ${f.name}`} onClick={() => setAsk({ title: `Delete the folder ${f.name}?`, text: '', note: syncDeleteNote('folder'), run: async () => { await commands.delete_folder(f.id); await reloadConnections(); } })}>×</button>
                </span>
              )}
            </li>
          ))}
          <li><button className={sel({ kind: 'folder', id: null }) ? 'on' : ''} onClick={() => setFilter({ kind: 'folder', id: null })}>Not in a folder</button></li>
          {canFolders && (
            <li><button className="link" onClick={() => setAsk({ title: 'New folder', text: 'Folder name', value: '', run: async (v) => { await commands.create_folder(v); await reloadConnections(); } })}>+ New folder</button></li>
          )}
        </ul>
      </nav>
      <section className="start-main" aria-label="Connections">
        <header className="start-head">
          <h1>Connections</h1>
          {canSave && <button className="primary" onClick={() => setForm({ connection: null })}>New connection</button>}
          {canSave && <button onClick={() => setForm({ connection: null, url: true })}>Paste connection URL</button>}
          {canImportTools && <button onClick={() => setImporting(true)}>Import from other tools…</button>}
          {canImportFile && <button onClick={() => void importFile()}>Import file…</button>}
          {canExport && list.connections.length > 0 && <button onClick={() => void exportFile()}>Export…</button>}
        </header>
        {error && <ErrorView error={error} />}
        {list.connections.length === 0 ? (
          <div className="empty-state">
            <p>No saved connections yet.</p>
            {canSave && <button className="primary" onClick={() => setForm({ connection: null })}>New connection</button>}
            {canSave && <button onClick={() => setForm({ connection: null, url: true })}>Paste connection URL</button>}
          </div>
        ) : (
          <ul className="conn-list" ref={listRef} aria-label="Saved connections">
            {shown.map((c) => {
              const engine = engineOf(c.config.engine);
              return (
                <li
                  key={c.id}
                  tabIndex={0}
                  aria-label={`${c.name}, ${c.environment}`}
                  className={'conn env-' + c.environment}
                  onDoubleClick={() => void connect(c)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') void connect(c);
                    if (e.key === 'ArrowDown') (e.currentTarget.nextElementSibling as HTMLElement | null)?.focus();
                    if (e.key === 'ArrowUp') (e.currentTarget.previousElementSibling as HTMLElement | null)?.focus();
                  }}
                >
                  <EngineBadge engine={engine} fallback={c.config.engine} />
                  <div className="conn-main">
                    <div className="conn-name">
                      {c.favorite && <span aria-label="favourite">★ </span>}
                      {c.name}
                      <span className={'env-badge env-' + c.environment}>{c.environment}</span>
                      {c.config.read_only && <span className="badge">read-only</span>}
                      {c.config.ssh && <span className="badge">SSH</span>}
                    </div>
                    <div className="conn-sub muted">
                      {connectionSummary(c.config, !!engine?.file_based)}
                      {c.folder_id && ` · ${folderName(c.folder_id) ?? ''}`}
                      {' · '}
                      <span title={c.last_used_at ? formatTime(c.last_used_at) : undefined}>used {relativeTime(c.last_used_at)}</span>
                    </div>
                    {connectError?.id === c.id && (
                      <ErrorView
                        error={connectError.error}
                        compact
                        actions={canSave && !connectError.noKeychain && /password|Read-only|SSH settings/i.test(connectError.error.action ?? '') ? [{ label: 'Edit connection', run: () => setForm({ connection: c }) }] : []}
                      />
                    )}
                    {connectError?.id === c.id && canTrust && (() => {
                      // An imported or synced connection meets its hosts' keys here first.
                      const offer = hostKeyOffer(connectError.error);
                      return offer && <HostKeyChoice key={offer.key.fingerprint} offer={offer} onDone={() => void connect(c)} />;
                    })()}
                  </div>
                  <div className="conn-actions">
                    {isConnected(c.id) ? (
                      <>
                        <span className="badge connected">connected</span>
                        <button onClick={() => void connect(c)} title="Show its explorer and tabs">Open</button>
                      </>
                    ) : (
                      <button className="primary" disabled={connecting === c.id} onClick={() => void connect(c)}>
                        {connecting === c.id ? 'Connecting…' : 'Connect'}
                      </button>
                    )}
                    <ConnectionMenu
                      connection={c}
                      folders={list.folders}
                      onEdit={canSave ? () => setForm({ connection: c }) : undefined}
                      onDuplicate={() => act(async () => { await commands.duplicate_connection(c.id); await reloadConnections(); })}
                      onFavorite={() => act(async () => { await commands.set_favorite(c.id, !c.favorite); await reloadConnections(); })}
                      onCopyUrl={() => { void navigator.clipboard?.writeText(connectionUrl(c.config)); notify('Copied the URL (without the password).'); }}
                      onMove={canSave ? (id) => moveTo(c, id) : undefined}
                      onDelete={() => setAsk({ title: `Delete the connection ${c.name}?`, text: '', note: syncDeleteNote('connection'), run: async () => { await commands.delete_connection(c.id); await reloadConnections(); } })}
                    />
                  </div>
                </li>
              );
            })}
          </ul>
        )}
        {keychain && !keychain.available && <KeychainNote detail={keychain.detail} />}
      </section>
      {form && (
        <ConnectionForm
          connection={form.connection}
          startWithUrl={form.url}
          askPassword={form.askPassword}
          folders={list.folders}
          onClose={() => setForm(null)}
          onSaved={async (saved, connectAfter) => {
            setForm(null);
            await reloadConnections().catch(() => undefined);
            if (connectAfter) await connect(saved);
          }}
        />
      )}
      {connectionsFile.prompt}
      {ask && <AskDialog {...ask} onClose={() => setAsk(null)} />}
      {importing && <ImportDialog onClose={() => setImporting(false)} />}
      {fileSummary && (
        <Modal title="Import connections" onClose={() => setFileSummary(null)} footer={<button className="primary" onClick={() => setFileSummary(null)}>Done</button>}>
          <SummaryView summary={fileSummary} />
          <p className="muted">Passwords are not part of an export file; enter them when you connect.</p>
        </Modal>
      )}
    </div>
  );
}

/**
 * Laid over the foot of the list rather than above it, so the list does not
 * move when the status arrives after it.
 */
function KeychainNote(props: { detail: string | null }) {
  const [open, setOpen] = useState(false);
  const [hidden, setHidden] = useState(false);
  if (hidden) return null;
  return (
    <div className="keychain-note banner warn" role="status">
      <span>{NO_KEYCHAIN_NOTE}</span>
      {props.detail && (
        <button className="link" aria-expanded={open} onClick={() => setOpen(!open)}>{open ? 'Hide details' : 'Details'}</button>
      )}
      <button className="icon" aria-label="Hide this note" onClick={() => setHidden(true)}>×</button>
      {open && props.detail && <pre className="error-detail">{props.detail}</pre>}
    </div>
  );
}

function ConnectionMenu(props: {
  connection: SavedConnection;
  folders: { id: string; name: string }[];
  onEdit?: () => void;
  onDuplicate: () => void;
  onFavorite: () => void;
  onCopyUrl: () => void;
  onMove?: (folderId: string | null) => void;
  onDelete: () => void;
}) {
  const [open, setOpen] = useState(false);
  const c = props.connection;
  const item = (label: string, run: () => void) => (
    <button role="menuitem" onClick={() => { setOpen(false); run(); }}>{label}</button>
  );
  return (
    <div className="menu-wrap" onKeyDown={(e) => e.key === 'Escape' && setOpen(false)}>
      <button aria-haspopup="menu" aria-expanded={open} aria-label={`More actions for ${c.name}`} onClick={() => setOpen(!open)}>⋯</button>
      {open && (
        <div className="menu" role="menu" onMouseLeave={() => setOpen(false)}>
          {props.onEdit && item('Edit', props.onEdit)}
          {item('Duplicate', props.onDuplicate)}
          {item('Copy as URL', props.onCopyUrl)}
          {item(c.favorite ? 'Remove from favourites' : 'Add to favourites', props.onFavorite)}
          {props.onMove && (
            <>
              <div className="menu-head">Move to folder</div>
              {item('No folder', () => props.onMove!(null))}
              {props.folders.map((f) => <span key={f.id}>{item(f.name, () => props.onMove!(f.id))}</span>)}
            </>
          )}
          {item('Delete…', props.onDelete)}
        </div>
      )}
    </div>
  );
}

/** A small in-page dialog for a name, or a plain yes/no when `text` is empty. */
export function AskDialog(props: { title: string; text: string; value?: string; confirm?: string; note?: string; run: (v: string) => Promise<void>; onClose: () => void }) {
  const [value, setValue] = useState(props.value ?? '');
  const [error, setError] = useState<ErrorReply | null>(null);
  const submit = async () => {
    try {
      await props.run(value);
      props.onClose();
    } catch (e) {
      setError(errorOf(e));
    }
  };
  return (
    <Modal
      title={props.title}
      onClose={props.onClose}
      footer={
        <>
          <button onClick={props.onClose}>Cancel</button>
          <button className={props.text || props.confirm ? 'primary' : 'danger'} onClick={() => void submit()}>{props.confirm ?? (props.text ? 'Save' : 'Delete')}</button>
        </>
      }
    >
      {props.note && <p>{props.note}</p>}
      {props.text && (
        <label className="field">
          <span>{props.text}</span>
          <input value={value} onChange={(e) => setValue(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && void submit()} />
        </label>
      )}
      {error && <ErrorView error={error} compact />}
    </Modal>
  );
}
