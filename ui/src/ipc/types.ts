// Records exchanged with the core. Reply keys are snake_case; argument keys of
// the commands are camelCase (see commands.ts). Every reply key is written,
// null when absent, except `ObjectRef.parent` and empty `ConnConfig.properties`.

export type ErrorKind =
  | 'auth' | 'network' | 'tls' | 'timeout' | 'cancelled' | 'syntax' | 'permission' | 'not_found'
  | 'constraint' | 'invalid_input' | 'unsupported' | 'server' | 'storage' | 'keychain' | 'internal';

export interface ErrorReply {
  kind: ErrorKind;
  code: string | null;
  message: string;
  detail: string | null;
  hint: string | null;
  action: string | null;
  position: number | null;
}

export type Environment = 'Local' | 'Development' | 'Staging' | 'Production';
export type Theme = 'dark' | 'light' | 'system';
export type SslMode = 'disable' | 'prefer' | 'require' | 'verify-ca' | 'verify-full';
export type TxState = 'auto' | 'open' | 'failed';

// ---- cells and pages ----

export type Cell =
  | { kind: 'null' }
  | { kind: 'text'; value: string; truncated?: boolean }
  // real: held as a floating-point value where whole digits would read as an integer (SQLite)
  | { kind: 'number'; value: string; real?: boolean }
  | { kind: 'bool'; value: boolean }
  | { kind: 'temporal'; value: string; zoned: boolean }
  | { kind: 'json'; value: string; truncated?: boolean }
  | { kind: 'binary'; length: number; head_hex: string }
  | { kind: 'unsupported'; type_name: string; value?: string | null };

export interface Column {
  name: string;
  type_name: string;
  numeric: boolean;
}

export interface RowCount {
  count: number;
  exact: boolean;
}

// ---- connections ----

export type HopAuth = { method: 'password' } | { method: 'private_key'; path: string } | { method: 'agent' };

export interface SshHop {
  host: string;
  port: number;
  username: string;
  auth: HopAuth;
}

export interface SshConfig {
  host: SshHop;
  jumps: SshHop[];
}

export interface TlsFiles {
  ca_file: string | null;
  client_cert_file: string | null;
  client_key_file: string | null;
}

export interface ConnOptions {
  keepalive_secs: number;
  connect_retries: number;
  idle_timeout_mins: number;
  pool_size: number;
}

export type AuthMethod =
  | { method: 'password' }
  | { method: 'aws_iam'; region: string; profile: string | null }
  | { method: 'azure_ad' }
  | { method: 'gcp_iam' };

export interface ConnConfig {
  engine: string;
  host: string;
  port: number;
  database: string;
  username: string;
  ssl_mode: SslMode;
  connect_timeout_secs: number;
  tls_files: TlsFiles;
  ssh: SshConfig | null;
  read_only: boolean;
  options: ConnOptions;
  auth: AuthMethod;
  properties?: Record<string, string>;
}

export type PasswordChange = { action: 'keep' } | { action: 'set'; value: string } | { action: 'clear' };

export interface SavedConnection {
  id: string;
  name: string;
  folder_id: string | null;
  environment: Environment;
  favorite: boolean;
  config: ConnConfig;
  has_password: boolean;
  ssh_secrets: boolean[];
  last_used_at: number | null;
  created_at?: number | null;
  updated_at?: number | null;
}

export interface ConnectionDraft {
  id: string | null;
  name: string;
  folder_id: string | null;
  environment: Environment;
  favorite: boolean;
  config: ConnConfig;
  password: PasswordChange;
  ssh_secrets: PasswordChange[];
}

export interface Folder {
  id: string;
  name: string;
  position?: number;
}

export interface ConnectionList {
  connections: SavedConnection[];
  folders: Folder[];
}

export interface EngineCapabilities {
  explorer: boolean;
  query_editor: boolean;
  grid_edit: boolean;
  import_export: boolean;
  cancel: boolean;
  ddl: boolean;
  schemas: boolean;
  materialized_views: boolean;
  explain: boolean;
  monitoring: boolean;
  transactions: boolean;
  schema_diff: boolean;
  backup: boolean;
}

