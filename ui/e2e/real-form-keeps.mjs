// What the page holds outside its tabs, and files and forms that show what
// they hold, against the real core: the window's close question counts a
// half-filled connection form; D1's Load databases says beside itself why it
// cannot load; Check for updates in browser mode says what it found; a
// folder chosen in the form and deleted meanwhile is refused on save; a file
// already open in a tab is shown there rather than in a second tab; and New…
// on a database file that exists asks whether to open it or choose another
// name, never replacing its data (in a page whose bridge is the window's,
// with the save dialog's answers given by the test).
//   env CORVALITH_EXE=… node e2e/real-form-keeps.mjs
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, finish, launchPage, realRun, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun([], 'real-form-keeps');
const home = mkdtempSync(join(tmpdir(), 'cv-e2e-form-keeps-'));
const files = join(home, 'files');
execFileSync('mkdir', ['-p', files]);
const sqlite = (file, sql) =>
  execFileSync('python3', ['-c', 'import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nr=c.execute(sys.argv[2]).fetchall()\nc.commit()\nprint("|".join(",".join(str(v) for v in row) for row in r))', file, sql], { encoding: 'utf8' }).trim();
const dbFile = join(files, 'work.db');
sqlite(dbFile, 'create table t(x int)');
const sqlFile = join(files, 'monthly.sql');
writeFileSync(sqlFile, 'select 42 as answer');
const shopDb = join(files, 'shop.db');
sqlite(shopDb, 'create table keepme(v text)');
sqlite(shopDb, "insert into keepme values ('original data')");

