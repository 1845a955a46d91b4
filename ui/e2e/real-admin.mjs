// The activity monitor and the users screen against the real core, the
// PostgreSQL and the MariaDB of the test services, as a user walks them: a
// sleeping session found in the monitor and terminated after confirming; on
// both servers an account created with a password (the preview shows ***),
// granted, given a new password, then dropped after the destructive confirmation, with the
// password never in the history the page shows nor in the stored files.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-admin.mjs
// Screenshots of each screen in both themes go to E2E_SHOTS.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import {
  describePage, editInPlace, expect, expectStartView, finish, launchPage, openTreePath, psqlAs, realRun, saveAndConnect, shotsInBothThemes, startServe, steps,
  treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_MARIADB_HOST', 'CV_MARIADB_PLAIN_PORT', 'CV_MARIADB_USER', 'CV_MARIADB_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'real-admin',
);
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const maria = { host: process.env.CV_MARIADB_HOST, port: process.env.CV_MARIADB_PLAIN_PORT, user: process.env.CV_MARIADB_USER, password: process.env.CV_MARIADB_PASSWORD };
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const secret = `Adm1n-${tag}-Secret`;
const editTable = `e2e_admin_edit_${tag}`;
const mariaSql = (sql) => execFileSync('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`, '-N', '-e', sql], { encoding: 'utf8' }).trim();

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-admin-home-'));
let core = null;
let browser = null;
let page = null;
let sleeper = null;
let ended = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'admin-failed.png')) });
const shotBoth = shotsInBothThemes(() => page, shots, 'admin');
const pane = '.tab-pane:not([hidden])';
const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');

function storedFilesHolding(text) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const st = statSync(path, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(path);
      else if (st.isFile() && readFileSync(path).includes(text)) found.push(path);
    }
  };
  walk(home);
  return found;
}

const connect = (engineName, fields, first) => saveAndConnect(page, engineName, fields, first);

// The local ports of the TCP connections to `port` that the processes of one process group hold.
function localPortsOf(group, port) {
  const inodes = new Set();
  for (const line of execFileSync('ps', ['-eo', 'pid=,pgid='], { encoding: 'utf8' }).trim().split('\n')) {
    const [pid, pgid] = line.trim().split(/\s+/);
    if (Number(pgid) !== group) continue;
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m) inodes.add(m[1]);
      } catch {
        // Closed while being read.
      }
    }
  }
  const ports = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').trim().split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (inodes.has(f[9]) && parseInt(f[2].split(':').pop(), 16) === Number(port)) ports.add(parseInt(f[1].split(':').pop(), 16));
    }
  }
  return ports;
}

// Runs the preview modal's statements and answers the confirmation, if one comes.
async function runPreviewed(expectSql, confirmWith) {
  const preview = page.locator('.modal').filter({ has: page.locator('.sql-preview') });
  await preview.waitFor({ timeout: 15000 }).catch(async () => { throw new Error(`no preview: ${await errorText()}`); });
  const sql = await preview.locator('.sql-preview').innerText();
  expect(expectSql.test(sql), `the preview: ${sql}`);
  expect(!sql.includes(secret), `the preview shows the password: ${sql}`);
  await preview.getByRole('button', { name: 'Run', exact: true }).click();
  if (confirmWith) {
    const dialog = page.locator('.modal.confirm');
    await dialog.waitFor({ timeout: 15000 });
    await dialog.getByRole('button', { name: confirmWith, exact: true }).click();
  }
  return sql;
}

