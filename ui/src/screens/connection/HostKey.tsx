// What a refused SSH host key offers where the refusal is shown: the key the
// server presents now, Trust for an unknown key, and for a changed key the
// program recorded, Replace (only after a warning question) or Forget.
import { useState } from 'react';
import { ErrorView } from '../../components/ErrorView';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply } from '../../ipc/types';
import type { HostKeyOffer } from './draft';

export function HostKeyChoice(props: { offer: HostKeyOffer; onDone: () => void; onCancel?: () => void }) {
  const { changed, key } = props.offer;
  const [error, setError] = useState<ErrorReply | null>(null);
  const [askReplace, setAskReplace] = useState(false);
  const [busy, setBusy] = useState(false);
  const act = async (f: () => Promise<unknown>) => {
    setError(null);
    setBusy(true);
    try {
      await f();
      props.onDone();
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };
  const trust = () => act(() => commands.trust_host_key(key.host, key.port, key.fingerprint));
  return (
    <div className="host-key-choice" role="group" aria-label={changed ? 'Changed SSH host key' : 'Unknown SSH host key'}>
      <dl className="kv">
        <dt>Host</dt><dd>{key.host}:{key.port}</dd>
        <dt>Key type</dt><dd>{key.keyType}</dd>
        <dt>{changed ? 'New fingerprint' : 'Fingerprint'}</dt><dd><code>{key.fingerprint}</code></dd>
      </dl>
      {askReplace ? (
        <div className="host-key-warning" role="alertdialog" aria-label="Replace the recorded key?">
          <p>
            Replace the recorded key of {key.host}:{key.port}? A changed key can mean someone is intercepting the connection.
            Replace it only when the server was reinstalled and the fingerprint above is the one your administrator gave you.
          </p>
          <div className="row">
            <button onClick={() => setAskReplace(false)}>Keep the old key</button>
            <button className="danger" disabled={busy} onClick={() => void trust()}>Replace key</button>
          </div>
        </div>
      ) : (
        <div className="row">
          {props.onCancel && <button onClick={props.onCancel}>Cancel</button>}
          {changed ? (
            <>
              <button disabled={busy} onClick={() => void act(() => commands.forget_host_key(key.host, key.port))}>Forget key</button>
              <button className="danger" disabled={busy} onClick={() => setAskReplace(true)}>Replace key…</button>
            </>
          ) : (
            <button className="primary" disabled={busy} onClick={() => void trust()}>Trust key</button>
          )}
        </div>
      )}
      {error && <ErrorView error={error} compact />}
    </div>
  );
}
