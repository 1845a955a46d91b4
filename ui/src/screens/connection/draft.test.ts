import { describe, expect, it } from 'vitest';
import type { ConnConfig, ConnectionDraft, EngineInfo, ErrorReply, SshHop, SslMode } from '../../ipc/types';
import {
  d1AccountError, newDatabaseFile,
  afterConnectFailure, savedSecrets, lostSecretNote, noKeychainSave, choiceValues, connectionSummary, flagOn, MONGODB_PROPERTIES, checkDraft, emptyConfig, fieldOfMessage, formError, hostForEngine, NOT_VERIFIED_NOTE, hostKeyOffer, parseHostKeyDetail, pastedSslMode, sshSecretPlan, sslModeForEngine, testErrors,
  sslModeNote, NO_FALLBACK_NOTE, TLS_OFF_NOTE, TLS_OPTIONAL_NOTE, type FormHop,
} from './draft';

describe('parseHostKeyDetail', () => {
  const fp = 'SHA256:' + 'A'.repeat(43);
  const cases: { detail: string | null; expected: ReturnType<typeof parseHostKeyDetail> }[] = [
    { detail: `Host db.example.com:22 · ssh-ed25519 · ${fp}`, expected: { host: 'db.example.com', port: 22, keyType: 'ssh-ed25519', fingerprint: fp } },
    { detail: `Host 2001:db8::1:2222 · ecdsa-sha2-nistp256 · ${fp}`, expected: { host: '2001:db8::1', port: 2222, keyType: 'ecdsa-sha2-nistp256', fingerprint: fp } },
    { detail: `Host [::1]:22 · ssh-rsa · ${fp}`, expected: { host: '::1', port: 22, keyType: 'ssh-rsa', fingerprint: fp } },
    { detail: `Host db:22 - ssh-rsa - ${fp}`, expected: null },
    { detail: `db:22 · ssh-rsa · ${fp}`, expected: null },
    { detail: `Host db · ssh-rsa · ${fp}`, expected: null },
    { detail: `Host db:99999 · ssh-rsa · ${fp}`, expected: null },
    { detail: null, expected: null },
  ];
  for (const c of cases) {
    it(String(c.detail), () => expect(parseHostKeyDetail(c.detail)).toEqual(c.expected));
  }
});

const hop = (host: string, method: 'password' | 'agent' = 'password'): SshHop => ({
  host, port: 22, username: 'u', auth: method === 'agent' ? { method: 'agent' } : { method: 'password' },
});

describe('hostKeyOffer', () => {
  const fp = 'SHA256:' + 'B'.repeat(43);
  const key = { host: 'db', port: 2222, keyType: 'ssh-ed25519', fingerprint: fp };
  const err = (code: string, detail: string | null): ErrorReply => ({ kind: 'tls', code, message: 'm', detail, hint: null, action: null, position: null });
  const cases: { name: string; error: ErrorReply; expected: ReturnType<typeof hostKeyOffer> }[] = [
    { name: 'unknown key', error: err('SSH_HOST_KEY_UNKNOWN', `Host db:2222 · ssh-ed25519 · ${fp}`), expected: { changed: false, key } },
    { name: 'changed key of the program file', error: err('SSH_HOST_KEY_CHANGED', `Recorded in /d/known_hosts line 2.\nHost db:2222 · ssh-ed25519 · ${fp}`), expected: { changed: true, key } },
    { name: "changed key of the user's file", error: err('SSH_HOST_KEY_CHANGED', 'Recorded in /home/u/.ssh/known_hosts line 2.'), expected: null },
    { name: 'another error', error: err('SSH', `Host db:2222 · ssh-ed25519 · ${fp}`), expected: null },
  ];
  for (const c of cases) it(c.name, () => expect(hostKeyOffer(c.error)).toEqual(c.expected));
});

