import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { commands, isConnectionLoss, setSessionRecovery } from './commands';
import type { ErrorReply } from './types';

// Node has no window: the bridge is a plain object answering from a script of replies.
type Reply = { value: unknown } | { error: ErrorReply };
let script: Reply[] = [];
let calls: string[] = [];
let recovers = 0;
let canRecover = true;
let inTransaction = false;

const lost = (message = 'The connection to the server was lost.', code = 'CONNECTION_LOST'): ErrorReply => ({
  kind: 'network', code, message, detail: null, hint: null, action: 'Reconnect to open a new connection.', position: null,
});
const unsent = (message?: string) => lost(message, 'CONNECTION_LOST_UNSENT');
const LOST_TX = 'The connection to the server was lost, and the open transaction with it.';
const RAN = 'The connection was lost while the statement ran; it may have completed on the server.';
const tunnel = (message = 'The SSH tunnel closed.'): ErrorReply => ({
  kind: 'network', code: null, message, detail: null, hint: null, action: 'Reconnect to open a new tunnel.', position: null,
});
const closed: ErrorReply = { kind: 'not_found', code: null, message: 'The connection is closed. Connect again.', detail: null, hint: null, action: null, position: null };
const run = (outcomes: { error: ErrorReply | null }[]) => ({ status: 'done', value: { outcomes, has_more: false, tx_state: 'auto' } });
const ok = { error: null };

beforeEach(() => {
  script = [];
  calls = [];
  recovers = 0;
  canRecover = true;
  inTransaction = false;
  (globalThis as unknown as { window: unknown }).window = {
    corvalith: {
      invoke: async (command: string) => {
        calls.push(command);
        const next = script.shift();
        if (!next) throw new Error(`no reply scripted for ${command}`);
        if ('error' in next) throw next.error;
        return next.value;
      },
      listen: () => () => undefined,
    },
  };
  setSessionRecovery({
    lost: () => false,
    recover: async () => {
      recovers++;
      return canRecover;
    },
    note: () => undefined,
    inTransaction: () => inTransaction,
  });
});

afterEach(() => {
  setSessionRecovery(null);
  delete (globalThis as unknown as { window?: unknown }).window;
});

