// The connection form for every engine: fields by engine, SSH jump hosts,
// TLS files, sign-in methods, properties, URL paste, test with host-key
// trust, save, and save-and-connect. Paths come from the file dialogs, or are
// typed where there are none (browser mode); the core checks both alike.
import { cloneElement, isValidElement, useEffect, useId, useMemo, useRef, useState, type ReactElement } from 'react';
import { ErrorView, InlineText, RawDetail } from '../../components/ErrorView';
import { Modal } from '../../components/Modal';
import { DiscardDialog } from '../../components/DiscardDialog';
import { formatDuration } from '../../format/text';
import { tlsSummary } from '../../format/tls';
import { useAvailable } from '../../ipc/available';
import { PathInput, dialogPath, typesPaths, type PathRequest } from '../../components/PathField';
import { commands } from '../../ipc/commands';
import { CommandFailure, errorOf } from '../../ipc/failure';
import type {
  AuthMethod, ConnConfig, ConnectionDraft, EngineGroup, EngineInfo, Environment, ErrorReply, Folder, PasswordChange,
  KeychainStatus, SavedConnection, ServerInfo, SshHop, SslMode, StoredSecrets,
} from '../../ipc/types';
import { enginesStore } from '../../state/app';
import { useStore } from '../../state/store';
import { useLeaveQuestion } from '../../state/tabs';
import { EngineBadge } from './EngineBadge';
import { HostKeyChoice } from './HostKey';
import {
  checkDraft, configWithHops, d1AccountError, newDatabaseFile, emptyConfig, sslModeForEngine, sslModeNote, hostForEngine, fieldOfMessage, formError, formHops, choiceValues, flagOn, MONGODB_PROPERTIES, type PropertySpec, NO_KEYCHAIN_NOTE, noKeychainSave, secretFieldLabel, hostKeyOffer, savedSecrets, lostSecretNote,
  pastedSslMode, sshSecretPlan, testErrors, type FieldErrors, type FormHop, type HostKeyOffer,
} from './draft';

const GROUPS: { id: EngineGroup; label: string }[] = [
  { id: 'relational', label: 'Relational' },
  { id: 'analytical', label: 'Analytical' },
  { id: 'key_value', label: 'Key-value' },
  { id: 'document', label: 'Document' },
  { id: 'wide_column', label: 'Wide column' },
  { id: 'search_graph', label: 'Search and graph' },
];
const ENVIRONMENTS: Environment[] = ['Local', 'Development', 'Staging', 'Production'];
const SSL_MODES: SslMode[] = ['disable', 'prefer', 'require', 'verify-ca', 'verify-full'];
const NO_SSH = new Set(['sqlite', 'duckdb', 'bigquery', 'd1']);
// libSQL and D1 take an API token; no cloud sign-in reaches them.
/** Engines the cloud sign-ins mint tokens for: the managed PostgreSQL and MySQL services of AWS, Azure and Google Cloud. */
const CLOUD_SIGN_IN = new Set(['postgres', 'mysql', 'mariadb']);
const PASSWORD_ONLY = new Set(['redshift', 'greenplum', 'oracle', 'elasticsearch', 'snowflake', 'sqlserver', 'libsql', 'd1']);
/** Engines that take a CA file but no client certificate (BigQuery's endpoint may be a private one). */
const CA_ONLY = new Set(['oracle', 'bigquery']);
/** Engines that reach only public service endpoints through the system's roots, so read no TLS files. */
const NO_TLS_FILES = new Set(['snowflake']);
const REDIS = new Set(['redis', 'valkey', 'dragonfly']);

/** The properties each engine reads, with their labels. */
const PROPERTIES: Record<string, PropertySpec[]> = {
  snowflake: [
    { key: 'account', label: 'Account' }, { key: 'warehouse', label: 'Warehouse' }, { key: 'role', label: 'Role' },
    { key: 'schema', label: 'Schema' }, { key: 'private_key_file', label: 'Private key file (key-pair sign-in)', file: true },
  ],
  bigquery: [
    { key: 'dataset', label: 'Dataset' }, { key: 'location', label: 'Location' }, { key: 'endpoint', label: 'Endpoint' },
    { key: 'key_file', label: 'Service account key file', file: true },
  ],
  mongodb: MONGODB_PROPERTIES,
  dynamodb: [{ key: 'region', label: 'Region' }],
  cassandra: [{ key: 'datacenter', label: 'Datacenter' }],
  scylladb: [{ key: 'datacenter', label: 'Datacenter' }],
  d1: [{ key: 'account_id', label: 'Account ID' }],
};

function databaseLabel(engine: string): string {
  if (engine === 'oracle') return 'Service name';
  if (engine === 'bigquery') return 'Project ID';
  if (REDIS.has(engine)) return 'Database number';
  if (engine === 'cassandra' || engine === 'scylladb') return 'Keyspace';
  if (engine === 'd1') return 'Database ID or name';
  if (engine === 'neo4j') return 'Database (optional)';
  return 'Database';
}

