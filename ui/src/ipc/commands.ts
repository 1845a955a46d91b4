// Typed wrappers of the 115 commands and of the shell facilities. Argument keys
// are camelCase; replies are the records of types.ts. Guarded commands answer
// `Guarded<T>`: use `runGuarded` (components/guarded.ts), which is the only way
// to produce a confirmation.
import { invoke } from './bridge';
import { CommandFailure } from './failure';
import type * as T from './types';

type Json = unknown;
type Obj = Record<string, unknown>;

/**
 * How a call brings back the session it names: the session state sets it,
 * since only it knows each session's connection. `lost` says the session is
 * known to be unusable; `recover` reconnects it under the same id and answers
 * false where that would be wrong to do unasked (an open transaction);
 * `note` sees every failure of a call on a session.
 */
export interface SessionRecovery {
  lost(id: string): boolean;
  recover(id: string): Promise<boolean>;
  note(id: string, error: T.ErrorReply, command?: string): void;
  /** Whether the session has an open transaction, read before a call is sent. */
  inTransaction?(id: string): boolean;
  /** Whether another call saw the session's transaction lost and no statement was told yet; asking tells it. */
  takeUntoldLoss?(id: string): boolean;
}
let recovery: SessionRecovery | null = null;
export function setSessionRecovery(r: SessionRecovery | null): void {
  recovery = r;
}

/** The lookups of a session that fail before the command does anything: running it again is safe. */
export function refusedBeforeWork(error: T.ErrorReply): boolean {
  return (error.kind === 'not_found' && error.message === 'The connection is closed. Connect again.')
    || (error.kind === 'network' && error.message === 'The SSH tunnel closed.');
}

/**
 * The core's codes of a session's lost server connection: lost before
 * anything was sent, lost once the statement may have reached the server,
 * and given up after a cancel the server did not act on.
 */
const LOSS_CODES = new Set(['CONNECTION_LOST', 'CONNECTION_LOST_UNSENT', 'CONNECTION_LOST_CANCEL_UNANSWERED']);

const LOST_TRANSACTION = 'The connection to the server was lost, and the open transaction with it.';

/** The calls that would have run in the session's transaction. */
const TRANSACTION_WORK = new Set(['run_sql', 'explain', 'apply_changes', 'transaction']);

/**
 * The calls that run on the session's own connection: the core counts a loss
 * of it as the loss of the session's open transaction, and the session is
 * auto again.
 */
const SESSION_CONNECTION_WORK = new Set(['run_sql', 'explain', 'transaction', 'fetch_more']);

/**
 * Whether a failure of `command` took the session's open transaction with it,
 * as the core tells it rather than by its words (a cancel that ended the
 * session on the server words it otherwise): a loss code on a call that ran
 * on the session's own connection, or the session's tunnel closed. Another
 * call's loss (the explorer's, a page's) leaves the transaction standing.
 */
export function transactionLost(command: string | null | undefined, error: T.ErrorReply): boolean {
  const ownLoss = !!command && SESSION_CONNECTION_WORK.has(command) && error.code !== null && LOSS_CODES.has(error.code);
  return ownLoss || (error.kind === 'network' && sessionGone(error));
}

/** Whether the words of a failure already tell the user the open transaction went with it. */
function tellsLostTransaction(error: T.ErrorReply): boolean {
  return error.message.includes('the open transaction with it');
}

/**
 * Whether a failure says the session's connection (or its tunnel, or the
 * session itself) is gone: every such failure offers Reconnect.
 */
export function isConnectionLoss(error: T.ErrorReply | null | undefined): boolean {
  return !!error && ((error.code !== null && LOSS_CODES.has(error.code)) || sessionGone(error));
}

/** A session the core no longer has, or whose tunnel closed (with or without a transaction). */
export function sessionGone(error: T.ErrorReply): boolean {
  return (error.kind === 'not_found' && error.message === 'The connection is closed. Connect again.')
    || (error.kind === 'network' && error.message.startsWith('The SSH tunnel closed'));
}

const OWN_SESSION_COMMANDS = new Set(['reconnect', 'disconnect']);

/**
 * A loss the core proves came before anything of the call was sent, outside
 * a transaction: the only loss after which the call may run again. Any
 * other may have run on the server, and running it again would run it twice.
 */
