import { beforeEach, describe, expect, it } from 'vitest';
import {
  connectionsStore, databaseStep, editorDatabaseFor, editorSchemaFor, explorerPlaceStore, nextQueryTitle, noteExplorerPlace, openNewEditor, openTab, switchEditorConnection, tabLabel, workspaceStore,
  type LiveSession, type Tab,
} from './app';
import type { SavedConnection } from '../ipc/types';
import { hasSaver, registerSaver, saveTab, tabOfFile, tabsToClose, unsavedQuestion, unsavedTabs, type CloseScope } from './tabs';

describe('editor tab names', () => {
  // [open tab titles, the next name]
  const cases: [string[], string][] = [
    [[], 'Query 1'],
    [['Query 1', 'Query 2'], 'Query 3'],
    [['Query 2'], 'Query 3'],
    [['Query 1', 'items', 'monthly report', 'Query 10'], 'Query 11'],
    [['Query', 'Query x', 'My Query 4'], 'Query 1'],
  ];
  it.each(cases)('with %j open the next is %s', (titles, next) => {
    expect(nextQueryTitle(titles)).toBe(next);
  });

  beforeEach(() => workspaceStore.set({ tabs: [], active: null, browse: {}, current: null, view: 'start' }));

  it('numbers unnamed editor tabs as they open and keeps the names of scripts and data tabs', () => {
    openTab({ kind: 'editor', title: 'Query', connectionId: 'c1', sessionId: null });
    openTab({ kind: 'editor', title: 'weekly totals', connectionId: 'c1', sessionId: null, scriptId: 's1' });
    openTab({ kind: 'table', title: 'Query', connectionId: 'c1', sessionId: 's' });
    openTab({ kind: 'editor', title: '', connectionId: null, sessionId: null });
    expect(workspaceStore.get().tabs.map((t) => t.title)).toEqual(['Query 1', 'weekly totals', 'Query', 'Query 2']);
  });
});

describe('closing tabs from the tab menu', () => {
  const strip: Tab[] = ['a', 'b', 'c', 'd'].map((id) => ({ id, kind: 'editor', title: id, connectionId: null, sessionId: null }));
  // [scope, the tab clicked, the tabs closed in the order they are asked about]
  const cases: [CloseScope, string, string[]][] = [
    ['this', 'b', ['b']],
    ['others', 'b', ['a', 'c', 'd']],
    ['right', 'b', ['c', 'd']],
    ['right', 'd', []],
    ['all', 'c', ['a', 'b', 'c', 'd']],
    ['others', 'gone', []],
  ];
  it.each(cases)('%s from %s closes %j', (scope, id, closed) => {
    expect(tabsToClose(strip, id, scope).map((t) => t.id)).toEqual(closed);
  });
});

describe('unsaved work of tabs', () => {
  beforeEach(() => workspaceStore.set({ tabs: [], active: null, browse: {}, current: null, view: 'start' }));

  it('counts data and designer edits as lost on leaving the page, and not editor drafts of a connection, which come back', () => {
    const tabs: Tab[] = [
      { id: 'e', kind: 'editor', title: 'Query 1', connectionId: 'c', sessionId: null, dirty: true },
      { id: 't', kind: 'table', title: 'orders', connectionId: 'c', sessionId: 's', dirty: true },
      { id: 'u', kind: 'table', title: 'items', connectionId: 'c', sessionId: 's' },
      { id: 'd', kind: 'structure', title: 'orders structure', connectionId: 'c', sessionId: 's', dirty: true },
      // Typed before any connection: no workspace keeps it.
      { id: 'n', kind: 'editor', title: 'Query 2', connectionId: null, sessionId: null, dirty: true },
      { id: 'm', kind: 'editor', title: 'Query 3', connectionId: null, sessionId: null },
    ];
    expect(unsavedTabs(tabs).map((t) => t.id)).toEqual(['t', 'd']);
  });

  it('saves through the registered saver, and a failed or missing saver keeps the work unsaved', async () => {
    const calls: string[] = [];
    const drop = registerSaver('t', async () => (calls.push('t'), true));
    registerSaver('bad', async () => {
      throw new Error('the server went away');
    });
    registerSaver('no', async () => false);
    expect(await saveTab('t')).toBe(true);
    expect(await saveTab('bad')).toBe(false);
    expect(await saveTab('no')).toBe(false);
    expect(await saveTab('none')).toBe(false);
    drop();
    expect(hasSaver('t')).toBe(false);
    expect(await saveTab('t')).toBe(false);
    expect(calls).toEqual(['t']);
  });

  it('a saver replaced by a newer one is not removed by the older one going', () => {
    const first = registerSaver('x', async () => true);
    registerSaver('x', async () => true);
    first();
    expect(hasSaver('x')).toBe(true);
  });
});

