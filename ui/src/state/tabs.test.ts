import { beforeEach, describe, expect, it } from 'vitest';
import { nextQueryTitle, openTab, workspaceStore } from './app';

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
