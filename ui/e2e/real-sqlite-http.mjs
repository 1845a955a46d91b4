// The packaged page against the real core and the two SQLite-over-HTTP
// fakes (tests/fakes/sqlite_http_fake.py, each over a real SQLite file, both
// on HTTPS with a test CA): a libSQL connection made in the form with
// verify-full and the CA file, a table filled and paged with Load more, a
// transaction rolled back across statements, a grid edit read back from the
// fake's file; a D1 connection whose database is picked from Load
// databases, a three-statement script with the rounded-integer notice beside its result, the
// table view and a JSON export keeping every digit of the same integer (the
// format picked by the typed extension), and an edit of a row deleted
// behind the grid (error, file unchanged), a token holding a control
// character refused at its save; after a restart on a reset keyring
// the D1 form does not call its token saved and a connect asks for it. The
// tokens are saved in a private Secret Service.
//   scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-sqlite-http.mjs
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describePage, expect, expectStartView, finish, launchPage, realRun, shotsInBothThemes, startServe, steps, editInPlace } from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER'], 'sqlite-http');
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const work = mkdtempSync(join(tmpdir(), 'cv-e2e-sqlite-http-'));
const home = join(work, 'home');
const account = '0123456789abcdef0123456789abcdef';
const d1Id = '00000000-0000-4000-8000-000000000001';

// A test CA and a certificate for localhost and 127.0.0.1 signed by it.
const sh = (command) => execFileSync('sh', ['-c', command], { cwd: work, stdio: 'ignore' });
sh('openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=cv-e2e-ca');
sh('openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost');
writeFileSync(join(work, 'ext.cnf'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
sh('openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf');
const caFile = join(work, 'ca.pem');

// What is in a fake's file, read beside the fake as another program would.
const sqlite = (file, sql) =>
  execFileSync('python3', ['-c', 'import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nr=c.execute(sys.argv[2]).fetchall()\nc.commit()\nprint("|".join(",".join(str(v) for v in row) for row in r))', file, sql], { encoding: 'utf8' }).trim();

const libsqlDb = join(work, 'libsql.db');
const d1Db = join(work, 'd1.db');
sqlite(libsqlDb, 'select 1');
sqlite(d1Db, "create table t(id integer primary key, name text not null, big integer)");
sqlite(d1Db, "insert into t values (1, 'one', 9007199254740993), (2, 'two', 5)");

function startFake(args) {
  const child = spawn('python3', [join(repo, 'tests/fakes/sqlite_http_fake.py'), ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const line = text.split('\n')[0];
      if (text.includes('\n')) resolve(JSON.parse(line).port);
    });
    child.on('exit', (code) => reject(new Error(`the fake ended with ${code}`)));
  });
  return { child, port };
}
const tls = ['--tls-cert', join(work, 'server.pem'), '--tls-key', join(work, 'server.key')];
const libsqlFake = startFake(['--service', 'libsql', '--db', libsqlDb, '--token', 'libsql-token', ...tls]);
const d1Fake = startFake(['--service', 'd1', '--db', d1Db, '--token', 'cf-token', '--account', account,
  '--database', `main=${d1Id}`, '--database', 'archive=11111111-2222-4333-8444-555555555555', ...tls]);
const libsqlPort = await libsqlFake.port;
const d1Port = await d1Fake.port;

