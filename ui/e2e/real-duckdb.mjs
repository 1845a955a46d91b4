// The packaged page against the real core on a DuckDB file: the connection
// form, a large table, Load more, a grid edit read back through another
// session of the file, explain analyze, cancel, and a read-only connection.
//   CORVALITH_EXE=… node e2e/real-duckdb.mjs
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, findChromium, launchPage, startServe, steps, editInPlace } from './harness.mjs';

const shots = process.env.E2E_SHOTS ?? mkdtempSync(join(tmpdir(), 'cv-e2e-duckdb-'));
mkdirSync(shots, { recursive: true });
const executablePath = findChromium() ?? '/usr/bin/chromium';

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-duckdb-home-'));
// The path typed into the form; the file does not exist yet, so the session
// creates it.
const dbFile = join(home, 'sample.duckdb');
// A SQLite database that a user takes for a DuckDB file.
const sqliteFile = join(home, 'notes.db');
writeFileSync(sqliteFile, Buffer.concat([Buffer.from('SQLite format 3\0', 'latin1'), Buffer.alloc(4080)]));

let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'duckdb-failed.png')) });

const core = startServe({ exe: process.env.CORVALITH_EXE, home });
const url = await core.url;
const launched = await launchPage(executablePath);
const { browser, problems } = launched;
page = launched.page;
const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
const shotBoth = async (name) => {
  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  const other = theme === 'light' ? 'dark' : 'light';
  await page.screenshot({ path: join(shots, `duckdb-${name}-${theme}.png`) });
  await page.evaluate((t) => (document.documentElement.dataset.theme = t), other);
  await page.screenshot({ path: join(shots, `duckdb-${name}-${other}.png`) });
  await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
};
const typeSql = async (sql) => {
  // The shown tab's editor; hidden tabs keep theirs.
  await page.evaluate(() => [...document.querySelectorAll('.cm-content')].find((e) => e.offsetParent !== null).focus());
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Shift+Control+Home');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(sql);
  await page.keyboard.press('Escape'); // closes the completion list
};
const runButton = () => page.locator('.editor-tab:visible .toolbar').getByRole('button', { name: 'Run', exact: true });
const foot = () => page.locator('.editor-tab .results-foot').innerText();
const dialog = page.locator('[role=alertdialog]');
const cellShown = (text) =>
  page.waitForFunction((t) => [...document.querySelectorAll('.g-cell')].some((c) => c.textContent === t), text, { timeout: 15000 });

// Runs the text and waits until the tab is idle again without an error.
async function runAndWait(sql) {
  await typeSql(sql);
  await runButton().click();
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll('.editor-tab .toolbar button')].find((x) => x.textContent === 'Run');
    const results = document.querySelector('.editor-tab .results');
    return b && !b.disabled && results && !/Running…|Results appear here/.test(results.textContent);
  }, null, { timeout: 30000 });
  expect((await page.locator('.editor-tab .error-view').count()) === 0, `${sql}: ${await errorText()}`);
}

async function newConnection(name, { readOnly = false, memory = false } = {}) {
  await page.getByRole('button', { name: 'New connection' }).first().click();
  await page.locator('.engine-card', { hasText: 'DuckDB' }).first().click();
  const form = page.locator('.modal');
  await form.getByRole('textbox', { name: 'Name', exact: true }).fill(name);
  if (memory) {
    await form.getByRole('button', { name: ':memory:' }).click();
  } else {
    // A browser has no file dialog: the path is typed.
    await form.getByRole('textbox', { name: 'Database file path' }).fill(dbFile);
  }
  if (readOnly) {
    await form.locator('summary', { hasText: 'Options' }).click();
    await form.getByLabel('Read-only').check();
  }
  return form;
}

async function saveAndConnect(form) {
  await form.getByRole('button', { name: 'Save and connect' }).click();
  await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 }).catch(async () => {
    throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
  });
  await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
}

