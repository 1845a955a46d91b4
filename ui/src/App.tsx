// The page: start-up (availability probe, settings, engines, connections),
// theme, global shortcuts, and the frame around the start view and workspace.
import { ServerGone } from './components/ServerGone';
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { ConfirmDialog } from './components/ConfirmDialog';
import { bridgeMode } from './ipc/bridge';
import { isAvailable, probeAvailability, useAvailable } from './ipc/available';
import { useSlowCalls } from './ipc/loading';
import { commands, shell } from './ipc/commands';
import { CommandFailure, errorOf } from './ipc/failure';
import type { ErrorReply } from './ipc/types';
import { effectiveKeymap, eventKey } from './keyboard/shortcuts';
import {
  cycleTab, enginesStore, sessionsStore, notify, showStartNotices, openNewEditor, openTab, reloadConnections, startSessionEvents, workspaceStore,
} from './state/app';
import { adoptRunningJobs, startJobEvents } from './state/jobs';
import { restoreTabs, startPersistence, stopPersistence } from './state/persist';
import { claimHoldSoon, claimPageSoon, ELSEWHERE_TEXT, HELD_ELSEWHERE_TEXT, TAKEN_TEXT, takeHold, takePage, watchHold } from './state/page_owner';
import { hasSaver, saveTab } from './state/tabs';
import { markPageLeaving } from './state/carried';
import { loadSettings, settingsStore } from './state/settings';
import { useStore } from './state/store';
import { requestScreen, type ScreenRequest } from './state/requests';
import { CommandPalette, type PaletteAction } from './screens/workspace/CommandPalette';
import { StartView } from './screens/start/StartView';
import { startDrawn } from './screens/start/firstDraw';
import { StatusBar } from './screens/workspace/StatusBar';
import { startSyncEvents } from './state/sync';
import type { SidePanel } from './screens/workspace/Workspace';
import { ErrorView } from './components/ErrorView';
import { Notices } from './components/Notices';

// The workspace and the screens behind it are loaded once the start view is
// painted, so their code is not parsed before the connection list shows.
const Workspace = lazy(() => startDrawn.then(() => import('./screens/workspace/Workspace')).then((m) => ({ default: m.Workspace })));

interface Layout {
  sidebar: number;
  zoom: number;
}

// The core's hold on the workspace is asked for before the page's own calls
// start, so it goes to the bridge itself.
const coreInvoke = (command: string, args: Record<string, unknown>) =>
  window.corvalith ? window.corvalith.invoke(command, args) : Promise.reject(new Error('no bridge'));
const coreListen = (event: string, handler: (payload: unknown) => void) =>
  window.corvalith ? window.corvalith.listen(event, (m) => handler(m.payload)) : () => undefined;

let starting: Promise<Partial<Layout> | null> | null = null;

/**
 * The calls the start view waits for, sent once and as early as the page can
 * (before its first render): the availability probe and the loads go out
 * together, in one round trip. A load whose command is not built fails as its
 * probe does, and says nothing. Resolves with the saved layout.
 */
export function loadStart(): Promise<Partial<Layout> | null> {
  starting ??= (async () => {
    const reportLoadFailure = (e: unknown) => {
      if (!(e instanceof CommandFailure && e.notBuilt)) notify(errorOf(e).message, 'error');
    };
    let layout: Partial<Layout> | null = null;
    await Promise.all([
      probeAvailability(),
      loadSettings().catch(reportLoadFailure),
      commands.list_engines().then((e) => enginesStore.set(e), () => undefined),
      reloadConnections().catch(() => undefined),
      commands.get_ui_state('layout').then((v) => {
        if (v && typeof v === 'object') layout = v as Partial<Layout>;
      }, () => undefined),
    ]);
    return layout;
  })();
  return starting;
}

