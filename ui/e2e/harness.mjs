// What the browser tests share: Chromium started the way this machine
// allows, `corvalith --serve` started on a private data folder, and a small
// runner of named steps.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

/**
 * What a run against the real core and the servers of scripts/services.sh
 * starts from: every variable of `needed` (a missing one ends the run, as a
 * failure under CI and a skip elsewhere), the program CORVALITH_EXE names,
 * the screenshot folder (E2E_SHOTS, else a temporary folder named after
 * `name`) and the browser.
 */
export function realRun(needed, name) {
  requireServices(needed);
  const exe = requireExe();
  const shots = process.env.E2E_SHOTS ?? mkdtempSync(join(tmpdir(), `cv-e2e-${name}-`));
  mkdirSync(shots, { recursive: true });
  return { exe, shots, executablePath: findChromium() ?? '/usr/bin/chromium' };
}

/** Debian's Chromium, or the one CHROMIUM names; null when there is none. */
export function findChromium() {
  if (process.env.CHROMIUM && existsSync(process.env.CHROMIUM)) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {
      /* next */
    }
  }
  return null;
}

/**
 * A headless Chromium and a 1440×900 page that records console errors and
 * page errors in `problems`. Without the background-networking switches
 * Chromium keeps reaching for hosts this machine cannot reach.
 */
