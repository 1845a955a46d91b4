// Parameter names for the form before a run. BigQuery (@name), ClickHouse
// ({name:Type}) and Cypher ($name) bind named parameters in order of first
// appearance; other dialects get numbered fields.
import type { Flavor, StatementInfo } from '../../ipc/types';

const PATTERNS: Partial<Record<Flavor, RegExp>> = {
  bigquery: /@([A-Za-z_][A-Za-z0-9_]*)/g,
  clickhouse: /\{([A-Za-z_][A-Za-z0-9_]*):[^}]+\}/g,
  cypher: /\$([A-Za-z_][A-Za-z0-9_]*)/g,
};

/** Removes quoted texts and comments so that names inside them are not taken. */
function code(sql: string): string {
  return sql.replace(/'(?:[^'\\]|\\.|'')*'|"(?:[^"\\]|\\.)*"|`[^`]*`|--[^\n]*|\/\*[\s\S]*?\*\//g, (m) => ' '.repeat(m.length));
}

export function parameterNames(sql: string, flavor: Flavor | null, count: number): string[] {
  const pattern = flavor ? PATTERNS[flavor] : undefined;
  const names: string[] = [];
  if (pattern) {
    for (const m of code(sql).matchAll(pattern)) if (!names.includes(m[1])) names.push(m[1]);
  }
  const out: string[] = [];
  for (let i = 0; i < count; i++) out.push(names[i] ?? `${i + 1}`);
  return out;
}

/** How many values a run needs: every statement with parameters gets the whole list. */
export function parameterCount(statements: StatementInfo[]): number {
  return statements.reduce((n, s) => (s.has_params ? Math.max(n, s.param_count) : n), 0);
}

/** The statement that holds the cursor; a cursor just after a statement's end still belongs to it. */
export function statementAt(statements: StatementInfo[], cursor: number): StatementInfo | null {
  let best: StatementInfo | null = null;
  for (const s of statements) {
    if (cursor >= s.from && cursor <= s.to) return s;
    if (s.to <= cursor) best = s;
  }
  return best ?? statements[0] ?? null;
}

/** Size of the text in UTF-8 bytes, for the 8 MB limit of runs. */
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

export const MAX_RUN_BYTES = 8 * 1024 * 1024;

/** A file's text for the editor: without a leading BOM, with line feeds only; what to restore on save. */
export function fromFile(text: string): { text: string; bom: boolean; crlf: boolean } {
  const bom = text.startsWith('\ufeff');
  const body = bom ? text.slice(1) : text;
  const crlf = body.includes('\r\n');
  return { text: crlf ? body.replace(/\r\n/g, '\n') : body, bom, crlf };
}

export function toFile(text: string, bom: boolean, crlf: boolean): string {
  return (bom ? '\ufeff' : '') + (crlf ? text.replace(/\r?\n/g, '\r\n') : text);
}

const FLAVORS: ReadonlySet<string> = new Set<Flavor>([
  'postgres', 'mysql', 'sqlserver', 'oracle', 'clickhouse', 'duckdb', 'sqlite', 'snowflake', 'bigquery',
  'vertica', 'mongodb', 'partiql', 'redis', 'cql', 'query_dsl', 'cypher',
]);

// Engines whose language is their kind's, whatever server answers (as the
// core fixes it by the kind), so a new tab reads and formats its text in that
// language before it has a session.
const ENGINE_FLAVORS: ReadonlyMap<string, Flavor> = new Map<string, Flavor>([
  ['elasticsearch', 'query_dsl'], ['mariadb', 'mysql'], ['singlestore', 'mysql'],
  ['cockroachdb', 'postgres'], ['redshift', 'postgres'], ['greenplum', 'postgres'],
  ['libsql', 'sqlite'], ['d1', 'sqlite'], ['valkey', 'redis'], ['dragonfly', 'redis'],
  ['scylladb', 'cql'], ['cassandra', 'cql'], ['dynamodb', 'partiql'], ['neo4j', 'cypher'],
]);

/** The flavor of an engine, known before its session opens (Format works in a new tab). */
export function guessFlavor(engine: string | undefined): Flavor | null {
  if (!engine) return null;
  return ENGINE_FLAVORS.get(engine) ?? (FLAVORS.has(engine) ? (engine as Flavor) : null);
}

// Languages whose statements end at the line, not at a ";".
const LINE_STATEMENTS = new Set<Flavor>(['redis', 'query_dsl']);

/**
 * The editor's text with `sql` inserted at `at` as a statement of its own:
 * the statement before it is ended first, so that the two never run as one.
 */
export function insertStatement(text: string, at: number, sql: string, flavor: Flavor | null): string {
  const ends = flavor === null || !LINE_STATEMENTS.has(flavor);
  const head = text.slice(0, at).trimEnd();
  const after = text.slice(at);
  const body = sql.trim();
  let prefix = '';
  if (head !== '') {
    const lastLine = head.slice(head.lastIndexOf('\n') + 1).trimStart();
    // A ";" after a line comment would be part of the comment (one inside a
    // quoted text only costs a line of its own).
    const end = !ends || head.endsWith(';') ? '' : /--|\/\//.test(lastLine) ? '\n;' : ';';
    prefix = head + end + '\n';
  }
  if (after.trim() === '') return prefix + body + after;
  return prefix + body + (ends && !body.endsWith(';') ? ';' : '') + '\n' + after.replace(/^[ \t]*\n?/, '');
}
