// Two guards one path beside the obvious one, as a user meets them, against
// the real core, the PostgreSQL and the Secret Service of the test services
// and the AI provider stand-in of tests/fakes:
// - a connection imported from a Navicat export with its TLS settings opens
//   in the form at a mode no weaker than the file asked for;
// - passwords in statements the masking must see through (joined onto a
//   literal, a misspelt keyword, the connection's own saved password typed as
//   a literal) reach neither History nor the assistant's prompts (Explain
//   query, Explain error); a plan's refusal echoing a value is shown masked.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-masking-import.mjs
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, finish, launchPage, realRun, shotsInBothThemes, startPythonFake, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_PG_PW_USER', 'CV_PG_PW_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'masking-import',
);
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, user: process.env.CV_PG_PW_USER, password: process.env.CV_PG_PW_PASSWORD };
const KEY = 'e2e-mask-key-R4t2';
// Each statement, the secret it holds, and what the server answers (each is refused, and reaches History all the same).
const statements = [
  ["DO $$ BEGIN EXECUTE 'ALTER ROLE cv_e2e_nobody PASSWORD ' || quote_literal('e2e-concat-W5'); END $$", 'e2e-concat-W5', 'cv_e2e_nobody'],
  ["ALTER ROLE cv_e2e_nobody PASWORD 'e2e-misspelt-W6'", 'e2e-misspelt-W6', 'pasword'],
  [`SELECT '${pg.password}' AS typed FROM cv_e2e_no_such_table`, pg.password, 'cv_e2e_no_such_table'],
];

