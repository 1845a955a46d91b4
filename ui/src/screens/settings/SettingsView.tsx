// Settings: an edited copy of the whole record; Save sends all of it and
// shows what the core stored (it may clamp or clean values). A record that
// arrives while the copy holds changes (a folder command's reply, say) moves
// the copy onto it without dropping what the user typed.
import { useEffect, useMemo, useState } from 'react';
import { ErrorView, RawDetail } from '../../components/ErrorView';
import { NO_KEYCHAIN_NOTE } from '../connection/draft';
import { useAvailable } from '../../ipc/available';
import { commands, shell } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { AiProvider, ErrorReply, KeychainStatus, Settings } from '../../ipc/types';
import { COMMAND_LABELS, DEFAULT_KEYS, isReserved, keyLabel, normalizeKey } from '../../keyboard/shortcuts';
import { notify, patchTab, workspaceStore } from '../../state/app';
import { SETTING_LABELS, adoptSettings, rebaseEdit, saveSettings, settingsStore } from '../../state/settings';
import { useStore } from '../../state/store';
import { useTabSaver } from '../../state/tabs';
import { BackupToolsSettings } from '../backup/BackupToolsSettings';
import { AboutView } from './AboutView';
import { ConnectionSyncSettings, ScriptsFolderSettings } from './SyncSettings';

type Page = 'general' | 'editor' | 'query' | 'safety' | 'history' | 'scripts' | 'sync' | 'engines' | 'ai' | 'updates' | 'about';
const PAGES: { id: Page; label: string }[] = [
  { id: 'general', label: 'General' },
  { id: 'editor', label: 'Editor' },
  { id: 'query', label: 'Query' },
  { id: 'safety', label: 'Safety' },
  { id: 'history', label: 'History' },
  { id: 'scripts', label: 'Scripts' },
  { id: 'sync', label: 'Sync' },
  { id: 'engines', label: 'Engines' },
  { id: 'ai', label: 'AI assistant' },
  { id: 'updates', label: 'Updates' },
  { id: 'about', label: 'About' },
];

// A page asked for by another screen ("Add your … API key in Settings → AI
// assistant."), taken by the settings view when it shows.
let requestedPage: Page | null = null;
const PAGE_EVENT = 'cv-settings-page';
export function requestSettingsPage(page: Page) {
  requestedPage = page;
  window.dispatchEvent(new Event(PAGE_EVENT));
}