export type EngineGroup = 'relational' | 'analytical' | 'key_value' | 'document' | 'wide_column' | 'search_graph';

export interface EngineInfo {
  engine: string;
  name: string;
  mark: string;
  hue: number;
  group: EngineGroup;
  language: string;
  default_port: number | null;
  summary: string;
  versions: string;
  priority: number;
  available: boolean;
  beta: boolean;
  file_based: boolean;
  capabilities: EngineCapabilities;
}

export interface ParsedUrl {
  config: ConnConfig;
  password: string | null;
  name_suggestion: string;
  // Settings of the URL the connection does not use (TLS files, secrets named without their value).
  notes: string[];
}

export interface TlsInfo {
  version: string | null;
  verified: boolean;
  mode: string;
}

export interface ServerInfo {
  engine: string;
  version: string;
  latency_ms: number;
  tls: TlsInfo | null;
  user: string | null;
  database: string | null;
  read_only: boolean;
}

export interface TableAction {
  available: boolean;
  note: string | null;
}

export interface TableActions {
  truncate: TableAction;
  truncate_restart_identity: boolean;
  truncate_cascade: boolean;
  truncate_disable_foreign_keys: boolean;
  empty: TableAction;
  duplicate: TableAction;
}

export interface DocumentProfile {
  language: string;
  filter_example: string;
  projection_example: string;
  sort: boolean;
  aggregation: boolean;
  validation: boolean;
  text_format: 'shell' | 'json' | 'dynamodb_json';
  new_document: string;
  filtered_count: boolean;
  /** Why the view cannot write documents; null when it can. */
  read_only: string | null;
}

export type Flavor =
  | 'postgres' | 'mysql' | 'sqlserver' | 'oracle' | 'clickhouse' | 'duckdb' | 'sqlite' | 'snowflake' | 'bigquery'
  | 'vertica' | 'mongodb' | 'partiql' | 'redis' | 'cql' | 'query_dsl' | 'cypher';

export interface SessionInfo {
  session_id: string;
  connection: SavedConnection;
  server: ServerInfo;
  capabilities: EngineCapabilities;
  flavor: Flavor;
  documents: DocumentProfile | null;
  keys: { databases: number; memory_usage: boolean } | null;
  users: unknown | null;
  tunneled: boolean;
  insecure: string | null;
  table_actions: TableActions;
}

/** What the keychain holds of a saved connection's secrets: its password, and one flag per SSH hop. */
export interface StoredSecrets {
  password: boolean;
  ssh: boolean[];
}

export interface KeychainStatus {
  available: boolean;
  backend: string;
  detail: string | null;
}

// ---- guarded commands ----

export interface ConfirmRequest {
  title: string;
  reasons: string[];
  require_typed_name: string | null;
  destructive: boolean;
  connection_name: string;
  environment: Environment;
}

export interface Confirmation {
  acknowledged: true;
  typed_name: string | null;
}

export type Guarded<T> = { status: 'done'; value: T } | { status: 'needs_confirmation'; request: ConfirmRequest };

// ---- explorer ----

export interface ObjectRef {
  kind: string;
  database: string | null;
  schema: string | null;
  name: string;
  parent?: string | null;
}

export interface ObjectNode extends ObjectRef {
  expandable: boolean;
  row_estimate: number | null;
  comment: string | null;
  current: boolean;
}

export interface Dependencies {
  uses: { object: ObjectRef; relation: string }[];
  used_by: { object: ObjectRef; relation: string }[];
}

export interface ForeignKeyInfo {
  name: string | null;
  source: ObjectRef;
  columns: string[];
  target: ObjectRef;
  target_columns: string[];
  on_update: string | null;
  on_delete: string | null;
}

