// The workspace against the real core and the PostgreSQL of the test services,
// as a user walks it: numbered editor tabs that name their connection, the
// explorer following structure changes and its refresh, "Go to object",
// editing a cell in place, the grid's context menu (copies, NULL, filter,
// delete, viewer), two connections' tables told apart, the explorer following
// the tab in front, a long tab strip, and emoji in the grid.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… CVCALL=… node e2e/workspace-pg.mjs
// The two connections are saved by cvcall (user postgres signs in without a
// password). Screenshots of each screen in both themes go to E2E_SHOTS.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, findChromium, launchPage, startServe, steps } from './harness.mjs';

const missing = ['CV_PG_HOST', 'CV_PG_PORT'].filter((v) => !process.env[v]);
if (missing.length) {
  console.error(`${missing.join(', ')} not set: run this test through scripts/services.sh run -- …`);
  const ci = process.env.CI === 'true';
  console.log(ci ? '0 passed, 1 failed' : '0 passed, 0 failed, 1 skipped');
  process.exit(ci ? 1 : 77);
}
const exe = process.env.CORVALITH_EXE;
const cvcall = process.env.CVCALL;
if (!exe || !existsSync(exe) || !cvcall || !existsSync(cvcall)) {
  console.error('Set CORVALITH_EXE and CVCALL to the programs.');
  console.log('0 passed, 1 failed');
  process.exit(1);
}
const pg = { host: process.env.CV_PG_HOST, port: Number(process.env.CV_PG_PORT) };
const shots = process.env.E2E_SHOTS ?? mkdtempSync(join(tmpdir(), 'cv-e2e-workspace-'));
mkdirSync(shots, { recursive: true });
const schema = `e2e_ws_${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 6)}`;
const psql = (sql) =>
  execFileSync('psql', ['-h', pg.host, '-p', String(pg.port), '-U', 'postgres', '-d', 'postgres', '-qAtX', '-v', 'ON_ERROR_STOP=1', '-c', sql], {
    encoding: 'utf8', env: { ...process.env, PGOPTIONS: '-c client_min_messages=warning' },
  }).trim();

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-workspace-home-'));
function saveConnection(name) {
  const draft = {
    name, folder_id: null, environment: 'Local', favorite: false,
    config: { engine: 'postgres', host: pg.host, port: pg.port, database: 'postgres', username: 'postgres', ssl_mode: 'disable', connect_timeout_secs: 10 },
    password: { action: 'keep' }, ssh_secrets: [],
  };
  const out = execFileSync(cvcall, ['--data-dir', join(home, 'data', 'app.corvalith.desktop'), '--memory-secrets'], {
    input: JSON.stringify({ command: 'save_connection', args: { draft } }) + '\n', encoding: 'utf8',
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') },
  });
  if (!JSON.parse(out.split('\n')[0]).ok) throw new Error(`cvcall did not save ${name}: ${out}`);
}

