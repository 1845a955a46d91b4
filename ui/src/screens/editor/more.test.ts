import { describe, expect, it } from 'vitest';
import type { Cell, ErrorReply } from '../../ipc/types';
import { withMoreFailure, withMoreRows, type MoreState } from './more';

const cell = (n: number): Cell => ({ kind: 'number', value: String(n) });
const rowsOf = (from: number, to: number): Cell[][] => Array.from({ length: to - from }, (_, i) => [cell(from + i)]);
const reply = (kind: ErrorReply['kind'], message: string, code: string | null = null): ErrorReply =>
  ({ kind, code, message, detail: null, hint: null, action: null, position: null });

// A script of two statements whose last result showed 1,000 rows and has more.
const shown = (): MoreState => ({ rows: [rowsOf(0, 3), rowsOf(0, 1000)], hasMore: true, stale: null, moreError: null, moreMs: 2500 });

describe('a failed Load more', () => {
  it.each([
    ['the statement time-out', reply('timeout', 'canceling statement due to statement timeout', '57014'), null],
    ['a lost connection', reply('network', 'The connection to the server was lost.', 'connection_lost'), null],
    ['a server error', reply('server', 'could not read block 7'), null],
    ['a cancel', reply('cancelled', 'canceling statement due to user request'), 'Cancelled: canceling statement due to user request'],
    ['a closed result', reply('invalid_input', 'No more rows: the result was closed by the time-out.'), 'No more rows: the result was closed by the time-out.'],
  ])('keeps every row read after %s', (_name, error, ended) => {
    const before = shown();
    const after = withMoreFailure(before, error, 2000);
    expect(after.rows).toEqual(before.rows);
    expect(after.rows[1]).toHaveLength(1000);
    // The failure is told beside the rows: as the error itself, or as the line that ends the result.
    expect(after.stale).toBe(ended);
    expect(after.moreError).toBe(ended === null ? error : null);
    // The wait it cost counts into the result's time.
    expect(after.moreMs).toBe(4500);
  });
});

describe('a Load more that reads rows', () => {
  it('appends them to the last result and clears an earlier failure', () => {
    const failed = { ...shown(), moreError: reply('timeout', 'canceling statement due to statement timeout') };
    const after = withMoreRows(failed, { rows: rowsOf(1000, 1500), has_more: false }, 1200);
    expect(after.rows[0]).toHaveLength(3);
    expect(after.rows[1]).toHaveLength(1500);
    expect(after.rows[1][1499]).toEqual([cell(1499)]);
    expect(after.hasMore).toBe(false);
    expect(after.moreError).toBeNull();
    expect(after.moreMs).toBe(3700);
  });
});
