// An error reply shown where the call was made: message, code, hint, the next
// step (as a button when the page can do it), and the detail on demand.
import { useState } from 'react';
import { errorWorded, keychainWorded, shownCode } from '../format/errors';
import { bridgeMode } from '../ipc/bridge';
import { errorAsText } from '../ipc/failure';
import type { ErrorReply } from '../ipc/types';

export interface ErrorAction {
  label: string;
  run: () => void;
}

/**
 * A sentence of the core with its `names` set as code, so the backticks that
 * mark them are not shown as typed. Text without a closing backtick stays as
 * it is.
 */
export function InlineText(props: { text: string }) {
  const parts = props.text.split(/`([^`\n]+)`/);
  if (parts.length === 1) return <>{props.text}</>;
  return <>{parts.map((p, i) => (i % 2 === 1 ? <code key={i}>{p}</code> : p))}</>;
}

export function ErrorView(props: { error: ErrorReply; actions?: ErrorAction[]; compact?: boolean }) {
  const error = keychainWorded(props.error);
  const [open, setOpen] = useState(false);
  const cancelled = error.kind === 'cancelled';
  const worded = errorWorded(error.message, error.action, bridgeMode());
  return (
    <div className={'error-view' + (cancelled ? ' muted' : '') + (props.compact ? ' compact' : '')} role={cancelled ? 'status' : 'alert'}>
      <div className="error-message">
        {cancelled ? 'Cancelled: ' : ''}
        <InlineText text={worded.message} />
        {shownCode(error.code) && <span className="error-code">{shownCode(error.code)}</span>}
      </div>
      {error.hint && <div className="error-hint">Hint: <InlineText text={error.hint} /></div>}
      {worded.action && <div className="error-action"><InlineText text={worded.action} /></div>}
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

/** The words of a library behind a clear explanation: shown only when asked for. */
export function RawDetail(props: { text: string }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button className="link" aria-expanded={open} onClick={() => setOpen(!open)}>{open ? 'Hide details' : 'Details'}</button>
      {open && <pre className="error-detail">{props.text}</pre>}
    </>
  );
}
