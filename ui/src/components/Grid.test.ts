import { describe, expect, it } from 'vitest';
import { rowWindow } from './Grid';

describe('rowWindow', () => {
  // [scrollTop, viewport height, loaded rows]
  const cases: [number, number, number][] = [
    [0, 400, 0],
    [0, 400, 3],
    [0, 400, 100_000],
    [24 * 37 + 5, 393, 100_000],
    [24 * 99_990, 393, 100_000],
    [24 * 100_000, 393, 100_000],
    [-50, 400, 1000],
    [1234, 0, 1000],
    [24 * 50, 900, 60],
    [24 * 500, 417, 501],
  ];

  it.each(cases)('top %d, height %d, %d rows: every row in view is drawn, each in its own slot', (top, height, count) => {
    const { start, end, slots } = rowWindow(top, height, count);
    expect(slots % 2).toBe(0);
    expect(end - start).toBe(Math.min(count, slots));
    const firstSeen = Math.max(0, Math.floor(Math.max(0, top) / 24));
    const lastSeen = Math.min(count, Math.ceil((Math.max(0, top) + height) / 24));
    if (firstSeen < lastSeen) {
      expect(start).toBeLessThanOrEqual(firstSeen);
      expect(end).toBeGreaterThanOrEqual(lastSeen);
    }
    const used = new Set<number>();
    for (let r = start; r < end; r++) used.add(r % slots);
    expect(used.size).toBe(end - start);
  });

  it('keeps the slot count while scrolling, so row elements are reused', () => {
    const sizes = new Set<number>();
    for (let top = 0; top < 24 * 2000; top += 97) sizes.add(rowWindow(top, 393, 100_000).slots);
    expect([...sizes]).toEqual([rowWindow(0, 393, 100_000).slots]);
  });
});
