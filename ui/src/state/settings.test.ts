import { beforeEach, describe, expect, it } from 'vitest';
import type { Settings } from '../ipc/types';
import { DEFAULT_SETTINGS, SETTINGS_KEYS, adoptSettings, rebaseEdit, saveSettings, settingsStore } from './settings';

describe('settings round trip', () => {
  beforeEach(() => adoptSettings({ ...DEFAULT_SETTINGS, sync_folder: '/home/u/Sync', scripts_folder: '/home/u/sql' }));

  it('has the 30 keys of the record', () => {
    expect(SETTINGS_KEYS).toHaveLength(30);
  });

  it('sends the whole record, keeps the command-owned folders, and adopts the reply', async () => {
    let sent: Settings | undefined;
    const { stored, adjusted } = await saveSettings(
      // An edit that only changes the theme, and tries to change a folder.
      { theme: 'light', sync_folder: '/tmp/elsewhere', row_limit: 0 },
      async (s) => {
        sent = s;
        // The core clamps row_limit 0 to 1.
        return { ...s, row_limit: 1 };
      },
    );
    expect(Object.keys(sent!).sort()).toEqual([...SETTINGS_KEYS].sort());
    expect(sent!.theme).toBe('light');
    expect(sent!.sync_folder).toBe('/home/u/Sync');
    expect(sent!.scripts_folder).toBe('/home/u/sql');
    expect(sent!.mask_patterns).toEqual(DEFAULT_SETTINGS.mask_patterns);
    expect(stored.row_limit).toBe(1);
    expect(settingsStore.get().row_limit).toBe(1);
    expect(adjusted).toEqual(['row_limit']);
  });

  it('a sync reply replaces the copy, so a later save does not undo it', async () => {
    adoptSettings({ ...settingsStore.get(), sync_folder: '/new/folder' });
    let sent: Settings | undefined;
    await saveSettings({ editor_font_size: 15 }, async (s) => (sent = s));
    expect(sent!.sync_folder).toBe('/new/folder');
    expect(sent!.editor_font_size).toBe(15);
  });

  it('a failed save keeps the stored copy', async () => {
    const before = settingsStore.get();
    await expect(saveSettings({ theme: 'light' }, async () => Promise.reject('invalid args'))).rejects.toBe('invalid args');
    expect(settingsStore.get()).toBe(before);
  });
});

describe('an edit moved onto a newer record', () => {
  const base: Settings = { ...DEFAULT_SETTINGS };
  const cases: {
    name: string;
    edit: Partial<Settings>;
    incoming: Partial<Settings>;
    want: Partial<Settings>;
    clashes: (keyof Settings)[];
  }[] = [
    {
      name: 'keeps the typed fields and takes the others',
      edit: { editor_font_size: 16, mask_patterns: ['pin'] },
      incoming: { scripts_folder: '/home/u/sql', theme: 'light' },
      want: { editor_font_size: 16, mask_patterns: ['pin'], scripts_folder: '/home/u/sql', theme: 'light' },
      clashes: [],
    },
    {
      name: 'keeps a typed field changed elsewhere too, and names it',
      edit: { editor_font_size: 16, keymap: { run: 'Mod-r' } },
      incoming: { editor_font_size: 18, keymap: { run: 'Mod-e' }, row_limit: 50 },
      want: { editor_font_size: 16, keymap: { run: 'Mod-r' }, row_limit: 50 },
      clashes: ['editor_font_size', 'keymap'],
    },
    {
      name: 'merges key bindings one by one: a binding typed here stays, one changed elsewhere comes in',
      edit: { keymap: { 'editor.run': 'Mod-r' } },
      incoming: { keymap: { 'editor.format': 'Mod-Shift-g', 'tab.new': '' } },
      want: { keymap: { 'editor.run': 'Mod-r', 'editor.format': 'Mod-Shift-g', 'tab.new': '' } },
      clashes: [],
    },
    {
      name: 'sees no clash when elsewhere chose the same value',
      edit: { theme: 'light' },
      incoming: { theme: 'light' },
      want: { theme: 'light' },
      clashes: [],
    },
    {
      name: 'never keeps a folder the edit holds: those change only through their own commands',
      edit: { sync_folder: '/typed' },
      incoming: { sync_folder: '/from/sync' },
      want: { sync_folder: '/from/sync' },
      clashes: [],
    },
    {
      name: 'with nothing typed, is the new record',
      edit: {},
      incoming: { theme: 'system', history_max_days: 30 },
      want: { theme: 'system', history_max_days: 30 },
      clashes: [],
    },
  ];
  it('a binding set back to its default here stays so over a record that changed others', () => {
    const bound: Settings = { ...base, keymap: { 'editor.run': 'Mod-r', 'editor.save': 'Mod-Shift-s' } };
    const edit: Settings = { ...bound, keymap: { 'editor.save': 'Mod-Shift-s' } };
    const incoming: Settings = { ...bound, keymap: { 'editor.run': 'Mod-r', 'editor.save': 'Mod-Alt-s', 'tab.close': 'Mod-q' } };
    const r = rebaseEdit(bound, edit, incoming);
    expect(r.edit.keymap).toEqual({ 'editor.save': 'Mod-Alt-s', 'tab.close': 'Mod-q' });
    expect(r.clashes).toEqual([]);
    // Reset here and changed elsewhere: the reset stands, and is named.
    const changed: Settings = { ...bound, keymap: { 'editor.run': 'Mod-j', 'editor.save': 'Mod-Shift-s' } };
    const both = rebaseEdit(bound, edit, changed);
    expect(both.edit.keymap).toEqual({ 'editor.save': 'Mod-Shift-s' });
    expect(both.clashes).toEqual(['keymap']);
  });
  it.each(cases)('$name', ({ edit, incoming, want, clashes }) => {
    const next = { ...base, ...incoming };
    const r = rebaseEdit(base, { ...base, ...edit }, next);
    expect(r.edit).toEqual({ ...next, ...want });
    expect(r.clashes).toEqual(clashes);
  });
});
