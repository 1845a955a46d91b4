// Saved scripts (by folder, tags, pinned first) and snippets.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { ErrorView } from '../../components/ErrorView';
import { Modal } from '../../components/Modal';
import { relativeTime, formatTime } from '../../format/text';
import { useAvailable } from '../../ipc/available';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply, SavedScript, Snippet, SnippetDraft } from '../../ipc/types';
import { openTab, snippetsRevision } from '../../state/app';
import { useStore } from '../../state/store';
import { settingsStore } from '../../state/settings';
import { scriptsRevision } from '../../state/sync';

/** The question's body: with a scripts folder the script's .sql file goes too. */
export function deleteScriptText(scriptsFolder: string): string {
  return scriptsFolder
    ? `The script is removed from the saved scripts, and its .sql file is deleted from the scripts folder ${scriptsFolder}.`
    : 'The script is removed from the saved scripts.';
}

export function ScriptsPanel() {
  const [tab, setTab] = useState<'scripts' | 'snippets'>('scripts');
  const canScripts = useAvailable('list_scripts');
  const canSnippets = useAvailable('list_snippets');
  return (
    <div className="scripts">
      <div className="subtabs" role="tablist">
        {canScripts && <button role="tab" aria-selected={tab === 'scripts'} onClick={() => setTab('scripts')}>Scripts</button>}
        {canSnippets && <button role="tab" aria-selected={tab === 'snippets'} onClick={() => setTab('snippets')}>Snippets</button>}
      </div>
      {tab === 'scripts' && canScripts ? <Scripts /> : canSnippets ? <Snippets /> : null}
    </div>
  );
}

function Scripts() {
  const [scripts, setScripts] = useState<SavedScript[]>([]);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [search, setSearch] = useState('');
  const [edit, setEdit] = useState<SavedScript | null>(null);
  const [remove, setRemove] = useState<SavedScript | null>(null);
  const load = useCallback(() => commands.list_scripts().then(setScripts, (e) => setError(errorOf(e))), []);
  // The scripts folder may have changed scripts behind this list.
  const revision = useStore(scriptsRevision);
  const scriptsFolder = useStore(settingsStore).scripts_folder;
  useEffect(() => void load(), [load, revision]);
  const groups = useMemo(() => {
    const q = search.toLowerCase();
    const shown = scripts.filter((s) => !q || s.name.toLowerCase().includes(q) || s.tags.some((t) => t.toLowerCase().includes(q)));
    const map = new Map<string, SavedScript[]>();
    for (const s of shown) {
      const k = s.folder ?? '';
      map.set(k, [...(map.get(k) ?? []), s]);
    }
    return [...map].sort(([a], [b]) => a.localeCompare(b));
  }, [scripts, search]);
  const save = async (s: SavedScript) => {
    setError(null);
    try {
      // The whole script is sent: a missing field would be cleared.
      await commands.save_script({ id: s.id, name: s.name, sql: s.sql, connection_id: s.connection_id, folder: s.folder, tags: s.tags, pinned: s.pinned });
      setEdit(null);
      void load();
    } catch (e) {
      setError(errorOf(e));
    }
  };
  return (
    <div className="scripts-list">
      <input type="search" aria-label="Search scripts" placeholder="Search scripts and tags" value={search} onChange={(e) => setSearch(e.target.value)} />
      {error && <ErrorView error={error} compact />}
      {groups.map(([folder, list]) => (
        <section key={folder}>
          {folder && <h4>{folder}</h4>}
          <ul>
            {list.map((s) => (
              <li key={s.id} className="script-row" tabIndex={0}
                onDoubleClick={() => openTab({ id: `script:${s.id}`, kind: 'editor', title: s.name, connectionId: s.connection_id, sessionId: null, text: s.sql, scriptId: s.id })}
                onKeyDown={(e) => e.key === 'Enter' && openTab({ id: `script:${s.id}`, kind: 'editor', title: s.name, connectionId: s.connection_id, sessionId: null, text: s.sql, scriptId: s.id })}>
                <span>{s.pinned && '★ '}{s.name}</span>
                {s.tags.map((t) => <span key={t} className="chip">{t}</span>)}
                <span className="muted small" title={formatTime(s.updated_at)}>{relativeTime(s.updated_at)}</span>
                <span className="row-actions">
                  <button onClick={() => openTab({ id: `script:${s.id}`, kind: 'editor', title: s.name, connectionId: s.connection_id, sessionId: null, text: s.sql, scriptId: s.id })}>Open</button>
                  <button onClick={() => void save({ ...s, pinned: !s.pinned })}>{s.pinned ? 'Unpin' : 'Pin'}</button>
                  <button onClick={() => setEdit(s)}>Rename…</button>
                  <button onClick={() => setRemove(s)}>Delete…</button>
                </span>
              </li>
            ))}
          </ul>
        </section>
      ))}
      {scripts.length === 0 && <p className="muted pad">No saved scripts. Use Save in an editor tab.</p>}
      {edit && (
        <Modal title="Script" onClose={() => setEdit(null)} footer={<><button onClick={() => setEdit(null)}>Cancel</button><button className="primary" onClick={() => void save(edit)}>Save</button></>}>
          <label className="field"><span>Name</span><input value={edit.name} onChange={(e) => setEdit({ ...edit, name: e.target.value })} /></label>
          <label className="field"><span>Folder</span><input value={edit.folder ?? ''} onChange={(e) => setEdit({ ...edit, folder: e.target.value || null })} /></label>
          <label className="field"><span>Tags, separated by commas</span><input value={edit.tags.join(', ')} onChange={(e) => setEdit({ ...edit, tags: e.target.value.split(',').map((t) => t.trim()).filter(Boolean) })} /></label>
          {/* The list's own error is behind the dialog; a refused save keeps the dialog and what was typed. */}
          {error && <ErrorView error={error} compact />}
        </Modal>
      )}
      {remove && (
        <Modal title={`Delete the script ${remove.name}?`} onClose={() => setRemove(null)} footer={<><button onClick={() => setRemove(null)}>Cancel</button><button className="danger" onClick={async () => {
          try { await commands.delete_script(remove.id); setRemove(null); void load(); } catch (e) { setError(errorOf(e)); setRemove(null); }
        }}>Delete</button></>}>
          <p>{deleteScriptText(scriptsFolder)}</p>
        </Modal>
      )}
    </div>
  );
}

