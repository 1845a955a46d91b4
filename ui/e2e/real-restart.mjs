// Servers that restart under open screens, against the real core and servers
// of this walk's own (the spare PostgreSQL and MariaDB of the test services,
// restarted as an administrator or a crash would): after a restart the
// explorer, the structure view, a query tab and Back up come back by
// themselves, directly and through the SSH server of the test services; a
// query tab whose transaction went with the restart says so and runs nothing;
// one whose run is cancelled in a transaction on the stopped server says the
// statement did not run and the transaction may stay open there.
// A connection pointed at another kind of server's port says so at once.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-restart.mjs
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectFromList, descendants, describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, psqlAs, realRun, startServe, steps,
  testConnectionDraft, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_SPARE', 'CV_MARIADB_SPARE', 'CV_SSHD1_PORT', 'CV_SSH_USER', 'CV_SSH_KEY', 'CV_SECRET_SERVICE_WRAPPER'], 'real-restart');

/** A spare server of `script`: its folder and port, restarted and stopped by the same script. */
function spare(script) {
  const [dir, port] = execFileSync('bash', [script, 'start'], { encoding: 'utf8' }).trim().split(/\s+/);
  return {
    dir,
    port,
    restart: () => execFileSync('bash', [script, 'restart', dir], { stdio: 'ignore' }),
    stop: () => execFileSync('bash', [script, 'stop', dir], { stdio: 'ignore' }),
  };
}

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-restart-home-'));
const files = mkdtempSync(join(tmpdir(), 'cv-e2e-restart-files-'));
let pgServer = null;
let mariaServer = null;
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'restart-failed.png')) });
try {
  pgServer = spare(process.env.CV_PG_SPARE);
  mariaServer = spare(process.env.CV_MARIADB_SPARE);
  const pg = { host: '127.0.0.1', port: pgServer.port, database: 'postgres' };
  const psql = (sql) => psqlAs(pg, sql);
  psql(`create schema kept_here;
        create table kept_here.kept(id int primary key, name text);
        insert into kept_here.kept values (1, 'one');`);
  const mariaSql = (sql) => execFileSync('mariadb', ['--no-defaults', '-h', '127.0.0.1', '-P', mariaServer.port, '-u', 'cv_spare', '-N', '-e', sql], { encoding: 'utf8' }).trim();
  mariaSql('create database shop; create table shop.kept(id int primary key, name text); insert into shop.kept values (1, \'one\');');

  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  const invoke = (command, args) => page.evaluate(([c, a]) => window.corvalith.invoke(c, a), [command, args]);
  const pane = '.tab-pane:not([hidden])';
  await page.goto(url);
  await expectStartView(page);
  const { typeSql } = editorHelpers(page);
  const errorsIn = async (scope) => (await page.locator(`${scope} .error-view`).allTextContents()).join(' | ');
  const runButton = () => page.locator(`${pane} .editor-tab .toolbar`).getByRole('button', { name: 'Run', exact: true });
  const cells = () => page.locator(`${pane} .editor-tab .g-cell`).allTextContents();
  const save = (name, engine, port, database, username, ssh) => invoke('save_connection', {
    draft: testConnectionDraft({ name, engine, host: '127.0.0.1', port, database, username, sshPort: ssh ? process.env.CV_SSHD1_PORT : null }),
  });

  /** Runs the editor's text and waits for a cell reading `want`, which no earlier run showed; answers the errors shown. */
  const runFor = async (want) => {
    await runButton().click();
    // An error of the run before stays until this run starts.
    await page.locator(`${pane} .editor-tab .error-view`).waitFor({ state: 'detached', timeout: 5000 }).catch(() => undefined);
    await page.waitForFunction(
      ([p, w]) => [...document.querySelectorAll(`${p} .editor-tab .g-cell`)].some((c) => c.textContent === w) || document.querySelector(`${p} .editor-tab .error-view`),
      [pane, want], { timeout: 30000 },
    );
    return errorsIn(`${pane} .editor-tab`);
  };

  // The four screens open on a PostgreSQL connection, the server restarts, and each comes back.
  const walkPostgres = async (name, ssh) => {
    const shot = name.toLowerCase().replace(/\W+/g, '-');
    await test(`${name}: the explorer, a structure view and a query tab are open`, async () => {
      await save(name, 'postgres', pg.port, pg.database, 'postgres', ssh);
      await page.reload();
      await expectStartView(page);
      await connectFromList(page, name, ssh);
      await openTreePath(page, [pg.database, 'kept_here']);
      await treeRow(page, 'kept').waitFor({ timeout: 15000 });
      await treeRow(page, 'kept').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
      await page.locator(`${pane} .structure-body`).waitFor({ timeout: 15000 });
      await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
      await page.waitForSelector(`${pane} .editor-tab .cm-content`);
      await typeSql(`select name || ' ${shot} first' from kept_here.kept where id = 1`);
      const errors = await runFor(`one ${shot} first`);
      expect(errors === '', `the first run reads the table: ${errors}`);
    });

    await test(`${name}: after a restart the query tab runs again without asking`, async () => {
      pgServer.restart();
      psql("insert into kept_here.kept values (2, 'two') on conflict do nothing");
      await typeSql(`select name || ' ${shot} after' from kept_here.kept where id = 2`);
      const errors = await runFor(`two ${shot} after`);
      expect(errors === '', `no error in the query tab: ${errors}`);
      expect(!(await page.locator(`${pane} .editor-tab .banner.warn`).isVisible()), 'no closed-connection banner stays');
      await page.screenshot({ path: join(shots, `${shot}-query-after-restart.png`) });
    });

    await test(`${name}: after another restart Refresh brings the explorer back`, async () => {
      pgServer.restart();
      await page.getByRole('button', { name: 'Refresh', exact: true }).click();
      await treeRow(page, 'kept').waitFor({ timeout: 20000 });
      await page.waitForFunction(() => document.querySelectorAll('.sidebar .error-view').length === 0, null, { timeout: 20000 }).catch(() => undefined);
      const errors = await errorsIn('.sidebar');
      expect(errors === '', `no error stays in the explorer: ${errors}`);
      await page.screenshot({ path: join(shots, `${shot}-explorer-after-restart.png`) });
    });

    await test(`${name}: after another restart the structure view reads its table`, async () => {
      pgServer.restart();
      await page.locator('.tab[role=tab]').filter({ hasText: 'kept' }).last().click();
      await page.locator(`${pane} [role=tab]`, { hasText: 'DDL' }).first().click();
      await page.waitForFunction((p) => (document.querySelector(`${p} .structure-body`)?.textContent ?? '').includes('CREATE TABLE'), pane, { timeout: 20000 });
      const errors = await errorsIn(pane);
      expect(errors === '', `no error in the structure view: ${errors}`);
      await page.screenshot({ path: join(shots, `${shot}-structure-after-restart.png`) });
    });

    await test(`${name}: after another restart Back up writes its file`, async () => {
      pgServer.restart();
      const file = join(files, `${shot}.dump`);
      const modal = page.locator('.modal').filter({ has: page.locator('.backup-options, .backup-result, .backup-plan') });
      await page.locator('.backup-actions').getByRole('button', { name: 'Back up…' }).click();
      await modal.locator('.backup-options').waitFor({ timeout: 30000 }).catch(async () => {
        throw new Error(`no backup options: ${await errorsIn('.modal')}`);
      });
      await modal.getByRole('textbox', { name: 'Backup file', exact: true }).fill(file);
      await modal.locator('.modal-foot').getByRole('button', { name: 'Back up', exact: true }).click();
      await modal.locator('.backup-result').waitFor({ timeout: 60000 }).catch(async () => {
        throw new Error(`no backup result: ${await errorsIn('.modal')}`);
      });
      expect(existsSync(file) && statSync(file).size > 0, 'the backup file was written');
      await page.screenshot({ path: join(shots, `${shot}-backup-after-restart.png`) });
      await modal.locator('.modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
      await modal.waitFor({ state: 'detached', timeout: 10000 });
    });
  };

  await walkPostgres('Restart Direct', false);

  await test('a transaction lost with a restart is named in the query tab, and nothing runs again', async () => {
    await page.locator('.tab[role=tab]').filter({ hasText: 'Query' }).last().click();
    await page.locator(`${pane} .editor-tab .toolbar`).getByRole('button', { name: 'Begin', exact: true }).click();
    await page.getByText('transaction: open').waitFor({ timeout: 15000 });
    await typeSql("insert into kept_here.kept values (3, 'three')");
    await runButton().click();
    // The insert ran inside the transaction before the server goes (Commit
    // is on from Begin already, so it says nothing of the insert).
    await page.waitForFunction((p) => (document.querySelector(`${p} .editor-tab`)?.textContent ?? '').includes('INSERT · 1 row affected'), pane, { timeout: 15000 });
    expect(psql('select count(*) from kept_here.kept where id = 3') === '0', 'the insert is not committed while its transaction is open');
    pgServer.restart();
    await typeSql("insert into kept_here.kept values (4, 'four')");
    await runButton().click();
    await page.waitForFunction((p) => (document.querySelector(`${p} .editor-tab`)?.textContent ?? '').includes('open transaction'), pane, { timeout: 30000 });
    const shown = await page.locator(`${pane} .editor-tab`).innerText();
    expect(shown.includes('The connection to the server was lost, and the open transaction with it.'), `the tab names the lost transaction: ${shown.slice(0, 400)}`);
    // The transaction went with the connection: nothing is left to commit.
    await page.getByText('transaction: auto').waitFor({ timeout: 10000 });
    const commit = page.locator(`${pane} .editor-tab .toolbar`).getByRole('button', { name: 'Commit', exact: true });
    expect(await commit.isDisabled(), 'Commit is off once the transaction is gone');
    const rows = psql('select id from kept_here.kept where id in (3, 4) order by id');
    expect(rows === '', `neither the lost insert nor the new one ran: ${rows}`);
    await page.screenshot({ path: join(shots, 'query-transaction-lost.png') });
    // The next run, outside any transaction, reconnects and runs.
    await typeSql("select name || ' after the lost transaction' from kept_here.kept where id = 1");
    const errors = await runFor('one after the lost transaction');
    expect(errors === '', `the next run reads again: ${errors}`);
  });

  // Every process of the server stopped, as a stalled machine would hold it:
  // nothing reads the statement, nor the cancel sent on a connection of its own.
  await test('a run cancelled in a transaction on a stopped server says it did not run and the transaction may stay open, and the state is auto', async () => {
    await page.locator(`${pane} .editor-tab .toolbar`).getByRole('button', { name: 'Begin', exact: true }).click();
    await page.getByText('transaction: open').waitFor({ timeout: 15000 });
    await typeSql("insert into kept_here.kept values (5, 'five')");
    await runButton().click();
    await page.waitForFunction((p) => (document.querySelector(`${p} .editor-tab`)?.textContent ?? '').includes('INSERT · 1 row affected'), pane, { timeout: 15000 });
    const postmaster = Number(readFileSync(join(pgServer.dir, 'data', 'postmaster.pid'), 'utf8').split('\n')[0]);
    const held = [postmaster, ...descendants(postmaster)];
    const signal = (name) => held.forEach((pid) => {
      try {
        process.kill(pid, name);
      } catch {
        /* ended already */
      }
    });
    signal('SIGSTOP');
    try {
      await typeSql("insert into kept_here.kept values (6, 'six')");
      await runButton().click();
      await new Promise((r) => setTimeout(r, 700));
      await page.locator(`${pane} .editor-tab .toolbar`).getByRole('button', { name: 'Cancel', exact: true }).click();
      await page.locator(`${pane} .editor-tab .error-view`).waitFor({ timeout: 15000 });
      const shown = await page.locator(`${pane} .editor-tab .error-view .error-message`).innerText();
      expect(shown.includes('The statement had not been sent, so it did not run; the transaction may still be open on the server, holding its locks, until the server notices the connection is gone.'),
        `the tab says what may have become of the statement and its transaction: ${shown}`);
      await page.getByText('transaction: auto').waitFor({ timeout: 10000 });
      expect(await page.locator(`${pane} .editor-tab .toolbar`).getByRole('button', { name: 'Commit', exact: true }).isDisabled(), 'Commit is off once the transaction is gone');
      await page.screenshot({ path: join(shots, 'cancelled-on-stopped-server.png') });
    } finally {
      signal('SIGCONT');
    }
    await page.locator(`${pane} .editor-tab .error-view`).getByRole('button', { name: 'Reconnect', exact: true }).click();
    await page.locator(`${pane} .editor-tab .error-view`).waitFor({ state: 'detached', timeout: 20000 });
    // The server ends the transaction once it notices its connection gone.
    let rows = '';
    for (let i = 0; i < 100 && (rows = psql('select id from kept_here.kept where id in (5, 6) order by id')) !== ''; i++) await new Promise((r) => setTimeout(r, 100));
    expect(rows === '', `neither insert stays: ${rows}`);
    await typeSql("select name || ' after the stopped server' from kept_here.kept where id = 1");
    const errors = await runFor('one after the stopped server');
    expect(errors === '', `the next run reads again: ${errors}`);
  });

  await walkPostgres('Restart Tunnel', true);

  await test('a MariaDB server restarted under its explorer and a query tab: both read again', async () => {
    await save('Restart Maria', 'mariadb', mariaServer.port, 'shop', 'cv_spare', false);
    await page.reload();
    await expectStartView(page);
    await connectFromList(page, 'Restart Maria', false);
    await openTreePath(page, ['shop']);
    await treeRow(page, 'kept').waitFor({ timeout: 15000 });
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector(`${pane} .editor-tab .cm-content`);
    await typeSql("select concat(name, ' first') from shop.kept");
    let errors = await runFor('one first');
    expect(errors === '', `the first run reads the table: ${errors}`);
    mariaServer.restart();
    await typeSql("select concat(name, ' after') from shop.kept");
    errors = await runFor('one after');
    expect(errors === '', `the run after the restart reads again: ${errors}`);
    mariaServer.restart();
    await page.getByRole('button', { name: 'Refresh', exact: true }).click();
    await treeRow(page, 'kept').waitFor({ timeout: 20000 });
    await page.waitForFunction(() => document.querySelectorAll('.sidebar .error-view').length === 0, null, { timeout: 20000 }).catch(() => undefined);
    errors = await errorsIn('.sidebar');
    expect(errors === '', `no error stays in the explorer: ${errors}`);
    await page.screenshot({ path: join(shots, 'mariadb-after-restart.png') });
  });
  await test('a MariaDB connection pointed at the PostgreSQL port says at once what answered there', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'New connection' }).first().click();
    await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: /^MariaDB$/ }) }).click();
    const form = page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('Wrong port');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await form.getByRole('spinbutton', { name: 'Port', exact: true }).fill(pg.port);
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('cv_spare');
    const started = Date.now();
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await form.locator('.error-view').first().waitFor({ timeout: 30000 });
    const took = Date.now() - started;
    const shown = await form.locator('.error-view').first().innerText();
    expect(shown.includes(`The server at 127.0.0.1:${pg.port} answered as a PostgreSQL server, not MariaDB.`), `the form names what answered: ${shown}`);
    // The connect time-out of the form is 10 s; the answer comes long before it.
    expect(took < 6000, `the answer came in ${took} ms`);
    await page.screenshot({ path: join(shots, 'form-wrong-port.png') });
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
  });
} catch (e) {
  console.error(e);
  counts.failed++;
} finally {
  await browser?.close().catch(() => {});
  await core?.close();
  for (const server of [pgServer, mariaServer]) {
    try {
      server?.stop();
    } catch (e) {
      console.error(`cleanup: ${e}`);
    }
  }
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
}
finish(counts, shots);
