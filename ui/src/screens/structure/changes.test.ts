import { describe, expect, it } from 'vitest';
import type { ObjectRef, TableActions } from '../../ipc/types';
import { addColumnForm, addForeignKeyForm, alterColumnForm, canCreate, columnDesignOps, columnTypes, createIndexForm, createTableChange, designOps, draftColumn, hasKeyPanel, keyPanel, missingFields, newTablePlace, structureFacts, truncateForm } from './changes';

const table: ObjectRef = { kind: 'table', database: 'db', schema: 'public', name: 't' };
const column = { name: 'n', data_type: 'integer', nullable: true, default: '0', primary_key: false, generated: false, identity: false, editable: true, numeric: true, comment: null };

describe('designer changes', () => {
  it('waits for a new column\'s name and type before it asks for the SQL', () => {
    const form = addColumnForm('postgres');
    const cases: { values: Record<string, string | boolean>; missing: string[] }[] = [
      { values: form.initial, missing: ['Name', 'Type'] },
      { values: { ...form.initial, name: 'pages', data_type: '  ' }, missing: ['Type'] },
      { values: { ...form.initial, data_type: 'integer' }, missing: ['Name'] },
      { values: { ...form.initial, name: 'pages', data_type: 'integer' }, missing: [] },
    ];
    for (const c of cases) {
      expect(missingFields(form, c.values), JSON.stringify(c.values)).toEqual(c.missing);
    }
  });

  it('suggests the types of the session\'s query language under Type, and none where tables have no columns', () => {
    const cases: { flavor: Parameters<typeof columnTypes>[0]; has: string[] }[] = [
      { flavor: 'postgres', has: ['integer', 'jsonb', 'timestamptz'] },
      { flavor: 'mysql', has: ['int', 'varchar(255)', 'datetime'] },
      { flavor: 'clickhouse', has: ['UInt64', 'String', 'DateTime'] },
      { flavor: 'cql', has: ['text', 'timeuuid', 'map<text, text>'] },
    ];
    for (const c of cases) {
      const type = addColumnForm(c.flavor).fields.find((f) => f.key === 'data_type');
      for (const t of c.has) expect(type?.suggestions, `${c.flavor}: ${t}`).toContain(t);
    }
    expect(columnTypes('redis')).toEqual([]);
    expect(columnTypes(null)).toEqual([]);
  });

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

  it('offers only the schema changes an engine can make', () => {
    const ddl = { ddl: true };
    const cases: { name: string; caps: { ddl: boolean } | null; flavor: Parameters<typeof designOps>[1]; offered: string[]; hidden: string[] }[] = [
      { name: 'postgres', caps: ddl, flavor: 'postgres', offered: ['add_column', 'add_unique', 'add_check', 'add_foreign_key', 'rename_table', 'alter_column', 'drop_constraint'], hidden: [] },
      { name: 'cql', caps: ddl, flavor: 'cql', offered: ['add_column', 'create_index', 'drop_index', 'rename_column', 'drop_column', 'drop_table'], hidden: ['add_unique', 'add_check', 'add_foreign_key', 'rename_table', 'alter_column', 'drop_constraint'] },
      { name: 'clickhouse', caps: ddl, flavor: 'clickhouse', offered: ['add_check', 'alter_column'], hidden: ['create_index', 'add_unique', 'add_foreign_key'] },
      { name: 'sqlite', caps: ddl, flavor: 'sqlite', offered: ['add_unique', 'create_index'], hidden: ['add_check', 'add_foreign_key', 'drop_constraint'] },
      { name: 'dynamodb has no DDL', caps: { ddl: false }, flavor: 'partiql', offered: [], hidden: ['add_column', 'drop_table'] },
      { name: 'no session yet', caps: null, flavor: null, offered: [], hidden: ['add_column'] },
    ];
    for (const c of cases) {
      const ops = designOps(c.caps, c.flavor);
      for (const op of c.offered) expect(ops.has(op as never), `${c.name} offers ${op}`).toBe(true);
      for (const op of c.hidden) expect(ops.has(op as never), `${c.name} hides ${op}`).toBe(false);
    }
  });

  it('renames only key columns of a CQL table and drops only the others', () => {
    const key = { ...column, primary_key: true };
    expect(columnDesignOps(designOps({ ddl: true }, 'cql'), 'cql', key)).toEqual(['rename_column']);
    expect(columnDesignOps(designOps({ ddl: true }, 'cql'), 'cql', column)).toEqual(['drop_column']);
    expect(columnDesignOps(designOps({ ddl: true }, 'postgres'), 'postgres', key)).toEqual(['alter_column', 'rename_column', 'drop_column']);
  });

  it('reads the keys panel of a CQL table from its key roles and static columns', () => {
    expect(hasKeyPanel('cql')).toBe(true);
    expect(hasKeyPanel('postgres')).toBe(false);
    const columns = [
      { ...column, name: 'day', primary_key: true },
      { ...column, name: 'at', primary_key: true },
      { ...column, name: 'kind', primary_key: true },
      { ...column, name: 'note', comment: 'static' },
      { ...column, name: 'value', comment: null },
    ];
    const panel = keyPanel([
      { column: 'day', role: 'partition', descending: false },
      { column: 'at', role: 'clustering', descending: true },
      { column: 'kind', role: 'clustering', descending: false },
    ], columns);
    expect(panel).toEqual({ partition: ['day'], clustering: [{ column: 'at', order: 'DESC' }, { column: 'kind', order: 'ASC' }], statics: ['note'] });
    expect(keyPanel([], columns)).toBeNull();
  });
});

