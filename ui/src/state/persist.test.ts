import { describe, expect, it, vi } from 'vitest';
import { commands } from '../ipc/commands';
import { workspaceStore, type Tab } from './app';
import { restoreTabs, savedTabs, viewTab, workspaceKey, type SavedTab } from './persist';

const tab = (id: string, connectionId: string | null, kind: Tab['kind'] = 'editor'): Tab => ({ id, kind, title: id, connectionId, sessionId: null, text: `text of ${id}` });

describe('saved workspace tabs', () => {
  it('keeps the editor tabs of one connection with their newest text', () => {
    const tabs = [tab('a', 'c1'), tab('b', 'c2'), tab('s', 'c1', 'settings'), tab('c', 'c1')];
    const texts = new Map([['c', 'typed since']]);
    expect(savedTabs(tabs, 'c1', texts)).toEqual({
      tabs: [
        { title: 'a', text: 'text of a', scriptId: null, filePath: null },
        { title: 'c', text: 'typed since', scriptId: null, filePath: null },
      ],
    });
  });

  it('drops texts that would pass the 4 MiB limit, keeping the tabs', () => {
    const big = 'x'.repeat(3 * 1024 * 1024);
    const saved = savedTabs([tab('a', 'c1'), tab('b', 'c1')], 'c1', new Map([['a', big], ['b', big]]));
    expect(saved.tabs.map((t) => (t as SavedTab).text.length)).toEqual([big.length, 0]);
    expect(new TextEncoder().encode(JSON.stringify(saved)).length).toBeLessThanOrEqual(4 * 1024 * 1024);
  });

  it('stays within the key limit of 197 bytes', () => {
    expect(workspaceKey('0f8fad5b-d9cb-469f-a165-70867728950e').length).toBeLessThanOrEqual(197);
  });

  it('keeps the data and admin tabs of the connection in strip order, and they open again on the new browse session', () => {
    const orders = { kind: 'table', database: 'shop', schema: 'public', name: 'orders' };
    const tabs: Tab[] = [
      { id: 'table:old-s:["table","shop","public","orders",null]', kind: 'table', title: 'orders', connectionId: 'c1', sessionId: 'old-s', object: orders },
      tab('q', 'c1'),
      { id: 'keys:old-s:3', kind: 'keys', title: 'Keys · db3', connectionId: 'c1', sessionId: 'old-s', database: 3 },
      { id: 'monitor:old-s', kind: 'monitor', title: 'Activity monitor', connectionId: 'c1', sessionId: 'old-s' },
      { id: 'tab-7', kind: 'schema_diff', title: 'Schema diff', connectionId: 'c1', sessionId: null },
      { id: 'table:other:x', kind: 'table', title: 'x', connectionId: 'c2', sessionId: 'other', object: orders },
      { id: 'settings', kind: 'settings', title: 'Settings', connectionId: null, sessionId: null },
    ];
    // The value goes through the store as JSON.
    const saved = JSON.parse(JSON.stringify(savedTabs(tabs, 'c1', new Map()))).tabs as unknown[];
    expect(saved.map((t) => (t as { title: string }).title)).toEqual(['orders', 'q', 'Keys · db3', 'Activity monitor', 'Schema diff']);
    const back = saved.map((t) => viewTab(t, 'c1', 'new-s'));
    expect(back).toEqual([
      { id: 'table:new-s:["table","shop","public","orders",null]', kind: 'table', title: 'orders', connectionId: 'c1', sessionId: 'new-s', object: orders },
      null,
      { id: 'keys:new-s:3', kind: 'keys', title: 'Keys · db3', connectionId: 'c1', sessionId: 'new-s', database: 3 },
      { id: 'monitor:new-s', kind: 'monitor', title: 'Activity monitor', connectionId: 'c1', sessionId: 'new-s' },
      { kind: 'schema_diff', title: 'Schema diff', connectionId: 'c1', sessionId: null },
    ]);
  });

  it('opens no tab for a saved entry it cannot show', () => {
    // [saved entry, why it is refused]
    const cases: [unknown, string][] = [
      [null, 'nothing'],
      [{ title: 'q', text: 'select 1', scriptId: null, filePath: null }, 'an editor draft'],
      [{ kind: 'settings', title: 'Settings', object: null, database: null, session: false, key: null }, 'a tab of no connection'],
      [{ kind: 'shell', title: 'x', object: null, database: null, session: true, key: null }, 'an unknown kind'],
      [{ kind: 'table', object: null, database: null, session: true, key: null }, 'no title'],
    ];
    for (const [entry, why] of cases) {
      expect(viewTab(entry, 'c1', 's'), why).toBeNull();
    }
  });
});

