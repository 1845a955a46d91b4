// Run → first rows painted and Load more, in the desktop window (driven by
// WebKitWebDriver under a private Xvfb) and in browser mode (`--serve` in
// Debian's Chromium), against a 1,000,000-row table of the PostgreSQL of the
// test services; and the window's cold start to a usable connection list
// beside a bare WebKitGTK window showing an empty page. Each figure is printed
// beside its floor from the same run (the core's own duration_ms of the first
// page and of fetch_more, the bare window) and the ratio. Run on demand:
//   scripts/services.sh run -- node bench/ui/first_rows.mjs build/release/app/corvalith build/release/tools/cvcall/cvcall
// Environment: BENCH_RUNS (default 7) timed runs per mode, BENCH_STARTS (default 5) cold starts,
// BENCH_MODES (default "window,browser").
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, '../../ui');
const { chromium } = createRequire(join(uiDir, 'package.json'))('playwright-core');
const { findChromium, startServe } = await import(pathToFileURL(join(uiDir, 'e2e', 'harness.mjs')).href);

const [exe, cvcall] = process.argv.slice(2).map((p) => p && resolve(p));
if (!exe || !existsSync(exe) || !cvcall || !existsSync(cvcall)) {
  console.error('usage: first_rows.mjs CORVALITH CVCALL (a release build), under scripts/services.sh run --');
  process.exit(2);
}
if (!process.env.CV_PG_PORT) {
  console.error('CV_PG_PORT is not set: run through scripts/services.sh run --');
  process.exit(2);
}
const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const STARTS = Number(process.env.BENCH_STARTS ?? 5);
const MODES = (process.env.BENCH_MODES ?? 'window,browser').split(',');
const ROWS = 1_000_000;
const TABLE = 'cv_bench_ui_rows';
const SQL = `select * from ${TABLE}`;
const CONNECTION = 'Bench Postgres';
const pg = { host: process.env.CV_PG_HOST ?? '127.0.0.1', port: Number(process.env.CV_PG_PORT) };

const psql = (sql) =>
  execFileSync('psql', ['-h', pg.host, '-p', String(pg.port), '-U', 'postgres', '-d', 'postgres', '-qAtX', '-v', 'ON_ERROR_STOP=1', '-c', sql], { encoding: 'utf8' }).trim();

function seedTable() {
  if (psql(`select to_regclass('${TABLE}') is not null`) === 't' && psql(`select count(*) from ${TABLE}`) === String(ROWS)) return;
  psql(`drop table if exists ${TABLE}; create table ${TABLE} as select g::int8 as id, g * 7 as a, 'name ' || g as b,
        g / 3.0::float8 as c, repeat('x', g % 40) as d, now() - g * interval '1 second' as t from generate_series(1, ${ROWS}) g;
        alter table ${TABLE} add primary key (id); analyze ${TABLE};`);
}

/** A home folder whose data folder holds one saved PostgreSQL connection (no password: trust). */
function seedHome() {
  const home = mkdtempSync(join(tmpdir(), 'cv-bench-ui-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache') };
  const draft = {
    name: CONNECTION, folder_id: null, environment: 'Local', favorite: false,
    config: { engine: 'postgres', host: pg.host, port: pg.port, database: 'postgres', username: 'postgres', ssl_mode: 'disable', connect_timeout_secs: 10 },
    password: { action: 'keep' }, ssh_secrets: [],
  };
  const out = execFileSync(cvcall, ['--data-dir', join(env.XDG_DATA_HOME, 'app.corvalith.desktop'), '--memory-secrets'], {
    input: JSON.stringify({ command: 'save_connection', args: { draft } }) + '\n', env, encoding: 'utf8',
  });
  const reply = JSON.parse(out.split('\n')[0]);
  if (!reply.ok) throw new Error(`cvcall did not save the connection: ${out}`);
  return { home, env, connectionId: reply.value.id };
}

// ---- in-page helpers, the same in both browsers ----

