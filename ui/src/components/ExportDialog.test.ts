import { describe, expect, it } from 'vitest';
import { exportDoneText, extensionNote, formatOfPath, optionsFor, withExtension } from './ExportDialog';

const all = {
  delimiter: ';', quote: "'", quote_all: true, header: false, null_text: 'NULL', crlf: true,
  encoding: 'latin1' as const, sql_table: '  target  ', sql_batch_rows: 50,
};

describe('export dialog', () => {
  it('swaps the extension of the file name only', () => {
    const cases: [string, string, string][] = [
      ['/home/me/out.csv', 'json', '/home/me/out.json'],
      ['/home/me/out', 'xlsx', '/home/me/out.xlsx'],
      ['/home/me.d/out', 'sql', '/home/me.d/out.sql'],
      ['/home/me/.profile', 'csv', '/home/me/.profile.csv'],
      ['/home/me/a.b.csv', 'sql', '/home/me/a.b.sql'],
    ];
    for (const [path, ext, expected] of cases) expect(withExtension(path, ext), path).toBe(expected);
  });

  it('reads the format a typed extension names', () => {
    const cases: [string, string | null][] = [
      ['/home/me/docs.json', 'json'],
      ['/home/me/docs.JSON', 'json'],
      ['/home/me/book.xlsx', 'xlsx'],
      ['/home/me/dump.sql', 'sql_insert'],
      ['/home/me/rows.csv', 'csv'],
      ['/home/me/notes.txt', null],
      ['/home/me/.json', null],
      ['/home/me.json/out', null],
      ['', null],
    ];
    for (const [path, expected] of cases) expect(formatOfPath(path), path).toBe(expected);
  });

  it('says when the file is written in another format than its extension names', () => {
    expect(extensionNote('/home/me/docs.json', 'csv')).toBe('The file is written as CSV, not JSON: choose the JSON tab to write JSON.');
    expect(extensionNote('/home/me/docs.json', 'json')).toBeNull();
    expect(extensionNote('/home/me/docs.txt', 'csv')).toBeNull();
    expect(extensionNote('', 'csv')).toBeNull();
  });

  it.each([
    [{ rows: 2, bytes: 10, duration_ms: 1, notices: ['Rounded.'] }, 'Exported 2 rows (10 B) to a.csv. Rounded.'],
    [{ rows: 2, bytes: 10, duration_ms: 1 }, 'Exported 2 rows (10 B) to a.csv.'],
    [{ rows: 1, bytes: 24, duration_ms: 1 }, 'Exported 1 row (24 B) to a.csv.'],
    [{ rows: 0, bytes: 0, duration_ms: 1 }, 'Exported 0 rows (0 B) to a.csv.'],
    [{ rows: 20000, bytes: 2048, duration_ms: 1 }, 'Exported 20,000 rows (2.0 KB) to a.csv.'],
  ])('words the done line with what the engine said: %j', (result, line) => {
    expect(exportDoneText(result, 'a.csv')).toBe(line);
  });

  it('sends each format only its own options', () => {
    expect(optionsFor('csv', all)).toEqual({ delimiter: ';', quote: "'", quote_all: true, header: false, null_text: 'NULL', crlf: true, encoding: 'latin1' });
    expect(optionsFor('sql_insert', all)).toEqual({ encoding: 'latin1', sql_table: 'target', sql_batch_rows: 50 });
    expect(optionsFor('sql_insert', { ...all, sql_table: '   ' })?.sql_table).toBeNull();
    expect(optionsFor('json', all)).toBeNull();
    expect(optionsFor('xlsx', all)).toBeNull();
  });
});
