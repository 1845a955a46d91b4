// Browser mode opened in two browser profiles at once (two contexts share no
// lock, cookie or storage): one page holds the workspace, the other shows
// that it is open elsewhere and writes nothing (page state, settings, saved
// scripts, snippets); "Use here" moves it, and the page that let go stored
// what it held. Judged by the store's own tables.
//   CI=true CORVALITH_EXE=… node e2e/real-browser-profiles.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, finish, launchPage, realRun, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun([], 'real-browser-profiles');
const home = mkdtempSync(join(tmpdir(), 'cv-e2e-bp-'));
let core = null;
let browser = null;
let a = null;
let b = null;
const { test, counts } = steps({ chained: true, onFail: async () => {
  if (a) await describePage(a, join(shots, 'browser-profiles-a-failed.png'));
  if (b) await describePage(b, join(shots, 'browser-profiles-b-failed.png'));
} });

// What the store's own tables hold.
function storeRead(sql) {
  const data = join(home, 'data');
  const [folder] = readdirSync(data);
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(data, folder, 'corvalith.db'), sql]).toString().trim();
}
// The editor tabs without a connection as the store holds them.
function storedTexts() {
  const out = storeRead("select value from kv where key = 'ui:workspace:none'");
  if (!out) return [];
  return (JSON.parse(out).tabs ?? []).map((t) => String(t.text ?? ''));
}
const storedSettings = () => storeRead("select value from kv where key = 'settings'");
const storedScripts = () => storeRead('select id, name, sql from scripts order by id');
const storedSnippets = () => storeRead('select id, name, prefix, body from snippets order by id');
const notHolder = 'Corvalith is used in another tab or browser now; what this page holds is not saved.';
// A page's writes of the settings, of a saved script and of a snippet, each as the core answered it.
const writesOf = (p, scriptId, snippetId) => p.evaluate(async ([id, snippet]) => {
  const answer = (command, args) => window.corvalith.invoke(command, args).then(() => 'stored', (e) => String(e?.message ?? e));
  const settings = await window.corvalith.invoke('get_settings', {});
  return {
    settings: await answer('save_settings', { settings: { ...settings, editor_font_size: settings.editor_font_size + 3, theme: settings.theme === 'dark' ? 'light' : 'dark' } }),
    folder: await answer('set_scripts_folder', { folder: null }),
    save: await answer('save_script', { draft: { id, name: 'overwritten', sql: 'select 0', connection_id: null, folder: null, tags: [], pinned: false } }),
    edit: await answer('update_script_sql', { id, sql: 'select 0', base: null }),
    remove: await answer('delete_script', { id }),
    snippet: await answer('save_snippet', { draft: { id: snippet, name: 'overwritten', prefix: 'over', body: 'select 0' } }),
    newSnippet: await answer('save_snippet', { draft: { id: null, name: 'added elsewhere', prefix: 'added', body: 'select 1' } }),
    removeSnippet: await answer('delete_snippet', { id: snippet }),
  };
}, [scriptId, snippetId]);
// Every write refused in the holder's words, and the store as it was.
const expectNoWrites = async (p, scriptId, snippetId, before) => {
  const answers = await writesOf(p, scriptId, snippetId);
  for (const [what, answer] of Object.entries(answers)) {
    expect(answer.includes(notHolder), `the write of ${what} from a page that does not hold the workspace: ${answer}`);
  }
  expect(storedSettings() === before.settings, `the settings stay as stored: ${storedSettings()}`);
  expect(storedScripts() === before.scripts, `the saved scripts stay as stored: ${storedScripts()}`);
  expect(storedSnippets() === before.snippets, `the snippets stay as stored: ${storedSnippets()}`);
};
const storedNow = () => ({ settings: storedSettings(), scripts: storedScripts(), snippets: storedSnippets() });
let scriptId = null;
let snippetId = null;
const stores = async (text, wanted = true) => {
  for (let i = 0; i < 40; i++) {
    if (storedTexts().some((t) => t.includes(text)) === wanted) return true;
    await new Promise((r) => setTimeout(r, 250));
  }
  return false;
};
const pane = '.tab-pane:not([hidden]) .editor-tab .cm-content';
const typeInNewTab = async (p, text) => {
  await p.getByRole('button', { name: 'New query' }).first().click({ timeout: 10000 });
  await p.locator(pane).waitFor({ timeout: 10000 });
  await p.locator(pane).focus();
  await p.keyboard.insertText(text);
};
const profile = async () => (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();

try {
  core = startServe({ exe, home });
  const url = await core.url;
  // The launched page is the first profile's; the second gets a context of its own.
  let first;
  ({ browser, page: first } = await launchPage(executablePath));

  await test('a page of a second profile says the workspace is open elsewhere and overwrites nothing', async () => {
    a = first;
    await a.goto(url);
    await expectStartView(a);
    await typeInNewTab(a, "select 'typed_in_profile_a'");
    expect(await stores('typed_in_profile_a'), `the first page's text is stored: ${JSON.stringify(storedTexts())}`);
    b = await profile();
    await b.goto(url);
    const waiting = b.locator('.page-elsewhere');
    await waiting.waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`the second profile's page shows no notice: ${(await b.locator('body').innerText()).slice(0, 300)}`);
    });
    const words = await waiting.innerText();
    expect(words.includes('Corvalith is open in another browser or browser profile. Only one page can use it at a time.'), words);
    expect((await b.locator('.appbar').count()) === 0, 'the waiting page shows no workspace');
    await b.screenshot({ path: join(shots, 'browser-profiles-open-elsewhere.png') });
    // Its own write of the page state is refused, in words, and the store keeps the first page's list.
    const refused = await b.evaluate(() => window.corvalith.invoke('set_ui_state', { key: 'workspace:none', value: { tabs: [] } }).then(() => 'stored', (e) => String(e)));
    expect(refused.includes('used in another tab or browser'), `the waiting page's write: ${refused}`);
    expect(await stores('typed_in_profile_a'), `the first page's text is still stored: ${JSON.stringify(storedTexts())}`);
    // Nor can it store its copy of the settings or of a saved script over the holder's.
    scriptId = (await a.evaluate(() => window.corvalith.invoke('save_script', { draft: { id: null, name: 'kept', sql: "select 'kept_script'", connection_id: null, folder: null, tags: [], pinned: false } }))).id;
    expect(storedScripts().includes('kept_script'), `the holder's script is stored: ${storedScripts()}`);
    await a.evaluate(async () => window.corvalith.invoke('save_settings', { settings: { ...(await window.corvalith.invoke('get_settings', {})), editor_font_size: 15 } }));
    expect(JSON.parse(storedSettings() || '{}').editor_font_size === 15, `the holder's settings are stored: ${storedSettings()}`);
    snippetId = (await a.evaluate(() => window.corvalith.invoke('save_snippet', { draft: { id: null, name: 'kept snippet', prefix: 'keptsn', body: "select 'kept_snippet'" } }))).id;
    expect(storedSnippets().includes('kept_snippet'), `the holder's snippet is stored: ${storedSnippets()}`);
    await expectNoWrites(b, scriptId, snippetId, storedNow());
  });

  await test('"Use here" moves the workspace; the first page stores what it held, then says so and stores nothing more', async () => {
    // Typed just before the move: only the store on letting go keeps it.
    await a.locator(pane).focus();
    await a.keyboard.press('End');
    await a.keyboard.insertText(' -- and_just_before_the_move');
    await b.locator('.page-elsewhere').getByRole('button', { name: 'Use here' }).click();
    await b.waitForSelector('.appbar', { timeout: 15000 });
    const taken = a.locator('.page-elsewhere');
    await taken.waitFor({ timeout: 15000 });
    expect((await taken.innerText()).includes('Corvalith is now used in another tab. This tab saves nothing more.'), await taken.innerText());
    expect((await a.locator('.appbar').count()) === 0, 'the first page shows no workspace any more');
    await a.screenshot({ path: join(shots, 'browser-profiles-taken.png') });
    expect(await stores('and_just_before_the_move'), `the text typed before the move is stored: ${JSON.stringify(storedTexts())}`);
    // The second page opened with it, and what it adds is stored beside it.
    let shown = false;
    for (let i = 0; i < 50 && !shown; i++) {
      for (const tab of await b.locator('.tabbar [role=tab]').all()) {
        await tab.click();
        if ((await b.locator('.cm-content').allInnerTexts()).some((t) => t.includes('and_just_before_the_move'))) shown = true;
      }
      if (!shown) await b.waitForTimeout(200);
    }
    expect(shown, 'the second page shows the first page\'s text');
    await typeInNewTab(b, "select 'typed_in_profile_b'");
    expect(await stores('typed_in_profile_b'), `the second page's text is stored: ${JSON.stringify(storedTexts())}`);
    expect(await stores('and_just_before_the_move'), `beside the first page's: ${JSON.stringify(storedTexts())}`);
    const refused = await a.evaluate(() => window.corvalith.invoke('set_ui_state', { key: 'workspace:none', value: { tabs: [] } }).then(() => 'stored', (e) => String(e)));
    expect(refused.includes('used in another tab or browser'), `the first page's write after the move: ${refused}`);
    expect(await stores('typed_in_profile_b'), `still stored after it: ${JSON.stringify(storedTexts())}`);
    await expectNoWrites(a, scriptId, snippetId, storedNow());
  });

  await test('a reload of the page that holds the workspace is not held off by its own earlier self', async () => {
    await b.reload();
    await b.waitForSelector('.appbar', { timeout: 15000 });
    expect((await b.locator('.page-elsewhere').count()) === 0, 'the reloaded page holds the workspace');
  });
  await test('the page of a tab that crashed holds off no other, and its text stays stored', async () => {
    await typeInNewTab(b, "select 'typed_before_the_crash'");
    expect(await stores('typed_before_the_crash'), `stored before the crash: ${JSON.stringify(storedTexts())}`);
    await b.goto('chrome://crash').catch(() => undefined);
    const started = Date.now();
    const again = await b.context().newPage();
    await again.goto(url);
    await again.waitForSelector('.appbar', { timeout: 15000 }).catch(async () => {
      throw new Error(`the new page shows no workspace: ${(await again.locator('body').innerText()).slice(0, 300)}`);
    });
    // The core counts a page gone only 10 s after its stream ended.
    expect(Date.now() - started < 8000, `the workspace came after ${Date.now() - started} ms`);
    expect(await stores('typed_before_the_crash'), `still stored: ${JSON.stringify(storedTexts())}`);
    b = again;
  });
  await test('a page that lost the workspace unseen is refused its saves of the settings, a script and a snippet, says so and keeps what was typed', async () => {
    // Its event stream ends and stays away (a proxy that drops it) while its calls still pass,
    // so it never hears that a page of another profile took the workspace.
    await b.addInitScript(() => {
      const Source = window.EventSource;
      window.__cvStreams = [];
      window.EventSource = class extends Source {
        constructor(...args) { super(...args); window.__cvStreams.push(this); }
      };
    });
    await b.reload();
    const held = b;
    await held.waitForSelector('.appbar', { timeout: 15000 });
    await held.getByRole('button', { name: 'Settings' }).first().click();
    await held.locator('.settings').getByRole('button', { name: 'Editor', exact: true }).click();
    const size = held.getByLabel('Font size (px)');
    await size.fill('21');
    expect((await held.evaluate(() => window.__cvStreams.length)) > 0, 'the page opened its event stream');
    await held.evaluate(() => window.__cvStreams.forEach((source) => source.close()));
    const other = await profile();
    await other.goto(url);
    await other.waitForSelector('.appbar', { timeout: 15000 }).catch(async () => {
      throw new Error(`the other profile's page shows no workspace: ${(await other.locator('body').innerText()).slice(0, 300)}`);
    });
    const before = storedNow();
    await held.locator('.settings-actions').getByRole('button', { name: 'Save' }).click();
    await held.locator('.error-view, [role=alert]').filter({ hasText: notHolder }).first().waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`the settings screen does not say why nothing was saved: ${(await held.locator('body').innerText()).slice(0, 600)}`);
    });
    expect((await size.inputValue()) === '21', `the typed size stays in the form: ${await size.inputValue()}`);
    await held.screenshot({ path: join(shots, 'browser-profiles-settings-refused.png') });
    await held.locator('.sidebar').getByRole('tab', { name: 'Scripts', exact: true }).first().click();
    const row = held.locator('.script-row').filter({ hasText: 'kept' });
    await row.getByRole('button', { name: 'Rename…' }).click();
    const dialog = held.getByRole('dialog');
    await dialog.getByLabel('Name').fill('renamed_elsewhere');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText(notHolder).first().waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`the script dialog does not say why nothing was saved: ${(await held.locator('body').innerText()).slice(0, 600)}`);
    });
    expect((await dialog.getByLabel('Name').inputValue()) === 'renamed_elsewhere', 'the typed name stays in the dialog');
    await held.screenshot({ path: join(shots, 'browser-profiles-script-refused.png') });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    // The snippets: an edit and a new one keep their dialog and what was
    // typed, a delete keeps the row, each with the words that say why.
    await held.locator('.scripts .subtabs').getByRole('tab', { name: 'Snippets', exact: true }).click();
    const snippetRow = held.locator('.snippets .script-row').filter({ hasText: 'kept snippet' });
    await snippetRow.waitFor({ timeout: 10000 });
    for (const [what, open, name] of [['an edit', () => snippetRow.getByRole('button', { name: 'Edit' }).click(), 'renamed_snippet_elsewhere'],
      ['a new snippet', () => held.locator('.snippets').getByRole('button', { name: 'New snippet' }).click(), 'new_snippet_elsewhere']]) {
      await open();
      const snippetDialog = held.getByRole('dialog');
      await snippetDialog.getByLabel('Name').fill(name);
      await snippetDialog.getByLabel('Prefix (typed in the editor)').fill('elsewhere');
      await snippetDialog.getByRole('button', { name: 'Save' }).click();
      await snippetDialog.getByText(notHolder).first().waitFor({ timeout: 10000 }).catch(async () => {
        throw new Error(`the snippet dialog of ${what} does not say why nothing was saved: ${(await held.locator('body').innerText()).slice(0, 600)}`);
      });
      expect((await snippetDialog.getByLabel('Name').inputValue()) === name, `the typed name of ${what} stays in the dialog`);
      await held.screenshot({ path: join(shots, 'browser-profiles-snippet-refused.png') });
      await snippetDialog.getByRole('button', { name: 'Cancel' }).click();
    }
    await snippetRow.getByRole('button', { name: 'Delete' }).click();
    await held.locator('.snippets').getByText(notHolder).first().waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`the snippets list does not say why the snippet was not deleted: ${(await held.locator('body').innerText()).slice(0, 600)}`);
    });
    expect((await snippetRow.count()) === 1, 'the snippet stays listed');
    expect(storedSettings() === before.settings, `the settings stay as stored: ${storedSettings()}`);
    expect(storedScripts() === before.scripts, `the saved script stays as stored: ${storedScripts()}`);
    expect(storedSnippets() === before.snippets, `the snippet stays as stored: ${storedSnippets()}`);
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL setting up the run\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
} finally {
  await browser?.close();
  await core?.close();
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
