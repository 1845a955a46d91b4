// The packaged page against the real core and the plain Redis of the test
// services (scripts/services.sh): a Redis connection made in the form, its
// numbered databases in the explorer, and command lines in the editor (SET,
// GET, a MULTI/EXEC transaction, an error reply, a read of a list), and a
// second connection on SSL mode prefer whose status bar shows the server's latency.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-redis.mjs
// Screenshots of each screen in both themes go to E2E_SHOTS (default: a temporary folder).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, dropRedisKeys, expect, expectStartView, finish, launchPage, realRun, redisCli, shotsInBothThemes, startServe,
  steps,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_REDIS_HOST', 'CV_REDIS_PORT'], 'real-redis');
const redis = { host: process.env.CV_REDIS_HOST, port: process.env.CV_REDIS_PORT, database: '11' };
const prefix = `e2e:${Date.now().toString(36)}${Math.random().toString(36).slice(2, 7)}`;
const cli = redisCli(redis);
const connName = 'E2E Redis';

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-real-redis-home-'));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'redis-failed.png')) });
try {
  core = startServe({ exe, home });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const shotBoth = shotsInBothThemes(() => page, shots, 'redis');
  const typeLine = async (line) => {
    await page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Shift+Control+Home');
    await page.keyboard.press('Delete');
    await page.keyboard.insertText(line);
    await page.keyboard.press('Escape');
  };
  const runButton = () => page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Run', exact: true });
  const cells = () => page.locator('.editor-tab .g-row .g-cell').allTextContents();
  // Runs one command line and waits for its result grid or error.
  const run = async (line) => {
    await typeLine(line);
    const before = await page.locator('.editor-tab .results').innerText().catch(() => '');
    await runButton().click();
    await page.waitForFunction((old) => {
      const r = document.querySelector('.editor-tab .results');
      const busy = [...document.querySelectorAll('.editor-tab .toolbar button')].some((b) => b.textContent === 'Cancel' && !b.disabled);
      return r && !busy && r.innerText !== old;
    }, before, { timeout: 15000 }).catch(() => {});
    await page.waitForTimeout(300);
  };

  await page.goto(url);

  await test('the start view of a fresh data folder', async () => {
    await expectStartView(page);
  });

  await test('a Redis connection is tested, saved and connected', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Redis$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill(redis.host);
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(redis.port);
    await form.getByRole('textbox', { name: 'Database number', exact: true }).fill(redis.database);
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await form.locator('.error-view').count()) === 0, `the test connected: ${await errorText()}`);
    const banner = await form.locator('.banner.ok').innerText();
    expect(banner.includes('Redis 7.') && banner.includes(`database ${redis.database}`), `the banner names the server and database: ${banner}`);
    await shotBoth('connection-form');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
  });

  await test('the explorer lists the numbered databases', async () => {
    const names = await page.locator('.explorer .tree-row .tree-name').allTextContents();
    expect(['0', '11', '15'].every((n) => names.includes(n)), `databases 0–15: ${JSON.stringify(names)}`);
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.editor-tab .cm-content');
  });

  await test('SET and GET run in the editor on the chosen database', async () => {
    await run(`SET ${prefix}:greeting "hello world"`);
    expect(JSON.stringify(await cells()) === '["OK"]', `SET answers OK: ${JSON.stringify(await cells())} ${await errorText()}`);
    await run(`GET ${prefix}:greeting`);
    expect(JSON.stringify(await cells()) === '["hello world"]', `GET answers the value: ${JSON.stringify(await cells())} ${await errorText()}`);
    expect(cli('GET', `${prefix}:greeting`) === 'hello world', 'the key is on the server in database 11');
    const status = await page.locator('footer.statusbar').innerText();
    expect(/redis/i.test(status) && !status.includes('transaction:'), `no transaction mode for Redis: ${status}`);
    await shotBoth('get');
  });

  await test('MULTI, queued commands and EXEC run as one transaction', async () => {
    await run('MULTI');
    expect(JSON.stringify(await cells()) === '["OK"]', `MULTI: ${JSON.stringify(await cells())} ${await errorText()}`);
    await run(`INCR ${prefix}:n`);
    expect(JSON.stringify(await cells()) === '["QUEUED"]', `queued: ${JSON.stringify(await cells())} ${await errorText()}`);
    await run(`INCRBY ${prefix}:n 41`);
    await run('EXEC');
    const got = await cells();
    expect(got.includes('1') && got.includes('42'), `EXEC answers each command: ${JSON.stringify(got)} ${await errorText()}`);
    expect(cli('GET', `${prefix}:n`) === '42', 'the transaction ran on the server');
    await shotBoth('exec');
  });

  await test('an error reply is shown and the next command runs', async () => {
    await run(`LPUSH ${prefix}:greeting x`);
    const text = await errorText();
    expect(text.includes('WRONGTYPE'), `the error: ${text}`);
    await run(`RPUSH ${prefix}:list a b c`);
    await run(`LRANGE ${prefix}:list 0 -1`);
    const got = await cells();
    expect(JSON.stringify(got) === '["1","a","2","b","3","c"]', `the list rows: ${JSON.stringify(got)} ${await errorText()}`);
    await shotBoth('list');
  });

  await test('on SSL mode prefer the plain server connects at once and the status bar shows its answer time', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Redis$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(`${connName} prefer`);
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill(redis.host);
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(redis.port);
    await form.getByRole('textbox', { name: 'Database number', exact: true }).fill(redis.database);
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('prefer');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    await page.locator('.explorer .tree-row').first().waitFor({ timeout: 20000 });
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    const status = page.locator('footer.statusbar');
    await status.getByText(`${connName} prefer`, { exact: true }).waitFor({ timeout: 20000 });
    const text = await status.innerText();
    // A TLS attempt that waits out its time-out used to read as seconds here.
    const latency = /(< 1 ms|\d+ ms|\d+\.\d+ s|\d+ min \d+ s)/.exec(text)?.[1];
    expect(latency && latency.endsWith('ms'), `the latency is the server's answer time, under a second: ${latency} in ${text}`);
    expect(!text.includes('TLS') && !text.includes('transaction:'), `no TLS badge and no transaction mode: ${text}`);
    await shotBoth('prefer-status');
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
  dropRedisKeys(cli, prefix);
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
