// End-to-end tests of the page in Debian's Chromium (playwright-core):
//   node e2e/run.mjs fake   the page against the stand-in bridge (fake-bridge.js)
//   node e2e/run.mjs core   the page served by `corvalith --serve` (CORVALITH_EXE)
// Screenshots go to E2E_SHOTS (default: a temporary folder).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeCore } from './fake-core.mjs';
import { expect, findChromium, launchPage, startServe, steps } from './harness.mjs';

const mode = process.argv[2] ?? 'fake';
const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shots = process.env.E2E_SHOTS ?? mkdtempSync(join(tmpdir(), 'cv-e2e-'));
mkdirSync(shots, { recursive: true });
const { test, counts } = steps();

async function startCore() {
  const core = startServe({ exe: process.env.CORVALITH_EXE, home: mkdtempSync(join(tmpdir(), 'cv-e2e-home-')) });
  return { url: await core.url, close: () => core.close() };
}

const executablePath = findChromium();
if (!executablePath) {
  console.log('0 passed, 1 failed');
  console.error('No Chromium found: install the chromium package (scripts/install-deps.sh).');
  process.exit(1);
}
if (!existsSync(join(uiDir, 'dist', 'index.html'))) execFileSync('npm', ['run', 'build'], { cwd: uiDir, stdio: 'inherit' });

const server = mode === 'core' ? await startCore() : await startFakeCore();
const { browser, page, problems } = await launchPage(executablePath);
const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const calls = () => page.evaluate(() => window.__calls ?? []);

