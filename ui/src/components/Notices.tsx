// The passing notices in a corner of the window. They never take a click
// from what lies under them, and they turn see-through while the pointer is
// over them, so a button they cover can still be seen and pressed.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { noticesStore } from '../state/app';
import { useStore } from '../state/store';

export function Notices() {
  const notices = useStore(noticesStore);
  const ref = useRef<HTMLDivElement>(null);
  const pointer = useRef<{ x: number; y: number } | null>(null);
  const [covering, setCovering] = useState(false);

  const check = () => {
    const at = pointer.current;
    const toasts = ref.current ? [...ref.current.querySelectorAll('.notice-toast')] : [];
    setCovering(!!at && toasts.some((t) => {
      const r = t.getBoundingClientRect();
      return at.x >= r.left && at.x <= r.right && at.y >= r.top && at.y <= r.bottom;
    }));
  };
  useEffect(() => {
    const move = (e: MouseEvent) => {
      pointer.current = { x: e.clientX, y: e.clientY };
      if (ref.current?.firstChild) check();
    };
    window.addEventListener('mousemove', move);
    return () => window.removeEventListener('mousemove', move);
  }, []);
  // A notice that appears under a still pointer is see-through at once.
  useLayoutEffect(check, [notices]);

  return (
    <div ref={ref} className={'notices' + (covering ? ' covering' : '')} aria-live="polite">
      {notices.map((n) => <div key={n.id} className={'notice-toast ' + n.level}>{n.text}</div>)}
    </div>
  );
}
