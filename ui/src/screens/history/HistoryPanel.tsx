// Query history: search, connection and status filters, pages backwards by
// id; insert into the current editor or run again in a new tab.
import { useCallback, useEffect, useState } from 'react';
import { ErrorView } from '../../components/ErrorView';
import { Modal } from '../../components/Modal';
import { formatDuration, formatTime, relativeTime } from '../../format/text';
import { useAvailable } from '../../ipc/available';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply, HistoryEntry } from '../../ipc/types';
import { connectionsStore, editorDatabaseFor, lastEditor, openTab } from '../../state/app';
import { useStore } from '../../state/store';
import { rowsText } from '../editor/summary';
import { historyTick, mergeNewest } from './changes';

// Entries are written in the background, a moment after the run that made them.
const FOLLOW_UP_MS = 800;
const POLL_MS = 5000;

const PAGE = 100;

export function HistoryPanel() {
  const connections = useStore(connectionsStore);
  const [search, setSearch] = useState('');
  const [connectionId, setConnectionId] = useState<string | null>(null);
  const [status, setStatus] = useState<'ok' | 'error' | 'cancelled' | null>(null);
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [loading, setLoading] = useState(false);
  const [clearAsk, setClearAsk] = useState(false);
  const canClear = useAvailable('clear_history');

  const load = useCallback(
    async (beforeId: number | null) => {
      setLoading(true);
      try {
        const page = await commands.list_history({ search: search.trim() || null, connection_id: connectionId, status, from_ms: null, to_ms: null, before_id: beforeId, limit: PAGE });
        setEntries((e) => (beforeId === null ? page.entries : e.concat(page.entries)));
        setTotal(page.total);
        setError(null);
      } catch (e) {
        setError(errorOf(e));
      } finally {
        setLoading(false);
      }
    },
    [search, connectionId, status],
  );

  useEffect(() => {
    const t = setTimeout(() => void load(null), 200);
    return () => clearTimeout(t);
  }, [load]);

  // While open, the panel follows new entries: after each run of an editor and
  // now and then for the others (schema changes, consoles).
  const tick = useStore(historyTick);
  const refresh = useCallback(async () => {
    try {
      const page = await commands.list_history({ search: search.trim() || null, connection_id: connectionId, status, from_ms: null, to_ms: null, before_id: null, limit: PAGE });
      setEntries((e) => mergeNewest(e, page.entries));
      setTotal(page.total);
    } catch {
      // The next refresh or a reload shows the error.
    }
  }, [search, connectionId, status]);
  useEffect(() => {
    if (tick === 0) return;
    void refresh();
    const t = setTimeout(() => void refresh(), FOLLOW_UP_MS);
    return () => clearTimeout(t);
  }, [tick, refresh]);
  useEffect(() => {
    const t = setInterval(() => document.visibilityState === 'visible' && void refresh(), POLL_MS);
    return () => clearInterval(t);
  }, [refresh]);

  const more = () => {
    if (loading || entries.length >= total || entries.length === 0) return;
    void load(Math.min(...entries.map((e) => e.id)));
  };

  const insert = (sql: string) => {
    const ed = lastEditor.get();
    if (ed) ed.insert(sql);
    else openTab({ kind: 'editor', title: 'Query', connectionId, sessionId: null, text: sql });
  };

  return (
    <div className="history">
      <div className="toolbar" role="search">
        <input type="search" aria-label="Search history" placeholder="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
        <select aria-label="Connection" value={connectionId ?? ''} onChange={(e) => setConnectionId(e.target.value || null)}>
          <option value="">All connections</option>
          {connections.connections.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
        </select>
        <select aria-label="Status" value={status ?? ''} onChange={(e) => setStatus((e.target.value || null) as typeof status)}>
          <option value="">Any status</option>
          <option value="ok">Succeeded</option>
          <option value="error">Failed</option>
          <option value="cancelled">Cancelled</option>
        </select>
        <span className="muted">{total} entries</span>
        {canClear && <button onClick={() => setClearAsk(true)}>Clear history…</button>}
      </div>
      {error && <ErrorView error={error} />}
      <ul
        className="history-list"
        onScroll={(e) => {
          const el = e.currentTarget;
          if (el.scrollTop + el.clientHeight > el.scrollHeight - 200) more();
        }}
      >
        {entries.map((h) => (
          <li key={h.id} className={'history-entry ' + h.status} tabIndex={0} onDoubleClick={() => insert(h.sql)} onKeyDown={(e) => e.key === 'Enter' && insert(h.sql)}>
            <pre className="mono">{h.sql.length > 600 ? h.sql.slice(0, 600) + '…' : h.sql}</pre>
            <div className="muted small">
              <span title={formatTime(h.executed_at)}>{relativeTime(h.executed_at)}</span>
              {h.connection_name && ` · ${h.connection_name}`}
              {h.database && ` · ${h.database}`}
              {h.duration_ms !== null && ` · ${formatDuration(h.duration_ms)}`}
              {h.rows !== null && ` · ${rowsText(h.rows)}`}
              {h.error && <span className="error-text"> · {h.error}</span>}
            </div>
            <div className="row-actions">
              <button onClick={() => insert(h.sql)}>Insert</button>
              <button onClick={() => openTab({
                kind: 'editor', title: 'Query', connectionId: h.connection_id, sessionId: null, text: h.sql,
                // Again on the database it ran on.
                editorDatabase: editorDatabaseFor(connectionsStore.get().connections.find((c) => c.id === h.connection_id)?.config.engine, h.database),
              })}>Run again…</button>
              <button onClick={() => void navigator.clipboard?.writeText(h.sql)}>Copy</button>
            </div>
          </li>
        ))}
        {loading && <li className="muted pad">Loading…</li>}
      </ul>
      {clearAsk && (
        <Modal
          title={connectionId ? 'Clear the history of this connection?' : 'Clear all history?'}
          onClose={() => setClearAsk(false)}
          footer={
            <>
              <button onClick={() => setClearAsk(false)}>Cancel</button>
              <button className="danger" onClick={async () => {
                try {
                  await commands.clear_history(connectionId);
                  setClearAsk(false);
                  void load(null);
                } catch (e) {
                  setError(errorOf(e));
                  setClearAsk(false);
                }
              }}>Clear</button>
            </>
          }
        >
          <p>The entries cannot be brought back.</p>
        </Modal>
      )}
    </div>
  );
}