export function SettingsView({ initialPage, tabId }: { initialPage?: Page; tabId?: string }) {
  const stored = useStore(settingsStore);
  // `base` is the stored record the edit started from, so a newer record
  // tells the fields the user changed from those it may replace.
  // An edit the tab kept through the program's end comes back over the record stored now.
  const [form, setForm] = useState<{ base: Settings; edit: Settings; clashes: (keyof Settings)[] }>(() => {
    const kept = keptEdit(workspaceStore.get().tabs.find((t) => t.id === tabId)?.fields);
    return kept ? { base: stored, edit: rebaseEdit(kept.base, kept.edit, stored).edit, clashes: [] } : { base: stored, edit: stored, clashes: [] };
  });
  const edit = form.edit;
  const [page, setPage] = useState<Page>(() => {
    const asked = requestedPage;
    requestedPage = null;
    return asked ?? initialPage ?? 'general';
  });
  const canAi = useAvailable('ai_providers', 'ai_set_key', 'ai_key_status', 'ai_models');
  const canSync = useAvailable('sync_configure', 'sync_disable', 'sync_status', 'sync_now');
  useEffect(() => {
    const take = () => {
      if (requestedPage) setPage(requestedPage);
      requestedPage = null;
    };
    window.addEventListener(PAGE_EVENT, take);
    return () => window.removeEventListener(PAGE_EVENT, take);
  }, []);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [adjusted, setAdjusted] = useState<(keyof Settings)[]>([]);
  const [keychain, setKeychain] = useState<KeychainStatus | null>(null);
  const canSave = useAvailable('save_settings');
  const canLoad = useAvailable('get_settings');
  const canKeychain = useAvailable('keychain_status');
  const canRetention = useAvailable('apply_history_retention');
  const canBackupTools = useAvailable('backup_tools');
  const dirty = useMemo(() => JSON.stringify(edit) !== JSON.stringify(stored), [edit, stored]);

  useEffect(() => {
    setForm((f) => {
      if (f.base === stored) return f;
      const r = rebaseEdit(f.base, f.edit, stored);
      return { base: stored, edit: r.edit, clashes: [...new Set([...f.clashes, ...r.clashes])] };
    });
  }, [stored]);
  const revert = () => setForm({ base: stored, edit: stored, clashes: [] });
  useEffect(() => {
    if (canKeychain) commands.keychain_status().then(setKeychain).catch(() => undefined);
  }, [canKeychain]);

  const set = <K extends keyof Settings>(k: K, v: Settings[K]) => setForm((f) => ({ ...f, edit: { ...f.edit, [k]: v } }));
  const num = (k: keyof Settings, label: string, min: number, max: number, hint?: string) => (
    <label className={'field' + (adjusted.includes(k) ? ' adjusted' : '')}>
      <span>{label}</span>
      <input type="number" min={min} max={max} value={edit[k] as number} onChange={(e) => set(k, Number(e.target.value) as never)} />
      {hint && <small className="muted">{hint}</small>}
      {adjusted.includes(k) && <small>Stored as {String(stored[k])}.</small>}
    </label>
  );
  const bool = (k: keyof Settings, label: string) => (
    <label className="check"><input type="checkbox" checked={edit[k] as boolean} onChange={(e) => set(k, e.target.checked as never)} /> {label}</label>
  );

  /** Resolves true once the edited record is stored. */
  const save = async (): Promise<boolean> => {
    setError(null);
    try {
      let sent = edit;
      let clashes: (keyof Settings)[] = [];
      let before = stored;
      if (canLoad) {
        // No word reaches this page when another saves: the save goes over
        // the newest record, so that only the fields typed here change.
        const latest = adoptSettings(await commands.get_settings());
        ({ edit: sent, clashes } = rebaseEdit(form.base, edit, latest));
        before = latest;
      }
      const retentionChanged = sent.history_max_days !== before.history_max_days || sent.history_max_entries !== before.history_max_entries;
      const r = await saveSettings(sent);
      // What was sent is now stored (perhaps clamped); only a field typed
      // while the save ran stays as typed.
      setForm((f) => ({ base: r.stored, edit: rebaseEdit(sent, f.edit, r.stored).edit, clashes: [] }));
      setAdjusted(r.adjusted);
      const saved = r.adjusted.length ? 'Saved. Some values were adjusted to their limits.' : 'Settings saved.';
      notify(clashes.length ? `${saved} ${clashes.map((k) => SETTING_LABELS[k]).join(', ')} had also been changed elsewhere; the value set here is kept.` : saved);
      if (retentionChanged && canRetention) void commands.apply_history_retention().catch(() => undefined);
      return true;
    } catch (e) {
      setError(errorOf(e));
      return false;
    }
  };
  // An edit only this form holds: closing the tab or leaving the page asks, as an editor's does.
  useTabSaver(tabId, canSave ? dirty : null, save);
  // And it is kept with the tab, as an editor's text is, so an end that asks nothing (a SIGTERM, a crash) loses none of it.
  useEffect(() => {
    if (!tabId) return;
    const had = workspaceStore.get().tabs.find((t) => t.id === tabId)?.fields;
    if (dirty) patchTab(tabId, { fields: { base: form.base, edit: form.edit } });
    else if (had) patchTab(tabId, { fields: undefined });
  }, [tabId, dirty, form]);

  return (
    <div className="settings">
      <nav className="settings-nav" aria-label="Settings pages">
        {PAGES.filter((p) => (p.id !== 'ai' || canAi) && (p.id !== 'sync' || canSync)).map((p) => (
          <button key={p.id} className={page === p.id ? 'on' : ''} aria-current={page === p.id ? 'page' : undefined} onClick={() => setPage(p.id)}>{p.label}</button>
        ))}
      </nav>
      <div className="settings-page">
        {/* Shown at the top: the field it names may be on another page. */}
        {page !== 'about' && canSave && form.clashes.length > 0 && dirty && (
          <p className="banner warn settings-clash" role="status">
            Changed elsewhere too: {form.clashes.map((k) => SETTING_LABELS[k]).join(', ')}. Your unsaved values are kept; Save stores them, Revert takes the stored ones.
          </p>
        )}
        {page === 'general' && (
          <>
            <h2>General</h2>
            <label className="field">
              <span>Theme</span>
              <select value={edit.theme} onChange={(e) => set('theme', e.target.value as Settings['theme'])}>
                <option value="dark">Dark</option>
                <option value="light">Light</option>
                <option value="system">Follow the system</option>
              </select>
            </label>
            <label className="field">
              <span>Language</span>
              <select value={edit.language} onChange={(e) => set('language', e.target.value)}>
                <option value="en">English</option>
                {edit.language !== 'en' && <option value={edit.language}>{edit.language}</option>}
              </select>
            </label>
            {keychain && (
              <div className={keychain.available ? 'muted keychain-status' : 'banner warn keychain-status'}>
                {/* The client's own words (a D-Bus launcher's, say) only behind Details. */}
                Keychain: {keychain.available ? `available (${keychain.backend})` : `not available. ${NO_KEYCHAIN_NOTE}`}
                {keychain.detail && <> <RawDetail text={keychain.detail} /></>}
              </div>
            )}
          </>
        )}
        {page === 'editor' && (
          <>
            <h2>Editor</h2>
            <label className="field"><span>Font family</span><input value={edit.editor_font_family} onChange={(e) => set('editor_font_family', e.target.value)} /></label>
            {num('editor_font_size', 'Font size (px)', 9, 28)}
            {num('editor_line_height', 'Line height (%)', 100, 250)}
            {bool('editor_ligatures', 'Ligatures')}
            {bool('editor_vim', 'Vim key bindings')}
            <KeymapEditor value={edit.keymap} onChange={(k) => set('keymap', k)} />
          </>
        )}
        {page === 'query' && (
          <>
            <h2>Query</h2>
            {num('row_limit', 'Rows in the first page of a result', 1, 100000)}
            {num('timeout_secs', 'Statement timeout (seconds, 0 = none)', 0, 86400)}
            {bool('manual_commit', 'Manual commit (begin a transaction before the first statement)')}
            {num('page_size', 'Rows per page in table views', 10, 5000)}
          </>
        )}
        {page === 'safety' && (
          <>
            <h2>Safety</h2>
            {bool('confirm_destructive', 'Ask before destructive statements')}
            {bool('confirm_production_writes', 'Ask before writing to production connections')}
            {bool('mask_columns', 'Mask the values of sensitive columns in grids')}
            <label className="field">
              <span>Column name parts that mark a sensitive column (one a line)</span>
              <textarea rows={6} className="mono" value={edit.mask_patterns.join('\n')} onChange={(e) => set('mask_patterns', e.target.value.split('\n').map((x) => x.trim().toLowerCase()).filter(Boolean))} />
            </label>
          </>
        )}
        {page === 'history' && (
          <>
            <h2>History</h2>
            {bool('keep_history', 'Keep query history')}
            {num('history_max_entries', 'Keep at most this many entries (0 = no limit)', 0, 4294967295)}
            {num('history_max_days', 'Keep entries for this many days (0 = no limit)', 0, 3650)}
            {bool('history_redact_literals', "Store quoted values as '…'")}
          </>
        )}
        {page === 'scripts' && (
          <>
            <h2>Scripts</h2>
            {bool('autosave_scripts', 'Save open script tabs automatically')}
            <ScriptsFolderSettings />
          </>
        )}
        {page === 'sync' && canSync && (
          <>
            <h2>Sync</h2>
            <ConnectionSyncSettings />
          </>
        )}
        {page === 'ai' && canAi && (
          <AiSettings edit={edit} set={set} stored={stored} dirty={dirty} save={save} />
        )}
        {page === 'engines' && (
          <>
            <h2>Engines</h2>
            {canBackupTools ? (
              <BackupToolsSettings value={edit.backup_tools} onChange={(v) => set('backup_tools', v)} />
            ) : (
              <p className="muted">Nothing to set here in this build.</p>
            )}
          </>
        )}
        {page === 'updates' && (
          <>
            <h2>Updates</h2>
            {bool('check_updates_on_launch', 'Check for updates at start')}
            {bool('auto_install_updates', 'Install updates without asking')}
          </>
        )}
        {page === 'about' && <AboutView />}
        {page !== 'about' && canSave && (
          <div className="settings-actions">
            <button className="primary" disabled={!dirty} onClick={() => void save()}>Save</button>
            <button disabled={!dirty} onClick={revert}>Revert</button>
          </div>
        )}
        {error && <ErrorView error={error} />}
      </div>
    </div>
  );
}

