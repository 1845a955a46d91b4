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
