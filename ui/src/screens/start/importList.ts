// The pure part of the import dialog: what a read answers, which rows may be
// imported, and the chunks the import is sent in.
import type { ConnConfig, Environment } from '../../ipc/types';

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
}

export interface SourceRead {
  app: SourceApp;
  connections: FoundConnection[];
  skipped: string[];
}

/** One preview row as the user edits it. */
export interface PreviewRow {
  found: FoundConnection;
  checked: boolean;
  /** Typed for a candidate whose problem is its missing username. */
  username: string;
}

export const MAX_PER_CALL = 5000;

export function previewRows(read: SourceRead): PreviewRow[] {
  return read.connections.map((found) => ({
    found,
    // Already saved ones and ones with a problem start unchecked.
    checked: !found.duplicate_of && !found.problem,
    username: '',
  }));
}

/** A row with a problem may be imported only once its missing username is typed. */
export function canImport(row: PreviewRow): boolean {
  if (!row.found.problem) return true;
  return row.found.connection.config.username.trim() === '' && row.username.trim() !== '';
}

/** The records to send, with any typed username put in. */
export function chosenRecords(rows: PreviewRow[]): ConnectionImport[] {
  return rows
    .filter((r) => r.checked && canImport(r))
    .map((r) => {
      if (!r.username.trim()) return r.found.connection;
      return { ...r.found.connection, config: { ...r.found.connection.config, username: r.username.trim() } };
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
