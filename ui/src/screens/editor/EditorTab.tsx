// An editor tab: its own session (opened on the first run), run statement,
// selection or all, parameters, cancel, transactions, explain, format,
// scripts and SQL files. Errors are underlined where the core says.
import type { Diagnostic } from '@codemirror/lint';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { askToReplaceChanged, runGuarded, writeChosenPath } from '../../components/confirm';
import { ErrorView } from '../../components/ErrorView';
import { GridMenu, type GridMenuItem } from '../../components/GridMenu';
import { useOverflow } from '../../components/overflow';
import { Modal } from '../../components/Modal';
import { SqlEditor, type EditorHandle } from '../../components/SqlEditor';
import { errorRange } from '../../format/positions';
import { AssistantPanel } from '../assistant/AssistantPanel';
import { isAvailable, useAvailable } from '../../ipc/available';
import { usePathPrompt } from '../../components/PathField';
import { commands, isConnectionLoss } from '../../ipc/commands';
import { CommandFailure, errorOf } from '../../ipc/failure';
import type { AnalysisAdvice, ErrorReply, ExplainResult, Flavor, SessionOption, Snippet, StatementInfo } from '../../ipc/types';
import { effectiveKeymap, keyLabel } from '../../keyboard/shortcuts';
import {
  changesStructure, connectionsStore, fileChangedSince, fileFingerprint, snippetsRevision, databaseStep, dropSession, editorDatabaseFor, editorSchemaFor, lastEditor, noteSessionError, noteStructureChange, notify, openTab, patchSession, switchEditorConnection,
  patchTab, putSession, reconnectSession, sessionsStore, tabTexts, workspaceStore, type LiveSession, type Tab,
} from '../../state/app';
import { schedulePersist } from '../../state/persist';
import { settingsStore } from '../../state/settings';
import { useStore } from '../../state/store';
import { useCompletionSchema } from '../../state/completion';
import { tabOfFile, useTabSaver } from '../../state/tabs';
import { MAX_RUN_BYTES, fromFile, guessFlavor, insertStatement, parameterCount, parameterNames, statementAt, toFile, utf8Length } from './params';
import { ResultsPane, type RunResult } from './ResultsPane';
import { withMoreFailure, withMoreRows } from './more';
import { historyChanged } from '../history/changes';
import { scriptsRevision, scriptsStatusStore } from '../../state/sync';
import { serverGoneStore } from '../../components/ServerGone';
import { dropForm, keepForm, keptForm, pageLeaving } from '../../state/carried';

interface ParamRequest {
  names: string[];
  resolve: (values: (string | null)[] | null) => void;
}

const CLOSED_BY_NEWER = 'No more rows: the result was closed by a newer query.';
const LEFT_CONNECTION = 'No more rows: the tab left the connection this result came from.';

/** How the file of a tab opened from Open… stores its text, until the tab's editor takes it over. */
const openedFormats = new Map<string, { bom: boolean; crlf: boolean; disk?: string }>();

