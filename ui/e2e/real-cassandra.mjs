// A Cassandra connection as a user meets it, against the real core and the
// CQL node stand-in of tests/fakes (no Cassandra server comes from Debian),
// with the model tests/fakes/cql_walk.json: the form with a password kept in
// the Secret Service (its prefer said to be TLS or nothing, and refused by a
// plain node naming the mode to choose), the explorer from the keyspace to a table and its keys,
// the Keys panel and the designer actions CQL has, the definition, a SELECT
// with the read advice and Load more, a typed CONSISTENCY ONE shown in the
// options bar and the level chosen there, Cancel of a held SELECT, a grid
// edit saved as a conditional write, then refused as a conflict that offers
// Reload, two edits previewed as the logged batch they are sent as, a header click that does not sort, two filter conditions joined
// by AND, the clients in the activity monitor with their whole ids, a schema
// diff from the keyspace to another with its script and what CQL cannot
// change, and the grid reading again (or offering Reconnect) after the node restarts.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-cassandra.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, realRun, shotsInBothThemes,
  startPythonFake, startServe, steps, treeRow, editInPlace,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER'], 'cassandra');
const connName = 'E2E Cassandra';
const model = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fakes', 'cql_walk.json');
const home = mkdtempSync(join(tmpdir(), 'cv-e2e-cassandra-home-'));
const logFile = join(home, 'fake-log.jsonl');
const fakeArgs = ['--user', 'app', '--password', 'e2e-cql-pw', '--model', model, '--log', logFile];
let fake = startPythonFake('cql_fake.py', fakeArgs);
const log = () => readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'cassandra-failed.png')) });
try {
  const { port } = await fake.started;
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const { typeSql, toolbarButton, foot, errorText } = editorHelpers(page);
  const shotBoth = shotsInBothThemes(() => page, shots, 'cassandra');
  const row = (name) => treeRow(page, name);
  const expand = (name) => openTreePath(page, [name]);
  const editorText = () => page.locator('.editor-tab').innerText();

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('a Cassandra connection is tested, saved and connected through the form', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Cassandra$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    // The cloud sign-ins mint tokens for managed PostgreSQL and MySQL only.
    expect((await form.getByLabel('Sign in with').count()) === 0, 'a node is signed in to with a password only');
    await form.getByRole('textbox', { name: 'Hosts', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    await form.getByRole('textbox', { name: 'Keyspace', exact: true }).fill('shop');
    await form.getByRole('textbox', { name: 'Username (optional)', exact: true }).fill('app');
    await form.getByLabel('Password', { exact: true }).fill('e2e-cql-pw');
    await form.locator('summary', { hasText: 'TLS' }).click();
    // The form starts at prefer, which is TLS or nothing here: the form says
    // so, and a node without client TLS fails naming the mode to choose.
    expect((await form.getByLabel('SSL mode').inputValue()) === 'prefer', 'the form starts at prefer');
    const sslNote = await form.locator('.form-warning[role=note]').innerText();
    expect(sslNote.startsWith('prefer never falls back to plain text here'), `the SSL note: ${sslNote}`);
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await form.locator('.error-view').waitFor({ timeout: 20000 });
    const refused = await errorText();
    expect(refused.includes('never falls back to plain text') && refused.includes('disable'), `the failure names the mode: ${refused}`);
    await shotBoth('connection-form-prefer');
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await form.locator('.error-view').waitFor({ state: 'detached', timeout: 20000 });
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('Cassandra 4.1.3'), `the banner names the server: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    const auths = log().filter((e) => e.event === 'auth');
    expect(auths.length > 0 && auths.every((e) => e.user === 'app'), 'every connection signs in as the user');
    const startup = log().find((e) => e.event === 'startup');
    expect(startup?.options?.APPLICATION_NAME === 'Corvalith', `the start-up names the program: ${JSON.stringify(startup)}`);
  });

  await test('the explorer lists the keyspaces, then the tables and types of one', async () => {
    for (const name of ['shop', 'archive', 'system_schema']) await row(name).waitFor({ timeout: 15000 });
    await expand('shop');
    for (const name of ['orders', 'events', 'slow', 'types']) await row(name).waitFor({ timeout: 15000 });
    await shotBoth('explorer');
  });

  await test('the structure of a table shows its partition and clustering keys, and its definition', async () => {
    await row('events').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    await page.waitForSelector('.structure-tab', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('PRIMARY KEY'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no structure: ${await errorText()}`);
    });
    const shown = await page.locator('.structure-tab').innerText();
    for (const part of ['PRIMARY KEY (day, at DESC, kind)', 'static']) {
      expect(shown.includes(part), `the structure shows ${part}: ${shown.slice(0, 600)}`);
    }
    // The Keys panel reads the key roles: the partition key, the clustering
    // columns in their order and the static columns.
    const keys = page.locator('.structure-tab [aria-label=Keys]');
    await keys.waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no keys panel: ${await errorText()} ${shown.slice(0, 400)}`); });
    const keyRows = (await keys.locator('tbody tr').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
    expect(JSON.stringify(keyRows) === JSON.stringify(['Partition key day', 'Clustering columns at DESC, kind ASC', 'Static columns note']),
      `the keys panel: ${JSON.stringify(keyRows)}`);
    // CQL has no constraints, no table rename and no column type change.
    const offered = await page.locator('.structure-tab .designer-actions').innerText();
    for (const action of ['Add column', 'Add index', 'Truncate', 'Drop table']) expect(offered.includes(action), `${action} is offered: ${offered}`);
    for (const action of ['Add unique', 'Add check', 'Add foreign key', 'Rename table', 'Empty', 'Duplicate']) {
      expect(!offered.includes(action), `${action} is not offered: ${offered}`);
    }
    expect((await page.locator('.structure-tab').getByRole('button', { name: /^Change column / }).count()) === 0, 'no column type change is offered');
    expect((await page.locator('.structure-tab').getByRole('button', { name: /^Drop constraint / }).count()) === 0, 'no constraint drop is offered');
    // Only key columns can be renamed, and only the others dropped.
    const named = async (name) => page.locator('.structure-tab').getByRole('button', { name, exact: true }).count();
    expect((await named('Rename column kind')) === 1 && (await named('Drop column kind')) === 0, 'a key column is renamed, never dropped');
    expect((await named('Rename column note')) === 0 && (await named('Drop column note')) === 1, 'another column is dropped, never renamed');
    await shotBoth('structure');
    const ddlTab = page.locator('.structure-tab').getByRole('tab', { name: /DDL/ }).or(page.locator('.structure-tab').getByRole('button', { name: /DDL/ }));
    if (await ddlTab.count()) await ddlTab.first().click();
    await page.waitForFunction(() => document.querySelector('.structure-tab')?.innerText.includes('WITH CLUSTERING ORDER BY (at DESC, kind ASC)'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no definition: ${(await page.locator('.structure-tab').innerText()).slice(0, 600)}`);
    });
    await shotBoth('ddl');
  });

  await test('a SELECT over the whole table is advised against and pages with Load more', async () => {
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await typeSql('SELECT * FROM shop.orders');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot')?.textContent.includes('500+ rows'), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no first page: ${await foot()} ${await errorText()}`);
    });
    // The read path is judged before the results come: a scan of the table.
    await page.waitForSelector('.editor-tab .advice .advice-caution', { timeout: 15000 }).catch(async () => {
      throw new Error(`no advice: ${await editorText()}`);
    });
    await page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' }).click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.getAttribute('aria-rowcount') === '1001', null, { timeout: 15000 });
    await shotBoth('load-more');
  });

  await test('a CONSISTENCY typed in the editor shows in the options bar', async () => {
    const bar = page.locator('.editor-tab [aria-label="Session options"]');
    await bar.waitFor({ timeout: 10000 });
    const level = bar.locator('label', { hasText: /^Consistency/ }).locator('select');
    expect((await level.inputValue()) !== 'ONE', `the session starts at another level: ${await level.inputValue()}`);
    // Runs one statement and waits for its one-cell reply (or row) in the grid.
    const runFor = async (sql, shown) => {
      await typeSql(sql);
      await toolbarButton('Run').click();
      await page.waitForFunction((t) => document.querySelector('.editor-tab .grid')?.innerText.includes(t), shown, { timeout: 15000 }).catch(async () => {
        throw new Error(`no "${shown}" for ${sql}: ${await foot()} ${await errorText()}`);
      });
    };
    await runFor('CONSISTENCY ONE', 'Consistency level set to ONE.');
    await page.waitForFunction(() => {
      const label = [...document.querySelectorAll('.editor-tab [aria-label="Session options"] label')].find((l) => l.textContent.startsWith('Consistency'));
      return label?.querySelector('select')?.value === 'ONE';
    }, null, { timeout: 10000 }).catch(async () => {
      throw new Error(`the bar did not follow: ${await level.inputValue()}`);
    });
    await shotBoth('consistency-typed');
    // The bar changes the session too: QUORUM there, then ONE again.
    for (const chosen of ['QUORUM', 'ONE']) {
      await level.selectOption(chosen);
      await page.waitForTimeout(300);
      await runFor('CONSISTENCY', `Current consistency level is ${chosen}.`);
    }
    await runFor('SELECT item FROM shop.orders WHERE id = 7', 'item 7');
    const sent = log().filter((e) => e.cql?.includes('WHERE id = 7'));
    expect(sent.length === 1 && sent[0].consistency === 1, `the statement ran at ONE: ${JSON.stringify(log().slice(-4))}`);
    await shotBoth('consistency');
  });

  await test('Cancel abandons a held SELECT and the tab runs again', async () => {
    await typeSql('SELECT * FROM shop.slow');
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
    expect((await errorText()).includes('CQL cannot stop it on the server'), `the cancel message: ${await errorText()}`);
    await shotBoth('cancelled');
    await typeSql('SELECT item FROM shop.orders WHERE id = 3');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .grid')?.innerText.includes('item 3'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`the next statement did not run: ${await foot()} ${await errorText()}`);
    });
  });

  await test('an edit is saved as a conditional write, and a conflict says to reload', async () => {
    await row('orders').dblclick();
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.textContent === 'item 5'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no table page: ${await errorText()}`);
    });
    const editCell = async (rowIndex, value, { preview = false } = {}) => {
      await page.locator(`.table-view .g-row[aria-rowindex="${rowIndex}"] .g-cell[aria-colindex="3"]`).click();
      await editInPlace(page, 'item', value);
      if (preview) {
        // The preview shows the conditional write that runs, the key as the number it is.
        await page.locator('.table-view .toolbar').getByRole('button', { name: 'Preview SQL', exact: true }).click();
        const shown = await page.locator('.modal .sql-preview').innerText();
        expect(/^UPDATE .*SET .*= 'renamed' WHERE .*id"? = \d+ IF EXISTS;$/m.test(shown), `the preview is what runs: ${shown}`);
        await shotBoth('preview-sql');
        await page.locator('.modal .modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
      }
      await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    };
    await editCell(4, 'renamed', { preview: true });
    await page.waitForSelector('text=Saved: 0 inserted, 1 updated, 0 deleted', { timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    const updates = log().filter((e) => e.event === 'prepare' && /^UPDATE .* IF EXISTS$/.test(e.cql));
    expect(updates.length === 1, `the update was conditional: ${JSON.stringify(log().slice(-3))}`);
    await shotBoth('edited');
    // Another client deletes the next row; editing it then is a conflict.
    await page.locator('.tabbar .tab', { hasText: 'Query' }).first().click();
    await typeSql('DELETE FROM shop.orders WHERE id = 3');
    await toolbarButton('Run').click();
    await page.waitForFunction(() => document.querySelector('.editor-tab .results-foot, .editor-tab .results')?.textContent.includes('DELETE'), null, { timeout: 15000 }).catch(() => undefined);
    await page.waitForTimeout(500);
    expect(log().some((e) => e.cql === 'DELETE FROM shop.orders WHERE id = 3'), 'the row was deleted');
    await page.locator('.tabbar .tab', { hasText: 'orders' }).first().click();
    await editCell(5, 'too late');
    await page.waitForFunction(() => document.body.innerText.includes('The row changed or no longer exists. Reload.'), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no conflict: ${await errorText()}`);
    });
    const reload = page.locator('.table-view .error-view').getByRole('button', { name: 'Reload', exact: true });
    expect((await reload.count()) === 1, `the conflict offers Reload: ${await errorText()}`);
    await shotBoth('conflict');
    const ordersReads = () => log().filter((e) => /^SELECT/i.test(e.cql ?? '') && /orders/.test(e.cql)).length;
    const pagesBefore = ordersReads();
    await reload.click();
    await page.waitForFunction(() => !document.body.innerText.includes('The row changed or no longer exists.'), null, { timeout: 15000 });
    const pagesAfter = ordersReads();
    expect(pagesAfter > pagesBefore, `Reload read the rows again: ${JSON.stringify(log().slice(-3))}`);
    // A CQL table has no ORDER BY: a header click neither sorts nor asks for a sort.
    const sent = ordersReads();
    await page.locator('.table-view .g-head', { hasText: 'item' }).first().click();
    await page.waitForTimeout(500);
    expect((await page.locator('.table-view .g-head[aria-sort]').count()) === 0, 'no column is marked sorted');
    expect(!(await page.locator('.table-view').innerText()).includes('sorted by'), 'the view says nothing of a sort');
    expect(ordersReads() === sent, `no page was read for a sort: ${JSON.stringify(log().slice(-3))}`);
  });

  await test('the preview of two edits is the logged batch that runs, and that batch is sent', async () => {
    // The refused edit of the conflict is still pending: it goes first.
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Discard', exact: true }).click();
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Discard', exact: true, disabled: true }).waitFor({ timeout: 10000 });
    const edits = [[2, 'batch one'], [3, "batch 'two'"]];
    for (const [rowIndex, value] of edits) {
      await page.locator(`.table-view .g-row[aria-rowindex="${rowIndex}"] .g-cell[aria-colindex="3"]`).click();
      await editInPlace(page, 'item', value);
    }
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Preview SQL', exact: true }).click();
    const shown = (await page.locator('.modal .sql-preview').innerText()).trim();
    const lines = shown.split('\n');
    expect(lines.length === 4 && lines[0] === 'BEGIN BATCH' && lines[3] === 'APPLY BATCH;', `the preview is one batch: ${shown}`);
    expect(/^ {2}UPDATE .*SET .*= 'batch one' WHERE .*id"? = 0;$/.test(lines[1]) && /^ {2}UPDATE .*= 'batch ''two''' WHERE .*id"? = 1;$/.test(lines[2]),
      `the batch holds both updates, without a condition, their values written in: ${shown}`);
    await shotBoth('preview-sql-batch');
    await page.locator('.modal .modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator('.table-view .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('text=Saved: 0 inserted, 2 updated, 0 deleted', { timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    const batches = log().filter((e) => e.event === 'batch');
    const ran = batches.at(-1)?.as_run ?? [];
    expect(batches.length === 1 && ran.map((sql) => `  ${sql};`).join('\n') === lines.slice(1, 3).join('\n'),
      `the node received the batch the preview showed: ${JSON.stringify(batches)}`);
  });

  await test('two conditions filter the grid as relations joined by AND, without Match any', async () => {
    const view = page.locator('.table-view:visible');
    await view.getByRole('button', { name: '+ Condition' }).click();
    await view.getByRole('button', { name: '+ Condition' }).click();
    const conditions = view.locator('.condition');
    await conditions.nth(0).getByLabel('Column').selectOption('id');
    await conditions.nth(0).getByLabel('Value').fill('1100');
    await conditions.nth(1).getByLabel('Column').selectOption('item');
    await conditions.nth(1).getByLabel('Value').fill('item 1100');
    expect((await view.getByText('Match any').count()) === 0, 'CQL has no OR, so no Match any');
    await view.getByRole('button', { name: 'Apply', exact: true }).click();
    await page.waitForFunction(() => {
      const cells = [...document.querySelectorAll('.table-view .g-row .g-cell')].filter((c) => c.offsetParent !== null);
      return cells.some((c) => c.textContent === 'item 1100') && !cells.some((c) => c.textContent === 'item 5');
    }, null, { timeout: 15000 }).catch(async () => { throw new Error(`the filter did not run: ${await errorText()}`); });
    expect((await view.locator('.error-view').count()) === 0, `no error: ${await errorText()}`);
    const sent = log().filter((e) => /WHERE "id" = \? AND "item" = \? LIMIT \d+ ALLOW FILTERING$/.test(e.cql ?? ''));
    expect(sent.length > 0, `the relations went bare: ${JSON.stringify(log().slice(-3))}`);
    await shotBoth('filter-two-conditions');
    await view.getByRole('button', { name: 'Clear', exact: true }).click();
  });

  await test('a filter on a column outside the key is counted as the node allows it', async () => {
    const view = page.locator('.table-view:visible');
    await view.getByRole('button', { name: '+ Condition' }).click();
    const condition = view.locator('.condition').first();
    await condition.getByLabel('Column').selectOption('item');
    await condition.getByLabel('Value').fill('item 1100');
    await view.getByRole('button', { name: 'Apply', exact: true }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .results-foot')]
      .some((f) => f.offsetParent !== null && / of 1$/.test(f.querySelector('span')?.textContent ?? '')), null, { timeout: 15000 })
      .catch(async () => { throw new Error(`no total under the filtered page: ${await view.locator('.results-foot span').innerText()} ${await errorText()}`); });
    const counted = log().filter((e) => /^SELECT count\(\*\) FROM .* WHERE "item" = \? ALLOW FILTERING$/.test(e.cql ?? ''));
    expect(counted.length > 0, `the count went without ALLOW FILTERING: ${JSON.stringify(log().slice(-3))}`);
    await view.getByRole('button', { name: 'Clear', exact: true }).click();
  });

  await test('a refused filter keeps its conditions open to mending', async () => {
    const view = page.locator('.table-view:visible');
    await view.getByRole('button', { name: '+ Condition' }).click();
    const condition = view.locator('.condition').first();
    await condition.getByLabel('Column').selectOption('id');
    await condition.getByLabel('Value').fill('not a number');
    await view.getByRole('button', { name: 'Apply', exact: true }).click();
    await view.locator('.error-view').waitFor({ timeout: 15000 });
    const options = await condition.getByLabel('Column').locator('option').count();
    expect(options > 1, `the condition lost its columns: ${options} left`);
    expect(await view.getByRole('button', { name: '+ Condition' }).isEnabled(), '+ Condition stays available');
    await shotBoth('filter-refused');
    await condition.getByLabel('Value').fill('1100');
    await view.getByRole('button', { name: 'Apply', exact: true }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-row .g-cell')]
      .some((c) => c.offsetParent !== null && c.textContent === 'item 1100'), null, { timeout: 15000 })
      .catch(async () => { throw new Error(`the mended filter did not run: ${await errorText()}`); });
    await view.getByRole('button', { name: 'Clear', exact: true }).click();
  });

  await test('the activity monitor lists the clients the node reports', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const client = page.locator('[aria-label=Sessions] tbody tr', { hasText: '127.0.0.1:50001' });
    await client.waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`the client is not listed: ${await errorText()}`); });
    expect((await client.innerText()).includes('Corvalith CQL · 20 requests'), `the client's driver: ${await client.innerText()}`);
    // The id is a 63-bit hash of the client's address: Python's hash of the
    // same bytes with a zero key, every digit of it.
    const id = execFileSync('python3', ['-c', "print((hash(b'127.0.0.1:50001\\xff') & (2**64 - 1)) >> 1)"],
      { encoding: 'utf8', env: { ...process.env, PYTHONHASHSEED: '0' } }).trim();
    const shown = (await client.locator('td').first().innerText()).trim();
    expect(shown === id, `the id keeps every digit: ${shown}, not ${id}`);
    await shotBoth('monitor');
  });

  await test('a schema diff between two keyspaces shows the CQL script and what CQL cannot change', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Schema diff' }).click();
    const diff = page.locator('.tab-pane:not([hidden]) .schema-diff');
    await diff.waitFor({ timeout: 15000 });
    // Both sides start on this connection's keyspace; archive is the target.
    await diff.getByRole('combobox', { name: 'Target database' }).fill('archive');
    await diff.getByRole('button', { name: 'Compare', exact: true }).click();
    await diff.locator('.diff-script').waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`no script: ${await errorText()} ${await diff.innerText()}`);
    });
    const script = await diff.locator('.diff-script').innerText();
    for (const part of ['CREATE TYPE "archive".address (', 'ALTER TABLE "archive"."orders" ADD "item" text;', 'CREATE TABLE "archive"."slow" (']) {
      expect(script.includes(part), `the script holds ${part}: ${script}`);
    }
    expect(!script.includes('"archive"."events"'), `the table whose key differs is left alone: ${script}`);
    const warnings = await diff.locator('[aria-label=Warnings]').innerText();
    for (const part of ['events: the primary key differs ((day), at desc, kind vs (day, kind), at desc). CQL cannot change a primary key',
      "orders: Cassandra cannot change a column's type"]) {
      expect(warnings.includes(part), `the warnings hold ${part}: ${warnings}`);
    }
    await shotBoth('schema-diff');
  });

  await test('the password never travels or is logged in clear', async () => {
    expect(!readFileSync(logFile, 'utf8').includes('e2e-cql-pw'), 'the fake log holds no password');
    expect(!core.stderr().includes('e2e-cql-pw'), 'the core log holds no password');
  });

  await test('after the node restarts, the grid offers Reconnect or reads again from the new node', async () => {
    fake.close();
    await fake.exited;
    fake = startPythonFake('cql_fake.py', [...fakeArgs, '--port', String(port)]);
    await fake.started;
    const readsBefore = log().filter((e) => /FROM .*orders/i.test(e.cql ?? '')).length;
    await page.locator('.tabbar .tab', { hasText: 'orders' }).first().click();
    const view = page.locator('.table-view:visible');
    await view.getByRole('button', { name: 'Refresh', exact: true }).click();
    const reconnect = view.locator('.error-view').getByRole('button', { name: 'Reconnect', exact: true });
    // The page's read may open a connection of its own to the restarted node
    // and read on; otherwise the lost connection is said, with Reconnect.
    const readAgain = () => log().filter((e) => /FROM .*orders/i.test(e.cql ?? '')).length > readsBefore;
    const until = Date.now() + 20000;
    while (!(await reconnect.count()) && !readAgain() && Date.now() < until) await page.waitForTimeout(100);
    if (await reconnect.count()) {
      const lost = await errorText();
      expect(lost.includes('The connection to the server was lost.'), `the error says the connection was lost: ${lost}`);
      await shotBoth('connection-lost');
      await reconnect.click();
    } else {
      expect(readAgain(), `neither Reconnect nor a read of the new node: ${await errorText()}`);
    }
    await view.locator('.error-view').waitFor({ state: 'detached', timeout: 20000 });
    await page.waitForFunction(() => [...document.querySelectorAll('.table-view .g-cell')].some((c) => c.offsetParent !== null && c.textContent === 'item 5'), null, { timeout: 15000 });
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
