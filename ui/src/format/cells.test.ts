import { describe, expect, it } from 'vitest';
import type { Cell } from '../ipc/types';
import { cellValueText, displayCell, isShortened, rowKey } from './cells';
import { isMaskedColumn } from './masking';

describe('displayCell', () => {
  const cases: { name: string; cell: Cell; text: string; isNull?: boolean; shortened?: boolean; readOnly?: boolean }[] = [
    { name: 'null is dimmed NULL', cell: { kind: 'null' }, text: 'NULL', isNull: true },
    { name: 'the text NULL is not null', cell: { kind: 'text', value: 'NULL' }, text: 'NULL', isNull: false },
    { name: 'bool true', cell: { kind: 'bool', value: true }, text: 'true' },
    { name: 'bool false', cell: { kind: 'bool', value: false }, text: 'false' },
    { name: 'big integer keeps every digit', cell: { kind: 'number', value: '12345678901234567890' }, text: '12345678901234567890' },
    { name: 'decimal keeps trailing zeros', cell: { kind: 'number', value: '1.500' }, text: '1.500' },
    { name: 'temporal as sent', cell: { kind: 'temporal', value: '2024-01-02 03:04:05+00', zoned: true }, text: '2024-01-02 03:04:05+00' },
    { name: 'whole binary', cell: { kind: 'binary', length: 2, head_hex: 'cafe' }, text: '\\xcafe', shortened: false, readOnly: true },
    { name: 'binary head', cell: { kind: 'binary', length: 3, head_hex: 'cafe' }, text: '\\xcafe', shortened: true, readOnly: true },
    { name: 'empty binary', cell: { kind: 'binary', length: 0, head_hex: '' }, text: '\\x', shortened: false },
    { name: 'unsupported with value', cell: { kind: 'unsupported', type_name: 'geometry', value: 'POINT(1 2)' }, text: 'POINT(1 2)', readOnly: true },
    { name: 'unsupported without value', cell: { kind: 'unsupported', type_name: 'geometry' }, text: '<geometry>', readOnly: true },
    { name: 'unsupported with null value', cell: { kind: 'unsupported', type_name: 'xid', value: null }, text: '<xid>', readOnly: true },
    { name: 'cut text is marked', cell: { kind: 'text', value: 'abc', truncated: true }, text: 'abc', shortened: true },
    { name: 'cut json is marked', cell: { kind: 'json', value: '{"a":', truncated: true }, text: '{"a":', shortened: true },
    { name: 'whole json', cell: { kind: 'json', value: '{}' }, text: '{}', shortened: false },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const d = displayCell(c.cell);
      expect(d.text).toBe(c.text);
      if (c.isNull !== undefined) expect(d.isNull).toBe(c.isNull);
      if (c.shortened !== undefined) expect(d.shortened).toBe(c.shortened);
      if (c.readOnly !== undefined) expect(d.readOnly).toBe(c.readOnly);
      expect(isShortened(c.cell)).toBe(d.shortened);
    });
  }
});

describe('values sent back', () => {
  it('sends null for NULL and the display text otherwise', () => {
    expect(cellValueText({ kind: 'null' })).toBeNull();
    expect(cellValueText({ kind: 'text', value: 'NULL' })).toBe('NULL');
    expect(cellValueText({ kind: 'bool', value: false })).toBe('false');
    expect(cellValueText({ kind: 'number', value: '9007199254740993' })).toBe('9007199254740993');
  });

  it('builds a row key and refuses one that holds a shortened cell', () => {
    const cols = ['id', 'name', 'blob'];
    const row: Cell[] = [{ kind: 'number', value: '7' }, { kind: 'text', value: 'x', truncated: true }, { kind: 'null' }];
    expect(rowKey(cols, row, ['id'])).toEqual([{ column: 'id', value: '7', kind: 'number' }]);
    expect(rowKey(cols, row, ['id', 'blob'])).toEqual([{ column: 'id', value: '7', kind: 'number' }, { column: 'blob', value: null }]);
    expect(rowKey(cols, row, ['id', 'name'])).toBeNull();
    expect(rowKey(cols, row, ['missing'])).toBeNull();
    // The same text read as a text and as bytes names different values.
    const texts: Cell[] = [{ kind: 'text', value: '7' }, { kind: 'binary', length: 1, head_hex: '07' }];
    expect(rowKey(['t', 'b'], texts, ['t', 'b'])).toEqual([{ column: 't', value: '7', kind: 'text' }, { column: 'b', value: '\\x07', kind: 'binary' }]);
  });
});

describe('masking', () => {
  const patterns = ['password', 'token', 'ssn'];
  const cases: [string, boolean][] = [
    ['password', true],
    ['User_Password_Hash', true],
    ['API_TOKEN', true],
    ['ssn', true],
    ['lesson', false],
    ['passport', false],
    ['name', false],
  ];
  for (const [name, masked] of cases) {
    it(`${name} → ${masked}`, () => expect(isMaskedColumn(name, patterns)).toBe(masked));
  }
  it('ignores empty patterns', () => expect(isMaskedColumn('anything', [''])).toBe(false));
});
