// Editor tabs per connection, kept in the interface state under
// "workspace:<connection id>" so that nothing typed is lost on a crash, and
// reopened when the connection opens again. Writes are debounced to one a
// second per connection.
import { isAvailable } from '../ipc/available';
import { commands } from '../ipc/commands';
import { openTab, tabTexts, workspaceStore, type Tab } from './app';

const MAX_BYTES = 4 * 1024 * 1024;

export interface SavedTab {
  title: string;
  text: string;
  scriptId: string | null;
  filePath: string | null;
  /** The database the tab runs on; absent in tabs saved before tabs had one. */
  database?: string | null;
  schema?: string | null;
}

export function workspaceKey(connectionId: string): string {
  return `workspace:${connectionId}`;
}

/** The saved form of a connection's editor tabs; texts are dropped from the end once the value would pass 4 MiB. */
export function savedTabs(tabs: Tab[], connectionId: string, texts: Map<string, string>): { tabs: SavedTab[] } {
  const out: SavedTab[] = [];
  let size = 16;
  for (const t of tabs) {
    if (t.kind !== 'editor' || t.connectionId !== connectionId) continue;
    const text = texts.get(t.id) ?? t.text ?? '';
    const entry: SavedTab = { title: t.title, text, scriptId: t.scriptId ?? null, filePath: t.filePath ?? null };
    if (t.editorDatabase) entry.database = t.editorDatabase;
    if (t.editorSchema) entry.schema = t.editorSchema;
    const bytes = new TextEncoder().encode(JSON.stringify(entry)).length + 1;
    if (size + bytes > MAX_BYTES) entry.text = '';
    size += new TextEncoder().encode(JSON.stringify(entry)).length + 1;
    out.push(entry);
  }
  return { tabs: out };
}

const timers = new Map<string, number>();

export function schedulePersist(connectionId: string | null): void {
  if (!connectionId || !isAvailable('set_ui_state')) return;
  window.clearTimeout(timers.get(connectionId));
  timers.set(
    connectionId,
    window.setTimeout(() => {
      timers.delete(connectionId);
      const value = savedTabs(workspaceStore.get().tabs, connectionId, tabTexts);
      void commands.set_ui_state(workspaceKey(connectionId), value).catch(() => undefined);
    }, 1000),
  );
}

const restored = new Set<string>();

/** Reopens the saved editor tabs of a connection, once per run. */
export async function restoreTabs(connectionId: string): Promise<void> {
  if (restored.has(connectionId) || !isAvailable('get_ui_state')) return;
  restored.add(connectionId);
  const value = (await commands.get_ui_state(workspaceKey(connectionId)).catch(() => null)) as { tabs?: SavedTab[] } | null;
  const open = workspaceStore.get().tabs;
  for (const t of value?.tabs ?? []) {
    if (typeof t?.text !== 'string') continue;
    if (t.scriptId && open.some((o) => o.scriptId === t.scriptId)) continue;
    openTab({
      kind: 'editor', title: String(t.title || 'Query'), connectionId, sessionId: null, text: t.text, scriptId: t.scriptId ?? null, filePath: t.filePath ?? null,
      editorDatabase: typeof t.database === 'string' && t.database ? t.database : null,
      editorSchema: typeof t.schema === 'string' && t.schema ? t.schema : null,
    });
  }
}

let watching = false;
/** Saves again whenever the set of tabs changes. */
export function startPersistence(): void {
  if (watching) return;
  watching = true;
  let previous = workspaceStore.get().tabs;
  workspaceStore.subscribe(() => {
    const tabs = workspaceStore.get().tabs;
    if (tabs === previous) return;
    const ids = new Set([...previous, ...tabs].filter((t) => t.kind === 'editor').map((t) => t.connectionId));
    const changed = tabs.length !== previous.length || tabs.some((t, i) => previous[i] !== t);
    previous = tabs;
    if (changed) ids.forEach((id) => schedulePersist(id));
  });
}
