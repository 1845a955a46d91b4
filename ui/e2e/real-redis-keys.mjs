// The key browser against the real core and the plain Redis of the test
// services: a Production Redis connection made in the form (require refused
// and prefer connecting on the plain server on the way), a scan with a
// pattern and a type filter, each type of value opened, a hash field edited
// and a time to live set through the confirmation, a key deleted with the
// typed name, SET, GET and MULTI/EXEC in the console, and a pattern whose one
// match lies past many empty scan steps.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-redis-keys.mjs
// Screenshots of each screen in both themes go to E2E_SHOTS (default: a temporary folder).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, dropRedisKeys, expect, expectStartView, finish, launchPage, realRun, redisCli, shotsInBothThemes, startServe,
  steps,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_REDIS_HOST', 'CV_REDIS_PORT'], 'real-redis-keys');
// Database 11 is the browser tests' own; they run one at a time and use keys of their own prefix.
const redis = { host: process.env.CV_REDIS_HOST, port: process.env.CV_REDIS_PORT, database: '11' };
const prefix = `kb${Date.now().toString(36)}${Math.random().toString(36).slice(2, 7)}`;
const cli = redisCli(redis);
const connName = 'Keys Production';

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-real-redis-keys-home-'));
let core = null;
let browser = null;
let page = null;
let problems = [];
const { test, counts } = steps({
  chained: true,
  onFail: async () => {
    if (problems.length) console.log(`     page errors: ${problems.join(' | ')}`);
    await describePage(page, join(shots, 'redis-keys-failed.png'));
  },
});
try {
  cli('HSET', `${prefix}:user:1`, 'name', 'Ada', 'lang', 'en');
  cli('SET', `${prefix}:user:1:token`, 'abc');
  cli('RPUSH', `${prefix}:queue`, 'first', 'second', 'third');
  cli('SADD', `${prefix}:tags`, 'red', 'green');
  cli('ZADD', `${prefix}:scores`, '1.5', 'ada', '7', 'bob');
  cli('XADD', `${prefix}:events`, '*', 'kind', 'login');
  cli('SET', `${prefix}:doomed`, 'bye');
  execFileSync('sh', ['-c', `printf 'a\\377b' | redis-cli -h ${redis.host} -p ${redis.port} -n ${redis.database} -x SET ${prefix}:blob`]);
  for (let i = 0; i < 30; i++) cli('SET', `${prefix}:bulk:${String(i).padStart(2, '0')}`, String(i));

  core = startServe({ exe, home });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page, problems } = launched);
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const shotBoth = shotsInBothThemes(() => page, shots, 'redis-keys');
  const view = page.locator('[aria-label="Key browser"]');
  const alert = page.locator('[role=alertdialog]');
  const keyRows = () => view.locator('.key-row .key-name').allTextContents();
  // Opens a folder of the key tree unless it is open already.
  const openFolder = async (name) => {
    const row = view.locator('.key-folder', { hasText: new RegExp(`^[▸▾] ${name} \\(`) }).first();
    await row.waitFor({ timeout: 15000 });
    if ((await row.getAttribute('aria-expanded')) !== 'true') await row.click();
  };
  const openKey = async (name) => {
    await view.locator('.key-row', { has: page.locator('.key-name', { hasText: new RegExp(`^${name}$`) }) }).first().click();
    await view.locator('[aria-label="Key value"]').waitFor({ timeout: 15000 });
  };
  const answer = async (typed) => {
    await alert.waitFor({ timeout: 15000 });
    if (typed !== undefined) await alert.locator('input').fill(typed);
    await alert.locator('.modal-foot button').last().click();
    await alert.waitFor({ state: 'detached', timeout: 15000 });
  };
  // Runs a console line, confirming when a write on Production asks; its transcript entry.
  const consoleRun = async (line) => {
    const before = await view.locator('.console-entry').count();
    await view.getByLabel('Console command').fill(line);
    await view.getByLabel('Console command').press('Enter');
    await page.waitForFunction((n) => document.querySelectorAll('.console-entry').length > n || document.querySelector('[role=alertdialog]'), before, { timeout: 15000 });
    if ((await alert.count()) > 0) await answer();
    await page.waitForFunction((n) => document.querySelectorAll('.console-entry').length > n, before, { timeout: 15000 });
    return view.locator('.console-entry').last();
  };

  await page.goto(url);

  await test('the start view of a fresh data folder', async () => {
    await expectStartView(page);
  });

  await test('a Production Redis connection is saved and connected; on the plain server require names it and prefer connects', async () => {
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^Redis$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill(connName);
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill(redis.host);
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(redis.port);
    await form.getByRole('textbox', { name: 'Database number', exact: true }).fill(redis.database);
    await form.getByLabel('Environment').selectOption('Production');
    await form.locator('summary', { hasText: 'TLS' }).click();
    await form.getByLabel('SSL mode').selectOption('require');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await form.locator('.error-view').waitFor({ timeout: 20000 });
    const refusal = `The server on ${redis.host}:${redis.port} does not use TLS; choose SSL mode Disable.`;
    expect((await errorText()).includes(refusal), `require on a plain server: ${await errorText()}`);
    await form.getByLabel('SSL mode').selectOption('prefer');
    const started = Date.now();
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await form.locator('.banner.ok').waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`prefer did not connect: ${await errorText()}`);
    });
    expect(Date.now() - started < 10000, `prefer connected within the connect time-out: ${Date.now() - started} ms`);
    await form.getByLabel('SSL mode').selectOption('disable');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()} ${await form.innerText()}`);
    });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
  });

  await test('a database node opens the key browser on that database', async () => {
    await page.locator('.explorer .tree-row', { has: page.locator('.tree-name', { hasText: /^11$/ }) }).click();
    await view.waitFor({ timeout: 15000 });
    expect((await view.getByLabel('Database').inputValue()) === '11', 'the browser is on database 11');
    await page.waitForFunction(() => /\d+ keys/.test(document.querySelector('[aria-label="Key count"]')?.textContent ?? ''), null, { timeout: 15000 });
  });

  await test('a pattern scan lists the keys as a tree split at ":", with Load more', async () => {
    await view.getByLabel('Key pattern').fill(`${prefix}:*`);
    await view.getByRole('button', { name: 'Scan', exact: true }).click();
    await view.locator('.key-folder', { hasText: prefix }).first().waitFor({ timeout: 15000 });
    // The server may answer the scan in several pages.
    for (let i = 0; i < 50 && (await view.getByRole('button', { name: 'Load more' }).count()) > 0; i++) {
      await view.getByRole('button', { name: 'Load more' }).first().click();
      await page.waitForTimeout(100);
    }
    await openFolder(prefix);
    await openFolder('user');
    await openFolder('1');
    await openFolder('bulk');
    const names = await keyRows();
    for (const n of ['queue', 'tags', 'scores', 'events', 'doomed', 'blob', '1', 'token', '00', '29']) {
      expect(names.includes(n), `${n} is listed: ${JSON.stringify(names)}`);
    }
    expect(await view.locator('.key-folder', { hasText: 'bulk' }).innerText().then((t) => t.includes('(30)')), 'the bulk folder counts 30 keys');
    await shotBoth('scan');
  });

  await test('the type filter scans only sorted sets', async () => {
    await view.getByLabel('Key type').selectOption('zset');
    await page.waitForFunction(() => document.querySelectorAll('.key-folder').length <= 1 && [...document.querySelectorAll('.key-folder')].every((f) => !f.textContent.includes('bulk')), null, { timeout: 15000 });
    for (let i = 0; i < 50 && (await view.getByRole('button', { name: 'Load more' }).count()) > 0; i++) {
      await view.getByRole('button', { name: 'Load more' }).first().click();
      await page.waitForTimeout(100);
    }
    await openFolder(prefix);
    expect(JSON.stringify(await keyRows()) === '["scores"]', `only the sorted set: ${JSON.stringify(await keyRows())}`);
    await view.getByLabel('Key type').selectOption('');
    await view.locator('.key-folder', { hasText: prefix }).first().waitFor({ timeout: 15000 });
    for (let i = 0; i < 50 && (await view.getByRole('button', { name: 'Load more' }).count()) > 0; i++) {
      await view.getByRole('button', { name: 'Load more' }).first().click();
      await page.waitForTimeout(100);
    }
    await openFolder(prefix);
  });

  await test('each type opens with its value', async () => {
    await openKey('queue');
    expect(JSON.stringify(await view.getByLabel('List elements').locator('tbody td.key-cell').allTextContents()) === '["0","first","1","second","2","third"]',
      `the list: ${await view.getByLabel('List elements').innerText()}`);
    await openKey('tags');
    const members = await view.getByLabel('Set members').locator('tbody td.key-cell').allTextContents();
    expect(members.sort().join() === 'green,red', `the set: ${members}`);
    await openKey('scores');
    expect(JSON.stringify(await view.getByLabel('Sorted set members').locator('tbody td.key-cell').allTextContents()) === '["ada","1.5","bob","7"]',
      `the sorted set: ${await view.getByLabel('Sorted set members').innerText()}`);
    await openKey('events');
    expect((await view.getByLabel('Stream entries').innerText()).includes('kind login'), `the stream: ${await view.getByLabel('Stream entries').innerText()}`);
    await openKey('blob');
    expect((await view.getByLabel('String value').inputValue()) === 'a\\xffb', 'the binary string shows escaped bytes');
    expect(await view.getByLabel('String value').getAttribute('readonly') !== null, 'a binary string is read-only');
    await view.getByLabel('Hex view').check();
    expect((await view.locator('pre[aria-label="Hex view"]').innerText()).includes('61 ff 62'), 'the hex view shows the bytes');
    await shotBoth('binary');
    await openFolder('user');
    await openFolder('1');
    await openKey('token');
    expect((await view.getByLabel('String value').inputValue()) === 'abc', 'the string value');
  });

  await test('a hash field is edited through the production confirmation', async () => {
    await openFolder('user');
    await openKey('1');
    const table = view.getByLabel('Hash fields');
    await table.getByRole('button', { name: 'Edit name' }).click();
    await table.getByLabel('New value').fill('Ada Lovelace');
    await table.getByRole('button', { name: 'Save' }).click();
    await alert.waitFor({ timeout: 15000 });
    expect((await alert.innerText()).includes('Write to production?'), `the question: ${await alert.innerText()}`);
    await shotBoth('confirm-write');
    await answer();
    await page.waitForFunction(() => document.querySelector('[aria-label="Hash fields"]')?.textContent?.includes('Ada Lovelace'), null, { timeout: 15000 });
    expect(cli('HGET', `${prefix}:user:1`, 'name') === 'Ada Lovelace', 'the field changed on the server');
    await shotBoth('hash');
  });

  await test('a time to live is set and removed', async () => {
    await view.getByLabel('TTL in seconds').fill('600');
    await view.getByRole('button', { name: 'Set TTL' }).click();
    await answer();
    await page.waitForFunction(() => /TTL: (9|10) min/.test(document.querySelector('[aria-label="Time to live"]')?.textContent ?? ''), null, { timeout: 15000 });
    const ttl = Number(cli('TTL', `${prefix}:user:1`));
    expect(ttl > 590 && ttl <= 600, `the server has the TTL: ${ttl}`);
    await view.getByRole('button', { name: 'No expiry' }).click();
    await answer();
    await page.waitForFunction(() => document.querySelector('[aria-label="Time to live"]')?.textContent === 'TTL: No expiry', null, { timeout: 15000 });
    expect(cli('TTL', `${prefix}:user:1`) === '-1', 'the expiry is gone on the server');
  });

  await test('a list element changed by another client is refused and reloaded', async () => {
    await openKey('queue');
    cli('LSET', `${prefix}:queue`, '1', 'changed');
    const table = view.getByLabel('List elements');
    await table.getByRole('button', { name: 'Remove 1' }).click();
    await answer();
    await page.waitForFunction(() => document.querySelector('[aria-label="Key value"] .error-view')?.textContent?.includes('The list changed. Reload.'), null, { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('[aria-label="List elements"]')?.textContent?.includes('changed'), null, { timeout: 15000 });
    expect(cli('LLEN', `${prefix}:queue`) === '3', 'nothing was removed');
  });

  await test('a delete on Production needs the typed name', async () => {
    await openKey('doomed');
    await view.getByRole('button', { name: 'Delete key' }).click();
    await alert.waitFor({ timeout: 15000 });
    const text = await alert.innerText();
    expect(text.includes(`Deletes the key ${prefix}:doomed from database 11.`), `the reason: ${text}`);
    expect(await alert.getByRole('button', { name: 'Delete' }).isDisabled(), 'Delete waits for the name');
    await shotBoth('confirm-delete');
    await answer(connName);
    await page.waitForFunction(() => document.querySelector('[aria-label="Key value"]') === null, null, { timeout: 15000 });
    expect(cli('EXISTS', `${prefix}:doomed`) === '0', 'the key is gone from the server');
    await view.locator('.key-folder').first().waitFor({ timeout: 15000 });
    expect(!(await keyRows()).includes('doomed'), `the list no longer has the key: ${JSON.stringify(await keyRows())}`);
  });

  await test('a new string key is created, its value saved and the key renamed', async () => {
    await view.getByRole('button', { name: 'New key' }).click();
    const form = view.getByLabel('New key', { exact: true });
    await form.getByLabel('New key name').fill(`${prefix}:fresh`);
    await form.getByLabel('Value').fill('one');
    await form.getByRole('button', { name: 'Create' }).click();
    await answer();
    await view.locator('[aria-label="Key value"]').waitFor({ timeout: 15000 });
    expect(cli('GET', `${prefix}:fresh`) === 'one', 'the key was created');
    await view.getByLabel('String value').fill('two words');
    await view.getByRole('button', { name: 'Save value' }).click();
    await answer();
    await page.waitForFunction(() => document.querySelector('[aria-label="Key value"] button.primary')?.disabled === true, null, { timeout: 15000 });
    expect(cli('GET', `${prefix}:fresh`) === 'two words', 'the value was saved');
    await view.getByRole('button', { name: 'Rename…' }).click();
    await view.getByLabel('New name').fill(`${prefix}:renamed`);
    await view.getByRole('button', { name: 'Rename', exact: true }).click();
    await answer();
    await page.waitForFunction((k) => document.querySelector('[aria-label="Key value"] .key-name')?.textContent === k, `${prefix}:renamed`, { timeout: 15000 });
    expect(cli('EXISTS', `${prefix}:fresh`) === '0' && cli('GET', `${prefix}:renamed`) === 'two words', 'the key has its new name');
  });

  await test('SET, GET and MULTI/EXEC run in the console', async () => {
    let entry = await consoleRun(`SET ${prefix}:console "hello there"`);
    expect((await entry.locator('.console-output').innerText()) === 'OK', `SET: ${await entry.innerText()}`);
    entry = await consoleRun(`GET ${prefix}:console`);
    expect((await entry.locator('.console-output').innerText()) === '"hello there"', `GET: ${await entry.innerText()}`);
    expect((await view.locator('.console-prompt').innerText()).startsWith('db11'), 'the prompt shows the database');
    entry = await consoleRun(`LPUSH ${prefix}:console x`);
    expect(await entry.locator('.console-output.console-error').count() === 1, `an error reply is red: ${await entry.innerText()}`);
    await consoleRun('MULTI');
    expect((await view.locator('.console-prompt').innerText()).includes('(transaction)'), 'the prompt shows the transaction');
    entry = await consoleRun(`INCR ${prefix}:n`);
    expect((await entry.locator('.console-output').innerText()) === 'QUEUED', `queued: ${await entry.innerText()}`);
    entry = await consoleRun('EXEC');
    expect((await entry.locator('.console-output').innerText()) === '1) (integer) 1', `EXEC: ${await entry.innerText()}`);
    expect(!(await view.locator('.console-prompt').innerText()).includes('(transaction)'), 'the transaction ended');
    expect(cli('GET', `${prefix}:n`) === '1', 'the transaction ran on the server');
    // A blocking command waits until it is cancelled; the next line runs on the same database.
    await view.getByLabel('Console command').fill(`BLPOP ${prefix}:nothing 0`);
    await view.getByLabel('Console command').press('Enter');
    await alert.waitFor({ timeout: 15000 });
    await answer();
    await view.getByRole('button', { name: 'Cancel', exact: true }).click({ timeout: 15000 });
    await page.waitForFunction(() => [...document.querySelectorAll('.console-entry')].pop()?.querySelector('.error-view')?.textContent?.includes('cancelled'), null, { timeout: 15000 });
    entry = await consoleRun('DBSIZE');
    expect((await entry.locator('.console-output').innerText()).startsWith('(integer) '), `the next line runs: ${await entry.innerText()}`);
    expect((await view.locator('.console-prompt').innerText()).startsWith('db11'), 'still on database 11');
    // Up recalls the lines typed before.
    await view.getByLabel('Console command').press('ArrowUp');
    expect((await view.getByLabel('Console command').inputValue()) === 'DBSIZE', 'Up recalls DBSIZE');
    await view.getByLabel('Console command').press('ArrowUp');
    expect((await view.getByLabel('Console command').inputValue()) === `BLPOP ${prefix}:nothing 0`, 'Up again recalls BLPOP');
    await view.getByLabel('Console command').press('ArrowDown');
    await view.getByLabel('Console command').press('ArrowDown');
    expect((await view.getByLabel('Console command').inputValue()) === '', 'Down past the end clears the line');
    await shotBoth('console');
  });

  await test('a pattern whose one match lies past many empty scan steps is found by the first Scan', async () => {
    cli('DEBUG', 'POPULATE', '20000', `${prefix}pad`);
    cli('SET', `${prefix}sess:abc`, 'v');
    await view.getByLabel('Key pattern').fill(`${prefix}sess:*`);
    await view.getByRole('button', { name: 'Scan', exact: true }).click();
    await openFolder(`${prefix}sess`);
    expect(JSON.stringify(await keyRows()) === '["abc"]', `the match, without Load more: ${JSON.stringify(await keyRows())}`);
    const progress = await view.getByLabel('Scan progress').innerText();
    expect(/^1 listed, scanned [\d,]+ of about [\d,]+$/.test(progress), `the scan's progress: ${progress}`);
    await shotBoth('sparse-match');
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
  for (const p of [prefix, `${prefix}pad`, `${prefix}sess`]) dropRedisKeys(cli, p);
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