export interface SchemaModel {
  tables: { object: ObjectRef; columns: { name: string; data_type: string; nullable: boolean; primary_key: boolean }[] }[];
  foreign_keys: ForeignKeyInfo[];
  truncated: boolean;
}

export interface KeyRole {
  column: string;
  role: 'partition' | 'clustering';
  descending: boolean;
}

export type SqlTemplate = 'select' | 'insert' | 'update' | 'delete';

// ---- query ----

export interface StatementResult {
  columns: Column[];
  rows: Cell[][];
  has_more: boolean;
  command: string | null;
  affected: number | null;
  duration_ms: number;
  notices: string[];
}

export interface StatementOutcome {
  index: number;
  from: number;
  to: number;
  result: StatementResult | null;
  error: ErrorReply | null;
}

export interface RunValue {
  outcomes: StatementOutcome[];
  has_more: boolean;
  tx_state: TxState;
}

export interface MoreRows {
  rows: Cell[][];
  has_more: boolean;
  duration_ms: number;
}

export interface SessionOption {
  name: string;
  label: string;
  value: string;
  choices: string[];
}

export interface PlanNode {
  label: string;
  detail: string | null;
  cost: number | null;
  rows: number | null;
  actual_ms: number | null;
  actual_rows: number | null;
  loops: number | null;
  props: [string, string][];
  children: PlanNode[];
}

export interface ExplainResult {
  plan: PlanNode | null;
  raw: string;
  analyzed: boolean;
  planning_ms: number | null;
  execution_ms: number | null;
}

export interface AnalysisAdvice {
  level: 'info' | 'good' | 'caution';
  message: string;
  object: ObjectRef | null;
  keys: KeyRole[];
}

export interface StatementInfo {
  from: number;
  to: number;
  kind: string;
  writes: boolean;
  destructive: boolean;
  has_params: boolean;
  param_count: number;
}

// ---- table data ----

export type FilterOp =
  | 'eq' | 'ne' | 'gt' | 'gte' | 'lt' | 'lte' | 'contains' | 'not_contains' | 'starts_with' | 'ends_with'
  | 'in' | 'is_null' | 'is_not_null';

export interface RowFilter {
  filter: string | null;
  matches: { column: string; value: string | null }[];
  searches: { column: string; contains: string }[];
  conditions: { column: string; op: FilterOp; value: string }[];
  match_any: boolean;
}

export interface SortSpec {
  column: string;
  descending: boolean;
}

export interface TablePageRequest extends RowFilter {
  object: ObjectRef;
  sort: SortSpec[] | null;
  offset: number;
  limit: number;
}

export interface TablePage {
  columns: Column[];
  rows: Cell[][];
  offset: number;
  has_more: boolean;
  duration_ms: number;
  /** What the engine said about the values (D1: integers rounded at the source). */
  notices?: string[];
}

export interface ColumnValue {
  column: string;
  value: string | null;
  /** The kind of cell the value was read from (a row key), so that it is matched as the class it is; absent for a value typed new. */
  kind?: Cell['kind'];
  /** With the kind number: the cell was a real (SQLite), so whole digits go back a real. */
  real?: boolean;
}

export type RowChange =
  | { op: 'insert'; values: ColumnValue[] }
  | { op: 'update'; key: ColumnValue[]; values: ColumnValue[] }
  | { op: 'delete'; key: ColumnValue[] };

export interface ApplyResult {
  inserted: number;
  updated: number;
  deleted: number;
  duration_ms: number;
}

export interface ColumnInfo {
  name: string;
  data_type: string;
  nullable: boolean;
  default: string | null;
  primary_key: boolean;
  generated: boolean;
  identity: boolean;
  editable: boolean;
  /** Whether the import fills it from a file (bytes the grid cannot edit too); absent from older cores. */
  importable?: boolean;
  numeric: boolean;
  comment: string | null;
}

