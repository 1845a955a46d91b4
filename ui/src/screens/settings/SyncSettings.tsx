// Settings → Sync: the connection sync through an encrypted file in a chosen
// folder, and the scripts folder that mirrors saved scripts as .sql files.
// A run never fails a command: its outcome arrives as a status. Folders come
// from the folder dialog, or are typed in a browser.
import { useState } from 'react';
import { ErrorView, RawDetail } from '../../components/ErrorView';
import { keychainText } from '../../format/errors';
import { Modal } from '../../components/Modal';
import { PathInput, typedPath, typesPaths } from '../../components/PathField';
import { formatTime, relativeTime } from '../../format/text';
import { useAvailable } from '../../ipc/available';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply } from '../../ipc/types';
import { adoptSettings, settingsStore } from '../../state/settings';
import { useStore } from '../../state/store';
import { adoptScriptsStatus, adoptSyncStatus, PENDING_NOTE, scriptsStatusStore, syncStatusStore } from '../../state/sync';

export const NEEDS_PASSPHRASE = 'Enter the sync passphrase for this device.';

export function ConnectionSyncSettings() {
  const settings = useStore(settingsStore);
  const status = useStore(syncStatusStore);
  const [folder, setFolder] = useState<string | null>(null);
  const [passphrase, setPassphrase] = useState('');
  const [changing, setChanging] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [confirmOff, setConfirmOff] = useState(false);
  const on = settings.sync_folder !== '';
  const shownFolder = folder ?? (on ? settings.sync_folder : '');
  const chosen = typedPath(shownFolder);
  const askPassphrase = !on || changing || status.error === NEEDS_PASSPHRASE;

  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };
  const configure = () => act(async () => {
    if (!chosen) return;
    adoptSettings(await commands.sync_configure(chosen, passphrase === '' ? null : passphrase));
    setPassphrase('');
    setChanging(false);
    setFolder(null);
    adoptSyncStatus(await commands.sync_status());
  });
  const syncNow = () => act(async () => adoptSyncStatus(await commands.sync_now()));
  // Ends only the wait for another installation's turn; the run itself
  // answers Sync now with the status it left.
  const cancelWait = async () => {
    try {
      await commands.sync_cancel();
    } catch (e) {
      setError(errorOf(e));
    }
  };
  const turnOff = () => act(async () => {
    setConfirmOff(false);
    adoptSettings(await commands.sync_disable());
    adoptSyncStatus(await commands.sync_status());
  });

  return (
    <section className="sync-section" aria-label="Connection sync">
      <h3>Connections</h3>
      <p className="muted">
        Keeps saved connections and folders in step with your other installations through one encrypted file,
        Corvalith.connections.cvsync, in a folder you choose (a cloud-drive folder, say). Passwords stay on each device.
      </p>
      <div className="field">
        <span>Sync folder</span>
        <PathInput
          label="Sync folder"
          request={{ kind: 'folder', title: 'Choose the sync folder', defaultPath: chosen ?? undefined }}
          value={shownFolder}
          placeholder={typesPaths() ? undefined : 'none'}
          example="/home/me/Dropbox/corvalith"
          disabled={busy}
          onChange={setFolder}
          onError={setError}
        />
      </div>
      {askPassphrase ? (
        <label className="field">
          <span>Passphrase</span>
          <input type="password" aria-label="Sync passphrase" autoComplete="new-password" minLength={8} maxLength={1024}
            value={passphrase} onChange={(e) => setPassphrase(e.target.value)} placeholder="8 to 1,024 characters" />
          <small className="muted">The same passphrase on every installation. It is kept in the system keychain, never in the file.</small>
        </label>
      ) : (
        <div className="row"><button className="link" onClick={() => setChanging(true)}>Change passphrase</button></div>
      )}
      <div className="row">
        {(!on || chosen !== settings.sync_folder || askPassphrase) && (
          <button className="primary" disabled={busy || !chosen || (!on && passphrase === '')} onClick={() => void configure()}>
            {on ? 'Save' : 'Turn on sync'}
          </button>
        )}
        {on && <button disabled={busy || status.running} onClick={() => void syncNow()}>Sync now</button>}
        {on && <button className="danger" disabled={busy} onClick={() => setConfirmOff(true)}>Turn off</button>}
      </div>
      {error && <ErrorView error={error} compact />}
      {/* A first sync's wait shows too, with its Cancel, before the folder is saved as on. */}
      {(on || status.running) && (
        <div className="sync-status" role="status" aria-live="polite">
          {status.running && status.waiting ? (
            <span className="row">
              <span className="spinner-text">{status.waiting}</span>
              <button onClick={() => void cancelWait()}>Cancel</button>
            </span>
          ) : status.running ? <span className="spinner-text">Syncing…</span> : status.error ? (
            <span>Not synced{status.last_synced_at !== null && <>: the last sync that worked was <span title={formatTime(status.last_synced_at)}>{relativeTime(status.last_synced_at)}</span></>}</span>
          ) : status.last_synced_at !== null && (
            <span>Last synced <span title={formatTime(status.last_synced_at)}>{relativeTime(status.last_synced_at)}</span> · {status.connections} connection{status.connections === 1 ? '' : 's'} in the file</span>
          )}
          {status.pending && !status.running && <p className="muted">{PENDING_NOTE}</p>}
          {status.error && <StatusError text={status.error} />}
          {status.error && status.hint && <p className="sync-hint">{status.hint}</p>}
          {status.warnings.length > 0 && (
            <ul className="warnings" aria-label="Sync warnings">{status.warnings.map((w) => <li key={w}>{w}</li>)}</ul>
          )}
        </div>
      )}
      {confirmOff && (
        <Modal title="Turn off connection sync?" onClose={() => setConfirmOff(false)}
          footer={<>
            <button onClick={() => setConfirmOff(false)}>Cancel</button>
            <button className="danger" onClick={() => void turnOff()}>Turn off</button>
          </>}>
          <p>This device stops syncing and forgets the passphrase. The sync file stays in the folder and your connections stay on this device.</p>
        </Modal>
      )}
    </section>
  );
}