describe('sshSecretPlan', () => {
  it('keeps the secrets of hops that did not move', () => {
    const hops: FormHop[] = [{ hop: hop('j1'), origin: 0, secret: null }, { hop: hop('h'), origin: 1, secret: null }];
    expect(sshSecretPlan(hops)).toEqual({ changes: [{ action: 'keep' }, { action: 'keep' }], ask: [] });
  });

  it('asks again for hops whose index changed after a reorder', () => {
    const hops: FormHop[] = [{ hop: hop('j2'), origin: 1, secret: null }, { hop: hop('j1'), origin: 0, secret: null }, { hop: hop('h'), origin: 2, secret: null }];
    expect(sshSecretPlan(hops).ask).toEqual([0, 1]);
  });

  it('asks for every hop pushed behind an inserted hop, never for the new hop itself', () => {
    const hops: FormHop[] = [{ hop: hop('new'), origin: null, secret: null }, { hop: hop('j1'), origin: 0, secret: null }, { hop: hop('h'), origin: 1, secret: null }];
    expect(sshSecretPlan(hops)).toEqual({ changes: [{ action: 'clear' }, { action: 'keep' }, { action: 'keep' }], ask: [1, 2] });
  });

  it('a brand-new hop of a new connection asks for nothing', () => {
    expect(sshSecretPlan([{ hop: hop('h'), origin: null, secret: null }])).toEqual({ changes: [{ action: 'clear' }], ask: [] });
  });

  it('uses what the user entered, and clears agent hops that moved', () => {
    const hops: FormHop[] = [
      { hop: hop('h2', 'agent'), origin: 1, secret: null },
      { hop: hop('h1'), origin: 0, secret: { action: 'set', value: 'pw' } },
      { hop: hop('h3'), origin: null, secret: { action: 'clear' } },
    ];
    expect(sshSecretPlan(hops)).toEqual({
      changes: [{ action: 'clear' }, { action: 'set', value: 'pw' }, { action: 'clear' }],
      ask: [],
    });
  });

  it('keeps hops in place when a later hop is removed', () => {
    const hops: FormHop[] = [{ hop: hop('j1'), origin: 0, secret: null }];
    expect(sshSecretPlan(hops)).toEqual({ changes: [{ action: 'keep' }], ask: [] });
  });
});

describe('checkDraft', () => {
  const base = (): ConnectionDraft => ({
    id: null, name: 'Local', folder_id: null, environment: 'Local', favorite: false,
    config: { ...emptyConfig(null), port: 5432 }, password: { action: 'keep' }, ssh_secrets: [],
  });
  it('accepts a plain draft', () => expect(checkDraft(base(), null)).toEqual({}));
  it('stops a Test at a flagged value but not at a missing name', () => {
    const d = base();
    d.name = '';
    expect(testErrors(checkDraft(d, null))).toBe(null);
    d.config.port = 70000;
    expect(testErrors(checkDraft(d, null))).toBe('Port must be between 1 and 65535.');
  });
  it('uses the core sentences', () => {
    const d = base();
    d.name = '  ';
    d.config.port = 0;
    d.config.host = '';
    d.config.connect_timeout_secs = 301;
    expect(checkDraft(d, null)).toEqual({
      name: 'Connection name must be 1–200 characters.',
      host: 'Host is required.',
      port: 'Port must be between 1 and 65535.',
      timeout: 'Connect timeout must be between 1 and 300 seconds.',
    });
  });
  it('asks a browser user to type the key file path the window would choose', () => {
    const d = base();
    d.config.tls_files = { ...d.config.tls_files, ca_file: 'ca.pem' };
    expect(checkDraft(d, null, 'window').tls).toBe('Certificate files must be chosen with the file dialog (absolute paths).');
    expect(checkDraft(d, null, 'browser').tls).toBe('Certificate files must be an absolute path. Type an absolute path, beginning with /.');
  });
  it('refuses an Oracle connection without a service name, as each of its connects would', () => {
    const cases: { database: string; expected: Record<string, string> }[] = [
      { database: 'FREEPDB1', expected: {} },
      { database: '', expected: { database: 'Enter the service name (for example FREEPDB1 or ORCLPDB1).' } },
      { database: '  ', expected: { database: 'Enter the service name (for example FREEPDB1 or ORCLPDB1).' } },
    ];
    for (const c of cases) {
      const d = base();
      d.config = { ...d.config, engine: 'oracle', port: 1521, database: c.database };
      expect(checkDraft(d, null), JSON.stringify(c.database)).toEqual(c.expected);
    }
    expect(fieldOfMessage('Enter the service name (for example FREEPDB1 or ORCLPDB1).')).toBe('database');
  });
  it('checks a DynamoDB port only when an endpoint host is set', () => {
    const cases: { host: string; port: number; expected: Record<string, string> }[] = [
      { host: '', port: 0, expected: {} },
      { host: '127.0.0.1', port: 8000, expected: {} },
      { host: 'localhost', port: 0, expected: { port: 'Port must be between 1 and 65535.' } },
      { host: 'local host', port: 8000, expected: { host: 'Host contains characters that are not allowed.' } },
    ];
    for (const c of cases) {
      const d = base();
      d.config = { ...d.config, engine: 'dynamodb', host: c.host, port: c.port };
      expect(checkDraft(d, null), c.host).toEqual(c.expected);
    }
  });
  it('takes a list of contact points as the host of Cassandra and ScyllaDB only', () => {
    const cases: { engine: string; host: string; expected: Record<string, string> }[] = [
      { engine: 'cassandra', host: 'db1, db2:9043', expected: {} },
      { engine: 'scylladb', host: ' db1 ,db2, ', expected: {} },
      { engine: 'cassandra', host: ' , ', expected: { host: 'Host is required.' } },
      { engine: 'cassandra', host: 'db1, db 2', expected: { host: 'Host contains characters that are not allowed.' } },
      { engine: 'postgres', host: 'db1, db2', expected: { host: 'Host contains characters that are not allowed.' } },
      { engine: 'postgres', host: 'db1,db2', expected: {} },
    ];
    for (const c of cases) {
      const d = base();
      d.config = { ...d.config, engine: c.engine as ConnectionDraft['config']['engine'], host: c.host };
      expect(checkDraft(d, null), `${c.engine} ${c.host}`).toEqual(c.expected);
    }
  });
  it('wants a key with its certificate', () => {
    const d = base();
    d.config.tls_files = { ca_file: null, client_cert_file: null, client_key_file: '/k.pem' };
    expect(checkDraft(d, null).tls).toBe('Choose the client certificate for this key.');
  });
});

