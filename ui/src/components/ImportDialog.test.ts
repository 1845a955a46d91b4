import { describe, expect, it } from 'vitest';
import { autoMapping, defaultMappingEntries, importColumns, leftOutNote, mappingAfterPreview, mappingEntries, problemText, refusesEmptyField, resultSummary, sourceFor, typeForPath, type ImportResult } from './ImportDialog';

describe('import dialog helpers', () => {
  it('offers every column the import fills, bytes the grid cannot edit too, mapped by name', () => {
    const column = (name: string, data_type: string, editable: boolean, importable?: boolean) => ({
      name, data_type, nullable: true, default: null, primary_key: false, generated: !editable && importable === false,
      identity: false, editable, importable, numeric: false, comment: null,
    });
    // A PostgreSQL table and a MariaDB one as their cores describe them; a core
    // that does not say falls back to the editable columns.
    const cases = [
      {
        what: 'bytea', headers: ['id', 'data', 'total'],
        columns: [column('id', 'integer', true, true), column('data', 'bytea', false, true), column('total', 'integer', false, false)],
        offered: ['id', 'data'],
      },
      {
        what: 'MariaDB bytes, bits and geometries', headers: ['bl', 'Bt', 'vb', 'g', 'v'],
        columns: [column('bl', 'blob', false, true), column('bt', 'bit(8)', false, true), column('vb', 'varbinary(20)', false, true),
          column('g', 'geometry', false, true), column('v', 'int', false, false)],
        offered: ['bl', 'bt', 'vb', 'g'],
      },
      { what: 'an older core', headers: ['a', 'b'], columns: [column('a', 'text', true), column('b', 'bytea', false)], offered: ['a'] },
    ];
    for (const c of cases) {
      expect(importColumns(c.columns).map((x) => x.name), c.what).toEqual(c.offered);
      const csv = defaultMappingEntries(c.columns, c.headers, 'csv');
      expect(csv.map((e) => [e.column, c.headers[e.field!]!.toLowerCase()]), c.what).toEqual(c.offered.map((n) => [n, n]));
      const json = defaultMappingEntries(c.columns, c.headers, 'json');
      expect(json.map((e) => e.column), c.what).toEqual(c.offered);
      expect(json.every((e) => e.key!.toLowerCase() === e.column), c.what).toBe(true);
    }
  });

  it('names each column the import cannot write, never leaving one out unseen', () => {
    const column = (name: string, data_type: string, editable: boolean, importable: boolean, generated = false) => ({
      name, data_type, nullable: true, default: null, primary_key: false, generated,
      identity: false, editable, importable, numeric: false, comment: null,
    });
    const cases = [
      {
        what: 'DuckDB bytes and lists are written, a union is not',
        columns: [column('id', 'INTEGER', true, true), column('b', 'BLOB', false, true), column('l', 'INTEGER[]', false, true),
          column('un', 'UNION(num INTEGER, s VARCHAR)', false, false)],
        note: "Not imported, left to the table's default: un (UNION(num INTEGER, s VARCHAR)). The import cannot write this column from a file.",
      },
      {
        what: 'a computed column and another',
        columns: [column('id', 'int', true, true), column('total', 'int', false, false, true), column('g', 'xml', false, false)],
        note: "Not imported, left to the table's default: total (computed), g (xml). The import cannot write these columns from a file.",
      },
      { what: 'every column written', columns: [column('id', 'int', true, true), column('b', 'bytea', false, true)], note: null },
    ];
    for (const c of cases) expect(leftOutNote(c.columns), c.what).toBe(c.note);
  });

  it('keeps the user\'s mapping when a changed option reads the same fields again', () => {
    const columns = ['id', 'name', 'score'];
    const before = { headers: ['ID', 'Name', 'score'], chosen: { id: '0', name: '', score: '1' } };
    const cases = [
      { what: 'the same fields', headers: ['ID', 'Name', 'score'], want: { id: '0', name: '', score: '1' } },
      { what: 'other fields', headers: ['name', 'id'], want: { id: '1', name: '0', score: '' } },
      { what: 'a field more', headers: ['ID', 'Name', 'score', 'x'], want: { id: '0', name: '1', score: '2' } },
    ];
    for (const c of cases) expect(mappingAfterPreview(columns, before, c.headers, 'csv'), c.what).toEqual(c.want);
    expect(mappingAfterPreview(columns, null, ['ID', 'Name', 'score'], 'csv')).toEqual({ id: '0', name: '1', score: '2' });
  });

  it('words an empty value in a problem instead of two backquotes', () => {
    const cases = [
      { column: 'score', message: 'score `` is not a number', text: 'score: an empty value is not a number' },
      { column: 'id', message: 'id `` is not a whole number', text: 'id: an empty value is not a whole number' },
      { column: 'score', message: 'score `x` is not a number', text: 'score `x` is not a number' },
      { column: null, message: '`` is not a UUID', text: 'An empty value is not a UUID' },
      { column: 'name', message: 'name cannot be NULL', text: 'name cannot be NULL' },
    ];
    for (const c of cases) expect(problemText({ row: 2, column: c.column, message: c.message }), c.message).toBe(c.text);
  });

  it('knows a refused empty field by the option the core names', () => {
    const cases = [
      { message: 'at is empty, which timestamp cannot hold (to import empty fields as NULL, choose "Empty fields are NULL")', want: true },
      { message: 'id `` is not a whole number (to import empty fields as NULL, choose "Empty fields are NULL")', want: true },
      { message: 'score `x` is not a number', want: false },
      { message: 'name cannot be NULL', want: false },
    ];
    for (const c of cases) expect(refusesEmptyField({ row: 1, column: 'c', message: c.message }), c.message).toBe(c.want);
  });

  it('maps columns to fields of the same name, letter case and padding ignored', () => {
    expect(autoMapping(['id', 'Name', 'note'], [' ID ', 'name', 'other'], 'csv')).toEqual({ id: '0', Name: '1', note: '' });
    expect(autoMapping(['id', 'name'], ['name', 'ID'], 'json')).toEqual({ id: 'ID', name: 'name' });
  });

  it('sends positions for CSV and keys for JSON, skipped columns left out', () => {
    const chosen = { id: '2', name: '', note: '0' };
    expect(mappingEntries(['id', 'name', 'note'], chosen, 'csv')).toEqual([
      { column: 'id', field: 2, key: null },
      { column: 'note', field: 0, key: null },
    ]);
    expect(mappingEntries(['id', 'name'], { id: 'ID', name: 'name' }, 'json')).toEqual([
      { column: 'id', field: null, key: 'ID' },
      { column: 'name', field: null, key: 'name' },
    ]);
  });

  it('guesses the file type from the name and trims the path', () => {
    expect(typeForPath('/d/a.JSON')).toBe('json');
    expect(typeForPath('/d/a.jsonl')).toBe('json');
    expect(typeForPath('/d/a.tsv')).toBe('csv');
    expect(sourceFor('json', ' /d/a.json ', { delimiter: ',', quote: '"', has_header: true, encoding: 'utf8', null_text: '', empty_as_null: false })).toEqual({ type: 'json', path: '/d/a.json' });
  });

  it('sums up refused, stopped and finished imports', () => {
    const base: ImportResult = { rows: 0, skipped: 0, errors: [], error_count: 1, stopped: true, message: 'Nothing was imported. Fix the rows below, or choose to skip invalid rows.', duration_ms: 5 };
    expect(resultSummary(base)).toBe('Nothing was imported.');
    expect(resultSummary({ ...base, rows: 4000, message: 'x 4000 rows were committed before this.' })).toBe('Imported 4,000 rows, then stopped.');
    expect(resultSummary({ ...base, rows: 2, skipped: 1, stopped: false, message: null })).toMatch(/^Imported 2 rows, 1 invalid row skipped in /);
    expect(resultSummary({ ...base, rows: 1, skipped: 3, stopped: false, message: null })).toMatch(/^Imported 1 row, 3 invalid rows skipped in /);
  });
});