export function lostBeforeSending(error: T.ErrorReply | null | undefined): boolean {
  // The words too: a run that lost a transaction the interface did not know of is never run again.
  return error?.code === 'CONNECTION_LOST_UNSENT' && !tellsLostTransaction(error);
}

/** Whether a call that failed so runs again on a new connection. */
export function runsAgainAfter(command: string, args: Record<string, unknown>, error: T.ErrorReply): boolean {
  return refusedBeforeWork(error) || (startsOverWhenLost(command, args) && lostBeforeSending(error));
}

/**
 * The calls that a lost connection stopped before they did anything, when
 * they fail so: a run's statements, a plan, the start of a transaction. On a
 * new connection they go on as the user asked. A transaction open on the old
 * connection went with it, and a rerun would hide that; `recover` refuses then.
 */
function startsOverWhenLost(command: string, args: Obj): boolean {
  return command === 'run_sql' || command === 'explain' || (command === 'transaction' && args.action === 'begin');
}
function stoppedByLostConnection(command: string, reply: unknown): boolean {
  if (command !== 'run_sql') return false;
  const r = reply as Partial<T.Guarded<T.RunValue>> | null;
  return r?.status === 'done' && lostBeforeSending(r.value?.outcomes?.[0]?.error);
}

/**
 * Every call on a session meets a lost one the same way: a session known
 * lost is reconnected first, and a call refused because its session or
 * tunnel is gone reconnects it and runs once more.
 */
async function call<R>(command: string, args: Obj = {}): Promise<R> {
  const id = typeof args.sessionId === 'string' ? args.sessionId : null;
  const r = recovery;
  if (!id || !r || OWN_SESSION_COMMANDS.has(command)) return invoke<R>(command, args);
  // Another call (a refresh, the status line's) may have met the loss of an
  // open transaction first: the next statement or transaction step names it
  // and is not run, rather than running on its own in a new connection.
  if (TRANSACTION_WORK.has(command) && r.takeUntoldLoss?.(id)) {
    throw new CommandFailure(command, { kind: 'network', code: 'CONNECTION_LOST', message: LOST_TRANSACTION, detail: null, hint: null, action: null, position: null }, false);
  }
  if (r.lost(id)) await r.recover(id);
  // A call sent inside a transaction never runs again on a new connection:
  // noting its failure may already have put the session back to auto, and a
  // rerun would then commit on its own what the user meant to keep open.
  const inTransaction = r.inTransaction?.(id) ?? false;
  let reply: R;
  try {
    reply = await invoke<R>(command, args);
  } catch (e) {
    if (!(e instanceof CommandFailure) || e.plain) throw e;
    // A session gone under an open transaction took the transaction with it.
    const told = inTransaction && sessionGone(e.error) && !tellsLostTransaction(e.error);
    const failure = told ? new CommandFailure(e.command, { ...e.error, message: LOST_TRANSACTION }, false) : e;
    r.note(id, failure.error, command);
    // This statement's own failure tells the loss.
    if (TRANSACTION_WORK.has(command) && (told || transactionLost(command, failure.error))) r.takeUntoldLoss?.(id);
    // A reconnect that fails says why (the SSH host unreachable, its key
    // changed), which is more use than the tunnel's end.
    if (inTransaction || !runsAgainAfter(command, args, failure.error) || !(await r.recover(id))) throw failure;
    return invoke<R>(command, args);
  }
  // A run that met the lost connection keeps its own reply when the session
  // cannot come back: it names what was lost.
  if (!inTransaction && stoppedByLostConnection(command, reply) && (await r.recover(id).catch(() => false))) return invoke<R>(command, args);
  return reply;
}

/** The confirmation argument; null means "not asked yet". */
export type ConfirmArg = T.Confirmation | null;