describe('creating tables, schemas and databases', () => {
  const node = (kind: string, name: string, database = 'shop') => ({ kind, database, schema: null, name, expandable: true, row_estimate: null, comment: null, current: true });
  const ddl = { ddl: true, schemas: true };

  it('sends the marked key columns in their order, never nullable, and blank defaults as none', () => {
    const columns = [
      { ...draftColumn(), name: 'id', data_type: 'integer', key: true, identity: true },
      { ...draftColumn(), name: 'label', data_type: 'text', default: "'x'" },
      { ...draftColumn(), name: 'part', data_type: 'int', key: true, default: ' ' },
    ];
    expect(createTableChange({ kind: 'table', database: 'shop', schema: 'sales', name: '' }, 'items', columns)).toEqual({
      op: 'create_table',
      table: { kind: 'table', database: 'shop', schema: 'sales', name: 'items' },
      columns: [
        { name: 'id', data_type: 'integer', nullable: false, default: null, identity: true },
        { name: 'label', data_type: 'text', nullable: true, default: "'x'", identity: false },
        { name: 'part', data_type: 'int', nullable: false, default: null, identity: false },
      ],
      primary_key: ['id', 'part'],
    });
  });

  it('places a new table in a schema, or in a database only where databases hold tables', () => {
    const cases = [
      { name: 'schema node', node: node('schema', 'sales'), caps: ddl, place: { kind: 'table', database: 'shop', schema: 'sales', name: '' } },
      { name: 'database with schemas', node: node('database', 'shop'), caps: ddl, place: null },
      { name: 'database without schemas', node: node('database', 'shop'), caps: { ddl: true, schemas: false }, place: { kind: 'table', database: 'shop', schema: null, name: '' } },
      { name: 'no ddl', node: node('schema', 'sales'), caps: { ddl: false, schemas: true }, place: null },
      { name: 'a table node', node: node('table', 't'), caps: ddl, place: null },
    ];
    for (const c of cases) expect(newTablePlace(c.node, c.caps), c.name).toEqual(c.place);
  });

  it('offers schemas and databases only where the core builds them', () => {
    expect(canCreate('schema', 'postgres', ddl)).toBe(true);
    expect(canCreate('database', 'mysql', ddl)).toBe(true);
    expect(canCreate('schema', 'mysql', ddl)).toBe(false);
    expect(canCreate('database', 'cql', ddl)).toBe(true);
    expect(canCreate('database', 'duckdb', ddl)).toBe(false);
    expect(canCreate('schema', 'sqlite', ddl)).toBe(false);
    expect(canCreate('database', 'postgres', { ddl: false })).toBe(false);
  });
});

describe('the structure line', () => {
  const size = (total: number) => ({ total_bytes: total, table_bytes: total, index_bytes: 0 });
  const cases: { row_estimate: number | null; size: ReturnType<typeof size> | null; row_identity: string[]; line: string[] }[] = [
    { row_estimate: null, size: null, row_identity: ['id'], line: ['rows named by id'] },
    { row_estimate: null, size: null, row_identity: [], line: ['no key'] },
    { row_estimate: 20000, size: size(0), row_identity: ['id'], line: ['≈20,000 rows', 'rows named by id'] },
    { row_estimate: 0, size: size(0), row_identity: [], line: ['≈0 rows', '0 B (table 0 B, indexes 0 B)', 'no key'] },
  ];
  it.each(cases)('leaves out what is unknown or not counted yet: %j', (c) => {
    expect(structureFacts(c)).toEqual(c.line);
  });
});
