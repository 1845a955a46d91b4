// The designer's forms and the schema change each one sends. Pure, so the
// shapes the core reads are tested without a page.
import type { EngineCapabilities, Flavor, KeyRole, ObjectNode, ObjectRef, TableActions, TableStructure } from '../../ipc/types';
import { formatBytes } from '../../format/text';
import { recordsText } from '../../format/words';

type Json = unknown;

export type FieldKind = 'text' | 'check' | 'action';
export interface Field {
  key: string;
  label: string;
  kind: FieldKind;
  /** The change means nothing while this is empty, so no preview is asked for. */
  required?: boolean;
  /** Suggestions offered under the field; any other text stays allowed. */
  suggestions?: string[];
}
export type Values = Record<string, string | boolean>;

/** A form of the designer: its title, its fields and the change they make. */
export interface ChangeForm {
  op: string;
  title: string;
  fields: Field[];
  initial: Values;
  /** The change; a plain value the core checks, never SQL. */
  build: (table: ObjectRef, v: Values) => Json;
  act: string;
}

/** The referential actions offered; none sends null. */
export const FK_ACTIONS = ['', 'CASCADE', 'SET NULL', 'SET DEFAULT', 'RESTRICT', 'NO ACTION'];

const text = (key: string, label: string): Field => ({ key, label, kind: 'text' });
const check = (key: string, label: string): Field => ({ key, label, kind: 'check' });
const str = (v: Values, k: string) => String(v[k] ?? '');
const flag = (v: Values, k: string) => v[k] === true;
const list = (v: Values, k: string) => str(v, k).split(',').map((s) => s.trim()).filter((s) => s !== '');
const orNull = (s: string) => (s.trim() === '' ? null : s);

/** The labels of the required fields still empty, in form order. */
export function missingFields(form: ChangeForm, v: Values): string[] {
  return form.fields.filter((f) => f.required && str(v, f.key).trim() === '').map((f) => f.label);
}

// The column types each query language's servers accept as typed, most used
// first; parameterised ones carry a common size to edit.
const COLUMN_TYPES: Partial<Record<Flavor, string[]>> = {
  postgres: ['integer', 'bigint', 'smallint', 'serial', 'bigserial', 'numeric(10,2)', 'real', 'double precision', 'boolean', 'text', 'varchar(255)', 'char(1)',
    'date', 'time', 'timestamp', 'timestamptz', 'interval', 'uuid', 'json', 'jsonb', 'bytea', 'inet', 'cidr', 'macaddr', 'money', 'xml', 'tsvector', 'integer[]', 'text[]'],
  mysql: ['int', 'bigint', 'smallint', 'tinyint', 'mediumint', 'decimal(10,2)', 'float', 'double', 'bit(1)', 'boolean', 'varchar(255)', 'char(1)', 'text',
    'mediumtext', 'longtext', 'date', 'time', 'datetime', 'timestamp', 'year', 'json', 'blob', 'longblob', 'binary(16)', 'varbinary(255)', "enum('a','b')"],
  sqlserver: ['int', 'bigint', 'smallint', 'tinyint', 'decimal(10,2)', 'numeric(10,2)', 'float', 'real', 'money', 'bit', 'nvarchar(255)', 'nvarchar(max)',
    'varchar(255)', 'nchar(1)', 'char(1)', 'date', 'time', 'datetime2', 'datetimeoffset', 'datetime', 'uniqueidentifier', 'varbinary(max)', 'xml'],
  oracle: ['NUMBER', 'NUMBER(10)', 'NUMBER(10,2)', 'BINARY_FLOAT', 'BINARY_DOUBLE', 'VARCHAR2(255)', 'NVARCHAR2(255)', 'CHAR(1)', 'CLOB', 'NCLOB',
    'DATE', 'TIMESTAMP', 'TIMESTAMP WITH TIME ZONE', 'INTERVAL DAY TO SECOND', 'BLOB', 'RAW(16)', 'BOOLEAN'],
  clickhouse: ['Int32', 'Int64', 'UInt32', 'UInt64', 'Int8', 'UInt8', 'Float32', 'Float64', 'Decimal(10,2)', 'Bool', 'String', 'FixedString(16)',
    'Date', 'Date32', 'DateTime', 'DateTime64(3)', 'UUID', 'IPv4', 'IPv6', 'Nullable(String)', 'LowCardinality(String)', 'Array(String)', 'Map(String, String)', 'JSON'],
  duckdb: ['INTEGER', 'BIGINT', 'SMALLINT', 'TINYINT', 'HUGEINT', 'DECIMAL(10,2)', 'REAL', 'DOUBLE', 'BOOLEAN', 'VARCHAR', 'DATE', 'TIME', 'TIMESTAMP',
    'TIMESTAMPTZ', 'INTERVAL', 'UUID', 'JSON', 'BLOB', 'INTEGER[]', 'VARCHAR[]'],
  sqlite: ['INTEGER', 'REAL', 'TEXT', 'BLOB', 'NUMERIC', 'BOOLEAN', 'DATE', 'DATETIME', 'VARCHAR(255)'],
  snowflake: ['NUMBER', 'NUMBER(38,0)', 'NUMBER(10,2)', 'INTEGER', 'FLOAT', 'BOOLEAN', 'VARCHAR', 'VARCHAR(255)', 'CHAR(1)', 'DATE', 'TIME', 'TIMESTAMP_NTZ',
    'TIMESTAMP_LTZ', 'TIMESTAMP_TZ', 'VARIANT', 'OBJECT', 'ARRAY', 'BINARY', 'GEOGRAPHY'],
  bigquery: ['INT64', 'NUMERIC', 'BIGNUMERIC', 'FLOAT64', 'BOOL', 'STRING', 'BYTES', 'DATE', 'TIME', 'DATETIME', 'TIMESTAMP', 'JSON', 'GEOGRAPHY',
    'ARRAY<STRING>', 'STRUCT<a INT64>'],
  vertica: ['INTEGER', 'BIGINT', 'NUMERIC(10,2)', 'FLOAT', 'BOOLEAN', 'VARCHAR(255)', 'LONG VARCHAR', 'CHAR(1)', 'DATE', 'TIME', 'TIMESTAMP', 'TIMESTAMPTZ',
    'INTERVAL', 'UUID', 'VARBINARY(255)', 'LONG VARBINARY'],
  cql: ['text', 'int', 'bigint', 'smallint', 'tinyint', 'varint', 'decimal', 'float', 'double', 'boolean', 'uuid', 'timeuuid', 'timestamp', 'date', 'time',
    'duration', 'inet', 'blob', 'ascii', 'counter', 'list<text>', 'set<text>', 'map<text, text>'],
};

