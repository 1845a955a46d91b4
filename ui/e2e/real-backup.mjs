// Backup and restore in the packaged page against the real core and the
// PostgreSQL of the test services: the plan with the client tools, a backup
// to a path typed as a browser user types it (a relative path first, refused
// with advice to type an absolute one, then a folder that does not exist,
// whose error shows in the dialog), a restore of that file into a new
// database through the confirmation that names file and database (a
// relative path refused first), a restore into a database name that does not
// exist yet, which the confirmation says is created first, a folder, an
// empty file and a device refused as what they are before anything is
// asked, a typed path onto
// an existing file that asks before replacing it, a SQLite backup onto the
// database's own file that is refused, a SQLite restore whose question
// says the whole database is replaced, the jobs in the tray (a relative
// path's refusal worded for the browser there too), and the seven
// backup tools in Settings.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-backup.mjs
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, expect, expectStartView, finish, launchPage, psqlAs, realRun, reloadAsked, shotsInBothThemes, startServe, steps,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_PG_HOST', 'CV_PG_PORT'], 'real-backup');
const tag = `${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 7)}`;
const source = `e2e_bk_src_${tag}`;
const target = `e2e_bk_dst_${tag}`;
// Never created by the walk's setup: the restore makes it.
const fresh = `e2e_bk_new_${tag}`;
// Made by a restore that then fails.
const left = `e2e_bk_left_${tag}`;
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const psql = (sql, database = 'postgres') => psqlAs({ ...pg, database }, sql);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-backup-home-'));
const files = mkdtempSync(join(tmpdir(), 'cv-e2e-backup-files-'));
const dumpFile = join(files, 'shop.dump');
let core = null;
let backedUpObjects = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'backup-failed.png')) });
try {
  psql(`create database ${source}`);
  psql(`create database ${target}`);
  psql(`create table items(id int primary key, name text not null);
        insert into items select g, 'item ' || g from generate_series(1, 250) g;
        create view item_names as select name from items;`, source);
  core = startServe({ exe, home });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  const shotBoth = shotsInBothThemes(() => page, shots, 'backup');
  const modal = page.locator('.modal').filter({ has: page.locator('.backup-options, .backup-result, .backup-plan') });
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');

  await page.goto(url);
  await expectStartView(page);

  await test('a PostgreSQL connection is saved and connected', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^PostgreSQL$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('E2E Backup');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill(pg.host);
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(pg.port);
    await form.getByRole('textbox', { name: 'Database', exact: true }).fill(source);
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('postgres');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    await page.locator('.backup-actions').waitFor({ timeout: 20000 });
  });

  await test('the backup dialog shows the tools and their versions before anything runs', async () => {
    await page.locator('.backup-actions').getByRole('button', { name: 'Back up…' }).click();
    await modal.locator('.backup-tools li').first().waitFor({ timeout: 30000 });
    const tools = await modal.locator('.backup-tools li').allInnerTexts();
    expect(tools.length === 3, `three tools listed: ${tools.join(' | ')}`);
    for (const name of ['pg_dump', 'pg_restore', 'psql']) {
      expect(tools.some((t) => t.startsWith(name) && /\b15\.\d+/.test(t)), `${name} with its version: ${tools.join(' | ')}`);
    }
    const database = await modal.getByRole('textbox', { name: 'Database' }).inputValue();
    expect(database === source, `the session's database is proposed: ${database}`);
    await shotBoth('plan');
  });

  const pathField = (label) => modal.getByRole('textbox', { name: label, exact: true });
  const dialogError = async () => {
    await modal.locator('.error-view').first().waitFor({ timeout: 30000 });
    return modal.locator('.error-view').first().innerText();
  };

  await test('a relative backup path is refused with advice to type an absolute one', async () => {
    await pathField('Backup file').fill('shop.dump');
    await modal.locator('.modal-foot').getByRole('button', { name: 'Back up', exact: true }).click();
    const text = await dialogError();
    expect(text.includes('Type an absolute path, beginning with /.'), `the refusal says what to type: ${text}`);
    expect(!text.includes('file dialog'), `no file dialog is mentioned in a browser: ${text}`);
    expect(!existsSync(join(home, 'shop.dump')) && !existsSync(dumpFile), 'nothing was written');
    await shotBoth('backup-relative-path');
  });

  await test('a backup into a folder that does not exist shows why in the dialog and writes nothing', async () => {
    expect((await modal.getByRole('button', { name: /^Choose/ }).count()) === 0, 'no native dialog is offered in a browser');
    const missing = join(files, 'no such folder', 'shop.dump');
    await pathField('Backup file').fill(missing);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Back up', exact: true }).click();
    const text = await dialogError();
    expect(text.includes(join(files, 'no such folder')), `the error names the folder: ${text}`);
    expect(!/partial/.test(text), `the error names no temporary file: ${text}`);
    expect(!existsSync(join(files, 'no such folder')), 'no folder was made');
    await shotBoth('backup-missing-folder');
  });

  await test('a backup to a typed path reports its figures', async () => {
    await pathField('Backup file').fill(`  ${dumpFile} `);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Back up', exact: true }).click();
    await modal.locator('.backup-result').waitFor({ timeout: 60000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()}`);
    });
    const text = await modal.locator('.backup-result').innerText();
    expect(text.includes('Backed up') && text.includes('with pg_dump 15'), `the result names the tool: ${text}`);
    backedUpObjects = /, (\d+) tables?/.exec(text)?.[1] ?? 'none';
    // The tool counts the tables whose data it wrote; the view is no table.
    expect(backedUpObjects === '1', `the result counts what it names, one table: ${text}`);
    expect(existsSync(dumpFile) && statSync(dumpFile).size > 0, 'the backup file was written');
    await shotBoth('backup-done');
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
  });

  await test('a backup onto the typed path of an existing file asks before replacing it', async () => {
    await page.locator('.backup-actions').getByRole('button', { name: 'Back up…' }).click();
    await modal.locator('.backup-options').waitFor({ timeout: 30000 });
    const kept = readFileSync(dumpFile);
    const ask = page.getByRole('alertdialog');
    await pathField('Backup file').fill(dumpFile);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Back up', exact: true }).click();
    await ask.waitFor({ timeout: 20000 });
    const question = await ask.innerText();
    expect(question.includes(`Replace ${dumpFile}?`) && question.includes(`${dumpFile} already exists. The backup replaces it.`),
      `the question names the file: ${question}`);
    const status = (await modal.locator('[role=status]').allTextContents()).join(' | ');
    expect(!status.includes('Backing up'), `nothing says it is backing up while the question waits: ${status}`);
    const jobs = (await page.locator('.jobs').count()) === 0 ? '' : await page.locator('.jobs').innerText();
    expect(!/running/.test(jobs), `no job runs in the tray while the question waits: ${jobs}`);
    await shotBoth('backup-replace-ask');
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached', timeout: 10000 });
    expect(readFileSync(dumpFile).equals(kept), 'declined: the file stands as it was');
    expect((await modal.locator('.backup-result').count()) === 0 && (await errorText()) === '', 'declined: no result and no error');

    await modal.locator('.modal-foot').getByRole('button', { name: 'Back up', exact: true }).click();
    await ask.waitFor({ timeout: 20000 });
    await ask.getByRole('button', { name: 'Replace', exact: true }).click();
    await modal.locator('.backup-result').waitFor({ timeout: 60000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()}`);
    });
    expect(statSync(dumpFile).size > 0, 'the replaced backup was written');
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
  });

  await test('a restore into a new database asks first, naming the file and the database', async () => {
    await page.locator('.backup-actions').getByRole('button', { name: 'Restore…' }).click();
    await modal.getByRole('textbox', { name: 'Restore into database' }).waitFor({ timeout: 30000 });
    await modal.getByRole('textbox', { name: 'Restore into database' }).fill(target);
    await pathField('Backup to restore').fill('shop.dump');
    await modal.locator('.modal-foot').getByRole('button', { name: 'Restore', exact: true }).click();
    const refused = await dialogError();
    expect(refused.includes('Type an absolute path, beginning with /.'), `a relative path is refused in the dialog: ${refused}`);
    expect((await page.locator('[role=alertdialog]').count()) === 0, 'nothing asked for a refused path');
    await pathField('Backup to restore').fill(dumpFile);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Restore', exact: true }).click();
    const dialog = page.locator('[role=alertdialog]');
    await dialog.waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no confirmation: ${await errorText()}`);
    });
    const title = await dialog.locator('h2').innerText();
    expect(title === `Restore into ${target}?`, `the title names the database: ${title}`);
    const body = await dialog.innerText();
    expect(body.includes(`Restore shop.dump into ${target}`), `the reason names the file: ${body}`);
    expect(psql(`select count(*) from pg_tables where tablename = 'items'`, target) === '0', 'nothing ran before the answer');
    // Nothing runs while the question is up, so no progress is shown.
    expect((await modal.getByText('Restoring…').count()) === 0, 'no "Restoring…" before the answer');
    expect((await page.locator('.jobs').count()) === 0 || !(await page.locator('.jobs').innerText()).includes('running'), `no running job before the answer: ${await page.locator('.jobs').innerText().catch(() => '')}`);
    await shotBoth('restore-confirm');
    await dialog.getByRole('button', { name: 'Restore' }).click();
    await modal.locator('.backup-result').waitFor({ timeout: 60000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()}`);
    });
    const text = await modal.locator('.backup-result').innerText();
    expect(text.includes('Restored') && text.includes('with pg_restore 15'), `the result names the tool: ${text}`);
    const restoredObjects = /, (\d+) tables?/.exec(text)?.[1] ?? 'none';
    expect(restoredObjects === backedUpObjects, `the same file counts the same objects: backed up ${backedUpObjects}, restored ${restoredObjects}`);
    const copied = psql('select count(*), max(id) from items', target);
    expect(copied === '250|250', `the new database holds the rows: ${copied}`);
    await shotBoth('restore-done');
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
  });

  await test('a restore into a database that does not exist says it creates it, and does', async () => {
    await page.locator('.backup-actions').getByRole('button', { name: 'Restore…' }).click();
    const field = modal.getByRole('textbox', { name: 'Restore into database' });
    await field.waitFor({ timeout: 30000 });
    const note = await modal.locator('.restore-new-database').innerText();
    expect(note.includes('created first'), `the field says a new name is created: ${note}`);
    await field.fill(fresh);
    await pathField('Backup to restore').fill(dumpFile);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Restore', exact: true }).click();
    const dialog = page.locator('[role=alertdialog]');
    await dialog.waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no confirmation: ${await errorText()}`);
    });
    const body = await dialog.innerText();
    expect(body.includes(`The database ${fresh} does not exist yet: it is created first, then shop.dump is restored into it.`),
      `the confirmation names the new database: ${body}`);
    expect(psql(`select count(*) from pg_database where datname = '${fresh}'`) === '0', 'nothing was created before the answer');
    await shotBoth('restore-new-confirm');
    await dialog.getByRole('button', { name: 'Restore' }).click();
    await modal.locator('.backup-result').waitFor({ timeout: 60000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()}`);
    });
    const copied = psql('select count(*), max(id) from items', fresh);
    expect(copied === '250|250', `the new database holds the rows: ${copied}`);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
    await page.locator('.explorer [role=tree] [role=treeitem]', { hasText: fresh }).first().waitFor({ timeout: 15000 }).catch(() => {
      throw new Error(`the explorer does not show the new database ${fresh}`);
    });
  });

  await test('a restore from a folder, an empty file or a device is refused as what it is before anything is asked', async () => {
    const folder = join(files, 'not-a-backup');
    mkdirSync(join(folder, 'inside'), { recursive: true });
    writeFileSync(join(folder, 'inside', 'notes.txt'), 'create table x (a int);\n');
    const empty = join(files, 'empty.dump');
    writeFileSync(empty, '');
    const before = psql(`select count(*) from pg_tables where schemaname = 'public'`, target);
    await page.locator('.backup-actions').getByRole('button', { name: 'Restore…' }).click();
    await modal.getByRole('textbox', { name: 'Restore into database' }).waitFor({ timeout: 30000 });
    await modal.getByRole('textbox', { name: 'Restore into database' }).fill(target);
    const cases = [
      [folder, 'This folder is not a pg_dump directory backup (it has no toc.dat).'],
      [empty, 'This file is empty; it holds no backup to restore into PostgreSQL.'],
      ['/dev/null', '/dev/null is a device, not a SQL script or backup file to restore into PostgreSQL.'],
    ];
    for (const [path, words] of cases) {
      await pathField('Backup to restore').fill(path);
      await modal.locator('.modal-foot').getByRole('button', { name: 'Restore', exact: true }).click();
      const asked = page.getByRole('alertdialog');
      const refusal = modal.locator('.error-view', { hasText: words });
      await Promise.race([asked.waitFor({ timeout: 20000 }), refusal.waitFor({ timeout: 20000 })]).catch(() => {});
      // The question's text only when there is one: reading it waits for it otherwise.
      const questions = await asked.count();
      expect(questions === 0, `nothing is asked about ${path}: ${questions ? await asked.innerText() : ''}`);
      expect((await refusal.count()) === 1, `the refusal says what ${path} is: ${await errorText()}`);
      if (path === folder) await shotBoth('restore-folder-refused');
    }
    const after = psql(`select count(*) from pg_tables where schemaname = 'public'`, target);
    expect(after === before, `the database is as it was: ${before} tables before, ${after} after`);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
  });

  await test('a failed restore into a database it created says the database stays, and how to be rid of it', async () => {
    const script = join(files, 'broken.sql');
    writeFileSync(script, 'create table first_part (x int);\ninsert into missing_table values (1);\n');
    await page.locator('.backup-actions').getByRole('button', { name: 'Restore…' }).click();
    const field = modal.getByRole('textbox', { name: 'Restore into database' });
    await field.waitFor({ timeout: 30000 });
    await field.fill(left);
    await pathField('Backup to restore').fill(script);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Restore', exact: true }).click();
    const dialog = page.locator('[role=alertdialog]');
    await dialog.waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no confirmation: ${await errorText()}`);
    });
    await dialog.getByRole('button', { name: 'Restore' }).click();
    const shown = modal.locator('.error-view').filter({ hasText: 'was created for it and stays' });
    await shown.first().waitFor({ timeout: 60000 }).catch(async () => {
      throw new Error(`the failure does not say what it left: ${await errorText()}`);
    });
    const text = await shown.first().innerText();
    const kept = psql(`select count(*) from pg_class where relname = 'first_part'`, left);
    // What it holds follows how the run went: one transaction leaves it empty.
    const said = kept === '0' ? `The database ${left} was created for it and stays, empty.`
      : `The database ${left} was created for it and stays, with what was restored before that.`;
    expect(text.includes(said), `the failure says what stays (${kept} table): ${text}`);
    expect(/[.!?…] The database /.test(text), `the tool's message ends its sentence before it: ${text}`);
    expect(text.includes(`Drop the database ${left} if it is not wanted, or restore into it again.`), `and what to do: ${text}`);
    expect(psql(`select count(*) from pg_database where datname = '${left}'`) === '1', 'the database is there, as said');
    await shotBoth('restore-created-stays');
    await modal.locator('.modal-foot').getByRole('button', { name: /^(Close|Cancel)$/ }).first().click();
    // The explorer shows what the failed run left, as the message says.
    await page.locator('.explorer [role=tree] [role=treeitem]', { hasText: left }).first().waitFor({ timeout: 15000 }).catch(() => {
      throw new Error(`the explorer does not show the database ${left} that stays`);
    });
  });

  await test('a SQLite backup onto the database\'s own file is refused', async () => {
    const dbFile = join(files, 'notes.db');
    execFileSync('sqlite3', [dbFile, "create table notes(id integer primary key, body text); insert into notes values (1, 'first');"]);
    const size = statSync(dbFile).size;
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^SQLite$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('E2E Notes');
    await form.getByRole('textbox', { name: 'Database file path' }).fill(dbFile);
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
    // The connection list that holds the name too is hidden once the workspace opens.
    await page.getByText('E2E Notes').locator('visible=true').first().waitFor({ timeout: 20000 });
    await page.locator('.backup-actions').getByRole('button', { name: 'Back up…' }).click();
    await modal.locator('.backup-options').waitFor({ timeout: 30000 });
    expect((await modal.locator('.backup-tools').count()) === 0, 'the SQLite plan needs no client tool');
    await pathField('Backup file').fill(dbFile);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Back up', exact: true }).click();
    const text = await dialogError();
    expect(text.includes(`${dbFile} is the file of the database being backed up. Choose another file.`), `the refusal names the file: ${text}`);
    expect((await page.getByRole('alertdialog').count()) === 0, 'nothing is asked: the file is never replaced');
    expect(statSync(dbFile).size === size, 'the database file is unchanged');
    await shotBoth('backup-own-file');
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
  });

  await test('a SQLite restore from a file that defines nothing is refused and the data stays', async () => {
    const dbFile = join(files, 'notes.db');
    const bare = join(files, 'bare.db');
    execFileSync('sqlite3', [bare, 'pragma user_version=7;']);
    await page.locator('.backup-actions').getByRole('button', { name: 'Restore…' }).click();
    await modal.locator('.backup-options').waitFor({ timeout: 30000 });
    await pathField('Backup to restore').fill(bare);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Restore', exact: true }).click();
    // Whether the question comes first or not, the refusal must come before anything changes.
    const asked = page.getByRole('alertdialog');
    await Promise.race([asked.waitFor({ timeout: 15000 }), modal.locator('.error-view').first().waitFor({ timeout: 15000 })]);
    if (await asked.count()) await asked.getByRole('button', { name: 'Restore' }).click();
    const text = await dialogError();
    expect(text.includes('bare.db is a SQLite database with no tables, views or triggers'), `the refusal says what the file holds: ${text}`);
    expect(text.includes('Nothing was changed.'), `the refusal says nothing changed: ${text}`);
    const rows = execFileSync('sqlite3', [dbFile, 'select count(*) from notes;']).toString().trim();
    expect(rows === '1', `the database keeps its row: ${rows}`);
    await shotBoth('restore-defines-nothing');
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
  });

  await test('a SQLite restore from a folder says it is a folder, asking nothing', async () => {
    const folder = join(files, 'not-a-backup');
    await page.locator('.backup-actions').getByRole('button', { name: 'Restore…' }).click();
    await modal.locator('.backup-options').waitFor({ timeout: 30000 });
    await pathField('Backup to restore').fill(folder);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Restore', exact: true }).click();
    const asked = page.getByRole('alertdialog');
    const words = `${folder} is a folder, not a backup file to restore into SQLite.`;
    const refusal = modal.locator('.error-view', { hasText: words });
    await Promise.race([asked.waitFor({ timeout: 20000 }), refusal.waitFor({ timeout: 20000 })]).catch(() => {});
    expect((await asked.count()) === 0, 'nothing is asked about a folder');
    expect((await refusal.count()) === 1, `the refusal says it is a folder: ${await errorText()}`);
    const rows = execFileSync('sqlite3', [join(files, 'notes.db'), 'select count(*) from notes;']).toString().trim();
    expect(rows === '1', `the database keeps its row: ${rows}`);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
  });

  await test('a SQLite restore asks naming the whole database it replaces, and a No changes nothing', async () => {
    const dbFile = join(files, 'notes.db');
    const onlyQ = join(files, 'only-q.db');
    execFileSync('sqlite3', [onlyQ, 'create table q(x int); insert into q values (1);']);
    await page.locator('.backup-actions').getByRole('button', { name: 'Restore…' }).click();
    await modal.locator('.backup-options').waitFor({ timeout: 30000 });
    await pathField('Backup to restore').fill(onlyQ);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Restore', exact: true }).click();
    const asked = page.getByRole('alertdialog');
    await asked.waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no confirmation: ${await errorText()}`);
    });
    const body = await asked.innerText();
    expect(body.includes('Restore only-q.db into main: everything main holds now (1 table) is replaced by what the file holds'),
      `the question says the whole database is replaced: ${body}`);
    expect(!body.includes('objects with the same names'), `the question does not speak of same names: ${body}`);
    await shotBoth('restore-sqlite-confirm');
    await asked.getByRole('button', { name: 'Cancel' }).click();
    const rows = execFileSync('sqlite3', [dbFile, 'select count(*) from notes;']).toString().trim();
    expect(rows === '1', `the database keeps its row: ${rows}`);
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
  });

  await test('a reload with a half-filled Restore dialog asks first; staying keeps what was typed', async () => {
    await page.locator('.backup-actions').getByRole('button', { name: 'Restore…' }).click();
    await pathField('Backup to restore').waitFor({ timeout: 30000 });
    await pathField('Backup to restore').fill('/tmp/half-filled.dump');
    const asked = await reloadAsked(page, { held: true });
    expect(asked === 'beforeunload', `the browser asked before leaving: ${asked}`);
    expect((await pathField('Backup to restore').inputValue()) === '/tmp/half-filled.dump', 'the dialog still holds the path');
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
  });

  await test('the jobs stay in the Jobs tray', async () => {
    await page.locator('.jobs > button').click();
    const jobs = await page.locator('.jobs-panel .job').allInnerTexts();
    // The refused paths stay as failed jobs beside the four that finished;
    // the backup declined at the question leaves none.
    expect(jobs.filter((j) => j.includes('Done')).length === 4, `four finished jobs: ${jobs.join(' | ')}`);
    await shotBoth('jobs');
    await page.locator('.jobs > button').click();
  });

  await test('a job refused for its relative path reads in the tray as the dialog words it in a browser', async () => {
    await page.locator('.jobs > button').click();
    const jobs = await page.locator('.jobs-panel .job.failed').evaluateAll((rows) => rows.map((r) => ({
      label: r.querySelector('.job-label')?.textContent ?? '',
      head: r.querySelector('.job-progress > span:first-child')?.textContent ?? '',
    })));
    for (const label of [/^Back up /, new RegExp(`^Restore into ${target}$`)]) {
      const refused = jobs.filter((j) => label.test(j.label) && j.head === 'Type an absolute path, beginning with /.');
      expect(refused.length === 1, `the refused ${label} job says what to type: ${JSON.stringify(jobs)}`);
    }
    expect(jobs.every((j) => !j.head.includes('file dialog')), `no file dialog is mentioned in a browser: ${JSON.stringify(jobs)}`);
    await page.waitForSelector('.notice-toast', { state: 'detached', timeout: 15000 });
    await shotBoth('jobs-relative-path');
    await page.locator('.jobs > button').click();
  });

  await test('each job in the tray reads its result or its error and how long it took, within a short window', async () => {
    const viewport = page.viewportSize();
    await page.setViewportSize({ width: viewport.width, height: 300 });
    await page.locator('.jobs > button').click();
    const panel = page.locator('.jobs-panel');
    const took = String.raw`(< 1 ms|\d+ ms|\d+\.\d+ s|\d+ min [1-5]?\d s)`;
    const jobs = await panel.locator('.job').evaluateAll((rows) => rows.map((r) => ({
      state: r.className.replace('job ', ''),
      head: r.querySelector('.job-progress > span:first-child')?.textContent ?? '',
      line: r.querySelector('.job-progress .muted')?.textContent ?? '',
    })));
    const done = jobs.filter((j) => j.state === 'done');
    const failed = jobs.filter((j) => j.state === 'failed');
    expect(done.length === 4 && failed.length >= 2, `four finished and the refused jobs: ${JSON.stringify(jobs)}`);
    for (const j of done) {
      expect(new RegExp(String.raw`^(\d[\d,]* tables? · )?[\d.]+ [KMG]?B · ${took}$`).test(j.line), `a finished job reads its result, not its last report: ${j.line}`);
    }
    for (const j of failed) {
      expect(j.head !== '' && !j.head.includes('Starting'), `a failed job reads its error: ${j.head}`);
      expect(new RegExp(`^${took}$`).test(j.line), `a failed job reads how long it ran: ${j.line}`);
    }
    const box = await panel.boundingBox();
    expect(box && box.y >= 0 && box.y + box.height <= 300, `the tray stays inside the 300 px window: ${JSON.stringify(box)}`);
    // The notices of the last steps would cover the tray in the picture.
    await page.waitForSelector('.notice-toast', { state: 'detached', timeout: 15000 });
    await shotBoth('jobs-short-window');
    await page.locator('.jobs > button').click();
    await page.setViewportSize(viewport);
  });

  await test('Settings lists the seven backup tools', async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('button', { name: 'Engines', exact: true }).click();
    await page.locator('.backup-tools-table tbody tr').first().waitFor({ timeout: 30000 });
    const rows = await page.locator('.backup-tools-table tbody tr td:first-child').allInnerTexts();
    expect(rows.join(',') === 'pg_dump,pg_restore,psql,mysqldump,mysql,mongodump,mongorestore', `the seven tools: ${rows.join(',')}`);
    await shotBoth('settings-tools');
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e?.stack ?? e}`);
  await describePage(page, join(shots, 'backup-failed.png'));
} finally {
  await browser?.close().catch(() => {});
  await core?.close();
  for (const name of [source, target, fresh, left]) {
    try {
      psql(`drop database if exists ${name} with (force)`);
    } catch (e) {
      counts.failed++;
      console.log(`FAIL dropping ${name}: ${e.message}`);
    }
  }
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
}
finish(counts, shots);
