// A toolbar that holds more than its width: the items at its end go into a
// menu. The width the whole bar needed is remembered when it first overflows,
// so folding the items (which makes the bar fit) does not unfold them again
// until the bar is that wide. The bar is measured after every render (its
// pickers come and go with the session) and whenever it is resized.
import { useLayoutEffect, useRef, useState } from 'react';

/** Whether the bar of `ref` is too narrow for all its items. */
export function useOverflow(ref: React.RefObject<HTMLElement | null>): boolean {
  const [folded, setFolded] = useState(false);
  const state = useRef({ folded: false, needed: 0 });
  const check = useRef(() => {});
  check.current = () => {
    const el = ref.current;
    if (!el) return;
    const s = state.current;
    if (!s.folded && el.scrollWidth > el.clientWidth + 1) {
      s.needed = el.scrollWidth;
      s.folded = true;
      setFolded(true);
    } else if (s.folded && el.clientWidth >= s.needed) {
      s.folded = false;
      setFolded(false);
    }
  };
  useLayoutEffect(() => check.current());
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => check.current());
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return folded;
}
