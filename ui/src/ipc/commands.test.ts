import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { commands, setSessionRecovery } from './commands';
import type { ErrorReply } from './types';

// Node has no window: the bridge is a plain object answering from a script of replies.
type Reply = { value: unknown } | { error: ErrorReply };
let script: Reply[] = [];
let calls: string[] = [];
let recovers = 0;
let canRecover = true;

const lost = (message = 'The connection to the server was lost.'): ErrorReply => ({
  kind: 'network', code: 'CONNECTION_LOST', message, detail: null, hint: null, action: 'Reconnect to open a new connection.', position: null,
});
const LOST_TX = 'The connection to the server was lost, and the open transaction with it.';
const run = (outcomes: { error: ErrorReply | null }[]) => ({ status: 'done', value: { outcomes, has_more: false, tx_state: 'auto' } });
const ok = { error: null };

beforeEach(() => {
  script = [];
  calls = [];
  recovers = 0;
  canRecover = true;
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
  });
});

afterEach(() => {
  setSessionRecovery(null);
  delete (globalThis as unknown as { window?: unknown }).window;
});

describe('a call that meets a lost server connection', () => {
  const cases: {
    name: string; call: () => Promise<unknown>; replies: Reply[]; recoverable?: boolean; recovers: number; calls: number; fails?: boolean;
  }[] = [
    { name: 'a run whose first statement found it gone runs again on a new connection',
      call: () => commands.run_sql('s', 'select 1', [], null), replies: [{ value: run([{ error: lost() }]) }, { value: run([ok]) }], recovers: 1, calls: 2 },
    { name: 'a run that lost an open transaction is not run again',
      call: () => commands.run_sql('s', 'insert', [], null), replies: [{ value: run([{ error: lost(LOST_TX) }]) }], recovers: 0, calls: 1 },
    { name: 'a run whose later statement found it gone is not run again: the earlier ones ran',
      call: () => commands.run_sql('s', 'insert; select 1', [], null), replies: [{ value: run([ok, { error: lost() }]) }], recovers: 0, calls: 1 },
    { name: 'a run whose session cannot come back keeps its reply',
      call: () => commands.run_sql('s', 'select 1', [], null), replies: [{ value: run([{ error: lost() }]) }], recoverable: false, recovers: 1, calls: 1 },
    { name: 'a run refused before its statements runs again',
      call: () => commands.run_sql('s', 'select 1', [], null), replies: [{ error: lost() }, { value: run([ok]) }], recovers: 1, calls: 2 },
    { name: 'a plan runs again', call: () => commands.explain('s', 'select 1', [], false), replies: [{ error: lost() }, { value: {} }], recovers: 1, calls: 2 },
    { name: 'Begin starts on a new connection', call: () => commands.transaction('s', 'begin'), replies: [{ error: lost() }, { value: 'open' }], recovers: 1, calls: 2 },
    { name: 'Commit is never sent again', call: () => commands.transaction('s', 'commit'), replies: [{ error: lost() }], recovers: 0, calls: 1, fails: true },
    { name: 'a plan that lost an open transaction is not run again',
      call: () => commands.explain('s', 'select 1', [], true), replies: [{ error: lost(LOST_TX) }], recovers: 0, calls: 1, fails: true },
    { name: 'a data page is not read again on its own', call: () => commands.fetch_more('s', 10), replies: [{ error: lost() }], recovers: 0, calls: 1, fails: true },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      script = c.replies;
      canRecover = c.recoverable ?? true;
      const outcome = c.call();
      if (c.fails) await expect(outcome).rejects.toMatchObject({ error: { code: 'CONNECTION_LOST' } });
      else await outcome;
      expect(recovers).toBe(c.recovers);
      expect(calls.length).toBe(c.calls);
    });
  }
});
