// Secrets as a user meets them, against the real core and the PostgreSQL and
// MariaDB of the test services: password statements in the spellings a
// server accepts come back masked in History, a refused MariaDB sign-in still
// says whether a password was given, the data folder the core made under
// a permissive umask is the user's alone, the editor tab left holding a
// password statement is kept out of the store in the clear and comes back
// whole after a reload, and a password the keychain lost is asked for, not
// shown as saved. Then a core without a keychain: a password typed in a tab
// is kept masked, and the tab that comes back says so.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-secrets.mjs
// Screenshots go to E2E_SHOTS (default: a temporary folder).
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, launchPage, realRun, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_PG_PW_USER', 'CV_PG_PW_PASSWORD', 'CV_MARIADB_HOST', 'CV_MARIADB_PORT', 'CV_MARIADB_USER', 'CV_SECRET_SERVICE_WRAPPER'],
  'secrets',
);

// Each spelling PostgreSQL reads as a password, and one it refuses (a
// keyword typed short): the role it names, the secret it holds, the
// statement as History shows it and what the server's refusal says.
const statements = [
  ['cv_e2e_probe1', "PASSWORD'e2e-glued-W1'", 'e2e-glued-W1', "PASSWORD'***'", 'cv_e2e_probe1'],
  ['cv_e2e_probe2', 'PASSWORD /*c*/ $$e2e-dollar-W2$$', 'e2e-dollar-W2', 'PASSWORD /*c*/ $$***$$', 'cv_e2e_probe2'],
  ['cv_e2e_probe3', "PASSWORD U&'e2e-unicode-W3'", 'e2e-unicode-W3', "PASSWORD U&'***'", 'cv_e2e_probe3'],
  ['cv_e2e_probe4', "PASS 'e2e-short-W5'", 'e2e-short-W5', "PASS '***'", /pass/i],
];

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-secrets-home-'));
const bareHome = mkdtempSync(join(tmpdir(), 'cv-e2e-secrets-bare-'));
let core = null;
let bare = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'secrets-failed.png')) });
const oldUmask = process.umask(0);
try {
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  process.umask(oldUmask);
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const form = page.locator('.modal');
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const newConnection = async (engine) => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: new RegExp(`^${engine}$`) }) }).click();
  };
  const fill = async (label, value, role = 'textbox') => form.getByRole(role, { name: label, exact: true }).fill(value);

  await page.goto(url);

  await test('the start view of a fresh data folder', async () => {
    await expectStartView(page);
  });

  await test('a refused MariaDB sign-in says a password was given', async () => {
    await newConnection('MariaDB');
    await fill('Name', 'E2E MariaDB');
    await fill('Host', process.env.CV_MARIADB_HOST);
    await fill('Port', process.env.CV_MARIADB_PORT, 'spinbutton');
    await fill('Username', process.env.CV_MARIADB_USER);
    await form.getByLabel('Password', { exact: true }).fill('e2e-wrong-W4');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .error-view', { timeout: 20000 });
    const text = await errorText();
    expect(text.includes('(using password: YES)'), `the message keeps the phrase: ${text}`);
    expect(!text.includes('e2e-wrong-W4'), `the message holds no password: ${text}`);
    await page.screenshot({ path: join(shots, 'secrets-refused-sign-in.png') });
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
  });

  await test('password statements run on PostgreSQL come back masked in History', async () => {
    await newConnection('PostgreSQL');
    await fill('Name', 'E2E Postgres');
    await fill('Host', process.env.CV_PG_HOST);
    await fill('Port', process.env.CV_PG_PORT, 'spinbutton');
    await fill('Database', 'postgres');
    await fill('Username', 'postgres');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await page.locator('.editor-tab').getByLabel('Connection').selectOption({ label: 'E2E Postgres' });
    for (const [role, password, secret, , refusal] of statements) {
      await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
      await page.keyboard.press('Control+End');
      await page.keyboard.press('Shift+Control+Home');
      await page.keyboard.press('Delete');
      await page.keyboard.insertText(`ALTER ROLE ${role} ${password}`);
      await page.keyboard.press('Escape');
      await page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Run', exact: true }).click();
      // The role does not exist: the server refuses the statement, which reaches History all the same.
      await page.locator('.editor-tab .error-view', { hasText: refusal }).waitFor({ timeout: 15000 }).catch(async () => {
        throw new Error(`no answer for ${role}: ${await page.locator('.editor-tab').innerText()}`);
      });
      const refused = (await page.locator('.editor-tab .error-view').allTextContents()).join(' | ');
      expect(!refused.includes(secret), `the refusal on screen holds no ${secret}: ${refused}`);
    }
    // History is written in the background: open it again until every run is there.
    let shown = [];
    for (let round = 0; round < 20 && shown.length < statements.length; round++) {
      await page.getByRole('tab', { name: 'History', exact: true }).click();
      await page.waitForSelector('.history .muted', { timeout: 10000 });
      await page.waitForTimeout(300);
      shown = await page.locator('.history-entry pre').allTextContents();
      if (shown.length < statements.length) await page.getByRole('tab', { name: 'Explorer', exact: true }).click();
    }
    const all = await page.locator('.history').innerText();
    for (const [role, , secret, masked] of statements) {
      expect(shown.includes(`ALTER ROLE ${role} ${masked}`), `History shows the ${role} statement masked: ${JSON.stringify(shown)}`);
      expect(!all.includes(secret), `History holds no ${secret}`);
    }
    await page.screenshot({ path: join(shots, 'secrets-history.png') });
  });

  await test('the data folder and the store are the user\'s alone, and hold no password typed in a tab', async () => {
    // Long past the second after the last key, when the tab's text is stored.
    await page.waitForTimeout(3000);
    const data = join(home, 'data');
    const [folder] = readdirSync(data);
    const mode = (path) => (statSync(path).mode & 0o777).toString(8);
    expect(mode(data) === '700', `the data home: ${mode(data)}`);
    expect(mode(join(data, folder)) === '700', `the data folder: ${mode(join(data, folder))}`);
    for (const name of ['corvalith.db', 'corvalith.db-wal', 'corvalith.db-shm']) {
      const path = join(data, folder, name);
      expect(mode(path) === '600', `${name}: ${mode(path)}`);
      const bytes = readFileSync(path, 'latin1');
      for (const [, , secret] of statements) expect(!bytes.includes(secret), `${name} holds ${secret}`);
    }
  });

  await test('no page errors', async () => {
    expect(problems.length === 0, problems.join(' | '));
  });

  await test('after a reload the tab comes back with the password statement as it was typed', async () => {
    const [role, password] = statements[statements.length - 1];
    const typed = `ALTER ROLE ${role} ${password}`;
    page.once('dialog', (d) => void d.accept());
    await page.reload();
    await page.locator('.conn-list .conn').filter({ hasText: 'E2E Postgres' }).getByRole('button', { name: 'Connect' }).click({ timeout: 15000 });
    const shown = async () => page.evaluate(() => [...document.querySelectorAll('.editor-tab .cm-content')].map((e) => e.innerText));
    await page.waitForFunction((t) => [...document.querySelectorAll('.editor-tab .cm-content')].some((e) => e.innerText === t), typed, { timeout: 20000 }).catch(async () => {
      throw new Error(`the tab did not come back whole: ${JSON.stringify(await shown())}`);
    });
    const notice = await page.locator('.editor-tab .banner').allTextContents();
    expect(!notice.some((n) => n.includes('could not be kept')), `the tab says nothing was lost: ${notice.join(' | ')}`);
    await page.screenshot({ path: join(shots, 'secrets-tab-back.png') });
  });

  await test('a password the keychain no longer holds is asked for, and the form does not call it saved', async () => {
    await page.getByRole('button', { name: /Connections|Home/ }).first().click();
    await newConnection('PostgreSQL');
    await fill('Name', 'E2E Lost Key');
    await fill('Host', process.env.CV_PG_HOST);
    await fill('Port', process.env.CV_PG_PORT, 'spinbutton');
    await fill('Database', 'postgres');
    await fill('Username', process.env.CV_PG_PW_USER);
    await form.getByLabel('Password', { exact: true }).fill(process.env.CV_PG_PW_PASSWORD);
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 });
    // A core on the same data folder with a keychain of its own: the record says saved, the keychain has nothing.
    await core.close();
    core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
    await page.goto(await core.url);
    await expectStartView(page);
    await page.locator('.conn-list .conn').filter({ hasText: 'E2E Lost Key' }).getByRole('button', { name: 'Connect' }).click();
    await form.locator('.password-asked').waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no form asking for the password: ${await errorText()}`);
    });
    const field = form.locator('.password-field');
    const text = await field.innerText();
    expect(!/\bsaved\b/.test(text), `the field does not say saved: ${text}`);
    const focused = await page.evaluate(() => document.activeElement?.getAttribute('type'));
    expect(focused === 'password', `the password field has the focus: ${focused}`);
    await page.screenshot({ path: join(shots, 'secrets-lost-key.png') });
    await page.keyboard.insertText(process.env.CV_PG_PW_PASSWORD);
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
  });

  await test('without a keychain a password typed in a tab is kept masked, and the tab that comes back says so', async () => {
    bare = startServe({ exe, home: bareHome });
    await page.goto(await bare.url);
    await expectStartView(page);
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
    await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await page.keyboard.insertText("ALTER ROLE cv_e2e_bare PASSWORD 'e2e-nokeychain-W6'");
    await page.waitForTimeout(3000);
    const data = join(bareHome, 'data');
    const [folder] = readdirSync(data);
    let all = '';
    for (const name of ['corvalith.db', 'corvalith.db-wal']) {
      const bytes = readFileSync(join(data, folder, name), 'latin1');
      expect(!bytes.includes('e2e-nokeychain-W6'), `${name} holds the password`);
      all += bytes;
    }
    expect(all.includes("PASSWORD '***'"), 'the store keeps the rest of the text');
    page.once('dialog', (d) => void d.accept());
    await page.reload();
    const banner = page.locator('.editor-tab .banner', { hasText: 'could not be kept' });
    await banner.waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no notice on the tab: ${await page.locator('.editor-tab').innerText().catch(() => 'no tab')}`);
    });
    const text = await page.locator('.editor-tab .cm-content').innerText();
    expect(text === "ALTER ROLE cv_e2e_bare PASSWORD '***'", `the tab shows the masked text: ${text}`);
    await page.screenshot({ path: join(shots, 'secrets-tab-masked.png') });
    await banner.getByRole('button', { name: 'Dismiss' }).click();
    await banner.waitFor({ state: 'detached', timeout: 5000 });
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL setting up the run\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
} finally {
  process.umask(oldUmask);
  await browser?.close();
  await core?.close();
  await bare?.close();
  if (counts.failed && core) console.log(`core stderr:\n${core.stderr().split('\n').slice(-30).join('\n')}`);
  if (core && /e2e-(glued|dollar|unicode|wrong|nokeychain)-W\d/.test(core.stderr() + (bare?.stderr() ?? ''))) {
    counts.failed++;
    console.log('FAIL the log holds a secret');
  }
  rmSync(home, { recursive: true, force: true });
  rmSync(bareHome, { recursive: true, force: true });
}
console.log(`screenshots in ${shots}`);
console.log(`${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