export function ConnectionForm(props: {
  connection: SavedConnection | null;
  startWithUrl?: boolean;
  /** Why the password is asked for (a connect found none saved): shown beside the field, which gets the focus. */
  askPassword?: string;
  folders: Folder[];
  onClose: () => void;
  onSaved: (saved: SavedConnection, connect: boolean) => void;
}) {
  const engines = useStore(enginesStore);
  const saved = props.connection;
  const [engine, setEngine] = useState<EngineInfo | null>(() => (saved ? engines.find((e) => e.engine === saved.config.engine) ?? null : null));
  const [name, setName] = useState(saved?.name ?? '');
  const [folderId, setFolderId] = useState<string | null>(saved?.folder_id ?? null);
  const [environment, setEnvironment] = useState<Environment>(saved?.environment ?? 'Local');
  const [favorite, setFavorite] = useState(saved?.favorite ?? false);
  const [config, setConfig] = useState<ConnConfig>(() => (saved ? { ...saved.config, properties: saved.config.properties ?? {} } : emptyConfig(null)));
  const [password, setPassword] = useState<PasswordChange>({ action: 'keep' });
  const [hops, setHops] = useState<FormHop[]>(() => formHops(saved, saved?.config ?? emptyConfig(null)));
  const [url, setUrl] = useState('');
  const [urlNotes, setUrlNotes] = useState<string[]>([]);
  const [showUrl, setShowUrl] = useState(!!props.startWithUrl);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [fieldErrors, setFieldErrors] = useState<FieldErrors>({});
  const [busy, setBusy] = useState<string | null>(null);
  const [tested, setTested] = useState<ServerInfo | null>(null);
  const [hostKey, setHostKey] = useState<{ offer: HostKeyOffer; error: ErrorReply; retry: () => void } | null>(null);
  const [databases, setDatabases] = useState<string[] | null>(null);
  // Why the last Load databases listed nothing, shown beside its button.
  const [databasesError, setDatabasesError] = useState<ErrorReply | null>(null);
  const [touched, setTouched] = useState(false);
  const [keychainSave, setKeychainSave] = useState(false);
  // Snowflake signs in with the password or with the key file, never both.
  const [keyPair, setKeyPair] = useState(() => !!saved?.config.properties?.private_key_file);
  const [askDiscard, setAskDiscard] = useState(false);
  // A Test the user cancelled is left to finish in the core; its answer is dropped.
  const testRun = useRef(0);
  const baseline = useRef<string | null>(null);
  const typedPaths = typesPaths();
  const canTest = useAvailable('test_connection');
  const canKeychain = useAvailable('keychain_status');
  const [keychain, setKeychain] = useState<KeychainStatus | null>(null);
  useEffect(() => {
    if (canKeychain) commands.keychain_status().then(setKeychain).catch(() => undefined);
  }, [canKeychain]);
  // The record's flags say what was saved; the keychain may have been reset since.
  const canHeld = useAvailable('stored_secrets');
  const [held, setHeld] = useState<StoredSecrets | null>(null);
  useEffect(() => {
    if (canHeld && saved) commands.stored_secrets(saved.id).then(setHeld).catch(() => undefined);
  }, [canHeld, saved]);
  const secrets = savedSecrets(saved, held, !!props.askPassword);
  const canParse = useAvailable('parse_url');
  const canTrust = useAvailable('trust_host_key');
  const canDraftDbs = useAvailable('draft_databases');

  useEffect(() => {
    if (engines.length === 0) commands.list_engines().then((e) => enginesStore.set(e)).catch((e) => setError(errorOf(e)));
  }, [engines.length]);
  useEffect(() => {
    if (saved && !engine) setEngine(engines.find((e) => e.engine === saved.config.engine) ?? null);
  }, [engines, saved, engine]);

  const fullConfig = useMemo(() => configWithHops(config, hops), [config, hops]);
  const plan = useMemo(() => sshSecretPlan(hops), [hops]);
  const draft: ConnectionDraft = {
    id: saved?.id ?? null,
    name,
    folder_id: folderId,
    environment,
    favorite,
    config: fullConfig,
    password,
    ssh_secrets: plan.changes,
  };
  const localErrors = checkDraft(draft, engine);
  // What the user has filled in since the form opened (or since the engine was picked).
  const snapshot = JSON.stringify([draft, url]);
  // A pasted URL counts as filled in, so the baseline never holds one.
  if (baseline.current === null && (engine || saved)) baseline.current = JSON.stringify([draft, '']);
  const dirty = engine || saved ? baseline.current !== snapshot : url.trim() !== '';
  const close = () => (dirty ? setAskDiscard(true) : props.onClose());
  useLeaveQuestion(dirty, 'connection form');
  const shownErrors: FieldErrors = { ...(touched ? localErrors : {}), ...fieldErrors };

  const pickEngine = (e: EngineInfo) => {
    baseline.current = null;
    setEngine(e);
    setConfig((c) => ({
      ...c,
      engine: e.engine,
      port: e.default_port ?? 0,
      host: hostForEngine(e, c.host),
      ssl_mode: sslModeForEngine(e.engine, c.ssl_mode, c.engine),
      ssh: null,
      auth: { method: 'password' },
    }));
    if (e.file_based || NO_SSH.has(e.engine)) setHops([]);
  };

  const set = <K extends keyof ConnConfig>(key: K, value: ConnConfig[K]) => {
    setConfig((c) => ({ ...c, [key]: value }));
    setFieldErrors({});
  };
  const setProp = (key: string, value: string) =>
    setConfig((c) => {
      const p = { ...(c.properties ?? {}) };
      if (value === '') delete p[key];
      else p[key] = value;
      return { ...c, properties: p };
    });

  const fail = (e: unknown) => {
    const err = formError(errorOf(e), !!saved);
    const field = err.kind === 'invalid_input' ? fieldOfMessage(err.message) : null;
    if (field) setFieldErrors({ [field]: err.message });
    else setError(err);
    return err;
  };

  const run = async (label: string, f: () => Promise<void>, current: () => boolean = () => true) => {
    setTouched(true);
    setError(null);
    setFieldErrors({});
    setKeychainSave(false);
    setBusy(label);
    try {
      await f();
    } catch (e) {
      if (!current()) return;
      const err = fail(e);
      if (label === 'save' && err.kind === 'keychain') setKeychainSave(true);
      const offer = hostKeyOffer(err);
      if (offer && canTrust) setHostKey({ offer, error: err, retry: () => void run(label, f, current) });
    } finally {
      if (current()) setBusy(null);
    }
  };

  const blocked = Object.keys(localErrors).length > 0 || plan.ask.length > 0;
  // A save the missing keychain refused: the banner explains it.
  const noKeychainError = keychainSave && keychain && !keychain.available ? error : null;

  const test = () => {
    const id = ++testRun.current;
    const current = () => id === testRun.current;
    // A new answer replaces the last one, whichever way it goes.
    setTested(null);
    return run('test', async () => {
      // A value the form already flags would only come back as the core's argument error.
      const flagged = testErrors(localErrors);
      if (flagged) throw new CommandFailure('test_connection', { kind: 'invalid_input', code: null, message: flagged, detail: null, hint: null, action: null, position: null }, false);
      const info = await commands.test_connection(draft);
      if (current()) setTested(info);
    }, current);
  };
  const cancelTest = () => {
    testRun.current++;
    setBusy(null);
  };
  const save = (connect: boolean) =>
    run('save', async () => {
      if (blocked) throw new CommandFailure('save_connection', { kind: 'invalid_input', code: null, message: firstError(localErrors, plan.ask), detail: null, hint: null, action: null, position: null }, false);
      props.onSaved(await commands.save_connection(draft), connect);
    });

  // New… on a file that exists asks which is meant; the file's data is never replaced.
  const [existingFile, setExistingFile] = useState<{ name: string; answer: (a: 'open' | 'another' | null) => void } | null>(null);
  const newFile = (request: PathRequest) => (path: string) =>
    newDatabaseFile(path, {
      // The test of a draft reads the file only where it is; a missing one is its "not found".
      exists: async (p) => {
        try {
          await commands.test_connection({ ...draft, config: { ...fullConfig, database: p, read_only: false } });
          return true;
        } catch (e) {
          return errorOf(e).kind !== 'not_found';
        }
      },
      ask: (name) => new Promise((resolve) => setExistingFile({ name, answer: (a) => (setExistingFile(null), resolve(a)) })),
      pickAgain: () => dialogPath(request),
    });

  // Its failure is said beside the button, not at the foot of a long form.
  const loadDatabases = async () => {
    setDatabasesError(null);
    const refused = d1AccountError(config.properties?.account_id);
    if (refused) {
      setDatabasesError({ kind: 'invalid_input', code: null, message: refused, detail: null, hint: null, action: null, position: null });
      return;
    }
    setBusy('dbs');
    try {
      const listed = await commands.draft_databases(draft);
      setDatabases(listed);
      // The list shows what the form holds: an empty field takes the first database.
      if (!config.database.trim() && listed.length > 0) set('database', listed[0]!);
    } catch (e) {
      setDatabasesError(errorOf(e));
    } finally {
      setBusy(null);
    }
  };

  const paste = () =>
    run('url', async () => {
      const parsed = await commands.parse_url(url.trim());
      const e = engines.find((x) => x.engine === parsed.config.engine) ?? null;
      setEngine(e);
      setConfig({ ...parsed.config, ssl_mode: pastedSslMode(url, parsed.config.ssl_mode), properties: parsed.config.properties ?? {} });
      setHops(formHops(null, parsed.config));
      if (parsed.password !== null) setPassword({ action: 'set', value: parsed.password });
      if (!name) setName(parsed.name_suggestion);
      setUrlNotes(parsed.notes ?? []);
      setShowUrl(false);
    });

  // DuckDB files are offered by their usual extensions.
  const fileFilters = engine?.engine === 'duckdb' ? [{ name: 'DuckDB database', extensions: ['duckdb', 'db'] }] : undefined;
  if (!engine && !saved) {
    return (
      <Modal title="New connection" onClose={close} wide>
        {canParse && (
          <div className="url-paste">
            <label className="field">
              <span>Paste a connection URL</span>
              <input value={url} placeholder="postgres://user@host:5432/db" onChange={(e) => setUrl(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && void paste()} autoFocus={showUrl} />
            </label>
            <button disabled={!url.trim() || busy === 'url'} onClick={() => void paste()}>Fill in</button>
          </div>
        )}
        {error && <ErrorView error={error} />}
        <EnginePicker engines={engines} onPick={pickEngine} />
        {askDiscard && <DiscardDialog title="Discard this connection?" text="The form has changes that were not saved." onKeep={() => setAskDiscard(false)} onDiscard={props.onClose} />}
      </Modal>
    );
  }

  const e = engine;
  const en = config.engine;
  const fileBased = !!e?.file_based;
  const newFileRequest: PathRequest = { kind: 'save', title: 'New database file (an existing file opens as it is)', filters: fileFilters, confirmReplace: false };
  const newFileChoice = { label: 'New…', request: newFileRequest, accept: newFile(newFileRequest) };
  const sshAllowed = !fileBased && !NO_SSH.has(en);
  const sslNote = sslModeNote(fullConfig);
  const snowflakeKeyPair = en === 'snowflake' && keyPair;
  const props_ = (PROPERTIES[en] ?? []).filter((p) =>
    (en !== 'snowflake' || p.key !== 'private_key_file' || keyPair)
    // The CLI method signs in with the token gcloud prints, so no key file is read.
    && (en !== 'bigquery' || p.key !== 'key_file' || config.auth.method === 'password'));
  const hasHost = !fileBased && en !== 'bigquery' && en !== 'd1';
  // DynamoDB dials the region's own endpoint unless an endpoint host is set (DynamoDB Local).
  const hasPort = hasHost && (en !== 'dynamodb' || config.host.trim() !== '');
  const authMethods: AuthMethod['method'][] = PASSWORD_ONLY.has(en)
    ? ['password']
    : en === 'bigquery'
      ? ['password', 'gcp_iam']
      : en === 'dynamodb'
        ? ['password', 'aws_iam']
        : fileBased
          ? []
          : CLOUD_SIGN_IN.has(en)
            ? ['password', 'aws_iam', 'azure_ad', 'gcp_iam']
            : ['password'];
  const passwordLabel = secretFieldLabel(en);
  const keychainRefusal = noKeychainSave(en);
  // Test never creates a SQLite file; Connect does, so the user chooses it here.
  const missingFile = en === 'sqlite' && error?.kind === 'not_found' && !busy;
  const hasPassword = !fileBased && config.auth.method === 'password' && en !== 'bigquery' && !snowflakeKeyPair;

  return (
    <Modal
      title={saved ? `Edit ${saved.name}` : `New ${e?.name ?? en} connection`}
      onClose={close}
      initialFocus={props.askPassword && hasPassword ? '.password-field input[type=password]' : undefined}
      wide
      footer={
        <>
          {canTest && busy !== 'test' && <button disabled={!!busy} onClick={() => void test()}>Test</button>}
          {canTest && busy === 'test' && (
            <>
              <span className="muted" role="status">Testing…</span>
              <button onClick={cancelTest}>Cancel test</button>
            </>
          )}
          <span className="spacer" />
          <button onClick={props.onClose}>Cancel</button>
          <button disabled={!!busy} onClick={() => void save(false)}>Save</button>
          <button className="primary" disabled={!!busy} onClick={() => void save(true)}>Save and connect</button>
        </>
      }
    >
      <div
        className="conn-form"
        onKeyDown={(ev) => {
          if (ev.key === 'Enter' && ev.ctrlKey && ev.shiftKey) (ev.preventDefault(), void save(true));
          else if (ev.key === 'Enter' && ev.ctrlKey) (ev.preventDefault(), void test());
          else if (ev.key === 's' && ev.ctrlKey) (ev.preventDefault(), void save(false));
        }}
      >
        <div className="form-head">
          <EngineBadge engine={e} fallback={en} />
          <span>{e?.name ?? en}</span>
          {e?.beta && <span className="badge">Beta</span>}
          {!saved && <button className="link" onClick={() => setEngine(null)}>Change engine</button>}
          {canParse && <button className="link" onClick={() => setShowUrl(!showUrl)}>Paste URL</button>}
        </div>
        {showUrl && canParse && (
          <div className="url-paste">
            <input aria-label="Connection URL" value={url} placeholder="postgres://user@host:5432/db" onChange={(ev) => setUrl(ev.target.value)} onKeyDown={(ev) => ev.key === 'Enter' && void paste()} />
            <button onClick={() => void paste()}>Fill in</button>
          </div>
        )}
        {urlNotes.map((note) => <p key={note} className="form-warning url-note" role="note">{note}</p>)}
        <div className="form-grid">
          <Field label="Name" error={shownErrors.name}>
            <input value={name} onChange={(ev) => setName(ev.target.value)} />
          </Field>
          <Field label="Environment">
            <select value={environment} onChange={(ev) => setEnvironment(ev.target.value as Environment)}>
              {ENVIRONMENTS.map((x) => <option key={x}>{x}</option>)}
            </select>
          </Field>
          <Field label="Folder">
            <select value={folderId ?? ''} onChange={(ev) => setFolderId(ev.target.value || null)}>
              <option value="">No folder</option>
              {props.folders.map((f) => <option key={f.id} value={f.id}>{f.name}</option>)}
            </select>
          </Field>
          <Check label="Favourite" checked={favorite} onChange={setFavorite} />

          {fileBased ? (
            <Field label="Database file" error={shownErrors.database} wide>
              <PathInput
                label="Database file path"
                request={{ kind: 'open', title: 'Open a database file', filters: fileFilters }}
                choices={[
                  { label: 'Open…', request: { kind: 'open', title: 'Open a database file', filters: fileFilters } },
                  // An existing file chosen here is never emptied, so the native dialog does not offer to replace it; the form asks whether to open it.
                  newFileChoice,
                ]}
                value={config.database}
                placeholder={typedPaths ? 'Type the absolute path, e.g. /home/me/data.db, or :memory:' : 'Choose a file, or use :memory:'}
                onChange={(p) => set('database', p)}
                onError={setError}
              >
                <button onClick={() => set('database', ':memory:')}>:memory:</button>
              </PathInput>
            </Field>
          ) : (
            <>
              {hasHost && (
                <Field label={en === 'dynamodb' ? 'Endpoint host (optional, for DynamoDB Local)' : en === 'mongodb' || en === 'cassandra' || en === 'scylladb' ? 'Hosts' : 'Host'} error={shownErrors.host}>
                  <input
                    value={config.host}
                    onChange={(ev) => set('host', ev.target.value)}
                    onPaste={(ev) => {
                      const text = ev.clipboardData.getData('text');
                      if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text.trim()) && canParse) {
                        ev.preventDefault();
                        setUrl(text.trim());
                        setShowUrl(true);
                      }
                    }}
                  />
                </Field>
              )}
              {hasHost && en === 'sqlserver' && <p className="muted small">A named instance is reached by its port.</p>}
              {hasPort && (
                <Field label="Port" error={shownErrors.port}>
                  <input type="number" min={0} max={65535} value={config.port} onChange={(ev) => set('port', Number(ev.target.value))} />
                </Field>
              )}
              {en !== 'dynamodb' && en !== 'elasticsearch' && en !== 'libsql' && (
                <Field label={databaseLabel(en)} error={shownErrors.database}>
                  <div className="row">
                    <input value={config.database} placeholder={REDIS.has(en) ? '0' : en === 'neo4j' ? 'neo4j' : ''} onChange={(ev) => set('database', ev.target.value)} />
                    {en === 'd1' && canDraftDbs && (
                      <button disabled={!!busy} onClick={() => void loadDatabases()}>
                        Load databases
                      </button>
                    )}
                  </div>
                  {databasesError && <ErrorView error={databasesError} compact />}
                  {databases && (
                    <select aria-label="Databases" value={config.database} onChange={(ev) => set('database', ev.target.value)}>
                      {!databases.includes(config.database) && <option value={config.database}>{config.database ? config.database : 'Choose a database…'}</option>}
                      {databases.map((d) => <option key={d}>{d}</option>)}
                    </select>
                  )}
                </Field>
              )}
              {en !== 'bigquery' && en !== 'libsql' && en !== 'd1' && (
                <Field label={en === 'dynamodb' ? 'Access key ID' : REDIS.has(en) || en === 'mongodb' || en === 'elasticsearch' || en === 'cassandra' || en === 'scylladb' ? 'Username (optional)' : 'Username'} error={shownErrors.username}>
                  <input value={config.username} autoComplete="off" onChange={(ev) => set('username', ev.target.value)} />
                </Field>
              )}
              {authMethods.length > 1 && (
                <Field label="Sign in with">
                  <select
                    value={config.auth.method}
                    onChange={(ev) => {
                      const m = ev.target.value as AuthMethod['method'];
                      set('auth', m === 'aws_iam' ? { method: 'aws_iam', region: '', profile: null } : ({ method: m } as AuthMethod));
                    }}
                  >
                    {authMethods.map((m) => (
                      <option key={m} value={m}>
                        {m === 'password' ? (en === 'bigquery' ? 'Service account key file' : en === 'dynamodb' ? 'Access keys' : 'Password') : m === 'aws_iam' ? (en === 'dynamodb' ? 'AWS CLI profile' : 'AWS IAM') : m === 'azure_ad' ? 'Azure AD' : 'Google Cloud CLI'}
                      </option>
                    ))}
                  </select>
                </Field>
              )}
              {config.auth.method === 'aws_iam' && (
                <>
                  <Field label="AWS region">
                    <input value={config.auth.region} onChange={(ev) => set('auth', { ...(config.auth as { method: 'aws_iam'; region: string; profile: string | null }), region: ev.target.value })} />
                  </Field>
                  <Field label="AWS profile (optional)">
                    <input value={config.auth.profile ?? ''} onChange={(ev) => set('auth', { ...(config.auth as { method: 'aws_iam'; region: string; profile: string | null }), profile: ev.target.value || null })} />
                  </Field>
                </>
              )}
              {en === 'snowflake' && (
                <Field label="Sign in with">
                  <select
                    value={keyPair ? 'key_pair' : 'password'}
                    onChange={(ev) => {
                      const pair = ev.target.value === 'key_pair';
                      setKeyPair(pair);
                      if (!pair) setProp('private_key_file', '');
                      else setPassword({ action: saved?.has_password ? 'clear' : 'keep' });
                    }}
                  >
                    <option value="password">Password</option>
                    <option value="key_pair">Key pair</option>
                  </select>
                </Field>
              )}
              {hasPassword && props.askPassword && !(keychain && !keychain.available) && (
                <p className="banner warn password-asked" role="status">{props.askPassword} Enter it, then Save and connect.</p>
              )}
              {!props.askPassword && ((hasPassword && secrets.lost.password) || secrets.lost.ssh.length > 0) && (
                <p className="banner warn secret-lost" role="status">
                  {lostSecretNote(hasPassword && secrets.lost.password ? passwordLabel : null, secrets.lost.ssh)}
                </p>
              )}
              {hasPassword && (
                <SecretField
                  className="password-field"
                  label={passwordLabel}
                  // Saved only where the keychain holds it, whatever the record says.
                  stored={secrets.password}
                  value={password}
                  onChange={setPassword}
                />
              )}
              {/* The start view's note lies under this form; where a password is typed it is said here too. */}
              {hasPassword && keychain && !keychain.available && !keychainSave && (
                <div className="banner warn keychain-form-note" role="status">{NO_KEYCHAIN_NOTE}</div>
              )}
            </>
          )}

          {props_.map((p) => p.flag ? (
            <label key={p.key} className="check">
              <input type="checkbox" checked={flagOn(config.properties?.[p.key])} onChange={(ev) => setProp(p.key, ev.target.checked ? 'true' : '')} /> {p.label}
            </label>
          ) : (
            <Field key={p.key} label={p.label}>
              {p.choices ? (
                <select value={config.properties?.[p.key] ?? ''} onChange={(ev) => setProp(p.key, ev.target.value)}>
                  <option value="">{p.choices.none}</option>
                  {choiceValues(p, config.properties?.[p.key] ?? '').map((v) => <option key={v} value={v}>{v}</option>)}
                </select>
              ) : p.file ? (
                <PathInput
                  request={{ kind: 'open', title: p.label }}
                  value={config.properties?.[p.key] ?? ''}
                  placeholder={typedPaths ? 'Absolute path' : ''}
                  onChange={(f) => setProp(p.key, f)}
                  onError={setError}
                >
                  {config.properties?.[p.key] && <button onClick={() => setProp(p.key, '')}>Clear</button>}
                </PathInput>
              ) : (
                <input value={config.properties?.[p.key] ?? ''} onChange={(ev) => setProp(p.key, ev.target.value)} />
              )}
            </Field>
          ))}
        </div>

        {en === 'd1' && (
          <details className="form-section">
            <summary>API endpoint</summary>
            <div className="form-grid">
              <Field label="API host" error={shownErrors.host}>
                <input value={config.host} onChange={(ev) => set('host', ev.target.value)} />
              </Field>
              <Field label="API port" error={shownErrors.port}>
                <input type="number" min={0} max={65535} value={config.port} onChange={(ev) => set('port', Number(ev.target.value))} />
              </Field>
            </div>
          </details>
        )}

        {!fileBased && (
          <details className="form-section">
            <summary>TLS</summary>
            <div className="form-grid">
              <Field label="SSL mode">
                <select value={config.ssl_mode} onChange={(ev) => set('ssl_mode', ev.target.value as SslMode)}>
                  {SSL_MODES.map((m) => <option key={m}>{m}</option>)}
                </select>
                {en === 'oracle' && (
                  <span className="muted small">disable and prefer: no TLS. require and up: TCPS. verify-full: the server certificate must match the host name.</span>
                )}
              </Field>
              {sslNote && <p className="form-warning" role="note">{sslNote}</p>}
              {en === 'sqlserver' && (
                <p className="muted small">
                  disable: no encryption; prefer: encrypt when the server offers it; require: always encrypt, any
                  certificate; verify-ca and verify-full: always encrypt and check the certificate (verify-full also its
                  name against the host).
                </p>
              )}
              {!NO_TLS_FILES.has(en) && (CA_ONLY.has(en) ? (['ca_file'] as const) : (['ca_file', 'client_cert_file', 'client_key_file'] as const)).map((k) => {
                const label = k === 'ca_file' ? (en === 'oracle' ? 'Wallet folder file (CA)' : 'CA certificate') : k === 'client_cert_file' ? 'Client certificate' : 'Client key';
                return (
                <Field key={k} label={label} error={k === 'client_key_file' ? shownErrors.tls : undefined}>
                  {/* Named on its own: the label around it also holds the Choose and Clear buttons. */}
                  <PathInput
                    label={label}
                    request={{ kind: 'open', title: 'Choose a certificate file' }}
                    value={config.tls_files[k] ?? ''}
                    placeholder={typedPaths ? 'Absolute path' : ''}
                    onChange={(f) => set('tls_files', { ...config.tls_files, [k]: f || null })}
                    onError={setError}
                  >
                    {config.tls_files[k] && <button onClick={() => set('tls_files', { ...config.tls_files, [k]: null })}>Clear</button>}
                  </PathInput>
                </Field>
                );
              })}
            </div>
          </details>
        )}

        {sshAllowed && (
          <details className="form-section" open={hops.length > 0}>
            <summary>SSH tunnel {hops.length > 0 ? `(${hops.length} host${hops.length > 1 ? 's' : ''})` : ''}</summary>
            <SshEditor hops={hops} setHops={setHops} ask={plan.ask} stored={secrets.ssh} onPathError={setError} typedPaths={typedPaths} error={shownErrors.ssh} />
          </details>
        )}

        <details className="form-section">
          <summary>Options</summary>
          <div className="form-grid">
            <Field label="Connect timeout (seconds)" error={shownErrors.timeout}>
              <input aria-label="Connect timeout (seconds)" type="number" min={1} max={300} value={config.connect_timeout_secs} onChange={(ev) => set('connect_timeout_secs', Number(ev.target.value))} />
            </Field>
            <Field label="Keepalive (seconds)" error={shownErrors.options}>
              <input aria-label="Keepalive (seconds)" type="number" min={0} max={7200} value={config.options.keepalive_secs} onChange={(ev) => set('options', { ...config.options, keepalive_secs: Number(ev.target.value) })} />
            </Field>
            <Field label="Connect retries">
              <input aria-label="Connect retries" type="number" min={0} max={10} value={config.options.connect_retries} onChange={(ev) => set('options', { ...config.options, connect_retries: Number(ev.target.value) })} />
            </Field>
            <Field label="Close when idle (minutes, 0 = never)">
              <input aria-label="Close when idle (minutes, 0 = never)" type="number" min={0} max={1440} value={config.options.idle_timeout_mins} onChange={(ev) => set('options', { ...config.options, idle_timeout_mins: Number(ev.target.value) })} />
            </Field>
            <Field label="Pool size">
              <input aria-label="Pool size" type="number" min={1} max={32} value={config.options.pool_size} onChange={(ev) => set('options', { ...config.options, pool_size: Number(ev.target.value) })} />
            </Field>
            <Check label="Read-only" checked={config.read_only} onChange={(v) => set('read_only', v)} />
          </div>
          <PropertiesEditor
            properties={config.properties ?? {}}
            known={new Set(props_.map((p) => p.key))}
            onChange={(p) => setConfig((c) => ({ ...c, properties: p }))}
          />
        </details>

        {tested && (
          <div className="banner ok" role="status">
            Connected: {tested.version} · {formatDuration(tested.latency_ms)}
            {fileBased && !tested.tls ? '' : ' · '}
            {/* A local file is read with no network between, so no TLS word would say anything. */}
            {fileBased && !tested.tls ? '' : tlsSummary(tested.tls)}
            {tested.user && ` · user ${tested.user}`}
            {tested.database && ` · database ${tested.database}`}
            {tested.read_only && ' · read-only'}
          </div>
        )}
        {keychainSave && (
          <div className="banner warn keychain-save" role="alert">
            <span>{keychainRefusal.text}</span>
            {hasPassword && keychainRefusal.leaveEmpty && password.action === 'set' && password.value !== '' && (
              <button onClick={() => setPassword({ action: saved?.has_password ? 'keep' : 'clear' })}>{keychainRefusal.leaveEmpty}</button>
            )}
            {noKeychainError && <RawDetail text={noKeychainError.message} />}
          </div>
        )}
        {/* Without a keychain there is none to unlock: the banner above says what to do instead, the client's own words behind its Details. */}
        {error && !noKeychainError && <ErrorView error={error} actions={missingFile ? [{ label: 'Create and connect', run: () => void save(true) }] : undefined} />}
      </div>
      {askDiscard && <DiscardDialog title="Discard this connection?" text="The form has changes that were not saved." onKeep={() => setAskDiscard(false)} onDiscard={props.onClose} />}
      {existingFile && (
        <Modal
          title="The file exists"
          onClose={() => existingFile.answer(null)}
          footer={
            <>
              <button onClick={() => existingFile.answer('another')}>Choose another name</button>
              <button className="primary" onClick={() => existingFile.answer('open')}>Open it as it is</button>
            </>
          }
        >
          <p>{existingFile.name} exists. Open it as it is, or choose another name?</p>
        </Modal>
      )}
      {hostKey && (
        <TrustDialog
          offer={hostKey.offer}
          error={hostKey.error}
          onClose={() => setHostKey(null)}
          onTrusted={() => {
            const retry = hostKey.retry;
            setHostKey(null);
            retry();
          }}
        />
      )}
    </Modal>
  );
}