describe('pastedSslMode', () => {
  // The parser starts from verify-full when a URL says nothing about TLS.
  const cases: { url: string; parsed: SslMode; expected: SslMode }[] = [
    { url: 'postgres://u@db:5432/app', parsed: 'verify-full', expected: 'prefer' },
    { url: 'postgresql://db/app?connect_timeout=5', parsed: 'verify-full', expected: 'prefer' },
    { url: 'mysql://root@127.0.0.1:3306/shop', parsed: 'verify-full', expected: 'prefer' },
    { url: 'postgres://db/app?sslmode=verify-full', parsed: 'verify-full', expected: 'verify-full' },
    { url: 'sqlserver://db?trustServerCertificate=true', parsed: 'require', expected: 'require' },
    // A key the parser does not know says nothing about TLS.
    { url: 'postgres://db/app?SSLMODE=require', parsed: 'verify-full', expected: 'prefer' },
    { url: 'mysql://db/shop?ssl-mode=disable', parsed: 'disable', expected: 'disable' },
    { url: 'sqlserver://db?encrypt=true', parsed: 'verify-full', expected: 'verify-full' },
    { url: 'postgres://db/app?tls=0', parsed: 'disable', expected: 'disable' },
    // A bare ssl asks for TLS, as the parser reads it.
    { url: 'postgres://db/app?ssl', parsed: 'verify-full', expected: 'verify-full' },
    { url: 'postgresql://u@db/d?ssl&sslmode=verify-ca', parsed: 'verify-ca', expected: 'verify-ca' },
    { url: 'mysql://db/shop?ssl=true', parsed: 'verify-full', expected: 'verify-full' },
    // The scheme chooses: TLS implied, TLS off, or HTTPS only.
    { url: 'rediss://cache:6380', parsed: 'verify-full', expected: 'verify-full' },
    { url: 'redis://cache', parsed: 'disable', expected: 'disable' },
    { url: 'mongodb+srv://cluster.example.com/db', parsed: 'verify-full', expected: 'verify-full' },
    { url: 'snowflake://acct/db', parsed: 'verify-full', expected: 'verify-full' },
    { url: 'libsql://db-org.turso.io', parsed: 'verify-full', expected: 'verify-full' },
    { url: 'clickhouse://default@ch.example.com:8443/db', parsed: 'verify-full', expected: 'verify-full' },
    { url: 'neo4j+s://graph.example.com', parsed: 'verify-full', expected: 'verify-full' },
    { url: 'not a url', parsed: 'verify-full', expected: 'verify-full' },
  ];
  for (const c of cases) it(c.url, () => expect(pastedSslMode(c.url, c.parsed)).toBe(c.expected));
});