/** The types the Type field suggests for a query language; none for one without columns. */
export const columnTypes = (flavor: Flavor | null): string[] => (flavor ? COLUMN_TYPES[flavor] ?? [] : []);

export function addColumnForm(flavor: Flavor | null = null): ChangeForm {
  return {
    op: 'add_column', title: 'Add column', act: 'Add',
    fields: [{ ...text('name', 'Name'), required: true }, { ...text('data_type', 'Type'), required: true, suggestions: columnTypes(flavor) },
      check('nullable', 'Nullable'), text('default', 'Default'), check('identity', 'Identity')],
    initial: { name: '', data_type: '', nullable: true, default: '', identity: false },
    build: (table, v) => ({
      op: 'add_column', table,
      column: { name: str(v, 'name'), data_type: str(v, 'data_type'), nullable: flag(v, 'nullable'), default: orNull(str(v, 'default')), identity: flag(v, 'identity') },
    }),
  };
}

/** Only what the user changed is sent; a cleared default drops it. */
export function alterColumnForm(column: TableStructure['columns'][number]): ChangeForm {
  return {
    op: 'alter_column', title: `Change column ${column.name}`, act: 'Change',
    fields: [text('data_type', 'Type'), check('nullable', 'Nullable'), text('default', 'Default')],
    initial: { data_type: column.data_type, nullable: column.nullable, default: column.default ?? '' },
    build: (table, v) => {
      const dataType = str(v, 'data_type');
      const def = str(v, 'default');
      const oldDefault = column.default ?? '';
      return {
        op: 'alter_column', table, column: column.name,
        data_type: dataType !== column.data_type ? dataType : null,
        nullable: flag(v, 'nullable') !== column.nullable ? flag(v, 'nullable') : null,
        default: def === oldDefault ? null : def.trim() === '' ? { action: 'drop' } : { action: 'set', expression: def },
      };
    },
  };
}

export function renameColumnForm(name: string): ChangeForm {
  return {
    op: 'rename_column', title: `Rename column ${name}`, act: 'Rename', fields: [text('new_name', 'New name')], initial: { new_name: name },
    build: (table, v) => ({ op: 'rename_column', table, column: name, new_name: str(v, 'new_name') }),
  };
}

export function dropColumnForm(name: string): ChangeForm {
  return { op: 'drop_column', title: `Drop column ${name}`, act: 'Drop', fields: [], initial: {}, build: (table) => ({ op: 'drop_column', table, column: name }) };
}

