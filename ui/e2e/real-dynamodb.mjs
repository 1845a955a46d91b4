// A DynamoDB connection as a user meets it, against the real core and the
// DynamoDB stand-in of the test services (dynalite behind a front that
// checks signatures and answers PartiQL): a Production connection with
// access keys to an endpoint host and port on loopback, the region's tables
// with item counts, structure and the creation request, a PartiQL SELECT
// paged with Load more, BEGIN, two INSERTs and COMMIT sent as one
// transaction, Cancel of a held statement, and the Documents view: pages,
// indexes, a filtered find, and an insert, edit and delete confirmed and
// read back from the server; last a connection with the AWS CLI profile
// method, through Debian's aws CLI and a profile file of the run.
// The secret access key goes to the Secret Service of the test services.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-dynamodb.mjs
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, realRun, shotsInBothThemes,
  startServe, steps, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER', 'CV_DYNAMODB_PORT'], 'dynamodb');
const fakes = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fakes');
const aws4 = createRequire(join(fakes, 'package.json'))('aws4');
const host = process.env.CV_DYNAMODB_HOST;
const port = process.env.CV_DYNAMODB_PORT;
const keyId = process.env.CV_DYNAMODB_KEY_ID;
const secret = process.env.CV_DYNAMODB_SECRET;
const base = `http://${host}:${port}`;
const run = `e2e${Date.now().toString(36)}`;
const orders = `${run}_orders`;
const people = `${run}_people`;
const connName = 'E2E DynamoDB';

