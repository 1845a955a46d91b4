import { describe, expect, it } from 'vitest';
import type { ConnConfig } from '../../ipc/types';
import { addressOf, canImport, chosenRecords, chunks, previewRows, problemText, routeHops, routeLabel, secretsBadge, tlsLabel, type FoundConnection } from './importList';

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

  // A DBeaver tunnel keeps its SSH user in DBeaver's credentials file: the
  // row asks for it (and the database user), and the record sent carries
  // what was typed, an SSH password in the hop's secret.
  const hop = (host: string, username = '') => ({ host, port: 22, username, auth: { method: 'password' as const } });
  const tunnelled = (over: Partial<ConnConfig> = {}) =>
    found({
      problem: 'Each SSH host needs a username of at most 128 characters.',
      missing: ['username', 'ssh_username:1'],
      connection: {
        ...found().connection,
        config: config({ username: '', ssh: { jumps: [hop('jump', 'j')], host: hop('bastion') }, ...over }),
      },
    });

  it('lets a tunnelled row in only once its database and SSH users are typed', () => {
    const rows = previewRows({ app: 'dbeaver', skipped: [], connections: [tunnelled()] });
    rows[0].checked = true;
    expect(canImport(rows[0])).toBe(false);
    rows[0].username = 'ann';
    expect(canImport(rows[0])).toBe(false);
    rows[0].sshUsers = [, ' ops '] as string[];
    expect(canImport(rows[0])).toBe(true);
    rows[0].sshPasswords = ['', 'hop secret'];
    const [sent] = chosenRecords(rows);
    expect(sent.config.username).toBe('ann');
    expect(sent.config.ssh?.jumps.map((h) => h.username)).toEqual(['j']);
    expect(sent.config.ssh?.host.username).toBe('ops');
    expect(sent.secrets?.ssh).toEqual([null, 'hop secret']);
  });

  it('names what a row misses, else gives the core\'s words', () => {
    const t = tunnelled();
    expect(problemText(t, routeHops(t.connection.config))).toBe('Username and SSH username at bastion are required.');
    const onlySsh = found({ problem: 'x', missing: ['ssh_username:0'], connection: { ...found().connection, config: config({ ssh: { jumps: [], host: hop('b') } }) } });
    expect(problemText(onlySsh, routeHops(onlySsh.connection.config))).toBe('SSH username is required.');
    expect(problemText(found({ problem: 'Port must be between 1 and 65535.', missing: [] }), [])).toBe('Port must be between 1 and 65535.');
  });

  it('keeps a row whose problem typing cannot clear out', () => {
    const rows = previewRows({ app: 'dbeaver', skipped: [], connections: [found({ problem: 'Port must be between 1 and 65535.', missing: [] })] });
    rows[0].username = 'bob';
    rows[0].checked = true;
    expect(canImport(rows[0])).toBe(false);
    expect(chosenRecords(rows)).toEqual([]);
  });

  it('shows the TLS mode and the SSH route that will be saved', () => {
    expect(tlsLabel(config({ ssl_mode: 'verify-full' }))).toBe('verify-full');
    expect(tlsLabel(config({ engine: 'sqlite', ssl_mode: 'prefer' }))).toBe('');
    expect(routeLabel(config({ ssh: null }))).toBe('direct');
    expect(routeLabel(config({ engine: 'sqlite', ssh: null }))).toBe('');
    expect(routeLabel(tunnelled().connection.config)).toBe('j@jump:22 → bastion:22');
  });
});
