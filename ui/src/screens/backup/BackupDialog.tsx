// Back up or restore the database of a session: the plan first (family,
// formats, the client tools with their versions or why they are missing, and
// the advice), then the options of the family, the file (from the file
// dialog, or typed in a browser) and the job, which goes on in the Jobs tray
// when the dialog is closed.
import { useEffect, useRef, useState } from 'react';
import { SessionError } from '../connection/SessionError';
import { Modal } from '../../components/Modal';
import { PathField, dialogPath, typedPath, typesPaths, type PathRequest } from '../../components/PathField';
import { runGuarded, writeChosenPath } from '../../components/confirm';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { BackupToolInfo, ErrorReply } from '../../ipc/types';
import { formatBytes } from '../../format/text';
import { noteStructureChange, notify, sessionsStore } from '../../state/app';
import { backupObjectsText, cancelJob, dismissJob, jobsStore, runJob, startWaitingJob } from '../../state/jobs';
import { useStore } from '../../state/store';
import { useLeaveQuestion } from '../../state/tabs';

interface Plan {
  family: 'postgres' | 'mysql' | 'mongodb' | 'sqlite';
  formats: string[];
  tools: BackupToolInfo[];
  warnings: string[];
}

interface BackupResult {
  path: string;
  format: string;
  objects: number;
  bytes: number;
  duration_ms: number;
  tool: string | null;
  warnings: string[];
}

const FORMAT_LABELS: Record<string, string> = {
  custom: 'Custom archive',
  plain: 'SQL script',
  directory: 'Directory',
  tar: 'Tar archive',
  archive: 'MongoDB archive',
  file: 'SQLite file',
};

const EXTENSIONS: Record<string, string> = { custom: 'dump', plain: 'sql', tar: 'tar', archive: 'archive', file: 'db' };

