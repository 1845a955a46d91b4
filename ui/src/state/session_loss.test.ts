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
  const ENDED_AT_CANCEL = 'The statement was cancelled. Its connection to the server had stopped answering, so the session was ended on the server.';
  // [the failure, the call it failed, the transaction state after it, whether the session is known closed]
  const cases: [string, ErrorReply, string | null, 'open' | 'auto', boolean][] = [
    ['the tunnel closed with the transaction', error('network', null, 'The SSH tunnel closed, and the open transaction with it.'), null, 'auto', true],
    ['the tunnel closed', error('network', null, 'The SSH tunnel closed.'), null, 'auto', true],
    ['the server connection lost with the transaction', error('network', 'CONNECTION_LOST', 'The connection to the server was lost, and the open transaction with it.'), 'transaction', 'auto', false],
    ['lost before sending', error('network', 'CONNECTION_LOST_UNSENT', 'The connection to the server was lost, and the open transaction with it.'), 'run_sql', 'auto', false],
    ['given up after a cancel', error('network', 'CONNECTION_LOST_CANCEL_UNANSWERED', 'The connection to the server was lost, and the open transaction with it.'), 'run_sql', 'auto', false],
    // The core's words for these do not name the transaction; the core put the session back to auto all the same.
    ['the session ended on the server at a cancel', error('cancelled', 'CONNECTION_LOST', ENDED_AT_CANCEL), 'explain', 'auto', false],
    ['more rows cut off as the session was ended on the server', error('cancelled', 'CONNECTION_LOST', ENDED_AT_CANCEL), 'fetch_more', 'auto', false],
    ['a silent link given up', error('timeout', 'CONNECTION_LOST', 'The server sent nothing for 7 s, and a new connection could not reach it to ask whether the statement still runs, so the connection to it was closed.'), 'transaction', 'auto', false],
    // The core no longer has it and says nothing of its transaction: the tab's next call names the loss.
    ['the session closed', error('not_found', null, 'The connection is closed. Connect again.'), null, 'open', true],
    ['a failed statement', error('syntax', '42601', 'syntax error at or near "x"'), 'run_sql', 'open', false],
    // Another call (the explorer's) met the loss first: the tab's next statement gets the core's words for it.
    ['another call lost the connection', error('network', 'CONNECTION_LOST', 'The connection to the server was lost.'), 'list_children', 'open', false],
    ['another call found it lost before sending', error('network', 'CONNECTION_LOST_UNSENT', 'The connection to the server was lost.'), 'table_page', 'open', false],
    // A grid save works on a connection of its own, whatever its words.
    ['a save lost its own connection', error('network', 'CONNECTION_LOST', 'The connection to the server was lost, and the open transaction with it.'), 'apply_changes', 'open', false],
    ['a loss told with no call named', error('network', 'CONNECTION_LOST', 'The connection to the server was lost, and the open transaction with it.'), null, 'open', false],
  ];
  it.each(cases)('%s', (_, failure, command, tx, closed) => {
    noteSessionError('s', failure, command);
    expect(sessionsStore.get().s).toMatchObject({ tx, closed });
  });
});

describe('a transaction lost with a failed call rather than a statement\'s reply', () => {
  it('puts the tab back to auto, and its next statement runs', async () => {
    const { commands } = await import('../ipc/commands');
    const sent: string[] = [];
    const ended = error('cancelled', 'CONNECTION_LOST', 'The statement was cancelled. Its connection to the server had stopped answering, so the session was ended on the server.');
    (globalThis as unknown as { window: unknown }).window = {
      corvalith: {
        invoke: async (command: string) => {
          sent.push(command);
          if (command === 'explain') throw ended;
          return { status: 'done', value: { outcomes: [], has_more: false, tx_state: 'auto' } };
        },
        listen: () => () => undefined,
      },
    };
    putSession({ session_id: 's', connection: { id: 'c' } } as SessionInfo, 'open');
    try {
      await expect(commands.explain('s', 'select 1', [], true)).rejects.toMatchObject({ error: ended });
      expect(sessionsStore.get().s).toMatchObject({ tx: 'auto' });
      // The failure itself told the loss: nothing is told twice.
      await commands.run_sql('s', 'select 1', [], null);
      expect(sent).toEqual(['explain', 'run_sql']);
    } finally {
      delete (globalThis as unknown as { window?: unknown }).window;
    }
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
