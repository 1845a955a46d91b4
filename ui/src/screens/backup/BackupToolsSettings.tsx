// Settings → Engines: the seven client tools as this machine has them, and
// the program chosen for each (blank: search the usual folders).
import { useEffect, useState } from 'react';
import { commands } from '../../ipc/commands';
import type { BackupToolInfo } from '../../ipc/types';

export function BackupToolsSettings(props: { value: Record<string, string>; onChange: (v: Record<string, string>) => void }) {
  const [tools, setTools] = useState<BackupToolInfo[] | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    commands.backup_tools().then(setTools).catch((e) => setFailed(String((e as Error).message ?? e)));
  }, []);
  const setPath = (tool: string, path: string) => {
    const next = { ...props.value };
    if (path.trim() === '') delete next[tool];
    else next[tool] = path;
    props.onChange(next);
  };
  return (
    <section aria-label="Backup tools">
      <h3>Backup tools</h3>
      <p className="muted">Backups and restores run these programs. Leave a path empty to search the usual folders.</p>
      {failed && <p className="error-text">{failed}</p>}
      {!tools && !failed && <p className="muted">Looking for the client tools…</p>}
      {tools && (
        <table className="backup-tools-table">
          <thead><tr><th>Tool</th><th>Found</th><th>Program</th></tr></thead>
          <tbody>
            {tools.map((t) => (
              <tr key={t.tool}>
                <td>{t.tool}</td>
                <td>{t.error ? <span className="error-text">{t.error}</span> : <span>{t.version} <span className="muted">{t.path}</span></span>}</td>
                <td><input aria-label={`Program for ${t.tool}`} value={props.value[t.tool] ?? ''} placeholder="Search the usual folders" onChange={(e) => setPath(t.tool, e.target.value)} /></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
