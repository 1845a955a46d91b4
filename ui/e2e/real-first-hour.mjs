// The first hour of a new user in browser mode, against the real core
// (`corvalith --serve`, CORVALITH_EXE) and the PostgreSQL and MariaDB of the
// test services, plus a SQLite file:
// - a machine without a Secret Service: saving, the form's advice, the start
//   view's note; duplicating and deleting a connection without a password; the connection form's test, cancel, URL paste and dismissal;
//   typed paths where there are no file dialogs; the editor, history and the
//   table view as a user walks them;
// - then, with a Secret Service, a MariaDB connection: error positions and
//   column types.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-first-hour.mjs
// Screenshots of each changed screen in both themes go to E2E_SHOTS.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, dropSchema, expect, expectStartView, finish, findChromium, launchPage, psqlAs, requireExe, requireServices, shotsInBothThemes, startServe, steps,
} from './harness.mjs';

requireServices(['CV_PG_HOST', 'CV_PG_PORT', 'CV_MARIADB_HOST', 'CV_MARIADB_PLAIN_PORT', 'CV_MARIADB_USER', 'CV_MARIADB_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER']);
const exe = requireExe();
const pg = { host: process.env.CV_PG_HOST, port: process.env.CV_PG_PORT, user: 'postgres', database: 'postgres' };
const maria = { host: process.env.CV_MARIADB_HOST, port: process.env.CV_MARIADB_PLAIN_PORT, user: process.env.CV_MARIADB_USER, password: process.env.CV_MARIADB_PASSWORD };
const shots = process.env.E2E_SHOTS ?? mkdtempSync(join(tmpdir(), 'cv-e2e-first-hour-'));
mkdirSync(shots, { recursive: true });
const executablePath = findChromium() ?? '/usr/bin/chromium';

const schema = `e2e_fh_${Date.now().toString(36)}_${Math.random().toString(36).slice(2, 6)}`;
const psql = (sql) => psqlAs(pg, sql);

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-first-hour-home-'));
const homeB = mkdtempSync(join(tmpdir(), 'cv-e2e-first-hour-home-b-'));
const dbFile = join(home, 'notes.db');
execFileSync('sqlite3', [dbFile, "create table notes(id integer primary key, body text); insert into notes values (1, 'first');"]);

// A loopback server that accepts and never answers: a Test against it waits.
const silent = createServer(() => undefined);
await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
const silentPort = silent.address().port;

let page = null;
let browser = null;
const cores = [];
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'first-hour-failed.png')) });

const shotBoth = shotsInBothThemes(() => page, shots, 'fh');
const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
const form = () => page.locator('.modal').first();
const typeSql = async (sql) => {
  await page.evaluate(() => document.querySelector('.tab-pane:not([hidden]) .editor-tab .cm-content').focus());
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Shift+Control+Home');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(sql);
  await page.keyboard.press('Escape');
};
const toolbar = () => page.locator('.tab-pane:not([hidden]) .editor-tab .toolbar').first();
const run = () => toolbar().getByRole('button', { name: 'Run', exact: true }).click();
const waitCell = (text, scope = '.tab-pane:not([hidden]) .editor-tab') =>
  page.waitForFunction(([t, s]) => [...document.querySelectorAll(`${s} .g-cell`)].some((c) => c.textContent === t), [text, scope], { timeout: 15000 }).catch(async () => {
    throw new Error(`no cell ${text}: ${await errorText()} ${await page.locator(scope).first().innerText().catch(() => '')}`);
  });
// The underlined text of the editor's error mark.
const underlined = () => page.locator('.tab-pane:not([hidden]) .editor-tab .cm-lintRange-error').allTextContents().then((t) => t.join(''));

async function newConnection(engineName) {
  await page.getByRole('button', { name: 'Connections', exact: true }).click();
  await page.getByRole('button', { name: 'New connection' }).first().click();
  await page.locator('.engine-card').filter({ has: page.locator('.engine-name', { hasText: new RegExp(`^${engineName}$`) }) }).click();
  await form().getByRole('textbox', { name: 'Name', exact: true }).waitFor();
}

