// The packaged page against the real core and an HTTPS listener with a
// self-signed certificate (tests/fakes/https_log_fake.py): a new libSQL
// connection starts on verify-full, its Test is refused with the TLS error
// and the listener saw no request, so no token; prefer and disable show the
// warning beside the SSL mode; a connection saved on prefer opens again on
// prefer, with the warning.
//   CORVALITH_EXE=… node e2e/real-tls.mjs
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, finish, launchPage, realRun, shotsInBothThemes, startPythonFake, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun([], 'tls');
const work = mkdtempSync(join(tmpdir(), 'cv-e2e-tls-'));
const home = join(work, 'home');
const log = join(work, 'https.log');
const token = 'libsql-token-never-sent';
const notVerified = "The server certificate is not verified, so the server's identity is not checked.";
const tlsOff = 'TLS is off: passwords and data cross the network unencrypted.';

const listener = startPythonFake('https_log_fake.py', ['--log', log]);
const { port } = await listener.started;
const records = () => {
  try {
    return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};

let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'tls-failed.png')) });
try {
  core = startServe({ exe, home });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const shotBoth = shotsInBothThemes(() => page, shots, 'tls');
  const form = page.locator('.modal');
  const note = () => form.locator('[role=note]');
  const noteText = async () => ((await note().count()) ? await note().innerText() : null);

  await page.goto(url);

  await test('a new libSQL connection starts on verify-full, without a warning', async () => {
    await expectStartView(page);
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^libSQL$/ }) }).click();
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Edge libSQL');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(port));
    await form.getByLabel('API token', { exact: true }).fill(token);
    await form.locator('summary', { hasText: 'TLS' }).click();
    const mode = await form.getByLabel('SSL mode').inputValue();
    expect(mode === 'verify-full', `the SSL mode of a new connection: ${mode}`);
    expect((await noteText()) === null, `no warning under verify-full: ${await noteText()}`);
    await shotBoth('verify-full');
  });

  await test('its Test is refused with the TLS error, and the listener got no request and no token', async () => {
    writeFileSync(log, '');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    const text = await errorText();
    expect((await form.locator('.banner.ok').count()) === 0, 'the test did not connect');
    expect(text.includes('Check the SSL mode and the server certificate.'), `the TLS error: ${text}`);
    const seen = records();
    expect(seen.some((r) => r.handshake === 'failed'), `the client refused the handshake: ${JSON.stringify(seen)}`);
    expect(!seen.some((r) => r.method), `no request reached the listener: ${JSON.stringify(seen)}`);
    expect(!readFileSync(log, 'utf8').includes(token), 'the token never reached the listener');
    await shotBoth('refused');
  });

  await test('prefer and disable show the warning beside the SSL mode', async () => {
    await form.getByLabel('SSL mode').selectOption('prefer');
    expect((await noteText()) === notVerified, `prefer: ${await noteText()}`);
    await shotBoth('prefer');
    await form.getByLabel('SSL mode').selectOption('disable');
    expect((await noteText()) === tlsOff, `disable: ${await noteText()}`);
    await shotBoth('disable');
    await form.getByLabel('SSL mode').selectOption('verify-ca');
    expect((await noteText()) === null, `verify-ca: ${await noteText()}`);
  });

  await test('a connection saved on prefer opens again on prefer, with the warning', async () => {
    await form.getByLabel('SSL mode').selectOption('prefer');
    // No secret store answers here, so it is saved without its token.
    await form.getByLabel('API token', { exact: true }).fill('');
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 15000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    await page.getByRole('button', { name: 'More actions for Edge libSQL' }).click();
    await page.getByRole('menuitem', { name: 'Edit', exact: true }).click();
    await form.locator('summary', { hasText: 'TLS' }).click();
    const mode = await form.getByLabel('SSL mode').inputValue();
    expect(mode === 'prefer', `the saved SSL mode: ${mode}`);
    expect((await noteText()) === notVerified, `the saved connection's warning: ${await noteText()}`);
    await shotBoth('saved-prefer');
    expect(problems.length === 0, `no console errors: ${problems.join(' | ')}`);
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e?.stack ?? e}`);
} finally {
  await browser?.close().catch(() => {});
  await core?.close();
  if (counts.failed && core) console.log(`core stderr:\n${core.stderr().split('\n').slice(-30).join('\n')}`);
  listener.close();
  rmSync(work, { recursive: true, force: true });
}
finish(counts, shots);
