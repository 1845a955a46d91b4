// The database an editor runs on, against the real core and the PostgreSQL
// and MariaDB of the test services, as a user walks it: Generate SELECT on a
// table of a second database runs there, the database picker moves the next
// run to another database and the schema picker its unqualified names to
// another schema, two tabs that read alike carry their databases,
// a schema diff script opened in an editor shows and runs on its target
// database, Format leaves a MariaDB query runnable with its columns' names,
// each statement of a MariaDB piece between custom delimiters shows what it
// did and a CALL every result set, past a page and prepared, checked with
// psql and mariadb; Format works in a new MariaDB tab before its first run
// and keeps DELIMITER lines; a PostgreSQL form pointed at the MariaDB port names the
// server that answered.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-editor-database.mjs
// Screenshots of each screen in both themes go to E2E_SHOTS.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, psqlAs, realRun, saveAndConnect, shotsInBothThemes, startServe, steps,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_MARIADB_HOST', 'CV_MARIADB_PLAIN_PORT', 'CV_MARIADB_USER', 'CV_MARIADB_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'real-editor-database',
);
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const shop = `cv_shop_${tag}`;
const shopV2 = `cv_shop_v2_${tag}`;
const pgAdmin = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const pgIn = (database) => ({ ...pgAdmin, database });
const maria = { host: process.env.CV_MARIADB_HOST, port: process.env.CV_MARIADB_PLAIN_PORT, user: process.env.CV_MARIADB_USER, password: process.env.CV_MARIADB_PASSWORD };
const mariaSql = (sql) => execFileSync('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`, '-N', '-e', sql], { encoding: 'utf8' }).trim();

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-editor-db-home-'));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'editor-db-failed.png')) });
const shotBoth = shotsInBothThemes(() => page, shots, 'editor-db');
const pane = '.tab-pane:not([hidden])';
const editor = () => page.locator(`${pane} .editor-tab`);
const picker = () => editor().locator('.toolbar select[aria-label=Database]');
const statusDatabase = () => page.locator('footer.statusbar [aria-label=Database]').innerText();
const tabTitles = () => page.locator('.tabbar [role=tab] .tab-title').allTextContents();

let helpers = null;

// Replaces the text of the shown editor.
async function typeSql(sql) {
  await page.evaluate((scope) => document.querySelector(scope).focus(), `${pane} .editor-tab .cm-content`);
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Shift+Control+Home');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(sql);
  await page.keyboard.press('Escape');
  const shown = await editor().locator('.cm-content').innerText();
  expect(shown.trim() === sql, `the editor holds the text: ${shown}`);
}

// The explorer row of each name of `path` in turn, each the first of its
// name below the one before (the tree shows every open database's rows).
async function treeRowAt(path, expandAll) {
  const rows = page.locator('.explorer .tree-row');
  let at = -1;
  for (const [i, name] of path.entries()) {
    await rows.filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) }).first().waitFor({ timeout: 15000 });
    const names = await rows.locator('.tree-name').allTextContents();
    at = names.findIndex((n, j) => j > at && n === name);
    expect(at >= 0, `no ${name} in the explorer: ${names.join(', ')}`);
    const row = rows.nth(at);
    if ((i < path.length - 1 || expandAll) && (await row.locator('.twisty').innerText()) === '▸') {
      await row.click();
      await page.waitForFunction(([n]) => document.querySelectorAll('.explorer .tree-row').length > n, [names.length], { timeout: 15000 });
    }
  }
  return rows.nth(at);
}

// Does what opens a tab, and waits until the new tab is the one shown.
async function openedTab(open) {
  const before = await page.locator('.tabbar [role=tab]').count();
  await open();
  await page.waitForFunction((n) => document.querySelectorAll('.tabbar [role=tab]').length === n + 1, before, { timeout: 15000 });
  await page.locator('.tabbar [role=tab]').nth(before).and(page.locator('[aria-selected=true]')).waitFor({ timeout: 15000 });
  await editor().locator('.cm-content').waitFor({ timeout: 15000 });
}

async function generateSelect(path) {
  const table = await treeRowAt(path, false);
  await openedTab(async () => {
    await table.click({ button: 'right' });
    await page.locator('.tree-menu').getByRole('menuitem', { name: 'Generate SELECT' }).click();
  });
}

