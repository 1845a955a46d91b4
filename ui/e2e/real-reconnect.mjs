// A connection whose SSH tunnel or server connection drops, against the real
// core, a private copy of the test sshd (whose session processes the walk
// kills, as a network drop or a laptop's sleep ends them) and the PostgreSQL
// of the test services: the explorer and the structure view come back by
// themselves on their next call, a backend ended on the server is reopened
// the same way, and while the SSH server is away the list says Connect and
// its Connect brings the screens back once it is reachable again; a changed
// host key met on the way is offered Replace and Forget in the explorer. A
// MariaDB connection without SSH whose connections are killed reads again.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-reconnect.mjs
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  descendants, describePage, expect, expectStartView, finish, freePort, killSshd, launchPage, newHostKeyConfig, openTreePath, psqlAs, realRun, startServe, steps,
  treeRow, waitListening,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_SSHD_BIN', 'CV_SSHD1_CONFIG', 'CV_SSH_USER', 'CV_SSH_KEY', 'CV_MARIADB_HOST', 'CV_MARIADB_PORT',
    'CV_MARIADB_USER', 'CV_MARIADB_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'], 'real-reconnect');
const maria = { host: process.env.CV_MARIADB_HOST, port: process.env.CV_MARIADB_PORT, user: process.env.CV_MARIADB_USER, password: process.env.CV_MARIADB_PASSWORD };
const mariaSql = (sql) => execFileSync('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`, '-N', '-e', sql], { encoding: 'utf8' }).trim();
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const schema = `e2e_rc_${tag}`;
// A role of this walk alone, so ending its backends touches no one else's.
const role = `e2e_rc_${tag}`;
const psql = (sql) => psqlAs(pg, sql);
const mariaUser = `e2e_rc_${tag}`;
const mariaPassword = `pw-${tag}`;

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-reconnect-home-'));
let sshd = null;
let core = null;
let browser = null;
let page = null;
let roleMade = false;
let mariaMade = false;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'reconnect-failed.png')) });
try {
  psql(`create role ${role} login superuser;
        create schema ${schema};
        create table ${schema}.kept(id int primary key, name text);
        insert into ${schema}.kept values (1, 'one');`);
  roleMade = true;
  const sshPort = await freePort();
  const startSshd = (config = process.env.CV_SSHD1_CONFIG) => spawn(process.env.CV_SSHD_BIN, ['-D', '-e', '-f', config, '-o', `Port=${sshPort}`, '-o', 'PidFile=none'], { stdio: 'ignore' });
  sshd = startSshd();
  await waitListening(sshPort);
  // Drops every SSH session of the private server; its listener stays for the reconnect.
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
  mariaSql(`create user '${mariaUser}'@'%' identified by '${mariaPassword}'; grant all on *.* to '${mariaUser}'@'%'; create database ${mariaUser};`);
  mariaMade = true;
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const invoke = (command, args) => page.evaluate(([c, a]) => window.corvalith.invoke(c, a), [command, args]);
  const explorerErrors = async () => (await page.locator('.explorer .error-view, .sidebar .error-view').allTextContents()).join(' | ');
  const pane = '.tab-pane:not([hidden])';

  await page.goto(url);
  await expectStartView(page);

  await test('a PostgreSQL connection through SSH opens after its host key is trusted', async () => {
    await invoke('save_connection', {
      draft: {
        id: null, name: 'E2E Tunnel', folder_id: null, environment: 'Local', favorite: false,
        config: {
          engine: 'postgres', host: pg.host, port: Number(pg.port), database: pg.database, username: role, ssl_mode: 'disable',
          connect_timeout_secs: 10, tls_files: { ca_file: null, client_cert_file: null, client_key_file: null },
          ssh: { host: { host: '127.0.0.1', port: sshPort, username: process.env.CV_SSH_USER, auth: { method: 'private_key', path: process.env.CV_SSH_KEY } }, jumps: [] },
          read_only: false, options: { keepalive_secs: 0, connect_retries: 0, idle_timeout_mins: 0, pool_size: 1 }, auth: { method: 'password' },
        },
        password: { action: 'keep' }, ssh_secrets: [{ action: 'keep' }],
      },
    });
    await page.reload();
    await expectStartView(page);
    const row = page.locator('.start li').filter({ hasText: 'E2E Tunnel' }).first();
    await row.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByRole('button', { name: 'Trust key' }).click({ timeout: 20000 });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
    await openTreePath(page, [pg.database, schema]);
    await treeRow(page, 'kept').waitFor({ timeout: 15000 });
    await treeRow(page, 'kept').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Structure and DDL' }).click();
    await page.locator(`${pane} .structure-body`).waitFor({ timeout: 15000 });
  });

  await test('after the tunnel drops, Refresh brings the explorer back through a new tunnel', async () => {
    expect(dropTunnels() > 0, 'the private sshd served the tunnel');
    // The core sees the tunnel end once its socket closes.
    await new Promise((r) => setTimeout(r, 1500));
    await page.getByRole('button', { name: 'Refresh', exact: true }).click();
    await treeRow(page, 'kept').waitFor({ timeout: 20000 });
    await page.waitForTimeout(500);
    const errors = await explorerErrors();
    expect(errors === '', `no error stays in the explorer: ${errors}`);
    await page.screenshot({ path: join(shots, 'explorer-after-tunnel-drop.png') });
  });

  await test('after another drop, the structure view reads its table through a new tunnel', async () => {
    expect(dropTunnels() > 0, 'the tunnel was open again');
    await new Promise((r) => setTimeout(r, 1500));
    await page.locator(`${pane} [role=tab]`, { hasText: 'DDL' }).first().click();
    await page.waitForFunction((p) => (document.querySelector(`${p} .structure-body`)?.textContent ?? '').includes('CREATE TABLE'), pane, { timeout: 20000 });
    const shown = await page.locator(`${pane} .error-view`).allTextContents();
    expect(shown.length === 0, `no error in the structure view: ${shown.join(' | ')}`);
    await page.screenshot({ path: join(shots, 'structure-after-tunnel-drop.png') });
  });

  await test('a backend ended on the server is reopened by the next read, and the list shows it connected', async () => {
    psql(`select pg_terminate_backend(pid) from pg_stat_activity where usename = '${role}'`);
    await page.getByRole('button', { name: 'Refresh', exact: true }).click();
    await treeRow(page, 'kept').waitFor({ timeout: 20000 });
    // The first read meets the lost connection; the explorer reads again once the session is back.
    await page.waitForFunction(() => document.querySelectorAll('.sidebar .error-view').length === 0, null, { timeout: 20000 });
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    const row = page.locator('.start li').filter({ hasText: 'E2E Tunnel' }).first();
    await row.locator('.badge.connected').waitFor({ timeout: 10000 });
    await page.screenshot({ path: join(shots, 'list-after-backend-ended.png') });
  });

  await test('with the SSH server unreachable the explorer says so, the list says Connect, and Connect brings it back', async () => {
    // The sessions first: once their listener is gone they are no longer its children.
    expect(dropTunnels() > 0, 'the tunnel was open again');
    const stopped = new Promise((r) => sshd.once('exit', r));
    sshd.kill('SIGKILL');
    await stopped;
    await new Promise((r) => setTimeout(r, 1500));
    await page.getByRole('button', { name: /^Workspace/ }).click();
    await page.getByRole('button', { name: 'Refresh', exact: true }).click();
    await page.locator('.sidebar .error-view').first().waitFor({ timeout: 30000 });
    await page.screenshot({ path: join(shots, 'explorer-ssh-unreachable.png') });
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    const row = page.locator('.start li').filter({ hasText: 'E2E Tunnel' }).first();
    await row.getByRole('button', { name: 'Connect', exact: true }).waitFor({ timeout: 10000 });
    sshd = startSshd();
    await waitListening(sshPort);
    await row.getByRole('button', { name: 'Connect', exact: true }).click();
    await treeRow(page, 'kept').waitFor({ timeout: 20000 });
    await page.waitForFunction(() => document.querySelectorAll('.sidebar .error-view').length === 0, null, { timeout: 20000 });
    await page.screenshot({ path: join(shots, 'explorer-after-connect.png') });
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await row.locator('.badge.connected').waitFor({ timeout: 10000 });
  });

  await test('a reconnect that meets a changed host key offers Replace and Forget where the error shows', async () => {
    expect(dropTunnels() > 0, 'the tunnel was open again');
    const stopped = new Promise((r) => sshd.once('exit', r));
    sshd.kill('SIGKILL');
    await stopped;
    // The same server reinstalled: a new host key on the same address.
    sshd = startSshd(newHostKeyConfig(home));
    await waitListening(sshPort);
    await page.getByRole('button', { name: /^Workspace/ }).click();
    await page.getByRole('button', { name: 'Refresh', exact: true }).click();
    const replace = page.locator('.sidebar').getByRole('button', { name: 'Replace key…' });
    await replace.waitFor({ timeout: 30000 });
    expect(await page.locator('.sidebar').getByRole('button', { name: 'Forget key' }).isVisible(), 'Forget key is offered beside it');
    const shown = await explorerErrors();
    expect(shown.includes('changed'), `the error says the key changed: ${shown}`);
    await page.screenshot({ path: join(shots, 'explorer-host-key-changed.png') });
    await replace.click();
    await page.locator('.sidebar').getByRole('button', { name: 'Replace key', exact: true }).click();
    await treeRow(page, 'kept').waitFor({ timeout: 20000 });
    await page.waitForFunction(() => document.querySelectorAll('.sidebar .error-view').length === 0, null, { timeout: 20000 });
    await page.screenshot({ path: join(shots, 'explorer-after-replace.png') });
  });

  await test('a MariaDB connection without SSH whose connections the server killed reads its tree again on Refresh', async () => {
    await invoke('save_connection', {
      draft: {
        id: null, name: 'E2E Maria', folder_id: null, environment: 'Local', favorite: false,
        config: {
          engine: 'mariadb', host: maria.host, port: Number(maria.port), database: '', username: mariaUser, ssl_mode: 'disable',
          connect_timeout_secs: 10, tls_files: { ca_file: null, client_cert_file: null, client_key_file: null }, ssh: null,
          read_only: false, options: { keepalive_secs: 0, connect_retries: 0, idle_timeout_mins: 0, pool_size: 1 }, auth: { method: 'password' },
        },
        password: { action: 'set', value: mariaPassword }, ssh_secrets: [],
      },
    });
    await page.reload();
    await expectStartView(page);
    const row = page.locator('.start li').filter({ hasText: 'E2E Maria' }).first();
    await row.getByRole('button', { name: 'Connect', exact: true }).click();
    await treeRow(page, mariaUser).waitFor({ timeout: 20000 });
    const ids = mariaSql(`select id from information_schema.processlist where user = '${mariaUser}'`).split(/\s+/).filter(Boolean);
    expect(ids.length > 0, 'the session has connections on the server');
    for (const id of ids) mariaSql(`kill ${id}`);
    await page.getByRole('button', { name: 'Refresh', exact: true }).click();
    await page.waitForTimeout(1500);
    await treeRow(page, mariaUser).waitFor({ timeout: 20000 });
    const errors = await explorerErrors();
    expect(errors === '', `no error stays in the explorer: ${errors}`);
    await page.screenshot({ path: join(shots, 'mariadb-after-kill.png') });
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
    if (mariaMade) mariaSql(`drop user if exists '${mariaUser}'@'%'; drop database if exists ${mariaUser};`);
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
