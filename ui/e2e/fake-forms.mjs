// Half-filled forms and a page reload, against the stand-in bridge: a New
// connection dialog with typed fields has the browser ask before the page
// goes, and a data compare tab comes back after the reload with what was
// typed in it.
//   node e2e/fake-forms.mjs
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { startFakeCore } from './fake-core.mjs';
import { expect, findChromium, launchPage, reloadAsked, steps } from './harness.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shots = process.env.E2E_SHOTS ?? mkdtempSync(join(tmpdir(), 'cv-e2e-forms-'));
mkdirSync(shots, { recursive: true });
const executablePath = findChromium();
if (!executablePath) {
  console.log('0 passed, 1 failed');
  console.error('No Chromium found: install the chromium package (scripts/install-deps.sh).');
  process.exit(1);
}
if (!existsSync(join(uiDir, 'dist', 'index.html'))) execFileSync('npm', ['run', 'build'], { cwd: uiDir, stdio: 'inherit' });

const server = await startFakeCore();
const { browser, page, problems } = await launchPage(executablePath);
const { test, counts } = steps({ chained: true });
const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });

const side = (legend) => page.locator('.compare-side', { has: page.locator('legend', { hasText: legend }) });
const sideValues = async (legend) => [await side(legend).getByLabel('Schema').inputValue(), await side(legend).getByLabel('Table').inputValue()];
const fillSide = async (legend, schema, table) => {
  await side(legend).getByLabel('Schema').fill(schema);
  await side(legend).getByLabel('Table').fill(table);
};

try {
  await page.goto(server.url);
  await page.waitForSelector('.conn-list .conn');

  await test('a reload with a half-filled New connection dialog asks first; staying keeps what was typed', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.getByRole('button', { name: /PostgreSQL/ }).click();
    const name = page.locator('.modal').getByRole('textbox', { name: 'Name', exact: true });
    await name.fill('halfFilledName');
    const asked = await reloadAsked(page, { held: true });
    expect(asked === 'beforeunload', `the browser asked before leaving: ${asked}`);
    expect((await name.inputValue()) === 'halfFilledName', `the dialog still holds the name: ${await name.inputValue().catch(() => 'gone')}`);
    await shot('forms-connection-kept');
  });

  await test('once the dialog is discarded a reload asks nothing', async () => {
    await page.locator('.modal').getByRole('button', { name: 'Close' }).first().click();
    await page.getByRole('button', { name: 'Discard' }).click();
    await page.waitForSelector('.modal', { state: 'detached' });
    const asked = await reloadAsked(page);
    expect(asked === null, `no question with nothing typed: ${asked}`);
    await page.waitForSelector('.conn-list .conn');
  });

  await test('a data compare tab comes back after a reload with the fields typed in it', async () => {
    await page.locator('.conn', { hasText: 'Billing' }).getByRole('button', { name: 'Connect' }).click();
    await page.getByRole('button', { name: 'Data compare' }).click();
    await side('Source').waitFor();
    await fillSide('Source', 'public', 'dc_src');
    await fillSide('Target', 'public', 'dc_tgt');
    // The workspace is written a second after it changes.
    await page.waitForTimeout(1500);
    await page.reload();
    await page.waitForSelector('.conn-list .conn');
    await page.locator('.conn', { hasText: 'Billing' }).getByRole('button', { name: 'Connect' }).click();
    await page.locator('.tabbar [role=tab]', { hasText: 'Data compare' }).click();
    await side('Source').waitFor();
    const source = await sideValues('Source');
    const target = await sideValues('Target');
    expect(source.join('.') === 'public.dc_src' && target.join('.') === 'public.dc_tgt', `the sides typed: ${source.join('.')} → ${target.join('.')}`);
    await shot('forms-compare-restored');
  });

  await test('no page errors or content-policy violations', async () => {
    expect(problems.length === 0, problems.join(' | '));
  });
} finally {
  await browser.close();
  await server.close();
}
console.log(`screenshots in ${shots}`);
console.log(`${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
