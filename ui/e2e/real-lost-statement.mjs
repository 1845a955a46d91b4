// A query tab whose connection is lost while its statement runs, against the
// real core, the PostgreSQL of the test services and a private copy of the
// test sshd: the statement advances a sequence and sleeps, its backend is
// ended from psql (or its SSH tunnel dropped), and the sequence, the
// server's own count of the runs, shows it ran once. The tab says it may
// have completed and offers Reconnect; a transaction lost with the tunnel is
// named, as is one lost with an ended backend, and the tab's state is auto
// again. A run cancelled inside a transaction whose server process is
// stopped says the session is being ended with the transaction's changes,
// and the state is auto.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-lost-statement.mjs
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectFromList, descendants, describePage, editorHelpers, expect, expectStartView, finish, freePort, killSshd, launchPage, psqlAs, realRun,
  startServe, steps, testConnectionDraft, waitListening,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_SSHD_BIN', 'CV_SSHD1_CONFIG', 'CV_SSH_USER', 'CV_SSH_KEY', 'CV_SECRET_SERVICE_WRAPPER'], 'real-lost-statement');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const psql = (sql) => psqlAs(pg, sql);
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const schema = `e2e_lost_${tag}`;
// A role of this walk alone, so ending its backends touches no one else's.
const role = `e2e_lost_${tag}`;
const MAY_HAVE_RUN = 'The connection was lost while the statement ran; it may have completed on the server.';

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-lost-home-'));
let sshd = null;
let core = null;
let browser = null;
let page = null;
let roleMade = false;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'lost-statement-failed.png')) });
try {
  psql(`create role ${role} login superuser;
        create schema ${schema};
        create sequence ${schema}.runs;
        create table ${schema}.hits(id int);
        alter schema ${schema} owner to ${role}; alter sequence ${schema}.runs owner to ${role}; alter table ${schema}.hits owner to ${role};`);
  roleMade = true;
  const sshPort = await freePort();
  sshd = spawn(process.env.CV_SSHD_BIN, ['-D', '-e', '-f', process.env.CV_SSHD1_CONFIG, '-o', `Port=${sshPort}`, '-o', 'PidFile=none'], { stdio: 'ignore' });
  await waitListening(sshPort);
  const dropTunnels = () => {
    const killed = descendants(sshd.pid);
    for (const pid of killed) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* ended already */
      }
    }
    return killed.length;
  };
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  const invoke = (command, args) => page.evaluate(([c, a]) => window.corvalith.invoke(c, a), [command, args]);
  const pane = '.tab-pane:not([hidden])';
  const { typeSql } = editorHelpers(page);
  const toolbar = () => page.locator(`${pane} .editor-tab .toolbar`);
  const tabText = () => page.locator(`${pane} .editor-tab`).innerText();
  const runs = () => Number(psql(`select case when is_called then last_value else 0 end from ${schema}.runs`));
  const hits = () => Number(psql(`select count(*) from ${schema}.hits`));
  const counted = `select nextval('${schema}.runs'), pg_sleep(8)`;
  await page.goto(url);
  await expectStartView(page);

  const save = (name, ssh) => invoke('save_connection', {
    draft: testConnectionDraft({ name, engine: 'postgres', host: pg.host, port: pg.port, database: pg.database, username: role, sshPort: ssh ? sshPort : null }),
  });
  const openQuery = async (name, ssh) => {
    await connectFromList(page, name, ssh);
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector(`${pane} .editor-tab .cm-content`);
    // The tab's session opens with its first run, and its transaction buttons with it.
    await typeSql("select 'ready'");
    await toolbar().getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForFunction((p) => [...document.querySelectorAll(`${p} .editor-tab .g-cell`)].some((c) => c.textContent === 'ready'), pane, { timeout: 30000 });
  };
  /** Begins a transaction in the tab and inserts `id` in it, uncommitted. */
  const insertInTransaction = async (id) => {
    await toolbar().getByRole('button', { name: 'Begin', exact: true }).click();
    await page.getByText('transaction: open').waitFor({ timeout: 15000 });
    await typeSql(`insert into ${schema}.hits values (${id})`);
    await toolbar().getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForFunction((p) => (document.querySelector(`${p} .editor-tab`)?.textContent ?? '').includes('1 row affected'), pane, { timeout: 15000 });
  };
  /** Runs the counted statement and strikes once the server has counted it; waits for the tab's error. */
  const runAndStrike = async (strike, before) => {
    await typeSql(counted);
    await toolbar().getByRole('button', { name: 'Run', exact: true }).click();
    for (let i = 0; i < 200 && runs() === before; i++) await new Promise((r) => setTimeout(r, 100));
    expect(runs() === before + 1, 'the statement started on the server');
    strike();
    await page.locator(`${pane} .editor-tab .error-view`).waitFor({ timeout: 30000 });
  };

  await test('a backend ended mid-statement: the tab says it may have completed, offers Reconnect, and runs it once', async () => {
    await save('Lost Direct', false);
    await page.reload();
    await expectStartView(page);
    await openQuery('Lost Direct', false);
    await runAndStrike(() => psql(`select pg_terminate_backend(pid) from pg_stat_activity where usename = '${role}' and query like 'select nextval%'`), 0);
    const shown = await tabText();
    expect(shown.includes(MAY_HAVE_RUN), `the tab says the statement may have completed: ${shown.slice(0, 400)}`);
    const reconnect = page.locator(`${pane} .editor-tab .error-view`).getByRole('button', { name: 'Reconnect', exact: true });
    expect(await reconnect.isVisible(), 'Reconnect is offered');
    // Longer than the statement's sleep: a run sent again would have counted by now.
    await new Promise((r) => setTimeout(r, 9000));
    expect(runs() === 1, `the server ran the statement once: ${runs()}`);
    await page.screenshot({ path: join(shots, 'lost-backend-ended.png') });
    await reconnect.click();
    await page.locator(`${pane} .editor-tab .error-view`).waitFor({ state: 'detached', timeout: 20000 });
    expect(runs() === 1, `Reconnect sends nothing again: ${runs()}`);
  });

  await test('a backend ended mid-statement in a transaction: the tab names the lost transaction, the state is auto, nothing stays', async () => {
    await insertInTransaction(5);
    await runAndStrike(() => psql(`select pg_terminate_backend(pid) from pg_stat_activity where usename = '${role}' and query like 'select nextval%'`), 1);
    const shown = await page.locator(`${pane} .editor-tab .error-view .error-message`).innerText();
    expect(shown.includes('and the open transaction with it'), `the tab names the lost transaction: ${shown}`);
    await page.getByText('transaction: auto').waitFor({ timeout: 10000 });
    expect(await toolbar().getByRole('button', { name: 'Commit', exact: true }).isDisabled(), 'Commit is off once the transaction is gone');
    expect(hits() === 0, `the uncommitted insert went with the transaction: ${hits()}`);
    expect(runs() === 2, `the server ran the statement once: ${runs()}`);
    await page.screenshot({ path: join(shots, 'lost-backend-transaction.png') });
    const reconnect = page.locator(`${pane} .editor-tab .error-view`).getByRole('button', { name: 'Reconnect', exact: true });
    await reconnect.click();
    await page.locator(`${pane} .editor-tab .error-view`).waitFor({ state: 'detached', timeout: 20000 });
    expect(runs() === 2, `Reconnect sends nothing again: ${runs()}`);
  });

  await test('a run cancelled in a transaction whose server process stopped: the session is ended, its changes go, the state is auto', async () => {
    await typeSql('select pg_backend_pid()::text as pid');
    await toolbar().getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForFunction((p) => /^\d+$/.test(document.querySelector(`${p} .editor-tab .g-cell`)?.textContent ?? ''), pane, { timeout: 15000 });
    const pid = Number(await page.locator(`${pane} .editor-tab .g-cell`).first().textContent());
    await insertInTransaction(3);
    // The process neither reads the statement nor the cancel, as a stalled machine would not.
    process.kill(pid, 'SIGSTOP');
    let stopped = true;
    try {
      await typeSql(`insert into ${schema}.hits values (4)`);
      await toolbar().getByRole('button', { name: 'Run', exact: true }).click();
      await new Promise((r) => setTimeout(r, 700));
      await toolbar().getByRole('button', { name: 'Cancel', exact: true }).click();
      await page.locator(`${pane} .editor-tab .error-view`).waitFor({ timeout: 15000 });
      const shown = await page.locator(`${pane} .editor-tab .error-view .error-message`).innerText();
      expect(shown.includes('the session is being ended on the server, which rolls back the open transaction\'s changes.'),
        `the tab says the session and its transaction end: ${shown}`);
      await page.getByText('transaction: auto').waitFor({ timeout: 10000 });
      expect(await toolbar().getByRole('button', { name: 'Commit', exact: true }).isDisabled(), 'Commit is off once the transaction is gone');
      await page.screenshot({ path: join(shots, 'cancelled-stopped-transaction.png') });
      process.kill(pid, 'SIGCONT');
      stopped = false;
      // What the words say, as the server tells it once the process runs again.
      for (let i = 0; i < 100 && psql(`select count(*) from pg_stat_activity where pid = ${pid}`) !== '0'; i++) await new Promise((r) => setTimeout(r, 100));
      expect(psql(`select count(*) from pg_stat_activity where pid = ${pid}`) === '0', 'the session was ended on the server');
      expect(hits() === 0, `neither insert stays: ${hits()}`);
    } finally {
      if (stopped) process.kill(pid, 'SIGCONT');
    }
    await typeSql('select 6 * 7');
    await toolbar().getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForFunction((p) => [...document.querySelectorAll(`${p} .editor-tab .g-cell`)].some((c) => c.textContent === '42'), pane, { timeout: 30000 })
      .catch(async () => {
        throw new Error(`the next run did not read: ${await tabText()}`);
      });
  });

  await test('a tunnel dropped mid-statement in a transaction: the transaction is named lost and the state is auto', async () => {
    await save('Lost Tunnel', true);
    await page.reload();
    await expectStartView(page);
    await openQuery('Lost Tunnel', true);
    await insertInTransaction(1);
    const before = runs();
    await runAndStrike(() => expect(dropTunnels() > 0, 'the private sshd served the tunnel'), before);
    await page.waitForFunction((p) => (document.querySelector(`${p} .editor-tab`)?.textContent ?? '').includes('open transaction'), pane, { timeout: 30000 });
    const shown = await tabText();
    expect(shown.includes('and the open transaction with it.'), `the tab names the lost transaction: ${shown.slice(0, 400)}`);
    await page.getByText('transaction: auto').waitFor({ timeout: 10000 });
    expect(await toolbar().getByRole('button', { name: 'Commit', exact: true }).isDisabled(), 'Commit is off once the transaction is gone');
    expect(await page.locator(`${pane} .editor-tab .error-view`).getByRole('button', { name: 'Reconnect', exact: true }).isVisible(), 'Reconnect is offered');
    await new Promise((r) => setTimeout(r, 9000));
    expect(runs() === before + 1, `the server ran the statement once more, not twice: ${runs()}`);
    expect(hits() === 0, `the uncommitted insert went with the transaction: ${hits()}`);
    await page.screenshot({ path: join(shots, 'lost-tunnel-transaction.png') });
  });

  await test('a tunnel dropped while a transaction waits: Commit names the lost transaction and commits nothing', async () => {
    // The next run, outside any transaction, reconnects through a new tunnel.
    await typeSql('select 41 + 1');
    await toolbar().getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForFunction((p) => [...document.querySelectorAll(`${p} .editor-tab .g-cell`)].some((c) => c.textContent === '42'), pane, { timeout: 30000 });
    await insertInTransaction(2);
    expect(dropTunnels() > 0, 'the tunnel was open again');
    await new Promise((r) => setTimeout(r, 1500));
    await toolbar().getByRole('button', { name: 'Commit', exact: true }).click();
    await page.waitForFunction((p) => (document.querySelector(`${p} .editor-tab`)?.textContent ?? '').includes('The SSH tunnel closed, and the open transaction with it.'), pane, { timeout: 30000 });
    await page.getByText('transaction: auto').waitFor({ timeout: 10000 });
    await page.screenshot({ path: join(shots, 'lost-tunnel-idle-transaction.png') });
    const reconnect = page.locator(`${pane} .editor-tab .error-view`).getByRole('button', { name: 'Reconnect', exact: true });
    await reconnect.click();
    await page.locator(`${pane} .editor-tab .error-view`).waitFor({ state: 'detached', timeout: 20000 });
    await page.getByText('transaction: auto').waitFor({ timeout: 10000 });
    expect(hits() === 0, `nothing was committed: ${hits()}`);
  });
} catch (e) {
  console.error(e);
  counts.failed++;
} finally {
  await browser?.close().catch(() => {});
  await core?.close();
  if (sshd) killSshd(sshd);
  try {
    psql(`drop schema if exists ${schema} cascade`);
    if (roleMade) {
      psql(`select pg_terminate_backend(pid) from pg_stat_activity where usename = '${role}'`);
      psql(`drop role if exists ${role}`);
    }
  } catch (e) {
    console.error(`cleanup: ${e}`);
  }
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
