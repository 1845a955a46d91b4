// Every screen that meets a lost connection finds its way back, against the
// real core and the MariaDB of the test services: a direct connection whose
// server connections are killed (KILL) offers Reconnect in the Restore
// dialog, whose next try then restores, and in the export dialog, Back up,
// the explorer, a query tab (idle, mid-statement or in a transaction, which
// is then named lost), the activity monitor, the table view's Save and the
// import (or they read and write by themselves), each in the program's
// words, not the client library's; data compare and schema diff runs whose
// catalog reads are killed offer Reconnect, which runs them again; a query
// tab of a PostgreSQL connection through a private copy of the test sshd
// that meets the server's changed host key offers Replace and Forget there,
// as the explorer does, and asks to trust the key once it is forgotten; a
// password sent to an SSH server that takes only keys is told so in the
// list and in the form's Test, with Edit connection.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-way-back.mjs
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectFromList, describePage, editInPlace, editorHelpers, expect, expectStartView, finish, freePort, killSshd, launchPage, newHostKeyConfig, realRun, startServe, steps,
  testConnectionDraft, treeRow, waitListening,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_MARIADB_HOST', 'CV_MARIADB_PORT', 'CV_MARIADB_USER', 'CV_MARIADB_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER', 'CV_PG_HOST', 'CV_PG_PORT',
    'CV_SSHD_BIN', 'CV_SSHD1_CONFIG', 'CV_SSH_USER', 'CV_SSH_KEY', 'CV_SSH_PASSWORD'], 'real-way-back');