let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'sqlite-http-failed.png')) });
try {
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const shotBoth = shotsInBothThemes(() => page, shots, 'sqlite-http');
  const typeSql = async (sql) => {
    await page.evaluate(() => [...document.querySelectorAll('.cm-content')].find((e) => e.offsetParent !== null).focus());
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Shift+Control+Home');
    await page.keyboard.press('Delete');
    await page.keyboard.insertText(sql);
    await page.keyboard.press('Escape');
  };
  const toolbar = () => page.locator('.editor-tab:visible .toolbar');
  const runButton = () => toolbar().getByRole('button', { name: 'Run', exact: true });
  const foot = () => page.locator('.editor-tab:visible .results-foot').innerText();
  const idle = () =>
    page.waitForFunction(() => {
      const tab = [...document.querySelectorAll('.editor-tab')].find((e) => e.offsetParent !== null);
      const b = tab && [...tab.querySelectorAll('.toolbar button')].find((x) => x.textContent === 'Run');
      const results = tab?.querySelector('.results');
      return b && !b.disabled && results && !/Running…|Results appear here/.test(results.textContent);
    }, null, { timeout: 30000 });
  // The page marks each reply of run_sql; a new mark is this run's reply.
  const replies = () => page.evaluate(() => performance.getEntriesByName('cv:run_sql:reply').length);
  const runAndWait = async (sql) => {
    await typeSql(sql);
    const before = await replies();
    await runButton().click();
    await page.waitForFunction((n) => performance.getEntriesByName('cv:run_sql:reply').length > n, before, { timeout: 30000 });
    await idle();
    expect((await page.locator('.editor-tab:visible .error-view').count()) === 0, `${sql}: ${await errorText()}`);
  };
  const cellShown = (scope, text) =>
    page.waitForFunction(([s, t]) => [...document.querySelectorAll(`${s} .g-cell`)].some((c) => c.offsetParent !== null && c.textContent === t), [scope, text], { timeout: 15000 });
  const treeRow = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) });
  const openNode = async (name) => {
    await treeRow(name).first().waitFor({ timeout: 15000 });
    if ((await treeRow(name).first().locator('.twisty').innerText()) === '▸') await treeRow(name).first().click();
  };
  const saveAndConnect = async (form) => {
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
  };
  const setTls = async (form) => {
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('verify-full');
    // The file fields and the options are named by their own labels.
    await form.getByRole('textbox', { name: 'CA certificate', exact: true }).fill(caFile);
    await form.locator('summary', { hasText: 'Options' }).click();
    for (const name of ['Connect timeout (seconds)', 'Keepalive (seconds)', 'Connect retries', 'Pool size']) {
      expect((await form.getByRole('spinbutton', { name, exact: true }).count()) === 1, `the option ${name} has its label`);
    }
  };
  const editCell = async (rowIndex, colIndex, value) => {
    await page.locator(`.table-view .g-row[aria-rowindex="${rowIndex}"] .g-cell[aria-colindex="${colIndex}"]`).click();
    await editInPlace(page, 'name', value);
    await page.waitForSelector('.table-view .g-cell.edited', { timeout: 10000 });
  };

  await page.goto(url);

  await test('a libSQL connection is tested with verify-full and the test CA, saved and connected', async () => {
    await expectStartView(page);
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^libSQL$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Edge libSQL');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('localhost');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(libsqlPort));
    await form.getByLabel('API token', { exact: true }).fill('libsql-token');
    // Only the token signs in to libSQL: no cloud sign-in is offered.
    for (const method of ['AWS IAM', 'Azure AD', 'Google Cloud CLI']) {
      expect((await form.getByText(method, { exact: true }).count()) === 0, `no ${method} sign-in`);
    }
    // A port out of range stops the Test at the field instead of reaching the core.
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill('70000');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.modal')?.innerText.includes('Port must be between 1 and 65535.'), null, { timeout: 10000 });
    const refused = await form.innerText();
    expect(!refused.includes('invalid args') && (await form.locator('.banner.ok').count()) === 0, `the Test was stopped at the port: ${refused.slice(0, 400)}`);
    await shotBoth('libsql-port');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(libsqlPort));
    await setTls(form);
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('libSQL (SQLite'), `the banner names the server: ${banner}`);
    expect(banner.startsWith('Connected: libSQL') && !banner.includes('null'), `the banner says only what is known: ${banner}`);
    await shotBoth('libsql-form');
    await saveAndConnect(form);
    await openNode('main');
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
  });

  await test('a table is created and filled, and its rows page with Load more', async () => {
    await runAndWait('create table items(id integer primary key, name text not null)');
    await runAndWait("with recursive c(n) as (select 1 union all select n + 1 from c where n < 1200) insert into items select n, 'item ' || n from c");
    await typeSql('select * from items order by id');
    await runButton().click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), null, { timeout: 20000 });
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 });
    expect((await foot()).includes('1,000+ rows'), `after one Load more: ${await foot()}`);
    await shotBoth('libsql-load-more');
  });

  await test('BEGIN, INSERT and ROLLBACK run as one transaction across statements', async () => {
    expect((await toolbar().getByRole('group', { name: 'Transaction' }).count()) === 1, 'libSQL offers the transaction buttons');
    await runAndWait('BEGIN');
    expect((await toolbar().locator('.tx-state').innerText()) === 'open', 'the transaction is open');
    await runAndWait("insert into items values (5000, 'inside')");
    await runAndWait('select count(*) as n from items');
    await cellShown('.editor-tab', '1201');
    expect(sqlite(libsqlDb, 'select count(*) from items') === '1200', 'the file does not see the open transaction');
    await shotBoth('libsql-transaction');
    await runAndWait('ROLLBACK');
    expect((await toolbar().locator('.tx-state').innerText()) === 'auto', 'the transaction ended');
    expect(sqlite(libsqlDb, 'select count(*) from items') === '1200', 'the insert was rolled back');
  });

  await test('a grid edit is saved and reaches the fake file', async () => {
    await page.locator('.explorer').getByRole('button', { name: 'Refresh' }).first().click().catch(() => {});
    await openNode('main');
    await treeRow('items').first().waitFor({ timeout: 15000 });
    await treeRow('items').first().dblclick();
    await cellShown('.table-view', 'item 3');
    await editCell(4, 3, 'renamed ✓');
    expect(sqlite(libsqlDb, 'select name from items where id = 3') === 'item 3', 'nothing is written before Save');
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('text=Saved: 0 inserted, 1 updated, 0 deleted', { timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    expect(sqlite(libsqlDb, 'select name from items where id = 3') === 'renamed ✓', 'the file holds the edit');
    await shotBoth('libsql-grid-edit');
  });

  await test('Preview SQL of a libSQL edit shows the integer key as a number, not a text', async () => {
    await editCell(4, 3, 'renamed twice');
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Preview SQL', exact: true }).click();
    const shown = await page.locator('.modal .sql-preview').innerText();
    expect(/^UPDATE .*SET "name" = 'renamed twice' WHERE "id" = 3;?$/m.test(shown), `the key as its own literal: ${shown}`);
    await shotBoth('libsql-preview-sql');
    await page.locator('.modal .modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Discard', exact: true }).click();
    await page.waitForSelector('.table-view .g-cell.edited', { state: 'detached', timeout: 10000 });
  });

  await test('a D1 connection picks its database by name from Load databases', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Cloudflare D1$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Edge D1');
    await form.locator('label.field', { hasText: 'Account ID' }).locator('input').fill(account);
    await form.getByLabel('API token', { exact: true }).fill('cf-token');
    await form.locator('summary', { hasText: 'API endpoint' }).click();
    const host = form.locator('label.field', { hasText: 'API host' }).locator('input');
    expect((await host.inputValue()) === 'api.cloudflare.com', `the proposed host: ${await host.inputValue()}`);
    await host.fill('127.0.0.1');
    await form.locator('label.field', { hasText: 'API port' }).locator('input').fill(String(d1Port));
    await setTls(form);
    await form.getByRole('button', { name: 'Load databases' }).click();
    const list = form.locator('select[aria-label="Databases"]');
    await list.waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no list: ${await errorText()}`);
    });
    const names = await list.locator('option').allTextContents();
    expect(JSON.stringify(names) === '["main","archive"]', `the databases: ${JSON.stringify(names)}`);
    // The list shows what the form holds: the empty field took the first database.
    const field = form.locator('label.field', { has: page.locator('select[aria-label="Databases"]') }).locator('input').first();
    expect((await field.inputValue()) === 'main' && (await list.inputValue()) === 'main', `the field holds ${await field.inputValue()}`);
    await list.selectOption('archive');
    expect((await field.inputValue()) === 'archive', 'choosing in the list fills the field');
    await list.selectOption('main');
    await shotBoth('d1-form');
    // A token pasted with a control character in it could never be sent: the save refuses it in words and keeps nothing.
    const token = form.getByLabel('API token', { exact: true });
    await token.fill('cf-\u0007token');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    const refusal = form.locator('.error-view').filter({ hasText: 'control character' });
    await refusal.waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no refusal of the token: ${await errorText()} ${(await form.innerText()).slice(0, 400)}`);
    });
    const said = await refusal.innerText();
    expect(said.includes('The API token holds a control character (a line break, for one), which no request can carry. Enter the token again without it.'), `the refusal: ${said}`);
    const saved = await page.evaluate(() => window.corvalith.invoke('list_connections', {}));
    expect(!JSON.stringify(saved).includes('Edge D1'), `nothing was saved: ${JSON.stringify(saved).slice(0, 300)}`);
    await shotBoth('d1-token-control-character');
    await token.fill('cf-token');
    await saveAndConnect(form);
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab:visible .cm-content');
    expect((await toolbar().getByRole('group', { name: 'Transaction' }).count()) === 0, 'D1 offers no transaction buttons');
  });

  await test('a three-statement script runs in one request and shows the rounded-integer notice', async () => {
    await typeSql("insert into t(id, name, big) values (3, 'three', 1);\nselect id, name from t order by id;\nselect big from t where id = 1");
    const before = await replies();
    await toolbar().getByRole('button', { name: 'Run all', exact: true }).click();
    await page.waitForFunction((n) => performance.getEntriesByName('cv:run_sql:reply').length > n, before, { timeout: 30000 });
    await idle();
    expect((await page.locator('.editor-tab:visible .error-view').count()) === 0, `the script ran: ${await errorText()}`);
    await page.locator('.editor-tab:visible').getByRole('tab', { name: 'Result 3', exact: true }).click({ timeout: 15000 });
    await cellShown('.editor-tab', '9007199254740992');
    // The rounded value and its notice are seen together, not a tab apart.
    const beside = await page.locator('.editor-tab:visible .result-notices').innerText({ timeout: 5000 }).catch(() => '');
    expect(beside.includes('Cloudflare D1 sends numbers as JavaScript numbers'), `the notice beside the result: ${beside}`);
    await page.locator('.editor-tab:visible').getByRole('tab', { name: 'Result 2', exact: true }).click();
    expect((await page.locator('.editor-tab:visible .result-notices').count()) === 0, 'no notice beside a result it does not concern');
    await page.locator('.editor-tab:visible').getByRole('tab', { name: 'Messages', exact: true }).click();
    const log = await page.locator('.editor-tab:visible .messages, .editor-tab:visible .notice').allInnerTexts();
    expect(log.join(' ').includes('Cloudflare D1 sends numbers as JavaScript numbers'), `the notice: ${log.join(' | ')}`);
    expect(sqlite(d1Db, 'select count(*) from t') === '3', 'the insert reached the file');
    await shotBoth('d1-script');
  });

  await test('the D1 table view and its export keep every digit, and a typed .json picks JSON', async () => {
    await openNode('main');
    await treeRow('t').first().waitFor({ timeout: 15000 });
    await treeRow('t').first().dblclick();
    await cellShown('.table-view', '9007199254740993');
    expect((await page.locator('.table-view:visible .notice').count()) === 0, 'no rounding notice: the digits came whole');
    await shotBoth('d1-table-digits');
    await page.locator('.table-view:visible .toolbar').getByRole('button', { name: 'Export…' }).click();
    const dialog = page.locator('.modal[aria-label="Export"]');
    await dialog.waitFor({ timeout: 10000 });
    const pathField = dialog.getByPlaceholder('/home/me/export.csv');
    const selected = async (name) => (await dialog.getByRole('tab', { name, exact: true }).getAttribute('aria-selected')) === 'true';
    const file = join(work, 'docs.json');
    await pathField.fill(file);
    expect(await selected('JSON'), 'the typed .json picks the JSON tab');
    expect((await dialog.getByRole('note').count()) === 0, 'no note while the tab follows the name');
    // A tab picked by hand stays picked, and the dialog says what the file becomes.
    await dialog.getByRole('tab', { name: 'CSV', exact: true }).click();
    await pathField.fill(file);
    expect(await selected('CSV'), 'the chosen tab stays');
    const note = await dialog.getByRole('note').innerText();
    expect(note === 'The file is written as CSV, not JSON: choose the JSON tab to write JSON.', `the note: ${note}`);
    await shotBoth('d1-export-extension-note');
    await dialog.getByRole('tab', { name: 'JSON', exact: true }).click();
    expect((await pathField.inputValue()) === file, 'the JSON tab keeps the name');
    await dialog.getByRole('button', { name: 'Export', exact: true }).click();
    await dialog.waitFor({ state: 'detached', timeout: 15000 });
    await page.locator('.notice-toast', { hasText: 'to docs.json' }).waitFor({ timeout: 15000 });
    const written = JSON.parse(readFileSync(file, 'utf8').replace(/:\s*(-?\d{16,})/g, ':"$1"'));
    expect(written[0]?.big === '9007199254740993', `the file keeps every digit: ${JSON.stringify(written)}`);
  });

  await test('an edit of a row deleted behind the grid fails, offers Reload rows and saves nothing', async () => {
    await openNode('main');
    await treeRow('t').first().waitFor({ timeout: 15000 });
    await treeRow('t').first().dblclick();
    await cellShown('.table-view', 'two');
    await editCell(3, 3, 'changed');
    sqlite(d1Db, 'delete from t where id = 2');
    await page.locator('.table-view:visible .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('.table-view:visible .error-view', { timeout: 15000 });
    const text = await errorText();
    expect(text.includes('A row did not change as expected. Nothing was saved'), `the guard's error: ${text}`);
    expect((await page.locator('.table-view:visible .error-view').getByRole('button', { name: /Reload rows/ }).count()) === 1, 'Reload rows is offered');
    expect(sqlite(d1Db, "select count(*) from t where name = 'changed'") === '0', 'the file is unchanged');
    await shotBoth('d1-edit-guard');
    expect(problems.length === 0, `no console errors: ${problems.join(' | ')}`);
  });

  // Makes a table in the D1 file and opens it from the refreshed tree.
  const openNewTable = async (name, ...statements) => {
    for (const sql of statements) sqlite(d1Db, sql);
    await page.locator('.explorer-head').getByRole('button', { name: 'Refresh' }).click();
    await treeRow(name).first().waitFor({ timeout: 15000 });
    await treeRow(name).first().dblclick();
  };
  await test('where D1 rounds an untyped column\'s number, the table view and the export say so', async () => {
    // Without a declared type the column is not read as text, so D1's JSON number is all there is.
    await openNewTable('loose', 'create table loose(id integer primary key, v)', 'insert into loose values (1, 9007199254740993)');
    // The rounded number is marked as not shown whole.
    await cellShown('.table-view', '9007199254740992…');
    const notice = page.locator('.table-view:visible .notice');
    await notice.first().waitFor({ timeout: 10000 });
    expect((await notice.first().innerText()).includes('integers beyond ±9,007,199,254,740,991 are shown rounded'), `the table view's notice: ${await notice.first().innerText()}`);
    await shotBoth('d1-rounded-at-source');
    // Its editor closed with the text left as shown writes nothing over the exact number.
    await page.locator('.table-view:visible .g-cell', { hasText: /^9007199254740992…$/ }).click();
    const shown = await editInPlace(page, 'v', '9007199254740992');
    expect(shown === '9007199254740992', `the editor opens with the shown number: ${shown}`);
    expect((await page.locator('.table-view:visible .g-cell.edited').count()) === 0, 'no cell is edited');
    expect(sqlite(d1Db, 'select v from loose') === '9007199254740993', 'the file keeps every digit');
    await page.locator('.table-view:visible .toolbar').getByRole('button', { name: 'Export…' }).click();
    const dialog = page.locator('.modal[aria-label="Export"]');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.getByPlaceholder('/home/me/export.csv').fill(join(work, 'loose.csv'));
    await dialog.getByRole('button', { name: 'Export', exact: true }).click();
    const done = page.locator('.notice-toast', { hasText: 'to loose.csv' });
    await done.waitFor({ timeout: 15000 });
    const said = await done.innerText();
    expect(said.startsWith('Exported 1 row (') && said.includes('were written rounded'), `the export's result says so: ${said}`);
    await shotBoth('d1-export-rounded');

    // Keys that D1 rounds to the same number: no edit can name either row.
    await openNewTable('loose_key', 'create table loose_key(k primary key, v)', "insert into loose_key values (9007199254740993, 'exact'), (9007199254740992, 'other')");
    await cellShown('.table-view', 'exact');
    await page.locator('.table-view:visible .g-cell', { hasText: /^exact$/ }).dblclick();
    const refused = page.locator('.notice-toast', { hasText: "This row's key is not shown whole" });
    await refused.waitFor({ timeout: 10000 });
    expect((await page.locator('.table-view:visible .g-cell.edited').count()) === 0, 'no cell is edited');
    expect(sqlite(d1Db, 'select group_concat(v) from (select v from loose_key order by k)') === 'other,exact', 'the file is unchanged');
    await shotBoth('d1-rounded-key-refused');
  });
  await test('after a restart on a reset keyring the D1 form does not call its token saved, and a connect asks for it', async () => {
    // A core on the same data folder with a keychain of its own: the record says saved, the keychain holds nothing.
    await core.close();
    core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
    await page.goto(await core.url);
    await expectStartView(page);
    const row = page.locator('.conn-list .conn').filter({ hasText: 'Edge D1' });
    await row.getByRole('button', { name: 'More actions for Edge D1' }).click();
    await row.getByRole('menuitem', { name: 'Edit' }).click();
    const form = page.locator('.modal');
    const lost = form.locator('.secret-lost');
    await lost.waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no word of the lost token: ${await form.innerText()}`); });
    expect((await lost.innerText()).startsWith('The API token is no longer in the system keychain'), `the note: ${await lost.innerText()}`);
    const field = await form.locator('.password-field').innerText();
    expect(!/\bsaved\b|Clear/.test(field), `the token field is not called saved: ${field}`);
    await shotBoth('d1-token-lost');
    await form.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
    // Connecting names the missing token and opens the form ready for it.
    await row.getByRole('button', { name: 'Connect' }).click();
    await form.locator('.password-asked').waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no form asking for the token: ${await errorText()}`);
    });
    const asked = await form.locator('.password-asked').innerText();
    expect(asked.includes('The API token of this connection is missing from the system keychain.'), `the question: ${asked}`);
    expect(!/invalid|refused/i.test(asked), `no word of an invalid token: ${asked}`);
    await page.keyboard.insertText('cf-token');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e?.stack ?? e}`);
} finally {
  await browser?.close().catch(() => {});
  await core?.close();
  if (counts.failed && core) console.log(`core stderr:\n${core.stderr().split('\n').slice(-30).join('\n')}`);
  libsqlFake.child.kill();
  d1Fake.child.kill();
  rmSync(work, { recursive: true, force: true });
}
finish(counts, shots);
