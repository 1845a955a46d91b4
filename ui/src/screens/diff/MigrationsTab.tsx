// The migration histories that application frameworks keep in the
// database or schema of an explorer node, newest first.
import { useEffect, useState } from 'react';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply, MigrationTable } from '../../ipc/types';
import { SessionError } from '../connection/SessionError';

export function MigrationsTab(props: { sessionId: string; database: string; schema: string | null }) {
  const [tables, setTables] = useState<MigrationTable[] | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);

  const load = async () => {
    setError(null);
    try {
      setTables(await commands.framework_migrations(props.sessionId, props.database, props.schema));
    } catch (e) {
      setError(errorOf(e));
    }
  };
  useEffect(() => void load(), [props.sessionId, props.database, props.schema]);

  return (
    <div className="admin-view" aria-label="Migrations">
      <div className="admin-toolbar">
        <strong>Migrations</strong>
        <span className="muted">{[props.database, props.schema].filter(Boolean).join('.')}</span>
        <button onClick={() => void load()}>Refresh</button>
      </div>
      {error && <SessionError error={error} sessionId={props.sessionId} retry={() => void load()} />}
      {tables && tables.length === 0 && <p className="muted">No migration tables found</p>}
      {tables?.map((t) => (
        <section key={[t.table.schema, t.table.name].join('.')} aria-label={`${t.framework} migrations`}>
          <h3>{t.framework} <span className="muted small">{[t.table.schema, t.table.name].filter(Boolean).join('.')} · {t.entries.length} entries</span></h3>
          {t.warning && <p className="warning" role="alert">{t.warning}</p>}
          <table className="admin-table">
            <thead><tr><th>Version</th><th>Name</th><th>Applied</th><th>Status</th><th>Batch</th></tr></thead>
            <tbody>
              {t.entries.map((e, i) => (
                <tr key={i} className={e.status === 'applied' || e.status === 'current' ? '' : 'blocked'}>
                  <td>{e.version}</td><td>{e.name}</td><td>{e.applied_at}</td><td>{e.status}</td><td>{e.batch}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      ))}
    </div>
  );
}