describe('a call that meets a lost server connection', () => {
  const cases: {
    name: string; call: () => Promise<unknown>; replies: Reply[]; recoverable?: boolean; inTransaction?: boolean; recovers: number; calls: number; fails?: boolean; words?: string;
  }[] = [
    { name: 'a run whose first statement was never sent runs again on a new connection',
      call: () => commands.run_sql('s', 'select 1', [], null), replies: [{ value: run([{ error: unsent() }]) }, { value: run([ok]) }], recovers: 1, calls: 2 },
    { name: 'a run whose first statement may have reached the server is not run again',
      call: () => commands.run_sql('s', 'insert', [], null), replies: [{ value: run([{ error: lost(RAN) }]) }], recovers: 0, calls: 1 },
    { name: 'a run given up after a cancel the server did not act on is not run again',
      call: () => commands.run_sql('s', 'insert', [], null), replies: [{ value: run([{ error: lost(RAN, 'CONNECTION_LOST_CANCEL_UNANSWERED') }]) }], recovers: 0, calls: 1 },
    { name: 'a run that lost an open transaction is not run again',
      call: () => commands.run_sql('s', 'insert', [], null), replies: [{ value: run([{ error: unsent(LOST_TX) }]) }], recovers: 0, calls: 1 },
    { name: 'a run whose later statement found it gone is not run again: the earlier ones ran',
      call: () => commands.run_sql('s', 'insert; select 1', [], null), replies: [{ value: run([ok, { error: unsent() }]) }], recovers: 0, calls: 1 },
    { name: 'a run whose session cannot come back keeps its reply',
      call: () => commands.run_sql('s', 'select 1', [], null), replies: [{ value: run([{ error: unsent() }]) }], recoverable: false, recovers: 1, calls: 1 },
    { name: 'a run refused before its statements runs again',
      call: () => commands.run_sql('s', 'select 1', [], null), replies: [{ error: unsent() }, { value: run([ok]) }], recovers: 1, calls: 2 },
    { name: 'a run that failed whole after it may have been sent is not run again',
      call: () => commands.run_sql('s', 'insert', [], null), replies: [{ error: lost() }], recovers: 0, calls: 1, fails: true },
    { name: 'a run refused for a closed tunnel runs again', call: () => commands.run_sql('s', 'select 1', [], null), replies: [{ error: tunnel() }, { value: run([ok]) }], recovers: 1, calls: 2 },
    { name: 'a run refused for a closed session runs again', call: () => commands.run_sql('s', 'select 1', [], null), replies: [{ error: closed }, { value: run([ok]) }], recovers: 1, calls: 2 },
    { name: 'Commit refused for a tunnel that took the transaction is not sent again',
      call: () => commands.transaction('s', 'commit'), replies: [{ error: tunnel('The SSH tunnel closed, and the open transaction with it.') }], recovers: 0, calls: 1, fails: true },
    { name: 'a plan never sent runs again', call: () => commands.explain('s', 'select 1', [], false), replies: [{ error: unsent() }, { value: {} }], recovers: 1, calls: 2 },
    { name: 'a plan that may have run is not run again', call: () => commands.explain('s', 'select 1', [], true), replies: [{ error: lost() }], recovers: 0, calls: 1, fails: true },
    { name: 'Begin starts on a new connection', call: () => commands.transaction('s', 'begin'), replies: [{ error: unsent() }, { value: 'open' }], recovers: 1, calls: 2 },
    { name: 'Commit is never sent again', call: () => commands.transaction('s', 'commit'), replies: [{ error: unsent() }], recovers: 0, calls: 1, fails: true },
    { name: 'a plan that lost an open transaction is not run again',
      call: () => commands.explain('s', 'select 1', [], true), replies: [{ error: unsent(LOST_TX) }], recovers: 0, calls: 1, fails: true },
    { name: 'a data page is not read again on its own', call: () => commands.fetch_more('s', 10), replies: [{ error: unsent() }], recovers: 0, calls: 1, fails: true },
    // Another call may have noted the loss first and put the session back to auto.
    { name: 'a run sent inside a transaction and refused for a closed session is not run again',
      call: () => commands.run_sql('s', 'insert', [], null), replies: [{ error: closed }], inTransaction: true, recovers: 0, calls: 1, fails: true, words: LOST_TX },
    { name: 'a run sent inside a transaction whose statement was never sent is not run again',
      call: () => commands.run_sql('s', 'insert', [], null), replies: [{ value: run([{ error: unsent() }]) }], inTransaction: true, recovers: 0, calls: 1 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      script = c.replies;
      canRecover = c.recoverable ?? true;
      inTransaction = c.inTransaction ?? false;
      const outcome = c.call();
      if (c.fails && c.words) await expect(outcome).rejects.toMatchObject({ error: { message: c.words } });
      else if (c.fails) await expect(outcome).rejects.toMatchObject({ error: c.replies[0] && 'error' in c.replies[0] ? c.replies[0].error : {} });
      else await outcome;
      expect(recovers).toBe(c.recovers);
      expect(calls.length).toBe(c.calls);
    });
  }
});

describe('what counts as a loss that offers Reconnect', () => {
  const cases: [string, ErrorReply, boolean][] = [
    ['may have run', lost(RAN), true],
    ['never sent', unsent(), true],
    ['given up after a cancel', lost(RAN, 'CONNECTION_LOST_CANCEL_UNANSWERED'), true],
    ['the tunnel closed', tunnel(), true],
    ['the tunnel closed with a transaction', tunnel('The SSH tunnel closed, and the open transaction with it.'), true],
    ['the session closed', closed, true],
    ['a syntax error', { ...lost('syntax error at or near "x"'), kind: 'syntax', code: '42601' }, false],
    ['a network error of the explorer', { ...lost('could not resolve host'), code: null }, false],
  ];
  it.each(cases)('%s', (_, error, loss) => expect(isConnectionLoss(error)).toBe(loss));
});
