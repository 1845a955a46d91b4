// A table view whose page waits, against the real core and the PostgreSQL of
// the test services: another session holds a lock on the table, the next page
// waits on it, and the grid's Cancel ends the wait at once with the program's
// "cancelled" words, keeping the page it showed and its pager; the server no
// longer waits for the program, and once the lock is gone › shows that page.
// A query tab's Load more that waits on a server still computing its rows is
// cancelled the same way, keeps the rows it had, and tells the time it took;
// one that meets the statement time-out keeps them too, beside the time-out's
// words, and the tab runs again. A Save that waits on a row another session
// holds ends at the statement time-out set in Settings, in its words, keeps
// the edit, and saves it once the row is free.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-grid-cancel.mjs
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectPostgres, describePage, dropSchema, editInPlace, editorHelpers, expect, expectStartView, finish, holdPgTable, launchPage, openTreePath, psqlAs, realRun, startServe,
  steps, treeRow, until,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_PG_HOST', 'CV_PG_PORT'], 'real-grid-cancel');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const psql = (sql) => psqlAs(pg, sql);
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const schema = `e2e_wait_${tag}`;
const table = 'held';
const locker = `e2e_locker_${tag}`;
const view = '.tab-pane:not([hidden]) .table-view';

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-grid-cancel-home-'));
let core = null;
let browser = null;
let page = null;
let holder = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'grid-cancel-failed.png')) });

/** The program's statements on the table that wait for a lock (the holder's own session aside). */
const waitingOnLock = () =>
  Number(psql(`select count(*) from pg_stat_activity where wait_event_type = 'Lock' and application_name <> '${locker}' and query like '%${table}%' and query not like '%pg_stat_activity%'`));

/** The seconds of a duration the foot shows ("2.05 s", "350 ms"), null when it shows none. */
function secondsIn(text) {
  const m = /(\d+(?:\.\d+)?) (ms|s)\b/.exec(text);
  if (!m) return null;
  return m[2] === 'ms' ? Number(m[1]) / 1000 : Number(m[1]);
}

/**
 * Runs, in the query tab `pane`, a statement whose first page comes at once
 * and whose rows after the 1000th take a minute each (wide rows fill the
 * server's send buffer, so the first page is sent before the sleep starts);
 * answers its Load more button, the grid's row count and that count now.
 */
async function runSlowRows(pane, typeSql, marker) {
  await typeSql(`select g as ${marker}, repeat('x', 200) as w, case when g > 1000 then pg_sleep(60)::text end as s from generate_series(1, 3000) g`);
  await page.locator(`${pane} .toolbar`).getByRole('button', { name: 'Run', exact: true }).click();
  const more = page.locator(`${pane} .results-foot`).getByRole('button', { name: 'Load more', exact: true });
  await more.waitFor({ timeout: 20000 });
  const rowCount = () => page.locator(`${pane} .grid`).getAttribute('aria-rowcount').then(Number);
  return { more, rowCount, first: await rowCount() };
}

async function holdLock() {
  holder = await holdPgTable(pg, schema, table, locker);
}

function releaseLock() {
  holder?.();
  holder = null;
}

/** Another session updates row `id` and keeps its transaction open, holding the row. */
async function holdRow(id) {
  const held = spawn('psql', ['-h', pg.host, '-p', pg.port, '-U', 'postgres', '-d', pg.database, '-qAtX',
    '-c', `begin; update ${schema}.${table} set v = 'held' where id = ${id}; select pg_sleep(120);`], {
    stdio: 'ignore', env: { ...process.env, PGAPPNAME: locker },
  });
  holder = () => {
    psql(`select pg_terminate_backend(pid) from pg_stat_activity where application_name = '${locker}'`);
    held.kill();
  };
  await until('the other session holds the row', () =>
    psql(`select count(*) from pg_stat_activity where application_name = '${locker}' and wait_event = 'PgSleep'`) === '1');
}