export const commands = {
  // ---- connections (start view, form, import and export) ----
  list_connections: () => call<T.ConnectionList>('list_connections'),
  create_folder: (name: string) => call<T.Folder>('create_folder', { name }),
  rename_folder: (id: string, name: string) => call<null>('rename_folder', { id, name }),
  delete_folder: (id: string) => call<null>('delete_folder', { id }),
  set_favorite: (id: string, favorite: boolean) => call<null>('set_favorite', { id, favorite }),
  duplicate_connection: (id: string) => call<T.SavedConnection>('duplicate_connection', { id }),
  /** Which of the secrets the record says are kept the keychain still holds (it may have been reset since). */
  stored_secrets: (id: string) => call<T.StoredSecrets>('stored_secrets', { id }),
  delete_connection: (id: string) => call<null>('delete_connection', { id }),
  /** `database` opens the session on that database of the connection instead of its saved one (nothing is saved). */
  connect: (connectionId: string, database: string | null = null) => call<T.SessionInfo>('connect', { connectionId, database }),
  /** Without `database` the session comes back on the database it was opened on. */
  reconnect: (sessionId: string, connectionId: string, database: string | null = null) =>
    call<T.SessionInfo>('reconnect', { sessionId, connectionId, database }),
  disconnect: (sessionId: string) => call<null>('disconnect', { sessionId }),
  keychain_status: () => call<T.KeychainStatus>('keychain_status'),
  list_engines: () => call<T.EngineInfo[]>('list_engines'),
  parse_url: (url: string) => call<T.ParsedUrl>('parse_url', { url }),
  test_connection: (draft: T.ConnectionDraft) => call<T.ServerInfo>('test_connection', { draft }),
  draft_databases: (draft: T.ConnectionDraft) => call<string[]>('draft_databases', { draft }),
  save_connection: (draft: T.ConnectionDraft) => call<T.SavedConnection>('save_connection', { draft }),
  trust_host_key: (host: string, port: number, fingerprint: string) =>
    call<null>('trust_host_key', { host, port, fingerprint }),
  forget_host_key: (host: string, port: number) => call<null>('forget_host_key', { host, port }),
  detect_connection_sources: () => call<{ app: string; path: string; label: string }[]>('detect_connection_sources'),
  read_connection_source: (app: string, path: string, password: string | null) =>
    call<Json>('read_connection_source', { app, path, password }),
  import_connection_list: (connections: Json[]) => call<T.ImportSummary>('import_connection_list', { connections }),
  import_connections: (path: string) => call<T.ImportSummary>('import_connections', { path }),
  export_connections: (path: string, ids: string[] | null, replace = false) => call<number>('export_connections', { path, ids, replace }),

  // ---- explorer ----
  list_children: (sessionId: string, parent: T.ObjectRef | null) =>
    call<T.ObjectNode[]>('list_children', { sessionId, parent }),
  search_objects: (sessionId: string, query: string) => call<T.ObjectNode[]>('search_objects', { sessionId, query }),
  generate_sql: (sessionId: string, object: T.ObjectRef, kind: T.SqlTemplate) =>
    call<string>('generate_sql', { sessionId, object, kind }),
  qualified_name: (sessionId: string, object: T.ObjectRef) => call<string>('qualified_name', { sessionId, object }),
  row_count: (sessionId: string, object: T.ObjectRef, rows: T.RowFilter) =>
    call<T.RowCount>('row_count', { sessionId, object, rows }),
  object_dependencies: (sessionId: string, object: T.ObjectRef) =>
    call<T.Dependencies>('object_dependencies', { sessionId, object }),
  schema_model: (sessionId: string, database: string | null, schema: string | null) =>
    call<T.SchemaModel>('schema_model', { sessionId, database, schema }),
  key_roles: (sessionId: string, object: T.ObjectRef) => call<T.KeyRole[]>('key_roles', { sessionId, object }),

  // ---- editor ----
  /** With `database` the statements run on that database or not at all; `schema` is where unqualified names go. */
  run_sql: (sessionId: string, sql: string, params: (string | null)[], confirmation: ConfirmArg, database: string | null = null, schema: string | null = null) =>
    call<T.Guarded<T.RunValue>>('run_sql', { sessionId, sql, params, confirmation, database, schema }),
  cancel_query: (sessionId: string) => call<boolean>('cancel_query', { sessionId }),
  fetch_more: (sessionId: string, limit: number) => call<T.MoreRows>('fetch_more', { sessionId, limit }),
  transaction: (sessionId: string, action: 'begin' | 'commit' | 'rollback') =>
    call<T.TxState>('transaction', { sessionId, action }),
  session_options: (sessionId: string) => call<T.SessionOption[]>('session_options', { sessionId }),
  set_session_option: (sessionId: string, name: string, value: string) =>
    call<T.SessionOption[]>('set_session_option', { sessionId, name, value }),
  analyze_sql: (sql: string, flavor: T.Flavor) => call<T.StatementInfo[]>('analyze_sql', { sql, flavor }),
  format_sql: (sql: string, flavor: T.Flavor) => call<string>('format_sql', { sql, flavor }),
  explain: (sessionId: string, sql: string, params: (string | null)[], analyze: boolean, database: string | null = null, schema: string | null = null) =>
    call<T.ExplainResult>('explain', { sessionId, sql, params, analyze, database, schema }),
  query_analysis: (sessionId: string, sql: string) => call<T.AnalysisAdvice[]>('query_analysis', { sessionId, sql }),

  // ---- table data and structure ----
  table_page: (sessionId: string, request: T.TablePageRequest) => call<T.TablePage>('table_page', { sessionId, request }),
  cell_value: (sessionId: string, object: T.ObjectRef, key: T.ColumnValue[], column: string) =>
    call<T.Cell>('cell_value', { sessionId, object, key, column }),
  save_cell: (sessionId: string, object: T.ObjectRef, key: T.ColumnValue[], column: string, path: string, replace = false) =>
    call<null>('save_cell', { sessionId, object, key, column, path, replace }),
  preview_changes: (sessionId: string, object: T.ObjectRef, changes: T.RowChange[], fullRow: boolean) =>
    call<string>('preview_changes', { sessionId, object, changes, fullRow }),
  apply_changes: (sessionId: string, object: T.ObjectRef, changes: T.RowChange[], fullRow: boolean, confirmation: ConfirmArg) =>
    call<T.Guarded<T.ApplyResult>>('apply_changes', { sessionId, object, changes, fullRow, confirmation }),
  table_structure: (sessionId: string, object: T.ObjectRef) =>
    call<T.TableStructure>('table_structure', { sessionId, object }),
  table_ddl: (sessionId: string, object: T.ObjectRef) => call<string>('table_ddl', { sessionId, object }),
  framework_migrations: (sessionId: string, database: string | null, schema: string | null) =>
    call<T.MigrationTable[]>('framework_migrations', { sessionId, database, schema }),

  // ---- schema changes, diff, compare ----
  /** The CREATE SCHEMA / CREATE DATABASE (or keyspace) statement; run it with run_sql. */
  create_object_sql: (sessionId: string, kind: 'schema' | 'database', name: string) =>
    call<string>('create_object_sql', { sessionId, kind, name }),
  schema_change_preview: (sessionId: string, changes: Json[]) => call<string>('schema_change_preview', { sessionId, changes }),
  apply_schema_changes: (sessionId: string, changes: Json[], confirmation: ConfirmArg) =>
    call<T.Guarded<{ statements: number; duration_ms: number }>>('apply_schema_changes', { sessionId, changes, confirmation }),
  schema_diff: (source: T.DiffSide, target: T.DiffSide, jobId?: string) =>
    call<T.SchemaDiff>('schema_diff', jobId === undefined ? { source, target } : { source, target, jobId }),
  data_compare_plan: (source: Obj, target: Obj, options: Obj | null) =>
    call<Json>('data_compare_plan', { source, target, options }),
  data_compare: (source: Obj, target: Obj, options: Obj, jobId: string) =>
    call<Json>('data_compare', { source, target, options, jobId }),
  data_compare_sql: (compareId: string, kinds: Obj) => call<string | null>('data_compare_sql', { compareId, kinds }),
  data_compare_save: (compareId: string, kinds: Obj, path: string, replace = false) =>
    call<number>('data_compare_save', { compareId, kinds, path, replace }),
  data_compare_apply: (compareId: string, kinds: Obj, jobId: string, confirmation: ConfirmArg) =>
    call<T.Guarded<T.ApplyResult>>('data_compare_apply', { compareId, kinds, jobId, confirmation }),
  data_compare_discard: (compareId: string) => call<null>('data_compare_discard', { compareId }),

  // ---- transfer and backup ----
  export_data: (sessionId: string, source: T.ExportSource, format: T.ExportFormat, options: T.ExportOptions | null, path: string, jobId: string, replace = false) =>
    call<T.ExportResult>('export_data', { sessionId, source, format, options, path, jobId, replace }),
  import_preview: (source: Obj) => call<{ headers: string[]; rows: (string | null)[][] }>('import_preview', { source }),
  import_data: (sessionId: string, object: T.ObjectRef, source: Obj, mapping: Obj[], options: Obj | null, jobId: string, confirmation: ConfirmArg) =>
    call<T.Guarded<Json>>('import_data', { sessionId, object, source, mapping, options, jobId, confirmation }),
  cancel_transfer: (jobId: string) => call<boolean>('cancel_transfer', { jobId }),
  running_transfers: () => call<T.RunningTransfer[]>('running_transfers', {}),
  backup_plan: (sessionId: string) => call<Json>('backup_plan', { sessionId }),
  backup_database: (sessionId: string, options: Obj, path: string, jobId: string) =>
    call<Json>('backup_database', { sessionId, options, path, jobId }),
  restore_database: (sessionId: string, options: Obj, path: string, jobId: string, confirmation: ConfirmArg) =>
    call<T.Guarded<Json>>('restore_database', { sessionId, options, path, jobId, confirmation }),
  backup_tools: () => call<T.BackupToolInfo[]>('backup_tools'),

  // ---- monitor and users ----
  monitor_snapshot: (sessionId: string, longRunningSecs: number) =>
    call<Json>('monitor_snapshot', { sessionId, longRunningSecs }),
  server_settings: (sessionId: string, search: string) => call<Json[]>('server_settings', { sessionId, search }),
  largest_tables: (sessionId: string, database: string | null, limit: number) =>
    call<Json[]>('largest_tables', { sessionId, database, limit }),
  kill_process: (sessionId: string, pid: number | string, user: string | null, terminate: boolean, confirmation: ConfirmArg) =>
    call<T.Guarded<boolean>>('kill_process', { sessionId, pid, user, terminate, confirmation }),
  user_accounts: (sessionId: string) => call<Json>('user_accounts', { sessionId }),
  user_privileges: (sessionId: string, account: Obj, database: string | null) =>
    call<Json>('user_privileges', { sessionId, account, database }),
  user_change_preview: (sessionId: string, change: Obj) => call<string>('user_change_preview', { sessionId, change }),
  apply_user_change: (sessionId: string, change: Obj, confirmation: ConfirmArg) =>
    call<T.Guarded<number>>('apply_user_change', { sessionId, change, confirmation }),

  // ---- documents and keys ----
  documents_find: (sessionId: string, request: Obj) => call<Json>('documents_find', { sessionId, request }),
  documents_count: (sessionId: string, object: T.ObjectRef, filter: string) =>
    call<T.RowCount>('documents_count', { sessionId, object, filter }),
  documents_aggregate: (sessionId: string, object: T.ObjectRef, pipeline: string, limit: number) =>
    call<Json>('documents_aggregate', { sessionId, object, pipeline, limit }),
  documents_indexes: (sessionId: string, object: T.ObjectRef) => call<Json[]>('documents_indexes', { sessionId, object }),
  documents_validation: (sessionId: string, object: T.ObjectRef) =>
    call<string | null>('documents_validation', { sessionId, object }),
  documents_statement: (sessionId: string, request: Obj) => call<string>('documents_statement', { sessionId, request }),
  documents_write: (sessionId: string, object: T.ObjectRef, change: Obj, confirmation: ConfirmArg) =>
    call<T.Guarded<string>>('documents_write', { sessionId, object, change, confirmation }),
  keys_scan: (sessionId: string, request: Obj) => call<Json>('keys_scan', { sessionId, request }),
  keys_count: (sessionId: string, database: number) => call<number>('keys_count', { sessionId, database }),
  keys_value: (sessionId: string, request: Obj) => call<Json>('keys_value', { sessionId, request }),
  keys_write: (sessionId: string, write: Obj, confirmation: ConfirmArg) =>
    call<T.Guarded<null>>('keys_write', { sessionId, write, confirmation }),
  keys_console: (sessionId: string, line: string, confirmation: ConfirmArg) =>
    call<T.Guarded<{ text: string; database: number; error: boolean; duration_ms: number }>>('keys_console', { sessionId, line, confirmation }),

  // ---- history, scripts, snippets, files ----
  list_history: (query: T.HistoryQuery) => call<T.HistoryPage>('list_history', { query }),
  clear_history: (connectionId: string | null) => call<null>('clear_history', { connectionId }),
  apply_history_retention: () => call<null>('apply_history_retention'),
  save_script: (draft: T.ScriptDraft) => call<T.SavedScript>('save_script', { draft }),
  list_scripts: () => call<T.SavedScript[]>('list_scripts'),
  update_script_sql: (id: string, sql: string, base: string | null) => call<null>('update_script_sql', { id, sql, base }),
  delete_script: (id: string) => call<null>('delete_script', { id }),
  save_snippet: (draft: T.SnippetDraft) => call<T.Snippet>('save_snippet', { draft }),
  list_snippets: () => call<T.Snippet[]>('list_snippets'),
  delete_snippet: (id: string) => call<null>('delete_snippet', { id }),
  read_sql_file: (path: string) => call<string>('read_sql_file', { path }),
  write_sql_file: (path: string, contents: string, replace = false) => call<null>('write_sql_file', { path, contents, replace }),

  // ---- settings and system ----
  get_settings: () => call<T.Settings>('get_settings'),
  save_settings: (settings: T.Settings) => call<T.Settings>('save_settings', { settings }),
  get_ui_state: (key: string) => call<Json | null>('get_ui_state', { key }),
  set_ui_state: (key: string, value: Json) => call<null>('set_ui_state', { key, value }),
  app_info: () => call<T.AppInfo>('app_info'),

  // ---- sync and scripts folder ----
  sync_configure: (folder: string, passphrase: string | null) => call<T.Settings>('sync_configure', { folder, passphrase }),
  sync_disable: () => call<T.Settings>('sync_disable'),
  sync_status: () => call<T.SyncStatus>('sync_status'),
  sync_now: () => call<T.SyncStatus>('sync_now'),
  sync_cancel: () => call<null>('sync_cancel'),
  set_scripts_folder: (folder: string | null) => call<T.Settings>('set_scripts_folder', { folder }),
  scripts_folder_status: () => call<T.ScriptsFolderStatus>('scripts_folder_status'),
  scripts_folder_sync: () => call<T.ScriptsFolderStatus>('scripts_folder_sync'),

  // ---- AI assistant ----
  ai_providers: () => call<T.AiProvider[]>('ai_providers'),
  ai_set_key: (provider: string, key: string | null) => call<null>('ai_set_key', { provider, key }),
  ai_key_status: (provider: string) => call<boolean>('ai_key_status', { provider }),
  ai_models: () => call<string[]>('ai_models'),
  ai_disclosure: (sessionId: string, request: Obj) => call<T.AiDisclosure>('ai_disclosure', { sessionId, request }),
  ai_ask: (sessionId: string, request: Obj) => call<T.AiAnswer>('ai_ask', { sessionId, request }),
} as const;

