// Tabs per connection, kept in the interface state under
// "workspace:<connection id>" so that nothing typed is lost on a crash, and
// reopened when the connection opens again: editor tabs with their text, and
// the data, structure and admin tabs by what they show. Editor tabs of no
// connection that hold text are kept under "workspace:none" and reopen when
// the page starts. Writes are debounced to one a second per connection.
import { isAvailable } from '../ipc/available';
import { listen } from '../ipc/bridge';
import { commands } from '../ipc/commands';
import type { ObjectRef } from '../ipc/types';
import { notify, openTab, tabTexts, workspaceStore, type Tab, type TabKind } from './app';
import { createStore } from './store';

const MAX_BYTES = 4 * 1024 * 1024;

export interface SavedTab {
  title: string;
  text: string;
  scriptId: string | null;
  filePath: string | null;
  /** The fingerprint of its file's text as the tab last read or wrote it. */
  fileSeen?: string;
  /** The database the tab runs on; absent in tabs saved before tabs had one. */
  database?: string | null;
  schema?: string | null;
  /** Text not saved to its file or script, nor run: closing the tab again asks first. */
  dirty?: boolean;
  /**
   * The core stored the text with its credentials masked (it seals them
   * where the system keychain can keep the key, and masks them where not):
   * the text is not what was typed, and the tab says so.
   */
  secretsMasked?: boolean;
}

/** A tab that shows an object or a panel of the connection; it opens again on the connection's browse session. */
export interface SavedView {
  kind: TabKind;
  title: string;
  object: ObjectRef | null;
  database: number | null;
  /** Whether the tab runs on the browse session (the schema diff picks its own). */
  session: boolean;
  /** What follows "<kind>:<session id>" in the tab's id, so that opening the same object again finds the tab. */
  key: string | null;
  /** What the tab's form holds typed; absent when it has no form. */
  fields?: Record<string, unknown>;
}

/** The tabs that come back by what they show. */
const VIEW_KINDS: ReadonlySet<TabKind> = new Set<TabKind>(['table', 'documents', 'structure', 'keys', 'monitor', 'users', 'migrations', 'compare', 'schema_diff']);

function savedView(t: Tab): SavedView {
  const prefix = `${t.kind}:${t.sessionId}`;
  const view: SavedView = {
    kind: t.kind,
    title: t.title,
    object: t.object ?? null,
    database: t.database ?? null,
    session: t.sessionId !== null,
    key: t.sessionId && t.id.startsWith(prefix) ? t.id.slice(prefix.length) : null,
  };
  if (t.fields) view.fields = t.fields;
  return view;
}

/** The tab a saved view opens as on the browse session `browse`; null for an entry this page cannot show. */
export function viewTab(v: unknown, connectionId: string, browse: string): (Omit<Tab, 'id'> & { id?: string }) | null {
  const s = v as Partial<SavedView> | null;
  if (!s || typeof s !== 'object' || typeof s.kind !== 'string' || !VIEW_KINDS.has(s.kind) || typeof s.title !== 'string') return null;
  const sessionId = s.session === false ? null : browse;
  const tab: Omit<Tab, 'id'> & { id?: string } = { kind: s.kind, title: s.title, connectionId, sessionId };
  if (s.object && typeof s.object === 'object') tab.object = s.object;
  if (typeof s.database === 'number') tab.database = s.database;
  if (s.fields && typeof s.fields === 'object' && !Array.isArray(s.fields)) tab.fields = s.fields;
  if (typeof s.key === 'string' && sessionId) tab.id = `${s.kind}:${sessionId}${s.key}`;
  return tab;
}

export function workspaceKey(connectionId: string | null): string {
  return `workspace:${connectionId ?? 'none'}`;
}

/** The saved form of a connection's tabs, in strip order; texts are dropped from the end once the value would pass 4 MiB. */
export function savedTabs(tabs: Tab[], connectionId: string | null, texts: Map<string, string>): { tabs: (SavedTab | SavedView)[] } {
  const out: (SavedTab | SavedView)[] = [];
  let size = 16;
  for (const t of tabs) {
    if (t.connectionId !== connectionId) continue;
    if (VIEW_KINDS.has(t.kind)) {
      const view = savedView(t);
      size += new TextEncoder().encode(JSON.stringify(view)).length + 1;
      out.push(view);
      continue;
    }
    if (t.kind === 'settings' && connectionId === null && t.fields) {
      // Settings changed and not saved: kept as an editor's text is.
      const view: SavedView = { kind: 'settings', title: t.title, object: null, database: null, session: false, key: null, fields: t.fields };
      size += new TextEncoder().encode(JSON.stringify(view)).length + 1;
      out.push(view);
      continue;
    }
    if (t.kind !== 'editor') continue;
    const text = texts.get(t.id) ?? t.text ?? '';
    // An empty tab of no connection would only stand in front of the start view next time.
    if (connectionId === null && text === '' && !t.filePath) continue;
    const entry: SavedTab = { title: t.title, text, scriptId: t.scriptId ?? null, filePath: t.filePath ?? null };
    if (t.editorDatabase) entry.database = t.editorDatabase;
    if (t.editorSchema) entry.schema = t.editorSchema;
    if (t.dirty) entry.dirty = true;
    if (t.secretsMasked) entry.secretsMasked = true;
    if (t.filePath && t.fileSeen) entry.fileSeen = t.fileSeen;
    const bytes = new TextEncoder().encode(JSON.stringify(entry)).length + 1;
    if (size + bytes > MAX_BYTES) entry.text = '';
    size += new TextEncoder().encode(JSON.stringify(entry)).length + 1;
    out.push(entry);
  }
  return { tabs: out };
}