function firstError(errors: FieldErrors, ask: number[]): string {
  const first = Object.values(errors)[0];
  if (first) return first;
  return `Enter the secret of SSH host ${ask[0] + 1} again: its place in the chain changed.`;
}

export function EnginePicker(props: { engines: EngineInfo[]; onPick: (e: EngineInfo) => void }) {
  const [q, setQ] = useState('');
  const items = props.engines.filter((e) => !q || e.name.toLowerCase().includes(q.toLowerCase()));
  return (
    <div className="engine-picker">
      <input type="search" placeholder="Find an engine" value={q} onChange={(e) => setQ(e.target.value)} aria-label="Find an engine" />
      {GROUPS.map((g) => {
        const list = items.filter((e) => e.group === g.id).sort((a, b) => a.priority - b.priority);
        if (list.length === 0) return null;
        return (
          <section key={g.id}>
            <h3>{g.label}</h3>
            <div className="engine-grid">
              {list.map((e) => (
                <button key={e.engine} className="engine-card" disabled={!e.available} onClick={() => props.onPick(e)} title={e.summary}>
                  <EngineBadge engine={e} fallback={e.engine} />
                  <span className="engine-name">{e.name}{e.beta && <span className="badge">Beta</span>}</span>
                  <span className="muted small">{e.versions}</span>
                  {!e.available && <span className="muted small">Not available in this build yet</span>}
                </button>
              ))}
            </div>
          </section>
        );
      })}
    </div>
  );
}

