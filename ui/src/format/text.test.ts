import { describe, expect, it } from 'vitest';
import { counted, formatDuration } from './text';

describe('counts and durations as a person writes them', () => {
  it('words a count of one for one', () => {
    const cases = [
      { n: 0, text: '0 rows' }, { n: 1, text: '1 row' }, { n: 2, text: '2 rows' }, { n: 12345, text: '12,345 rows' },
    ];
    for (const c of cases) expect(counted(c.n, 'row'), String(c.n)).toBe(c.text);
    expect(counted(1, 'key')).toBe('1 key');
    expect(counted(3, 'match', 'matches')).toBe('3 matches');
  });

  it('writes a duration under a millisecond as "< 1 ms", never "0 ms"', () => {
    const cases = [
      { ms: 0, text: '< 1 ms' }, { ms: 0.4, text: '< 1 ms' }, { ms: 0.6, text: '1 ms' }, { ms: 42, text: '42 ms' }, { ms: 1500, text: '1.50 s' },
    ];
    for (const c of cases) expect(formatDuration(c.ms), String(c.ms)).toBe(c.text);
  });

  it('never rounds a duration up to a figure of the next unit', () => {
    const cases = [
      { ms: 9_994, text: '9.99 s' }, { ms: 9_996, text: '10.0 s' }, { ms: 59_949, text: '59.9 s' }, { ms: 59_960, text: '1 min 0 s' },
      { ms: 60_000, text: '1 min 0 s' }, { ms: 119_600, text: '2 min 0 s' }, { ms: 119_400, text: '1 min 59 s' }, { ms: 3_725_000, text: '62 min 5 s' },
    ];
    for (const c of cases) expect(formatDuration(c.ms), String(c.ms)).toBe(c.text);
  });
});
