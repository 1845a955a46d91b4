// Application-wide state: saved connections and engines, live sessions by id,
// the open tabs, and notices for background work.
import { commands, isConnectionLoss, sessionGone, setSessionRecovery, transactionLost } from '../ipc/commands';
import { listen } from '../ipc/bridge';
import type { ConnectionList, EngineInfo, ErrorReply, ObjectRef, SessionInfo, TxState } from '../ipc/types';
import { createStore } from './store';

// ---- connections and engines ----

export const connectionsStore = createStore<ConnectionList>({ connections: [], folders: [] });
export const enginesStore = createStore<EngineInfo[]>([]);

export async function reloadConnections(): Promise<void> {
  connectionsStore.set(await commands.list_connections());
}

/** A short label of a connection for tabs: its name, or the id while the list is loading. */
export function connectionLabel(connectionId: string | null): string | null {
  if (!connectionId) return null;
  return connectionsStore.get().connections.find((c) => c.id === connectionId)?.name ?? null;
}

export function engineOf(engine: string): EngineInfo | null {
  return enginesStore.get().find((e) => e.engine === engine) ?? null;
}

// ---- sessions ----

export interface LiveSession {
  info: SessionInfo;
  tx: TxState;
  /** Closed by the idle closer or found gone: Reconnect keeps the id. */
  closed: boolean;
  /** Its open transaction was lost under another call than a statement's, and no statement has said so yet. */
  untoldLoss?: boolean;
}

export const sessionsStore = createStore<Record<string, LiveSession>>({});

export function putSession(info: SessionInfo, tx: TxState = 'auto'): LiveSession {
  const live: LiveSession = { info, tx, closed: false };
  sessionsStore.set((s) => ({ ...s, [info.session_id]: live }));
  return live;
}

export function patchSession(id: string, patch: Partial<LiveSession>): void {
  sessionsStore.set((s) => (s[id] ? { ...s, [id]: { ...s[id], ...patch } } : s));
}

export function dropSession(id: string): void {
  sessionsStore.set((s) => {
    const next = { ...s };
    delete next[id];
    return next;
  });
}

/**
 * Reconnects under the same id; a closed session comes back as a new one with this id,
 * on `database` when given (the core knows it only while the old session is registered).
 */
export async function reconnectSession(id: string, database: string | null = null): Promise<LiveSession> {
  const old = sessionsStore.get()[id];
  if (!old) throw new Error('Unknown session.');
  const info = await commands.reconnect(id, old.info.connection.id, database);
  // Whoever reconnected (the explorer's refresh, a screen's Reconnect), a
  // transaction open on the old connection is gone: the next statement of a
  // tab on this session says so instead of running on its own.
  const untold = old.tx !== 'auto' || old.untoldLoss === true;
  const live = putSession(info, 'auto');
  if (!untold) return live;
  patchSession(id, { untoldLoss: true });
  return sessionsStore.get()[id] ?? live;
}

// One reconnect per session however many calls find it lost at once.
const recovering = new Map<string, Promise<boolean>>();

/**
 * Reconnects a lost session for the calls that use it, on the database it was
 * opened on. A session in a transaction is left to the user: its work is gone
 * with the connection, and a call that went on in a new one would hide that.
 */
export function recoverSession(id: string): Promise<boolean> {
  const live = sessionsStore.get()[id];
  if (!live || live.tx !== 'auto') return Promise.resolve(false);
  let pending = recovering.get(id);
  if (!pending) {
    pending = reconnectSession(id).then(() => true).finally(() => recovering.delete(id));
    recovering.set(id, pending);
  }
  return pending;
}

setSessionRecovery({
  lost: (id) => sessionsStore.get()[id]?.closed === true,
  recover: recoverSession,
  note: (id, error, command) => noteSessionError(id, error, command ?? null),
  inTransaction: (id) => (sessionsStore.get()[id]?.tx ?? 'auto') !== 'auto',
  takeUntoldLoss: (id) => {
    if (!sessionsStore.get()[id]?.untoldLoss) return false;
    patchSession(id, { untoldLoss: false });
    return true;
  },
});

// ---- the database an editor tab runs on ----

/** Engines whose editor runs on a named database the tab can choose; the others keep their session's. */
const NAMED_DATABASES = new Set(['postgres', 'cockroachdb', 'redshift', 'greenplum', 'vertica', 'mysql', 'mariadb', 'singlestore', 'sqlserver', 'clickhouse', 'snowflake']);

/** The database an editor tab made for `database` of an `engine` connection runs on; none where the engine has no choice. */
export function editorDatabaseFor(engine: string | null | undefined, database: string | null | undefined): string | null {
  return engine && database && NAMED_DATABASES.has(engine) ? database : null;
}

