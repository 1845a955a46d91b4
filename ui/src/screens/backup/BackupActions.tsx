// The two entries to backups above the object tree, shown when the engine
// can be backed up and the commands exist.
import { useEffect, useState } from 'react';
import { useAvailable } from '../../ipc/available';
import type { SessionInfo } from '../../ipc/types';
import { screenRequest, takeRequest } from '../../state/requests';
import { useStore } from '../../state/store';
import { BackupDialog } from './BackupDialog';

export function BackupActions(props: { sessionId: string; info: SessionInfo }) {
  const [mode, setMode] = useState<'backup' | 'restore' | null>(null);
  const can = useAvailable('backup_plan', 'backup_database', 'restore_database');
  const requested = useStore(screenRequest);
  useEffect(() => {
    if (can && props.info.capabilities.backup && takeRequest('backup')) setMode('backup');
  }, [requested, can, props.info.capabilities.backup]);
  if (!can || !props.info.capabilities.backup) return null;
  // SQLite backs up its main database, named by an empty text.
  const database = props.info.server.engine === 'sqlite' ? '' : props.info.server.database ?? '';
  return (
    <div className="backup-actions">
      <button onClick={() => setMode('backup')}>Back up…</button>
      <button onClick={() => setMode('restore')}>Restore…</button>
      {mode && <BackupDialog sessionId={props.sessionId} database={database} mode={mode} onClose={() => setMode(null)} />}
    </div>
  );
}
