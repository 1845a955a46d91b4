import { describe, expect, it } from 'vitest';
import type { ObjectNode } from '../../ipc/types';
import { namesOf, refFor } from './choices';

const node = (kind: string, name: string, database: string | null, schema: string | null = null): ObjectNode => ({
  kind, name, database, schema, expandable: true, row_estimate: null, comment: null, current: false,
});

describe('the names a compare side picks from', () => {
  const level = [node('schema', 'public', 'shop', 'public'), node('table', 'orders', 'shop'), node('schema', 'sales', 'shop', 'sales'),
    node('view', 'recent', 'shop'), node('schema', 'public', 'shop', 'public')];

  it('lists each name of a kind once, in the server\'s order', () => {
    const cases = [
      { kind: 'schema', names: ['public', 'sales'] },
      { kind: 'table', names: ['orders'] },
      { kind: 'database', names: [] },
    ];
    for (const c of cases) expect(namesOf(level, c.kind), c.kind).toEqual(c.names);
  });

  it('reads below the listed node of a typed name, and below a built one when the name is not listed', () => {
    const top = [node('database', 'shop', 'shop'), node('database', 'shop_v2', 'shop_v2')];
    const cases = [
      { what: 'a listed database', got: refFor(top, 'database', 'shop_v2', null), want: top[1] },
      { what: 'a typed database', got: refFor(top, 'database', 'archive', null), want: { kind: 'database', database: 'archive', schema: null, name: 'archive' } },
      { what: 'a listed schema', got: refFor(level, 'schema', 'shop', 'sales'), want: level[2] },
      { what: 'a schema of another database', got: refFor(level, 'schema', 'shop_v2', 'sales'), want: { kind: 'schema', database: 'shop_v2', schema: 'sales', name: 'sales' } },
    ];
    for (const c of cases) expect(c.got, c.what).toEqual(c.want);
  });
});