describe('the database of a saved editor tab', () => {
  // A diff script saved without its database would come back on the connection's own.
  it('is kept with the tab and comes back with it', async () => {
    const tabs: Tab[] = [{ ...tab('diff', 'c1'), editorDatabase: 'shop_v2', editorSchema: 'sales' }, tab('plain', 'c1')];
    const saved = savedTabs(tabs, 'c1', new Map());
    expect((saved.tabs as SavedTab[]).map((t) => [t.database ?? null, t.schema ?? null])).toEqual([['shop_v2', 'sales'], [null, null]]);

    vi.spyOn(commands, 'get_ui_state').mockResolvedValue(JSON.parse(JSON.stringify(saved)));
    workspaceStore.set({ tabs: [], active: null, browse: {}, current: null, view: 'start' });
    await restoreTabs('c1');
    expect(workspaceStore.get().tabs.map((t) => [t.text, t.editorDatabase, t.editorSchema])).toEqual([
      ['text of diff', 'shop_v2', 'sales'],
      ['text of plain', null, null],
    ]);
    vi.restoreAllMocks();
  });
});

describe('editor tabs of no connection', () => {
  // Text typed before connecting is kept as any other tab's, so no end of the page loses it.
  it('are kept when they hold text and open again at the start', async () => {
    const tabs: Tab[] = [{ ...tab('typed', null), dirty: true }, { ...tab('empty', null), text: '' }, tab('other', 'c1'), { id: 'settings', kind: 'settings', title: 'Settings', connectionId: null, sessionId: null }];
    const saved = JSON.parse(JSON.stringify(savedTabs(tabs, null, new Map([['typed', 'select 42']]))));
    expect(saved.tabs.map((t: SavedTab) => [t.title, t.text])).toEqual([['typed', 'select 42']]);
    expect(workspaceKey(null)).not.toEqual(workspaceKey('c1'));

    const read = vi.spyOn(commands, 'get_ui_state').mockResolvedValue(saved);
    workspaceStore.set({ tabs: [], active: null, browse: {}, current: null, view: 'start' });
    await restoreTabs(null);
    expect(read).toHaveBeenCalledWith(workspaceKey(null));
    // Still unsaved: closing it asks.
    expect(workspaceStore.get().tabs.map((t) => [t.kind, t.connectionId, t.text, t.dirty])).toEqual([['editor', null, 'select 42', true]]);
    vi.restoreAllMocks();
  });
});

describe('a tab the core gave back masked', () => {
  // Its password could not be kept: the tab must not pass for what was typed.
  it('opens marked, and keeps the mark until it is dismissed', async () => {
    const stored = { tabs: [{ title: 'q', text: "ALTER ROLE u PASSWORD '***'", scriptId: null, filePath: null, secretsMasked: true }, { title: 'p', text: 'select 1', scriptId: null, filePath: null }] };
    vi.spyOn(commands, 'get_ui_state').mockResolvedValue(stored);
    workspaceStore.set({ tabs: [], active: null, browse: {}, current: null, view: 'start' });
    await restoreTabs('masked-c');
    const tabs = workspaceStore.get().tabs;
    expect(tabs.map((t) => [t.text, t.secretsMasked ?? false])).toEqual([["ALTER ROLE u PASSWORD '***'", true], ['select 1', false]]);
    expect((savedTabs(tabs, 'masked-c', new Map()).tabs as SavedTab[]).map((t) => t.secretsMasked ?? false)).toEqual([true, false]);
    const dismissed = tabs.map((t) => ({ ...t, secretsMasked: false }));
    expect((savedTabs(dismissed, 'masked-c', new Map()).tabs as SavedTab[]).some((t) => 'secretsMasked' in t)).toBe(false);
    vi.restoreAllMocks();
  });
});