describe('formError', () => {
  const auth: ErrorReply = {
    kind: 'auth', code: '28P01', message: 'password authentication failed for user "u"', detail: null, hint: null,
    action: 'Check the username and password. The saved password was not changed.', position: null,
  };
  it('drops the saved-password sentence for a connection never saved', () => {
    expect(formError(auth, false).action).toBe('Check the username and password.');
  });
  it('keeps it for a saved connection, and leaves other errors alone', () => {
    expect(formError(auth, true)).toBe(auth);
    const net = { ...auth, kind: 'network' as const, action: 'Check the host, port and that the server is reachable from this machine.' };
    expect(formError(net, false)).toBe(net);
  });
});

const HTTPS = ['d1', 'libsql', 'neo4j', 'elasticsearch', 'clickhouse', 'snowflake', 'dynamodb', 'bigquery'];
const WIRE = ['postgres', 'cockroachdb', 'mysql', 'mariadb', 'sqlserver', 'oracle', 'vertica', 'redis', 'valkey', 'mongodb', 'cassandra', 'scylladb'];

describe('sslModeForEngine', () => {
  // A new connection as the form makes it: the blank draft, then the engine picked.
  const picked = (engine: string, from: ConnConfig = emptyConfig(null)) =>
    sslModeForEngine(engine, from.ssl_mode, from.engine);

  it('starts every engine reached over HTTPS at verify-full, from the blank form or after another engine', () => {
    for (const engine of HTTPS) {
      expect(picked(engine), engine).toBe('verify-full');
      expect(emptyConfig({ engine } as EngineInfo).ssl_mode, engine).toBe('verify-full');
      expect(picked(engine, { ...emptyConfig(null), engine: 'postgres', ssl_mode: 'disable' }), engine).toBe('verify-full');
    }
  });

  it("keeps the wire engines' usual prefer, also after an HTTPS engine was picked first", () => {
    for (const engine of WIRE) {
      expect(picked(engine), engine).toBe('prefer');
      expect(emptyConfig({ engine } as EngineInfo).ssl_mode, engine).toBe('prefer');
      expect(picked(engine, { ...emptyConfig(null), engine: 'd1', ssl_mode: 'verify-full' }), engine).toBe('prefer');
    }
  });

  it('keeps a mode the user chose for a wire engine', () => {
    const cases: [string, SslMode, string, SslMode][] = [
      ['postgres', 'require', 'mysql', 'require'],
      ['postgres', 'verify-full', 'sqlserver', 'verify-full'],
      ['neo4j', 'disable', 'postgres', 'disable'],
      ['bigquery', 'prefer', 'postgres', 'prefer'],
    ];
    for (const [from, mode, engine, expected] of cases) {
      expect(picked(engine, { ...emptyConfig(null), engine: from, ssl_mode: mode }), `${from} ${mode} → ${engine}`).toBe(expected);
    }
  });
});

