import { describe, expect, it } from 'vitest';
import { offersReconnect } from './SessionError';
import type { ErrorReply } from '../../ipc/types';

const error = (kind: ErrorReply['kind'], code: string | null, message: string, detail: string | null = null): ErrorReply => ({
  kind, code, message, detail, hint: null, action: null, position: null,
});
const lost = 'The connection to the server was lost.';
const changedKey = error('network', 'SSH_HOST_KEY_CHANGED', 'The SSH host key of 127.0.0.1:22 changed.',
  'Host 127.0.0.1:22 \u00b7 ssh-ed25519 \u00b7 SHA256:abc');

describe('a failed call of a screen on a session', () => {
  // [the failure, whether the session is known closed, whether Reconnect is offered]
  const cases: [string, ErrorReply, boolean, boolean][] = [
    ['the server connection lost, the session still listed', error('network', 'CONNECTION_LOST', lost), false, true],
    ['lost before sending', error('network', 'CONNECTION_LOST_UNSENT', lost), false, true],
    ['given up after a cancel', error('network', 'CONNECTION_LOST_CANCEL_UNANSWERED', lost), false, true],
    ['the tunnel closed', error('network', null, 'The SSH tunnel closed.'), false, true],
    ['the session closed by the idle closer', error('not_found', null, 'The connection is closed. Connect again.'), true, true],
    ['a failed statement', error('syntax', '42601', 'syntax error at or near "x"'), false, false],
    ['a changed host key met by a reconnect', changedKey, true, false],
    ['a refused write on a session found closed', error('invalid_input', null, 'Choose a file.'), true, true],
  ];
  it.each(cases)('%s', (_, failure, closed, offered) => {
    expect(offersReconnect(failure, closed)).toBe(offered);
  });
});