const maria = { host: process.env.CV_MARIADB_HOST, port: process.env.CV_MARIADB_PORT, user: process.env.CV_MARIADB_USER, password: process.env.CV_MARIADB_PASSWORD };
const mariaSql = (sql) => execFileSync('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`, '-N', '-e', sql], { encoding: 'utf8' }).trim();
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
// A user of this walk alone, so killing its connections touches no one else's.
const mariaUser = `e2e_wb_${tag}`;
const mariaPassword = `pw-${tag}`;
// Never created by the walk's setup: the restore makes it.
const restored = `e2e_wb_new_${tag}`;

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-way-back-home-'));
const files = mkdtempSync(join(tmpdir(), 'cv-e2e-way-back-files-'));
const dumpFile = join(files, 'small.sql');
let core = null;
let sshd = null;
let browser = null;
let page = null;
let mariaMade = false;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'way-back-failed.png')) });
// Kills every server connection of the walk's user, as a server restart or
// a DBA would; `some`: the session must have one open.
const killAll = (some = true) => {
  const ids = mariaSql(`select id from information_schema.processlist where user = '${mariaUser}'`).split(/\s+/).filter(Boolean);
  expect(!some || ids.length > 0, 'the session has connections on the server');
  for (const id of ids) {
    try {
      mariaSql(`kill ${id}`);
    } catch {
      /* ended already */
    }
  }
};
try {
  mariaSql(`create user '${mariaUser}'@'%' identified by '${mariaPassword}'; grant all on *.* to '${mariaUser}'@'%'; create database ${mariaUser};
            create table ${mariaUser}.kept(id int primary key, name text); insert into ${mariaUser}.kept values (1, 'one');`);
  mariaMade = true;
  writeFileSync(dumpFile, 'CREATE TABLE restored_items (id INT PRIMARY KEY);\nINSERT INTO restored_items VALUES (1), (2), (3);\n');
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  const invoke = (command, args) => page.evaluate(([c, a]) => window.corvalith.invoke(c, a), [command, args]);
  const modal = page.locator('.modal').filter({ has: page.locator('.backup-options, .backup-result, .backup-plan') });
  const errorText = async (scope) => (await scope.locator('.error-view').allTextContents()).join(' | ');
  // The client library's own sentences for a killed connection: the
  // program tells a loss in its words, the library's kept behind Details.
  const libraryWords = /gone away|Lost connection to|Connection was killed|Query execution was interrupted|during query/i;
  const inOwnWords = async (scope, what) => {
    const said = (await scope.locator('.error-view .error-message').allTextContents()).join(' | ');
    expect(!libraryWords.test(said), `${what}: the error is told in the program's words: ${said}`);
  };

  await page.goto(url);
  await expectStartView(page);

  await test('a direct MariaDB connection opens', async () => {
    const draft = testConnectionDraft({ name: 'E2E Way Back', engine: 'mariadb', host: maria.host, port: maria.port, database: mariaUser, username: mariaUser });
    await invoke('save_connection', { draft: { ...draft, password: { action: 'set', value: mariaPassword } } });
    await page.reload();
    await expectStartView(page);
    await connectFromList(page, 'E2E Way Back', false);
    await page.locator('.backup-actions').waitFor({ timeout: 20000 });
  });

  await test('after its connections are killed, Restore offers Reconnect, and the next try restores', async () => {
    killAll();
    await page.locator('.backup-actions').getByRole('button', { name: 'Restore…' }).click();
    await modal.getByRole('textbox', { name: 'Restore into database' }).waitFor({ timeout: 30000 });
    await modal.getByRole('textbox', { name: 'Restore into database' }).fill(restored);
    await modal.getByRole('textbox', { name: 'Backup to restore', exact: true }).fill(dumpFile);
    const restore = async () => {
      await modal.locator('.modal-foot').getByRole('button', { name: 'Restore', exact: true }).click();
      const ask = page.getByRole('alertdialog');
      // The question comes first unless the loss is met before it.
      await Promise.race([ask.waitFor({ timeout: 30000 }), modal.locator('.error-view, .backup-result').first().waitFor({ timeout: 30000 })]);
      if (await ask.isVisible()) await ask.getByRole('button', { name: 'Restore' }).click();
      await modal.locator('.error-view, .backup-result').first().waitFor({ timeout: 60000 });
    };
    await restore();
    const shown = await errorText(modal);
    expect(/connection to the server was lost/i.test(shown), `the loss is told: ${shown}`);
    await inOwnWords(modal, 'the restore');
    const reconnect = modal.getByRole('button', { name: 'Reconnect', exact: true });
    expect(await reconnect.isVisible(), `Reconnect is offered where the error shows: ${shown}`);
    await page.screenshot({ path: join(shots, 'restore-lost.png') });
    await reconnect.click();
    await modal.locator('.error-view').waitFor({ state: 'detached', timeout: 20000 });
    await restore();
    await modal.locator('.backup-result').waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`no result after Reconnect: ${await errorText(modal)}`);
    });
    const count = mariaSql(`select count(*) from ${restored}.restored_items`);
    expect(count === '3', `the file was restored into the new database: ${count}`);
    await page.screenshot({ path: join(shots, 'restore-after-reconnect.png') });
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
  });

  // A screen either reads again by itself or shows the loss with Reconnect, which then works.
  const comesBack = async (scope, done, again, what) => {
    await Promise.race([done.waitFor({ timeout: 30000 }), scope.locator('.error-view').first().waitFor({ timeout: 30000 })]);
    if (await done.isVisible()) return;
    const shown = await errorText(scope);
    await inOwnWords(scope, what);
    const reconnect = scope.getByRole('button', { name: 'Reconnect', exact: true });
    expect(await reconnect.isVisible(), `${what}: Reconnect is offered beside ${shown}`);
    await reconnect.click();
    await scope.locator('.error-view').first().waitFor({ state: 'detached', timeout: 20000 }).catch(() => {});
    if (again) await again();
    await done.waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`${what}: nothing after Reconnect: ${await errorText(scope)}`);
    });
  };

  await test('after another kill, the export dialog writes the table or offers Reconnect that does', async () => {
    const out = join(files, 'kept.csv');
    await page.locator('.explorer .tree-row').filter({ hasText: mariaUser }).first().click();
    const row = page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: /^kept$/ }) }).first();
    await row.waitFor({ timeout: 15000 });
    killAll();
    await row.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Export…' }).click();
    const dialog = page.locator('.modal').filter({ has: page.getByPlaceholder('/home/me/export.csv') });
    await dialog.waitFor({ timeout: 10000 });
    await dialog.getByPlaceholder('/home/me/export.csv').fill(out);
    const run = () => dialog.getByRole('button', { name: 'Export', exact: true }).click();
    await run();
    const gone = page.locator('body:not(:has(.modal .error-view)):not(:has(input[placeholder="/home/me/export.csv"]))');
    await comesBack(dialog, gone, run, 'the export');
    for (let i = 0; i < 100 && !(existsSync(out) && readFileSync(out, 'utf8').includes('one')); i++) await new Promise((r) => setTimeout(r, 200));
    expect(existsSync(out) && readFileSync(out, 'utf8').includes('one'), 'the table was written to the file');
  });

  await test('after another kill, Back up writes its file or offers Reconnect, after which it does', async () => {
    const file = join(files, 'backup.sql');
    killAll();
    await page.locator('.backup-actions').getByRole('button', { name: 'Back up…' }).click();
    await comesBack(modal, modal.locator('.backup-options'), null, 'the backup options');
    await modal.getByRole('textbox', { name: 'Backup file', exact: true }).fill(file);
    const run = () => modal.locator('.modal-foot').getByRole('button', { name: 'Back up', exact: true }).click();
    await run();
    await comesBack(modal, modal.locator('.backup-result'), run, 'the backup');
    expect(existsSync(file) && readFileSync(file, 'utf8').includes('kept'), 'the backup file holds the table');
    await page.screenshot({ path: join(shots, 'backup-after-kill.png') });
    await modal.locator('.modal-foot').getByRole('button', { name: 'Close', exact: true }).click();
    await modal.waitFor({ state: 'detached', timeout: 10000 });
  });

  await test('after another kill, Refresh reads the explorer again or offers Reconnect that does', async () => {
    // Back up runs the client tool on connections of its own, so the
    // session's last killed connection may be all it had.
    killAll(false);
    // Made behind the explorer's back: only a new read shows it.
    mariaSql(`create table ${mariaUser}.fresh(id int)`);
    await page.locator('.explorer-head').getByRole('button', { name: 'Refresh', exact: true }).click();
    const sidebar = page.locator('.sidebar');
    await comesBack(sidebar, treeRow(page, 'fresh'), null, 'the explorer');
    expect(await errorText(sidebar) === '', `no error stays in the explorer: ${await errorText(sidebar)}`);
    // A table opened after the next kill reads its indexes the same way.
    killAll();
    await treeRow(page, 'kept').click();
    await comesBack(sidebar, treeRow(page, 'PRIMARY'), null, 'the explorer\'s table node');
    expect(await errorText(sidebar) === '', `no error stays in the explorer: ${await errorText(sidebar)}`);
    await page.screenshot({ path: join(shots, 'explorer-after-kill.png') });
  });

  await test('after another kill, a query tab runs or offers Reconnect, after which Run does', async () => {
    await page.getByRole('button', { name: 'New query' }).first().click();
    const pane = '.tab-pane:not([hidden])';
    const { typeSql, toolbarButton } = editorHelpers(page, pane);
    await page.locator(`${pane} .editor-tab .cm-content`).waitFor({ timeout: 15000 });
    const tab = page.locator(`${pane} .editor-tab`);
    const run = () => toolbarButton('Run').click();
    await typeSql('select count(*) as n from kept');
    await run();
    await tab.locator('.results .g-cell', { hasText: /^1$/ }).waitFor({ timeout: 20000 });
    killAll();
    await typeSql('select 40 + 2 as n');
    await run();
    await comesBack(tab, tab.locator('.results .g-cell', { hasText: /^42$/ }), run, 'the query tab');
    await page.screenshot({ path: join(shots, 'query-tab-after-kill.png') });
  });

  await test('a kill while a query tab\'s statement runs: the tab says so in its words and offers Reconnect, after which Run does', async () => {
    const pane = '.tab-pane:not([hidden])';
    const { typeSql, toolbarButton } = editorHelpers(page, pane);
    const tab = page.locator(`${pane} .editor-tab`);
    await typeSql('select sleep(20) as slept');
    await toolbarButton('Run').click();
    let running = '';
    for (let i = 0; i < 100 && !running; i++) {
      running = mariaSql(`select id from information_schema.processlist where user = '${mariaUser}' and info like 'select sleep(20)%'`);
      if (!running) await new Promise((r) => setTimeout(r, 100));
    }
    expect(running !== '', 'the statement runs on the server');
    killAll();
    await tab.locator('.error-view').first().waitFor({ timeout: 15000 });
    const shown = await errorText(tab);
    await inOwnWords(tab, 'the query tab');
    expect(/connection (to the server )?was lost/i.test(shown), `the loss is told: ${shown}`);
    const reconnect = tab.locator('.error-view').getByRole('button', { name: 'Reconnect', exact: true });
    expect(await reconnect.isVisible(), `Reconnect is offered beside ${shown}`);
    await page.screenshot({ path: join(shots, 'query-tab-killed-mid-run.png') });
    await reconnect.click();
    await tab.locator('.error-view').first().waitFor({ state: 'detached', timeout: 20000 });
    await typeSql('select 6 * 7 as n');
    await toolbarButton('Run').click();
    await tab.locator('.results .g-cell', { hasText: /^42$/ }).waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`nothing after Reconnect: ${await errorText(tab)}`);
    });
  });

  await test('a kill under a query tab\'s open transaction: the next statement names the lost transaction, runs nothing, and the state is auto', async () => {
    const pane = '.tab-pane:not([hidden])';
    const { typeSql, toolbarButton } = editorHelpers(page, pane);
    const tab = page.locator(`${pane} .editor-tab`);
    await toolbarButton('Begin').click();
    await page.getByText('transaction: open').waitFor({ timeout: 15000 });
    await typeSql("insert into kept values (20, 'twenty')");
    await toolbarButton('Run').click();
    await page.waitForFunction((p) => (document.querySelector(`${p} .editor-tab`)?.textContent ?? '').includes('1 row affected'), pane, { timeout: 15000 });
    killAll();
    await typeSql("insert into kept values (21, 'twenty-one')");
    await toolbarButton('Run').click();
    await tab.locator('.error-view').first().waitFor({ timeout: 15000 });
    const shown = await errorText(tab);
    await inOwnWords(tab, 'the query tab in a transaction');
    expect(shown.includes('and the open transaction with it'), `the tab names the lost transaction: ${shown}`);
    await page.getByText('transaction: auto').waitFor({ timeout: 10000 });
    expect(await toolbarButton('Commit').isDisabled(), 'Commit is off once the transaction is gone');
    const rows = mariaSql(`select count(*) from ${mariaUser}.kept where id in (20, 21)`);
    expect(rows === '0', `neither the lost insert nor the next one stays: ${rows}`);
    await page.screenshot({ path: join(shots, 'query-tab-transaction-killed.png') });
    await typeSql('select 7 * 6 as n');
    await toolbarButton('Run').click();
    const back = async () => tab.locator('.results .g-cell', { hasText: /^42$/ }).waitFor({ timeout: 20000 });
    await back().catch(async () => {
      // The loss may leave Reconnect to be taken first.
      await tab.locator('.error-view').getByRole('button', { name: 'Reconnect', exact: true }).click();
      await tab.locator('.error-view').first().waitFor({ state: 'detached', timeout: 20000 });
      await toolbarButton('Run').click();
      await back();
    });
  });

  // A write either lands by itself or shows the loss with Reconnect, after
  // which the same action lands; `landed` reads the server.
  const writesBack = async (scope, act, landed, what) => {
    const settle = async () => {
      for (let i = 0; i < 150; i++) {
        if (landed()) return 'landed';
        if (await scope.locator('.error-view').first().isVisible()) return 'error';
        await new Promise((r) => setTimeout(r, 200));
      }
      return 'nothing';
    };
    await act();
    let seen = await settle();
    if (seen === 'error') {
      const shown = await errorText(scope);
      await inOwnWords(scope, what);
      const reconnect = scope.getByRole('button', { name: 'Reconnect', exact: true });
      expect(await reconnect.isVisible(), `${what}: Reconnect is offered beside ${shown}`);
      await page.screenshot({ path: join(shots, `${what.replace(/ /g, '-')}-lost.png`) });
      await reconnect.click();
      await scope.locator('.error-view').first().waitFor({ state: 'detached', timeout: 20000 });
      await act();
      seen = await settle();
    }
    expect(seen === 'landed', `${what}: written (${seen}): ${await errorText(scope)}`);
    expect(!(await scope.locator('.error-view').first().isVisible()), `${what}: no error is left: ${await errorText(scope)}`);
  };

  await test('after another kill, the table view saves an edit or offers Reconnect, after which Save does', async () => {
    await treeRow(page, 'kept').dblclick();
    const pane = page.locator('.tab-pane:not([hidden])');
    const cell = pane.locator('.table-view .g-cell', { hasText: /^one$/ });
    await cell.waitFor({ timeout: 15000 });
    killAll();
    await cell.click();
    await editInPlace(page, 'name', 'uno');
    const save = pane.getByRole('button', { name: 'Save', exact: true });
    await writesBack(pane, () => save.click(), () => mariaSql(`select name from ${mariaUser}.kept where id = 1`) === 'uno', 'the table view');
    await page.screenshot({ path: join(shots, 'table-view-saved.png') });
  });

  await test('after another kill, the import writes its file or offers Reconnect, after which Import does', async () => {
    const csv = join(files, 'more.csv');
    writeFileSync(csv, 'id,name\n10,ten\n11,eleven\n');
    await treeRow(page, 'kept').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Import…' }).click();
    const dialog = page.locator('.modal').filter({ has: page.getByPlaceholder('/home/me/data.csv') });
    await dialog.waitFor({ timeout: 10000 });
    await dialog.getByPlaceholder('/home/me/data.csv').fill(csv);
    await dialog.getByRole('button', { name: 'Preview', exact: true }).click();
    await dialog.locator('[aria-label="Preview"] td', { hasText: /^eleven$/ }).waitFor({ timeout: 15000 });
    killAll();
    const imported = () => mariaSql(`select count(*) from ${mariaUser}.kept where id in (10, 11)`) === '2';
    await writesBack(dialog, () => dialog.getByRole('button', { name: /^Import( again)?$/ }).click(), imported, 'the import');
    await dialog.locator('.modal-foot, .modal').getByRole('button', { name: 'Close', exact: true }).first().click();
  });

  await test('after another kill, the activity monitor reads its sessions or offers Reconnect that does', async () => {
    killAll();
    await page.locator('.explorer-head').getByRole('button', { name: 'Activity monitor' }).click();
    const pane = page.locator('.tab-pane:not([hidden])');
    await comesBack(pane, pane.locator('[aria-label=Summary]'), null, 'the monitor');
    await page.screenshot({ path: join(shots, 'monitor-after-kill.png') });
  });

  // Data compare and schema diff connect anew for each run. While a loop on
  // the server kills the walk user's catalog reads, a run meets its lost
  // connection; Reconnect, once the loop stops, runs it again and it ends.
  const killReads = () => {
    mariaSql(`create table ${mariaUser}.kill_reads(go int); insert into ${mariaUser}.kill_reads values (1);`);
    execFileSync('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`], {
      input: `delimiter //
create procedure ${mariaUser}.kill_reads(u varchar(80))
begin
  declare t bigint;
  while (select go from ${mariaUser}.kill_reads) = 1 do
    set t = (select id from information_schema.processlist
             where user = u and command in ('Query', 'Execute') and info like '%information_schema%' limit 1);
    if t is not null then kill t; end if;
  end while;
end//
`,
    });
    const loop = spawn('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`, '-e', `call ${mariaUser}.kill_reads('${mariaUser}')`], { stdio: 'ignore' });
    return () => {
      mariaSql(`update ${mariaUser}.kill_reads set go = 0`);
      return new Promise((r) => (loop.exitCode !== null ? r() : loop.on('exit', r))).then(() => {
        mariaSql(`drop procedure ${mariaUser}.kill_reads; drop table ${mariaUser}.kill_reads;`);
      });
    };
  };
  // Runs until a run shows the loss (some runs may slip between two kills),
  // then stops the kills and takes Reconnect, which must bring the result.
  const lostThenBack = async (scope, runOnce, done, what) => {
    const stop = killReads();
    let shown = '';
    try {
      for (let i = 0; i < 20 && !shown; i++) {
        await runOnce();
        await Promise.race([done.waitFor({ timeout: 30000 }), scope.locator('.error-view').first().waitFor({ timeout: 30000 })]);
        if (await scope.locator('.error-view').first().isVisible()) shown = await errorText(scope);
      }
    } finally {
      await stop();
    }
    expect(/connection to the server was lost/i.test(shown), `${what}: the loss is told: ${shown}`);
    await inOwnWords(scope, what);
    const reconnect = scope.getByRole('button', { name: 'Reconnect', exact: true });
    expect(await reconnect.isVisible(), `${what}: Reconnect is offered beside ${shown}`);
    await page.screenshot({ path: join(shots, `${what.replace(/ /g, '-')}-lost.png`) });
    await reconnect.click();
    await done.waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`${what}: nothing after Reconnect: ${await errorText(scope)}`);
    });
    expect(!(await scope.locator('.error-view').first().isVisible()), `${what}: no error is left after Reconnect`);
  };

  await test('a data compare that loses its connection offers Reconnect, which compares again', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Data compare' }).click();
    const view = page.locator('.tab-pane:not([hidden]) .data-compare');
    await view.waitFor({ timeout: 10000 });
    for (const legend of ['Source', 'Target']) {
      const side = view.getByRole('group', { name: legend });
      await side.getByRole('combobox', { name: 'Database' }).fill(mariaUser);
      await side.getByRole('combobox', { name: 'Table' }).fill('kept');
    }
    const counts = view.locator('[aria-label=Counts]');
    await lostThenBack(view, async () => {
      await view.getByRole('button', { name: 'Compare', exact: true }).click();
      // A new run takes the last one's counts away first.
      await counts.waitFor({ state: 'detached', timeout: 2000 }).catch(() => {});
    }, counts, 'the data compare');
  });

  await test('a schema diff that loses its connection offers Reconnect, which compares again', async () => {
    await page.locator('.explorer-head').getByRole('button', { name: 'Schema diff' }).click();
    const view = page.locator('.tab-pane:not([hidden]) .schema-diff');
    await view.waitFor({ timeout: 10000 });
    for (const label of ['Source', 'Target']) await view.getByRole('combobox', { name: `${label} database` }).fill(mariaUser);
    const same = view.locator('[role=status]', { hasText: 'No differences' });
    await lostThenBack(view, async () => {
      await view.getByRole('button', { name: 'Compare', exact: true }).click();
      // Compared again only once the last run has ended.
      await view.getByRole('button', { name: 'Compare', exact: true }).waitFor({ timeout: 30000 });
    }, same, 'the schema diff');
  });

  // The port of the SSH server the query tab's connection goes through.
  let tunnelPort = 0;
  await test('a query tab that meets a changed SSH host key offers Replace and Forget, and runs once it is replaced', async () => {
    const sshPort = await freePort();
    tunnelPort = sshPort;
    const startSshd = (config) => spawn(process.env.CV_SSHD_BIN, ['-D', '-e', '-f', config, '-o', `Port=${sshPort}`, '-o', 'PidFile=none'], { stdio: 'ignore' });
    sshd = startSshd(process.env.CV_SSHD1_CONFIG);
    await waitListening(sshPort);
    await invoke('save_connection', {
      draft: testConnectionDraft({ name: 'E2E Way Back SSH', engine: 'postgres', host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres', username: 'postgres', sshPort }),
    });
    await page.reload();
    await expectStartView(page);
    await connectFromList(page, 'E2E Way Back SSH', true);
    await page.getByRole('button', { name: 'New query' }).first().click();
    const pane = '.tab-pane:not([hidden])';
    const { typeSql, toolbarButton } = editorHelpers(page, pane);
    await page.locator(`${pane} .editor-tab .cm-content`).waitFor({ timeout: 15000 });
    const ran = async (value) => {
      await typeSql(`select ${value} as n`);
      await toolbarButton('Run').click();
      await page.waitForFunction(([p, v]) => document.querySelector(`${p} .results .g-cell`)?.textContent === v, [pane, String(value)], { timeout: 20000 });
    };
    await ran(1);
    // The same server reinstalled: a new host key on the same address, its old sessions gone.
    killSshd(sshd);
    sshd = startSshd(newHostKeyConfig(home));
    await waitListening(sshPort);
    await new Promise((r) => setTimeout(r, 1500));
    await typeSql('select 2 as n');
    await toolbarButton('Run').click();
    const results = page.locator(`${pane} .results`);
    const replace = results.getByRole('button', { name: 'Replace key…' });
    await replace.waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`no Replace key… in the tab: ${await errorText(results)}`);
    });
    expect(await results.getByRole('button', { name: 'Forget key' }).isVisible(), 'Forget key is offered beside it');
    const shown = await errorText(results);
    expect(shown.includes('changed'), `the error says the key changed: ${shown}`);
    await page.screenshot({ path: join(shots, 'query-tab-host-key-changed.png') });
    await replace.click();
    await results.getByRole('button', { name: 'Replace key', exact: true }).click();
    await results.locator('.host-key-choice').waitFor({ state: 'detached', timeout: 20000 });
    // The run that met the key never ran: the earlier run's answer is not shown under it.
    const after = await results.innerText();
    expect(!(await results.locator('.g-cell').count()), `no earlier result under select 2: ${after}`);
    await ran(3);
    await page.screenshot({ path: join(shots, 'query-tab-after-replace.png') });
  });

  await test('a query tab that meets a changed host key again forgets it there, then trusts the new key and runs', async () => {
    const pane = '.tab-pane:not([hidden])';
    const { typeSql, toolbarButton } = editorHelpers(page, pane);
    const results = page.locator(`${pane} .results`);
    const sshPort = tunnelPort;
    killSshd(sshd);
    // Another reinstall: a key neither the first nor the replaced one.
    sshd = spawn(process.env.CV_SSHD_BIN, ['-D', '-e', '-f', newHostKeyConfig(files), '-o', `Port=${sshPort}`, '-o', 'PidFile=none'], { stdio: 'ignore' });
    await waitListening(sshPort);
    await new Promise((r) => setTimeout(r, 1500));
    await typeSql('select 4 as n');
    await toolbarButton('Run').click();
    const forget = results.getByRole('button', { name: 'Forget key' });
    await forget.waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`no Forget key in the tab: ${await errorText(results)}`);
    });
    await forget.click();
    // Forgotten, the key is unknown: the tab asks to trust it, as a first connect would.
    const trust = results.getByRole('button', { name: 'Trust key', exact: true });
    await trust.waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`no Trust key after Forget: ${await results.innerText()}`);
    });
    expect(!(await results.getByRole('button', { name: 'Replace key…' }).isVisible()), 'the key is no longer called changed');
    await page.screenshot({ path: join(shots, 'query-tab-after-forget.png') });
    await trust.click();
    await results.locator('.host-key-choice').waitFor({ state: 'detached', timeout: 20000 });
    await typeSql('select 5 as n');
    await toolbarButton('Run').click();
    await page.waitForFunction((p) => document.querySelector(`${p} .results .g-cell`)?.textContent === '5', pane, { timeout: 20000 }).catch(async () => {
      throw new Error(`no run after Trust key: ${await results.innerText()}`);
    });
  });

  await test('a password sent to an SSH server that takes only keys is told so, with Edit connection', async () => {
    killSshd(sshd);
    const sshPort = await freePort();
    sshd = spawn(process.env.CV_SSHD_BIN, ['-D', '-e', '-f', process.env.CV_SSHD1_CONFIG, '-o', `Port=${sshPort}`, '-o', 'PidFile=none', '-o', 'PasswordAuthentication=no'], { stdio: 'ignore' });
    await waitListening(sshPort);
    const draft = testConnectionDraft({ name: 'E2E Keys Only', engine: 'postgres', host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres', username: 'postgres', sshPort });
    draft.config.ssh.host.auth = { method: 'password' };
    draft.ssh_secrets = [{ action: 'set', value: process.env.CV_SSH_PASSWORD }];
    // The server's loopback sign-in takes any password; a saved one keeps the form from asking for it.
    draft.password = { action: 'set', value: 'unused' };
    await invoke('save_connection', { draft });
    await page.reload();
    await expectStartView(page);
    const row = page.locator('.start li').filter({ hasText: 'E2E Keys Only' }).first();
    await row.getByRole('button', { name: 'Connect', exact: true }).click();
    await row.getByRole('button', { name: 'Trust key' }).click({ timeout: 20000 });
    await row.locator('.error-view', { hasText: 'only keys' }).waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no refusal naming the keys: ${await errorText(page.locator('body'))}`);
    });
    const shown = await errorText(row);
    expect(shown.includes('The SSH server accepts only keys for this user; it does not take a password.'), `the refusal names the keys: ${shown}`);
    expect(!/check the (username and )?password/i.test(shown), `no password is blamed: ${shown}`);
    expect(await row.getByRole('button', { name: 'Edit connection' }).isVisible(), 'Edit connection is offered beside it');
    await page.screenshot({ path: join(shots, 'ssh-keys-only.png') });
    // The form's Test sends the same password and is told the same.
    await row.getByRole('button', { name: 'Edit connection' }).click();
    const form = page.locator('.modal');
    await form.getByRole('button', { name: 'Test', exact: true }).click();
    await form.locator('.error-view').first().waitFor({ timeout: 20000 });
    const tested = await errorText(form);
    expect(tested.includes('The SSH server accepts only keys for this user; it does not take a password.'), `the form's Test names the keys: ${tested}`);
    expect(!/check the (username and )?password/i.test(tested), `the form blames no password: ${tested}`);
    await page.screenshot({ path: join(shots, 'ssh-keys-only-form.png') });
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
  });
} catch (e) {
  console.error(e);
  counts.failed++;
} finally {
  await browser?.close().catch(() => {});
  await core?.close();
  if (sshd) killSshd(sshd);
  try {
    if (mariaMade) mariaSql(`drop user if exists '${mariaUser}'@'%'; drop database if exists ${mariaUser}; drop database if exists ${restored};`);
  } catch (e) {
    console.error(`cleanup: ${e}`);
  }
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
}
finish(counts, shots);
