// Pure parts of the connection form: defaults, client-side checks with the
// core's own sentences, the SSH host-key detail, and the secrets of SSH hops,
// which the store keeps by position in the chain (jumps, then the SSH host).
import type { ConnConfig, ConnectionDraft, EngineInfo, ErrorReply, PasswordChange, SavedConnection, SshHop, SslMode } from '../../ipc/types';
import { bridgeMode } from '../../ipc/bridge';
import { pathWorded } from '../../format/paths';

/** D1 is reached through Cloudflare's API; its host is an advanced setting. */
export const CLOUDFLARE_API_HOST = 'api.cloudflare.com';

/**
 * The host a draft proposes when its engine is picked: none for a file, the
 * Cloudflare API for D1, else what was typed (localhost when nothing, or only
 * a proposal of another engine, was there).
 */
export function hostForEngine(engine: EngineInfo | null, current: string): string {
  if (engine?.file_based) return '';
  const proposed = current === '' || current === 'localhost' || current === CLOUDFLARE_API_HOST;
  if (engine?.engine === 'd1') return proposed ? CLOUDFLARE_API_HOST : current;
  // An empty endpoint host reaches the region's own DynamoDB endpoint.
  if (engine?.engine === 'dynamodb') return proposed ? '' : current;
  return proposed ? 'localhost' : current;
}

export function emptyConfig(engine: EngineInfo | null): ConnConfig {
  return {
    engine: engine?.engine ?? 'postgres',
    host: hostForEngine(engine, ''),
    port: engine?.default_port ?? 0,
    database: '',
    username: '',
    ssl_mode: defaultSslMode(engine?.engine ?? null),
    connect_timeout_secs: 10,
    tls_files: { ca_file: null, client_cert_file: null, client_key_file: null },
    ssh: null,
    read_only: false,
    options: { keepalive_secs: 60, connect_retries: 0, idle_timeout_mins: 0, pool_size: 4 },
    auth: { method: 'password' },
    properties: {},
  };
}

// ---- SSH hops and their secrets ----

/** A hop as the form edits it: `origin` is its index in the saved chain, null for a new hop. */
export interface FormHop {
  hop: SshHop;
  origin: number | null;
  /** What the user entered for its secret in this form; null = nothing entered. */
  secret: PasswordChange | null;
}

/** The chain in the order the store numbers secrets: jumps first, then the SSH host. */
export function chainOf(config: ConnConfig): SshHop[] {
  return config.ssh ? [...config.ssh.jumps, config.ssh.host] : [];
}

export function formHops(saved: SavedConnection | null, config: ConnConfig): FormHop[] {
  return chainOf(config).map((hop, i) => ({ hop, origin: saved ? i : null, secret: null }));
}

function needsSecret(hop: SshHop): boolean {
  return hop.auth.method !== 'agent';
}

export interface SecretPlan {
  changes: PasswordChange[];
  /** Indexes (in the new chain) whose secret the user must enter again, because the hop moved. */
  ask: number[];
}

/**
 * The `ssh_secrets` list to send. "keep" at index i keeps whatever secret sat
 * at i before, so it is only right for a hop still at its old index. A hop
 * that moved needs its secret again ("set", or "clear" for none); an agent hop
 * needs none and is cleared.
 */
export function sshSecretPlan(hops: FormHop[]): SecretPlan {
  const changes: PasswordChange[] = [];
  const ask: number[] = [];
  hops.forEach((h, i) => {
    if (h.secret) changes.push(h.secret);
    else if (!needsSecret(h.hop)) changes.push(h.origin === i ? { action: 'keep' } : { action: 'clear' });
    else if (h.origin === i) changes.push({ action: 'keep' });
    // A new hop has no saved secret to lose: none entered means none, and
    // "keep" would take the secret of the hop that sat at its index before.
    else if (h.origin === null) changes.push({ action: 'clear' });
    else {
      changes.push({ action: 'keep' });
      ask.push(i);
    }
  });
  return { changes, ask };
}

export function configWithHops(config: ConnConfig, hops: FormHop[]): ConnConfig {
  if (hops.length === 0) return { ...config, ssh: null };
  const chain = hops.map((h) => h.hop);
  return { ...config, ssh: { host: chain[chain.length - 1], jumps: chain.slice(0, -1) } };
}

// ---- host-key trust ----

export interface HostKeyDetail {
  host: string;
  port: number;
  keyType: string;
  fingerprint: string;
}

