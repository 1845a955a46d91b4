import { describe, expect, it } from 'vitest';
import type { StatementInfo } from '../../ipc/types';
import { fromFile, guessFlavor, parameterCount, parameterNames, statementAt, toFile, utf8Length } from './params';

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
    ['mariadb', null],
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
