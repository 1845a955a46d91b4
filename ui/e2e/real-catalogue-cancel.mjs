// The screens whose first read is a look at a table, against the real core
// and the PostgreSQL of the test services, while another session holds the
// table whole: the grid of a table never opened before and the schema diff
// each offer Cancel, which ends the wait at once in the cancelled words, and
// the server no longer waits for the program; the Structure view and the
// explorer's Count rows show that they read, and their Cancel ends them the
// same way; the cancelled Structure view offers Retry, which reads it again,
// and after a reload the word that the connection was closed goes once the
// user connects again.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-catalogue-cancel.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectFromList, connectPostgres, describePage, dropSchema, expect, expectStartView, finish, holdPgTable, launchPage, openTreePath, psqlAs, realRun,
  reloadAsked, startServe, steps, treeRow, until,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_PG_HOST', 'CV_PG_PORT'], 'real-catalogue-cancel');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const psql = (sql) => psqlAs(pg, sql);
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const schema = `e2e_look_${tag}`;
const locker = `e2e_locker_${tag}`;

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-catalogue-cancel-home-'));
let core = null;
let browser = null;
let page = null;
let holder = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'catalogue-cancel-failed.png')) });

let heldTable = null;
/** The statements that wait on the held table's lock (other runs share the server). */
const waitingOnLock = () =>
  Number(psql(`select count(*) from pg_locks where locktype = 'relation' and not granted and relation = '${schema}.${heldTable}'::regclass`));

async function holdLock(table) {
  heldTable = table;
  holder = await holdPgTable(pg, schema, table, locker);
}

function releaseLock() {
  holder?.();
  holder = null;
}

