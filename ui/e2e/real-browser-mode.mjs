// Browser mode as a user meets it with two instances of the program on two
// ports in one browser: each keeps its own sign-in, so a page of the first
// still answers after the second was opened and after a reload; a tab behind
// the one-tab gate takes no key and what was open comes back with it; when
// the first stops, its page says so and stops taking text.
//   CI=true CORVALITH_EXE=… node e2e/real-browser-mode.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, finish, launchPage, realRun, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun([], 'real-browser-mode');
const homes = ['a', 'b', 'c'].map((n) => mkdtempSync(join(tmpdir(), `cv-e2e-bm-${n}-`)));
let first = null;
let second = null;
let restarted = null;
let browser = null;
let page = null;
let other = null;
const { test, counts } = steps({
  chained: true,
  onFail: async () => {
    await describePage(page, join(shots, 'browser-mode-failed.png'));
    await describePage(other, join(shots, 'browser-mode-failed-other.png'));
  },
});
try {
  first = startServe({ exe, home: homes[0] });
  second = startServe({ exe, home: homes[1] });
  const [firstUrl, secondUrl] = await Promise.all([first.url, second.url]);
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  other = await page.context().newPage();
  // Whether the page's calls reach its core: the saved connections are listed through one.
  const answers = async (p) => p.evaluate(() => window.corvalith.invoke('list_connections', {}).then(() => true, (e) => JSON.stringify(e)));

  await test('an address without its key says which address to open', async () => {
    // A browser that never signed in: the address typed without its token, and one of an earlier run.
    const fresh = await browser.newContext();
    try {
      const bare = await fresh.newPage();
      const origin = new URL(firstUrl).origin;
      for (const address of [`${origin}/`, `${origin}/?token=${'0'.repeat(32)}`]) {
        const reply = await bare.goto(address);
        const text = await bare.locator('body').innerText();
        expect(reply.status() === 401, `${address}: ${reply.status()}`);
        expect(text.includes('Open the address Corvalith printed when it started') && text.includes('carries the key'), `${address} says what to open: ${text}`);
        expect(!text.includes(new URL(firstUrl).searchParams.get('token')), 'the key is not shown');
      }
      await bare.screenshot({ path: join(shots, 'browser-mode-no-key.png') });
    } finally {
      await fresh.close();
    }
  });

  await test('a page open across a restart on its port says Corvalith was started again, keeps its text, and reaches nothing of the new run', async () => {
    // One port for both runs, as `--port` gives; each run has its own key.
    const probe = startServe({ exe, home: homes[2] });
    const port = new URL(await probe.url).port;
    await probe.close();
    restarted = startServe({ exe, home: homes[2], args: ['--port', port] });
    const oldUrl = await restarted.url;
    const context = await browser.newContext();
    const old = await context.newPage();
    let asked = null;
    old.on('dialog', (d) => { asked = d.type(); void d.dismiss(); });
    try {
      await old.goto(oldUrl);
      await expectStartView(old);
      const editor = '.tab-pane:not([hidden]) .editor-tab .cm-content';
      await old.getByRole('button', { name: 'New query' }).first().click();
      await old.locator(editor).waitFor({ timeout: 10000 });
      await old.locator(editor).focus();
      await old.keyboard.insertText('-- stored_before_the_restart');
      await old.waitForTimeout(1500);
      // Typed as the program ends: its store may or may not have taken it.
      await old.keyboard.insertText('\n-- typed_as_it_ended');
      await restarted.close();
      restarted = startServe({ exe, home: homes[2], args: ['--port', port] });
      const newUrl = await restarted.url;
      expect(newUrl !== oldUrl, 'the new run has a key of its own');
      // The page acts after the restart: a call through the bridge, and Settings.
      const reply = await old.evaluate(() => window.corvalith.invoke('list_connections', {}).then(() => 'answered', (e) => String(typeof e === 'string' ? e : e?.message ?? JSON.stringify(e))));
      expect(/Corvalith was started again/.test(reply) && !/JSON/.test(reply), `a call after the restart says why it failed: ${reply}`);
      await old.getByRole('button', { name: 'Settings' }).first().click().catch(() => undefined);
      const banner = old.locator('.server-gone');
      await banner.waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no notice of the restart: ${await old.locator('body').innerText()}`); });
      await old.waitForTimeout(1000);
      const words = await banner.innerText();
      expect(words.includes('Corvalith was started again') && /open the address it printed this time/i.test(words), `the notice: ${words}`);
      expect(!words.includes('has stopped'), `the notice does not say the server stopped: ${words}`);
      const body = await old.locator('body').innerText();
      expect(!/not valid JSON/.test(body), `no word of JSON on the page: ${body.slice(0, 600)}`);
      await old.getByRole('tab', { name: /Query/ }).first().click();
      await old.locator(editor).click();
      await old.keyboard.type('LOST');
      const held = await old.locator(editor).innerText();
      expect(held.includes('stored_before_the_restart') && held.includes('typed_as_it_ended') && !held.includes('LOST'), `the old page keeps its text and takes no more: ${held}`);
      await old.screenshot({ path: join(shots, 'browser-mode-restarted.png') });
      // The new address, opened beside it, brings back what was stored; what was not, the old page says to copy.
      const fresh = await context.newPage();
      await fresh.goto(newUrl);
      await fresh.waitForSelector('.appbar', { timeout: 15000 });
      let back = '';
      for (let i = 0; i < 50 && !back.includes('stored_before_the_restart'); i++) {
        for (const tab of await fresh.locator('.tabbar [role=tab]').all()) {
          await tab.click();
          back += (await fresh.locator('.cm-content').allInnerTexts()).join('\n');
        }
        await fresh.waitForTimeout(200);
      }
      expect(back.includes('stored_before_the_restart'), `the new run opens what was stored: ${back}`);
      const unstored = (await old.locator('.server-gone-unstored').count()) > 0;
      expect(back.includes('typed_as_it_ended') || unstored, `text the new run lacks is named on the old page: ${await banner.innerText()}`);
      // The new run's key is in the browser now, and still the old page reaches nothing of it.
      const after = await old.evaluate(() => window.corvalith.invoke('list_connections', {}).then(() => 'answered', (e) => String(e)));
      expect(after !== 'answered', `the old page does not reach the new run: ${after}`);
      if (unstored) {
        await old.reload({ timeout: 3000 }).catch(() => undefined);
        expect(asked === 'beforeunload', `leaving the page with text not stored asks first: ${asked}`);
      }
      await fresh.close();
    } finally {
      await context.close();
    }
  });

  await test('two instances on two ports each keep their own sign-in in one browser', async () => {
    expect(new URL(firstUrl).port !== new URL(secondUrl).port, `two ports: ${firstUrl} ${secondUrl}`);
    await page.goto(firstUrl);
    await expectStartView(page);
    await other.goto(secondUrl);
    await expectStartView(other);
    // The first page, reloaded from its address without the token, still signs in with its own cookie.
    await page.reload();
    await expectStartView(page);
    const reached = await answers(page);
    expect(reached === true, `the first instance still answers its page: ${reached}`);
    const cookies = (await page.context().cookies()).map((c) => c.name).sort();
    expect(cookies.length === 2 && cookies.every((n) => /^cv_token_\d+$/.test(n)), `one cookie per instance: ${cookies}`);
  });

  await test('a second tab on one instance waits until chosen, and the first then saves what it holds and stops', async () => {
    const pane = '.tab-pane:not([hidden]) .editor-tab .cm-content';
    const typeInNewTab = async (p, text) => {
      await p.getByRole('button', { name: 'New query' }).first().click();
      await p.locator(pane).waitFor({ timeout: 10000 });
      await p.locator(pane).focus();
      await p.keyboard.insertText(text);
    };
    // Typed just before the other tab is chosen: only the save on letting go keeps it.
    await typeInNewTab(other, '-- typed_in_the_first_tab');
    const third = await page.context().newPage();
    await third.goto(secondUrl);
    const waiting = third.locator('.page-elsewhere');
    await waiting.waitFor({ timeout: 15000 });
    expect((await waiting.innerText()).includes('Corvalith is open in another tab of this browser.'), await waiting.innerText());
    expect((await third.locator('.appbar').count()) === 0, 'the waiting tab shows no window of its own');
    await third.screenshot({ path: join(shots, 'browser-mode-open-elsewhere.png') });
    await waiting.getByRole('button', { name: 'Use here' }).click();
    await third.waitForSelector('.appbar', { timeout: 15000 });
    const taken = other.locator('.page-elsewhere');
    await taken.waitFor({ timeout: 15000 });
    expect((await taken.innerText()).includes('Corvalith is now used in another tab. This tab saves nothing more.'), await taken.innerText());
    // The chosen tab opened with what the first one held.
    const holds = async (p, text) => {
      for (let i = 0; i < 50; i++) {
        for (const tab of await p.locator('.tabbar [role=tab]').all()) {
          await tab.click();
          if ((await p.locator('.cm-content').allInnerTexts()).some((t) => t.includes(text))) return true;
        }
        await p.waitForTimeout(200);
      }
      return false;
    };
    expect(await holds(third, 'typed_in_the_first_tab'), 'the chosen tab has the text typed in the first');
    await typeInNewTab(third, '-- typed_in_the_second_tab');
    await third.waitForTimeout(1500);
    // After the next start both are there.
    await second.close();
    second = startServe({ exe, home: homes[1] });
    await third.goto(await second.url);
    await third.waitForSelector('.appbar', { timeout: 15000 });
    expect(await holds(third, 'typed_in_the_first_tab'), 'the first tab\'s text after the next start');
    expect(await holds(third, 'typed_in_the_second_tab'), 'the second tab\'s text after the next start');
    await third.close();
    await other.goto(await second.url);
    await other.waitForSelector('.appbar', { timeout: 15000 });
  });

  // `other` holds the second instance's page now.
  const pane = '.tab-pane:not([hidden]) .editor-tab .cm-content';
  const tabTitles = (p) => p.locator('.tabbar [role=tab] .tab-title').allTextContents();

  await test('a tab waiting behind the gate takes no shortcut, and opens as it was when chosen', async () => {
    // The tabs of the previous step, once they are open again.
    await other.locator('.tabbar [role=tab]').first().waitFor({ state: 'attached', timeout: 15000 });
    await other.waitForTimeout(500);
    const before = await tabTitles(other);
    const gated = await page.context().newPage();
    await gated.goto(await second.url);
    await gated.locator('.page-elsewhere').waitFor({ timeout: 15000 });
    await gated.locator('.page-elsewhere').click({ position: { x: 5, y: 5 } });
    for (const key of ['Control+Comma', 'Control+t', 'Control+Shift+P']) await gated.keyboard.press(key);
    await gated.waitForTimeout(300);
    await gated.locator('.page-elsewhere').getByRole('button', { name: 'Use here' }).click();
    await gated.waitForSelector('.appbar', { timeout: 15000 });
    await gated.waitForTimeout(1000);
    const after = await tabTitles(gated);
    expect(!after.includes('Settings'), `no Settings tab from Ctrl+, behind the gate: ${after}`);
    expect(after.length === new Set(after).size && after.length === before.length, `the tabs the first page held, none added by Ctrl+T: ${before} -> ${after}`);
    expect((await gated.locator('.palette').count()) === 0, 'no command palette from Ctrl+Shift+P behind the gate');
    await other.locator('.page-elsewhere').waitFor({ timeout: 15000 });
    other = gated;
  });

  await test('a half-filled Save as script dialog comes back after another tab took the page and this one took it back', async () => {
    await other.getByRole('button', { name: 'New query' }).first().click();
    await other.locator(pane).waitFor({ timeout: 10000 });
    await other.locator(pane).focus();
    await other.keyboard.insertText('select 42 -- kept_with_its_dialog');
    await other.keyboard.press('Control+s');
    const dialog = other.locator('.modal', { hasText: 'Save as script' });
    await dialog.waitFor({ timeout: 10000 });
    await dialog.getByRole('textbox', { name: 'Name' }).fill('monthly totals');
    await dialog.getByRole('textbox', { name: 'Folder (optional)' }).fill('reports');
    const taker = await page.context().newPage();
    await taker.goto(await second.url);
    await taker.locator('.page-elsewhere').getByRole('button', { name: 'Use here' }).click();
    await taker.waitForSelector('.appbar', { timeout: 15000 });
    const taken = other.locator('.page-elsewhere');
    await taken.waitFor({ timeout: 15000 });
    await taken.getByRole('button', { name: 'Use here' }).click();
    await other.waitForSelector('.appbar', { timeout: 15000 });
    const back = other.locator('.modal', { hasText: 'Save as script' });
    await back.waitFor({ timeout: 10000 }).catch(() => { throw new Error('the Save as script dialog did not come back'); });
    const name = await back.getByRole('textbox', { name: 'Name' }).inputValue();
    const folder = await back.getByRole('textbox', { name: 'Folder (optional)' }).inputValue();
    expect(name === 'monthly totals' && folder === 'reports', `the dialog holds what was typed: ${name} / ${folder}`);
    await other.screenshot({ path: join(shots, 'browser-mode-dialog-kept.png') });
    await back.getByRole('button', { name: 'Cancel' }).click();
    await taker.close();
  });

  await test('Settings with a change not saved asks before its tab closes and before the page reloads', async () => {
    await other.bringToFront();
    await other.getByRole('button', { name: 'Settings' }).first().click();
    const theme = other.locator('.settings label', { hasText: 'Theme' }).first().locator('select');
    await theme.waitFor({ timeout: 10000 });
    await theme.selectOption('light');
    await other.getByRole('tab', { name: /Settings/ }).press('Delete');
    const ask = other.locator('.modal', { hasText: 'Close Settings?' });
    await ask.waitFor({ timeout: 5000 }).catch(() => { throw new Error('closing Settings with a change did not ask'); });
    expect((await ask.innerText()).includes('The changes in this tab are not saved.'), await ask.innerText());
    for (const b of ['Cancel', 'Discard', 'Save']) expect((await ask.getByRole('button', { name: b, exact: true }).count()) === 1, `a ${b} button`);
    await ask.getByRole('button', { name: 'Cancel', exact: true }).click();
    expect((await tabTitles(other)).includes('Settings'), 'Cancel keeps the tab');
    let asked = null;
    const onDialog = (d) => { asked = d.type(); void d.dismiss(); };
    other.on('dialog', onDialog);
    await other.reload({ timeout: 3000 }).catch(() => undefined);
    other.off('dialog', onDialog);
    expect(asked === 'beforeunload', `the reload asked first: ${asked}`);
    expect((await theme.inputValue()) === 'light', 'staying keeps the change');
    // On Stay the page lists what is not saved.
    const list = other.locator('.modal', { hasText: 'Unsaved changes' });
    await list.waitFor({ timeout: 5000 });
    expect((await list.innerText()).includes('Settings'), await list.innerText());
    await list.getByRole('button', { name: 'Cancel', exact: true }).click();
    await other.getByRole('button', { name: 'Close Settings' }).click();
    await other.locator('.modal', { hasText: 'Close Settings?' }).getByRole('button', { name: 'Discard', exact: true }).click();
    expect(!(await tabTitles(other)).includes('Settings'), 'Discard closes the tab');
  });

  await test('when the first instance stops, its page says so, keeps its editors from taking text it could not store, and says where to go', async () => {
    await page.getByRole('button', { name: 'New query' }).first().click();
    await page.locator(pane).waitFor({ timeout: 10000 });
    await page.locator(pane).focus();
    await page.keyboard.insertText('-- before_the_stop');
    await page.waitForTimeout(1500);
    await first.close();
    first = null;
    const banner = page.locator('.server-gone');
    await banner.waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no notice that the server stopped: ${await page.locator('body').innerText()}`); });
    const text = await banner.innerText();
    expect(text.includes('The Corvalith server has stopped'), `the notice: ${text}`);
    expect(text.includes('open the address it prints'), `the notice says where the next start is: ${text}`);
    expect((await banner.getByRole('button', { name: 'Reload' }).count()) === 0, 'no Reload to an address the next start refuses');
    await page.locator(pane).click();
    await page.keyboard.type('LOST');
    const shown = (await page.locator(pane).innerText());
    expect(shown.includes('before_the_stop') && !shown.includes('LOST'), `the editor keeps its text and takes no more: ${shown}`);
    await page.screenshot({ path: join(shots, 'browser-mode-server-gone.png') });
    // The other instance's page is untouched.
    expect((await other.locator('.server-gone').count()) === 0, 'the second page shows no notice');
    expect((await answers(other)) === true, 'the second instance still answers');
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL setting up the run\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
} finally {
  await browser?.close();
  await first?.close();
  await second?.close();
  await restarted?.close();
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