async function accountWalk(prefix, account, grant) {
  const view = page.locator(`${pane} .admin-view`);
  await view.getByRole('textbox', { name: 'Account name' }).fill(account);
  await view.getByLabel('Password', { exact: true }).fill(secret);
  await view.getByRole('button', { name: 'Create…' }).click();
  const sql = await runPreviewed(/'\*\*\*'/, null);
  await shotBoth(`${prefix}-created`).catch(() => {});
  await view.locator('[role=status]', { hasText: 'Create account: 1 statement ran.' }).waitFor({ timeout: 15000 }).catch(async () => {
    throw new Error(`no create notice after ${sql}: ${await errorText()}`);
  });
  await view.locator('tr', { hasText: account }).first().click();
  await view.getByRole('combobox', { name: 'Level' }).selectOption(grant.level);
  await view.getByRole('textbox', { name: 'Database' }).fill(grant.database);
  await view.locator('.privilege-list').getByLabel(grant.privilege, { exact: true }).check();
  await view.getByRole('button', { name: 'Grant…' }).click();
  await runPreviewed(new RegExp(`^GRANT ${grant.privilege} ON`), null);
  await view.locator('[aria-label=Grants] td', { hasText: grant.privilege }).first().waitFor({ timeout: 15000 }).catch(async () => {
    throw new Error(`the grant is not listed: ${await errorText()} ${await view.innerText()}`);
  });
  await shotBoth(`${prefix}-granted`);
  await view.locator('[aria-label=Attributes]').getByLabel(grant.attribute, { exact: true }).check();
  await view.getByRole('button', { name: 'Change…' }).click();
  await runPreviewed(grant.altered, null);
  await view.locator('[role=status]', { hasText: 'Change attributes: 1 statement ran.' }).waitFor({ timeout: 15000 }).catch(async () => {
    throw new Error(`no attributes notice: ${await errorText()}`);
  });
  await view.getByLabel('New password', { exact: true }).fill(`${secret}-new`);
  await view.getByRole('button', { name: 'Set password…' }).click();
  await runPreviewed(/(PASSWORD|IDENTIFIED BY) '\*\*\*';$/m, null);
  await view.locator('[role=status]', { hasText: 'Set password: 1 statement ran.' }).waitFor({ timeout: 15000 }).catch(async () => {
    throw new Error(`no password notice: ${await errorText()}`);
  });
  await view.getByRole('button', { name: 'Drop…' }).click();
  await runPreviewed(/DROP (ROLE|USER)/, 'Run anyway');
  await view.locator('[role=status]', { hasText: 'Drop account' }).waitFor({ timeout: 15000 }).catch(async () => {
    throw new Error(`no drop notice: ${await errorText()}`);
  });
  await view.locator('[aria-label=Accounts] tr', { hasText: account }).waitFor({ state: 'detached', timeout: 15000 });
}