// Defines window.__bench; sent as the body of a function, so it is safe to run twice.
const HELPERS = `
if (!window.__bench) {
  const afterPaint = () => new Promise((r) => requestAnimationFrame(() => {
    const c = new MessageChannel(); c.port1.onmessage = () => r(performance.now()); c.port2.postMessage(0);
  }));
  const last = (name) => performance.getEntriesByName(name).at(-1);
  const until = (test) => new Promise((resolve) => {
    if (test()) return resolve();
    const o = new MutationObserver(() => test() && (o.disconnect(), resolve()));
    o.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  const button = (scope, text) => [...document.querySelectorAll(scope + ' button')].find((b) => b.textContent === text && b.offsetParent);
  const footRows = () => Number((document.querySelector('.editor-tab:not([hidden]) .results-foot, .tab-pane:not([hidden]) .results-foot')?.textContent.match(/([\\d,]+)\\+? rows/)?.[1] ?? '0').replace(/,/g, ''));
  const firstRow = () => document.querySelector('.tab-pane:not([hidden]) .results .grid [role=row][aria-rowindex="2"]');
  window.__bench = {
    // Run clicked → the first row of the new result painted, and where the time went.
    async run() {
      const old = firstRow();
      const t0 = performance.now();
      button('.tab-pane:not([hidden]) .editor-tab .toolbar', 'Run').click();
      await until(() => { const r = firstRow(); return r && r !== old && r.textContent.length > 3; });
      const dom = performance.now();
      const painted = await afterPaint();
      const send = last('cv:run_sql:send'), reply = last('cv:run_sql:reply');
      return { total: painted - t0, before: send.startTime - t0, call: reply.startTime - send.startTime,
               core: reply.detail.core_ms, render: painted - reply.startTime, dom: dom - reply.startTime };
    },
    async more() {
      const before = footRows();
      const t0 = performance.now();
      button('.tab-pane:not([hidden]) .results-foot', 'Load more').click();
      await until(() => footRows() > before);
      const dom = performance.now();
      const painted = await afterPaint();
      const send = last('cv:fetch_more:send'), reply = last('cv:fetch_more:reply');
      return { total: painted - t0, call: reply.startTime - send.startTime, core: reply.detail.core_ms, render: painted - reply.startTime, dom: dom - reply.startTime, rows: footRows() };
    },
    // The same call without the interface: the bridge's round trip, and JSON.parse of the reply alone.
    async direct(connectionId, sql) {
      if (!window.__benchSession) window.__benchSession = (await window.corvalith.invoke('connect', { connectionId })).session_id;
      const t0 = performance.now();
      const r = await window.corvalith.invoke('run_sql', { sessionId: window.__benchSession, sql, params: [], confirmation: null });
      const t1 = performance.now();
      const text = JSON.stringify(r);
      const p0 = performance.now(); JSON.parse(text); const p1 = performance.now();
      const m0 = performance.now();
      const more = await window.corvalith.invoke('fetch_more', { sessionId: window.__benchSession, limit: 500 });
      const m1 = performance.now();
      return { call: t1 - t0, core: r.value.outcomes[0].result.duration_ms, parse: p1 - p0, bytes: text.length,
               moreCall: m1 - m0, moreCore: more.duration_ms };
    },
    // Epoch milliseconds: the page's start, its scripts run, and the list painted.
    async listShown() {
      await until(() => document.querySelector('.conn-list .conn'));
      const shown = await afterPaint();
      const nav = performance.getEntriesByType('navigation')[0];
      return { origin: performance.timeOrigin, parsed: performance.timeOrigin + (nav?.domContentLoadedEventEnd ?? 0), shown: performance.timeOrigin + shown };
    },
  };
}`;

// ---- the window through WebKitWebDriver ----

function startXvfb() {
  return new Promise((resolveDisplay, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    x.stdio[3].on('data', (d) => resolveDisplay({ display: ':' + String(d).trim(), stop: () => x.kill() }));
    x.on('exit', (c) => reject(new Error(`Xvfb ended with ${c}`)));
  });
}

