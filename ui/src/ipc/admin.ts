// Typed calls of the activity monitor and of account administration.
import { commands, type ConfirmArg } from './commands';
import type { Guarded, ObjectRef } from './types';

/** A process id; one past 2^53 (Cassandra's connection hashes) comes as its digits. */
export type ProcessId = number | string;
export interface ProcessInfo {
  pid: ProcessId;
  /** The id as the server names it where the pid does not tell the process apart ("nodeB:7"). */
  label?: string | null;
  user: string | null; database: string | null; client: string | null; state: string | null;
  duration_ms: number | null; query: string | null; wait: string | null; blocked_by: ProcessId[]; active: boolean;
  /** One of this program's own sessions on the connection. */
  own?: boolean;
}
export interface LockInfo { pid: number; lock_type: string; mode: string; granted: boolean; object: string | null }
export interface MonitorSnapshot {
  version: string;
  connections: { used: number; max: number } | null;
  active_queries: number | null;
  long_running: number | null;
  blocked: number | null;
  replication: { role: string; lag_secs: number | null; replicas: number; state: string | null } | null;
  processes: ProcessInfo[];
  locks: LockInfo[];
  unavailable: string[];
  can_cancel: boolean;
  can_terminate: boolean;
}
export interface ServerSetting { name: string; value: string; unit: string | null; category: string | null; description: string | null }

export interface TableSize {
  object: ObjectRef; total_bytes: number; table_bytes: number; index_bytes: number; rows: number | null;
}

export type RoleFlag = 'login' | 'superuser' | 'createdb' | 'createrole' | 'inherit' | 'replication' | 'bypassrls';
export type PrivilegeLevel = 'server' | 'database' | 'schema' | 'schema_tables' | 'table';
export interface AccountRef { name: string; host: string | null }
export interface AccountModel {
  model: 'user_host' | 'role'; flags: RoleFlag[]; roles: boolean; connection_limit: boolean; valid_until: boolean;
  rename: boolean; lock: boolean; expire_password: boolean; resource_limits: boolean; owned_objects: boolean;
  levels: { level: PrivilegeLevel; privileges: string[] }[];
}
export interface AccountInfo {
  name: string; host: string | null; role: boolean; flags: RoleFlag[]; connection_limit: number | null;
  valid_until: string | null; member_of: AccountRef[]; locked: boolean | null; password_expired: boolean | null;
  auth_plugin: string | null; limits: unknown | null; system: boolean; current: boolean;
}
export interface AccountList { accounts: AccountInfo[]; unavailable: string[] }
export interface GrantInfo {
  level: PrivilegeLevel; database: string | null; schema: string | null; object: string | null; object_kind: string | null;
  privileges: { privilege: string; grantable: boolean }[];
}
export interface AccountPrivileges {
  grants: GrantInfo[]; default_privileges: unknown[]; owned: { database: string | null; owned: number; privileges: number }[];
  statements: string[]; unavailable: string[];
}
export interface AccountAttributes {
  flags: { flag: RoleFlag; on: boolean }[]; connection_limit: number | null; valid_until: string | null;
  locked: boolean | null; expire_password: boolean; limits: null;
}
export type GrantTarget =
  | { level: 'server' }
  | { level: 'database'; database: string }
  | { level: 'schema' | 'schema_tables'; database: string; schema: string }
  | { level: 'table'; database: string; schema: string | null; table: string };
export type UserChange =
  | { op: 'create'; account: AccountRef; role: boolean; password: string | null; attributes: AccountAttributes; member_of: AccountRef[] }
  | { op: 'drop'; account: AccountRef; role: boolean; reassign_to: string | null; drop_owned: boolean; database: string | null }
  | { op: 'grant'; account: AccountRef; target: GrantTarget; privileges: string[]; grant_option: boolean }
  | { op: 'revoke'; account: AccountRef; target: GrantTarget; privileges: string[]; grant_option_only: boolean }
  | { op: 'set_password'; account: AccountRef; password: string | null }
  | { op: 'alter'; account: AccountRef; attributes: AccountAttributes }
  | { op: 'rename'; account: AccountRef; new_name: string }
  | { op: 'grant_role'; account: AccountRef; role: AccountRef; admin_option: boolean }
  | { op: 'revoke_role'; account: AccountRef; role: AccountRef };

export const admin = {
  snapshot: (sessionId: string, longRunningSecs: number) =>
    commands.monitor_snapshot(sessionId, longRunningSecs) as Promise<MonitorSnapshot>,
  settings: (sessionId: string, search: string) => commands.server_settings(sessionId, search) as Promise<ServerSetting[]>,
  largestTables: (sessionId: string, database: string, limit: number) =>
    commands.largest_tables(sessionId, database, limit) as Promise<TableSize[]>,
  kill: (sessionId: string, pid: ProcessId, user: string | null, terminate: boolean, confirmation: ConfirmArg) =>
    commands.kill_process(sessionId, pid, user, terminate, confirmation),
  accounts: (sessionId: string) => commands.user_accounts(sessionId) as Promise<AccountList>,
  privileges: (sessionId: string, account: AccountRef, database: string) =>
    commands.user_privileges(sessionId, account as unknown as Record<string, unknown>, database) as Promise<AccountPrivileges>,
  preview: (sessionId: string, change: UserChange) =>
    commands.user_change_preview(sessionId, change as unknown as Record<string, unknown>),
  apply: (sessionId: string, change: UserChange, confirmation: ConfirmArg): Promise<Guarded<number>> =>
    commands.apply_user_change(sessionId, change as unknown as Record<string, unknown>, confirmation),
};
