// Connections brought over from other tools and the connection export file,
// as a user walks them, against the real core, the PostgreSQL and the Secret
// Service of the test services. A fake home folder holds a DBeaver
// workspace, a JetBrains configuration and a Beekeeper Studio app.db; the
// other files' paths are typed as a browser user types them.
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-connection-import.mjs
// Screenshots of the dialog in both themes go to E2E_SHOTS.
import { execFileSync } from 'node:child_process';
import { createCipheriv, createHmac, pbkdf2Sync, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { describePage, expect, expectStartView, finish, launchPage, realRun, shotsInBothThemes, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_PG_HOST', 'CV_PG_PORT', 'CV_PG_PW_USER', 'CV_PG_PW_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'import',
);
const pg = { host: process.env.CV_PG_HOST, port: Number(process.env.CV_PG_PORT), user: process.env.CV_PG_PW_USER, password: process.env.CV_PG_PW_PASSWORD };

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-import-home-'));
const put = (relative, content) => {
  const path = join(home, relative);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
  return path;
};

// The core's data and configuration folders are home/data and home/config,
// so other tools' files go where a user's would go under those.
put('data/DBeaverData/workspace6/Shop/.dbeaver/data-sources.json', JSON.stringify({
  folders: {},
  connections: {
    'postgres-jdbc-e2e': {
      provider: 'postgresql', driver: 'postgres-jdbc', name: 'Imported PG', folder: 'Team',
      configuration: { host: pg.host, port: String(pg.port), database: 'postgres', user: pg.user, type: 'dev' },
    },
    'mysql-e2e': { provider: 'mysql', driver: 'mysql8', name: 'Shop MySQL', configuration: { host: 'mysql.example', port: 3306, database: 'shop', user: 'shop' } },
  },
}));
// A second project whose tunnel keeps its SSH user where DBeaver keeps it by
// default, in its credentials file: the data sources name no user at all.
put('data/DBeaverData/workspace6/Ops/.dbeaver/data-sources.json', JSON.stringify({
  folders: {},
  connections: {
    'ops-tunnel': {
      provider: 'postgresql', driver: 'postgres-jdbc', name: 'Ops through bastion',
      configuration: {
        host: 'db.internal', port: '5432', database: 'ops', properties: { ssl: 'true' },
        handlers: { ssh_tunnel: { enabled: true, properties: { host: 'bastion.example', port: 2222, authType: 'PASSWORD' } } },
      },
    },
    'ops-mysql': {
      provider: 'mysql', driver: 'mysql8', name: 'Ops MySQL',
      configuration: { host: 'mysql.internal', port: 3306, database: 'ops', user: 'ops', properties: { useSSL: 'true', verifyServerCertificate: 'true' } },
    },
    // The CA file and a host-name verifier named only in the URL.
    'ops-ca': {
      provider: 'postgresql', driver: 'postgres-jdbc', name: 'Ops CA',
      configuration: {
        user: 'ops',
        url: 'jdbc:postgresql://ca.internal:5432/ops?sslmode=verify-ca&sslrootcert=/etc/ssl/ops-ca.pem&sslhostnameverifier=org.example.AllowAll',
      },
    },
  },
}));
put('config/JetBrains/DataGrip2024.1/options/dataSources.xml', `<?xml version="1.0" encoding="UTF-8"?>
<application><component name="dataSourceStorage">
  <data-source name="Grip without user" uuid="g-1">
    <driver-ref>postgresql</driver-ref>
    <jdbc-url>jdbc:postgresql://grip.example:5432/app</jdbc-url>
  </data-source>
</component></application>`);
const beekeeper = join(home, 'config/beekeeper-studio/app.db');
mkdirSync(dirname(beekeeper), { recursive: true });
execFileSync('sqlite3', [beekeeper, `
  create table saved_connection (id integer primary key, name text, connectionType text, host text, port integer,
    username text, defaultDatabase text, socketPathEnabled integer, sshEnabled integer, sshHost text,
    sshPort integer, sshUsername text, sshMode text);
  insert into saved_connection values
    (1, 'Same as DBeaver', 'postgresql', '${pg.host.toUpperCase()}', ${pg.port}, '${pg.user}', 'postgres', 0, 0, null, null, null, null),
    (2, 'Local socket', 'mysql', 'localhost', 3306, 'root', '', 1, 0, null, null, null, null),
    (3, 'Beekeeper Redis', 'redis', 'cache.example', 6379, '', '', 0, 0, null, null, null, null),
    (4, 'Through the bastion', 'postgresql', '${pg.host}', ${pg.port}, '${pg.user}', 'postgres', 0, 1, 'bastion.example', 22, 'ops', 'agent');`]);

// A protected TablePlus export as TablePlus seals one, holding the password.
function sealTablePlus(plain, password) {
  const encSalt = randomBytes(8);
  const macSalt = randomBytes(8);
  const iv = randomBytes(16);
  const encKey = pbkdf2Sync(password, encSalt, 10000, 32, 'sha1');
  const macKey = pbkdf2Sync(password, macSalt, 10000, 32, 'sha1');
  const cipher = createCipheriv('aes-256-cbc', encKey, iv);
  const body = Buffer.concat([Buffer.from([3, 1]), encSalt, macSalt, iv, cipher.update(plain), cipher.final()]);
  return Buffer.concat([body, createHmac('sha256', macKey).update(body).digest()]);
}
const sealed = put('exports/connections.tableplusconnection', sealTablePlus(JSON.stringify({
  connections: [{
    ID: 't1', ConnectionName: 'Sealed PG', Driver: 'PostgreSQL', DatabaseHost: pg.host, DatabasePort: pg.port,
    DatabaseUser: pg.user, DatabaseName: 'postgres', DatabasePassword: pg.password, Enviroment: 'staging',
  }],
}), 'export secret'));


let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'import-failed.png')) });
try {
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER, });
  const url = await core.url;
  const launched = await launchPage(executablePath);
  ({ browser, page } = launched);
  const { problems } = launched;
  const shotBoth = shotsInBothThemes(() => page, shots, 'connection-import');
  const dialog = page.locator('.modal[aria-label="Import connections"]');
  const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
  const openImport = async () => {
    await page.getByRole('button', { name: 'Import from other tools…' }).click();
    await dialog.waitFor({ timeout: 10000 });
    await dialog.getByText('Looking for').waitFor({ state: 'detached', timeout: 15000 });
  };
  // The name is the text of the row's title itself, without its badges.
  const savedNames = () =>
    page.evaluate(() => [...document.querySelectorAll('.conn-list .conn-name')].map((el) =>
      [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim()));

  await page.goto(url);

  await test('the start view of a fresh data folder offers the imports', async () => {
    await expectStartView(page);
    await page.getByRole('button', { name: 'Import from other tools…' }).waitFor({ timeout: 10000 });
  });

  await test('the other tools found on this machine are listed by tool', async () => {
    await openImport();
    const groups = await dialog.locator('.import-group h4').allInnerTexts();
    expect(JSON.stringify(groups) === JSON.stringify(['DBeaver', 'DataGrip and JetBrains IDEs', 'Beekeeper Studio']), `groups: ${groups}`);
    const labels = await dialog.locator('.import-source-label').allInnerTexts();
    expect(labels.includes('Project Shop') && labels.includes('DataGrip 2024.1 · global data sources') && labels.includes('Saved connections'), `labels: ${labels}`);
    await shotBoth('sources');
  });

  await test('the DBeaver project is previewed and imported into its folder', async () => {
    await dialog.getByRole('button', { name: 'Read DBeaver Project Shop' }).click();
    await dialog.locator('.import-preview').waitFor({ timeout: 15000 });
    const rows = await dialog.locator('.import-preview tbody tr').allInnerTexts();
    expect(rows.length === 2 && rows[0].includes('Imported PG') && rows[0].includes('Team') && rows[0].includes('Development'), `rows: ${rows}`);
    await dialog.getByRole('button', { name: 'Import 2' }).click();
    await dialog.locator('.import-summary').waitFor({ timeout: 15000 });
    const summary = await dialog.locator('.import-summary').innerText();
    expect(summary.includes('Imported 2 connections'), `summary: ${summary}`);
    await dialog.getByRole('button', { name: 'Done' }).click();
    const names = await savedNames();
    expect(names.includes('Imported PG') && names.includes('Shop MySQL'), `saved: ${names}`);
  });

  await test('Beekeeper Studio: the duplicate starts unchecked, the same address through an SSH hop does not, and the socket connection is listed as not offered', async () => {
    await openImport();
    await dialog.getByRole('button', { name: 'Read Beekeeper Studio Saved connections' }).click();
    await dialog.locator('.import-preview').waitFor({ timeout: 15000 });
    const duplicate = dialog.getByRole('checkbox', { name: 'Import Same as DBeaver' });
    expect(!(await duplicate.isChecked()), 'the duplicate starts unchecked');
    const note = await dialog.locator('.import-note').innerText();
    expect(note === 'Already saved as Imported PG', `note: ${note}`);
    // Another route to the same address is another connection.
    expect(await dialog.getByRole('checkbox', { name: 'Import Through the bastion' }).isChecked(), 'the tunnelled one starts checked');
    const tunnelled = await dialog.locator('.import-preview tbody tr').filter({ hasText: 'Through the bastion' }).innerText();
    expect(!tunnelled.includes('Already saved'), `row: ${tunnelled}`);
    const skipped = await dialog.locator('.import-skipped li').allInnerTexts();
    expect(skipped.length === 1 && skipped[0] === 'Local socket: connects through a local socket, which Corvalith does not support.', `skipped: ${skipped}`);
    await shotBoth('preview');
    await dialog.getByRole('button', { name: 'Import 2' }).click();
    await dialog.locator('.import-summary').waitFor({ timeout: 15000 });
    await dialog.getByRole('button', { name: 'Done' }).click();
    const names = await savedNames();
    expect(names.includes('Beekeeper Redis') && names.includes('Through the bastion') && !names.includes('Same as DBeaver'), `saved: ${names}`);
  });

  await test('DataGrip: a connection without a username imports once one is typed', async () => {
    await openImport();
    await dialog.getByRole('button', { name: 'Read DataGrip and JetBrains IDEs DataGrip 2024.1 · global data sources' }).click();
    await dialog.locator('.import-preview').waitFor({ timeout: 15000 });
    const box = dialog.getByRole('checkbox', { name: 'Import Grip without user' });
    expect(await box.isDisabled(), 'a row with a problem cannot be checked');
    const problem = await dialog.locator('.import-problem').innerText();
    expect(problem === 'Username is required.', `problem: ${problem}`);
    expect(await dialog.getByRole('button', { name: 'Import 0' }).isDisabled(), 'nothing to import yet');
    await dialog.getByRole('textbox', { name: 'Username for Grip without user' }).fill('grip');
    await dialog.getByRole('button', { name: 'Import 1' }).click();
    await dialog.locator('.import-summary').waitFor({ timeout: 15000 });
    await dialog.getByRole('button', { name: 'Done' }).click();
    expect((await savedNames()).includes('Grip without user'), 'saved');
  });

  await test('DBeaver: the preview shows each TLS mode and SSH route, and asks for the users the file leaves to DBeaver\'s credentials', async () => {
    await openImport();
    await dialog.getByRole('button', { name: 'Read DBeaver Project Ops' }).click();
    await dialog.locator('.import-preview').waitFor({ timeout: 15000 });
    const headers = await dialog.locator('.import-preview thead th').allInnerTexts();
    expect(headers.includes('TLS') && headers.includes('SSH route'), `headers: ${headers}`);
    const cellOf = async (name, column) => {
      const row = dialog.locator('.import-preview tbody tr').filter({ hasText: name });
      return (await row.locator(column).innerText()).trim();
    };
    // pgjdbc's ssl=true checks the certificate and the host; Connector/J's
    // verifyServerCertificate checks the chain.
    expect((await cellOf('Ops through bastion', '.import-tls')) === 'verify-full', 'the tunnelled one is verify-full');
    expect((await cellOf('Ops through bastion', '.import-route')) === 'bastion.example:2222', `route: ${await cellOf('Ops through bastion', '.import-route')}`);
    expect((await cellOf('Ops MySQL', '.import-tls')) === 'verify-ca', 'the MySQL one is verify-ca');
    expect((await cellOf('Ops MySQL', '.import-route')) === 'direct', 'the MySQL one is direct');
    expect((await cellOf('Ops CA', '.import-tls')) === 'verify-ca', 'the URL\'s mode is kept');
    const notes = await dialog.getByRole('list', { name: 'Notes' }).innerText();
    expect(notes.includes('Ops CA: it sets sslhostnameverifier=org.example.AllowAll'), `the notes: ${notes}`);
    const box = dialog.getByRole('checkbox', { name: 'Import Ops through bastion' });
    expect(await box.isDisabled(), 'the tunnelled one cannot be checked before its users are typed');
    const problem = dialog.locator('.import-preview tbody tr').filter({ hasText: 'Ops through bastion' }).locator('.import-problem');
    expect((await problem.innerText()) === 'Username and SSH username are required.', `problem: ${await problem.innerText()}`);
    await dialog.getByRole('textbox', { name: 'Username for Ops through bastion', exact: true }).fill('ann');
    expect(await box.isDisabled(), 'the database user alone is not enough');
    await dialog.getByRole('textbox', { name: 'SSH username for Ops through bastion' }).fill('ops');
    await dialog.getByLabel('SSH password for Ops through bastion').fill('hop secret');
    expect(await box.isChecked(), 'checked once nothing is missing');
    expect((await problem.count()) === 0, 'the problem is gone once nothing is missing');
    await shotBoth('preview-tls-and-route');
    await dialog.getByRole('button', { name: 'Import 3' }).click();
    await dialog.locator('.import-summary').waitFor({ timeout: 15000 });
    const summary = await dialog.locator('.import-summary').innerText();
    expect(summary.includes('Imported 3 connections') && !summary.includes('Not imported'), `summary: ${summary}`);
    await dialog.getByRole('button', { name: 'Done' }).click();
    const names = await savedNames();
    expect(names.includes('Ops through bastion') && names.includes('Ops MySQL') && names.includes('Ops CA'), `saved: ${names}`);
    // The CA file the URL named came along to the form.
    await page.getByRole('button', { name: 'More actions for Ops CA' }).click();
    await page.getByRole('menuitem', { name: 'Edit', exact: true }).click();
    const form = page.locator('.modal');
    await form.locator('summary', { hasText: 'TLS' }).click();
    const mode = await form.getByLabel('SSL mode').inputValue();
    expect(mode === 'verify-ca', `the imported mode: ${mode}`);
    const caField = await form.getByRole('textbox', { name: 'CA certificate', exact: true }).inputValue();
    expect(caField === '/etc/ssl/ops-ca.pem', `the CA file came along: ${caField}`);
    await shotBoth('url-ca-in-form');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
  });

  await test('an imported PostgreSQL connection connects once its password is typed', async () => {
    const row = page.locator('.conn-list .conn').filter({ hasText: 'Imported PG' });
    await row.getByRole('button', { name: 'Connect' }).click();
    // No dead end: the form opens with the password field focused and says why.
    const form = page.locator('.modal');
    await form.locator('.password-asked').waitFor({ timeout: 20000 }).catch(async () => {
      throw new Error(`no form asking for the password: ${await errorText()}`);
    });
    const note = await form.locator('.password-asked').innerText();
    expect(note.includes('No password is saved for this connection.'), `the note: ${note}`);
    const focused = await page.evaluate(() => document.activeElement?.getAttribute('type'));
    expect(focused === 'password', `the password field has the focus: ${focused}`);
    await page.keyboard.insertText(pg.password);
    await shotBoth('password-asked');
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 }).catch(async () => {
      throw new Error(`the form stayed open: ${await errorText()}`);
    });
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 });
    await page.getByRole('button', { name: /Connections|Home/ }).first().click().catch(() => undefined);
  });

  await test('a protected TablePlus export: without, with a wrong, then with the right password', async () => {
    await page.goto(url);
    await expectStartView(page);
    await openImport();
    await dialog.getByLabel('Tool').selectOption('tableplus');
    expect((await dialog.getByRole('button', { name: 'Choose file or folder…' }).count()) === 0, 'no native dialog is offered in a browser');
    await dialog.getByRole('textbox', { name: 'File or folder' }).fill(sealed);
    await dialog.getByRole('button', { name: 'Read', exact: true }).click();
    const passwordField = dialog.getByLabel('Export password');
    await passwordField.waitFor({ timeout: 15000 });
    expect((await dialog.innerText()).includes('This TablePlus export is protected by a password.'), 'asks for the password');
    await passwordField.fill('not it');
    await dialog.getByRole('button', { name: 'Open' }).click();
    await dialog.getByText('That password did not open the export. Try again.').waitFor({ timeout: 15000 });
    const wrong = await dialog.locator('.error-view').innerText();
    expect(wrong.includes('The password is wrong, or the file was changed after it was exported.'), `error: ${wrong}`);
    await shotBoth('password');
    await passwordField.fill('export secret');
    await dialog.getByRole('button', { name: 'Open' }).click();
    await dialog.locator('.import-preview').waitFor({ timeout: 15000 });
    const row = await dialog.locator('.import-preview tbody tr').first().innerText();
    expect(row.includes('Sealed PG') && row.includes('password') && row.includes('Staging'), `row: ${row}`);
    // It reaches the same server as a saved one, so it starts unchecked; the user wants it anyway.
    expect(row.includes('Already saved as Imported PG'), `row: ${row}`);
    await dialog.getByRole('checkbox', { name: 'Import Sealed PG' }).check();
    await dialog.getByRole('button', { name: 'Import 1' }).click();
    await dialog.locator('.import-summary').waitFor({ timeout: 15000 });
    const summary = await dialog.locator('.import-summary').innerText();
    expect(summary.includes('Imported 1 connection, 1 with a saved password'), `summary: ${summary}`);
    await dialog.getByRole('button', { name: 'Done' }).click();
    // Its password came from the export, so it connects at once.
    const saved = page.locator('.conn-list .conn').filter({ hasText: 'Sealed PG' });
    await saved.getByRole('button', { name: 'Connect' }).click();
    await page.waitForSelector('.explorer .tree-row', { timeout: 20000 }).catch(async () => {
      throw new Error(`did not connect: ${await errorText()}`);
    });
  });

  await test('the connections are exported to a file without secrets and imported from it', async () => {
    await page.goto(url);
    await expectStartView(page);
    const exported = put('exports/corvalith-connections.json', '');
    const prompt = page.locator('.modal[aria-label="Export connections"]');
    await page.getByRole('button', { name: 'Export…' }).click();
    await prompt.getByRole('textbox', { name: 'File path' }).fill('corvalith-connections.json');
    await prompt.getByRole('button', { name: 'Export', exact: true }).click();
    await prompt.locator('.error-view').filter({ hasText: 'Type an absolute path, beginning with /.' }).waitFor({ timeout: 15000 });
    await prompt.getByRole('textbox', { name: 'File path' }).fill(exported);
    await prompt.getByRole('button', { name: 'Export', exact: true }).click();
    // A file stands at the typed path: the export asks before it replaces it.
    const replace = page.getByRole('alertdialog');
    await replace.waitFor({ timeout: 15000 });
    const question = await replace.innerText();
    expect(question.includes(`Replace ${exported}?`) && question.includes(`${exported} already exists. The export replaces it.`),
      `the question names the file: ${question}`);
    await replace.getByRole('button', { name: 'Replace', exact: true }).click();
    await prompt.waitFor({ state: 'detached', timeout: 15000 });
    await page.getByText(/Exported 9 connections/).waitFor({ timeout: 15000 });
    const file = JSON.parse(readFileSync(exported, 'utf8'));
    expect(file.format === 'corvalith-connections' && file.version === 1 && file.connections.length === 9, 'the export file');
    expect(!readFileSync(exported, 'utf8').includes(pg.password) && file.connections.every((c) => !('secrets' in c)), 'no secrets in the file');
    await page.getByRole('button', { name: 'Import file…' }).click();
    await page.locator('.modal[aria-label="Import connections"]').getByRole('textbox', { name: 'File path' }).fill(exported);
    await page.locator('.modal[aria-label="Import connections"]').getByRole('button', { name: 'Import', exact: true }).click();
    const summary = page.locator('.modal .import-summary');
    await summary.waitFor({ timeout: 15000 });
    expect((await summary.innerText()).includes('Imported 9 connections'), await summary.innerText());
    await page.locator('.modal').getByRole('button', { name: 'Done' }).click();
    expect((await savedNames()).filter((n) => n === 'Sealed PG').length === 2, 'a second copy of each');
    await page.getByRole('button', { name: 'Import file…' }).click();
    await page.locator('.modal[aria-label="Import connections"]').getByRole('textbox', { name: 'File path' }).fill(exported);
    await page.locator('.modal[aria-label="Import connections"]').getByRole('button', { name: 'Import', exact: true }).click();
    const again = page.locator('.modal[aria-label="Import this file again?"]');
    await again.waitFor({ timeout: 10000 });
    await shotBoth('again');
    await again.getByRole('button', { name: 'Cancel' }).click();
    expect((await savedNames()).filter((n) => n === 'Sealed PG').length === 2, 'nothing imported after Cancel');
  });

  await test('no console errors', async () => {
    const real = problems.filter((p) => !/Failed to load resource/.test(p));
    expect(real.length === 0, `console: ${real.join(' | ')}`);
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e.message}`);
  if (core) console.log(core.stderr().slice(-2000));
} finally {
  await browser?.close();
  await core?.close();
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