describe('text not stored yet', () => {
  it('is counted from the change until its write is stored, and while the write fails', async () => {
    vi.useFakeTimers();
    (globalThis as unknown as { window: unknown }).window = globalThis;
    const available = await import('../ipc/available');
    vi.spyOn(available, 'isAvailable').mockReturnValue(true);
    const { flushPersist, schedulePersist, unstoredStore } = await import('./persist');
    let answer: 'ok' | 'fail' = 'fail';
    const write = vi.spyOn(commands, 'set_ui_state').mockImplementation(() => (answer === 'ok' ? Promise.resolve(null) : Promise.reject(new Error('gone'))) as never);
    try {
      expect(unstoredStore.get()).toBe(false);
      schedulePersist('c1');
      expect(unstoredStore.get(), 'waiting for its second').toBe(true);
      await flushPersist();
      // A failed write is tried again later, so the timers never run out.
      await vi.advanceTimersByTimeAsync(0);
      expect(write).toHaveBeenCalledTimes(1);
      expect(unstoredStore.get(), 'its write failed').toBe(true);
      answer = 'ok';
      schedulePersist('c1');
      await flushPersist();
      await vi.runAllTimersAsync();
      expect(unstoredStore.get(), 'stored').toBe(false);
    } finally {
      vi.useRealTimers();
      vi.restoreAllMocks();
    }
  });
});

describe('Settings changed and not saved', () => {
  // Kept with the tabs of no connection, as an editor's text is, and only while they are pending.
  it('are kept with the tabs of no connection and open again with the edit', async () => {
    const edit = { base: { page_size: 500 }, edit: { page_size: 250 } };
    const pending: Tab = { ...tab('settings', null, 'settings'), title: 'Settings', fields: edit };
    const saved = savedTabs([pending, tab('q', null)], null, new Map());
    expect(saved.tabs.map((t) => ('kind' in t ? t.kind : 'editor'))).toEqual(['settings', 'editor']);
    expect(savedTabs([{ ...pending, fields: undefined }], null, new Map()).tabs).toEqual([]);
    expect(savedTabs([pending], 'c1', new Map()).tabs).toEqual([]);
    // A page of its own: the tabs of no connection are restored once a page.
    vi.resetModules();
    const fresh = { ...(await import('./persist')), ...(await import('./app')), ...(await import('../ipc/commands')) };
    vi.spyOn(fresh.commands, 'get_ui_state').mockResolvedValue(saved);
    fresh.workspaceStore.set({ tabs: [], active: null, browse: {}, current: null, view: 'start' });
    await fresh.restoreTabs(null);
    const back = fresh.workspaceStore.get().tabs.find((t) => t.kind === 'settings');
    expect(back?.id).toBe('settings');
    expect(back?.fields).toEqual(edit);
    vi.restoreAllMocks();
  });
});

