// A MariaDB row's values written back through the grid, as a user walks it:
// each cell of a row opened for editing, its text as the editor offers it
// typed into the same column of another row, Save pressed, then the server
// itself finds the two rows equal, value and bytes alike (a midnight TIME,
// the least DECIMAL(65,30), the text NULL, the empty text, a JSON text).
//   CI=true scripts/services.sh run -- env CORVALITH_EXE=… node e2e/real-mariadb-values.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  describePage, editInPlace, expect, expectStartView, finish, launchPage, openTreePath, realRun, saveAndConnect, shotsInBothThemes, startServe, steps,
  treeRow,
} from './harness.mjs';

const { exe, shots, executablePath } = realRun(
  ['CV_MARIADB_HOST', 'CV_MARIADB_PLAIN_PORT', 'CV_MARIADB_USER', 'CV_MARIADB_PASSWORD', 'CV_SECRET_SERVICE_WRAPPER'],
  'real-mariadb-values',
);
const maria = { host: process.env.CV_MARIADB_HOST, port: process.env.CV_MARIADB_PLAIN_PORT, user: process.env.CV_MARIADB_USER, password: process.env.CV_MARIADB_PASSWORD };
const tag = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
const db = `cv_e2e_values_${tag}`;
// A string literal for the client, each byte of the text kept (CR and LF escaped).
const mariaQuote = (text) => `X'${Buffer.from(text).toString('hex')}'`;
const mariaSql = (sql) => execFileSync('mariadb', ['-h', maria.host, '-P', maria.port, '-u', maria.user, `-p${maria.password}`, '-N', '-B', '-e', sql], { encoding: 'utf8' }).trim();

// Name, type, the value of the first row and another for the second (an
// edit typed over NULL as an empty text is no edit, so none holds NULL).
const columns = [
  ['tm', 'TIME', "'00:00:00'", "'01:00:00'"],
  ['tm6', 'TIME(6)', "'-838:59:59.000000'", "'00:00:00'"],
  ['dt', 'DATETIME(3)', "'2024-02-29 00:00:00.500'", "'2000-01-01 00:00:00'"],
  ['de', 'DECIMAL(65,30)', "'-0.000000000000000000000000000001'", '1'],
  ['d', 'DOUBLE', '0.1', '1'],
  ['v', 'VARCHAR(40)', "'NULL'", "'x'"],
  ['e', 'VARCHAR(10)', "''", "'x'"],
  ['js', 'JSON', "'{\"a\": 1.50}'", "'[]'"],
  ['y', 'YEAR', '2155', '2000'],
  ['bu', 'BIGINT UNSIGNED', '18446744073709551615', '0'],
];

const home = mkdtempSync(join(tmpdir(), 'cv-e2e-mariadb-values-home-'));
let core = null;
let browser = null;
let page = null;
const { test, counts } = steps({ chained: true, onFail: () => describePage(page, join(shots, 'mariadb-values-failed.png')) });
const shotBoth = shotsInBothThemes(() => page, shots, 'mariadb-values');
const pane = '.tab-pane:not([hidden])';
const errorText = async () => (await page.locator('.error-view').allTextContents()).join(' | ');
// The cell of the row (1 = the first) and column (0 = id).
const cell = (row, column) => page.locator(`${pane} .table-view .g-row[aria-rowindex="${row + 1}"] .g-cell[aria-colindex="${column + 2}"]`);