/** Splits "Host {}:{} · {} · {}"; the port follows the last ":" because a host may be an IPv6 address. */
export function parseHostKeyDetail(detail: string | null): HostKeyDetail | null {
  if (!detail) return null;
  const parts = detail.split(' \u00b7 ');
  if (parts.length !== 3 || !parts[0].startsWith('Host ')) return null;
  const address = parts[0].slice('Host '.length);
  const colon = address.lastIndexOf(':');
  if (colon <= 0) return null;
  let host = address.slice(0, colon);
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  const portText = address.slice(colon + 1);
  if (!/^\d{1,5}$/.test(portText)) return null;
  const port = Number(portText);
  if (port > 65535) return null;
  return { host, port, keyType: parts[1], fingerprint: parts[2] };
}

/**
 * The key a host-key refusal offers to trust: an unknown key, or a changed one
 * the program's own file recorded (its detail ends with the key's line). A
 * changed key in the user's own file offers nothing: the program never
 * writes that file.
 */
export interface HostKeyOffer {
  changed: boolean;
  key: HostKeyDetail;
}

export function hostKeyOffer(error: ErrorReply): HostKeyOffer | null {
  if (error.code !== 'SSH_HOST_KEY_UNKNOWN' && error.code !== 'SSH_HOST_KEY_CHANGED') return null;
  const lines = (error.detail ?? '').split('\n');
  const key = parseHostKeyDetail(lines[lines.length - 1]);
  return key ? { changed: error.code === 'SSH_HOST_KEY_CHANGED', key } : null;
}

// ---- client-side checks (the same sentences the core answers) ----

export type FieldErrors = Partial<Record<'name' | 'host' | 'port' | 'username' | 'database' | 'timeout' | 'ssh' | 'tls' | 'options', string>>;

const CONTROL = /[\u0000-\u001f\u007f]/;

/** What stops a Test: every flagged field but the name, which a test does not use. */
export function testErrors(errors: FieldErrors): string | null {
  const { name: _name, ...rest } = errors;
  return Object.values(rest).find((m) => !!m) ?? null;
}

/** The core's sentence for an Oracle form without a service name; each connect would refuse it. */
const ORACLE_NO_SERVICE = 'Enter the service name (for example FREEPDB1 or ORCLPDB1).';

