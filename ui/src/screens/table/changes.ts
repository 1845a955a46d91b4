// The pending change set of the table data view, keyed by each row's key so
// that edits survive a reload ("Reload and re-apply"). Values are display
// texts, or null for NULL; never a shortened value. A value that is the
// cell's own, read whole, goes with the kind it was read as, so that an
// engine whose columns hold any class (SQLite) keeps its class (a real its
// mark); a value the user typed new goes without one and takes the column's type.
import { rowKey } from '../../format/cells';
import type { Cell, ColumnValue, ErrorReply, RowChange, TableStructure } from '../../ipc/types';

type CellKind = Cell['kind'];
/** How a value was read: its kind, and for a real its mark. */
type ReadAs = { kind: CellKind; real?: true };

export interface PendingChanges {
  /** Row key (JSON) → the row key and its changed columns. */
  updates: Map<string, { key: ColumnValue[]; values: Map<string, string | null>; kinds: Map<string, ReadAs> }>;
  deletes: Map<string, ColumnValue[]>;
  /** New rows: the columns the user typed. */
  inserts: Map<string, string | null>[];
}

export const emptyChanges = (): PendingChanges => ({ updates: new Map(), deletes: new Map(), inserts: [] });

export function changeCount(p: PendingChanges): number {
  return p.updates.size + p.deletes.size + p.inserts.length;
}

/** The columns that name a row: the table's key, or every key-typed column when matching on the whole row. */
export function keyColumns(structure: TableStructure, fullRow: boolean): string[] {
  if (structure.row_identity.length > 0) return structure.row_identity;
  return fullRow ? structure.full_row_key : [];
}

export function keyText(key: ColumnValue[]): string {
  // The kind tells apart rows whose keys show alike: the text '5' and the number 5 (SQLite).
  // A real whose digits look whole is another value than the integer they show.
  return JSON.stringify(key.map((k) => (k.kind === undefined ? [k.column, k.value] : k.real ? [k.column, k.value, k.kind, 'real'] : [k.column, k.value, k.kind])));
}

/** The key of a loaded row, or null when it cannot name the row (no key, or a shortened key cell). */
export function keyOfRow(columns: string[], row: Cell[], keys: string[]): ColumnValue[] | null {
  if (keys.length === 0) return null;
  return rowKey(columns, row, keys);
}

/**
 * `original` undefined: the loaded value was shortened, so no edit equals it.
 * `read`: the cell's value as read whole (a shortened one read again) and its kind.
 */
export function setValue(
  p: PendingChanges, key: ColumnValue[], column: string, value: string | null, original: string | null | undefined,
  read?: { value: string | null; kind: CellKind; real?: true },
): PendingChanges {
  const updates = new Map(p.updates);
  const k = keyText(key);
  const entry = updates.get(k) ?? { key, values: new Map(), kinds: new Map() };
  const values = new Map(entry.values);
  const kinds = new Map(entry.kinds);
  kinds.delete(column);
  if (value === original) values.delete(column);
  else values.set(column, value);
  if (values.has(column) && value !== null && read && read.value === value && read.kind !== 'null') {
    kinds.set(column, read.real ? { kind: read.kind, real: true } : { kind: read.kind });
  }
  if (values.size === 0) updates.delete(k);
  else updates.set(k, { key, values, kinds });
  return { ...p, updates };
}

export function toggleDelete(p: PendingChanges, key: ColumnValue[]): PendingChanges {
  const deletes = new Map(p.deletes);
  const k = keyText(key);
  if (deletes.has(k)) deletes.delete(k);
  else deletes.set(k, key);
  return { ...p, deletes };
}

/** The change records to send, in a stable order: deletes, updates, inserts. */
export function buildChanges(p: PendingChanges, structure: TableStructure): RowChange[] {
  const editable = new Set(structure.columns.filter((c) => c.editable).map((c) => c.name));
  const out: RowChange[] = [];
  for (const key of p.deletes.values()) out.push({ op: 'delete', key });
  for (const [k, u] of p.updates) {
    if (p.deletes.has(k)) continue;
    const values = [...u.values].filter(([c]) => editable.has(c)).map(([column, value]): ColumnValue => {
      const read = u.kinds.get(column);
      return read === undefined ? { column, value } : { column, value, ...read };
    });
    if (values.length > 0) out.push({ op: 'update', key: u.key, values });
  }
  for (const row of p.inserts) {
    // Columns the user left alone are left out, so defaults, generated and identity columns apply.
    out.push({ op: 'insert', values: [...row].filter(([c]) => editable.has(c)).map(([column, value]) => ({ column, value })) });
  }
  return out;
}

const MATCHED = /^Expected to change (\d+) row\(s\) but (\d+) matched\./;

/**
 * The refusal of a save that found rows by comparing every column. When more
 * rows matched than were meant, they are identical rows, not rows someone
 * else changed; the core's sentence is kept as the detail.
 */
export function fullRowWorded(error: ErrorReply, fullRow: boolean): ErrorReply {
  const m = fullRow ? MATCHED.exec(error.message) : null;
  if (!m || Number(m[2]) <= Number(m[1])) return error;
  return {
    ...error,
    message: `${m[2]} identical rows match, and without a key they cannot be told apart. Nothing was saved; change them with a statement in the editor.`,
    detail: error.detail ? `${error.message}\n${error.detail}` : error.message,
  };
}