try {
  mariaSql(`CREATE DATABASE ${db}; CREATE TABLE ${db}.t (id INT PRIMARY KEY, ${columns.map(([n, t]) => `${n} ${t}`).join(', ')}); ` +
    `INSERT INTO ${db}.t (id, ${columns.map(([n]) => n).join(', ')}) VALUES (1, ${columns.map(([, , v]) => v).join(', ')}); INSERT INTO ${db}.t (id, ${columns.map(([n]) => n).join(', ')}) VALUES (2, ${columns.map(([, , , w]) => w).join(', ')})`);
  core = startServe({ exe, home, wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
  const url = await core.url;
  ({ browser, page } = await launchPage(executablePath));
  await page.goto(url);

  await test('MariaDB: each value of a row, typed into another row as the editor offers it, saves as the same value', async () => {
    await expectStartView(page);
    await saveAndConnect(page, 'MariaDB', { name: 'Values MariaDB', host: maria.host, port: maria.port, database: db, user: maria.user, password: maria.password }, true);
    await openTreePath(page, [db]);
    await treeRow(page, 't').waitFor({ timeout: 15000 });
    await treeRow(page, 't').dblclick();
    await cell(1, 1).waitFor({ timeout: 15000 });
    const typed = [];
    for (let c = 1; c <= columns.length; c++) {
      await cell(1, c).click();
      await page.keyboard.press('F2');
      const input = page.locator(`${pane} .table-view .g-input[aria-label="Edit ${columns[c - 1][0]}"]`);
      await input.waitFor({ timeout: 10000 });
      const shown = await input.inputValue();
      await input.press('Escape');
      await input.waitFor({ state: 'detached', timeout: 10000 });
      await cell(2, c).click();
      await editInPlace(page, columns[c - 1][0], shown);
      typed.push(`${columns[c - 1][0]}=${JSON.stringify(shown)}`);
    }
    expect(typed.some((t) => t === 'tm="00:00:00"'), `midnight is offered as 00:00:00: ${typed.join(' ')}`);
    await shotBoth('typed');
    await page.locator(`${pane} .table-view .toolbar`).getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved: 0 inserted, 1 updated, 0 deleted').waitFor({ timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    const differing = columns
      .map(([n]) => n)
      .filter((n) => mariaSql(`SELECT (a.${n} <=> b.${n}) AND (HEX(CAST(a.${n} AS BINARY)) <=> HEX(CAST(b.${n} AS BINARY))) FROM ${db}.t a JOIN ${db}.t b ON a.id = 1 AND b.id = 2`) !== '1')
      .map((n) => `${n}: ${mariaSql(`SELECT concat(quote(a.${n}), ' | ', quote(b.${n})) FROM ${db}.t a JOIN ${db}.t b ON a.id = 1 AND b.id = 2`)}`);
    expect(differing.length === 0, `the rows differ (typed ${typed.join(' ')}): ${differing.join('; ')}`);
  });

  await test('MariaDB: a text with CR and CRLF breaks, one character typed at its end in the cell editor, keeps every break as stored', async () => {
    const stored = 'a\rb\r\nc\nd';
    mariaSql(`UPDATE ${db}.t SET v = ${mariaQuote(stored)} WHERE id = 1`);
    await page.locator(`${pane} .table-view .toolbar`).getByRole('button', { name: 'Refresh' }).click();
    await cell(1, 1).waitFor({ timeout: 15000 });
    const at = columns.findIndex(([n]) => n === 'v') + 1;
    for (let i = 0; i < 100 && (await cell(1, at).textContent()) === 'NULL'; i++) await page.waitForTimeout(100);
    await cell(1, at).click();
    await page.keyboard.press('F2');
    const box = page.getByRole('dialog', { name: 'Edit v' }).locator('textarea');
    await box.waitFor({ timeout: 10000 });
    await box.press('Control+End');
    await box.press('!');
    await page.getByRole('dialog', { name: 'Edit v' }).getByRole('button', { name: 'Set' }).click();
    await page.locator(`${pane} .table-view .toolbar`).getByText('1 pending').waitFor({ timeout: 10000 });
    await page.locator(`${pane} .table-view .toolbar`).getByRole('button', { name: 'Save', exact: true }).click();
    await page.locator(`${pane} .table-view .toolbar`).getByText('1 pending').waitFor({ state: 'detached', timeout: 15000 }).catch(async () => {
      throw new Error(`not saved: ${await errorText()}`);
    });
    const hex = mariaSql(`SELECT HEX(v) FROM ${db}.t WHERE id = 1`);
    expect(hex === Buffer.from(`${stored}!`).toString('hex').toUpperCase(), `stored ${hex}, expected the text with its breaks and "!"`);
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL setting up the run\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
} finally {
  await browser?.close();
  if (counts.failed && core) console.log(`core stderr:\n${core.stderr().split('\n').slice(-30).join('\n')}`);
  await core?.close();
  try { mariaSql(`DROP DATABASE IF EXISTS ${db}`); } catch {}
  rmSync(home, { recursive: true, force: true });
}
finish(counts, shots);
