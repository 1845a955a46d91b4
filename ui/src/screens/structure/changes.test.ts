import { describe, expect, it } from 'vitest';
import type { ObjectRef, TableActions } from '../../ipc/types';
import { addForeignKeyForm, alterColumnForm, createIndexForm, truncateForm } from './changes';

const table: ObjectRef = { kind: 'table', database: 'db', schema: 'public', name: 't' };
const column = { name: 'n', data_type: 'integer', nullable: true, default: '0', primary_key: false, generated: false, identity: false, editable: true, numeric: true, comment: null };

describe('designer changes', () => {
  it('sends only what the user changed of a column, a cleared default as a drop', () => {
    const form = alterColumnForm(column);
    expect(form.build(table, form.initial)).toEqual({ op: 'alter_column', table, column: 'n', data_type: null, nullable: null, default: null });
    expect(form.build(table, { ...form.initial, nullable: false, default: ' ' })).toEqual({
      op: 'alter_column', table, column: 'n', data_type: null, nullable: false, default: { action: 'drop' },
    });
    expect(form.build(table, { ...form.initial, data_type: 'bigint', default: '7' })).toMatchObject({ data_type: 'bigint', default: { action: 'set', expression: '7' } });
  });

  it('offers only the truncate options the engine has and always sends the three flags', () => {
    const actions: TableActions = {
      truncate: { available: true, note: null }, truncate_restart_identity: false, truncate_cascade: false, truncate_disable_foreign_keys: true,
      empty: { available: true, note: null }, duplicate: { available: true, note: null },
    };
    const form = truncateForm('t', actions);
    expect(form.fields.map((f) => f.key)).toEqual(['disable_foreign_keys']);
    expect(form.build(table, { ...form.initial, disable_foreign_keys: true })).toEqual({
      op: 'truncate_table', table, restart_identity: false, cascade: false, disable_foreign_keys: true,
    });
  });

  it('reads index columns with their direction and foreign keys beside the table', () => {
    const index = createIndexForm();
    expect(index.build(table, { name: 'ix', columns: 'a, b DESC,', unique: true })).toMatchObject({
      columns: [{ name: 'a', descending: false }, { name: 'b', descending: true }], unique: true,
    });
    const fk = addForeignKeyForm();
    expect(fk.build(table, { ...fk.initial, name: 'fk', columns: 'a', target: ' p ', target_columns: 'id', on_delete: 'CASCADE' })).toMatchObject({
      target: { ...table, name: 'p' }, on_delete: 'CASCADE', on_update: null,
    });
  });
});