export type CommandName = keyof typeof commands;

// ---- shell facilities (permission set "main") ----

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface UpdateInfo {
  available: boolean;
  /** False where the build has no update feed: nothing was asked. */
  source_set: boolean;
  current_version: string;
  version: string | null;
  notes: string | null;
  pub_date: string | null;
}

/**
 * Native dialogs: the only source of the paths that commands take. Each
 * answers null when the user cancels.
 */
export const shell = {
  openFile: (o: { title?: string; defaultPath?: string; filters?: FileFilter[] } = {}) =>
    invoke<string | null>('dialog:open', { ...o, multiple: false }),
  /** `confirmReplace: false` where an existing file is opened as it is, not written over: the dialog then asks nothing. */
  saveFile: (o: { title?: string; defaultPath?: string; filters?: FileFilter[]; confirmReplace?: boolean } = {}) =>
    invoke<string | null>('dialog:save', o),
  chooseFolder: (o: { title?: string; defaultPath?: string } = {}) => invoke<string | null>('dialog:folder', o),
  checkUpdate: () => invoke<UpdateInfo>('updater:check'),
  installUpdate: () => invoke<{ version: string; path: string }>('updater:install'),
  restart: () => invoke<null>('process:restart'),
  exit: (code = 0) => invoke<null>('process:exit', { code }),
  openUrl: (url: string) => invoke<null>('opener:open_url', { url }),
} as const;