const NAMED_CONTROLS = new Set(['input', 'select', 'textarea']);

function Field(props: { label: string; error?: string; wide?: boolean; children: React.ReactNode }) {
  const errorId = useId();
  // A control is named by the label alone: the label around it also holds
  // the error, which describes the control instead of renaming it.
  const control = isValidElement(props.children) && typeof props.children.type === 'string' && NAMED_CONTROLS.has(props.children.type)
    ? cloneElement(props.children as ReactElement<Record<string, unknown>>, {
      'aria-label': (props.children.props as Record<string, unknown>)['aria-label'] ?? props.label,
      'aria-describedby': props.error ? errorId : undefined,
      'aria-invalid': props.error ? true : undefined,
    })
    : props.children;
  return (
    <label className={'field' + (props.wide ? ' wide' : '') + (props.error ? ' invalid' : '')}>
      <span>{props.label}</span>
      {control}
      {props.error && <em className="field-error" id={errorId}><InlineText text={props.error} /></em>}
    </label>
  );
}

function Check(props: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="check">
      <input type="checkbox" checked={props.checked} onChange={(e) => props.onChange(e.target.checked)} /> {props.label}
    </label>
  );
}

/** A secret the page never receives: "saved" with Change and Clear, or a new value. */
function SecretField(props: { label: string; stored: boolean; value: PasswordChange; onChange: (v: PasswordChange) => void; needed?: boolean; className?: string }) {
  const v = props.value;
  const editing = v.action === 'set' || !props.stored || props.needed;
  return (
    <label className={'field' + (props.needed ? ' invalid' : '') + (props.className ? ` ${props.className}` : '')}>
      <span>{props.label}</span>
      {editing && v.action !== 'clear' ? (
        <div className="row">
          <input
            type="password"
            autoComplete="new-password"
            value={v.action === 'set' ? v.value : ''}
            placeholder={props.needed ? 'Enter it again' : ''}
            onChange={(e) => props.onChange({ action: 'set', value: e.target.value })}
          />
          {props.stored && <button type="button" onClick={() => props.onChange({ action: 'keep' })}>Keep saved</button>}
          {props.needed && <button type="button" onClick={() => props.onChange({ action: 'clear' })}>None</button>}
        </div>
      ) : (
        <div className="row">
          <span className="muted">{v.action === 'clear' ? 'will be removed' : 'saved'}</span>
          <button type="button" onClick={() => props.onChange({ action: 'set', value: '' })}>Change</button>
          {v.action !== 'clear' && props.stored && <button type="button" onClick={() => props.onChange({ action: 'clear' })}>Clear</button>}
          {v.action === 'clear' && <button type="button" onClick={() => props.onChange({ action: 'keep' })}>Keep</button>}
        </div>
      )}
      {props.needed && <em className="field-error">Its place in the chain changed, so its secret must be entered again.</em>}
    </label>
  );
}