class Driver {
  constructor(env) {
    this.port = 20000 + Math.floor(Math.random() * 20000);
    this.proc = spawn('WebKitWebDriver', [`--port=${this.port}`], { env, stdio: 'ignore' });
    this.base = `http://127.0.0.1:${this.port}`;
  }
  async req(method, path, body) {
    const r = await fetch(this.base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value)}`);
    return j.value;
  }
  async ready() {
    for (let i = 0; i < 200; i++) {
      try { await this.req('GET', '/status'); return; } catch { await new Promise((r) => setTimeout(r, 50)); }
    }
    throw new Error('WebKitWebDriver did not start');
  }
  async start() {
    const v = await this.req('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: exe, args: ['--automation'] } } } });
    this.session = v.sessionId;
  }
  async end() {
    if (this.session) await this.req('DELETE', `/session/${this.session}`).catch(() => {});
    this.session = null;
  }
  call(method, path, body) { return this.req(method, `/session/${this.session}${path}`, body); }
  script(body, ...args) { return this.call('POST', '/execute/sync', { script: body, args }); }
  async(body, ...args) { return this.call('POST', '/execute/async', { script: `const done = arguments[arguments.length - 1]; (async () => { ${HELPERS}; return (${body}); })().then(done, (e) => done({ error: String(e) }));`, args }); }
  stop() { this.proc.kill(); }
}

async function waitFor(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function bareWindow(env) {
  const bin = join(tmpdir(), `cv-bench-bare-${process.pid}`);
  if (!existsSync(bin)) {
    const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim().split(/\s+/);
    execFileSync('cc', ['-O2', '-o', bin, join(here, 'bare_webkit.c'), ...flags]);
  }
  const t0 = process.hrtime.bigint();
  const out = execFileSync(bin, [], { env, encoding: 'utf8', timeout: 60000 });
  const painted = Number(/painted ([\d.]+)/.exec(out)[1]);
  return painted - Number(t0 / 1000n) / 1000;
}

async function windowMode(results) {
  const x = await startXvfb();
  const seeded = seedHome();
  const env = { ...seeded.env, DISPLAY: x.display, NO_AT_BRIDGE: '1', XDG_RUNTIME_DIR: join(seeded.home, 'run') };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const driver = new Driver(env);
  try {
    await driver.ready();
    // Cold starts, each beside a bare WebKitGTK window started right before it.
    const starts = [];
    for (let i = 0; i < STARTS; i++) {
      const floor = await bareWindow(env);
      const t0 = Date.now();
      await driver.start();
      const shown = await driver.async('window.__bench.listShown()');
      starts.push({ usable: shown.shown - t0, page: shown.origin - t0, parsed: shown.parsed - t0, floor });
      if (i < STARTS - 1) await driver.end();
    }
    if (starts.length) results.starts = starts;
    else await driver.start().then(() => driver.async('window.__bench.listShown()'));

    // Connect, open an editor, type the statement.
    await driver.script(`[...document.querySelectorAll('.conn')].find((c) => c.textContent.includes(${JSON.stringify(CONNECTION)})).querySelector('.conn-actions button.primary').click()`);
    await waitFor('the explorer', () => driver.script("return !!document.querySelector('.explorer .tree-row')"));
    await driver.script("[...document.querySelectorAll('button')].find((b) => b.textContent === 'New query').click()");
    const editor = await waitFor('the editor', () => driver.script("return [...document.querySelectorAll('.cm-content')].find((e) => e.offsetParent) || null"));
    const id = Object.values(editor)[0];
    await driver.call('POST', `/element/${id}/click`, {});
    await driver.call('POST', `/element/${id}/value`, { text: SQL });
    await driver.call('POST', '/actions', { actions: [{ type: 'key', id: 'k', actions: [{ type: 'keyDown', value: '\ue00c' }, { type: 'keyUp', value: '\ue00c' }] }] });
    results.window = await measure((body) => driver.async(body), seeded.connectionId);
  } finally {
    await driver.end();
    driver.stop();
    x.stop();
    rmSync(seeded.home, { recursive: true, force: true });
  }
}

async function browserMode(results, key = 'browser', headers = {}) {
  const seeded = seedHome();
  const core = startServe({ exe, home: seeded.home });
  const browser = await chromium.launch({
    executablePath: findChromium() ?? '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await (await browser.newContext({ viewport: { width: 1440, height: 900 }, extraHTTPHeaders: headers })).newPage();
    await page.goto(await core.url);
    await page.locator('.conn', { hasText: CONNECTION }).locator('.conn-actions button.primary').click();
    await page.waitForSelector('.explorer .tree-row', { timeout: 30000 });
    await page.getByRole('button', { name: 'New query' }).click();
    await page.locator('.tab-pane:not([hidden]) .cm-content').click();
    await page.keyboard.insertText(SQL);
    await page.keyboard.press('Escape');
    results[key] = await measure((body) => page.evaluate(`(async () => { ${HELPERS}; return (${body}); })()`), seeded.connectionId);
  } finally {
    await browser.close();
    await core.close();
    rmSync(seeded.home, { recursive: true, force: true });
  }
}

/** RUNS runs of Run and of Load more through the interface, then the same calls direct. */
async function measure(inPage, connectionId) {
  const check = (r) => { if (r?.error) throw new Error(r.error); return r; };
  const first = check(await inPage('window.__bench.run()')); // the tab opens its session first
  const runs = [];
  const mores = [];
  for (let i = 0; i < RUNS; i++) {
    runs.push(check(await inPage('window.__bench.run()')));
    mores.push(check(await inPage('window.__bench.more()')));
  }
  const direct = [];
  for (let i = 0; i < RUNS; i++) direct.push(check(await inPage(`window.__bench.direct(${JSON.stringify(connectionId)}, ${JSON.stringify(SQL)})`)));
  return { first, runs, mores, direct };
}

// ---- report ----

const med = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[s.length >> 1]; };
const f = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));
function report(name, r, goal, moreGoal) {
  const m = (k, list = r.runs) => med(list.map((x) => x[k]));
  console.log(`${name}: the first Run of a new tab (it connects its own session first): ${f(r.first.total)} ms ` +
    `(before the call ${f(r.first.before)} ms, run_sql call ${f(r.first.call)} ms, reply → painted ${f(r.first.render)} ms)`);
  const core = m('core');
  const total = m('total');
  console.log(`${name}: Run → first rows painted, median of ${r.runs.length}: ${f(total)} ms (runs ${r.runs.map((x) => f(x.total)).join('/')}); ` +
    `core's first page ${f(core)} ms; ratio ${(total / core).toFixed(1)}×; goal ≤ ${goal} ms ${total <= goal ? 'met' : 'MISSED'}`);
  console.log(`  where it goes: before the call ${f(m('before'))} ms, run_sql call ${f(m('call'))} ms (core ${f(core)}, bridge and parse ${f(m('call') - core)}), ` +
    `reply → painted ${f(m('render'))} ms (of it, to the rows in the DOM ${f(m('dom'))} ms)`);
  console.log(`  the same call without the interface: ${f(m('call', r.direct))} ms round trip for core ${f(m('core', r.direct))} ms; ` +
    `JSON.parse of the ${(r.direct[0].bytes / 1024).toFixed(0)} KiB reply ${f(m('parse', r.direct))} ms`);
  const mt = m('total', r.mores);
  const mc = m('core', r.mores);
  const md = m('moreCall', r.direct);
  console.log(`  Load more (500 rows) → painted: ${f(mt)} ms (runs ${r.mores.map((x) => f(x.total)).join('/')}); core's fetch_more ${f(mc)} ms ` +
    `(its round trip without the interface ${f(md)} ms, ratio ${(mt / Math.max(md, 1)).toFixed(1)}×); ` +
    `call ${f(m('call', r.mores))} ms, reply → painted ${f(m('render', r.mores))} ms (to the DOM ${f(m('dom', r.mores))} ms)` +
    (moreGoal ? `; goal ≤ ${moreGoal} ms ${mt <= moreGoal ? 'met' : 'MISSED'}` : ''));
}

