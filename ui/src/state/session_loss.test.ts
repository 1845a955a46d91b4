import { beforeEach, describe, expect, it } from 'vitest';
import { noteSessionError, putSession, sessionsStore } from './app';
import type { ErrorReply, SessionInfo } from '../ipc/types';

const error = (kind: ErrorReply['kind'], code: string | null, message: string): ErrorReply => ({
  kind, code, message, detail: null, hint: null, action: null, position: null,
});

beforeEach(() => {
  sessionsStore.set(() => ({}));
  putSession({ session_id: 's' } as SessionInfo, 'open');
});

describe('a session whose call met a loss', () => {
  // [the failure, the transaction state after it, whether the session is known closed]
  const cases: [string, ErrorReply, 'open' | 'auto', boolean][] = [
    ['the tunnel closed with the transaction', error('network', null, 'The SSH tunnel closed, and the open transaction with it.'), 'auto', true],
    ['the tunnel closed', error('network', null, 'The SSH tunnel closed.'), 'auto', true],
    ['the server connection lost with the transaction', error('network', 'CONNECTION_LOST', 'The connection to the server was lost, and the open transaction with it.'), 'auto', false],
    ['lost before sending', error('network', 'CONNECTION_LOST_UNSENT', 'The connection to the server was lost, and the open transaction with it.'), 'auto', false],
    ['given up after a cancel', error('network', 'CONNECTION_LOST_CANCEL_UNANSWERED', 'The connection to the server was lost, and the open transaction with it.'), 'auto', false],
    // The core no longer has it and says nothing of its transaction: the tab's next call names the loss.
    ['the session closed', error('not_found', null, 'The connection is closed. Connect again.'), 'open', true],
    ['a failed statement', error('syntax', '42601', 'syntax error at or near "x"'), 'open', false],
    // Another call (the explorer's) met the loss first: the tab's next statement gets the core's words for it.
    ['another call lost the connection', error('network', 'CONNECTION_LOST', 'The connection to the server was lost.'), 'open', false],
    ['another call found it lost before sending', error('network', 'CONNECTION_LOST_UNSENT', 'The connection to the server was lost.'), 'open', false],
  ];
  it.each(cases)('%s', (_, failure, tx, closed) => {
    noteSessionError('s', failure);
    expect(sessionsStore.get().s).toMatchObject({ tx, closed });
  });
});

// A core that reconnects and runs anything, recording the commands sent.
function fakeCore(): string[] {
  const sent: string[] = [];
  (globalThis as unknown as { window: unknown }).window = {
    corvalith: {
      invoke: async (command: string) => {
        sent.push(command);
        if (command === 'reconnect') return { session_id: 's', connection: { id: 'c' } };
        return { status: 'done', value: { outcomes: [] } };
      },
      listen: () => () => undefined,
    },
  };
  return sent;
}

describe('a transaction lost under another call than a statement', () => {
  it('the next statement names the loss and is not run; the one after runs on a new connection', async () => {
    const { commands } = await import('../ipc/commands');
    const sent = fakeCore();
    putSession({ session_id: 's', connection: { id: 'c' } } as SessionInfo, 'open');
    try {
      // The explorer's refresh met the tunnel's end while the tab's transaction was open.
      noteSessionError('s', error('network', null, 'The SSH tunnel closed.'));
      await expect(commands.run_sql('s', 'insert into t values (4)', [], null)).rejects.toMatchObject({
        error: { message: 'The connection to the server was lost, and the open transaction with it.' },
      });
      expect(sent).toEqual([]);
      await commands.run_sql('s', 'insert into t values (5)', [], null);
      expect(sent).toEqual(['reconnect', 'run_sql']);
    } finally {
      delete (globalThis as unknown as { window?: unknown }).window;
    }
  });
});

describe('a session reconnected under an open transaction', () => {
  it('by another screen: the tab\'s next statement names the lost transaction and is not run', async () => {
    const { commands } = await import('../ipc/commands');
    const { reconnectSession } = await import('./app');
    const sent = fakeCore();
    putSession({ session_id: 's', connection: { id: 'c' } } as SessionInfo, 'open');
    try {
      await reconnectSession('s');
      expect(sessionsStore.get().s).toMatchObject({ tx: 'auto', closed: false });
      await expect(commands.run_sql('s', 'insert into t values (4)', [], null)).rejects.toMatchObject({
        error: { message: 'The connection to the server was lost, and the open transaction with it.' },
      });
      expect(sent).toEqual(['reconnect']);
      await commands.run_sql('s', 'insert into t values (5)', [], null);
      expect(sent).toEqual(['reconnect', 'run_sql']);
    } finally {
      delete (globalThis as unknown as { window?: unknown }).window;
    }
  });
});
