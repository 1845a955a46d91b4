// About: the application information and the updater.
import { useEffect, useState } from 'react';
import { ErrorView } from '../../components/ErrorView';
import { useAvailable } from '../../ipc/available';
import { commands, shell, type UpdateInfo } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { AppInfo, ErrorReply } from '../../ipc/types';

export function AboutView() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [busy, setBusy] = useState(false);
  const [installed, setInstalled] = useState<string | null>(null);
  const canInfo = useAvailable('app_info');
  useEffect(() => {
    if (canInfo) commands.app_info().then(setInfo, (e) => setError(errorOf(e)));
  }, [canInfo]);
  const run = async (f: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="about">
      <h2>{info?.name ?? 'Corvalith'}</h2>
      {info && (
        <dl className="kv">
          <dt>Version</dt><dd>{info.version}</dd>
          <dt>System</dt><dd>{info.os} {info.arch}</dd>
          <dt>License</dt><dd>{info.license}</dd>
        </dl>
      )}
      <div className="row">
        <button disabled={busy} onClick={() => void run(async () => setUpdate(await shell.checkUpdate()))}>Check for updates</button>
        {update?.available && !installed && (
          <button className="primary" disabled={busy} onClick={() => void run(async () => setInstalled((await shell.installUpdate()).version))}>
            Install {update.version}
          </button>
        )}
        {installed && <button className="primary" onClick={() => void shell.restart()}>Restart now</button>}
      </div>
      {update && !update.source_set && <p className="muted">No update source is set for this build, so it cannot look for newer versions.</p>}
      {update && update.source_set && !update.available && <p className="muted">Corvalith {update.current_version} is the newest version.</p>}
      {update?.available && update.notes && <pre className="notes">{update.notes}</pre>}
      {installed && <p>Version {installed} is installed and starts with the next launch.</p>}
      {error && <ErrorView error={error} />}
    </div>
  );
}
