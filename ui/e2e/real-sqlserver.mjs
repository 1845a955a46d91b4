// A SQL Server connection as a user meets it, against the real core and the
// TDS stand-in of tests/fakes (no SQL Server comes from Debian), scripted
// with tests/fakes/tds_walk.json: the form with SSL mode prefer (TLS inside
// the protocol's pre-login) and the test CA, Test, connect, the explorer
// down to a table, its structure and DDL, a schema diff's script, its data, a cell edit saved after the Production
// confirmation in one transaction, Load more of a long result, Cancel of
// a statement that runs on (an Attention reaches the server), and the plan
// tree of Explain (SHOWPLAN_XML) and Explain analyze (STATISTICS XML).
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-sqlserver.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, realRun, shotsInBothThemes,
  startPythonFake, startServe, steps, treeRow, editInPlace,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER'], 'sqlserver');
const connName = 'E2E SQL Server';
const fakes = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fakes');
const home = mkdtempSync(join(tmpdir(), 'cv-e2e-sqlserver-home-'));
// The walk's statements and the monitor's, one script.
const script = join(home, 'script.json');
const readJson = (name) => JSON.parse(readFileSync(join(fakes, name), 'utf8'));
writeFileSync(script, JSON.stringify({ ...readJson('tds_walk.json'), ...readJson('tds_monitor.json') }));
const logFile = join(home, 'fake-log.jsonl');
// A test CA and a server certificate it signed, for the stand-in's TLS.
const openssl = (args) => execFileSync('openssl', args, { cwd: home, stdio: 'ignore' });
openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=cv-e2e-ca']);
openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
execFileSync('sh', ['-c', "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"], { cwd: home });
openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf']);
const fake = startPythonFake('tds_fake.py', [
  '--user', 'sa', '--password', 'e2e-ms-pw', '--script', script, '--log', logFile,
  '--tls-cert', join(home, 'server.pem'), '--tls-key', join(home, 'server.key'),
]);
const log = () => readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'sqlserver-failed.png')) });
try {
  const { port } = await fake.started;
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const { typeSql, toolbarButton, foot, errorText } = editorHelpers(page);
  const shotBoth = shotsInBothThemes(() => page, shots, 'sqlserver');
  const row = (name) => treeRow(page, name);
  const expand = (name) => openTreePath(page, [name]);

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('a SQL Server connection is tested, saved and connected through the form', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^SQL Server$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    await form.getByLabel('Environment').selectOption('Production');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('sa');
    await form.getByLabel('Password', { exact: true }).fill('e2e-ms-pw');
    expect((await form.getByText('A named instance is reached by its port.').count()) === 1, 'the host help names the port');
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('prefer');
    await form.getByRole('textbox', { name: 'CA certificate' }).fill(join(home, 'ca.pem')).catch(() => {});
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('SQL Server 2022 16.0.1000.6'), `the banner names the server: ${banner}`);
    // The server reports no protocol version and its product name says what it is.
    expect(banner.startsWith('Connected: SQL Server 2022') && !banner.includes('null'), `the banner says only what is known: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    const logins = log().filter((e) => e.event === 'login');
    expect(logins.length > 0 && logins.every((e) => e.user === 'sa' && e.app === 'Corvalith'), 'every connection signs in as the user');
    expect(log().some((e) => e.event === 'tls'), 'TLS was negotiated inside the pre-login');
    expect(!readFileSync(logFile, 'utf8').includes('e2e-ms-pw'), 'the password never travels in clear');
    const status = page.locator('footer.statusbar');
    await page.waitForFunction(() => document.querySelector('footer.statusbar')?.innerText.includes('SQL Server 2022'), null, { timeout: 15000 }).catch(() => undefined);
    const version = await status.locator('.muted').first().innerText();
    expect(version.startsWith('SQL Server 2022'), `the status bar names the product, not the engine's id: ${version}`);
    const tlsBadge = status.locator('.badge', { hasText: /^TLS$/ });
    const tlsTitle = (await tlsBadge.count()) ? await tlsBadge.getAttribute('title') : null;
    expect(tlsTitle === null || !tlsTitle.includes('null'), `the TLS badge says only what is known: ${tlsTitle}`);
    await shotBoth('status-bar');
  });

  await test('the explorer lists databases, schemas, tables, views and groups', async () => {
    await expand('master');
    await expand('dbo');
    for (const name of ['orders', 'v_orders', 'procedures']) await row(name).waitFor({ timeout: 15000 });
    await shotBoth('explorer');
  });

  await test('structure shows the key and the DDL is built from the catalog', async () => {
    await row('orders').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    await page.waitForSelector('.structure-tab', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('PK_orders'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no structure: ${await errorText()}`);
    });
    const shown = await page.locator('.structure-tab').innerText();
    for (const part of ['PRIMARY KEY CLUSTERED (id)', 'CHECK ([total]>=(0))', 'nvarchar(50)', 'money']) {
      expect(shown.includes(part), `the structure shows ${part}: ${shown.slice(0, 600)}`);
    }
    await shotBoth('structure');
    const ddlTab = page.locator('.structure-tab').getByRole('tab', { name: /DDL/ }).or(page.locator('.structure-tab').getByRole('button', { name: /DDL/ }));
    if (await ddlTab.count()) await ddlTab.first().click();
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('CREATE TABLE dbo.orders'), null, { timeout: 15000 });
    await shotBoth('ddl');
  });

  await test('schema diff of dbo against a database without tables shows the script that creates them', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Schema diff' }).click();
    const view = page.locator('.tab-pane:not([hidden]) .schema-diff');
    await view.waitFor({ timeout: 15000 });
    // The stand-in answers the model of every schema (the target) with no table.
    await view.getByRole('combobox', { name: 'Source schema' }).fill('dbo');
    await view.getByRole('combobox', { name: 'Target schema' }).fill('');
    await view.getByRole('button', { name: 'Compare', exact: true }).click();
    await view.locator('.diff-script').waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`no script: ${await errorText()}`);
    });
    const script = await view.locator('.diff-script').innerText();
    // The check comes back as the server stores it, its names in brackets.
    for (const part of ['CREATE TABLE [orders] (', '[id] int IDENTITY(1,1) NOT NULL', '[total] money DEFAULT 0 NOT NULL',
      'PRIMARY KEY ([id])', 'ALTER TABLE [orders] ADD CONSTRAINT [ck_total] CHECK (([total]>=(0)));']) {
      expect(script.includes(part), `the script holds ${part}: ${script}`);
    }
    expect(!/^GO$/m.test(script), 'the script needs no GO');
    await shotBoth('schema-diff');
  });

  await test("a table's data opens in the grid", async () => {
    await row('orders').dblclick();
    await page.waitForFunction(() => document.querySelector('.table-view')?.innerText.includes('Grace'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no table data: ${await errorText()}`);
    });
    const shown = await page.locator('.table-view').innerText();
    expect(shown.includes('1234.5') && shown.includes('Ada'), `the rows with exact money: ${shown.slice(0, 400)}`);
    await shotBoth('table-data');
  });

  await test('a cell edit is saved after the confirmation, in one transaction', async () => {
    // Row 2, column customer (the row header is column 1).
    await page.locator('.table-view .g-row[aria-rowindex="3"] .g-cell[aria-colindex="3"]').click();
    await editInPlace(page, 'customer', 'Grace H.');
    await page.waitForSelector('.table-view .g-cell.edited', { timeout: 10000 });
    expect(!log().some((e) => e.event === 'rpc' && e.sql.startsWith('UPDATE')), 'nothing is written before Save');
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    const dialog = page.locator('[role=alertdialog]');
    await dialog.waitFor({ timeout: 15000 });
    expect((await dialog.locator('h2').innerText()) === 'Write to production?', 'the production question');
    await shotBoth('confirm-edit');
    if ((await dialog.locator('input').count()) > 0) await dialog.locator('input').fill(connName);
    await dialog.locator('.modal-foot button').last().click();
    await page.waitForSelector('text=Saved: 0 inserted, 1 updated, 0 deleted', { timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    const events = log();
    const update = events.find((e) => e.event === 'rpc' && e.sql.startsWith('UPDATE'));
    expect(update && update.params.includes('Grace H.'), `the UPDATE carries the value as a parameter: ${JSON.stringify(update)}`);
    const batches = events.filter((e) => e.event === 'batch').map((e) => e.sql);
    expect(batches.includes('SET XACT_ABORT ON; BEGIN TRANSACTION') && batches.includes('COMMIT TRANSACTION'), 'one transaction, committed');
  });

  await test('Preview SQL of an edit shows the integer key as a number, not a text', async () => {
    await page.locator('.table-view .g-row[aria-rowindex="3"] .g-cell[aria-colindex="3"]').click();
    await editInPlace(page, 'customer', 'Grace P.');
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Preview SQL', exact: true }).click();
    const shown = await page.locator('.modal .sql-preview').innerText();
    expect(/^UPDATE .*SET \[customer\] = N?'Grace P\.' WHERE \[id\] = \d+;?$/m.test(shown), `the key as its own literal: ${shown}`);
    await shotBoth('preview-sql');
    await page.locator('.modal .modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Discard', exact: true }).click();
    await page.waitForSelector('.table-view .g-cell.edited', { state: 'detached', timeout: 10000 });
  });

  // The monitor's statements are scripted in tests/fakes/tds_monitor.json.
  await test('the activity monitor shows the sessions and ends one after the confirmation', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const sessions = page.locator('[aria-label=Sessions] tbody tr');
    const blocked = sessions.filter({ hasText: 'UPDATE dbo.orders SET total' });
    await blocked.waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`no snapshot: ${await errorText()}`); });
    const shown = await blocked.innerText();
    for (const part of ['201', 'ann', 'pc1 · report', 'LCK_M_U', '202']) expect(shown.includes(part), `the blocked session shows ${part}: ${shown}`);
    expect((await sessions.count()) === 3, `three sessions, the editor's own connection left out: ${await sessions.count()}`);
    const summary = await page.locator('[aria-label=Summary]').innerText();
    for (const part of ['Connections 6 / 32767', 'Active 2', 'Long-running 2', 'Blocked 1']) expect(summary.includes(part), `the summary shows ${part}: ${summary}`);
    await shotBoth('monitor');
    await page.getByRole('tab', { name: 'Locks' }).click();
    await page.locator('[aria-label=Locks] tbody tr', { hasText: 'dbo.orders' }).waitFor({ timeout: 10000 });
    await shotBoth('monitor-locks');
    await page.getByRole('tab', { name: 'Sessions' }).click();
    await sessions.filter({ hasText: 'DELETE FROM dbo.orders' }).getByRole('button', { name: 'Terminate session' }).click();
    const dialog = page.locator('.modal.confirm, [role=alertdialog]').first();
    await dialog.waitFor({ timeout: 10000 });
    expect(!log().some((e) => e.event === 'batch' && e.sql.startsWith('KILL')), 'nothing is ended before the confirmation');
    await shotBoth('monitor-end-session');
    if ((await dialog.locator('input').count()) > 0) await dialog.locator('input').fill(connName);
    await dialog.locator('.modal-foot button').last().click();
    await page.waitForSelector('text=Terminated process 202.', { timeout: 15000 }).catch(async () => {
      throw new Error(`not ended: ${await errorText()}`);
    });
    const kills = log().filter((e) => e.event === 'batch' && e.sql.startsWith('KILL')).map((e) => e.sql);
    expect(kills.length === 1 && kills[0] === 'KILL 202', `one KILL of that session: ${JSON.stringify(kills)}`);
    // SQL Server cannot cancel another session's statement: only End session is offered.
    const running = sessions.filter({ hasText: 'UPDATE dbo.orders SET total' });
    expect((await running.getByRole('button', { name: 'Cancel query' }).count()) === 0, 'no Cancel query for SQL Server');
    expect((await running.getByRole('button', { name: 'Terminate session' }).count()) === 1, 'its session can still be ended');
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

  await test('Cancel stops a running statement with an Attention and the tab runs again', async () => {
    await typeSql("WAITFOR DELAY '00:01:00'");
    await toolbarButton('Run').click();
    // On Production a statement that is not a plain read asks first.
    const ask = page.locator('[role=alertdialog]');
    if (await ask.waitFor({ timeout: 3000 }).then(() => true, () => false)) {
      if ((await ask.locator('input').count()) > 0) await ask.locator('input').fill(connName);
      await ask.locator('.modal-foot button').last().click();
      await ask.waitFor({ state: 'detached', timeout: 10000 });
    }
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('.editor-tab .toolbar button')].find((x) => x.textContent === 'Cancel');
      return b && !b.disabled;
    }, null, { timeout: 10000 });
    await page.waitForTimeout(500);
    const started = Date.now();
    await toolbarButton('Cancel').click();
    await page.waitForSelector('.editor-tab .error-view', { timeout: 10000 });
    expect(Date.now() - started < 5000, 'the statement stopped within 5 s');
    expect((await errorText()).includes('The statement was cancelled.'), `the cancel message: ${await errorText()}`);
    expect(log().some((e) => e.event === 'attention'), 'an Attention reached the server');
    await shotBoth('cancelled');
    await typeSql('SELECT n FROM numbers(2)');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('2 rows'), null, { timeout: 15000 });
  });

  const planSql = 'SELECT id, customer FROM dbo.orders WHERE total > 100 ORDER BY customer';
  const planRows = () => page.locator('.editor-tab .plan-table tbody tr[aria-level]');
  // The plan option is on for the one statement only.
  const switchedAround = (option) => {
    const sent = log().filter((e) => e.event === 'batch').map((e) => e.sql);
    const at = sent.lastIndexOf(`SET ${option} ON`);
    return at >= 0 && sent[at + 1] === planSql && sent[at + 2] === `SET ${option} OFF`;
  };

  // The results pane keeps the tab it showed; the plan has its own.
  const showPlan = async (text) => {
    const shown = () => page.waitForFunction((t) => document.querySelector('.editor-tab .plan')?.innerText.includes(t), text, { timeout: 15000 });
    await shown().catch(async () => {
      const planTab = page.locator('.editor-tab .results').getByRole('tab', { name: 'Plan', exact: true }).or(page.locator('.editor-tab .results').getByRole('button', { name: 'Plan', exact: true }));
      if (await planTab.count()) await planTab.first().click();
      await shown().catch(async () => { throw new Error(`no plan: ${await errorText()}`); });
    });
  };

  await test('Explain shows the estimated plan tree', async () => {
    await typeSql(planSql);
    await toolbarButton('Explain').click();
    await showPlan('Clustered Index Scan');
    expect((await planRows().count()) === 2, `two operators: ${await page.locator('.editor-tab .plan-table').innerText()}`);
    const [sort, scan] = [planRows().nth(0), planRows().nth(1)];
    expect((await sort.getAttribute('aria-level')) === '1' && (await sort.innerText()).includes('Sort'), 'the sort at the top');
    expect((await scan.getAttribute('aria-level')) === '2', 'the scan below the sort');
    expect((await scan.innerText()).includes('dbo.orders using PK_orders'), `the scan names its table and index: ${await scan.innerText()}`);
    await scan.getByRole('button', { name: 'more' }).click();
    const props = await page.locator('.editor-tab .plan-props').innerText();
    expect(props.includes('[master].[dbo].[orders].[total]>(100.00)'), `the predicate: ${props}`);
    expect(switchedAround('SHOWPLAN_XML'), 'SHOWPLAN_XML was switched on for the statement and off again');
    await shotBoth('explain');
  });

  await test('Explain analyze shows the actual rows and time', async () => {
    await toolbarButton('Explain analyze').click();
    await showPlan('analyzed');
    const head = await page.locator('.editor-tab .plan-head').innerText();
    expect(head.includes('analyzed') && head.includes('Execution'), `the measured plan's head: ${head}`);
    const cells = await planRows().nth(1).locator('td').allInnerTexts();
    expect(cells[3] === '1' && cells[4] === '< 1 ms' && cells[5] === '1', `the scan's actual rows, time and loops: ${cells.join(' | ')}`);
    expect(switchedAround('STATISTICS XML'), 'STATISTICS XML was switched on for the statement and off again');
    await shotBoth('explain-analyze');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('1 row'), null, { timeout: 15000 });
    expect((await page.locator('.editor-tab .results').innerText()).includes('Grace'), 'the statement runs without a plan after');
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
