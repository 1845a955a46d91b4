// Tabs that keep the user's edits, against the real core and the PostgreSQL
// of the test services: a grid edit marks its tab, closing asks Save /
// Discard / Cancel, Ctrl+S and F2 in the grid, the tab menu and its close
// commands, a designer form that is not applied yet, a reload that asks
// first and brings the data tab back, a strip of many tabs, and the
// explorer's menu closing on Escape, a click outside and a dialog.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-tabs.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectPostgres, describePage, dropSchema, editInPlace, expect, expectStartView, finish, launchPage, noticesAfter, openTreePath, psqlAs,
  realRun, shotsInBothThemes, startServe, steps, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_PG_HOST', 'CV_PG_PORT'], 'real-tabs');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const schema = `e2e_tabs_${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 7)}`;
const connName = 'E2E Tabs';
const psql = (sql) => psqlAs(pg, sql);
const nameOf = (id) => psql(`select name from ${schema}.items where id = ${id}`);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-real-tabs-home-'));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'tabs-failed.png')) });
try {
  psql(`create schema ${schema};
        create table ${schema}.items(id int primary key, name text not null);
        insert into ${schema}.items select g, 'item ' || g from generate_series(1, 5) g;`);
  core = startServe({ exe, home });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const shotBoth = shotsInBothThemes(() => page, shots, 'tabs');
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');

  const dataTab = () => page.locator('.tabbar [role=tab]', { has: page.locator('.tab-title', { hasText: /^items$/ }) });
  const dirtyMark = () => dataTab().locator('.dirty');
  const saveButton = () => page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true });
  const closeQuestion = page.locator('[role=dialog]', { hasText: 'The changes in this tab are not saved.' });
  // Row `id` of the table, column name (the row header is column 1).
  const nameCell = (id) => page.locator(`.table-view .g-row[aria-rowindex="${id + 1}"] .g-cell[aria-colindex="3"]`);
  const openItems = async () => {
    await treeRow(page, 'items').dblclick();
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'item 5'), null, { timeout: 15000 });
  };
  const editName = async (id, value) => {
    await nameCell(id).click();
    await editInPlace(page, 'name', value);
    await page.waitForSelector('.table-view .g-cell.edited', { timeout: 10000 });
  };
  // A write on a Development connection saves at once, or asks first by the settings in force.
  const saveBy = async (action) => {
    const saved = await noticesAfter(page, /Saved: 0 inserted, 1 updated, 0 deleted/, action);
    const dialog = page.locator('[role=alertdialog]');
    await Promise.race([saved.waitFor({ timeout: 30000 }), dialog.waitFor({ timeout: 30000 })]).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    if (await dialog.isVisible()) {
      await dialog.locator('.modal-foot button').last().click();
      await saved.waitFor({ timeout: 15000 });
    }
    await page.waitForSelector('.table-view .g-cell.edited', { state: 'detached', timeout: 10000 });
  };
  const openTabs = () => page.locator('.tabbar [role=tab] .tab-title').allTextContents();

  await page.goto(url);

  await test('a Development PostgreSQL connection opens on the table of this run', async () => {
    await expectStartView(page);
    await connectPostgres(page, pg, connName, { environment: 'Development' });
    await openTreePath(page, [pg.database, schema]);
    await openItems();
  });

  await test('F2 edits a cell in place, the tab shows the mark and Save is highlighted only while edits wait', async () => {
    expect(!(await saveButton().evaluate((b) => b.classList.contains('primary'))), 'Save is not highlighted with nothing pending');
    expect((await dirtyMark().count()) === 0, 'no mark before an edit');
    await nameCell(2).click();
    const before = await editInPlace(page, 'name', 'kept');
    expect(before === 'item 2', `F2 starts from the cell's value: ${before}`);
    expect((await page.locator('.modal').count()) === 0, 'F2 opens no dialog');
    await dirtyMark().waitFor({ timeout: 10000 });
    expect(await saveButton().evaluate((b) => b.classList.contains('primary')), 'Save is highlighted with an edit pending');
    expect(nameOf(2) === 'item 2', 'nothing is written before Save');
    await shotBoth('dirty-tab');
  });

  await test('closing the tab asks; Cancel keeps the tab and its edit', async () => {
    await dataTab().getByRole('button', { name: 'Close items' }).click();
    await closeQuestion.waitFor({ timeout: 10000 });
    const buttons = await closeQuestion.locator('.modal-foot button').allTextContents();
    expect(JSON.stringify(buttons) === JSON.stringify(['Cancel', 'Discard', 'Save']), `the choices: ${buttons}`);
    await shotBoth('close-question');
    await closeQuestion.getByRole('button', { name: 'Cancel', exact: true }).click();
    await closeQuestion.waitFor({ state: 'detached', timeout: 10000 });
    expect((await dataTab().count()) === 1, 'the tab stays open');
    expect((await page.locator('.table-view .g-cell.edited').count()) === 1, 'the edit is still pending');
    expect(nameOf(2) === 'item 2', 'nothing was written');
  });

  await test('Save in the question saves the edit and closes the tab; the row reads back', async () => {
    await dataTab().getByRole('button', { name: 'Close items' }).click();
    await closeQuestion.getByRole('button', { name: 'Save', exact: true }).click();
    await dataTab().waitFor({ state: 'detached', timeout: 15000 }).catch(async () => {
      throw new Error(`the tab stayed open: ${await errorText()}`);
    });
    expect(nameOf(2) === 'kept', `the row on the server: ${nameOf(2)}`);
  });

  await test('Discard in the question drops the edit and closes the tab', async () => {
    await openItems();
    await editName(3, 'dropped');
    await dirtyMark().waitFor({ timeout: 10000 });
    await dataTab().getByRole('button', { name: 'Close items' }).click();
    await closeQuestion.getByRole('button', { name: 'Discard', exact: true }).click();
    await dataTab().waitFor({ state: 'detached', timeout: 10000 });
    expect(nameOf(3) === 'item 3', `the row on the server: ${nameOf(3)}`);
  });

  await test('Ctrl+S in the grid saves the pending edit as Save does', async () => {
    await openItems();
    await editName(4, 'saved by key');
    await nameCell(1).click();
    await saveBy(() => page.keyboard.press('Control+s'));
    expect(nameOf(4) === 'saved by key', `the row on the server: ${nameOf(4)}`);
    expect((await dirtyMark().count()) === 0, 'the mark is gone once saved');
    expect(!(await saveButton().evaluate((b) => b.classList.contains('primary'))), 'Save is not highlighted once saved');
  });

  await test('the tab menu closes the tabs to the right and stops at Cancel on an unsaved one', async () => {
    // Strip: items (unsaved), Query 1, Query 2.
    await editName(5, 'pending');
    for (let i = 0; i < 2; i++) await page.getByRole('button', { name: 'New query' }).click();
    await page.locator('.tabbar [role=tab]', { hasText: 'Query 2' }).waitFor({ timeout: 10000 });
    await page.locator('.tabbar [role=tab]', { hasText: 'Query 1' }).click({ button: 'right' });
    const menu = page.locator('[role=menu][aria-label="Actions for tab Query 1"]');
    await menu.waitFor({ timeout: 10000 });
    const items = await menu.getByRole('menuitem').allTextContents();
    expect(JSON.stringify(items) === JSON.stringify(['Close', 'Close others', 'Close to the right', 'Close all']), `the menu: ${items}`);
    await shotBoth('tab-menu');
    await menu.getByRole('menuitem', { name: 'Close to the right' }).click();
    await page.locator('.tabbar [role=tab]', { hasText: 'Query 2' }).waitFor({ state: 'detached', timeout: 10000 });
    expect(JSON.stringify(await openTabs()) === JSON.stringify(['items', 'Query 1']), `after Close to the right: ${await openTabs()}`);
    // Close all asks about the unsaved data tab first; Cancel keeps every tab.
    await page.locator('.tabbar [role=tab]', { hasText: 'Query 1' }).click({ button: 'right' });
    await menu.getByRole('menuitem', { name: 'Close all' }).click();
    await closeQuestion.waitFor({ timeout: 10000 });
    expect((await page.locator('[role=dialog] h2').innerText()) === 'Close items?', 'the question names the data tab');
    await closeQuestion.getByRole('button', { name: 'Cancel', exact: true }).click();
    await closeQuestion.waitFor({ state: 'detached', timeout: 10000 });
    expect(JSON.stringify(await openTabs()) === JSON.stringify(['items', 'Query 1']), `Cancel keeps the rest: ${await openTabs()}`);
    // Close others from the data tab closes the query and leaves the edit pending.
    await dataTab().click({ button: 'right' });
    await page.locator('[role=menu][aria-label="Actions for tab items"]').getByRole('menuitem', { name: 'Close others' }).click();
    await page.locator('.tabbar [role=tab]', { hasText: 'Query 1' }).waitFor({ state: 'detached', timeout: 10000 });
    expect((await dirtyMark().count()) === 1, 'the data tab keeps its edit');
  });

  await test('a filled-in designer form marks its tab: Ctrl+W asks, Discard adds nothing, Save adds the column', async () => {
    const structureTab = page.locator('.tabbar [role=tab]', { has: page.locator('.tab-title', { hasText: /^items structure$/ }) });
    const form = page.locator('[role=dialog][aria-label="Add column"]');
    const columnOf = (name) => psql(`select count(*) from information_schema.columns where table_schema = '${schema}' and table_name = 'items' and column_name = '${name}'`);
    const fillForm = async (name) => {
      await treeRow(page, 'items').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
      await page.locator('.designer-actions').getByRole('button', { name: 'Add column' }).click();
      await form.waitFor({ timeout: 10000 });
      await form.getByRole('textbox', { name: 'Name', exact: true }).fill(name);
      await form.getByRole('combobox', { name: 'Type', exact: true }).fill('text');
      await structureTab.locator('.dirty').waitFor({ timeout: 10000 });
      await page.keyboard.press('Control+w');
      await closeQuestion.waitFor({ timeout: 10000 });
      expect((await page.locator('[role=dialog] h2', { hasText: /^Close/ }).innerText()) === 'Close items structure?', 'the question names the designer tab');
    };
    await fillForm('dropped_note');
    await closeQuestion.getByRole('button', { name: 'Discard', exact: true }).click();
    await structureTab.waitFor({ state: 'detached', timeout: 10000 });
    expect(columnOf('dropped_note') === '0', 'Discard adds no column');
    await fillForm('note');
    await closeQuestion.getByRole('button', { name: 'Save', exact: true }).click();
    const alert = page.locator('[role=alertdialog]');
    await Promise.race([structureTab.waitFor({ state: 'detached', timeout: 15000 }), alert.waitFor({ timeout: 15000 })]).catch(async () => {
      throw new Error(`the designer tab stayed open: ${await errorText()}`);
    });
    if (await alert.isVisible()) {
      await alert.locator('.modal-foot button').last().click();
      await structureTab.waitFor({ state: 'detached', timeout: 15000 });
    }
    expect(columnOf('note') === '1', 'Save adds the column on the server');
  });

  await test('a reload with a pending edit asks first; staying offers Save, which saves it', async () => {
    let asked = null;
    page.once('dialog', (d) => {
      asked = d.type();
      void d.dismiss();
    });
    await page.reload({ timeout: 5000 }).catch(() => undefined);
    expect(asked === 'beforeunload', `the browser asked before leaving: ${asked}`);
    const unsaved = page.locator('[role=dialog]', { hasText: 'These tabs have changes that are not saved' });
    await unsaved.waitFor({ timeout: 10000 });
    expect((await unsaved.innerText()).includes('items'), `the list names the tab: ${await unsaved.innerText()}`);
    await shotBoth('leave-question');
    await saveBy(() => unsaved.getByRole('button', { name: 'Save', exact: true }).click());
    expect(nameOf(5) === 'pending', `the row on the server: ${nameOf(5)}`);
  });

  await test('after a reload the data tab comes back when the connection opens', async () => {
    // The tabs are written a second after they change.
    await page.waitForTimeout(1500);
    await page.reload();
    await page.waitForSelector('.start .conn', { timeout: 15000 });
    const row = page.locator('.start .conn', { hasText: connName });
    await row.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
    await dataTab().waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no data tab after the reload: ${await openTabs()}`);
    });
    await dataTab().click();
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'pending'), null, { timeout: 15000 });
  });

  await test('with many tabs the strip scrolls and the list of tabs reaches every one', async () => {
    for (let i = 0; i < 24; i++) await page.getByRole('button', { name: 'New query' }).click();
    await page.locator('.tabbar [role=tab]', { hasText: 'Query 24' }).waitFor({ timeout: 15000 });
    const strip = await page.locator('.tabbar').evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth, right: el.getBoundingClientRect().right }));
    expect(strip.scroll > strip.client, `the tabs overflow the strip: ${JSON.stringify(strip)}`);
    expect(strip.right <= 1440, `the strip stays inside the window: ${JSON.stringify(strip)}`);
    const last = await page.locator('.tabbar [role=tab][aria-selected=true]').evaluate((el) => {
      const r = el.getBoundingClientRect();
      const s = el.parentElement.getBoundingClientRect();
      return { left: r.left, right: r.right, stripLeft: s.left, stripRight: s.right, text: el.textContent };
    });
    expect(last.left >= last.stripLeft - 1 && last.right <= last.stripRight + 1, `the tab in front is in view: ${JSON.stringify(last)}`);
    await page.getByRole('button', { name: 'All tabs' }).click();
    const list = page.locator('[role=menu][aria-label="Open tabs"]');
    await list.waitFor({ timeout: 10000 });
    expect((await list.getByRole('menuitem').count()) === 25, `every tab is listed: ${await list.getByRole('menuitem').count()}`);
    await shotBoth('many-tabs');
    await list.getByRole('menuitem', { name: /^items/ }).click();
    await page.waitForSelector('.tabbar [role=tab][aria-selected=true] >> text=items', { timeout: 10000 });
    const shown = await dataTab().evaluate((el) => {
      const r = el.getBoundingClientRect();
      const s = el.parentElement.getBoundingClientRect();
      return r.left >= s.left - 1 && r.right <= s.right + 1;
    });
    expect(shown, 'the chosen tab is scrolled into the strip');
  });

  await test('the explorer menu closes on Escape, on a click outside and when a dialog opens', async () => {
    const menu = page.locator('.explorer .tree-menu');
    await openTreePath(page, [pg.database, schema]);
    const open = async () => {
      await treeRow(page, 'items').click({ button: 'right' });
      await menu.waitFor({ timeout: 10000 });
    };
    await open();
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached', timeout: 5000 });
    await open();
    await page.locator('.tab-content').click({ position: { x: 400, y: 300 } });
    await menu.waitFor({ state: 'detached', timeout: 5000 });
    await open();
    await page.keyboard.press('Control+Shift+P');
    await page.locator('[role=dialog][aria-label="Command palette"]').waitFor({ timeout: 5000 });
    await menu.waitFor({ state: 'detached', timeout: 5000 });
    await page.keyboard.press('Escape');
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
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
