// The packaged page against the real core and the PostgreSQL of the test
// services (scripts/services.sh): a Production connection made in the form,
// the explorer, a script, a real's digits, completion from the schema, paging, cancel, Reconnect after the server ended
// the connection, a table edit under confirmation, an edit too long for its column refused, and a setting kept across
// a reload. The core runs under a private Secret
// Service, since the connection's password is saved in it.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-pg.mjs
// Screenshots of each screen in both themes go to E2E_SHOTS (default: a temporary folder).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, dropSchema, expect, expectStartView, finish, launchPage, psqlAs, realRun, shotsInBothThemes, startServe, steps, editInPlace,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_PG_PW_USER', 'CV_PG_PW_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'real-pg',
);
const pg = {
  host: process.env.CV_PG_HOST,
  port: process.env.CV_PG_PORT,
  user: process.env.CV_PG_PW_USER,
  password: process.env.CV_PG_PW_PASSWORD,
  database: 'postgres',
};

// A schema of this run only, owned by the role the page signs in with.
const schema = `e2e_${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 7)}`;
const connName = 'E2E Postgres';
const psql = (sql) => psqlAs(pg, sql);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-real-pg-home-'));
let core = null;
let pagePids = '';
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'pg-failed.png')) });
try {
  psql(`create schema ${schema} authorization ${pg.user};
        create table ${schema}.items(id int primary key, name text not null, code varchar(3));
        alter table ${schema}.items owner to ${pg.user};
        insert into ${schema}.items select g, 'item ' || g from generate_series(1, 5) g;
        create table public.${schema}_customers(id int primary key, email text);
        grant select on public.${schema}_customers to ${pg.user};`);
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const shotBoth = shotsInBothThemes(() => page, shots, 'pg');

  const typeSql = async (sql) => {
    await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Shift+Control+Home');
    await page.keyboard.press('Delete');
    await page.keyboard.insertText(sql);
    await page.keyboard.press('Escape'); // closes the completion list
  };
  const runButton = () => page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Run', exact: true });
  const dialog = page.locator('[role=alertdialog]');
  const cellsOf = (scope) => page.locator(`${scope} .g-row .g-cell`).allTextContents();
  const foot = () => page.locator('.editor-tab .results-foot').innerText();
  // Answers the confirmation, with the connection's name when it asks for it.
  const confirm = async (title) => {
    await dialog.waitFor({ timeout: 15000 });
    const shown = await dialog.locator('h2').innerText();
    expect(shown === title, `the dialog asks "${title}": "${shown}"`);
    if ((await dialog.locator('input').count()) > 0) await dialog.locator('input').fill(connName);
    await dialog.locator('.modal-foot button').last().click();
    await dialog.waitFor({ state: 'detached', timeout: 15000 });
  };

  await page.goto(url);

  await test('the start view of a fresh data folder', async () => {
    await expectStartView(page);
    await shotBoth('start-empty');
  });

  await test('a Production PostgreSQL connection is tested, saved with its password and connected', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^PostgreSQL$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    const signIns = await form.getByLabel('Sign in with').locator('option').allTextContents();
    expect(JSON.stringify(signIns) === JSON.stringify(['Password', 'AWS IAM', 'Azure AD', 'Google Cloud CLI']),
      `PostgreSQL offers the managed services' sign-ins: ${signIns}`);
    await form.getByLabel('Environment').selectOption('Production');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill(pg.host);
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(pg.port);
    await form.getByRole('textbox', { name: 'Database', exact: true }).fill(pg.database);
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill(pg.user);
    await form.getByLabel('Password', { exact: true }).fill(pg.password);
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes(`user ${pg.user}`) && banner.includes(`database ${pg.database}`), `the banner names user and database: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
  });

  await test('the command palette button reads Ctrl, not ⌘', async () => {
    const palette = await page.getByRole('button', { name: 'Command palette' }).innerText();
    expect(palette === 'Ctrl+Shift+P', `the palette button: ${palette}`);
  });

  await test('the explorer tree leads to the table of the setup script', async () => {
    const row = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) });
    const open = async (name) => {
      await row(name).first().waitFor({ timeout: 15000 });
      if ((await row(name).first().locator('.twisty').innerText()) === '▸') await row(name).first().click();
    };
    // The database, its schemas, the tables of this run's schema.
    await open(pg.database);
    await open(schema);
    await row('items').first().waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no table items under ${schema}: ${await page.locator('.explorer').innerText()}`);
    });
    // A schema counts its objects, not rows.
    const counted = await row(schema).first().innerText();
    expect(counted.includes('(1)') && !counted.includes('rows'), `the schema shows its one table: ${counted}`);
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
  });

  await test('a new tab completes the tables of the server before its first run', async () => {
    const list = page.locator('.cm-tooltip-autocomplete');
    await typeSql('select * from ');
    await page.keyboard.type(`${schema}.it`);
    await page.keyboard.press('Control+Space');
    await list.waitFor({ timeout: 15000 });
    const labels = await list.locator('li .cm-completionLabel').allTextContents();
    expect(labels.includes('items'), `the schema's table, not only keywords: ${JSON.stringify(labels)}`);
    await shotBoth('completion-new-tab');
    await page.keyboard.press('Escape');
  });

  await test('Run in a new tab connects and runs only the statement at the cursor', async () => {
    await typeSql(`select count(*) as n from ${schema}.items;\nselect 'second' as s`);
    await shotBoth('explorer-editor');
    await runButton().click();
    await page.waitForFunction(() => [...document.querySelectorAll('.editor-tab .g-cell')].some((c) => c.textContent === 'second'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()} ${await page.locator('.editor-tab .results').innerText()}`);
    });
    expect((await page.locator('.editor-tab .results [role=tab]').count()) === 0, `one result only: ${await page.locator('.editor-tab .results').innerText()}`);
  });

  await test('a real shows the digits of its stored value, inside an array too', async () => {
    await typeSql('select 0.1::real as r, array[0.1::real, 1.5e-7::real] as a');
    await runButton().click();
    await page.waitForFunction(() => [...document.querySelectorAll('.editor-tab .g-cell')].some((c) => c.textContent.startsWith('{0.1')), null, { timeout: 15000 });
    const cells = await cellsOf('.editor-tab');
    expect(cells.includes('0.1') && cells.includes('{0.1,0.00000015}'), `the real cells: ${cells.join(' | ')}`);
    await shotBoth('real-digits');
  });

  await test('grid headers show identifiers whole, underscores included', async () => {
    await typeSql('select 1 as customer_id, 2 as "Query_jg"');
    await runButton().click();
    await page.waitForFunction(() => [...document.querySelectorAll('.editor-tab .g-name')].some((c) => c.textContent === 'customer_id'), null, { timeout: 15000 });
    // A clipped line is taller than the box that shows it.
    const names = await page.$$eval('.editor-tab .g-name', (els) => els.map((e) => ({ text: e.textContent, clipped: e.scrollHeight > e.clientHeight, height: e.clientHeight })));
    expect(names.length === 2 && names.every((n) => !n.clipped), `the headers are not clipped: ${JSON.stringify(names)}`);
    await page.locator('.editor-tab .g-header').screenshot({ path: join(shots, 'pg-grid-header-underscore.png') });
    await shotBoth('grid-header-underscore');
  });

  await test('a script on Production asks before it writes, then each statement has its result', async () => {
    await typeSql(`create table ${schema}.scratch(a int primary key, b text);
insert into ${schema}.scratch values (1, 'x'), (2, 'y');
update ${schema}.scratch set b = 'z' where a = 2;
select * from ${schema}.scratch order by a`);
    await page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Run all', exact: true }).click();
    await dialog.waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no confirmation: ${await errorText()}`);
    });
    const reasons = await dialog.locator('li').allTextContents();
    expect(reasons.includes(`This changes data on the production connection ${connName}.`), `the reason: ${JSON.stringify(reasons)}`);
    await shotBoth('confirm-write');
    await confirm('Write to production?');
    // Run all opens on the last statement's result, without a click.
    await page.getByRole('tab', { name: 'Result 4', exact: true }).waitFor({ timeout: 15000 });
    expect((await page.getByRole('tab', { name: 'Result 4', exact: true }).getAttribute('aria-selected')) === 'true',
      `the last result is shown: ${await page.locator('.editor-tab .results [role=tab][aria-selected=true]').innerText()}`);
    await page.waitForFunction(() => [...document.querySelectorAll('.editor-tab .g-cell')].some((c) => c.textContent === 'z'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no rows: ${await errorText()} ${await page.locator('.editor-tab .results').innerText()}`);
    });
    const cells = await cellsOf('.editor-tab');
    expect(JSON.stringify(cells) === JSON.stringify(['1', 'x', '2', 'z']), `the rows of the select: ${JSON.stringify(cells)}`);
    await shotBoth('results');
    await page.getByRole('tab', { name: 'Messages', exact: true }).click();
    const log = await page.locator('.messages').innerText();
    expect(/Statement 2:.*2 rows affected/.test(log) && /Statement 3:.*1 row affected/.test(log), `the messages: ${log}`);
    expect(!/\b0 ms\b/.test(log), `no "0 ms": ${log}`);
    await page.getByRole('tab', { name: 'Result 1', exact: true }).click();
    expect((await page.getByRole('tab', { name: 'Result 1', exact: true }).getAttribute('aria-selected')) === 'true', 'the others are a click away');
    const stored = psql(`select string_agg(a || '=' || b, ',' order by a) from ${schema}.scratch`);
    expect(stored === '1=x,2=z', `the table on the server: ${stored}`);
  });

  await test('completion offers the tables, views and columns the server has, through aliases, and Run closes it', async () => {
    const list = page.locator('.cm-tooltip-autocomplete');
    const offered = async () => {
      await list.waitFor({ timeout: 15000 });
      return list.locator('li .cm-completionLabel').allTextContents();
    };
    // A table of the default schema, named without its schema: no keywords first.
    await typeSql('select * from ');
    await page.keyboard.type(`${schema}_cu`);
    await page.keyboard.press('Control+Space');
    let labels = await offered();
    expect(labels[0] === `${schema}_customers`, `the table of public comes first: ${JSON.stringify(labels)}`);
    await shotBoth('completion-table');
    // The table made by the script above is offered after its schema's dot,
    // and a view made elsewhere once the explorer is refreshed.
    await page.keyboard.press('Escape');
    psql(`create view ${schema}.item_names as select name from ${schema}.items; alter view ${schema}.item_names owner to ${pg.user}`);
    await page.getByRole('button', { name: 'Refresh', exact: true }).first().click();
    await typeSql('select * from ');
    await page.keyboard.type(`${schema}.`);
    labels = await offered();
    expect(labels.includes('scratch') && labels.includes('items') && labels.includes('item_names'), `the schema's tables and view: ${JSON.stringify(labels)}`);
    // The columns of an aliased table.
    await page.keyboard.press('Escape');
    await typeSql(`select  from ${schema}.items i`);
    await page.keyboard.press('Control+Home');
    for (let k = 0; k < 'select '.length; k++) await page.keyboard.press('ArrowRight');
    await page.keyboard.type('i.');
    labels = await offered();
    expect(labels.includes('id') && labels.includes('name'), `the alias's columns: ${JSON.stringify(labels)}`);
    await shotBoth('completion-alias');
    await page.keyboard.type('name');
    await list.waitFor({ timeout: 15000 });
    await page.keyboard.press('Control+Enter');
    await list.waitFor({ state: 'detached', timeout: 5000 }).catch(() => {
      throw new Error('the completion list stayed open after Run');
    });
    await page.waitForFunction(() => [...document.querySelectorAll('.editor-tab .g-cell')].some((c) => c.textContent === 'item 3'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no rows: ${await errorText()} ${await page.locator('.editor-tab .results').innerText()}`);
    });
  });

  await test('an alias named far into a long script, past what the editor parses of a new text at first, completes its columns', async () => {
    const list = page.locator('.cm-tooltip-autocomplete');
    await typeSql(`${'-- a long script\n'.repeat(400)}select  from ${schema}.items far_alias`);
    await page.keyboard.press('Control+End');
    for (let k = 0; k < ` from ${schema}.items far_alias`.length; k++) await page.keyboard.press('ArrowLeft');
    await page.keyboard.type('far_alias.');
    await list.waitFor({ timeout: 15000 });
    const labels = await list.locator('li .cm-completionLabel').allTextContents();
    expect(labels.includes('id') && labels.includes('name'), `the far alias's columns: ${JSON.stringify(labels)}`);
    await shotBoth('completion-far-alias');
    await page.keyboard.press('Escape');
  });

  await test('Load more appends the next pages of a long result', async () => {
    await typeSql('select g, md5(g::text) as h from generate_series(1, 1500) g');
    await runButton().click();
    const rowCount = () => page.locator('.editor-tab .grid').getAttribute('aria-rowcount').then(Number);
    // The grid of the statement before stays until this result replaces it.
    await page.waitForFunction(() => /\d\+ rows/.test(document.querySelector('.editor-tab .results-foot')?.textContent ?? ''), null, { timeout: 15000 }).catch(() => undefined);
    const first = (await rowCount()) - 1;
    expect(first === 500, `the first page is the row limit: ${first} (${await foot()})`);
    expect((await foot()).includes('500+ rows'), `more is announced: ${await foot()}`);
    const more = page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' });
    await more.click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 });
    expect((await foot()).includes('1,000+ rows'), `after one Load more: ${await foot()}`);
    await more.click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1501', null, { timeout: 15000 });
    const last = await foot();
    expect(last.includes('1,500 rows') && !last.includes('1,500+'), `all rows, nothing more: ${last}`);
    expect((await more.count()) === 0, 'no Load more after the last row');
    // The last row arrived whole and in order.
    await page.locator('.editor-tab .grid').evaluate((g) => (g.scrollTop = g.scrollHeight));
    await page.waitForFunction(() => [...document.querySelectorAll('.editor-tab .g-cell')].some((c) => c.textContent === '1500'), null, { timeout: 10000 });
  });

  await test('Cancel stops a long query within seconds and the tab runs again', async () => {
    // Other tests sleep on the same server at the same time: this one counts only its own statement.
    const marker = `cancel_${process.pid}_${Date.now()}`;
    await typeSql(`select pg_sleep(30) as ${marker}`);
    await runButton().click();
    const cancel = page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Cancel', exact: true });
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('.editor-tab .toolbar button')].find((x) => x.textContent === 'Cancel');
      return b && !b.disabled;
    }, null, { timeout: 10000 });
    // The server must be inside the sleep before the cancel is sent.
    await page.waitForTimeout(800);
    // The running query shows how long it has run.
    const running = await page.locator('.editor-tab .results-running').innerText();
    expect(/^Running… \d+ ms$|^Running… \d+\.\d+ s$/.test(running), `the elapsed time: ${running}`);
    const started = Date.now();
    await cancel.click();
    await page.waitForSelector('.editor-tab .error-view', { timeout: 10000 });
    const took = Date.now() - started;
    const text = await errorText();
    expect(text.includes('canceling statement due to user request'), `the cancel message: ${text}`);
    expect(took < 5000, `returned after ${took} ms`);
    await shotBoth('cancelled');
    // The backend reports itself idle a moment after its error reaches the client.
    const sleeping = () => psql(`select count(*) from pg_stat_activity where query like '%${marker}%' and state = 'active' and pid <> pg_backend_pid()`);
    let busy = sleeping();
    for (const until = Date.now() + 2000; busy !== '0' && Date.now() < until; busy = sleeping()) await page.waitForTimeout(100);
    expect(busy === '0', `the server still sleeps in ${busy} session(s) after the cancel`);
    await typeSql('select 41 + 1 as answer');
    await runButton().click();
    await page.waitForFunction(() => [...document.querySelectorAll('.editor-tab .g-cell')].some((c) => c.textContent === '42'), null, { timeout: 10000 });
  });

  await test('when the server ends the editor connection, Run opens a new one and runs the statement', async () => {
    await typeSql(`select 'pid:' || pg_backend_pid() as pid`);
    await runButton().click();
    await page.waitForFunction(() => [...document.querySelectorAll('.editor-tab .g-cell')].some((c) => c.textContent.startsWith('pid:')), null, { timeout: 15000 });
    const pid = (await cellsOf('.editor-tab')).find((c) => c.startsWith('pid:')).slice(4);
    // What a server restart does to the session's connection.
    expect(psql(`select pg_terminate_backend(${Number(pid)})`) === 't', `backend ${pid} was ended`);
    await typeSql(`select 'back:' || pg_backend_pid() as s`);
    await runButton().click();
    await page.waitForFunction(() => [...document.querySelectorAll('.editor-tab .g-cell')].some((c) => c.textContent.startsWith('back:')), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no result after the connection was ended: ${await errorText()}`);
    });
    await shotBoth('connection-lost-reconnected');
    expect(await page.locator('.editor-tab .error-view').count() === 0, 'no error is left on the tab');
    const pidNow = (await cellsOf('.editor-tab')).find((c) => c.startsWith('back:')).slice(5);
    expect(pidNow !== pid, `the statement ran on a new connection (${pid} → ${pidNow})`);
    const pidAfter = psql(`select count(*) from pg_stat_activity where pid = ${Number(pid)}`);
    expect(pidAfter === '0', 'the old backend is gone');
  });

  await test('a cell edited in the table view is saved after the confirmation', async () => {
    const row = page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: /^items$/ }) }).first();
    await row.dblclick();
    await page.waitForSelector('.table-view .g-row .g-cell', { timeout: 15000 });
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'item 5'), null, { timeout: 10000 });
    await shotBoth('table-data');
    // Row 3, column name (the row header is column 1).
    await page.locator('.table-view .g-row[aria-rowindex="4"] .g-cell[aria-colindex="3"]').click();
    const before = await editInPlace(page, 'name', 'renamed ✓');
    expect(before === 'item 3', `the value to edit: ${before}`);
    await page.waitForSelector('.table-view .g-cell.edited', { timeout: 10000 });
    expect(psql(`select name from ${schema}.items where id = 3`) === 'item 3', 'nothing is written before Save');
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    await dialog.waitFor({ timeout: 15000 });
    await shotBoth('confirm-edit');
    await confirm('Write to production?');
    await page.waitForSelector('text=Saved: 0 inserted, 1 updated, 0 deleted', { timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    const names = psql(`select string_agg(name, ',' order by id) from ${schema}.items`);
    expect(names === 'item 1,item 2,renamed ✓,item 4,item 5', `the rows on the server: ${names}`);
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'renamed ✓'), null, { timeout: 10000 });
  });

  await test('a value too long for its column is refused by the server, not cut short and saved', async () => {
    // Row 2, column code.
    await page.locator('.table-view .g-row[aria-rowindex="3"] .g-cell[aria-colindex="4"]').click();
    await editInPlace(page, 'code', 'abcdef');
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    await confirm('Write to production?');
    await page.waitForSelector('.table-view .error-view', { timeout: 15000 });
    const shown = await page.locator('.table-view .error-view').innerText();
    expect(shown.includes('value too long for type character varying(3)'), `the server's refusal: ${shown}`);
    await shotBoth('edit-too-long');
    const codes = psql(`select count(*) from ${schema}.items where code is not null`);
    expect(codes === '0', `nothing was stored: ${codes}`);
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Discard', exact: true }).click();
    await page.waitForSelector('.table-view .g-cell.edited', { state: 'detached', timeout: 10000 });
  });

  await test('a destructive statement on Production runs only with the typed name', async () => {
    await page.locator('.tabbar .tab', { hasText: 'Query' }).first().click();
    await typeSql(`drop table ${schema}.scratch`);
    await runButton().click();
    await dialog.waitFor({ timeout: 15000 });
    expect((await dialog.locator('input').count()) === 1, 'the name is asked for');
    const button = dialog.locator('.modal-foot button').last();
    expect(await button.isDisabled(), 'the confirm button waits for the name');
    await dialog.locator('input').fill(connName.toLowerCase());
    expect(await button.isDisabled(), 'the name in another case does not confirm');
    await dialog.locator('input').fill(` ${connName} `);
    expect(!(await button.isDisabled()), 'the name, trimmed, confirms');
    await shotBoth('confirm-typed');
    await confirm('Run a destructive statement?');
    await page.waitForFunction(() => /DROP|error/i.test(document.querySelector('.editor-tab .results')?.textContent ?? '') && !!document.querySelector('.editor-tab .results-body .pad, .editor-tab .error-view'), null, { timeout: 15000 });
    expect((await page.locator('.editor-tab .error-view').count()) === 0, `no error: ${await errorText()}`);
    const left = psql(`select count(*) from pg_tables where schemaname = '${schema}' and tablename = 'scratch'`);
    expect(left === '0', 'the table is dropped on the server');
  });

  await test('settings are kept by the core and apply again after a reload', async () => {
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('.settings', { timeout: 10000 });
    await shotBoth('settings');
    await page.getByLabel('Theme').selectOption('light');
    await page.locator('.settings-nav').getByRole('button', { name: 'Query' }).click();
    await page.getByRole('spinbutton', { name: 'Rows per page in table views' }).fill('50');
    await page.locator('.settings').getByRole('button', { name: 'Save' }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light', null, { timeout: 10000 });
    // The server connections of this page's sessions: every one of them has
    // run a statement naming the schema of this run.
    pagePids = psql(`select coalesce(string_agg(pid::text, ','), '') from pg_stat_activity where query like '%${schema}%' and pid <> pg_backend_pid()`);
    await page.reload();
    await page.waitForSelector('.appbar', { timeout: 15000 });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light', null, { timeout: 10000 }).catch(() => {
      throw new Error('the light theme was lost on reload');
    });
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('.settings', { timeout: 10000 });
    expect((await page.getByLabel('Theme').inputValue()) === 'light', 'the theme is shown as stored');
    await page.locator('.settings-nav').getByRole('button', { name: 'Query' }).click();
    const size = await page.getByRole('spinbutton', { name: 'Rows per page in table views' }).inputValue();
    expect(size === '50', `the page size after the reload: ${size}`);
    await page.getByRole('button', { name: 'Close Settings' }).click();
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.waitForSelector('.start .conn', { timeout: 10000 });
    const listed = await page.locator('.start .conn', { hasText: connName }).innerText();
    expect(listed.includes('Production'), `the connection is listed as Production: ${listed}`);
    await shotBoth('start');
  });

  await test('the sessions of the page that was reloaded are closed on the server', async () => {
    expect(pagePids !== '', 'the page had server connections before the reload');
    const left = () => psql(`select count(*) from pg_stat_activity where pid in (${pagePids})`);
    const until = Date.now() + 30000;
    while (left() !== '0' && Date.now() < until) await page.waitForTimeout(500);
    expect(left() === '0', `connections of the old page still open: ${left()} of ${pagePids}`);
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
  try {
    psql(`drop table if exists public.${schema}_customers`);
  } catch (e) {
    counts.failed++;
    console.log(`FAIL dropping public.${schema}_customers: ${e.message}`);
  }
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