/** Engines whose editor can put a run's unqualified names in a schema the tab chooses. */
const CHOSEN_SCHEMAS = new Set(['postgres', 'cockroachdb', 'redshift', 'greenplum']);

/** The schema an editor tab made for `schema` of an `engine` connection runs in; none where the engine has no choice. */
export function editorSchemaFor(engine: string | null | undefined, schema: string | null | undefined): string | null {
  return engine && schema && CHOSEN_SCHEMAS.has(engine) ? schema : null;
}

/** Per connection, the database and schema of the row last selected in its explorer. */
export const explorerPlaceStore = createStore<Record<string, { database: string | null; schema: string | null }>>({});

/** Notes the explorer row `n` of a connection as the place a new editor tab runs in. */
export function noteExplorerPlace(connectionId: string, n: ObjectRef): void {
  const place = { database: n.kind === 'database' ? n.name : n.database, schema: n.kind === 'schema' ? n.name : n.schema };
  const old = explorerPlaceStore.get()[connectionId];
  if (old?.database === place.database && old?.schema === place.schema) return;
  explorerPlaceStore.set((s) => ({ ...s, [connectionId]: place }));
}

/** Where an editor tab of a connection runs: the database and schema selected in its explorer, as far as its engine can choose them. */
function editorPlaceOf(connectionId: string | null): Pick<Tab, 'editorDatabase' | 'editorSchema'> {
  const place = connectionId ? explorerPlaceStore.get()[connectionId] : undefined;
  const engine = connectionsStore.get().connections.find((c) => c.id === connectionId)?.config.engine;
  return { editorDatabase: editorDatabaseFor(engine, place?.database), editorSchema: editorSchemaFor(engine, place?.schema) };
}

/** A new editor tab of a connection, on the database and schema selected in its explorer. */
export function openNewEditor(connectionId: string | null): void {
  openTab({ kind: 'editor', title: 'Query', connectionId, sessionId: null, text: '', ...editorPlaceOf(connectionId) });
}

/**
 * An editor tab without a session moved to another connection: it runs where
 * a new tab of that connection would, never in the database or schema of the
 * one it left.
 */
export function switchEditorConnection(tabId: string, connectionId: string | null): Pick<Tab, 'editorDatabase' | 'editorSchema'> {
  const place = editorPlaceOf(connectionId);
  patchTab(tabId, { connectionId, ...place });
  return place;
}

/** Engines whose one session reaches every database: a run switches to the tab's database. */
const SWITCHES_DATABASE = new Set(['mysql', 'mariadb', 'singlestore', 'clickhouse']);

/**
 * What a run of a tab on `wanted` needs of a session of `engine` that is on `current`:
 * nothing, a switch the run itself makes, or a session of that database in place of this one.
 */
export function databaseStep(engine: string, current: string | null, wanted: string | null): 'none' | 'switch' | 'reopen' {
  if (!wanted || wanted === current) return 'none';
  return SWITCHES_DATABASE.has(engine) ? 'switch' : 'reopen';
}

/**
 * Marks a session closed when a call says it is gone. The transaction goes
 * back to auto where the core put it there (a loss of the session's own
 * connection under `command`, see transactionLost) or the session is gone; a
 * loss another call met first (the explorer's) leaves the tab's transaction
 * standing, so the tab's next statement is not run again on a new connection
 * unseen but gets the core's own words for the loss.
 */
export function noteSessionError(id: string, error: ErrorReply, command: string | null = null): void {
  if (!isConnectionLoss(error)) return;
  // A session the core no longer has says nothing of its transaction: the
  // tab's next call names its loss (see `call`), and only then is it auto.
  const closedOnly = error.kind === 'not_found';
  if (sessionsStore.get()[id]?.tx !== 'auto' && (transactionLost(command, error) || (sessionGone(error) && !closedOnly))) patchSession(id, { tx: 'auto', untoldLoss: true });
  if (sessionGone(error)) patchSession(id, { closed: true });
}

let sessionEvents = false;
export function startSessionEvents(): void {
  if (sessionEvents) return;
  sessionEvents = true;
  listen('session-closed', (p) => patchSession(p.session_id, { closed: true }));
}

// ---- tabs ----

export type TabKind = 'editor' | 'table' | 'structure' | 'history' | 'scripts' | 'settings' | 'about' | 'monitor' | 'users'
  | 'schema_diff' | 'migrations' | 'keys' | 'compare' | 'documents';

