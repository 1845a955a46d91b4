// Rows of a grid as clipboard text: tab- or comma-separated with a header
// line, JSON objects, or INSERT statements written for the session's dialect.
// Numbers keep the digits the server sent; NULL stays NULL in every format.
import type { Cell, Column, Flavor } from '../ipc/types';
import { displayCell, isShortened } from './cells';

export type CopyFormat = 'tsv' | 'csv' | 'json' | 'insert';

/** A cell as the copy sees it: its value, or the mask text in place of a hidden one. */
export type CopyCell = Cell | { kind: 'masked'; text: string };

export const SHORTENED_COPY = 'Some selected values were shortened for display. Export the table or query instead to get full values.';

/** The dialects that read INSERT statements; the others offer no SQL copy. */
const SQL_FLAVORS: ReadonlySet<Flavor> = new Set<Flavor>([
  'postgres', 'mysql', 'sqlserver', 'oracle', 'clickhouse', 'duckdb', 'sqlite', 'snowflake', 'bigquery', 'vertica', 'cql',
]);

export function canCopyInsert(flavor: Flavor | null | undefined): boolean {
  return !!flavor && SQL_FLAVORS.has(flavor);
}

/** True when a row holds a value of which only a head arrived. */
export function hasShortened(rows: readonly CopyCell[][]): boolean {
  return rows.some((r) => r.some((c) => c.kind !== 'masked' && isShortened(c)));
}

function plain(cell: CopyCell): string | null {
  if (cell.kind === 'masked') return cell.text;
  if (cell.kind === 'null') return null;
  return displayCell(cell).text;
}

