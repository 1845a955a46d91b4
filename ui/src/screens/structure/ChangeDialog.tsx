// One schema change as a form: its SQL shown as the user types, then the
// confirmation protocol on Apply. A failed apply shows the server's error
// (which may say that some statements stayed applied) and reloads the
// structure, since part of the batch may have run.
import { useId, useState } from 'react';
import { runGuarded } from '../../components/confirm';
import { Modal } from '../../components/Modal';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply, ObjectRef } from '../../ipc/types';
import { notify } from '../../state/app';
import { useTabSaver } from '../../state/tabs';
import { SessionError } from '../connection/SessionError';
import { FK_ACTIONS, missingFields, type ChangeForm, type Values } from './changes';
import { useSchemaPreview } from './usePreview';

export function ChangeDialog(props: {
  sessionId: string;
  table: ObjectRef;
  form: ChangeForm;
  onClose: () => void;
  /** After an apply, whether it worked or not. */
  onApplied: () => void;
  /** The designer's tab, marked unsaved while the form holds changes. */
  tabId?: string;
}) {
  const { form } = props;
  const [values, setValues] = useState<Values>(form.initial);
  const change = form.build(props.table, values);
  const missing = missingFields(form, values);
  const complete = missing.length === 0;
  const { sql, error: previewError, again } = useSchemaPreview(props.sessionId, change, complete);
  const listId = useId();
  const [applyError, setApplyError] = useState<ErrorReply | null>(null);
  const [busy, setBusy] = useState(false);

  const apply = async (): Promise<boolean> => {
    setBusy(true);
    setApplyError(null);
    try {
      const out = await runGuarded((confirmation) => commands.apply_schema_changes(props.sessionId, [change], confirmation), { act: form.act });
      if (out.status !== 'done') return false;
      notify(`${form.title}: ran ${out.value.statements} statement${out.value.statements === 1 ? '' : 's'}.`);
      props.onApplied();
      props.onClose();
      return true;
    } catch (e) {
      setApplyError(errorOf(e));
      props.onApplied();
      return false;
    } finally {
      setBusy(false);
    }
  };
  // A form the user has filled in is work that closing the tab would lose.
  const edited = JSON.stringify(values) !== JSON.stringify(form.initial);
  // Saving from the close question applies without waiting for the preview; a bad form fails there as on Apply.
  useTabSaver(props.tabId, edited, async () => (!edited ? true : busy ? false : apply()));

  // A refusal speaks of the values it was given; once they change it no longer applies.
  const set = (key: string, value: string | boolean) => {
    setApplyError(null);
    setValues((v) => ({ ...v, [key]: value }));
  };
  return (
    <Modal
      title={form.title}
      onClose={props.onClose}
      wide
      footer={
        <>
          <button onClick={props.onClose}>Cancel</button>
          <button className={form.op.startsWith('drop') || form.op === 'truncate_table' || form.op === 'empty_table' ? 'danger' : 'primary'}
            disabled={busy || !complete || sql === null} onClick={() => void apply()}>{form.act}</button>
        </>
      }
    >
      <div className="form-grid designer-form">
        {form.fields.map((f) =>
          f.kind === 'check' ? (
            <label key={f.key} className="check">
              <input type="checkbox" checked={values[f.key] === true} onChange={(e) => set(f.key, e.target.checked)} /> {f.label}
            </label>
          ) : f.kind === 'action' ? (
            <label key={f.key} className="field">
              <span>{f.label}</span>
              <select value={String(values[f.key] ?? '')} onChange={(e) => set(f.key, e.target.value)}>
                {FK_ACTIONS.map((a) => <option key={a} value={a}>{a === '' ? '(none)' : a}</option>)}
              </select>
            </label>
          ) : (
            <label key={f.key} className="field">
              <span>{f.label}</span>
              <input className="mono" value={String(values[f.key] ?? '')} onChange={(e) => set(f.key, e.target.value)} spellCheck={false}
                list={f.suggestions?.length ? `${listId}-${f.key}` : undefined} />
              {f.suggestions && f.suggestions.length > 0 && (
                <datalist id={`${listId}-${f.key}`}>{f.suggestions.map((t) => <option key={t} value={t} />)}</datalist>
              )}
            </label>
          ),
        )}
      </div>
      <h3>SQL</h3>
      {!complete ? <p className="muted sql-preview-hint">Fill in {missing.join(' and ')} to see the SQL.</p>
        : previewError ? <SessionError error={previewError} sessionId={props.sessionId} retry={again} compact /> : <pre className="sql-preview" aria-label="SQL to run" tabIndex={0}>{sql ?? '…'}</pre>}
      {applyError && <SessionError error={applyError} sessionId={props.sessionId} retry={() => setApplyError(null)} />}
    </Modal>
  );
}