try {
  psql(`create schema ${schema}; create table ${schema}.${table}(id int primary key, v text);
        insert into ${schema}.${table} select g, 'row ' || g from generate_series(1, 300) g;`);
  core = startServe({ exe, home });
  ({ browser, page } = await launchPage(executablePath));
  await page.goto(await core.url);
  await expectStartView(page);
  const foot = () => page.locator(`${view} .results-foot`);
  const cellWith = (text) => page.locator(`${view} .g-cell`, { hasText: new RegExp(`^${text}$`) }).first();

  await test('the table view opens with its first page', async () => {
    await connectPostgres(page, pg, 'Grid Cancel');
    await openTreePath(page, [pg.database, schema]);
    await treeRow(page, table).dblclick();
    await cellWith('row 1').waitFor({ timeout: 20000 });
    expect((await foot().getByRole('button', { name: 'Cancel', exact: true }).count()) === 0, 'no Cancel while nothing waits');
  });

  await test('a page that waits on a lock offers Cancel, which ends the wait with the cancelled words', async () => {
    await holdLock();
    await foot().getByRole('button', { name: 'Next page' }).click();
    await until('the next page waits on the lock on the server', () => waitingOnLock() === 1);
    const cancel = foot().getByRole('button', { name: 'Cancel', exact: true });
    await cancel.waitFor({ timeout: 5000 });
    await page.screenshot({ path: join(shots, 'grid-page-waits.png') });
    const asked = Date.now();
    await cancel.click();
    const shown = page.locator(`${view} .error-view`, { hasText: 'The statement was cancelled.' });
    await shown.waitFor({ timeout: 5000 });
    const took = Date.now() - asked;
    expect(took < 3000, `the cancel ended the wait at once: ${took} ms`);
    await until('the server no longer runs the page read', () => waitingOnLock() === 0, 5000);
    await cancel.waitFor({ state: 'detached', timeout: 5000 });
    const text = await page.locator(view).innerText();
    expect(!text.includes('Loading…'), 'the grid no longer says it is loading');
    expect(!/lost|timeout|time-out/i.test(await shown.innerText()), `the words are the cancel's own: ${await shown.innerText()}`);
    // The page shown before the cancelled read stays, and the pager goes on from it.
    expect(await cellWith('row 1').isVisible(), 'the rows of page 1 are still shown');
    expect((await foot().innerText()).includes('1–100'), `the pager still says which rows it shows: ${await foot().innerText()}`);
    expect(await foot().getByRole('button', { name: 'Next page' }).isEnabled(), 'the page buttons answer again');
    await page.screenshot({ path: join(shots, 'grid-page-cancelled.png') });
  });

  await test('the lock gone, › shows the page the cancel stopped', async () => {
    releaseLock();
    await foot().getByRole('button', { name: 'Next page' }).click();
    await cellWith('row 101').waitFor({ timeout: 15000 });
    expect((await page.locator(`${view} .error-view`).count()) === 0, 'the cancelled words are gone with the new page');
  });

  await test('a Refresh that waits is cancelled too, and the grid keeps working after it', async () => {
    await holdLock();
    await page.locator(`${view} .toolbar`).getByRole('button', { name: 'Refresh', exact: true }).click();
    await until('the refresh waits on the lock on the server', () => waitingOnLock() === 1);
    await foot().getByRole('button', { name: 'Cancel', exact: true }).click({ timeout: 5000 });
    await page.locator(`${view} .error-view`, { hasText: 'The statement was cancelled.' }).waitFor({ timeout: 5000 });
    await until('the server no longer runs the refresh', () => waitingOnLock() === 0, 5000);
    expect(await cellWith('row 101').isVisible(), 'the page the refresh was to read again is still shown');
    releaseLock();
    await foot().getByRole('button', { name: 'First page' }).click();
    await cellWith('row 1').waitFor({ timeout: 15000 });
  });
  await test('a Save that waits on a row another session holds ends at the statement time-out, in its words, and keeps the edit', async () => {
    const settings = await page.evaluate(() => window.corvalith.invoke('get_settings', {}));
    await page.evaluate((s) => window.corvalith.invoke('save_settings', { settings: { ...s, timeout_secs: 3 } }), settings);
    try {
      await holdRow(1);
      await cellWith('row 1').click();
      await editInPlace(page, 'v', 'saved by the grid');
      await page.locator(`${view} .g-cell.edited`).waitFor({ timeout: 10000 });
      const asked = Date.now();
      await page.locator(`${view} .toolbar`).getByRole('button', { name: 'Save', exact: true }).click();
      await until('the save waits on the row on the server', () => waitingOnLock() === 1);
      const timedOut = page.locator(`${view} .error-view`, { hasText: 'The statement waited longer than 3 s for a table or row another session holds' });
      await timedOut.waitFor({ timeout: 8000 }).catch(async () => {
        throw new Error(`the save did not end at the statement time-out: ${await page.locator(view).innerText()}`);
      });
      const took = Date.now() - asked;
      expect(took >= 2500 && took < 6500, `the save ended at the time-out of 3 s: ${took} ms`);
      await page.screenshot({ path: join(shots, 'grid-save-timed-out.png') });
      await until('the server no longer runs the save', () => waitingOnLock() === 0, 5000);
      expect((await page.locator(`${view} .g-cell.edited`).count()) === 1, 'the edit is kept for another Save');
      releaseLock();
      expect(psql(`select v from ${schema}.${table} where id = 1`) === 'row 1', 'nothing of the save was written');
      await page.locator(`${view} .toolbar`).getByRole('button', { name: 'Save', exact: true }).click();
      await page.waitForSelector('text=Saved: 0 inserted, 1 updated, 0 deleted', { timeout: 15000 });
      expect(psql(`select v from ${schema}.${table} where id = 1`) === 'saved by the grid', 'the row free, Save wrote the edit');
    } finally {
      releaseLock();
      await page.evaluate((s) => window.corvalith.invoke('save_settings', { settings: s }), settings);
    }
  });

  await test("a query tab's Load more that waits offers Cancel, keeps the rows it had, and the tab runs again", async () => {
    const pane = '.tab-pane:not([hidden]) .editor-tab';
    const { typeSql } = editorHelpers(page, '.tab-pane:not([hidden])');
    await page.getByRole('button', { name: 'New query' }).first().click();
    await page.locator(`${pane} .cm-content`).waitFor({ timeout: 10000 });
    const marker = `more_${tag}`;
    const { more, rowCount, first } = await runSlowRows(pane, typeSql, marker);
    const sleeping = () => Number(psql(`select count(*) from pg_stat_activity where query like '%${marker}%' and state = 'active' and wait_event = 'PgSleep'`));
    await more.click();
    await until('the server sleeps in the rows Load more asked for', () => sleeping() === 1);
    const cancel = page.locator(`${pane} .results-foot`).getByRole('button', { name: 'Cancel', exact: true });
    await cancel.waitFor({ timeout: 5000 });
    // The read waits a while before it is cancelled: the result's time must count that wait.
    await new Promise((r) => setTimeout(r, 2000));
    const asked = Date.now();
    await cancel.click();
    const said = page.locator(`${pane} .results-foot [role=status]`, { hasText: /cancel/i });
    await said.waitFor({ timeout: 5000 });
    expect(Date.now() - asked < 3000, `the cancel ended the wait at once: ${Date.now() - asked} ms`);
    await until('the server no longer sleeps for the tab', () => sleeping() === 0, 5000);
    expect((await rowCount()) === first, `the rows read before stay: ${await rowCount()} of ${first}`);
    expect((await cancel.count()) === 0 && (await more.count()) === 0, 'neither Cancel nor Load more is left in the foot');
    const took = secondsIn(await page.locator(`${pane} .results-foot`).innerText());
    expect(took !== null && took >= 2, `the result's time counts the cancelled wait: ${await page.locator(`${pane} .results-foot`).innerText()}`);
    await page.screenshot({ path: join(shots, 'load-more-cancelled.png') });
  });

  await test("a query tab's Load more that meets the statement time-out keeps the rows it had, beside the time-out's words", async () => {
    const pane = '.tab-pane:not([hidden]) .editor-tab';
    const { typeSql } = editorHelpers(page, '.tab-pane:not([hidden])');
    const settings = await page.evaluate(() => window.corvalith.invoke('get_settings', {}));
    await page.evaluate((s) => window.corvalith.invoke('save_settings', { settings: { ...s, timeout_secs: 3 } }), settings);
    try {
      const { more, rowCount, first } = await runSlowRows(pane, typeSql, `late_${tag}`);
      await more.click();
      const timedOut = page.locator(`${pane} .error-view`, { hasText: /statement timeout|ran longer than/i });
      await timedOut.waitFor({ timeout: 15000 });
      await page.screenshot({ path: join(shots, 'load-more-timed-out.png') });
      expect((await page.locator(`${pane} .grid`).count()) === 1, 'the grid of the rows read is still there');
      expect((await rowCount()) === first, `the rows read before stay: ${await rowCount()} of ${first}`);
      expect(await page.locator(`${pane} .g-cell`, { hasText: /^1$/ }).first().isVisible(), 'the first row is still shown');
      expect(await timedOut.getByRole('button', { name: 'Open settings' }).isVisible(), 'the time-out offers its next step beside the rows');
      expect((await more.count()) === 0, 'Load more is gone with the closed result');
      const took = secondsIn(await page.locator(`${pane} .results-foot`).innerText());
      expect(took !== null && took >= 2.5, `the result's time counts the wait for the time-out: ${await page.locator(`${pane} .results-foot`).innerText()}`);
    } finally {
      await page.evaluate((s) => window.corvalith.invoke('save_settings', { settings: s }), settings);
    }
  });

  await test('after the failed Load more the tab runs again', async () => {
    const pane = '.tab-pane:not([hidden]) .editor-tab';
    const { typeSql } = editorHelpers(page, '.tab-pane:not([hidden])');
    await typeSql('select 41 + 1 as answer');
    await page.locator(`${pane} .toolbar`).getByRole('button', { name: 'Run', exact: true }).click();
    await page.locator(`${pane} .g-cell`, { hasText: /^42$/ }).first().waitFor({ timeout: 15000 });
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL setup\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
  await describePage(page, join(shots, 'grid-cancel-setup-failed.png'));
} finally {
  if (holder) releaseLock();
  await browser?.close().catch(() => {});
  await core?.close();
  dropSchema(pg, schema, counts);
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
