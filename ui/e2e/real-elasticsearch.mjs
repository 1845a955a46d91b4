// An Elasticsearch connection as a user meets it, against the real core and
// the REST stand-in of tests/fakes (Debian ships no search cluster): an
// API-key connection on Production made through the form, the explorer with
// indices, a data stream and aliases, structure and DDL of an index, a
// search with its JSON body highlighted and paged with Load more, a held
// search cancelled (the cluster's task is cancelled), a search's
// validation plan and profile tree, another client's search cancelled from
// the activity monitor, and an index in the Documents view: filtered,
// sorted, paged past 10,000 documents (in a point in time, also on a sort
// whose values many documents share), a document edited and one deleted
// after its typed-name confirmation, one inserted, an edit of a document
// deleted meanwhile refused as a conflict; CSV, JSON and NDJSON files
// imported into an index from the explorer, the Documents view's filter and
// an editor search exported to files.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-elasticsearch.mjs
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, realRun, shotsInBothThemes,
  startPythonFake, startServe, steps, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER'], 'elasticsearch');
const connName = 'E2E Elasticsearch';
const apiKey = 'ZTJlLWtleS1pZDplMmUta2V5LXNlY3JldA==';

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-es-home-'));
const fake = startPythonFake('es_fake.py', ['--api-key', apiKey, '--orders', '10100', '--cluster', 'e2e-cluster']);
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'elasticsearch-failed.png')) });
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
  const shotBoth = shotsInBothThemes(() => page, shots, 'elasticsearch');
  const row = (name) => treeRow(page, name);
  const cancelEnabled = () => page.waitForFunction(() => {
    const b = [...document.querySelectorAll('.editor-tab .toolbar button')].find((x) => x.textContent === 'Cancel');
    return b && !b.disabled;
  }, null, { timeout: 10000 });
  const openPlan = async (what) => {
    const planTab = page.locator('.editor-tab').getByRole('tab', { name: 'Plan', exact: true }).or(page.locator('.editor-tab').getByRole('button', { name: 'Plan', exact: true }));
    await planTab.first().waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no ${what}: ${await errorText()}`);
    });
    await planTab.first().click();
    await page.waitForSelector('.plan', { timeout: 10000 });
    return page.locator('.plan').innerText();
  };

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('an API-key connection on Production is tested, saved and connected through the form', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Elasticsearch$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    await form.getByLabel('Environment').selectOption('Production');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    expect((await form.getByRole('textbox', { name: 'Database', exact: true }).count()) === 0, 'a cluster has no database field');
    expect((await form.getByLabel('Sign in with').count()) === 0, 'a password or an API key are the only sign-ins');
    await form.getByLabel('Password (or API key when no username)', { exact: true }).fill(apiKey);
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('Elasticsearch 8.13.2'), `the banner names the server: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    const sent = await log();
    expect(sent.length > 0 && sent.every((r) => r.headers.Authorization === `ApiKey ${apiKey}`), 'every request carries the API key');
    expect(sent.every((r) => !r.path.includes(apiKey) && !r.body.includes(apiKey)), 'the key never travels in the URL or body');
  });

  await test('the explorer lists indices, hidden ones last, then the data stream and the aliases', async () => {
    await openTreePath(page, ['e2e-cluster']);
    for (const name of ['orders', 'customers', 'logs-app', 'sales', 'everything']) await row(name).waitFor({ timeout: 15000 });
    const names = await page.locator('.explorer .tree-row .tree-name').allTextContents();
    expect(!names.some((n) => n.startsWith('.ds-')), `backing indices stay hidden: ${JSON.stringify(names)}`);
    expect(names.indexOf('.internal-hidden') > names.indexOf('orders'), `hidden indices come last: ${JSON.stringify(names)}`);
    await shotBoth('explorer');
  });

  await test('structure shows the mapping fields and the DDL recreates the index', async () => {
    await row('orders').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    await page.waitForSelector('.structure-tab', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('customer.city'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no structure: ${(await page.locator('.structure-tab').innerText()).slice(0, 600)} ${await errorText()}`);
    });
    const shown = await page.locator('.structure-tab').innerText();
    for (const part of ['_id', 'keyword', 'order_id', 'long', 'customer.name']) {
      expect(shown.includes(part), `the structure shows ${part}: ${shown.slice(0, 600)}`);
    }
    await shotBoth('structure');
    const ddlTab = page.locator('.structure-tab').getByRole('tab', { name: /DDL/ }).or(page.locator('.structure-tab').getByRole('button', { name: /DDL/ }));
    if (await ddlTab.count()) await ddlTab.first().click();
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('PUT /orders'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no DDL: ${(await page.locator('.structure-tab').innerText()).slice(0, 600)} ${await errorText()}`);
    });
    const ddl = await page.locator('.structure-tab').innerText();
    expect(ddl.includes('"number_of_shards"') && !ddl.includes('"uuid"'), `the settings a definition needs: ${ddl.slice(0, 600)}`);
    await shotBoth('ddl');
  });

  // The text of each editor line with the parts drawn in a colour of their own.
  const coloured = () => page.evaluate(() => [...document.querySelectorAll('.editor-tab .cm-content .cm-line')].map((line) => {
    const plain = getComputedStyle(line).color;
    return [line.textContent, [...line.querySelectorAll('span')].filter((s) => getComputedStyle(s).color !== plain).map((s) => s.textContent)];
  }));

  await test('the request line stays plain while its JSON or NDJSON body is highlighted', async () => {
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await typeSql('POST /orders/_bulk?refresh=true\n{"index": {"_id": "n1"}}\n{"status": "new", "order_id": 20001, "paid": false}\n\nGET /orders/_search\n{\n  "size": 2,\n  "query": {"term": {"status": "paid"}}\n}');
    await page.waitForFunction(() => document.querySelectorAll('.editor-tab .cm-content .cm-line').length === 9, null, { timeout: 5000 });
    const lines = await coloured();
    const of = (text) => lines.find(([t]) => t === text)?.[1];
    expect(of('POST /orders/_bulk?refresh=true')?.length === 0 && of('GET /orders/_search')?.length === 0, `request lines are plain: ${JSON.stringify(lines)}`);
    const bulk = of('{"status": "new", "order_id": 20001, "paid": false}') ?? [];
    expect(['"new"', '20001', 'false'].every((t) => bulk.includes(t)) && !bulk.includes('"status"'), `each NDJSON line is read as JSON: ${JSON.stringify(bulk)}`);
    expect(of('{"index": {"_id": "n1"}}')?.includes('"n1"'), `the action line: ${JSON.stringify(lines)}`);
    expect(of('  "size": 2,')?.includes('2') && of('  "query": {"term": {"status": "paid"}}')?.includes('"paid"'), `the search body: ${JSON.stringify(lines)}`);
    await shotBoth('highlighting');
  });

  await test('a search pages with Load more', async () => {
    await typeSql('GET /orders/_search\n{"size": 1200, "sort": [{"order_id": "asc"}]}');
    await toolbarButton('Run').click();
    const more = page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' });
    await more.waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no first page: ${await foot()} ${await errorText()}`);
    });
    await page.locator('.editor-tab .results').getByText('Messages', { exact: true }).first().click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results')?.innerText.includes('10000+ hits in'), null, { timeout: 5000 }).catch(async () => {
      throw new Error(`the hit count notice: ${(await page.locator('.editor-tab .results').innerText()).slice(0, 400)}`);
    });
    await page.locator('.editor-tab .results').getByText('Result 1', { exact: true }).first().click();
    const sent = (await log()).filter((r) => r.path === '/orders/_search').pop();
    expect(sent?.headers['X-Opaque-Id']?.startsWith('corvalith-'), `the search is tagged: ${JSON.stringify(sent?.headers)}`);
    await more.click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 }).catch(async () => {
      throw new Error(`after one Load more: ${await foot()}`);
    });
    await shotBoth('load-more');
  });

  await test('Cancel of a held search cancels its task on the cluster and the tab runs again', async () => {
    await control('/_fake/switch', { hold: '_search' });
    await typeSql('POST /orders/_search\n{"query": {"term": {"status": "paid"}}}');
    await toolbarButton('Run').click();
    await cancelEnabled();
    for (let i = 0; i < 50 && (await control('/_fake/state')).held.length === 0; i++) await page.waitForTimeout(100);
    const held = (await control('/_fake/state')).held;
    expect(held.length === 1, `the search waits on the cluster: ${JSON.stringify(held)}`);
    const started = Date.now();
    await toolbarButton('Cancel').click();
    await page.waitForSelector('.editor-tab .error-view', { timeout: 10000 });
    const took = Date.now() - started;
    expect(took < 5000, `returned after ${took} ms`);
    const text = await errorText();
    expect(/The request was cancelled(\.| here; the cluster may still be running it\.)/.test(text), `the cancel is said: ${text}`);
    const cancels = (await log()).filter((r) => r.method === 'POST' && r.path === `/_tasks/${encodeURIComponent(held[0]).replace(/:/g, '%3A')}/_cancel`);
    expect(cancels.length === 1, 'the tagged task was cancelled on the cluster');
    await shotBoth('cancelled');
    await control('/_fake/switch', { hold: null });
    await typeSql('GET /customers/_search');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.innerText.includes('Ann'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`the next search: ${await errorText()}`);
    });
  });

  await test('Explain shows the validated query per index and Explain analyze the profile', async () => {
    await typeSql('POST /orders/_search\n{"size": 3, "query": {"term": {"status": "paid"}}}');
    await toolbarButton('Explain').click();
    await openPlan('validation plan');
    await page.waitForFunction(() => document.querySelector('.plan')?.innerText.includes('Index'), null, { timeout: 10000 });
    await page.locator('.plan').getByText('more', { exact: true }).first().click();
    await page.waitForFunction(() => document.querySelector('.plan')?.innerText.includes('status:paid'), null, { timeout: 10000 }).catch(async () => {
      throw new Error(`the validated query: ${(await page.locator('.plan').innerText()).slice(0, 300)}`);
    });
    const plan = await page.locator('.plan').innerText();
    expect(plan.includes('not run') && plan.includes('orders'), `the plan per index: ${plan.slice(0, 300)}`);
    const validate = (await log()).filter((r) => r.path === '/orders/_validate/query?explain=true').pop();
    expect(validate?.body === '{"query":{"term":{"status":"paid"}}}', `only the query is validated: ${validate?.body}`);
    await shotBoth('explain');
    await toolbarButton('Explain analyze').click();
    await page.waitForFunction(() => document.querySelector('.plan')?.innerText.includes('BooleanQuery'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no profile: ${await page.locator('.plan').innerText().catch(() => '')} ${await errorText()}`);
    });
    const profiled = await page.locator('.plan').innerText();
    expect(profiled.includes('Shard') && profiled.includes('Collector: SimpleTopScoreDocCollector'), `the profile tree: ${profiled.slice(0, 400)}`);
    await shotBoth('analyze');
  });

  await test('a search of another client is cancelled from the activity monitor', async () => {
    await control('/_fake/switch', { hold: '_search' });
    const other = fetch(`${base}/customers/_search?from=other`, { headers: { Authorization: `ApiKey ${apiKey}`, 'X-Opaque-Id': 'another-client' } })
      .then(async (r) => `${r.status} ${await r.text()}`);
    for (let i = 0; i < 50 && (await control('/_fake/state')).held.length === 0; i++) await page.waitForTimeout(100);
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const proc = page.locator('[aria-label=Sessions] tbody tr', { hasText: 'another-client' });
    await proc.waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`the task is not listed: ${await errorText()} ${await page.locator('.monitor').first().innerText().catch(() => '')}`);
    });
    const shown = await proc.innerText();
    expect(shown.includes('GET /customers/_search') && shown.includes('node-a'), `the task's request and node: ${shown}`);
    // Both nodes run a task numbered 7: each row names its node, and a task can only be cancelled.
    const sessions = await page.locator('[aria-label=Sessions] tbody').innerText();
    expect(sessions.includes('nodeA:7') && sessions.includes('nodeB:7'), `node-qualified task ids: ${sessions}`);
    expect((await page.locator('[aria-label=Sessions]').getByRole('button', { name: /^Terminate/ }).count()) === 0, 'no Terminate for a task');
    const summary = await page.locator('.admin-stats').innerText();
    expect(summary.includes('Connections 3') && !summary.includes('/ 0'), `no limit of 0 connections: ${summary}`);
    await shotBoth('monitor');
    const shared = page.locator('[aria-label=Sessions] tbody tr', { hasText: 'nodeB:7' });
    await shared.getByRole('button', { name: 'Cancel query' }).click();
    const sharedDialog = page.locator('.modal.confirm');
    await sharedDialog.waitFor({ timeout: 10000 });
    const question = await sharedDialog.innerText();
    expect(question.includes('Cancel process nodeB:7?') && !question.includes('transaction'), `the question names the task: ${question}`);
    await shotBoth('monitor-cancel-shared');
    await sharedDialog.locator('.modal-foot button').last().click();
    await page.waitForFunction(() => document.body.innerText.includes('Process nodeB:7 no longer exists.') || document.body.innerText.includes('Cancelled process nodeB:7.'), null, { timeout: 10000 })
      .catch(async () => { throw new Error(`the shared number was not cancelled: ${await errorText()}`); });
    await proc.getByRole('button', { name: 'Cancel query' }).click();
    const dialog = page.locator('.modal.confirm');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.locator('.modal-foot button').last().click();
    const answer = await Promise.race([other, new Promise((r) => setTimeout(() => r('still running'), 15000))]);
    expect(answer.startsWith('400') && answer.includes('task_cancelled_exception'), `the other client's search was cancelled: ${answer.slice(0, 200)}`);
    await control('/_fake/switch', { hold: null });
  });

  const docs = page.locator('.documents-view .document');
  const alert = page.locator('[role=alertdialog]');
  const countShown = (text) => page.waitForFunction((t) => document.querySelector('.documents-view .document-count')?.textContent === t, text, { timeout: 10000 })
    .catch(async () => { throw new Error(`the count: ${await page.locator('.document-count').innerText().catch(() => '')} ${await errorText()}`); });

  await test('an index opens in the Documents view, filtered, sorted and paged', async () => {
    await row('orders').dblclick();
    await page.waitForSelector('.documents-view .document', { timeout: 15000 });
    expect((await docs.first().getAttribute('aria-label')) === '_id: "1"', `the first document: ${await docs.first().getAttribute('aria-label')} ${await errorText()}`);
    // The Sort box's example is in the form this engine takes: fields and directions, no shell syntax.
    const example = await page.getByRole('textbox', { name: 'Sort' }).getAttribute('placeholder');
    expect(example === 'total desc, name', `the sort example: ${example}`);
    await page.getByRole('textbox', { name: 'Filter' }).fill('status:paid');
    await page.getByRole('textbox', { name: 'Sort' }).fill('order_id desc');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await countShown('3,366 documents');
    await page.waitForFunction(() => document.querySelector('.documents-view .document')?.getAttribute('aria-label') === '_id: "10098"', null, { timeout: 10000 });
    await page.getByRole('button', { name: 'Next', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.documents-view .document')?.getAttribute('aria-label') === '_id: "10038"', null, { timeout: 10000 })
      .catch(async () => { throw new Error(`the second page: ${await docs.first().getAttribute('aria-label')} ${await errorText()}`); });
    const body = (await log()).filter((r) => r.path === '/orders/_search').pop()?.body ?? '';
    expect(body.includes('"from":20') && body.includes('"sort":[{"order_id":"desc"}]'), `the page request: ${body}`);
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.documents-view .document')?.getAttribute('aria-label') === '_id: "10098"', null, { timeout: 10000 });
    await shotBoth('documents');
    // A search the cluster refuses leaves no count of the search before it.
    await page.getByRole('textbox', { name: 'Sort' }).fill('_id asc');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await page.waitForSelector('.documents-view .error-view', { timeout: 10000 }).catch(async () => { throw new Error(`the search was not refused: ${await errorText()}`); });
    expect((await page.locator('.documents-view .document-count').count()) === 0, `no count under a failed search: ${await page.locator('.documents-view .results-foot').innerText().catch(() => '')}`);
    await shotBoth('documents-failed');
    await page.getByRole('textbox', { name: 'Sort' }).fill('order_id desc');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await countShown('3,366 documents');
  });

  const firstLabel = (label) => page.waitForFunction((l) => document.querySelector('.documents-view .document')?.getAttribute('aria-label') === l, label, { timeout: 15000 })
    .catch(async () => { throw new Error(`the page begins with ${await docs.first().getAttribute('aria-label').catch(() => 'nothing')}, not ${label}: ${await errorText()}`); });

  await test('sorted pages go on past 10,000 documents with search_after in a point in time', async () => {
    await page.getByRole('textbox', { name: 'Filter' }).fill('');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await page.getByLabel('Page size').selectOption('500');
    await countShown('10,100 documents');
    await firstLabel('_id: "10100"');
    await page.waitForFunction(() => document.querySelectorAll('.documents-view .document').length === 500, null, { timeout: 15000 });
    // Twenty pages of 500 fill the first 10,000; the twenty-first seeks.
    for (let n = 1; n <= 20; n++) {
      await page.getByRole('button', { name: 'Next', exact: true }).click();
      await firstLabel(`_id: "${10100 - 500 * n}"`);
    }
    const labels = await docs.evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    expect(labels.length === 100 && labels[99] === '_id: "1"', `the last page: ${labels.length} ${labels[99]}`);
    expect(await page.getByRole('button', { name: 'Next', exact: true }).isDisabled(), 'nothing lies past the last page');
    // Each page asks for one document more than it shows, so offsets end
    // where that window would pass 10,000; the last page by offset opens the
    // point in time the seeks go on in, with the _shard_doc tiebreaker.
    const pages = (await log()).filter((r) => r.path.endsWith('/_search')).slice(-3).map((r) => ({ path: r.path, ...JSON.parse(r.body) }));
    expect(pages.every((p) => p.path === '/_search' && p.pit?.keep_alive === '1m'), `the last pages in a point in time: ${JSON.stringify(pages.map((p) => [p.path, p.pit]))}`);
    expect(pages[0].from === 9000 && pages[0].search_after === undefined, `page 19 by offset: ${JSON.stringify(pages[0])}`);
    expect(pages.slice(1).every((p) => p.from === undefined) && JSON.stringify(pages.slice(1).map((p) => p.search_after)) === '[[601,600],[101,100]]',
      `pages 20 and 21 seek after the last order shown: ${JSON.stringify(pages.slice(1))}`);
    expect((await control('/_fake/state')).pits === 1, 'the last page keeps its point in time for Back');
    await shotBoth('documents-past-10000');
    await page.getByLabel('Page size').selectOption('20');
    await page.getByRole('textbox', { name: 'Filter' }).fill('status:paid');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await countShown('3,366 documents');
    await firstLabel('_id: "10098"');
    await page.waitForFunction(() => document.querySelectorAll('.documents-view .document').length === 20, null, { timeout: 15000 });
  });

  await test('pages sorted on a field of three values go on past 10,000 documents, every document once', async () => {
    const before = (await log()).length;
    await page.getByRole('textbox', { name: 'Filter' }).fill('');
    await page.getByRole('textbox', { name: 'Sort' }).fill('status asc');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await page.getByLabel('Page size').selectOption('500');
    await countShown('10,100 documents');
    // The fake's order i has the status ["paid", "open", "shipped"][i % 3]; ties keep the orders' own order.
    const status = (i) => ['paid', 'open', 'shipped'][i % 3];
    const order = Array.from({ length: 10100 }, (_, i) => i + 1)
      .sort((a, b) => status(a).localeCompare(status(b)) || a - b);
    const seen = [];
    for (let n = 0; n <= 20; n++) {
      if (n > 0) await page.getByRole('button', { name: 'Next', exact: true }).click();
      await firstLabel(`_id: "${order[500 * n]}"`);
      await page.waitForFunction((want) => document.querySelectorAll('.documents-view .document').length === want, n < 20 ? 500 : 100, { timeout: 15000 });
      seen.push(...await docs.evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))));
    }
    const wrong = seen.findIndex((label, i) => label !== `_id: "${order[i]}"`);
    expect(seen.length === 10100 && new Set(seen).size === 10100 && wrong === -1,
      `every document once in the sort's order: ${seen.length} shown, ${new Set(seen).size} different, the first out of place at ${wrong}`);
    expect(await page.getByRole('button', { name: 'Next', exact: true }).isDisabled(), 'nothing lies past the last page');
    const lines = (await log()).slice(before).map((r) => `${r.method} ${r.path}`);
    expect(lines.filter((l) => l === 'POST /orders/_pit?keep_alive=1m').length === 1 && lines.filter((l) => l === 'DELETE /_pit').length === 0,
      `one point in time opened and kept: ${lines.filter((l) => l.includes('_pit')).join(', ')}`);
    // Back from the last page reads the page before it in the same point in time.
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await firstLabel(`_id: "${order[500 * 19]}"`);
    await page.waitForFunction(() => document.querySelectorAll('.documents-view .document').length === 500, null, { timeout: 15000 });
    await shotBoth('documents-ties-past-10000');
    await page.getByLabel('Page size').selectOption('20');
    await page.getByRole('textbox', { name: 'Filter' }).fill('status:paid');
    await page.getByRole('textbox', { name: 'Sort' }).fill('order_id desc');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await countShown('3,366 documents');
    await firstLabel('_id: "10098"');
    await page.waitForFunction(() => document.querySelectorAll('.documents-view .document').length === 20, null, { timeout: 15000 });
  });

  await test('on Production a document is edited after a confirmation and another deleted after its typed name', async () => {
    await docs.first().getByRole('button', { name: 'Edit', exact: true }).click();
    const editor = page.locator('.modal').getByRole('textbox', { name: 'Document' });
    await editor.waitFor();
    const text = await editor.inputValue();
    expect(text.includes('"status": "paid"'), `the document's text: ${text}`);
    await editor.fill(text.replace('"status": "paid"', '"status": "shipped"'));
    await page.locator('.modal').getByRole('button', { name: 'Save', exact: true }).click();
    await alert.waitFor({ timeout: 10000 });
    const asked = await alert.innerText();
    expect(asked.includes('Write to production?') && asked.includes(connName) && (await alert.locator('input').count()) === 0, `a write on Production asks first: ${asked}`);
    expect(!(await log()).some((r) => r.method === 'PUT'), 'nothing is written before the answer');
    await alert.locator('.modal-foot button').last().click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
    await countShown('3,365 documents');
    const put = (await log()).find((r) => r.method === 'PUT' && r.path === '/orders/_doc/10098?if_seq_no=0&if_primary_term=1&refresh=wait_for');
    expect(put && put.body.includes('"status":"shipped"'), `the replace: ${JSON.stringify(put)}`);
    const label = await docs.first().getAttribute('aria-label');
    await docs.first().getByRole('button', { name: 'Delete', exact: true }).click();
    await alert.waitFor({ timeout: 10000 });
    const confirm = alert.locator('.modal-foot button').last();
    const input = alert.locator('input');
    expect((await input.count()) === 1 && (await confirm.isDisabled()), `a delete on Production waits for the typed name: ${await alert.innerText()}`);
    await input.fill(connName.slice(0, -1));
    expect(await confirm.isDisabled(), 'a name typed short does not confirm');
    await input.fill(connName);
    await shotBoth('confirm-delete');
    expect(!(await confirm.isDisabled()), 'the typed name confirms');
    await confirm.click();
    await countShown('3,364 documents');
    expect((await log()).some((r) => r.method === 'DELETE' && r.path.startsWith('/orders/_doc/')), 'the delete reached the cluster');
    // The count and the page are read apart: wait for the page drawn after the delete.
    await page.waitForFunction((l) => document.querySelector('.documents-view .documents-body')?.getAttribute('aria-busy') === 'false'
      && ![...document.querySelectorAll('.documents-view .document')].some((e) => e.getAttribute('aria-label') === l), label, { timeout: 10000 }).catch(() => {});
    const labels = await docs.evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    expect(!labels.includes(label), `${label} is gone: ${JSON.stringify(labels)}`);
  });

  await test('the indexes side tab shows shards, replicas and aliases', async () => {
    await page.getByRole('button', { name: 'Indexes', exact: true }).click();
    await page.waitForSelector('.documents-view table[aria-label=Indexes] td', { timeout: 10000 });
    const text = await page.locator('.documents-view table[aria-label=Indexes]').innerText();
    expect(text.includes('1 shards · 1 replicas') && text.includes('everything, sales'), text);
    await shotBoth('indexes');
  });

  await test('the size of an index carries its unit', async () => {
    const sizes = await page.locator('.documents-view table[aria-label=Indexes] tbody tr').evaluateAll((rows) => rows.map((r) => r.lastElementChild.textContent.trim()));
    expect(sizes.length > 0 && sizes.every((s) => /^\d+(\.\d+)? (B|KB|MB|GB)$/.test(s)), `the sizes with their unit: ${sizes.join(' | ')}`);
  });

  const writeAfterConfirmation = async () => {
    await alert.waitFor({ timeout: 10000 });
    const asked = await alert.innerText();
    expect(asked.includes('Write to production?'), `a write on Production asks first: ${asked}`);
    await alert.locator('.modal-foot button').last().click();
  };

  await test('a document is inserted, and saving an edit of one deleted meanwhile is a conflict to reload', async () => {
    await page.getByRole('button', { name: 'Documents', exact: true }).click();
    await page.getByRole('textbox', { name: 'Filter' }).fill('status:new');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await countShown('0 documents');
    await page.locator('.documents-view').getByRole('button', { name: 'Insert', exact: true }).click();
    const editor = page.locator('.modal').getByRole('textbox', { name: 'Document' });
    await editor.waitFor();
    await editor.fill('{"order_id": 30001, "status": "new", "amount": 12.5}');
    await page.locator('.modal').getByRole('button', { name: 'Save', exact: true }).click();
    await writeAfterConfirmation();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 }).catch(async () => {
      throw new Error(`the insert: ${await errorText()}`);
    });
    await countShown('1 document');
    const post = (await log()).find((r) => r.method === 'POST' && r.path === '/orders/_doc?refresh=wait_for');
    expect(post && JSON.parse(post.body).order_id === 30001, `the insert reached the cluster: ${JSON.stringify(post)}`);

    const label = await docs.first().getAttribute('aria-label');
    const id = JSON.parse(label.replace(/^_id: /, ''));
    await docs.first().getByRole('button', { name: 'Edit', exact: true }).click();
    await editor.waitFor();
    // Another client deletes the document while it is open here.
    const gone = await fetch(`${base}/orders/_doc/${id}?refresh=true`, { method: 'DELETE', headers: { Authorization: `ApiKey ${apiKey}` } });
    expect(gone.status === 200, `the other client's delete: ${gone.status}`);
    await editor.fill((await editor.inputValue()).replace('"new"', '"paid"'));
    await page.locator('.modal').getByRole('button', { name: 'Save', exact: true }).click();
    await writeAfterConfirmation();
    await page.waitForFunction(() => document.querySelector('.modal .error-view')?.textContent.includes('The document changed or was deleted. Reload.'), null, { timeout: 10000 }).catch(async () => {
      throw new Error(`no conflict: ${await page.locator('.modal').innerText().catch(() => 'no dialog')}`);
    });
    expect(!(await log()).some((r) => r.method === 'PUT' && r.path.startsWith(`/orders/_doc/${id}`)), 'the deleted document is not written back');
    await shotBoth('edit-conflict');
    await page.locator('.modal').getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await countShown('0 documents');
  });

  const importInto = async (index, file, { skip = false, type = null } = {}) => {
    await row(index).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Import…' }).click();
    const dialog = page.locator(`.modal[aria-label="Import into ${index}"]`);
    await dialog.waitFor({ timeout: 10000 });
    await dialog.getByPlaceholder('/home/me/data.csv').fill(file);
    if (type) await dialog.getByRole('tab', { name: type, exact: true }).click();
    await dialog.getByRole('button', { name: 'Preview', exact: true }).click();
    await dialog.locator('[aria-label="Mapping"]').waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`no preview: ${await dialog.innerText()}`);
    });
    if (skip) await dialog.getByLabel('Skip invalid rows').check();
    await dialog.getByRole('button', { name: 'Import', exact: true }).click();
    await writeAfterConfirmation();
    return dialog;
  };
  const resultShown = (dialog, pattern) => page.waitForFunction((p) => new RegExp(p).test(document.querySelector('[aria-label="Import result"]')?.textContent ?? ''), pattern, { timeout: 20000 })
    .catch(async () => { throw new Error(`no result ${pattern}: ${await dialog.innerText()}`); });
  const people = async () => JSON.parse((await (await fetch(`${base}/customers/_search`, { method: 'POST', headers: { Authorization: `ApiKey ${apiKey}` }, body: JSON.stringify({ size: 100 }) })).text()))
    .hits.hits.map((h) => [h._id, h._source.name, h._source.age]);

  await test('a CSV file is imported into an index after the check, its bad record named and skipped', async () => {
    const csv = join(home, 'people.csv');
    writeFileSync(csv, '_id,name,age\nd,Dee,52\ne,Eve,many\nf,Fay,38\n');
    const dialog = await importInto('customers', csv, { skip: true });
    expect((await dialog.getByLabel('Source of age').inputValue()) === '2', 'the fields are matched by name');
    await resultShown(dialog, 'Imported 2 rows, 1 invalid row skipped');
    const problem = await dialog.locator('[aria-label="Problems"] tbody tr').first().locator('td').allTextContents();
    expect(JSON.stringify(problem) === JSON.stringify(['2', 'age', 'age `many` is not a whole number']), `the problem: ${JSON.stringify(problem)}`);
    const bulk = (await log()).filter((r) => r.path === '/_bulk?refresh=wait_for');
    expect(bulk.length === 1 && bulk[0].headers['Content-Type'] === 'application/x-ndjson', `one bulk request: ${JSON.stringify(bulk.map((b) => b.headers))}`);
    expect(bulk[0].body === '{"index":{"_index":"customers","_id":"d"}}\n{"name":"Dee","age":52}\n{"index":{"_index":"customers","_id":"f"}}\n{"name":"Fay","age":38}\n', `the bulk body: ${bulk[0].body}`);
    const now = await people();
    expect(JSON.stringify(now.filter(([id]) => 'def'.includes(id))) === '[["d","Dee",52],["f","Fay",38]]', `the index holds: ${JSON.stringify(now)}`);
    await shotBoth('import-csv');
    await dialog.getByRole('button', { name: 'Close' }).first().click();
  });

  await test('JSON and NDJSON files are imported into an index', async () => {
    const array = join(home, 'people.json');
    writeFileSync(array, JSON.stringify([{ _id: 'g', name: 'Gus', age: 60 }, { _id: 'h', name: 'Hal', age: 19 }]));
    let dialog = await importInto('customers', array, { type: 'JSON' });
    await resultShown(dialog, 'Imported 2 rows');
    await dialog.getByRole('button', { name: 'Close' }).first().click();
    const lines = join(home, 'people.ndjson');
    writeFileSync(lines, '{"_id": "i", "name": "Ida", "age": 71}\n\n{"_id": "j", "name": "Jo", "age": 33}\n');
    dialog = await importInto('customers', lines, { type: 'JSON' });
    await resultShown(dialog, 'Imported 2 rows');
    await shotBoth('import-ndjson');
    await dialog.getByRole('button', { name: 'Close' }).first().click();
    const now = await people();
    expect(JSON.stringify(now.filter(([id]) => 'ghij'.includes(id))) === '[["g","Gus",60],["h","Hal",19],["i","Ida",71],["j","Jo",33]]', `the index holds: ${JSON.stringify(now)}`);
  });

  const exported = async (dialog, file) => {
    await dialog.getByPlaceholder('/home/me/export.csv').fill(file);
    await dialog.getByRole('button', { name: 'Export', exact: true }).click();
    await dialog.waitFor({ state: 'detached', timeout: 10000 });
    const deadline = Date.now() + 30000;
    while (!existsSync(file) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    return existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n') : [];
  };

  await test('the Documents view exports every document its filter selects, past the page on screen', async () => {
    await row('orders').dblclick();
    await page.getByRole('button', { name: 'Documents', exact: true }).click();
    await page.getByRole('textbox', { name: 'Filter' }).fill('status:open');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await countShown('3,367 documents');
    await page.locator('.documents-view').getByRole('button', { name: 'Export…' }).click();
    const dialog = page.locator('.modal[aria-label="Export"]');
    await dialog.waitFor({ timeout: 10000 });
    await shotBoth('export-documents');
    const lines = await exported(dialog, join(home, 'open.csv'));
    expect(lines.length === 3368 && lines[0].startsWith('_index,_id,') && lines[0].includes('status'), `the file: ${lines.slice(0, 2).join(' / ')} … ${lines.length} lines`);
    expect(lines.slice(1).every((l) => l.includes('open')), 'only the filter\'s documents');
  });

  await test('a search from the editor is exported with all its hits', async () => {
    await page.locator('[aria-label="Open tabs"] [role=tab]').filter({ hasText: 'Query' }).first().click();
    await page.waitForSelector('.editor-tab .cm-content');
    await typeSql('GET /customers/_search\n{"query": {"range": {"age": {"gte": 30}}}, "sort": [{"age": "asc"}]}');
    await toolbarButton('Run').click();
    await page.locator('.editor-tab .results').getByText('Result 1', { exact: true }).first().click({ timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.innerText.includes('Dee'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`the search: ${await errorText()}`);
    });
    await page.locator('.editor-tab .results').getByRole('button', { name: 'Export…' }).first().click();
    const dialog = page.locator('.modal[aria-label="Export"]');
    await dialog.waitFor({ timeout: 10000 });
    const lines = await exported(dialog, join(home, 'over-thirty.csv'));
    const names = lines.slice(1).map((l) => l.split(',').find((c) => /^[A-Z][a-z]+$/.test(c)));
    expect(JSON.stringify(names) === JSON.stringify(['Ann', 'Jo', 'Fay', 'Bo', 'Dee', 'Gus', 'Ida']), `the hits in order: ${lines.join(' / ')}`);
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