try {
  await page.goto(server.url);
  if (mode === 'core') {
    await test('the packaged page starts against the core and shows its start view', async () => {
      await page.waitForSelector('.appbar, .fatal .error-view', { timeout: 15000 });
      expect((await page.evaluate(() => window.corvalith?.mode)) === 'browser', 'the bridge of browser mode is loaded');
      await page.waitForSelector('.start, .empty-state', { timeout: 15000 });
      await shot('core-start');
      expect(problems.length === 0, `no page errors: ${problems.join(' | ')}`);
    });
  } else {
    await test('start view lists the saved connections with their environment', async () => {
      await page.waitForSelector('.conn-list .conn');
      const names = await page.locator('.conn-name').allTextContents();
      expect(names.some((n) => n.includes('Billing') && n.includes('Production')), `Billing shown as Production: ${names}`);
      await shot('start');
    });

    await test('the connection form tests a draft and asks to trust an unknown SSH host', async () => {
      await page.getByRole('button', { name: 'New connection' }).first().click();
      await page.getByRole('button', { name: /PostgreSQL/ }).click();
      const form = page.locator('.modal');
      await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Through bastion');
      await form.getByRole('textbox', { name: 'Host', exact: true }).fill('ssh-needed');
      await form.getByRole('button', { name: 'Test' }).click();
      await page.waitForSelector('text=Unknown SSH host');
      expect(await page.locator('code', { hasText: 'SHA256:' }).count() === 1, 'fingerprint shown');
      await shot('trust');
      await page.getByRole('button', { name: 'Trust key' }).click();
      await page.waitForSelector('text=Unknown SSH host', { state: 'detached' });
      const trust = (await calls()).find((c) => c.command === 'trust_host_key');
      expect(trust && trust.args.host === 'bastion' && trust.args.port === 22, `trust_host_key(bastion, 22): ${JSON.stringify(trust)}`);
      // The test is repeated after trusting.
      const tests = (await calls()).filter((c) => c.command === 'test_connection');
      expect(tests.length === 2, `tested again (${tests.length})`);
      await page.locator('.modal').getByRole('button', { name: 'Cancel' }).click();
      await page.waitForSelector('.modal', { state: 'detached' });
    });

    await test('connecting opens the explorer tree', async () => {
      await page.locator('.conn', { hasText: 'Billing' }).getByRole('button', { name: 'Connect' }).click();
      await page.waitForSelector('.tree-row >> text=billing');
      await page.locator('.tree-row', { hasText: 'billing' }).click();
      await page.locator('.tree-row', { hasText: 'public' }).click();
      await page.waitForSelector('.tree-row >> text=customers');
      await shot('explorer');
    });

    await test('a failed statement is shown and underlined in the editor', async () => {
      await page.getByRole('button', { name: 'New query' }).click();
      await page.locator('.cm-content').last().click();
      await page.keyboard.type("SELECT '😀' FORM t");
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await page.waitForSelector('.error-view >> text=syntax error');
      await page.waitForSelector('.cm-lintRange-error');
      const marked = await page.locator('.cm-lintRange-error').first().textContent();
      expect(marked === 'FORM', `underlined "${marked}"`);
      await shot('error');
    });

    await test('results are masked, paged with Load more, and the grid renders only what is in view', async () => {
      await page.evaluate(() => document.querySelector('.cm-content').focus());
      await page.keyboard.press('Control+End');
      await page.keyboard.press('Shift+Control+Home');
      await page.keyboard.type('SELECT * FROM customers');
      await page.keyboard.press('Control+Enter');
      await page.waitForSelector('.g-cell');
      const masked = await page.locator('.g-cell', { hasText: '••••' }).count();
      expect(masked > 0, 'api_token masked');
      const rendered = await page.locator('.g-row').count();
      expect(rendered < 100, `only visible rows in the DOM (${rendered})`);
      await page.getByRole('button', { name: 'Load more' }).click();
      await page.waitForSelector('.results-foot >> text=1,000+ rows');
      const more = (await calls()).filter((c) => c.command === 'fetch_more');
      expect(more.length === 1 && more[0].args.limit === 500, 'fetch_more with the row limit');
      await shot('results');
    });

    await test('a result released while the session sat idle says so in place of Load more', async () => {
      await page.evaluate(() => document.querySelector('.cm-content').focus());
      await page.keyboard.press('Control+Enter');
      await page.waitForSelector('.results-foot >> text=500+ rows');
      await page.evaluate(() => window.__releaseResult());
      await page.getByRole('button', { name: 'Load more' }).click();
      const note = page.locator('.results-foot [role=status]');
      await note.waitFor();
      const text = await note.textContent();
      expect(text === 'The rest of this result was released; run the statement again to read more.', `the note: ${text}`);
      expect((await page.getByRole('button', { name: 'Load more' }).count()) === 0, 'no Load more on a released result');
      expect((await page.locator('.editor-tab .error-view').count()) === 0, 'shown as a note, not as an error');
      await shot('result-released');
      await page.evaluate(() => document.querySelector('.cm-content').focus());
      await page.keyboard.press('Control+Enter');
      await page.getByRole('button', { name: 'Load more' }).waitFor();
      expect((await note.count()) === 0, 'a new run reads again');
    });

    await test('a destructive statement waits for the typed name; nothing runs before', async () => {
      await page.evaluate(() => document.querySelector('.cm-content').focus());
      await page.keyboard.press('Control+End');
      await page.keyboard.press('Shift+Control+Home');
      await page.keyboard.type('DROP TABLE customers');
      const before = (await calls()).filter((c) => c.command === 'run_sql').length;
      await page.keyboard.press('Control+Enter');
      await page.waitForSelector('[role=alertdialog]');
      const confirm = page.locator('[role=alertdialog] button.danger');
      expect(await confirm.isDisabled(), 'disabled without a name');
      await page.locator('[role=alertdialog] input').fill('billing');
      expect(await confirm.isDisabled(), 'case counts');
      await shot('confirm');
      await page.locator('[role=alertdialog] input').fill(' Billing ');
      expect(!(await confirm.isDisabled()), 'enabled with the trimmed name');
      await confirm.click();
      await page.waitForSelector('[role=alertdialog]', { state: 'detached' });
      const runs = (await calls()).filter((c) => c.command === 'run_sql').slice(before);
      expect(runs.length === 2 && runs[0].args.confirmation === null && runs[1].args.confirmation.acknowledged === true, `asked, then confirmed: ${JSON.stringify(runs.map((r) => r.args.confirmation))}`);
    });

    await test('an idle-closed session is marked, and Reconnect keeps its id', async () => {
      const sid = (await calls()).filter((c) => c.command === 'run_sql').pop().args.sessionId;
      await page.evaluate((id) => window.__emit('session-closed', { session_id: id, reason: 'idle' }), sid);
      await page.waitForSelector('text=The connection of this tab was closed.');
      await page.locator('.banner', { hasText: 'was closed' }).getByRole('button', { name: 'Reconnect' }).click();
      await page.waitForSelector('text=The connection of this tab was closed.', { state: 'detached' });
      const re = (await calls()).filter((c) => c.command === 'reconnect').pop();
      expect(re && re.args.sessionId === sid && re.args.connectionId === 'c1', JSON.stringify(re));
    });

    await test('the table view opens from the tree and saves an edit after confirmation', async () => {
      await page.locator('.tree-row', { hasText: /^▦customers/ }).dblclick();
      await page.waitForSelector('.table-view .g-cell');
      await page.locator('.table-view .g-cell').nth(1).click();
      await page.keyboard.press('F2');
      await page.locator('.table-view .g-input').fill('renamed');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.g-cell.edited');
      await shot('table-edit');
      await page.locator('.table-view').getByRole('button', { name: 'Save', exact: true }).click();
      await page.waitForSelector('[role=alertdialog] >> text=Write to production?');
      await page.locator('[role=alertdialog] button.primary').click();
      await page.waitForSelector('text=Saved: 0 inserted, 1 updated, 0 deleted', { timeout: 5000 });
      const apply = (await calls()).filter((c) => c.command === 'apply_changes');
      expect(apply[1].args.changes[0].op === 'update' && apply[1].args.changes[0].values[0].value === 'renamed', JSON.stringify(apply[1]?.args.changes));
    });

    await test('settings are saved whole and the light theme applies', async () => {
      await page.keyboard.press('Control+Comma');
      await page.waitForSelector('.settings');
      await page.getByLabel('Theme').selectOption('light');
      await page.locator('.settings').getByRole('button', { name: 'Save' }).click();
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      const save = (await calls()).find((c) => c.command === 'save_settings');
      expect(Object.keys(save.args.settings).length === 30, 'all 30 keys sent');
      await shot('settings-light');
    });

    await test('a record arriving while Settings holds typed changes keeps them, and says which were changed elsewhere too', async () => {
      const settings = page.locator('.settings');
      await settings.getByRole('button', { name: 'Editor', exact: true }).click();
      await page.getByLabel('Font size (px)').fill('16');
      await page.getByLabel('Font family').fill('Fira Code');
      // Another page saves two fields, one of them the one typed here; the
      // folder command's reply then carries the whole new record.
      await page.evaluate(() => window.__savedElsewhere({ editor_font_size: 18, editor_line_height: 200 }));
      await settings.getByRole('button', { name: 'Scripts', exact: true }).click();
      await page.getByRole('textbox', { name: 'Scripts folder' }).fill('/home/u/sql');
      await settings.getByRole('button', { name: 'Use folder' }).click();
      await page.waitForFunction(() => (window.__calls ?? []).some((c) => c.command === 'set_scripts_folder'));
      await page.waitForSelector('.settings-clash');
      const note = await page.locator('.settings-clash').textContent();
      expect(/Font size/.test(note) && !/Font family|Line height/.test(note), `names only the field changed on both sides: ${note}`);
      await settings.getByRole('button', { name: 'Editor', exact: true }).click();
      expect(await page.getByLabel('Font size (px)').inputValue() === '16', 'the typed font size is kept');
      expect(await page.getByLabel('Font family').inputValue() === 'Fira Code', 'the typed font family is kept');
      expect(await page.getByLabel('Line height (%)').inputValue() === '200', 'the untouched line height takes the new value');
      await shot('settings-kept');
      await settings.getByRole('button', { name: 'Save' }).click();
      await page.waitForSelector('.settings-clash', { state: 'detached' });
      const saves = (await calls()).filter((c) => c.command === 'save_settings');
      const sent = saves[saves.length - 1].args.settings;
      expect(sent.editor_font_size === 16 && sent.editor_font_family === 'Fira Code' && sent.editor_line_height === 200 && sent.scripts_folder === '/home/u/sql',
        `the save sends the typed fields over the new record: ${JSON.stringify(sent)}`);
    });

    await test('a save after another page saved changes only the fields typed here', async () => {
      const settings = page.locator('.settings');
      await settings.getByRole('button', { name: 'Query', exact: true }).click();
      await page.getByLabel('Rows per page in table views').fill('250');
      // No event tells this page of the other's save: only the record Save reads.
      await page.evaluate(() => window.__savedElsewhere({ page_size: 300, timeout_secs: 90, scripts_folder: '/elsewhere/sql' }));
      await settings.getByRole('button', { name: 'Save' }).click();
      await page.waitForSelector('text=Rows per page in table views had also been changed elsewhere');
      const saves = (await calls()).filter((c) => c.command === 'save_settings');
      const sent = saves[saves.length - 1].args.settings;
      expect(sent.page_size === 250 && sent.timeout_secs === 90 && sent.scripts_folder === '/elsewhere/sql' && sent.editor_font_size === 16,
        `the other page's fields stay, this page's typed one is saved: ${JSON.stringify(sent)}`);
      expect(await page.getByLabel('Statement timeout (seconds, 0 = none)').inputValue() === '90', 'the form shows the stored timeout');
    });

    await test('a key binding field follows a newer key map, and one only visited writes nothing back', async () => {
      const settings = page.locator('.settings');
      await settings.getByRole('button', { name: 'Editor', exact: true }).click();
      const run = page.getByLabel('Key of Run statement or selection');
      const format = page.getByLabel('Key of Format SQL');
      await run.fill('Mod-r');
      await run.blur();
      // Another page binds Format SQL; the folder command's reply brings its record here.
      await page.evaluate(() => window.__savedElsewhere({ keymap: { 'editor.format': 'Mod-Shift-g' } }));
      await settings.getByRole('button', { name: 'Scripts', exact: true }).click();
      await page.getByRole('textbox', { name: 'Scripts folder' }).fill('/home/u/sql-keys');
      await settings.getByRole('button', { name: 'Use folder' }).click();
      await page.waitForFunction(() => (window.__calls ?? []).filter((c) => c.command === 'set_scripts_folder').length >= 2);
      await settings.getByRole('button', { name: 'Editor', exact: true }).click();
      expect(await format.inputValue() === 'Mod-Shift-g', `the field shows the newer binding: ${await format.inputValue()}`);
      expect(await run.inputValue() === 'Mod-r', `the binding typed here stays: ${await run.inputValue()}`);
      await format.focus();
      await format.blur();
      await shot('settings-keymap-followed');
      // The notices of the steps before, "Settings saved." too, may still show: wait for this save's call.
      const before = (await calls()).filter((c) => c.command === 'save_settings').length;
      await settings.getByRole('button', { name: 'Save' }).click();
      await page.waitForFunction((n) => (window.__calls ?? []).filter((c) => c.command === 'save_settings').length > n, before);
      const saves = (await calls()).filter((c) => c.command === 'save_settings');
      const sent = saves[saves.length - 1].args.settings.keymap;
      expect(sent['editor.format'] === 'Mod-Shift-g' && sent['editor.run'] === 'Mod-r', `the save keeps both bindings: ${JSON.stringify(sent)}`);
    });

    await test('Load models saves the AI page as Save does, over a record another page saved', async () => {
      const settings = page.locator('.settings');
      await settings.getByRole('button', { name: 'AI assistant', exact: true }).click();
      await page.getByLabel('Provider').selectOption('custom');
      await page.evaluate(() => window.__savedElsewhere({ page_size: 333, theme: 'dark' }));
      await settings.getByRole('button', { name: 'Load models' }).click();
      await page.waitForSelector('text=2 models');
      const saves = (await calls()).filter((c) => c.command === 'save_settings');
      const sent = saves[saves.length - 1].args.settings;
      expect(sent.ai_provider === 'custom' && sent.page_size === 333 && sent.theme === 'dark',
        `the provider chosen here is saved and the other page's fields stay: ${JSON.stringify({ ai_provider: sent.ai_provider, page_size: sent.page_size, theme: sent.theme })}`);
      expect((await page.locator('.ai-model-list li').allInnerTexts()).join(',') === 'local-small,local-large', 'the list is of the provider chosen here');
      await shot('settings-ai-models');
    });

    await test('no page errors or content-policy violations', async () => {
      expect(problems.length === 0, problems.join(' | '));
    });
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`screenshots in ${shots}`);
console.log(`${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
