// Details of the screens against the real core, the PostgreSQL and the
// MariaDB of the test services: the table view and a query's grid name
// range, multirange and geometric columns by their types; at 1024×700 every
// control of the editor toolbar, PostgreSQL's and MariaDB's, is in view with
// nothing under a scroll bar; a query tab switched from a PostgreSQL
// connection to a MariaDB one, back and to SQLite runs at once on each
// connection's own database and schema, which its Database picker and the
// status bar name before the run; MariaDB's Messages and result tabs number
// a script's statements, OKs and CALLs that answer several times among them;
// a new MariaDB tab colours `2--1` as an expression and `-- x` as a comment,
// and its Format keeps what the statement means.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-screen-details.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connectFromList, describePage, editorHelpers, expect, expectStartView, finish, launchPage, openTreePath, psqlAs, realRun, startServe,
  steps, testConnectionDraft, treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_MARIADB_HOST', 'CV_MARIADB_PORT', 'CV_MARIADB_USER', 'CV_MARIADB_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'real-screen-details');
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, database: 'postgres' };
const maria = { host: process.env.CV_MARIADB_HOST, port: process.env.CV_MARIADB_PORT, user: process.env.CV_MARIADB_USER, password: process.env.CV_MARIADB_PASSWORD };
const mariaSql = (sql) => execFileSync('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`, '-N', '-e', sql], { encoding: 'utf8' }).trim();
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const schema = `e2e_sd_${tag}`;
const mariaDb = `e2e_sdm_${tag}`;
// Another database of the same server, picked in the tab.
const mariaOther = `${mariaDb}_b`;
const psql = (sql) => psqlAs(pg, sql);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-screen-details-home-'));
let core = null;
let browser = null;
let page = null;
let pgMade = false;
let mariaMade = false;
const { test, counts } = steps({ onFail: () => describePage(page, join(shots, 'screen-details-failed.png')) });
try {
  psql(`create schema ${schema};
        create table ${schema}.shapes(id int primary key, r int4range, m int4multirange, nr numrange, p point, b box, po polygon, c circle, l line, ls lseg, pa path);
        insert into ${schema}.shapes values (1, '[1,5)', '{[1,2),[4,6)}', '(1.5,2.5]', '(1,2)', '(0,0),(1,1)', '((0,0),(1,0),(0,1))', '<(0,0),1>', '{1,2,3}', '[(0,0),(1,1)]', '[(0,0),(1,1),(2,0)]');`);
  pgMade = true;
  mariaSql(`create database ${mariaDb}; create table ${mariaDb}.kept(id int primary key); create database ${mariaOther};
            delimiter //
            create procedure ${mariaDb}.two() begin select 1 as a; select 2 as b; end //`);
  mariaMade = true;
  const sqliteFile = join(home, 'details.sqlite');
  execFileSync('sqlite3', [sqliteFile, "create table things(id integer primary key, name text); insert into things values (1, 'first'), (2, 'second');"]);
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  const invoke = (command, args) => page.evaluate(([c, a]) => window.corvalith.invoke(c, a), [command, args]);
  const pane = '.tab-pane:not([hidden])';
  // The tab in front: several editor tabs are open.
  const { typeSql, toolbarButton, errorText } = editorHelpers(page, pane);

  await page.goto(url);
  await expectStartView(page);
  await invoke('save_connection', { draft: testConnectionDraft({ name: 'E2E Details PG', engine: 'postgres', host: pg.host, port: pg.port, database: pg.database, username: 'postgres' }) });
  const mariaDraft = testConnectionDraft({ name: 'E2E Details Maria', engine: 'mariadb', host: maria.host, port: maria.port, database: mariaDb, username: maria.user });
  await invoke('save_connection', { draft: { ...mariaDraft, password: { action: 'set', value: maria.password } } });
  await invoke('save_connection', { draft: testConnectionDraft({ name: 'E2E Details SQLite', engine: 'sqlite', host: '', port: '', database: sqliteFile, username: '' }) });
  await page.reload();
  await expectStartView(page);

  // At 1024×700 every control of the front tab's toolbar lies inside the bar, which needs no scroll bar.
  const toolbarFits = async (what, shot) => {
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.waitForTimeout(500);
    const bar = page.locator(`${pane} .editor-tab > .toolbar`);
    const box = await bar.boundingBox();
    const fits = await bar.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth, scrollH: el.scrollHeight, clientH: el.clientHeight, bottom: el.getBoundingClientRect().bottom }));
    expect(fits.scroll <= fits.client + 1 && fits.scrollH <= fits.clientH + 1, `${what}: the bar needs no scroll bar: ${JSON.stringify(fits)}`);
    const controls = bar.locator('button, select');
    const n = await controls.count();
    expect(n > 5, `${what}: the bar has its controls: ${n}`);
    for (let i = 0; i < n; i++) {
      const c = controls.nth(i);
      const b = await c.boundingBox();
      const label = (await c.getAttribute('aria-label')) ?? (await c.innerText());
      expect(b && b.width > 0 && b.x >= box.x - 0.5 && b.x + b.width <= box.x + box.width + 0.5 && b.x + b.width <= 1024
        && b.y >= box.y - 0.5 && b.y + b.height <= fits.bottom + 0.5, `${what}: ${label} lies inside the bar: ${JSON.stringify(b)} in ${JSON.stringify(box)}`);
    }
    await page.screenshot({ path: join(shots, shot) });
    await page.setViewportSize({ width: 1440, height: 900 });
  };

  await test('the table view names range, multirange and geometric columns by their own types', async () => {
    await connectFromList(page, 'E2E Details PG', false);
    await openTreePath(page, [pg.database, schema]);
    // Wide enough that the grid draws every column: it draws only those in view.
    await page.setViewportSize({ width: 2400, height: 900 });
    await treeRow(page, 'shapes').dblclick();
    const want = 'int4,int4range,int4multirange,numrange,point,box,polygon,circle,line,lseg,path';
    // The header is drawn as the columns' widths are measured.
    await page.waitForFunction(([p, n]) => document.querySelectorAll(`${p} .table-view .g-type`).length >= n, [pane, want.split(',').length], { timeout: 15000 }).catch(() => {});
    const types = await page.locator(`${pane} .table-view .g-type`).allTextContents();
    expect(types.join(',') === want, `the header types: ${types.join(',')}`);
    await page.screenshot({ path: join(shots, 'shapes-types.png') });
    // A query tab's grid of the same columns names them alike.
    await page.getByRole('button', { name: 'New query' }).first().click();
    await page.locator(`${pane} .editor-tab .cm-content`).waitFor({ timeout: 15000 });
    await typeSql(`select * from ${schema}.shapes`);
    await toolbarButton('Run').click();
    await page.waitForFunction(([p, n]) => document.querySelectorAll(`${p} .results .g-type`).length >= n, [pane, want.split(',').length], { timeout: 15000 }).catch(() => {});
    const ran = await page.locator(`${pane} .results .g-type`).allTextContents();
    expect(ran.join(',') === want, `the query's header types: ${ran.join(',')}`);
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  await test('at 1024×700 every control of the editor toolbar is in view, none under a scroll bar', async () => {
    await treeRow(page, schema).click();
    await page.getByRole('button', { name: 'New query' }).first().click();
    await page.locator(`${pane} .editor-tab .cm-content`).waitFor({ timeout: 15000 });
    await typeSql('select 1');
    await toolbarButton('Run').click();
    await page.locator(`${pane} .editor-tab .results-foot`).waitFor({ timeout: 15000 });
    await toolbarFits('a PostgreSQL tab', 'toolbar-1024.png');
  });

  // Types a statement, runs it and waits for its own first row: the grid of
  // the run before stays until the new one comes.
  const runReads = async (sql, want) => {
    await typeSql(sql);
    await toolbarButton('Run').click();
    await page.waitForFunction(([p, w]) => {
      const row = [...document.querySelectorAll(`${p} .results .g-cell`)].slice(0, w.length).map((c) => c.textContent);
      return JSON.stringify(row) === JSON.stringify(w) || document.querySelector(`${p} .editor-tab .error-view`);
    }, [pane, want], { timeout: 20000 }).catch(() => {});
    const shown = await errorText();
    expect(shown === '', `${sql}: no error: ${shown}`);
    const row = (await page.locator(`${pane} .results .g-cell`).allTextContents()).slice(0, want.length);
    expect(JSON.stringify(row) === JSON.stringify(want), `${sql} ran where it should: ${JSON.stringify(row)}, not ${JSON.stringify(want)}`);
  };

  await test('a query tab switched from PostgreSQL to MariaDB, back and to SQLite runs at once on each one\'s own database and schema', async () => {
    await page.getByRole('button', { name: 'New query' }).first().click();
    const tabBar = page.locator(`${pane} .editor-tab > .toolbar`);
    const schemaPicked = await tabBar.locator('select[aria-label=Schema]').inputValue();
    expect(schemaPicked === schema, `the tab starts in the schema selected in the explorer: ${schemaPicked}`);
    const switchTo = async (name) => {
      const target = await tabBar.locator('select[aria-label=Connection] option', { hasText: name }).getAttribute('value');
      await tabBar.locator('select[aria-label=Connection]').selectOption(target);
    };
    // The MariaDB connection is not open in the explorer: before the tab's
    // session opens, the picker names the database the run goes to.
    const picked = () => tabBar.locator('select[aria-label=Database]').inputValue();
    // Nor does the status bar speak of the explorer's PostgreSQL session for it.
    const status = () => page.locator('footer.statusbar').innerText();
    await switchTo('E2E Details Maria');
    expect(await picked() === mariaDb, `the picker names the connection's database before the run: ${await picked()}`);
    expect(!/E2E Details PG|PostgreSQL/.test(await status()), `the status bar names no other connection: ${await status()}`);
    expect(await toolbarButton('Format').isEnabled(), 'Format is offered on the MariaDB connection before its session opens');
    await page.screenshot({ path: join(shots, 'switched-to-mariadb.png') });
    await runReads('select database() as db', [mariaDb]);
    const onMaria = await status();
    expect(onMaria.includes('E2E Details Maria') && onMaria.includes(mariaDb) && !onMaria.includes(schema), `the status bar names the tab's connection and database: ${onMaria}`);
    await runReads('select database() as db, count(*) as n from kept', [mariaDb, '0']);
    // A database chosen on MariaDB is MariaDB's: it does not go with the tab
    // to PostgreSQL, nor does it come back in place of the connection's own.
    await tabBar.locator('select[aria-label=Database]').selectOption(mariaOther);
    await runReads('select database() as db', [mariaOther]);
    await switchTo('E2E Details PG');
    await runReads('select current_database(), current_schema(), count(*) from shapes', [pg.database, schema, '1']);
    const onPg = await status();
    expect(onPg.includes('E2E Details PG') && onPg.includes(schema) && !onPg.includes(mariaDb), `the status bar is PostgreSQL's again: ${onPg}`);
    await page.screenshot({ path: join(shots, 'switched-back-to-postgres.png') });
    await switchTo('E2E Details SQLite');
    await runReads('select count(*) as n, min(name) from things', ['2', 'first']);
    await page.screenshot({ path: join(shots, 'switched-to-sqlite.png') });
    await switchTo('E2E Details Maria');
    expect(await picked() === mariaDb, `and again after SQLite: ${await picked()}`);
    await runReads('select database() as db', [mariaDb]);
  });

  await test('MariaDB Messages number a script\'s statements, OKs and a CALL that answers several times among them', async () => {
    await typeSql('insert into kept values (7);\ncall two();\nselect 3;\nupdate kept set id = 8 where id = 7;');
    await toolbarButton('Run all').click();
    await page.locator(`${pane} .results .subtabs [role=tab]`, { hasText: 'Messages' }).click({ timeout: 20000 });
    const texts = await page.locator(`${pane} .results .messages > div`).allInnerTexts();
    const lines = texts.map((l) => l.split(':')[0]);
    expect(lines.length >= 5, `every answer is listed: ${texts.join(' | ')}`);
    expect(lines[0] === 'Statement 1' && lines.at(-1) === 'Statement 4', `numbered by statement: ${texts.join(' | ')}`);
    expect(lines.every((l) => /^Statement [1-4](, result \d)?$/.test(l)), `no number past the fourth statement: ${texts.join(' | ')}`);
    expect(lines.filter((l) => l.startsWith('Statement 2')).length >= 2, `the CALL's answers show under it: ${texts.join(' | ')}`);
    expect(/^Statement 1: INSERT · 1 row affected/.test(texts[0]) && /^Statement 4: UPDATE · 1 row affected/.test(texts.at(-1)), `the OKs are told as theirs: ${texts.join(' | ')}`);
    await page.screenshot({ path: join(shots, 'mariadb-messages.png') });
  });

  await test('MariaDB scripts whose statements answer several result sets are numbered by statement in Messages and the result tabs', async () => {
    const cases = [
      { name: 'three CALLs around a SELECT', sql: 'call two();\ncall two();\nselect 3;\ncall two();', last: 'Statement 4', tab: 'Result 4.2' },
      { name: 'a failure after two CALLs', sql: 'call two();\ncall two();\nselect nope from kept;\nselect 4;', last: 'Statement 3', tab: 'Error 3' },
    ];
    for (const c of cases) {
      await typeSql(c.sql);
      await toolbarButton('Run all').click();
      // The tabs of the run before stay until this run's come.
      await page.locator(`${pane} .results .subtabs [role=tab]`, { hasText: new RegExp(`^${c.tab}$`) }).waitFor({ timeout: 20000 }).catch(() => {});
      const messages = page.locator(`${pane} .results .subtabs [role=tab]`, { hasText: 'Messages' });
      await messages.click({ timeout: 20000 });
      const texts = await page.locator(`${pane} .results .messages > div`).allInnerTexts();
      const lines = texts.map((l) => l.split(':')[0]);
      const tabs = (await page.locator(`${pane} .results .subtabs [role=tab]`).allInnerTexts()).filter((t) => t !== 'Messages');
      const said = `${c.name}: ${texts.join(' | ')} / ${tabs.join(', ')}`;
      expect(lines.length >= 4 && lines.at(-1).startsWith(c.last), `numbered by statement: ${said}`);
      expect(lines.every((l) => /^Statement [1-4](, result \d)?$/.test(l)), `no number past the fourth statement: ${said}`);
      expect(lines.filter((l) => l.startsWith('Statement 2')).length >= 2, `the second CALL's answers show under it: ${said}`);
      expect(tabs.length >= 4 && tabs.every((t) => /^(Result|Error) [1-4](\.\d)?$/.test(t)), `the result tabs count statements too: ${said}`);
      expect(tabs.at(-1) === c.tab, `the last answer is named by its statement's place: ${said}`);
    }
    await page.screenshot({ path: join(shots, 'mariadb-messages-results.png') });
  });

  await test('a new MariaDB tab colours 2--1 as an expression and -- x as a comment before its first run', async () => {
    // Its tab's session may have opened the connection already: Open, else Connect.
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    const row = page.locator('.start li').filter({ hasText: 'E2E Details Maria' }).first();
    await row.getByRole('button', { name: /^(Connect|Open)$/ }).click();
    await page.locator('.explorer-head', { hasText: 'E2E Details Maria' }).waitFor({ timeout: 20000 });
    await page.getByRole('button', { name: 'New query' }).first().click();
    await page.locator(`${pane} .editor-tab .cm-content`).waitFor({ timeout: 15000 });
    await typeSql('SELECT 2--1 AS d -- x\n, 5 # y');
    // The comment colour is italic: the text drawn so is the text read as comments.
    const italic = () => page.locator(`${pane} .editor-tab .cm-content .cm-line`).evaluateAll((lines) => lines.map((line) => {
      let text = '';
      const walk = (node) => {
        if (node.nodeType === 3) {
          if (getComputedStyle(node.parentElement).fontStyle === 'italic') text += node.textContent;
        } else node.childNodes.forEach(walk);
      };
      walk(line);
      return text;
    }));
    await page.waitForFunction((p) => document.querySelector(`${p} .editor-tab .cm-content .cm-line span`), pane, { timeout: 10000 });
    const comments = await italic();
    expect(JSON.stringify(comments) === JSON.stringify(['-- x', '# y']), `only the comments are coloured as comments: ${JSON.stringify(comments)}`);
    expect(await toolbarButton('Format').isEnabled(), 'Format is offered before the first run');
    await page.locator(`${pane} .editor-tab .cm-content`).screenshot({ path: join(shots, 'mariadb-colours.png') });
    // Formatted in MariaDB's dialect the statement means what it did: 2 minus minus 1, then 5.
    await toolbarButton('Format').click();
    await page.waitForFunction((p) => document.querySelector(`${p} .editor-tab .cm-content`)?.innerText !== 'SELECT 2--1 AS d -- x\n, 5 # y', pane, { timeout: 10000 }).catch(() => {});
    const formatted = await page.locator(`${pane} .editor-tab .cm-content`).innerText();
    expect(formatted.includes('-- x') && formatted.includes('# y'), `the comments stay: ${formatted}`);
    await toolbarButton('Run').click();
    await page.waitForFunction((p) => document.querySelectorAll(`${p} .results .g-cell`).length >= 2 || document.querySelector(`${p} .editor-tab .error-view`), pane, { timeout: 20000 });
    const answered = (await page.locator(`${pane} .results .g-cell`).allTextContents()).slice(0, 2);
    expect(JSON.stringify(answered) === '["3","5"]', `the formatted statement answers 3 and 5: ${JSON.stringify(answered)} ${await errorText()} from ${formatted}`);
    await page.screenshot({ path: join(shots, 'mariadb-formatted.png') });
    // Its session open, the tab shows its transaction controls too.
    await toolbarFits('a MariaDB tab', 'toolbar-1024-mariadb.png');
  });
} catch (e) {
  console.error(e);
  counts.failed++;
} finally {
  await browser?.close().catch(() => {});
  await core?.close();
  try {
    if (pgMade) psql(`drop schema if exists ${schema} cascade`);
    if (mariaMade) mariaSql(`drop database if exists ${mariaDb}; drop database if exists ${mariaOther}`);
  } catch (e) {
    console.error(`cleanup: ${e}`);
  }
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
