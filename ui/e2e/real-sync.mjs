// Folder sync as two installations meet it: two `corvalith --serve` cores,
// each with its own data folder and its own Secret Service, share one
// temporary folder (as a cloud drive would), whose path each types as a
// browser user does (a folder that does not exist is refused first, in the
// section). A turns sync on and adds a
// connection; B joins (first with a wrong passphrase) and shows it; B's edit
// reaches A through A's folder watcher. A's scripts folder is the same
// folder (a relative path refused first): a saved script appears as a file, a file added there appears as a
// script, and editing both sides leaves the conflict copy. A sync that meets
// another process holding the folder's turn says so and is cancelled, and
// so does a run the folder's watcher starts meanwhile.
//   scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-sync.mjs
// Screenshots of the changed screens in both themes go to E2E_SHOTS.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describePage, expect, expectStartView, finish, launchPage, realRun, shotsInBothThemes, startServe, steps } from './harness.mjs';

const { exe, shots, executablePath } = realRun(['CV_SECRET_SERVICE_WRAPPER', 'CV_SSHD1_PORT', 'CV_SSHD2_HOST_KEY', 'CV_SSH_USER'], 'sync');
const shared = mkdtempSync(join(tmpdir(), 'cv-e2e-sync-folder-'));
const homes = [mkdtempSync(join(tmpdir(), 'cv-e2e-sync-a-')), mkdtempSync(join(tmpdir(), 'cv-e2e-sync-b-'))];
const PASSPHRASE = 'e2e shared passphrase W7';
const DB_PASSWORD = 'e2e-db-password-W8';
const cores = [];
const browsers = [];
let a = null;
let b = null;
let current = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(current, join(shots, 'sync-failed.png')) });
const shot = shotsInBothThemes(() => current, shots, 'sync');

async function open(home) {
  const core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER, });
  cores.push(core);
  const launched = await launchPage(executablePath);
  browsers.push(launched.browser);
  await launched.page.goto(await core.url);
  return launched;
}

const syncPage = async (page) => {
  await page.locator('.appbar').getByRole('button', { name: 'Settings', exact: true }).click();
  await page.locator('.settings-nav').getByRole('button', { name: 'Sync', exact: true }).click();
  return page.locator('section[aria-label="Connection sync"]');
};
const toConnections = (page) => page.locator('.appbar').getByRole('button', { name: 'Connections', exact: true }).click();
const connectionNames = (page) => page.locator('.conn-list .conn-name').allInnerTexts();
// A browser has no folder dialog: the folder is typed.
const typeFolder = async (section, label, path) => {
  expect((await section.getByRole('button', { name: 'Choose folder…' }).count()) === 0, 'no native dialog is offered in a browser');
  await section.getByRole('textbox', { name: label, exact: true }).fill(path);
};
const waitFor = async (what, check, ms = 20000) => {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    last = await check();
    if (last === true) return;
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`${what}: ${JSON.stringify(last)}`);
};
// Runs `work` while another process holds the folder's turn, as another
// installation's run would (in its own process group: the lock goes with
// flock's child too); once it is free, the next Sync now syncs.
const whileFolderHeld = async (work) => {
  const holder = spawn('flock', ['--exclusive', shared, 'sleep', '120'], { stdio: 'ignore', detached: true });
  try {
    await waitFor('the other process holds the lock', async () => {
      const tried = spawnSync('flock', ['--nonblock', '--exclusive', shared, 'true']);
      return tried.status === 1 || tried.status;
    }, 10000);
    await work();
  } finally {
    process.kill(-holder.pid, 'SIGTERM');
  }
  await waitFor('the lock is free', async () => spawnSync('flock', ['--nonblock', '--exclusive', shared, 'true']).status === 0, 10000);
  const again = await syncPage(a.page);
  await again.getByRole('button', { name: 'Sync now' }).click();
  await again.getByText(/1 connection in the file/).waitFor({ timeout: 30000 });
};

