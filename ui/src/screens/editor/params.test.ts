import { describe, expect, it } from 'vitest';
import type { StatementInfo } from '../../ipc/types';
import { fromFile, guessFlavor, parameterCount, parameterNames, statementAt, toFile, utf8Length, insertStatement } from './params';

const st = (from: number, to: number, has_params = false, param_count = 0): StatementInfo => ({
  from, to, kind: 'select', writes: false, destructive: false, has_params, param_count,
});

describe('parameters', () => {
  it('names BigQuery, ClickHouse and Cypher parameters in order of first appearance', () => {
    expect(parameterNames('SELECT @b, @a, @b', 'bigquery', 2)).toEqual(['b', 'a']);
    expect(parameterNames('SELECT {id:UInt32}, {n:String}', 'clickhouse', 2)).toEqual(['id', 'n']);
    expect(parameterNames("MATCH (n) WHERE n.x = $x AND n.s = '$no' RETURN n", 'cypher', 1)).toEqual(['x']);
  });
  it('numbers the fields of other dialects', () => expect(parameterNames('SELECT $1, $2', 'postgres', 2)).toEqual(['1', '2']));
  it('counts the largest statement, since each gets the whole list', () => {
    expect(parameterCount([st(0, 5, true, 2), st(6, 9), st(10, 20, true, 3)])).toBe(3);
    expect(parameterCount([st(0, 5)])).toBe(0);
  });
});

describe('statementAt', () => {
  const list = [st(0, 8), st(10, 18)];
  it('finds the statement under the cursor', () => expect(statementAt(list, 12)).toBe(list[1]));
  it('keeps the statement the cursor just left', () => expect(statementAt(list, 9)).toBe(list[0]));
  it('takes the first statement before any', () => expect(statementAt([st(3, 8)], 0)).toEqual(st(3, 8)));
});

describe('guessFlavor', () => {
  // The engine list's "language" is a label such as "SQL"; only flavor names may reach analyze_sql.
  it.each([
    ['postgres', 'postgres'],
    ['sqlite', 'sqlite'],
    // A kind's language is fixed by the kind: a new MariaDB tab reads `2--1` as MariaDB does and can format.
    ['mariadb', 'mysql'],
    ['cockroachdb', 'postgres'],
    ['d1', 'sqlite'],
    ['singlestore', 'mysql'],
    ['redshift', 'postgres'],
    ['scylladb', 'cql'],
    ['elasticsearch', 'query_dsl'],
    ['constructor', null],
    ['SQL', null],
    [undefined, null],
  ])('%s gives %s', (engine, flavor) => expect(guessFlavor(engine)).toBe(flavor));
});

describe('file texts', () => {
  it('strips a BOM and CR LF and restores both', () => {
    const f = fromFile('\ufeffSELECT 1;\r\nSELECT 2;\r\n');
    expect(f).toEqual({ text: 'SELECT 1;\nSELECT 2;\n', bom: true, crlf: true });
    expect(toFile(f.text, f.bom, f.crlf)).toBe('\ufeffSELECT 1;\r\nSELECT 2;\r\n');
  });
  it('leaves plain files alone', () => expect(fromFile('x\n')).toEqual({ text: 'x\n', bom: false, crlf: false }));
  it('measures UTF-8 bytes', () => expect(utf8Length('aé😀€')).toBe(1 + 2 + 4 + 3));
});

describe('inserting an answer into the editor', () => {
  const cases = [
    { name: 'ends the statement before', text: 'SELECT 1', at: 8, flavor: 'postgres', out: 'SELECT 1;\nSELECT 2' },
    { name: 'keeps a statement already ended', text: 'SELECT 1;\n', at: 10, flavor: 'postgres', out: 'SELECT 1;\nSELECT 2' },
    { name: 'ends it past a line comment', text: 'SELECT 1 -- one', at: 15, flavor: 'postgres', out: 'SELECT 1 -- one\n;\nSELECT 2' },
    { name: 'into an empty editor', text: '', at: 0, flavor: 'postgres', out: 'SELECT 2' },
    { name: 'before a statement that follows', text: 'SELECT 1;\nSELECT 3;', at: 10, flavor: 'postgres', out: 'SELECT 1;\nSELECT 2;\nSELECT 3;' },
    { name: 'line statements need no ";"', text: 'GET a', at: 5, flavor: 'redis', out: 'GET a\nSELECT 2' },
  ] as const;
  for (const c of cases) it(c.name, () => expect(insertStatement(c.text, c.at, 'SELECT 2', c.flavor)).toBe(c.out));
});
