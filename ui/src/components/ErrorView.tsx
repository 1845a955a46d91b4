// An error reply shown where the call was made: message, code, hint, the next
// step (as a button when the page can do it), and the detail on demand.
import { useState } from 'react';
import { errorAsText } from '../ipc/failure';
import type { ErrorReply } from '../ipc/types';

export interface ErrorAction {
  label: string;
  run: () => void;
}

export function ErrorView(props: { error: ErrorReply; actions?: ErrorAction[]; compact?: boolean }) {
  const { error } = props;
  const [open, setOpen] = useState(false);
  const cancelled = error.kind === 'cancelled';
  return (
    <div className={'error-view' + (cancelled ? ' muted' : '') + (props.compact ? ' compact' : '')} role={cancelled ? 'status' : 'alert'}>
      <div className="error-message">
        {cancelled ? 'Cancelled: ' : ''}
        {error.message}
        {error.code && <span className="error-code">{error.code}</span>}
      </div>
      {error.hint && <div className="error-hint">Hint: {error.hint}</div>}
      {error.action && <div className="error-action">{error.action}</div>}
      <div className="error-buttons">
        {props.actions?.map((a) => (
          <button key={a.label} onClick={a.run}>{a.label}</button>
        ))}
        {error.detail && (
          <button className="link" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? 'Hide details' : 'Details'}
          </button>
        )}
        <button className="link" onClick={() => void navigator.clipboard?.writeText(errorAsText(error))}>Copy error</button>
      </div>
      {open && error.detail && <pre className="error-detail">{error.detail}</pre>}
    </div>
  );
}