export function createIndexForm(): ChangeForm {
  return {
    op: 'create_index', title: 'Add index', act: 'Add',
    fields: [text('name', 'Index name'), text('columns', 'Columns (comma-separated; add " desc" to sort down)'), check('unique', 'Unique')],
    initial: { name: '', columns: '', unique: false },
    build: (table, v) => ({
      op: 'create_index', table, name: str(v, 'name'), unique: flag(v, 'unique'),
      columns: list(v, 'columns').map((c) => {
        const m = /^(.*\S)\s+desc$/i.exec(c);
        return m ? { name: m[1], descending: true } : { name: c, descending: false };
      }),
    }),
  };
}

export function dropIndexForm(name: string): ChangeForm {
  return { op: 'drop_index', title: `Drop index ${name}`, act: 'Drop', fields: [], initial: {}, build: (table) => ({ op: 'drop_index', table, name }) };
}

export function addUniqueForm(): ChangeForm {
  return {
    op: 'add_unique', title: 'Add unique constraint', act: 'Add', fields: [text('name', 'Constraint name'), text('columns', 'Columns (comma-separated)')],
    initial: { name: '', columns: '' },
    build: (table, v) => ({ op: 'add_unique', table, name: str(v, 'name'), columns: list(v, 'columns') }),
  };
}

export function addCheckForm(): ChangeForm {
  return {
    op: 'add_check', title: 'Add check constraint', act: 'Add', fields: [text('name', 'Constraint name'), text('expression', 'Check expression')],
    initial: { name: '', expression: '' },
    build: (table, v) => ({ op: 'add_check', table, name: str(v, 'name'), expression: str(v, 'expression') }),
  };
}

export function addForeignKeyForm(): ChangeForm {
  return {
    op: 'add_foreign_key', title: 'Add foreign key', act: 'Add',
    fields: [text('name', 'Constraint name'), text('columns', 'Columns (comma-separated)'), text('target', 'Referenced table'), text('target_columns', 'Referenced columns'),
      { key: 'on_delete', label: 'On delete', kind: 'action' }, { key: 'on_update', label: 'On update', kind: 'action' }],
    initial: { name: '', columns: '', target: '', target_columns: '', on_delete: '', on_update: '' },
    build: (table, v) => ({
      op: 'add_foreign_key', table, name: str(v, 'name'), columns: list(v, 'columns'),
      // The referenced table lives beside the changed one.
      target: { ...table, name: str(v, 'target').trim() }, target_columns: list(v, 'target_columns'),
      on_delete: orNull(str(v, 'on_delete')), on_update: orNull(str(v, 'on_update')),
    }),
  };
}

export function dropConstraintForm(name: string, kind: string): ChangeForm {
  return { op: 'drop_constraint', title: `Drop constraint ${name}`, act: 'Drop', fields: [], initial: {}, build: (table) => ({ op: 'drop_constraint', table, name, kind }) };
}

export function renameTableForm(name: string): ChangeForm {
  return {
    op: 'rename_table', title: `Rename ${name}`, act: 'Rename', fields: [text('new_name', 'New name')], initial: { new_name: name },
    build: (table, v) => ({ op: 'rename_table', table, new_name: str(v, 'new_name') }),
  };
}

export function dropTableForm(name: string): ChangeForm {
  return {
    op: 'drop_table', title: `Drop ${name}`, act: 'Drop', fields: [check('cascade', 'Cascade to dependent objects')], initial: { cascade: false },
    build: (table, v) => ({ op: 'drop_table', table, cascade: flag(v, 'cascade') }),
  };
}

/** Truncate offers only the options the engine has. */
export function truncateForm(name: string, actions: TableActions): ChangeForm {
  const fields: Field[] = [];
  if (actions.truncate_restart_identity) fields.push(check('restart_identity', 'Restart identity'));
  if (actions.truncate_cascade) fields.push(check('cascade', 'Cascade to referencing tables'));
  if (actions.truncate_disable_foreign_keys) fields.push(check('disable_foreign_keys', 'Turn foreign key checks off around it'));
  return {
    op: 'truncate_table', title: `Truncate ${name}`, act: 'Truncate', fields,
    initial: { restart_identity: false, cascade: false, disable_foreign_keys: false },
    build: (table, v) => ({ op: 'truncate_table', table, restart_identity: flag(v, 'restart_identity'), cascade: flag(v, 'cascade'), disable_foreign_keys: flag(v, 'disable_foreign_keys') }),
  };
}

export function emptyForm(name: string): ChangeForm {
  return { op: 'empty_table', title: `Empty ${name}`, act: 'Empty', fields: [], initial: {}, build: (table) => ({ op: 'empty_table', table }) };
}

