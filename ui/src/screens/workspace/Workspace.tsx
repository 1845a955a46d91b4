// The frame: sidebar (explorer of the current connection, history, scripts),
// the tab bar and the active tab. Closing a tab with unsaved text or an open
// transaction asks first; an editor tab's session is disconnected with it.
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { ErrorView } from '../../components/ErrorView';
import { GridMenu, type GridMenuItem } from '../../components/GridMenu';
import { Modal } from '../../components/Modal';
import { useAvailable } from '../../ipc/available';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply } from '../../ipc/types';
import {
  closeTabNow, connectionsStore, dropSession, moveTab, openConnection, sessionsStore, tabLabel, workspaceStore, type Tab,
} from '../../state/app';
import { useStore } from '../../state/store';
import { flushPersist } from '../../state/persist';
import { hasSaver, heldFormNames, saveTab, tabsToClose, unsavedQuestion, unsavedTabs, type CloseScope } from '../../state/tabs';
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

type CloseQuestion = 'unsaved' | 'tx-open' | 'tx-failed';
type CloseAnswer = 'save' | 'discard' | 'cancel' | 'commit' | 'rollback';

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
  const [closing, setClosing] = useState<{ tab: Tab; question: CloseQuestion; resolve: (a: CloseAnswer) => void } | null>(null);
  const [tabMenu, setTabMenu] = useState<{ x: number; y: number; tab: Tab | null } | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const canHistory = useAvailable('list_history');
  const canScripts = useAvailable('list_scripts');
  const canExplorer = useAvailable('list_children');
  const dragging = useRef(false);

  const browseId = w.current ? w.browse[w.current] : undefined;
  const browse = browseId ? sessions[browseId] : undefined;

  // One question at a time: closing several tabs asks about each unsaved
  // one in strip order, and Cancel stops the rest.
  const ask = (tab: Tab, question: CloseQuestion) => new Promise<CloseAnswer>((resolve) => setClosing({ tab, question, resolve }));
  const answer = (a: CloseAnswer) => {
    closing?.resolve(a);
    setClosing(null);
  };

  /** Closes one tab, asking first about an open transaction and unsaved work; false when the user kept it. */
  const closeOne = async (id: string): Promise<boolean> => {
    let tab = workspaceStore.get().tabs.find((t) => t.id === id);
    if (!tab) return true;
    let tx: 'commit' | 'rollback' | null = null;
    const live = tab.kind === 'editor' && tab.sessionId ? sessionsStore.get()[tab.sessionId] : undefined;
    if (live && live.tx !== 'auto' && !live.closed) {
      workspaceStore.set((s) => ({ ...s, active: id }));
      const a = await ask(tab, live.tx === 'open' ? 'tx-open' : 'tx-failed');
      if (a !== 'commit' && a !== 'rollback') return false;
      tx = a;
    }
    tab = workspaceStore.get().tabs.find((t) => t.id === id);
    if (!tab) return true;
    if (tab.dirty) {
      workspaceStore.set((s) => ({ ...s, active: id }));
      const a = await ask(tab, 'unsaved');
      if (a === 'cancel') return false;
      if (a === 'save' && !(await saveTab(id))) return false;
    }
    return finishClose(tab, tx);
  };

  // A second close while a question is up waits for nothing: the first run owns the question.
  const closeRun = useRef(false);
  const closeTabs = async (ids: string[]) => {
    if (closeRun.current) return;
    closeRun.current = true;
    try {
      for (const id of ids) if (!(await closeOne(id))) return;
    } finally {
      closeRun.current = false;
    }
  };
  const requestClose = (tab: Tab, scope: CloseScope = 'this') => void closeTabs(tabsToClose(workspaceStore.get().tabs, tab.id, scope).map((t) => t.id));

  // Leaving the page (reload, closing the browser tab) with edits that only
  // the page holds: the browser asks to leave or stay, and on Stay the page
  // lists them with Save.
  const [leaving, setLeaving] = useState<Tab[] | null>(null);
  useEffect(() => {
    const onLeave = (e: BeforeUnloadEvent) => {
      flushPersist();
      const list = unsavedTabs(workspaceStore.get().tabs);
      // A transaction open on a session of this page goes with the page: its
      // changes roll back, so the browser asks as for unsaved edits.
      const openTransaction = Object.values(sessionsStore.get()).some((s) => !s.closed && s.tx !== 'auto');
      if (openTransaction && list.length === 0) {
        e.preventDefault();
        e.returnValue = 'A transaction is open: leaving the page rolls it back.';
        return;
      }
      if (list.length === 0) return;
      e.preventDefault();
      // WebKit asks only when the value is a text that is not empty.
      e.returnValue = 'Some tabs have changes that are not saved.';
      window.setTimeout(() => setLeaving(unsavedTabs(workspaceStore.get().tabs)), 0);
    };
    window.addEventListener('beforeunload', onLeave);
    // The desktop window asks here before it closes: what would lose edits
    // (tabs, and forms outside any tab such as a connection dialog), in the
    // words of its question, and (after Cancel there) shows the tabs with Save.
    const host = window as { __cvUnsaved?: (show: number) => ReturnType<typeof unsavedQuestion> };
    host.__cvUnsaved = (show) => {
      flushPersist();
      const list = unsavedTabs(workspaceStore.get().tabs);
      if (show && list.length > 0) setLeaving(list);
      return unsavedQuestion(list.length, heldFormNames());
    };
    return () => {
      window.removeEventListener('beforeunload', onLeave);
      delete host.__cvUnsaved;
    };
  }, []);
  const saveAll = async (list: Tab[]) => {
    setLeaving(null);
    for (const t of list) {
      workspaceStore.set((s) => ({ ...s, active: t.id }));
      if (!(await saveTab(t.id))) return;
    }
  };

  useEffect(() => {
    if (!props.closeRequest) return;
    const t = w.tabs.find((x) => x.id === props.closeRequest);
    props.clearCloseRequest();
    if (t) requestClose(t);
  }, [props.closeRequest]);

  const finishClose = async (tab: Tab, tx: 'commit' | 'rollback' | null): Promise<boolean> => {
    try {
      if (tab.kind === 'editor' && tab.sessionId) {
        if (tx) await commands.transaction(tab.sessionId, tx);
        await commands.disconnect(tab.sessionId);
        dropSession(tab.sessionId);
      }
    } catch (e) {
      setError(errorOf(e));
      if (tx) return false;
    }
    closeTabNow(tab.id);
    return true;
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

  const tabMenuItems = (t: Tab): GridMenuItem[] => {
    const i = w.tabs.findIndex((x) => x.id === t.id);
    return [
      { label: 'Close', run: () => requestClose(t) },
      { label: 'Close others', run: () => requestClose(t, 'others'), disabled: w.tabs.length < 2 },
      { label: 'Close to the right', run: () => requestClose(t, 'right'), disabled: i === w.tabs.length - 1 },
      { label: 'Close all', run: () => requestClose(t, 'all') },
    ];
  };

  const openIds = Object.keys(w.browse);
  const active = w.tabs.find((t) => t.id === w.active) ?? null;
  const connectionOf = (t: Tab) => connections.connections.find((c) => c.id === t.connectionId) ?? (t.sessionId ? sessions[t.sessionId]?.info.connection : undefined);
  const envOf = (t: Tab) => connectionOf(t)?.environment;
  // The name of a tab with its connection's, for lists and tooltips.
  const fullLabel = (t: Tab) => {
    const conn = connectionOf(t)?.name;
    const label = tabLabel(t, w.tabs, sessions);
    return conn ? `${label} · ${conn}` : label;
  };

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
        <div className="tabstrip">
        <div
          className="tabbar"
          role="tablist"
          aria-label="Open tabs"
          ref={strip}
          // A mouse wheel scrolls the strip sideways when the tabs do not fit.
          onWheel={(e) => {
            if (e.deltaY !== 0 && strip.current && strip.current.scrollWidth > strip.current.clientWidth) strip.current.scrollLeft += e.deltaY;
          }}
        >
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
              onContextMenu={(e) => {
                e.preventDefault();
                setTabMenu({ x: e.clientX, y: e.clientY, tab: t });
              }}
              onKeyDown={(e) => {
                if (e.key === 'ArrowRight' && e.altKey) moveTab(t.id, 1);
                else if (e.key === 'ArrowLeft' && e.altKey) moveTab(t.id, -1);
                else if (e.key === 'Delete') requestClose(t);
                else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
                  e.preventDefault();
                  const r = e.currentTarget.getBoundingClientRect();
                  setTabMenu({ x: r.left, y: r.bottom, tab: t });
                }
              }}
              title={fullLabel(t)}
            >
              <span className="tab-title">{tabLabel(t, w.tabs, sessions)}</span>
              {conn && <span className="tab-conn">{conn}</span>}
              {t.dirty && <span className="dirty" role="img" aria-label="unsaved changes" title="Unsaved changes">●</span>}
              <button className="icon" aria-label={`Close ${t.title}`} tabIndex={-1} onClick={(e) => { e.stopPropagation(); requestClose(t); }}>×</button>
            </div>
            );
          })}
        </div>
        {w.tabs.length > 0 && (
          <button
            className="icon tab-list"
            aria-label="All tabs"
            title="All tabs"
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              setTabMenu({ x: r.right - 240, y: r.bottom, tab: null });
            }}
          >
            ⌄
          </button>
        )}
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
          title={`Close ${closing.tab.title}?`}
          onClose={() => answer('cancel')}
          footer={
            closing.question === 'unsaved' ? (
              <>
                <button onClick={() => answer('cancel')}>Cancel</button>
                <button className="danger" onClick={() => answer('discard')}>Discard</button>
                {hasSaver(closing.tab.id) && <button className="primary" onClick={() => answer('save')}>Save</button>}
              </>
            ) : (
              <>
                <button onClick={() => answer('cancel')}>Cancel</button>
                {closing.question === 'tx-open' && <button onClick={() => answer('commit')}>Commit and close</button>}
                <button className="danger" onClick={() => answer('rollback')}>Roll back and close</button>
              </>
            )
          }
        >
          {closing.question === 'unsaved' ? (
            <p>The changes in this tab are not saved.</p>
          ) : (
            <p>This tab has a transaction that is {closing.question === 'tx-open' ? 'open' : 'failed'}. It must end before the tab closes.</p>
          )}
        </Modal>
      )}
      {leaving && leaving.length > 0 && (
        <Modal
          title="Unsaved changes"
          onClose={() => setLeaving(null)}
          footer={
            <>
              <button onClick={() => setLeaving(null)}>Cancel</button>
              {leaving.every((t) => hasSaver(t.id)) && <button className="primary" onClick={() => void saveAll(leaving)}>Save</button>}
            </>
          }
        >
          <p>These tabs have changes that are not saved:</p>
          <ul>{leaving.map((t) => <li key={t.id}>{fullLabel(t)}</li>)}</ul>
        </Modal>
      )}
      {tabMenu && (
        <GridMenu
          x={tabMenu.x}
          y={tabMenu.y}
          label={tabMenu.tab ? `Actions for tab ${tabMenu.tab.title}` : 'Open tabs'}
          onClose={() => setTabMenu(null)}
          items={tabMenu.tab ? tabMenuItems(tabMenu.tab) : w.tabs.map((t) => ({ label: (t.dirty ? '● ' : '') + fullLabel(t), run: () => workspaceStore.set((s) => ({ ...s, active: t.id })) }))}
        />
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
      return tab.sessionId && tab.object ? <TableDataView sessionId={tab.sessionId} object={tab.object} tabId={tab.id} /> : null;
    case 'documents': {
      const info = tab.sessionId ? sessionsStore.get()[tab.sessionId]?.info : null;
      const profile = info?.documents;
      return tab.sessionId && tab.object && profile ? (
        <DocumentsView sessionId={tab.sessionId} connectionId={tab.connectionId} object={tab.object} profile={profile} canExport={!!info?.capabilities.import_export} flavor={info?.flavor ?? null} />
      ) : null;
    }
    case 'structure':
      return tab.sessionId && tab.object ? <StructureTab sessionId={tab.sessionId} connectionId={tab.connectionId} object={tab.object} tabId={tab.id} /> : null;
    case 'history':
      return <HistoryPanel />;
    case 'scripts':
      return <ScriptsPanel />;
    case 'settings':
      return <SettingsView tabId={tab.id} />;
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
      return <DataCompareTab tabId={tab.id} fields={tab.fields} connectionId={tab.connectionId} database={(tab.sessionId && sessionsStore.get()[tab.sessionId]?.info.server.database) || ''} />;
  }
}
