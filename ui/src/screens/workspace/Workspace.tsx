// The frame: sidebar (explorer of the current connection, history, scripts),
// the tab bar and the active tab. Closing a tab with unsaved text or an open
// transaction asks first; an editor tab's session is disconnected with it.
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { ErrorView } from '../../components/ErrorView';
import { Modal } from '../../components/Modal';
import { useAvailable } from '../../ipc/available';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply } from '../../ipc/types';
import {
  closeTabNow, connectionsStore, dropSession, moveTab, openConnection, sessionsStore, tabLabel, workspaceStore, type Tab,
} from '../../state/app';
import { useStore } from '../../state/store';
import { BackupActions } from '../backup/BackupActions';
import { Explorer } from '../explorer/Explorer';
import { HistoryPanel } from '../history/HistoryPanel';
import { ScriptsPanel } from '../scripts/ScriptsPanel';
import { SettingsView } from '../settings/SettingsView';
import { AboutView } from '../settings/AboutView';
import { StructureTab } from '../structure/StructureTab';
import { TableDataView } from '../table/TableDataView';
import { DocumentsView } from '../documents/DocumentsView';
import { MonitorTab } from '../admin/MonitorTab';
import { MigrationsTab } from '../diff/MigrationsTab';
import { SchemaDiffTab } from '../diff/SchemaDiffTab';
import { UsersTab } from '../admin/UsersTab';
import { KeyBrowserTab } from '../keys/KeyBrowserTab';
import type { AccountModel } from '../../ipc/admin';
import { DataCompareTab } from '../compare/DataCompareTab';

// The editor and its language packages are most of the page's code; the
// connection list shows before they are read, and they load right after.
const loadEditor = () => import('../editor/EditorTab');
const EditorTab = lazy(() => loadEditor().then((m) => ({ default: m.EditorTab })));
if (typeof window !== 'undefined') window.setTimeout(() => void loadEditor(), 1500);

export type SidePanel = 'explorer' | 'history' | 'scripts';