describe("the window's question before it closes over unsaved work", () => {
  it.each([
    [0, [], null, null],
    [1, [], 'A tab has changes that are not saved.', 'Cancel keeps the window and lists them, with Save.'],
    [3, [], '3 tabs have changes that are not saved.', 'Cancel keeps the window and lists them, with Save.'],
    [0, ['connection form'], 'A connection form has changes that are not saved.', 'Cancel keeps the window and the form.'],
    [1, ['connection form'], 'A tab and a connection form have changes that are not saved.', 'Cancel keeps the window and lists the tabs, with Save.'],
    [0, ['connection form', 'form'], '2 forms have changes that are not saved.', 'Cancel keeps the window and the forms.'],
  ] as const)('%i tabs and the forms %j', (tabs, forms, question, detail) => {
    const asked = unsavedQuestion(tabs, forms);
    if (question === null) {
      expect(asked).toBeNull();
      return;
    }
    expect(asked?.count).toBe(tabs + forms.length);
    expect(asked?.question).toBe(question);
    expect(asked?.detail).toContain(detail);
  });
});

describe('a file opened again', () => {
  const tabs: Tab[] = [
    { id: 'q', kind: 'editor', title: 'Query 1', connectionId: 'c', sessionId: null },
    { id: 'h', kind: 'history', title: 'History', connectionId: null, sessionId: null, filePath: '/home/me/monthly.sql' },
    { id: 'm', kind: 'editor', title: 'monthly.sql', connectionId: 'c', sessionId: null, filePath: '/home/me/monthly.sql', dirty: true },
  ];
  it.each([
    ['/home/me/monthly.sql', 'm'],
    ['/home//me/./monthly.sql', 'm'],
    ['/home/me/old/../monthly.sql', 'm'],
    ['/home/me/monthly.sql.bak', null],
    ['/home/you/monthly.sql', null],
  ])('%s is the tab %s', (path, id) => {
    expect(tabOfFile(tabs, path)?.id ?? null).toBe(id);
  });
});

