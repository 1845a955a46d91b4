import { describe, expect, it } from 'vitest';
import type { ConnConfig } from '../../ipc/types';
import { addressOf, canImport, chosenRecords, chunks, previewRows, secretsBadge, type FoundConnection } from './importList';

const config = (over: Partial<ConnConfig> = {}) =>
  ({ engine: 'postgres', host: 'db', port: 5432, database: 'shop', username: 'ann', ...over }) as ConnConfig;
const found = (over: Partial<FoundConnection> = {}): FoundConnection => ({
  connection: { name: 'c', folder: null, environment: 'Local', favorite: false, config: config() },
  problem: null,
  duplicate_of: null,
  ...over,
});

describe('import preview', () => {
  it('starts duplicates and problems unchecked', () => {
    const rows = previewRows({ app: 'dbeaver', skipped: [], connections: [found(), found({ duplicate_of: 'Saved' }), found({ problem: 'Username is required.' })] });
    expect(rows.map((r) => r.checked)).toEqual([true, false, false]);
  });

  it('lets a problem row in only once its missing username is typed', () => {
    const missing = found({ problem: 'Username is required.', connection: { ...found().connection, config: config({ username: '' }) } });
    const other = found({ problem: 'Port must be between 1 and 65535.' });
    const rows = previewRows({ app: 'dbeaver', skipped: [], connections: [missing, other] });
    expect(rows.map(canImport)).toEqual([false, false]);
    rows[0].username = '  bob ';
    rows[1].username = 'bob';
    rows.forEach((r) => (r.checked = true));
    expect(rows.map(canImport)).toEqual([true, false]);
    expect(chosenRecords(rows).map((r) => r.config.username)).toEqual(['bob']);
  });

  it('sends at most 5000 records a call', () => {
    expect(chunks(Array.from({ length: 10001 }, (_, i) => i)).map((c) => c.length)).toEqual([5000, 5000, 1]);
    expect(chunks([])).toEqual([]);
  });

  it('labels secrets and addresses', () => {
    const c = found().connection;
    expect(secretsBadge(c)).toBeNull();
    expect(secretsBadge({ ...c, secrets: { password: 'x', ssh: [null] } })).toBe('password');
    expect(secretsBadge({ ...c, secrets: { password: null, ssh: [null, 'k'] } })).toBe('SSH secret');
    expect(addressOf(config())).toBe('db:5432/shop');
    expect(addressOf(config({ engine: 'sqlite', database: '/a.db' }))).toBe('/a.db');
  });
});
