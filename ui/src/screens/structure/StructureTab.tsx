// Structure of a table or view: columns, keys, indexes, foreign keys and
// size; its DDL read-only; and what it uses and what uses it.
import { useEffect, useState } from 'react';
import { SessionError } from '../connection/SessionError';
import { formatBytes } from '../../format/text';
import { useAvailable } from '../../ipc/available';
import { commands, isConnectionLoss } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { Dependencies, ErrorReply, KeyRole, ObjectRef, TableStructure } from '../../ipc/types';
import { editorDatabaseFor, editorSchemaFor, noteStructureChange, notify, openTab, sessionsStore } from '../../state/app';
import { useStore } from '../../state/store';
import { ChangeDialog } from './ChangeDialog';
import * as forms from './changes';

export function StructureTab({ sessionId, connectionId, object, tabId }: { sessionId: string; connectionId: string | null; object: ObjectRef; tabId?: string }) {
  const [tab, setTab] = useState<'columns' | 'ddl' | 'deps'>('columns');
  const [structure, setStructure] = useState<TableStructure | null>(null);
  const [ddl, setDdl] = useState<string | null>(null);
  const [deps, setDeps] = useState<Dependencies | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const canDdl = useAvailable('table_ddl');
  const canDeps = useAvailable('object_dependencies');
  const info = useStore(sessionsStore)[sessionId]?.info ?? null;
  const canDesign = useAvailable('schema_change_preview', 'apply_schema_changes') && object.kind === 'table';
  const ops = canDesign ? forms.designOps(info?.capabilities ?? null, info?.flavor ?? null) : new Set<forms.DesignOp>();
  const design = ops.size > 0;
  const actions = info?.table_actions ?? null;
  const canKeys = useAvailable('key_roles') && forms.hasKeyPanel(info?.flavor ?? null);
  const [roles, setRoles] = useState<KeyRole[] | null>(null);
  const [form, setForm] = useState<forms.ChangeForm | null>(null);
  // A read may wait on a table another session holds, up to the statement time-out: it shows, and can be cancelled.
  const canCancel = useAvailable('cancel_query');
  const [cancelling, setCancelling] = useState(false);
  const waiting = !error && ((tab === 'columns' && !structure) || (tab === 'ddl' && canDdl && ddl === null) || (tab === 'deps' && canDeps && !deps));
  const cancelRead = async () => {
    setCancelling(true);
    try {
      if (!(await commands.cancel_query(sessionId))) setCancelling(false);
    } catch {
      setCancelling(false);
    }
  };
  // Bumped to read again what is shown, also when nothing had been read yet
  // (a read cancelled or failed before its answer came).
  const [attempt, setAttempt] = useState(0);
  const reload = () => {
    setStructure(null);
    setRoles(null);
    setDdl(null);
    setAttempt((a) => a + 1);
    if (connectionId) noteStructureChange(connectionId);
  };
  const retry = () => {
    setStructure(null);
    setRoles(null);
    setDdl(null);
    setDeps(null);
    setAttempt((a) => a + 1);
  };

  useEffect(() => {
    setError(null);
    setCancelling(false);
    if (tab === 'columns' && !structure) {
      commands.table_structure(sessionId, object).then(setStructure, (e) => setError(errorOf(e)));
      // Read with the structure, so that both show the same table.
      if (canKeys) commands.key_roles(sessionId, object).then(setRoles, (e) => setError(errorOf(e)));
    }
    if (tab === 'ddl' && ddl === null) commands.table_ddl(sessionId, object).then(setDdl, (e) => setError(errorOf(e)));
    if (tab === 'deps' && !deps) commands.object_dependencies(sessionId, object).then(setDeps, (e) => setError(errorOf(e)));
  }, [tab, sessionId, object, structure, ddl, deps, canKeys, attempt]);

  const columnOps = ops.has('alter_column') || ops.has('rename_column') || ops.has('drop_column');
  const keys = structure && roles ? forms.keyPanel(roles, structure.columns) : null;

  const name = (o: ObjectRef) => [o.database, o.schema, o.name].filter(Boolean).join('.');
  const openStructure = (o: ObjectRef) =>
    openTab({ id: `structure:${sessionId}:${JSON.stringify(o)}`, kind: 'structure', title: `${o.name} structure`, connectionId, sessionId, object: o });

  return (
    <div className="structure-tab">
      <div className="subtabs" role="tablist">
        <button role="tab" aria-selected={tab === 'columns'} onClick={() => setTab('columns')}>Structure</button>
        {canDdl && <button role="tab" aria-selected={tab === 'ddl'} onClick={() => setTab('ddl')}>DDL</button>}
        {canDeps && <button role="tab" aria-selected={tab === 'deps'} onClick={() => setTab('deps')}>Dependencies</button>}
      </div>
      {error && (
        <SessionError error={error} sessionId={sessionId} retry={retry} actions={isConnectionLoss(error) ? [] : [{ label: 'Retry', run: retry }]} />
      )}
      {waiting && (
        <div className="toolbar" role="status" aria-label="Reading">
          <span className="muted">Loading…</span>
          {canCancel && tab !== 'deps' && (
            <button disabled={cancelling} onClick={() => void cancelRead()}>{cancelling ? 'Cancelling…' : 'Cancel'}</button>
          )}
        </div>
      )}
      <div className="structure-body">
        {tab === 'columns' && structure && (
          <>
            {structure.comment && <p className="muted">{structure.comment}</p>}
            <p className="muted">{forms.structureFacts(structure, info?.flavor).join(' · ')}</p>
            {design && (
              <div className="toolbar designer-actions" role="toolbar" aria-label="Table actions">
                {ops.has('add_column') && <button onClick={() => setForm(forms.addColumnForm(info?.flavor ?? null))}>Add column</button>}
                {ops.has('create_index') && <button onClick={() => setForm(forms.createIndexForm())}>Add index</button>}
                {ops.has('add_unique') && <button onClick={() => setForm(forms.addUniqueForm())}>Add unique</button>}
                {ops.has('add_check') && <button onClick={() => setForm(forms.addCheckForm())}>Add check</button>}
                {ops.has('add_foreign_key') && <button onClick={() => setForm(forms.addForeignKeyForm())}>Add foreign key</button>}
                {ops.has('rename_table') && <button onClick={() => setForm(forms.renameTableForm(object.name))}>Rename table</button>}
                {actions?.truncate.available && <button title={actions.truncate.note ?? undefined} onClick={() => setForm(forms.truncateForm(object.name, actions))}>Truncate</button>}
                {actions?.empty.available && <button title={actions.empty.note ?? undefined} onClick={() => setForm(forms.emptyForm(object.name))}>Empty</button>}
                {actions?.duplicate.available && <button title={actions.duplicate.note ?? undefined} onClick={() => setForm(forms.duplicateForm(object.name))}>Duplicate</button>}
                {ops.has('drop_table') && <button className="danger" onClick={() => setForm(forms.dropTableForm(object.name))}>Drop table</button>}
              </div>
            )}
            {keys && (
              <section className="key-panel" aria-label="Keys">
                <h3>Keys</h3>
                <table className="data-table">
                  <thead><tr><th>Role</th><th>Columns</th></tr></thead>
                  <tbody>
                    <tr><td>Partition key</td><td className="mono">{keys.partition.join(', ')}</td></tr>
                    {keys.clustering.length > 0 && (
                      <tr><td>Clustering columns</td><td className="mono">{keys.clustering.map((k) => `${k.column} ${k.order}`).join(', ')}</td></tr>
                    )}
                    {keys.statics.length > 0 && <tr><td>Static columns</td><td className="mono">{keys.statics.join(', ')}</td></tr>}
                  </tbody>
                </table>
              </section>
            )}
            <h3>Columns</h3>
            <table className="data-table">
              <thead><tr><th>Name</th><th>Type</th><th>Nullable</th><th>Default</th><th>Key</th><th>Comment</th>{columnOps && <th>Change</th>}</tr></thead>
              <tbody>
                {structure.columns.map((c) => { const colOps = forms.columnDesignOps(ops, info?.flavor ?? null, c); return (
                  <tr key={c.name}>
                    <td className="mono">{c.name}</td>
                    <td className="mono">{c.data_type}</td>
                    <td>{c.nullable ? 'yes' : 'no'}</td>
                    <td className="mono">{c.default ?? ''}</td>
                    <td>{[c.primary_key && 'PK', c.identity && 'identity', c.generated && 'generated', !c.editable && 'read-only'].filter(Boolean).join(', ')}</td>
                    <td>{c.comment ?? ''}</td>
                    {columnOps && (
                      <td className="row-actions">
                        {colOps.includes('alter_column') && <><button className="link" aria-label={`Change column ${c.name}`} onClick={() => setForm(forms.alterColumnForm(c))}>Change</button>{' '}</>}
                        {colOps.includes('rename_column') && <><button className="link" aria-label={`Rename column ${c.name}`} onClick={() => setForm(forms.renameColumnForm(c.name))}>Rename</button>{' '}</>}
                        {colOps.includes('drop_column') && <button className="link" aria-label={`Drop column ${c.name}`} onClick={() => setForm(forms.dropColumnForm(c.name))}>Drop</button>}
                      </td>
                    )}
                  </tr>
                ); })}
              </tbody>
            </table>
            {structure.constraints.length > 0 && (
              <>
                <h3>Constraints</h3>
                <table className="data-table">
                  <thead><tr><th>Kind</th><th>Name</th><th>Definition</th>{ops.has('drop_constraint') && <th>Change</th>}</tr></thead>
                  <tbody>{structure.constraints.map((c, i) => (
                    <tr key={i}>
                      <td>{c.kind.replace('_', ' ')}</td><td className="mono">{c.name ?? ''}</td><td className="mono">{c.definition}</td>
                      {ops.has('drop_constraint') && <td>{c.name && <button className="link" aria-label={`Drop constraint ${c.name}`} onClick={() => setForm(forms.dropConstraintForm(c.name!, c.kind))}>Drop</button>}</td>}
                    </tr>
                  ))}</tbody>
                </table>
              </>
            )}
            {structure.indexes.length > 0 && (
              <>
                <h3>Indexes</h3>
                <table className="data-table">
                  <thead><tr><th>Name</th><th>Columns</th><th>Unique</th><th>Size</th><th>Definition</th>{ops.has('drop_index') && <th>Change</th>}</tr></thead>
                  <tbody>{structure.indexes.map((x) => (
                    <tr key={x.name}>
                      <td className="mono">{x.name}</td><td className="mono">{x.columns.join(', ')}</td><td>{x.primary ? 'primary' : x.unique ? 'yes' : 'no'}</td><td>{formatBytes(x.size_bytes)}</td><td className="mono">{x.definition}</td>
                      {ops.has('drop_index') && <td>{!x.primary && <button className="link" aria-label={`Drop index ${x.name}`} onClick={() => setForm(forms.dropIndexForm(x.name))}>Drop</button>}</td>}
                    </tr>
                  ))}</tbody>
                </table>
              </>
            )}
            {structure.foreign_keys.length > 0 && (
              <>
                <h3>Foreign keys</h3>
                <table className="data-table">
                  <thead><tr><th>Name</th><th>Columns</th><th>References</th><th>On update</th><th>On delete</th></tr></thead>
                  <tbody>
                    {structure.foreign_keys.map((f, i) => (
                      <tr key={i}>
                        <td className="mono">{f.name ?? ''}</td>
                        <td className="mono">{f.columns.join(', ')}</td>
                        <td className="mono"><button className="link" onClick={() => openStructure(f.target)}>{name(f.target)}</button> ({f.target_columns.join(', ')})</td>
                        <td>{f.on_update ?? ''}</td>
                        <td>{f.on_delete ?? ''}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </>
            )}
          </>
        )}
        {tab === 'ddl' && ddl !== null && (
          <div>
            <div className="toolbar">
              <button onClick={() => openTab({ kind: 'editor', title: `${object.name} DDL`, connectionId, sessionId: null, text: ddl, editorDatabase: editorDatabaseFor(info?.server.engine, object.database), editorSchema: editorSchemaFor(info?.server.engine, object.schema) })}>Open in editor</button>
              <button onClick={() => { void navigator.clipboard?.writeText(ddl); notify('Copied the DDL.'); }}>Copy</button>
            </div>
            <pre className="sql-preview" tabIndex={0}>{ddl}</pre>
          </div>
        )}
        {tab === 'deps' && deps && (
          <div className="deps">
            {(['uses', 'used_by'] as const).map((k) => (
              <section key={k}>
                <h3>{k === 'uses' ? 'Uses' : 'Used by'}</h3>
                {deps[k].length === 0 ? <p className="muted">Nothing</p> : (
                  <ul>
                    {deps[k].map((d, i) => (
                      <li key={i}>
                        <button className="link" onClick={() => openStructure(d.object)}>{name(d.object)}</button> <span className="muted">{d.object.kind} · {d.relation}</span>
                      </li>
                    ))}
                  </ul>
                )}
              </section>
            ))}
          </div>
        )}
      </div>
      {form && <ChangeDialog sessionId={sessionId} table={object} form={form} onClose={() => setForm(null)} onApplied={reload} tabId={tabId} />}
    </div>
  );
}