try {
  a = await open(homes[0]);
  b = await open(homes[1]);

  await test('both installations start on a fresh data folder', async () => {
    current = a.page;
    await expectStartView(a.page);
    await expectStartView(b.page);
  });

  await test('A turns sync on in Settings → Sync', async () => {
    current = a.page;
    const section = await syncPage(a.page);
    const missing = join(shared, 'not made yet');
    await typeFolder(section, 'Sync folder', missing);
    await section.getByLabel('Sync passphrase').fill(PASSPHRASE);
    await section.getByRole('button', { name: 'Turn on sync' }).click();
    await section.locator('.error-view').filter({ hasText: `${missing} is not a folder.` }).waitFor({ timeout: 15000 });
    expect(!existsSync(missing), 'no folder was made');
    expect(await section.getByRole('button', { name: 'Turn on sync' }).isVisible(), 'sync stays off');
    await shot('missing-folder');
    await typeFolder(section, 'Sync folder', shared);
    await section.getByRole('button', { name: 'Turn on sync' }).click();
    await section.getByText(/Last synced/).waitFor({ timeout: 30000 });
    expect(existsSync(join(shared, 'Corvalith.connections.cvsync')), 'the sync file is in the folder');
    await a.page.locator('.statusbar .sync-indicator', { hasText: 'Synced' }).waitFor();
    await shot('settings-on');
  });

  await test('A adds a connection with a password and syncs it now', async () => {
    await toConnections(a.page);
    await a.page.getByRole('button', { name: 'New connection' }).first().click();
    await a.page.locator('.engine-card').filter({ has: a.page.locator('.engine-name', { hasText: /^PostgreSQL$/ }) }).click();
    const form = a.page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('E2E Synced');
    await form.getByRole('textbox', { name: 'Host', exact: true }).fill('db.sync.test');
    await form.getByRole('textbox', { name: 'Database', exact: true }).fill('app');
    await form.getByRole('textbox', { name: 'Username', exact: true }).fill('app_user');
    await form.getByLabel('Password', { exact: true }).fill(DB_PASSWORD);
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await a.page.waitForSelector('.modal', { state: 'detached', timeout: 20000 });
    // The saved change goes out by itself; until then the status says it waits.
    const pending = a.page.locator('.statusbar .sync-indicator', { hasText: 'Not synced yet' });
    if (await pending.isVisible()) await a.page.screenshot({ path: join(shots, 'sync-pending.png') });
    await a.page.locator('.statusbar .sync-indicator', { hasText: 'Synced' }).filter({ hasNotText: 'Not' }).waitFor({ timeout: 30000 });
    await a.page.locator('.statusbar .sync-indicator').click();
    const section = a.page.locator('section[aria-label="Connection sync"]');
    await section.getByText(/1 connection in the file/).waitFor({ timeout: 30000 });
    expect((await section.getByText('A saved change is not in the sync file yet.').count()) === 0, 'nothing waits once it is written');
    await shot('written-without-sync-now');
  });

  await test('B joining with a wrong passphrase is told so and changes nothing', async () => {
    current = b.page;
    const section = await syncPage(b.page);
    await typeFolder(section, 'Sync folder', ` ${shared} `);
    const folderBefore = () => readdirSync(shared).sort().map((n) => [n, readFileSync(join(shared, n)).toString('base64')]);
    const before = JSON.stringify(folderBefore());
    await section.getByLabel('Sync passphrase').fill('not the passphrase');
    await section.getByRole('button', { name: 'Turn on sync' }).click();
    await section.getByRole('alert').filter({ hasText: 'The sync passphrase does not match the one this sync file was written with.' }).waitFor({ timeout: 30000 });
    await shot('wrong-passphrase');
    // Refused before sync is on: still off, no sync problem, the folder as it was.
    expect(await section.getByRole('button', { name: 'Turn on sync' }).isVisible(), 'B still offers Turn on sync');
    expect((await section.getByRole('button', { name: 'Sync now' }).count()) === 0, 'B has no Sync now');
    expect((await b.page.locator('.statusbar .sync-indicator', { hasText: 'Sync problem' }).count()) === 0, 'no sync problem on B');
    expect(JSON.stringify(folderBefore()) === before, 'the shared folder is unchanged byte for byte');
    await toConnections(b.page);
    expect((await connectionNames(b.page)).length === 0, 'B has no connection yet');
  });

  await test('B with the right passphrase shows the connection, without its password', async () => {
    const section = await syncPage(b.page);
    if ((await section.getByLabel('Sync folder').inputValue()).trim() !== shared) await typeFolder(section, 'Sync folder', shared);
    await section.getByLabel('Sync passphrase').fill(PASSPHRASE);
    await section.getByRole('button', { name: 'Turn on sync' }).click();
    await section.getByText(/1 connection in the file/).waitFor({ timeout: 30000 });
    await toConnections(b.page);
    await waitFor('B lists the connection', async () => (await connectionNames(b.page)).some((n) => n.includes('E2E Synced')));
    await shot('joined');
  });

  await test('B edits the connection and A shows the edit by itself', async () => {
    await b.page.getByRole('button', { name: 'More actions for E2E Synced' }).click();
    await b.page.getByRole('menuitem', { name: 'Edit' }).click();
    const form = b.page.locator('.modal');
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('E2E Synced (edited on B)');
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await b.page.waitForSelector('.modal', { state: 'detached', timeout: 20000 });
    // No Sync now on B: the saved edit is written as a change in the folder would be.
    current = a.page;
    await toConnections(a.page);
    // A's watcher sees B's file and runs after its quiet period.
    await waitFor('A lists the edited connection', async () => (await connectionNames(a.page)).some((n) => n.includes('E2E Synced (edited on B)')), 30000);
    await shot('edit-arrived');
  });

  const sshPort = process.env.CV_SSHD1_PORT;
  const item = (page, name) => page.locator('.conn-list > li').filter({ hasText: name });
  const edit = async (page, name) => {
    await page.getByRole('button', { name: `More actions for ${name}` }).click();
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    return page.locator('.modal');
  };
  const save = async (page, form) => {
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector('.modal', { state: 'detached', timeout: 20000 });
  };
  // Waits until a connect from the list ended with an error that is not the
  // host key's: past the tunnel the server wants the password B never got,
  // so the form opens for it, and is closed again.
  const pastHostKey = (page, name) => waitFor('the connect got past the host key', async () => {
    const form = page.locator('.modal').first();
    if ((await form.count()) && (await form.innerText()).includes('No password is saved for this connection.')) {
      await form.getByRole('button', { name: 'Cancel', exact: true }).click();
      const discard = page.locator('.modal').getByRole('button', { name: 'Discard', exact: true });
      if (await discard.count()) await discard.click();
      await page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
      return true;
    }
    const row = item(page, name);
    const text = await row.innerText();
    return (await row.locator('.error-view').count()) > 0 && !/SSH_HOST_KEY/.test(text) ? true : text;
  }, 40000);
  const findFile = (dir, name) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        const found = findFile(path, name);
        if (found) return found;
      } else if (entry.name === name) return path;
    }
    return null;
  };
  const NAME = 'E2E Synced (edited on B)';

  await test('A adds an SSH tunnel: a brand-new hop is not told its place in the chain changed', async () => {
    current = a.page;
    await toConnections(a.page);
    const form = await edit(a.page, NAME);
    await form.locator('summary', { hasText: 'SSH tunnel' }).click();
    await form.getByRole('button', { name: 'Use an SSH tunnel' }).click();
    const hop = form.locator('.ssh-hop').first();
    await hop.getByRole('textbox', { name: 'Host', exact: true }).fill('127.0.0.1');
    await hop.getByRole('spinbutton', { name: 'Port', exact: true }).fill(sshPort);
    await hop.getByRole('textbox', { name: 'Username', exact: true }).fill(process.env.CV_SSH_USER);
    await hop.locator('label.field', { hasText: 'Sign in with' }).locator('select').selectOption('password');
    await hop.locator('input[type=password]').waitFor();
    const said = await hop.innerText();
    expect(!said.includes('Its place in the chain changed') && !said.includes('will be removed'), `the new hop shows: ${said}`);
    expect((await hop.locator('.field.invalid').count()) === 0, 'no field of the new hop is marked');
    await shot('new-hop');
    // Signed in by the agent, so another installation needs no secret to reach the host key.
    await hop.locator('label.field', { hasText: 'Sign in with' }).locator('select').selectOption('agent');
    await save(a.page, form);
  });

  await test('B connects the synced connection from the list: the unknown key is shown with Trust', async () => {
    current = b.page;
    await toConnections(b.page);
    await waitFor('B has the tunnel', async () => (await item(b.page, NAME).locator('.badge', { hasText: 'SSH' }).count()) > 0, 30000);
    await item(b.page, NAME).getByRole('button', { name: 'Connect', exact: true }).click();
    const choice = item(b.page, NAME).getByRole('group', { name: 'Unknown SSH host key' });
    await choice.waitFor({ timeout: 30000 });
    const shown = await choice.innerText();
    expect(shown.includes(`127.0.0.1:${sshPort}`) && /SHA256:\S{43}/.test(shown), `the key is shown: ${shown}`);
    await shot('unknown-host-key');
    await choice.getByRole('button', { name: 'Trust key' }).click();
    await pastHostKey(b.page, NAME);
  });

  await test('a changed key names its file and is replaced only after a warning question', async () => {
    const file = findFile(join(homes[1], 'data'), 'known_hosts');
    expect(file !== null, 'B keeps the trusted key in its data folder');
    const other = readFileSync(process.env.CV_SSHD2_HOST_KEY, 'utf8').trim().split(' ').slice(0, 2).join(' ');
    writeFileSync(file, `[127.0.0.1]:${sshPort} ${other}\n`);
    await item(b.page, NAME).getByRole('button', { name: 'Connect', exact: true }).click();
    const choice = item(b.page, NAME).getByRole('group', { name: 'Changed SSH host key' });
    await choice.waitFor({ timeout: 30000 });
    const said = await item(b.page, NAME).innerText();
    expect(said.includes(`remove the old key from ${file}.`), `the action names ${file}: ${said}`);
    await shot('changed-host-key');
    await choice.getByRole('button', { name: 'Replace key…' }).click();
    const question = choice.getByRole('alertdialog', { name: 'Replace the recorded key?' });
    await question.waitFor();
    expect(readFileSync(file, 'utf8').includes(other), 'nothing is replaced before the answer');
    await shot('replace-question');
    await question.getByRole('button', { name: 'Replace key' }).click();
    await pastHostKey(b.page, NAME);
    expect(!readFileSync(file, 'utf8').includes(other.split(' ')[1]), 'the old key is gone from the file');
  });

  await test('both installations edit the connection: both name the edit that was replaced', async () => {
    current = b.page;
    let section = await syncPage(b.page);
    await section.getByRole('button', { name: 'Turn off' }).click();
    await b.page.locator('.modal').getByRole('button', { name: 'Turn off' }).click();
    await section.getByRole('button', { name: 'Turn on sync' }).waitFor({ timeout: 10000 });
    await toConnections(b.page);
    let form = await edit(b.page, NAME);
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('E2E Synced (B, offline)');
    await save(b.page, form);

    const file = join(shared, 'Corvalith.connections.cvsync');
    const before = readFileSync(file).toString('base64');
    current = a.page;
    await toConnections(a.page);
    form = await edit(a.page, NAME);
    await form.getByRole('textbox', { name: 'Name', exact: true }).fill('E2E Synced (A)');
    await save(a.page, form);
    await waitFor('A wrote its edit', async () => readFileSync(file).toString('base64') !== before, 30000);

    current = b.page;
    section = await syncPage(b.page);
    if ((await section.getByLabel('Sync folder').inputValue()).trim() !== shared) await typeFolder(section, 'Sync folder', shared);
    await section.getByLabel('Sync passphrase').fill(PASSPHRASE);
    await section.getByRole('button', { name: 'Turn on sync' }).click();
    // The file names the installation that wrote it.
    const named = () => section.getByRole('list', { name: 'Sync warnings' })
      .getByText(/^“E2E Synced \(B, offline\)” was edited on the installation “[^”]+” too: that edit was replaced by the newer one made here\.$/);
    await named().waitFor({ timeout: 30000 });
    current = a.page;
    await toConnections(a.page);
    await waitFor('A takes the kept edit', async () => (await connectionNames(a.page)).some((n) => n.includes('E2E Synced (B, offline)')), 30000);
    // A, whose edit was lost, says so too: not a plain "Synced".
    await a.page.locator('.statusbar .sync-indicator', { hasText: /^\s*Synced · \d+ notes?$/ }).waitFor({ timeout: 30000 });
    const sectionA = await syncPage(a.page);
    await sectionA.getByRole('list', { name: 'Sync warnings' })
      .getByText(/^“E2E Synced \(A\)” was edited on the installation “[^”]+” too: the edit made here was replaced by the newer one made there\.$/)
      .waitFor({ timeout: 30000 });
    await shot('edit-lost-named-on-the-losing-side');
    // The runs that follow (the watchers') leave the sentence where B sees it.
    current = b.page;
    await new Promise((r) => setTimeout(r, 1500));
    expect(await named().isVisible(), 'B still names the replaced edit');
    await shot('edit-replaced-named');
  });

  await test('no password reaches the shared folder', async () => {
    for (const name of readdirSync(shared)) {
      const bytes = readFileSync(join(shared, name));
      expect(!bytes.includes(DB_PASSWORD) && !bytes.includes(PASSPHRASE), `${name} holds no secret`);
    }
  });

  const scriptsSection = () => a.page.locator('section[aria-label="Scripts folder"]');
  const scriptNames = async () => {
    await a.page.locator('.appbar').getByRole('button', { name: /^Workspace/ }).click();
    await a.page.getByRole('tab', { name: 'Scripts', exact: true }).first().click();
    return a.page.locator('.scripts-list').innerText();
  };

  await test('A chooses the scripts folder; a script saved in the app appears as a file', async () => {
    current = a.page;
    await a.page.locator('.appbar').getByRole('button', { name: 'Settings', exact: true }).click();
    await a.page.locator('.settings-nav').getByRole('button', { name: 'Scripts', exact: true }).click();
    await typeFolder(scriptsSection(), 'Scripts folder', 'scripts');
    await scriptsSection().getByRole('button', { name: 'Use folder' }).click();
    await scriptsSection().locator('.error-view').filter({ hasText: 'Type an absolute path of a folder, beginning with /.' }).waitFor({ timeout: 15000 });
    await shot('scripts-relative');
    await typeFolder(scriptsSection(), 'Scripts folder', shared);
    await scriptsSection().getByRole('button', { name: 'Use folder' }).click();
    await scriptsSection().getByRole('status', { name: 'Last scripts sync' }).waitFor({ timeout: 20000 });
    expect((await scriptsSection().locator('.error-view').count()) === 0, 'the error is gone once the folder is used');
    await a.page.locator('.appbar').getByRole('button', { name: 'New query' }).click();
    await a.page.waitForSelector('.editor-tab .cm-content');
    await a.page.evaluate(() => document.querySelector('.editor-tab .cm-content').focus());
    await a.page.keyboard.insertText('select 1;');
    await a.page.locator('.editor-tab .toolbar').getByRole('button', { name: 'Save', exact: true }).click();
    const dialog = a.page.locator('.modal');
    await dialog.getByRole('textbox').first().fill('Daily report');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await a.page.waitForSelector('.modal', { state: 'detached', timeout: 10000 });
    await waitFor('the file holds the script', async () => existsSync(join(shared, 'Daily report.sql')) && readFileSync(join(shared, 'Daily report.sql'), 'utf8') === 'select 1;');
  });

  await test('a file added in the folder appears as a script', async () => {
    writeFileSync(join(shared, 'Added in the folder.sql'), 'select 42;');
    await waitFor('the Scripts panel lists it', async () => (await scriptNames()).includes('Added in the folder'));
  });

  await test('editing both sides keeps the app version as a conflict copy', async () => {
    await a.page.getByRole('tab', { name: /Daily report/ }).click();
    await a.page.evaluate(() => document.querySelector('.editor-tab:not([hidden]) .cm-content').focus());
    await a.page.keyboard.press('Control+End');
    await a.page.keyboard.insertText(' -- from the app');
    // The file changes at the same moment the app saves: one pass sees both.
    writeFileSync(join(shared, 'Daily report.sql'), 'select 2; -- from the file');
    await a.page.keyboard.press('Control+s');
    await waitFor('the conflict copy is written', async () => existsSync(join(shared, 'Daily report (conflict).sql')));
    expect(readFileSync(join(shared, 'Daily report (conflict).sql'), 'utf8').includes('from the app'), 'the copy holds the app version');
    expect(readFileSync(join(shared, 'Daily report.sql'), 'utf8').includes('from the file'), 'the file keeps its own version');
    await waitFor('the Scripts panel lists the copy', async () => (await scriptNames()).includes('Daily report (conflict)'));
    // The saved (clean) tab follows its script, which now holds the file's version.
    await waitFor('the tab shows the file version', async () => (await a.page.locator('.editor-tab:not([hidden]) .cm-content').innerText()).includes('from the file'));
    await a.page.locator('.appbar').getByRole('button', { name: 'Settings', exact: true }).click();
    await a.page.locator('.settings-nav').getByRole('button', { name: 'Scripts', exact: true }).click();
    await scriptsSection().getByRole('button', { name: 'Sync now' }).click();
    await shot('scripts-folder');
  });

  await test('with a scripts folder, the delete question says the .sql file goes too', async () => {
    await scriptNames();
    const item = a.page.locator('.scripts-list li', { hasText: 'Added in the folder' }).first();
    await item.getByRole('button', { name: 'Delete…' }).click();
    const question = a.page.locator('.modal', { hasText: 'Delete the script Added in the folder?' });
    await question.waitFor({ timeout: 10000 });
    const text = await question.innerText();
    expect(text.includes(`its .sql file is deleted from the scripts folder ${shared}.`), `the question names the folder: ${text}`);
    await shot('script-delete-question');
    await question.getByRole('button', { name: 'Cancel', exact: true }).click();
    await question.waitFor({ state: 'detached', timeout: 10000 });
    expect(existsSync(join(shared, 'Added in the folder.sql')), 'declined: the file stays');
  });

  await test('with sync on, the delete question says the connection goes from every installation', async () => {
    current = a.page;
    await toConnections(a.page);
    await a.page.getByRole('button', { name: 'More actions for E2E Synced (B, offline)', exact: true }).click();
    await a.page.getByRole('menuitem', { name: 'Delete…', exact: true }).click();
    const ask = a.page.getByRole('dialog', { name: 'Delete the connection E2E Synced (B, offline)?' });
    await ask.waitFor({ timeout: 10000 });
    const text = await ask.innerText();
    expect(text.includes('Connection sync is on: the connection is deleted from every installation that syncs with this folder'), `the question says so: ${text}`);
    await shot('delete-question-sync-on');
    await ask.getByRole('button', { name: 'Cancel', exact: true }).click();
    await ask.waitFor({ state: 'detached', timeout: 10000 });
  });

  await test('a damaged sync file is a problem with a next step; nothing is deleted or overwritten', async () => {
    current = a.page;
    const file = join(shared, 'Corvalith.connections.cvsync');
    const good = readFileSync(file);
    const damaged = Buffer.from(good);
    damaged[damaged.length - 20] ^= 0xff;
    writeFileSync(file, damaged);
    await a.page.locator('.statusbar .sync-indicator', { hasText: 'Sync problem' }).waitFor({ timeout: 30000 });
    const section = await syncPage(a.page);
    await section.getByRole('button', { name: 'Sync now' }).click();
    await section.getByRole('alert').filter({ hasText: 'The sync file cannot be read: it is damaged or incomplete, or was changed outside Corvalith.' }).waitFor({ timeout: 30000 });
    // Runs of both watchers may still come and go: read the line once none works.
    let said = '';
    await waitFor('the run has ended', async () => {
      said = await section.locator('.sync-status').innerText();
      return said.includes('Not synced') || said;
    }, 30000);
    expect(!/connections? in the file/.test(said), `no count of connections is claimed: ${said}`);
    expect(said.includes('Restore an earlier version of Corvalith.connections.cvsync') && said.includes('move the file out of the folder'), `a next step is given: ${said}`);
    await shot('damaged-file');
    expect(readFileSync(file).equals(damaged), 'the damaged file is left as it was');
    await toConnections(a.page);
    expect((await connectionNames(a.page)).some((n) => n.includes('E2E Synced')), 'the connection stays on this device');
    // The file back as it was: the next sync works again.
    writeFileSync(file, good);
    const again = await syncPage(a.page);
    await again.getByRole('button', { name: 'Sync now' }).click();
    await again.getByText(/1 connection in the file/).waitFor({ timeout: 30000 });
  });

  await test('a sync waiting for another process on the folder says so, and Cancel ends the wait with nothing written', async () => {
    current = a.page;
    // The step before wrote in the folder: the run its change brings, after
    // the watchers' quiet period, ends before the folder is held, or it would
    // wait behind the other process beside the run this step cancels.
    const settled = await syncPage(a.page);
    await a.page.waitForTimeout(2500);
    await waitFor('no sync runs or waits', async () => {
      const said = await settled.locator('.sync-status').innerText().catch(() => '');
      const bar = await a.page.locator('footer.statusbar').innerText().catch(() => '');
      return (!/Syncing|waiting for another/i.test(said) && !/Syncing/.test(bar)) || said + ' | ' + bar;
    }, 20000);
    const file = join(shared, 'Corvalith.connections.cvsync');
    const before = readFileSync(file);
    await whileFolderHeld(async () => {
      const section = await syncPage(a.page);
      await section.getByRole('button', { name: 'Sync now' }).click();
      await section.locator('.sync-status').getByText('Waiting for another Corvalith to finish syncing this folder…').waitFor({ timeout: 15000 });
      expect(await section.getByRole('button', { name: 'Sync now' }).isDisabled(), 'Sync now waits with the run');
      await shot('sync-waiting');
      await section.locator('.sync-status').getByRole('button', { name: 'Cancel', exact: true }).click();
      await waitFor('Sync now is offered again', async () => !(await section.getByRole('button', { name: 'Sync now' }).isDisabled()), 10000);
      await section.locator('.sync-status').getByText('The sync was cancelled while another Corvalith was syncing this folder; nothing was changed.').waitFor({ timeout: 10000 });
      // Past the watchers' quiet period: no run of theirs waits behind the cancelled one.
      await a.page.waitForTimeout(1500);
      const said = await section.locator('.sync-status').innerText();
      expect(!said.includes('Waiting for another Corvalith') && !said.includes('Syncing'), `no run waits: ${said}`);
      expect(said.includes('Not synced: the last sync that worked was'), `the last sync stays told: ${said}`);
      expect(!(await section.getByRole('button', { name: 'Sync now' }).isDisabled()), 'Sync now stays offered');
      await shot('sync-wait-cancelled');
      expect(readFileSync(file).equals(before), 'nothing was written while the other process had the folder');
    });
  });

  await test('a change in the folder while another process has its turn says the watcher\'s run waits, and Cancel ends it', async () => {
    current = a.page;
    const file = join(shared, 'Corvalith.connections.cvsync');
    const before = readFileSync(file);
    await whileFolderHeld(async () => {
      const section = await syncPage(a.page);
      const status = section.locator('.sync-status');
      // The file written again as it is, as a cloud drive does when it brings it back: the watcher's run starts.
      writeFileSync(file, before);
      await status.getByText('A change in the sync folder is waiting for another Corvalith to finish syncing this folder…').waitFor({ timeout: 20000 }).catch(async () => {
        throw new Error(`no word of the waiting run: ${await status.innerText()}`);
      });
      await shot('sync-watcher-waiting');
      await status.getByRole('button', { name: 'Cancel', exact: true }).click();
      await waitFor('the run no longer waits', async () => {
        const said = await status.innerText();
        return !said.includes('is waiting for another Corvalith') || said;
      }, 10000);
      expect(readFileSync(file).equals(before), 'nothing was written while the other process had the folder');
    });
  });

  await test('A turns sync off: the file and the connections stay', async () => {
    const section = await syncPage(a.page);
    await section.getByRole('button', { name: 'Turn off' }).click();
    await a.page.locator('.modal').getByRole('button', { name: 'Turn off' }).click();
    await section.getByRole('button', { name: 'Turn on sync' }).waitFor({ timeout: 10000 });
    expect(existsSync(join(shared, 'Corvalith.connections.cvsync')), 'the file stays');
    await toConnections(a.page);
    expect((await connectionNames(a.page)).some((n) => n.includes('E2E Synced')), 'the connection stays');
  });

  await test('A turns sync on again while another process has the folder: Cancel leaves it set, not synced yet', async () => {
    const file = join(shared, 'Corvalith.connections.cvsync');
    const before = readFileSync(file);
    await whileFolderHeld(async () => {
      const section = await syncPage(a.page);
      await typeFolder(section, 'Sync folder', shared);
      await section.getByLabel('Sync passphrase').fill(PASSPHRASE);
      await section.getByRole('button', { name: 'Turn on sync' }).click();
      // The first sync's wait shows, with its Cancel, while the folder is being set.
      const status = section.locator('.sync-status');
      await status.getByText('Waiting for another Corvalith to finish syncing this folder…').waitFor({ timeout: 15000 });
      await status.getByRole('button', { name: 'Cancel', exact: true }).click();
      await status.getByText('This folder is set for sync but has not synced yet: the sync was cancelled while another Corvalith was syncing it. Nothing was changed.').waitFor({ timeout: 10000 });
      expect(await section.getByRole('button', { name: 'Sync now' }).isVisible(), 'sync is on');
      expect(!(await section.getByLabel('Sync passphrase').isVisible()), 'the passphrase is kept, not asked again');
      await shot('first-sync-cancelled');
      expect(readFileSync(file).equals(before), 'nothing was written');
    });
  });

  await test('no page error on either side', async () => {
    expect(a.problems.length === 0, `A: ${a.problems.join(' | ')}`);
    expect(b.problems.length === 0, `B: ${b.problems.join(' | ')}`);
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e?.stack ?? e}`);
} finally {
  for (const browser of browsers) await browser.close().catch(() => {});
  for (const core of cores) await core.close();
  for (const dir of [shared, ...homes]) rmSync(dir, { recursive: true, force: true });
}
finish(counts, shots);