// Runs the editor's text (or all of it), answers a confirmation, and answers the first cells.
async function runAndRead(button = 'Run', expectCell = null) {
  await editor().locator('.toolbar').getByRole('button', { name: button, exact: true }).click();
  const dialog = page.locator('[role=alertdialog]');
  if (await dialog.waitFor({ timeout: 1500 }).then(() => true, () => false)) {
    await dialog.locator('.modal-foot button.danger, .modal-foot button.primary').click();
  }
  if (expectCell !== null) {
    await page.waitForFunction(
      ([scope, text]) => [...document.querySelectorAll(`${scope} .g-cell`)].some((c) => c.textContent === text),
      [`${pane} .editor-tab`, expectCell],
      { timeout: 15000 },
    ).catch(async () => {
      throw new Error(`no cell ${expectCell}: ${await helpers.errorText()} ${await editor().locator('.results').innerText()}`);
    });
  }
  return editor().locator('.g-row .g-cell').allTextContents();
}

try {
  for (const d of [shop, shopV2]) psqlAs(pgAdmin, `drop database if exists ${d}`), psqlAs(pgAdmin, `create database ${d}`);
  psqlAs(pgIn(shop), `create table products (name text); insert into products values ('old'); create table orders (id int primary key);`);
  psqlAs(pgIn(shopV2), `create table products (name text); insert into products values ('new'); create table legacy (id int primary key);
    create schema sales; create table sales.products (name text); insert into sales.products values ('sales row');`);
  mariaSql(`drop database if exists ${shop}; drop database if exists ${shopV2}; create database ${shop}; create database ${shopV2};
    create table ${shop}.products (name varchar(20)); insert into ${shop}.products values ('old');
    create table ${shopV2}.products (name varchar(20)); insert into ${shopV2}.products values ('new');`);

  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  helpers = editorHelpers(page);
  await page.goto(url);

  await test('PostgreSQL: Generate SELECT on a table of a second database runs on that database', async () => {
    await expectStartView(page);
    await saveAndConnect(page, 'PostgreSQL', { name: 'Shop PG', host: pgAdmin.host, port: pgAdmin.port, database: shop, user: 'postgres' }, true);
    await generateSelect([shopV2, 'public', 'products']);
    expect((await picker().inputValue()) === shopV2, `the picker shows ${shopV2}: ${await picker().inputValue()}`);
    expect((await statusDatabase()) === shopV2, `the status bar shows ${shopV2}: ${await statusDatabase()}`);
    const cells = await runAndRead('Run', 'new');
    expect(JSON.stringify(cells) === '["new"]', `the rows of ${shopV2}: ${JSON.stringify(cells)}`);
    await shotBoth('pg-generated');
  });

  await test('two tabs that would read alike carry their databases', async () => {
    await generateSelect([shop, 'public', 'products']);
    expect((await picker().inputValue()) === shop, `the second tab is on ${shop}: ${await picker().inputValue()}`);
    const titles = await tabTitles();
    expect(titles.includes(`SELECT products · ${shopV2}`) && titles.includes(`SELECT products · ${shop}`), `the tab names: ${JSON.stringify(titles)}`);
    const cells = await runAndRead('Run', 'old');
    expect(JSON.stringify(cells) === '["old"]', `the rows of ${shop}: ${JSON.stringify(cells)}`);
  });

  await test('the picker moves the next run to the database chosen', async () => {
    await page.locator('.tabbar [role=tab]').filter({ hasText: `SELECT products · ${shopV2}` }).click();
    await typeSql('select current_database()');
    await picker().selectOption(shop);
    expect((await statusDatabase()) === shop, `the status bar follows the picker: ${await statusDatabase()}`);
    const cells = await runAndRead('Run', shop);
    expect(JSON.stringify(cells) === JSON.stringify([shop]), `the run went to ${shop}: ${JSON.stringify(cells)}`);
    await picker().selectOption(shopV2);
    const back = await runAndRead('Run', shopV2);
    expect(JSON.stringify(back) === JSON.stringify([shopV2]), `and back to ${shopV2}: ${JSON.stringify(back)}`);
    await shotBoth('pg-picked');
  });

  await test('the schema picker puts unqualified names in the schema chosen', async () => {
    const schemaPicker = editor().locator('.toolbar select[aria-label=Schema]');
    await typeSql('select name from products');
    await schemaPicker.selectOption('sales');
    expect(JSON.stringify(await runAndRead('Run', 'sales row')) === '["sales row"]', `the run read ${shopV2}.sales`);
    expect((await page.locator('footer.statusbar [aria-label=Schema]').innerText()) === 'sales', 'the status bar shows the schema');
    await schemaPicker.selectOption('public');
    expect(JSON.stringify(await runAndRead('Run', 'new')) === '["new"]', `the run read ${shopV2}.public`);
    await shotBoth('pg-schema');
  });

  await test('schema diff: Open in editor shows the target database and the script runs there', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Schema diff' }).click();
    const view = page.locator(`${pane} .schema-diff`);
    await view.waitFor();
    await view.getByLabel('Source database').fill(shop);
    await view.getByLabel('Source schema').fill('public');
    await view.getByLabel('Target database').fill(shopV2);
    await view.getByLabel('Target schema').fill('public');
    await view.getByRole('button', { name: 'Compare', exact: true }).click();
    await view.locator('.diff-script').waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`no script: ${await view.innerText()}`);
    });
    const script = await view.locator('.diff-script').innerText();
    expect(script.includes('orders') && script.includes('legacy'), `the script creates orders and drops legacy: ${script}`);
    await openedTab(() => view.getByRole('button', { name: 'Open in editor' }).click());
    expect((await picker().inputValue()) === shopV2, `the script's tab is on ${shopV2}: ${await picker().inputValue()}`);
    expect((await statusDatabase()) === shopV2, `the status bar shows ${shopV2}: ${await statusDatabase()}`);
    await shotBoth('pg-diff-editor');
    const statements = script.split(';\n').length - 1;
    await editor().locator('.toolbar').getByRole('button', { name: 'Run all', exact: true }).click();
    const dialog = page.locator('[role=alertdialog]');
    await dialog.waitFor({ timeout: 15000 });
    await dialog.locator('.modal-foot button.danger, .modal-foot button.primary').click();
    const results = editor().locator('.results [role=tab]');
    if (statements > 1) {
      await results.filter({ hasText: new RegExp(`^(Result|Error) ${statements}$`) }).waitFor({ timeout: 30000 }).catch(async () => {
        throw new Error(`the script did not finish: ${await editor().locator('.results').innerText()}`);
      });
    }
    const labels = await results.allTextContents();
    expect(!labels.some((l) => l.startsWith('Error')) && !(await editor().locator('.error-view').count()), `every statement ran: ${labels.join(', ')} ${await helpers.errorText()}`);
    const target = psqlAs(pgIn(shopV2), `select string_agg(table_name, ',' order by table_name) from information_schema.tables where table_schema = 'public'`);
    expect(target === 'orders,products', `the target ${shopV2} now holds: ${target}`);
    const source = psqlAs(pgIn(shop), `select string_agg(table_name, ',' order by table_name) from information_schema.tables where table_schema = 'public'`);
    expect(source === 'orders,products', `the source ${shop} is untouched: ${source}`);
  });

  await test('MariaDB: Generate SELECT runs on its database, and the picker moves an unqualified query', async () => {
    await saveAndConnect(page, 'MariaDB', { name: 'Shop MariaDB', host: maria.host, port: maria.port, database: shop, user: maria.user, password: maria.password }, false);
    await generateSelect([shopV2, 'products']);
    expect((await picker().inputValue()) === shopV2, `the picker shows ${shopV2}: ${await picker().inputValue()}`);
    expect(JSON.stringify(await runAndRead('Run', 'new')) === '["new"]', 'the generated SELECT read the second database');
    await typeSql('SELECT name FROM products');
    expect(JSON.stringify(await runAndRead('Run', 'new')) === '["new"]', `an unqualified name reads ${shopV2}`);
    await picker().selectOption(shop);
    const cells = await runAndRead('Run', 'old');
    expect(JSON.stringify(cells) === '["old"]', `after the picker the run reads ${shop}: ${JSON.stringify(cells)}`);
    await typeSql(`INSERT INTO products VALUES ('picked')`);
    await runAndRead('Run');
    await editor().locator('.results').getByText(/1 row/).first().waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`the insert did not report: ${await helpers.errorText()} ${await editor().locator('.results').innerText()}`);
    });
    const stored = mariaSql(`select group_concat(name order by name) from ${shop}.products; select group_concat(name order by name) from ${shopV2}.products`);
    expect(stored === 'old,picked\nnew', `the row went to ${shop} only: ${stored}`);
    await shotBoth('mariadb-picked');
  });

  await test('MariaDB: Format keeps each function beside its parenthesis, and the query still runs', async () => {
    await typeSql('select count(*) as n, max(name) from products where length(name)>=1');
    await editor().locator('.toolbar').getByRole('button', { name: 'Format', exact: true }).click();
    const formatted = 'SELECT count(*) AS n, max(name)\nFROM products\nWHERE length(name) >= 1';
    await page.waitForFunction(([scope, text]) => document.querySelector(scope)?.innerText.trim() === text, [`${pane} .editor-tab .cm-content`, formatted], { timeout: 15000 }).catch(async () => {
      throw new Error(`the editor holds: ${await editor().locator('.cm-content').innerText()}`);
    });
    const cells = await runAndRead('Run', 'picked');
    expect(cells[0] === '2', `the formatted query ran: ${JSON.stringify(cells)}`);
    await shotBoth('mariadb-formatted');
  });

  await test('MariaDB: each statement of a delimited piece shows its result, and a failure what ran before it', async () => {
    await typeSql('DELIMITER //\nSELECT 1 AS a; SELECT 2 AS b//');
    await runAndRead('Run all');
    const results = editor().locator('.results [role=tab]');
    // One piece between the delimiters: its two answers are numbered as the Messages number them.
    await results.filter({ hasText: /^Result 1\.2$/ }).waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`the piece did not show two results: ${await editor().locator('.results').innerText()}`);
    });
    await results.filter({ hasText: /^Result 1$/ }).click();
    const heads = await editor().locator('.results [role=columnheader]').allTextContents();
    expect(heads.length === 1 && heads[0].trim().startsWith('a'), `the first result is column a: ${heads.join(', ')}`);
    await shotBoth('mariadb-delimited-results');
    await typeSql(`DELIMITER //\nINSERT INTO products VALUES ('delimited'); SELECT bad_col FROM products//`);
    await runAndRead('Run all');
    await results.filter({ hasText: /^Error 1\.2$/ }).waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`the failure did not follow the insert: ${await editor().locator('.results').innerText()}`);
    });
    const labels = await results.allTextContents();
    expect(labels[0] === 'Result 1', `the insert shows first: ${labels.join(', ')}`);
    await results.filter({ hasText: /^Result 1$/ }).click();
    await editor().locator('.results').getByText(/1 row/).first().waitFor({ timeout: 15000 });
    const stored = mariaSql(`select count(*) from ${shop}.products where name = 'delimited'`);
    expect(stored === '1', `the insert stayed: ${stored}`);
    await shotBoth('mariadb-delimited-failure');
  });

  await test('MariaDB: every result set of a CALL shows, past a page and prepared, and Format keeps the names of unaliased columns', async () => {
    mariaSql(`delimiter //\ncreate procedure ${shop}.long_first() begin select seq from seq_1_to_600; select 2 as b; end//`);
    const results = editor().locator('.results [role=tab]');
    const heads = () => editor().locator('.results [role=columnheader]').allTextContents();
    const foot = () => editor().locator('.results .results-foot').innerText();
    await typeSql('CALL long_first()');
    await runAndRead('Run');
    await results.filter({ hasText: /^Result 1\.2$/ }).waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`the set after the long one did not show: ${await editor().locator('.results').innerText()}`);
    });
    await results.filter({ hasText: /^Result 1$/ }).click();
    expect((await heads())[0]?.trim().startsWith('seq'), `the first result is the long one: ${await heads()}`);
    expect(/500\+ rows/.test(await foot()), `the long one is marked cut at its page: ${await foot()}`);
    await results.filter({ hasText: /^Result 1\.2$/ }).click();
    expect((await heads())[0]?.trim().startsWith('b'), `the second result is column b: ${await heads()}`);
    await results.filter({ hasText: /^Messages$/ }).click();
    const messages = await editor().locator('.results .messages').innerText();
    expect(messages.includes('Only the first 500 rows of this result set are shown'), `the cut is told: ${messages}`);
    await shotBoth('mariadb-call-results');

    await typeSql(`PREPARE s FROM 'CALL long_first()';\nEXECUTE s;`);
    await runAndRead('Run all');
    await results.filter({ hasText: /^Result 2\.2$/ }).waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`EXECUTE did not show both sets: ${await editor().locator('.results').innerText()}`);
    });
    await results.filter({ hasText: /^Result 2\.2$/ }).click();
    expect((await heads())[0]?.trim().startsWith('b'), `the prepared CALL's second set shows: ${await heads()}`);

    await typeSql(`select concat(name,'a'), count( * ) from products group by name order by 1`);
    await editor().locator('.toolbar').getByRole('button', { name: 'Format', exact: true }).click();
    const formatted = `SELECT concat(name,'a'), count( * )\nFROM products\nGROUP BY name\nORDER BY 1`;
    await page.waitForFunction(([scope, text]) => document.querySelector(scope)?.innerText.trim() === text, [`${pane} .editor-tab .cm-content`, formatted], { timeout: 15000 }).catch(async () => {
      throw new Error(`the editor holds: ${await editor().locator('.cm-content').innerText()}`);
    });
    await runAndRead('Run', 'olda');
    const named = (await heads()).map((h) => h.trim());
    expect(named[0]?.startsWith("concat(name,'a')") && named[1]?.startsWith('count( * )'), `the columns keep their names: ${named.join(', ')}`);
    await shotBoth('mariadb-formatted-names');
  });

  await test('MariaDB: a new tab formats before its first run, and 2--1 stays an expression', async () => {
    await page.getByRole('button', { name: 'New query' }).first().click({ timeout: 15000 });
    await typeSql('select 2--1 as d');
    const button = editor().locator('.toolbar').getByRole('button', { name: 'Format', exact: true });
    expect(await button.isEnabled(), 'Format is offered before the first run');
    await button.click();
    await page.waitForFunction(([scope, text]) => document.querySelector(scope)?.innerText.trim() === text, [`${pane} .editor-tab .cm-content`, 'SELECT 2 - - 1 AS d'], { timeout: 15000 }).catch(async () => {
      throw new Error(`the editor holds: ${await editor().locator('.cm-content').innerText()}`);
    });
    const cells = await runAndRead('Run', '3');
    expect(cells[0] === '3', `the formatted expression ran as MariaDB reads it: ${JSON.stringify(cells)}`);
  });

  await test('MariaDB without a database: the error points to the Database picker, which says why it is locked in a transaction', async () => {
    await saveAndConnect(page, 'MariaDB', { name: 'Bare MariaDB', host: maria.host, port: maria.port, database: '', user: maria.user, password: maria.password }, false);
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await editor().locator('.cm-content').waitFor({ timeout: 15000 });
    // Format works in the new tab before its first run, and keeps DELIMITER
    // lines as lines of their own with the procedure's body whole between them.
    await typeSql('DELIMITER //\ncreate procedure p() begin delete from t where id<3; end//\nDELIMITER ;');
    const formatButton = editor().locator('.toolbar').getByRole('button', { name: 'Format', exact: true });
    expect(await formatButton.isEnabled(), 'Format is enabled in a new MariaDB tab');
    await formatButton.click();
    const delimited = 'DELIMITER //\nCREATE procedure p() BEGIN\nDELETE FROM t\nWHERE id < 3;\nend//\nDELIMITER ;';
    await page.waitForFunction(([scope, text]) => [...document.querySelectorAll(`${scope} .cm-line`)].map((l) => l.textContent).filter((l) => l.trim() !== '').join('\n') === text,
      [`${pane} .editor-tab .cm-content`, delimited], { timeout: 15000 }).catch(async () => {
      throw new Error(`the editor holds: ${await editor().locator('.cm-content').innerText()}`);
    });
    await typeSql('SELECT name FROM products');
    await helpers.toolbarButton('Run').click();
    const choose = editor().locator('.results').getByRole('button', { name: 'Choose a database in the Database picker' });
    await choose.waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no way to the picker: ${await helpers.errorText()}`);
    });
    await shotBoth('mariadb-no-database');
    await choose.click();
    const focused = await page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
    expect(focused === 'Database', `the picker has the focus: ${focused}`);
    await editor().locator('.tx-group').getByRole('button', { name: 'Begin', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.tab-pane:not([hidden]) .editor-tab .toolbar select[aria-label=Database]')?.disabled === true, null, { timeout: 15000 });
    const why = await picker().getAttribute('title');
    expect(why === 'The database cannot change while a transaction is open. Commit or roll back first.', `the locked picker says why: ${why}`);
    await editor().locator('.tx-group').getByRole('button', { name: 'Rollback', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.tab-pane:not([hidden]) .editor-tab .toolbar select[aria-label=Database]')?.disabled === false, null, { timeout: 15000 });
  });

  await test('a tab that has run moves to another connection, whose databases list without a focus', async () => {
    const connection = editor().locator('.toolbar select[aria-label=Connection]');
    const options = () => picker().evaluate((s) => [...s.options].map((o) => o.value).filter(Boolean));
    await editor().locator('.tx-group').getByRole('button', { name: 'Begin', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.tab-pane:not([hidden]) .editor-tab .toolbar select[aria-label=Connection]')?.disabled === true, null, { timeout: 15000 });
    const why = await connection.getAttribute('title');
    expect(why === 'The connection cannot change while a transaction is open. Commit or roll back first.', `the locked choice says why: ${why}`);
    await editor().locator('.tx-group').getByRole('button', { name: 'Rollback', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.tab-pane:not([hidden]) .editor-tab .toolbar select[aria-label=Connection]')?.disabled === false, null, { timeout: 15000 });
    await connection.selectOption({ label: 'Shop PG' });
    // No focus on the picker: the list is there for a keyboard user as for a mouse.
    await page.waitForFunction(([scope, want]) => want.every((d) => [...(document.querySelector(scope)?.options ?? [])].some((o) => o.value === d)),
      [`${pane} .editor-tab .toolbar select[aria-label=Database]`, [shop, shopV2]], { timeout: 15000 }).catch(async () => {
      throw new Error(`the PostgreSQL databases are not listed: ${JSON.stringify(await options())}`);
    });
    // The run goes where the picker says, on the connection chosen.
    const pgPlace = await picker().inputValue();
    expect([shop, shopV2].includes(pgPlace), `the picker shows a database of the PostgreSQL connection: ${pgPlace}`);
    await typeSql('select current_database()');
    const onPg = await runAndRead('Run', pgPlace);
    expect(JSON.stringify(onPg) === JSON.stringify([pgPlace]), `the run went to the PostgreSQL connection's ${pgPlace}: ${JSON.stringify(onPg)}`);
    await connection.selectOption({ label: 'Shop MariaDB' });
    const mariaPlace = await picker().inputValue();
    expect([shop, shopV2].includes(mariaPlace), `the picker shows a database of the MariaDB connection: ${mariaPlace}`);
    await typeSql('select database() as d');
    const onMaria = await runAndRead('Run', mariaPlace);
    expect(JSON.stringify(onMaria) === JSON.stringify([mariaPlace]), `and on MariaDB's ${mariaPlace}: ${JSON.stringify(onMaria)}`);
    await shotBoth('switched-connection');
  });

  await test("a script's result tabs are numbered by statement, as its Messages are", async () => {
    await picker().selectOption(shop);
    await typeSql('CALL long_first();\nselect 3 as c;\nselect nosuchcol from products;');
    await runAndRead('Run all');
    const results = editor().locator('.results [role=tab]');
    await results.filter({ hasText: /^Error 3$/ }).waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`the failed statement's tab is not its number: ${(await results.allTextContents()).join(', ')}`);
    });
    const labels = await results.allTextContents();
    expect(JSON.stringify(labels) === JSON.stringify(['Result 1', 'Result 1.2', 'Result 2', 'Error 3', 'Messages']), `the tabs: ${labels.join(', ')}`);
    await results.filter({ hasText: /^Messages$/ }).click();
    const messages = await editor().locator('.results .messages').innerText();
    expect(/Statement 1, result 2: /.test(messages) && /Statement 3: /.test(messages), `the messages name the same statements: ${messages}`);
  });

  await test('a PostgreSQL connection on the MariaDB port is told which server answered', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^PostgreSQL$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Wrong port');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill(maria.host);
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(maria.port);
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('postgres');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await form.locator('.error-view').waitFor({ timeout: 30000 });
    const text = await form.locator('.error-view').innerText();
    const said = `The server at ${maria.host}:${maria.port} answered as a MySQL/MariaDB server, not PostgreSQL.`;
    expect(text.includes(said) && text.includes('Check the port of the connection.'), `the error names the server that answered: ${text}`);
    await shotBoth('wrong-kind-of-server');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e.message}`);
} finally {
  await browser?.close();
  await core?.close();
  for (const d of [shop, shopV2]) {
    try {
      psqlAs(pgAdmin, `drop database if exists ${d} with (force)`);
    } catch (e) {
      counts.failed++;
      console.log(`FAIL dropping the database ${d}: ${e.message}`);
    }
  }
  try { mariaSql(`drop database if exists ${shop}; drop database if exists ${shopV2}`); } catch {}
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
