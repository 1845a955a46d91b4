// Which commands the page offers, so that no screen shows a dead button.
//
// Two layers decide:
// 1. OFFERED, a static list of the commands whose screens this page builds
//    and whose handlers exist or are being built in the core now. Later work
//    that adds a screen adds its commands here.
// 2. A probe at start-up: one harmless call per family of commands that needs
//    no session. A family whose probe answers "not built" (the plain
//    "Command {} not found" or the unsupported "This feature is not available
//    in this build yet.") is hidden. Any later call that answers "not built"
//    hides its command too, so a control disappears after one refusal.
import { useSyncExternalStore } from 'react';
import { observeCalls } from './bridge';
import type { CommandName } from './commands';
import { commands } from './commands';
import { CommandFailure } from './failure';

const CONNECTIONS: CommandName[] = [
  'list_connections', 'create_folder', 'rename_folder', 'delete_folder', 'set_favorite', 'duplicate_connection',
  'delete_connection', 'connect', 'reconnect', 'disconnect', 'save_connection', 'test_connection',
  'draft_databases', 'trust_host_key', 'forget_host_key', 'stored_secrets',
];
const QUERY: CommandName[] = [
  'run_sql', 'cancel_query', 'fetch_more', 'transaction', 'session_options', 'set_session_option', 'explain',
  'query_analysis',
];
const EXPLORER: CommandName[] = [
  'list_children', 'search_objects', 'generate_sql', 'qualified_name', 'row_count', 'object_dependencies',
  'schema_model', 'key_roles', 'table_ddl', 'table_structure',
];
const TABLE: CommandName[] = ['table_page', 'cell_value', 'save_cell', 'preview_changes', 'apply_changes'];
// The designer's; they need a session, so they have no start-up probe.
const SCHEMA: CommandName[] = ['schema_change_preview', 'apply_schema_changes', 'create_object_sql'];
// The sides of a diff are saved connections, so it needs no session.
const SCHEMA_DIFF: CommandName[] = ['schema_diff'];
const MIGRATIONS: CommandName[] = ['framework_migrations'];
const SYSTEM: CommandName[] = [
  'list_engines', 'parse_url', 'keychain_status', 'analyze_sql', 'format_sql', 'get_settings', 'save_settings',
  'get_ui_state', 'set_ui_state', 'app_info', 'list_history', 'clear_history', 'apply_history_retention',
  'save_script', 'list_scripts', 'update_script_sql', 'delete_script', 'save_snippet', 'list_snippets',
  'delete_snippet', 'read_sql_file', 'write_sql_file',
];

const TRANSFER: CommandName[] = ['export_data', 'cancel_transfer'];

const IMPORT: CommandName[] = ['import_preview', 'import_data'];

const BACKUP: CommandName[] = ['backup_plan', 'backup_database', 'restore_database', 'backup_tools', 'cancel_transfer'];

const AI: CommandName[] = ['ai_providers', 'ai_set_key', 'ai_key_status', 'ai_models', 'ai_disclosure', 'ai_ask'];

const COMPARE: CommandName[] = [
  'data_compare_plan', 'data_compare', 'data_compare_sql', 'data_compare_save', 'data_compare_apply', 'data_compare_discard',
];
const SYNC: CommandName[] = ['sync_configure', 'sync_disable', 'sync_status', 'sync_now', 'sync_cancel'];
const SCRIPTS_FOLDER: CommandName[] = ['set_scripts_folder', 'scripts_folder_status', 'scripts_folder_sync'];

const ADMIN: CommandName[] = [
  'monitor_snapshot', 'server_settings', 'largest_tables', 'kill_process', 'user_accounts', 'user_privileges',
  'user_change_preview', 'apply_user_change',
];

// The key browser's; they need a session, so they have no start-up probe.
const KEYS: CommandName[] = ['keys_scan', 'keys_count', 'keys_value', 'keys_write', 'keys_console'];

// Connections from other tools' files and the connection export file.
const CONNECTION_FILES: CommandName[] = [
  'detect_connection_sources', 'read_connection_source', 'import_connection_list', 'import_connections',
  'export_connections',
];

// The Documents view's; they need a session, so they have no start-up probe.
const DOCUMENTS: CommandName[] = [
  'documents_find', 'documents_count', 'documents_aggregate', 'documents_indexes', 'documents_validation',
  'documents_statement', 'documents_write',
];

export const OFFERED: ReadonlySet<CommandName> = new Set([
  ...DOCUMENTS, ...CONNECTIONS, ...QUERY, ...EXPLORER, ...TABLE, ...SYSTEM, ...TRANSFER, ...ADMIN, ...AI, ...BACKUP, ...SCHEMA,
  ...SCHEMA_DIFF, ...MIGRATIONS, ...KEYS, ...COMPARE, ...IMPORT, ...CONNECTION_FILES, ...SYNC, ...SCRIPTS_FOLDER,
]);

