// Exports as a user walks them, against the real core and the PostgreSQL of
// the test services: a table exported to CSV from the explorer to a path
// typed as a browser user types it and read back, the filtered rows of the table view and one row chosen in its grid,
// a typed path onto an existing file that asks before replacing it (the job
// hidden from the tray while the question waits), a typed path into the
// program's own data folder that is refused, and a large query result
// exported to a typed path and cancelled from the Jobs tray, which leaves
// the file that stood there untouched; an export whose query is slow to give
// its first row is cancelled from the dialog itself, the tray being behind it.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-export.mjs
// Screenshots of the dialog and the tray in both themes go to E2E_SHOTS.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectPostgres, describePage, dropSchema, expect, expectStartView, finish, launchPage, openTreePath, psqlAs, realRun,
  shotsInBothThemes, startServe, steps, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_PG_HOST', 'CV_PG_PORT', 'CV_SECRET_SERVICE_WRAPPER'], 'export');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, user: 'postgres', database: 'postgres' };
const schema = `e2e_exp_${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 7)}`;
const psql = (sql) => psqlAs(pg, sql);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-export-home-'));
const out = join(home, 'exports');
mkdirSync(out);
const chosen = join(out, 'items.csv');
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'export-failed.png')) });
try {
  psql(`create schema ${schema};
        create table ${schema}.items(id int primary key, name text not null, note text);
        insert into ${schema}.items values (1, 'a,b', null), (2, 'say "hi"', 'x'), (3, 'café', '');`);
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const shotBoth = shotsInBothThemes(() => page, shots, 'export');
  const exportDialog = page.locator('.modal[aria-label="Export"]');
  const tray = page.locator('.jobs');
  const openTray = async () => {
    if ((await tray.locator('.jobs-panel').count()) === 0) await tray.locator('button').first().click();
  };
  // Runs `sql` in a new editor tab and exports its result to `file`, typed as
  // in a browser; `replace`: the file stands there and the question is answered Replace.
  const exportFromEditor = async (sql, file, { replace = false, detach = true } = {}) => {
    const editor = '.tab-pane:not([hidden]) .editor-tab';
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector(`${editor} .cm-content`);
    await page.evaluate((e) => document.querySelector(`${e} .cm-content`).focus(), editor);
    await page.keyboard.insertText(sql);
    await page.keyboard.press('Escape');
    await page.locator(`${editor} .toolbar`).getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForSelector(`${editor} .results-foot`, { timeout: 60000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()}`);
    });
    await page.locator(`${editor} .results-foot`).getByRole('button', { name: 'Export…' }).click();
    await exportDialog.waitFor({ timeout: 10000 });
    await exportDialog.getByPlaceholder('/home/me/export.csv').fill(file);
    await exportDialog.getByRole('button', { name: 'Export', exact: true }).click();
    if (replace) {
      const ask = page.getByRole('alertdialog');
      await ask.waitFor({ timeout: 20000 });
      await ask.getByRole('button', { name: 'Replace', exact: true }).click();
    }
    if (detach) await exportDialog.waitFor({ state: 'detached', timeout: 10000 });
  };

  await page.goto(url);

  await test('the start view of a fresh data folder', async () => {
    await expectStartView(page);
  });

  await test('a PostgreSQL connection is saved and connected', async () => {
    await connectPostgres(page, pg, 'E2E Export');
  });

  await test('a table exported to CSV from the explorer reads back whole', async () => {
    await openTreePath(page, [pg.database, schema]);
    await treeRow(page, 'items').waitFor({ timeout: 15000 });
    await treeRow(page, 'items').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Export…' }).click();
    await exportDialog.waitFor({ timeout: 10000 });
    // Each format shows only its own options.
    await exportDialog.getByRole('tab', { name: 'JSON' }).click();
    expect((await exportDialog.getByLabel('Delimiter').count()) === 0, 'JSON has no delimiter');
    await exportDialog.getByRole('tab', { name: 'CSV' }).click();
    expect((await exportDialog.getByLabel('Delimiter').inputValue()) === ',', 'CSV starts with a comma');
    expect((await exportDialog.getByRole('button', { name: 'Choose…' }).count()) === 0, 'no native dialog is offered in a browser');
    // A refused path is answered in the dialog, which stays open for another.
    const missing = join(out, 'no such folder', 'items.csv');
    for (const [typed, said] of [['items.csv', 'Type an absolute path, beginning with /.'], [missing, missing]]) {
      await exportDialog.getByPlaceholder('/home/me/export.csv').fill(typed);
      await exportDialog.getByRole('button', { name: 'Export', exact: true }).click();
      await exportDialog.locator('.error-view').filter({ hasText: said }).waitFor({ timeout: 15000 }).catch(async () => {
        throw new Error(`no error naming ${said}: ${await errorText()}`);
      });
    }
    await shotBoth('dialog-missing-folder');
    expect(!existsSync(join(out, 'no such folder')), 'no folder was made');
    await exportDialog.getByPlaceholder('/home/me/export.csv').fill(chosen);
    await shotBoth('dialog');
    await exportDialog.getByRole('button', { name: 'Export', exact: true }).click();
    await exportDialog.waitFor({ state: 'detached', timeout: 10000 });
    await openTray();
    await page.waitForFunction(() => document.querySelector('.jobs .job.done'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`the job did not finish: ${await tray.innerText()}`);
    });
    await shotBoth('tray-done');
    const text = readFileSync(chosen, 'utf8');
    // NULL is an empty field, the empty text a quoted one.
    const expected = 'id,name,note\n1,"a,b",\n2,"say ""hi""",x\n3,café,""\n';
    expect(text === expected, `the file: ${JSON.stringify(text)}`);
    const entries = readdirSync(out);
    expect(entries.length === 1, `only the export is left in its folder: ${entries.join(', ')}`);
    // The two refused paths left failed jobs beside the one that finished.
    const failed = await tray.locator('.job.failed').allInnerTexts();
    expect(failed.length === 2, `two refused exports: ${failed.join(' | ')}`);
    expect(failed.every((t) => !t.includes('Starting')), `a refused export never started: ${failed.join(' | ')}`);
    const done = await tray.locator('.job.done').innerText();
    expect(done.includes('3 rows ·'), `the finished job reads what it wrote: ${done}`);
    while ((await tray.getByRole('button', { name: 'Dismiss' }).count()) > 0) await tray.getByRole('button', { name: 'Dismiss' }).first().click();
  });

  await test('the table view exports its filtered rows, and a row chosen in the grid', async () => {
    const pane = '.tab-pane:not([hidden]) .table-view';
    const cell = (row, col) => page.locator(`${pane} .g-row[aria-rowindex="${row + 1}"] .g-cell[aria-colindex="${col + 1}"]`);
    const choose = (label) => page.locator('.grid-menu [role=menuitem]', { hasText: new RegExp(`^${label}$`) }).click();
    const exportTo = async (file) => {
      await exportDialog.waitFor({ timeout: 10000 });
      await exportDialog.getByPlaceholder('/home/me/export.csv').fill(file);
      await exportDialog.getByRole('button', { name: 'Export', exact: true }).click();
      await exportDialog.waitFor({ state: 'detached', timeout: 10000 });
      const deadline = Date.now() + 20000;
      while (!existsSync(file) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      return existsSync(file) ? readFileSync(file, 'utf8') : '(no file)';
    };
    await treeRow(page, 'items').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Open data' }).click();
    await page.waitForSelector(`${pane} .g-row .g-cell`, { timeout: 15000 });
    // Only the row whose note is x stays on screen, and only it is exported.
    await cell(2, 3).click({ button: 'right' });
    await choose('Filter by this value');
    await page.waitForFunction(() => document.querySelector('.tab-pane:not([hidden]) .table-view .grid')?.getAttribute('aria-rowcount') === '2', null, { timeout: 10000 });
    await page.locator(`${pane} .toolbar`).getByRole('button', { name: 'Export…' }).click();
    const filtered = await exportTo(join(out, 'filtered.csv'));
    expect(filtered === 'id,name,note\n2,"say ""hi""",x\n', `the filtered export: ${JSON.stringify(filtered)}`);
    await page.locator('.tab-pane:not([hidden]) .filter-bar').getByRole('button', { name: 'Clear' }).click();
    await page.waitForFunction(() => document.querySelector('.tab-pane:not([hidden]) .table-view .grid')?.getAttribute('aria-rowcount') === '4', null, { timeout: 10000 });
    await cell(3, 2).click();
    await cell(3, 2).click({ button: 'right' });
    await choose('Export row…');
    const one = await exportTo(join(out, 'row.csv'));
    expect(one === 'id,name,note\n3,café,""\n', `the row: ${JSON.stringify(one)}`);
  });

  await test('a finished export reads its result and duration; the tray closes on Escape and on a click outside', async () => {
    const file = join(out, 'twenty.csv');
    await exportFromEditor('select g from generate_series(1, 20000) g', file);
    await openTray();
    const job = tray.locator('.job.done', { hasText: 'twenty.csv' });
    await job.waitFor({ timeout: 60000 }).catch(async () => {
      throw new Error(`the job did not finish: ${await tray.innerText()}`);
    });
    const done = await job.innerText();
    expect(done.includes('20,000 rows ·'), `every row written, not the last report: ${done}`);
    const line = (await job.locator('.job-progress .muted').innerText()).trim();
    expect(/^20,000 rows · [\d.]+ [KM]?B · (< 1 ms|\d+ ms|\d+\.\d+ s|\d+ min \d+ s)$/.test(line), `the result, then how long it took: ${line}`);
    await shotBoth('tray-finished');
    await page.keyboard.press('Escape');
    await tray.locator('.jobs-panel').waitFor({ state: 'detached', timeout: 5000 }).catch(() => {
      throw new Error('the tray stayed open on Escape');
    });
    await openTray();
    await page.locator('.tab-pane:not([hidden]) .editor-tab .cm-content').click();
    await tray.locator('.jobs-panel').waitFor({ state: 'detached', timeout: 5000 }).catch(() => {
      throw new Error('the tray stayed open on a click outside');
    });
    await openTray();
    while ((await tray.getByRole('button', { name: 'Dismiss' }).count()) > 0) await tray.getByRole('button', { name: 'Dismiss' }).first().click();
  });

  await test('an export onto the typed path of an existing file asks first; the job waits unseen', async () => {
    const file = join(out, 'kept.csv');
    writeFileSync(file, 'kept\n');
    await exportFromEditor('select 7 as n', file, { detach: false });
    const ask = page.getByRole('alertdialog');
    await ask.waitFor({ timeout: 20000 });
    const question = await ask.innerText();
    expect(question.includes(`Replace ${file}?`) && question.includes(`${file} already exists. The export replaces it.`),
      `the question names the file: ${question}`);
    const jobs = (await tray.count()) === 0 ? '' : await tray.innerText();
    expect(!/running/.test(jobs), `no job runs in the tray while the question waits: ${jobs}`);
    await shotBoth('export-replace-ask');
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached', timeout: 10000 });
    expect(readFileSync(file, 'utf8') === 'kept\n', 'declined: the file stands as it was');
    expect((await exportDialog.count()) === 1 && (await errorText()) === '', 'declined: the dialog stays, with no error');

    await exportDialog.getByRole('button', { name: 'Export', exact: true }).click();
    await ask.waitFor({ timeout: 20000 });
    await ask.getByRole('button', { name: 'Replace', exact: true }).click();
    const deadline = Date.now() + 20000;
    while (readFileSync(file, 'utf8') === 'kept\n' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    expect(readFileSync(file, 'utf8') === 'n\n7\n', `replaced: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    await exportDialog.waitFor({ state: 'detached', timeout: 10000 });
  });

  await test('an export into the program\'s own data folder is refused in the dialog', async () => {
    const data = join(home, 'data');
    const [folder] = readdirSync(data);
    const store = join(data, folder, 'corvalith.db');
    // Typed with "..", which the core resolves before it judges the path.
    await exportFromEditor('select 1 as n', `${out}/../data/${folder}/corvalith.db`, { detach: false });
    await exportDialog.locator('.error-view').waitFor({ timeout: 20000 });
    const text = await errorText();
    expect(text.includes(`is in Corvalith's own data folder ${join(data, folder)}. Choose another file.`), `the refusal says why: ${text}`);
    expect((await page.getByRole('alertdialog').count()) === 0, 'nothing is asked for a refused path');
    expect(readFileSync(store).subarray(0, 16).toString('latin1') === 'SQLite format 3\0', 'the store is still a database');
    await exportDialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await exportDialog.waitFor({ state: 'detached', timeout: 10000 });
  });

  await test('a large export cancelled from the Jobs tray leaves the older file whole', async () => {
    const older = join(out, 'big.csv');
    writeFileSync(older, 'an older export\n');
    // Browser mode: the path is typed, as no native dialog exists here.
    await exportFromEditor("select g, repeat('x', 200) as pad from generate_series(1, 30000000) g", older, { replace: true });
    await openTray();
    // Rows are being written before the cancel is sent.
    await page.waitForFunction(() => /[1-9][\d,]* rows ·/.test(document.querySelector('.jobs .job.running')?.textContent ?? ''), null, { timeout: 60000 }).catch(async () => {
      throw new Error(`no progress: ${await tray.innerText()}`);
    });
    await shotBoth('tray-running');
    await tray.locator('.job.running').getByRole('button', { name: 'Cancel' }).click();
    await page.waitForFunction(() => document.querySelector('.jobs .job.cancelled'), null, { timeout: 30000 }).catch(async () => {
      throw new Error(`the job was not cancelled: ${await tray.innerText()}`);
    });
    expect((await tray.locator('.job.cancelled').innerText()).includes('Cancelled'), 'the tray says Cancelled');
    expect(readFileSync(older, 'utf8') === 'an older export\n', 'the older file is untouched');
    const left = readdirSync(out).filter((n) => n.endsWith('.partial'));
    expect(left.length === 0, `no partial file is left: ${left.join(', ')}`);
    expect(existsSync(chosen), 'the first export is still there');
  });

  await test('an export whose first row is slow to come is cancelled from its own dialog', async () => {
    // The tray lies behind the dialog until the first progress; the dialog's
    // own Cancel ends the job while the server still sleeps. The export's own
    // run of the query (in a read-only transaction) sleeps a minute, the
    // editor's none.
    const sql = "select n from generate_series(1, 3) n, pg_sleep(case when current_setting('transaction_read_only') = 'on' then 60 else 0 end)";
    const cases = [
      ['a new file', join(out, 'slow-new.csv'), false],
      ['an existing file replaced', join(out, 'slow-kept.csv'), true],
    ];
    for (const [what, file, replace] of cases) {
      if (replace) writeFileSync(file, 'kept\n');
      await exportFromEditor(sql, file, { detach: false, replace });
      const cancel = exportDialog.getByRole('button', { name: 'Cancel the export' });
      await cancel.waitFor({ timeout: 20000 }).catch(async () => {
        throw new Error(`${what}: no Cancel in the dialog: ${await exportDialog.innerText()}`);
      });
      const status = await exportDialog.getByRole('status').innerText();
      expect(status.includes('Progress and Cancel are also in the Jobs tray once this dialog is closed.'), `${what}: the dialog says where else Cancel is: ${status}`);
      const clicked = Date.now();
      await cancel.click();
      await exportDialog.locator('.error-view').waitFor({ timeout: 10000 }).catch(async () => {
        throw new Error(`${what}: the export was not ended by its Cancel: ${await exportDialog.innerText()}`);
      });
      const took = Date.now() - clicked;
      expect(took < 5000, `${what}: the cancel ended the export at once: ${took} ms`);
      const text = await errorText();
      expect(/cancel/i.test(text), `${what}: the dialog says the export was cancelled: ${text}`);
      expect(replace ? readFileSync(file, 'utf8') === 'kept\n' : !existsSync(file), `${what}: the file is as it was`);
      expect(readdirSync(out).filter((n) => n.endsWith('.partial')).length === 0, `${what}: no partial file is left`);
      await exportDialog.getByRole('button', { name: 'Cancel', exact: true }).click();
      await exportDialog.waitFor({ state: 'detached', timeout: 10000 });
    }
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
  dropSchema(pg, schema, counts);
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
