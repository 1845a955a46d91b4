// Bringing connections over from other database tools: the files found on
// this machine or one the user picks, a preview with problems and
// duplicates marked, then the import and its summary.
import { useEffect, useState } from 'react';
import { ErrorView } from '../../components/ErrorView';
import { Modal } from '../../components/Modal';
import { PathInput, dialogPath, typedPath, typesPaths } from '../../components/PathField';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply, ImportSummary } from '../../ipc/types';
import { reloadConnections } from '../../state/app';
import {
  addressOf, appLabel, canImport, chosenRecords, chunks, missingSshUsers, missingUsername, previewRows, problemText, routeHops,
  routeLabel, secretsBadge, sshPasswordHops, SOURCE_APPS, tlsLabel,
  type DetectedSource, type PreviewRow, type SourceApp, type SourceRead,
} from './importList';

type Step =
  | { kind: 'sources' }
  | { kind: 'password'; app: SourceApp; path: string; wrong: boolean }
  | { kind: 'preview'; read: SourceRead; rows: PreviewRow[] }
  | { kind: 'summary'; summary: ImportSummary };

export function ImportDialog(props: { onClose: () => void }) {
  const [step, setStep] = useState<Step>({ kind: 'sources' });
  const [found, setFound] = useState<DetectedSource[] | null>(null);
  const [app, setApp] = useState<SourceApp>('dbeaver');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorReply | null>(null);

  useEffect(() => {
    commands.detect_connection_sources()
      .then((list) => setFound(list as DetectedSource[]))
      .catch((e) => { setFound([]); setError(errorOf(e)); });
  }, []);

  const read = async (source: SourceApp, path: string, secret: string | null) => {
    setBusy(true);
    setError(null);
    try {
      const result = (await commands.read_connection_source(source, path, secret)) as unknown as SourceRead;
      setPassword('');
      setStep({ kind: 'preview', read: result, rows: previewRows(result) });
    } catch (e) {
      const failure = errorOf(e);
      if (failure.code === 'password_required' || failure.code === 'wrong_password') {
        setStep({ kind: 'password', app: source, path, wrong: failure.code === 'wrong_password' });
        if (failure.code === 'wrong_password') setError(failure);
      } else {
        setError(failure);
      }
    } finally {
      setBusy(false);
    }
  };

  const pick = async (folder: boolean) => {
    setError(null);
    try {
      const title = `Choose the ${appLabel(app)} file`;
      const path = await dialogPath({ kind: folder ? 'folder' : 'open', title });
      if (path) await read(app, path, null);
    } catch (e) {
      setError(errorOf(e));
    }
  };
  // A browser has no dialog: the file or folder is typed.
  const [typed, setTyped] = useState('');
  const readTyped = () => {
    const path = typedPath(typed);
    if (path) void read(app, path, null);
  };

  const runImport = async (rows: PreviewRow[]) => {
    setBusy(true);
    setError(null);
    const total: ImportSummary = { imported: 0, with_password: 0, skipped: [] };
    try {
      for (const chunk of chunks(chosenRecords(rows))) {
        const summary = await commands.import_connection_list(chunk as never[]);
        total.imported += summary.imported;
        total.with_password += summary.with_password;
        total.skipped.push(...summary.skipped);
      }
      setStep({ kind: 'summary', summary: total });
      await reloadConnections().catch(() => undefined);
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };

  const groups = SOURCE_APPS.map((a) => ({ ...a, files: (found ?? []).filter((f) => f.app === a.app) })).filter((g) => g.files.length > 0);

  let body;
  let footer;
  if (step.kind === 'sources') {
    body = (
      <>
        <h3>Found on this machine</h3>
        {found === null && <p className="muted">Looking for other tools' connections…</p>}
        {found !== null && groups.length === 0 && <p className="muted">No other database tool's connections were found.</p>}
        {groups.map((g) => (
          <section key={g.app} className="import-group" aria-label={g.label}>
            <h4>{g.label}</h4>
            <ul className="import-sources">
              {g.files.map((f) => (
                <li key={f.path}>
                  <span className="import-source-label">{f.label}</span>
                  <span className="muted import-source-path" title={f.path}>{f.path}</span>
                  <button disabled={busy} onClick={() => void read(f.app, f.path, null)} aria-label={`Read ${g.label} ${f.label}`}>Read</button>
                </li>
              ))}
            </ul>
          </section>
        ))}
        <h3>Or a file you choose</h3>
        <div className="import-pick">
          <label className="field">
            <span>Tool</span>
            <select value={app} onChange={(e) => setApp(e.target.value as SourceApp)} aria-label="Tool">
              {SOURCE_APPS.map((a) => <option key={a.app} value={a.app}>{a.label}</option>)}
            </select>
          </label>
          {typesPaths() ? (
            <div className="field">
              <span>File or folder</span>
              <PathInput label="File or folder" request={{ kind: 'open', title: `Choose the ${appLabel(app)} file` }} value={typed} onChange={setTyped} onEnter={readTyped} disabled={busy}>
                <button disabled={busy || !typedPath(typed)} onClick={readTyped}>Read</button>
              </PathInput>
            </div>
          ) : (
            <>
              <button disabled={busy} onClick={() => void pick(false)}>Choose file or folder…</button>
              <button className="link" disabled={busy} onClick={() => void pick(true)}>Choose a folder instead…</button>
            </>
          )}
        </div>
      </>
    );
    footer = <button onClick={props.onClose}>Close</button>;
  } else if (step.kind === 'password') {
    const submit = () => void read(step.app, step.path, password);
    body = (
      <>
        <p>{step.wrong ? 'That password did not open the export. Try again.' : 'This TablePlus export is protected by a password.'}</p>
        <p className="muted">{step.path}</p>
        <label className="field">
          <span>Export password</span>
          <input type="password" autoComplete="off" value={password} onChange={(e) => setPassword(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && submit()} />
        </label>
      </>
    );
    footer = (
      <>
        <button onClick={() => { setError(null); setStep({ kind: 'sources' }); }}>Back</button>
        <button className="primary" disabled={busy || !password} onClick={submit}>Open</button>
      </>
    );
  } else if (step.kind === 'preview') {
    const { rows } = step;
    const update = (i: number, change: Partial<PreviewRow>) =>
      setStep({ ...step, rows: rows.map((r, j) => (j === i ? { ...r, ...change } : r)) });
    // Typing what a row misses checks it once nothing is missing any more.
    const typeInto = (i: number, change: Partial<PreviewRow>) => {
      const next = { ...rows[i], ...change };
      update(i, { ...change, checked: canImport(next) });
    };
    const at = (list: string[], index: number, value: string) => {
      const copy = [...list];
      copy[index] = value;
      return copy;
    };
    const chosen = rows.filter((r) => r.checked && canImport(r)).length;
    body = (
      <>
        <p className="muted">{appLabel(step.read.app)}: {rows.length} connections</p>
        {rows.length > 0 && (
          <table className="import-preview" aria-label="Connections to import">
            <thead>
              <tr><th></th><th>Name</th><th>Engine</th><th>Address</th><th>TLS</th><th>SSH route</th><th>Folder</th><th>Environment</th><th></th></tr>
            </thead>
            <tbody>
              {rows.map((r, i) => {
                const c = r.found.connection;
                const badge = secretsBadge(c);
                const needsUser = missingUsername(r.found);
                const hops = routeHops(c.config);
                const sshUsers = missingSshUsers(r.found);
                const sshPasswords = sshPasswordHops(c);
                const hopName = (h: number) => (hops.length > 1 ? ` at ${hops[h]?.host}` : '');
                return (
                  <tr key={i} className={r.found.problem ? 'has-problem' : r.found.duplicate_of ? 'is-duplicate' : ''}>
                    <td>
                      <input type="checkbox" aria-label={`Import ${c.name}`} checked={r.checked && canImport(r)} disabled={!canImport(r)}
                        onChange={(e) => update(i, { checked: e.target.checked })} />
                    </td>
                    <td>
                      {c.name}
                      {r.found.duplicate_of && <div className="import-note">Already saved as {r.found.duplicate_of}</div>}
                      {r.found.problem && !canImport(r) && <div className="import-problem">{problemText(r.found, hops)}</div>}
                      {needsUser && (
                        <label className="import-ask">
                          <span>Username</span>
                          <input className="import-username" aria-label={`Username for ${c.name}`} value={r.username}
                            onChange={(e) => typeInto(i, { username: e.target.value })} />
                        </label>
                      )}
                      {sshUsers.map((h) => (
                        <label key={`u${h}`} className="import-ask">
                          <span>SSH username{hopName(h)}</span>
                          <input className="import-username" aria-label={`SSH username for ${c.name}${hopName(h)}`} value={r.sshUsers[h] ?? ''}
                            onChange={(e) => typeInto(i, { sshUsers: at(r.sshUsers, h, e.target.value) })} />
                        </label>
                      ))}
                      {sshPasswords.map((h) => (
                        <label key={`p${h}`} className="import-ask">
                          <span>SSH password{hopName(h)}</span>
                          <input type="password" autoComplete="off" className="import-username" placeholder="optional"
                            aria-label={`SSH password for ${c.name}${hopName(h)}`} value={r.sshPasswords[h] ?? ''}
                            onChange={(e) => update(i, { sshPasswords: at(r.sshPasswords, h, e.target.value) })} />
                        </label>
                      ))}
                    </td>
                    <td>{c.config.engine}</td>
                    <td className="muted">{addressOf(c.config)}</td>
                    <td className="import-tls">{tlsLabel(c.config)}</td>
                    <td className="import-route">{routeLabel(c.config)}</td>
                    <td>{c.folder ?? ''}</td>
                    <td><span className={'env-badge env-' + c.environment}>{c.environment}</span></td>
                    <td>{badge && <span className="badge">{badge}</span>}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
        {(step.read.notes ?? []).length > 0 && (
          <div className="import-notes">
            <h4>Notes</h4>
            <ul aria-label="Notes">{step.read.notes!.map((s, i) => <li key={i}>{s}</li>)}</ul>
          </div>
        )}
        {step.read.skipped.length > 0 && (
          <div className="import-skipped">
            <h4>Not offered</h4>
            <ul aria-label="Not offered">{step.read.skipped.map((s, i) => <li key={i}>{s}</li>)}</ul>
          </div>
        )}
      </>
    );
    footer = (
      <>
        <button onClick={() => { setError(null); setStep({ kind: 'sources' }); }}>Back</button>
        <button className="primary" disabled={busy || chosen === 0} onClick={() => void runImport(rows)}>
          {busy ? 'Importing…' : `Import ${chosen}`}
        </button>
      </>
    );
  } else {
    body = <SummaryView summary={step.summary} />;
    footer = <button className="primary" onClick={props.onClose}>Done</button>;
  }

  return (
    <Modal title="Import connections" onClose={props.onClose} wide footer={footer}>
      <div className="import-dialog">
        {body}
        {error && <ErrorView error={error} compact />}
      </div>
    </Modal>
  );
}

export function SummaryView(props: { summary: ImportSummary }) {
  const { summary } = props;
  return (
    <div className="import-summary" role="status">
      <p>
        Imported {summary.imported} {summary.imported === 1 ? 'connection' : 'connections'}
        {summary.with_password > 0 && `, ${summary.with_password} with a saved password`}.
      </p>
      {summary.skipped.length > 0 && (
        <>
          <h4>Not imported</h4>
          <ul aria-label="Not imported">{summary.skipped.map((s, i) => <li key={i}>{s}</li>)}</ul>
        </>
      )}
    </div>
  );
}
