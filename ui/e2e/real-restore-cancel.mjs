// A restore cancelled while its server has stopped, in the packaged page
// against the real core and the spare MariaDB of the test services: the
// restore into a new database waits on its CREATE DATABASE (another session
// holds the backup lock) when the server is stopped with SIGSTOP. The
// dialog, which covers the Jobs tray, has the run's Cancel, and the cancel
// ends the restore at once with "cancelled"; a second restore, its dialog
// closed, is cancelled from the tray, whose line keeps counting while no
// report comes, says "Cancelling…" and ends as "Cancelled". No database is
// left once the server runs again.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-restore-cancel.mjs
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectFromList, describePage, expect, expectStartView, finish, launchPage, realRun, startServe, steps, testConnectionDraft,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_MARIADB_SPARE'], 'real-restore-cancel');
const script = process.env.CV_MARIADB_SPARE;
const home = mkdtempSync(join(tmpdir(), 'cv-e2e-restore-cancel-home-'));
const files = mkdtempSync(join(tmpdir(), 'cv-e2e-restore-cancel-files-'));
const made = join(files, 'made.sql');
writeFileSync(made, 'create table made_t (id int);\n');
let dir = null;
let port = null;
let holder = null;
let stopped = [];
let core = null;
let browser = null;
let page = null;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const mariaSql = (sql) => execFileSync('mariadb', ['--no-defaults', '-h', '127.0.0.1', '-P', port, '-u', 'cv_spare', '-N', '-B', '-e', sql], { encoding: 'utf8' }).trim();
const until = async (look, what, timeout = 15000) => {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await look()) return;
    await sleep(50);
  }
  throw new Error(`never: ${what}`);
};
// Holds the backup lock, which CREATE DATABASE waits for.
const holdBackupLock = async () => {
  holder = spawn('mariadb', ['--no-defaults', '-h', '127.0.0.1', '-P', port, '-u', 'cv_spare', '-e', 'flush tables with read lock; select sleep(120)'], { stdio: 'ignore' });
  await until(() => mariaSql("select count(*) from information_schema.processlist where info like 'select sleep(120)%'") === '1', 'the lock taken');
};
const releaseBackupLock = () => {
  const held = "select id from information_schema.processlist where info like 'select sleep(120)%'";
  for (const id of mariaSql(held).split(/\s+/).filter(Boolean)) mariaSql(`kill ${id}`);
  holder?.kill('SIGKILL');
  holder = null;
  return mariaSql(held) === '';
};
// Every thread of the server stopped, as a stopped server is.
const threadsStopped = (pid) => readdirSync(`/proc/${pid}/task`).every((task) => {
  const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'T';
});
const freeze = async () => {
  const pid = Number(readFileSync(join(dir, 'mysqld.pid'), 'utf8').trim());
  process.kill(pid, 'SIGSTOP');
  stopped = [pid];
  await until(() => threadsStopped(pid), 'the server stopped');
};
const thaw = () => {
  for (const pid of stopped) process.kill(pid, 'SIGCONT');
  stopped = [];
};
const databaseMade = (name) => mariaSql(`select count(*) from information_schema.schemata where schema_name = '${name}'`) !== '0';