describe('sslModeNote', () => {
  const config = (engine: string, ssl_mode: SslMode, over: Partial<ConnConfig> = {}): ConnConfig =>
    ({ ...emptyConfig(null), engine, host: 'db.example.com', ssl_mode, ...over });
  const tunnel = { host: hop('bastion'), jumps: [] };
  const cases: { config: ConnConfig; expected: string | null }[] = [
    ...HTTPS.filter((e) => e !== 'bigquery').map((e) => ({ config: config(e, 'disable'), expected: TLS_OFF_NOTE })),
    ...HTTPS.map((e) => ({ config: config(e, 'prefer'), expected: NOT_VERIFIED_NOTE })),
    ...HTTPS.map((e) => ({ config: config(e, 'require'), expected: NOT_VERIFIED_NOTE })),
    ...HTTPS.map((e) => ({ config: config(e, 'verify-full'), expected: null })),
    ...HTTPS.map((e) => ({ config: config(e, 'verify-ca'), expected: null })),
    // BigQuery checks the certificate under disable; its endpoint decides the scheme.
    { config: config('bigquery', 'disable'), expected: null },
    // DynamoDB without an endpoint host talks to AWS and always checks.
    { config: config('dynamodb', 'prefer', { host: '' }), expected: null },
    { config: config('postgres', 'prefer'), expected: TLS_OPTIONAL_NOTE },
    { config: config('postgres', 'require'), expected: NOT_VERIFIED_NOTE },
    { config: config('postgres', 'disable'), expected: TLS_OFF_NOTE },
    { config: config('postgres', 'disable', { ssh: tunnel }), expected: null },
    { config: config('oracle', 'prefer'), expected: TLS_OFF_NOTE },
    // Cassandra's prefer is require: it never falls back.
    { config: config('cassandra', 'prefer'), expected: NO_FALLBACK_NOTE },
    { config: config('scylladb', 'prefer'), expected: NO_FALLBACK_NOTE },
    { config: config('cassandra', 'require'), expected: NOT_VERIFIED_NOTE },
    { config: config('mysql', 'verify-full'), expected: null },
    { config: config('sqlite', 'disable', { host: '' }), expected: null },
  ];
  for (const c of cases) {
    it(`${c.config.engine} ${c.config.ssl_mode}${c.config.ssh ? ' over SSH' : ''}${c.config.host ? '' : ' without host'}`, () =>
      expect(sslModeNote(c.config)).toBe(c.expected));
  }
});

describe('hostForEngine', () => {
  const engine = (name: string, file_based = false) => ({ engine: name, file_based }) as unknown as Parameters<typeof hostForEngine>[0];
  const cases: { engine: string; file?: boolean; current: string; expected: string }[] = [
    { engine: 'd1', current: '', expected: 'api.cloudflare.com' },
    { engine: 'd1', current: 'localhost', expected: 'api.cloudflare.com' },
    { engine: 'd1', current: '127.0.0.1', expected: '127.0.0.1' },
    { engine: 'libsql', current: 'api.cloudflare.com', expected: 'localhost' },
    { engine: 'libsql', current: '', expected: 'localhost' },
    { engine: 'postgres', current: 'db.example', expected: 'db.example' },
    { engine: 'sqlite', file: true, current: 'db.example', expected: '' },
    { engine: 'dynamodb', current: 'localhost', expected: '' },
    { engine: 'dynamodb', current: '', expected: '' },
    { engine: 'dynamodb', current: '127.0.0.1', expected: '127.0.0.1' },
  ];
  for (const c of cases) {
    it(`${c.engine} after "${c.current}"`, () => expect(hostForEngine(engine(c.engine, c.file), c.current)).toEqual(c.expected));
  }
});

describe('the MongoDB form', () => {
  const spec = (key: string) => MONGODB_PROPERTIES.find((p) => p.key === key)!;

  it('shows yes/no options as switches and the read preference and mechanism as choices', () => {
    expect(MONGODB_PROPERTIES.filter((p) => p.flag).map((p) => p.key)).toEqual(['srv', 'direct_connection']);
    expect(spec('read_preference').choices?.values).toEqual(['primary', 'primaryPreferred', 'secondary', 'secondaryPreferred', 'nearest']);
    expect(spec('auth_mechanism').choices?.values).toContain('SCRAM-SHA-256');
  });

  it('keeps a stored value outside the list offered, and reads only "true" as on', () => {
    const cases = [
      { current: '', values: 5 }, { current: 'nearest', values: 5 }, { current: 'SECONDARY', values: 6 },
    ];
    for (const c of cases) {
      const values = choiceValues(spec('read_preference'), c.current);
      expect(values.length, c.current).toBe(c.values);
      if (c.current) expect(values, c.current).toContain(c.current);
    }
    const flags = [{ v: 'true', on: true }, { v: ' true ', on: true }, { v: 'false', on: false }, { v: 'TRUE', on: false }, { v: undefined, on: false }];
    for (const f of flags) expect(flagOn(f.v), String(f.v)).toBe(f.on);
  });
});

