// The packaged page against the real core: `corvalith --serve` (CORVALITH_EXE)
// with a fresh data folder and no display, driven in Debian's Chromium.
//   CORVALITH_EXE=… node e2e/real.mjs
// Screenshots go to E2E_SHOTS (default: a temporary folder).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, editInPlace, expect, expectStartView, findChromium, launchPage, startServe, steps } from './harness.mjs';

const shots = process.env.E2E_SHOTS ?? mkdtempSync(join(tmpdir(), 'cv-e2e-real-'));
mkdirSync(shots, { recursive: true });
const executablePath = findChromium() ?? '/usr/bin/chromium';

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-real-home-'));
const dbFile = join(home, 'sample.db');
// An empty but real database file, so the connection opens an existing file.
execFileSync('sqlite3', [dbFile, 'pragma user_version = 1;']);
// A key without a type holding the integer 5, the text '5' and a text that reads like bytes.
execFileSync('sqlite3', [dbFile, "create table u(k primary key, v); insert into u values (5, 'int'), ('5', 'text five'), ('\\x00', 'hex text');"]);
// Texts of several lines past the grid's cut in a column without a type: one of digits, one that reads like bytes.
execFileSync('sqlite3', [dbFile, "create table w(id integer primary key, v); insert into w values"
  + " (1, replace(hex(zeroblob(75000)), '0', '7') || char(10) || replace(hex(zeroblob(75000)), '0', '7')),"
  + " (2, '\\x' || replace(hex(zeroblob(70000)), '00', 'ab') || char(10) || replace(hex(zeroblob(70000)), '00', 'ab'));"]);

// A table without a key whose column without a type holds reals whose digits look whole.
execFileSync('sqlite3', [dbFile, "create table rk(u, note); insert into rk values (1e15, 'a'), (123456789012345678.0, 'b'), (-0.0, 'c');"]);

let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'real-failed.png')) });

const core = startServe({ exe: process.env.CORVALITH_EXE, home });
const url = await core.url;
const launched = await launchPage(executablePath);
const { browser, problems } = launched;
page = launched.page;
const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');

async function typeSql(sql) {
  await page.evaluate(() => document.querySelector('.cm-content').focus());
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Shift+Control+Home');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(sql);
  await page.keyboard.press('Escape'); // closes the completion list
}