export interface TableStructure {
  object: ObjectRef;
  columns: ColumnInfo[];
  constraints: { kind: string; name: string | null; definition: string }[];
  indexes: { name: string; definition: string; unique: boolean; primary: boolean; columns: string[]; size_bytes: number | null }[];
  row_identity: string[];
  full_row_key: string[];
  comment: string | null;
  row_estimate: number | null;
  foreign_keys: ForeignKeyInfo[];
  size: { total_bytes: number; table_bytes: number; index_bytes: number } | null;
}

export interface MigrationEntry {
  version: string;
  name: string | null;
  applied_at: string | null;
  status: string;
  batch: string | null;
}

export interface MigrationTable {
  framework: string;
  table: ObjectRef;
  entries: MigrationEntry[];
  /** Present when this table could not be read: the reason, in the server's words. */
  warning?: string;
}

/** One side of a schema diff: a saved connection, opened by the core for the diff alone. */
export interface DiffSide {
  connection_id: string;
  database: string;
  schema: string | null;
}

export interface SchemaDiffItem {
  table: string;
  kind: 'table' | 'column' | 'constraint' | 'index';
  name: string;
  change: 'added' | 'removed' | 'changed';
  detail: string;
  /** Not sent today; read when a core sends each item's own statements. */
  sql?: string;
}

/** What a schema diff warning is about, beside its text in `warnings`. */
export interface SchemaDiffWarningSubject {
  kind: string;
  table: string;
  name: string;
  property: string;
}

export interface SchemaDiff {
  items: SchemaDiffItem[];
  sql: string;
  warnings: string[];
  /** One per warning, in the same order. */
  warning_subjects?: SchemaDiffWarningSubject[];
}

// ---- settings, ui state, history, scripts ----

export interface Settings {
  theme: Theme;
  language: string;
  row_limit: number;
  timeout_secs: number;
  confirm_destructive: boolean;
  confirm_production_writes: boolean;
  keep_history: boolean;
  editor_font_size: number;
  editor_font_family: string;
  editor_line_height: number;
  editor_ligatures: boolean;
  editor_vim: boolean;
  keymap: Record<string, string>;
  page_size: number;
  manual_commit: boolean;
  mask_columns: boolean;
  mask_patterns: string[];
  history_max_entries: number;
  history_max_days: number;
  history_redact_literals: boolean;
  autosave_scripts: boolean;
  ai_enabled: boolean;
  ai_provider: 'anthropic' | 'openai' | 'google' | 'deepseek' | 'mistral' | 'custom';
  ai_model: string;
  ai_endpoint: string;
  check_updates_on_launch: boolean;
  auto_install_updates: boolean;
  sync_folder: string;
  scripts_folder: string;
  backup_tools: Record<string, string>;
}

export interface HistoryQuery {
  search: string | null;
  connection_id: string | null;
  status: 'ok' | 'error' | 'cancelled' | null;
  from_ms: number | null;
  to_ms: number | null;
  before_id: number | null;
  limit: number;
}

export interface HistoryEntry {
  id: number;
  connection_id: string | null;
  connection_name: string | null;
  database: string | null;
  sql: string;
  executed_at: number;
  duration_ms: number | null;
  status: 'ok' | 'error' | 'cancelled';
  rows: number | null;
  error: string | null;
}

export interface HistoryPage {
  entries: HistoryEntry[];
  total: number;
}

export interface ScriptDraft {
  id: string | null;
  name: string;
  sql: string;
  connection_id: string | null;
  folder: string | null;
  tags: string[];
  pinned: boolean;
}

export interface SavedScript {
  id: string;
  name: string;
  sql: string;
  connection_id: string | null;
  created_at: number;
  updated_at: number;
  folder: string | null;
  tags: string[];
  pinned: boolean;
}

export interface SnippetDraft {
  id: string | null;
  name: string;
  prefix: string;
  body: string;
}

export interface Snippet {
  id: string;
  name: string;
  prefix: string;
  body: string;
  updated_at: number;
}

export interface AppInfo {
  name: string;
  version: string;
  os: string;
  arch: string;
  license: string;
}

