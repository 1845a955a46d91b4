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
