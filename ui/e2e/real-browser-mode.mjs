// Browser mode as a user meets it with two instances of the program on two
// ports in one browser: each keeps its own sign-in, so a page of the first
// still answers after the second was opened and after a reload; when the
// first stops, its page says so and offers the reload.
//   CI=true CORVALITH_EXE=… node e2e/real-browser-mode.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, finish, launchPage, realRun, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun([], 'real-browser-mode');
const homes = [mkdtempSync(join(tmpdir(), 'cv-e2e-bm-a-')), mkdtempSync(join(tmpdir(), 'cv-e2e-bm-b-'))];
let first = null;
let second = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'browser-mode-failed.png')) });
try {
  first = startServe({ exe, home: homes[0] });
  second = startServe({ exe, home: homes[1] });
  const [firstUrl, secondUrl] = await Promise.all([first.url, second.url]);
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const other = await page.context().newPage();
  // Whether the page's calls reach its core: the saved connections are listed through one.
  const answers = async (p) => p.evaluate(() => window.corvalith.invoke('list_connections', {}).then(() => true, (e) => JSON.stringify(e)));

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

  await test('when the first instance stops, its page says so and offers to reload', async () => {
    await first.close();
    first = null;
    const banner = page.locator('.server-gone');
    await banner.waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no notice that the server stopped: ${await page.locator('body').innerText()}`); });
    const text = await banner.innerText();
    expect(text.includes('The Corvalith server has stopped'), `the notice: ${text}`);
    expect((await banner.getByRole('button', { name: 'Reload' }).count()) === 1, 'a Reload button');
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
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