export function checkDraft(draft: ConnectionDraft, engine: EngineInfo | null, mode: string | null = bridgeMode()): FieldErrors {
  const e: FieldErrors = {};
  const c = draft.config;
  const name = draft.name.trim();
  if (name.length < 1 || [...name].length > 200) e.name = 'Connection name must be 1–200 characters.';
  if (engine?.file_based) {
    if (c.database !== ':memory:' && c.database.trim() === '') e.database = 'Choose a database file, or enter :memory: for a temporary database.';
    else if (c.database !== ':memory:' && !c.database.startsWith('/')) e.database = pathWorded('The database file must be chosen with the file dialog (absolute paths).', mode);
    if (c.ssh) e.ssh = 'A local database file cannot use an SSH tunnel.';
  } else if (c.engine !== 'bigquery' && c.engine !== 'dynamodb' && c.engine !== 'd1') {
    // Cassandra and ScyllaDB take a list of contact points, "db1, db2:9043".
    const hosts = c.engine === 'cassandra' || c.engine === 'scylladb' ? c.host.split(',').map((h) => h.trim()).filter((h) => h !== '') : [c.host.trim()];
    if (hosts.every((h) => h === '')) e.host = 'Host is required.';
    else if (CONTROL.test(c.host) || hosts.some((h) => /\s/.test(h))) e.host = 'Host contains characters that are not allowed.';
    if (!Number.isInteger(c.port) || c.port < 1 || c.port > 65535) e.port = 'Port must be between 1 and 65535.';
    if (c.engine === 'oracle' && c.database.trim() === '') e.database = ORACLE_NO_SERVICE;
  } else if (c.engine === 'dynamodb' && c.host.trim() !== '') {
    if (CONTROL.test(c.host) || /\s/.test(c.host.trim())) e.host = 'Host contains characters that are not allowed.';
    if (!Number.isInteger(c.port) || c.port < 1 || c.port > 65535) e.port = 'Port must be between 1 and 65535.';
  }
  if ([...c.username].length > 128 || [...c.database].length > 128) {
    if (!engine?.file_based) e.username = 'Username and database must be at most 128 characters.';
  }
  if (CONTROL.test(c.username) || (!engine?.file_based && CONTROL.test(c.database))) {
    e.username = 'Username and database cannot contain control characters.';
  }
  if (!Number.isInteger(c.connect_timeout_secs) || c.connect_timeout_secs < 1 || c.connect_timeout_secs > 300) {
    e.timeout = 'Connect timeout must be between 1 and 300 seconds.';
  }
  if (c.ssh) {
    const chain = chainOf(c);
    if (c.ssh.jumps.length > 4) e.ssh = 'At most 4 jump hosts are supported.';
    else if (chain.some((h) => h.host.trim() === '')) e.ssh = 'SSH host is required.';
    else if (chain.some((h) => !Number.isInteger(h.port) || h.port < 1 || h.port > 65535)) e.ssh = 'SSH port must be between 1 and 65535.';
    else if (chain.some((h) => h.username.trim() === '' || [...h.username].length > 128)) e.ssh = 'Each SSH host needs a username of at most 128 characters.';
    else if (chain.some((h) => h.auth.method === 'private_key' && !h.auth.path.startsWith('/'))) e.ssh = pathWorded('SSH key files must be chosen with the file dialog (absolute paths).', mode);
  }
  const tls = c.tls_files;
  if ([tls.ca_file, tls.client_cert_file, tls.client_key_file].some((f) => f !== null && !f.startsWith('/'))) {
    e.tls = pathWorded('Certificate files must be chosen with the file dialog (absolute paths).', mode);
  } else if (tls.client_key_file && !tls.client_cert_file) {
    e.tls = 'Choose the client certificate for this key.';
  }
  const o = c.options;
  if (o.keepalive_secs > 7200) e.options = 'Keepalive must be at most 7200 seconds.';
  else if (o.connect_retries > 10) e.options = 'At most 10 connect retries are allowed.';
  else if (o.idle_timeout_mins > 1440) e.options = 'Idle timeout must be at most 1440 minutes.';
  else if (o.pool_size < 1 || o.pool_size > 32) e.options = 'Pool size must be between 1 and 32.';
  return e;
}

/** How New… settles on a database file: whether a path exists, the question when it does, and the dialog again. */
export interface NewFileSteps {
  exists: (path: string) => Promise<boolean>;
  /** 'open' takes the file as it is, 'another' asks for another name, null takes none. */
  ask: (name: string) => Promise<'open' | 'another' | null>;
  pickAgain: () => Promise<string | null>;
}

/**
 * The path New… takes, starting from the dialog's first answer: a new one,
 * or an existing file the user chose to open as it is (its data is never
 * replaced); null when the user gave up.
 */
export async function newDatabaseFile(first: string | null, steps: NewFileSteps): Promise<string | null> {
  let path = first;
  while (path) {
    if (!(await steps.exists(path))) return path;
    const answer = await steps.ask(path.split('/').pop() || path);
    if (answer === 'open') return path;
    if (answer === null) return null;
    path = await steps.pickAgain();
  }
  return null;
}

/** Why Load databases cannot ask Cloudflare with this account ID (the core's own check); null when it can. */
export function d1AccountError(accountId: string | undefined): string | null {
  return /^[0-9a-fA-F]{32}$/.test((accountId ?? '').trim()) ? null : 'Enter the Cloudflare account ID (32 hexadecimal characters).';
}

/** Which form field a core validation sentence belongs to. */
export function fieldOfMessage(message: string): keyof FieldErrors | null {
  if (/^Connection name/.test(message)) return 'name';
  if (/^Host /.test(message)) return 'host';
  if (/^Port /.test(message)) return 'port';
  if (/^Username/.test(message)) return 'username';
  if (/^Connect timeout/.test(message)) return 'timeout';
  if (/SSH|jump host/.test(message)) return 'ssh';
  if (/Certificate files|client certificate/.test(message)) return 'tls';
  if (/^(Keepalive|At most 10 connect|Idle timeout|Pool size)/.test(message)) return 'options';
  if (/database file|:memory:|^Enter the service name/.test(message)) return 'database';
  return null;
}