export function EditorTab({ tab, active }: { tab: Tab; active: boolean }) {
  const settings = useStore(settingsStore);
  const sessions = useStore(sessionsStore);
  const connections = useStore(connectionsStore);
  const editor = useRef<EditorHandle>(null);
  const toolbar = useRef<HTMLDivElement>(null);
  const databasePicker = useRef<HTMLSelectElement>(null);
  const [connectionId, setConnectionId] = useState<string | null>(tab.connectionId);
  const [sessionId, setSessionId] = useState<string | null>(tab.sessionId);
  const live = sessionId ? sessions[sessionId] : undefined;
  const connection = connections.connections.find((c) => c.id === connectionId) ?? live?.info.connection ?? null;
  // Before the session exists the engine's name is the best guess (for highlighting
  // and warnings); runs split the text in the flavor the session reports.
  const flavor: Flavor | null = live?.info.flavor ?? guessFlavor(connection?.config.engine);
  const caps = live?.info.capabilities;
  const engine = live?.info.server.engine ?? connection?.config.engine ?? null;
  // The database the tab runs on: chosen, or made for (generated SQL, a diff
  // script); none means its session's own.
  const [database, setDatabase] = useState<string | null>(tab.editorDatabase ?? null);
  const databaseRef = useRef(database);
  databaseRef.current = database;
  // Before its session opens (a tab just moved to a connection the explorer
  // has not opened) the tab runs on the database its connection names.
  const shownDatabase = database ?? (live ? live.info.server.database || null : editorDatabaseFor(engine, connection?.config.database));
  const [databases, setDatabases] = useState<string[] | null>(null);
  // And the schema its unqualified names go to, where the engine lets it choose.
  const [schemaName, setSchemaName] = useState<string | null>(tab.editorSchema ?? null);
  const schemaRef = useRef(schemaName);
  schemaRef.current = schemaName;
  const [schemas, setSchemas] = useState<string[] | null>(null);

  const [run, setRun] = useState<RunResult | null>(null);
  const [plan, setPlan] = useState<ExplainResult | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  // The error the results show: the call's own, else the failed statement's.
  const shownError = error ?? run?.moreError ?? run?.outcomes.find((o) => o.error)?.error ?? null;
  // 'confirm': a statement waits for the answer to its question, and nothing was sent yet.
  const [busy, setBusy] = useState<null | 'run' | 'confirm' | 'explain' | 'connect' | 'more'>(null);
  const [paramRequest, setParamRequest] = useState<ParamRequest | null>(null);
  const [analyzeAsk, setAnalyzeAsk] = useState<((ok: boolean) => void) | null>(null);
  // An open Save as dialog comes back with what it held after a reload or a hand-over to another tab and back.
  const saveAsKey = `save-script:${connectionId ?? ''}:${tab.title}`;
  const [saveAs, setSaveAs] = useState(() => keptForm(saveAsKey) !== null);
  // Typing that could no longer be stored is not taken.
  const serverGone = useStore(serverGoneStore);
  // SQL files come from the file dialogs, or are typed in a browser, which has none.
  const sqlFile = usePathPrompt();
  const [conflict, setConflict] = useState(false);
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [options, setOptions] = useState<SessionOption[]>([]);
  const [advice, setAdvice] = useState<AnalysisAdvice[]>([]);
  const paramValues = useRef<(string | null)[]>([]);
  const runCounter = useRef(0);
  const errorMarks = useRef<Diagnostic[]>([]);
  const warnMarks = useRef<Diagnostic[]>([]);
  const script = useRef<{ id: string | null; base: string | null; name: string | null }>({ id: tab.scriptId ?? null, base: tab.text ?? null, name: null });
  // `disk`: the file's text as this tab last read or wrote it, so a save can
  // tell that something else (another tab, another program) changed it since.
  const file = useRef<{ path: string | null; bom: boolean; crlf: boolean; disk?: string }>({ path: tab.filePath ?? null, bom: false, crlf: false, ...openedFormats.get(tab.id) });
  openedFormats.delete(tab.id);
  const autosaveTimer = useRef(0);
  const analyzeTimer = useRef(0);
  const dirtyRef = useRef(!!tab.dirty);

  const canRun = useAvailable('run_sql', 'connect');
  const canAnalyze = useAvailable('analyze_sql');
  const canFormat = useAvailable('format_sql');
  const canExplain = useAvailable('explain');
  const canFiles = useAvailable('read_sql_file', 'write_sql_file');
  const canScripts = useAvailable('save_script', 'update_script_sql');
  const canSnippets = useAvailable('list_snippets');
  const snippetsSaved = useStore(snippetsRevision);
  const canSchema = useAvailable('schema_model');
  const canTx = useAvailable('transaction');
  const canCancel = useAvailable('cancel_query');
  const canMore = useAvailable('fetch_more');
  const canOptions = useAvailable('session_options', 'set_session_option');
  const canAdvice = useAvailable('query_analysis');
  const canAssistant = useAvailable('ai_disclosure', 'ai_ask');
  const canList = useAvailable('list_children');
  const canPickDatabase = canList && editorDatabaseFor(engine, 'any') !== null;
  const canPickSchema = canPickDatabase && editorSchemaFor(engine, 'any') !== null;
  const [assistant, setAssistant] = useState(false);
  const lastRunSql = useRef('');

  const keymap = useMemo(() => effectiveKeymap(settings.keymap).keys, [settings.keymap]);

  const marked = useRef(0);
  // Setting no marks over no marks still makes the editor draw again.
  const mark = () => {
    const all = [...warnMarks.current, ...errorMarks.current];
    if (all.length === 0 && marked.current === 0) return;
    marked.current = all.length;
    editor.current?.mark(all);
  };

  useEffect(() => {
    if (canSnippets) commands.list_snippets().then(setSnippets).catch(() => undefined);
  }, [canSnippets, snippetsSaved]);

  // Until the tab's own session exists, names complete from the connection's
  // browse session: they are the same tables.
  const browseId = useStore(workspaceStore).browse[connectionId ?? ''];
  const usable = (s: LiveSession | undefined) => (s && !s.closed ? s : undefined);
  const modelSession = usable(live) ?? usable(browseId ? sessions[browseId] : undefined);
  const completion = useCompletionSchema({
    sessionId: modelSession?.info.session_id ?? null,
    connectionId: modelSession?.info.connection.id ?? null,
    database: database ?? (modelSession?.info.server.database || null),
    schema: schemaName,
    user: modelSession?.info.server.user ?? null,
    flavor: modelSession?.info.flavor ?? null,
    enabled: canSchema,
  });

  // Only the Cassandra family has session options; they show as a small bar.
  useEffect(() => {
    if (!sessionId || !canOptions || !live || live.closed) return;
    commands.session_options(sessionId).then(setOptions, () => undefined);
  }, [sessionId, canOptions, !!live, live?.closed]);

  // The picker lists the databases the explorer shows for the connection.
  const loadDatabases = async () => {
    const sid = (connectionId ? workspaceStore.get().browse[connectionId] : undefined) ?? sessionId;
    if (!sid || !sessionsStore.get()[sid]) return;
    try {
      const nodes = await commands.list_children(sid, null);
      setDatabases(nodes.filter((n) => n.kind === 'database').map((n) => n.name));
    } catch {
      setDatabases((d) => d ?? []);
    }
  };
  // The browse session may open after the tab does: the lists load once it is there.
  const browseOpen = !!(browseId && sessions[browseId] && !sessions[browseId].closed);
  useEffect(() => {
    if (canPickDatabase) void loadDatabases();
  }, [canPickDatabase, connectionId, sessionId, browseOpen]);
  // The schemas the explorer shows under the tab's database.
  const loadSchemas = async () => {
    const sid = (connectionId ? workspaceStore.get().browse[connectionId] : undefined) ?? sessionId;
    if (!sid || !sessionsStore.get()[sid] || !shownDatabase) return;
    try {
      const nodes = await commands.list_children(sid, { kind: 'database', database: shownDatabase, schema: null, name: shownDatabase });
      setSchemas(nodes.filter((n) => n.kind === 'schema').map((n) => n.name));
    } catch {
      setSchemas((s) => s ?? []);
    }
  };
  useEffect(() => {
    if (canPickSchema) void loadSchemas();
  }, [canPickSchema, connectionId, sessionId, shownDatabase, browseOpen]);
  const chooseSchema = (s: string | null) => {
    setSchemaName(s);
    schemaRef.current = s;
    patchTab(tab.id, { editorSchema: s });
    schedulePersist(connectionId);
  };
  const chooseDatabase = (d: string | null) => {
    setDatabase(d);
    databaseRef.current = d;
    setSchemas(null);
    // The schema chosen belongs to the database left.
    if (d !== shownDatabase) chooseSchema(null);
    patchTab(tab.id, { editorDatabase: d });
    schedulePersist(connectionId);
  };
  const schemaChoices = [...new Set([...(schemaName ? [schemaName] : []), ...(schemas ?? [])])];
  const databaseChoices = [...new Set([...(shownDatabase ? [shownDatabase] : []), ...(databases ?? [])])];

  const setOption = async (name: string, value: string) => {
    if (!sessionId) return;
    try {
      setOptions(await commands.set_session_option(sessionId, name, value));
    } catch (e) {
      fail(e);
    }
  };

  const ensureSession = async (): Promise<string> => {
    const wanted = databaseRef.current;
    const current = sessionId ? sessionsStore.get()[sessionId] : undefined;
    if (sessionId && current && !current.closed) {
      if (databaseStep(current.info.server.engine, current.info.server.database || null, wanted) !== 'reopen') return sessionId;
      // This engine's session is bound to its database: the tab moves to a
      // session of the one it names, and its old one is closed.
      if (current.tx !== 'auto') throw new CommandFailure('connect', { kind: 'invalid_input', code: null, message: 'Commit or roll back the open transaction before this tab runs on another database.', detail: null, hint: null, action: null, position: null }, false);
      setBusy('connect');
      const info = await commands.connect(current.info.connection.id, wanted);
      putSession(info);
      await commands.disconnect(sessionId).catch(() => undefined);
      dropSession(sessionId);
      setSessionId(info.session_id);
      patchTab(tab.id, { sessionId: info.session_id });
      return info.session_id;
    }
    if (sessionId && current?.closed) {
      // Its open transaction went with it: that is said, and nothing runs on
      // its own in the new connection; the next run reconnects.
      if (current.tx !== 'auto' || current.untoldLoss) {
        patchSession(sessionId, { tx: 'auto', untoldLoss: false });
        throw new CommandFailure('run_sql', { kind: 'network', code: 'CONNECTION_LOST', message: 'The connection to the server was lost, and the open transaction with it.', detail: null, hint: null, action: null, position: null }, false);
      }
      await reconnectSession(sessionId, wanted);
      return sessionId;
    }
    if (!connectionId) throw new CommandFailure('connect', { kind: 'invalid_input', code: null, message: 'Choose a connection for this tab first.', detail: null, hint: null, action: null, position: null }, false);
    setBusy('connect');
    const info = await commands.connect(connectionId, wanted);
    putSession(info);
    setSessionId(info.session_id);
    patchTab(tab.id, { sessionId: info.session_id, connectionId });
    return info.session_id;
  };

  // The last analysis, kept for its text: typing analyses the text for the
  // gutter marks, and Run then finds the statement at the cursor without a call.
  const analysed = useRef<{ text: string; flavor: Flavor; statements: StatementInfo[] } | null>(null);
  const analyze = async (text: string, f: Flavor | null = flavor): Promise<StatementInfo[] | null> => {
    if (!canAnalyze || !f) return null;
    const last = analysed.current;
    if (last && last.text === text && last.flavor === f) return last.statements;
    try {
      const statements = await commands.analyze_sql(text, f);
      analysed.current = { text, flavor: f, statements };
      return statements;
    } catch {
      return null;
    }
  };

  /**
   * The text to run and its offset in the document, with the statements the
   * analysis found in it when it was analysed already (the one at the cursor).
   */
  const target = async (mode: 'current' | 'all', f: Flavor | null): Promise<{ sql: string; base: number; statements?: StatementInfo[] } | null> => {
    const doc = editor.current!.text();
    const sel = editor.current!.selection();
    if (sel.from !== sel.to) return { sql: doc.slice(sel.from, sel.to), base: sel.from };
    if (mode === 'all') return { sql: doc, base: 0 };
    const statements = await analyze(doc, f);
    if (!statements) return { sql: doc, base: 0 };
    const s = statementAt(statements, sel.from);
    return s ? { sql: doc.slice(s.from, s.to), base: s.from, statements: [s] } : null;
  };

  /** The parameter values of a run; an empty list when it has none, null when the user cancelled. */
  const askParams = async (sql: string, f: Flavor | null, known?: StatementInfo[]): Promise<(string | null)[] | null> => {
    const statements = known ?? (await analyze(sql, f));
    const count = statements ? parameterCount(statements) : 0;
    if (count === 0) return [];
    const names = parameterNames(sql, f, count);
    return new Promise((resolve) => setParamRequest({ names, resolve }));
  };

  const fail = (e: unknown) => {
    const err = errorOf(e);
    if (sessionId) noteSessionError(sessionId, err);
    setError(err);
  };

  /** The tab's session, opened when needed, with the flavor it reports. */
  const connected = async (): Promise<{ sid: string; flavor: Flavor | null } | null> => {
    try {
      const sid = await ensureSession();
      return { sid, flavor: sessionsStore.get()[sid]?.info.flavor ?? flavor };
    } catch (e) {
      fail(e);
      return null;
    } finally {
      setBusy(null);
    }
  };

  const doRun = async (mode: 'current' | 'all') => {
    if (busy) return;
    setError(null);
    errorMarks.current = [];
    mark();
    if (!editor.current!.text().trim()) return;
    const c = await connected();
    if (!c) return;
    const t = await target(mode, c.flavor);
    if (!t || !t.sql.trim()) return;
    if (utf8Length(t.sql) > MAX_RUN_BYTES) {
      setError({ kind: 'invalid_input', code: null, message: 'Scripts larger than 8 MB cannot be run from the editor.', detail: null, hint: null, action: null, position: null });
      return;
    }
    const params = await askParams(t.sql, c.flavor, t.statements);
    if (params === null) return;
    const sid = c.sid;
    try {
      setBusy('run');
      const runId = ++runCounter.current;
      // Read-path advice exists for CQL only; it is shown before the results.
      if (canAdvice && c.flavor === 'cql') {
        setAdvice(await commands.query_analysis(sid, t.sql).catch(() => []));
      } else setAdvice((a) => (a.length ? [] : a));
      performance.mark('cv:run_sql:send');
      lastRunSql.current = t.sql;
      // The clock counts from the send that runs the statement, not while its question waits.
      const outcome = await runGuarded(async (confirmation) => {
        if (confirmation) setBusy('run');
        const reply = await commands.run_sql(sid, t.sql, params, confirmation, databaseRef.current, editorSchemaFor(engine, schemaRef.current));
        if (reply.status === 'needs_confirmation') setBusy('confirm');
        return reply;
      });
      if (outcome.status === 'cancelled') return;
      const value = outcome.value;
      // The benchmarks read where a run's time goes: before the call, in the core, after the reply.
      performance.mark('cv:run_sql:reply', { detail: { core_ms: value.outcomes.at(-1)?.result?.duration_ms ?? null } });
      if (runId !== runCounter.current) return;
      // Every view of the session draws again on a change; most runs leave the state as it was.
      if (sessionsStore.get()[sid]?.tx !== value.tx_state) patchSession(sid, { tx: value.tx_state });
      setPlan((p) => (p ? null : p));
      setRun({ outcomes: value.outcomes, rows: value.outcomes.map((o) => o.result?.rows ?? []), hasMore: value.has_more, stale: null, moreError: null, moreMs: 0, sql: t.sql });
      const doc = editor.current!.text();
      errorMarks.current = value.outcomes
        .filter((o) => o.error && o.error.kind !== 'cancelled')
        .map((o) => {
          const r = errorRange(doc, t.base + o.from, t.base + o.to, o.error!.position);
          return { from: r.from, to: r.to, severity: 'error' as const, message: o.error!.message };
        });
      mark();
      recordTxHint(value.tx_state);
      // A client-side command typed in the editor (CONSISTENCY ONE) may have changed what the bar shows.
      if (options.length > 0 && value.outcomes.some((o) => o.result)) {
        commands.session_options(sid).then(setOptions, () => undefined);
      }
      const cid = sessionsStore.get()[sid]?.info.connection.id ?? connectionId;
      if (cid && value.outcomes.some((o) => o.result && changesStructure(t.sql.slice(o.from, o.to)))) noteStructureChange(cid);
    } catch (e) {
      // The statement may have run and closed the earlier result of this session.
      setRun((r) => (r ? { ...r, stale: CLOSED_BY_NEWER } : r));
      fail(e);
    } finally {
      setBusy(null);
      historyChanged();
    }
  };

  const recordTxHint = (tx: string) => {
    if (tx === 'failed') notify('The transaction failed: only a rollback is possible now.', 'error');
  };

  const loadMore = async () => {
    if (!run || !sessionId || busy || run.stale || run.moreError) return;
    const runId = runCounter.current;
    setBusy('more');
    const sent = performance.now();
    try {
      performance.mark('cv:fetch_more:send');
      const more = await commands.fetch_more(sessionId, settings.row_limit);
      performance.mark('cv:fetch_more:reply', { detail: { core_ms: more.duration_ms } });
      if (runId !== runCounter.current) return;
      setRun((r) => (r ? withMoreRows(r, more, more.duration_ms) : r));
    } catch (e) {
      const err = errorOf(e);
      // A lost connection still marks the session, but the rows read stay on screen beside the error.
      noteSessionError(sessionId, err);
      if (runId === runCounter.current) setRun((r) => (r ? withMoreFailure(r, err, performance.now() - sent) : r));
    } finally {
      setBusy(null);
    }
  };

  const doExplain = async (analyzeIt: boolean) => {
    if (busy) return;
    setError(null);
    // The plan is of another statement than the last run's: its errors go with it.
    errorMarks.current = [];
    mark();
    setRun(null);
    if (!editor.current!.text().trim()) return;
    const c = await connected();
    if (!c) return;
    const t = await target('current', c.flavor);
    if (!t || !t.sql.trim()) return;
    if (analyzeIt) {
      const statements = await analyze(t.sql, c.flavor);
      if (statements?.some((s) => s.writes)) {
        const ok = await new Promise<boolean>((resolve) => setAnalyzeAsk(() => resolve));
        setAnalyzeAsk(null);
        if (!ok) return;
      }
    }
    const params = await askParams(t.sql, c.flavor);
    if (params === null) return;
    try {
      setBusy('explain');
      setPlan(await commands.explain(c.sid, t.sql, params, analyzeIt, databaseRef.current, editorSchemaFor(engine, schemaRef.current)));
    } catch (e) {
      fail(e);
    } finally {
      setBusy(null);
    }
  };

  const cancel = async () => {
    if (!sessionId || busy !== 'run' && busy !== 'explain' && busy !== 'more') return;
    try {
      await commands.cancel_query(sessionId);
    } catch (e) {
      fail(e);
    }
  };

  const tx = async (action: 'begin' | 'commit' | 'rollback') => {
    try {
      const sid = await ensureSession();
      patchSession(sid, { tx: await commands.transaction(sid, action) });
    } catch (e) {
      fail(e);
      // A failed commit or rollback still ends the transaction in the core.
      if (action !== 'begin' && sessionId) patchSession(sessionId, { tx: 'auto' });
    }
  };

  const format = async () => {
    if (!flavor) return;
    const sel = editor.current!.selection();
    const doc = editor.current!.text();
    try {
      if (sel.from !== sel.to) editor.current!.insert(await commands.format_sql(doc.slice(sel.from, sel.to), flavor));
      else editor.current!.setText(await commands.format_sql(doc, flavor));
    } catch (e) {
      fail(e);
    }
  };

  const saveScript = async (force = false): Promise<boolean> => {
    const text = editor.current!.text();
    const s = script.current;
    if (!s.id) return false;
    try {
      await commands.update_script_sql(s.id, text, force ? null : s.base);
      s.base = text;
      dirtyRef.current = false;
      patchTab(tab.id, { dirty: false });
      setConflict(false);
      return true;
    } catch (e) {
      const err = errorOf(e);
      if (err.code === 'script_conflict') setConflict(true);
      else fail(e);
      return false;
    }
  };

  const saveToFile = async (choose: boolean): Promise<boolean> => {
    let saved = false;
    // `asked`: the path is the tab's own file, or the native dialog asked
    // before it was chosen; another file standing there is asked about.
    const write = async (path: string, asked: boolean) => {
      const contents = toFile(editor.current!.text(), file.current.bom, file.current.crlf);
      if (path === file.current.path) {
        // After a reload or a restart only the fingerprint kept with the tab knows what it read.
        const seen = workspaceStore.get().tabs.find((t) => t.id === tab.id)?.fileSeen;
        const now = await commands.read_sql_file(path).catch(() => null);
        if (fileChangedSince(now, file.current.disk, seen) && !(await askToReplaceChanged(path))) return;
      }
      const written = await writeChosenPath(path, asked, (replace) => commands.write_sql_file(path, contents, replace).then(() => true), { writer: 'The saved script' });
      if (written === null) return;
      file.current.path = path;
      file.current.disk = contents;
      dirtyRef.current = false;
      patchTab(tab.id, { dirty: false, filePath: path, fileSeen: fileFingerprint(contents), title: path.split('/').pop() ?? path });
      saved = true;
    };
    try {
      const path = file.current.path;
      if (path && !choose) await write(path, true);
      else {
        await sqlFile.withPath({
          request: { kind: 'save', title: 'Save SQL file', defaultPath: `${tab.title.replace(/[^\w.-]+/g, '_')}.sql`, filters: [{ name: 'SQL', extensions: ['sql'] }] },
          label: 'File path',
          action: 'Save',
          work: write,
        });
      }
      return saved;
    } catch (e) {
      fail(e);
      return false;
    }
  };

  /** True when the text is saved now; a new script first asks for its name, and then the tab stays open. */
  const saveNow = async (): Promise<boolean> => {
    if (script.current.id && canScripts) return saveScript();
    if (file.current.path && canFiles) return saveToFile(false);
    if (canScripts) return (setSaveAs(true), false);
    if (canFiles) return saveToFile(true);
    return false;
  };
  const save = () => void saveNow();
  useTabSaver(tab.id, null, saveNow);

  const openFile = async () => {
    try {
      await sqlFile.withPath({
        request: { kind: 'open', title: 'Open SQL file', filters: [{ name: 'SQL', extensions: ['sql', 'txt'] }] },
        label: 'File path',
        action: 'Open',
        example: '/home/me/query.sql',
        work: async (path) => {
          // A file a tab already holds (edited or not) is shown there: two tabs would save over each other.
          const open = tabOfFile(workspaceStore.get().tabs, path);
          if (open) {
            workspaceStore.set((w) => ({ ...w, active: open.id, view: 'workspace' }));
            return;
          }
          const raw = await commands.read_sql_file(path);
          const f = fromFile(raw);
          const title = path.split('/').pop() ?? path;
          // Only an empty, clean tab takes the file: any text of this one stays where it is.
          if (dirtyRef.current || editor.current!.text().trim() !== '') {
            const id = openTab({ kind: 'editor', title, connectionId, sessionId: null, text: f.text, filePath: path, fileSeen: fileFingerprint(raw), editorDatabase: database, editorSchema: schemaName });
            openedFormats.set(id, { bom: f.bom, crlf: f.crlf, disk: raw });
            return;
          }
          file.current = { path, bom: f.bom, crlf: f.crlf, disk: raw };
          script.current = { id: null, base: null, name: null };
          editor.current!.setText(f.text);
          tabTexts.set(tab.id, f.text);
          // Setting the text counts as an edit; the file's text is the saved one.
          dirtyRef.current = false;
          patchTab(tab.id, { title, filePath: path, fileSeen: fileFingerprint(raw), dirty: false });
          schedulePersist(connectionId);
        },
      });
    } catch (e) {
      fail(e);
    }
  };

  const handlers: Record<string, () => void> = {
    'editor.run': () => void doRun('current'),
    'editor.runAll': () => void doRun('all'),
    'editor.cancel': () => void cancel(),
    'editor.explain': () => void doExplain(false),
    'editor.explainAnalyze': () => void doExplain(true),
    'editor.format': () => void format(),
    'editor.save': save,
    'editor.open': () => void openFile(),
  };
  if (!canRun) delete handlers['editor.run'], delete handlers['editor.runAll'];
  if (!canExplain || caps?.explain === false) delete handlers['editor.explain'], delete handlers['editor.explainAnalyze'];
  if (!canFormat) delete handlers['editor.format'];
  if (!canFiles) delete handlers['editor.open'];

  // The scripts folder changed this tab's script: a clean tab takes the new
  // text, a dirty one asks which to keep.
  const scriptsFolder = useStore(scriptsStatusStore);
  useEffect(() => {
    const id = script.current.id;
    if (!id || !(scriptsFolder.report?.changed_ids ?? []).includes(id)) return;
    if (dirtyRef.current) {
      setConflict(true);
      return;
    }
    void commands.list_scripts().then((all) => {
      const s = all.find((x) => x.id === id);
      if (!s || !editor.current || s.sql === editor.current.text()) return;
      editor.current.setText(s.sql);
      script.current.base = s.sql;
      dirtyRef.current = false;
      patchTab(tab.id, { dirty: false });
    }, () => undefined);
  }, [scriptsFolder, tab.id]);

  const onChange = useCallback(
    (text: string) => {
      tabTexts.set(tab.id, text);
      schedulePersist(connectionId);
      if (!dirtyRef.current) {
        dirtyRef.current = true;
        patchTab(tab.id, { dirty: true });
      }
      // Destructive statements get a warning marker; writes too on Production.
      window.clearTimeout(analyzeTimer.current);
      analyzeTimer.current = window.setTimeout(async () => {
        const statements = await analyze(text);
        if (!statements) return;
        const production = connection?.environment === 'Production';
        warnMarks.current = statements
          .filter((s) => s.destructive || (production && s.writes))
          .map((s) => ({
            from: s.from,
            to: Math.min(s.to, s.from + 12),
            severity: 'warning' as const,
            message: s.destructive ? 'A destructive statement: it asks for confirmation before it runs.' : 'This statement writes to a production connection.',
          }));
        mark();
      }, 600);
      if (script.current.id && settings.autosave_scripts && canScripts && !conflict) {
        window.clearTimeout(autosaveTimer.current);
        autosaveTimer.current = window.setTimeout(() => void saveScript(), 1500);
      }
    },
    [tab.id, connectionId, connection?.environment, settings.autosave_scripts, conflict, canScripts, flavor],
  );

  useEffect(() => {
    if (active) lastEditor.set({ tabId: tab.id, insert: (t) => editor.current?.insert(t) });
  }, [active, tab.id]);

  const running = busy === 'run' || busy === 'explain';
  const txState = live?.tx ?? 'auto';

  // Ctrl+Shift+A opens and closes the assistant of the shown tab.
  useEffect(() => {
    if (!active || !canAssistant) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && !e.altKey && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        setAssistant((open) => !open);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [active, canAssistant]);

  const failedOutcome = error ? undefined : run?.outcomes.find((o) => o.error);
  const lastError = shownError
    ? { sql: failedOutcome ? lastRunSql.current.slice(failedOutcome.from, failedOutcome.to) : lastRunSql.current, message: shownError.message }
    : null;

  // The file and assistant buttons at the end of the bar, or a menu of them where the bar is too narrow.
  const tail: (GridMenuItem & { title?: string })[] = [];
  if (canFiles) tail.push({ label: 'Open…', run: () => void openFile(), title: keyLabel(keymap['editor.open']) });
  if (canScripts || canFiles) tail.push({ label: 'Save', run: save, title: keyLabel(keymap['editor.save']) });
  if (canFiles) tail.push({ label: 'Save to file…', run: () => void saveToFile(true) });
  const fold = useOverflow(toolbar);
  const folded = fold > 0;
  const [moreAt, setMoreAt] = useState<{ x: number; y: number } | null>(null);
  const menuTail: GridMenuItem[] = canAssistant ? [...tail, { label: assistant ? 'Hide AI assistant' : 'AI assistant', run: () => setAssistant((o) => !o) }] : tail;

  return (
    <div className="editor-tab">
      <div className={fold === 2 ? 'toolbar wrapped' : 'toolbar'} role="toolbar" aria-label="Editor" ref={toolbar}>
        <select
          aria-label="Connection"
          value={connectionId ?? ''}
          // The tab's own session goes with the connection it was opened on, so
          // only a statement running or a transaction open in it holds the choice.
          disabled={running || txState !== 'auto'}
          title={running ? 'The connection cannot change while a statement runs.' : txState !== 'auto' ? 'The connection cannot change while a transaction is open. Commit or roll back first.' : 'The connection this tab runs on'}
          onChange={(e) => {
            const to = e.target.value || null;
            if (to === connectionId) return;
            if (sessionId) {
              const left = sessionId;
              setSessionId(null);
              patchTab(tab.id, { sessionId: null });
              // The result shown came from the session left: its rest cannot be fetched any more.
              setRun((r) => (r && r.hasMore ? { ...r, stale: LEFT_CONNECTION } : r));
              void commands.disconnect(left).catch(() => undefined);
              dropSession(left);
            }
            const place = switchEditorConnection(tab.id, to);
            setConnectionId(to);
            setDatabase(place.editorDatabase ?? null);
            databaseRef.current = place.editorDatabase ?? null;
            setDatabases(null);
            setSchemaName(place.editorSchema ?? null);
            schemaRef.current = place.editorSchema ?? null;
            setSchemas(null);
          }}
        >
          <option value="">Choose a connection…</option>
          {connections.connections.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
        </select>
        {canPickDatabase && connectionId && (
          <select
            ref={databasePicker}
            aria-label="Database"
            title={txState !== 'auto' ? 'The database cannot change while a transaction is open. Commit or roll back first.' : 'The database this tab runs on'}
            value={shownDatabase ?? ''}
            disabled={running || txState !== 'auto'}
            onFocus={() => void loadDatabases()}
            onChange={(e) => chooseDatabase(e.target.value || null)}
          >
            {!shownDatabase && <option value="">Database…</option>}
            {databaseChoices.map((d) => <option key={d} value={d}>{d}</option>)}
          </select>
        )}
        {canPickSchema && connectionId && (
          <select
            aria-label="Schema"
            title="The schema names without one go to"
            value={schemaName ?? ''}
            disabled={running}
            onFocus={() => void loadSchemas()}
            onChange={(e) => chooseSchema(e.target.value || null)}
          >
            <option value="">Search path</option>
            {schemaChoices.map((s) => <option key={s} value={s}>{s}</option>)}
          </select>
        )}
        {canRun && (
          <>
            <button className="primary" disabled={running || !connectionId} onClick={() => void doRun('current')} title={keyLabel(keymap['editor.run'])}>Run</button>
            <button disabled={running || !connectionId} onClick={() => void doRun('all')} title={keyLabel(keymap['editor.runAll'])}>Run all</button>
          </>
        )}
        {canCancel && caps?.cancel !== false && (
          <button disabled={!running && busy !== 'more'} onClick={() => void cancel()} title={keyLabel(keymap['editor.cancel'])}>Cancel</button>
        )}
        {canExplain && caps?.explain !== false && (
          <>
            <button disabled={running || !connectionId} onClick={() => void doExplain(false)} title={keyLabel(keymap['editor.explain'])}>Explain</button>
            <button disabled={running || !connectionId} onClick={() => void doExplain(true)} title={keyLabel(keymap['editor.explainAnalyze'])}>Explain analyze</button>
          </>
        )}
        {canFormat && <button disabled={!flavor} onClick={() => void format()} title={keyLabel(keymap['editor.format'])}>Format</button>}
        {canTx && caps?.transactions && (
          <span className="tx-group" role="group" aria-label="Transaction">
            <span className={'tx-state tx-' + txState}>{txState}</span>
            <button disabled={txState !== 'auto'} onClick={() => void tx('begin')}>Begin</button>
            <button disabled={txState !== 'open'} onClick={() => void tx('commit')}>Commit</button>
            <button disabled={txState === 'auto'} className={txState === 'failed' ? 'danger' : ''} onClick={() => void tx('rollback')}>Rollback</button>
          </span>
        )}
        <span className="spacer" />
        {folded ? (
          menuTail.length > 0 && (
            <button
              aria-label="More actions"
              aria-haspopup="menu"
              aria-expanded={!!moreAt}
              title="More actions"
              onClick={(e) => {
                const box = e.currentTarget.getBoundingClientRect();
                setMoreAt({ x: box.right - 200, y: box.bottom + 2 });
              }}
            >
              ⋯
            </button>
          )
        ) : (
          <>
            {tail.map((t) => <button key={t.label} onClick={t.run} title={t.title}>{t.label}</button>)}
            {canAssistant && (
              <button className={assistant ? 'on' : ''} aria-pressed={assistant} onClick={() => setAssistant((o) => !o)} aria-label="AI assistant" title="AI assistant (Ctrl+Shift+A)">AI</button>
            )}
          </>
        )}
      </div>
      {moreAt && folded && <GridMenu x={moreAt.x} y={moreAt.y} items={menuTail} label="More actions" onClose={() => setMoreAt(null)} />}
      {tab.secretsMasked && (
        <div className="banner warn" role="status">
          A password in this tab could not be kept without the system keychain: it shows as ***. Type it again before you run the statement.
          <button onClick={() => patchTab(tab.id, { secretsMasked: false })}>Dismiss</button>
        </div>
      )}
      {live?.closed && (
        <div className="banner warn">
          The connection of this tab was closed.
          <button onClick={() => sessionId && reconnectSession(sessionId, database).catch(fail)}>Reconnect</button>
        </div>
      )}
      {options.length > 0 && (
        <div className="toolbar" role="group" aria-label="Session options">
          {options.map((o) => (
            <label key={o.name} className="row">
              {o.label}
              {o.choices.length > 0 ? (
                <select value={o.value} onChange={(e) => void setOption(o.name, e.target.value)}>
                  {(o.choices.includes(o.value) ? o.choices : [o.value, ...o.choices]).map((c) => <option key={c}>{c}</option>)}
                </select>
              ) : (
                <input defaultValue={o.value} onBlur={(e) => e.target.value !== o.value && void setOption(o.name, e.target.value)} />
              )}
            </label>
          ))}
        </div>
      )}
      {advice.length > 0 && (
        <div className="advice" role="status">
          {advice.map((a, i) => <div key={i} className={'advice-' + a.level}>{a.message}</div>)}
        </div>
      )}
      {settings.manual_commit && txState === 'open' && <div className="banner info">A transaction is open (manual commit). Commit or roll back when you are done.</div>}
      {conflict && (
        <div className="banner warn">
          The script changed outside this tab.
          <button onClick={() => void saveScript(true)}>Keep mine</button>
          <button
            onClick={async () => {
              const scripts = await commands.list_scripts();
              const s = scripts.find((x) => x.id === script.current.id);
              if (s) {
                editor.current!.setText(s.sql);
                script.current.base = s.sql;
              }
              setConflict(false);
            }}
          >
            Take theirs
          </button>
          <button onClick={() => { script.current = { id: null, base: null, name: null }; setConflict(false); setSaveAs(true); }}>Save as new script</button>
        </div>
      )}
      <div className="editor-body">
      <div className="editor-split">
        <div className="editor-pane">
          <SqlEditor
            ref={editor}
            flavor={flavor}
            initial={tab.text ?? ''}
            options={{
              fontFamily: settings.editor_font_family,
              fontSize: settings.editor_font_size,
              lineHeight: settings.editor_line_height,
              ligatures: settings.editor_ligatures,
              vim: settings.editor_vim,
            }}
            keys={keymap}
            handlers={handlers}
            schema={completion?.namespace}
            defaultSchema={completion?.defaultSchema}
            snippets={snippets}
            onChange={onChange}
            readOnly={serverGone}
            label={`SQL editor ${tab.title}`}
          />
        </div>
        <ResultsPane
          run={run}
          plan={plan}
          error={error}
          errorActions={errorActions(shownError, sessionId, database, () => {
            setError(null);
            // After a failed Load more the rows read stay; the error's line says why no more can be read.
            if (!error && run?.moreError) setRun((r) => (r?.moreError ? { ...r, moreError: null, stale: r.moreError.message } : r));
            // A run that failed before it ran leaves no result: an earlier run's would read as its answer.
            else setRun(null);
          }, fail, canPickDatabase && connectionId ? () => databasePicker.current?.focus() : null)}
          onHostKeyDone={() => {
            setError(null);
            setRun(null);
            // A session the refusal left closed comes back at once; a tab without one connects on its next run.
            if (sessionId && sessionsStore.get()[sessionId]?.closed) void reconnectSession(sessionId, database).catch(fail);
          }}
          loading={running || busy === 'connect'}
          waiting={busy === 'confirm'}
          loadingMore={busy === 'more'}
          onLoadMore={canMore ? () => void loadMore() : undefined}
          onCancelMore={canCancel ? () => void cancel() : undefined}
          flavor={flavor}
          sessionId={sessionId}
        />
      </div>
      {assistant && canAssistant && (
        <AssistantPanel
          connectionId={connectionId}
          ensureSession={async () => {
            try {
              return await ensureSession();
            } finally {
              setBusy((b) => (b === 'connect' ? null : b));
            }
          }}
          editorSql={() => {
            const text = editor.current!.text();
            const sel = editor.current!.selection();
            return sel.to > sel.from ? text.slice(sel.from, sel.to) : text;
          }}
          lastError={lastError}
          onInsert={(sql) => {
            const text = editor.current!.text();
            editor.current!.setText(insertStatement(text, editor.current!.selection().to, sql, flavor));
          }}
          onReplace={(sql) => editor.current!.insert(sql)}
          onClose={() => setAssistant(false)}
        />
      )}
      </div>
      {paramRequest && (
        <ParamsDialog
          names={paramRequest.names}
          initial={paramValues.current}
          onDone={(values) => {
            if (values) paramValues.current = values;
            paramRequest.resolve(values);
            setParamRequest(null);
          }}
        />
      )}
      {sqlFile.prompt}
      {analyzeAsk && (
        <Modal
          title="Explain analyze runs the statement"
          onClose={() => analyzeAsk(false)}
          footer={
            <>
              <button onClick={() => analyzeAsk(false)}>Cancel</button>
              <button className="danger" onClick={() => analyzeAsk(true)}>Run and explain</button>
            </>
          }
        >
          <p>Explain analyze runs the statement to measure it, and its changes are made on the server.</p>
        </Modal>
      )}
      {saveAs && (
        <SaveScriptDialog
          keepAs={saveAsKey}
          connectionId={connectionId}
          text={() => editor.current!.text()}
          onClose={() => setSaveAs(false)}
          onSaved={(id, name, text) => {
            script.current = { id, base: text, name };
            patchTab(tab.id, { scriptId: id, title: name, dirty: false });
            setSaveAs(false);
          }}
        />
      )}
    </div>
  );
}

/** Buttons for the errors the page can help with. */
function errorActions(
  error: ErrorReply | null, sessionId: string | null, database: string | null, clear: () => void, fail: (e: unknown) => void, pickDatabase: (() => void) | null,
) {
  if (!error) return undefined;
  // MySQL and MariaDB (error 1046): the tab has no database; its picker gives it one.
  if (pickDatabase && error.code === '1046') return [{ label: 'Choose a database in the Database picker', run: pickDatabase }];
  // A lost connection (the server restarted) stays lost until the session reconnects.
  if (sessionId && isConnectionLoss(error)) {
    return [{ label: 'Reconnect', run: () => void reconnectSession(sessionId, database).then(clear, fail) }];
  }
  if (error.kind === 'timeout' && isAvailable('get_settings')) {
    return [{ label: 'Open settings', run: () => openTab({ id: 'settings', kind: 'settings', title: 'Settings', connectionId: null, sessionId: null }) }];
  }
  return undefined;
}

function ParamsDialog(props: { names: string[]; initial: (string | null)[]; onDone: (v: (string | null)[] | null) => void }) {
  const [values, setValues] = useState<(string | null)[]>(() => props.names.map((_, i) => props.initial[i] ?? ''));
  return (
    <Modal
      title="Parameters"
      onClose={() => props.onDone(null)}
      footer={
        <>
          <button onClick={() => props.onDone(null)}>Cancel</button>
          <button className="primary" onClick={() => props.onDone(values)}>Run</button>
        </>
      }
    >
      <div className="params">
        {props.names.map((n, i) => (
          <div className="row" key={i}>
            <label className="field">
              <span>{/^\d+$/.test(n) ? `Parameter ${n}` : n}</span>
              <input
                value={values[i] ?? ''}
                disabled={values[i] === null}
                onChange={(e) => setValues(values.map((v, j) => (j === i ? e.target.value : v)))}
                onKeyDown={(e) => e.key === 'Enter' && props.onDone(values)}
              />
            </label>
            <label className="check">
              <input type="checkbox" checked={values[i] === null} onChange={(e) => setValues(values.map((v, j) => (j === i ? (e.target.checked ? null : '') : v)))} />
              NULL
            </label>
          </div>
        ))}
      </div>
    </Modal>
  );
}

interface SaveScriptForm {
  name: string;
  folder: string;
  tags: string;
}

function SaveScriptDialog(props: { keepAs: string; connectionId: string | null; text: () => string; onClose: () => void; onSaved: (id: string, name: string, text: string) => void }) {
  const [kept] = useState(() => keptForm<Partial<SaveScriptForm>>(props.keepAs));
  const [name, setName] = useState(typeof kept?.name === 'string' ? kept.name : '');
  const [folder, setFolder] = useState(typeof kept?.folder === 'string' ? kept.folder : '');
  const [tags, setTags] = useState(typeof kept?.tags === 'string' ? kept.tags : '');
  const [error, setError] = useState<ErrorReply | null>(null);
  useEffect(() => keepForm<SaveScriptForm>(props.keepAs, { name, folder, tags }), [props.keepAs, name, folder, tags]);
  // Closed with the tab: nothing to bring back; gone with the page's hand-over: kept.
  useEffect(() => () => {
    if (!pageLeaving()) dropForm(props.keepAs);
  }, [props.keepAs]);
  const close = () => {
    dropForm(props.keepAs);
    props.onClose();
  };
  const submit = async () => {
    const text = props.text();
    try {
      const s = await commands.save_script({
        id: null,
        name,
        sql: text,
        connection_id: props.connectionId,
        folder: folder.trim() || null,
        tags: tags.split(',').map((t) => t.trim()).filter(Boolean),
        pinned: false,
      });
      // Lists of scripts read again, so the new one shows at once.
      scriptsRevision.set((n) => n + 1);
      dropForm(props.keepAs);
      props.onSaved(s.id, s.name, text);
    } catch (e) {
      setError(errorOf(e));
    }
  };
  return (
    <Modal title="Save as script" onClose={close} footer={<><button onClick={close}>Cancel</button><button className="primary" onClick={() => void submit()}>Save</button></>}>
      <label className="field"><span>Name</span><input value={name} onChange={(e) => setName(e.target.value)} /></label>
      <label className="field"><span>Folder (optional)</span><input value={folder} onChange={(e) => setFolder(e.target.value)} /></label>
      <label className="field"><span>Tags, separated by commas</span><input value={tags} onChange={(e) => setTags(e.target.value)} /></label>
      {error && <ErrorView error={error} compact />}
    </Modal>
  );
}
