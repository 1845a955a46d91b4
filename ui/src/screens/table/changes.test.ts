import { describe, expect, it } from 'vitest';
import type { Cell, ColumnInfo, ErrorReply, TableStructure } from '../../ipc/types';
import { cellValueText, displayCell, readOf } from '../../format/cells';
import { buildChanges, changeCount, emptyChanges, fullRowWorded, keyColumns, keyOfRow, keyText, setValue, toggleDelete } from './changes';

const col = (name: string, editable = true): ColumnInfo => ({
  name, data_type: 'text', nullable: true, default: null, primary_key: name === 'id', generated: false, identity: false, editable, numeric: false, comment: null,
});
const structure = (rowIdentity: string[], fullRowKey: string[] = []): TableStructure => ({
  object: { kind: 'table', database: 'd', schema: 'public', name: 't' },
  columns: [col('id'), col('name'), col('total', false)],
  constraints: [], indexes: [], row_identity: rowIdentity, full_row_key: fullRowKey, comment: null, row_estimate: null, foreign_keys: [], size: null,
});

describe('pending changes', () => {
  const key = [{ column: 'id', value: '1' }];

  it('builds deletes, updates and inserts, leaving out untouched and read-only columns', () => {
    let p = emptyChanges();
    p = setValue(p, key, 'name', 'new', 'old');
    p = setValue(p, key, 'total', '5', '4');
    p = toggleDelete(p, [{ column: 'id', value: '2' }]);
    p = { ...p, inserts: [new Map([['name', null]])] };
    expect(buildChanges(p, structure(['id']))).toEqual([
      { op: 'delete', key: [{ column: 'id', value: '2' }] },
      { op: 'update', key, values: [{ column: 'name', value: 'new' }] },
      { op: 'insert', values: [{ column: 'name', value: null }] },
    ]);
    expect(changeCount(p)).toBe(3);
  });

  it('drops an edit set back to the original value', () => {
    let p = setValue(emptyChanges(), key, 'name', 'x', 'old');
    p = setValue(p, key, 'name', 'old', 'old');
    expect(changeCount(p)).toBe(0);
  });

  it('sends no update for a row that is also deleted', () => {
    let p = setValue(emptyChanges(), key, 'name', 'x', 'old');
    p = toggleDelete(p, key);
    expect(buildChanges(p, structure(['id']))).toEqual([{ op: 'delete', key }]);
  });

  it('names rows by the key, or by every column only when asked', () => {
    expect(keyColumns(structure(['id']), false)).toEqual(['id']);
    expect(keyColumns(structure([], ['id', 'name']), false)).toEqual([]);
    expect(keyColumns(structure([], ['id', 'name']), true)).toEqual(['id', 'name']);
  });

  it('cannot name a row by a shortened key', () => {
    const row: Cell[] = [{ kind: 'text', value: 'abc', truncated: true }, { kind: 'null' }];
    expect(keyOfRow(['id', 'name'], row, ['id'])).toBeNull();
    expect(keyOfRow(['id', 'name'], row, [])).toBeNull();
    expect(keyText(keyOfRow(['id', 'name'], [{ kind: 'number', value: '7' }, { kind: 'null' }], ['id', 'name'])!)).toBe('[["id","7","number"],["name",null]]');
    // Keys that show alike but hold a text and a number name two rows, so their edits stay apart.
    const text = keyOfRow(['k'], [{ kind: 'text', value: '5' }], ['k'])!;
    const number = keyOfRow(['k'], [{ kind: 'number', value: '5' }], ['k'])!;
    expect(keyText(text)).not.toBe(keyText(number));
    const p = setValue(setValue(emptyChanges(), text, 'v', 'a', 'x'), number, 'v', 'b', 'y');
    expect(buildChanges(p, { columns: [{ name: 'v', editable: true }] } as unknown as TableStructure)).toEqual([
      { op: 'update', key: text, values: [{ column: 'v', value: 'a' }] },
      { op: 'update', key: number, values: [{ column: 'v', value: 'b' }] },
    ]);
  });
});

describe('a save that matched rows on all columns', () => {
  const refused = (message: string): ErrorReply => ({ kind: 'constraint', code: null, message, detail: null, hint: null, action: null, position: null });
  const core = (expected: number, matched: number) =>
    `Expected to change ${expected} row(s) but ${matched} matched. Nothing was saved; the row may have been changed or deleted by someone else.`;
  const cases: { message: string; fullRow: boolean; shown: string }[] = [
    { message: core(1, 2), fullRow: true, shown: '2 identical rows match, and without a key they cannot be told apart. Nothing was saved; change them with a statement in the editor.' },
    { message: core(1, 0), fullRow: true, shown: core(1, 0) },
    { message: core(1, 2), fullRow: false, shown: core(1, 2) },
  ];
  it.each(cases)('%j', (c) => {
    const shown = fullRowWorded(refused(c.message), c.fullRow);
    expect(shown.message).toBe(c.shown);
    if (shown.message !== c.message) expect(shown.detail).toBe(c.message);
  });
});