export async function launchPage(executablePath) {
  const browser = await chromium.launch({
    executablePath,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await (await browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  return { browser, page, problems };
}

/**
 * Starts `exe --serve` with its data, config and cache folders under `home`
 * and no display or session bus, so that it runs in browser mode. `wrapper`
 * (a script that starts a private Secret Service around a command) runs the
 * core inside it. `env` adds variables. Resolves `url` with the address the
 * core prints.
 */
export function startServe({ exe, home, env: extra = {}, wrapper = null, args = [] }) {
  if (!exe || !existsSync(exe)) throw new Error('Set CORVALITH_EXE to the corvalith program.');
  const folders = { XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache'), HOME: home };
  const env = { ...process.env, ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // The wrapper sets data folders of its own for the keyring; the core gets these.
  const child = wrapper
    ? spawn('bash', [wrapper, 'env', ...Object.entries(folders).map(([k, v]) => `${k}=${v}`), exe, '--serve', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
    : spawn(exe, ['--serve', ...args], { env: { ...env, ...folders }, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const url = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`corvalith printed no address: ${out} ${err}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /(http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/.exec(out);
      if (m) (clearTimeout(timer), resolve(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`corvalith ended with ${code}: ${out} ${err}`)));
  });
  url.catch(() => {});
  return {
    url,
    // The id of the process group the core runs in.
    group: child.pid,
    stderr: () => err,
    // The core, and the wrapper's bus and keyring with it, share one process group.
    // A core still ending holds its data folder, so the next start on the
    // same home waits for it to be gone.
    close: async () => {
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        return;
      }
      // The whole group: with a wrapper, the core is not the child itself.
      const groupGone = () => {
        try {
          process.kill(-child.pid, 0);
          return false;
        } catch {
          return true;
        }
      };
      const deadline = Date.now() + 20000;
      while (!groupGone() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      if (!groupGone()) {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {}
      }
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    },
  };
}

/** One of the Python fakes of tests/fakes on loopback. `started` resolves to
 * the JSON line it prints once it listens; it stops when its stdin closes. */
export function startPythonFake(name, args = []) {
  const script = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fakes', name);
  const child = spawn('python3', [script, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const started = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(JSON.parse(out.split('\n')[0]));
    });
    child.on('exit', (code) => reject(new Error(`${name} ended with ${code}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { started, exited, close: () => child.stdin.end() };
}

/**
 * Edits the selected cell of a table view in place as a user does: F2, the
 * new text, Enter. Answers the text the edit started from.
 */
export async function editInPlace(page, column, value) {
  await page.keyboard.press('F2');
  const input = page.locator(`.table-view .g-input[aria-label="Edit ${column}"]`);
  await input.waitFor({ timeout: 10000 });
  const before = await input.inputValue();
  await input.fill(value);
  await input.press('Enter');
  await input.waitFor({ state: 'detached', timeout: 10000 });
  return before;
}

/**
 * The notices a step shows next, and not one an earlier step left on screen
 * (a notice stays 4 s, an error 8 s): runs `action`, then answers a locator of
 * the notices with `text` shown since it began.
 */
export async function noticesAfter(page, text, action) {
  await page.evaluate(() => document.querySelectorAll('.notices .notice-toast').forEach((n) => n.setAttribute('data-e2e-seen', '')));
  await action();
  return page.locator('.notices .notice-toast:not([data-e2e-seen])', { hasText: text });
}

export function expect(cond, what) {
  if (!cond) throw new Error(what);
}

/**
 * Named steps that print "ok" or "FAIL". With `chained`, the first failure
 * skips the steps after it (each builds on the one before) and `onFail` may
 * show what the page looked like.
 */
export function steps({ chained = false, onFail = async () => {} } = {}) {
  const counts = { passed: 0, failed: 0 };
  let stop = false;
  async function test(name, fn) {
    if (stop) return;
    try {
      await fn();
      counts.passed++;
      console.log(`ok   ${name}`);
    } catch (e) {
      counts.failed++;
      if (chained) stop = true;
      await onFail().catch(() => {});
      console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
    }
  }
  return { test, counts };
}

/** Prints a failing page's text, for the log of a chained run. */
/**
 * Reloads the page, dismissing a leave question if one comes (the page stays
 * then); answers the question's type or null. Another listener may have
 * answered the question first.
 */
export async function reloadAsked(page, { held = false } = {}) {
  // What the page holds is registered a render after the typing: a reload
  // before that, on a loaded machine, would test nothing.
  if (held) {
    await page
      .waitForFunction(() => !!(window.__cvUnsaved && window.__cvUnsaved(0)), null, { timeout: 5000 })
      .catch(() => undefined);
  }
  let asked = null;
  const onDialog = (d) => {
    asked = d.type();
    void d.dismiss().catch(() => undefined);
  };
  page.on('dialog', onDialog);
  await page.reload({ timeout: 3000 }).catch(() => undefined);
  page.off('dialog', onDialog);
  return asked;
}

export async function describePage(page, shotPath) {
  if (!page) return;
  await page.screenshot({ path: shotPath }).catch(() => {});
  console.log(`     page: ${(await page.locator('body').innerText().catch(() => '')).replace(/\s+/g, ' ').slice(0, 600)}`);
}

/** The packaged page has started in browser mode and shows its start view. */
export async function expectStartView(page) {
  await page.waitForSelector('.appbar', { timeout: 15000 });
  expect((await page.evaluate(() => window.corvalith?.mode)) === 'browser', 'the bridge of browser mode is loaded');
  await page.waitForSelector('.start, .empty-state', { timeout: 15000 });
}

/**
 * Ends the run when the test services' variables are missing: a failure
 * under CI, a skip (exit 77, as ctest expects) elsewhere.
 */
export function requireServices(names) {
  const missing = names.filter((v) => !process.env[v]);
  if (missing.length === 0) return;
  console.error(`${missing.join(', ')} not set: run this test through scripts/services.sh run -- …`);
  // Outside CI a developer may run the suite without the services; ctest reports that as a skip.
  const ci = process.env.CI === 'true';
  console.log(ci ? '0 passed, 1 failed' : '0 passed, 0 failed, 1 skipped');
  process.exit(ci ? 1 : 77);
}

/** The corvalith program of CORVALITH_EXE; ends the run as failed without one. */
export function requireExe() {
  const exe = process.env.CORVALITH_EXE;
  if (exe && existsSync(exe)) return exe;
  console.error('Set CORVALITH_EXE to the corvalith program.');
  console.log('0 passed, 1 failed');
  process.exit(1);
}

/** Runs SQL as the superuser of the test PostgreSQL (`pg.host`, `pg.port`, `pg.database`); answers its text. */
export function psqlAs(pg, sql) {
  return execFileSync('psql', ['-h', pg.host, '-p', pg.port, '-U', 'postgres', '-d', pg.database, '-qAtX', '-v', 'ON_ERROR_STOP=1', '-c', sql], {
    encoding: 'utf8',
    env: { ...process.env, PGCONNECT_TIMEOUT: '10', PGOPTIONS: '-c client_min_messages=warning' },
  }).trim();
}

/** Waits until `check()` holds, up to `ms`; throws naming `what` after that. */
export async function until(what, check, ms = 15000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Another session, named `locker`, holds `schema.table` of the test PostgreSQL whole until released:
 * answers its `release()` once the lock is granted.
 */
export async function holdPgTable(pg, schema, table, locker) {
  const holder = spawn('psql', ['-h', pg.host, '-p', pg.port, '-U', 'postgres', '-d', pg.database, '-qAtX',
    '-c', `begin; lock table ${schema}.${table} in access exclusive mode; select pg_sleep(120);`], {
    stdio: 'ignore', env: { ...process.env, PGAPPNAME: locker },
  });
  const release = () => {
    psqlAs(pg, `select pg_terminate_backend(pid) from pg_stat_activity where application_name = '${locker}'`);
    holder.kill();
  };
  try {
    await until('the other session holds the lock', () =>
      psqlAs(pg, `select count(*) from pg_locks l join pg_stat_activity a using (pid) where a.application_name = '${locker}' and l.mode = 'AccessExclusiveLock' and l.granted and l.relation = '${schema}.${table}'::regclass`) === '1');
  } catch (e) {
    release();
    throw e;
  }
  return release;
}

/** redis-cli on the test Redis and one database: its output, trimmed. */
export function redisCli(redis) {
  return (...args) => execFileSync('redis-cli', ['-h', redis.host, '-p', redis.port, '-n', redis.database, ...args], { encoding: 'utf8' }).trim();
}

/** Deletes the keys of a run's prefix; a server already gone is no failure. */
export function dropRedisKeys(cli, prefix) {
  try {
    const keys = cli('--scan', '--pattern', `${prefix}:*`).split('\n').filter(Boolean);
    if (keys.length) cli('DEL', ...keys);
  } catch {
    // the server may be gone already
  }
}

/**
 * A screenshot function: the screen as it is, then the same screen in the
 * other theme, as `{prefix}-{name}-{theme}.png`. The themes are CSS variables
 * on the root element, so swapping them repaints everything.
 */
export function shotsInBothThemes(getPage, dir, prefix) {
  return async (name) => {
    const page = getPage();
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    const other = theme === 'light' ? 'dark' : 'light';
    await page.screenshot({ path: join(dir, `${prefix}-${name}-${theme}.png`) });
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), other);
    await page.screenshot({ path: join(dir, `${prefix}-${name}-${other}.png`) });
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
  };
}

/**
 * Saves a connection through the form and connects to it, as a user does:
 * from the start view when `first`, else through Connections. `fields` holds
 * name, host, port, database, user and an optional password.
 */
export async function saveAndConnect(page, engineName, fields, first) {
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  if (!first) await page.getByRole('button', { name: 'Connections', exact: true }).click();
  await page.getByRole('button', { name: 'New connection' }).first().click();
  await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: new RegExp(`^${engineName}$`) }) }).click();
  const f = page.locator('.modal').first();
  await f.getByRole('textbox', { name: 'Name', exact: true }).fill(fields.name);
  await f.getByRole('textbox', { name: 'Host', exact: true }).fill(fields.host);
  await f.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(fields.port));
  await f.getByRole('textbox', { name: 'Database', exact: true }).fill(fields.database);
  await f.getByRole('textbox', { name: 'Username', exact: true }).fill(fields.user);
  if (fields.password) await f.getByLabel('Password', { exact: true }).fill(fields.password);
  await f.getByRole('button', { name: 'Save and connect' }).click();
  await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
    throw new Error(`the form stayed open: ${await errorText()}`);
  });
  await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
}

/** Drops a schema of this run; a failure to do so fails the run. */
export function dropSchema(pg, schema, counts) {
  try {
    psqlAs(pg, `drop schema if exists ${schema} cascade`);
  } catch (e) {
    counts.failed++;
    console.log(`FAIL dropping the schema ${schema}: ${e.message}`);
  }
}

/** Prints where the screenshots are and the summary line, and ends the run with its outcome. */
export function finish(counts, shots) {
  console.log(`screenshots in ${shots}`);
  console.log(`${counts.passed} passed, ${counts.failed} failed`);
  process.exit(counts.failed ? 1 : 0);
}

/**
 * Saves and connects a PostgreSQL connection named `name` through the
 * connection form, as the superuser of the test services, in the given
 * environment (the form's default when none), and waits for its explorer.
 * Fails with what the form showed when it stays open.
 */
export async function connectPostgres(page, pg, name, { environment = null } = {}) {
  await page.getByRole('button', { name: 'New connection' }).first().click();
  await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^PostgreSQL$/ }) }).click();
  const form = page.locator('.modal');
  await form.getByRole('textbox', { name: 'Name', exact: true }).fill(name);
  await form.getByRole('textbox', { name: 'Host', exact: true }).fill(pg.host);
  await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(pg.port);
  await form.getByRole('textbox', { name: 'Database', exact: true }).fill(pg.database);
  await form.getByRole('textbox', { name: 'Username', exact: true }).fill('postgres');
  if (environment) await form.getByLabel('Environment').selectOption(environment);
  await form.getByRole('button', { name: 'Save and connect' }).click();
  await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
    const errors = (await page.locator('.error-view').allTextContents()).join(' | ');
    throw new Error(`the form stayed open: ${errors} ${await form.innerText()}`);
  });
  await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
}

