// The packaged page against the real core and the MongoDB fake server
// (tests/fakes/mongo_fake.py, started here on a port of its own): a MongoDB
// connection on Production made in the form, documents written in the
// editor with Load more, a collection browsed, paged and filtered in the
// Documents view, a document edited and one deleted through the
// confirmations, an explain, a held find cancelled, a CSV file imported
// into the collection, the filtered documents exported, and a held find
// ended from the activity monitor.
//   env CORVALITH_EXE=… node e2e/real-mongo.mjs
// Screenshots of each screen in both themes go to E2E_SHOTS (default: a temporary folder).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  describePage, expect, expectStartView, finish, launchPage, realRun, shotsInBothThemes, startServe, steps,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun([], 'real-mongo');
const connName = 'E2E Mongo';
const home = mkdtempSync(join(tmpdir(), 'cv-e2e-real-mongo-home-'));
const fakeScript = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fakes', 'mongo_fake.py');

/** The fake on a port of its own; resolves with the port it printed. */
function startFake() {
  const config = join(home, 'mongo-fake.json');
  writeFileSync(config, '{}');
  const child = spawn('/usr/bin/python3', [fakeScript, config], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => resolve(String(d).trim()));
    child.once('exit', (code) => reject(new Error(`the fake exited with ${code}`)));
  });
  return { child, port };
}