/** Separated values: a field is quoted when it holds the separator, a quote or a line break. */
function separated(columns: readonly Column[], rows: readonly CopyCell[][], sep: string): string {
  const field = (text: string | null) => {
    if (text === null) return '';
    return text.includes(sep) || /["\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  };
  const lines = [columns.map((c) => field(c.name)).join(sep)];
  for (const r of rows) lines.push(r.map((c) => field(plain(c))).join(sep));
  return lines.join(sep === '\t' ? '\n' : '\r\n');
}

// JSON number literals only: a server's NaN or Infinity becomes a string.
const JSON_NUMBER = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/;

function jsonValue(cell: CopyCell): string {
  switch (cell.kind) {
    case 'masked':
      return JSON.stringify(cell.text);
    case 'null':
      return 'null';
    case 'bool':
      return cell.value ? 'true' : 'false';
    case 'number':
      return JSON_NUMBER.test(cell.value) ? cell.value : JSON.stringify(cell.value);
    case 'json':
      try {
        JSON.parse(cell.value);
        return cell.value;
      } catch {
        return JSON.stringify(cell.value);
      }
    default:
      return JSON.stringify(displayCell(cell).text);
  }
}

/** An array of objects keyed by column name; a repeated name gets "_2", "_3" … */
function json(columns: readonly Column[], rows: readonly CopyCell[][]): string {
  const seen = new Map<string, number>();
  const keys = columns.map((c) => {
    const n = (seen.get(c.name) ?? 0) + 1;
    seen.set(c.name, n);
    return JSON.stringify(n === 1 ? c.name : `${c.name}_${n}`);
  });
  const objects = rows.map((r) => '  {' + r.map((c, i) => `${keys[i]}: ${jsonValue(c)}`).join(', ') + '}');
  return rows.length ? `[\n${objects.join(',\n')}\n]` : '[]';
}

/** An identifier quoted the way the dialect quotes names. */
export function quoteIdent(name: string, flavor: Flavor): string {
  switch (flavor) {
    case 'mysql':
    case 'clickhouse':
    case 'bigquery':
      return '`' + name.replace(/`/g, '``') + '`';
    case 'sqlserver':
      return '[' + name.replace(/]/g, ']]') + ']';
    default:
      return '"' + name.replace(/"/g, '""') + '"';
  }
}

// The MySQL family reads backslashes in string literals as escapes.
const BACKSLASH_ESCAPES: ReadonlySet<Flavor> = new Set<Flavor>(['mysql', 'clickhouse']);

function quoteText(text: string, flavor: Flavor): string {
  let t = text.replace(/'/g, "''");
  if (BACKSLASH_ESCAPES.has(flavor)) t = t.replace(/\\/g, '\\\\');
  return `'${t}'`;
}

function sqlValue(cell: CopyCell, flavor: Flavor): string {
  switch (cell.kind) {
    case 'masked':
      return quoteText(cell.text, flavor);
    case 'null':
      return 'NULL';
    case 'number':
      return JSON_NUMBER.test(cell.value) ? cell.value : quoteText(cell.value, flavor);
    case 'bool':
      if (flavor === 'sqlserver' || flavor === 'oracle' || flavor === 'sqlite') return cell.value ? '1' : '0';
      return cell.value ? 'TRUE' : 'FALSE';
    case 'binary':
      switch (flavor) {
        case 'postgres':
        case 'vertica':
          return `'\\x${cell.head_hex}'`;
        case 'sqlserver':
        case 'cql':
          return `0x${cell.head_hex}`;
        case 'oracle':
          return `HEXTORAW('${cell.head_hex}')`;
        case 'bigquery':
          return `FROM_HEX('${cell.head_hex}')`;
        default:
          return `X'${cell.head_hex}'`;
      }
    default:
      return quoteText(displayCell(cell).text, flavor);
  }
}

/** One INSERT statement per row into `table` (already quoted for the dialect). */
function inserts(columns: readonly Column[], rows: readonly CopyCell[][], flavor: Flavor, table: string): string {
  const names = columns.map((c) => quoteIdent(c.name, flavor)).join(', ');
  return rows.map((r) => `INSERT INTO ${table} (${names}) VALUES (${r.map((c) => sqlValue(c, flavor)).join(', ')});`).join('\n');
}

export interface CopyTarget {
  flavor: Flavor | null;
  /** The table name for INSERT statements, quoted for the dialect. */
  table: string | null;
}

/**
 * The rows as text in one format. Throws `SHORTENED_COPY` when a value is only
 * a head: the copy would look whole and not be.
 */
export function copyRows(format: CopyFormat, columns: readonly Column[], rows: readonly CopyCell[][], target: CopyTarget = { flavor: null, table: null }): string {
  if (hasShortened(rows)) throw new Error(SHORTENED_COPY);
  switch (format) {
    case 'tsv':
      return separated(columns, rows, '\t');
    case 'csv':
      return separated(columns, rows, ',');
    case 'json':
      return json(columns, rows);
    case 'insert': {
      const flavor = target.flavor && canCopyInsert(target.flavor) ? target.flavor : 'postgres';
      return inserts(columns, rows, flavor, target.table ?? quoteIdent('result', flavor));
    }
  }
}

const NAME = String.raw`(?:"(?:[^"]|"")+"|\`(?:[^\`]|\`\`)+\`|\[(?:[^\]]|\]\])+\]|[\w$]+)`;
const PLAIN_SELECT = new RegExp(String.raw`^select\b([\s\S]*?)\bfrom\s+(${NAME}(?:\s*\.\s*${NAME}){0,2})([\s\S]*)$`, 'i');

/**
 * The table a free query reads, when it is one plain `SELECT … FROM name`
 * without joins or subqueries; its name as written. Null otherwise.
 */
export function tableOfQuery(sql: string): string | null {
  const m = PLAIN_SELECT.exec(sql.trim().replace(/;\s*$/, ''));
  if (!m) return null;
  const [, list, name, rest] = m;
  if (/\bselect\b/i.test(list) || /^\s*,|\b(join|from|union|intersect|except|select)\b/i.test(rest)) return null;
  return name.replace(/\s*\.\s*/g, '.');
}