const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'restore-cancel-failed.png')) });
try {
  [dir, port] = execFileSync('bash', [script, 'start'], { encoding: 'utf8' }).trim().split(/\s+/);
  mariaSql('create database shop');
  core = startServe({ exe, home });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  const invoke = (command, args) => page.evaluate(([c, a]) => window.corvalith.invoke(c, a), [command, args]);
  const modal = page.locator('.modal').filter({ has: page.locator('.backup-options, .backup-result, .backup-plan') });
  const tray = page.locator('.jobs');
  await page.goto(url);
  await expectStartView(page);

  await test('a MariaDB connection is saved and connected', async () => {
    await invoke('save_connection', { draft: testConnectionDraft({ name: 'Stopped Maria', engine: 'mariadb', host: '127.0.0.1', port, database: 'shop', username: 'cv_spare' }) });
    await page.reload();
    await expectStartView(page);
    await connectFromList(page, 'Stopped Maria', false);
    await page.locator('.backup-actions').waitFor({ timeout: 20000 });
  });

  // Starts a restore of made.sql into the new database `name`, confirmed, and waits until its CREATE DATABASE waits.
  // A session whose connection was given up on the stopped server is reconnected from the dialog's error first.
  const startRestore = async (name) => {
    await page.locator('.backup-actions').getByRole('button', { name: 'Restore…' }).click();
    await modal.getByRole('textbox', { name: 'Restore into database' }).waitFor({ timeout: 30000 });
    await modal.getByRole('textbox', { name: 'Restore into database' }).fill(name);
    await modal.getByRole('textbox', { name: 'Backup to restore', exact: true }).fill(made);
    const restore = modal.locator('.modal-foot').getByRole('button', { name: 'Restore', exact: true });
    const question = page.locator('[role=alertdialog]');
    const reconnect = modal.locator('.error-view').getByRole('button', { name: 'Reconnect' });
    const creating = () => mariaSql("select count(*) from information_schema.processlist where info like 'create database%'") === '1';
    for (let attempt = 0; attempt < 2; attempt++) {
      await restore.click();
      await question.waitFor({ timeout: 20000 });
      await question.getByRole('button', { name: 'Restore' }).click();
      await until(async () => creating() || (await reconnect.count()) > 0, 'the CREATE DATABASE waits on the lock, or the dialog offers Reconnect');
      if (creating()) return;
      await reconnect.click();
      await modal.locator('.error-view').waitFor({ state: 'detached', timeout: 20000 });
    }
    throw new Error('the restore never reached its CREATE DATABASE');
  };

  await test('the dialog cancels a restore whose server stopped in its first step, at once', async () => {
    await holdBackupLock();
    await startRestore('e2e_cancel_dialog');
    await freeze();
    const status = modal.locator('.backup-running');
    const text = await status.innerText();
    expect(text.includes('Restoring…'), `the dialog says it runs: ${text}`);
    // The dialog's backdrop covers the tray: the dialog has the Cancel.
    const asked = Date.now();
    await status.getByRole('button', { name: 'Cancel the restore' }).click();
    await modal.locator('.error-view').first().waitFor({ timeout: 10000 });
    const took = Date.now() - asked;
    const error = await modal.locator('.error-view').first().innerText();
    expect(error.includes('The restore was cancelled before the database e2e_cancel_dialog was created; nothing was restored.'), `the dialog says it was cancelled: ${error}`);
    expect(took < 3000, `the cancel ended the restore at once: ${took} ms`);
    await page.screenshot({ path: join(shots, 'restore-cancel-dialog.png') });
    thaw();
    expect(releaseBackupLock(), 'the lock was let go');
    await sleep(1500);
    expect(!databaseMade('e2e_cancel_dialog'), 'no database was left');
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
  });

  await test('the tray counts a stopped restore on, says it is cancelling, and shows it cancelled', async () => {
    await holdBackupLock();
    await startRestore('e2e_cancel_tray');
    await freeze();
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 5000 });
    await tray.getByRole('button', { name: /^Jobs \(1 running\)$/ }).click();
    // A try before the reconnect failed at once and stays listed beside it.
    const job = tray.locator('.job.running').filter({ hasText: 'Restore into e2e_cancel_tray' });
    const line = job.locator('.job-progress .muted');
    const ages = [await line.innerText()];
    for (let i = 0; i < 4; i++) {
      await sleep(700);
      ages.push(await line.innerText());
    }
    expect(ages.every((age, i) => i === 0 || age !== ages[i - 1]), `the age counts on without reports: ${ages.join(' | ')}`);
    // The cancel ends the run within a moment: what the tray said meanwhile is watched as it changes.
    await page.evaluate(() => {
      window.cancellingSeen = false;
      const look = () => {
        for (const j of document.querySelectorAll('.jobs .job.running')) {
          if (j.textContent.includes('Restore into e2e_cancel_tray') && j.textContent.includes('Cancelling…')) window.cancellingSeen = true;
        }
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await job.getByRole('button', { name: 'Cancel', exact: true }).click();
    const cancelled = tray.locator('.job.cancelled').filter({ hasText: 'Restore into e2e_cancel_tray' });
    await cancelled.waitFor({ timeout: 5000 });
    const ended = await cancelled.innerText();
    expect(ended.includes('Cancelled'), `the tray shows the end: ${ended}`);
    expect((await job.count()) === 0, 'no Cancel is left');
    expect(await page.evaluate(() => window.cancellingSeen), 'the tray said "Cancelling…" until the end');
    expect(!(await tray.getByRole('button').first().innerText()).includes('running'), 'nothing runs');
    await page.screenshot({ path: join(shots, 'restore-cancel-tray.png') });
    thaw();
    expect(releaseBackupLock(), 'the lock was let go');
    await sleep(1500);
    expect(!databaseMade('e2e_cancel_tray'), 'no database was left');
  });
} catch (e) {
  console.error(e);
  counts.failed++;
} finally {
  try {
    thaw();
    releaseBackupLock();
  } catch (e) {
    console.error(`cleanup: ${e}`);
  }
  await browser?.close().catch(() => {});
  await core?.close();
  try {
    if (dir) execFileSync('bash', [script, 'stop', dir], { stdio: 'ignore' });
  } catch (e) {
    console.error(`cleanup: ${e}`);
  }
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
}
finish(counts, shots);