export interface Tab {
  id: string;
  kind: TabKind;
  title: string;
  connectionId: string | null;
  /** Editor tabs own a session; data and structure tabs use the connection's browse session. */
  sessionId: string | null;
  object?: ObjectRef;
  /** Initial text of an editor tab. */
  text?: string;
  scriptId?: string | null;
  filePath?: string | null;
  /**
   * A fingerprint of the file's text as the tab last read or wrote it (fileFingerprint), kept
   * with the tab so that a save after a reload or a restart still sees another program's change.
   */
  fileSeen?: string;
  dirty?: boolean;
  /** The numbered database a key browser tab opens on. */
  database?: number;
  /** The database an editor tab runs on; none: its session's own. */
  editorDatabase?: string | null;
  /** The schema its unqualified names go to; none: the session's search path. */
  editorSchema?: string | null;
  /** What a form tab (a data compare) holds typed, kept with the tab so that a reload brings it back. */
  fields?: Record<string, unknown>;
  /** The text came back from the store with its credentials masked (no keychain kept them): the tab says so until dismissed. */
  secretsMasked?: boolean;
}

/** A fingerprint of a file's text (53-bit, with its length): a change by another program shows as another. */
export function fileFingerprint(text: string): string {
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return `${text.length}:${(4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(36)}`;
}

/**
 * Whether the file now reads `now` though the tab last saw another text: `disk` when this page
 * read or wrote it, else the fingerprint kept with the tab. A file no longer there, or one the
 * tab never saw, has not changed under it.
 */
export function fileChangedSince(now: string | null, disk: string | undefined, seen: string | undefined): boolean {
  if (now === null) return false;
  if (disk !== undefined) return now !== disk;
  return seen !== undefined && fileFingerprint(now) !== seen;
}

/** The database a tab works on, as far as the page knows it. */
export function tabDatabase(tab: Tab, sessions: Record<string, LiveSession>): string | null {
  if (tab.editorDatabase) return tab.editorDatabase;
  if (tab.object?.database) return tab.object.database;
  const live = tab.sessionId ? sessions[tab.sessionId] : undefined;
  return live?.info.server.database || null;
}

/**
 * The name a tab shows: its title, and its database when another open tab of
 * the same connection (which the tab names beside it) has the same title.
 */
export function tabLabel(tab: Tab, tabs: readonly Tab[], sessions: Record<string, LiveSession>): string {
  if (!tabs.some((t) => t.id !== tab.id && t.title === tab.title && t.connectionId === tab.connectionId)) return tab.title;
  const database = tabDatabase(tab, sessions);
  return database ? `${tab.title} · ${database}` : tab.title;
}

export interface Workspace {
  tabs: Tab[];
  active: string | null;
  /** Browse session per connection id, for the explorer and data views. */
  browse: Record<string, string>;
  /** The connection whose explorer the sidebar shows. */
  current: string | null;
  view: 'start' | 'workspace';
}

export const workspaceStore = createStore<Workspace>({ tabs: [], active: null, browse: {}, current: null, view: 'start' });

/** The generic names an editor tab gets before it has one of its own. */
const UNNAMED = /^(Query)?$/;

/** "Query N" for a new editor tab: one more than the highest number among the open ones. */
export function nextQueryTitle(titles: readonly string[]): string {
  let n = 0;
  for (const t of titles) {
    const m = /^Query (\d+)$/.exec(t);
    if (m) n = Math.max(n, Number(m[1]));
  }
  return `Query ${n + 1}`;
}

let tabCounter = 0;
/** Opens a tab, or shows the open one with that id. An unnamed editor tab is numbered. */
export function openTab(tab: Omit<Tab, 'id'> & { id?: string }): string {
  const id = tab.id ?? `tab-${++tabCounter}`;
  workspaceStore.set((w) => {
    const existing = w.tabs.find((t) => t.id === id);
    const title = tab.kind === 'editor' && UNNAMED.test(tab.title) ? nextQueryTitle(w.tabs.map((t) => t.title)) : tab.title;
    return {
      ...w,
      tabs: existing ? w.tabs : [...w.tabs, { ...tab, title, id }],
      active: id,
      view: 'workspace',
    };
  });
  return id;
}

export function patchTab(id: string, patch: Partial<Tab>): void {
  workspaceStore.set((w) => ({ ...w, tabs: w.tabs.map((t) => (t.id === id ? { ...t, ...patch } : t)) }));
}

export function closeTabNow(id: string): void {
  workspaceStore.set((w) => {
    const i = w.tabs.findIndex((t) => t.id === id);
    if (i < 0) return w;
    const tabs = w.tabs.filter((t) => t.id !== id);
    const active = w.active === id ? (tabs[Math.min(i, tabs.length - 1)]?.id ?? null) : w.active;
    return { ...w, tabs, active };
  });
}