let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'workspace-failed.png')) });
try {
  psql(`create schema ${schema};
        create table ${schema}.ws_items(id int primary key, name text not null, note text);
        insert into ${schema}.ws_items select g, 'item ' || g, case when g % 2 = 0 then 'even' end from generate_series(1, 5) g;`);
  saveConnection('Grid A');
  saveConnection('Grid B');
  core = startServe({ exe, home });
  const url = await core.url;
  const launched = await launchPage(findChromium() ?? '/usr/bin/chromium');
  ({ browser, page } = launched);
  const { problems } = launched;
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const shotBoth = async (name) => {
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    const other = theme === 'light' ? 'dark' : 'light';
    await page.screenshot({ path: join(shots, `ws-${name}-${theme}.png`) });
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), other);
    await page.screenshot({ path: join(shots, `ws-${name}-${other}.png`) });
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
  };
  const pane = '.tab-pane:not([hidden])';
  const typeSql = async (sql) => {
    await page.locator(`${pane} .cm-content`).click();
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Shift+Control+Home');
    await page.keyboard.press('Delete');
    await page.keyboard.insertText(sql);
    await page.keyboard.press('Escape');
  };
  const run = async (sql) => {
    await typeSql(sql);
    await page.locator(`${pane} .editor-tab .toolbar`).getByRole('button', { name: 'Run', exact: true }).click();
  };
  const treeRow = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) });
  const expand = async (name) => {
    await treeRow(name).first().waitFor({ timeout: 15000 });
    if ((await treeRow(name).first().locator('.twisty').innerText()) === '▸') await treeRow(name).first().click();
  };
  // Each tab as "title · connection".
  const tabTexts = () => page.evaluate(() => [...document.querySelectorAll('.tabbar .tab')].map((t) =>
    [t.querySelector('.tab-title')?.textContent, t.querySelector('.tab-conn')?.textContent].filter(Boolean).join(' · ')));
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const cell = (row, col) => page.locator(`${pane} .table-view .g-row[aria-rowindex="${row + 1}"] .g-cell[aria-colindex="${col + 1}"]`);
  const menuLabels = async () => (await page.locator('.grid-menu [role=menuitem]').allInnerTexts()).map((t) => t.trim());
  const choose = (label) => page.locator('.grid-menu [role=menuitem]', { hasText: new RegExp(`^${label}$`) }).click();

  await page.goto(url);

  await test('the start view lists both connections; the first connects', async () => {
    await expectStartView(page);
    await page.locator('.conn', { hasText: 'Grid A' }).locator('.conn-actions button.primary').click();
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
  });

  await test('new editor tabs are numbered and name their connection', async () => {
    await page.getByRole('button', { name: 'New query' }).click();
    await page.waitForSelector(`${pane} .cm-content`);
    await page.getByRole('button', { name: 'New query' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.tabbar .tab').length === 2);
    const tabs = await tabTexts();
    expect(JSON.stringify(tabs) === JSON.stringify(['Query 1 · Grid A', 'Query 2 · Grid A']), `the tabs: ${JSON.stringify(tabs)}`);
    await shotBoth('tabs');
  });

  await test('a created table appears in the explorer at once, and one dropped elsewhere goes on refresh', async () => {
    await expand('postgres');
    await expand(schema);
    await treeRow('ws_items').first().waitFor({ timeout: 15000 });
    await run(`create table ${schema}.fresh(id int)`);
    await treeRow('fresh').first().waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`fresh not shown: ${await errorText()} ${await page.locator('.explorer').innerText()}`);
    });
    // Dropped outside the program: only a reload from the server can know.
    psql(`drop table ${schema}.fresh`);
    await page.locator('.explorer-head').getByRole('button', { name: 'Refresh' }).click();
    await treeRow('fresh').first().waitFor({ state: 'detached', timeout: 15000 });
    await treeRow('ws_items').first().waitFor({ timeout: 15000 });
    await shotBoth('explorer');
  });

  await test('Enter in "Go to object" opens the table found', async () => {
    // Named for this walk: walks run side by side, and the search reaches every schema.
    await page.getByRole('searchbox', { name: 'Go to object' }).fill('ws_items');
    await page.getByRole('searchbox', { name: 'Go to object' }).press('Enter');
    await page.waitForSelector(`${pane} .table-view .g-row .g-cell`, { timeout: 15000 });
    await page.waitForFunction(() => [...document.querySelectorAll('.tab-pane:not([hidden]) .table-view .g-cell')].some((c) => c.textContent === 'item 5'), null, { timeout: 10000 });
    const tabs = await tabTexts();
    expect(tabs.includes('ws_items · Grid A'), `the data tab: ${JSON.stringify(tabs)}`);
    await page.getByRole('searchbox', { name: 'Go to object' }).fill('');
  });

  await test('a double-click edits a cell in place: Enter and leaving the cell keep the text, Escape drops it', async () => {
    // Row 2, column name (column 1 is the row number).
    await cell(2, 2).dblclick();
    const input = page.locator(`${pane} .table-view .g-input`);
    await input.waitFor({ timeout: 5000 });
    expect((await input.inputValue()) === 'item 2', `the value to edit: ${await input.inputValue()}`);
    await shotBoth('edit-in-place');
    await input.fill('second ✓');
    await input.press('Enter');
    await input.waitFor({ state: 'detached' });
    expect((await cell(2, 2).innerText()) === 'second ✓' && (await cell(2, 2).getAttribute('class')).includes('edited'), 'Enter staged the text');
    await cell(3, 2).dblclick();
    await input.fill('dropped');
    await input.press('Escape');
    await input.waitFor({ state: 'detached' });
    expect((await cell(3, 2).innerText()) === 'item 3', `Escape dropped it: ${await cell(3, 2).innerText()}`);
    await cell(4, 2).dblclick();
    await input.fill('fourth');
    await cell(1, 1).click();
    await input.waitFor({ state: 'detached' });
    expect((await cell(4, 2).innerText()) === 'fourth', `leaving the cell staged it: ${await cell(4, 2).innerText()}`);
    expect(psql(`select name from ${schema}.ws_items where id = 2`) === 'item 2', 'nothing is written before Save');
    await page.locator(`${pane} .table-view .toolbar`).getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('text=Saved: 0 inserted, 2 updated, 0 deleted', { timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    const names = psql(`select string_agg(name, ',' order by id) from ${schema}.ws_items`);
    expect(names === 'item 1,second ✓,item 3,fourth,item 5', `the rows on the server: ${names}`);
  });

  await test('the context menu copies a value and rows as TSV, CSV, JSON and INSERT statements', async () => {
    await cell(1, 2).click();
    await cell(1, 2).click({ button: 'right' });
    await page.waitForSelector('.grid-menu');
    const labels = await menuLabels();
    const wanted = ['Copy value', 'Copy rows as TSV', 'Copy rows as CSV', 'Copy rows as JSON', 'Copy rows as INSERT statements', 'Set NULL', 'Filter by this value', 'Delete row', 'Export row…', 'Open viewer'];
    expect(JSON.stringify(labels) === JSON.stringify(wanted), `the menu: ${JSON.stringify(labels)}`);
    await shotBoth('context-menu');
    await choose('Copy value');
    expect((await clipboard()) === 'item 1', `the value: ${await clipboard()}`);
    // Rows 1 and 2 selected: shift-click extends the selection.
    await cell(2, 3).click({ modifiers: ['Shift'] });
    const copied = async (label) => {
      await cell(2, 3).click({ button: 'right' });
      await choose(label);
      return clipboard();
    };
    expect((await copied('Copy rows as TSV')) === 'id\tname\tnote\n1\titem 1\t\n2\tsecond ✓\teven', `TSV: ${JSON.stringify(await clipboard())}`);
    expect((await copied('Copy rows as CSV')) === 'id,name,note\r\n1,item 1,\r\n2,second ✓,even', `CSV: ${JSON.stringify(await clipboard())}`);
    const json = JSON.parse(await copied('Copy rows as JSON'));
    expect(JSON.stringify(json) === JSON.stringify([{ id: 1, name: 'item 1', note: null }, { id: 2, name: 'second ✓', note: 'even' }]), `JSON: ${JSON.stringify(json)}`);
    const inserts = await copied('Copy rows as INSERT statements');
    const shape = /^INSERT INTO (\S+) \("id", "name", "note"\) VALUES \(1, 'item 1', NULL\);\nINSERT INTO (\S+) \("id", "name", "note"\) VALUES \(2, 'second ✓', 'even'\);$/.exec(inserts);
    expect(shape && shape[1] === shape[2] && shape[1].replace(/"/g, '') === `${schema}.ws_items`, `INSERT: ${inserts}`);
    // The statements are good PostgreSQL: they run into a copy of the table.
    psql(`create table ${schema}.copied (like ${schema}.ws_items); ${inserts.replaceAll(shape[1], `${schema}.copied`)}`);
    expect(psql(`select string_agg(id || '=' || name || '=' || coalesce(note, 'NULL'), ',' order by id) from ${schema}.copied`) === '1=item 1=NULL,2=second ✓=even', 'the copied rows');
  });

  await test('the context menu sets NULL, deletes a row and filters by a value', async () => {
    await cell(2, 3).click();
    await cell(2, 3).click({ button: 'right' });
    await choose('Set NULL');
    expect((await cell(2, 3).getAttribute('class')).includes('null') && (await cell(2, 3).getAttribute('class')).includes('edited'), 'the note is NULL, pending');
    // The menu of a row opens on its number too.
    await page.locator(`${pane} .table-view .g-row[aria-rowindex="6"] .g-num`).click({ button: 'right' });
    await choose('Delete row');
    await page.waitForSelector(`${pane} .table-view .g-row.deleted[aria-rowindex="6"]`);
    await page.locator(`${pane} .table-view .toolbar`).getByRole('button', { name: 'Discard' }).click();
    await page.waitForSelector(`${pane} .table-view .g-row.deleted`, { state: 'detached' });
    await cell(3, 2).click({ button: 'right' });
    await choose('Filter by this value');
    await page.waitForFunction(() => document.querySelector('.tab-pane:not([hidden]) .table-view .grid')?.getAttribute('aria-rowcount') === '2', null, { timeout: 10000 });
    expect((await cell(1, 2).innerText()) === 'item 3', `the filtered row: ${await cell(1, 2).innerText()}`);
    await page.locator(`${pane} .filter-bar`).getByRole('button', { name: 'Clear' }).click();
    await page.waitForFunction(() => document.querySelector('.tab-pane:not([hidden]) .table-view .grid')?.getAttribute('aria-rowcount') === '6', null, { timeout: 10000 });
  });

  await test('the viewer opens from the menu and from Enter, its focused button closes it and writes no file', async () => {
    await cell(1, 2).click({ button: 'right' });
    await choose('Open viewer');
    await page.waitForSelector('.modal pre.cell-full');
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    expect(focused === 'Close', `the focused button: ${focused}`);
    expect((await page.locator('.modal-foot button', { hasText: 'Save to file' }).count()) === 1, 'the table viewer offers Save to file');
    await shotBoth('viewer');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal', { state: 'detached' });
    await cell(1, 2).click();
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal pre.cell-full');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
  });

  await test('the same table on two connections opens two tabs told apart, and the explorer follows the tab in front', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.locator('.conn', { hasText: 'Grid B' }).locator('.conn-actions button.primary').click();
    await page.waitForFunction(() => document.querySelector('.explorer-head strong')?.textContent === 'Grid B', null, { timeout: 20000 });
    await expand('postgres');
    await expand(schema);
    await treeRow('ws_items').first().dblclick();
    await page.waitForFunction(() => document.querySelectorAll('.tabbar .tab').length === 4, null, { timeout: 15000 });
    const tabs = await tabTexts();
    expect(tabs.includes('ws_items · Grid A') && tabs.includes('ws_items · Grid B'), `the tabs: ${JSON.stringify(tabs)}`);
    await shotBoth('two-connections');
    await page.locator('.tabbar .tab', { hasText: 'Grid A' }).filter({ hasText: 'ws_items' }).click();
    await page.waitForFunction(() => document.querySelector('.explorer-head strong')?.textContent === 'Grid A', null, { timeout: 5000 });
    await page.locator('.tabbar .tab', { hasText: 'Grid B' }).click();
    await page.waitForFunction(() => document.querySelector('.explorer-head strong')?.textContent === 'Grid B', null, { timeout: 5000 });
  });

  await test('the tab strip scrolls the tab in front into view', async () => {
    for (let i = 0; i < 12; i++) await page.getByRole('button', { name: 'New query' }).click();
    const visible = (sel) => page.evaluate((s) => {
      const strip = document.querySelector('.tabbar').getBoundingClientRect();
      const tab = document.querySelector(s).getBoundingClientRect();
      return tab.left >= strip.left - 1 && tab.right <= strip.right + 1;
    }, sel);
    await page.waitForFunction(() => document.querySelectorAll('.tabbar .tab').length === 16);
    expect(await page.evaluate(() => document.querySelector('.tabbar').scrollWidth > document.querySelector('.tabbar').clientWidth), 'the tabs overflow the strip');
    expect(await visible('.tabbar .tab.on'), 'the newest tab is in view');
    const title = (await page.locator('.tabbar .tab.on .tab-title').innerText()).trim();
    expect(title === 'Query 14', `the newest tab is numbered on: ${title}`);
    // Back to the first tab, which the strip had scrolled away from.
    await page.keyboard.press('Control+Tab');
    await page.waitForFunction(() => document.querySelector('.tabbar .tab.on') === document.querySelector('.tabbar .tab'));
    await page.waitForFunction(() => {
      const strip = document.querySelector('.tabbar').getBoundingClientRect();
      const tab = document.querySelector('.tabbar .tab.on').getBoundingClientRect();
      return tab.left >= strip.left - 1 && tab.right <= strip.right + 1;
    }, null, { timeout: 5000 });
  });

  await test('emoji and other scripts are drawn in the grid with the fonts installed for them', async () => {
    await page.locator('.tabbar .tab', { hasText: 'Query 1' }).first().click();
    await run("select '😀🎉' as emoji, 'नमस्ते · Ελληνικά · עברית · العربية' as scripts");
    await page.waitForFunction(() => [...document.querySelectorAll('.tab-pane:not([hidden]) .g-cell')].some((c) => c.textContent === '😀🎉'), null, { timeout: 15000 });
    // Drawn with the grid cell's own font: a colour emoji font leaves coloured pixels.
    const coloured = await page.evaluate(() => {
      const cellEl = [...document.querySelectorAll('.tab-pane:not([hidden]) .g-cell')].find((c) => c.textContent === '😀🎉');
      const canvas = document.createElement('canvas');
      canvas.width = 80;
      canvas.height = 40;
      const ctx = canvas.getContext('2d');
      ctx.font = getComputedStyle(cellEl).font.replace(/[\d.]+px/, '28px');
      ctx.fillText('😀', 4, 32);
      const d = ctx.getImageData(0, 0, 80, 40).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) n++;
      return n;
    });
    expect(coloured > 20, `coloured pixels of the emoji: ${coloured}`);
    await shotBoth('emoji-scripts');
  });

  await test('no page errors', async () => {
    expect(problems.length === 0, problems.join(' | '));
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL setting up the run\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
} finally {
  await browser?.close();
  await core?.close();
  if (counts.failed && core) console.log(`core stderr:\n${core.stderr().split('\n').slice(-30).join('\n')}`);
  try {
    psql(`drop schema if exists ${schema} cascade`);
  } catch (e) {
    counts.failed++;
    console.log(`FAIL dropping the schema ${schema}: ${e.message}`);
  }
  rmSync(home, { recursive: true, force: true });
}
console.log(`screenshots in ${shots}`);
console.log(`${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