export function duplicateForm(name: string): ChangeForm {
  return {
    op: 'duplicate_table', title: `Duplicate ${name}`, act: 'Duplicate', fields: [text('new_name', 'New name'), check('with_data', 'With rows')],
    initial: { new_name: `${name}_copy`, with_data: false },
    build: (table, v) => ({ op: 'duplicate_table', table, new_name: str(v, 'new_name'), with_data: flag(v, 'with_data') }),
  };
}

/** The designer's schema changes, named as the core reads their `op`. */
export type DesignOp =
  | 'add_column' | 'alter_column' | 'rename_column' | 'drop_column' | 'create_index' | 'drop_index' | 'add_unique'
  | 'add_check' | 'add_foreign_key' | 'drop_constraint' | 'rename_table' | 'drop_table';

const DESIGN_OPS: DesignOp[] = [
  'add_column', 'alter_column', 'rename_column', 'drop_column', 'create_index', 'drop_index', 'add_unique', 'add_check',
  'add_foreign_key', 'drop_constraint', 'rename_table', 'drop_table',
];

// What the core's schema change refuses whatever the table, by query language;
// a button for one of these could only ever show the refusal.
const REFUSED: Partial<Record<Flavor, DesignOp[]>> = {
  cql: ['alter_column', 'add_unique', 'add_check', 'add_foreign_key', 'drop_constraint', 'rename_table'],
  clickhouse: ['create_index', 'drop_index', 'add_unique', 'add_foreign_key'],
  snowflake: ['create_index', 'drop_index'],
  vertica: ['create_index', 'drop_index'],
  bigquery: ['create_index', 'drop_index', 'add_unique', 'add_check'],
  sqlite: ['add_check', 'add_foreign_key', 'drop_constraint'],
};

/** The designer actions the Structure tab offers for a session; none without DDL. */
export function designOps(capabilities: Pick<EngineCapabilities, 'ddl'> | null, flavor: Flavor | null): ReadonlySet<DesignOp> {
  if (!capabilities?.ddl || !flavor) return new Set();
  const refused = REFUSED[flavor] ?? [];
  return new Set(DESIGN_OPS.filter((op) => !refused.includes(op)));
}

/** The column changes offered on one column: CQL renames only key columns and drops only the others. */
export function columnDesignOps(ops: ReadonlySet<DesignOp>, flavor: Flavor | null, column: TableStructure['columns'][number]): DesignOp[] {
  const offered = (['alter_column', 'rename_column', 'drop_column'] as const).filter((op) => ops.has(op));
  if (flavor !== 'cql') return offered;
  return offered.filter((op) => (op === 'rename_column' ? column.primary_key : op === 'drop_column' ? !column.primary_key : true));
}

/** The Keys panel of a wide-column table: its key roles in order, and its static columns. */
export interface KeyPanel {
  partition: string[];
  clustering: { column: string; order: 'ASC' | 'DESC' }[];
  statics: string[];
}

// Only CQL tables are read by partition and clustering keys; other engines'
// keys stay in the constraint list.
export const hasKeyPanel = (flavor: Flavor | null) => flavor === 'cql';

export function keyPanel(roles: KeyRole[], columns: TableStructure['columns']): KeyPanel | null {
  if (roles.length === 0) return null;
  return {
    partition: roles.filter((r) => r.role === 'partition').map((r) => r.column),
    clustering: roles.filter((r) => r.role === 'clustering').map((r) => ({ column: r.column, order: r.descending ? 'DESC' : 'ASC' })),
    statics: columns.filter((c) => c.comment === 'static').map((c) => c.name),
  };
}

/** One column of a table being created, as its row in the designer. */
export interface DraftColumn {
  name: string;
  data_type: string;
  nullable: boolean;
  default: string;
  identity: boolean;
  key: boolean;
}

export const draftColumn = (): DraftColumn => ({ name: '', data_type: '', nullable: true, default: '', identity: false, key: false });

/** The create_table change of the designer's create mode; the key is the marked columns in their order. */
export function createTableChange(place: ObjectRef, name: string, columns: DraftColumn[]): Json {
  return {
    op: 'create_table',
    table: { kind: 'table', database: place.database, schema: place.schema, name },
    columns: columns.map((c) => ({ name: c.name, data_type: c.data_type, nullable: c.key ? false : c.nullable, default: orNull(c.default), identity: c.identity })),
    primary_key: columns.filter((c) => c.key).map((c) => c.name),
  };
}