describe('a write the data folder cannot take', () => {
  // A full disk under the data folder dropped typing with no word.
  it('is said at once, naming the disk, tried again until it goes through, and said when it does', async () => {
    vi.useFakeTimers();
    (globalThis as unknown as { window: unknown }).window = globalThis;
    const available = await import('../ipc/available');
    vi.spyOn(available, 'isAvailable').mockReturnValue(true);
    // The modules the page has now (an earlier test started a page of its own).
    const { commands: pageCommands } = await import('../ipc/commands');
    const { noticesStore } = await import('./app');
    const { flushPersist, schedulePersist, unstoredStore } = await import('./persist');
    let full = false;
    const write = vi.spyOn(pageCommands, 'set_ui_state').mockImplementation(
      () => (full ? Promise.reject({ kind: 'internal', message: 'database or disk is full' }) : Promise.resolve(null)) as never,
    );
    try {
      // What earlier tests left failing goes through first.
      await flushPersist();
      await vi.advanceTimersByTimeAsync(10000);
      expect(unstoredStore.get()).toBe(false);
      full = true;
      write.mockClear();
      noticesStore.set([]);
      schedulePersist('c9');
      await flushPersist();
      await vi.advanceTimersByTimeAsync(0);
      const said = () => noticesStore.get().map((n) => [n.level, n.text]);
      expect(said()).toEqual([['error', 'Your typing cannot be kept: the disk of the data folder is full. Free some space; the text stays on this page until it can be kept.']]);
      // Tried again with nothing typed, and said once only.
      await vi.advanceTimersByTimeAsync(5000);
      expect(write).toHaveBeenCalledTimes(2);
      expect(said()).toHaveLength(1);
      expect(unstoredStore.get()).toBe(true);
      full = false;
      await vi.advanceTimersByTimeAsync(5000);
      expect(write).toHaveBeenCalledTimes(3);
      expect(unstoredStore.get(), 'stored').toBe(false);
      expect(said().at(-1)).toEqual(['info', 'Your typing is kept again.']);
      await vi.advanceTimersByTimeAsync(20000);
      expect(write, 'no more writes once stored').toHaveBeenCalledTimes(3);
    } finally {
      vi.useRealTimers();
      vi.restoreAllMocks();
    }
  });
});

describe('a tab opened from a file', () => {
  // Saving after a reload or a restart replaced another program's change with no question.
  it('keeps what it read of the file across a restart, so another program’s change is seen at its save', async () => {
    const { commands: pageCommands } = await import('../ipc/commands');
    const app = await import('./app');
    const persist = await import('./persist');
    const opened: Tab = { ...tab('f', 'c7'), title: 'one.sql', filePath: '/home/me/one.sql', fileSeen: app.fileFingerprint('select 1;\n'), dirty: true };
    const saved = JSON.parse(JSON.stringify(persist.savedTabs([opened], 'c7', new Map([['f', 'select 2;\n']]))));
    vi.spyOn(pageCommands, 'get_ui_state').mockResolvedValue(saved);
    app.workspaceStore.set({ tabs: [], active: null, browse: {}, current: null, view: 'start' });
    await persist.restoreTabs('c7');
    const back = app.workspaceStore.get().tabs.find((t) => t.filePath === '/home/me/one.sql');
    expect(back?.fileSeen).toBe(opened.fileSeen);
    vi.restoreAllMocks();

    // [the file now, the text this page read or wrote, the kept fingerprint, changed, why]
    const cases: [string | null, string | undefined, string | undefined, boolean, string][] = [
      ['-- changed on disk\n', undefined, back?.fileSeen, true, 'another program wrote it while the page was gone'],
      ['select 1;\n', undefined, back?.fileSeen, false, 'as the tab read it'],
      [null, undefined, back?.fileSeen, false, 'no longer there'],
      ['select 1;\n', 'select 1;\n', app.fileFingerprint('older'), false, 'this page’s own read wins'],
      ['-- changed\n', 'select 1;\n', undefined, true, 'changed since this page read it'],
      ['anything', undefined, undefined, false, 'a tab that never saw the file'],
      ['select 1;\r\n', undefined, app.fileFingerprint('select 1;\n'), true, 'only its line ends changed'],
    ];
    for (const [now, disk, seen, changed, why] of cases) {
      expect(app.fileChangedSince(now, disk, seen), why).toBe(changed);
    }
  });
});
