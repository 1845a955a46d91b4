// An Oracle connection as a user meets it, against the real core and the
// client-library stand-in of tests/fakes/oracle (no Oracle client can be had
// here), reached through CORVALITH_ORACLE_CLIENT and scripted with
// tests/fakes/oracle/oracle_walk.json: the form with its Oracle fields,
// Test, connect, the explorer down to a table and its data, a row edit,
// Load more, a transaction rolled back, Cancel of a held statement, a plan,
// the activity monitor cancelling another session's statement, and, with a
// client folder lacking the library, the message that says what to install.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-oracle.mjs
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, realRun, shotsInBothThemes,
  startServe, steps, treeRow, editInPlace,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER'], 'oracle');
const connName = 'E2E Oracle';
const here = dirname(fileURLToPath(import.meta.url));
const script = join(here, '..', '..', 'tests', 'fakes', 'oracle', 'oracle_walk.json');
// The test library is built beside the engine, never installed.
const clientDir = process.env.CV_ORACLE_FAKE_CLIENT_DIR ?? resolve(dirname(exe), '..', 'engines', 'oracle', 'fake_client_full');
const home = mkdtempSync(join(tmpdir(), 'cv-e2e-oracle-home-'));
const logFile = join(home, 'fake-log.jsonl');
const log = () => readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const executed = () => log().filter((e) => e.call === 'execute').map((e) => e.sql);
let core = null;
let bare = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'oracle-failed.png')) });

async function fillForm(form, port) {
  await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
  await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
  await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
  await form.getByRole('textbox', { name: 'Service name', exact: true }).fill('FREEPDB1');
  await form.getByRole('textbox', { name: 'Username', exact: true }).fill('app');
  await form.getByLabel('Password', { exact: true }).fill('e2e-ora-pw');
  await form.locator('summary', { hasText: 'TLS' }).click();
  await form.getByLabel('SSL mode').selectOption('disable');
}

async function openOracleForm() {
  await page.getByRole('button', { name: 'New connection' }).first().click();
  await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Oracle$/ }) }).click();
  return page.locator('.modal');
}

