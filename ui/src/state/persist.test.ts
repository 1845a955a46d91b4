import { describe, expect, it, vi } from 'vitest';
import { commands } from '../ipc/commands';
import { workspaceStore, type Tab } from './app';
import { restoreTabs, savedTabs, workspaceKey } from './persist';

const tab = (id: string, connectionId: string | null, kind: Tab['kind'] = 'editor'): Tab => ({ id, kind, title: id, connectionId, sessionId: null, text: `text of ${id}` });

describe('saved workspace tabs', () => {
  it('keeps the editor tabs of one connection with their newest text', () => {
    const tabs = [tab('a', 'c1'), tab('b', 'c2'), tab('t', 'c1', 'table'), tab('c', 'c1')];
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
    expect(saved.tabs.map((t) => t.text.length)).toEqual([big.length, 0]);
    expect(new TextEncoder().encode(JSON.stringify(saved)).length).toBeLessThanOrEqual(4 * 1024 * 1024);
  });

  it('stays within the key limit of 197 bytes', () => {
    expect(workspaceKey('0f8fad5b-d9cb-469f-a165-70867728950e').length).toBeLessThanOrEqual(197);
  });
});

describe('the database of a saved editor tab', () => {
  // A diff script saved without its database would come back on the connection's own.
  it('is kept with the tab and comes back with it', async () => {
    const tabs: Tab[] = [{ ...tab('diff', 'c1'), editorDatabase: 'shop_v2', editorSchema: 'sales' }, tab('plain', 'c1')];
    const saved = savedTabs(tabs, 'c1', new Map());
    expect(saved.tabs.map((t) => [t.database ?? null, t.schema ?? null])).toEqual([['shop_v2', 'sales'], [null, null]]);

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