try {
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  await page.goto(url);

  await test('PostgreSQL: a sleeping session is found in the monitor', async () => {
    await expectStartView(page);
    await connect('PostgreSQL', { name: 'Admin PG', host: pg.host, port: pg.port, database: 'postgres', user: 'postgres' }, true);
    sleeper = spawn('psql', ['-h', pg.host, '-p', pg.port, '-U', 'postgres', '-d', 'postgres', '-qAtX', '-c', `select pg_sleep(120) /* ${tag} */`], { stdio: 'ignore' });
    ended = new Promise((resolve) => sleeper.on('exit', (code) => resolve(code)));
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const row = page.locator(`${pane} [aria-label=Sessions] tbody tr`, { hasText: tag });
    await row.waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`no sleeping session: ${await errorText()}`); });
    await shotBoth('monitor');
    const pid = (await row.locator('td').first().innerText()).trim();
    expect(/^\d+$/.test(pid), `the sleeper is not marked as the program's own: ${pid}`);
  });

  await test('PostgreSQL: the program\'s own session is marked and not offered a Terminate; the actions fit a narrow window', async () => {
    const ownPids = psqlAs(pg, `select string_agg(pid::text, ',') from pg_stat_activity where application_name like 'Corvalith%'`).split(',');
    const own = page.locator(`${pane} [aria-label=Sessions] tbody tr.own`);
    await own.first().waitFor({ timeout: 20000 }).catch(async () => { throw new Error(`no own session marked: ${await page.locator(`${pane} [aria-label=Sessions]`).innerText()}`); });
    const marked = await own.evaluateAll((rows) => rows.map((r) => r.querySelector('td').firstChild.textContent.trim()));
    expect(marked.length > 0 && marked.every((m) => ownPids.includes(m)), `the marked sessions ${marked} are the program's ${ownPids}`);
    expect((await own.first().innerText()).includes('this program'), 'the mark reads "this program"');
    expect((await own.first().getByRole('button', { name: /Terminate session/ }).count()) === 0, 'no Terminate on the own session');
    const offer = page.locator(pane).getByLabel("Offer Terminate for this program's own sessions");
    await offer.check();
    expect((await own.first().getByRole('button', { name: /Terminate session/ }).count()) === 1, 'Terminate once the user asks for it');
    await offer.uncheck();
    const viewport = page.viewportSize();
    await page.setViewportSize({ width: 900, height: viewport.height });
    const sleeperRow = page.locator(`${pane} [aria-label=Sessions] tbody tr`, { hasText: tag });
    const box = await sleeperRow.getByRole('button', { name: 'Terminate session' }).boundingBox();
    expect(box && box.x >= 0 && box.x + box.width <= 900, `Terminate is inside a 900 px window: ${JSON.stringify(box)}`);
    await shotBoth('monitor-narrow');
    await page.setViewportSize(viewport);
  });

  await test('PostgreSQL: every connection the program holds on the server is marked as its own', async () => {
    // An edit saved in a table view brings the program's edit connection in.
    psqlAs(pg, `create table ${editTable} (id int primary key, v text); insert into ${editTable} values (1, 'one')`);
    await page.locator('.explorer-head').getByRole('button', { name: 'Refresh' }).click();
    await openTreePath(page, [pg.database, 'public']);
    await treeRow(page, editTable).dblclick();
    const cell = page.locator(`${pane} .table-view .g-row[aria-rowindex="2"] .g-cell[aria-colindex="3"]`);
    await cell.waitFor({ timeout: 15000 });
    await cell.click();
    await editInPlace(page, 'v', 'edited');
    await page.locator(`${pane} .table-view .toolbar`).getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved: 0 inserted, 1 updated, 0 deleted').waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    await page.locator('.tabbar [role=tab]', { hasText: 'Activity monitor' }).click();
    // Told apart by the sockets the program's processes hold, not by the name it gives itself.
    const ports = localPortsOf(core.group, pg.port);
    const held = psqlAs(pg, `select string_agg(pid::text, ',') from pg_stat_activity where client_port in (${[...ports].join(',') || '0'})`).split(',').filter(Boolean);
    expect(held.length >= 2, `the program holds its browse and catalog connections at least: ${held}`);
    const sessions = page.locator(`${pane} [aria-label=Sessions] tbody tr`);
    // The connection that reads the snapshot leaves itself out of it.
    const listed = () => sessions.evaluateAll((rows) => rows.map((r) => ({ pid: r.querySelector('td').firstChild.textContent.trim(), own: r.classList.contains('own') })));
    await page.locator(pane).getByRole('button', { name: 'Refresh', exact: true }).click();
    await page.waitForTimeout(500);
    const ours = (await listed()).filter((r) => held.includes(r.pid));
    expect(ours.length >= 2, `the program's browse and edit connections are listed: ${held}`);
    const unmarked = ours.filter((r) => !r.own).map((r) => r.pid);
    const names = unmarked.length ? psqlAs(pg, `select string_agg(pid || ' ' || coalesce(nullif(application_name, ''), '(no name)'), ', ') from pg_stat_activity where pid in (${unmarked.join(',')})`) : '';
    const rows = (await sessions.allInnerTexts()).map((r) => r.replace(/\s+/g, ' ').slice(0, 120));
    expect(unmarked.length === 0, `the program's connections not marked: ${names}; the rows: ${rows.join(' | ')}`);
    await shotBoth('monitor-own-connections');
  });

  await test('PostgreSQL: the sleeping session is terminated after confirming', async () => {
    // The program's own edit connection names the tagged table too.
    const row = page.locator(`${pane} [aria-label=Sessions] tbody tr:not(.own)`, { hasText: tag });
    const pid = (await row.locator('td').first().innerText()).trim();
    await row.getByRole('button', { name: 'Terminate session' }).click();
    const dialog = page.locator('.modal.confirm');
    await dialog.waitFor({ timeout: 10000 });
    const text = await dialog.innerText();
    expect(text.includes(`Terminate process ${pid}?`), `the question: ${text}`);
    await shotBoth('monitor-confirm');
    await dialog.getByRole('button', { name: 'Terminate', exact: true }).click();
    await page.locator(`${pane} [role=status]`, { hasText: `Terminated process ${pid}.` }).waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no notice: ${await errorText()}`);
    });
    const code = await Promise.race([ended, new Promise((r) => setTimeout(() => r('still running'), 15000))]);
    expect(code !== 'still running' && code !== 0, `psql after the terminate: ${code}`);
    await row.waitFor({ state: 'detached', timeout: 15000 });
    await page.locator(pane).getByRole('tab', { name: 'Largest tables' }).click();
    await page.locator(`${pane} [aria-label="Largest tables"]`).waitFor();
    expect((await errorText()) === '', `the largest tables: ${await errorText()}`);
  });

  const pgRole = `cv_e2e_${tag}`;
  await test('PostgreSQL: a role is created with a password, granted CONNECT and dropped', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Users and privileges' }).click();
    await page.locator(`${pane} [aria-label=Accounts]`).waitFor();
    await accountWalk('pg', pgRole, { level: 'database', database: 'postgres', privilege: 'CONNECT', attribute: 'Create databases', altered: /^ALTER ROLE "cv_e2e_\w+" WITH CREATEDB;$/m });
    expect(psqlAs(pg, `select count(*) from pg_roles where rolname = '${pgRole}'`) === '0', 'the role is gone');
  });

  const myUser = `cv_e2e_${tag}`;
  await test('MariaDB: a user is created with a password, granted SELECT on a database and dropped', async () => {
    await connect('MariaDB', { name: 'Admin MariaDB', host: maria.host, port: maria.port, database: 'mysql', user: maria.user, password: maria.password }, false);
    await page.locator('.explorer-head').getByRole('button', { name: 'Users and privileges' }).click();
    await page.locator(`${pane} [aria-label=Accounts]`).waitFor();
    await accountWalk('mariadb', myUser, { level: 'database', database: 'mysql', privilege: 'SELECT', attribute: 'Locked', altered: /^ALTER USER `cv_e2e_\w+`@`%` ACCOUNT LOCK;$/m });
    expect(mariaSql(`select count(*) from mysql.user where user = '${myUser}'`) === '0', 'the user is gone');
  });

  await test('the history shows the changes with *** and no stored file holds the password', async () => {
    await page.getByRole('tab', { name: 'History' }).click();
    const list = page.locator('.history-list');
    await list.locator('.history-entry', { hasText: pgRole }).first().waitFor({ timeout: 15000 });
    const text = await list.innerText();
    expect(text.includes(`CREATE ROLE "${pgRole}" WITH LOGIN PASSWORD '***'`), `the history: ${text.slice(0, 800)}`);
    expect(text.includes(`CREATE USER \`${myUser}\`@\`%\` IDENTIFIED BY '***'`), `the history: ${text.slice(0, 800)}`);
    expect(!text.includes(secret), 'the history shows the password');
    await shotBoth('history');
    const holding = storedFilesHolding(secret);
    expect(holding.length === 0, `files holding the password: ${holding.join(', ')}`);
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e.message}`);
} finally {
  sleeper?.kill();
  await browser?.close();
  await core?.close();
  try {
    psqlAs(pg, `do $$ begin if exists (select from pg_roles where rolname = 'cv_e2e_${tag}') then
      execute 'drop owned by cv_e2e_${tag}'; execute 'drop role cv_e2e_${tag}'; end if; end $$`);
  } catch {}
  try { mariaSql(`drop user if exists 'cv_e2e_${tag}'@'%'`); } catch {}
  try { psqlAs(pg, `drop table if exists ${editTable}`); } catch {}
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