try {
  core = startServe({
    exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER,
    env: { CORVALITH_ORACLE_CLIENT: clientDir, CV_FAKE_ORACLE_SCRIPT: script, CV_FAKE_ORACLE_LOG: logFile },
  });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const { typeSql, toolbarButton, foot, errorText } = editorHelpers(page);
  const shotBoth = shotsInBothThemes(() => page, shots, 'oracle');
  const row = (name) => treeRow(page, name);
  const expand = (name) => openTreePath(page, [name]);

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('the Oracle form asks for a service name, a password and no client certificate', async () => {
    const form = await openOracleForm();
    expect((await form.getByRole('spinbutton', { name: 'Port', exact: true }).inputValue()) === '1521', 'port 1521 by default');
    await fillForm(form, 1521);
    const tls = await form.locator('details', { hasText: 'SSL mode' }).innerText();
    expect(tls.includes('require and up: TCPS') && tls.includes('verify-full'), `the SSL help: ${tls}`);
    expect(tls.includes('Wallet folder file (CA)'), 'the CA file is a file of the wallet folder');
    expect(!tls.includes('Client certificate') && !tls.includes('Client key'), `no client certificate: ${tls}`);
    expect((await form.getByText('AWS IAM').count()) === 0, 'password sign-in only');
    // Without a service name every connect would refuse, so neither Save nor Save and connect keeps the form.
    // Found by its label's own text: the error joins the field's accessible name.
    const service = form.locator('label.field').filter({ has: page.locator('> span', { hasText: /^Service name$/ }) }).locator('input').first();
    const typed = await service.inputValue();
    await service.fill('');
    for (const button of ['Save', 'Save and connect']) {
      await form.getByRole('button', { name: button, exact: true }).click();
      await form.getByText('Enter the service name (for example FREEPDB1 or ORCLPDB1).').first().waitFor({ timeout: 10000 }).catch(async () => {
        throw new Error(`${button} took a form without a service name: ${await form.innerText().catch(() => '(the form closed)')}`);
      });
      expect((await page.locator('.modal').count()) === 1, `${button} left the form open`);
    }
    expect((await page.locator('.conn-list .conn').count()) === 0, 'nothing was saved');
    await service.fill(typed);
  });

  await test('Test reads the server and Save and connect opens the session', async () => {
    const form = page.locator('.modal');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('Oracle 23.4.0.24.5 (Database 23ai Free)'), `the banner names the server: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    const attach = log().filter((e) => e.call === 'attach');
    expect(attach.length > 0 && attach.every((e) => e.connect_string === 'tcp://127.0.0.1:1521/FREEPDB1?connect_timeout=10&retry_count=0&expire_time=1'),
      `the connect string: ${JSON.stringify(attach.map((e) => e.connect_string))}`);
    expect(!readFileSync(logFile, 'utf8').includes('e2e-ora-pw'), 'the password is never logged');
  });

  await test('the explorer lists the schemas and a schema\'s tables and views', async () => {
    await expand('FREEPDB1');
    await expand('APP');
    for (const name of ['ORDERS', 'V_ORDERS']) await row(name).waitFor({ timeout: 15000 });
    await expand('ORDERS');
    await row('ORDERS_PK').waitFor({ timeout: 15000 });
    await shotBoth('explorer');
  });

  await test('the table opens with its rows', async () => {
    await row('ORDERS').dblclick();
    await page.waitForSelector('.table-view .g-row .g-cell', { timeout: 15000 }).catch(async () => {
      throw new Error(`no rows: ${await errorText()} ${JSON.stringify(executed().filter((s) => s.includes('ORDERS') && !s.startsWith('DECLARE')))}`);
    });
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'Ada'), null, { timeout: 15000 });
    await shotBoth('table-data');
  });

  await test('a row edit is saved on the edit connection after confirmation', async () => {
    const cell = page.locator('.table-view .g-cell', { hasText: /^Ada$/ }).first();
    await cell.click();
    await editInPlace(page, 'CUSTOMER', 'Ada L.');
    await page.waitForSelector('.table-view .g-cell.edited', { timeout: 10000 });
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    const dialog = page.locator('[role=alertdialog]');
    const saved = page.locator('text=/Saved: 0 inserted, 1 updated, 0 deleted/');
    await dialog.or(saved).first().waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    if ((await dialog.count()) > 0) {
      await shotBoth('confirm-edit');
      await dialog.locator('.modal-foot button').last().click();
      await saved.first().waitFor({ timeout: 15000 }).catch(async () => {
        throw new Error(`not saved: ${await errorText()}`);
      });
    }
    const update = log().find((e) => e.call === 'execute' && e.sql.startsWith('UPDATE "APP"."ORDERS"'));
    expect(update && Object.values(update.binds).includes('Ada L.'), `the update carries the new value: ${JSON.stringify(update)}`);
    expect(log().some((e) => e.call === 'commit' && e.sid === update.sid), 'the edit was committed on its own connection');
  });

  await test('a long result pages with Load more', async () => {
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await typeSql('SELECT n FROM numbers');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no first page: ${await foot()} ${await errorText()}`);
    });
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 });
    await shotBoth('load-more');
  });

  await test('a transaction is held open and rolled back without a commit', async () => {
    const before = log().filter((e) => e.call === 'commit').length;
    for (const sql of ['SET TRANSACTION READ WRITE', 'INSERT INTO notes VALUES (1)', 'ROLLBACK']) {
      await typeSql(sql);
      await toolbarButton('Run').click();
      await page.waitForFunction((s) => document.querySelector('.editor-tab')?.innerText.length > 0 && !document.querySelector('.editor-tab .toolbar button[aria-busy=true]'), sql, { timeout: 15000 });
      await page.waitForTimeout(400);
      expect((await page.locator('.editor-tab .error-view').count()) === 0, `${sql} ran: ${await errorText()}`);
    }
    const after = log().filter((e) => e.call === 'commit').length;
    expect(after === before, `no COMMIT inside the transaction: ${before} → ${after}`);
    expect(executed().includes('INSERT INTO notes VALUES (1)'), 'the insert reached the server');
  });

  await test('Cancel stops a held statement within 5 s and the tab runs again', async () => {
    await typeSql('SELECT slow FROM t');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('.editor-tab .toolbar button')].find((x) => x.textContent === 'Cancel');
      return b && !b.disabled;
    }, null, { timeout: 10000 });
    await page.waitForTimeout(500);
    const started = Date.now();
    await toolbarButton('Cancel').click();
    await page.waitForSelector('.editor-tab .error-view', { timeout: 10000 });
    expect(Date.now() - started < 5000, 'the statement stopped within 5 s');
    expect((await errorText()).includes('user requested cancel of current operation'), `the server's cancel message: ${await errorText()}`);
    expect(executed().some((s) => s.startsWith("ALTER SYSTEM CANCEL SQL '")), 'the cancel statement reached the server');
    await shotBoth('cancelled');
    await typeSql('SELECT n FROM numbers');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), null, { timeout: 15000 });
  });

  await test('Explain shows the estimated plan', async () => {
    await typeSql('SELECT * FROM orders');
    await toolbarButton('Explain').click();
    const planShown = () => page.waitForFunction(() => document.querySelector('.editor-tab')?.innerText.includes('TABLE ACCESS FULL'), null, { timeout: 10000 });
    await planShown().catch(async () => {
      const planTab = page.locator('.editor-tab').getByRole('tab', { name: 'Plan', exact: true }).or(page.locator('.editor-tab').getByRole('button', { name: 'Plan', exact: true }));
      if (await planTab.count()) await planTab.first().click();
      await planShown().catch(async () => { throw new Error(`no plan: ${await errorText()}`); });
    });
    const explain = executed().find((s) => s.startsWith("EXPLAIN PLAN SET STATEMENT_ID = 'CV"));
    expect(explain && explain.endsWith("' FOR SELECT * FROM orders"), `the plan statement: ${explain}`);
    expect(executed().includes('DELETE FROM plan_table WHERE statement_id = :1'), 'the plan rows are removed');
    await shotBoth('explain');
  });

  await test('the activity monitor lists another session and cancels its statement', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const proc = page.locator('[aria-label=Sessions] tbody tr', { hasText: 'UPDATE hr.employees SET salary' });
    await proc.waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`the session is not listed: ${await errorText()}`); });
    await shotBoth('monitor');
    await proc.getByRole('button', { name: 'Cancel query' }).click();
    const dialog = page.locator('.modal.confirm');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.locator('.modal-foot button').last().click();
    await page.waitForTimeout(1000);
    expect(executed().includes("ALTER SYSTEM CANCEL SQL '421,9017'"), `the cancel reached the server: ${await errorText()}`);
  });

  await test('no page errors', async () => {
    expect(problems.length === 0, problems.join(' | '));
  });

  await test('without the library Test says what to install', async () => {
    await browser.close();
    await core.close();
    core = null;
    const bareHome = join(home, 'bare');
    const emptyClient = join(home, 'empty-client');
    mkdirSync(bareHome, { recursive: true });
    mkdirSync(emptyClient, { recursive: true });
    bare = startServe({ exe, home: bareHome, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER, env: { CORVALITH_ORACLE_CLIENT: emptyClient } });
    const bareUrl = await bare.url;
    ({ browser, page } = await launchPage(executablePath));
    await page.goto(bareUrl);
    await expectStartView(page);
    const form = await openOracleForm();
    await fillForm(form, 1521);
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .error-view', { timeout: 20000 });
    const shown = await form.locator('.error-view').innerText();
    expect(shown.includes('The Oracle client library could not be loaded: DPI-1047'), `the failure: ${shown}`);
    expect(shown.includes('Install Oracle Instant Client (Basic or Basic Light) and restart Corvalith, or set CORVALITH_ORACLE_CLIENT to the folder that contains it.'), `the action: ${shown}`);
    await shotsInBothThemes(() => page, shots, 'oracle')('missing-library');
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL setting up the run\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
} finally {
  await browser?.close();
  await core?.close();
  await bare?.close();
  if (counts.failed && core) console.log(`core stderr:\n${core.stderr().split('\n').slice(-30).join('\n')}`);
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
