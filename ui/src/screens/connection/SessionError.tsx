// A failed call of a screen on a session, shown where the call was made: a
// session that stays lost offers Reconnect, and a reconnect refused for its
// SSH host key offers the key's choices there too, not only in the form.
import { useState } from 'react';
import { ErrorView, type ErrorAction } from '../../components/ErrorView';
import { isConnectionLoss } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply } from '../../ipc/types';
import { reconnectSession, sessionsStore } from '../../state/app';
import { useStore } from '../../state/store';
import { hostKeyOffer } from './draft';
import { HostKeyChoice } from './HostKey';

/**
 * Whether a failed call on a session offers Reconnect: the session is known
 * closed, or the call itself met its lost connection, which no retry on the
 * same session gets past. A refused host key offers its own choices instead.
 */
export function offersReconnect(error: ErrorReply, closed: boolean): boolean {
  return (closed || isConnectionLoss(error)) && !hostKeyOffer(error);
}

export function SessionError(props: { error: ErrorReply; sessionId: string; retry: () => void; compact?: boolean; actions?: ErrorAction[] }) {
  const live = useStore(sessionsStore)[props.sessionId];
  const [failed, setFailed] = useState<ErrorReply | null>(null);
  const error = failed ?? props.error;
  const reconnect = () => {
    setFailed(null);
    reconnectSession(props.sessionId).then(props.retry, (e) => setFailed(errorOf(e)));
  };
  const actions = [...(props.actions ?? [])];
  if (offersReconnect(error, !!live?.closed)) actions.push({ label: 'Reconnect', run: reconnect });
  return <ErrorWithKeyChoice error={error} compact={props.compact} actions={actions} onKeyDone={reconnect} />;
}

/**
 * A failed call of a screen that connects anew for each call (data compare,
 * schema diff): a lost connection offers Reconnect, which makes the call
 * again on new connections.
 */
export function FreshSessionError(props: { error: ErrorReply; retry: () => void; dismiss: () => void }) {
  const actions: ErrorAction[] = [{ label: 'Dismiss', run: props.dismiss }];
  if (offersReconnect(props.error, false)) actions.unshift({ label: 'Reconnect', run: props.retry });
  return <ErrorWithKeyChoice error={props.error} actions={actions} onKeyDone={props.retry} />;
}

/**
 * An error with the choices of a refused SSH host key beside it, where the
 * refusal is one; `onKeyDone` runs once the key is trusted, replaced or
 * forgotten.
 */
export function ErrorWithKeyChoice(props: { error: ErrorReply; actions?: ErrorAction[]; compact?: boolean; onKeyDone: () => void }) {
  const offer = hostKeyOffer(props.error);
  return (
    <>
      <ErrorView error={props.error} compact={props.compact} actions={props.actions?.length ? props.actions : undefined} />
      {offer && <HostKeyChoice key={offer.key.fingerprint} offer={offer} onDone={props.onKeyDone} />}
    </>
  );
}
