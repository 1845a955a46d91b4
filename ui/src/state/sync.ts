// The two folder syncs as the page shows them: the connection sync status
// and the scripts-folder status, read once on load (the start-up runs may
// have sent their events before the page listened) and then kept by the
// "sync-status" and "scripts-folder" events.
import { isAvailable } from '../ipc/available';
import { listen } from '../ipc/bridge';
import { commands } from '../ipc/commands';
import type { ScriptsFolderStatus, SyncStatus } from '../ipc/types';
import { reloadConnections } from './app';
import { createStore } from './store';

export const OFF_STATUS: SyncStatus = {
  folder: null, has_passphrase: false, running: false, last_synced_at: null, error: null, hint: null, warnings: [], changed: false, connections: 0, pending: false, waiting: null,
};

export const syncStatusStore = createStore<SyncStatus>(OFF_STATUS);
export const scriptsStatusStore = createStore<ScriptsFolderStatus>({ folder: null, report: null, error: null });
/** Rises whenever the scripts folder changed saved scripts; lists of scripts reload on it. */
export const scriptsRevision = createStore(0);

export function adoptSyncStatus(status: SyncStatus): void {
  syncStatusStore.set(status);
  if (!status.running && status.changed) void reloadConnections().catch(() => undefined);
}

export function adoptScriptsStatus(status: ScriptsFolderStatus): void {
  scriptsStatusStore.set(status);
  const changed = status.report?.changed_ids ?? [];
  if (changed.length === 0) return;
  // Open editor tabs of these scripts follow on their own (clean ones reload, dirty ones ask).
  scriptsRevision.set((n) => n + 1);
}

let started = false;
export function startSyncEvents(): void {
  if (started) return;
  started = true;
  listen('sync-status', adoptSyncStatus);
  listen('scripts-folder', adoptScriptsStatus);
  if (isAvailable('sync_status')) void commands.sync_status().then(adoptSyncStatus, () => undefined);
  if (isAvailable('scripts_folder_status')) void commands.scripts_folder_status().then(adoptScriptsStatus, () => undefined);
}

/** What a delete question adds while connection sync is on. */
export function syncDeleteNote(kind: 'connection' | 'folder'): string | undefined {
  if (syncStatusStore.get().folder === null) return undefined;
  return kind === 'connection'
    ? 'Connection sync is on: the connection is deleted from every installation that syncs with this folder, not only from this one.'
    : 'Connection sync is on: the folder is deleted from every installation that syncs with this folder; its connections stay, outside any folder.';
}

/** What the sync status says while a saved change waits for its run. */
export const PENDING_NOTE = 'A saved change is not in the sync file yet.';
