// A Neo4j connection as a user meets it, against the real core and the
// Query API stand-in of tests/fakes (no Neo4j server comes from Debian): the
// form, the explorer down to a label with its structure and definition, a
// long read with Load more, BEGIN, CREATE and ROLLBACK with the count read
// again, USE of another database, Cancel of a held statement (the server
// gets TERMINATE TRANSACTIONS), the plan of EXPLAIN and PROFILE, and another
// client's transaction ended from the activity monitor, and a label paged
// as documents by seek on a property of mixed types.
// The password goes to the Secret Service of the test services.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-neo4j.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, realRun, shotsInBothThemes,
  startPythonFake, startServe, steps, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER'], 'neo4j');
const connName = 'E2E Neo4j';
const PASSWORD = 'e2e-neo4j-pw';

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-neo4j-home-'));
const fake = startPythonFake('neo4j_fake.py', ['--user', 'graphs', '--password', PASSWORD]);
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'neo4j-failed.png')) });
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
  const shotBoth = shotsInBothThemes(() => page, shots, 'neo4j');
  const row = (name) => treeRow(page, name);
  const runAndWait = async (text, check, what) => {
    await typeSql(text);
    await toolbarButton('Run').click();
    await page.waitForFunction(check, null, { timeout: 15000 }).catch(async () => {
      throw new Error(`${what}: ${await foot()} ${await errorText()}`);
    });
  };
  // The page marks each reply of run_sql; a new mark is this run's reply.
  const replies = () => page.evaluate(() => performance.getEntriesByName('cv:run_sql:reply').length);
  const runStatement = async (text) => {
    await typeSql(text);
    const before = await replies();
    await toolbarButton('Run').click();
    await page.waitForFunction((n) => performance.getEntriesByName('cv:run_sql:reply').length > n, before, { timeout: 20000 });
    expect((await page.locator('.editor-tab:visible .error-view').count()) === 0, `${text}: ${await errorText()}`);
  };
  const messages = async () => {
    await page.locator('.editor-tab:visible').getByRole('tab', { name: 'Messages', exact: true }).click();
    return (await page.locator('.editor-tab:visible .messages, .editor-tab:visible .notice').allInnerTexts()).join(' ');
  };
  const expectNotice = async (text, notice) => {
    await runStatement(text);
    const shown = await messages();
    expect(shown.includes(notice), `${text} says ${notice}: ${shown}`);
  };
  const cellShown = (text) =>
    page.waitForFunction((t) => [...document.querySelectorAll('.editor-tab .g-cell')].some((c) => c.offsetParent !== null && c.textContent === t), text, { timeout: 15000 });
  const countIs = async (text, n) => {
    await runStatement(text);
    await cellShown(String(n)).catch(async () => {
      throw new Error(`${text} should count ${n}: ${await foot()} ${await errorText()}`);
    });
  };

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('a Neo4j connection is tested, saved and connected through the form', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Neo4j$/ }) }).click();
    const form = page.locator('.modal');
    const portField = form.getByRole('spinbutton', { name: 'Port', exact: true });
    expect((await portField.inputValue()) === '7474', `the default port is the HTTP port: ${await portField.inputValue()}`);
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await portField.fill(String(port));
    const database = form.getByRole('textbox', { name: 'Database (optional)', exact: true });
    expect((await database.getAttribute('placeholder')) === 'neo4j', 'the database field says where an empty one starts');
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('graphs');
    await form.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('Neo4j 5.26.0 (enterprise)'), `the banner names the server: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    const sent = await log();
    expect(sent.every((r) => !JSON.stringify(r).includes(PASSWORD)), 'the password never travels in a body or path');
    expect(sent.filter((r) => r.method === 'POST').every((r) => r.auth && r.user_agent === 'Corvalith'), 'every statement carries credentials and our user agent');
  });

  await test('the explorer lists databases, groups and the labels with their counts', async () => {
    const names = async () => page.locator('.explorer .tree-row .tree-name').allTextContents();
    await row('neo4j').waitFor({ timeout: 15000 });
    const roots = await names();
    expect(roots.indexOf('movies') < roots.indexOf('neo4j') && roots.indexOf('neo4j') < roots.indexOf('system'), `databases in order, system last: ${JSON.stringify(roots)}`);
    await openTreePath(page, ['neo4j', 'labels']);
    await row('Person').waitFor({ timeout: 15000 });
    await openTreePath(page, ['indexes']);
    await row('person_age').waitFor({ timeout: 15000 });
    const shown = await page.locator('.explorer').innerText();
    expect(shown.includes('relationships'), `the relationship group: ${shown.slice(0, 400)}`);
    await shotBoth('explorer');
  });

  await test('a label counts its nodes, not rows', async () => {
    const text = (await row('Person').first().innerText()).replace(/\s+/g, ' ');
    expect(/[\d,]+ nodes?\b/.test(text) && !/\brows?\b/.test(text), `the count of Person: ${text}`);
    await shotBoth('explorer-label-count');
  });

  await test('a label shows its sampled properties, indexes and its definition', async () => {
    await row('Person').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    await page.waitForSelector('.structure-tab', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('person_age'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no structure: ${await errorText()}`);
    });
    const shown = await page.locator('.structure-tab').innerText();
    for (const part of ['elementId', 'age', 'name', 'Integer', 'person_name_unique']) {
      expect(shown.includes(part), `the structure shows ${part}: ${shown.slice(0, 600)}`);
    }
    await shotBoth('structure');
    const ddlTab = page.locator('.structure-tab').getByRole('tab', { name: /DDL/ }).or(page.locator('.structure-tab').getByRole('button', { name: /DDL/ }));
    if (await ddlTab.count()) await ddlTab.first().click();
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('CREATE RANGE INDEX `person_age`'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no definition: ${(await page.locator('.structure-tab').innerText()).slice(0, 600)} ${await errorText()}`);
    });
    await shotBoth('ddl');
  });

  await test('a long read pages with Load more and was sent with the row cap', async () => {
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await runAndWait('UNWIND range(1, 1200) AS x RETURN x',
      () => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), 'no first page');
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 });
    expect((await foot()).includes('1,000+ rows'), `after one Load more: ${await foot()}`);
    const sent = (await log()).filter((r) => r.statement === 'UNWIND range(1, 1200) AS x RETURN x\nLIMIT 100001');
    expect(sent.length === 1 && /^[0-9a-f]{32}$/.test(sent[0].tag ?? ''), `sent once, tagged, with the cap: ${JSON.stringify(sent)}`);
    await shotBoth('load-more');
  });

  await test('BEGIN, CREATE and ROLLBACK: the new node is seen inside the transaction only', async () => {
    await expectNotice('BEGIN', 'Transaction started.');
    await page.waitForFunction(() => document.body.innerText.includes('transaction: open'), null, { timeout: 10000 });
    await expectNotice("CREATE (n:Person {name: 'Zed', age: 9}) RETURN n", '1 node created, 2 properties set, 1 label added');
    // The summary says what changed, not the counters' sum as rows.
    const created = await messages();
    expect(!created.includes('rows affected') && created.includes('CREATE · 1 node created'), `the summary says what changed: ${created}`);
    await countIs('MATCH (n:Person) RETURN count(n) AS count', 4);
    await shotBoth('in-transaction');
    const opened = await control('/_fake/transactions');
    expect(opened.length === 1, `one open server transaction: ${JSON.stringify(opened)}`);
    await expectNotice('ROLLBACK', 'Transaction rolled back.');
    await page.waitForFunction(() => !document.body.innerText.includes('transaction: open'), null, { timeout: 10000 });
    await countIs('MATCH (n:Person) RETURN count(n) AS count', 3);
    expect((await control('/_fake/transactions')).length === 0, 'the server transaction is gone');
    expect((await log()).some((r) => r.method === 'DELETE'), 'the rollback went to the server');
  });

  await test('USE switches the editor to another database', async () => {
    await expectNotice('USE movies', 'Using database movies.');
    await countIs('MATCH (m:Movie) RETURN count(m) AS count', 1);
    const sent = (await log()).filter((r) => r.statement.startsWith('MATCH (m:Movie) RETURN count(m) AS count')).pop();
    expect(sent?.path === '/db/movies/query/v2', `sent to movies: ${sent?.path}`);
    await expectNotice('USE neo4j', 'Using database neo4j.');
  });

  await test('Cancel of a held statement terminates it on the server and the tab runs again', async () => {
    await control('/_fake/script', { 'CALL apoc.util.sleep(60000)': { hold: 60 } });
    await typeSql('CALL apoc.util.sleep(60000)');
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
    expect((await errorText()).includes('The statement was cancelled.'), `the cancel message: ${await errorText()}`);
    const requests = await log();
    const held = requests.filter((r) => r.statement === 'CALL apoc.util.sleep(60000)').pop();
    const search = requests.find((r) => r.statement.startsWith('SHOW TRANSACTIONS') && r.parameters?.tag?._value === `cv:${held?.tag}`);
    expect(search, 'the search names the held statement\'s tag');
    expect(requests.some((r) => r.statement === 'TERMINATE TRANSACTIONS $ids'), 'TERMINATE reached the server');
    await shotBoth('cancelled');
    await countIs('RETURN 1', 1);
  });

  await test('Explain and Analyze show the plan tree and the server\'s text', async () => {
    const plan = {
      operatorType: 'ProduceResults@neo4j', arguments: { 'string-representation': 'Planner COST\n+ProduceResults\n+AllNodesScan', EstimatedRows: 4.0 },
      children: [{ operatorType: 'AllNodesScan@neo4j', arguments: { Details: 'n', EstimatedRows: 4.0 }, children: [] }],
    };
    const profile = { ...plan, dbHits: 5, records: 4, time: 2000000, children: [{ ...plan.children[0], dbHits: 5, records: 4 }] };
    await control('/_fake/script', { 'EXPLAIN MATCH (n) RETURN n': { plan }, 'PROFILE MATCH (n) RETURN n': { profile } });
    await typeSql('MATCH (n) RETURN n;');
    const planTab = page.locator('.editor-tab').getByRole('tab', { name: 'Plan', exact: true }).or(page.locator('.editor-tab').getByRole('button', { name: 'Plan', exact: true }));
    for (const [button, statement] of [['Explain', 'EXPLAIN MATCH (n) RETURN n'], ['Explain analyze', 'PROFILE MATCH (n) RETURN n']]) {
      await toolbarButton(button).click();
      await planTab.first().waitFor({ timeout: 20000 }).catch(async () => {
        throw new Error(`no plan: ${await errorText()}`);
      });
      await planTab.first().click();
      await page.waitForSelector('.plan', { timeout: 10000 });
      await page.waitForFunction(() => document.querySelector('.plan')?.innerText.includes('AllNodesScan'), null, { timeout: 10000 });
      expect((await log()).some((r) => r.statement === statement), `${statement} was sent`);
      await shotBoth(button.toLowerCase().replace(' ', '-'));
    }
  });

  await test('the raw tab holds the server\'s own rendering of the plan', async () => {
    await toolbarButton('Explain').click();
    const rawTab = page.locator('.editor-tab').getByRole('tab', { name: 'Raw', exact: true }).or(page.locator('.editor-tab').getByRole('button', { name: 'Raw', exact: true }));
    await rawTab.first().waitFor({ timeout: 20000 });
    await rawTab.first().click();
    await page.waitForFunction(() => document.querySelector('.editor-tab')?.innerText.includes('+AllNodesScan'), null, { timeout: 10000 }).catch(async () => {
      throw new Error(`no raw plan: ${(await page.locator('.editor-tab').innerText()).slice(0, 600)}`);
    });
  });

  await test('a transaction of another client is terminated from the activity monitor', async () => {
    await control('/_fake/script', { 'CALL other.slow()': { hold: 60 } });
    const other = fetch(`${base}/db/neo4j/query/v2`, {
      method: 'POST',
      body: JSON.stringify({ statement: 'CALL other.slow()' }),
      headers: { 'Content-Type': 'application/json', Authorization: `Basic ${Buffer.from(`graphs:${PASSWORD}`).toString('base64')}` },
    }).then((r) => r.text());
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const pane = page.locator('.monitor, [aria-label=Sessions]').first();
    const proc = page.locator('[aria-label=Sessions] tbody tr', { hasText: 'CALL other.slow()' });
    await proc.waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`the transaction is not listed: ${await errorText()} ${await pane.innerText().catch(() => '')}`); });
    await shotBoth('monitor');
    await proc.getByRole('button', { name: 'Cancel query' }).click();
    const dialog = page.locator('.modal.confirm');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.locator('.modal-foot button').last().click();
    const answer = await Promise.race([other, new Promise((r) => setTimeout(() => r('still running'), 15000))]);
    expect(answer.includes('Neo.ClientError.Transaction.Terminated'), `the other client's transaction ended: ${answer.slice(0, 200)}`);
    const kill = (await log()).find((r) => r.statement === 'TERMINATE TRANSACTION $id YIELD message RETURN message');
    expect(kill?.parameters?.id?._value?.startsWith('neo4j-transaction-'), `the kill names the transaction: ${JSON.stringify(kill?.parameters)}`);
  });

  await test('a label opens as documents sorted on a mixed-type property and paged by seek', async () => {
    const kinds = ['b', 3, null, 2.5, true, 'a', 1, false, 'c', 7];
    const nodes = Array.from({ length: 45 }, (_, i) => ({ id: i, labels: ['Item'], props: kinds[i % kinds.length] === null ? { i } : { v: kinds[i % kinds.length], i } }));
    await control('/_fake/graph', { db: 'shop', graph: { nodes } });
    await page.locator('.explorer').getByRole('button', { name: 'Refresh' }).click();
    await row('shop').waitFor({ timeout: 15000 });
    // Only one database open, so its group is the one named labels.
    if ((await row('neo4j').locator('.twisty').innerText()) === '▾') await row('neo4j').click();
    await openTreePath(page, ['shop', 'labels']);
    await row('Item').first().waitFor({ timeout: 15000 });
    await row('Item').first().dblclick();
    const docs = page.locator('.documents-view .document');
    await page.waitForSelector('.documents-view .document', { timeout: 15000 }).catch(async () => { throw new Error(`no documents: ${await errorText()}`); });
    await page.waitForFunction(() => document.querySelector('.documents-view .document-count')?.textContent === '45 nodes', null, { timeout: 10000 }).catch(async () => {
      throw new Error(`the count: ${await page.locator('.documents-view').innerText().catch(() => '')}`);
    });
    await page.getByRole('textbox', { name: 'Sort' }).fill('n.v DESC');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    // The unsorted page already holds 20 documents: wait for the sorted read to be answered and drawn.
    const sortedSent = async () => (await log()).some((r) => r.statement.includes('ORDER BY n.v DESC'));
    for (let i = 0; i < 100 && !(await sortedSent()); i++) await page.waitForTimeout(100);
    await page.waitForFunction(() => document.querySelector('.documents-view .documents-body')?.getAttribute('aria-busy') === 'false'
      && document.querySelectorAll('.documents-view .document').length === 20, null, { timeout: 10000 });
    const seen = [];
    for (let pageNo = 0; pageNo < 3; pageNo++) {
      const labels = await docs.evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
      seen.push(...labels);
      if (pageNo === 0) {
        const tabs = await page.locator('.documents-view').innerText();
        expect(tabs.includes('Nodes') && !/\bDocuments\b/.test(tabs), `the view speaks of nodes: ${tabs.slice(0, 300)}`);
        await shotBoth('documents');
      }
      if (pageNo < 2) {
        const first = labels[0];
        await page.getByRole('button', { name: 'Next', exact: true }).click();
        await page.waitForFunction((f) => document.querySelector('.documents-view .documents-body')?.getAttribute('aria-busy') === 'false'
          && document.querySelector('.documents-view .document')?.getAttribute('aria-label') !== f, first, { timeout: 10000 });
      }
    }
    expect(seen.length === 45 && new Set(seen).size === 45, `every node once over three pages: ${seen.length} ${new Set(seen).size}`);
    // The graph is read-only here: no control offers a write, the reason stands in for them.
    const view = page.locator('.documents-view');
    const writes = await view.getByRole('button', { name: /^(Insert|Edit|Duplicate|Delete)$/ }).count();
    expect(writes === 0, `no write controls on a read-only store: ${writes}`);
    expect((await view.locator('.documents-read-only').innerText()) === 'Change the graph with Cypher in the editor.', 'the read-only reason is shown');
    const finds = (await log()).filter((r) => r.statement.startsWith('MATCH (n:Item)') && r.statement.includes('RETURN elementId(n) AS id, n AS doc, [n.v] AS sort_key ORDER BY n.v DESC'));
    expect(finds.length >= 3 && finds.slice(1).every((r) => r.parameters?.seek_id && r.parameters.skip._value === '0'), `later pages by seek: ${JSON.stringify(finds.map((r) => r.parameters))}`);
    expect(finds.every((r) => r.accessMode === 'READ'), 'document pages are reads');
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
