// A toolbar that holds more than its width: the items at its end go into a
// menu first, and where the bar still does not fit it wraps onto another
// line, so that every control stays in view and none sits under a scroll
// bar. The width the bar needed at each step is remembered when it
// overflows there, so folding (which makes the bar fit) does not unfold it
// again until the bar is that wide. The bar is measured after every render
// (its pickers come and go with the session) and whenever it is resized.
import { useLayoutEffect, useRef, useState } from 'react';

/** 0: every item on one line; 1: the end in a menu; 2: the end in a menu and the rest wrapped. */
export type Fold = 0 | 1 | 2;

export interface FoldState {
  fold: Fold;
  /** The width the bar needed at fold 0 and at fold 1 when it last overflowed there. */
  needed: [number, number];
}

/** The fold after a measure of the bar: one step further when it overflows, one back when it is wide enough again. */
export function nextFold(s: FoldState, scrollWidth: number, clientWidth: number): FoldState {
  if (s.fold < 2 && scrollWidth > clientWidth + 1) {
    const needed: [number, number] = [...s.needed];
    needed[s.fold as 0 | 1] = scrollWidth;
    return { fold: (s.fold + 1) as Fold, needed };
  }
  if (s.fold > 0 && clientWidth >= s.needed[s.fold - 1]) return { ...s, fold: (s.fold - 1) as Fold };
  return s;
}

/** How far the bar of `ref` is folded to fit its width. */
export function useOverflow(ref: React.RefObject<HTMLElement | null>): Fold {
  const [fold, setFold] = useState<Fold>(0);
  const state = useRef<FoldState>({ fold: 0, needed: [0, 0] });
  const check = useRef(() => {});
  check.current = () => {
    const el = ref.current;
    if (!el) return;
    const next = nextFold(state.current, el.scrollWidth, el.clientWidth);
    if (next === state.current) return;
    state.current = next;
    setFold(next.fold);
  };
  useLayoutEffect(() => check.current());
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => check.current());
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return fold;
}