export interface BackupToolInfo {
  tool: string;
  path: string | null;
  version: string | null;
  custom: boolean;
  error: string | null;
}

export interface SyncStatus {
  folder: string | null;
  has_passphrase: boolean;
  running: boolean;
  last_synced_at: number | null;
  error: string | null;
  /** What the user can do about the error, when something can be done. */
  hint: string | null;
  warnings: string[];
  changed: boolean;
  connections: number | null;
  /** A local change of the connections or folders is not in the sync file yet. */
  pending: boolean;
  /** What a running sync waits for (another installation's turn on the folder); Cancel ends the wait. */
  waiting: string | null;
}

export interface ScriptsFolderReport {
  folder: string;
  files: number;
  imported: number;
  updated: number;
  removed: number;
  written: number;
  deleted_files: number;
  conflicts: string[];
  skipped: string[];
  changed_ids: string[];
  at: number;
}

export interface ScriptsFolderStatus {
  folder: string | null;
  report: ScriptsFolderReport | null;
  error: string | null;
}

export interface ImportSummary {
  imported: number;
  with_password: number;
  skipped: string[];
}

export interface AiProvider {
  provider: string;
  name: string;
  base_url: string;
  default_model: string;
  key_required: boolean;
  key_url: string | null;
}

/** What an assistant request carries, before it is sent. */
export interface AiDisclosure {
  provider: string;
  model: string;
  sent: string[];
  not_sent: string[];
  tables: string[];
  characters: number;
}

export interface AiAnswer {
  text: string;
  sql: string | null;
  model: string;
  disclosure: AiDisclosure;
}

// ---- events ----

export interface SessionClosedEvent {
  session_id: string;
  reason: string;
}

export type ExportFormat = 'csv' | 'json' | 'xlsx' | 'sql_insert';
export type TextEncoding = 'utf8' | 'utf8-bom' | 'utf16le' | 'windows1252' | 'latin1';

/** Every key optional; a missing key takes its default. */
export interface ExportOptions {
  delimiter?: string;
  quote?: string;
  quote_all?: boolean;
  header?: boolean;
  null_text?: string;
  crlf?: boolean;
  encoding?: TextEncoding;
  sql_table?: string | null;
  sql_batch_rows?: number;
}

export type ExportSource =
  | { type: 'query'; sql: string }
  | ({ type: 'table'; object: ObjectRef; sort?: SortSpec[] } & Partial<RowFilter>)
  | { type: 'rows'; columns: Column[]; rows: Cell[][] }
  | { type: 'documents'; request: { object: ObjectRef; filter: string; projection: string; sort: string; cursor: null; limit: number } };

export interface ExportResult {
  rows: number;
  bytes: number;
  duration_ms: number;
  /** What the engine said about the values written (D1: integers rounded at the source). */
  notices?: string[];
}

export interface TransferProgress {
  job_id: string;
  rows: number;
  bytes: number;
  total_bytes: number | null;
  detail: string | null;
}

/** A job the core runs, as a page loaded while it runs finds it. */
export interface RunningTransfer {
  job_id: string;
  kind: 'export' | 'import' | 'backup' | 'restore' | 'compare' | 'compare_apply';
  label: string;
  elapsed_ms: number;
}

/** How a job ended: the command's own answer, for a page that did not start it. */
export interface TransferEnded {
  job_id: string;
  ok: boolean;
  reply: unknown;
}

export interface EventPayloads {
  'session-closed': SessionClosedEvent;
  'transfer-progress': TransferProgress;
  'transfer-ended': TransferEnded;
  'sync-status': SyncStatus;
  'scripts-folder': ScriptsFolderStatus;
  /** Browser mode only: the page's bridge lost the server; `restarted` once a later start refuses the page's key. */
  'server-gone': { restarted?: boolean };
  /** Browser mode only: the server is ending, and serves the pages' last writes for a moment. */
  'app-closing': null;
}

export type EventName = keyof EventPayloads;
