// The designer in create mode: a table's name, its columns and its primary
// key, with the statement shown as the user types. Create runs it through
// the schema change command (guard and confirmation included); then the
// tree is read again and the new table's structure opens.
import { useState } from 'react';
import { runGuarded } from '../../components/confirm';
import { DiscardDialog } from '../../components/DiscardDialog';
import { Modal } from '../../components/Modal';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply, Flavor, ObjectRef } from '../../ipc/types';
import { noteStructureChange, notify, openTab } from '../../state/app';
import { SessionError } from '../connection/SessionError';
import { TYPE_CHOICES, createTableChange, draftColumn, type DraftColumn } from './changes';
import { useSchemaPreview } from './usePreview';

export function CreateTableDialog(props: {
  sessionId: string;
  connectionId: string;
  /** Where the table goes: its database and schema; the name is typed here. */
  place: ObjectRef;
  flavor: Flavor | null;
  onClose: () => void;
}) {
  const [name, setName] = useState('');
  const [columns, setColumns] = useState<DraftColumn[]>([draftColumn()]);
  const change = createTableChange(props.place, name, columns);
  // Until the names and types are typed the core could only refuse the draft.
  const complete = name.trim() !== '' && columns.every((c) => c.name.trim() !== '' && c.data_type.trim() !== '');
  const { sql, error: previewError, again } = useSchemaPreview(props.sessionId, change, complete);
  const [applyError, setApplyError] = useState<ErrorReply | null>(null);
  const [busy, setBusy] = useState(false);
  const [askDiscard, setAskDiscard] = useState(false);
  // Anything typed is asked about before Esc, ×, Cancel or a click outside drops it.
  const typed = name !== '' || JSON.stringify(columns) !== JSON.stringify([draftColumn()]);
  const close = () => (typed ? setAskDiscard(true) : props.onClose());

  const setColumn = (i: number, patch: Partial<DraftColumn>) => {
    setApplyError(null);
    setColumns((cs) => cs.map((c, j) => (j === i ? { ...c, ...patch } : c)));
  };

  const create = async () => {
    setBusy(true);
    setApplyError(null);
    try {
      const out = await runGuarded((confirmation) => commands.apply_schema_changes(props.sessionId, [change], confirmation), { act: 'Create' });
      if (out.status === 'done') {
        notify(`Created table ${name}.`);
        noteStructureChange(props.connectionId);
        const object: ObjectRef = { kind: 'table', database: props.place.database, schema: props.place.schema, name };
        openTab({ id: `structure:${props.sessionId}:${JSON.stringify([object.kind, object.database, object.schema, object.name, null])}`, kind: 'structure', title: `${name} structure`, connectionId: props.connectionId, sessionId: props.sessionId, object });
        props.onClose();
      }
    } catch (e) {
      setApplyError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };

  const place = [props.place.database, props.place.schema].filter(Boolean).join('.');
  const types = TYPE_CHOICES[props.flavor ?? 'postgres'] ?? [];
  return (
    <Modal
      title={place ? `New table in ${place}` : 'New table'}
      onClose={close}
      wide
      initialFocus="input"
      footer={
        <>
          <button onClick={close}>Cancel</button>
          <button className="primary" disabled={busy || !complete || sql === null} onClick={() => void create()}>Create</button>
        </>
      }
    >
      <div className="form-grid designer-form">
        <label className="field">
          <span>Table name</span>
          <input className="mono" value={name} onChange={(e) => (setName(e.target.value), setApplyError(null))} spellCheck={false} />
        </label>
      </div>
      <table className="data-table designer-columns" aria-label="Columns">
        <thead><tr><th>Name</th><th>Type</th><th>Nullable</th><th>Default</th><th>Identity</th><th>Primary key</th><th /></tr></thead>
        <tbody>
          {columns.map((c, i) => (
            <tr key={i}>
              <td><input className="mono" aria-label={`Column ${i + 1} name`} value={c.name} onChange={(e) => setColumn(i, { name: e.target.value })} spellCheck={false} /></td>
              <td><input className="mono" aria-label={`Column ${i + 1} type`} list="designer-types" value={c.data_type} onChange={(e) => setColumn(i, { data_type: e.target.value })} spellCheck={false} /></td>
              <td><input type="checkbox" aria-label={`Column ${i + 1} nullable`} checked={c.nullable && !c.key} disabled={c.key} onChange={(e) => setColumn(i, { nullable: e.target.checked })} /></td>
              <td><input className="mono" aria-label={`Column ${i + 1} default`} value={c.default} onChange={(e) => setColumn(i, { default: e.target.value })} spellCheck={false} /></td>
              <td><input type="checkbox" aria-label={`Column ${i + 1} identity`} checked={c.identity} onChange={(e) => setColumn(i, { identity: e.target.checked })} /></td>
              <td><input type="checkbox" aria-label={`Column ${i + 1} primary key`} checked={c.key} onChange={(e) => setColumn(i, { key: e.target.checked })} /></td>
              <td>{columns.length > 1 && <button className="link" aria-label={`Remove column ${i + 1}`} onClick={() => setColumns((cs) => cs.filter((_, j) => j !== i))}>Remove</button>}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <datalist id="designer-types">{types.map((t) => <option key={t} value={t} />)}</datalist>
      <div className="toolbar"><button onClick={() => setColumns((cs) => [...cs, draftColumn()])}>Add column</button></div>
      <h3>SQL</h3>
      {previewError ? (
        <SessionError error={previewError} sessionId={props.sessionId} retry={again} compact />
      ) : complete ? (
        <pre className="sql-preview" aria-label="SQL to run" tabIndex={0}>{sql ?? '…'}</pre>
      ) : (
        <p className="muted">Type the table name and each column's name and type.</p>
      )}
      {applyError && <SessionError error={applyError} sessionId={props.sessionId} retry={() => setApplyError(null)} />}
      {askDiscard && (
        <DiscardDialog title="Discard this table?" text="The new table is not created yet; what was typed is lost." onKeep={() => setAskDiscard(false)} onDiscard={props.onClose} />
      )}
    </Modal>
  );
}
