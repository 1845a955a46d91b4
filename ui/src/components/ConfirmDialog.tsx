// The one dialog of the confirmation protocol, for every guarded command.
// Focus starts on Cancel; Enter never confirms a destructive request.
import { useEffect, useRef, useState } from 'react';
import { useStore } from '../state/store';
import { answerPending, canConfirm, confirmLabel, pendingConfirmation } from './confirm';
import { ErrorView } from './ErrorView';

export function ConfirmDialog() {
  const pending = useStore(pendingConfirmation);
  const [typed, setTyped] = useState('');
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    setTyped('');
    if (pending) setTimeout(() => cancelRef.current?.focus(), 0);
  }, [pending]);
  if (!pending) return null;
  const { request } = pending;
  const ok = canConfirm(request, typed);
  const cancel = () => answerPending(pending, null);
  const confirm = () => answerPending(pending, typed);
  return (
    <div className="modal-backdrop">
      <div
        className={'modal confirm' + (request.destructive ? ' destructive' : '')}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        onKeyDown={(e) => {
          if (e.key === 'Escape') cancel();
          else if (e.key === 'Enter' && e.target !== cancelRef.current) {
            // Enter never confirms a destructive request, not even on its button.
            e.preventDefault();
            if (!request.destructive && ok) confirm();
          }
        }}
      >
        <header className="modal-head">
          <h2 id="confirm-title">{request.title}</h2>
        </header>
        <div className="modal-body">
          <div className="confirm-connection">
            <span className={'env-badge env-' + request.environment}>{request.environment}</span> {request.connection_name}
          </div>
          <ul className="confirm-reasons">
            {request.reasons.map((r, i) => (
              <li key={i}>{r}</li>
            ))}
          </ul>
          {request.require_typed_name !== null && (
            <label className="field">
              <span>
                Type <b>{request.require_typed_name}</b> to confirm
              </span>
              <input value={typed} autoComplete="off" spellCheck={false} onChange={(e) => setTyped(e.target.value)} />
            </label>
          )}
          {pending.error && <ErrorView error={pending.error} compact />}
        </div>
        <footer className="modal-foot">
          <button ref={cancelRef} onClick={cancel}>Cancel</button>
          <button className={request.destructive ? 'danger' : 'primary'} disabled={!ok} onClick={confirm}>
            {confirmLabel(request, pending.act)}
          </button>
        </footer>
      </div>
    </div>
  );
}