function Snippets() {
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [edit, setEdit] = useState<SnippetDraft | null>(null);
  const load = useCallback(() => commands.list_snippets().then(setSnippets, (e) => setError(errorOf(e))), []);
  useEffect(() => void load(), [load]);
  const prefixOk = (p: string) => /^[A-Za-z0-9_-]{1,40}$/.test(p);
  // An error shown is the last action's own: a refusal that came before
  // (another page holds the workspace, say) is not taken for this one's.
  const openDialog = (draft: SnippetDraft) => { setError(null); setEdit(draft); };
  const save = async (draft: SnippetDraft) => {
    setError(null);
    try {
      await commands.save_snippet(draft);
      snippetsRevision.set((n) => n + 1);
      setEdit(null);
      void load();
    } catch (e) {
      // The dialog stays open with what was typed.
      setError(errorOf(e));
    }
  };
  const remove = async (id: string) => {
    setError(null);
    try { await commands.delete_snippet(id); snippetsRevision.set((n) => n + 1); void load(); } catch (e) { setError(errorOf(e)); }
  };
  return (
    <div className="snippets">
      <button onClick={() => openDialog({ id: null, name: '', prefix: '', body: '' })}>New snippet</button>
      {error && <ErrorView error={error} compact />}
      <ul>
        {snippets.map((s) => (
          <li key={s.id} className="script-row">
            <code>{s.prefix}</code> <span>{s.name}</span>
            <span className="row-actions">
              <button onClick={() => openDialog({ id: s.id, name: s.name, prefix: s.prefix, body: s.body })}>Edit</button>
              <button onClick={() => void remove(s.id)}>Delete</button>
            </span>
          </li>
        ))}
      </ul>
      {edit && (
        <Modal title={edit.id ? 'Edit snippet' : 'New snippet'} onClose={() => setEdit(null)} footer={<><button onClick={() => setEdit(null)}>Cancel</button><button className="primary" onClick={() => void save(edit)}>Save</button></>}>
          <label className="field"><span>Name</span><input value={edit.name} onChange={(e) => setEdit({ ...edit, name: e.target.value })} /></label>
          <label className={'field' + (edit.prefix && !prefixOk(edit.prefix) ? ' invalid' : '')}>
            <span>Prefix (typed in the editor)</span>
            <input value={edit.prefix} onChange={(e) => setEdit({ ...edit, prefix: e.target.value })} />
            {edit.prefix && !prefixOk(edit.prefix) && <em className="field-error">The prefix must be 1–40 letters, digits, `_` or `-`.</em>}
          </label>
          <label className="field"><span>Body</span><textarea className="mono" rows={8} value={edit.body} onChange={(e) => setEdit({ ...edit, body: e.target.value })} /></label>
          {error && <ErrorView error={error} compact />}
        </Modal>
      )}
    </div>
  );
}