export function Workspace(props: {
  side: SidePanel;
  setSide: (s: SidePanel) => void;
  sidebarWidth: number;
  setSidebarWidth: (w: number) => void;
  searchRef: React.RefObject<HTMLInputElement | null>;
  closeRequest: string | null;
  clearCloseRequest: () => void;
}) {
  const w = useStore(workspaceStore);
  const sessions = useStore(sessionsStore);
  const connections = useStore(connectionsStore);
  const [closing, setClosing] = useState<Tab | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const canHistory = useAvailable('list_history');
  const canScripts = useAvailable('list_scripts');
  const canExplorer = useAvailable('list_children');
  const dragging = useRef(false);

  const browseId = w.current ? w.browse[w.current] : undefined;
  const browse = browseId ? sessions[browseId] : undefined;

  const requestClose = (tab: Tab) => {
    const live = tab.kind === 'editor' && tab.sessionId ? sessions[tab.sessionId] : undefined;
    if (tab.dirty || (live && live.tx !== 'auto' && !live.closed)) setClosing(tab);
    else void finishClose(tab, null);
  };

  useEffect(() => {
    if (!props.closeRequest) return;
    const t = w.tabs.find((x) => x.id === props.closeRequest);
    props.clearCloseRequest();
    if (t) requestClose(t);
  }, [props.closeRequest]);

  const finishClose = async (tab: Tab, tx: 'commit' | 'rollback' | null) => {
    setClosing(null);
    try {
      if (tab.kind === 'editor' && tab.sessionId) {
        if (tx) await commands.transaction(tab.sessionId, tx);
        await commands.disconnect(tab.sessionId);
        dropSession(tab.sessionId);
      }
    } catch (e) {
      setError(errorOf(e));
      if (tx) return;
    }
    closeTabNow(tab.id);
  };

  useEffect(() => {
    const move = (e: MouseEvent) => {
      if (dragging.current) props.setSidebarWidth(Math.max(180, Math.min(700, e.clientX)));
    };
    const up = () => (dragging.current = false);
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
    return () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
  }, [props]);

  const openIds = Object.keys(w.browse);
  const active = w.tabs.find((t) => t.id === w.active) ?? null;
  const connectionOf = (t: Tab) => connections.connections.find((c) => c.id === t.connectionId) ?? (t.sessionId ? sessions[t.sessionId]?.info.connection : undefined);
  const envOf = (t: Tab) => connectionOf(t)?.environment;

  // The explorer shows the connection of the tab in front, when that connection is open.
  const activeConnection = active?.connectionId ?? null;
  useEffect(() => {
    if (activeConnection && w.browse[activeConnection] && w.current !== activeConnection) {
      workspaceStore.set((s) => ({ ...s, current: activeConnection }));
    }
  }, [activeConnection, w.browse[activeConnection ?? '']]);

  // The tab in front is scrolled into the strip, wherever it was opened or chosen from.
  const strip = useRef<HTMLDivElement>(null);
  useEffect(() => {
    strip.current?.querySelector<HTMLElement>('[role=tab][aria-selected=true]')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [w.active, w.tabs.length, w.view]);

  return (
    <div className="workspace">
      <aside className="sidebar" style={{ width: props.sidebarWidth }} aria-label="Sidebar">
        <div className="side-tabs" role="tablist">
          {canExplorer && <button role="tab" aria-selected={props.side === 'explorer'} onClick={() => props.setSide('explorer')}>Explorer</button>}
          {canHistory && <button role="tab" aria-selected={props.side === 'history'} onClick={() => props.setSide('history')}>History</button>}
          {canScripts && <button role="tab" aria-selected={props.side === 'scripts'} onClick={() => props.setSide('scripts')}>Scripts</button>}
        </div>
        {props.side === 'explorer' && (
          <>
            {openIds.length > 1 && (
              <select aria-label="Connection shown" value={w.current ?? ''} onChange={(e) => void openConnection(e.target.value).catch((x) => setError(errorOf(x)))}>
                {openIds.map((id) => <option key={id} value={id}>{connections.connections.find((c) => c.id === id)?.name ?? id}</option>)}
              </select>
            )}
            {browseId && browse && w.current ? (
              <>
                <BackupActions sessionId={browseId} info={browse.info} />
                {browse.info.capabilities.explorer ? (
                  <Explorer key={browseId} sessionId={browseId} connectionId={w.current} searchRef={props.searchRef} />
                ) : (
                  <p className="muted pad">This engine has no object tree.</p>
                )}
              </>
            ) : (
              <p className="muted pad">Connect from the connection list to browse its objects.</p>
            )}
          </>
        )}
        {props.side === 'history' && canHistory && <HistoryPanel />}
        {props.side === 'scripts' && canScripts && <ScriptsPanel />}
      </aside>
      <div className="splitter" role="separator" aria-orientation="vertical" onMouseDown={() => (dragging.current = true)} />
      <main className="main">
        <div className="tabbar" role="tablist" aria-label="Open tabs" ref={strip}>
          {w.tabs.map((t) => {
            const conn = connectionOf(t)?.name;
            return (
            <div
              key={t.id}
              role="tab"
              tabIndex={t.id === w.active ? 0 : -1}
              aria-selected={t.id === w.active}
              className={'tab' + (t.id === w.active ? ' on' : '') + (envOf(t) ? ' env-top-' + envOf(t) : '')}
              onClick={() => workspaceStore.set((s) => ({ ...s, active: t.id }))}
              onAuxClick={(e) => e.button === 1 && requestClose(t)}
              onKeyDown={(e) => {
                if (e.key === 'ArrowRight' && e.altKey) moveTab(t.id, 1);
                else if (e.key === 'ArrowLeft' && e.altKey) moveTab(t.id, -1);
                else if (e.key === 'Delete') requestClose(t);
              }}
              title={conn ? `${tabLabel(t, w.tabs, sessions)} · ${conn}` : tabLabel(t, w.tabs, sessions)}
            >
              <span className="tab-title">{tabLabel(t, w.tabs, sessions)}</span>
              {conn && <span className="tab-conn">{conn}</span>}
              {t.dirty && <span className="dirty" aria-label="unsaved">●</span>}
              <button className="icon" aria-label={`Close ${t.title}`} tabIndex={-1} onClick={(e) => { e.stopPropagation(); requestClose(t); }}>×</button>
            </div>
            );
          })}
        </div>
        {error && <ErrorView error={error} actions={[{ label: 'Dismiss', run: () => setError(null) }]} />}
        <div className="tab-content">
          {w.tabs.length === 0 && <div className="empty-state"><p>No open tabs. Ctrl+T opens an editor.</p></div>}
          {w.tabs.map((t) => (
            <div key={t.id} className="tab-pane" hidden={t.id !== active?.id} role="tabpanel">
              <TabBody tab={t} active={t.id === active?.id} />
            </div>
          ))}
        </div>
      </main>
      {closing && (
        <Modal
          title={`Close ${closing.title}?`}
          onClose={() => setClosing(null)}
          footer={
            closing.kind === 'editor' && closing.sessionId && sessions[closing.sessionId]?.tx !== 'auto' ? (
              <>
                <button onClick={() => setClosing(null)}>Cancel</button>
                {sessions[closing.sessionId]?.tx === 'open' && <button onClick={() => void finishClose(closing, 'commit')}>Commit and close</button>}
                <button className="danger" onClick={() => void finishClose(closing, 'rollback')}>Roll back and close</button>
              </>
            ) : (
              <>
                <button onClick={() => setClosing(null)}>Cancel</button>
                <button className="danger" onClick={() => void finishClose(closing, null)}>Close without saving</button>
              </>
            )
          }
        >
          {closing.kind === 'editor' && closing.sessionId && sessions[closing.sessionId]?.tx !== 'auto' ? (
            <p>This tab has a transaction that is {sessions[closing.sessionId]?.tx}. It must end before the tab closes.</p>
          ) : (
            <p>The changes in this tab are not saved.</p>
          )}
        </Modal>
      )}
    </div>
  );
}

function TabBody({ tab, active }: { tab: Tab; active: boolean }) {
  switch (tab.kind) {
    case 'editor':
      return (
        <Suspense fallback={<div className="muted pad">Loading the editor…</div>}>
          <EditorTab tab={tab} active={active} />
        </Suspense>
      );
    case 'table':
      return tab.sessionId && tab.object ? <TableDataView sessionId={tab.sessionId} object={tab.object} /> : null;
    case 'documents': {
      const info = tab.sessionId ? sessionsStore.get()[tab.sessionId]?.info : null;
      const profile = info?.documents;
      return tab.sessionId && tab.object && profile ? (
        <DocumentsView sessionId={tab.sessionId} connectionId={tab.connectionId} object={tab.object} profile={profile} canExport={!!info?.capabilities.import_export} />
      ) : null;
    }
    case 'structure':
      return tab.sessionId && tab.object ? <StructureTab sessionId={tab.sessionId} connectionId={tab.connectionId} object={tab.object} /> : null;
    case 'history':
      return <HistoryPanel />;
    case 'scripts':
      return <ScriptsPanel />;
    case 'settings':
      return <SettingsView />;
    case 'about':
      return <AboutView />;
    case 'monitor':
      return tab.sessionId ? <MonitorTab sessionId={tab.sessionId} active={active} database={sessionsStore.get()[tab.sessionId]?.info.server.database ?? ''} /> : null;
    case 'users': {
      const info = tab.sessionId ? sessionsStore.get()[tab.sessionId]?.info : undefined;
      return tab.sessionId && info?.users ? <UsersTab sessionId={tab.sessionId} model={info.users as AccountModel} database={info.server.database ?? ''} /> : null;
    }
    case 'schema_diff':
      return <SchemaDiffTab connectionId={tab.connectionId} />;
    case 'migrations': {
      // A database node names its database; a schema node its schema within one.
      const o = tab.object;
      return tab.sessionId && o ? (
        <MigrationsTab sessionId={tab.sessionId} database={o.kind === 'database' ? o.name : (o.database ?? '')} schema={o.kind === 'schema' ? o.name : null} />
      ) : null;
    }
    case 'keys': {
      const keys = tab.sessionId ? sessionsStore.get()[tab.sessionId]?.info.keys : undefined;
      return tab.sessionId && keys ? <KeyBrowserTab sessionId={tab.sessionId} databases={keys.databases} memoryUsage={keys.memory_usage} database={tab.database ?? 0} /> : null;
    }
    case 'compare':
      return <DataCompareTab connectionId={tab.connectionId} database={(tab.sessionId && sessionsStore.get()[tab.sessionId]?.info.server.database) || ''} />;
  }
}