describe('a connect that finds no saved password', () => {
  it('leads to the form only when the password is what is missing and the form can save it', () => {
    const error = (message: string): ErrorReply => ({ kind: 'auth', message, code: null, hint: null, action: 'Edit the connection and enter its password.', detail: null, position: null });
    const cases = [
      { message: 'No password is saved for this connection.', canSave: true, keychain: null, route: 'ask_password' },
      { message: 'No password is saved for this connection.', canSave: true, keychain: true, route: 'ask_password' },
      { message: 'No password is saved for this connection.', canSave: false, keychain: null, route: 'show_error' },
      { message: 'password authentication failed for user "x"', canSave: true, keychain: null, route: 'show_error' },
      // Without a keychain the form cannot keep the password it would ask for.
      { message: 'No password is saved for this connection.', canSave: true, keychain: false, route: 'no_keychain' },
      { message: 'No password is saved for this connection.', canSave: false, keychain: false, route: 'no_keychain' },
      { message: 'password authentication failed for user "x"', canSave: true, keychain: false, route: 'show_error' },
    ] as const;
    for (const c of cases) expect(afterConnectFailure(error(c.message), c.canSave, c.keychain), `${c.message} ${c.canSave} ${c.keychain}`).toBe(c.route);
    const lost: ErrorReply = { ...error('The API token of this connection is missing from the system keychain.'), code: 'secret_missing' };
    expect(afterConnectFailure(lost, true, true)).toBe('ask_password');
    expect(afterConnectFailure(lost, true, false)).toBe('no_keychain');
  });
});

describe('what the form calls saved', () => {
  it('is what the record keeps and the keychain still holds', () => {
    const record = { has_password: true, ssh_secrets: [true, false, true] };
    const cases = [
      // Until the keychain answers the record decides; a connect that asked has said the password is not there.
      { held: null, asked: false, password: true, ssh: [true, false, true], lost: { password: false, ssh: [] } },
      { held: null, asked: true, password: false, ssh: [true, false, true], lost: { password: false, ssh: [] } },
      { held: { password: true, ssh: [true, false, true] }, asked: false, password: true, ssh: [true, false, true], lost: { password: false, ssh: [] } },
      // A reset keyring: the record still says saved.
      { held: { password: false, ssh: [false, false, false] }, asked: false, password: false, ssh: [false, false, false], lost: { password: true, ssh: [0, 2] } },
      { held: { password: true, ssh: [true, false] }, asked: false, password: true, ssh: [true, false, false], lost: { password: false, ssh: [2] } },
    ];
    for (const c of cases) {
      const got = savedSecrets(record, c.held, c.asked);
      expect(got, JSON.stringify(c)).toEqual({ password: c.password, ssh: c.ssh, lost: c.lost });
    }
    expect(savedSecrets(null, { password: true, ssh: [] }, false).password).toBe(false);
    expect(savedSecrets({ has_password: false, ssh_secrets: [] }, { password: false, ssh: [] }, false).lost.password).toBe(false);
  });
  it('names what was lost in the words of its field', () => {
    expect(lostSecretNote('API token', [])).toBe(
      'The API token is no longer in the system keychain (it may have been reset since the connection was saved). Enter it again, then save.');
    expect(lostSecretNote('Password (or API key when no username)', [1])).toBe(
      'The password and the SSH secret of hop 2 are no longer in the system keychain (it may have been reset since the connection was saved). Enter them again, then save.');
    expect(lostSecretNote(null, [0])).toMatch(/^The SSH secret of hop 1 is no longer/);
    expect(lostSecretNote('Secret access key', [])).toMatch(/^The secret access key is/);
  });
});

