// The activity monitor every engine with a monitor shares: the server's
// sessions and their statements, locks and waits, settings; a statement is
// cancelled or a session terminated only after the user confirms.
import { useEffect, useState } from 'react';
import { runGuarded } from '../../components/confirm';
import { admin, type MonitorSnapshot, type ProcessInfo, type ServerSetting, type TableSize } from '../../ipc/admin';
import { formatBytes, formatCount } from '../../format/text';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply } from '../../ipc/types';
import { SessionError } from '../connection/SessionError';
import { connectionsText, monitorNotes, processName, rowActions } from './monitor';

const REFRESH_MS = 5000;

function duration(ms: number | null): string {
  if (ms === null) return '';
  if (ms < 1000) return ms < 1 ? '< 1 ms' : `${ms} ms`;
  const s = Math.floor(ms / 1000);
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`;
}

export function MonitorTab(props: { sessionId: string; active: boolean; database: string }) {
  const [snapshot, setSnapshot] = useState<MonitorSnapshot | null>(null);
  const [threshold, setThreshold] = useState(30);
  const [paused, setPaused] = useState(false);
  const [view, setView] = useState<'processes' | 'locks' | 'settings' | 'tables'>('processes');
  const [error, setError] = useState<ErrorReply | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [settings, setSettings] = useState<ServerSetting[] | null>(null);
  const [database, setDatabase] = useState(props.database);
  const [tables, setTables] = useState<TableSize[] | null>(null);
  const [offerOwn, setOfferOwn] = useState(false);

  const refresh = async () => {
    try {
      setSnapshot(await admin.snapshot(props.sessionId, threshold));
      setError(null);
    } catch (e) {
      setError(errorOf(e));
    }
  };

  // Polls only while the tab is in front and not paused.
  useEffect(() => {
    if (!props.active || paused) return;
    void refresh();
    const timer = window.setInterval(() => void refresh(), REFRESH_MS);
    return () => window.clearInterval(timer);
  }, [props.active, paused, threshold, props.sessionId]);

  const kill = async (p: ProcessInfo, terminate: boolean) => {
    const name = processName(p);
    try {
      const outcome = await runGuarded((confirmation) => admin.kill(props.sessionId, p.pid, p.user, terminate, confirmation));
      if (outcome.status === 'done') {
        setNotice(outcome.value ? `${terminate ? 'Terminated' : 'Cancelled'} process ${name}.` : `Process ${name} no longer exists.`);
        await refresh();
      }
    } catch (e) {
      setError(errorOf(e));
    }
  };

  const loadSettings = async () => {
    try {
      setSettings(await admin.settings(props.sessionId, search));
    } catch (e) {
      setError(errorOf(e));
    }
  };

  const loadTables = async () => {
    try {
      setTables(await admin.largestTables(props.sessionId, database, 50));
    } catch (e) {
      setError(errorOf(e));
    }
  };

  const processes = [...(snapshot?.processes ?? [])].sort((a, b) => (b.duration_ms ?? -1) - (a.duration_ms ?? -1));
  const blocking = new Set(processes.flatMap((p) => p.blocked_by));
  return (
    <div className="admin-view" aria-label="Activity monitor">
      <div className="admin-toolbar">
        <strong>Activity monitor</strong>
        {snapshot && <span className="muted">{snapshot.version}</span>}
        <label>
          Long-running after{' '}
          <input type="number" min={1} max={86400} value={threshold} aria-label="Long-running threshold (seconds)"
            onChange={(e) => setThreshold(Math.max(1, Math.min(86400, Number(e.target.value) || 1)))} />{' '}s
        </label>
        <button onClick={() => void refresh()}>Refresh</button>
        <button onClick={() => setPaused(!paused)}>{paused ? 'Resume' : 'Pause'}</button>
      </div>
      {snapshot && (
        <div className="admin-stats" aria-label="Summary">
          {snapshot.connections && <span>{connectionsText(snapshot.connections)}</span>}
          {snapshot.active_queries !== null && <span>Active {snapshot.active_queries}</span>}
          {snapshot.long_running !== null && <span>Long-running {snapshot.long_running}</span>}
          {snapshot.blocked !== null && <span>Blocked {snapshot.blocked}</span>}
          {snapshot.replication && <span>Replication {snapshot.replication.role}{snapshot.replication.lag_secs !== null ? ` · lag ${snapshot.replication.lag_secs} s` : ''}</span>}
        </div>
      )}
      {snapshot && monitorNotes(snapshot.unavailable).failures.length > 0 && (
        <p className="notice">Some information could not be read: {monitorNotes(snapshot.unavailable).failures.join('; ')}</p>
      )}
      {snapshot && monitorNotes(snapshot.unavailable).notes.map((n) => <p key={n} className="muted small">{n}</p>)}
      {notice && <p className="notice" role="status">{notice}</p>}
      {error && <SessionError error={error} sessionId={props.sessionId} retry={() => setError(null)} actions={[{ label: 'Dismiss', run: () => setError(null) }]} />}
      <div className="side-tabs" role="tablist">
        <button role="tab" aria-selected={view === 'processes'} onClick={() => setView('processes')}>Sessions</button>
        <button role="tab" aria-selected={view === 'locks'} onClick={() => setView('locks')}>Locks</button>
        <button role="tab" aria-selected={view === 'settings'} onClick={() => setView('settings')}>Settings</button>
        <button role="tab" aria-selected={view === 'tables'} onClick={() => { setView('tables'); if (!tables) void loadTables(); }}>Largest tables</button>
      </div>
      {view === 'processes' && processes.some((p) => p.own) && snapshot?.can_terminate !== false && (
        <label className="check monitor-own">
          <input type="checkbox" checked={offerOwn} onChange={(e) => setOfferOwn(e.target.checked)} /> Offer Terminate for this program's own sessions
        </label>
      )}
      {view === 'processes' && (
        <div className="admin-table-wrap">
          <table className="admin-table monitor-sessions" aria-label="Sessions">
            <thead><tr><th>PID</th><th>User</th><th>Database</th><th>Client</th><th>State</th><th>Duration</th><th>Wait</th><th>Blocked by</th><th>Query</th><th className="row-actions"><span className="sr-only">Actions</span></th></tr></thead>
            <tbody>
              {processes.map((p) => {
                const actions = rowActions(p, snapshot, offerOwn);
                return (
                  <tr key={p.pid} className={[p.blocked_by.length && 'blocked', blocking.has(p.pid) && 'blocking', p.own && 'own'].filter(Boolean).join(' ')}>
                    <td>{processName(p)}{p.own && <span className="badge own-badge" title="A session of this program on this connection">this program</span>}</td>
                    <td>{p.user}</td><td>{p.database}</td><td>{p.client}</td><td>{p.state}</td>
                    <td>{duration(p.duration_ms)}</td><td>{p.wait}</td><td>{p.blocked_by.join(', ')}</td>
                    <td className="query-cell" title={p.query ?? ''}>{p.query}</td>
                    <td className="row-actions">
                      {actions.cancel && (
                        <button disabled={!actions.cancelEnabled} onClick={() => void kill(p, false)} aria-label={`Cancel query of ${processName(p)}`} title="Cancel the running query">Cancel</button>
                      )}
                      {actions.terminate && (
                        <button className="danger" onClick={() => void kill(p, true)} aria-label={`Terminate session ${processName(p)}`} title="End the session">Terminate</button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {view === 'locks' && (
        <table className="admin-table" aria-label="Locks">
          <thead><tr><th>PID</th><th>Type</th><th>Mode</th><th>Granted</th><th>Object</th></tr></thead>
          <tbody>
            {(snapshot?.locks ?? []).map((l, i) => (
              <tr key={i} className={l.granted ? '' : 'blocked'}><td>{l.pid}</td><td>{l.lock_type}</td><td>{l.mode}</td><td>{l.granted ? 'yes' : 'waiting'}</td><td>{l.object}</td></tr>
            ))}
          </tbody>
        </table>
      )}
      {view === 'tables' && (
        <div>
          <form className="admin-toolbar" onSubmit={(e) => { e.preventDefault(); void loadTables(); }}>
            <label>Database <input value={database} aria-label="Database" onChange={(e) => setDatabase(e.target.value)} /></label>
            <button type="submit">Show</button>
          </form>
          <table className="admin-table" aria-label="Largest tables">
            <thead><tr><th>Table</th><th>Total</th><th>Data</th><th>Indexes</th><th>Rows (estimate)</th></tr></thead>
            <tbody>
              {(tables ?? []).map((t) => (
                <tr key={[t.object.database, t.object.schema, t.object.name].join('.')}>
                  <td>{[t.object.schema ?? t.object.database, t.object.name].filter(Boolean).join('.')}</td>
                  <td>{formatBytes(t.total_bytes)}</td><td>{formatBytes(t.table_bytes)}</td><td>{formatBytes(t.index_bytes)}</td>
                  <td>{t.rows === null ? '' : formatCount(t.rows)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {view === 'settings' && (
        <div>
          <form className="admin-toolbar" onSubmit={(e) => { e.preventDefault(); void loadSettings(); }}>
            <input type="search" placeholder="Search settings" aria-label="Search settings" value={search} onChange={(e) => setSearch(e.target.value)} />
            <button type="submit">Search</button>
          </form>
          <table className="admin-table" aria-label="Server settings">
            <thead><tr><th>Name</th><th>Value</th><th>Unit</th><th>Category</th><th>Description</th></tr></thead>
            <tbody>
              {(settings ?? []).map((s) => (
                <tr key={s.name}><td>{s.name}</td><td>{s.value}</td><td>{s.unit}</td><td>{s.category}</td><td>{s.description}</td></tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
