// The pure part of the import dialog: what a read answers, which rows may be
// imported, and the chunks the import is sent in.
import type { ConnConfig, Environment, SshHop } from '../../ipc/types';

export type SourceApp = 'tableplus' | 'dbeaver' | 'sequel_ace' | 'sequel_pro' | 'datagrip' | 'navicat' | 'beekeeper';

export const SOURCE_APPS: { app: SourceApp; label: string }[] = [
  { app: 'dbeaver', label: 'DBeaver' },
  { app: 'datagrip', label: 'DataGrip and JetBrains IDEs' },
  { app: 'tableplus', label: 'TablePlus' },
  { app: 'sequel_ace', label: 'Sequel Ace' },
  { app: 'sequel_pro', label: 'Sequel Pro' },
  { app: 'beekeeper', label: 'Beekeeper Studio' },
  { app: 'navicat', label: 'Navicat' },
];

export function appLabel(app: string): string {
  return SOURCE_APPS.find((a) => a.app === app)?.label ?? app;
}

export interface DetectedSource {
  app: SourceApp;
  path: string;
  label: string;
}

export interface ConnectionImport {
  name: string;
  folder: string | null;
  environment: Environment;
  favorite: boolean;
  config: ConnConfig;
  secrets?: { password: string | null; ssh: (string | null)[] };
}

export interface FoundConnection {
  connection: ConnectionImport;
  problem: string | null;
  duplicate_of: string | null;
  /** What typing clears the problem: "username", "ssh_username:{hop}". */
  missing?: string[];
}

export interface SourceRead {
  app: SourceApp;
  connections: FoundConnection[];
  skipped: string[];
  /** Connections offered with a setting the file wrote in a way not understood, taken at its strictest. */
  notes?: string[];
}

/** One preview row as the user edits it. */
export interface PreviewRow {
  found: FoundConnection;
  checked: boolean;
  /** Typed for a candidate whose problem is its missing username. */
  username: string;
  /** Typed SSH usernames and passwords, by hop in chain order. */
  sshUsers: string[];
  sshPasswords: string[];
}

export const MAX_PER_CALL = 5000;

export function previewRows(read: SourceRead): PreviewRow[] {
  return read.connections.map((found) => ({
    found,
    // Already saved ones and ones with a problem start unchecked.
    checked: !found.duplicate_of && !found.problem,
    username: '',
    sshUsers: [],
    sshPasswords: [],
  }));
}

/** The SSH hops in chain order: the jump hosts, then the SSH host. */
export function routeHops(c: ConnConfig): SshHop[] {
  return c.ssh ? [...c.ssh.jumps, c.ssh.host] : [];
}

/** The hops whose username the row must be given before it imports. */
export function missingSshUsers(found: FoundConnection): number[] {
  return (found.missing ?? []).filter((m) => m.startsWith('ssh_username:')).map((m) => Number(m.slice('ssh_username:'.length)));
}

export function missingUsername(found: FoundConnection): boolean {
  if (found.missing) return found.missing.includes('username');
  return !!found.problem && found.connection.config.username.trim() === '';
}

/** Password hops with no saved secret: their password may be typed. */
export function sshPasswordHops(c: ConnectionImport): number[] {
  return routeHops(c.config).flatMap((hop, i) => (hop.auth.method === 'password' && !c.secrets?.ssh?.[i] ? [i] : []));
}

/** What keeps a row from importing: the missing entries by name, else the core's own words. */
export function problemText(found: FoundConnection, hops: SshHop[]): string {
  const names = [
    ...(missingUsername(found) ? ['username'] : []),
    ...missingSshUsers(found).map((h) => (hops.length > 1 ? `SSH username at ${hops[h]?.host}` : 'SSH username')),
  ];
  if (names.length === 0) return found.problem ?? '';
  const listed = names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
  return `${listed[0].toUpperCase()}${listed.slice(1)} ${names.length === 1 ? 'is' : 'are'} required.`;
}

/** A row with a problem may be imported only once everything it misses is typed. */
export function canImport(row: PreviewRow): boolean {
  if (!row.found.problem) return true;
  const users = missingSshUsers(row.found);
  const username = missingUsername(row.found);
  if (!username && users.length === 0) return false;
  return (!username || row.username.trim() !== '') && users.every((i) => (row.sshUsers[i] ?? '').trim() !== '');
}

/** The records to send, with what was typed put in. */
export function chosenRecords(rows: PreviewRow[]): ConnectionImport[] {
  return rows
    .filter((r) => r.checked && canImport(r))
    .map((r) => {
      const c = r.found.connection;
      let config = r.username.trim() ? { ...c.config, username: r.username.trim() } : c.config;
      if (config.ssh && r.sshUsers.some((u) => u && u.trim())) {
        const hops = routeHops(config).map((hop, i) => (r.sshUsers[i]?.trim() ? { ...hop, username: r.sshUsers[i].trim() } : hop));
        config = { ...config, ssh: { jumps: hops.slice(0, -1), host: hops[hops.length - 1] } };
      }
      if (!r.sshPasswords.some((p) => !!p)) return config === c.config ? c : { ...c, config };
      const ssh = routeHops(config).map((_, i) => r.sshPasswords[i] || (c.secrets?.ssh?.[i] ?? null));
      return { ...c, config, secrets: { password: c.secrets?.password ?? null, ssh } };
    });
}

export function chunks<T>(items: T[], size = MAX_PER_CALL): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

export function secretsBadge(c: ConnectionImport): string | null {
  const password = !!c.secrets?.password;
  const ssh = (c.secrets?.ssh ?? []).some((s) => !!s);
  if (password && ssh) return 'password + SSH secret';
  if (password) return 'password';
  if (ssh) return 'SSH secret';
  return null;
}

export function addressOf(c: ConnConfig): string {
  if (c.engine === 'sqlite' || c.engine === 'duckdb') return c.database;
  const host = `${c.host}:${c.port}`;
  return c.database ? `${host}/${c.database}` : host;
}

/** The TLS mode as it will be saved; none for the file engines. */
export function tlsLabel(c: ConnConfig): string {
  if (c.engine === 'sqlite' || c.engine === 'duckdb') return '';
  return c.ssl_mode;
}

/** The SSH route as it will be saved: each hop as user@host:port, in the order they are reached; none for the file engines. */
export function routeLabel(c: ConnConfig): string {
  if (c.engine === 'sqlite' || c.engine === 'duckdb') return '';
  const hops = routeHops(c);
  if (hops.length === 0) return 'direct';
  return hops.map((h) => `${h.username ? h.username + '@' : ''}${h.host}:${h.port}`).join(' → ');
}
