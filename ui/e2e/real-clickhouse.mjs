// A ClickHouse connection as a user meets it, against the real core and the
// HTTP stand-in of tests/fakes (no ClickHouse server that speaks today's HTTP
// interface comes from Debian): the form, the explorer down to a table's
// skipping index, structure and DDL, a statement with a {name:Type}
// parameter, Load more, Cancel of a held statement (KILL QUERY reaches the
// server), Explain, and a query ended from the activity monitor.
// The password goes to the Secret Service of the test services.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-clickhouse.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, realRun, shotsInBothThemes,
  startPythonFake, startServe, steps, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER'], 'clickhouse');
const connName = 'E2E ClickHouse';
const FIXED = 'default_format=JSONCompactEachRowWithNamesAndTypes&output_format_json_quote_64bit_integers=1'
  + '&output_format_json_quote_decimals=1&output_format_json_quote_denormals=1'
  + '&cancel_http_readonly_queries_on_client_close=1&date_time_output_format=simple';

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-clickhouse-home-'));
const fake = startPythonFake('clickhouse_fake.py', ['--user', 'analyst', '--key', 'e2e-ch-key']);
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'clickhouse-failed.png')) });
try {
  const { port } = await fake.started;
  const base = `http://127.0.0.1:${port}`;
  const control = async (path, body) => (await fetch(base + path, { method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body) })).json();
  const log = () => control('/_fake/requests');
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const { typeSql, toolbarButton, foot, errorText } = editorHelpers(page);
  const shotBoth = shotsInBothThemes(() => page, shots, 'clickhouse');
  const row = (name) => treeRow(page, name);
  const expand = (name) => openTreePath(page, [name]);
  const cancelEnabled = () => page.waitForFunction(() => {
    const b = [...document.querySelectorAll('.editor-tab .toolbar button')].find((x) => x.textContent === 'Cancel');
    return b && !b.disabled;
  }, null, { timeout: 10000 });

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('a ClickHouse connection is tested, saved and connected through the form', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^ClickHouse$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    await form.getByRole('textbox', { name: 'Database', exact: true }).fill('default');
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('analyst');
    await form.getByLabel('Password', { exact: true }).fill('e2e-ch-key');
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('ClickHouse 24.8'), `the banner names the server: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    const sent = await log();
    expect(sent.every((r) => r.user === 'analyst'), 'every request names the user');
    expect(sent.every((r) => !JSON.stringify(r).includes('e2e-ch-key')), 'the key never travels in the URL or body');
  });

  await test('the explorer lists databases, objects, functions and a skipping index', async () => {
    await expand('default');
    for (const name of ['hits', 'hits_daily', 'functions']) await row(name).waitFor({ timeout: 15000 });
    await expand('hits');
    await row('idx_url').waitFor({ timeout: 15000 });
    const names = await page.locator('.explorer .tree-row .tree-name').allTextContents();
    expect(names.includes('analytics') && !names.includes('system'), `system databases stay hidden: ${JSON.stringify(names)}`);
    await shotBoth('explorer');
  });

  await test('structure shows the keys and the index, and the DDL comes from the server', async () => {
    await row('hits').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    await page.waitForSelector('.structure-tab', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('idx_url'), null, { timeout: 15000 });
    const shown = await page.locator('.structure-tab').innerText();
    for (const part of ['primary key', 'sorting key', 'PRIMARY KEY (id)', 'ORDER BY (id, url)', 'bloom_filter(0.01)', 'free text']) {
      expect(shown.includes(part), `the structure shows ${part}: ${shown.slice(0, 600)}`);
    }
    await shotBoth('structure');
    const ddlTab = page.locator('.structure-tab').getByRole('tab', { name: /DDL/ }).or(page.locator('.structure-tab').getByRole('button', { name: /DDL/ }));
    if (await ddlTab.count()) await ddlTab.first().click();
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('CREATE TABLE default.hits'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no DDL: ${(await page.locator('.structure-tab').innerText()).slice(0, 600)} ${await errorText()}`);
    });
    await shotBoth('ddl');
  });

  await test('a statement with a {name:Type} parameter asks for its value and sends it as a parameter', async () => {
    await control('/_fake/script', {
      'SELECT url, views FROM hits WHERE id = {id:UInt32}': { names: ['url', 'views'], types: ['String', 'UInt64'], rows: [['/home', '18446744073709551615']] },
    });
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await typeSql('SELECT url, views FROM hits WHERE id = {id:UInt32}');
    await toolbarButton('Run').click();
    const dialog = page.locator('.modal', { hasText: 'Parameters' });
    await dialog.waitFor({ timeout: 10000 });
    await dialog.getByRole('textbox').first().fill('7');
    await shotBoth('parameters');
    await dialog.getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.innerText.includes('18446744073709551615'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()}`);
    });
    const sent = (await log()).filter((r) => r.body === 'SELECT url, views FROM hits WHERE id = {id:UInt32}').pop();
    expect(sent?.params?.id === '7', `param_id: ${JSON.stringify(sent?.params)}`);
    expect(sent?.session_id && sent?.query_id, 'the statement ran in the HTTP session under a query id');
  });

  await test('a long result pages with Load more', async () => {
    await typeSql('SELECT number FROM numbers(1200)');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no first page: ${await foot()} ${await errorText()}`);
    });
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 });
    expect((await foot()).includes('1,000+ rows'), `after one Load more: ${await foot()}`);
    await shotBoth('load-more');
  });

  await test('Cancel of a held statement sends KILL QUERY and the tab runs again', async () => {
    await control('/_fake/script', { 'SELECT count() FROM hits WHERE sleepEachRow(1)': { hold: 60, names: ['c'], types: ['UInt64'], rows: [['1']] } });
    await typeSql('SELECT count() FROM hits WHERE sleepEachRow(1)');
    await toolbarButton('Run').click();
    await cancelEnabled();
    await page.waitForTimeout(500);
    const started = Date.now();
    await toolbarButton('Cancel').click();
    await page.waitForSelector('.editor-tab .error-view', { timeout: 10000 });
    const took = Date.now() - started;
    expect(took < 5000, `returned after ${took} ms`);
    const requests = await log();
    const held = requests.filter((r) => r.body === 'SELECT count() FROM hits WHERE sleepEachRow(1)').pop();
    const kill = requests.find((r) => r.body === 'KILL QUERY WHERE query_id = {id:String} ASYNC' && r.params.id === held?.query_id);
    expect(kill, 'the kill names the held query');
    await shotBoth('cancelled');
    await typeSql('SELECT number FROM numbers(2)');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('2 rows'), null, { timeout: 15000 });
  });

  await test('Explain shows the plan tree', async () => {
    const plan = [{ Plan: { 'Node Type': 'Expression', Description: '(Project names)', Plans: [{ 'Node Type': 'ReadFromMergeTree', Description: 'default.hits' }] } }];
    await control('/_fake/script', {
      'EXPLAIN json = 1, indexes = 1, description = 1 SELECT url FROM hits': { names: ['explain'], types: ['String'], rows: [[JSON.stringify(plan)]] },
    });
    await typeSql('SELECT url FROM hits;');
    await toolbarButton('Explain').click();
    const planTab = page.locator('.editor-tab').getByRole('tab', { name: 'Plan', exact: true }).or(page.locator('.editor-tab').getByRole('button', { name: 'Plan', exact: true }));
    await planTab.first().waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no plan: ${await errorText()}`);
    });
    await planTab.first().click();
    await page.waitForSelector('.plan', { timeout: 10000 });
    const shown = await page.locator('.plan').innerText();
    expect(shown.includes('ReadFromMergeTree'), `the plan's operators: ${shown.slice(0, 300)}`);
    await shotBoth('explain');
  });

  await test('a query running on the server is ended from the activity monitor', async () => {
    await control('/_fake/script', { 'SELECT uniq(url) FROM hits': { hold: 60, names: ['u'], types: ['UInt64'], rows: [['1']] } });
    const other = fetch(`${base}/?${FIXED}&query_id=from-another-client`, {
      method: 'POST', body: 'SELECT uniq(url) FROM hits', headers: { 'X-ClickHouse-User': 'analyst', 'X-ClickHouse-Key': 'e2e-ch-key' },
    }).then((r) => r.text());
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const pane = page.locator('.monitor, [aria-label=Sessions]').first();
    const proc = page.locator('[aria-label=Sessions] tbody tr', { hasText: 'SELECT uniq(url) FROM hits' });
    await proc.waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`the query is not listed: ${await errorText()} ${await pane.innerText().catch(() => '')}`); });
    await shotBoth('monitor');
    // ClickHouse has no lock view: said as what the engine offers, not as a failure to read.
    const tab = page.locator('.tab-pane:not([hidden])');
    await tab.getByText('ClickHouse takes no row locks; there is no lock view.').waitFor({ timeout: 10000 });
    expect((await tab.getByText('Some information could not be read').count()) === 0, 'no failure to read is claimed');
    await proc.getByRole('button', { name: 'Cancel query' }).click();
    const dialog = page.locator('.modal.confirm');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.locator('.modal-foot button').last().click();
    const answer = await Promise.race([other, new Promise((r) => setTimeout(() => r('still running'), 15000))]);
    expect(answer.includes('Code: 394'), `the other client's query was cancelled: ${answer.slice(0, 200)}`);
    const kill = (await log()).find((r) => r.body === 'KILL QUERY WHERE query_id = {id:String} ASYNC' && r.params.id === 'from-another-client');
    expect(kill && kill.settings.readonly === undefined, 'the kill names that query and is not read-only');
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