/** Families probed at start-up: the probe call, and the commands it stands for. */
interface Family {
  probe: () => Promise<unknown>;
  members: CommandName[];
}

const FAMILIES: Family[] = [
  { probe: () => commands.list_connections(), members: CONNECTIONS },
  { probe: () => commands.list_engines(), members: ['list_engines'] },
  // An empty text is refused before any work when the command exists.
  { probe: () => commands.parse_url(''), members: ['parse_url'] },
  // keychain_status has no probe: it asks the desktop's keychain, which may
  // take long to answer, and the start view calls it once it is painted (a
  // "not built" answer hides it there as any other call's does).
  { probe: () => commands.analyze_sql('', 'postgres'), members: ['analyze_sql'] },
  { probe: () => commands.format_sql('', 'postgres'), members: ['format_sql'] },
  { probe: () => commands.get_settings(), members: ['get_settings', 'save_settings'] },
  { probe: () => commands.get_ui_state('layout'), members: ['get_ui_state', 'set_ui_state'] },
  { probe: () => commands.app_info(), members: ['app_info'] },
  {
    probe: () => commands.list_history({ search: null, connection_id: null, status: null, from_ms: null, to_ms: null, before_id: null, limit: 1 }),
    members: ['list_history', 'clear_history', 'apply_history_retention'],
  },
  { probe: () => commands.list_scripts(), members: ['list_scripts', 'save_script', 'update_script_sql', 'delete_script'] },
  { probe: () => commands.list_snippets(), members: ['list_snippets', 'save_snippet', 'delete_snippet'] },
  // A relative path is refused with "Choose a file with the file dialog." before any work.
  { probe: () => commands.read_sql_file(''), members: ['read_sql_file', 'write_sql_file'] },
  { probe: () => commands.export_data('', { type: 'query', sql: '' }, 'csv', null, '', ''), members: TRANSFER },
  // An empty path is refused before any work when the command exists.
  { probe: () => commands.import_preview({ type: 'csv', path: '', options: {} }), members: IMPORT },
  // Refused for the closed session before any work when the assistant is built.
  { probe: () => commands.ai_disclosure('', { task: 'summarize_schema' }), members: AI },
  // An unknown session is refused before any work when the commands exist.
  { probe: () => commands.backup_plan(''), members: ['backup_plan', 'backup_database', 'restore_database', 'backup_tools'] },
  // A side without a saved connection is refused before any session opens.
  { probe: () => commands.schema_diff({ connection_id: '', database: '', schema: null }, { connection_id: '', database: '', schema: null }), members: SCHEMA_DIFF },
  // An unknown session is refused before any work when the command exists.
  { probe: () => commands.framework_migrations('', '', null), members: MIGRATIONS },
  // A side without a saved connection is refused before any work when the compare is built.
  {
    probe: () => {
      const side = { connection_id: '', database: '', schema: null, table: '' };
      return commands.data_compare_plan(side, side, null);
    },
    members: COMPARE,
  },
  // A relative path is refused with "Choose a file with the file dialog." before any work.
  { probe: () => commands.read_connection_source('dbeaver', '', null), members: CONNECTION_FILES },
  // Both read a status held in memory and change nothing.
  { probe: () => commands.sync_status(), members: SYNC },
  { probe: () => commands.scripts_folder_status(), members: SCRIPTS_FOLDER },
];

const missing = new Set<string>();
const subscribers = new Set<() => void>();
let version = 0;
let probe: Promise<void> | null = null;

function markMissing(command: string) {
  if (missing.has(command)) return;
  missing.add(command);
  version++;
  for (const s of subscribers) s();
}

/** True when the page may show the controls that call `command`. */
export function isAvailable(command: CommandName): boolean {
  return OFFERED.has(command) && !missing.has(command);
}

export function useAvailable(...names: CommandName[]): boolean {
  useSyncExternalStore(
    (cb) => {
      subscribers.add(cb);
      return () => subscribers.delete(cb);
    },
    () => version,
  );
  return names.every(isAvailable);
}

observeCalls((command, failure) => {
  if (failure?.notBuilt) markMissing(command);
});

/** Runs the start-up probe once; resolves when every probe has answered. */
export function probeAvailability(): Promise<void> {
  probe ??= Promise.all(
    FAMILIES.map(async (family) => {
      try {
        await family.probe();
      } catch (e) {
        if (e instanceof CommandFailure && e.notBuilt) family.members.forEach(markMissing);
      }
    }),
  ).then(() => undefined);
  return probe;
}