const timers = new Map<string | null, number>();

// Writes sent and not yet answered: the program's end waits for them.
const writing = new Set<Promise<unknown>>();

// Connections whose newest write failed: what their tabs hold is only on this page.
const failed = new Set<string | null>();

/** How long a failed write waits before it is tried again. */
const RETRY_MS = 5000;

/** The words for a failed write: a full disk is named as such, other failures in their own words. */
export function whyNotKept(e: unknown): string {
  const message = e instanceof Error ? e.message : typeof e === 'object' && e && 'message' in e ? String((e as { message: unknown }).message) : String(e);
  if (/disk is full|no space left|disk full/i.test(message)) {
    return 'the disk of the data folder is full. Free some space; the text stays on this page until it can be kept.';
  }
  return `${message} The text stays on this page until it can be kept.`;
}

/** True while some tab text is not stored: waiting for its second, on its way, or its write failed. */
export const unstoredStore = createStore(false);
const noteUnstored = () => unstoredStore.set(timers.size > 0 || writing.size > 0 || failed.size > 0);

// Another tab took the page's place: what this one holds was saved, and it
// writes nothing over what that tab keeps.
let stopped = false;

function persistNow(connectionId: string | null): void {
  window.clearTimeout(timers.get(connectionId));
  timers.delete(connectionId);
  if (stopped) return noteUnstored();
  const value = savedTabs(workspaceStore.get().tabs, connectionId, tabTexts);
  const write = commands.set_ui_state(workspaceKey(connectionId), value).then(
    () => {
      if (failed.delete(connectionId) && failed.size === 0) notify('Your typing is kept again.');
    },
    (e: unknown) => {
      // Said once while it lasts, and tried again until a write goes through.
      if (failed.size === 0) notify(`Your typing cannot be kept: ${whyNotKept(e)}`, 'error', 30000);
      failed.add(connectionId);
      if (!timers.has(connectionId)) timers.set(connectionId, window.setTimeout(() => persistNow(connectionId), RETRY_MS));
    },
  );
  writing.add(write);
  void write.finally(() => {
    writing.delete(write);
    noteUnstored();
  });
}

export function schedulePersist(connectionId: string | null): void {
  if (!isAvailable('set_ui_state')) return;
  window.clearTimeout(timers.get(connectionId));
  timers.set(connectionId, window.setTimeout(() => persistNow(connectionId), 1000));
  noteUnstored();
}

/** Sends the writes still waiting for their second, when the page is about to go; resolves once every write is stored. */
export function flushPersist(): Promise<void> {
  for (const id of [...timers.keys()]) persistNow(id);
  return Promise.all([...writing]).then(() => undefined);
}

/** Saves what is waiting, then saves nothing more. */
export async function stopPersistence(): Promise<void> {
  await flushPersist();
  stopped = true;
}

const restored = new Set<string | null>();

/** Reopens the saved editor tabs of a connection (or of none, at the start), once per run. */
export async function restoreTabs(connectionId: string | null): Promise<void> {
  if (restored.has(connectionId) || !isAvailable('get_ui_state')) return;
  restored.add(connectionId);
  const value = (await commands.get_ui_state(workspaceKey(connectionId)).catch(() => null)) as { tabs?: SavedTab[] } | null;
  const open = workspaceStore.get().tabs;
  const browse = connectionId ? workspaceStore.get().browse[connectionId] : undefined;
  for (const t of value?.tabs ?? []) {
    const kept = t as Partial<SavedView> | null;
    if (connectionId === null && kept?.kind === 'settings' && kept.fields && typeof kept.fields === 'object') {
      openTab({ id: 'settings', kind: 'settings', title: 'Settings', connectionId: null, sessionId: null, fields: kept.fields });
      continue;
    }
    const view = browse && connectionId ? viewTab(t, connectionId, browse) : null;
    if (view) {
      openTab(view);
      continue;
    }
    if (typeof t?.text !== 'string') continue;
    if (t.scriptId && open.some((o) => o.scriptId === t.scriptId)) continue;
    openTab({
      kind: 'editor', title: String(t.title || 'Query'), connectionId, sessionId: null, text: t.text, scriptId: t.scriptId ?? null, filePath: t.filePath ?? null,
      editorDatabase: typeof t.database === 'string' && t.database ? t.database : null,
      editorSchema: typeof t.schema === 'string' && t.schema ? t.schema : null,
      ...(t.dirty === true ? { dirty: true } : {}),
      ...(t.secretsMasked === true ? { secretsMasked: true } : {}),
      ...(t.filePath && typeof t.fileSeen === 'string' ? { fileSeen: t.fileSeen } : {}),
    });
  }
}

let watching = false;
/** Saves again whenever the set of tabs changes. */
export function startPersistence(): void {
  if (watching) return;
  watching = true;
  // The desktop window calls this before it ends the program by any way.
  (window as { __cvFlush?: () => Promise<void> }).__cvFlush = flushPersist;
  // And browser mode's server says so as it ends.
  listen('app-closing', () => void flushPersist());
  let previous = workspaceStore.get().tabs;
  workspaceStore.subscribe(() => {
    const tabs = workspaceStore.get().tabs;
    if (tabs === previous) return;
    const ids = new Set([...previous, ...tabs].filter((t) => t.kind === 'editor' || t.kind === 'settings' || VIEW_KINDS.has(t.kind)).map((t) => t.connectionId));
    const changed = tabs.length !== previous.length || tabs.some((t, i) => previous[i] !== t);
    previous = tabs;
    if (changed) ids.forEach((id) => schedulePersist(id));
  });
}
