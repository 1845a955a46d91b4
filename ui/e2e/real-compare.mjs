// Data compare in the packaged page against the real core, the PostgreSQL
// and the MariaDB of the test services, as a user walks it: a large compare
// cancelled from the screen, the plan, a compare of two tables with
// inserted, changed and deleted rows, the SQL shown, saved to a typed path
// (a folder that does not exist refused first, in the prompt; an existing
// file asked about before it is replaced) and applied after the confirmation, then a rerun that finds the
// tables identical; the same from PostgreSQL into MariaDB; a difference in a
// column no sync can write named, and the compare without it applied; a
// column the target computes left out until its box is ticked, the window
// saying so.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-compare.mjs
// Screenshots of each step in both themes go to E2E_SHOTS.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, dropSchema, expect, expectOffered, expectStartView, finish, launchPage, psqlAs, realRun, saveAndConnect, shotsInBothThemes, startServe, steps,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_MARIADB_HOST', 'CV_MARIADB_PLAIN_PORT', 'CV_MARIADB_USER', 'CV_MARIADB_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'real-compare',
);
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const schema = `e2e_dc_${tag}`;
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const maria = { host: process.env.CV_MARIADB_HOST, port: process.env.CV_MARIADB_PLAIN_PORT, user: process.env.CV_MARIADB_USER, password: process.env.CV_MARIADB_PASSWORD };
const psql = (sql) => psqlAs(pg, sql);
const mariaSql = (sql) => execFileSync('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`, '-N', '-e', sql], { encoding: 'utf8' }).trim();

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-compare-home-'));
const files = mkdtempSync(join(tmpdir(), 'cv-e2e-compare-files-'));
const scriptFile = join(files, 'sync.sql');
// The core's temporary folder, where the kept compares' journals live.
const tmp = join(files, 'tmp');
mkdirSync(tmp);
const journals = () => readdirSync(tmp).filter((n) => n.startsWith('corvalith-compare-'));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'compare-failed.png')) });
const shotBoth = shotsInBothThemes(() => page, shots, 'compare');
const pane = '.tab-pane:not([hidden])';
const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');

const connect = (engineName, fields, first) => saveAndConnect(page, engineName, fields, first);