try {
  await page.goto(url);

  await test('Test names a mistyped path without creating it, and a SQLite file for what it is', async () => {
    await expectStartView(page);
    const form = await newConnection('Sample DuckDB');
    const testButton = form.getByRole('button', { name: 'Test', exact: true });
    await testButton.click();
    await form.locator('.error-view').waitFor({ timeout: 20000 });
    const missing = await form.locator('.error-view').innerText();
    expect(missing.includes(`No database file at ${dbFile}.`), `the missing file: ${missing}`);
    expect((await form.locator('.banner.ok').count()) === 0, 'no Connected banner');
    expect(!existsSync(dbFile), 'the test created no file');
    await form.getByRole('textbox', { name: 'Database file path' }).fill(sqliteFile);
    await testButton.click();
    await form.locator('.error-view', { hasText: 'SQLite' }).waitFor({ timeout: 20000 });
    const foreign = await form.locator('.error-view').innerText();
    expect(foreign.includes(`${sqliteFile} is a SQLite database, not a DuckDB database.`), `the SQLite file: ${foreign}`);
    expect(!/https?:|extensions\.duckdb/.test(foreign), `no download was tried: ${foreign}`);
    await shotBoth('not-a-duckdb-file');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
  });

  await test('a DuckDB file is created, saved and connected through the form', async () => {
    await expectStartView(page);
    const form = await newConnection('Sample DuckDB');
    await shotBoth('connection-form');
    await saveAndConnect(form);
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.cm-content');
  });

  await test('a table filled from range(100000) pages with Load more', async () => {
    await runAndWait('create table t (id bigint primary key, v varchar)');
    await runAndWait("insert into t select range, 'v' || range from range(100000)");
    // A local file has no transaction mode or TLS worth a word in the status bar.
    const status = await page.locator('footer.statusbar').innerText();
    expect(/duckdb/i.test(status) && !status.includes('transaction:') && !status.includes('TLS'), `the status bar of a file: ${status}`);
    await typeSql('select * from t order by id');
    await runButton().click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), null, { timeout: 20000 });
    const rowCount = () => page.locator('.editor-tab .grid').getAttribute('aria-rowcount').then(Number);
    const first = (await rowCount()) - 1;
    expect(first === 500, `the first page is the row limit: ${first} (${await foot()})`);
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 });
    expect((await foot()).includes('1,000+ rows'), `after one Load more: ${await foot()}`);
    await shotBoth('load-more');
  });

  await test('explain analyze shows the measured plan', async () => {
    await typeSql('select count(*) from t where id % 7 = 0');
    await page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Explain analyze', exact: true }).click();
    const planTab = page.locator('.editor-tab').getByRole('tab', { name: 'Plan', exact: true }).or(page.locator('.editor-tab').getByRole('button', { name: 'Plan', exact: true }));
    await planTab.first().waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no plan: ${await errorText()}`);
    });
    await planTab.first().click();
    await page.waitForSelector('.plan', { timeout: 10000 });
    expect((await page.locator('.editor-tab .error-view').count()) === 0, `no error: ${await errorText()}`);
    const shown = await page.locator('.plan').innerText();
    expect(/PROJECTION|AGGREGATE|SCAN|query/i.test(shown), `the plan's operators: ${shown.slice(0, 300)}`);
    await shotBoth('explain-analyze');
  });

  await test('a 30-second statement is cancelled in under 5 s and the tab runs again', async () => {
    await typeSql('select sum(a.range * b.range) from range(100000000) a, range(100000000) b');
    await runButton().click();
    const cancel = page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Cancel', exact: true });
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('.editor-tab .toolbar button')].find((x) => x.textContent === 'Cancel');
      return b && !b.disabled;
    }, null, { timeout: 10000 });
    await page.waitForTimeout(800);
    const started = Date.now();
    await cancel.click();
    await page.waitForSelector('.editor-tab .error-view', { timeout: 10000 });
    const took = Date.now() - started;
    expect(took < 5000, `returned after ${took} ms`);
    expect((await errorText()).includes('The statement was cancelled.'), `the cancel message: ${await errorText()}`);
    await shotBoth('cancelled');
    await typeSql('select 41 + 1 as answer');
    await runButton().click();
    await cellShown('42');
  });

  await test('a cell edited in the table view is saved after the confirmation and read back', async () => {
    await page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: /^sample$/ }) }).first().click().catch(() => {});
    const open = async (name) => {
      const row = page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) }).first();
      await row.waitFor({ timeout: 15000 });
      if ((await row.locator('.twisty').innerText()) === '▸') await row.click();
    };
    await page.getByRole('button', { name: /Refresh/ }).first().click().catch(() => {});
    await open('main');
    const table = page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: /^t$/ }) }).first();
    await table.waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no table t: ${await page.locator('.explorer').innerText()}`);
    });
    await table.dblclick();
    await page.waitForSelector('.table-view .g-row .g-cell', { timeout: 15000 });
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'v2'), null, { timeout: 15000 });
    const cell = page.locator('.table-view .g-cell', { hasText: /^v2$/ }).first();
    await cell.click();
    await editInPlace(page, 'v', 'renamed ✓');
    await page.waitForSelector('.table-view .g-cell.edited', { timeout: 10000 });
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    // A local connection saves at once or asks first, by the settings in force.
    const saved = page.locator('text=/Saved: 0 inserted, 1 updated, 0 deleted/');
    await dialog.or(saved).first().waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    if ((await dialog.count()) > 0) {
      await shotBoth('confirm-edit');
      await dialog.locator('.modal-foot button').last().click();
      await saved.first().waitFor({ timeout: 15000 });
    }
    // A new query tab is a second session of the file.
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.locator('.editor-tab .cm-content:visible').waitFor({ timeout: 15000 });
    await typeSql("select v from t where v = 'renamed ✓'");
    await runButton().click();
    await cellShown('renamed ✓');
  });

  await test('a read-only connection refuses an INSERT', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.waitForSelector('.start', { timeout: 10000 });
    const form = await newConnection('Read-only memory', { readOnly: true, memory: true });
    await saveAndConnect(form);
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.locator('.editor-tab .cm-content:visible').waitFor({ timeout: 15000 });
    await typeSql('insert into x values (1)');
    await runButton().click();
    await page.locator('.editor-tab:visible .error-view').or(dialog).first().waitFor({ timeout: 15000 });
    if ((await dialog.count()) > 0) await dialog.locator('.modal-foot button').last().click();
    await page.locator('.editor-tab:visible .error-view').waitFor({ timeout: 15000 });
    // The command layer refuses before the engine would.
    expect(/read-only connection|This connection is read-only\./.test(await errorText()), `the refusal: ${await errorText()}`);
    await shotBoth('read-only');
  });

  await test('no page errors', async () => {
    expect(problems.length === 0, problems.join(' | '));
  });
} finally {
  await browser.close();
  await core.close();
  if (counts.failed) console.log(`core stderr:\n${core.stderr().split('\n').slice(-30).join('\n')}`);
  rmSync(home, { recursive: true, force: true });
}
console.log(`screenshots in ${shots}`);
console.log(`${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
