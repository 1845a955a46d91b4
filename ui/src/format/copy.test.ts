import { describe, expect, it } from 'vitest';
import type { Column, Flavor } from '../ipc/types';
import { SHORTENED_COPY, copyRows, quoteIdent, tableOfQuery, type CopyCell } from './copy';

const col = (name: string, numeric = false): Column => ({ name, type_name: numeric ? 'int8' : 'text', numeric });
const columns = [col('id', true), col('name'), col('note'), col('ok')];
const rows: CopyCell[][] = [
  [{ kind: 'number', value: '9007199254740993' }, { kind: 'text', value: 'a\tb' }, { kind: 'null' }, { kind: 'bool', value: true }],
  [{ kind: 'number', value: '2.50' }, { kind: 'text', value: 'say "hi", then\nleave' }, { kind: 'text', value: "O'Brien \\ co" }, { kind: 'bool', value: false }],
];

describe('copyRows', () => {
  it('writes separated values with a header, quoting only where needed, NULL as empty', () => {
    expect(copyRows('tsv', columns, rows)).toBe(
      'id\tname\tnote\tok\n9007199254740993\t"a\tb"\t\ttrue\n2.50\t"say ""hi"", then\nleave"\tO\'Brien \\ co\tfalse',
    );
    expect(copyRows('csv', columns, rows)).toBe(
      'id,name,note,ok\r\n9007199254740993,a\tb,,true\r\n2.50,"say ""hi"", then\nleave",O\'Brien \\ co,false',
    );
  });

  it('writes JSON objects keeping the digits of numbers, JSON values as JSON and repeated names apart', () => {
    const cols = [col('n', true), col('n', true), col('doc'), col('bad'), col('t')];
    const r: CopyCell[][] = [[
      { kind: 'number', value: '12345678901234567890' }, { kind: 'number', value: 'NaN' },
      { kind: 'json', value: '{"a":[1,2]}' }, { kind: 'json', value: '{not json' }, { kind: 'masked', text: '••••' },
    ]];
    expect(copyRows('json', cols, r)).toBe('[\n  {"n": 12345678901234567890, "n_2": "NaN", "doc": {"a":[1,2]}, "bad": "{not json", "t": "••••"}\n]');
    expect(copyRows('json', cols, [])).toBe('[]');
  });

  // [flavor, table, expected first statement]
  const dialects: [Flavor, string | null, string][] = [
    ['postgres', '"public"."t"', `INSERT INTO "public"."t" ("id", "name", "note", "ok") VALUES (9007199254740993, 'a\tb', NULL, TRUE);`],
    ['mysql', '`shop`.`t`', "INSERT INTO `shop`.`t` (`id`, `name`, `note`, `ok`) VALUES (9007199254740993, 'a\tb', NULL, TRUE);"],
    ['sqlserver', '[dbo].[t]', `INSERT INTO [dbo].[t] ([id], [name], [note], [ok]) VALUES (9007199254740993, 'a\tb', NULL, 1);`],
    ['sqlite', null, `INSERT INTO "result" ("id", "name", "note", "ok") VALUES (9007199254740993, 'a\tb', NULL, 1);`],
  ];
  it.each(dialects)('writes INSERT statements for %s', (flavor, table, first) => {
    const out = copyRows('insert', columns, rows, { flavor, table }).split('\n');
    expect(out[0]).toBe(first);
    // Quotes doubled everywhere; backslashes doubled where the dialect reads them as escapes.
    const note = flavor === 'mysql' ? "'O''Brien \\\\ co'" : "'O''Brien \\ co'";
    expect(out.slice(1).join('\n')).toContain(`, ${note}, `);
  });

  it('writes binary values as the dialect spells bytes', () => {
    const bin: CopyCell[][] = [[{ kind: 'binary', length: 2, head_hex: 'beef' }]];
    const value = (flavor: Flavor) => /VALUES \((.*)\);/.exec(copyRows('insert', [col('b')], bin, { flavor, table: 't' }))![1];
    expect([value('postgres'), value('mysql'), value('sqlserver'), value('oracle')]).toEqual(["'\\xbeef'", "X'beef'", '0xbeef', "HEXTORAW('beef')"]);
  });

  it('refuses rows holding a shortened value in every format', () => {
    const cut: CopyCell[][] = [[{ kind: 'text', value: 'abc', truncated: true }]];
    const head: CopyCell[][] = [[{ kind: 'binary', length: 100, head_hex: 'ab' }]];
    for (const f of ['tsv', 'csv', 'json', 'insert'] as const) {
      expect(() => copyRows(f, [col('x')], cut)).toThrow(SHORTENED_COPY);
      expect(() => copyRows(f, [col('x')], head)).toThrow(SHORTENED_COPY);
    }
  });
});

describe('quoteIdent and tableOfQuery', () => {
  it('doubles the closing quote of each dialect', () => {
    expect([quoteIdent('a"b', 'postgres'), quoteIdent('a`b', 'mysql'), quoteIdent('a]b', 'sqlserver')]).toEqual(['"a""b"', '`a``b`', '[a]]b]']);
  });

  // [statement, table or null]
  const queries: [string, string | null][] = [
    ['select * from items', 'items'],
    ['SELECT id, name FROM public.items WHERE id > 3 ORDER BY id;', 'public.items'],
    ['select * from "My Schema" . "Odd ""t"""', '"My Schema"."Odd ""t"""'],
    ['select * from a join b on a.id = b.id', null],
    ['select * from a, b', null],
    ['select (select 1) from a', null],
    ['select * from a where id in (select id from b)', null],
    ['select 1', null],
    ['update a set x = 1', null],
  ];
  it.each(queries)('%s reads %s', (sql, table) => {
    expect(tableOfQuery(sql)).toBe(table);
  });
});