/** A settings edit kept with the tab, if the value holds one. */
function keptEdit(fields: Record<string, unknown> | undefined): { base: Settings; edit: Settings } | null {
  const isRecord = (v: unknown): v is Settings => !!v && typeof v === 'object' && !Array.isArray(v);
  return fields && isRecord(fields.base) && isRecord(fields.edit) ? { base: fields.base, edit: fields.edit } : null;
}

function KeymapEditor(props: { value: Record<string, string>; onChange: (v: Record<string, string>) => void }) {
  const [problem, setProblem] = useState<string | null>(null);
  // Text typed in a field and not yet taken: only that field shows it; every
  // other field shows the binding held now, which a newer record may change.
  const [typed, setTyped] = useState<Record<string, string>>({});
  const untype = (id: string) => setTyped((t) => {
    const { [id]: _gone, ...rest } = t;
    return rest;
  });
  const setKey = (id: string, text: string) => {
    const next = { ...props.value };
    const trimmed = text.trim();
    if (trimmed === DEFAULT_KEYS[id]) delete next[id];
    else if (trimmed !== '' && (normalizeKey(trimmed) === null || isReserved(trimmed))) {
      setProblem(isReserved(trimmed) ? `${trimmed} belongs to the window menu and cannot be bound.` : `${trimmed} is not a key text such as Mod-Enter.`);
      return;
    } else next[id] = trimmed;
    setProblem(null);
    untype(id);
    props.onChange(next);
  };
  return (
    <div className="keymap">
      <h3>Key bindings</h3>
      <p className="muted small">Key texts such as Mod-Enter or Mod-Shift-f (Mod is Ctrl). Empty unbinds the command.</p>
      {problem && <p className="error-text">{problem}</p>}
      <table className="data-table">
        <tbody>
          {Object.keys(DEFAULT_KEYS).map((id) => (
            <tr key={id}>
              <td>{COMMAND_LABELS[id]}</td>
              <td className="muted">{keyLabel(DEFAULT_KEYS[id])}</td>
              <td>
                <input
                  aria-label={`Key of ${COMMAND_LABELS[id]}`}
                  className="mono"
                  value={typed[id] ?? props.value[id] ?? DEFAULT_KEYS[id]}
                  onChange={(e) => setTyped((t) => ({ ...t, [id]: e.target.value }))}
                  // A field only visited writes nothing: its binding may be newer than when it was drawn.
                  onBlur={() => typed[id] !== undefined && setKey(id, typed[id])}
                />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

type SetField = <K extends keyof Settings>(k: K, v: Settings[K]) => void;

/** Settings → AI assistant: the four settings, and one write-only key per provider. */
function AiSettings(props: { edit: Settings; stored: Settings; set: SetField; dirty: boolean; save: () => Promise<boolean> }) {
  const { edit, set } = props;
  const [providers, setProviders] = useState<AiProvider[]>([]);
  const [status, setStatus] = useState<Record<string, boolean>>({});
  const [keys, setKeys] = useState<Record<string, string>>({});
  const [models, setModels] = useState<string[] | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [loading, setLoading] = useState(false);

  const refreshStatus = async (list: AiProvider[]) => {
    const entries = await Promise.all(list.map(async (p) => [p.provider, await commands.ai_key_status(p.provider).catch(() => false)] as const));
    setStatus(Object.fromEntries(entries));
  };
  useEffect(() => {
    commands.ai_providers().then((list) => {
      setProviders(list);
      void refreshStatus(list);
    }).catch((e) => setError(errorOf(e)));
  }, []);

  const storeKey = async (provider: string, key: string | null) => {
    setError(null);
    try {
      await commands.ai_set_key(provider, key);
      setKeys((k) => ({ ...k, [provider]: '' }));
      await refreshStatus(providers);
      notify(key ? 'The API key is saved in the system keychain.' : 'The API key is removed.');
    } catch (e) {
      setError(errorOf(e));
    }
  };

  const loadModels = async () => {
    setError(null);
    setLoading(true);
    try {
      // The list is of the saved provider, so the page's changes are saved
      // first, as Save saves them; a save that failed says why below the form.
      if (props.dirty && !(await props.save())) return;
      setModels(await commands.ai_models());
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setLoading(false);
    }
  };

  const current = providers.find((p) => p.provider === edit.ai_provider);
  return (
    <>
      <h2>AI assistant</h2>
      <label className="check">
        <input type="checkbox" checked={edit.ai_enabled} onChange={(e) => set('ai_enabled', e.target.checked)} /> Turn on the AI assistant
      </label>
      <p className="muted small">Requests go to the provider you choose, with your key, only when you press Send. Row data and query results are never sent.</p>
      <label className="field">
        <span>Provider</span>
        <select value={edit.ai_provider} onChange={(e) => { set('ai_provider', e.target.value as Settings['ai_provider']); setModels(null); }}>
          {providers.map((p) => <option key={p.provider} value={p.provider}>{p.name}</option>)}
        </select>
      </label>
      <label className="field">
        <span>Model</span>
        <input
          className="mono"
          list="ai-models"
          value={edit.ai_model}
          placeholder={current?.default_model ?? 'Choose a model'}
          onChange={(e) => set('ai_model', e.target.value)}
        />
        <datalist id="ai-models">{(models ?? []).map((m) => <option key={m} value={m} />)}</datalist>
      </label>
      <div className="row">
        <button disabled={loading} onClick={() => void loadModels()}>{loading ? 'Loading…' : 'Load models'}</button>
        {models && <span className="muted small">{models.length === 0 ? 'The provider lists no models.' : `${models.length} models`}</span>}
      </div>
      {models && models.length > 0 && (
        <ul className="ai-model-list" aria-label="Models">
          {models.map((m) => (
            <li key={m}><button className={'link mono' + (m === edit.ai_model ? ' on' : '')} onClick={() => set('ai_model', m)}>{m}</button></li>
          ))}
        </ul>
      )}
      {edit.ai_provider === 'custom' && (
        <label className="field">
          <span>Custom endpoint</span>
          <input className="mono" value={edit.ai_endpoint} onChange={(e) => set('ai_endpoint', e.target.value)} placeholder="http://localhost:11434/v1" />
          <small className="muted">An OpenAI-compatible API base. A key travels only over https, or to this machine.</small>
        </label>
      )}
      <h3>API keys</h3>
      <p className="muted small">Keys are kept in the system keychain and never shown again.</p>
      <table className="data-table ai-keys">
        <tbody>
          {providers.map((p) => (
            <tr key={p.provider}>
              <td>{p.name}</td>
              <td className={status[p.provider] ? 'ok' : 'muted'}>{status[p.provider] ? 'Saved' : 'Not set'}</td>
              <td>
                <input
                  type="password"
                  autoComplete="off"
                  aria-label={`API key for ${p.name}`}
                  value={keys[p.provider] ?? ''}
                  placeholder={status[p.provider] ? 'Enter a new key to replace it' : 'Paste the key'}
                  onChange={(e) => setKeys((k) => ({ ...k, [p.provider]: e.target.value }))}
                />
              </td>
              <td className="row">
                <button disabled={!(keys[p.provider] ?? '').trim()} onClick={() => void storeKey(p.provider, keys[p.provider])}>Save key</button>
                {status[p.provider] && <button onClick={() => void storeKey(p.provider, null)}>Remove</button>}
                {p.key_url && <button className="link" onClick={() => void shell.openUrl(p.key_url!).catch(() => undefined)}>Get a key</button>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {error && <ErrorView error={error} compact />}
    </>
  );
}