/** The explorer row of the object named `name` (the first one). */
export function treeRow(page, name) {
  return page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) }).first();
}

/** Opens the explorer nodes named in `path`, one below the other. */
export async function openTreePath(page, path) {
  for (const name of path) {
    const row = treeRow(page, name);
    await row.waitFor({ timeout: 15000 });
    if ((await row.locator('.twisty').innerText()) === '▸') await row.click();
  }
}

/**
 * The editor tab's text, toolbar and results foot, and the errors shown;
 * within `scope` (the pane in front) where several editor tabs are open.
 */
export function editorHelpers(page, scope = '') {
  const tab = `${scope} .editor-tab`.trim();
  return {
    typeSql: async (sql) => {
      await page.evaluate((t) => document.querySelector(`${t} .cm-content`).focus(), tab);
      await page.keyboard.press('Control+End');
      await page.keyboard.press('Shift+Control+Home');
      await page.keyboard.press('Delete');
      await page.keyboard.insertText(sql);
      await page.keyboard.press('Escape');
    },
    toolbarButton: (name) => page.locator(`${tab} .toolbar`).getByRole('button', { name, exact: true }),
    foot: () => page.locator(`${tab} .results-foot`).innerText().catch(() => ''),
    errorText: async () => (await page.locator('.error-view').allTextContents()).join(' | '),
  };
}

