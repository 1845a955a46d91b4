// The editor keeps what the user typed and shows what it holds, against the
// real core and the PostgreSQL of the test services: text typed before any
// connection comes back after a reload without a question, Open… never replaces unsaved
// text and the opened file's edits mark the tab, Explain clears the last
// run's error, and a destructive statement waiting for its answer says so
// instead of counting a run that was not sent; Escape closes the Open
// dialog; a reload that rolled back a transaction says so; a save after a
// reload still sees another program's change; Settings changed and not
// saved come back after a SIGTERM of the program.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-editor-keeps.mjs
import { lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connectPostgres, describePage, dropSchema, expect, expectStartView, finish, launchPage, psqlAs, realRun, reloadAsked, shotsInBothThemes, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_PG_HOST', 'CV_PG_PORT'], 'real-editor-keeps');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const schema = `e2e_keeps_${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 7)}`;
const psql = (sql) => psqlAs(pg, sql);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-keeps-home-'));
const sqlFile = join(home, 'monthly.sql');
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'keeps-failed.png')) });
try {
  psql(`create schema ${schema}; create table ${schema}.victim(id int);`);
  writeFileSync(sqlFile, 'select 42 as answer');
  core = startServe({ exe, home });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const shotBoth = shotsInBothThemes(() => page, shots, 'keeps');
  const pane = '.tab-pane:not([hidden]) .editor-tab';
  const tabNamed = (title) => page.locator('.tabbar [role=tab]', { has: page.locator('.tab-title', { hasText: new RegExp(`^${title}$`) }) });
  const titles = () => page.locator('.tabbar [role=tab] .tab-title').allTextContents();
  const textOf = () => page.locator(`${pane} .cm-content`).innerText();
  const results = () => page.locator(`${pane} .results`).innerText().catch(() => '');
  const button = (name) => page.locator(`${pane} .toolbar`).getByRole('button', { name, exact: true });
  const typeSql = async (sql) => {
    await page.locator(`${pane} .cm-content`).focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Shift+Control+Home');
    await page.keyboard.press('Delete');
    await page.keyboard.insertText(sql);
    await page.keyboard.press('Escape');
  };
  // A toolbar with a long database list folds its end into More actions.
  const act = async (name) => {
    if (await button(name).isVisible().catch(() => false)) return button(name).click();
    await page.locator(`${pane} .toolbar`).getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menu', { name: 'More actions' }).getByRole('menuitem', { name, exact: true }).click();
  };
  const openByPath = async () => {
    await act('Open…');
    const open = page.getByRole('dialog', { name: 'Open SQL file' });
    await open.getByRole('textbox').fill(sqlFile);
    await open.getByRole('button', { name: 'Open', exact: true }).click();
    await open.waitFor({ state: 'detached', timeout: 10000 });
  };

  await page.goto(url);

  await test('text typed in a query tab before any connection comes back after a reload, unasked', async () => {
    await expectStartView(page);
    await page.getByRole('button', { name: 'New query' }).click();
    await page.locator(`${pane} .cm-content`).waitFor({ timeout: 10000 });
    await typeSql('select draft typed before connecting');
    await tabNamed('Query 1').locator('.dirty').waitFor({ timeout: 5000 });
    let asked = null;
    page.once('dialog', (d) => {
      asked = d.type();
      void d.dismiss();
    });
    // At once: the reload itself must store what the last second typed.
    await page.reload({ timeout: 10000 });
    expect(asked === null, `nothing is asked: the text is kept (${asked})`);
    await tabNamed('Query 1').waitFor({ timeout: 10000 });
    await page.locator(`${pane} .cm-content`).waitFor({ timeout: 10000 });
    expect((await textOf()).includes('select draft typed before connecting'), `the text came back: ${await textOf()}`);
    // Closing it asks too; Discard lets it go.
    await page.getByRole('button', { name: 'Close Query 1' }).click();
    const question = page.locator('[role=dialog]', { hasText: 'The changes in this tab are not saved.' });
    await question.waitFor({ timeout: 5000 });
    await question.getByRole('button', { name: 'Discard', exact: true }).click();
    await tabNamed('Query 1').waitFor({ state: 'detached', timeout: 5000 });
  });

  await test('Open… puts the file in a new tab when the current one holds unsaved text', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click().catch(() => undefined);
    await connectPostgres(page, pg, 'E2E Keeps', { environment: 'Development' });
    await page.getByRole('button', { name: 'New query' }).click();
    await page.locator(`${pane} .cm-content`).waitFor({ timeout: 10000 });
    const [mine] = (await titles()).filter((t) => /^Query \d+$/.test(t)).slice(-1);
    await typeSql('select my unsaved work');
    await tabNamed(mine).locator('.dirty').waitFor({ timeout: 5000 });
    await openByPath();
    await tabNamed('monthly.sql').waitFor({ timeout: 10000 });
    expect((await textOf()) === 'select 42 as answer', `the file's tab shows the file: ${await textOf()}`);
    await tabNamed(mine).click();
    expect((await textOf()) === 'select my unsaved work', `the first tab keeps its text: ${await textOf()}`);
    expect((await tabNamed(mine).locator('.dirty').count()) === 1, 'and its unsaved mark');
  });

  await test('a file opened into an empty tab is clean, and the next edit marks it', async () => {
    await tabNamed('monthly.sql').locator('[aria-label="Close monthly.sql"]').click();
    await tabNamed('monthly.sql').waitFor({ state: 'detached', timeout: 5000 });
    await page.getByRole('button', { name: 'New query' }).click();
    const count = (await titles()).length;
    await openByPath();
    await tabNamed('monthly.sql').waitFor({ timeout: 10000 });
    expect((await titles()).length === count, `the empty tab took the file: ${await titles()}`);
    expect((await tabNamed('monthly.sql').locator('.dirty').count()) === 0, 'the opened file is not marked unsaved');
    await page.locator(`${pane} .cm-content`).focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.insertText(' + 1');
    await tabNamed('monthly.sql').locator('.dirty').waitFor({ timeout: 5000 }).catch(async () => {
      throw new Error(`an edit after Open… sets no unsaved mark: ${await titles()}`);
    });
  });

  await test('a save over a file another program changed since the tab read it asks first', async () => {
    // The tab holds the file's text and ' + 1'; the file is written behind its back.
    writeFileSync(sqlFile, 'select 43 as written_elsewhere');
    await act('Save');
    const question = page.locator('[role=alertdialog], [role=dialog]').filter({ hasText: 'changed since this tab opened or last saved it' });
    await question.waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`no question before the save replaced the changed file: ${readFileSync(sqlFile, 'utf8')}`);
    });
    await shotBoth('file-changed-question');
    await question.getByRole('button', { name: 'Cancel', exact: true }).click();
    await question.waitFor({ state: 'detached', timeout: 5000 });
    expect(readFileSync(sqlFile, 'utf8') === 'select 43 as written_elsewhere', `Cancel keeps the other program's text: ${readFileSync(sqlFile, 'utf8')}`);
    await act('Save');
    await question.waitFor({ timeout: 10000 });
    await question.getByRole('button', { name: 'Replace', exact: true }).click();
    await tabNamed('monthly.sql').locator('.dirty').waitFor({ state: 'detached', timeout: 10000 });
    expect(readFileSync(sqlFile, 'utf8') === 'select 42 as answer + 1', `Replace writes the tab's text: ${readFileSync(sqlFile, 'utf8')}`);
    // Saved now by this tab: the next save asks nothing.
    await page.locator(`${pane} .cm-content`).focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.insertText(' + 2');
    await act('Save');
    await tabNamed('monthly.sql').locator('.dirty').waitFor({ state: 'detached', timeout: 10000 });
    expect(readFileSync(sqlFile, 'utf8') === 'select 42 as answer + 1 + 2', `the next save writes at once: ${readFileSync(sqlFile, 'utf8')}`);
  });

  await test("Explain clears the last run's error and its mark in the text", async () => {
    await typeSql(`select * from ${schema}.no_such_table`);
    await button('Run').click();
    await page.waitForSelector(`${pane} .cm-lintRange-error`, { timeout: 15000 });
    expect(/no_such_table/.test(await results()), `the run's error shows: ${await results()}`);
    await typeSql(`select * from ${schema}.victim`);
    await button('Explain').click();
    await page.locator(`${pane} .results .subtabs [role=tab]`, { hasText: 'Plan' }).first().waitFor({ timeout: 20000 });
    const shown = await results();
    expect(!/no_such_table|Error 1/.test(shown), `the old error is gone: ${shown}`);
    expect((await page.locator(`${pane} .cm-lintRange-error`).count()) === 0, 'no error mark on the explained statement');
    await shotBoth('explain-after-error');
  });

  await test('a destructive statement waiting for its answer says so, and its time starts when it is sent', async () => {
    await typeSql(`drop table ${schema}.victim`);
    await button('Run').click();
    const question = page.locator('[role=alertdialog]');
    await question.waitFor({ timeout: 15000 });
    await page.waitForTimeout(1500);
    const waiting = await results();
    expect(waiting.includes('Waiting for your answer') && !waiting.includes('Running'), `while the question waits: ${waiting}`);
    await shotBoth('waiting-for-answer');
    await question.locator('.modal-foot button').last().click();
    await page.waitForFunction(() => /DROP/.test(document.querySelector('.tab-pane:not([hidden]) .editor-tab .results')?.textContent ?? ''), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`not dropped: ${await results()}`);
    });
    expect(psql(`select count(*) from pg_tables where schemaname = '${schema}'`) === '0', 'the table is dropped');
  });

  await test('a reload while a transaction is open asks first, and staying keeps the transaction', async () => {
    const tx = page.locator(`${pane} .tx-group`);
    await tx.getByRole('button', { name: 'Begin', exact: true }).click();
    await tx.locator('.tx-state', { hasText: 'open' }).waitFor({ timeout: 15000 });
    const asked = await reloadAsked(page);
    expect(asked === 'beforeunload', `the browser asked before the page let the transaction go: ${asked}`);
    expect((await tx.locator('.tx-state').innerText()) === 'open', 'staying keeps the transaction');
    await tx.getByRole('button', { name: 'Rollback', exact: true }).click();
    await tx.locator('.tx-state', { hasText: 'auto' }).waitFor({ timeout: 15000 });
  });

  await test('Escape closes the Open SQL file dialog', async () => {
    await act('Open…');
    const open = page.getByRole('dialog', { name: 'Open SQL file' });
    await open.waitFor({ timeout: 10000 });
    await page.keyboard.press('Escape');
    await open.waitFor({ state: 'detached', timeout: 5000 }).catch(() => {
      throw new Error('Escape left the Open SQL file dialog open');
    });
  });

  await test('a reload that rolls back an open transaction says so on the new page', async () => {
    const tx = page.locator(`${pane} .tx-group`);
    await tx.getByRole('button', { name: 'Begin', exact: true }).click();
    await tx.locator('.tx-state', { hasText: 'open' }).waitFor({ timeout: 15000 });
    const left = (d) => void d.accept().catch(() => undefined);
    page.on('dialog', left);
    await page.reload({ timeout: 10000 });
    page.off('dialog', left);
    await expectStartView(page);
    const said = page.locator('.notice-toast', { hasText: 'open transaction was rolled back' });
    await said.first().waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`the new page says nothing of the rolled back transaction: ${await page.locator('body').innerText()}`);
    });
    await shotBoth('reload-rolled-back');
  });

  await test('a save after a reload still asks when another program changed the file', async () => {
    await page.getByRole('button', { name: 'New query' }).click();
    await page.locator(`${pane} .cm-content`).waitFor({ timeout: 10000 });
    writeFileSync(sqlFile, 'select 7 as read_before_reload');
    await openByPath();
    await tabNamed('monthly.sql').waitFor({ timeout: 10000 });
    await page.locator(`${pane} .cm-content`).focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.insertText(' -- mine');
    await tabNamed('monthly.sql').locator('.dirty').waitFor({ timeout: 5000 });
    await page.reload({ timeout: 10000 });
    await tabNamed('monthly.sql').waitFor({ timeout: 15000 });
    await tabNamed('monthly.sql').click();
    writeFileSync(sqlFile, 'select 8 as written_elsewhere');
    await act('Save');
    const question = page.locator('[role=alertdialog], [role=dialog]').filter({ hasText: 'changed since this tab opened or last saved it' });
    await question.waitFor({ timeout: 10000 }).catch(() => {
      throw new Error(`no question before the save replaced the changed file: ${readFileSync(sqlFile, 'utf8')}`);
    });
    await question.getByRole('button', { name: 'Cancel', exact: true }).click();
    await question.waitFor({ state: 'detached', timeout: 5000 });
    expect(readFileSync(sqlFile, 'utf8') === 'select 8 as written_elsewhere', `Cancel keeps the other program's text: ${readFileSync(sqlFile, 'utf8')}`);
  });

  await test('a save to a typed path that is a link names the file it leads to, and replaces that file only', async () => {
    const victim = join(home, 'shared', 'report.sql');
    const link = join(home, 'latest.sql');
    mkdirSync(join(home, 'shared'));
    writeFileSync(victim, 'select 1 as kept');
    symlinkSync('shared/report.sql', link);
    await page.getByRole('button', { name: 'New query' }).click();
    await page.locator(`${pane} .cm-content`).waitFor({ timeout: 10000 });
    await typeSql('select 2 as through_the_link');
    const saveAs = page.getByRole('dialog', { name: 'Save SQL file' });
    const question = page.getByRole('alertdialog');
    const askAbout = async () => {
      await act('Save to file…');
      await saveAs.getByRole('textbox').fill(link);
      await saveAs.getByRole('button', { name: 'Save', exact: true }).click();
      await question.waitFor({ timeout: 15000 });
      return question.innerText();
    };
    const text = await askAbout();
    expect(text.includes(`${link} already exists: it is a link to ${victim}. The saved script replaces ${victim}.`),
      `the question names the link's file: ${text}`);
    await shotBoth('save-over-link-question');
    await question.getByRole('button', { name: 'Cancel' }).click();
    await question.waitFor({ state: 'detached', timeout: 10000 });
    expect(readFileSync(victim, 'utf8') === 'select 1 as kept', `Cancel keeps the link's file: ${readFileSync(victim, 'utf8')}`);
    await askAbout();
    await question.getByRole('button', { name: 'Replace', exact: true }).click();
    await question.waitFor({ state: 'detached', timeout: 10000 });
    await tabNamed('latest.sql').waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`not saved: ${await page.locator('.error-view').allTextContents()}`);
    });
    expect(readFileSync(victim, 'utf8') === 'select 2 as through_the_link', `Replace writes the link's file: ${readFileSync(victim, 'utf8')}`);
    expect(lstatSync(link).isSymbolicLink(), 'the link stays a link');
  });

  await test('the page logged no errors', async () => {
    expect(problems.length === 0, `console errors: ${problems.join(' | ')}`);
  });

  // After the check above: the program's end makes the page log failed calls.
  await test('Settings changed and not saved come back, still unsaved, after the program is ended with SIGTERM', async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    const settings = page.locator('.settings');
    await settings.waitFor({ timeout: 10000 });
    await settings.getByRole('button', { name: 'Editor', exact: true }).click();
    const size = page.getByLabel('Font size (px)');
    const before = await size.inputValue();
    const typed = before === '21' ? '22' : '21';
    await size.fill(typed);
    await tabNamed('Settings').locator('.dirty').waitFor({ timeout: 5000 });
    // What an end that asks nothing does: a logout, a service stop.
    await page.waitForTimeout(1500);
    await core.close();
    core = startServe({ exe, home });
    // A page of the new run: the old one's leave question would hold the address.
    const reopen = async () => {
      const context = page.context();
      await page.close({ runBeforeUnload: false });
      page = await context.newPage();
      await page.goto(await core.url);
    };
    await reopen();
    await tabNamed('Settings').waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`the Settings tab did not come back: ${await titles()}`);
    });
    await tabNamed('Settings').click();
    await page.locator('.settings').getByRole('button', { name: 'Editor', exact: true }).click();
    expect((await page.getByLabel('Font size (px)').inputValue()) === typed, `the typed size is back: ${await page.getByLabel('Font size (px)').inputValue()}`);
    expect((await tabNamed('Settings').locator('.dirty').count()) === 1, 'and the tab is still marked unsaved');
    await shotBoth('settings-kept-through-sigterm');
    // Revert lets it go: the next start shows no Settings tab of its own.
    await page.locator('.settings').getByRole('button', { name: 'Revert', exact: true }).click();
    expect((await page.getByLabel('Font size (px)').inputValue()) === before, 'Revert shows the stored size');
    await page.waitForTimeout(1500);
    await core.close();
    core = startServe({ exe, home });
    await reopen();
    await page.waitForTimeout(2000);
    expect((await tabNamed('Settings').count()) === 0, `no Settings tab comes back once nothing is pending: ${await titles()}`);
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${String(e?.stack ?? e)}`);
} finally {
  await browser?.close().catch(() => undefined);
  await core?.close();
  dropSchema(pg, schema, counts);
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