try {
  // The statement time-out is far beyond each bound below: only the cancel ends the waits in time.
  psql(`create schema ${schema};
        create table ${schema}.grid_held(id int primary key, v text); insert into ${schema}.grid_held values (1, 'a');
        create table ${schema}.diff_held(id int primary key, v text);
        create table ${schema}.shape_held(id int primary key, v text);
        create table ${schema}.count_held(id int primary key, v text);`);
  core = startServe({ exe, home });
  ({ browser, page } = await launchPage(executablePath));
  await page.goto(await core.url);
  await expectStartView(page);

  await test('the grid of a table held whole offers Cancel, which ends its first look at the table at once', async () => {
    await connectPostgres(page, pg, 'Catalogue Cancel');
    await openTreePath(page, [pg.database, schema]);
    await holdLock('grid_held');
    await treeRow(page, 'grid_held').dblclick();
    await until('the grid waits on the lock on the server', () => waitingOnLock() >= 1);
    const view = page.locator('.tab-pane:not([hidden]) .table-view');
    const cancel = view.locator('.results-foot').getByRole('button', { name: 'Cancel', exact: true });
    await cancel.waitFor({ timeout: 5000 });
    const asked = Date.now();
    await cancel.click();
    const shown = view.locator('.error-view', { hasText: /cancelled/i }).first();
    await shown.waitFor({ timeout: 5000 });
    const took = Date.now() - asked;
    expect(took < 3000, `the cancel ended the wait at once: ${took} ms`);
    await until('the server no longer runs the grid\'s reads', () => waitingOnLock() === 0, 5000);
    // The server's last answer may still be on its way to the screen.
    let text = await view.innerText();
    for (let i = 0; i < 50 && text.includes('Cancelling…'); ++i) {
      await new Promise((r) => setTimeout(r, 100));
      text = await view.innerText();
    }
    expect(!text.includes('Cancelling…'), 'the grid no longer says it is cancelling');
    expect(!/lost|statement timeout/i.test(text), `the words are the cancel's own: ${text}`);
    await page.screenshot({ path: join(shots, 'grid-look-cancelled.png') });
    releaseLock();
  });

  await test('Structure of a table held whole says it reads and its Cancel ends the read at once', async () => {
    await holdLock('shape_held');
    await treeRow(page, 'shape_held').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    const reading = page.locator('.tab-pane:not([hidden]) .structure-tab [aria-label="Reading"]');
    await reading.waitFor({ timeout: 5000 });
    await until('the structure read waits on the lock on the server', () => waitingOnLock() >= 1);
    const asked = Date.now();
    await reading.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.locator('.tab-pane:not([hidden]) .structure-tab', { hasText: /cancelled/i }).waitFor({ timeout: 5000 });
    expect(Date.now() - asked < 3000, `the cancel ended the read at once: ${Date.now() - asked} ms`);
    await until('the server no longer runs the structure read', () => waitingOnLock() === 0, 5000);
    expect((await reading.count()) === 0, 'the view no longer says it reads');
    releaseLock();
    // The cancelled view finds its way back on its own: Retry reads the table again, now free.
    const structure = page.locator('.tab-pane:not([hidden]) .structure-tab');
    await structure.getByRole('button', { name: 'Retry', exact: true }).click();
    await structure.getByRole('heading', { name: 'Columns' }).waitFor({ timeout: 10000 });
    expect(!/cancelled/i.test(await structure.innerText()), 'the cancelled words are gone once read again');
  });

  await test("the explorer's Count rows of a table held whole shows the count it waits on, and its Cancel ends it at once", async () => {
    await holdLock('count_held');
    await treeRow(page, 'count_held').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Count rows' }).click();
    const counting = page.locator('[aria-label="Counting rows"]');
    await counting.waitFor({ timeout: 5000 });
    await until('the count waits on the lock on the server', () => waitingOnLock() >= 1);
    const asked = Date.now();
    await counting.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.locator('.error-view', { hasText: /cancelled/i }).first().waitFor({ timeout: 5000 });
    expect(Date.now() - asked < 3000, `the cancel ended the count at once: ${Date.now() - asked} ms`);
    await until('the server no longer runs the count', () => waitingOnLock() === 0, 5000);
    expect((await counting.count()) === 0, 'the explorer no longer says it counts');
    releaseLock();
  });

  await test('the schema diff offers Cancel while it compares, which ends its reads at once', async () => {
    await holdLock('diff_held');
    await page.getByRole('button', { name: 'Schema diff' }).click();
    const diff = page.locator('.tab-pane:not([hidden]) .schema-diff');
    await diff.waitFor({ timeout: 10000 });
    await diff.getByLabel('Source schema').fill(schema);
    await diff.getByLabel('Target schema').fill(schema);
    await diff.getByRole('button', { name: 'Compare', exact: true }).click();
    await until('the schema diff waits on the lock on the server', () => waitingOnLock() >= 1);
    const cancel = diff.getByRole('button', { name: 'Cancel', exact: true });
    await cancel.waitFor({ timeout: 5000 });
    await page.screenshot({ path: join(shots, 'schema-diff-waits.png') });
    const asked = Date.now();
    await cancel.click();
    await diff.getByText('Cancelled: The schema diff was cancelled.').waitFor({ timeout: 5000 });
    const took = Date.now() - asked;
    expect(took < 3000, `the cancel ended the diff at once: ${took} ms`);
    await until('the server no longer runs the diff\'s reads', () => waitingOnLock() === 0, 5000);
    expect((await cancel.count()) === 0, 'no Cancel is left once the diff has ended');
    expect(await diff.getByRole('button', { name: 'Compare', exact: true }).isEnabled(), 'Compare answers again');
    await page.screenshot({ path: join(shots, 'schema-diff-cancelled.png') });
    releaseLock();
  });

  await test("a reloaded page's word that the page before it closed its connection goes once the user connects again", async () => {
    await reloadAsked(page);
    await page.waitForSelector('.appbar', { timeout: 15000 });
    const notice = page.locator('.notices .notice-toast', { hasText: /connect again/i });
    await notice.first().waitFor({ timeout: 15000 });
    await connectFromList(page, 'Catalogue Cancel');
    const deadline = Date.now() + 5000;
    while ((await notice.count()) > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    expect((await notice.count()) === 0, 'the word to connect again is gone once connected');
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL setup\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
  await describePage(page, join(shots, 'catalogue-cancel-setup-failed.png'));
} finally {
  if (holder) releaseLock();
  await browser?.close().catch(() => {});
  await core?.close();
  dropSchema(pg, schema, counts);
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
