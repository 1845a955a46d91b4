import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterAll, beforeEach, describe, expect, it } from 'vitest';
import type { ErrorReply } from '../ipc/types';

// A shell whose mode a test sets; its dialogs answer `answer`, and a browser
// refuses them as the served page's shell does.
const calls: { command: string; args: unknown }[] = [];
let answer: string | null = '/home/me/chosen.sql';
const shellBridge = { mode: 'window', invoke: async (command: string, args: unknown) => {
  calls.push({ command, args });
  if (shellBridge.mode === 'browser') throw { kind: 'unsupported', code: null, message: 'Native dialogs are not available when Corvalith runs in a browser.', detail: null, hint: null, action: null, position: null };
  return answer;
}, listen: () => () => undefined };
(globalThis as { window?: unknown }).window = { corvalith: shellBridge };
const { PathInput, PathField, attemptPath, dialogPath, pathAction, pathPlaceholder, typedPath, typesPaths } = await import('./PathField');

afterAll(() => delete (globalThis as { window?: unknown }).window);
beforeEach(() => {
  calls.length = 0;
  answer = '/home/me/chosen.sql';
  shellBridge.mode = 'window';
});

const refused = (message: string): ErrorReply => ({ kind: 'invalid_input', code: null, message, detail: null, hint: null, action: null, position: null });

describe('typed paths', () => {
  it('are typed only where the page is served to a browser', () => {
    const cases: { mode: string | null; typed: boolean }[] = [
      { mode: 'browser', typed: true },
      { mode: 'window', typed: false },
      { mode: null, typed: false },
    ];
    for (const c of cases) expect(typesPaths(c.mode), String(c.mode)).toBe(c.typed);
  });

  it('are sent trimmed, and the core judges the rest', () => {
    const cases: { text: string; sent: string | null }[] = [
      { text: '  /home/me/a b.sql \t', sent: '/home/me/a b.sql' },
      { text: '/backups/', sent: '/backups/' },
      { text: 'relative.sql', sent: 'relative.sql' },
      { text: ' \n ', sent: null },
      { text: '', sent: null },
    ];
    for (const c of cases) expect(typedPath(c.text), JSON.stringify(c.text)).toBe(c.sent);
  });

  it('show an example of their kind', () => {
    expect(pathPlaceholder('folder')).toBe('Type the absolute path of a folder, e.g. /home/me/backups');
    expect(pathPlaceholder('save', '/home/me/shop.dump')).toBe('Type the absolute path of a file, e.g. /home/me/shop.dump');
  });
});

describe('native dialogs', () => {
  it('open the dialog of the request kind with its options', async () => {
    const filters = [{ name: 'SQL', extensions: ['sql'] }];
    await dialogPath({ kind: 'folder', title: 'Choose the sync folder', defaultPath: '/srv/sync' });
    await dialogPath({ kind: 'save', title: 'Save the backup', defaultPath: 'shop.dump', filters });
    await dialogPath({ kind: 'open', title: 'Open SQL file', filters });
    await dialogPath({ kind: 'save', title: 'New database file', filters, confirmReplace: false });
    expect(calls).toEqual([
      { command: 'dialog:folder', args: { title: 'Choose the sync folder', defaultPath: '/srv/sync' } },
      { command: 'dialog:save', args: { title: 'Save the backup', defaultPath: 'shop.dump', filters } },
      { command: 'dialog:open', args: { title: 'Open SQL file', defaultPath: undefined, filters, multiple: false } },
      { command: 'dialog:save', args: { title: 'New database file', defaultPath: undefined, filters, confirmReplace: false } },
    ]);
  });
});

describe('a path for an action', () => {
  const request = { kind: 'save' as const, title: 'Export connections' };

  it('comes from the dialog in the window, and a cancelled dialog runs nothing', async () => {
    const done: string[] = [];
    let prompted = 0;
    const work = async (path: string) => void done.push(path);
    await pathAction({ request, work }, async () => void prompted++);
    answer = null;
    await pathAction({ request, work }, async () => void prompted++);
    expect(done).toEqual(['/home/me/chosen.sql']);
    expect(prompted).toBe(0);
    expect(calls.map((c) => c.command)).toEqual(['dialog:save', 'dialog:save']);
  });

  it('is typed in a browser, which is never offered a dialog', async () => {
    shellBridge.mode = 'browser';
    let prompted = 0;
    await pathAction({ request, work: async () => undefined }, async () => void prompted++);
    expect(prompted).toBe(1);
    expect(calls).toEqual([]);
  });

  it('keeps the core\'s refusal of a typed path to show where it was typed', async () => {
    const sent: string[] = [];
    const cases: { text: string; fails: ErrorReply | null; shown: string | null }[] = [
      { text: ' /home/me/out.json ', fails: null, shown: null },
      { text: 'out.json', fails: refused('Choose a file with the file dialog.'), shown: 'Choose a file with the file dialog.' },
      { text: '/nowhere/sync', fails: refused('/nowhere/sync is not a folder.'), shown: '/nowhere/sync is not a folder.' },
    ];
    for (const c of cases) {
      const shown = await attemptPath(c.text, async (path) => {
        sent.push(path);
        if (c.fails) throw c.fails;
      });
      expect(shown?.message ?? null, c.text).toBe(c.shown);
    }
    expect(sent).toEqual(['/home/me/out.json', 'out.json', '/nowhere/sync']);
  });
});

describe('the path field', () => {
  const render = (props: Record<string, unknown>) =>
    renderToStaticMarkup(createElement(PathInput, { label: 'Backup file', value: '', onChange: () => undefined, request: { kind: 'save', title: 'Save the backup' }, ...props }));

  it('is typed and offers no dialog button in a browser', () => {
    shellBridge.mode = 'browser';
    const html = render({ choices: [{ label: 'Open…', request: { kind: 'open', title: 'Open' } }] });
    expect(html).not.toContain('readOnly');
    expect(html).not.toContain('readonly');
    expect(html).not.toContain('<button');
    expect(html).toContain('placeholder="Type the absolute path of a file, e.g. /home/me/data.csv"');
  });

  it('is filled by its dialog buttons in the window, and typed there only when asked', () => {
    const chosen = render({ choices: [{ label: 'Open…', request: { kind: 'open', title: 'Open' } }, { label: 'New…', request: { kind: 'save', title: 'New' } }] });
    expect(chosen).toContain('readOnly=""');
    expect(chosen.match(/<button[^>]*>([^<]*)<\/button>/g)?.map((b) => b.replace(/<[^>]+>/g, ''))).toEqual(['Open…', 'New…']);
    const folder = render({ request: { kind: 'folder', title: 'Choose the scripts folder' } });
    expect(folder).toContain('>Choose folder…</button>');
    expect(render({ typed: true })).not.toContain('readOnly');
  });

  it('shows the error of its path below it', () => {
    shellBridge.mode = 'browser';
    const html = renderToStaticMarkup(createElement(PathField, {
      label: 'Backup folder', value: '/nowhere', onChange: () => undefined, request: { kind: 'folder', title: 'Choose the backup folder' },
      error: refused('/nowhere is not a folder.'),
    }));
    expect(html).toContain('class="field path-field invalid"');
    expect(html).toContain('/nowhere is not a folder.');
    expect(html).toContain('role="alert"');
  });
});
