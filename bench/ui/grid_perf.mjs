// The results grid of the editor under load, in Debian's Chromium against the
// stand-in bridge (ui/e2e/fake-bridge.js). Run on demand, never from ctest:
//   cd ui && npm run bench:grid          (builds ui/dist first)
//   node ../bench/ui/grid_perf.mjs       (uses the existing ui/dist)
// Environment: CHROMIUM (default /usr/bin/chromium), GRID_BENCH_CPU=N slows the
// CPU N times, GRID_BENCH_RUNS (default 7) timed runs of a 500-row page,
// GRID_BENCH_PROFILE=FILE saves a CPU profile of the scroll sweep.
// Prints the time from the run_sql reply to the first painted rows, long tasks
// while scrolling through 100,000 rows of 10 columns, and the JS heap then.
import { existsSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const uiDir = fileURLToPath(new URL('../../ui/', import.meta.url));
const requireUi = createRequire(join(uiDir, 'package.json'));
const { chromium } = requireUi('playwright-core');
const { startFakeCore } = await import(pathToFileURL(join(uiDir, 'e2e', 'fake-core.mjs')).href);

const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const cpu = Number(process.env.GRID_BENCH_CPU ?? 1);
const runs = Number(process.env.GRID_BENCH_RUNS ?? 7);
const profile = process.env.GRID_BENCH_PROFILE;
const TOTAL = 100_000;
const COLUMNS = 10;
const LONG_MS = 50;
if (!existsSync(executablePath)) throw new Error(`No Chromium at ${executablePath}: set CHROMIUM.`);
if (!existsSync(join(uiDir, 'dist', 'index.html'))) throw new Error('No ui/dist: run `npm run build` in ui/ first.');

// In-page helpers: marks, first-row detection and the scroll drivers.
function pageHelpers() {
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  // After the rAF of a frame, a posted message runs once that frame has painted.
  const afterPaint = () => new Promise((r) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => r(performance.now());
    ch.port2.postMessage(0);
  }));
  const grid = () => document.querySelector('.results .grid');
  const footRows = () => Number((document.querySelector('.results-foot')?.textContent.match(/([\d,]+)\+? rows/)?.[1] ?? '0').replace(/,/g, ''));

  // Resolves with ms from the run_sql reply to the first data row in the DOM,
  // to the frame that draws it, and to after that frame painted.
  window.__firstRows = (tag) => new Promise((resolve) => {
    performance.clearMarks('reply:run_sql');
    const check = () => {
      const reply = performance.getEntriesByName('reply:run_sql')[0];
      const row = grid()?.querySelector('[role=row][aria-rowindex="2"]');
      if (!reply || !row || !row.textContent.includes(`name 1${tag}`)) return;
      obs.disconnect();
      const dom = performance.now();
      requestAnimationFrame(() => {
        const frame = performance.now();
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolve({ dom: dom - reply.startTime, frame: frame - reply.startTime, painted: performance.now() - reply.startTime });
        ch.port2.postMessage(0);
      });
    };
    const obs = new MutationObserver(check);
    obs.observe(document.body, { childList: true, subtree: true, characterData: true });
  });

  const watchLong = () => {
    const long = [];
    const po = new PerformanceObserver((l) => long.push(...l.getEntries().map((e) => e.duration)));
    po.observe({ type: 'longtask' });
    const frames = [];
    let last = performance.now();
    let on = true;
    const tick = (t) => {
      frames.push(t - last);
      last = t;
      if (on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return async () => {
      on = false;
      await new Promise((r) => setTimeout(r, 300));
      po.disconnect();
      return { long, maxFrame: Math.max(...frames.slice(1)), frames: frames.length };
    };
  };

  // Clicks Load more until the result is complete; ms per page from click to painted count.
  window.__loadAll = async () => {
    const stop = watchLong();
    const perPage = [];
    for (;;) {
      const button = [...document.querySelectorAll('.results-foot button')].find((b) => b.textContent === 'Load more');
      if (!button) break;
      const before = footRows();
      const t0 = performance.now();
      button.click();
      while (footRows() === before) await nextFrame();
      perPage.push((await afterPaint()) - t0);
      while ([...document.querySelectorAll('.results-foot button')].some((b) => b.textContent === 'Loading…')) await nextFrame();
    }
    return { rows: footRows(), perPage, ...(await stop()) };
  };

  // Scrolls the grid from top to bottom in `steps` frames, or to `steps` random rows.
  window.__scroll = async (how, steps) => {
    const el = grid();
    el.scrollTop = 0;
    await afterPaint();
    const stop = watchLong();
    const max = el.scrollHeight - el.clientHeight;
    for (let i = 1; i <= steps; i++) {
      el.scrollTop = how === 'sweep' ? (max * i) / steps : Math.random() * max;
      await nextFrame();
    }
    if (how === 'sweep') await afterPaint();
    const lastRow = Math.max(...[...el.querySelectorAll('[role=row][aria-rowindex]')].map((r) => Number(r.getAttribute('aria-rowindex'))));
    const inDom = el.querySelectorAll('[role=row]').length;
    return { lastRow, inDom, ...(await stop()) };
  };
  window.__watchLong = () => (window.__stopLong = watchLong());
}

// Writes the CPU profile of the sweep (for DevTools) and prints where its time went.
function saveProfile(p) {
  writeFileSync(profile, JSON.stringify(p));
  const self = new Map();
  const byId = new Map(p.nodes.map((n) => [n.id, n]));
  p.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (p.timeDeltas[i] ?? 0) / 1000);
  });
  console.log(`CPU profile of the sweep in ${profile}; most self time:`);
  for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 12)) console.log(`  ${ms.toFixed(0).padStart(6)} ms  ${k}`);
}