try {
  await page.goto(url);

  await test('the start view of a fresh data folder', async () => {
    await expectStartView(page);
    await shot('real-start-dark');
  });

  await test('a SQLite connection to a file is saved and connected', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card', { hasText: 'SQLite' }).first().click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Sample file');
    // A browser has no file dialog: the path is typed.
    expect((await form.getByRole('button', { name: 'Open…' }).count()) === 0, 'no native dialog is offered in a browser');
    await form.getByRole('textbox', { name: 'Database file path' }).fill(dbFile);
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    // Connected once the explorer shows the database; a tab opened before then has no connection.
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.cm-content');
  });

  await test('a script creates, fills and reads a table; the rows are in the grid', async () => {
    await typeSql("create table t(a int, b text); insert into t values (1,'x'),(2,'y'); select * from t");
    await page.getByRole('button', { name: 'Run all', exact: true }).click();
    // One result per statement; the third is the select.
    await page.getByRole('button', { name: 'Result 3', exact: true }).or(page.getByRole('tab', { name: 'Result 3', exact: true })).click({ timeout: 15000 });
    await page.waitForSelector('.g-cell, .error-view', { timeout: 15000 });
    expect((await page.locator('.error-view').count()) === 0, `no error: ${await errorText()}`);
    await page.waitForFunction(() => [...document.querySelectorAll('.g-cell')].some((c) => c.textContent === 'y'), null, { timeout: 10000 });
    const cells = await page.locator('.g-cell').allTextContents();
    for (const v of ['1', 'x', '2', 'y']) expect(cells.includes(v), `cell ${v} in ${JSON.stringify(cells)}`);
    await shot('real-results-dark');
  });

  await test('rows keyed by a text that looks like a number or like bytes are edited, previewed and saved as themselves', async () => {
    const treeRow = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) });
    await treeRow('main').first().waitFor({ timeout: 15000 });
    if ((await treeRow('main').first().locator('.twisty').innerText()) === '▸') await treeRow('main').first().click();
    await treeRow('u').first().waitFor({ timeout: 15000 });
    await treeRow('u').first().dblclick();
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'hex text'), null, { timeout: 15000 });
    // Rows in key order: the integer 5, the text '5', the text '\x00'.
    for (const [row, value] of [[3, 'edited five'], [4, 'edited hex']]) {
      await page.locator(`.table-view .g-row[aria-rowindex="${row}"] .g-cell[aria-colindex="3"]`).click();
      await editInPlace(page, 'v', value);
    }
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Preview SQL', exact: true }).click();
    const shown = await page.locator('.modal .sql-preview').innerText();
    expect(shown.includes(`SET "v" = 'edited five' WHERE "k" = '5'`), `the text key as a text: ${shown}`);
    expect(shown.includes(`SET "v" = 'edited hex' WHERE "k" = '\\x00'`), `the key that reads like bytes as a text: ${shown}`);
    await page.locator('.modal .modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('text=Saved: 0 inserted, 2 updated, 0 deleted', { timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    const rows = execFileSync('sqlite3', [dbFile, "select typeof(k) || ':' || k || ':' || v from u order by rowid"]).toString().trim();
    expect(rows === 'integer:5:int\ntext:5:edited five\ntext:\\x00:edited hex', `the rows edited, each key as it was: ${rows}`);
    await shot('real-sqlite-text-keys');
    await page.getByRole('button', { name: /^Close (main\.)?u$/ }).first().click();
    await page.waitForSelector('.table-view', { state: 'detached', timeout: 10000 });
  });

  await test('rows without a key are named by their reals as reals, previewed and saved; each real stays a real', async () => {
    const treeRow = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) });
    await treeRow('rk').first().dblclick();
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === '1000000000000000'), null, { timeout: 15000 });
    await page.locator('.table-view .toolbar').getByLabel('Match rows on all columns (no key)').check();
    for (const [row, value] of [[2, 'edited a'], [3, 'edited b']]) {
      await page.locator(`.table-view .g-row[aria-rowindex="${row}"] .g-cell[aria-colindex="3"]`).click();
      await editInPlace(page, 'note', value);
    }
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Preview SQL', exact: true }).click();
    const shown = await page.locator('.modal .sql-preview').innerText();
    // The grid shows the digits without a point; the row is named by the real they are.
    expect(shown.includes(`WHERE "u" = 1000000000000000.0 AND "note" = 'a'`), `the real 1e15 named as a real: ${shown}`);
    expect(shown.includes(`WHERE "u" = 123456789012345680.0 AND "note" = 'b'`), `the long real named as a real: ${shown}`);
    await page.locator('.modal .modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('text=Saved: 0 inserted, 2 updated, 0 deleted', { timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    const rows = execFileSync('sqlite3', ['-cmd', '.timeout 10000', dbFile, "select typeof(u) || ':' || quote(u) || ':' || note from rk order by rowid"]).toString().trim();
    expect(rows === "real:1.0e+15:edited a\nreal:1.23456789012345680004e+17:edited b\nreal:0.0:c", `each real stays a real: ${rows}`);
    await shot('real-sqlite-keyless-reals');
    await page.getByRole('button', { name: /^Close (main\.)?rk$/ }).first().click();
    await page.waitForSelector('.table-view', { state: 'detached', timeout: 10000 });
  });

  await test('shortened texts of several lines, read whole and set back from the dialog, stay as they were', async () => {
    const treeRow = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) });
    await treeRow('w').first().waitFor({ timeout: 15000 });
    await treeRow('w').first().dblclick();
    await page.waitForSelector('.table-view .g-row[aria-rowindex="3"] .g-cell[aria-colindex="3"]', { timeout: 15000 });
    for (const row of [2, 3]) {
      await page.locator(`.table-view .g-row[aria-rowindex="${row}"] .g-cell[aria-colindex="3"]`).click();
      await page.keyboard.press('F2');
      // Several lines: the value is edited in the dialog, read whole first.
      const text = page.locator('.modal textarea');
      await text.waitFor({ timeout: 15000 });
      const whole = await text.inputValue();
      expect(whole.length === (row === 2 ? 300001 : 280003), `the whole value is edited: ${whole.length} characters`);
      await page.locator('.modal').getByRole('button', { name: 'Set', exact: true }).click();
      await text.waitFor({ state: 'detached', timeout: 10000 });
    }
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('text=Saved: 0 inserted, 2 updated, 0 deleted', { timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    const rows = execFileSync('sqlite3', [dbFile, "select typeof(v) || ':' || length(v) || ':' || substr(v, 1, 4) || ':' || instr(v, char(10)) from w order by id"]).toString().trim();
    expect(rows === 'text:300001:7777:150001\ntext:280003:\\xab:140003', `each text kept its class and its value: ${rows}`);
    await shot('real-sqlite-long-texts');
    await page.getByRole('button', { name: /^Close (main\.)?w$/ }).first().click();
    await page.waitForSelector('.table-view', { state: 'detached', timeout: 10000 });
  });

  await test('a delete without a condition asks before it runs', async () => {
    await typeSql('delete from t');
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForSelector('[role=alertdialog], .error-view', { timeout: 10000 });
    expect((await page.locator('[role=alertdialog]').count()) === 1, `asked: ${await errorText()}`);
    const reason = await page.locator('[role=alertdialog] li').allTextContents();
    expect(reason.includes('DELETE without WHERE removes every row.'), `the reason: ${JSON.stringify(reason)}`);
    await shot('real-confirm-delete');
    await page.locator('[role=alertdialog]').getByRole('button', { name: 'Cancel' }).click();
    await page.waitForSelector('[role=alertdialog]', { state: 'detached' });
    // Cancelled: the rows are still there.
    await typeSql('select count(*) from t');
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.g-cell')].some((c) => c.textContent === '2'), null, { timeout: 10000 });
    const rows = execFileSync('sqlite3', [dbFile, 'select count(*) from t']).toString().trim();
    expect(rows === '2', `rows in the file after cancelling: ${rows}`);
  });

  await test('the light theme applies to the editor and the start view', async () => {
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('.settings', { timeout: 10000 });
    await page.getByLabel('Theme').selectOption('light');
    await page.locator('.settings').getByRole('button', { name: 'Save' }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light', null, { timeout: 10000 });
    await page.getByRole('button', { name: 'Close Settings' }).click();
    await page.locator('.tabbar .tab', { hasText: 'Query' }).click();
    await typeSql('select * from t');
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.g-cell')].some((c) => c.textContent === 'y'), null, { timeout: 10000 });
    await shot('real-results-light');
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.waitForSelector('.start', { timeout: 10000 });
    expect((await page.locator('.start', { hasText: 'Sample file' }).count()) === 1, 'the saved connection is listed');
    await shot('real-start-light');
  });

  await test('Format refuses a text over 16 MiB with the reason and leaves the text as it was', async () => {
    await page.getByRole('button', { name: /^Workspace/ }).click();
    await page.waitForSelector('.cm-content');
    // Pasted, as a user brings in a text this large.
    await page.evaluate(() => document.querySelector('.cm-content').focus());
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Shift+Control+Home');
    await page.keyboard.press('Delete');
    await page.evaluate((bytes) => {
      const line = 'select 1;\n';
      const data = new DataTransfer();
      data.setData('text/plain', line.repeat(Math.ceil(bytes / line.length)));
      document.querySelector('.cm-content').dispatchEvent(
        new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, 16 * 1024 * 1024 + 1);
    // The page takes the 1.6 million lines before it answers a click; on a
    // busy machine that is more than the default half minute.
    await page.getByRole('button', { name: 'Format', exact: true }).click({ timeout: 120000 });
    const reason = 'SQL text larger than 16 MiB cannot be formatted.';
    await page.waitForFunction((r) => [...document.querySelectorAll('.error-view')].some((e) => e.textContent.includes(r)),
      reason, { timeout: 60000 }).catch(async () => {
      throw new Error(`no refusal shown: ${await errorText()}`);
    });
    const first = await page.locator('.cm-line').first().textContent();
    expect(first === 'select 1;', `the text is unformatted: ${first}`);
    await shot('real-format-too-large');
    await typeSql('select 1');
  });

  await test('Test on a mistyped SQLite path says there is no file and creates none; Create and connect makes it', async () => {
    const typo = join(home, 'smaple.db');
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card', { hasText: 'SQLite' }).first().click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Typo file');
    await form.getByLabel('Database file path').fill(typo);
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    const refusal = form.getByRole('alert').filter({ hasText: `No database file at ${typo}.` });
    await refusal.waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no refusal shown: ${await form.innerText()}`);
    });
    expect(await refusal.getByText('Connect to create a new empty database file there.').isVisible(), 'the way on is named');
    expect(!existsSync(typo), 'Test left no file behind');
    await shot('real-sqlite-missing-file');
    await refusal.getByRole('button', { name: 'Create and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    const until = Date.now() + 20000;
    while (!existsSync(typo) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    expect(existsSync(typo), 'Connect created the file');
    await page.locator('.explorer', { hasText: 'Typo file' }).waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`not connected: ${await errorText()}`);
    });
  });

  await test('Save as script lists the script at once, and its delete says what goes', async () => {
    await page.getByRole('tab', { name: 'Scripts', exact: true }).click();
    await page.getByRole('button', { name: 'New query' }).first().click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab:visible .cm-content');
    await page.evaluate(() => document.querySelector('.editor-tab:not([hidden]) .cm-content, .cm-content')?.focus());
    await page.keyboard.insertText('select 1');
    await page.keyboard.press('Control+s');
    const dialog = page.locator('.modal', { hasText: 'Save as script' });
    await dialog.waitFor({ timeout: 10000 });
    await dialog.getByRole('textbox', { name: 'Name' }).fill('Walk script');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await page.locator('.scripts', { hasText: 'Walk script' }).waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`the list did not show the new script: ${await page.locator('.scripts').innerText().catch(() => '')} ${await errorText()}`);
    });
    await shot('real-scripts');
    await page.locator('.scripts').getByRole('button', { name: 'Delete…' }).first().click();
    const question = page.locator('.modal', { hasText: 'Delete the script Walk script?' });
    await question.waitFor({ timeout: 10000 });
    expect((await question.innerText()).includes('The script is removed from the saved scripts.'), `the question: ${await question.innerText()}`);
    await question.getByRole('button', { name: 'Cancel', exact: true }).click();
  });

  await test('the command palette offers New connection, says when nothing matches and keeps Tab', async () => {
    await page.getByRole('button', { name: 'Command palette' }).click();
    const palette = page.getByRole('dialog', { name: 'Command palette' });
    await palette.waitFor({ timeout: 10000 });
    const input = palette.getByRole('combobox');
    await input.fill('zzzz');
    expect((await palette.getByRole('status').innerText()).includes('No command matches'), 'a search without match says so');
    await input.fill('');
    await page.keyboard.press('Tab');
    expect(await input.evaluate((el) => el === document.activeElement), 'Tab stays in the palette');
    const options = (await palette.getByRole('option').allInnerTexts()).join(' | ');
    expect(options.includes('New connection') && options.includes('Import connections from a file'), `the palette's commands: ${options}`);
    await shot('real-palette');
    await input.fill('New connection');
    await page.keyboard.press('Enter');
    await page.locator('.modal .engine-card').first().waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`New connection opened no form: ${await errorText()}`);
    });
    await shot('real-palette-new-connection');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
  });

  await test('a file connection shows no TLS word in its Test and no transaction mode in the status bar', async () => {
    await page.getByRole('button', { name: /^Workspace/ }).click();
    await page.waitForSelector('.editor-tab:visible .cm-content');
    const status = await page.locator('footer.statusbar').innerText();
    expect(status.includes('SQLite') && !status.includes('TLS') && !status.includes('transaction:'), `the status bar of a file: ${status}`);
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card', { hasText: 'SQLite' }).first().click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Sample again');
    await form.getByRole('textbox', { name: 'Database file path' }).fill(dbFile);
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    const banner = form.locator('.banner.ok');
    await banner.waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`the test did not connect: ${await errorText()}`);
    });
    const text = await banner.innerText();
    expect(text.startsWith('Connected:') && !text.includes('TLS'), `no TLS word for a file: ${text}`);
    await shot('real-file-test-banner');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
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