describe('a shown value written back through the grid', () => {
  // Cells that show alike (or nearly) but hold different values or kinds.
  const lookAlikes: [string, Cell][] = [
    ['the text 5', { kind: 'text', value: '5' }],
    ['the number 5', { kind: 'number', value: '5' }],
    ['the number 5.0', { kind: 'number', value: '5.0' }],
    ['the text NULL', { kind: 'text', value: 'NULL' }],
    ['NULL', { kind: 'null' }],
    ['the empty text', { kind: 'text', value: '' }],
    ['the text \\x00', { kind: 'text', value: '\\x00' }],
    ['the bytes 00', { kind: 'binary', length: 1, head_hex: '00' }],
    ['the text true', { kind: 'text', value: 'true' }],
    ['the boolean true', { kind: 'bool', value: true }],
    ['the text 00:00:00', { kind: 'text', value: '00:00:00' }],
    ['the time 00:00:00', { kind: 'temporal', value: '00:00:00', zoned: false }],
    ['the JSON text "5"', { kind: 'json', value: '"5"' }],
    ['the text inf', { kind: 'text', value: 'inf' }],
    ['the number inf', { kind: 'number', value: 'inf' }],
  ];
  const editable = { columns: [{ name: 'v', editable: true }] } as unknown as TableStructure;

  it.each(lookAlikes)('%s typed back as it shows is no change', (_, cell) => {
    const key = keyOfRow(['k', 'v'], [cell, cell], ['k'])!;
    const shown = cellValueText(cell);
    expect(changeCount(setValue(emptyChanges(), key, 'v', shown, shown))).toBe(0);
  });

  it('sends the shown text of one cell, whole, as the value of another', () => {
    for (const [name, cell] of lookAlikes) {
      if (displayCell(cell).readOnly) continue;
      const key = keyOfRow(['k'], [{ kind: 'number', value: '1' }], ['k'])!;
      const p = setValue(emptyChanges(), key, 'v', cellValueText(cell), 'other');
      expect(buildChanges(p, editable), name).toEqual([{ op: 'update', key, values: [{ column: 'v', value: cellValueText(cell) }] }]);
    }
  });

  it('sends a cell\'s own value, read whole, with the kind it was read as', () => {
    const key = keyOfRow(['k'], [{ kind: 'number', value: '1' }], ['k'])!;
    for (const [name, cell] of lookAlikes) {
      if (displayCell(cell).readOnly || cell.kind === 'null') continue;
      // Shortened on the page, so no edit equals the loaded value; the whole one was read again.
      const whole = { value: cellValueText(cell), kind: cell.kind };
      const p = setValue(emptyChanges(), key, 'v', cellValueText(cell), undefined, whole);
      expect(buildChanges(p, editable), name).toEqual([{ op: 'update', key, values: [{ column: 'v', value: cellValueText(cell), kind: cell.kind }] }]);
    }
  });

  it('sends a real read whole with its mark, in its row key and as its value, and tells its row from the integer\'s', () => {
    const real: Cell = { kind: 'number', value: '1000000000000000', real: true };
    const integer: Cell = { kind: 'number', value: '1000000000000000' };
    const realKey = keyOfRow(['k'], [real], ['k'])!;
    const integerKey = keyOfRow(['k'], [integer], ['k'])!;
    expect(realKey).toEqual([{ column: 'k', value: '1000000000000000', kind: 'number', real: true }]);
    expect(integerKey).toEqual([{ column: 'k', value: '1000000000000000', kind: 'number' }]);
    expect(keyText(realKey)).not.toBe(keyText(integerKey));
    for (const [cell, sent] of [
      [real, { column: 'v', value: '1000000000000000', kind: 'number', real: true }],
      [integer, { column: 'v', value: '1000000000000000', kind: 'number' }],
      [{ kind: 'number', value: '-0.0', real: true } as Cell, { column: 'v', value: '-0.0', kind: 'number', real: true }],
    ] as const) {
      const p = setValue(emptyChanges(), realKey, 'v', cellValueText(cell), undefined, readOf(cell));
      expect(buildChanges(p, editable)).toEqual([{ op: 'update', key: realKey, values: [sent] }]);
    }
  });

  it('sends a value typed new without a kind, and the read value typed back with its own', () => {
    const key = keyOfRow(['k'], [{ kind: 'number', value: '1' }], ['k'])!;
    const whole = { value: '\\x00ff', kind: 'text' as const };
    let p = setValue(emptyChanges(), key, 'v', '12', undefined, whole);
    expect(buildChanges(p, editable)).toEqual([{ op: 'update', key, values: [{ column: 'v', value: '12' }] }]);
    p = setValue(p, key, 'v', '\\x00ff', undefined, whole);
    expect(buildChanges(p, editable)).toEqual([{ op: 'update', key, values: [{ column: 'v', value: '\\x00ff', kind: 'text' }] }]);
    p = setValue(p, key, 'v', null, undefined, whole);
    expect(buildChanges(p, editable)).toEqual([{ op: 'update', key, values: [{ column: 'v', value: null }] }]);
  });

  it('keeps NULL and the text NULL, and NULL and the empty text, apart', () => {
    const key = [{ column: 'k', value: '1', kind: 'number' as const }];
    expect(buildChanges(setValue(emptyChanges(), key, 'v', null, 'NULL'), editable)).toEqual([{ op: 'update', key, values: [{ column: 'v', value: null }] }]);
    expect(buildChanges(setValue(emptyChanges(), key, 'v', 'NULL', null), editable)).toEqual([{ op: 'update', key, values: [{ column: 'v', value: 'NULL' }] }]);
    expect(buildChanges(setValue(emptyChanges(), key, 'v', '', null), editable)).toEqual([{ op: 'update', key, values: [{ column: 'v', value: '' }] }]);
  });

  it('names each look-alike key as a row of its own', () => {
    const keys = lookAlikes.map(([, cell]) => keyText(keyOfRow(['k'], [cell], ['k'])!));
    expect(new Set(keys).size).toBe(lookAlikes.length);
  });
});
