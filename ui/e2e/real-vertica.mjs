// A Vertica connection as a user meets it, against the real core and the
// protocol stand-in of tests/fakes (no Vertica server comes from Debian),
// scripted with tests/fakes/vertica_walk.json: the form with a password kept
// in the Secret Service, the explorer down to a schema's tables, views and
// functions, structure and DDL, Load more, Cancel of a running statement
// (a CancelRequest reaches the server), Explain, and a statement
// interrupted from the activity monitor.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-vertica.mjs
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, realRun, shotsInBothThemes,
  startPythonFake, startServe, steps, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER'], 'vertica');
const connName = 'E2E Vertica';
const script = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fakes', 'vertica_walk.json');
const home = mkdtempSync(join(tmpdir(), 'cv-e2e-vertica-home-'));
const logFile = join(home, 'fake-log.jsonl');
const fake = startPythonFake('vertica_fake.py', ['--user', 'dbadmin', '--password', 'e2e-vt-pw', '--script', script, '--log', logFile]);
const log = () => readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'vertica-failed.png')) });
try {
  const { port } = await fake.started;
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const { typeSql, toolbarButton, foot, errorText } = editorHelpers(page);
  const shotBoth = shotsInBothThemes(() => page, shots, 'vertica');
  const row = (name) => treeRow(page, name);
  const expand = (name) => openTreePath(page, [name]);

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('a Vertica connection is tested, saved and connected through the form', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Vertica$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    await form.getByRole('textbox', { name: 'Database', exact: true }).fill('VMart');
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('dbadmin');
    await form.getByLabel('Password', { exact: true }).fill('e2e-vt-pw');
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('Vertica 24.1.0-0'), `the banner names the server: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    const startups = log().filter((e) => e.startup);
    expect(startups.length > 0 && startups.every((e) => e.startup.user === 'dbadmin'), 'every connection signs in as the user');
    expect(!readFileSync(logFile, 'utf8').includes('e2e-vt-pw'), 'the password never travels in clear');
  });

  await test('the explorer lists the schemas, tables, views and functions', async () => {
    await expand('VMart');
    await expand('public');
    for (const name of ['orders', 'customers', 'v_orders', 'functions']) await row(name).waitFor({ timeout: 15000 });
    await shotBoth('explorer');
  });

  await test('structure shows the key, the foreign key and the projection, and the DDL comes from the server', async () => {
    await row('orders').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    await page.waitForSelector('.structure-tab', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('orders_super'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no structure: ${await errorText()}`);
    });
    const shown = await page.locator('.structure-tab').innerText();
    for (const part of ['PRIMARY KEY (id)', 'FOREIGN KEY (customer_id) REFERENCES public.customers (id)', 'super projection: ORDER BY id SEGMENTED BY hash(orders.id) ALL NODES']) {
      expect(shown.includes(part), `the structure shows ${part}: ${shown.slice(0, 600)}`);
    }
    await shotBoth('structure');
    const ddlTab = page.locator('.structure-tab').getByRole('tab', { name: /DDL/ }).or(page.locator('.structure-tab').getByRole('button', { name: /DDL/ }));
    if (await ddlTab.count()) await ddlTab.first().click();
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('CREATE TABLE public.orders'), null, { timeout: 15000 });
    await shotBoth('ddl');
  });

  await test('a long result pages with Load more', async () => {
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await typeSql('SELECT n FROM numbers(1200)');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no first page: ${await foot()} ${await errorText()}`);
    });
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 });
    await shotBoth('load-more');
  });

  await test('Cancel sends a cancel request and the tab runs again', async () => {
    await typeSql('SELECT pg_sleep(60)');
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
    expect((await errorText()).includes('canceled'), `the server's cancel message: ${await errorText()}`);
    expect(log().some((e) => e.cancel), 'a cancel request reached the server');
    await shotBoth('cancelled');
    await typeSql('SELECT n FROM numbers(2)');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('2 rows'), null, { timeout: 15000 });
  });

  await test('Explain shows the plan text', async () => {
    await typeSql('SELECT * FROM orders;');
    await toolbarButton('Explain').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab')?.innerText.includes('Access Path:'), null, { timeout: 20000 }).catch(async () => {
      const planTab = page.locator('.editor-tab').getByRole('tab', { name: 'Plan', exact: true }).or(page.locator('.editor-tab').getByRole('button', { name: 'Plan', exact: true }));
      if (await planTab.count()) await planTab.first().click();
      await page.waitForFunction(() => document.querySelector('.editor-tab')?.innerText.includes('Access Path:'), null, { timeout: 10000 }).catch(async () => {
        throw new Error(`no plan: ${await errorText()}`);
      });
    });
    await shotBoth('explain');
  });

  await test('a statement of another session is interrupted from the activity monitor', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const proc = page.locator('[aria-label=Sessions] tbody tr', { hasText: 'SELECT count(*) FROM big_table' });
    await proc.waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`the session is not listed: ${await errorText()}`); });
    await shotBoth('monitor');
    await proc.getByRole('button', { name: 'Cancel query' }).click();
    const dialog = page.locator('.modal.confirm');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.locator('.modal-foot button').last().click();
    await page.waitForTimeout(1000);
    const interrupted = log().filter((e) => e.parse === 'SELECT INTERRUPT_STATEMENT(?, ?::INT)').length;
    expect(interrupted === 1, `one interrupt reached the server: ${interrupted} ${await errorText()}`);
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
