// A BigQuery connection as a user meets it, against the real core and the
// REST stand-in of tests/fakes (no BigQuery or emulator comes from Debian):
// a Production connection signing in with a service account key file whose
// token endpoint is the fake's https port (its throw-away certificate not
// trusted until it is chosen as the CA certificate), reached through the Endpoint setting; the
// explorer down to a dataset's tables, views and functions; a query with its
// statistics notice; Load more to 1,500 rows; a held job cancelled in under
// 5 s; a cell edit confirmed and read back from the fake's store; a dry-run
// plan; a job cancelled from the activity monitor; and the Google Cloud CLI
// method with a stand-in gcloud first on PATH.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-bigquery.mjs
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, realRun, shotsInBothThemes,
  startPythonFake, startServe, steps, treeRow, editInPlace,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun([], 'bigquery');
const connName = 'E2E BigQuery';
const home = mkdtempSync(join(tmpdir(), 'cv-e2e-bigquery-home-'));
const keys = join(home, 'keys');
mkdirSync(keys);
const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=localhost',
  '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost', '-keyout', join(keys, 'server.key'), '-out', join(keys, 'server.pem'));
openssl('genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', join(keys, 'sa.key'));
openssl('pkey', '-in', join(keys, 'sa.key'), '-pubout', '-out', join(keys, 'sa.pub'));
const gcloudDir = join(home, 'gcloud-bin');
mkdirSync(gcloudDir);
writeFileSync(join(gcloudDir, 'gcloud'), '#!/bin/sh\necho e2e-cli-token\n');
chmodSync(join(gcloudDir, 'gcloud'), 0o755);