const server = await startFakeCore();
const browser = await chromium.launch({
  executablePath,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const problems = [];
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  if (cpu > 1) await cdp.send('Emulation.setCPUThrottlingRate', { rate: cpu });
  const heapMB = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'JSHeapUsedSize').value / 2 ** 20;
  };

  await page.addInitScript(pageHelpers);
  await page.goto(server.url);
  await page.locator('.conn', { hasText: 'Billing' }).getByRole('button', { name: 'Connect' }).click();
  await page.getByRole('button', { name: 'New query' }).click();
  await page.locator('.cm-content').last().click();
  await page.keyboard.type('SELECT * FROM generated');

  let tag = 0;
  const run = async (shape) => {
    const t = ` ·${++tag}`;
    await page.evaluate((s) => window.__bigResults(s), { columns: COLUMNS, total: TOTAL, tag: t, ...shape });
    const first = page.evaluate((x) => window.__firstRows(x), t);
    await page.evaluate(() => document.querySelector('.cm-content').focus());
    await page.keyboard.press('Control+Enter');
    return first;
  };
  const fmt = (x) => x.toFixed(1);

  console.log(`Chromium ${browser.version()}, CPU slowdown ${cpu}x, ${COLUMNS} columns`);
  const firsts = [];
  for (let i = 0; i < runs; i++) firsts.push(await run({ first: 500 }));
  const painted = firsts.map((f) => f.painted).sort((a, b) => a - b);
  console.log(`500-row page, reply → first rows painted: median ${fmt(painted[painted.length >> 1])} ms, max ${fmt(painted.at(-1))} ms ` +
    `(in DOM ${firsts.map((f) => fmt(f.dom)).join('/')}; painted ${firsts.map((f) => fmt(f.painted)).join('/')})`);
  const heap500 = await heapMB();

  await page.evaluate(() => window.__watchLong());
  const big = await run({ first: TOTAL });
  const bigLong = await page.evaluate(() => window.__stopLong());
  console.log(`100,000-row page, reply → first rows painted: ${fmt(big.painted)} ms (longest task ${fmt(Math.max(0, ...bigLong.long))} ms)`);
  const heapBig = await heapMB();

  await run({ first: 500 });
  const loaded = await page.evaluate(() => window.__loadAll());
  const pages = [...loaded.perPage].sort((a, b) => a - b);
  console.log(`Load more ×${loaded.perPage.length} to ${loaded.rows.toLocaleString('en')} rows: per page median ${fmt(pages[pages.length >> 1])} ms, max ${fmt(pages.at(-1))} ms; ` +
    `long tasks ${loaded.long.length} (>${LONG_MS} ms: ${loaded.long.filter((d) => d > LONG_MS).length}, longest ${fmt(Math.max(0, ...loaded.long))} ms)`);
  if (loaded.rows !== TOTAL) throw new Error(`loaded ${loaded.rows} rows, expected ${TOTAL}`);
  const heapLoaded = await heapMB();

  const report = (name, r, expectLast) => {
    const over = r.long.filter((d) => d > LONG_MS).length;
    console.log(`${name}: longest long task ${fmt(Math.max(0, ...r.long))} ms, ${over} over ${LONG_MS} ms (${r.long.length} long tasks), ` +
      `longest frame ${fmt(r.maxFrame)} ms over ${r.frames} frames, ${r.inDom} rows in the DOM`);
    if (expectLast && r.lastRow !== TOTAL + 1) throw new Error(`${name}: last row drawn ${r.lastRow}, expected ${TOTAL + 1}`);
    return over;
  };
  let over = 0;
  if (profile) await cdp.send('Profiler.enable').then(() => cdp.send('Profiler.start'));
  over += report('Scroll sweep, top to bottom in 600 frames', await page.evaluate(() => window.__scroll('sweep', 600)), true);
  if (profile) await saveProfile((await cdp.send('Profiler.stop')).profile);
  over += report('Scroll jumps to 300 random rows', await page.evaluate(() => window.__scroll('jump', 300)), false);
  // Wheel scrolling as a user does it, through the input pipeline.
  const box = await page.locator('.results .grid').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(() => ((document.querySelector('.results .grid').scrollTop = 0), window.__watchLong()));
  for (let i = 0; i < 400; i++) await page.mouse.wheel(0, 240);
  const wheel = await page.evaluate(() => window.__stopLong());
  const top = await page.evaluate(() => document.querySelector('.results .grid').scrollTop);
  over += report(`Wheel, 400 × 240 px (to row ${Math.round(top / 24)})`, { ...wheel, inDom: await page.locator('.results .grid [role=row]').count() }, false);

  await page.evaluate(() => (document.querySelector('.results .grid').scrollTop = 0));
  await run({ first: 500 });
  const heapAfter = await heapMB();
  console.log(`JS heap (after GC): ${fmt(heap500)} MB with 500 rows; ${fmt(heapBig)} MB with one 100,000-row page; ` +
    `${fmt(heapLoaded)} MB with 100,000 rows loaded by Load more; ${fmt(heapAfter)} MB once a 500-row result replaced them`);
  const firstOk = painted.at(-1) <= 150;
  console.log(`Targets: first rows ≤ 150 ms ${firstOk ? 'met' : 'MISSED'}; no long task over ${LONG_MS} ms while scrolling ${over === 0 ? 'met' : 'MISSED'}`);
  if (problems.length) throw new Error(`page errors: ${problems.join(' | ')}`);
} finally {
  await browser.close();
  server.close();
}
