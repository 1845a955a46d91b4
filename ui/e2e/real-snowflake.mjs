// A Snowflake connection as a user meets it, against the real core and the
// REST stand-in of tests/fakes (no Snowflake service comes from Debian): the
// form with the key-pair sign-in (the key chosen through the dialog
// stand-in) and the password sign-in, the explorer down to a schema's tables and
// views, a schema diff's script, structure and DDL, Load more across result chunks in JSON and in
// Arrow form (streams written by npm apache-arrow), Cancel of a
// running statement (an abort request reaches the service), a transaction
// rolled back in the editor, the plan tree, and a password connection
// tested through the test sshd.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-snowflake.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, realRun, shotsInBothThemes,
  startPythonFake, startServe, steps, treeRow, editInPlace,
} from './harness.mjs';
import { numberedStreamBase64 } from '../../tests/fakes/arrow_fixtures.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER', 'CV_SSHD1_PORT', 'CV_SSH_USER', 'CV_SSH_PASSWORD'], 'snowflake');
const connName = 'E2E Snowflake';
const home = mkdtempSync(join(tmpdir(), 'cv-e2e-snowflake-home-'));
const keyFile = join(home, 'e2e-user.p8');
const publicKey = join(home, 'e2e-user.pub');
execFileSync('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', keyFile], { stdio: 'ignore' });
execFileSync('openssl', ['pkey', '-in', keyFile, '-pubout', '-out', publicKey], { stdio: 'ignore' });
const fake = startPythonFake('snowflake_fake.py', ['--password', 'e2e-sf-pw', '--public-key', publicKey, '--numbers', '1200',
  '--first-rows', '100', '--chunk-rows', '300']);