function SshEditor(props: {
  hops: FormHop[];
  setHops: (h: FormHop[]) => void;
  ask: number[];
  stored: boolean[];
  onPathError: (error: ErrorReply) => void;
  typedPaths: boolean;
  error?: string;
}) {
  const { hops, setHops } = props;
  const update = (i: number, patch: Partial<SshHop>) => setHops(hops.map((h, j) => (j === i ? { ...h, hop: { ...h.hop, ...patch } } : h)));
  const move = (i: number, d: number) => {
    const j = i + d;
    if (j < 0 || j >= hops.length) return;
    const n = [...hops];
    [n[i], n[j]] = [n[j], n[i]];
    setHops(n);
  };
  const add = () => {
    if (hops.length >= 5) return;
    const hop: FormHop = { hop: { host: '', port: 22, username: '', auth: { method: 'agent' } }, origin: null, secret: null };
    // A new hop goes before the SSH host, as a jump host; the first one is the SSH host itself.
    setHops(hops.length === 0 ? [hop] : [...hops.slice(0, -1), hop, hops[hops.length - 1]]);
  };
  return (
    <div className="ssh-editor">
      {hops.length === 0 && <p className="muted">No SSH tunnel.</p>}
      <ol>
        {hops.map((h, i) => {
          const isHost = i === hops.length - 1;
          const stored = h.origin !== null && h.origin === i && !!props.stored[i];
          return (
            <li key={i} className="ssh-hop">
              <div className="hop-title">
                {isHost ? 'SSH host' : `Jump host ${i + 1}`}
                <button className="icon" aria-label="Move up" disabled={i === 0} onClick={() => move(i, -1)}>↑</button>
                <button className="icon" aria-label="Move down" disabled={isHost} onClick={() => move(i, 1)}>↓</button>
                <button className="icon" aria-label="Remove" onClick={() => setHops(hops.filter((_, j) => j !== i))}>×</button>
              </div>
              <div className="form-grid">
                <Field label="Host"><input value={h.hop.host} onChange={(e) => update(i, { host: e.target.value })} /></Field>
                <Field label="Port"><input type="number" value={h.hop.port} onChange={(e) => update(i, { port: Number(e.target.value) })} /></Field>
                <Field label="Username"><input value={h.hop.username} onChange={(e) => update(i, { username: e.target.value })} /></Field>
                <Field label="Sign in with">
                  <select
                    value={h.hop.auth.method}
                    onChange={(e) => update(i, { auth: e.target.value === 'private_key' ? { method: 'private_key', path: '' } : ({ method: e.target.value } as SshHop['auth']) })}
                  >
                    <option value="agent">SSH agent</option>
                    <option value="password">Password</option>
                    <option value="private_key">Private key</option>
                  </select>
                </Field>
                {h.hop.auth.method === 'private_key' && (
                  <Field label="Key file">
                    <PathInput
                      request={{ kind: 'open', title: 'Choose an SSH key' }}
                      value={h.hop.auth.path}
                      placeholder={props.typedPaths ? 'Absolute path' : ''}
                      onChange={(f) => update(i, { auth: { method: 'private_key', path: f } })}
                      onError={props.onPathError}
                    />
                  </Field>
                )}
                {h.hop.auth.method !== 'agent' && (
                  <SecretField
                    label={h.hop.auth.method === 'password' ? 'Password' : 'Key passphrase'}
                    stored={stored}
                    needed={props.ask.includes(i) && !h.secret}
                    value={h.secret ?? { action: 'keep' }}
                    onChange={(v) => setHops(hops.map((x, j) => (j === i ? { ...x, secret: v.action === 'keep' ? null : v } : x)))}
                  />
                )}
              </div>
            </li>
          );
        })}
      </ol>
      <button disabled={hops.length >= 5} onClick={add}>{hops.length === 0 ? 'Use an SSH tunnel' : 'Add jump host'}</button>
      {props.error && <em className="field-error">{props.error}</em>}
    </div>
  );
}