const view = () => page.locator(`${pane} .data-compare`);
async function setSide(legend, { connection, database, schemaName, table }) {
  const side = view().getByRole('group', { name: legend });
  if (connection) await side.getByRole('combobox', { name: 'Connection' }).selectOption({ label: connection });
  if (database !== undefined) await side.getByRole('combobox', { name: 'Database' }).fill(database);
  if (schemaName !== undefined) await side.getByRole('combobox', { name: 'Schema' }).fill(schemaName);
  await side.getByRole('combobox', { name: 'Table' }).fill(table);
}
async function countsShown() {
  await view().locator('[aria-label=Counts]').waitFor({ timeout: 60000 }).catch(async () => {
    throw new Error(`no counts: ${await errorText()}`);
  });
  return (await view().locator('[aria-label=Counts] li strong').allInnerTexts()).join('/');
}
async function applyAll() {
  await view().getByRole('button', { name: 'Apply…' }).click();
  const review = page.locator('.modal').filter({ has: page.locator('[aria-label="Statements to run"]') });
  await review.waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no review of the statements: ${await errorText()}`); });
  const statements = await review.locator('.sql-preview').innerText();
  expect(/^DELETE FROM/m.test(statements) && /^INSERT INTO/m.test(statements), `the statements are shown first: ${statements}`);
  await shotBoth('apply-review');
  await review.getByRole('button', { name: 'Apply', exact: true }).click();
  const dialog = page.locator('[role=alertdialog]');
  const applied = view().locator('.compare-applied');
  await Promise.race([dialog.waitFor({ timeout: 20000 }), applied.waitFor({ timeout: 20000 })]).catch(async () => {
    throw new Error(`neither a question nor a result: ${await errorText()}`);
  });
  if (await dialog.isVisible()) {
    const body = await dialog.innerText();
    expect(/Deletes 1 row from tgt\./.test(body), `the question names the delete, worded for one: ${body}`);
    await shotBoth('apply-confirm');
    await dialog.getByRole('button', { name: 'Delete' }).click();
  }
  await applied.waitFor({ timeout: 30000 }).catch(async () => { throw new Error(`no apply result: ${await errorText()}`); });
  return applied.innerText();
}

try {
  psql(`create schema ${schema};
        create table ${schema}.src (id int primary key, name text, price numeric(10,2), seen timestamptz, flag bool);
        create table ${schema}.tgt (id int primary key, name text, price numeric(10,2), seen timestamptz, flag bool);
        insert into ${schema}.src values (1, 'same', 1.50, '2024-03-01 10:00+02', true), (2, 'new name', 2, null, false), (3, 'it''s new', 3, null, null);
        insert into ${schema}.tgt values (1, 'same', 1.5, '2024-03-01 08:00+00', true), (2, 'old name', 2, null, false), (4, 'extra', 4, null, null);
        create table ${schema}.big_src (id int primary key, v text);
        insert into ${schema}.big_src select g, md5(g::text) from generate_series(1, 1000000) g;
        create table ${schema}.big_tgt as select * from ${schema}.big_src; alter table ${schema}.big_tgt add primary key (id);`);
  mariaSql(`create database ${schema}; create table ${schema}.tgt (id int primary key, name varchar(40), price decimal(10,2), seen datetime, flag tinyint(1));
            insert into ${schema}.tgt values (1, 'same', 1.5, '2024-03-01 08:00:00', 1), (2, 'was', 2, null, 0), (9, 'gone', 9, null, null);`);
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER, env: { TMPDIR: tmp } });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  await page.goto(url);
  await expectStartView(page);

  await test('a MariaDB and a PostgreSQL connection are saved and connected', async () => {
    await connect('MariaDB', { name: 'E2E Maria', host: maria.host, port: maria.port, database: schema, user: maria.user, password: maria.password }, true);
    await connect('PostgreSQL', { name: 'E2E PG', host: pg.host, port: pg.port, database: 'postgres', user: 'postgres' }, false);
  });

  await test('the data compare opens from the explorer with the connection as both sides', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Data compare' }).click();
    await view().waitFor({ timeout: 10000 });
    const chosen = await view().getByRole('group', { name: 'Source' }).getByRole('combobox', { name: 'Connection' }).inputValue();
    expect(chosen.length > 0, 'a source connection is chosen');
    const database = await view().getByRole('group', { name: 'Target' }).getByRole('combobox', { name: 'Database' }).inputValue();
    expect(database === 'postgres', `the session's database is proposed: ${database}`);
  });

  await test('each side offers its connection\'s databases, schemas and tables to pick, and typing stays allowed', async () => {
    const source = view().getByRole('group', { name: 'Source' });
    await expectOffered(source.getByRole('combobox', { name: 'Database' }), ['postgres'], 'Database');
    await expectOffered(source.getByRole('combobox', { name: 'Schema' }), ['public', schema], 'Schema');
    await setSide('Source', { schemaName: schema, table: '' });
    await expectOffered(source.getByRole('combobox', { name: 'Table' }), ['src', 'tgt', 'big_src', 'big_tgt'], 'Table');
    // A connection that is not open still lists its own.
    const target = view().getByRole('group', { name: 'Target' });
    await setSide('Target', { connection: 'E2E Maria', database: schema, schemaName: '', table: '' });
    await expectOffered(target.getByRole('combobox', { name: 'Database' }), [schema], 'the MariaDB Database');
    await expectOffered(target.getByRole('combobox', { name: 'Table' }), ['tgt'], 'the MariaDB Table');
    await shotBoth('side-lists');
    await setSide('Target', { connection: 'E2E PG', database: 'postgres', schemaName: schema, table: '' });
  });

  await test('a large compare is cancelled from the screen and leaves no result', async () => {
    await setSide('Source', { schemaName: schema, table: 'big_src' });
    await setSide('Target', { schemaName: schema, table: 'big_tgt' });
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    const progress = view().locator('.compare-progress');
    await progress.waitFor({ timeout: 10000 });
    await shotBoth('running');
    await progress.getByRole('button', { name: 'Cancel' }).click();
    await view().locator('.error-view').waitFor({ timeout: 30000 });
    const text = await errorText();
    expect(text.includes('The transfer was cancelled.'), `the cancel is shown: ${text}`);
    expect(await view().locator('[aria-label=Counts]').count() === 0, 'no counts after a cancel');
  });

  await test('a compare waiting on a table another session holds shows its cancel at once and leaves nothing waiting', async () => {
    // Held by a psql of its own for longer than the step takes.
    const holder = spawn('psql', ['-h', pg.host, '-p', pg.port, '-U', 'postgres', '-d', pg.database, '-qAtX', '-c',
      `begin; lock table ${schema}.tgt in access exclusive mode; select pg_sleep(60); commit;`], { stdio: 'ignore' });
    const blocked = () => psql(`select count(*) from pg_stat_activity where query not like '%pg_stat_activity%' and wait_event_type = 'Lock'`);
    try {
      const locked = Date.now();
      while (psql(`select count(*) from pg_locks l join pg_class c on c.oid = l.relation where c.relname = 'tgt' and l.mode = 'AccessExclusiveLock' and l.granted`) === '0') {
        expect(Date.now() - locked < 10000, 'the other session took the lock');
        await new Promise((r) => setTimeout(r, 50));
      }
      await setSide('Source', { schemaName: schema, table: 'src' });
      await setSide('Target', { schemaName: schema, table: 'tgt' });
      await view().getByRole('button', { name: 'Compare', exact: true }).click();
      const progress = view().locator('.compare-progress');
      await progress.waitFor({ timeout: 10000 });
      const waiting = Date.now();
      while (blocked() === '0') {
        expect(Date.now() - waiting < 10000, 'the compare waited on the lock');
        await new Promise((r) => setTimeout(r, 50));
      }
      const clicked = Date.now();
      await progress.getByRole('button', { name: 'Cancel' }).click();
      await progress.getByText('Cancelling…').first().waitFor({ timeout: 500 }).catch(async () => {
        if (!(await view().locator('.error-view').isVisible())) throw new Error('the Cancel changed nothing on the screen');
      });
      await view().locator('.error-view').waitFor({ timeout: 3000 });
      const took = Date.now() - clicked;
      const text = await errorText();
      expect(text.includes('The transfer was cancelled.'), `the cancel is shown: ${text}`);
      expect(took < 2500, `the cancel ended the compare at once: ${took} ms`);
      await shotBoth('cancelled-on-a-lock');
      // The server takes the cancel of the look a moment after the screen
      // shows it; a look the cancel missed would wait out the holder's minute.
      const ended = Date.now();
      while (blocked() !== '0' && Date.now() - ended < 3000) await new Promise((r) => setTimeout(r, 50));
      expect(blocked() === '0', 'the server still runs the compare\'s look at the table');
    } finally {
      // The server would hold the lock through the sleep after its client went.
      psql(`select count(pg_terminate_backend(pid)) from pg_stat_activity where query like '%lock table ${schema}.tgt%' and pid <> pg_backend_pid()`);
      holder.kill();
    }
    await view().getByRole('button', { name: 'Dismiss' }).click().catch(() => {});
  });

  await test('the plan shows the key and the compared columns before any row is read', async () => {
    await setSide('Source', { table: 'src' });
    await setSide('Target', { table: 'tgt' });
    await view().getByRole('button', { name: 'Preview plan' }).click();
    await view().locator('.compare-columns tbody tr').first().waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no plan: ${await errorText()}`);
    });
    const names = await view().locator('.compare-columns tbody tr td:first-child').allInnerTexts();
    expect(names.join(',') === 'id,name,price,seen,flag', `the columns, key first: ${names.join(',')}`);
    expect(await view().getByRole('checkbox', { name: 'Key id' }).isChecked(), 'id is the key');
    await shotBoth('plan');
  });

  await test('the compare counts the inserted, changed and deleted rows and shows them side by side', async () => {
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    const shown = await countsShown();
    expect(shown === '1/1/1/1', `identical/insert/update/delete: ${shown}`);
    const changed = await view().locator('.examples-table td.changed').allInnerTexts();
    expect(changed.includes('new name') && changed.includes('old name'), `the changed cells are marked: ${changed.join(',')}`);
    await shotBoth('result');
  });

  await test('the SQL is shown in the order delete, update, insert', async () => {
    await view().getByRole('button', { name: 'Show SQL' }).click();
    const sql = await view().locator('.sql-preview').innerText();
    expect(sql.startsWith(`-- Makes ${schema}.tgt in postgres on E2E PG match ${schema}.src in postgres on E2E PG.`), `the summary heads the script, naming both databases: ${sql}`);
    const d = sql.indexOf('DELETE FROM'), u = sql.indexOf('UPDATE'), i = sql.indexOf('INSERT INTO');
    expect(d > 0 && d < u && u < i, `delete, update, insert: ${sql}`);
    expect(sql.includes("'it''s new'"), `values written as literals: ${sql}`);
    await shotBoth('sql');
  });

  await test('Save SQL writes the script to a typed path', async () => {
    await view().getByRole('button', { name: 'Save SQL…' }).click();
    const prompt = page.locator('.modal[aria-label="Save the sync script"]');
    const missing = join(files, 'no such folder', 'sync.sql');
    await prompt.getByRole('textbox', { name: 'File path' }).fill(missing);
    await prompt.getByRole('button', { name: 'Save', exact: true }).click();
    await prompt.locator('.error-view').waitFor({ timeout: 15000 });
    const refused = await prompt.locator('.error-view').innerText();
    expect(refused.includes(missing) || refused.includes(join(files, 'no such folder')), `the prompt names the path: ${refused}`);
    await shotBoth('save-missing-folder');
    await prompt.getByRole('textbox', { name: 'File path' }).fill(scriptFile);
    await prompt.getByRole('button', { name: 'Save', exact: true }).click();
    await prompt.waitFor({ state: 'detached', timeout: 15000 });
    await page.locator('text=Saved 3 statements').first().waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no save notice: ${await errorText()}`);
    });
    const saved = existsSync(scriptFile) ? readFileSync(scriptFile, 'utf8') : '';
    const shown = await view().locator('.sql-preview').innerText();
    expect(saved.trim() === shown.trim(), `the file holds the script shown: ${saved}`);
  });

  await test('Save SQL onto the typed path of an existing file asks first and keeps it on Cancel', async () => {
    writeFileSync(scriptFile, 'kept\n');
    await view().getByRole('button', { name: 'Save SQL…' }).click();
    const prompt = page.locator('.modal[aria-label="Save the sync script"]');
    await prompt.getByRole('textbox', { name: 'File path' }).fill(scriptFile);
    await prompt.getByRole('button', { name: 'Save', exact: true }).click();
    const ask = page.getByRole('alertdialog');
    await ask.waitFor({ timeout: 15000 });
    const question = await ask.innerText();
    expect(question.includes(`Replace ${scriptFile}?`) && question.includes(`${scriptFile} already exists. The sync script replaces it.`),
      `the question names the file: ${question}`);
    await shotBoth('save-replace-ask');
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached', timeout: 10000 });
    expect(readFileSync(scriptFile, 'utf8') === 'kept\n', 'declined: the file stands as it was');
    // Declined: the save ends there, as a cancelled native dialog would.
    await prompt.waitFor({ state: 'detached', timeout: 10000 });
  });

  await test('Apply asks, runs, and a rerun finds the tables identical', async () => {
    const text = await applyAll();
    expect(/Inserted 1, updated 1, deleted 1/.test(text), `the apply result: ${text}`);
    const rows = psql(`select string_agg(id || ':' || name, ',' order by id) from ${schema}.tgt`);
    expect(rows === "1:same,2:new name,3:it's new", `the target now matches: ${rows}`);
    // The compare is read again after the apply, without a click.
    const refreshed = await countsShown();
    expect(refreshed === '3/0/0/0', `the counts after the apply: ${refreshed}`);
    await shotBoth('applied');
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    await view().locator('.compare-applied').waitFor({ state: 'detached', timeout: 10000 });
    const shown = await countsShown();
    expect(shown === '3/0/0/0', `identical after the apply: ${shown}`);
    // Nothing to write: Apply is not offered.
    expect(await view().getByRole('button', { name: 'Apply…' }).isDisabled(), 'Apply… is disabled with 0 changes');
    await shotBoth('nothing-to-apply');
  });

  await test('a compare from PostgreSQL into MariaDB is applied and rerun identical', async () => {
    await setSide('Target', { connection: 'E2E Maria', database: schema, schemaName: '', table: 'tgt' });
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    const shown = await countsShown();
    expect(shown === '1/1/1/1', `identical/insert/update/delete: ${shown}`);
    await shotBoth('maria-result');
    const text = await applyAll();
    expect(/Inserted 1, updated 1, deleted 1/.test(text), `the apply result: ${text}`);
    const rows = mariaSql(`select group_concat(concat(id, ':', name) order by id) from ${schema}.tgt`);
    expect(rows === "1:same,2:new name,3:it's new", `MariaDB now matches: ${rows}`);
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    await view().locator('.compare-applied').waitFor({ state: 'detached', timeout: 10000 });
    const again = await countsShown();
    expect(again === '3/0/0/0', `identical after the apply: ${again}`);
  });

  await test('a difference in a column no sync can write is named, and the compare without that column is applied', async () => {
    mariaSql(`create database ${schema}_b; create table ${schema}_b.src (id int primary key, name varchar(20), pos point);
              create table ${schema}_b.tgt (id int primary key, name varchar(20), pos point);
              insert into ${schema}_b.src values (1, 'same', ST_GeomFromText('POINT(1 2)')), (2, 'new', ST_GeomFromText('POINT(5 5)')), (3, 'added', null);
              insert into ${schema}_b.tgt values (1, 'same', ST_GeomFromText('POINT(3 4)')), (2, 'old', ST_GeomFromText('POINT(5 5)')), (4, 'extra', null);`);
    await setSide('Source', { connection: 'E2E Maria', database: `${schema}_b`, schemaName: '', table: 'src' });
    await setSide('Target', { connection: 'E2E Maria', database: `${schema}_b`, schemaName: '', table: 'tgt' });
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    const shown = await countsShown();
    expect(shown === '0/1/2/1', `identical/insert/update/delete with the geometry compared: ${shown}`);
    await view().getByRole('button', { name: 'Show SQL' }).click();
    await view().locator('.error-view').waitFor({ timeout: 15000 });
    const refused = await errorText();
    expect(refused.includes('A sync cannot write column pos (point), which differs on the target.'), `the column is named: ${refused}`);
    await shotBoth('unwritable-column');
    await view().getByRole('checkbox', { name: 'Compare pos' }).click();
    await view().locator('.error-view').waitFor({ state: 'detached', timeout: 15000 });
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    const without = await countsShown();
    expect(without === '1/1/1/1', `identical/insert/update/delete without it: ${without}`);
    const text = await applyAll();
    expect(/Inserted 1, updated 1, deleted 1/.test(text), `the apply result: ${text}`);
    const rows = mariaSql(`select group_concat(id, ':', name, ':', coalesce(ST_AsText(pos), '-') order by id) from ${schema}_b.tgt`);
    expect(rows === '1:same:POINT(3 4),2:new:POINT(5 5),3:added:-', `the target matches but for the column left out: ${rows}`);
  });

  await test('a column the target computes is left out of the compare until its box is ticked, and then named', async () => {
    psql(`drop table ${schema}.src; drop table ${schema}.tgt;
          create table ${schema}.src (id int primary key, a int, g int);
          create table ${schema}.tgt (id int primary key, a int, g int generated always as (a * 2) stored);
          insert into ${schema}.src values (1, 1, 5), (2, 3, 7);
          insert into ${schema}.tgt (id, a) values (1, 1), (9, 9);`);
    await setSide('Source', { connection: 'E2E PG', database: 'postgres', schemaName: schema, table: 'src' });
    await setSide('Target', { connection: 'E2E PG', database: 'postgres', schemaName: schema, table: 'tgt' });
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    const shown = await countsShown();
    expect(shown === '1/1/0/1', `identical/insert/update/delete without the computed column: ${shown}`);
    const box = view().getByRole('checkbox', { name: 'Compare g' });
    expect(!(await box.isChecked()), 'the computed column is not compared by default');
    const notice = view().getByRole('note', { name: 'Not compared' });
    await notice.waitFor({ timeout: 10000 }).catch(() => { throw new Error('the window does not say which column is left out'); });
    const said = await notice.innerText();
    expect(said === 'Column g is not compared: the target computes it from its other columns, so rows that differ only there count as identical. Tick its Compare box to compare it.',
      `the window names the column left out and why: ${said}`);
    const note = await view().locator('.compare-columns tr', { has: page.getByRole('checkbox', { name: 'Compare g' }) }).innerText();
    expect(note.includes('computed by the target'), `the plan's row says the target computes it: ${note}`);
    await shotBoth('computed-column');
    const text = await applyAll();
    expect(/Inserted 1, updated 0, deleted 1/.test(text), `the apply result: ${text}`);
    const rows = psql(`select string_agg(id || ':' || a || ':' || g, ',' order by id) from ${schema}.tgt`);
    expect(rows === '1:1:2,2:3:6', `the target computed its own column: ${rows}`);
    const again = await countsShown();
    expect(again === '2/0/0/0', `identical after the apply: ${again}`);
    await box.click();
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    await view().locator('.compare-applied').waitFor({ state: 'detached', timeout: 10000 });
    const named = await countsShown();
    expect(named === '0/0/2/0', `identical/insert/update/delete with it ticked: ${named}`);
    expect(await view().getByRole('note', { name: 'Not compared' }).count() === 0, 'nothing is said left out once it is compared');
    await view().getByRole('button', { name: 'Show SQL' }).click();
    await view().locator('.error-view').waitFor({ timeout: 15000 });
    const refused = await errorText();
    expect(refused.includes('A sync cannot write column g (integer), which differs on the target.'), `the column is named: ${refused}`);
  });

  // A boolean key has no third value to park a row on, and a foreign key
  // referring to the rows keeps them from being deleted and inserted again.
  await test('rows whose unique values swap with nothing to park them on are named before the apply, which changes nothing', async () => {
    psql(`drop table ${schema}.src; drop table ${schema}.tgt;
          create table ${schema}.src (id int primary key, d boolean not null unique);
          create table ${schema}.tgt (id int primary key, d boolean not null unique);
          create table ${schema}.tgt_ref (id int references ${schema}.tgt (id));
          insert into ${schema}.src values (1, true), (2, false);
          insert into ${schema}.tgt values (1, false), (2, true);`);
    await setSide('Source', { connection: 'E2E PG', database: 'postgres', schemaName: schema, table: 'src' });
    await setSide('Target', { connection: 'E2E PG', database: 'postgres', schemaName: schema, table: 'tgt' });
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    const shown = await countsShown();
    expect(shown === '0/0/2/0', `identical/insert/update/delete: ${shown}`);
    const warning = view().getByRole('note', { name: 'Cannot be applied' });
    await warning.waitFor({ timeout: 10000 }).catch(() => { throw new Error('the window does not name the rows that cannot be applied'); });
    const said = await warning.innerText();
    expect(/Rows of .*tgt swap values of column d \(boolean\) that other rows hold/.test(said) && said.includes('but there is none') &&
      said.includes('Nor can they be deleted and inserted again instead: the foreign key'), `the window names the swap: ${said}`);
    await shotBoth('swap-warning');
    await view().getByRole('button', { name: 'Apply…' }).click();
    const review = page.locator('.modal').filter({ has: page.locator('[aria-label="Statements to run"]') });
    const refused = view().locator('.error-view');
    await Promise.race([review.waitFor({ timeout: 15000 }), refused.waitFor({ timeout: 15000 })]).catch(() => {});
    if (await review.isVisible()) {
      await review.getByRole('button', { name: 'Apply', exact: true }).click();
      await refused.waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`the apply was not refused: ${await errorText()}`); });
    }
    const text = await errorText();
    expect(text.includes('Nothing was changed'), `the apply says nothing changed: ${text}`);
    const rows = psql(`select string_agg(id || ':' || d, ',' order by id) from ${schema}.tgt`);
    expect(rows === '1:false,2:true', `the target is as it was: ${rows}`);
  });

  // With nothing referring to them, the rows are deleted and inserted again
  // with the source's values in the apply's one transaction.
  await test('rows whose unique values swap with nothing to park them on are inserted again where nothing refers to them', async () => {
    psql(`drop table ${schema}.tgt_ref;`);
    await view().getByRole('button', { name: 'Compare', exact: true }).click();
    await view().locator('.error-view').waitFor({ state: 'detached', timeout: 10000 }).catch(() => {});
    const shown = await countsShown();
    expect(shown === '0/0/2/0', `identical/insert/update/delete: ${shown}`);
    expect(await view().getByRole('note', { name: 'Cannot be applied' }).count() === 0, 'nothing is said to be past applying');
    await view().getByRole('button', { name: 'Apply…' }).click();
    const review = page.locator('.modal').filter({ has: page.locator('[aria-label="Statements to run"]') });
    await review.waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no review of the statements: ${await errorText()}`); });
    const statements = await review.locator('.sql-preview').innerText();
    expect(/^DELETE FROM/m.test(statements) && /^INSERT INTO/m.test(statements), `the rows go and come again: ${statements}`);
    await review.getByRole('button', { name: 'Apply', exact: true }).click();
    const dialog = page.locator('[role=alertdialog]');
    const applied = view().locator('.compare-applied');
    await Promise.race([dialog.waitFor({ timeout: 20000 }), applied.waitFor({ timeout: 20000 })]).catch(async () => {
      throw new Error(`neither a question nor a result: ${await errorText()}`);
    });
    if (await dialog.isVisible()) await dialog.getByRole('button', { name: 'Delete' }).click();
    await applied.waitFor({ timeout: 30000 }).catch(async () => { throw new Error(`no apply result: ${await errorText()}`); });
    const text = await applied.innerText();
    expect(/Inserted 0, updated 2, deleted 0/.test(text), `the apply result: ${text}`);
    const rows = psql(`select string_agg(id || ':' || d, ',' order by id) from ${schema}.tgt`);
    expect(rows === '1:true,2:false', `the target is as the source: ${rows}`);
    const again = await countsShown();
    expect(again === '2/0/0/0', `identical after the apply: ${again}`);
  });

  await test('the kept compares keep their journals private to the user', async () => {
    const kept = journals();
    expect(kept.length > 0, 'a journal is kept for the compare on screen');
    for (const name of kept) {
      const mode = statSync(join(tmp, name)).mode & 0o777;
      expect(mode === 0o600, `${name} has mode ${mode.toString(8)}`);
    }
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e?.stack ?? e}`);
  await describePage(page, join(shots, 'compare-failed.png'));
} finally {
  await browser?.close().catch(() => {});
  await core?.close();
  dropSchema(pg, schema, counts);
  try {
    mariaSql(`drop database if exists ${schema}; drop database if exists ${schema}_b`);
  } catch (e) {
    counts.failed++;
    console.log(`FAIL dropping the MariaDB database: ${e.message}`);
  }
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
}
finish(counts, shots);