// Waits until a field's list offers every one of the names (lists load after the field shows); gives the names offered.
export async function expectOffered(input, names, what, timeout = 15000) {
  const offered = () => input.evaluate((el) => [...(el.list?.options ?? [])].map((o) => o.value));
  const until = Date.now() + timeout;
  let seen = await offered();
  while (!names.every((n) => seen.includes(n)) && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 150));
    seen = await offered();
  }
  expect(names.every((n) => seen.includes(n)), `${what} offers ${names.join(', ')}: ${seen.join(', ')}`);
  return seen;
}

// ---- a private server of a walk (the SSH server whose sessions it kills) ----

/** A port of 127.0.0.1 that was free a moment ago. */
export const freePort = () => new Promise((resolve, reject) => {
  const server = createServer();
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
  server.on('error', reject);
});

/** Resolves once something accepts connections on `port` of 127.0.0.1. */
export async function waitListening(port) {
  for (let i = 0; i < 200; i++) {
    const up = await new Promise((resolve) => {
      const socket = connect(port, '127.0.0.1', () => (socket.destroy(), resolve(true)));
      socket.on('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on port ${port}`);
}

/** The processes below `root`, read from /proc. */
export function descendants(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  const found = [root];
  for (let i = 0; i < found.length; i++) for (const [pid, parent] of parents) if (parent === found[i]) found.push(pid);
  return found.slice(1);
}

/**
 * The save_connection draft of a password connection the tests make, with no
 * TLS, one connection in its pool and no retries, through one SSH hop with
 * the test key when `sshPort` is given.
 */
export function testConnectionDraft({ name, engine, host, port, database, username, sshPort = null }) {
  const ssh = sshPort !== null;
  return {
    id: null, name, folder_id: null, environment: 'Local', favorite: false,
    config: {
      engine, host, port: Number(port), database, username, ssl_mode: 'disable',
      connect_timeout_secs: 10, tls_files: { ca_file: null, client_cert_file: null, client_key_file: null },
      ssh: ssh ? { host: { host: '127.0.0.1', port: Number(sshPort), username: process.env.CV_SSH_USER, auth: { method: 'private_key', path: process.env.CV_SSH_KEY } }, jumps: [] } : null,
      read_only: false, options: { keepalive_secs: 0, connect_retries: 0, idle_timeout_mins: 0, pool_size: 1 }, auth: { method: 'password' },
    },
    password: { action: 'keep' }, ssh_secrets: ssh ? [{ action: 'keep' }] : [],
  };
}

/** Connects the saved connection `name` from the list, trusting the SSH host key when asked. */
export async function connectFromList(page, name, ssh) {
  await page.getByRole('button', { name: 'Connections', exact: true }).click();
  const row = page.locator('.start li').filter({ hasText: name }).first();
  await row.getByRole('button', { name: 'Connect', exact: true }).click();
  if (ssh) await page.getByRole('button', { name: 'Trust key' }).click({ timeout: 20000 });
  await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
}

/**
 * The first test sshd's configuration with a new host key made in `folder`,
 * as the same server reinstalled has; gives the configuration's path.
 */
export function newHostKeyConfig(folder) {
  const key = join(folder, 'new_host_key');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
  const config = join(folder, 'sshd_new_key.conf');
  writeFileSync(config, readFileSync(process.env.CV_SSHD1_CONFIG, 'utf8').replace(/^HostKey .*$/m, `HostKey ${key}`));
  return config;
}

/** Ends an sshd the test started, with every session process it forked. */
export function killSshd(sshd) {
  for (const pid of descendants(sshd.pid)) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  sshd.kill('SIGKILL');
}
