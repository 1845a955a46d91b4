// The AI assistant as a user meets it, against the real core, the PostgreSQL
// of the test services and the provider stand-in of tests/fakes on loopback,
// set as the custom provider's endpoint the way a user with a local model
// server sets it: a key stored (and never written to the data folder), the
// model list, Write SQL with its disclosure, Send, Insert into editor with
// nothing run, a 401 that echoes the key shown masked, Cancel during a slow
// reply, and an answer holding markup shown as text.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-ai.mjs
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, finish, launchPage, psqlAs, realRun, shotsInBothThemes, startPythonFake, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_PG_HOST', 'CV_PG_PORT', 'CV_SECRET_SERVICE_WRAPPER'], 'ai');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const KEY = 'e2e-ai-key-Q7x9';
const TABLE = 'cv_ai_e2e_never_run';

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-ai-home-'));
const fake = startPythonFake('ai_provider_fake.py', ['--key', KEY]);
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'ai-failed.png')) });
try {
  const { port } = await fake.started;
  const base = `http://127.0.0.1:${port}`;
  const control = async (path, body) => (await fetch(base + path, { method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body) })).json();
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const shot = shotsInBothThemes(() => page, shots, 'ai');
  const panel = page.locator('.assistant-panel');
  const settingsPage = page.locator('.settings-page');
  psqlAs(pg, `drop table if exists ${TABLE}`);

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('Settings → AI assistant: turn it on with the custom endpoint and store a key', async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).first().click();
    await page.locator('.settings-nav').getByRole('button', { name: 'AI assistant' }).click();
    await settingsPage.getByLabel('Turn on the AI assistant').check();
    await settingsPage.getByLabel('Provider').selectOption('custom');
    await settingsPage.getByLabel('Custom endpoint').fill(`${base}/v1`);
    await settingsPage.getByRole('button', { name: 'Save', exact: true }).click();
    const row = settingsPage.locator('tr', { hasText: 'Custom (OpenAI-compatible)' });
    await row.locator('td', { hasText: 'Not set' }).waitFor({ timeout: 10000 });
    const field = row.getByLabel('API key for Custom (OpenAI-compatible)');
    await field.fill(KEY);
    await row.getByRole('button', { name: 'Save key' }).click();
    await row.locator('td', { hasText: 'Saved' }).waitFor({ timeout: 10000 });
    expect((await field.inputValue()) === '', 'the key field clears once the key is stored');
  });

  await test('Load models lists the chat models and one is chosen', async () => {
    await settingsPage.getByRole('button', { name: 'Load models' }).click();
    const list = settingsPage.getByRole('list', { name: 'Models' });
    await list.waitFor({ timeout: 15000 });
    const names = await list.locator('li').allTextContents();
    expect(JSON.stringify(names) === JSON.stringify(['fake-chat', 'gpt-test']), `the models: ${JSON.stringify(names)}`);
    // In a window too short for the whole page the list still shows every model.
    await page.setViewportSize({ width: 1100, height: 560 });
    const seen = await list.evaluate((ul) => {
      const box = ul.getBoundingClientRect();
      return { list: box.height, items: [...ul.querySelectorAll('li')].map((li) => li.getBoundingClientRect()).map((r) => r.height > 0 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1) };
    });
    expect(seen.list > 0 && seen.items.every(Boolean), `every model is in view: ${JSON.stringify(seen)}`);
    await shot('settings-short-window');
    await page.setViewportSize({ width: 1440, height: 900 });
    await list.getByRole('button', { name: 'fake-chat' }).click();
    await settingsPage.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => !document.querySelector('.settings-actions button.primary:not([disabled])'), null, { timeout: 10000 });
    await shot('settings');
  });

  await test('Write SQL shows the disclosure before anything is sent', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^PostgreSQL$/ }) }).click();
    const form = page.locator('.modal');
    const fill = async (label, value, role = 'textbox') => form.getByRole(role, { name: label, exact: true }).fill(value);
    await fill('Name', 'E2E AI Postgres');
    await fill('Host', pg.host);
    await fill('Port', pg.port, 'spinbutton');
    await fill('Database', 'postgres');
    await fill('Username', 'postgres');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 });
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await page.locator('.editor-tab').getByLabel('Connection').selectOption({ label: 'E2E AI Postgres' });
    await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await page.keyboard.press('Control+Shift+A');
    await panel.waitFor({ timeout: 5000 });
    await control('/_fake/reset', []);
    await control('/_fake/script', [{ text: `This creates it:\n\`\`\`sql\nCREATE TABLE ${TABLE}(id int);\n\`\`\`` }]);
    await panel.getByLabel('Question for the assistant').fill('make a table for the e2e run');
    await panel.getByRole('button', { name: 'Write SQL' }).click();
    const disclosure = panel.getByRole('region', { name: 'What will be sent' });
    await disclosure.waitFor({ timeout: 15000 });
    const text = await disclosure.innerText();
    expect(text.includes(`Custom endpoint ${base}/v1`), `the provider: ${text}`);
    expect(text.includes('fake-chat'), `the model: ${text}`);
    expect(text.includes('Your question') && text.includes('Row data') && text.includes('Query results'), `sent and not sent: ${text}`);
    expect((await control('/_fake/requests')).length === 0, 'nothing reached the provider before Send');
    await shot('disclosure');
  });

  await test('Send, then Insert into editor puts the SQL there without running it', async () => {
    await panel.getByRole('button', { name: 'Send', exact: true }).click();
    const answer = panel.getByRole('region', { name: 'Answer' });
    await answer.waitFor({ timeout: 15000 });
    expect((await answer.innerText()).includes('Answer from fake-chat'), 'the model is shown');
    await shot('answer');
    await answer.getByRole('button', { name: 'Insert into editor' }).click();
    const editorText = await page.locator('.editor-tab .cm-content').innerText();
    expect(editorText.includes(`CREATE TABLE ${TABLE}(id int);`), `the editor holds the SQL: ${editorText}`);
    const sent = await control('/_fake/requests');
    expect(sent.length === 1 && sent[0].path === '/v1/chat/completions', `one request: ${JSON.stringify(sent.map((r) => r.path))}`);
    const auth = sent[0].headers.find(([k]) => k === 'authorization');
    expect(auth && auth[1] === `Bearer ${KEY}`, 'the stored key went to the endpoint');
    await page.waitForTimeout(500);
    expect(psqlAs(pg, `select count(*) from pg_class where relname = '${TABLE}'`) === '0', 'nothing was run');
  });

  await test('a 401 that echoes the key is shown masked, with the way to the settings', async () => {
    await control('/_fake/script', [{ status: 401, json: { error: { message: `Incorrect API key provided: ${KEY}` } } }]);
    await panel.getByRole('button', { name: 'Summarize schema' }).click();
    await panel.getByRole('button', { name: 'Send', exact: true }).click();
    const error = panel.locator('.error-view');
    await error.waitFor({ timeout: 15000 });
    const text = await error.innerText();
    expect(text.includes('401 Unauthorized') && text.includes('***'), `the error: ${text}`);
    expect(!(await page.locator('body').innerText()).includes(KEY), 'the page never shows the key');
    expect(await error.getByRole('button', { name: 'Open Settings → AI assistant' }).isVisible(), 'the error offers the settings');
    await shot('error');
  });

  await test('Cancel during a slow reply drops it, and the next ask works', async () => {
    await control('/_fake/script', [{ delay: 3, text: 'SLOW ANSWER' }]);
    await panel.getByRole('button', { name: 'Write SQL' }).click();
    await panel.getByLabel("Don't show again for this connection").check();
    await panel.getByRole('button', { name: 'Send', exact: true }).click();
    await panel.getByText(/Waiting for the answer… \d+ s/).waitFor({ timeout: 5000 });
    await shot('waiting');
    await panel.getByRole('button', { name: 'Cancel', exact: true }).click();
    await panel.getByText('Cancelled. A late answer is dropped.').waitFor({ timeout: 5000 });
    await page.waitForTimeout(3500);
    expect(!(await panel.innerText()).includes('SLOW ANSWER'), 'the late reply is dropped');
    // The disclosure is skipped for this connection now.
    await control('/_fake/script', [{ text: 'Look: <img src=x onerror=alert(1)> and\n```sql\nSELECT 1;\n```' }]);
    await panel.getByRole('button', { name: 'Write SQL' }).click();
    const answer = panel.getByRole('region', { name: 'Answer' });
    await answer.waitFor({ timeout: 15000 });
    expect(await panel.getByRole('region', { name: 'What will be sent' }).count() === 0, 'no disclosure after "Don\'t show again"');
    expect((await answer.innerText()).includes('<img src=x onerror=alert(1)>'), 'the markup is shown as text');
    expect((await page.locator('.assistant-panel img').count()) === 0, 'no element comes from the answer');
    await shot('markup');
    // Replace selection puts the SQL in place of the selected text.
    await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await page.keyboard.press('Control+A');
    await answer.getByRole('button', { name: 'Replace selection' }).click();
    const replaced = await page.locator('.editor-tab .cm-content').innerText();
    expect(replaced.trim() === 'SELECT 1;', `the editor after Replace selection: ${replaced}`);
  });

  await test('Explain error sends the statement and the error of the last run', async () => {
    await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await page.keyboard.press('Control+A');
    await page.keyboard.insertText('SELECT * FROM cv_ai_e2e_missing');
    await page.keyboard.press('Escape');
    await page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Run', exact: true }).click();
    await page.locator('.editor-tab .results', { hasText: 'does not exist' }).first().waitFor({ timeout: 15000 });
    await control('/_fake/reset', []);
    await control('/_fake/script', [{ text: 'The table does not exist.' }]);
    await panel.getByRole('button', { name: 'Explain error' }).click();
    await panel.getByRole('region', { name: 'Answer' }).getByText('The table does not exist.').waitFor({ timeout: 15000 });
    const [sent] = await control('/_fake/requests');
    const body = JSON.parse(Buffer.from(sent.body_b64, 'base64').toString());
    const user = body.messages[1].content;
    expect(user.includes('SELECT * FROM cv_ai_e2e_missing') && user.includes('\nError: ') && user.includes('does not exist'), `the prompt: ${user}`);
  });

  await test('Insert into editor after a statement without ";" ends that statement first', async () => {
    await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await page.keyboard.press('Control+End');
    await control('/_fake/script', [{ text: 'Count them:\n```sql\nSELECT count(*) FROM pg_class\n```' }]);
    await panel.getByLabel('Question for the assistant').fill('count the relations');
    await panel.getByRole('button', { name: 'Write SQL' }).click();
    const answer = panel.getByRole('region', { name: 'Answer' });
    await answer.getByText('SELECT count(*) FROM pg_class').waitFor({ timeout: 15000 });
    await answer.getByRole('button', { name: 'Insert into editor' }).click();
    const text = (await page.locator('.editor-tab .cm-content').innerText()).trim();
    expect(/^SELECT \* FROM cv_ai_e2e_missing;\nSELECT count\(\*\) FROM pg_class;?$/.test(text), `two statements, the first ended: ${JSON.stringify(text)}`);
    await shot('inserted-after-statement');
  });

  await test('the data folder and the log hold no key', async () => {
    const data = join(home, 'data');
    for (const folder of readdirSync(data)) {
      for (const name of readdirSync(join(data, folder))) {
        const path = join(data, folder, name);
        if (!statSync(path).isFile()) continue;
        expect(!readFileSync(path, 'latin1').includes(KEY), `${name} holds the key`);
      }
    }
    expect(!core.stderr().includes(KEY), 'the log holds the key');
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
  fake.close();
  try {
    psqlAs(pg, `drop table if exists ${TABLE}`);
  } catch {
    // The server may be gone already; the run has said so.
  }
  if (counts.failed && core) console.log(`core stderr:\n${core.stderr().split('\n').slice(-30).join('\n')}`);
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