/** The host/database line of a connection in lists. */
export function connectionSummary(c: ConnConfig, fileBased: boolean): string {
  if (fileBased) return c.database;
  // BigQuery has no host field: it reaches its endpoint (Google's unless one is set).
  if (c.engine === 'bigquery') {
    const endpoint = (c.properties?.endpoint ?? '').trim().replace(/^https?:\/\//i, '').replace(/\/+$/, '') || 'bigquery.googleapis.com';
    return c.database ? `${endpoint} / ${c.database}` : endpoint;
  }
  const host = c.host + (c.port ? `:${c.port}` : '');
  return c.database ? `${host} / ${c.database}` : host;
}

/** A URL for "Copy as URL", never with the password. */
export function connectionUrl(c: ConnConfig): string {
  const user = c.username ? encodeURIComponent(c.username) + '@' : '';
  if (c.engine === 'sqlite' || c.engine === 'duckdb') return `${c.engine}://${c.database}`;
  const port = c.port ? `:${c.port}` : '';
  const host = c.host.includes(':') && !c.host.includes(',') ? `[${c.host}]` : c.host;
  const db = c.database ? '/' + encodeURIComponent(c.database) : '';
  return `${c.engine}://${user}${host}${port}${db}`;
}

// ---- SSL mode ----

/**
 * Engines whose every request goes over HTTPS with a key, a token or a
 * password in it; a new connection of theirs checks the certificate and the
 * host name before anything is sent.
 */
export const HTTPS_ENGINES: ReadonlySet<string> = new Set([
  'clickhouse', 'snowflake', 'bigquery', 'dynamodb', 'elasticsearch', 'neo4j', 'libsql', 'd1',
]);

/** The SSL mode of a new connection of a wire-protocol engine: its clients' usual default. */
export const FORM_SSL_MODE: SslMode = 'prefer';

/** The SSL mode a new connection of the engine starts on. */
export function defaultSslMode(engine: string | null): SslMode {
  return engine !== null && HTTPS_ENGINES.has(engine) ? 'verify-full' : FORM_SSL_MODE;
}

/**
 * The SSL mode when an engine is picked for a new connection, `from` being the
 * engine picked before (null for none): an HTTPS engine starts at verify-full;
 * another keeps a mode the user chose, but not the default of the engine before.
 */
export function sslModeForEngine(engine: string, current: SslMode, from: string | null = null): SslMode {
  if (HTTPS_ENGINES.has(engine)) return 'verify-full';
  return current === defaultSslMode(from) ? FORM_SSL_MODE : current;
}

export const TLS_OFF_NOTE = 'TLS is off: passwords and data cross the network unencrypted.';
export const TLS_OPTIONAL_NOTE = 'TLS is optional: the connection may fall back to plain text.';
export const NO_FALLBACK_NOTE =
  'prefer never falls back to plain text here: the connection always uses TLS without verifying the server certificate. A server without client TLS needs disable.';
// Engines whose prefer is require: TLS or nothing.
const PREFER_REQUIRES_TLS = new Set(['cassandra', 'scylladb']);
export const NOT_VERIFIED_NOTE = "The server certificate is not verified, so the server's identity is not checked.";

/**
 * The warning beside the SSL mode when the mode lets the password, key or
 * token reach a server whose certificate is not checked; null when it is
 * checked, or when the mode does not decide (an SSH tunnel carries a plain
 * connection; DynamoDB without an endpoint host always checks AWS's).
 */
export function sslModeNote(config: ConnConfig): string | null {
  const engine = config.engine;
  if (engine === 'sqlite' || engine === 'duckdb') return null;
  if (engine === 'dynamodb' && config.host.trim() === '') return null;
  switch (config.ssl_mode) {
    case 'disable':
      // BigQuery's address comes from its endpoint, and disable still checks the certificate.
      if (engine === 'bigquery' || config.ssh) return null;
      return TLS_OFF_NOTE;
    case 'prefer':
      // Oracle's prefer is plain TCP; over HTTPS prefer never falls back, it only skips the checks.
      if (engine === 'oracle') return config.ssh ? null : TLS_OFF_NOTE;
      if (PREFER_REQUIRES_TLS.has(engine)) return NO_FALLBACK_NOTE;
      return HTTPS_ENGINES.has(engine) ? NOT_VERIFIED_NOTE : TLS_OPTIONAL_NOTE;
    case 'require':
      return NOT_VERIFIED_NOTE;
    default:
      return null;
  }
}

// ---- URL paste ----

// Schemes whose parsed SSL mode is only the parser's starting value when the
// URL says nothing about TLS. The others choose it by scheme (rediss, neo4j+s,
// mongodb+srv, redis without TLS...) or talk HTTPS only.
const SSL_BY_FORM = new Set([
  'postgres', 'postgresql', 'cockroach', 'cockroachdb', 'redshift', 'greenplum', 'cloudberry', 'mysql', 'mariadb',
  'sqlserver', 'mssql', 'oracle', 'vertica',
]);
// Query keys are compared as the parser compares them: exactly.
const TLS_KEYS = new Set([
  'sslmode', 'ssl-mode', 'ssl_mode', 'ssl', 'tls', 'secure', 'encrypt', 'trustServerCertificate', 'trustservercertificate',
]);

/**
 * The SSL mode for a pasted URL: the parsed one when the URL chose it (a TLS
 * key in its query, or a scheme that implies one), else the form's default,
 * as a new connection typed into the form would have.
 */
export function pastedSslMode(url: string, parsed: SslMode): SslMode {
  const m = /^([a-z][a-z0-9+.-]*):\/\/([^?#]*)(\?[^#]*)?/i.exec(url.trim());
  if (!m || !SSL_BY_FORM.has(m[1].toLowerCase())) return parsed;
  const query = m[3]?.slice(1) ?? '';
  for (const pair of query.split('&')) {
    const key = decodeURIComponentSafe(pair.split('=')[0]);
    if (TLS_KEYS.has(key)) return parsed;
  }
  return FORM_SSL_MODE;
}

function decodeURIComponentSafe(text: string): string {
  try {
    return decodeURIComponent(text.replace(/\+/g, ' '));
  } catch {
    return text;
  }
}

// ---- what the form says about errors ----

const NOT_CHANGED = ' The saved password was not changed.';

/**
 * An error as the form shows it: a connection that was never saved has no
 * saved password to speak of.
 */
export function formError(error: ErrorReply, saved: boolean): ErrorReply {
  if (saved || !error.action?.includes(NOT_CHANGED)) return error;
  return { ...error, action: error.action.replace(NOT_CHANGED, '') };
}

/** The label of the field an engine's sign-in secret is typed into. */
export function secretFieldLabel(engine: string): string {
  if (engine === 'libsql' || engine === 'd1') return 'API token';
  if (engine === 'dynamodb') return 'Secret access key';
  if (engine === 'elasticsearch') return 'Password (or API key when no username)';
  return 'Password';
}

/** The field as a sentence names it: "Password (or API key …)" is the password; an acronym such as API keeps its case. */
function fieldInSentence(label: string): string {
  const field = label.replace(/\s*\(.*\)$/, '');
  return /^[A-Z]{2}/.test(field) ? field : field.charAt(0).toLowerCase() + field.slice(1);
}

/**
 * What a failed save says when the secret store cannot keep the engine's
 * secret, and the button that leaves it empty where that is a way on (D1
 * answers nothing without its API token).
 */
export function noKeychainSave(engine: string): { text: string; leaveEmpty: string | null } {
  const field = fieldInSentence(secretFieldLabel(engine));
  const head = `The ${field} cannot be kept on this machine: no system keychain (Secret Service) answers.`;
  if (engine === 'd1') {
    return {
      text: `${head} A D1 connection cannot work without it, so it needs a keychain: ` +
        'start a Secret Service (for example gnome-keyring) and save again.',
      leaveEmpty: null,
    };
  }
  const then = field === 'password'
    ? 'connecting then signs in without a password, and a server that needs one refuses with "No password is saved for this connection.".'
    : `connecting then sends no ${field}, and a server that needs one refuses the connection.`;
  return {
    text: `${head} To go on, leave the ${field} empty and save; ${then} To keep ${field === 'password' ? 'passwords' : 'it'}, ` +
      'start a Secret Service (for example gnome-keyring) and save again.',
    leaveEmpty: `Leave the ${field} empty`,
  };
}

/** The start view's note for a secret store that does not answer. */
export const NO_KEYCHAIN_NOTE =
  'Passwords cannot be kept on this machine: no system keychain (Secret Service) answers. ' +
  'Connections are saved without their passwords; start a Secret Service (for example gnome-keyring) to keep them.';

/** A property of an engine's form: free text, a file, a yes/no switch, or one of the values the engine reads. */
export interface PropertySpec {
  key: string;
  label: string;
  file?: boolean;
  /** Stored as "true" when on; removed when off, so the driver's default holds. */
  flag?: boolean;
  /** The values the engine takes, with the label of the empty choice (the default). */
  choices?: { values: string[]; none: string };
}

/** MongoDB's properties: switches and choices where the engine takes only a few values. */
export const MONGODB_PROPERTIES: PropertySpec[] = [
  { key: 'srv', label: 'SRV record', flag: true },
  { key: 'replica_set', label: 'Replica set' },
  { key: 'read_preference', label: 'Read preference',
    choices: { values: ['primary', 'primaryPreferred', 'secondary', 'secondaryPreferred', 'nearest'], none: 'Default (primary)' } },
  { key: 'direct_connection', label: 'Direct connection', flag: true },
  { key: 'auth_mechanism', label: 'Auth mechanism',
    choices: { values: ['SCRAM-SHA-256', 'SCRAM-SHA-1', 'MONGODB-X509', 'PLAIN', 'MONGODB-OIDC', 'MONGODB-CR'], none: "The server's default" } },
  { key: 'auth_source', label: 'Auth source' },
];

/** The values a choice offers: a stored value outside the list (from an import or a URL) stays offered, so nothing is lost. */
export function choiceValues(spec: PropertySpec, current: string): string[] {
  const values = spec.choices?.values ?? [];
  const stored = current.trim();
  return stored !== '' && !values.includes(stored) ? [...values, stored] : values;
}

/** Whether a switch reads as on; the engine takes only the exact text "true". */
export const flagOn = (value: string | undefined): boolean => (value ?? '').trim() === 'true';

/** The core's answer to a connect that needed a password and found none saved. */
export const NO_PASSWORD_SAVED = 'No password is saved for this connection.';

/** What a connect that needs a password says when no keychain could keep one. */
export const NO_KEYCHAIN_CONNECT =
  'No system keychain (Secret Service) runs on this machine, so no password can be saved for this connection, and a connect ' +
  'takes only a saved one. Start a Secret Service (for example gnome-keyring, with "gnome-keyring-daemon --start --components=secrets" ' +
  'in the desktop session), then edit the connection and enter its password.';

/**
 * Where a failed connect leads: to the form when only the password is missing
 * and the form can save it; to the error, worded for a machine without a
 * keychain, when no password can be saved (`keychain` false; null while
 * unknown); else to the error as it is.
 */
export function afterConnectFailure(error: ErrorReply, canSave: boolean, keychain: boolean | null = null): 'ask_password' | 'no_keychain' | 'show_error' {
  // A secret the keychain lost since the save is asked for as a password never saved is.
  if (error.message !== NO_PASSWORD_SAVED && error.code !== 'secret_missing') return 'show_error';
  if (keychain === false) return 'no_keychain';
  return canSave ? 'ask_password' : 'show_error';
}

/**
 * What the form calls saved: a secret the record says is kept, and the
 * keychain holds once it has answered (`held`, null until then or when it
 * cannot say). A connect that found the password missing (`asked`) has said
 * it is not there. `lost` names what the record keeps but the keychain lost.
 */
export function savedSecrets(
  saved: { has_password: boolean; ssh_secrets: boolean[] } | null,
  held: { password: boolean; ssh: boolean[] } | null,
  asked: boolean,
): { password: boolean; ssh: boolean[]; lost: { password: boolean; ssh: number[] } } {
  if (!saved) return { password: false, ssh: [], lost: { password: false, ssh: [] } };
  const password = saved.has_password && !asked && (held ? held.password : true);
  const ssh = saved.ssh_secrets.map((kept, i) => kept && (held ? !!held.ssh[i] : true));
  return {
    password,
    ssh,
    lost: {
      password: saved.has_password && !!held && !held.password,
      ssh: held ? saved.ssh_secrets.flatMap((kept, i) => (kept && !held.ssh[i] ? [i] : [])) : [],
    },
  };
}

/** The note of a form whose record keeps a secret the keychain no longer holds; `label` is the password field's, null when only hops lost theirs. */
export function lostSecretNote(label: string | null, hops: number[]): string {
  const what = [
    ...(label ? [`the ${fieldInSentence(label)}`] : []),
    ...hops.map((i) => `the SSH secret of hop ${i + 1}`),
  ];
  const many = what.length > 1;
  const subject = what.join(' and ');
  return `${subject.charAt(0).toUpperCase()}${subject.slice(1)} ${many ? 'are' : 'is'} no longer in the system keychain ` +
    `(it may have been reset since the connection was saved). Enter ${many ? 'them' : 'it'} again, then save.`;
}