describe('the database of an editor tab', () => {
  const live = (database: string) => ({ info: { server: { database } }, tx: 'auto', closed: false }) as unknown as LiveSession;
  const sessions: Record<string, LiveSession> = { s1: live('shop'), s2: live('shop_v2') };
  const tab = (id: string, title: string, more: Partial<Tab> = {}): Tab => ({ id, kind: 'editor', title, connectionId: 'c1', sessionId: null, ...more });

  it('names the database only where two tabs would read alike', () => {
    const tabs = [
      tab('a', 'SELECT products', { editorDatabase: 'shop' }),
      tab('b', 'SELECT products', { editorDatabase: 'shop_v2' }),
      tab('c', 'Query 1', { sessionId: 's1' }),
      tab('d', 'products', { kind: 'table', object: { kind: 'table', database: 'shop_v2', schema: null, name: 'products' } }),
      tab('e', 'products', { kind: 'table', object: { kind: 'table', database: 'shop', schema: null, name: 'products' } }),
      tab('f', 'Schema diff script', { sessionId: 's2' }),
      tab('g', 'Schema diff script'),
      // Told apart already by the connection each names.
      tab('h', 'items', { connectionId: 'c1', object: { kind: 'table', database: 'shop', schema: null, name: 'items' } }),
      tab('i', 'items', { connectionId: 'c2', object: { kind: 'table', database: 'shop', schema: null, name: 'items' } }),
    ];
    expect(tabs.map((t) => tabLabel(t, tabs, sessions))).toEqual([
      'SELECT products · shop',
      'SELECT products · shop_v2',
      'Query 1',
      'products · shop_v2',
      'products · shop',
      'Schema diff script · shop_v2',
      'Schema diff script',
      'items',
      'items',
    ]);
  });

  // [engine, session's database, tab's database, what the run needs]
  const steps: [string, string | null, string | null, ReturnType<typeof databaseStep>][] = [
    ['postgres', 'shop', null, 'none'],
    ['postgres', 'shop', 'shop', 'none'],
    ['postgres', 'shop', 'shop_v2', 'reopen'],
    ['vertica', 'shop', 'shop_v2', 'reopen'],
    ['sqlserver', 'shop', 'shop_v2', 'reopen'],
    ['mariadb', 'shop', 'shop_v2', 'switch'],
    ['mysql', null, 'shop_v2', 'switch'],
    ['clickhouse', 'default', 'analytics', 'switch'],
  ];
  it.each(steps)('%s on %s for %s: %s', (engine, current, wanted, step) => {
    expect(databaseStep(engine, current, wanted)).toBe(step);
  });

  it('is set from what SQL was made for only where the engine has named databases', () => {
    expect(editorDatabaseFor('postgres', 'shop_v2')).toBe('shop_v2');
    expect(editorDatabaseFor('mariadb', 'shop_v2')).toBe('shop_v2');
    expect(editorDatabaseFor('sqlite', 'main')).toBeNull();
    expect(editorDatabaseFor('redis', '0')).toBeNull();
    expect(editorDatabaseFor('postgres', null)).toBeNull();
    expect(editorSchemaFor('postgres', 'sales')).toBe('sales');
    expect(editorSchemaFor('mariadb', 'shop_v2')).toBeNull();
    expect(editorSchemaFor('sqlserver', 'dbo')).toBeNull();
  });

  it('opens a new editor tab on the database and schema selected in the explorer', () => {
    workspaceStore.set({ tabs: [], active: null, browse: {}, current: null, view: 'start' });
    explorerPlaceStore.set({});
    const saved = (id: string, engine: string) => ({ id, name: id, config: { engine } }) as unknown as SavedConnection;
    connectionsStore.set({ connections: [saved('pg', 'postgres'), saved('lite', 'sqlite')], folders: [] });
    noteExplorerPlace('pg', { kind: 'table', database: 'shop_v2', schema: 'sales', name: 'orders' });
    noteExplorerPlace('lite', { kind: 'table', database: 'main', schema: null, name: 'orders' });
    openNewEditor('pg');
    openNewEditor('lite');
    noteExplorerPlace('pg', { kind: 'database', database: null, schema: null, name: 'analytics' });
    openNewEditor('pg');
    const made = workspaceStore.get().tabs.map((t) => [t.connectionId, t.editorDatabase ?? null, t.editorSchema ?? null]);
    expect(made).toEqual([['pg', 'shop_v2', 'sales'], ['lite', null, null], ['pg', 'analytics', null]]);
  });

  it('moves a tab switched to another connection to that connection\'s own database and schema', () => {
    workspaceStore.set({ tabs: [], active: null, browse: {}, current: null, view: 'start' });
    explorerPlaceStore.set({});
    const saved = (id: string, engine: string) => ({ id, name: id, config: { engine } }) as unknown as SavedConnection;
    connectionsStore.set({ connections: [saved('pg', 'postgres'), saved('maria', 'mariadb'), saved('pg2', 'postgres')], folders: [] });
    noteExplorerPlace('pg', { kind: 'table', database: 'postgres', schema: 'public', name: 'orders' });
    noteExplorerPlace('maria', { kind: 'table', database: 'shop', schema: null, name: 'orders' });
    openNewEditor('pg');
    const id = workspaceStore.get().active!;
    const shown = () => {
      const t = workspaceStore.get().tabs.find((x) => x.id === id)!;
      return [t.connectionId, t.editorDatabase ?? null, t.editorSchema ?? null];
    };
    // [the connection switched to, what the tab then runs on]
    const switches: [string | null, (string | null)[]][] = [
      ['maria', ['maria', 'shop', null]],
      ['pg', ['pg', 'postgres', 'public']],
      // Nothing selected in its explorer yet: the session's own database and search path.
      ['pg2', ['pg2', null, null]],
      [null, [null, null, null]],
    ];
    for (const [to, expected] of switches) {
      const place = switchEditorConnection(id, to);
      expect(shown()).toEqual(expected);
      expect([to, place.editorDatabase ?? null, place.editorSchema ?? null]).toEqual(expected);
    }
  });
});
