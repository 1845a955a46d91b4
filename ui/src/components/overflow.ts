// A toolbar that holds more than its width: the items at its end go into a
// menu. The width the whole bar needed is remembered when it first overflows,
// so folding the items (which makes the bar fit) does not unfold them again
// until the bar is that wide.
import { useLayoutEffect, useRef, useState } from 'react';

/** Whether the bar of `ref` is too narrow for all its items. */
export function useOverflow(ref: React.RefObject<HTMLElement | null>): boolean {
  const [folded, setFolded] = useState(false);
  const needed = useRef(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const check = () => {
      if (!folded && el.scrollWidth > el.clientWidth + 1) {
        needed.current = el.scrollWidth;
        setFolded(true);
      } else if (folded && el.clientWidth >= needed.current) {
        setFolded(false);
      }
    };
    check();
    const ro = new ResizeObserver(check);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref, folded]);
  return folded;
}