// A signed call of the service's API, as any other client of the test server makes it.
async function api(op, body) {
  const signed = aws4.sign({
    host: `${host}:${port}`, path: '/', method: 'POST', service: 'dynamodb', region: 'eu-west-1',
    headers: { 'content-type': 'application/x-amz-json-1.0', 'x-amz-target': `DynamoDB_20120810.${op}` }, body: JSON.stringify(body),
  }, { accessKeyId: keyId, secretAccessKey: secret });
  const reply = await fetch(`${base}/`, { method: 'POST', headers: signed.headers, body: signed.body });
  const json = await reply.json();
  if (reply.status !== 200) throw new Error(`${op}: ${JSON.stringify(json)}`);
  return json;
}
const control = async (path, body) => (await fetch(base + path, { method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body) })).json();

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-dynamodb-home-'));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'dynamodb-failed.png')) });
try {
  await api('CreateTable', {
    TableName: orders, BillingMode: 'PAY_PER_REQUEST',
    KeySchema: [{ AttributeName: 'pk', KeyType: 'HASH' }, { AttributeName: 'sk', KeyType: 'RANGE' }],
    AttributeDefinitions: [{ AttributeName: 'pk', AttributeType: 'S' }, { AttributeName: 'sk', AttributeType: 'N' }, { AttributeName: 'email', AttributeType: 'S' }],
    GlobalSecondaryIndexes: [{ IndexName: 'by_email', KeySchema: [{ AttributeName: 'email', KeyType: 'HASH' }], Projection: { ProjectionType: 'ALL' } }],
  });
  await api('CreateTable', {
    TableName: people, BillingMode: 'PAY_PER_REQUEST',
    KeySchema: [{ AttributeName: 'id', KeyType: 'HASH' }], AttributeDefinitions: [{ AttributeName: 'id', AttributeType: 'S' }],
  });
  for (let start = 0; start < 1200; start += 25) {
    const items = [];
    for (let i = start; i < start + 25; i++) {
      items.push({ PutRequest: { Item: { pk: { S: `c${i % 7}` }, sk: { N: String(i) }, email: { S: `u${i}@example.com` }, total: { N: String(i * 3) } } } });
    }
    await api('BatchWriteItem', { RequestItems: { [orders]: items } });
  }

  // The AWS CLI a profile connection runs: Debian's aws (version 2, put
  // first on PATH ahead of any other), reading the profile cvtest with the
  // session keys the test server knows from files of this run only.
  const bin = join(home, 'bin');
  const awsDir = join(home, 'aws');
  mkdirSync(bin);
  mkdirSync(awsDir);
  expect(existsSync('/usr/bin/aws'), "Debian's awscli is missing: install the packages of scripts/packages.txt");
  symlinkSync('/usr/bin/aws', join(bin, 'aws'));
  writeFileSync(join(awsDir, 'config'), '[profile cvtest]\nregion = eu-west-1\n');
  writeFileSync(join(awsDir, 'credentials'), [
    '[cvtest]', 'aws_access_key_id = AKIDCVSESSION', 'aws_secret_access_key = cv-session-secret-key', 'aws_session_token = cv-session-token', '',
  ].join('\n'));
  const awsEnv = {
    PATH: `${bin}:${process.env.PATH}`,
    AWS_CONFIG_FILE: join(awsDir, 'config'),
    AWS_SHARED_CREDENTIALS_FILE: join(awsDir, 'credentials'),
    AWS_EC2_METADATA_DISABLED: 'true',
  };
  core = startServe({ exe, home, env: awsEnv, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const { typeSql, toolbarButton, foot, errorText } = editorHelpers(page);
  const shotBoth = shotsInBothThemes(() => page, shots, 'dynamodb');
  const row = (name) => treeRow(page, name);
  const docs = page.locator('.documents-view .document');
  const alert = page.locator('[role=alertdialog]');
  const editorText = () => page.locator('.editor-tab').innerText().catch(() => '');
  const waitText = (selector, text, what) => page.waitForFunction(([sel, t]) => document.querySelector(sel)?.innerText.includes(t), [selector, text], { timeout: 20000 }).catch(async () => {
    throw new Error(`${what}: no "${text}": ${await errorText()} ${(await editorText()).slice(0, 400)}`);
  });
  // The result tabs are drawn anew when the run answers, which can put an
  // earlier click on Messages back on the first result: click until it shows.
  const messagesShow = async (text, what) => {
    const shown = () => page.evaluate((t) => document.querySelector('.editor-tab .messages')?.innerText.includes(t) ?? false, text);
    const until = Date.now() + 20000;
    while (Date.now() < until) {
      await page.locator('.editor-tab').getByRole('tab', { name: 'Messages', exact: true }).click({ timeout: 5000 }).catch(() => undefined);
      if (await shown()) return;
      await page.waitForTimeout(250);
    }
    await waitText('.editor-tab .messages', text, what);
  };
  // Runs a statement and waits for `text` in its grid, or in its messages when `inMessages`.
  // A write on this Production connection asks first.
  const runSql = async (sql, text, inMessages = false, write = false) => {
    await typeSql(sql);
    await toolbarButton('Run').click();
    if (write) {
      const ask = page.locator('.modal', { hasText: 'Write to production?' });
      await ask.waitFor({ timeout: 10000 });
      await ask.getByRole('button', { name: 'Run', exact: true }).click();
    }
    if (inMessages) await messagesShow(text, sql);
    else await waitText('.editor-tab .grid', text, sql);
  };

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('the form shows Port once an endpoint host is set, and a Production connection with access keys connects', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^DynamoDB/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    expect((await form.getByRole('spinbutton', { name: 'Port', exact: true }).count()) === 0, 'no Port without an endpoint host');
    const methods = await form.getByLabel('Sign in with').locator('option').allTextContents();
    expect(methods.join(',') === 'Access keys,AWS CLI profile', `the sign-in methods: ${methods}`);
    await form.getByRole('textbox', { name: 'Endpoint host (optional, for DynamoDB Local)', exact: true }).fill(host);
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    await form.getByRole('textbox', { name: 'Region', exact: true }).fill('eu-west-1');
    await form.getByRole('textbox', { name: 'Access key ID', exact: true }).fill(keyId);
    await form.getByLabel('Secret access key', { exact: true }).fill(secret);
    await form.getByLabel('Environment').selectOption('Production');
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('DynamoDB Local'), `the banner names the server: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    const sent = await control('/__front/log');
    expect(sent.length > 0 && sent.every((r) => !r.body.includes(secret)), 'the secret never travels in a body');
  });

  await test('the explorer shows the region and its tables with item counts, and finds them by search', async () => {
    await openTreePath(page, ['eu-west-1']);
    await row(orders).waitFor({ timeout: 15000 });
    await row(people).waitFor({ timeout: 15000 });
    const shown = await row(orders).innerText();
    expect(/1[.,]?2\s*K|1,?200/.test(shown), `the item count shows: ${shown}`);
    await shotBoth('explorer');
    // The search ignores letter case and lists only the matching table.
    const search = page.getByRole('searchbox', { name: 'Go to object' });
    await search.fill('_PEOPLE');
    await page.waitForFunction((o) => {
      const names = [...document.querySelectorAll('.explorer .tree-row .tree-name')].map((n) => n.textContent);
      return names.some((n) => n.endsWith('_people')) && !names.includes(o);
    }, orders, { timeout: 15000 }).catch(async () => {
      throw new Error(`the search: ${await page.locator('.explorer').innerText()}`);
    });
    await search.fill('');
    await row(orders).waitFor({ timeout: 15000 });
  });

  await test('structure shows the keys and the index, and the definition is the creation request', async () => {
    await row(orders).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    await page.waitForSelector('.structure-tab', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('by_email'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no structure: ${await errorText()}`);
    });
    const shown = await page.locator('.structure-tab').innerText();
    for (const part of ['pk', 'sk', 'total', 'pk (HASH) · sk (RANGE)', 'GSI email (HASH) · ALL']) {
      expect(shown.includes(part), `the structure shows ${part}: ${shown.slice(0, 600)}`);
    }
    // The service takes no SQL DDL, so the tab offers no schema change.
    expect((await page.locator('.structure-tab .designer-actions, .structure-tab .row-actions').count()) === 0, `no table actions: ${shown.slice(0, 300)}`);
    await shotBoth('structure');
    const ddlTab = page.locator('.structure-tab').getByRole('tab', { name: /DDL/ }).or(page.locator('.structure-tab').getByRole('button', { name: /DDL/ }));
    if (await ddlTab.count()) await ddlTab.first().click();
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('"BillingMode": "PAY_PER_REQUEST"'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no definition: ${(await page.locator('.structure-tab').innerText()).slice(0, 600)} ${await errorText()}`);
    });
    await shotBoth('ddl');
  });

  await test('a PartiQL SELECT pages with Load more', async () => {
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await runSql(`SELECT * FROM "${orders}"`, 'u1');
    await waitText('.editor-tab .results-foot', '500+ rows', 'the first page');
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no second page: ${await foot()} ${await errorText()}`);
    });
    await shotBoth('load-more');
    await messagesShow('Columns come from the first 500 items; open the table in the Documents view to see every attribute.', 'the notice');
  });

  await test('BEGIN, two INSERTs and COMMIT reach the service as one transaction', async () => {
    await runSql('BEGIN', 'Transaction open', true);
    await runSql(`INSERT INTO "${people}" VALUE {'id': 'ada', 'name': 'Ada'}`, 'Queued; runs at COMMIT.', true, true);
    await runSql(`INSERT INTO "${people}" VALUE {'id': 'bob', 'name': 'Bob'}`, 'Queued; runs at COMMIT.', true, true);
    const before = (await control('/__front/log')).filter((r) => r.op === 'ExecuteTransaction').length;
    await shotBoth('transaction-queued');
    await runSql('COMMIT', '2 statements committed in one transaction.', true);
    const sent = (await control('/__front/log')).filter((r) => r.op === 'ExecuteTransaction');
    expect(sent.length === before + 1, `one ExecuteTransaction: ${sent.length - before}`);
    const body = JSON.parse(sent.at(-1).body);
    expect(body.TransactStatements.length === 2 && body.ClientRequestToken, `its body: ${sent.at(-1).body}`);
    await runSql(`SELECT name FROM "${people}" WHERE id = 'bob'`, 'Bob');
  });

  await test('Cancel stops a held statement and the tab runs again', async () => {
    await control('/__front/switch', { hold_ms: 60000, hold_count: 1, ops: ['ExecuteStatement'] });
    await typeSql(`SELECT * FROM "${people}"`);
    await toolbarButton('Run').click();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('.editor-tab .toolbar button')].find((x) => x.textContent === 'Cancel');
      return b && !b.disabled;
    }, null, { timeout: 10000 });
    await page.waitForTimeout(500);
    const started = Date.now();
    await toolbarButton('Cancel').click();
    await page.waitForSelector('.editor-tab .error-view', { timeout: 10000 });
    const took = Date.now() - started;
    expect(took < 5000, `returned after ${took} ms`);
    expect((await errorText()).includes('The statement was cancelled.'), `the error: ${await errorText()}`);
    await shotBoth('cancelled');
    await control('/__front/switch', {});
    await runSql(`SELECT name FROM "${people}" WHERE id = 'ada'`, 'Ada');
  });

  await test('a table opens in the Documents view and pages with Next and Back', async () => {
    await row(orders).dblclick();
    await page.waitForSelector('.documents-view .document', { timeout: 15000 });
    expect((await docs.count()) === 20, `a page of 20: ${await docs.count()} ${await errorText()}`);
    await page.waitForSelector('.documents-view .document-count', { timeout: 10000 });
    const counted = await page.locator('.document-count').innerText();
    expect(counted === 'about 1,200 items', `the count is the table's estimate: ${counted}`);
    const first = await docs.first().getAttribute('aria-label');
    await page.getByRole('button', { name: 'Next', exact: true }).click();
    await page.waitForFunction((f) => document.querySelector('.documents-view .document')?.getAttribute('aria-label') !== f, first, { timeout: 10000 });
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await page.waitForFunction((f) => document.querySelector('.documents-view .document')?.getAttribute('aria-label') === f, first, { timeout: 10000 });
    await page.getByRole('button', { name: 'Indexes', exact: true }).click();
    await page.waitForSelector('.documents-view table[aria-label=Indexes] td', { timeout: 10000 });
    const indexes = await page.locator('.documents-view table[aria-label=Indexes]').innerText();
    expect(indexes.includes('Primary key') && indexes.includes('by_email'), indexes);
    await shotBoth('documents');
  });

  await test('items are found by a filter, inserted, edited and deleted through the confirmations', async () => {
    await row(people).dblclick();
    await page.waitForFunction(() => document.querySelectorAll('.documents-view .document').length === 2, null, { timeout: 15000 }).catch(async () => {
      throw new Error(`the people: ${await docs.count()} ${await errorText()}`);
    });
    await page.getByRole('textbox', { name: 'Filter' }).fill(`"name" = 'Bob'`);
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('.documents-view .document').length === 1, null, { timeout: 10000 });
    expect((await docs.first().getAttribute('aria-label')) === 'id: "bob"', `the found item: ${await docs.first().getAttribute('aria-label')}`);
    await page.getByRole('textbox', { name: 'Filter' }).fill('');
    await page.getByRole('button', { name: 'Find', exact: true }).click();

    await page.getByRole('button', { name: 'Insert', exact: true }).click();
    const editor = page.locator('.modal').getByRole('textbox', { name: 'Document' });
    await editor.waitFor();
    await editor.fill('{ "id": { "S": "cy" }, "name": { "S": "Cy" }, "age": { "N": "41" } }');
    await page.locator('.modal').getByRole('button', { name: 'Save', exact: true }).click();
    await alert.waitFor({ timeout: 10000 });
    expect((await alert.locator('h2').innerText()) === 'Write to production?', 'the production question');
    await alert.locator('.modal-foot button').last().click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 }).catch(async () => { throw new Error(`the insert: ${await errorText()}`); });
    const cy = page.locator('.documents-view .document[aria-label=\'id: "cy"\']');
    await cy.waitFor({ timeout: 10000 });

    await cy.getByRole('button', { name: 'Edit', exact: true }).click();
    await editor.waitFor();
    const text = await editor.inputValue();
    expect(text.includes('"Cy"'), `the item's text: ${text}`);
    await editor.fill(text.replace('"Cy"', '"Cyd"'));
    await page.locator('.modal').getByRole('button', { name: 'Save', exact: true }).click();
    await alert.waitFor({ timeout: 10000 });
    await shotBoth('confirm-write');
    await alert.locator('.modal-foot button').last().click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 }).catch(async () => { throw new Error(`the edit: ${await errorText()}`); });
    const stored = await api('GetItem', { TableName: people, Key: { id: { S: 'cy' } } });
    expect(stored.Item?.name?.S === 'Cyd' && stored.Item?.age?.N === '41', `the stored item: ${JSON.stringify(stored)}`);

    await cy.getByRole('button', { name: 'Delete', exact: true }).click();
    await alert.waitFor({ timeout: 10000 });
    expect((await alert.locator('h2').innerText()) === 'Run a destructive statement?', 'the destructive question');
    const confirmButton = alert.locator('.modal-foot button').last();
    expect((await confirmButton.innerText()) === 'Delete', `the red button names the act: ${await confirmButton.innerText()}`);
    await alert.locator('input').fill(connName);
    await shotBoth('confirm-delete');
    await confirmButton.click();
    await cy.waitFor({ state: 'detached', timeout: 10000 }).catch(async () => { throw new Error(`the delete: ${await errorText()}`); });
    const gone = await api('GetItem', { TableName: people, Key: { id: { S: 'cy' } } });
    expect(!gone.Item, `the item is gone: ${JSON.stringify(gone)}`);
  });

  await test('a connection with the AWS CLI profile method signs with the keys the profile exports', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^DynamoDB/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('E2E DynamoDB profile');
    await form.getByRole('textbox', { name: 'Endpoint host (optional, for DynamoDB Local)', exact: true }).fill(host);
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    await form.getByLabel('Sign in with').selectOption('aws_iam');
    await form.getByRole('textbox', { name: 'AWS region', exact: true }).fill('eu-west-1');
    const profile = form.getByRole('textbox', { name: 'AWS profile (optional)', exact: true });
    await profile.fill('nobody');
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    const refused = await errorText();
    expect(refused.includes('could not be found'), `an unknown profile says what the AWS CLI said: ${refused}`);
    await profile.fill('cvtest');
    const before = (await control('/__front/log')).length;
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok', { timeout: 20000 }).catch(async () => {
      throw new Error(`the profile connection: ${await errorText()}`);
    });
    await shotBoth('profile-form');
    const signed = (await control('/__front/log')).slice(before);
    expect(signed.length > 0 && signed.every((r) => r.key === 'AKIDCVSESSION'), `signed with the profile's keys: ${JSON.stringify(signed.map((r) => r.key))}`);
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
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