seedTable();
console.log(`load before: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`);
const results = {};
if (MODES.includes('window')) await windowMode(results);
if (MODES.includes('browser')) {
  await browserMode(results);
  // What browser mode costs once the core stops compressing its replies on the fly.
  await browserMode(results, 'plain', { 'Accept-Encoding': 'identity' });
}
if (results.starts) {
  const [first, ...rest] = results.starts;
  const warm = rest.length ? rest : [first];
  const u = med(warm.map((s) => s.usable));
  const fl = med(warm.map((s) => s.floor));
  console.log(`window cold start to a usable connection list: first start ${f(first.usable)} ms (bare WebKitGTK window ${f(first.floor)} ms); ` +
    `later starts median ${f(u)} ms (${warm.map((s) => f(s.usable)).join('/')}) beside the bare window's ${f(fl)} ms ` +
    `(${warm.map((s) => f(s.floor)).join('/')}); ratio ${(u / fl).toFixed(1)}×; goal < 1000 ms ${u < 1000 ? 'met' : 'MISSED'}`);
  console.log(`  where it goes (later starts, median): the page starts loading at ${f(med(warm.map((s) => s.page)))} ms, ` +
    `its scripts have run at ${f(med(warm.map((s) => s.parsed)))} ms, the list is painted at ${f(u)} ms`);
}
if (results.window) report('window', results.window, 150, 100);
if (results.browser) report('browser mode', results.browser, 200, null);
if (results.plain) report('browser mode, replies asked for uncompressed (Accept-Encoding: identity)', results.plain, 200, null);
console.log(`load after: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`);
