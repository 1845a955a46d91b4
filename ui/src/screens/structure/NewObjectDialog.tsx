// New schema and New database: a name, the statement the core builds for
// it, and Create, which runs that statement as the editor would, so the
// write guard and its confirmation apply; then the tree is read again.
import { useEffect, useState } from 'react';
import { runGuarded } from '../../components/confirm';
import { ErrorView } from '../../components/ErrorView';
import { Modal } from '../../components/Modal';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply, Flavor } from '../../ipc/types';
import { databaseStep, noteStructureChange, notify, sessionsStore } from '../../state/app';
import { SessionError } from '../connection/SessionError';
import { databaseWord } from './changes';

export function NewObjectDialog(props: {
  sessionId: string;
  connectionId: string;
  kind: 'schema' | 'database';
  flavor: Flavor | null;
  /** The database a new schema goes into, shown in the title; the statement runs there. */
  within?: string | null;
  onClose: () => void;
}) {
  const word = props.kind === 'schema' ? 'schema' : databaseWord(props.flavor);
  // The statement is headed by the name of the language it is in.
  const language = props.flavor === 'cql' ? 'CQL' : 'SQL';
  const [name, setName] = useState('');
  const [sql, setSql] = useState<string | null>(null);
  const [previewError, setPreviewError] = useState<ErrorReply | null>(null);
  const [runError, setRunError] = useState<ErrorReply | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    setSql(null);
    setPreviewError(null);
    if (name === '') return;
    const timer = setTimeout(() => {
      commands.create_object_sql(props.sessionId, props.kind, name).then(
        (text) => live && setSql(text),
        (e) => live && setPreviewError(errorOf(e)),
      );
    }, 150);
    return () => { live = false; clearTimeout(timer); };
  }, [name, props.sessionId, props.kind]);

  // A schema goes into the database it was asked for: a session bound to
  // another database runs it on a session of that one, opened for it.
  const runIn = async <T,>(run: (sessionId: string, database: string | null) => Promise<T>): Promise<T> => {
    const live = sessionsStore.get()[props.sessionId];
    const wanted = props.kind === 'schema' ? props.within ?? null : null;
    const step = live && wanted ? databaseStep(live.info.server.engine, live.info.server.database || null, wanted) : 'none';
    if (step === 'switch') return run(props.sessionId, wanted);
    if (step !== 'reopen') return run(props.sessionId, null);
    const info = await commands.connect(props.connectionId, wanted);
    try {
      return await run(info.session_id, null);
    } finally {
      await commands.disconnect(info.session_id).catch(() => undefined);
    }
  };

  const create = async () => {
    if (sql === null) return;
    setBusy(true);
    setRunError(null);
    try {
      const out = await runIn((sessionId, database) => runGuarded((confirmation) => commands.run_sql(sessionId, sql, [], confirmation, database), { act: 'Create' }));
      if (out.status === 'done') {
        const failed = out.value.outcomes.find((o) => o.error);
        if (failed?.error) {
          setRunError(failed.error);
          return;
        }
        notify(`Created ${word} ${name}.`);
        noteStructureChange(props.connectionId);
        props.onClose();
      }
    } catch (e) {
      setRunError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };

  const title = `New ${word}` + (props.kind === 'schema' && props.within ? ` in ${props.within}` : '');
  return (
    <Modal
      title={title}
      onClose={props.onClose}
      initialFocus="input"
      footer={
        <>
          <button onClick={props.onClose}>Cancel</button>
          <button className="primary" disabled={busy || sql === null} onClick={() => void create()}>Create</button>
        </>
      }
    >
      <div className="form-grid">
        <label className="field">
          <span>{word === 'schema' ? 'Schema name' : word === 'keyspace' ? 'Keyspace name' : 'Database name'}</span>
          <input className="mono" value={name} onChange={(e) => (setName(e.target.value), setRunError(null))} spellCheck={false}
            onKeyDown={(e) => e.key === 'Enter' && sql !== null && !busy && void create()} />
        </label>
      </div>
      <h3>{language}</h3>
      {previewError ? <ErrorView error={previewError} compact /> : <pre className="sql-preview" aria-label={`${language} to run`} tabIndex={0}>{sql ?? '…'}</pre>}
      {runError && <SessionError error={runError} sessionId={props.sessionId} retry={() => setRunError(null)} />}
    </Modal>
  );
}