let fake = null;
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'mongo-failed.png')) });
try {
  fake = startFake();
  const port = await fake.port;
  core = startServe({ exe, home });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const shotBoth = shotsInBothThemes(() => page, shots, 'mongo');
  const alert = page.locator('[role=alertdialog]');
  const typeLine = async (line) => {
    await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Shift+Control+Home');
    await page.keyboard.press('Delete');
    await page.keyboard.insertText(line);
    await page.keyboard.press('Escape');
  };
  const runButton = () => page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Run', exact: true });
  const results = () => page.locator('.editor-tab .results').innerText().catch(() => '');
  // Runs one statement, answers a production question when one comes, and
  // waits for the results to change.
  const run = async (line, { wait = true } = {}) => {
    await typeLine(line);
    const before = await results();
    await runButton().click();
    if (await alert.waitFor({ timeout: 1500 }).then(() => true, () => false)) {
      await alert.locator('.modal-foot button').last().click();
    }
    if (!wait) return;
    await page.waitForFunction((old) => {
      const r = document.querySelector('.editor-tab .results');
      const busy = [...document.querySelectorAll('.editor-tab .toolbar button')].some((b) => b.textContent === 'Cancel' && !b.disabled);
      return r && !busy && r.innerText !== old;
    }, before, { timeout: 15000 }).catch(() => {});
    await page.waitForTimeout(300);
  };
  const docs = page.locator('.documents-view .document');

  await page.goto(url);

  await test('the start view of a fresh data folder', async () => {
    await expectStartView(page);
  });

  await test('a MongoDB connection on Production is tested, saved and connected', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^MongoDB$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    await form.getByLabel('Environment').selectOption('Production');
    await form.getByRole('textbox', { name: 'Hosts', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(port);
    await form.getByRole('textbox', { name: 'Database', exact: true }).fill('shop');
    // Yes/no options are switches, and the read preference and the sign-in mechanism are choices of the values MongoDB takes.
    for (const flag of ['SRV record', 'Direct connection']) {
      expect((await form.getByRole('checkbox', { name: flag, exact: true }).count()) === 1, `${flag} is a checkbox`);
    }
    const readPreference = form.getByRole('combobox', { name: 'Read preference', exact: true });
    const preferences = await readPreference.locator('option').allTextContents();
    expect(JSON.stringify(preferences) === JSON.stringify(['Default (primary)', 'primary', 'primaryPreferred', 'secondary', 'secondaryPreferred', 'nearest']),
      `the read preferences: ${preferences}`);
    const mechanisms = await form.getByRole('combobox', { name: 'Auth mechanism', exact: true }).locator('option').allTextContents();
    expect(mechanisms.includes('SCRAM-SHA-256') && mechanisms.includes('MONGODB-X509'), `the mechanisms: ${mechanisms}`);
    await readPreference.selectOption('primary');
    await form.getByRole('checkbox', { name: 'Direct connection', exact: true }).check();
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('MongoDB 7.0.2'), `the banner names the server: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    // The server lists its admin database; shop has nothing in it yet.
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
  });

  await test('documents written in the editor, then read with Load more', async () => {
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    const invitation = await page.locator('.editor-tab .cm-placeholder').innerText();
    expect(invitation.includes('MongoDB command') && !invitation.includes('SQL'), `the empty editor speaks MongoDB: ${invitation}`);
    const orders = Array.from({ length: 130 }, (_, i) => `{ _id: ${i + 1}, status: '${i % 3 === 0 ? 'paid' : 'open'}', total: ${(i + 1) * 10} }`);
    await run(`db.orders.insertMany([${orders.join(', ')}])`);
    const inserted = await results();
    expect(inserted.includes('INSERTMANY') && inserted.includes('130 documents affected'), `the insert's count: ${inserted} ${await errorText()}`);
    // More events than the editor's first page of 500 rows.
    await run(`db.events.insertMany([${Array.from({ length: 620 }, (_, i) => `{ n: ${i} }`).join(', ')}])`);
    await run('db.events.find()');
    const more = page.locator('.editor-tab .results-foot').getByRole('button', { name: 'Load more' });
    expect(await more.count() === 1, `a first page with more to come: ${await results()} ${await errorText()}`);
    await more.click();
    await page.waitForFunction(() => !document.querySelector('.editor-tab .results-foot button')?.textContent?.includes('Load more'), null, { timeout: 15000 }).catch(() => {});
    expect((await more.count()) === 0, `every row loaded: ${await results()}`);
    await page.waitForFunction(() => /620 documents/.test(document.querySelector('.editor-tab .results-foot')?.textContent ?? ''), null, { timeout: 15000 })
      .catch(async () => { throw new Error(`the count in documents: ${await page.locator('.editor-tab .results-foot').innerText()}`); });
    await shotBoth('editor-find');
  });

  await test('the editor highlights the shell language', async () => {
    await typeLine("db.orders.find({ status: 'paid' }) // a comment");
    // Plain text would leave the line as one text node; tokens come as spans.
    const spans = await page.locator('.editor-tab .cm-line span').count();
    expect(spans >= 3, `highlighted tokens: ${spans}`);
  });

  await test('an explain shows the plan of a find', async () => {
    await run("db.orders.find({ status: 'paid' }).explain('executionStats')");
    const text = await results();
    expect(text.includes('COLLSCAN') || text.includes('queryPlanner'), `the plan: ${text} ${await errorText()}`);
  });

  await test('Explain in the toolbar draws the plan tree', async () => {
    await typeLine("db.orders.find({ status: 'paid' })");
    await page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Explain', exact: true }).click();
    const planTab = page.locator('.editor-tab .results').getByText('Plan', { exact: true }).first();
    await planTab.waitFor({ timeout: 15000 });
    await planTab.click();
    await page.waitForSelector('.editor-tab .plan', { timeout: 15000 }).catch(() => {});
    const text = await page.locator('.editor-tab .plan').innerText().catch(() => '');
    expect(text.includes('COLLSCAN') && text.includes('shop.orders'), `the plan: ${text} ${await errorText()}`);
    await shotBoth('explain');
  });

  await test('a held find is cancelled from the toolbar', async () => {
    await run("db.runCommand({ fakeFault: 1, fault: 'hold', command: 'find' })");
    await run('db.orders.find()', { wait: false });
    const cancel = page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Cancel', exact: true });
    await page.waitForFunction(() => [...document.querySelectorAll('.editor-tab .toolbar button')].some((b) => b.textContent === 'Cancel' && !b.disabled), null, { timeout: 10000 });
    await page.waitForTimeout(500);
    await cancel.click();
    await page.waitForSelector('.editor-tab .error-view', { timeout: 15000 });
    const text = await errorText();
    expect(text.includes('cancelled'), `the statement was cancelled: ${text}`);
    await shotBoth('cancelled');
  });

  await test('the collection opens in the Documents view and pages forward and back', async () => {
    await page.locator('.explorer').getByRole('button', { name: 'Refresh' }).click();
    const treeRow = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) }).first();
    await treeRow('shop').waitFor({ timeout: 15000 });
    await treeRow('shop').click();
    await treeRow('orders').waitFor({ timeout: 15000 });
    await treeRow('orders').dblclick();
    await page.waitForSelector('.documents-view .document', { timeout: 15000 });
    expect((await docs.count()) === 20, `a page of 20: ${await docs.count()} ${await errorText()}`);
    expect((await docs.first().getAttribute('aria-label')) === '_id: 1', 'sorted by _id');
    await page.waitForSelector('.documents-view .document-count', { timeout: 10000 });
    expect((await page.locator('.document-count').innerText()) === '130 documents', await page.locator('.document-count').innerText());
    await page.getByRole('button', { name: 'Next', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.documents-view .document')?.getAttribute('aria-label') === '_id: 21', null, { timeout: 10000 });
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.documents-view .document')?.getAttribute('aria-label') === '_id: 1', null, { timeout: 10000 });
    await shotBoth('documents');
  });

  await test('a filter narrows the page and the count', async () => {
    await page.getByRole('textbox', { name: 'Filter' }).fill("{ status: 'paid' }");
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.documents-view .document-count')?.textContent === '44 documents', null, { timeout: 10000 }).catch(() => {});
    expect((await page.locator('.document-count').innerText()) === '44 documents', `paid orders: ${await page.locator('.document-count').innerText()}`);
    expect((await docs.nth(1).getAttribute('aria-label')) === '_id: 4', 'the second paid order');
    await page.getByLabel('Layout').selectOption('json');
    await shotBoth('documents-json');
    await page.getByLabel('Layout').selectOption('tree');
  });

  await test('an edit on Production asks first, then saves', async () => {
    await docs.first().getByRole('button', { name: 'Edit', exact: true }).click();
    const editor = page.locator('.modal').getByRole('textbox', { name: 'Document' });
    await editor.waitFor();
    const text = await editor.inputValue();
    expect(text.includes("status: 'paid'"), `the document's text: ${text}`);
    await editor.fill(text.replace("status: 'paid'", "status: 'shipped'"));
    await page.locator('.modal').getByRole('button', { name: 'Save', exact: true }).click();
    await alert.waitFor({ timeout: 10000 });
    expect((await alert.locator('h2').innerText()) === 'Write to production?', 'the production question');
    await shotBoth('confirm-write');
    await alert.locator('.modal-foot button').last().click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
    await page.waitForFunction(() => document.querySelector('.documents-view .document-count')?.textContent === '43 documents', null, { timeout: 10000 }).catch(() => {});
    expect((await page.locator('.document-count').innerText()) === '43 documents', `one paid order fewer: ${await page.locator('.document-count').innerText()} ${await errorText()}`);
  });

  await test('a delete on Production needs the typed name', async () => {
    const label = await docs.first().getAttribute('aria-label');
    await docs.first().getByRole('button', { name: 'Delete', exact: true }).click();
    await alert.waitFor({ timeout: 10000 });
    expect((await alert.locator('h2').innerText()) === 'Run a destructive statement?', 'the destructive question');
    const reasons = await alert.innerText();
    expect(reasons.includes(`Deletes the document ${label} from orders.`), `the reason names the document: ${reasons}`);
    const confirmButton = alert.locator('.modal-foot button').last();
    await alert.locator('input').fill(connName.toLowerCase());
    expect(await confirmButton.isDisabled(), 'a wrong name keeps the button disabled');
    await alert.locator('input').fill(connName);
    await shotBoth('confirm-delete');
    await confirmButton.click();
    await page.waitForFunction((gone) => ![...document.querySelectorAll('.documents-view .document')].some((d) => d.getAttribute('aria-label') === gone), label, { timeout: 10000 }).catch(() => {});
    const labels = await docs.evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    expect(!labels.includes(label), `${label} is gone: ${JSON.stringify(labels)} ${await errorText()}`);
  });

  await test('the indexes side tab lists the _id index', async () => {
    await page.getByRole('button', { name: 'Indexes', exact: true }).click();
    await page.waitForSelector('.documents-view table[aria-label=Indexes] td', { timeout: 10000 });
    const text = await page.locator('.documents-view table[aria-label=Indexes]').innerText();
    expect(text.includes('_id_') && text.includes('{ _id: 1 }'), text);
  });

  await test('the size of an index carries its unit', async () => {
    const size = (await page.locator('.documents-view table[aria-label=Indexes] tr', { hasText: '_id_' }).locator('td').last().innerText()).trim();
    expect(/^\d+(\.\d+)? (B|KB|MB|GB)$/.test(size), `the size of _id_ with its unit: ${size}`);
    await shotBoth('indexes');
  });

  await test('a CSV file is imported into the collection from the explorer', async () => {
    const csv = join(home, 'more-orders.csv');
    writeFileSync(csv, '_id,status,total\n1001,paid,5\n1002,paid,many\n1003,paid,7\n');
    const treeRow = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) }).first();
    await treeRow('orders').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Import…' }).click();
    const dialog = page.locator('.modal[aria-label="Import into orders"]');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.getByPlaceholder('/home/me/data.csv').fill(csv);
    await dialog.getByRole('button', { name: 'Preview', exact: true }).click();
    await dialog.locator('[aria-label="Preview"] td', { hasText: /^many$/ }).waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`no preview: ${await errorText()}`);
    });
    // The fields the sampled documents show are matched by name.
    expect((await dialog.getByLabel('Source of total').inputValue()) === '2', 'total comes from the third field');
    await dialog.getByLabel('Skip invalid rows').check();
    await dialog.getByRole('button', { name: 'Import', exact: true }).click();
    await alert.waitFor({ timeout: 15000 });
    expect((await alert.locator('h2').innerText()) === 'Write to production?', `the question: ${await alert.innerText()}`);
    await alert.locator('.modal-foot button').last().click();
    const result = dialog.locator('[aria-label="Import result"]');
    await page.waitForFunction(() => /Imported 2 rows, 1 invalid row skipped/.test(document.querySelector('[aria-label="Import result"]')?.textContent ?? ''), null, { timeout: 20000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()} ${await dialog.innerText()}`);
    });
    const problem = await result.locator('[aria-label="Problems"] tbody tr').first().locator('td').allTextContents();
    expect(JSON.stringify(problem) === JSON.stringify(['2', 'total', 'total `many` is not a whole number']), `the problem: ${JSON.stringify(problem)}`);
    await shotBoth('import-done');
    await dialog.getByRole('button', { name: 'Close' }).first().click();
  });

  await test('the Documents view exports every document its filter selects', async () => {
    await page.getByRole('button', { name: 'Documents', exact: true }).click();
    await page.getByRole('textbox', { name: 'Filter' }).fill('{ total: { $gt: 1000 } }');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.documents-view .document-count')?.textContent === '30 documents', null, { timeout: 10000 }).catch(() => {});
    const counted = await page.locator('.document-count').innerText();
    await page.locator('.documents-view').getByRole('button', { name: 'Export…' }).click();
    const exportDialog = page.locator('.modal[aria-label="Export"]');
    await exportDialog.waitFor({ timeout: 10000 });
    const file = join(home, 'big-orders.csv');
    await exportDialog.getByPlaceholder('/home/me/export.csv').fill(file);
    await exportDialog.getByRole('button', { name: 'Export', exact: true }).click();
    await exportDialog.waitFor({ state: 'detached', timeout: 10000 });
    const deadline = Date.now() + 20000;
    while (!existsSync(file) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const lines = existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n') : [];
    // More than a page of 20: the export is not the page on screen.
    expect(lines[0] === '_id,status,total' && lines.length === 31, `the file (${counted}): ${lines.slice(0, 3).join(' / ')} … ${lines.length} lines`);
  });

  await test('a held find is ended from the activity monitor', async () => {
    // Back to the editor of the first steps (typeLine writes into the first editor).
    await page.locator('[aria-label="Open tabs"] [role=tab]').first().click();
    await page.waitForSelector('.editor-tab .cm-content');
    await run("db.runCommand({ fakeFault: 1, fault: 'hold', command: 'find' })");
    await run("db.orders.find({ status: 'open' })", { wait: false });
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const pane = page.locator('.monitor, [aria-label=Sessions]').first();
    const proc = page.locator('[aria-label=Sessions] tbody tr', { hasText: "status: 'open'" });
    await proc.waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`the find is not listed: ${await errorText()} ${await pane.innerText().catch(() => '')}`); });
    await shotBoth('monitor');
    await proc.getByRole('button', { name: 'Cancel query' }).click();
    const dialog = page.locator('.modal.confirm');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.locator('.modal-foot button').last().click();
    await proc.waitFor({ state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the find is still listed: ${await pane.innerText().catch(() => '')}`);
    });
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
  fake?.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