// A new PostgreSQL connection to the test server filled in as `name` for `user`, not saved yet.
async function newPostgresForm(name, user) {
  await newConnection('PostgreSQL');
  const f = form();
  await f.getByRole('textbox', { name: 'Name', exact: true }).fill(name);
  await f.getByRole('textbox', { name: 'Host', exact: true }).fill(pg.host);
  await f.getByRole('spinbutton', { name: 'Port', exact: true }).fill(pg.port);
  await f.getByRole('textbox', { name: 'Database', exact: true }).fill(pg.database);
  await f.getByRole('textbox', { name: 'Username', exact: true }).fill(user);
  return f;
}

try {
  psql(`create schema ${schema};
        create table ${schema}.people(id int primary key, team text not null, photo bytea);
        insert into ${schema}.people select g, 'team ' || (g % 3), null from generate_series(1, 12) g;
        update ${schema}.people set photo = '\\x00ff10'::bytea where id = 1;`);

  // ---- a machine without a Secret Service ----
  const core = startServe({ exe, home });
  cores.push(core);
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  await page.goto(url);

  await test('the start view says plainly that passwords cannot be kept, without moving the page', async () => {
    await expectStartView(page);
    const note = page.locator('.keychain-note');
    await note.waitFor({ timeout: 15000 });
    const text = await note.innerText();
    expect(text.includes('Passwords cannot be kept on this machine'), `the note: ${text}`);
    expect(!text.startsWith('Secret Service error'), 'the meaning comes first, not the D-Bus text');
    // Nothing stands between the heading and the content: the note sits after it.
    const head = await page.locator('.start-head').boundingBox();
    const content = await page.locator('.start-main .empty-state, .start-main .conn-list').first().boundingBox();
    const noteBox = await note.boundingBox();
    expect(content.y - (head.y + head.height) < 40, `the content starts right below the heading: ${JSON.stringify([head, content])}`);
    expect(noteBox.y >= content.y + content.height - 1, `the note is below the content: ${JSON.stringify([content, noteBox])}`);
    await shotBoth('start-no-keychain');
  });

  await test('Settings says the keychain is missing in words, the raw error only behind Details', async () => {
    await page.locator('.appbar').getByRole('button', { name: 'Settings', exact: true }).click();
    const status = page.locator('.settings-page .keychain-status');
    await status.waitFor({ timeout: 15000 });
    const text = await status.innerText();
    expect(text.includes('not available') && text.includes('Passwords cannot be kept on this machine'), `the status: ${text}`);
    expect(!/Secret Service error|dbus/i.test(text), `no raw keychain error beside it: ${text}`);
    await status.getByRole('button', { name: 'Details' }).click();
    expect((await status.locator('.error-detail').innerText()).startsWith('Secret Service error'), 'the raw error is behind Details');
    await page.getByRole('button', { name: 'Close Settings' }).click();
  });

  await test('the connection form: a new test result replaces the last, and a running test can be cancelled', async () => {
    const f = await newPostgresForm('Local Postgres', pg.user);
    await f.locator('summary', { hasText: 'Options' }).click();
    await f.getByRole('spinbutton', { name: 'Connect timeout (seconds)' }).fill('2');
    await f.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .banner.ok, .modal .error-view', { timeout: 20000 });
    expect((await f.locator('.banner.ok').count()) === 1, `the first test connects: ${await errorText()}`);
    // A wrong password for a role that needs one: the error replaces the green answer.
    await f.getByRole('textbox', { name: 'Username', exact: true }).fill(process.env.CV_PG_PW_USER ?? 'cv_pw');
    await f.getByLabel('Password', { exact: true }).fill('not-the-password');
    await f.getByRole('button', { name: 'Test', exact: true }).click();
    await page.waitForSelector('.modal .error-view', { timeout: 20000 });
    expect((await f.locator('.banner.ok').count()) === 0, 'the old "Connected" is gone');
    const auth = await f.locator('.error-view').innerText();
    expect(!auth.includes('The saved password was not changed'), `a connection never saved has no saved password: ${auth}`);
    await shotBoth('form-test-failed');
    // A server that never answers: the test waits, and Cancel test ends the wait.
    await f.getByRole('spinbutton', { name: 'Port', exact: true }).fill(String(silentPort));
    await f.getByRole('button', { name: 'Test', exact: true }).click();
    const cancel = f.getByRole('button', { name: 'Cancel test' });
    await cancel.waitFor({ timeout: 5000 });
    await page.waitForSelector('.loading-bar', { timeout: 5000 }).catch(() => {
      throw new Error('no loading state while the test waits');
    });
    await shotBoth('form-testing');
    await cancel.click();
    await f.getByRole('button', { name: 'Test', exact: true }).waitFor({ timeout: 2000 });
    expect(await f.getByRole('button', { name: 'Save', exact: true }).isEnabled(), 'the form is usable again');
    // The core's late answer is dropped.
    await page.waitForSelector('.loading-bar', { state: 'detached', timeout: 20000 });
    expect((await f.locator('.error-view, .banner.ok').count()) === 0, `nothing of the cancelled test shows: ${await f.innerText()}`);
  });

  await test('a click outside a filled form asks before dropping it', async () => {
    await page.mouse.click(5, 450);
    const ask = page.getByRole('dialog', { name: 'Discard this connection?' });
    await ask.waitFor({ timeout: 5000 });
    await shotBoth('form-discard');
    await ask.getByRole('button', { name: 'Keep editing' }).click();
    await ask.waitFor({ state: 'detached' });
    expect((await form().getByRole('textbox', { name: 'Name', exact: true }).inputValue()) === 'Local Postgres', 'the form kept its input');
  });

  await test('without a keychain a password cannot be saved: the form says why and how to go on', async () => {
    const f = form();
    // The start view's note lies under the form's backdrop; the form says it where the password is typed.
    const note = f.locator('.keychain-form-note');
    await note.waitFor({ timeout: 10000 }).catch(async () => { throw new Error(`no keychain note in the form: ${await f.innerText()}`); });
    expect((await note.innerText()).includes('Passwords cannot be kept on this machine'), `the note in the form: ${await note.innerText()}`);
    await f.getByRole('spinbutton', { name: 'Port', exact: true }).fill(pg.port);
    await f.getByRole('textbox', { name: 'Username', exact: true }).fill(pg.user);
    await f.getByLabel('Password', { exact: true }).fill('secret-for-nothing');
    await f.getByRole('button', { name: 'Save', exact: true }).click();
    const advice = f.locator('.keychain-save');
    await advice.waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`no advice: ${await f.innerText()}`);
    });
    const text = await advice.innerText();
    expect(text.includes('cannot be kept on this machine') && text.includes('leave the password empty') && text.includes('Secret Service'), `the advice: ${text}`);
    // Only the explanation shows; the keychain client's own words (a D-Bus launcher's) wait behind Details.
    const shown = await f.innerText();
    expect(!/Secret Service error|dbus|D-Bus/i.test(shown), `no raw keychain error below the explanation: ${shown}`);
    await advice.getByRole('button', { name: 'Details' }).click();
    const raw = await advice.locator('.error-detail').innerText();
    expect(raw.startsWith('Secret Service error'), `the raw error is behind Details: ${raw}`);
    await advice.getByRole('button', { name: 'Hide details' }).click();
    await shotBoth('form-no-keychain');
    await advice.getByRole('button', { name: 'Leave the password empty' }).click();
    await f.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
  });

  await test('a connected connection offers Open, not Connect', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    const row = page.locator('.start .conn', { hasText: 'Local Postgres' });
    await row.waitFor();
    expect((await row.getByRole('button', { name: 'Connect', exact: true }).count()) === 0, 'no Connect on a connected connection');
    expect((await row.getByRole('button', { name: 'Open', exact: true }).count()) === 1, 'Open instead');
    await shotBoth('start-connected');
    await row.getByRole('button', { name: 'Open', exact: true }).click();
    await page.waitForSelector('.explorer .tree-row');
  });

  await test('without a keychain a connection without a password is duplicated and deleted', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    const row = (name) => page.locator('.start .conn').filter({ has: page.locator('.conn-name', { hasText: new RegExp(`^${name}`) }) });
    const menu = async (name, action) => {
      await page.getByRole('button', { name: `More actions for ${name}`, exact: true }).click();
      await page.getByRole('menuitem', { name: action, exact: true }).click();
    };
    await menu('Local Postgres', 'Duplicate');
    await row('Local Postgres copy').waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`no copy: ${await errorText()}`);
    });
    expect((await page.locator('.start .error-view').count()) === 0, `the duplicate reports no error: ${await errorText()}`);
    await shotBoth('start-duplicated-no-keychain');
    await menu('Local Postgres copy', 'Delete…');
    const ask = page.getByRole('dialog', { name: 'Delete the connection Local Postgres copy?' });
    await ask.getByRole('button', { name: 'Delete', exact: true }).click();
    await ask.waitFor({ state: 'detached', timeout: 10000 }).catch(async () => {
      throw new Error(`the delete was refused: ${await ask.innerText()}`);
    });
    await row('Local Postgres copy').waitFor({ state: 'detached', timeout: 10000 });
    expect((await row('Local Postgres').count()) === 1, 'the original stays');
  });

  await test('without a keychain a connect that needs a password says what to start, and asks for nothing', async () => {
    const f = await newPostgresForm('Guarded Postgres', process.env.CV_PG_PW_USER ?? 'cv_pw');
    await f.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
    const row = page.locator('.start .conn').filter({ has: page.locator('.conn-name', { hasText: /^Guarded Postgres/ }) });
    await row.getByRole('button', { name: 'Connect', exact: true }).click();
    const shown = row.locator('.error-view');
    await shown.waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no error on the connection: ${await page.locator('.start').innerText()}`);
    });
    const text = await shown.innerText();
    expect(text.includes('No password is saved for this connection.'), `the error: ${text}`);
    expect(text.includes('No system keychain (Secret Service) runs on this machine') && text.includes('gnome-keyring-daemon --start'), `says that none runs and how to start one: ${text}`);
    expect(!/unlock/i.test(text), `no keychain to unlock: ${text}`);
    expect((await page.locator('.modal').count()) === 0, 'no form asks for a password it could not keep');
    expect((await shown.getByRole('button', { name: 'Edit connection' }).count()) === 0, 'no way back into the loop');
    await shotBoth('start-connect-no-keychain');
    // The form, opened by hand, does not promise that a typed password is kept.
    await page.getByRole('button', { name: 'More actions for Guarded Postgres', exact: true }).click();
    await page.getByRole('menuitem', { name: 'Edit', exact: true }).click();
    const edit = form();
    await edit.getByLabel('Password', { exact: true }).fill('typed-for-nothing');
    await edit.getByRole('button', { name: 'Save', exact: true }).click();
    await edit.locator('.keychain-save').waitFor({ timeout: 15000 });
    // The advice is the whole refusal: no second error below it.
    const refusal = await edit.innerText();
    expect(!/unlock/i.test(refusal), `the refusal does not ask to unlock a keychain that does not exist: ${refusal}`);
    expect((await edit.locator('.error-view').count()) === 0, `only the advice: ${refusal}`);
    await shotBoth('form-save-no-keychain');
    await edit.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
  });

  await test('a pasted URL without sslmode gets the form\'s SSL mode; core texts show no backticks', async () => {
    await page.getByRole('button', { name: 'Connections', exact: true }).click();
    await page.getByRole('button', { name: 'Paste connection URL' }).first().click();
    const f = form();
    const field = f.getByRole('textbox', { name: 'Paste a connection URL' });
    await field.fill('ftp://files.example.test/x');
    await f.getByRole('button', { name: 'Fill in' }).click();
    await f.locator('.error-view').waitFor({ timeout: 10000 });
    const message = await f.locator('.error-message').innerText();
    expect(!message.includes('`') && (await f.locator('.error-message code').innerText()) === 'ftp', `the scheme is set as code: ${message}`);
    await shotBoth('form-url-error');
    await field.fill(`postgres://postgres@${pg.host}:${pg.port}/postgres`);
    await f.getByRole('button', { name: 'Fill in' }).click();
    await f.getByRole('textbox', { name: 'Host', exact: true }).waitFor({ timeout: 10000 });
    const mode = await f.getByLabel('SSL mode').inputValue();
    expect(mode === 'prefer', `the SSL mode of a URL without sslmode: ${mode}`);
    const discard = async () => {
      await page.mouse.click(5, 450);
      await page.getByRole('dialog', { name: 'Discard this connection?' }).getByRole('button', { name: 'Discard' }).click();
      await page.waitForSelector('.modal', { state: 'detached' });
    };
    const pasteAnew = async (pasted) => {
      await discard();
      await page.getByRole('button', { name: 'Paste connection URL' }).first().click();
      await form().getByRole('textbox', { name: 'Paste a connection URL' }).fill(pasted);
      await form().getByRole('button', { name: 'Fill in' }).click();
      await form().getByRole('textbox', { name: 'Host', exact: true }).waitFor({ timeout: 10000 });
      return form().getByLabel('SSL mode').inputValue();
    };
    // A bare ssl beside sslmode keeps the mode asked for, never TLS off.
    const bare = await pasteAnew('postgresql://u@db.example.com/d?ssl&sslmode=verify-full');
    expect(bare === 'verify-full', `the SSL mode of a URL with a bare ssl and sslmode=verify-full: ${bare}`);
    // A TLS setting of the URL the connection cannot use is named on the form, with the mode taken;
    // a root certificate under require checks the chain, as the client library does.
    const withCa = await pasteAnew('postgresql://u@db.example.com/d?sslmode=require&sslrootcert=/k/ca.pem&sslcrl=/k/crl.pem');
    expect(withCa === 'verify-ca', `the SSL mode of require with a root certificate: ${withCa}`);
    const notes = await form().locator('.url-note').allTextContents();
    expect(notes.length === 1 && notes[0].startsWith('The URL sets sslcrl=/k/crl.pem, a TLS setting that is not imported;') && notes[0].includes('verify-ca'),
      `the URL's unused TLS setting is named with the mode taken: ${JSON.stringify(notes)}`);
    await shotBoth('form-url-notes');
    // A pasted URL counts as filled in.
    await discard();
  });

  await test('without file dialogs a SQLite file is opened by its typed absolute path', async () => {
    await newConnection('SQLite');
    const f = form();
    await f.getByRole('textbox', { name: 'Name', exact: true }).fill('Notes file');
    const path = f.getByRole('textbox', { name: 'Database file path' });
    await path.fill('notes.db');
    await f.getByRole('button', { name: 'Save', exact: true }).click();
    const refused = await f.locator('.field-error').allTextContents();
    expect(refused.includes('The database file must be an absolute path. Type an absolute path, beginning with /.'), `a relative path is refused: ${refused}`);
    await path.fill(dbFile);
    await shotBoth('form-typed-path');
    await f.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
  });

  await test('SQLite: a syntax error is underlined where SQLite points', async () => {
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.tab-pane:not([hidden]) .editor-tab .cm-content');
    await page.setViewportSize({ width: 1400, height: 900 });
    await typeSql('select * form notes');
    await run();
    await page.waitForSelector('.tab-pane:not([hidden]) .editor-tab .error-view', { timeout: 15000 });
    await page.waitForSelector('.tab-pane:not([hidden]) .editor-tab .cm-lintRange-error', { timeout: 5000 });
    const mark = await underlined();
    expect(mark === 'form', `the underline: "${mark}" (${await errorText()})`);
    await shotBoth('editor-error-position');
  });

  await test('the editor toolbar fits on one line at 1,400 px', async () => {
    // One line: every item crosses the same horizontal line, and none is cut off.
    const boxes = await toolbar().evaluate((bar) => ({
      items: [...bar.querySelectorAll(':scope > button, :scope > select, :scope > span > button')].map((c) => c.getBoundingClientRect().toJSON()),
      overflow: bar.scrollWidth - bar.clientWidth,
    }));
    const line = Math.max(...boxes.items.map((b) => b.top));
    expect(boxes.items.every((b) => b.bottom > line), `the toolbar items sit on more than one line: ${JSON.stringify(boxes.items.map((b) => [b.top, b.bottom]))}`);
    expect(boxes.overflow <= 0, `the toolbar is ${boxes.overflow} px too wide`);
    await shotBoth('editor-toolbar-1400');
  });

  await test('without file dialogs the editor saves and opens SQL files by typed paths', async () => {
    const sqlFile = join(home, 'saved.sql');
    await typeSql('select body from notes');
    await toolbar().getByRole('button', { name: 'Save to file…' }).click();
    const ask = page.getByRole('dialog', { name: 'Save SQL file' });
    await ask.getByRole('textbox').fill(sqlFile);
    await shotBoth('editor-typed-path');
    await ask.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.tabbar .tab.active, .tabbar [aria-selected=true]')?.textContent?.includes('saved.sql'), null, { timeout: 10000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    expect(readFileSync(sqlFile, 'utf8') === 'select body from notes', `the file: ${readFileSync(sqlFile, 'utf8')}`);
    await typeSql('something else');
    // Another file: the saved one is already open in this tab, which Open… would only show.
    const otherFile = join(home, 'opened.sql');
    writeFileSync(otherFile, 'select body from notes');
    await toolbar().getByRole('button', { name: 'Open…' }).click();
    const open = page.getByRole('dialog', { name: 'Open SQL file' });
    await open.getByRole('textbox').fill(otherFile);
    await open.getByRole('button', { name: 'Open', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.tab-pane:not([hidden]) .editor-tab .cm-content')?.textContent === 'select body from notes', null, { timeout: 10000 }).catch(async () => {
      throw new Error(`not opened: ${await errorText()}`);
    });
    // Saving to a typed path where a file stands asks first; Cancel keeps the file.
    await toolbar().getByRole('button', { name: 'Save to file…' }).click();
    await ask.getByRole('textbox').fill(sqlFile);
    await ask.getByRole('button', { name: 'Save', exact: true }).click();
    const replace = page.getByRole('alertdialog');
    await replace.waitFor({ timeout: 15000 });
    const question = await replace.innerText();
    expect(question.includes(`Replace ${sqlFile}?`) && question.includes(`${sqlFile} already exists. The saved script replaces it.`), `the question names the file: ${question}`);
    await replace.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached', timeout: 15000 });
    expect(readFileSync(sqlFile, 'utf8') === 'select body from notes', `declined: the file stands: ${readFileSync(sqlFile, 'utf8')}`);
  });

  await test('PostgreSQL in the editor: a slow request shows the loading state, "1 row affected", a cancel reads as a notice', async () => {
    // A new tab follows the connection the explorer shows.
    await page.locator('.sidebar select[aria-label="Connection shown"]').selectOption({ label: 'Local Postgres' });
    await page.locator('.explorer .tree-row', { hasText: pg.database }).first().waitFor({ timeout: 15000 });
    await page.getByRole('button', { name: 'New query' }).click();
    await page.locator('.tabbar .tab').nth(1).waitFor();
    // Long enough that a loaded machine's late start of the call still
    // leaves the bar up while the wait looks for it.
    await typeSql('select pg_sleep(2.5) as slept');
    await run();
    await page.waitForSelector('.loading-bar', { timeout: 5000 }).catch(async () => {
      throw new Error(`no loading state during a 2.5 s run: ${await errorText()}`);
    });
    await page.waitForSelector('.loading-bar', { state: 'detached', timeout: 15000 });
    await typeSql(`update ${schema}.people set team = team where id = 1`);
    await run();
    await page.waitForFunction(() => /1 row affected/.test(document.querySelector('.tab-pane:not([hidden]) .editor-tab .results')?.textContent ?? ''), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`no "1 row affected": ${await page.locator('.tab-pane:not([hidden]) .editor-tab .results').innerText()}`);
    });
    await shotBoth('editor-one-row');
    await typeSql('select pg_sleep(30)');
    await run();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('.tab-pane:not([hidden]) .editor-tab .toolbar button')].find((x) => x.textContent === 'Cancel');
      return b && !b.disabled;
    }, null, { timeout: 10000 });
    await page.waitForTimeout(600);
    await toolbar().getByRole('button', { name: 'Cancel', exact: true }).click();
    const view = page.locator('.tab-pane:not([hidden]) .editor-tab .error-view');
    await view.waitFor({ timeout: 10000 });
    expect(await view.evaluate((v) => v.classList.contains('muted') && v.getAttribute('role') === 'status'), 'the cancel is a muted notice');
    expect((await page.locator('.tab-pane:not([hidden]) .editor-tab .cm-lintRange-error').count()) === 0, 'no red underline for a cancel');
    await shotBoth('editor-cancelled');
  });

  await test('History refreshes while it is open', async () => {
    await page.locator('.sidebar').getByRole('tab', { name: 'History' }).click();
    await page.waitForSelector('.history-list');
    const marker = `history marker ${Date.now()}`;
    await typeSql(`select '${marker}' as m`);
    await run();
    await waitCell(marker);
    await page.waitForFunction((m) => document.querySelector('.history-list')?.textContent?.includes(m), marker, { timeout: 10000 }).catch(async () => {
      throw new Error(`the open history did not show the new run: ${await page.locator('.history-list').innerText()}`);
    });
    await shotBoth('history-refreshed');
    await page.locator('.sidebar').getByRole('tab', { name: 'Explorer' }).click();
  });

  await test('the table view: an empty result says so and a failed filter clears the rows', async () => {
    const tree = (name) => page.locator('.explorer .tree-row').filter({ has: page.locator('.tree-name', { hasText: new RegExp(`^${name}$`) }) }).first();
    for (const name of [pg.database, schema]) {
      await tree(name).waitFor({ timeout: 15000 });
      if ((await tree(name).locator('.twisty').innerText()) === '▸') await tree(name).click();
    }
    await tree('people').waitFor({ timeout: 15000 });
    await tree('people').dblclick();
    await waitCell('team 1', '.table-view');
    const filter = page.locator('.table-view').getByLabel('Filter expression');
    await filter.fill('team = \'nobody\'');
    await page.locator('.table-view').getByRole('button', { name: 'Apply', exact: true }).click();
    await page.waitForFunction(() => /No rows match the filter/.test(document.querySelector('.table-view .results-foot')?.textContent ?? ''), null, { timeout: 15000 }).catch(async () => {
      throw new Error(`the foot of an empty page: ${await page.locator('.table-view .results-foot').innerText()}`);
    });
    expect(!(await page.locator('.table-view .results-foot').innerText()).includes('1–0'), 'no "1–0 of 0"');
    await shotBoth('table-empty');
    await filter.fill('no_such_column = 1');
    await page.locator('.table-view').getByRole('button', { name: 'Apply', exact: true }).click();
    await page.waitForSelector('.table-view .error-view', { timeout: 15000 });
    expect((await page.locator('.table-view .g-row .g-cell').count()) === 0, 'the rows of the earlier filter are gone');
    await shotBoth('table-filter-failed');
    await page.locator('.table-view').getByRole('button', { name: 'Clear', exact: true }).click();
    await waitCell('team 1', '.table-view');
  });

  await test('Save to file of a cell takes a typed path in a browser, and Download keeps it in the browser', async () => {
    // Row 1, column photo (the row header is column 1).
    await page.locator('.table-view .g-row[aria-rowindex="2"] .g-cell[aria-colindex="4"]').dblclick();
    const viewer = page.locator('.modal', { hasText: 'photo' });
    await viewer.waitFor({ timeout: 10000 });
    await viewer.getByRole('button', { name: 'Save to file…' }).click();
    const ask = page.getByRole('dialog', { name: 'Save the value to a file' });
    const missing = join(home, 'no such folder', 'photo.bin');
    await ask.getByRole('textbox', { name: 'File path' }).fill(missing);
    await ask.getByRole('button', { name: 'Save', exact: true }).click();
    await ask.locator('.error-view').waitFor({ timeout: 15000 });
    const refused = await ask.locator('.error-view').innerText();
    expect(refused.includes(missing), `the error names the path: ${refused}`);
    const file = join(home, 'photo.bin');
    await ask.getByRole('textbox', { name: 'File path' }).fill(file);
    await ask.getByRole('button', { name: 'Save', exact: true }).click();
    await ask.waitFor({ state: 'detached', timeout: 15000 });
    expect(JSON.stringify([...readFileSync(file)]) === '[0,255,16]', `the file: ${[...readFileSync(file)]}`);
    // The same typed path again: the file there is asked about, and kept on Cancel.
    writeFileSync(file, 'kept');
    await viewer.getByRole('button', { name: 'Save to file…' }).click();
    await ask.getByRole('textbox', { name: 'File path' }).fill(file);
    await ask.getByRole('button', { name: 'Save', exact: true }).click();
    const replace = page.getByRole('alertdialog');
    await replace.waitFor({ timeout: 15000 });
    const question = await replace.innerText();
    expect(question.includes(`Replace ${file}?`) && question.includes(`${file} already exists. The saved value replaces it.`), `the question names the file: ${question}`);
    await replace.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached', timeout: 15000 });
    expect(readFileSync(file, 'utf8') === 'kept', 'declined: the file stands as it was');
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 15000 }),
      viewer.getByRole('button', { name: 'Download', exact: true }).click(),
    ]);
    const saved = await download.path();
    const bytes = [...readFileSync(saved)];
    expect(download.suggestedFilename() === 'photo.bin' && JSON.stringify(bytes) === '[0,255,16]', `the download: ${download.suggestedFilename()} ${bytes}`);
    await viewer.getByRole('button', { name: 'Close', exact: true }).last().click();
  });

  await test('no page errors without a keychain', async () => {
    expect(problems.filter((p) => !/Failed to load resource/.test(p)).length === 0, problems.join(' | '));
  });

  await browser.close();
  browser = null;

  // ---- MariaDB, with a Secret Service to keep its password ----
  const coreB = startServe({ exe, home: homeB, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  cores.push(coreB);
  const urlB = await coreB.url;
  const launchedB = await launchPage(executablePath);
  ({ browser, page } = launchedB);
  await page.goto(urlB);

  await test('MariaDB: a syntax error is underlined where the server points', async () => {
    await expectStartView(page);
    expect((await page.locator('.keychain-note').count()) === 0, 'no keychain note when the store answers');
    await newConnection('MariaDB');
    const f = form();
    await f.getByRole('textbox', { name: 'Name', exact: true }).fill('Local MariaDB');
    await f.getByRole('textbox', { name: 'Host', exact: true }).fill(maria.host);
    await f.getByRole('spinbutton', { name: 'Port', exact: true }).fill(maria.port);
    await f.getByRole('textbox', { name: 'Database', exact: true }).fill('mysql');
    await f.getByRole('textbox', { name: 'Username', exact: true }).fill(maria.user);
    await f.getByLabel('Password', { exact: true }).fill(maria.password);
    await f.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
    await page.getByRole('button', { name: 'New query' }).click({ timeout: 15000 });
    await page.waitForSelector('.tab-pane:not([hidden]) .editor-tab .cm-content');
    await typeSql("select 'ünïcode' as a,\n  2 as b form dual");
    await run();
    await page.waitForSelector('.tab-pane:not([hidden]) .editor-tab .cm-lintRange-error', { timeout: 15000 }).catch(async () => {
      throw new Error(`no underline: ${await errorText()}`);
    });
    const mark = await underlined();
    expect(mark === 'form', `the underline: "${mark}" (${await errorText()})`);
    await shotBoth('mariadb-error-position');
  });

  await test('MariaDB: a timestamp column is named timestamp, not "timestamp unsigned"', async () => {
    // The server flags TIMESTAMP columns unsigned, as it does numbers.
    await typeSql('select event_time as t, thread_id as n from mysql.general_log limit 1');
    await run();
    await page.waitForSelector('.tab-pane:not([hidden]) .editor-tab .g-head', { timeout: 15000 }).catch(async () => {
      throw new Error(`no result: ${await errorText()}`);
    });
    const types = await page.locator('.tab-pane:not([hidden]) .editor-tab .g-head .g-type').allTextContents();
    expect(JSON.stringify(types) === JSON.stringify(['timestamp', 'bigint unsigned']), `the column types: ${JSON.stringify(types)}`);
    await shotBoth('mariadb-types');
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL setting up the run\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
} finally {
  await browser?.close();
  for (const c of cores) await c.close();
  silent.close();
  if (counts.failed) for (const c of cores) console.log(`core stderr:\n${c.stderr().split('\n').slice(-30).join('\n')}`);
  dropSchema(pg, schema, counts);
  rmSync(home, { recursive: true, force: true });
  rmSync(homeB, { recursive: true, force: true });
}
finish(counts, shots);
