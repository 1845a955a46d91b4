// The schema diff and the migrations tab against the real core, the
// PostgreSQL and the MariaDB of the test services, as a user walks them: two
// schemas (and two MariaDB databases) that differ are compared, the script
// is opened in an editor on the target and run there, and a second compare
// finds nothing left, checked with psql and mariadb; two query languages are
// refused; a schema's migrations tab lists its Knex history.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-schema-diff.mjs
// Screenshots of each screen in both themes go to E2E_SHOTS.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import {
  describePage, dropSchema, expect, expectOffered, expectStartView, finish, launchPage, psqlAs, realRun, shotsInBothThemes, startServe, steps,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_MARIADB_HOST', 'CV_MARIADB_PLAIN_PORT', 'CV_MARIADB_USER', 'CV_MARIADB_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'real-schema-diff',
);
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const maria = { host: process.env.CV_MARIADB_HOST, port: process.env.CV_MARIADB_PLAIN_PORT, user: process.env.CV_MARIADB_USER, password: process.env.CV_MARIADB_PASSWORD };
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const src = `cv_diff_src_${tag}`;
const dst = `cv_diff_dst_${tag}`;
const mig = `cv_diff_mig_${tag}`;
const mariaSql = (sql) => execFileSync('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`, '-N', '-e', sql], { encoding: 'utf8' }).trim();

// The same two sides on both servers; MariaDB spells the identity column its own way.
const sourceTables = (s, identity) => `
create table ${s}.parent (id int ${identity} primary key, name text not null, code varchar(10), constraint parent_code_key unique (code));
create table ${s}.child (id int primary key, pid int, n int not null default 0,
  constraint child_parent foreign key (pid) references ${s}.parent (id) on delete cascade, constraint child_n check (n >= 0));
create index child_n_ix on ${s}.child (n);
create table ${s}.fresh (a text, b numeric(10,2));`;
const targetTables = (s, identity) => `
create table ${s}.parent (id int ${identity} primary key, name text, extra int);
create table ${s}.child (id int primary key, pid int, n bigint);
create table ${s}.old_a (id int primary key);
create table ${s}.old_b (aid int, constraint old_b_a foreign key (aid) references ${s}.old_a (id));`;

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-diff-home-'));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'diff-failed.png')) });
const shotBoth = shotsInBothThemes(() => page, shots, 'diff');
const pane = '.tab-pane:not([hidden])';
const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
const form = () => page.locator('.modal').first();
const view = () => page.locator(`${pane} .schema-diff`);
const diffTabs = () => page.locator('.tabbar [role=tab]').filter({ has: page.locator('.tab-title', { hasText: /^Schema diff$/ }) });

async function connect(engineName, fields, first) {
  if (!first) await page.getByRole('button', { name: 'Connections', exact: true }).click();
  await page.getByRole('button', { name: 'New connection' }).first().click();
  await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: new RegExp(`^${engineName}$`) }) }).click();
  const f = form();
  await f.getByRole('textbox', { name: 'Name', exact: true }).fill(fields.name);
  await f.getByRole('textbox', { name: 'Host', exact: true }).fill(fields.host);
  await f.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(fields.port));
  await f.getByRole('textbox', { name: 'Database', exact: true }).fill(fields.database);
  await f.getByRole('textbox', { name: 'Username', exact: true }).fill(fields.user);
  if (fields.password) await f.getByLabel('Password', { exact: true }).fill(fields.password);
  await f.getByRole('button', { name: 'Save and connect' }).click();
  await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
    throw new Error(`the form stayed open: ${await errorText()}`);
  });
  await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
}

async function setSide(label, connection, database, schema) {
  const v = view();
  if (connection) await v.getByRole('combobox', { name: `${label} connection` }).selectOption({ label: connection });
  await v.getByRole('combobox', { name: `${label} database` }).fill(database);
  await v.getByRole('combobox', { name: `${label} schema` }).fill(schema);
}

async function compare() {
  await view().getByRole('button', { name: 'Compare', exact: true }).click();
  await view().getByRole('button', { name: 'Compare', exact: true }).waitFor({ timeout: 30000 });
}

