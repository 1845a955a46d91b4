// The page's one copy of the settings record. `save_settings` replaces the
// whole record (a missing key is reset to its default), so every save sends
// all 30 keys, and every reply that carries the record replaces the copy: the
// core may have clamped values, and the sync commands rewrite the record too.
import { commands } from '../ipc/commands';
import type { Settings } from '../ipc/types';
import { createStore } from './store';

export const DEFAULT_SETTINGS: Settings = {
  theme: 'dark',
  language: 'en',
  row_limit: 500,
  timeout_secs: 30,
  confirm_destructive: true,
  confirm_production_writes: true,
  keep_history: true,
  editor_font_size: 13,
  editor_font_family: 'JetBrains Mono',
  editor_line_height: 150,
  editor_ligatures: false,
  editor_vim: false,
  keymap: {},
  page_size: 100,
  manual_commit: false,
  mask_columns: true,
  mask_patterns: ['password', 'passwd', 'secret', 'token', 'api_key', 'apikey', 'ssn', 'card_number', 'cvv', 'iban'],
  history_max_entries: 20000,
  history_max_days: 0,
  history_redact_literals: false,
  autosave_scripts: true,
  ai_enabled: false,
  ai_provider: 'anthropic',
  ai_model: '',
  ai_endpoint: 'http://localhost:11434/v1',
  check_updates_on_launch: true,
  auto_install_updates: false,
  sync_folder: '',
  scripts_folder: '',
  backup_tools: {},
};

export const SETTINGS_KEYS = Object.keys(DEFAULT_SETTINGS) as (keyof Settings)[];

/** Keys that change only through their own commands; a save sends them back as stored. */
const COMMAND_OWNED: (keyof Settings)[] = ['sync_folder', 'scripts_folder'];

export const settingsStore = createStore<Settings>(DEFAULT_SETTINGS);
/** True once the core's record has been read. */
export const settingsLoaded = createStore(false);

/** Adopts a record from any reply that carries one. */
export function adoptSettings(reply: Settings): Settings {
  settingsStore.set(reply);
  settingsLoaded.set(true);
  return reply;
}

/**
 * The whole record to send for an edited copy: every key present, the
 * command-owned keys taken from the stored copy, never from the edit.
 */
export function recordToSave(edited: Partial<Settings>, stored: Settings): Settings {
  const out = { ...stored } as Record<string, unknown>;
  for (const key of SETTINGS_KEYS) {
    if (COMMAND_OWNED.includes(key)) continue;
    if (edited[key] !== undefined) out[key] = edited[key];
  }
  return out as unknown as Settings;
}

/** Keys whose stored value differs from what was sent (clamped or cleaned by the core). */
export function changedByCore(sent: Settings, stored: Settings): (keyof Settings)[] {
  return SETTINGS_KEYS.filter((k) => JSON.stringify(sent[k]) !== JSON.stringify(stored[k]));
}

export async function loadSettings(): Promise<Settings> {
  return adoptSettings(await commands.get_settings());
}

/** Saves an edited copy; answers the stored record and the keys the core changed. */
export async function saveSettings(
  edited: Partial<Settings>,
  save: (s: Settings) => Promise<Settings> = commands.save_settings,
): Promise<{ stored: Settings; adjusted: (keyof Settings)[] }> {
  const sent = recordToSave(edited, settingsStore.get());
  const stored = adoptSettings(await save(sent));
  return { stored, adjusted: changedByCore(sent, stored) };
}

/** What a field is called on the Settings screen, for notes about it. */
export const SETTING_LABELS: Record<keyof Settings, string> = {
  theme: 'Theme',
  language: 'Language',
  row_limit: 'Rows in the first page of a result',
  timeout_secs: 'Statement timeout',
  confirm_destructive: 'Ask before destructive statements',
  confirm_production_writes: 'Ask before writing to production connections',
  keep_history: 'Keep query history',
  editor_font_size: 'Font size',
  editor_font_family: 'Font family',
  editor_line_height: 'Line height',
  editor_ligatures: 'Ligatures',
  editor_vim: 'Vim key bindings',
  keymap: 'Key bindings',
  page_size: 'Rows per page in table views',
  manual_commit: 'Manual commit',
  mask_columns: 'Mask the values of sensitive columns',
  mask_patterns: 'Column name parts that mark a sensitive column',
  history_max_entries: 'History entries kept',
  history_max_days: 'Days history is kept',
  history_redact_literals: "Store quoted values as '…'",
  autosave_scripts: 'Save open script tabs automatically',
  ai_enabled: 'Turn on the AI assistant',
  ai_provider: 'AI provider',
  ai_model: 'AI model',
  ai_endpoint: 'Custom endpoint',
  check_updates_on_launch: 'Check for updates at start',
  auto_install_updates: 'Install updates without asking',
  sync_folder: 'Sync folder',
  scripts_folder: 'Scripts folder',
  backup_tools: 'Backup tools',
};

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * Moves an edited copy onto a newer stored record: a field the user changed
 * (it differs from `base`, the record the edit started from) keeps the
 * user's value, every other field takes the new one. `clashes` names the
 * fields the user changed that the new record changed too, to another value.
 */
export function rebaseEdit(base: Settings, edit: Settings, incoming: Settings): { edit: Settings; clashes: (keyof Settings)[] } {
  const out = { ...incoming } as Record<string, unknown>;
  const clashes: (keyof Settings)[] = [];
  for (const key of SETTINGS_KEYS) {
    if (COMMAND_OWNED.includes(key) || same(edit[key], base[key])) continue;
    if (key === 'keymap') {
      // Each binding is typed in a field of its own, so each follows the rule alone.
      const merged = rebaseBindings(base.keymap, edit.keymap, incoming.keymap);
      out.keymap = merged.keymap;
      if (merged.clash) clashes.push(key);
      continue;
    }
    out[key] = edit[key];
    if (!same(incoming[key], base[key]) && !same(incoming[key], edit[key])) clashes.push(key);
  }
  return { edit: out as unknown as Settings, clashes };
}

/** The key map rule of rebaseEdit: a binding absent from a map is the default one. */
function rebaseBindings(base: Record<string, string>, edit: Record<string, string>, incoming: Record<string, string>) {
  const keymap = { ...incoming };
  let clash = false;
  for (const id of new Set([...Object.keys(base), ...Object.keys(edit)])) {
    if (edit[id] === base[id]) continue;
    if (edit[id] === undefined) delete keymap[id];
    else keymap[id] = edit[id];
    if (incoming[id] !== base[id] && incoming[id] !== edit[id]) clash = true;
  }
  return { keymap, clash };
}