export function ScriptsFolderSettings() {
  const settings = useStore(settingsStore);
  const status = useStore(scriptsStatusStore);
  const can = useAvailable('set_scripts_folder', 'scripts_folder_sync');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorReply | null>(null);
  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };
  // In the window the chosen folder is used at once; a typed one on "Use folder".
  const [typed, setTyped] = useState<string | null>(null);
  const typing = typesPaths();
  const shownFolder = typed ?? settings.scripts_folder;
  const use = (picked: string | null) => act(async () => {
    if (!picked) return;
    adoptSettings(await commands.set_scripts_folder(picked));
    setTyped(null);
    adoptScriptsStatus(await commands.scripts_folder_status());
  });
  const off = () => act(async () => {
    adoptSettings(await commands.set_scripts_folder(null));
    adoptScriptsStatus(await commands.scripts_folder_status());
  });
  const syncNow = () => act(async () => adoptScriptsStatus(await commands.scripts_folder_sync()));
  if (!can) return <label className="field"><span>Scripts folder</span><input readOnly value={settings.scripts_folder || 'none'} /></label>;
  const report = status.report;
  return (
    <section className="sync-section" aria-label="Scripts folder">
      <h3>Scripts folder</h3>
      <p className="muted">Saved scripts are mirrored as .sql files in this folder; files you add or edit there come back as scripts.</p>
      <div className="field">
        <span>Scripts folder</span>
        <PathInput
          label="Scripts folder"
          request={{ kind: 'folder', title: 'Choose the scripts folder', defaultPath: settings.scripts_folder || undefined }}
          value={shownFolder}
          placeholder={typing ? undefined : 'none'}
          example="/home/me/sql"
          disabled={busy}
          onChange={(p) => (typing ? setTyped(p) : void use(p))}
          onEnter={() => void use(typedPath(shownFolder))}
          onError={setError}
        >
          {typing && (
            <button disabled={busy || !typedPath(shownFolder) || typedPath(shownFolder) === settings.scripts_folder} onClick={() => void use(typedPath(shownFolder))}>
              Use folder
            </button>
          )}
        </PathInput>
      </div>
      {settings.scripts_folder !== '' && (
        <div className="row">
          <button disabled={busy} onClick={() => void syncNow()}>Sync now</button>
          <button className="danger" disabled={busy} onClick={() => void off()}>Turn off</button>
        </div>
      )}
      {error && <ErrorView error={error} compact />}
      {status.error && <p className="error-text" role="alert">{status.error}</p>}
      {report && (
        <div className="sync-status" role="status" aria-label="Last scripts sync">
          <span>
            Synced <span title={formatTime(report.at)}>{relativeTime(report.at)}</span>: {report.files} files · {report.imported} imported · {report.updated} updated · {report.removed} removed · {report.written} written · {report.deleted_files} files deleted
          </span>
          {report.conflicts.length > 0 && (
            <ul className="warnings" aria-label="Conflict copies">{report.conflicts.map((c) => <li key={c}>Both sides changed: kept your version as “{c}”.</li>)}</ul>
          )}
          {report.skipped.length > 0 && (
            <ul className="warnings" aria-label="Skipped">{report.skipped.map((s) => <li key={s}>{s}</li>)}</ul>
          )}
        </div>
      )}
    </section>
  );
}

/** A sync's failure: a keychain client's own words only behind Details. */
function StatusError(props: { text: string }) {
  const worded = keychainText(props.text);
  return (
    <div className="error-text" role="alert">
      {worded.text}
      {worded.raw && <> <RawDetail text={worded.raw} /></>}
    </div>
  );
}