export function moveTab(id: string, delta: number): void {
  workspaceStore.set((w) => {
    const i = w.tabs.findIndex((t) => t.id === id);
    const j = i + delta;
    if (i < 0 || j < 0 || j >= w.tabs.length) return w;
    const tabs = [...w.tabs];
    [tabs[i], tabs[j]] = [tabs[j], tabs[i]];
    return { ...w, tabs };
  });
}

export function cycleTab(delta: number): void {
  workspaceStore.set((w) => {
    if (w.tabs.length === 0) return w;
    const i = Math.max(0, w.tabs.findIndex((t) => t.id === w.active));
    return { ...w, active: w.tabs[(i + delta + w.tabs.length) % w.tabs.length].id, view: 'workspace' };
  });
}

/** Opens (or reuses) the browse session of a connection and shows its explorer. */
export async function openConnection(connectionId: string): Promise<string> {
  const w = workspaceStore.get();
  const existing = w.browse[connectionId];
  if (existing && sessionsStore.get()[existing]) {
    // A browse session lost to a dropped tunnel or server comes back here, so
    // Connect in the list and switching to the connection restore its screens.
    if (sessionsStore.get()[existing].closed) await reconnectSession(existing);
    clearConnectAgainNotices();
    workspaceStore.set((ws) => ({ ...ws, current: connectionId, view: 'workspace' }));
    return existing;
  }
  const info = await commands.connect(connectionId);
  clearConnectAgainNotices();
  putSession(info);
  workspaceStore.set((ws) => ({ ...ws, browse: { ...ws.browse, [connectionId]: info.session_id }, current: connectionId, view: 'workspace' }));
  // A connect may have ended what a killed run left on the server; it says so there.
  void showStartNotices().catch(() => undefined);
  void reloadConnections().catch(() => undefined);
  void import('./persist').then((p) => p.restoreTabs(connectionId));
  return info.session_id;
}

// ---- structure changes ----

/** The last statement that changed the structure of a connection's objects; explorers read it again. */
export const structureStore = createStore<{ connectionId: string; serial: number } | null>(null);
let structureSerial = 0;
export function noteStructureChange(connectionId: string): void {
  structureStore.set({ connectionId, serial: ++structureSerial });
}

/** True for a statement that creates, drops, alters or renames an object (comments before it skipped). */
export function changesStructure(sql: string): boolean {
  const code = sql.replace(/^(\s+|--[^\n]*(\n|$)|\/\*[\s\S]*?\*\/)*/, '');
  return /^(create|drop|alter|rename|comment\s+on)\b/i.test(code);
}

// ---- notices (background work only; errors of a panel are shown in the panel) ----

export interface Notice {
  id: number;
  text: string;
  level: 'info' | 'error';
}

export const noticesStore = createStore<Notice[]>([]);
let noticeId = 0;
export function notify(text: string, level: Notice['level'] = 'info', ms = level === 'error' ? 8000 : 4000): number {
  const id = ++noticeId;
  noticesStore.set((n) => [...n, { id, text, level }]);
  setTimeout(() => noticesStore.set((n) => n.filter((x) => x.id !== id)), ms);
  return id;
}

// The start notices that ask the user to connect again (what an earlier
// page's end closed): a connect the user makes has done what they ask.
const connectAgainNotices = new Set<number>();

function clearConnectAgainNotices(): void {
  if (connectAgainNotices.size === 0) return;
  const done = new Set(connectAgainNotices);
  connectAgainNotices.clear();
  noticesStore.set((n) => n.filter((x) => !done.has(x.id)));
}

/**
 * Says once what the last run's end or a crash of the page stopped (a restore
 * stopped with the program, the connections a crash closed), as the core noted
 * it under "start_notices", and empties the list.
 */
export async function showStartNotices(): Promise<void> {
  const value = await commands.get_ui_state('start_notices').catch(() => null);
  if (!Array.isArray(value) || value.length === 0) return;
  await commands.set_ui_state('start_notices', []).catch(() => undefined);
  // Read at leisure: what they say is not in the window any more.
  for (const text of value) {
    if (typeof text !== 'string') continue;
    const id = notify(text, 'error', 30000);
    if (/connect again/i.test(text)) connectAgainNotices.add(id);
  }
}

/** The current text of each editor tab, kept outside the store so typing does not re-render the frame. */
export const tabTexts = new Map<string, string>();

/** The editor tab that last had focus, for "insert into editor". */
/** Counts saved and deleted snippets, so every open editor reads the list again. */
export const snippetsRevision = createStore(0);

export const lastEditor = createStore<{ tabId: string; insert: (text: string) => void } | null>(null);
