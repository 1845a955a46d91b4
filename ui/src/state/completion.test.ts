import { CompletionContext, type CompletionResult, type CompletionSource } from '@codemirror/autocomplete';
import { MySQL, PostgreSQL, type SQLDialect } from '@codemirror/lang-sql';
import { EditorState } from '@codemirror/state';
import { describe, expect, it } from 'vitest';
import type { SchemaModel } from '../ipc/types';
import { completionSchema, pickDefaultSchema, sqlSupport } from './completion';

const column = (name: string, data_type = 'integer') => ({ name, data_type, nullable: true, primary_key: false });
const table = (schema: string | null, name: string, columns: string[], kind = 'table') => ({
  object: { kind, database: null, schema, name },
  columns: columns.map((c) => column(c)),
});

const shop: SchemaModel = {
  tables: [
    table('public', 'customers', ['id', 'email']),
    table('public', 'orders', ['id', 'customer_id', 'total']),
    table('public', 'big_orders', ['id', 'total'], 'view'),
    table('audit', 'events', ['at', 'what']),
  ],
  foreign_keys: [],
  truncated: false,
};

// The labels the editor would offer with the cursor at `|`, from the editor's own
// SQL language and its completion sources.
async function offered(text: string, model: SchemaModel, dialect: SQLDialect, flavor: 'postgres' | 'mysql', wanted: string | null = null) {
  const { namespace, defaultSchema } = completionSchema(model, flavor, wanted);
  const pos = text.indexOf('|');
  const doc = text.replace('|', '');
  const state = EditorState.create({ doc, extensions: [sqlSupport({ dialect, schema: namespace, defaultSchema })] });
  const labels: string[] = [];
  for (const source of state.languageDataAt<CompletionSource>('autocomplete', pos)) {
    const r = (await source(new CompletionContext(state, pos, true))) as CompletionResult | null;
    if (r) labels.push(...r.options.map((o) => o.label));
  }
  return labels;
}

describe('editor completion from the schema model', () => {
  it('offers tables and views of the default schema without their schema name', async () => {
    const labels = await offered('select * from cust|', shop, PostgreSQL, 'postgres');
    expect(labels).toContain('customers');
    expect(labels).toContain('big_orders');
    expect(labels).toContain('audit');
    expect(labels).not.toContain('events');
  });

  it('resolves an alias to its table and offers its columns', async () => {
    expect(await offered('select c.| from customers c', shop, PostgreSQL, 'postgres')).toEqual(expect.arrayContaining(['id', 'email']));
    expect(await offered('select o.| from public.orders as o join customers c on true', shop, PostgreSQL, 'postgres')).toEqual(
      expect.arrayContaining(['customer_id', 'total']),
    );
  });

  // A new text is parsed only so far at first (3000 characters, and what a time
  // budget allows); completion must not read that partial tree.
  it.each([
    ['an alias named far past the cursor', `select c.| from ${' '.repeat(5000)}customers c`, ['id', 'email']],
    ['a statement far into the text', `${'select 1;\n'.repeat(600)}select o.| from public.orders o`, ['customer_id', 'total']],
    ['a schema far into the text', `${'-- note\n'.repeat(800)}select * from audit.|`, ['events']],
  ])('completes from the whole text: %s', async (_, text, expected) => {
    expect(await offered(text, shop, PostgreSQL, 'postgres')).toEqual(expect.arrayContaining(expected));
  });

  it('offers the tables of a named schema after its dot', async () => {
    expect(await offered('select * from audit.|', shop, PostgreSQL, 'postgres')).toEqual(['events']);
  });

  it('takes the tab’s schema over the usual one, and MySQL’s database as its schema', async () => {
    expect(await offered('select * from |', shop, PostgreSQL, 'postgres', 'audit')).toContain('events');
    // public follows the tab's schema on the search path, so its tables are named bare too.
    expect(await offered('select * from cust|', shop, PostgreSQL, 'postgres', 'audit')).toContain('customers');
    expect(await offered('select c.| from customers c', shop, PostgreSQL, 'postgres', 'audit')).toEqual(expect.arrayContaining(['id', 'email']));
    const maria: SchemaModel = { tables: [table('shop', 'products', ['sku'])], foreign_keys: [], truncated: false };
    expect(await offered('select p.| from products p', maria, MySQL, 'mysql')).toContain('sku');
  });

  it('marks views apart from tables and gives each column its type', () => {
    const { namespace } = completionSchema(shop, 'postgres');
    const pub = namespace.public as unknown as Record<string, { self: { type: string }; children: { label: string; detail: string }[] }>;
    expect(pub.big_orders.self.type).toBe('view');
    expect(pub.customers.self.type).toBe('type');
    expect(pub.customers.children[0]).toMatchObject({ label: 'id', detail: 'integer' });
  });
});

describe('the schema unqualified names mean', () => {
  // [schemas in the model, flavor, the tab's schema, the user, expected]
  const cases: [string[], Parameters<typeof pickDefaultSchema>[1], string | null, string | null, string | undefined][] = [
    [['audit', 'public'], 'postgres', null, null, 'public'],
    [['audit', 'public'], 'postgres', 'audit', null, 'audit'],
    [['audit', 'public'], 'postgres', 'gone', null, 'public'],
    [['audit', 'sales'], 'postgres', null, null, undefined],
    [['shop'], 'mysql', null, null, 'shop'],
    [['dbo', 'hr'], 'sqlserver', null, null, 'dbo'],
    [['HR', 'SCOTT'], 'oracle', null, 'scott', 'SCOTT'],
    [['main', 'ext'], 'duckdb', null, null, 'main'],
    [[], 'sqlite', null, null, undefined],
  ];
  it.each(cases)('%j on %s (tab %s, user %s) → %s', (schemas, flavor, wanted, user, expected) => {
    expect(pickDefaultSchema(schemas, flavor, wanted, user)).toBe(expected);
  });
});
