import { describe, expect, it } from 'vitest';
import { mergeNewest } from './changes';

const e = (...ids: number[]) => ids.map((id) => ({ id }));

describe('mergeNewest', () => {
  it.each([
    ['nothing loaded yet', e(), e(5, 4), e(5, 4)],
    ['new entries go on top, older pages stay', e(5, 4, 2, 1), e(7, 6, 5, 4), e(7, 6, 5, 4, 2, 1)],
    ['nothing new keeps the same list', e(5, 4), e(5, 4), e(5, 4)],
  ])('%s', (_name, loaded, newest, merged) => expect(mergeNewest(loaded, newest)).toEqual(merged));

  it('answers the same array when nothing changed, so nothing re-renders', () => {
    const loaded = e(3, 2);
    expect(mergeNewest(loaded, e(3, 2))).toBe(loaded);
  });
});
