// Details of the screens against the real core, the PostgreSQL and the
// MariaDB of the test services: the table view names range, multirange and
// geometric columns by their types; at 1024×700 every control of the editor
// toolbar is in view with nothing under a scroll bar; a query tab switched
// from a PostgreSQL connection to a MariaDB one runs there without the
// PostgreSQL schema; MariaDB's Messages number a script's statements, a CALL
// that answers several times among them.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-screen-details.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectFromList, describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, psqlAs, realRun, startServe,
  steps, testConnectionDraft, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_MARIADB_HOST', 'CV_MARIADB_PORT', 'CV_MARIADB_USER', 'CV_MARIADB_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'real-screen-details');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const maria = { host: process.env.CV_MARIADB_HOST, port: process.env.CV_MARIADB_PORT, user: process.env.CV_MARIADB_USER, password: process.env.CV_MARIADB_PASSWORD };
const mariaSql = (sql) => execFileSync('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`, '-N', '-e', sql], { encoding: 'utf8' }).trim();
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const schema = `e2e_sd_${tag}`;
const mariaDb = `e2e_sd_${tag}`;
const psql = (sql) => psqlAs(pg, sql);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-screen-details-home-'));
let core = null;
let browser = null;
let page = null;
let pgMade = false;
let mariaMade = false;
const { test, counts } = steps({ onFail: () => describePage(page, join(shots, 'screen-details-failed.png')) });
try {
  psql(`create schema ${schema};
        create table ${schema}.shapes(id int primary key, r int4range, m int4multirange, p point, b box, po polygon, c circle);
        insert into ${schema}.shapes values (1, '[1,5)', '{[1,2),[4,6)}', '(1,2)', '(0,0),(1,1)', '((0,0),(1,0),(0,1))', '<(0,0),1>');`);
  pgMade = true;
  mariaSql(`create database ${mariaDb}; create table ${mariaDb}.kept(id int primary key);
            delimiter //
            create procedure ${mariaDb}.two() begin select 1 as a; select 2 as b; end //`);
  mariaMade = true;
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  const invoke = (command, args) => page.evaluate(([c, a]) => window.corvalith.invoke(c, a), [command, args]);
  const pane = '.tab-pane:not([hidden])';
  // The tab in front: several editor tabs are open.
  const { typeSql, toolbarButton, errorText } = editorHelpers(page, pane);

  await page.goto(url);
  await expectStartView(page);
  await invoke('save_connection', { draft: testConnectionDraft({ name: 'E2E Details PG', engine: 'postgres', host: pg.host, port: pg.port, database: pg.database, username: 'postgres' }) });
  const mariaDraft = testConnectionDraft({ name: 'E2E Details Maria', engine: 'mariadb', host: maria.host, port: maria.port, database: mariaDb, username: maria.user });
  await invoke('save_connection', { draft: { ...mariaDraft, password: { action: 'set', value: maria.password } } });
  await page.reload();
  await expectStartView(page);

  await test('the table view names range, multirange and geometric columns by their own types', async () => {
    await connectFromList(page, 'E2E Details PG', false);
    await openTreePath(page, [pg.database, schema]);
    await treeRow(page, 'shapes').dblclick();
    await page.locator(`${pane} .table-view .g-type`).first().waitFor({ timeout: 15000 });
    const types = await page.locator(`${pane} .table-view .g-type`).allTextContents();
    expect(types.join(',') === 'int4,int4range,int4multirange,point,box,polygon,circle', `the header types: ${types.join(',')}`);
    await page.screenshot({ path: join(shots, 'shapes-types.png') });
  });

  await test('at 1024×700 every control of the editor toolbar is in view, none under a scroll bar', async () => {
    await treeRow(page, schema).click();
    await page.getByRole('button', { name: 'New query' }).first().click();
    await page.locator(`${pane} .editor-tab .cm-content`).waitFor({ timeout: 15000 });
    await typeSql('select 1');
    await toolbarButton('Run').click();
    await page.locator(`${pane} .editor-tab .results-foot`).waitFor({ timeout: 15000 });
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.waitForTimeout(500);
    const bar = page.locator(`${pane} .editor-tab > .toolbar`);
    const box = await bar.boundingBox();
    const fits = await bar.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth, scrollH: el.scrollHeight, clientH: el.clientHeight, bottom: el.getBoundingClientRect().bottom }));
    expect(fits.scroll <= fits.client + 1 && fits.scrollH <= fits.clientH + 1, `the bar needs no scroll bar: ${JSON.stringify(fits)}`);
    const controls = bar.locator('button, select');
    const n = await controls.count();
    expect(n > 5, `the bar has its controls: ${n}`);
    for (let i = 0; i < n; i++) {
      const c = controls.nth(i);
      const b = await c.boundingBox();
      const label = (await c.getAttribute('aria-label')) ?? (await c.innerText());
      expect(b && b.width > 0 && b.x >= box.x - 0.5 && b.x + b.width <= box.x + box.width + 0.5 && b.x + b.width <= 1024
        && b.y >= box.y - 0.5 && b.y + b.height <= fits.bottom + 0.5, `${label} lies inside the bar: ${JSON.stringify(b)} in ${JSON.stringify(box)}`);
    }
    await page.screenshot({ path: join(shots, 'toolbar-1024.png') });
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  await test('a new query tab switched from PostgreSQL to MariaDB runs on MariaDB without the PostgreSQL schema', async () => {
    await page.getByRole('button', { name: 'New query' }).first().click();
    const tabBar = page.locator(`${pane} .editor-tab > .toolbar`);
    const schemaPicked = await tabBar.locator('select[aria-label=Schema]').inputValue();
    expect(schemaPicked === schema, `the tab starts in the schema selected in the explorer: ${schemaPicked}`);
    const target = await tabBar.locator('select[aria-label=Connection] option', { hasText: 'E2E Details Maria' }).getAttribute('value');
    await tabBar.locator('select[aria-label=Connection]').selectOption(target);
    await typeSql('select database() as db');
    await toolbarButton('Run').click();
    await page.locator(`${pane} .editor-tab .results-foot`).waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()}`);
    });
    const shown = await errorText();
    expect(shown === '', `no error: ${shown}`);
    const cell = await page.locator(`${pane} .results .g-cell`).first().innerText();
    expect(cell === mariaDb, `the statement ran on the MariaDB connection's database: ${cell}`);
    await page.screenshot({ path: join(shots, 'switched-to-mariadb.png') });
  });

  await test('MariaDB Messages number a script\'s statements, a CALL that answers several times among them', async () => {
    await typeSql('select 1;\ncall two();\nselect 3;\nselect 4;');
    await toolbarButton('Run all').click();
    await page.locator(`${pane} .results .subtabs [role=tab]`, { hasText: 'Messages' }).click({ timeout: 20000 });
    const lines = (await page.locator(`${pane} .results .messages > div`).allInnerTexts()).map((l) => l.split(':')[0]);
    expect(lines.length >= 5, `every answer is listed: ${lines.join(' | ')}`);
    expect(lines[0] === 'Statement 1' && lines.at(-1) === 'Statement 4', `numbered by statement: ${lines.join(' | ')}`);
    expect(lines.every((l) => /^Statement [1-4](, result \d)?$/.test(l)), `no number past the fourth statement: ${lines.join(' | ')}`);
    expect(lines.filter((l) => l.startsWith('Statement 2')).length >= 2, `the CALL's answers show under it: ${lines.join(' | ')}`);
    await page.screenshot({ path: join(shots, 'mariadb-messages.png') });
  });
} catch (e) {
  console.error(e);
  counts.failed++;
} finally {
  await browser?.close().catch(() => {});
  await core?.close();
  try {
    if (pgMade) psql(`drop schema if exists ${schema} cascade`);
    if (mariaMade) mariaSql(`drop database if exists ${mariaDb}`);
  } catch (e) {
    console.error(`cleanup: ${e}`);
  }
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