// A statement whose plan the server refuses, echoing the value joined onto the password's keyword.
const explained = ["SELECT 'ALTER ROLE cv_e2e_nobody PASSWORD ' || 'e2e-explain-W9'::int", 'e2e-explain-W9'];

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-masking-home-'));
const ca = join(home, 'ca.pem');
writeFileSync(ca, '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n');
const ncx = join(home, 'navicat.ncx');
writeFileSync(ncx, `<?xml version="1.0" encoding="UTF-8"?>
<Connections Ver="1.5">
  <Connection ConnectionName="Navicat PG" ConnType="POSTGRESQL" Host="${pg.host}" Port="${pg.port}" Database="postgres"
    UserName="${pg.user}" SSL="true" SSL_PGSSLMode="REQUIRE" SSL_CACert="${ca}"/>
  <Connection ConnectionName="Navicat Later" ConnType="POSTGRESQL" Host="${pg.host}" Port="${pg.port}" Database="postgres"
    UserName="${pg.user}" SSL="true" SSL_PGSSLMode="VERIFY_SOMETHING_NEW"/>
</Connections>`);
const fake = startPythonFake('ai_provider_fake.py', ['--key', KEY]);
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'masking-import-failed.png')) });
try {
  const { port } = await fake.started;
  const base = `http://127.0.0.1:${port}`;
  const control = async (path, body) => (await fetch(base + path, { method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body) })).json();
  const prompts = async () => (await control('/_fake/requests')).map((r) => Buffer.from(r.body_b64, 'base64').toString());
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const shotBoth = shotsInBothThemes(() => page, shots, 'masking-import');
  const form = page.locator('.modal');
  const panel = page.locator('.assistant-panel');
  const settingsPage = page.locator('.settings-page');
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const typeSql = async (sql) => {
    await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Shift+Control+Home');
    await page.keyboard.press('Delete');
    await page.keyboard.insertText(sql);
    await page.keyboard.press('Escape');
  };

  await page.goto(url);
  await test('the start view', async () => {
    await expectStartView(page);
  });

  await test('a Navicat connection with require and a CA file opens in the form at verify-ca', async () => {
    await page.getByRole('button', { name: 'Import from other tools…' }).click();
    const dialog = page.locator('.modal[aria-label="Import connections"]');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.getByText('Looking for').waitFor({ state: 'detached', timeout: 15000 });
    await dialog.getByLabel('Tool').selectOption('navicat');
    await dialog.getByRole('textbox', { name: 'File or folder' }).fill(ncx);
    await dialog.getByRole('button', { name: 'Read', exact: true }).click();
    await dialog.locator('.import-preview').waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no preview: ${await dialog.innerText()}`); });
    // A mode this build does not know is offered at its strictest and named among the notes, not among what is left out.
    const notes = await dialog.getByRole('list', { name: 'Notes' }).innerText();
    expect(notes.includes('Navicat Later: the TLS setting SSL_PGSSLMode=VERIFY_SOMETHING_NEW is not known here'), `the notes: ${notes}`);
    expect((await dialog.getByRole('list', { name: 'Not offered' }).count()) === 0, 'nothing is left out');
    await shotBoth('navicat-preview');
    await dialog.getByRole('button', { name: 'Import 2' }).click();
    await dialog.locator('.import-summary').waitFor({ timeout: 15000 });
    await dialog.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('button', { name: 'More actions for Navicat PG' }).click();
    await page.getByRole('menuitem', { name: 'Edit', exact: true }).click();
    await form.locator('summary', { hasText: 'TLS' }).click();
    // libpq checks the chain against a root certificate it is given, even under require.
    const mode = await form.getByLabel('SSL mode').inputValue();
    expect(mode === 'verify-ca', `the imported mode: ${mode}`);
    const caField = await form.getByRole('textbox', { name: 'CA certificate', exact: true }).inputValue();
    expect(caField === ca, `the CA file came along: ${caField}`);
    await shotBoth('navicat-tls');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
  });

  await test('the assistant is set up with the stand-in provider', async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).first().click();
    await page.locator('.settings-nav').getByRole('button', { name: 'AI assistant' }).click();
    await settingsPage.getByLabel('Turn on the AI assistant').check();
    await settingsPage.getByLabel('Provider').selectOption('custom');
    await settingsPage.getByLabel('Custom endpoint').fill(`${base}/v1`);
    await settingsPage.getByRole('button', { name: 'Save', exact: true }).click();
    const row = settingsPage.locator('tr', { hasText: 'Custom (OpenAI-compatible)' });
    await row.locator('td', { hasText: 'Not set' }).waitFor({ timeout: 10000 });
    await row.getByLabel('API key for Custom (OpenAI-compatible)').fill(KEY);
    await row.getByRole('button', { name: 'Save key' }).click();
    await row.locator('td', { hasText: 'Saved' }).waitFor({ timeout: 10000 });
    await settingsPage.getByRole('button', { name: 'Load models' }).click();
    await settingsPage.getByRole('list', { name: 'Models' }).getByRole('button', { name: 'fake-chat' }).click({ timeout: 15000 });
    await settingsPage.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => !document.querySelector('.settings-actions button.primary:not([disabled])'), null, { timeout: 10000 });
    await page.getByRole('button', { name: 'Close Settings' }).click();
  });

  await test('passwords the masking must see through reach neither History nor the assistant', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^PostgreSQL$/ }) }).click();
    const fill = async (label, value, role = 'textbox') => form.getByRole(role, { name: label, exact: true }).fill(value);
    await fill('Name', 'E2E Masked');
    await fill('Host', pg.host);
    await fill('Port', pg.port, 'spinbutton');
    await fill('Database', 'postgres');
    await fill('Username', pg.user);
    await form.getByLabel('Password', { exact: true }).fill(pg.password);
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('prefer');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await page.locator('.editor-tab').getByLabel('Connection').selectOption({ label: 'E2E Masked' });
    await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await page.keyboard.press('Control+Shift+A');
    await panel.waitFor({ timeout: 5000 });
    for (const [sql, secret, answer] of statements) {
      await typeSql(sql);
      await page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Run', exact: true }).click();
      await page.locator('.editor-tab .results .error-view', { hasText: answer }).waitFor({ timeout: 15000 }).catch(async () => {
        throw new Error(`no refusal of ${sql}: ${await page.locator('.editor-tab .results').innerText()}`);
      });
      expect(!(await page.locator('.editor-tab .results').innerText()).includes(secret), `the error holds no ${secret}`);
      // Both prompts: the statement explained, and its error.
      for (const task of ['Explain query', 'Explain error']) {
        await control('/_fake/reset', []);
        await control('/_fake/script', [{ text: 'Explained.' }]);
        await panel.getByRole('button', { name: task, exact: true }).click();
        const disclosure = panel.getByRole('region', { name: 'What will be sent' });
        const answered = panel.getByRole('region', { name: 'Answer' }).getByText('Explained.');
        await disclosure.or(answered).first().waitFor({ timeout: 15000 });
        if (await disclosure.isVisible()) {
          expect(!(await disclosure.innerText()).includes(secret), `the disclosure holds no ${secret}`);
          await panel.getByLabel("Don't show again for this connection").check();
          await disclosure.getByRole('button', { name: 'Send', exact: true }).click();
        }
        // The last task's answer reads the same: wait for this task's own request.
        let sent = [];
        for (let i = 0; i < 60 && sent.length === 0; i++) {
          sent = await prompts();
          if (sent.length === 0) await page.waitForTimeout(250);
        }
        await answered.waitFor({ timeout: 15000 });
        expect(sent.length === 1, `${task} sent one prompt: ${sent.length}`);
        expect(!sent[0].includes(secret), `the ${task} prompt holds no ${secret}: ${sent[0].slice(0, 400)}`);
      }
    }
    // A plan the server refuses echoing the statement's value: the screen shows the refusal, masked.
    await typeSql(explained[0]);
    await page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Explain', exact: true }).click();
    await page.locator('.editor-tab .results .error-view', { hasText: 'invalid input syntax for type integer' }).waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no refusal of the plan: ${await page.locator('.editor-tab .results').innerText()}`);
    });
    const refusal = await page.locator('.editor-tab .results').innerText();
    expect(!refusal.includes(explained[1]), `the plan's error holds no ${explained[1]}: ${refusal}`);
    await shotBoth('explain-masked');
    // History is written in the background: open it again until every run is there.
    let shown = [];
    for (let round = 0; round < 20 && shown.length < statements.length; round++) {
      await page.getByRole('tab', { name: 'History', exact: true }).click();
      await page.waitForSelector('.history .muted', { timeout: 10000 });
      await page.waitForTimeout(300);
      shown = await page.locator('.history-entry pre').allTextContents();
      if (shown.length < statements.length) await page.getByRole('tab', { name: 'Explorer', exact: true }).click();
    }
    expect(shown.length >= statements.length, `every run is in History: ${JSON.stringify(shown)}`);
    const all = await page.locator('.history').innerText();
    for (const [, secret] of statements) expect(!all.includes(secret), `History holds no ${secret}`);
    await shotBoth('history-masked');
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
  if (core) {
    for (const [, secret] of [...statements, explained]) {
      if (core.stderr().includes(secret)) {
        counts.failed++;
        console.log(`FAIL the log holds ${secret}`);
      }
    }
  }
  fake.close();
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
