import { describe, expect, it } from 'vitest';
import { nextFold, type FoldState } from './overflow';

describe('a toolbar folding to fit its width', () => {
  // Each step: the bar's width and what its items need at the fold it is at, and the fold that follows.
  const walk = (steps: [number, number][]) => {
    let s: FoldState = { fold: 0, needed: [0, 0] };
    return steps.map(([width, needs]) => (s = nextFold(s, Math.max(width, needs), width)).fold);
  };
  it.each([
    // Wide enough: nothing folds.
    ['a wide bar', [[1400, 1100]], [0]],
    // Narrower: the end goes into the menu, and that fits.
    ['a bar that fits once its end is in the menu', [[900, 1100], [900, 850]], [1, 1]],
    // Still too wide with the menu: it wraps instead of scrolling.
    ['a bar too narrow even with the menu', [[720, 1134], [720, 980], [720, 720]], [1, 2, 2]],
    // Wider again: it unwraps at the width the folded bar needed, and unfolds at the full width.
    ['a bar widened again', [[720, 1134], [720, 980], [1000, 1000], [1000, 980], [1200, 1134]], [1, 2, 1, 1, 0]],
  ] as [string, [number, number][], number[]][])('%s', (_, steps, folds) => {
    expect(walk(steps)).toEqual(folds);
  });
});