export function App() {
  const [ready, setReady] = useState(false);
  const [fatal, setFatal] = useState<ErrorReply | null>(null);
  const settings = useStore(settingsStore);
  const w = useStore(workspaceStore);
  const [palette, setPalette] = useState(false);
  const [side, setSide] = useState<SidePanel>('explorer');
  const [layout, setLayout] = useState<Layout>({ sidebar: 300, zoom: 1 });
  const [closeRequest, setCloseRequest] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const canUiState = useAvailable('set_ui_state');
  const canSettings = useAvailable('get_settings');
  const canRun = useAvailable('run_sql', 'list_connections');
  const canNewConnection = useAvailable('save_connection', 'list_engines');
  const canImportTools = useAvailable('detect_connection_sources', 'read_connection_source', 'import_connection_list');
  const canImportFile = useAvailable('import_connections');
  const canBackup = useAvailable('backup_plan', 'backup_database', 'restore_database');
  const sessions = useStore(sessionsStore);
  const layoutTimer = useRef(0);
  const slow = useSlowCalls();
  // Browser mode: one tab of this address drives the core at a time: the
  // browser's lock keeps to one profile, the core's hold to one page of any.
  const [place, setPlace] = useState<'checking' | 'owner' | 'elsewhere' | 'held-elsewhere' | 'taken'>(() =>
    window.corvalith && bridgeMode() === 'browser' ? 'checking' : 'owner',
  );
  // Stores what the page holds, then lets go of both.
  const giveUp = useRef(async () => {
    await stopPersistence();
    await coreInvoke('page_hold', { release: true }).catch(() => undefined);
    markPageLeaving();
    setPlace('taken');
  });
  useEffect(() => {
    if (place !== 'checking') return;
    // Asked once, at the start; "Use here" asks again.
    void (async () => {
      if (!(await claimPageSoon(giveUp.current))) return setPlace('elsewhere');
      setPlace((await claimHoldSoon(coreInvoke)) ? 'owner' : 'held-elsewhere');
    })();
  }, []);
  const takeHere = (from: typeof place) => {
    setPlace('checking');
    void (async () => {
      // A page that has this browser's lock already would only ask itself for it.
      if (from !== 'held-elsewhere') await takePage(giveUp.current);
      await takeHold(coreInvoke, coreListen);
      if (from === 'taken') window.location.reload();
      else setPlace('owner');
    })();
  };
  const owner = place === 'owner';
  // A page behind the gate shows nothing but the gate, so it acts on no key,
  // and what was open over the workspace does not come back with it.
  const ownerRef = useRef(owner);
  ownerRef.current = owner;
  useEffect(() => {
    if (!owner) setPalette(false);
  }, [owner]);

  useEffect(() => {
    if (!owner) return;
    if (!window.corvalith) {
      setFatal({ kind: 'internal', code: null, message: 'The native side is not reachable from this page.', detail: null, hint: null, action: 'Open Corvalith itself, or the address that corvalith --serve prints.', position: null });
      return;
    }
    const stopHold = bridgeMode() === 'browser' ? watchHold(coreInvoke, coreListen, giveUp.current) : () => undefined;
    // Browser mode learns that an earlier page went (with what it closed) only after this one loaded.
    const stopNotices = coreListen('start-notices', () => void showStartNotices());
    const stopWatching = () => {
      stopHold();
      stopNotices();
    };
    startSessionEvents();
    startJobEvents();
    void adoptRunningJobs();
    startPersistence();
    (async () => {
      const saved = await loadStart();
      if (saved) setLayout((x) => ({ sidebar: typeof saved.sidebar === 'number' ? saved.sidebar : x.sidebar, zoom: typeof saved.zoom === 'number' ? saved.zoom : x.zoom }));
      startSyncEvents();
      if (isAvailable('get_ui_state')) void showStartNotices();
      void restoreTabs(null);
      if (isAvailable('apply_history_retention')) void commands.apply_history_retention().catch(() => undefined);
      setReady(true);
      const s = settingsStore.get();
      if (s.check_updates_on_launch && bridgeMode() === 'window') {
        shell.checkUpdate().then(async (u) => {
          if (!u.available) return;
          if (s.auto_install_updates) {
            await shell.installUpdate();
            notify(`Corvalith ${u.version} is installed. Restart to use it.`);
          } else notify(`Corvalith ${u.version} is available: Settings → About.`);
        }, () => undefined);
      }
    })();
    return stopWatching;
  }, [owner]);

  // Theme: "system" follows the desktop, live.
  useEffect(() => {
    const media = window.matchMedia('(prefers-color-scheme: dark)');
    const apply = () => {
      const theme = settings.theme === 'system' ? (media.matches ? 'dark' : 'light') : settings.theme;
      document.documentElement.dataset.theme = theme;
    };
    apply();
    media.addEventListener('change', apply);
    return () => media.removeEventListener('change', apply);
  }, [settings.theme]);

  useEffect(() => {
    document.documentElement.style.fontSize = `${Math.round(13 * layout.zoom)}px`;
    if (!canUiState || !ready) return;
    window.clearTimeout(layoutTimer.current);
    layoutTimer.current = window.setTimeout(() => void commands.set_ui_state('layout', layout).catch(() => undefined), 1000);
  }, [layout, canUiState, ready]);

  const keys = useMemo(() => effectiveKeymap(settings.keymap).keys, [settings.keymap]);

  const newEditor = () => openNewEditor(workspaceStore.get().current);
  const openSettings = () => openTab({ id: 'settings', kind: 'settings', title: 'Settings', connectionId: null, sessionId: null });

  const showStart = () => workspaceStore.set((s) => ({ ...s, view: 'start' }));
  const fromStart = (what: ScreenRequest) => () => { requestScreen(what); showStart(); };
  const backupSession = Object.values(sessions).find((l) => l.info.connection.id === w.current && l.info.capabilities.backup);
  const actions: PaletteAction[] = [
    { id: 'app.connections', label: 'Show connections', run: showStart },
    ...(canNewConnection ? [{ id: 'app.newConnection', label: 'New connection', run: fromStart('new-connection') }] : []),
    ...(canImportTools ? [{ id: 'app.importTools', label: 'Import connections from other tools', run: fromStart('import-tools') }] : []),
    ...(canImportFile ? [{ id: 'app.importFile', label: 'Import connections from a file', run: fromStart('import-file') }] : []),
    ...(canBackup && backupSession ? [{ id: 'app.backup', label: 'Back up database', run: () => { requestScreen('backup'); setSide('explorer'); workspaceStore.set((s) => ({ ...s, view: 'workspace' })); } }] : []),
    ...(canRun ? [{ id: 'tab.new', label: 'New editor tab', key: keys['tab.new'], run: newEditor }] : []),
    { id: 'tab.close', label: 'Close tab', key: keys['tab.close'], run: () => w.active && setCloseRequest(w.active) },
    { id: 'tab.next', label: 'Next tab', key: keys['tab.next'], run: () => cycleTab(1) },
    { id: 'tab.previous', label: 'Previous tab', key: keys['tab.previous'], run: () => cycleTab(-1) },
    { id: 'app.goToObject', label: 'Go to object', key: keys['app.goToObject'], run: () => { setSide('explorer'); workspaceStore.set((s) => ({ ...s, view: 'workspace' })); setTimeout(() => searchRef.current?.focus(), 0); } },
    ...(canSettings ? [{ id: 'app.settings', label: 'Settings', key: keys['app.settings'], run: openSettings }] : []),
    ...(isAvailable('list_history') ? [{ id: 'app.history', label: 'Query history', run: () => { setSide('history'); workspaceStore.set((s) => ({ ...s, view: 'workspace' })); } }] : []),
    ...(isAvailable('list_scripts') ? [{ id: 'app.scripts', label: 'Saved scripts and snippets', run: () => { setSide('scripts'); workspaceStore.set((s) => ({ ...s, view: 'workspace' })); } }] : []),
    { id: 'app.about', label: 'About Corvalith', run: () => openTab({ id: 'about', kind: 'about', title: 'About', connectionId: null, sessionId: null }) },
    { id: 'app.zoomIn', label: 'Larger text', key: keys['app.zoomIn'], run: () => setLayout((l) => ({ ...l, zoom: Math.min(2, +(l.zoom + 0.1).toFixed(1)) })) },
    { id: 'app.zoomOut', label: 'Smaller text', key: keys['app.zoomOut'], run: () => setLayout((l) => ({ ...l, zoom: Math.max(0.7, +(l.zoom - 0.1).toFixed(1)) })) },
    { id: 'app.editorKeys', label: 'Editor: run statement (in an editor)', key: keys['editor.run'], run: () => undefined },
    { id: 'app.editorRunAll', label: 'Editor: run all (in an editor)', key: keys['editor.runAll'], run: () => undefined },
    { id: 'app.editorExplain', label: 'Editor: explain (in an editor)', key: keys['editor.explain'], run: () => undefined },
    { id: 'app.editorFormat', label: 'Editor: format (in an editor)', key: keys['editor.format'], run: () => undefined },
  ];

  // Global shortcuts; the editor handles its own keys first.
  useEffect(() => {
    const byKey = new Map<string, () => void>();
    const bind = (id: string, run: () => void) => keys[id] && byKey.set(keys[id]!, run);
    bind('app.palette', () => setPalette(true));
    if (canRun) bind('tab.new', newEditor);
    bind('tab.close', () => { const a = workspaceStore.get().active; if (a) setCloseRequest(a); });
    bind('tab.next', () => cycleTab(1));
    bind('tab.previous', () => cycleTab(-1));
    // Outside the editor (which saves on its own key first) Ctrl+S saves the tab in front as its Save does.
    const saveActive = () => {
      const a = workspaceStore.get().active;
      if (a && hasSaver(a)) void saveTab(a);
    };
    bind('editor.save', saveActive);
    bind('grid.save', saveActive);
    bind('tab.nextPage', () => cycleTab(1));
    bind('tab.previousPage', () => cycleTab(-1));
    bind('app.goToObject', actions.find((a) => a.id === 'app.goToObject')!.run);
    if (canSettings) bind('app.settings', openSettings);
    bind('app.zoomIn', actions.find((a) => a.id === 'app.zoomIn')!.run);
    bind('app.zoomOut', actions.find((a) => a.id === 'app.zoomOut')!.run);
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !ownerRef.current) return;
      const run = byKey.get(eventKey(e));
      if (run) {
        e.preventDefault();
        run();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [keys, canSettings, canRun]);

  if (fatal) return <div className="fatal"><ErrorView error={fatal} /></div>;
  if (place === 'checking') return null;
  if (place !== 'owner') {
    return (
      <div className="fatal page-elsewhere" role="alert">
        <p>{place === 'elsewhere' ? ELSEWHERE_TEXT : place === 'held-elsewhere' ? HELD_ELSEWHERE_TEXT : TAKEN_TEXT}</p>
        <button className="primary" onClick={() => takeHere(place)}>Use here</button>
      </div>
    );
  }
  if (!ready) return <div className="fatal muted">Starting…</div>;

  return (
    <div className="app" aria-busy={slow > 0} style={{ ['--editor-font' as string]: `"${settings.editor_font_family}", "JetBrains Mono", monospace` }}>
      {slow > 0 && <div className="loading-bar" role="progressbar" aria-label="Waiting for the core" />}
      <ServerGone />
      <header className="appbar">
        <span className="brand">Corvalith</span>
        <nav aria-label="Views">
          <button className={w.view === 'start' ? 'on' : ''} onClick={() => workspaceStore.set((s) => ({ ...s, view: 'start' }))}>Connections</button>
          <button className={w.view === 'workspace' ? 'on' : ''} onClick={() => workspaceStore.set((s) => ({ ...s, view: 'workspace' }))}>Workspace{w.tabs.length ? ` (${w.tabs.length})` : ''}</button>
        </nav>
        <span className="spacer" />
        {canRun && <button onClick={newEditor} title="New editor tab (Ctrl+T)">New query</button>}
        {canSettings && <button onClick={openSettings} title="Settings (Ctrl+,)">Settings</button>}
        <button onClick={() => setPalette(true)} title="Command palette (Ctrl+Shift+P)" aria-label="Command palette">Ctrl+Shift+P</button>
      </header>
      <div className="app-body">
        {/* Both stay mounted, so editor tabs keep their text and results. */}
        <div className="view" hidden={w.view !== 'start'}>
          <StartView />
        </div>
        <div className="view" hidden={w.view !== 'workspace'}>
          <Suspense fallback={null}>
            <Workspace
              side={side}
              setSide={setSide}
              sidebarWidth={layout.sidebar}
              setSidebarWidth={(sidebar) => setLayout((l) => ({ ...l, sidebar }))}
              searchRef={searchRef}
              closeRequest={closeRequest}
              clearCloseRequest={() => setCloseRequest(null)}
            />
          </Suspense>
        </div>
      </div>
      <StatusBar />
      <ConfirmDialog />
      {palette && <CommandPalette actions={actions} onClose={() => setPalette(false)} />}
      <Notices />
    </div>
  );
}
