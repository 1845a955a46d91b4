// The status bar: the active tab's connection, server, the database it runs on, latency,
// TLS and SSH badges, the insecure warning, the transaction state, and jobs.
import { JobsTray } from '../../components/JobsTray';
import { formatDuration } from '../../format/text';
import { tlsSummary } from '../../format/tls';
import { useAvailable } from '../../ipc/available';
import { commands } from '../../ipc/commands';
import { enginesStore, openTab, patchSession, sessionsStore, tabDatabase, workspaceStore } from '../../state/app';
import type { Flavor } from '../../ipc/types';
import { useStore } from '../../state/store';
import { PENDING_NOTE, syncStatusStore } from '../../state/sync';
import { requestSettingsPage } from '../settings/SettingsView';

export function StatusBar() {
  const w = useStore(workspaceStore);
  const sessions = useStore(sessionsStore);
  const canTx = useAvailable('transaction');
  const tab = w.view === 'workspace' ? w.tabs.find((t) => t.id === w.active) : undefined;
  // A tab on a connection speaks of that connection's sessions only, never of
  // the one the explorer shows: a tab moved to another connection has none
  // until its first run.
  const shownConnection = tab?.connectionId ?? w.current;
  const sid = tab?.sessionId ?? (shownConnection ? w.browse[shownConnection] : undefined);
  const live = sid ? sessions[sid] : undefined;
  const info = live?.info;
  // The database the shown tab runs on, which for an editor may not be its session's.
  const database = (tab && tabDatabase(tab, sessions)) || info?.server.database;
  const engines = useStore(enginesStore);
  const fileBased = !!info && !!engines.find((e) => e.engine === info.connection.config.engine)?.file_based;
  return (
    <footer className="statusbar" aria-label="Status">
      {info ? (
        <>
          <span className={'env-dot env-' + info.connection.environment} aria-hidden="true" />
          <span>{info.connection.name}</span>
          <span className={'env-badge env-' + info.connection.environment}>{info.connection.environment}</span>
          <span className="muted">{info.server.version}</span>
          {database && <span aria-label="Database">{database}</span>}
          {tab?.editorSchema && <span aria-label="Schema" className="muted">{tab.editorSchema}</span>}
          <span className="muted">{formatDuration(info.server.latency_ms)}</span>
          {info.server.tls && <span className="badge" title={tlsSummary(info.server.tls)}>TLS</span>}
          {info.tunneled && <span className="badge">SSH</span>}
          {(info.connection.config.read_only || info.server.read_only) && <span className="badge">read-only</span>}
          {info.insecure && <span className="badge warn" title={info.insecure}>⚠ {info.insecure}</span>}
          {live.closed && <span className="badge warn">disconnected</span>}
          {info.capabilities.transactions && !(live.tx === 'auto' && quietAuto(info.flavor, fileBased)) && (
            <span className={'tx-state tx-' + live.tx}>
              transaction: {live.tx}
              {live.tx === 'failed' && canTx && (
                <button className="danger small" onClick={() => void commands.transaction(sid!, 'rollback').then((tx) => patchSession(sid!, { tx }), () => patchSession(sid!, { tx: 'auto' }))}>Rollback</button>
              )}
            </span>
          )}
        </>
      ) : (
        <span className="muted">Not connected</span>
      )}
      <span className="spacer" />
      <SyncIndicator />
      <JobsTray />
    </footer>
  );
}

/**
 * Whether "transaction: auto" says nothing: Redis and local files have no
 * session transaction mode worth a word until one is begun. An open or
 * failed transaction is always shown.
 */
export function quietAuto(flavor: Flavor, fileBased: boolean): boolean {
  return fileBased || flavor === 'redis';
}

/** Idle, waiting, running or failed connection sync; opens Settings → Sync. */
function SyncIndicator() {
  const status = useStore(syncStatusStore);
  if (status.folder === null) return null;
  const state = status.running ? 'running' : status.error ? 'error' : status.pending ? 'pending' : 'idle';
  const notes = status.warnings.length;
  const label = { running: 'Syncing…', error: 'Sync problem', pending: 'Not synced yet', idle: notes ? `Synced · ${notes} note${notes === 1 ? '' : 's'}` : 'Synced' }[state];
  const title = status.error ? [status.error, status.hint].filter(Boolean).join('\n') : (status.pending ? PENDING_NOTE : status.warnings.length ? status.warnings.join('\n') : `Connection sync in ${status.folder}`);
  return (
    <button className={'sync-indicator sync-' + state + (state === 'idle' && notes ? ' sync-noted' : '')} title={title} aria-label={`Connection sync: ${label}`}
      onClick={() => {
        requestSettingsPage('sync');
        openTab({ id: 'settings', kind: 'settings', title: 'Settings', connectionId: null, sessionId: null });
      }}>
      <span className="sync-dot" aria-hidden="true" /> {label}
    </button>
  );
}