// The differences the two sides give, as "table kind name change" lines.
async function differences() {
  await view().locator('[aria-label=Differences]').waitFor({ timeout: 30000 }).catch(async () => {
    throw new Error(`no differences listed: ${await errorText()}`);
  });
  const rows = await view().locator('[aria-label=Differences] tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())));
  let table = '';
  return rows.map(([t, change, kind, name]) => `${(table = t || table)} ${kind} ${name} ${change.replace(/^\S+\s/, '')}`);
}

// Opens the script in an editor on the target, runs it all, answers the confirmation.
async function runScriptInEditor() {
  const script = await view().locator('.diff-script').innerText();
  await view().getByRole('button', { name: 'Open in editor' }).click();
  await page.waitForSelector(`${pane} .editor-tab .cm-content`, { timeout: 15000 });
  const text = await page.locator(`${pane} .editor-tab .cm-content`).innerText();
  // The editor draws the lines in view only: its text starts as the script
  // does, and the script (its checks of the target's rows first) holds both.
  const head = script.split('\n').find((line) => line.trim()) ?? '';
  expect(script.includes('CREATE TABLE') && script.includes('DROP TABLE') && text.includes(head.slice(0, 80)),
    `the editor holds the script: ${text.slice(0, 300)}`);
  await page.locator(`${pane} .editor-tab .toolbar`).getByRole('button', { name: 'Run all', exact: true }).click();
  const dialog = page.locator('[role=alertdialog]');
  await dialog.waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no confirmation: ${await errorText()}`); });
  await dialog.locator('.modal-foot button.danger, .modal-foot button.primary').click();
  // One result tab per statement; a failed statement's tab reads "Error N".
  const statements = script.split(';\n').length - 1;
  const results = page.locator(`${pane} .editor-tab .results [role=tab]`);
  await results.filter({ hasText: new RegExp(`^(Result|Error) ${statements}$`) }).waitFor({ timeout: 30000 }).catch(async () => {
    throw new Error(`the script did not finish: ${await page.locator(`${pane} .editor-tab .results`).innerText()}`);
  });
  const labels = await results.allTextContents();
  expect(!labels.some((l) => l.startsWith('Error')), `every statement ran: ${labels.join(', ')}`);
  return script;
}

const expectedItems = [
  'child column n changed', 'child constraint child_parent added', 'child constraint child_n added', 'child index child_n_ix added',
  'fresh table fresh added', 'parent column name changed', 'parent column code added', 'parent column extra removed',
  'parent constraint parent_code_key added', 'old_a table old_a removed', 'old_b table old_b removed',
];

try {
  psqlAs(pg, `drop schema if exists ${src} cascade; drop schema if exists ${dst} cascade; create schema ${src}; create schema ${dst};
    ${sourceTables(src, 'generated by default as identity')} ${targetTables(dst, 'generated by default as identity')}
    drop schema if exists ${mig} cascade; create schema ${mig};
    create table ${mig}.knex_migrations (id serial primary key, name text, batch int, migration_time timestamptz default now());
    insert into ${mig}.knex_migrations (name, batch) values ('001_users.js', 1), ('002_orders.js', 2);
    create table ${mig}.flyway_schema_history (installed_rank int primary key, version text, success boolean);`);
  mariaSql(`drop database if exists ${src}; drop database if exists ${dst}; create database ${src}; create database ${dst};
    ${sourceTables(src, 'auto_increment')} ${targetTables(dst, 'auto_increment')}`);

  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  await page.goto(url);

  await test('PostgreSQL: two schemas compared, the script run in an editor on the target, then nothing differs', async () => {
    await expectStartView(page);
    await connect('PostgreSQL', { name: 'Diff PG', host: pg.host, port: pg.port, database: 'postgres', user: 'postgres' }, true);
    await page.locator('.explorer-head').getByRole('button', { name: 'Schema diff' }).click();
    await view().waitFor();
    await expectOffered(view().getByRole('combobox', { name: 'Source database' }), ['postgres'], 'Source database');
    await expectOffered(view().getByRole('combobox', { name: 'Target schema' }), ['public', src, dst], 'Target schema');
    await setSide('Source', null, 'postgres', src);
    await setSide('Target', null, 'postgres', dst);
    await compare();
    const found = await differences();
    expect(JSON.stringify(found) === JSON.stringify(expectedItems), `the differences: ${JSON.stringify(found)}`);
    const header = await view().locator('[aria-label=Script] strong').innerText();
    expect(header === `Script that makes postgres.${dst} on Diff PG match postgres.${src} on Diff PG`, `the script names both sides: ${header}`);
    const script = await view().locator('.diff-script').innerText();
    expect(script.includes(`DROP TABLE "${dst}"."old_b";\n\nDROP TABLE "${dst}"."old_a";`), `the script drops the referencing table first: ${script}`);
    await shotBoth('pg-compared');
    await runScriptInEditor();
    expect(psqlAs(pg, `select confrelid::regclass::text from pg_constraint where conname = 'child_parent' and connamespace = '${dst}'::regnamespace`) === `${dst}.parent`,
      'the key now points within the target schema');
    expect(psqlAs(pg, `select count(*) from information_schema.tables where table_schema = '${dst}' and table_name like 'old_%'`) === '0', 'the old tables are gone');
    await diffTabs().first().click();
    await compare();
    await view().locator('[role=status]', { hasText: 'No differences in the schema: the target matches the source there.' }).waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`a difference is left: ${await view().innerText()}`);
    });
    await shotBoth('pg-aligned');
  });

  await test('a view only the source has: the result lists it with its statement and never says No differences', async () => {
    psqlAs(pg, `create view ${src}.parent_names as select name from ${src}.parent`);
    await compare();
    await view().getByLabel('Differences').getByText('parent_names').first().waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`the view is not listed: ${await view().innerText()}`);
    });
    expect(!(await view().innerText()).includes('No differences'), 'no "No differences" while the view differs');
    const note = await view().getByLabel('What was compared').innerText();
    expect(note === 'Compared: tables (columns, collations, keys, constraints and indexes), row security and policies, rules, triggers, functions and procedures, types and domains, sequences, views, owners, grants, tablespaces and comments. Other objects are not compared.',
      `the compare says what it covered: ${note}`);
    await shotBoth('pg-view-only');
  });

  await test('a schema node opens its migrations: the Knex history, newest first', async () => {
    const row = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) });
    if ((await row('postgres').first().locator('.twisty').innerText()) === '▸') await row('postgres').first().click();
    await row(mig).first().waitFor({ timeout: 15000 });
    await row(mig).first().click({ button: 'right' });
    await page.locator('.tree-menu').getByRole('menuitem', { name: 'Migrations' }).click();
    const section = page.locator(`${pane} [aria-label="Knex migrations"]`);
    await section.waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no Knex table: ${await errorText()}`); });
    const versions = await section.locator('tbody tr td:first-child').allTextContents();
    expect(JSON.stringify(versions) === '["002_orders.js","001_users.js"]', `the versions: ${JSON.stringify(versions)}`);
    // A Flyway table without the columns its history needs is named with the
    // server's reason; the Knex history beside it is still shown.
    const flyway = page.locator(`${pane} [aria-label="Flyway migrations"]`);
    const warning = await flyway.getByRole('alert').innerText();
    expect(warning.startsWith('Could not read flyway_schema_history: ') && warning.includes('does not exist'), `the warning: ${warning}`);
    await shotBoth('migrations');
    await row(dst).first().click({ button: 'right' });
    await page.locator('.tree-menu').getByRole('menuitem', { name: 'Migrations' }).click();
    await page.locator(`${pane}`).getByText('No migration tables found').waitFor({ timeout: 15000 });
  });

  await test('MariaDB: two databases compared and aligned the same way', async () => {
    await connect('MariaDB', { name: 'Diff MariaDB', host: maria.host, port: maria.port, database: src, user: maria.user, password: maria.password }, false);
    await page.locator('.explorer-head').getByRole('button', { name: 'Schema diff' }).click();
    await view().waitFor();
    await expectOffered(view().getByRole('combobox', { name: 'Source database' }), [src, dst], 'the MariaDB Source database');
    await setSide('Source', null, src, '');
    await setSide('Target', null, dst, '');
    await compare();
    const found = await differences();
    expect(JSON.stringify(found) === JSON.stringify(expectedItems), `the differences: ${JSON.stringify(found)}`);
    await shotBoth('mariadb-compared');
    await runScriptInEditor();
    expect(mariaSql(`select referenced_table_schema from information_schema.key_column_usage where constraint_schema = '${dst}' and constraint_name = 'child_parent'`) === dst,
      'the key now points within the target database');
    await diffTabs().last().click();
    await compare();
    // The server puts the index it makes for the new foreign key after the
    // one the script added, so their order is named, and nothing else.
    await view().getByLabel('Warnings').waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`the key order is not named: ${await view().innerText()}`);
    });
    const warnings = await view().getByLabel('Warnings').locator('li').allTextContents();
    expect(warnings.length > 0 && warnings.every((w) => w.startsWith('child: the index ') && w.includes('stands elsewhere among the keys')),
      `only the key order is left: ${JSON.stringify(warnings)}`);
    expect(await view().getByLabel('Differences').count() === 0, 'no difference is left');
  });

  await test('a PostgreSQL source and a MariaDB target are refused', async () => {
    await setSide('Source', 'Diff PG', 'postgres', src);
    await compare();
    await view().locator('.error-view', { hasText: 'Both sides must use the same query language' }).waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`no refusal: ${await view().innerText()}`);
    });
    await shotBoth('refused');
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e.message}`);
} finally {
  await browser?.close();
  await core?.close();
  dropSchema(pg, src, counts);
  dropSchema(pg, dst, counts);
  dropSchema(pg, mig, counts);
  try { mariaSql(`drop database if exists ${src}; drop database if exists ${dst}`); } catch {}
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