/**
 * Where New table creates its table, for a node of the tree: a schema, or a
 * database on engines whose databases hold tables directly; none elsewhere
 * or without DDL.
 */
export function newTablePlace(node: ObjectNode, capabilities: Pick<EngineCapabilities, 'ddl' | 'schemas'> | null): ObjectRef | null {
  if (!capabilities?.ddl) return null;
  if (node.kind === 'schema') return { kind: 'table', database: node.database, schema: node.name, name: '' };
  if (node.kind === 'database' && !capabilities.schemas) return { kind: 'table', database: node.name, schema: null, name: '' };
  return null;
}

// The kinds the core's create_object_sql builds, by query language (a CQL
// database is a keyspace; the MySQL family's schema is its database).
const CONTAINERS: Partial<Record<Flavor, ('schema' | 'database')[]>> = {
  postgres: ['schema', 'database'], sqlserver: ['schema', 'database'], snowflake: ['schema', 'database'],
  duckdb: ['schema'], vertica: ['schema'], mysql: ['database'], clickhouse: ['database'], cql: ['database'],
};

/** Whether the session can create a schema or a database (keyspace on CQL). */
export function canCreate(kind: 'schema' | 'database', flavor: Flavor | null, capabilities: Pick<EngineCapabilities, 'ddl'> | null): boolean {
  return !!flavor && !!capabilities?.ddl && (CONTAINERS[flavor] ?? []).includes(kind);
}

/** The word a user reads for a database on this engine. */
export const databaseWord = (flavor: Flavor | null) => (flavor === 'cql' ? 'keyspace' : 'database');

/** Common column types offered while typing; any other type can still be typed. */
export const TYPE_CHOICES: Partial<Record<Flavor, string[]>> = {
  postgres: ['integer', 'bigint', 'smallint', 'numeric(10,2)', 'real', 'double precision', 'boolean', 'text', 'varchar(255)', 'date', 'timestamp', 'timestamptz', 'uuid', 'jsonb', 'bytea'],
  mysql: ['int', 'bigint', 'smallint', 'tinyint', 'decimal(10,2)', 'double', 'varchar(255)', 'text', 'date', 'datetime', 'timestamp', 'json', 'blob'],
  sqlserver: ['int', 'bigint', 'smallint', 'bit', 'decimal(10,2)', 'float', 'nvarchar(255)', 'nvarchar(max)', 'date', 'datetime2', 'uniqueidentifier', 'varbinary(max)'],
  sqlite: ['integer', 'real', 'text', 'blob', 'numeric'],
  duckdb: ['integer', 'bigint', 'double', 'decimal(10,2)', 'boolean', 'varchar', 'date', 'timestamp', 'uuid', 'json', 'blob'],
  clickhouse: ['Int32', 'Int64', 'UInt32', 'UInt64', 'Float64', 'Decimal(10, 2)', 'String', 'Date', 'DateTime', 'UUID', 'Bool'],
  snowflake: ['number', 'integer', 'float', 'varchar', 'boolean', 'date', 'timestamp_ntz', 'variant'],
  vertica: ['integer', 'numeric(10,2)', 'float', 'boolean', 'varchar(255)', 'date', 'timestamp', 'uuid'],
  oracle: ['NUMBER', 'NUMBER(10)', 'VARCHAR2(255)', 'CLOB', 'DATE', 'TIMESTAMP', 'BLOB'],
  bigquery: ['INT64', 'NUMERIC', 'FLOAT64', 'BOOL', 'STRING', 'DATE', 'TIMESTAMP', 'JSON', 'BYTES'],
  cql: ['int', 'bigint', 'text', 'boolean', 'double', 'decimal', 'timestamp', 'uuid', 'timeuuid', 'blob'],
};

/**
 * The line under a structure's tabs. Parts that are unknown are left out
 * rather than shown empty; a size of nothing for a table that has rows is a
 * server that has not counted it yet, not an empty table.
 */
export function structureFacts(structure: Pick<TableStructure, 'row_estimate' | 'size' | 'row_identity'>, flavor?: Flavor | null): string[] {
  const parts: string[] = [];
  if (structure.row_estimate !== null) parts.push(`≈${recordsText(structure.row_estimate, flavor)}`);
  const size = structure.size;
  if (size && !(size.total_bytes === 0 && (structure.row_estimate ?? 0) > 0)) {
    parts.push(`${formatBytes(size.total_bytes)} (table ${formatBytes(size.table_bytes)}, indexes ${formatBytes(size.index_bytes)})`);
  }
  parts.push(structure.row_identity.length > 0 ? `rows named by ${structure.row_identity.join(', ')}` : 'no key');
  return parts;
}