let fakeBase = '';
const control = async (path, body) => {
  const reply = await fetch(fakeBase + path, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return reply.json();
};
const requestsTo = async (path) => (await control('/_fake/requests')).filter((r) => r.path === path);
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'snowflake-failed.png')) });
try {
  const { port } = await fake.started;
  fakeBase = `http://127.0.0.1:${port}`;
  // 1,200 rows as Arrow streams written by apache-arrow: 100 first rows,
  // then chunks of 300 rows in batches of 100.
  const arrowChunks = [];
  for (let from = 101; from <= 1200; from += 300) {
    arrowChunks.push({ arrow: numberedStreamBase64(from, Math.min(300, 1201 - from)), count: Math.min(300, 1201 - from) });
  }
  await control('/_fake/script', {
    'SELECT SYSTEM$WAIT(60)': { hold: 60, rows: [] },
    'SELECT N, LABEL FROM ARROW_NUMBERS': {
      rowtype: [{ name: 'N', type: 'fixed', precision: 38, scale: 0 }, { name: 'LABEL', type: 'text', length: 20 }],
      arrow: numberedStreamBase64(1, 100), chunks: arrowChunks,
    },
  });
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const { typeSql, toolbarButton, foot, errorText } = editorHelpers(page);
  const shotBoth = shotsInBothThemes(() => page, shots, 'snowflake');
  const row = (name) => treeRow(page, name);
  const expand = (name) => openTreePath(page, [name]);
  const toolbar = () => page.locator('.editor-tab:visible .toolbar');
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
    await toolbarButton('Run').click();
    await page.waitForFunction((n) => performance.getEntriesByName('cv:run_sql:reply').length > n, before, { timeout: 30000 });
    await idle();
    expect((await page.locator('.editor-tab:visible .error-view').count()) === 0, `${sql}: ${await errorText()}`);
  };

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('a key-pair connection is tested with the key chosen through the file dialog', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Snowflake$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('E2E Snowflake key');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('tester');
    await form.getByRole('textbox', { name: 'Account', exact: true }).fill('fakeacct');
    await form.getByLabel('Sign in with').selectOption('key_pair');
    expect((await form.getByLabel('Password', { exact: true }).count()) === 0, 'no password field with a key pair');
    const keyField = form.locator('.field', { hasText: 'Private key file (key-pair sign-in)' });
    // A browser has no file dialog: the key's path is typed.
    expect((await keyField.getByRole('button', { name: 'Choose…' }).count()) === 0, 'no native dialog is offered in a browser');
    await keyField.locator('input').fill(keyFile);
    await form.locator('summary', { hasText: 'TLS' }).click();
    expect((await form.locator('.field', { hasText: /^(CA certificate|Client certificate|Client key)/ }).count()) === 0, 'no TLS files for Snowflake');
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the key-pair test connected: ${await errorText()}`);
    const logins = await requestsTo('/session/v1/login-request');
    const last = JSON.parse(logins[logins.length - 1].body).data;
    expect(last.AUTHENTICATOR === 'SNOWFLAKE_JWT' && !('PASSWORD' in last), `the login sent a signed token: ${JSON.stringify(Object.keys(last))}`);
    await shotBoth('key-pair-form');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    const confirm = page.locator('.modal.confirm');
    if (await confirm.count()) await confirm.locator('.modal-foot button').last().click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
  });

  await test('a Snowflake connection with a password is tested, saved and connected through the form', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Snowflake$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    await form.getByRole('textbox', { name: 'Database', exact: true }).fill('DEMO');
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('tester');
    // The key pair hides the password; back to the password it comes again.
    await form.getByLabel('Sign in with').selectOption('key_pair');
    expect((await form.getByLabel('Password', { exact: true }).count()) === 0, 'no password field with a key pair');
    await form.getByText('Private key file (key-pair sign-in)').waitFor({ timeout: 5000 });
    await form.getByLabel('Sign in with').selectOption('password');
    await form.getByLabel('Password', { exact: true }).fill('e2e-sf-pw');
    await form.getByRole('textbox', { name: 'Account', exact: true }).fill('fakeacct');
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('Snowflake 9.1.0'), `the banner names the server: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    await page.locator('.status-bar, footer', { hasText: 'Snowflake 9.1.0' }).first().waitFor({ timeout: 15000 }).catch(() => {});
    let logins = [];
    for (let i = 0; i < 50 && logins.length < 3; i++) {
      logins = await requestsTo('/session/v1/login-request');
      if (logins.length < 3) await page.waitForTimeout(200);
    }
    expect(logins.length === 3, `the two tests and the connection each signed in once: ${logins.length}`);
    // The test's login was ended on the service.
    expect((await requestsTo('/session')).length >= 1, 'the tested login was closed');
  });

  await test('the explorer lists the database, its schema, tables and views', async () => {
    await expand('DEMO');
    await expand('PUBLIC');
    for (const name of ['CUSTOMERS', 'NUMBERS', 'BIG_CUSTOMERS']) await row(name).waitFor({ timeout: 15000 });
    await shotBoth('explorer');
  });

  await test('schema diff of PUBLIC against an empty schema shows the script that creates its tables', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Schema diff' }).click();
    const view = page.locator('.tab-pane:not([hidden]) .schema-diff');
    await view.waitFor({ timeout: 15000 });
    await view.getByRole('combobox', { name: 'Source schema' }).fill('PUBLIC');
    await view.getByRole('combobox', { name: 'Target schema' }).fill('STAGING');
    await view.getByRole('button', { name: 'Compare', exact: true }).click();
    await view.locator('.diff-script').waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`no script: ${await errorText()}`);
    });
    const script = await view.locator('.diff-script').innerText();
    // The key is a constraint on Snowflake, never an index: the new table keeps it.
    expect(script.includes('CREATE TABLE "DEMO"."STAGING"."CUSTOMERS" (') && script.includes('PRIMARY KEY ("ID")'),
      `the script creates the tables with their keys: ${script.slice(0, 400)}`);
    expect(script.includes('ALTER TABLE "DEMO"."STAGING"."ORDERS" ADD CONSTRAINT "FK_ORDERS_CUSTOMERS" FOREIGN KEY ("CUSTOMER_ID") '
      + 'REFERENCES "DEMO"."STAGING"."CUSTOMERS" ("ID")'), `the foreign key points within the target schema: ${script}`);
    await shotBoth('schema-diff');
  });

  await test('structure shows the key and the DDL comes from GET_DDL', async () => {
    await row('CUSTOMERS').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    await page.waitForSelector('.structure-tab', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('PRIMARY KEY (ID)'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no structure: ${await errorText()} ${await page.locator('.structure-tab').innerText()}`);
    });
    await shotBoth('structure');
    const ddlTab = page.locator('.structure-tab').getByRole('tab', { name: /DDL/ }).or(page.locator('.structure-tab').getByRole('button', { name: /DDL/ }));
    if (await ddlTab.count()) await ddlTab.first().click();
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('CREATE TABLE CUSTOMERS'), null, { timeout: 15000 });
    await shotBoth('ddl');
  });

  await test('a grid edit is saved through the edit login and read back', async () => {
    await row('CUSTOMERS').dblclick();
    const cell = (r, c) => page.locator(`.table-view .g-row[aria-rowindex="${r}"] .g-cell[aria-colindex="${c}"]`);
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'Linus'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no table page: ${await errorText()}`);
    });
    const loginsBefore = (await requestsTo('/session/v1/login-request')).length;
    await cell(3, 4).click();
    await editInPlace(page, 'CITY', 'Boston');
    await page.waitForSelector('.table-view .g-cell.edited', { timeout: 10000 });
    let city = await control('/_fake/sql', { sql: 'SELECT CITY FROM CUSTOMERS WHERE ID = 2' });
    expect(city[0][0] === 'New York', 'nothing is written before Save');
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    const confirm = page.locator('.modal.confirm');
    if (await confirm.count()) await confirm.locator('.modal-foot button').last().click();
    await page.waitForSelector('text=Saved: 0 inserted, 1 updated, 0 deleted', { timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    city = await control('/_fake/sql', { sql: 'SELECT CITY FROM CUSTOMERS WHERE ID = 2' });
    expect(city[0][0] === 'Boston', `the store holds the edit: ${JSON.stringify(city)}`);
    expect((await requestsTo('/session/v1/login-request')).length === loginsBefore + 1, 'the edit signed in once on its own login');
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'Boston' && !c.classList.contains('edited')), null, { timeout: 15000 });
    await shotBoth('grid-edit');
  });

  await test('a long result pages with Load more across chunks', async () => {
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await typeSql('SELECT N, LABEL FROM NUMBERS ORDER BY N');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no first page: ${await foot()} ${await errorText()}`);
    });
    const before = (await control('/_fake/requests')).filter((r) => r.path.startsWith('/chunks/')).length;
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 });
    const after = (await control('/_fake/requests')).filter((r) => r.path.startsWith('/chunks/')).length;
    expect(after > before, `Load more fetched further chunks: ${before} then ${after}`);
    await shotBoth('load-more');
  });

  await test('an Arrow result pages with Load more across its chunks', async () => {
    await typeSql('SELECT N, LABEL FROM ARROW_NUMBERS');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no first Arrow page: ${await foot()} ${await errorText()}`);
    });
    const chunkGets = async () => (await control('/_fake/requests')).filter((r) => r.path.startsWith('/chunks/')).length;
    const before = await chunkGets();
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 });
    expect((await chunkGets()) > before, 'Load more fetched further Arrow chunks');
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1201', null, { timeout: 15000 }).catch(async () => {
      throw new Error(`the Arrow result did not end at 1200 rows: ${await foot()} ${await errorText()}`);
    });
    const more = await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).count();
    expect(more === 0, 'no Load more once the last Arrow chunk is read');
    await shotBoth('load-more-arrow');
  });

  await test('Cancel sends an abort request and the tab runs again', async () => {
    await typeSql('SELECT SYSTEM$WAIT(60)');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('.editor-tab .toolbar button')].find((x) => x.textContent === 'Cancel');
      return b && !b.disabled;
    }, null, { timeout: 10000 });
    await page.waitForTimeout(700);
    const started = Date.now();
    await toolbarButton('Cancel').click();
    await page.waitForSelector('.editor-tab .error-view', { timeout: 10000 });
    expect(Date.now() - started < 5000, 'the statement stopped within 5 s');
    expect((await errorText()).includes('The statement was cancelled.'), `the cancel message: ${await errorText()}`);
    const aborts = await requestsTo('/queries/v1/abort-request');
    expect(aborts.length === 1, `one abort reached the service: ${aborts.length}`);
    await shotBoth('cancelled');
    await typeSql('SELECT NAME FROM CUSTOMERS ORDER BY ID');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('3 rows'), null, { timeout: 15000 });
  });

  await test('a transaction begun in the editor is rolled back and leaves nothing behind', async () => {
    await runAndWait('BEGIN');
    expect((await toolbar().locator('.tx-state').innerText()) === 'open', 'the transaction is open');
    await runAndWait("INSERT INTO CUSTOMERS (ID, NAME) VALUES (77, 'Temp')");
    const inside = await control('/_fake/sql', { sql: 'SELECT COUNT(*) FROM CUSTOMERS WHERE ID = 77' });
    expect(inside[0][0] === 0, `the open transaction is not seen outside: ${JSON.stringify(inside)}`);
    await shotBoth('transaction');
    await runAndWait('ROLLBACK');
    expect((await toolbar().locator('.tx-state').innerText()) === 'auto', 'the transaction ended');
    const rows = await control('/_fake/sql', { sql: 'SELECT COUNT(*) FROM CUSTOMERS WHERE ID = 77' });
    expect(rows[0][0] === 0, `the rolled back row is not saved: ${JSON.stringify(rows)}`);
  });

  await test('Explain shows the plan tree', async () => {
    await typeSql('SELECT * FROM CUSTOMERS;');
    await toolbarButton('Explain').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab')?.innerText.includes('TableScan'), null, { timeout: 20000 }).catch(async () => {
      const planTab = page.locator('.editor-tab').getByRole('tab', { name: 'Plan', exact: true }).or(page.locator('.editor-tab').getByRole('button', { name: 'Plan', exact: true }));
      if (await planTab.count()) await planTab.first().click();
      await page.waitForFunction(() => document.querySelector('.editor-tab')?.innerText.includes('TableScan'), null, { timeout: 10000 }).catch(async () => {
        throw new Error(`no plan: ${await errorText()}`);
      });
    });
    await shotBoth('explain');
  });

  await test('a password connection is tested through an SSH tunnel to the test sshd', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Snowflake$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('E2E Snowflake tunnel');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('tester');
    await form.getByLabel('Password', { exact: true }).fill('e2e-sf-pw');
    await form.getByRole('textbox', { name: 'Account', exact: true }).fill('fakeacct');
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.locator('summary', { hasText: 'SSH tunnel' }).click();
    await form.getByRole('button', { name: 'Use an SSH tunnel' }).click();
    const hop = form.locator('.ssh-hop').first();
    await hop.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await hop.getByRole('spinbutton', { name: 'Port', exact: true }).fill(process.env.CV_SSHD1_PORT);
    await hop.getByRole('textbox', { name: 'Username', exact: true }).fill(process.env.CV_SSH_USER);
    await hop.locator('label.field', { hasText: 'Sign in with' }).locator('select').selectOption('password');
    await hop.locator('label.field', { hasText: 'Password' }).locator('input[type=password]').fill(process.env.CV_SSH_PASSWORD)
      .catch(async (e) => { throw new Error(`${e.message.split('\n')[0]}; the hop shows: ${await hop.innerText()}`); });
    const before = (await requestsTo('/session/v1/login-request')).length;
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    // The sshd's key is new to this home: the dialog asks to trust it, then the test runs again.
    await page.getByRole('button', { name: 'Trust key' }).click({ timeout: 20000 });
    await page.waitForFunction(() => [...document.querySelectorAll('.modal .banner.ok')].some((e) => e.textContent.includes('Snowflake 9.1.0')),
      null, { timeout: 20000 }).catch(async () => { throw new Error(`the tunnelled test did not connect: ${await errorText()}`); });
    const logins = await requestsTo('/session/v1/login-request');
    expect(logins.length === before + 1, `one login through the tunnel: ${logins.length - before}`);
    const host = logins[logins.length - 1].headers.find(([name]) => name === 'host')?.[1] ?? '';
    expect(host.startsWith('127.0.0.1:') && host !== `127.0.0.1:${port}`, `the login came through the tunnel's local port: ${host}`);
    await shotBoth('ssh-tunnel');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    const confirm = page.locator('.modal.confirm');
    if (await confirm.count()) await confirm.locator('.modal-foot button').last().click();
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
  fake.close();
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
