// Imports as a user walks them, against the real core and the PostgreSQL of
// the test services, on a Production connection that asks before each
// import: a CSV file whose path is typed as a browser user types it is
// previewed and mapped; a declined question
// runs nothing; its bad
// record stops the import before anything is written, and the rerun that
// skips it writes the others, counted with psql. A malformed file shows the
// reader's sentence in the preview, a JSON file is mapped by key, and a
// large import is stopped from the dialog with what was committed left as
// the reply says. The Jobs tray reads the refused imports as refused, with
// their problems, and the stopped one as cancelled.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-import.mjs
// Screenshots of the dialog in both themes go to E2E_SHOTS.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectPostgres, describePage, dropSchema, expect, expectStartView, finish, launchPage, openTreePath, psqlAs, realRun,
  shotsInBothThemes, startServe, steps, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_PG_HOST', 'CV_PG_PORT', 'CV_SECRET_SERVICE_WRAPPER'], 'import');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, user: 'postgres', database: 'postgres' };
const schema = `e2e_imp_${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 7)}`;
const psql = (sql) => psqlAs(pg, sql);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-import-home-'));
const files = join(home, 'files');
mkdirSync(files);
const chosen = join(files, 'items.csv');
// Quoted empty fields: an unquoted one reads as NULL, a quoted one as the empty text.
writeFileSync(chosen, 'ID,Name,score\n1,ann,1.5\n2,bob,x\n3,cy,""\n');
// A quoted empty date: the empty text, which no timestamp reads (an unquoted
// empty field, as the program's own export writes a NULL, imports as NULL).
const dated = join(files, 'dated.csv');
writeFileSync(dated, 'id,name,score,seen\n7,gil,"",""\n');
const broken = join(files, 'broken.csv');
writeFileSync(broken, 'id,name\n1,a\n2,"never closed\n');
const objects = join(files, 'items.json');
writeFileSync(objects, '[{"id": 10, "name": "jay", "score": 2.25},\n {"id": 11, "name": null}]\n');
// A bytea column, which the grid cannot edit, as the program's own CSV export writes it.
const bytes = join(files, 'blobs.csv');
writeFileSync(bytes, 'id,data,total\n1,\\x00ff10,\n2,,\n');
const big = join(files, 'big.csv');
{
  const lines = ['id,name'];
  for (let i = 1; i <= 300000; i++) lines.push(`${i},n${i % 1000}`);
  writeFileSync(big, lines.join('\n') + '\n');
}
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'import-failed.png')) });
try {
  psql(`create schema ${schema};
        create table ${schema}.items(id int primary key, name varchar(10) not null, score numeric(6,2), seen timestamp);
        create table ${schema}.blobs(id int primary key, data bytea, total int generated always as (id * 2) stored);`);
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const shotBoth = shotsInBothThemes(() => page, shots, 'import');
  const dialog = page.locator('.modal[aria-label="Import into items"]');
  const result = dialog.locator('[aria-label="Import result"]');
  const tray = page.locator('.jobs');
  const count = () => psql(`select count(*) from ${schema}.items`);
  // Every import on Production asks first; this answers yes.
  const importConfirmed = async (label) => {
    await dialog.getByRole('button', { name: label, exact: true }).click();
    const alert = page.locator('[role=alertdialog]');
    await alert.waitFor({ timeout: 15000 });
    expect((await alert.locator('h2').innerText()) === 'Write to production?', `the question: ${await alert.innerText()}`);
    await alert.getByRole('button', { name: 'Cancel' }).locator('xpath=following-sibling::button').click();
  };

  await page.goto(url);

  await test('the start view of a fresh data folder', async () => {
    await expectStartView(page);
  });

  await test('a Production PostgreSQL connection is saved and connected', async () => {
    await connectPostgres(page, pg, 'E2E Import', { environment: 'Production' });
  });

  await test('a CSV file typed into the dialog is previewed and mapped by name', async () => {
    await openTreePath(page, [pg.database, schema]);
    await treeRow(page, 'items').waitFor({ timeout: 15000 });
    await treeRow(page, 'items').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Import…' }).click();
    await dialog.waitFor({ timeout: 10000 });
    expect((await dialog.getByRole('button', { name: 'Choose…' }).count()) === 0, 'no native dialog is offered in a browser');
    await dialog.getByPlaceholder('/home/me/data.csv').fill(chosen);
    await dialog.getByRole('button', { name: 'Preview', exact: true }).click();
    await dialog.locator('[aria-label="Preview"] td', { hasText: /^bob$/ }).waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`no preview: ${await errorText()}`);
    });
    expect((await dialog.getByPlaceholder('/home/me/data.csv').inputValue()) === chosen, 'the chosen file is shown');
    // The quoted empty score of the last record reads as an empty text.
    const cells = await dialog.locator('[aria-label="Preview"] tbody tr').last().locator('td').allTextContents();
    expect(JSON.stringify(cells) === JSON.stringify(['3', 'cy', '']), `the last record: ${JSON.stringify(cells)}`);
    // Header names match the columns whatever their letter case.
    expect((await dialog.getByLabel('Source of id').inputValue()) === '0', 'id comes from the first field');
    expect((await dialog.getByLabel('Source of name').inputValue()) === '1', 'name comes from the second field');
    expect((await dialog.getByLabel('Source of score').inputValue()) === '2', 'score comes from the third field');
    await shotBoth('preview');
  });

  await test('the import asks before writing to Production; declined, nothing runs', async () => {
    await dialog.getByRole('button', { name: 'Import', exact: true }).click();
    const alert = page.locator('[role=alertdialog]');
    await alert.waitFor({ timeout: 15000 });
    await alert.getByRole('button', { name: 'Cancel' }).click();
    await alert.waitFor({ state: 'detached', timeout: 10000 });
    // The tray lies under the dialog's backdrop: its state is read, not clicked through.
    await tray.locator('button').first().dispatchEvent('click');
    await tray.locator('.job.cancelled').waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`the job was not cancelled: ${await tray.innerText()}`);
    });
    await tray.getByRole('button', { name: 'Dismiss' }).dispatchEvent('click');
    expect((await result.count()) === 0 && (await dialog.locator('.error-view').count()) === 0, 'no result and no error');
    expect(count() === '0', 'nothing was written');
  });

  await test('a bad record stops the import before anything is written', async () => {
    await importConfirmed('Import');
    await result.waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()}`);
    });
    const text = await result.innerText();
    expect(text.includes('Nothing was imported.'), `the result: ${text}`);
    expect(text.includes('Fix the rows below, or choose to skip invalid rows.'), `the reason: ${text}`);
    const shown = await result.locator('[aria-label="Problems"] tbody tr').evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent)));
    expect(JSON.stringify(shown) === JSON.stringify([['2', 'score', 'score `x` is not a number'],
      ['3', 'score', 'score: an empty value is not a number (to import empty fields as NULL, choose "Empty fields are NULL")']]),
      `the problems, an empty value in words: ${JSON.stringify(shown)}`);
    expect(count() === '0', 'no row was written');
    // The preview and the mapping stay for the next try.
    expect((await dialog.locator('[aria-label="Preview"] td', { hasText: /^bob$/ }).count()) === 1, 'the preview stays');
    expect((await dialog.getByLabel('Source of id').inputValue()) === '0', 'the mapping stays');
    await shotBoth('refused');
  });

  await test('a quoted empty date is named by row and column, in view, with the option offered', async () => {
    await dialog.getByPlaceholder('/home/me/data.csv').fill(dated);
    await dialog.getByRole('button', { name: 'Preview', exact: true }).click();
    await dialog.locator('[aria-label="Preview"] td', { hasText: /^gil$/ }).waitFor({ timeout: 10000 });
    await dialog.getByLabel('Source of score').selectOption('');
    await importConfirmed('Import again');
    await page.waitForFunction(() => /is empty, which/.test(document.querySelector('[aria-label="Import result"]')?.textContent ?? ''), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()} ${await dialog.innerText()}`);
    });
    const shown = await result.locator('[aria-label="Problems"] tbody tr').first().locator('td').allTextContents();
    expect(shown[0] === '1' && shown[1] === 'seen' && shown[2].startsWith('seen is empty, which timestamp'), `the problem: ${JSON.stringify(shown)}`);
    // The problem is where the user looks: inside the dialog's visible body.
    const inView = await result.evaluate((node) => {
      const body = node.closest('.modal-body') ?? node.closest('.modal');
      const a = node.getBoundingClientRect();
      const b = body.getBoundingClientRect();
      return a.top >= b.top - 1 && a.top < b.bottom && a.top < window.innerHeight;
    });
    expect(inView, 'the result is scrolled into view');
    const offer = result.getByRole('button', { name: 'Empty fields are NULL', exact: true });
    expect((await offer.count()) === 1, 'the option is offered in the result');
    await shotBoth('empty-field');
    await offer.click();
    const alert = page.locator('[role=alertdialog]');
    await alert.waitFor({ timeout: 15000 });
    await alert.getByRole('button', { name: 'Cancel' }).locator('xpath=following-sibling::button').click();
    await page.waitForFunction(() => /Imported 1 row/.test(document.querySelector('[aria-label="Import result"]')?.textContent ?? ''), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()} ${await dialog.innerText()}`);
    });
    expect(await dialog.getByLabel('Empty fields are NULL').isChecked(), 'the option is now on');
    expect(psql(`select count(*) from ${schema}.items where id = 7 and seen is null`) === '1', 'the empty date is NULL');
    psql(`truncate ${schema}.items`);
    await dialog.getByLabel('Empty fields are NULL').uncheck();
    await dialog.getByPlaceholder('/home/me/data.csv').fill(chosen);
    await dialog.getByRole('button', { name: 'Preview', exact: true }).click();
    await dialog.locator('[aria-label="Preview"] td', { hasText: /^bob$/ }).waitFor({ timeout: 10000 });
  });

  await test('a changed option reads the file again and keeps the mapping the user chose', async () => {
    await dialog.getByLabel('Source of score').selectOption('');
    await dialog.getByLabel('Empty fields are NULL').check();
    // No click on Preview: the option reads the file again.
    await dialog.locator('[aria-label="Preview"] tbody tr').last().locator('td', { hasText: /^NULL$/ }).waitFor({ timeout: 10000 });
    expect((await dialog.getByLabel('Source of score').inputValue()) === '', 'the skipped score stays skipped');
    await dialog.getByLabel('Source of score').selectOption('2');
    expect(await dialog.getByRole('button', { name: 'Import again', exact: true }).isEnabled(), 'Import again can be pressed');
  });

  await test('"Skip invalid rows" in the result imports the others', async () => {
    await importConfirmed('Import again');
    await result.waitFor({ timeout: 20000 });
    await page.waitForFunction(() => /Nothing was imported/.test(document.querySelector('[aria-label="Import result"]')?.textContent ?? ''), null, { timeout: 20000 });
    expect(!(await dialog.getByLabel('Skip invalid rows').isChecked()), 'skipping is still off');
    await importConfirmed('Skip invalid rows');
    await page.waitForFunction(() => /Imported 2 rows, 1 invalid row skipped/.test(document.querySelector('[aria-label="Import result"]')?.textContent ?? ''), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()} ${problems.join(' | ')} ${await dialog.innerText()}`);
    });
    expect(count() === '2', `two rows: ${count()}`);
    expect(psql(`select name || ':' || coalesce(score::text, 'null') from ${schema}.items order by id`) === 'ann:1.50\ncy:null', 'the rows as in the file');
    await shotBoth('done');
  });

  await test('a malformed file shows where it breaks', async () => {
    await dialog.getByPlaceholder('/home/me/data.csv').fill(broken);
    await dialog.getByRole('button', { name: 'Preview', exact: true }).click();
    await page.waitForFunction(() => /no closing quote/.test(document.querySelector('.modal .error-view')?.textContent ?? ''), null, { timeout: 10000 });
    expect((await errorText()).includes('CSV error: the quoted field that starts on line 3 has no closing quote.'), await errorText());
    expect((await dialog.locator('[aria-label="Preview"]').count()) === 0, 'no preview is shown');
  });

  await test('a JSON file is mapped by key and its refused object skipped', async () => {
    await dialog.getByPlaceholder('/home/me/data.csv').fill(objects);
    expect((await dialog.getByRole('tab', { name: 'JSON' }).getAttribute('aria-selected')) === 'true', 'the name picks JSON');
    await dialog.getByRole('button', { name: 'Preview', exact: true }).click();
    await dialog.locator('[aria-label="Preview"] td', { hasText: /^jay$/ }).waitFor({ timeout: 10000 });
    expect((await dialog.getByLabel('Source of score').inputValue()) === 'score', 'score comes from its key');
    await importConfirmed('Import again');
    await page.waitForFunction(() => /Imported 1 row, 1 invalid row skipped/.test(document.querySelector('[aria-label="Import result"]')?.textContent ?? ''), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()} ${await dialog.innerText()}`);
    });
    const problem = await result.locator('[aria-label="Problems"] tbody tr').first().locator('td').allTextContents();
    expect(JSON.stringify(problem) === JSON.stringify(['2', 'name', 'name cannot be NULL']), `the problem: ${JSON.stringify(problem)}`);
    expect(psql(`select name || ':' || score from ${schema}.items where id >= 10`) === 'jay:2.25', 'the object as in the file');
  });

  await test('a large import stopped from the dialog keeps only what it says was committed', async () => {
    psql(`truncate ${schema}.items`);
    await dialog.getByPlaceholder('/home/me/data.csv').fill(big);
    expect((await dialog.getByRole('tab', { name: 'CSV' }).getAttribute('aria-selected')) === 'true', 'the name picks CSV');
    await dialog.getByRole('button', { name: 'Preview', exact: true }).click();
    await dialog.locator('[aria-label="Preview"] td', { hasText: /^n20$/ }).waitFor({ timeout: 10000 });
    await dialog.getByLabel('Rows per commit (0: all in one)').fill('1000');
    await importConfirmed('Import again');
    await dialog.getByRole('button', { name: 'Stop import' }).click({ timeout: 10000 });
    await page.waitForFunction(
      () => document.querySelector('.modal [aria-label="Import result"]') || /cancelled/.test(document.querySelector('.modal .error-view')?.textContent ?? ''),
      null,
      { timeout: 60000 },
    );
    const stoppedResult = await result.count();
    if (stoppedResult) {
      const text = await result.innerText();
      const m = /The transfer was cancelled\. (\d+) rows were committed before this\./.exec(text);
      expect(m !== null, `the result: ${text}`);
      expect(count() === m[1], `the table holds what was committed: ${count()} vs ${m[1]}`);
    } else {
      expect((await errorText()).includes('The transfer was cancelled.'), await errorText());
      expect(count() === '0', `nothing was written while checking: ${count()}`);
    }
    await shotBoth('stopped');
  });

  await test('the Jobs tray reads an import refused by its check as refused, with its reason, never as done', async () => {
    await dialog.locator('.modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
    await dialog.waitFor({ state: 'detached', timeout: 10000 });
    await tray.locator('> button').click();
    const jobs = await tray.locator('.jobs-panel .job').evaluateAll((rows) => rows.map((r) => ({
      state: r.className.replace('job ', ''),
      head: r.querySelector('.job-progress > span:first-child')?.textContent ?? '',
      line: r.querySelector('.job-progress .muted')?.textContent ?? '',
    })));
    const took = String.raw`(< 1 ms|\d+ ms|\d+\.\d+ s)`;
    const shown = JSON.stringify(jobs);
    expect(jobs.every((j) => !(j.state === 'done' && /^0 rows written/.test(j.line))), `no refused import reads as done: ${shown}`);
    const refused = jobs.filter((j) => j.state === 'failed' && j.head === 'Nothing was imported.');
    // The bad record of the first file, the empty date, then the bad score once more.
    expect(refused.length === 3, `three refused imports: ${shown}`);
    expect(new RegExp(`^2 records have problems · ${took}$`).test(refused[0]?.line ?? ''), `the first names its problems: ${shown}`);
    expect(refused.slice(1).every((j) => new RegExp(`^1 record has a problem · ${took}$`).test(j.line)), `the others name theirs: ${shown}`);
    expect(jobs.at(-1)?.head === 'Cancelled', `the import stopped from the dialog reads as cancelled: ${shown}`);
    await page.waitForSelector('.notice-toast', { state: 'detached', timeout: 15000 });
    await shotBoth('tray-refused');
  });

  await test('the Jobs tray reads what each finished import wrote and skipped, and how long it took', async () => {
    const lines = await tray.locator('.jobs-panel .job.done .job-progress .muted').allInnerTexts();
    const took = String.raw`(< 1 ms|\d+ ms|\d+\.\d+ s)`;
    for (const [what, written] of [['the CSV file', '2 rows written · 1 row skipped'], ['the JSON file', '1 row written · 1 row skipped']]) {
      expect(lines.some((l) => new RegExp(`^${written} · ${took}$`).test(l.trim())), `${what} reads "${written}", not its last report: ${lines.join(' | ')}`);
    }
    await page.waitForSelector('.notice-toast', { state: 'detached', timeout: 15000 });
    await shotBoth('tray');
    await tray.locator('> button').click();
  });

  await test('a bytea column the grid cannot edit is offered, mapped by name and filled from its exported text', async () => {
    const blobs = page.locator('.modal[aria-label="Import into blobs"]');
    await treeRow(page, 'blobs').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Import…' }).click();
    await blobs.waitFor({ timeout: 10000 });
    await blobs.getByPlaceholder('/home/me/data.csv').fill(bytes);
    await blobs.getByRole('button', { name: 'Preview', exact: true }).click();
    await blobs.locator('[aria-label="Preview"] td', { hasText: /^\\x00ff10$/ }).waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`no preview: ${await errorText()}`);
    });
    const offered = (await blobs.locator('[aria-label="Mapping"] tbody tr td:first-child').allTextContents()).map((t) => t.replace(/ \(required\)$/, ''));
    expect(JSON.stringify(offered) === JSON.stringify(['id', 'data']), `the columns offered, the computed one left out: ${JSON.stringify(offered)}`);
    expect((await blobs.getByLabel('Source of data').inputValue()) === '1', 'data comes from its own field');
    await blobs.getByRole('button', { name: 'Import', exact: true }).click();
    const alert = page.locator('[role=alertdialog]');
    await alert.waitFor({ timeout: 15000 });
    await alert.getByRole('button', { name: 'Cancel' }).locator('xpath=following-sibling::button').click();
    await page.waitForFunction(() => /Imported 2 rows/.test(document.querySelector('.modal[aria-label="Import into blobs"] [aria-label="Import result"]')?.textContent ?? ''), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()} ${await blobs.innerText()}`);
    });
    const stored = psql(`select id || ':' || coalesce(encode(data, 'hex'), 'null') from ${schema}.blobs order by id`);
    expect(stored === '1:00ff10\n2:null', `the bytes as in the file: ${stored}`);
    await blobs.locator('.modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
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
