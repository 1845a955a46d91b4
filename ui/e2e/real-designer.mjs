// The table designer against the real core and the PostgreSQL of the test
// services: on a Production connection columns are added, dropped and
// changed and the table truncated from the structure tab, each change
// showing its SQL first and applied only after the confirmation (the
// connection's name typed for a destructive one); the server then holds the
// change. A change the server refuses shows its error and the structure is
// read again. From the explorer a new schema is made, then a new table in it
// with two columns and a key, which appears in the tree and opens; a second
// New table under the name just taken is refused, and the refusal goes as
// soon as the name is edited.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-designer.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, dropSchema, expect, finish, launchPage, psqlAs, realRun, shotsInBothThemes, startServe, steps,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_PG_PW_USER', 'CV_PG_PW_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'real-designer',
);
const pg = {
  host: process.env.CV_PG_HOST,
  port: process.env.CV_PG_PORT,
  user: process.env.CV_PG_PW_USER,
  password: process.env.CV_PG_PW_PASSWORD,
  database: 'postgres',
};
const schema = `e2e_${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 7)}`;
// Made from the explorer; mixed case, so it must be quoted to keep its spelling.
const newSchema = `${schema}_New`;
const connName = 'Designer Production';
const psql = (sql) => psqlAs(pg, sql);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-designer-home-'));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'designer-failed.png')) });
try {
  psql(`create schema ${schema} authorization ${pg.user};
        create table ${schema}.books(id int primary key, title text not null);
        alter table ${schema}.books owner to ${pg.user};
        insert into ${schema}.books values (1, 'a'), (2, 'b');
        grant create on database ${pg.database} to ${pg.user};`);
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const shotBoth = shotsInBothThemes(() => page, shots, 'designer');
  const alert = page.locator('[role=alertdialog]');
  const form = page.locator('.modal:not(.confirm)');
  const preview = form.getByLabel('SQL to run');
  const waitForPreview = async (part) => {
    await page.waitForFunction((p) => document.querySelector('[aria-label="SQL to run"]')?.textContent?.includes(p), part, { timeout: 15000 })
      .catch(async () => { throw new Error(`the preview never showed ${part}: ${await form.innerText()}`); });
  };
  // Confirms, typing the connection's name when the dialog asks for it.
  const answer = async () => {
    await alert.waitFor({ timeout: 15000 });
    if ((await alert.locator('input').count()) > 0) await alert.locator('input').fill(connName);
    await alert.locator('.modal-foot button').last().click();
  };
  const columnOf = (name) => psql(`select data_type || ' ' || is_nullable || ' ' || coalesce(column_default, '-') from information_schema.columns where table_schema = '${schema}' and table_name = 'books' and column_name = '${name}'`);

  await page.goto(url);

  await test('a Production connection is saved and connected', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^PostgreSQL$/ }) }).click();
    const connForm = page.locator('.modal');
    await connForm.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    await connForm.getByLabel('Environment').selectOption('Production');
    await connForm.getByRole('textbox', { name: 'Host', exact: true }).fill(pg.host);
    await connForm.getByRole('spinbutton', { name: 'Port', exact: true }).fill(pg.port);
    await connForm.getByRole('textbox', { name: 'Database', exact: true }).fill(pg.database);
    await connForm.getByRole('textbox', { name: 'Username', exact: true }).fill(pg.user);
    await connForm.getByLabel('Password', { exact: true }).fill(pg.password);
    await connForm.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
  });

  await test('the structure of the table opens from the explorer with the designer actions', async () => {
    const row = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) });
    const open = async (name) => {
      await row(name).first().waitFor({ timeout: 15000 });
      if ((await row(name).first().locator('.twisty').innerText()) === '▸') await row(name).first().click();
    };
    await open(pg.database);
    await open(schema);
    await row('books').first().waitFor({ timeout: 15000 });
    await row('books').first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    await page.waitForSelector('.structure-tab .designer-actions', { timeout: 15000 });
    const offered = await page.locator('.designer-actions').innerText();
    for (const action of ['Add column', 'Truncate', 'Empty', 'Duplicate', 'Drop table']) {
      expect(offered.includes(action), `the designer offers ${action}: ${offered}`);
    }
    await shotBoth('structure');
  });

  await test('Add column opens without an error, asks for a name and type, and offers PostgreSQL\'s types', async () => {
    await page.locator('.designer-actions').getByRole('button', { name: 'Add column' }).click();
    await form.getByText('Fill in Name and Type to see the SQL.').waitFor({ timeout: 15000 });
    // Past the preview's pause: an early refusal would have shown by now.
    await page.waitForTimeout(600);
    expect((await form.locator('.error-view').count()) === 0, `no error before typing: ${await errorText()}`);
    expect(await form.getByRole('button', { name: 'Add', exact: true }).isDisabled(), 'Add waits for the name and type');
    const type = form.getByRole('combobox', { name: 'Type', exact: true });
    const offered = await type.evaluate((input) => [...(input.list?.options ?? [])].map((o) => o.value));
    for (const t of ['integer', 'jsonb', 'timestamptz']) expect(offered.includes(t), `Type offers ${t}: ${offered.join(', ')}`);
    await shotBoth('add-column-empty');
    // A type outside the list is still taken as typed.
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('tag');
    await type.fill('varchar(12)');
    await waitForPreview('varchar(12)');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 });
  });

  await test('an added column shows its SQL, asks for the typed name on Production and lands on the server', async () => {
    await page.locator('.designer-actions').getByRole('button', { name: 'Add column' }).click();
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('pages');
    await form.getByRole('combobox', { name: 'Type', exact: true }).fill('integer');
    await form.getByRole('textbox', { name: 'Default', exact: true }).fill('100');
    await form.getByLabel('Nullable').uncheck();
    await waitForPreview('NOT NULL');
    const sql = await preview.innerText();
    expect(sql === `ALTER TABLE "${schema}"."books" ADD COLUMN "pages" integer DEFAULT 100 NOT NULL;\n` || sql.trim() === `ALTER TABLE "${schema}"."books" ADD COLUMN "pages" integer DEFAULT 100 NOT NULL;`,
      `the preview is the statement: ${sql}`);
    await shotBoth('add-column');
    await form.getByRole('button', { name: 'Add', exact: true }).click();
    await alert.waitFor({ timeout: 15000 });
    const title = await alert.locator('h2').innerText();
    expect(title === 'Write to production?', `the dialog asks before writing: ${title}`);
    // This change drops nothing, so no name is asked for; the reason names the connection.
    const reasons = await alert.innerText();
    expect(reasons.includes(`This changes data on the production connection ${connName}.`), `the reason: ${reasons}`);
    await alert.locator('.modal-foot button').last().click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 }).catch(async () => {
      throw new Error(`the designer stayed open: ${await errorText()}`);
    });
    expect(columnOf('pages') === 'integer NO 100', `the server holds the column: ${columnOf('pages')}`);
    await page.waitForFunction(() => [...document.querySelectorAll('.structure-tab td.mono')].some((c) => c.textContent === 'pages'), null, { timeout: 15000 });
  });

  await test('dropping a column is destructive: the name must be typed exactly before it runs', async () => {
    await page.getByRole('button', { name: 'Drop column pages' }).click();
    await waitForPreview('DROP COLUMN');
    await form.getByRole('button', { name: 'Drop', exact: true }).click();
    await alert.waitFor({ timeout: 15000 });
    expect((await alert.locator('h2').innerText()) === 'Run a destructive statement?', 'the destructive question');
    const confirmButton = alert.locator('.modal-foot button').last();
    await alert.locator('input').fill(connName.toLowerCase());
    expect(await confirmButton.isDisabled(), 'a wrong name keeps the button disabled');
    await alert.locator('input').fill(connName);
    await shotBoth('confirm-typed-name');
    await confirmButton.click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 }).catch(async () => {
      throw new Error(`the designer stayed open: ${await errorText()}`);
    });
    expect(columnOf('pages') === '', `the column is gone on the server: ${columnOf('pages')}`);
  });

  await test('changing a column restates only what changed and reads back', async () => {
    await page.getByRole('button', { name: 'Change column title' }).click();
    await form.getByLabel('Nullable').check();
    await form.getByRole('textbox', { name: 'Default', exact: true }).fill(`'untitled'`);
    await waitForPreview('SET DEFAULT');
    const sql = await preview.innerText();
    expect(sql.includes('DROP NOT NULL') && !sql.includes(' TYPE '), `only nullability and default change: ${sql}`);
    await form.getByRole('button', { name: 'Change', exact: true }).click();
    await answer();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 });
    expect(columnOf('title') === `text YES 'untitled'::text`, `the server holds the change: ${columnOf('title')}`);
  });

  await test('a change the server refuses shows its error and the structure is read again', async () => {
    psql(`alter table ${schema}.books add column extra int`);
    await page.locator('.designer-actions').getByRole('button', { name: 'Add column' }).click();
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('extra');
    await form.getByRole('combobox', { name: 'Type', exact: true }).fill('int');
    await waitForPreview('ADD COLUMN');
    await form.getByRole('button', { name: 'Add', exact: true }).click();
    await answer();
    await form.locator('.error-view').waitFor({ timeout: 15000 });
    const shown = await form.locator('.error-view').innerText();
    expect(shown.includes('extra'), `the server's error names the column: ${shown}`);
    // The reloaded structure shows the column added behind the page's back.
    await page.waitForFunction(() => [...document.querySelectorAll('.structure-tab td.mono')].some((c) => c.textContent === 'extra'), null, { timeout: 15000 });
    await shotBoth('apply-error');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
  });

  await test('Truncate offers only the options PostgreSQL has and empties the table after the typed name', async () => {
    await page.locator('.designer-actions').getByRole('button', { name: 'Truncate', exact: true }).click();
    const options = await form.locator('.designer-form').innerText();
    expect(options.includes('Restart identity') && options.includes('Cascade') && !options.includes('foreign key'),
      `the truncate options of PostgreSQL: ${options}`);
    await form.getByLabel('Restart identity').check();
    await waitForPreview('RESTART IDENTITY');
    await shotBoth('truncate');
    await form.getByRole('button', { name: 'Truncate', exact: true }).click();
    await alert.waitFor({ timeout: 15000 });
    expect((await alert.locator('input').count()) === 1, 'a truncate on Production asks for the name');
    await answer();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 });
    const left = psql(`select count(*) from ${schema}.books`);
    expect(left === '0', `the table is empty on the server: ${left}`);
  });

  await test('New schema on the database shows its statement and creates it after the confirmation', async () => {
    const db = page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${pg.database}$`) }) }).first();
    await db.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'New schema…' }).click();
    await form.getByRole('textbox', { name: 'Schema name' }).fill(newSchema);
    await waitForPreview('CREATE SCHEMA');
    const sql = await preview.innerText();
    expect(sql === `CREATE SCHEMA "${newSchema}"`, `the preview quotes the name: ${sql}`);
    await shotBoth('new-schema');
    await form.getByRole('button', { name: 'Create', exact: true }).click();
    await answer();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 }).catch(async () => {
      throw new Error(`the dialog stayed open: ${await errorText()}`);
    });
    const made = psql(`select count(*) from pg_namespace where nspname = '${newSchema}'`);
    expect(made === '1', `the server holds the schema: ${made}`);
    await page.locator('.explorer .tree-row .tree-name', { hasText: new RegExp(`^${newSchema}$`) }).first().waitFor({ timeout: 15000 });
  });

  await test('New table in the new schema takes two columns and a key, appears in the tree and opens', async () => {
    const row = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) }).first();
    await row(newSchema).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'New table…' }).click();
    await form.getByRole('textbox', { name: 'Table name' }).fill('authors');
    await form.getByRole('textbox', { name: 'Column 1 name' }).fill('id');
    await form.getByRole('combobox', { name: 'Column 1 type' }).fill('integer');
    await form.getByLabel('Column 1 primary key').check();
    await form.getByRole('button', { name: 'Add column', exact: true }).click();
    await form.getByRole('textbox', { name: 'Column 2 name' }).fill('name');
    await form.getByRole('combobox', { name: 'Column 2 type' }).fill('text');
    await form.getByLabel('Column 2 nullable').uncheck();
    await waitForPreview('PRIMARY KEY');
    const sql = (await preview.innerText()).trim();
    const expected = `CREATE TABLE "${newSchema}"."authors" (\n  "id" integer NOT NULL,\n  "name" text NOT NULL,\n  PRIMARY KEY ("id")\n);`;
    expect(sql === expected, `the preview is the statement: ${sql}`);
    await shotBoth('new-table');
    await form.getByRole('button', { name: 'Create', exact: true }).click();
    await answer();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 }).catch(async () => {
      throw new Error(`the designer stayed open: ${await errorText()}`);
    });
    const columns = psql(`select string_agg(column_name || ' ' || data_type || ' ' || is_nullable, ',' order by ordinal_position) from information_schema.columns where table_schema = '${newSchema}' and table_name = 'authors'`);
    expect(columns === 'id integer NO,name text NO', `the server holds the table: ${columns}`);
    const key = psql(`select count(*) from pg_constraint where conrelid = '"${newSchema}".authors'::regclass and contype = 'p'`);
    expect(key === '1', `the table has its primary key: ${key}`);
    // The new table's structure opens in a tab of its own.
    await page.waitForFunction(() => [...document.querySelectorAll('.structure-tab td.mono')].some((c) => c.textContent === 'name'), null, { timeout: 15000 });
    if ((await row(newSchema).locator('.twisty').innerText()) === '▸') await row(newSchema).click();
    await row('authors').waitFor({ timeout: 15000 });
    await shotBoth('new-table-open');
  });

  await test('New table refuses a name already taken, and the refusal goes once the name is edited', async () => {
    const row = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) }).first();
    await row(newSchema).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'New table…' }).click();
    const tableName = form.getByRole('textbox', { name: 'Table name' });
    await tableName.fill('authors');
    await form.getByRole('textbox', { name: 'Column 1 name' }).fill('id');
    await form.getByRole('combobox', { name: 'Column 1 type' }).fill('integer');
    await waitForPreview('"authors"');
    await form.getByRole('button', { name: 'Create', exact: true }).click();
    await answer();
    const refusal = form.locator('.error-view');
    await refusal.filter({ hasText: 'already exists' }).waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no refusal of the taken name: ${await errorText()}`);
    });
    await shotBoth('new-table-name-taken');
    await tableName.press('End');
    await tableName.pressSequentially('_2');
    await waitForPreview('"authors_2"');
    expect((await refusal.count()) === 0, `the refusal of the old name is gone: ${await errorText()}`);
    await shotBoth('new-table-name-edited');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    // What was typed is asked about before it goes.
    await page.getByRole('dialog', { name: 'Discard this table?' }).getByRole('button', { name: 'Discard', exact: true }).click();
    await form.waitFor({ state: 'detached', timeout: 10000 });
    const tables = psql(`select count(*) from information_schema.tables where table_schema = '${newSchema}'`);
    expect(tables === '1', `nothing more was created: ${tables}`);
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
  dropSchema(pg, `"${newSchema}"`, counts);
  try {
    psql(`revoke create on database ${pg.database} from ${pg.user}`);
  } catch (e) {
    console.log(`could not revoke the grant: ${e.message}`);
  }
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