export function BackupDialog(props: { sessionId: string; database: string; mode: 'backup' | 'restore'; onClose: () => void }) {
  const [plan, setPlan] = useState<Plan | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [result, setResult] = useState<BackupResult | null>(null);
  const [busy, setBusy] = useState(false);
  // The job of the run, hidden while its question waits.
  const [runningJob, setRunningJob] = useState<string | null>(null);
  const shownJob = useStore(jobsStore).find((j) => j.id === runningJob);
  const waiting = shownJob?.waiting === true;
  // The dialog covers the Jobs tray, so the run's Cancel is here too.
  const cancelling = shownJob?.cancelAsked === true;
  const [database, setDatabase] = useState(props.database);
  const [format, setFormat] = useState<string>('');
  const [content, setContent] = useState('all');
  const [clean, setClean] = useState(false);
  const [noOwner, setNoOwner] = useState(false);
  const [singleTx, setSingleTx] = useState(props.mode === 'backup');
  const [schemas, setSchemas] = useState('');
  const [tables, setTables] = useState('');
  const [routines, setRoutines] = useState(true);
  const [triggers, setTriggers] = useState(true);
  const [events, setEvents] = useState(false);
  const [compress, setCompress] = useState(true);
  const [typed, setTyped] = useState('');

  // A form half filled (a path typed, a database or an option changed) is
  // only on this page until it runs: leaving the page asks first.
  const filled = JSON.stringify([database, content, clean, noOwner, singleTx, schemas, tables, routines, triggers, events, compress, typed.trim()]);
  const untouched = useRef(filled);
  useLeaveQuestion(filled !== untouched.current && result === null && runningJob === null);

  const [planRun, setPlanRun] = useState(0);
  useEffect(() => {
    commands
      .backup_plan(props.sessionId)
      .then((p) => {
        const value = p as unknown as Plan;
        setPlan(value);
        setFormat(props.mode === 'backup' ? value.formats[0] : '');
      })
      .catch((e) => setError(errorOf(e)));
  }, [props.sessionId, planRun]);

  const list = (text: string) => text.split(',').map((s) => s.trim()).filter(Boolean);
  const family = plan?.family;
  const title = props.mode === 'backup' ? 'Back up database' : 'Restore database';

  const folder = format === 'directory';
  const request: PathRequest = folder
    ? { kind: 'folder', title: 'Choose the backup folder' }
    : props.mode === 'backup'
      ? { kind: 'save', title: 'Save the backup', defaultPath: `${database || 'backup'}.${EXTENSIONS[format] ?? 'bak'}` }
      : { kind: 'open', title: 'Choose the backup to restore' };
  const typing = typesPaths();
  // The typed path in a browser; the native dialog's answer in the window.
  const target = async () => {
    try {
      return typing ? typedPath(typed) : await dialogPath(request);
    } catch (e) {
      setError(errorOf(e));
      return null;
    }
  };

  const backup = async () => {
    if (!plan) return;
    const path = await target();
    if (!path) return;
    const options = {
      format, content, clean, no_owner: noOwner, single_transaction: singleTx, database,
      schemas: list(schemas), tables: list(tables), events, routines, triggers, compress,
    };
    setBusy(true);
    setError(null);
    try {
      // The native dialog asked before an existing file was chosen; a typed
      // path is asked about when the core finds a file there. The job shows
      // once it reports, ends or the question is answered.
      let job = '';
      const connection = sessionsStore.get()[props.sessionId]?.info.connection;
      const place = { connection_name: connection?.name ?? '', environment: connection?.environment ?? ('Local' as const) };
      const r = await runJob('backup', `Back up ${database || 'main'}`, (jobId) => {
        job = jobId;
        setRunningJob(jobId);
        // The family goes with the reply, so the tray words its count too.
        const write = (replace: boolean) => commands.backup_database(props.sessionId, { ...options, replace }, path, jobId).then((reply) => ({ ...(reply as object), family: plan.family }));
        return writeChosenPath(path, !typing, write, {
          writer: 'The backup',
          place,
          replacing: () => startWaitingJob(jobId),
        });
      }, { waiting: typing });
      if (r === null) {
        dismissJob(job);
        return;
      }
      setResult(r as unknown as BackupResult);
      notify(`Backed up ${database || 'main'} to ${path}.`);
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };

  // The explorer shows what a restore made, a new database included.
  const showChanges = () => {
    const connectionId = sessionsStore.get()[props.sessionId]?.info.connection.id;
    if (connectionId) noteStructureChange(connectionId);
  };

  const restore = async () => {
    if (!plan) return;
    const path = await target();
    if (!path) return;
    const options = { format: format || null, content, clean, no_owner: noOwner, single_transaction: singleTx, database };
    setBusy(true);
    setError(null);
    try {
      // One job for both calls: the question comes before anything runs,
      // and a restore the user declines leaves no job behind. The job shows
      // once the question is answered (or the restore, asking nothing, reports).
      let job = '';
      const outcome = await runJob('restore', `Restore into ${database || 'main'}`, (jobId) => {
        job = jobId;
        setRunningJob(jobId);
        return runGuarded((confirmation) => {
          if (confirmation) startWaitingJob(jobId);
          return commands.restore_database(props.sessionId, options, path, jobId, confirmation);
        }).then((o) => (o.status === 'done' ? { ...o, value: { ...(o.value as object), family: plan.family } } : o));
      }, { waiting: true });
      if (outcome.status === 'cancelled') dismissJob(job);
      else {
        setResult(outcome.value as unknown as BackupResult);
        notify(`Restored ${path} into ${database || 'main'}.`);
        showChanges();
      }
    } catch (e) {
      setError(errorOf(e));
      // A restore that failed or was stopped keeps what it made, a new database included.
      showChanges();
    } finally {
      setBusy(false);
    }
  };

  const check = (label: string, value: boolean, set: (v: boolean) => void) => (
    <label className="check"><input type="checkbox" checked={value} onChange={(e) => set(e.target.checked)} /> {label}</label>
  );

  return (
    <Modal
      title={title}
      onClose={props.onClose}
      wide
      footer={
        <>
          <button onClick={props.onClose}>Close</button>
          {plan && !result && (
            <button className="primary" disabled={busy || (family !== 'sqlite' && !database.trim()) || (typing && !typedPath(typed))} onClick={() => void (props.mode === 'backup' ? backup() : restore())}>
              {props.mode === 'backup' ? (typing ? 'Back up' : 'Back up…') : typing ? 'Restore' : 'Restore…'}
            </button>
          )}
        </>
      }
    >
      {!plan && !error && <p className="muted">Looking for the client tools…</p>}
      {plan && (
        <section className="backup-plan" aria-label="Client tools">
          {plan.tools.length === 0 ? (
            <p className="muted">The engine copies the database itself; no client tool is needed.</p>
          ) : (
            <ul className="backup-tools">
              {plan.tools.map((t) => (
                <li key={t.tool} className={t.error ? 'missing' : 'found'}>
                  <strong>{t.tool}</strong>{' '}
                  {t.error ? <span className="error-text">{t.error}</span> : <span>{t.version} <span className="muted">{t.path}</span></span>}
                  {t.custom && <span className="muted"> (chosen in Settings)</span>}
                </li>
              ))}
            </ul>
          )}
          {plan.warnings.map((w) => <p key={w} className="warning">{w}</p>)}
        </section>
      )}
      {plan && !result && (
        <div className="backup-options">
          <label className="field">
            <span>{props.mode === 'backup' ? 'Database' : 'Restore into database'}</span>
            <input value={database} onChange={(e) => setDatabase(e.target.value)} placeholder={family === 'sqlite' ? 'main' : ''} />
          </label>
          {props.mode === 'restore' && (family === 'postgres' || family === 'mysql') && (
            <p className="muted small restore-new-database">A database that does not exist yet is created first; the confirmation says so.</p>
          )}
          <label className="field">
            <span>Format</span>
            <select value={format} onChange={(e) => setFormat(e.target.value)}>
              {props.mode === 'restore' && <option value="">Detect from the file</option>}
              {plan.formats.map((f) => <option key={f} value={f}>{FORMAT_LABELS[f] ?? f}</option>)}
            </select>
          </label>
          {(family === 'postgres' || family === 'mysql') && (
            <label className="field">
              <span>Content</span>
              <select value={content} onChange={(e) => setContent(e.target.value)}>
                <option value="all">Structure and data</option>
                <option value="schema_only">Structure only</option>
                <option value="data_only">Data only</option>
              </select>
            </label>
          )}
          {family === 'postgres' && props.mode === 'backup' && (
            <label className="field"><span>Only these schemas (comma-separated)</span><input value={schemas} onChange={(e) => setSchemas(e.target.value)} /></label>
          )}
          {(family === 'postgres' || family === 'mysql' || family === 'mongodb') && props.mode === 'backup' && (
            <label className="field"><span>{family === 'mongodb' ? 'Only this collection' : 'Only these tables (comma-separated)'}</span><input value={tables} onChange={(e) => setTables(e.target.value)} /></label>
          )}
          {family !== 'sqlite' && check(props.mode === 'backup' ? 'Drop objects before creating them' : 'Drop existing objects first', clean, setClean)}
          {family === 'postgres' && check('Leave out ownership', noOwner, setNoOwner)}
          {(family === 'mysql' && props.mode === 'backup') || (family === 'postgres' && props.mode === 'restore')
            ? check(props.mode === 'backup' ? 'One consistent snapshot' : 'In one transaction', singleTx, setSingleTx)
            : null}
          {family === 'mysql' && props.mode === 'backup' && (
            <>
              {check('Routines', routines, setRoutines)}
              {check('Triggers', triggers, setTriggers)}
              {check('Events', events, setEvents)}
            </>
          )}
          {family === 'mongodb' && props.mode === 'backup' && check('Compress', compress, setCompress)}
          {typing && (
            <PathField
              label={folder ? 'Backup folder' : props.mode === 'backup' ? 'Backup file' : 'Backup to restore'}
              request={request}
              value={typed}
              onChange={setTyped}
              example={folder ? '/home/me/backups/shop' : `/home/me/backups/${request.defaultPath ?? 'shop.dump'}`}
            />
          )}
        </div>
      )}
      {busy && !waiting && (
        <p className="muted backup-running" role="status">
          {cancelling ? 'Cancelling…' : props.mode === 'backup' ? 'Backing up…' : 'Restoring…'} Progress and Cancel are also in the Jobs tray once this dialog is closed.{' '}
          {runningJob && (
            <button disabled={cancelling} onClick={() => void cancelJob(runningJob)}>
              {props.mode === 'backup' ? 'Cancel the backup' : 'Cancel the restore'}
            </button>
          )}
        </p>
      )}
      {result && (
        <section className="backup-result" role="status" aria-label="Result">
          <p>
            {props.mode === 'backup' ? 'Backed up' : 'Restored'} {result.path}: {formatBytes(result.bytes)}
            {result.objects > 0 ? `, ${backupObjectsText(result.objects, family ?? null)}` : ''} in {(result.duration_ms / 1000).toFixed(1)} s
            {result.tool ? ` with ${result.tool}` : ''}.
          </p>
          {result.warnings.map((w) => <p key={w} className="warning">{w}</p>)}
        </section>
      )}
      {error && <SessionError error={error} sessionId={props.sessionId} retry={() => (setError(null), setPlanRun((n) => n + 1))} />}
    </Modal>
  );
}
