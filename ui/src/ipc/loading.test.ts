import { describe, expect, it, vi } from 'vitest';
import { createSlowTracker } from './loading';

describe('slow calls', () => {
  it('counts a call only once it is unanswered past the delay, until it settles', () => {
    vi.useFakeTimers();
    const t = createSlowTracker(300);
    const seen: number[] = [];
    t.subscribe(() => seen.push(t.count()));
    const quick = t.start('list_connections');
    vi.advanceTimersByTime(299);
    quick();
    const slow = t.start('run_sql');
    const other = t.start('fetch_more');
    vi.advanceTimersByTime(300);
    expect(t.count()).toBe(2);
    slow();
    slow(); // settling twice changes nothing
    other();
    expect(t.count()).toBe(0);
    expect(seen).toEqual([1, 2, 1, 0]);
    vi.useRealTimers();
  });

  it('never counts a dialog, which waits for the user', () => {
    vi.useFakeTimers();
    const t = createSlowTracker(300);
    const done = t.start('dialog:open');
    vi.advanceTimersByTime(5000);
    expect(t.count()).toBe(0);
    done();
    vi.useRealTimers();
  });
});