function PropertiesEditor(props: { properties: Record<string, string>; known: Set<string>; onChange: (p: Record<string, string>) => void }) {
  const entries = Object.entries(props.properties).filter(([k]) => !props.known.has(k));
  const [key, setKey] = useState('');
  const [value, setValue] = useState('');
  const others = Object.fromEntries(Object.entries(props.properties).filter(([k]) => props.known.has(k)));
  return (
    <div className="properties">
      <h4>Properties</h4>
      {entries.map(([k, v]) => (
        <div className="row" key={k}>
          <code>{k}</code>
          <input aria-label={`Value of ${k}`} value={v} onChange={(e) => props.onChange({ ...props.properties, [k]: e.target.value })} />
          <button className="icon" aria-label={`Remove ${k}`} onClick={() => props.onChange({ ...others, ...Object.fromEntries(entries.filter(([x]) => x !== k)) })}>×</button>
        </div>
      ))}
      <div className="row">
        <input placeholder="name" aria-label="Property name" value={key} onChange={(e) => setKey(e.target.value)} />
        <input placeholder="value" aria-label="Property value" value={value} onChange={(e) => setValue(e.target.value)} />
        <button disabled={!key.trim()} onClick={() => { props.onChange({ ...props.properties, [key.trim()]: value }); setKey(''); setValue(''); }}>Add</button>
      </div>
    </div>
  );
}

function TrustDialog(props: { offer: HostKeyOffer; error: ErrorReply; onClose: () => void; onTrusted: () => void }) {
  return (
    <Modal title={props.offer.changed ? 'Changed SSH host key' : 'Unknown SSH host'} onClose={props.onClose}>
      <p>{props.error.message}</p>
      {props.error.action && <p>{props.error.action}</p>}
      <HostKeyChoice offer={props.offer} onDone={props.onTrusted} onCancel={props.onClose} />
    </Modal>
  );
}
