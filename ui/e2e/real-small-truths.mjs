// Small things a user notices, against the real core and the PostgreSQL of
// the test services: Add row shows and focuses the new row, a failed save
// keeps it in view, a notice lets clicks through, a double-click
// in the tree selects no text, the structure line of a partitioned table, a
// no-key save that matches identical rows, New query on the database
// selected in the explorer, Ctrl+A in a result grid, Explain's Plan in
// front, the editor toolbar's menu when narrow, a new snippet offered in an
// open editor, New schema on a second database, New table without an
// error before typing and its question before typed work is dropped, and
// Check for updates in a build with no update source.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-small-truths.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectPostgres, describePage, dropSchema, editInPlace, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, psqlAs,
  realRun, shotsInBothThemes, startServe, steps, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_PG_HOST', 'CV_PG_PORT'], 'real-small-truths');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const schema = `e2e_small_${tag}`;
const second = `cv_small_${tag}`;
const newSchema = `e2e_made_${tag}`;
const psql = (sql) => psqlAs(pg, sql);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-small-home-'));
let core = null;
let browser = null;
let page = null;
let secondMade = false;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'small-failed.png')) });
try {
  psql(`create schema ${schema};
        create table ${schema}.many(id int primary key, name text);
        insert into ${schema}.many select g, 'row ' || g from generate_series(1, 120) g;
        create table ${schema}.twins(a int, b text);
        insert into ${schema}.twins values (1, 'same'), (1, 'same'), (2, 'other');
        create table ${schema}.parts(id int, v text) partition by range (id);
        create table ${schema}.parts_a partition of ${schema}.parts for values from (0) to (100000);
        insert into ${schema}.parts select g, md5(g::text) from generate_series(1, 20000) g;
        analyze ${schema}.parts;`);
  psql(`create database ${second}`);
  secondMade = true;
  core = startServe({ exe, home });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const shotBoth = shotsInBothThemes(() => page, shots, 'small');
  const { typeSql, toolbarButton, errorText } = editorHelpers(page);
  const pane = '.tab-pane:not([hidden])';
  const form = page.locator('.modal');
  const tableToolbar = () => page.locator(`${pane} .table-view .toolbar`);
  const selectedText = () => page.evaluate(() => window.getSelection()?.toString() ?? '');
  const openData = async (name, text) => {
    await treeRow(page, name).dblclick();
    await page.waitForFunction((t) => [...document.querySelectorAll('.tab-pane:not([hidden]) .table-view .g-cell')].some((c) => c.textContent === t), text, { timeout: 15000 });
  };

  // Save in the table view, answering the confirmation when one comes, until `shown` appears.
  const saveUntil = async (shown) => {
    await tableToolbar().getByRole('button', { name: 'Save', exact: true }).click();
    const dialog = page.locator('[role=alertdialog]');
    await Promise.race([shown.waitFor({ timeout: 20000 }), dialog.waitFor({ timeout: 20000 })]);
    if (await dialog.isVisible()) await dialog.locator('.modal-foot button').last().click();
    await shown.waitFor({ timeout: 15000 });
  };

  await page.goto(url);

  await test('a Development PostgreSQL connection opens on the schema of this run', async () => {
    await expectStartView(page);
    await connectPostgres(page, pg, 'E2E Small', { environment: 'Development' });
    await openTreePath(page, [pg.database, schema]);
    await treeRow(page, 'many').waitFor({ timeout: 15000 });
  });

  await test('a double-click in the tree opens the table and selects no text', async () => {
    await openData('many', 'row 1');
    const text = await selectedText();
    expect(text === '', `no text is selected after the double-click: "${text}"`);
    await shotBoth('double-click-no-selection');
  });

  await test('Add row scrolls to the new row below 120 rows and gives it the keys', async () => {
    await tableToolbar().getByRole('button', { name: 'Add row', exact: true }).click();
    const row = page.locator(`${pane} .table-view .g-row.inserted`);
    await row.waitFor({ timeout: 10000 });
    const grid = await page.locator(`${pane} .table-view .grid`).boundingBox();
    const box = await row.boundingBox();
    expect(box && grid && box.y >= grid.y && box.y + box.height <= grid.y + grid.height + 1, `the new row is in view: ${JSON.stringify({ box, grid })}`);
    const focused = await page.evaluate(() => document.activeElement?.classList.contains('grid') ?? false);
    expect(focused, 'the grid has the focus');
    expect((await row.locator('.g-cell.active').count()) === 1, 'the new row holds the active cell');
    await shotBoth('added-row');
    await tableToolbar().getByRole('button', { name: 'Discard', exact: true }).click();
    await row.waitFor({ state: 'detached', timeout: 10000 });
  });

  await test('a failed save keeps the new row in view, and a notice takes no click from what it covers', async () => {
    await tableToolbar().getByRole('button', { name: 'Add row', exact: true }).click();
    const row = page.locator(`${pane} .table-view .g-row.inserted`);
    await row.waitFor({ timeout: 10000 });
    await editInPlace(page, 'id', '1');
    await page.keyboard.press('ArrowRight');
    await editInPlace(page, 'name', 'a second row 1');
    const error = page.locator(`${pane} .table-view .error-view`);
    await saveUntil(error);
    await page.waitForTimeout(200);
    const grid = await page.locator(`${pane} .table-view .grid`).boundingBox();
    const box = await row.boundingBox();
    expect(box && grid && box.y >= grid.y && box.y + box.height <= grid.y + grid.height + 1, `the new row is in view beside the error: ${JSON.stringify({ box, grid })}`);
    await shotBoth('failed-save-new-row');
    // The key fixed, the save goes through and its notice appears over the window's corner.
    await row.locator('.g-cell').first().click();
    await editInPlace(page, 'id', '121');
    const notice = page.locator('.notice-toast', { hasText: 'Saved: 1 inserted' });
    await saveUntil(notice);
    const spot = await notice.boundingBox();
    const x = spot.x + spot.width / 2;
    const y = spot.y + spot.height / 2;
    const under = await page.evaluate(([px, py]) => !document.elementFromPoint(px, py)?.closest('.notices'), [x, y]);
    expect(under, 'a click on the notice reaches what lies under it');
    await page.mouse.move(x, y);
    await page.waitForFunction(() => Number(getComputedStyle(document.querySelector('.notices')).opacity) < 0.5, null, { timeout: 5000 });
    await shotBoth('notice-see-through');
    await page.mouse.move(10, 10);
    expect(psql(`select name from ${schema}.many where id = 121`) === 'a second row 1', 'the fixed row was saved');
  });

  await test('the structure line of a partitioned table of 20,000 rows has its real size and no leading dot', async () => {
    await treeRow(page, 'parts').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    const line = page.locator(`${pane} .structure-body > p.muted`).first();
    await line.waitFor({ timeout: 15000 });
    const text = (await line.innerText()).trim();
    expect(!text.startsWith('·'), `no leading dot: ${text}`);
    expect(text.startsWith('≈20,000 rows · '), `the row estimate first: ${text}`);
    expect(!/(^|· )0 B/.test(text), `no 0 B for the partitioned table: ${text}`);
    expect(/· \d+(\.\d+)? (KB|MB) \(table/.test(text), `the size of its partitions: ${text}`);
    await shotBoth('partitioned-structure');
  });

  await test('a no-key save that matches identical rows says so, and Discard clears the error', async () => {
    await openData('twins', 'other');
    await tableToolbar().getByLabel('Match rows on all columns (no key)').check();
    await page.locator(`${pane} .table-view .g-row[aria-rowindex="2"] .g-cell[aria-colindex="3"]`).click();
    await editInPlace(page, 'b', 'changed');
    const error = page.locator(`${pane} .table-view .error-view`);
    await saveUntil(error);
    const shown = await error.innerText();
    expect(shown.includes('2 identical rows match, and without a key they cannot be told apart.'), `the error names the identical rows: ${shown}`);
    expect(!shown.includes('someone else'), `no one else is blamed: ${shown}`);
    expect(psql(`select count(*) from ${schema}.twins where b = 'same'`) === '2', 'nothing was saved');
    await shotBoth('identical-rows');
    await tableToolbar().getByRole('button', { name: 'Discard', exact: true }).click();
    await error.waitFor({ state: 'detached', timeout: 10000 });
  });

  await test('New query opens on the database selected in the explorer; the picker and the status bar agree', async () => {
    await treeRow(page, second).click();
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    const picker = page.locator(`${pane} .editor-tab .toolbar select[aria-label=Database]`);
    await picker.waitFor({ timeout: 15000 });
    const picked = await picker.inputValue();
    expect(picked === second, `the picker shows ${second}: ${picked}`);
    const status = await page.locator('footer.statusbar [aria-label=Database]').innerText();
    expect(status === second, `the status bar shows ${second}: ${status}`);
    await typeSql('select current_database() as db');
    await toolbarButton('Run').click();
    await page.waitForFunction((d) => [...document.querySelectorAll('.tab-pane:not([hidden]) .editor-tab .g-cell')].some((c) => c.textContent === d), second, { timeout: 20000 })
      .catch(async () => { throw new Error(`the run did not show ${second}: ${await errorText()}`); });
    await shotBoth('new-query-database');
  });

  await test('Ctrl+A in a result grid selects its cells, not the page', async () => {
    await typeSql('select g, g * 2 as twice from generate_series(1, 5) g');
    await toolbarButton('Run').click();
    const cells = page.locator(`${pane} .editor-tab .results .g-cell`);
    await page.waitForFunction(() => [...document.querySelectorAll('.tab-pane:not([hidden]) .editor-tab .results .g-cell')].some((c) => c.textContent === '10'), null, { timeout: 20000 });
    await cells.first().click();
    await page.keyboard.press('Control+a');
    const selected = await page.locator(`${pane} .editor-tab .results .g-cell.sel`).count();
    expect(selected === 10, `every cell is selected: ${selected}`);
    const text = await selectedText();
    expect(text === '', `no page text is selected: "${text.slice(0, 60)}"`);
    await shotBoth('select-all');
  });

  await test('Explain brings its Plan to the front over the results', async () => {
    await toolbarButton('Explain').click();
    const planTab = page.locator(`${pane} .results .subtabs [role=tab]`, { hasText: 'Plan' }).first();
    await planTab.waitFor({ timeout: 20000 });
    await page.waitForFunction(() => document.querySelector('.tab-pane:not([hidden]) .results .subtabs [role=tab][aria-selected=true]')?.textContent === 'Plan', null, { timeout: 10000 })
      .catch(async () => { throw new Error(`the Plan tab is not in front: ${await page.locator(`${pane} .results .subtabs`).innerText()}`); });
    await shotBoth('plan-in-front');
  });

  await test('a narrow window folds the toolbar\'s end into a menu that still offers Save', async () => {
    await page.setViewportSize({ width: 820, height: 800 });
    const more = page.locator(`${pane} .editor-tab .toolbar`).getByRole('button', { name: 'More actions' });
    await more.waitFor({ timeout: 10000 });
    await more.click();
    const menu = page.getByRole('menu', { name: 'More actions' });
    await menu.waitFor({ timeout: 5000 });
    const items = await menu.getByRole('menuitem').allTextContents();
    expect(items.includes('Save'), `the menu offers Save: ${items.join(', ')}`);
    await shotBoth('toolbar-menu');
    await page.keyboard.press('Escape');
    // Wide enough again, the buttons come back.
    await page.setViewportSize({ width: 2400, height: 900 });
    await more.waitFor({ state: 'detached', timeout: 10000 });
    await page.locator(`${pane} .editor-tab .toolbar`).getByRole('button', { name: 'Save', exact: true }).waitFor({ timeout: 5000 });
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  await test('a snippet saved in the Scripts panel is offered at once in the open editor', async () => {
    const prefix = `snip${tag.slice(-6)}`;
    await page.getByRole('tab', { name: 'Scripts', exact: true }).first().click();
    await page.locator('.scripts .subtabs').getByRole('tab', { name: 'Snippets', exact: true }).click();
    await page.getByRole('button', { name: 'New snippet', exact: true }).click();
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('The answer');
    await form.getByRole('textbox', { name: 'Prefix (typed in the editor)' }).fill(prefix);
    await form.getByRole('textbox', { name: 'Body' }).fill('select 42 as answer');
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await form.waitFor({ state: 'detached', timeout: 10000 });
    await page.locator('.scripts .script-row', { hasText: prefix }).waitFor({ timeout: 10000 });
    await typeSql('');
    await page.evaluate((scope) => document.querySelector(scope).focus(), `${pane} .editor-tab .cm-content`);
    await page.keyboard.type(prefix.slice(0, 5));
    const offered = page.locator('.cm-tooltip-autocomplete li', { hasText: prefix });
    await offered.first().waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`the snippet is not offered: ${await page.locator('.cm-tooltip-autocomplete').allTextContents()}`);
    });
    await shotBoth('snippet-offered');
    await page.keyboard.press('Escape');
    await page.getByRole('tab', { name: 'Explorer', exact: true }).first().click();
    await treeRow(page, second).waitFor({ timeout: 10000 });
  });

  await test('New schema is offered on a second database and is created there', async () => {
    await treeRow(page, second).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'New schema…' }).click();
    await form.getByRole('textbox', { name: 'Schema name' }).fill(newSchema);
    await form.locator('.sql-preview', { hasText: 'CREATE SCHEMA' }).waitFor({ timeout: 15000 });
    await shotBoth('new-schema-second');
    await form.getByRole('button', { name: 'Create', exact: true }).click();
    const dialog = page.locator('[role=alertdialog]');
    await Promise.race([form.waitFor({ state: 'detached', timeout: 20000 }), dialog.waitFor({ timeout: 20000 })]);
    if (await dialog.isVisible()) await dialog.locator('.modal-foot button').last().click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 }).catch(async () => {
      throw new Error(`the dialog stayed open: ${(await page.locator('.error-view').allTextContents()).join(' | ')}`);
    });
    const made = psqlAs({ ...pg, database: second }, `select count(*) from pg_namespace where nspname = '${newSchema}'`);
    expect(made === '1', `the schema is in ${second}: ${made}`);
    const elsewhere = psql(`select count(*) from pg_namespace where nspname = '${newSchema}'`);
    expect(elsewhere === '0', `not in ${pg.database}: ${elsewhere}`);
  });

  await test('New table opens without an error before anything is typed', async () => {
    await openTreePath(page, [pg.database, schema]);
    await treeRow(page, schema).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'New table…' }).click();
    await form.getByRole('textbox', { name: 'Table name' }).waitFor({ timeout: 10000 });
    await form.getByText("Type the table name and each column's name and type.").waitFor({ timeout: 10000 });
    expect((await form.locator('.error-view').count()) === 0, `no error before typing: ${await form.innerText()}`);
    await shotBoth('new-table-empty');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    await form.waitFor({ state: 'detached', timeout: 10000 });
  });

  await test('Esc on a New table with typed work asks first, and Keep editing keeps every field', async () => {
    await treeRow(page, schema).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'New table…' }).click();
    const dialog = page.getByRole('dialog', { name: `New table in ${pg.database}.${schema}` });
    const question = page.getByRole('dialog', { name: 'Discard this table?' });
    await dialog.getByRole('textbox', { name: 'Table name' }).fill('typed_work');
    await dialog.getByRole('textbox', { name: 'Column 1 name' }).fill('id');
    await dialog.getByRole('textbox', { name: 'Column 1 name' }).press('Escape');
    await question.waitFor({ timeout: 5000 });
    await shotBoth('new-table-discard-question');
    // Esc on the question answers Keep editing, as its default does.
    await page.keyboard.press('Escape');
    await question.waitFor({ state: 'detached', timeout: 5000 });
    expect(await dialog.isVisible(), 'the dialog stays open');
    expect((await dialog.getByRole('textbox', { name: 'Table name' }).inputValue()) === 'typed_work', 'the name is kept');
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await question.getByRole('button', { name: 'Keep editing', exact: true }).click();
    await question.waitFor({ state: 'detached', timeout: 5000 });
    expect((await dialog.getByRole('textbox', { name: 'Column 1 name' }).inputValue()) === 'id', 'the column is kept');
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await question.getByRole('button', { name: 'Discard', exact: true }).click();
    await form.waitFor({ state: 'detached', timeout: 10000 });
    expect(psql(`select count(*) from pg_class where relname = 'typed_work'`) === '0', 'nothing was created');
  });

  await test('Check for updates in a build without an update source says that nothing was asked', async () => {
    await page.locator('.appbar').getByRole('button', { name: 'Settings', exact: true }).click();
    await page.locator('.settings-nav').getByRole('button', { name: 'About' }).click();
    await page.locator('.settings-page').getByRole('button', { name: 'Check for updates' }).click();
    await page.locator('.settings-page').getByText('No update source is set for this build').waitFor({ timeout: 10000 });
    expect((await page.locator('.settings-page').getByText('is the newest version').count()) === 0, 'no claim of the newest version');
    await page.getByRole('button', { name: 'Close Settings' }).click();
  });

  await test('the page logged no errors', async () => {
    expect(problems.length === 0, `console errors: ${problems.join(' | ')}`);
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${String(e?.stack ?? e)}`);
} finally {
  await browser?.close().catch(() => undefined);
  await core?.close();
  dropSchema(pg, schema, counts);
  if (secondMade) {
    try {
      psql(`drop database if exists ${second} with (force)`);
    } catch (e) {
      counts.failed++;
      console.log(`FAIL dropping the database ${second}: ${e.message}`);
    }
  }
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
