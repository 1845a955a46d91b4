import { describe, expect, it } from 'vitest';
import { optionsFor, withExtension } from './ExportDialog';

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

  it('sends each format only its own options', () => {
    expect(optionsFor('csv', all)).toEqual({ delimiter: ';', quote: "'", quote_all: true, header: false, null_text: 'NULL', crlf: true, encoding: 'latin1' });
    expect(optionsFor('sql_insert', all)).toEqual({ encoding: 'latin1', sql_table: 'target', sql_batch_rows: 50 });
    expect(optionsFor('sql_insert', { ...all, sql_table: '   ' })?.sql_table).toBeNull();
    expect(optionsFor('json', all)).toBeNull();
    expect(optionsFor('xlsx', all)).toBeNull();
  });
});