const fake = startPythonFake('bigquery_fake.py', [
  '--auth', '--accept-token', 'e2e-cli-token', '--token-cert', join(keys, 'server.pem'), '--token-key', join(keys, 'server.key'),
  '--public-key', join(keys, 'sa.pub'),
]);
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'bigquery-failed.png')) });
try {
  const ports = await fake.started;
  const endpoint = `http://127.0.0.1:${ports.port}`;
  const control = async (path, body) => {
    const reply = await fetch(endpoint + path, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return reply.json();
  };
  const apiCalls = async () => (await control('/_fake/requests')).filter((c) => c.kind === 'api');
  const keyFile = join(keys, 'service-account.json');
  writeFileSync(keyFile, JSON.stringify({
    type: 'service_account', client_email: 'loader@demo-project.iam.gserviceaccount.com', private_key_id: 'e2e',
    private_key: readFileSync(join(keys, 'sa.key'), 'utf8'), token_uri: `https://127.0.0.1:${ports.token_port}/token`,
  }));
  await control('/_fake/script', {
    'SELECT n FROM many': { generate: 1500 },
    'SELECT n FROM held': { hold: true, generate: 1 },
  });

  core = startServe({ exe, home, env: { PATH: `${gcloudDir}:${process.env.PATH}` } });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const { typeSql, toolbarButton, foot, errorText } = editorHelpers(page);
  const shotBoth = shotsInBothThemes(() => page, shots, 'bigquery');
  const row = (name) => treeRow(page, name);

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  const fillForm = async (name, method) => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^BigQuery$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(name);
    await form.getByLabel('Environment').selectOption('Production');
    await form.getByRole('textbox', { name: 'Project ID', exact: true }).fill('demo-project');
    await form.getByLabel('Sign in with').selectOption({ label: method });
    await form.getByRole('textbox', { name: 'Endpoint', exact: true }).fill(endpoint);
    await form.locator('summary', { hasText: 'TLS' }).click();
    const mode = await form.getByLabel('SSL mode').inputValue();
    expect(mode === 'verify-full', `a new BigQuery connection starts at verify-full: ${mode}`);
    return form;
  };
  const saveAndConnect = async (form) => {
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
  };

  await test('a key-file connection is tested, saved and connected through the form', async () => {
    const form = await fillForm(connName, 'Service account key file');
    await form.locator('label.field').filter({ has: page.locator('> span', { hasText: /^Service account key file$/ }) }).locator('input').fill(keyFile);
    // The token endpoint's throw-away certificate: not trusted until its CA certificate is chosen.
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    const refused = await errorText();
    expect(/certificate of the Google token endpoint is not trusted/.test(refused) && !/could not be reached/.test(refused),
      `an untrusted certificate is called so: ${refused}`);
    await form.getByRole('textbox', { name: 'CA certificate', exact: true }).fill(join(keys, 'server.pem'));
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok', { timeout: 20000 }).catch(() => undefined);
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('BigQuery (REST API v2)'), `the banner names the service: ${banner}`);
    await shotBoth('connection-form');
    await saveAndConnect(form);
    const calls = await apiCalls();
    expect(calls.length > 0 && calls.every((c) => /^Bearer tok-\d+$/.test(c.authorization ?? '')), 'every call carries the bearer token');
  });

  await test('the explorer lists the datasets, tables, views and functions', async () => {
    await openTreePath(page, ['demo-project']);
    await openTreePath(page, ['shop']);
    for (const name of ['customers', 'orders', 'big_customers', 'functions']) await row(name).waitFor({ timeout: 15000 });
    await shotBoth('explorer');
  });

  await test('a query shows its rows and the statistics notice', async () => {
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await typeSql('SELECT id, name FROM shop.customers ORDER BY id');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('3 rows'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no rows: ${await foot()} ${await errorText()}`);
    });
    expect((await page.locator('.editor-tab .grid').innerText()).includes('Grace'), 'the rows are shown');
    await page.locator('.editor-tab').getByRole('tab', { name: 'Messages' }).or(page.locator('.editor-tab').getByRole('button', { name: 'Messages' })).first().click();
    await page.waitForFunction(() => document.querySelector('.editor-tab')?.innerText.includes('BigQuery: 1.5 KiB processed'), null, { timeout: 10000 }).catch(async () => {
      throw new Error(`no notice: ${(await page.locator('.editor-tab').innerText()).slice(0, 500)}`);
    });
    await shotBoth('notice');
    await page.locator('.editor-tab').getByRole('tab', { name: /^Result/ }).or(page.locator('.editor-tab').getByRole('button', { name: /^Result/ })).first().click();
  });

  await test('a long result pages with Load more to 1,500 rows', async () => {
    await typeSql('SELECT n FROM many');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no first page: ${await foot()} ${await errorText()}`);
    });
    for (const rows of ['1001', '1501']) {
      await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
      await page.waitForFunction((n) => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === n, rows, { timeout: 15000 });
    }
    const more = await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).count();
    expect(more === 0, 'no Load more once every row is in');
    await shotBoth('load-more');
  });

  await test('Cancel stops a held job in under 5 s and the tab runs again', async () => {
    await typeSql('SELECT n FROM held');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('.editor-tab .toolbar button')].find((x) => x.textContent === 'Cancel');
      return b && !b.disabled;
    }, null, { timeout: 10000 });
    await page.waitForTimeout(800);
    const started = Date.now();
    await toolbarButton('Cancel').click();
    await page.waitForSelector('.editor-tab .error-view', { timeout: 10000 });
    expect(Date.now() - started < 5000, 'the statement stopped within 5 s');
    expect((await errorText()).includes('The statement was cancelled.'), `the cancel message: ${await errorText()}`);
    const cancels = (await apiCalls()).filter((c) => c.method === 'POST' && c.path.endsWith('/cancel'));
    expect(cancels.length === 1, `one jobs.cancel reached the service: ${cancels.length}`);
    await shotBoth('cancelled');
    await typeSql('SELECT id FROM shop.orders ORDER BY id');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('2 rows'), null, { timeout: 15000 });
  });

  await test('a cell edited in the table view is saved after the confirmation and read back', async () => {
    await row('customers').dblclick();
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'Linus'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no table page: ${await errorText()} ${(await page.locator('.table-view').innerText().catch(() => '')).slice(0, 300)}`);
    });
    await page.locator('.table-view .g-cell', { hasText: /^Linus$/ }).first().click();
    await editInPlace(page, 'name', 'Linus T.');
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
      await saved.first().waitFor({ timeout: 20000 }).catch(async () => {
        throw new Error(`not saved after the confirmation: ${await errorText()}`);
      });
    }
    const rows = await control('/_fake/table?name=shop.customers');
    expect(rows[2][1] === 'Linus T.', `the store holds the edit: ${JSON.stringify(rows)}`);
    const sent = (await apiCalls()).filter((c) => c.method === 'POST' && c.path.endsWith('/jobs')).map((c) => c.body.configuration.query.query);
    expect(sent.includes('BEGIN TRANSACTION') && sent.includes('COMMIT TRANSACTION'), `the edit ran in a transaction: ${sent.slice(-6).join(' | ')}`);
  });

  await test('Explain shows the dry run estimate', async () => {
    await page.locator('.tabbar .tab', { hasText: 'Query 1' }).first().click();
    await typeSql('SELECT id FROM shop.orders');
    await toolbarButton('Explain').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab')?.innerText.includes('SELECT (dry run)'), null, { timeout: 20000 }).catch(async () => {
      const planTab = page.locator('.editor-tab').getByRole('tab', { name: 'Plan', exact: true }).or(page.locator('.editor-tab').getByRole('button', { name: 'Plan', exact: true }));
      if (await planTab.count()) await planTab.first().click();
      await page.waitForFunction(() => document.querySelector('.editor-tab')?.innerText.includes('SELECT (dry run)'), null, { timeout: 10000 }).catch(async () => {
        throw new Error(`no plan: ${await errorText()}`);
      });
    });
    const dry = (await apiCalls()).filter((c) => c.method === 'POST' && c.body?.configuration?.dryRun);
    expect(dry.length > 0, 'the plan came from a dry run');
    await shotBoth('explain');
  });

  await test('a job of another session is cancelled from the activity monitor', async () => {
    const job = await fetch(`${endpoint}/bigquery/v2/projects/demo-project/jobs`, {
      method: 'POST', headers: { Authorization: 'Bearer e2e-cli-token' },
      body: JSON.stringify({ jobReference: { projectId: 'demo-project', jobId: 'background_1' }, configuration: { query: { query: 'SELECT n FROM held' } } }),
    });
    expect(job.ok, `the background job started: ${job.status}`);
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const proc = page.locator('[aria-label=Sessions] tbody tr', { hasText: 'background_1' });
    await proc.waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`the job is not listed: ${await errorText()}`); });
    await shotBoth('monitor');
    await proc.getByRole('button', { name: 'Cancel query' }).click();
    const dialog = page.locator('.modal.confirm');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.locator('.modal-foot button').last().click();
    await page.waitForTimeout(1000);
    const cancels = (await apiCalls()).filter((c) => c.method === 'POST' && c.path.endsWith('/jobs/background_1/cancel'));
    expect(cancels.length === 1, `one jobs.cancel reached the service: ${cancels.length} ${await errorText()}`);
  });

  await test('the Google Cloud CLI method signs in with the token gcloud prints', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    const form = await fillForm('E2E BigQuery CLI', 'Google Cloud CLI');
    const keyFields = await form.locator('label.field').filter({ has: page.locator('> span', { hasText: /^Service account key file$/ }) }).count();
    expect(keyFields === 0, 'the CLI method asks for no key file');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const calls = await apiCalls();
    expect(calls.at(-1).authorization === 'Bearer e2e-cli-token', `the probe carries gcloud's token: ${calls.at(-1).authorization}`);
    await shotBoth('cli-form');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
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