describe('connectionSummary', () => {
  it('names the host each engine really reaches', () => {
    const base = emptyConfig(null);
    const cases: { config: ConnConfig; text: string }[] = [
      { config: { ...base, engine: 'postgres', host: 'db.example.com', port: 5432, database: 'sales' }, text: 'db.example.com:5432 / sales' },
      { config: { ...base, engine: 'bigquery', host: 'localhost', port: 0, database: 'proj', properties: { endpoint: 'http://127.0.0.1:9050/' } }, text: '127.0.0.1:9050 / proj' },
      { config: { ...base, engine: 'bigquery', host: 'localhost', port: 0, database: 'proj' }, text: 'bigquery.googleapis.com / proj' },
    ];
    for (const c of cases) expect(connectionSummary(c.config, false)).toBe(c.text);
  });
});

describe('the D1 account ID Load databases sends', () => {
  it.each([
    ['0123456789abcdef0123456789ABCDEF', true],
    ['  0123456789abcdef0123456789abcdef ', true],
    ['acc68', false],
    ['', false],
    [undefined, false],
    ['0123456789abcdef0123456789abcdeg', false],
    ['0123456789abcdef0123456789abcdef0', false],
  ])('%j is taken: %s', (id, taken) => {
    expect(d1AccountError(id) === null).toBe(taken);
  });
});

describe('the file New… takes', () => {
  // The dialog's answers after the first, and the user's answers to the question.
  const run = async (first: string, again: (string | null)[], answers: ('open' | 'another' | null)[]) => {
    const asked: string[] = [];
    const existing = new Set(['/home/me/shop.db', '/home/me/old.db']);
    const taken = await newDatabaseFile(first, {
      exists: async (p) => existing.has(p),
      ask: async (name) => (asked.push(name), answers.shift() ?? null),
      pickAgain: async () => again.shift() ?? null,
    });
    return { taken, asked };
  };
  it.each([
    ['a new name is taken unasked', '/home/me/new.db', [], [], '/home/me/new.db', []],
    ['an existing file opened as it is', '/home/me/shop.db', [], ['open'], '/home/me/shop.db', ['shop.db']],
    ['another name chosen after the question', '/home/me/shop.db', ['/home/me/fresh.db'], ['another'], '/home/me/fresh.db', ['shop.db']],
    ['another existing name asks again', '/home/me/shop.db', ['/home/me/old.db'], ['another', 'open'], '/home/me/old.db', ['shop.db', 'old.db']],
    ['the question closed takes nothing', '/home/me/shop.db', [], [null], null, ['shop.db']],
    ['the dialog cancelled the second time takes nothing', '/home/me/shop.db', [null], ['another'], null, ['shop.db']],
  ] as const)('%s', async (_what, first, again, answers, taken, asked) => {
    const got = await run(first, [...again], [...answers]);
    expect(got.taken).toBe(taken);
    expect(got.asked).toEqual(asked);
  });
});

describe('noKeychainSave', () => {
  // The refusal names the secret the engine has, and offers to go on without it only where the engine can.
  const cases: { engine: string; starts: string; leave: string | null; needs: boolean }[] = [
    { engine: 'postgres', starts: 'The password cannot be kept on this machine', leave: 'leave the password empty', needs: false },
    { engine: 'elasticsearch', starts: 'The password cannot be kept on this machine', leave: 'leave the password empty', needs: false },
    { engine: 'libsql', starts: 'The API token cannot be kept on this machine', leave: 'leave the API token empty', needs: false },
    { engine: 'dynamodb', starts: 'The secret access key cannot be kept on this machine', leave: 'leave the secret access key empty', needs: false },
    { engine: 'd1', starts: 'The API token cannot be kept on this machine', leave: null, needs: true },
  ];
  for (const c of cases) {
    it(c.engine, () => {
      const said = noKeychainSave(c.engine);
      expect(said.text.startsWith(c.starts), said.text).toBe(true);
      expect(said.text).toContain('start a Secret Service');
      if (c.leave) {
        expect(said.text).toContain(c.leave);
        expect(said.leaveEmpty).toBe(`L${c.leave.slice(1)}`);
      } else {
        expect(said.leaveEmpty).toBeNull();
        expect(said.text).not.toMatch(/leave|empty|without a/i);
      }
      if (c.needs) expect(said.text).toContain('cannot work without it');
      if (c.engine !== 'postgres' && c.engine !== 'elasticsearch') expect(said.text).not.toMatch(/password/i);
    });
  }
});