let core = null;
let windowCore = null;
let browser = null;
let page = null;
let url = null;
// A failed step leaves its form behind: the next starts on a fresh page.
const { test, counts } = steps({
  onFail: async () => {
    await describePage(page, join(shots, 'form-keeps-failed.png'));
    const leave = (d) => void d.accept();
    page.on('dialog', leave);
    await page.goto(url).catch(() => undefined);
    page.off('dialog', leave);
    await page.waitForSelector('.start, .empty-state', { timeout: 15000 }).catch(() => undefined);
  },
});
const unsaved = (show = 0) => page.evaluate((s) => (window.__cvUnsaved ? window.__cvUnsaved(s) : 'no answer'), show);
const newForm = async (engine) => {
  await page.getByRole('button', { name: 'Connections', exact: true }).click().catch(() => undefined);
  await page.getByRole('button', { name: 'New connection' }).first().click();
  await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: new RegExp(`^${engine}$`) }) }).click();
  return page.locator('.modal').first();
};
const dropForm = async (form) => {
  await form.locator('.modal-foot').getByRole('button', { name: 'Cancel', exact: true }).click();
  await form.waitFor({ state: 'detached', timeout: 5000 });
};
try {
  core = startServe({ exe, home: join(home, 'core') });
  url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  await page.goto(url);
  await expectStartView(page);

  await test("the window's close question counts a half-filled connection form, in words that name it", async () => {
    await page.waitForFunction(() => !!window.__cvUnsaved, null, { timeout: 10000 }).catch(() => {
      throw new Error('the page offers the window no answer');
    });
    expect((await unsaved()) === null, `nothing held at the start: ${JSON.stringify(await unsaved())}`);
    const form = await newForm('PostgreSQL');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('halfFilledName');
    const held = await unsaved();
    expect(held?.count === 1 && held.question === 'A connection form has changes that are not saved.', `the question: ${JSON.stringify(held)}`);
    expect(/Cancel keeps the window and the form/.test(held?.detail ?? ''), `its detail: ${JSON.stringify(held)}`);
    // After Cancel in the window the form is where it was; no empty list of tabs covers it.
    await unsaved(1);
    await page.waitForTimeout(300);
    expect((await page.locator('.modal').count()) === 1, 'only the form is on the screen');
    expect((await form.getByRole('textbox', { name: 'Name', exact: true }).inputValue()) === 'halfFilledName', 'with its name');
    await dropForm(form);
    expect((await unsaved()) === null, `nothing held once it is gone: ${JSON.stringify(await unsaved())}`);
  });

  await test('D1 Load databases says beside itself why it cannot load', async () => {
    const form = await newForm('Cloudflare D1');
    const account = form.getByRole('textbox', { name: 'Account ID', exact: true });
    const databaseField = form.locator('.field', { has: page.getByRole('button', { name: 'Load databases' }) });
    await account.fill('acc68');
    await form.getByRole('button', { name: 'Load databases' }).click();
    await databaseField.locator('.error-view').waitFor({ timeout: 5000 }).catch(async () => {
      throw new Error(`nothing beside the button: ${await form.innerText()}`);
    });
    const said = await databaseField.locator('.error-view').innerText();
    expect(said.includes('Enter the Cloudflare account ID (32 hexadecimal characters).'), `why: ${said}`);
    // A well-formed ID reaches the core, whose refusal is said in the same place.
    await account.fill('0123456789abcdef0123456789abcdef');
    await form.getByRole('button', { name: 'Load databases' }).click();
    await page.waitForFunction(() => /API token/.test([...document.querySelectorAll('.modal .field .error-view')].map((e) => e.textContent).join(' ')), null, { timeout: 10000 }).catch(async () => {
      throw new Error(`the core's word is not beside the button: ${await form.innerText()}`);
    });
    await page.screenshot({ path: join(shots, 'd1-load-databases-why.png') });
    await dropForm(form);
  });

  await test('Check for updates in browser mode says that no update source is set', async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).first().click();
    await page.locator('.tab-pane:not([hidden])').getByRole('button', { name: 'About', exact: true }).click();
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByText('No update source is set for this build, so it cannot look for newer versions.').waitFor({ timeout: 10000 });
  });

  await test('a file already open in a tab, edited or not, is shown there rather than in a second tab', async () => {
    const form = await newForm('SQLite');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Work file');
    await form.getByRole('textbox', { name: 'Database file path' }).fill(dbFile);
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await form.waitFor({ state: 'detached', timeout: 15000 });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
    const pane = '.tab-pane:not([hidden]) .editor-tab';
    const titles = () => page.locator('.tabbar [role=tab] .tab-title').allTextContents();
    const open = async (path) => {
      await page.getByRole('button', { name: 'New query' }).click();
      await page.locator(`${pane} .cm-content`).waitFor({ timeout: 10000 });
      await page.locator(`${pane} .toolbar`).getByRole('button', { name: 'Open…', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: 'Open SQL file' });
      await dialog.getByRole('textbox').fill(path);
      await dialog.getByRole('button', { name: 'Open', exact: true }).click();
      await dialog.waitFor({ state: 'detached', timeout: 10000 });
    };
    await open(sqlFile);
    const fileTabs = async () => (await titles()).filter((t) => t === 'monthly.sql').length;
    expect((await fileTabs()) === 1, `one tab of the file: ${await titles()}`);
    // Clean: opened again it is shown, not doubled.
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await open(sqlFile);
    expect((await fileTabs()) === 1, `still one tab of the file: ${await titles()}`);
    // Edited: the edits are what is shown, under another spelling of the path too.
    await page.locator('.tabbar [role=tab]', { hasText: 'monthly.sql' }).click();
    await page.locator(`${pane} .cm-content`).focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.insertText(' -- my edit');
    await page.locator('.tabbar [role=tab]', { hasText: 'monthly.sql' }).locator('.dirty').waitFor({ timeout: 5000 });
    await open(join(files, '.', 'sub', '..', 'monthly.sql').replace(files, `${files}/`));
    expect((await fileTabs()) === 1, `one tab of the edited file: ${await titles()}`);
    const active = await page.locator('.tabbar [role=tab][aria-selected=true] .tab-title').innerText();
    expect(active === 'monthly.sql', `the file's tab is in front: ${active}`);
    const text = await page.locator(`${pane} .cm-content`).innerText();
    expect(text.includes('select 42 as answer -- my edit'), `with its edits: ${text}`);
  });

  await test('a folder chosen for a connection and deleted meanwhile is refused on save in words that say what to do', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click().catch(() => undefined);
    await page.getByRole('button', { name: '+ New folder' }).click();
    const named = page.getByRole('dialog', { name: 'New folder' });
    await named.getByRole('textbox').fill('Synced away');
    await named.getByRole('button', { name: 'Save', exact: true }).click();
    await named.waitFor({ state: 'detached', timeout: 5000 });
    const form = await newForm('SQLite');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Filed file');
    await form.getByRole('textbox', { name: 'Database file path' }).fill(dbFile);
    const folder = form.getByRole('combobox', { name: 'Folder', exact: true });
    await folder.selectOption({ label: 'Synced away' });
    const id = await folder.inputValue();
    expect(id !== '', 'the folder is chosen');
    // Another computer's sync deletes it while the form is open.
    await page.evaluate((f) => window.corvalith.invoke('delete_folder', { id: f }), id);
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    const refusal = form.locator('.error-view').filter({ hasText: 'The folder chosen for this connection no longer exists' });
    await refusal.waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`no refusal on the form: ${await form.innerText()}`);
    });
    const said = await refusal.innerText();
    expect(said.includes('The folder chosen for this connection no longer exists; it may have been deleted on another computer and synced here.'), `the refusal: ${said}`);
    expect(said.includes('Choose another folder, or none, then save again.'), `what to do: ${said}`);
    await page.screenshot({ path: join(shots, 'folder-deleted-meanwhile.png') });
    // As it says: no folder, then save again.
    await folder.selectOption({ value: '' });
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await form.waitFor({ state: 'detached', timeout: 15000 });
    await page.getByText('Filed file').first().waitFor({ timeout: 10000 });
  });

  await test('the page logged no errors', async () => {
    expect(problems.length === 0, `console errors: ${problems.join(' | ')}`);
  });
  await browser.close();

  await test('New… on a database file that exists asks to open it or choose another name, and never replaces it', async () => {
    // A page whose bridge is the window's: the save dialog answers with the paths the test gives it.
    windowCore = startServe({ exe, home: join(home, 'window-core') });
    const launchedWindow = await launchPage(executablePath);
    ({ browser, page } = launchedWindow);
    await page.addInitScript(() => {
      let real;
      let shown;
      window.__cvSaveAnswers = [];
      Object.defineProperty(window, 'corvalith', {
        configurable: true,
        get: () => (shown ??= real && Object.freeze({
          mode: 'window',
          listen: (...a) => real.listen(...a),
          invoke: (command, args) => (command === 'dialog:save' ? Promise.resolve(window.__cvSaveAnswers.shift() ?? null) : real.invoke(command, args)),
        })),
        set: (v) => (real = v),
      });
    });
    url = await windowCore.url;
    await page.goto(url);
    await page.waitForSelector('.start, .empty-state', { timeout: 15000 });
    const answers = (...paths) => page.evaluate((p) => window.__cvSaveAnswers.push(...p), paths);
    const form = await newForm('SQLite');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Shop');
    const path = form.getByRole('textbox', { name: 'Database file path' });
    const question = page.getByRole('dialog', { name: 'The file exists' });
    const fresh = join(files, 'fresh.db');
    await answers(shopDb);
    await form.getByRole('button', { name: 'New…', exact: true }).click();
    await question.waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`nothing asked; the field holds ${await path.inputValue()}`);
    });
    const asked = await question.innerText();
    expect(asked.includes('shop.db exists. Open it as it is, or choose another name?'), `the question: ${asked}`);
    await page.screenshot({ path: join(shots, 'new-file-exists.png') });
    await answers(fresh);
    await question.getByRole('button', { name: 'Choose another name' }).click();
    await question.waitFor({ state: 'detached', timeout: 5000 });
    await page.waitForFunction((p) => document.querySelector('.modal input[aria-label="Database file path"]')?.value === p, fresh, { timeout: 5000 });
    expect(!existsSync(fresh), 'asking made no file');
    await answers(shopDb);
    await form.getByRole('button', { name: 'New…', exact: true }).click();
    await question.getByRole('button', { name: 'Open it as it is' }).click();
    await page.waitForFunction((p) => document.querySelector('.modal input[aria-label="Database file path"]')?.value === p, shopDb, { timeout: 5000 });
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await form.waitFor({ state: 'detached', timeout: 15000 });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
    expect(sqlite(shopDb, 'select v from keepme') === 'original data', 'the file keeps its data');
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${String(e?.stack ?? e)}`);
} finally {
  await browser?.close().catch(() => undefined);
  await core?.close();
  await windowCore?.close();
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
