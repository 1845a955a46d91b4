// Pending work × the ways browser mode ends, against the real core and the
// PostgreSQL of the test services: text typed in a tab without a connection
// and in one with a connection, and a restore running through psql, each
// left to a reload of the page and to the end of the core (SIGTERM, and SIGHUP
// as when its terminal closes) with a
// new core started on the same data. Each cell is judged after the next
// start only: the text comes back, or the server holds the whole restore,
// or the page says what was stopped, and no psql outlives its core.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-close-table.mjs
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connectPostgres, describePage, descendants, expect, expectStartView, finish, launchPage, psqlAs, realRun, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_PG_HOST', 'CV_PG_PORT'], 'real-close-table');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const run = `${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 7)}`;
const psql = (sql, database = 'postgres') => psqlAs({ ...pg, database }, sql);
const pane = '.tab-pane:not([hidden]) .editor-tab';
const MARK = 'kept_after_the_end';

let browser = null;
let page = null;
const { test, counts } = steps({ onFail: () => describePage(page, join(shots, 'close-table-failed.png')) });
const homes = [];
const databases = [];

// One program on one data folder, started again on it as the next start.
async function program(home) {
  const core = startServe({ exe, home });
  await page.goto(await core.url);
  await page.waitForSelector('.appbar', { timeout: 15000 });
  return core;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function typeInNewTab(text) {
  await page.getByRole('button', { name: 'New query' }).first().click();
  await page.locator(`${pane} .cm-content`).waitFor({ timeout: 10000 });
  await page.locator(`${pane} .cm-content`).focus();
  await page.keyboard.insertText(text);
}

// Rows: set up the pending work; judge it after the next start.
const rows = [
  {
    name: 'editor text in a tab without a connection',
    setup: async () => typeInNewTab(`select '${MARK}'`),
    judge: async () => {
      await page.locator('.tabbar [role=tab]').first().click({ timeout: 10000 }).catch(() => undefined);
      const texts = await page.locator('.cm-content').allInnerTexts();
      return texts.some((t) => t.includes(MARK)) ? null : 'the typed text did not come back';
    },
  },
  {
    name: 'editor text in a tab with a connection',
    setup: async (cell) => {
      await connectPostgres(page, { ...pg, database: cell.db }, cell.connection);
      await typeInNewTab(`select '${MARK}'`);
    },
    judge: async (cell) => {
      await page.getByRole('button', { name: 'Connections', exact: true }).click().catch(() => undefined);
      await page.locator(`[aria-label^='${cell.connection},'] .conn-actions button.primary`).click();
      await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
      await page.waitForTimeout(1000);
      for (const tab of await page.locator('.tabbar [role=tab]').all()) {
        await tab.click();
        const texts = await page.locator('.cm-content').allInnerTexts();
        if (texts.some((t) => t.includes(MARK))) return null;
      }
      return 'the typed text did not come back with its connection';
    },
  },
  {
    name: 'a restore through psql',
    setup: async (cell) => {
      await connectPostgres(page, { ...pg, database: cell.db }, cell.connection);
      const script = join(cell.home, 'slow.sql');
      writeFileSync(script, 'create table first_half(x int);\nselect pg_sleep(30);\ncreate table second_half(x int);\n');
      await page.evaluate(async ({ name, db, script: path }) => {
        const list = await window.corvalith.invoke('list_connections', {});
        const conn = (list.connections ?? list).find((c) => c.name === name);
        const s = await window.corvalith.invoke('connect', { connectionId: conn.id, database: null });
        window.__cvJob = window.corvalith.invoke('restore_database', {
          sessionId: s.session_id, path, jobId: 'close-restore',
          options: { content: 'all', clean: false, no_owner: false, single_transaction: false, database: db },
          confirmation: { acknowledged: true, typed_name: db },
        }).catch((e) => String(e?.message ?? e));
      }, { name: cell.connection, db: cell.db, script });
      const deadline = Date.now() + 20000;
      while (psql("select to_regclass('first_half') is not null", cell.db) !== 't') {
        if (Date.now() > deadline) throw new Error('the restore did not start');
        await new Promise((r) => setTimeout(r, 200));
      }
      cell.tools = descendants(cell.core.group);
    },
    judge: async (cell, column) => {
      if (psql("select to_regclass('second_half') is not null", cell.db) === 't') return null;
      if (column.keepsCore) {
        // The core runs on, and the restore with it: the reloaded page shows
        // it in its jobs, where it can still be stopped.
        const tray = page.locator('.jobs > button');
        try {
          await tray.filter({ hasText: 'Jobs (1 running)' }).waitFor({ timeout: 10000 });
        } catch {
          return `the reloaded page does not show the running restore: ${await tray.allInnerTexts()}`;
        }
        await tray.click();
        const job = page.locator('.jobs-panel .job', { hasText: `A restore into ${cell.db}` });
        if (!(await job.count())) return `the jobs show ${await page.locator('.jobs-panel').innerText()}`;
        await job.getByRole('button', { name: 'Cancel' }).click();
        try {
          await page.locator('.jobs-panel .job.cancelled', { hasText: `A restore into ${cell.db}` }).waitFor({ timeout: 15000 });
        } catch {
          return `the cancelled restore shows ${await job.innerText().catch(() => 'nothing')}`;
        }
        const late = (cell.tools ?? []).filter(alive);
        if (late.length) return `psql runs on after the cancel: ${late.join(', ')}`;
        return psql("select to_regclass('second_half') is not null", cell.db) === 't' ? 'the cancelled restore went on' : null;
      }
      // The next start's notices come with the page's first reads: wait for them.
      const told = page.locator('.notices .notice-toast', { hasText: /restore into .* was stopped/ });
      try {
        await told.first().waitFor({ timeout: 15000 });
        return null;
      } catch {
        return `the stopped restore is not told: ${(await page.locator('.notices .notice-toast').allInnerTexts()).join(' | ')}`;
      }
    },
  },
];

// Columns: end the program one way; answer the core of the next start.
const columns = [
  {
    name: 'a reload of the page',
    keepsCore: true,
    end: async (cell) => {
      let asked = false;
      page.once('dialog', (d) => {
        asked = true;
        void d.accept();
      });
      await page.reload({ timeout: 15000 });
      cell.asked = asked;
      await page.waitForSelector('.appbar', { timeout: 15000 });
      return cell.core;
    },
  },
  {
    name: 'the end of the core and a new start on the same data',
    keepsCore: false,
    end: async (cell) => {
      await cell.core.close();
      const late = (cell.tools ?? []).filter(alive);
      if (late.length) throw new Error(`tools outlived the core: ${late.join(', ')}`);
      return program(cell.home);
    },
  },
  {
    name: 'the terminal the core was started from closing (SIGHUP) and a new start',
    keepsCore: false,
    end: async (cell) => {
      process.kill(-cell.core.group, 'SIGHUP');
      const until = Date.now() + 15000;
      while (alive(-cell.core.group) && Date.now() < until) await page.waitForTimeout(100);
      if (alive(-cell.core.group)) throw new Error('the core did not end on SIGHUP');
      const late = (cell.tools ?? []).filter(alive);
      if (late.length) throw new Error(`tools outlived the core: ${late.join(', ')}`);
      return program(cell.home);
    },
  },
];

try {
  ({ browser, page } = await launchPage(executablePath));
  let n = 0;
  for (const row of rows) {
    for (const column of columns) {
      n++;
      await test(`${row.name} × ${column.name}`, async () => {
        const home = mkdtempSync(join(tmpdir(), 'cv-e2e-close-'));
        homes.push(home);
        const cell = { home, db: `cv_close_e2e_${run}_${n}`, connection: `Close ${n}` };
        psql(`create database ${cell.db}`);
        databases.push(cell.db);
        cell.core = await program(home);
        await expectStartView(page);
        try {
          await row.setup(cell);
          cell.core = await column.end(cell);
          const verdict = cell.asked ? null : await row.judge(cell, column);
          expect(!verdict, verdict);
        } finally {
          await cell.core.close();
        }
      });
    }
  }
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${String(e?.stack ?? e)}`);
} finally {
  await browser?.close().catch(() => undefined);
  for (const db of databases) {
    try {
      psql(`drop database if exists ${db} with (force)`);
    } catch {
      counts.failed++;
    }
  }
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
