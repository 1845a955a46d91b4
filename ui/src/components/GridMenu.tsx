// The grid's context menu, at the mouse or at the active cell, and the
// clipboard writes of its copy items. Arrow keys move between the items,
// Escape or a click elsewhere closes it (the same for every menu of the page).
import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';

export interface GridMenuItem {
  label: string;
  run: () => void;
  disabled?: boolean;
}

/** Puts text on the clipboard, through the copy event where the Clipboard API is not allowed. */
export async function writeClipboard(text: string): Promise<void> {
  try {
    if (navigator.clipboard) return await navigator.clipboard.writeText(text);
  } catch {
    /* the copy event below */
  }
  const put = (e: ClipboardEvent) => {
    e.clipboardData?.setData('text/plain', text);
    e.preventDefault();
  };
  document.addEventListener('copy', put, { once: true, capture: true });
  const done = document.execCommand('copy');
  document.removeEventListener('copy', put, { capture: true });
  if (!done) throw new Error('The clipboard cannot be written from here.');
}

/**
 * Closes a menu on a click or focus outside it (a dialog that opens takes the
 * focus, so a menu never stays over it), on Escape anywhere, and when the
 * window loses focus.
 */
export function useDismiss(ref: React.RefObject<HTMLElement | null>, onClose: () => void): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const away = (e: Event) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close.current();
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && close.current();
    const blur = () => close.current();
    window.addEventListener('mousedown', away, true);
    window.addEventListener('focusin', away, true);
    window.addEventListener('keydown', key, true);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('mousedown', away, true);
      window.removeEventListener('focusin', away, true);
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('blur', blur);
    };
  }, [ref]);
}

export function GridMenu(props: { x: number; y: number; items: (GridMenuItem | 'separator')[]; onClose: () => void; label?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>('button:not(:disabled)')?.focus();
  }, []);
  useDismiss(ref, props.onClose);
  // Kept inside the window when opened near its right or bottom edge.
  const left = Math.max(0, Math.min(props.x, window.innerWidth - 240));
  const top = Math.max(0, Math.min(props.y, window.innerHeight - 28 * props.items.length - 12));
  const onKeyDown = (e: React.KeyboardEvent) => {
    e.stopPropagation();
    const buttons = [...(ref.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])];
    const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === 'Escape') (e.preventDefault(), props.onClose());
    else if (e.key === 'ArrowDown') (e.preventDefault(), buttons[(i + 1) % buttons.length]?.focus());
    else if (e.key === 'ArrowUp') (e.preventDefault(), buttons[(i - 1 + buttons.length) % buttons.length]?.focus());
  };
  // On the page itself: the grid contains its layout, which would clip a menu inside it.
  return createPortal(
    <div ref={ref} className="menu grid-menu" role="menu" aria-label={props.label ?? 'Cell actions'} style={{ left, top }} onKeyDown={onKeyDown}>
      {props.items.map((item, i) =>
        item === 'separator' ? (
          <div key={i} className="menu-sep" role="separator" />
        ) : (
          <button
            key={i}
            role="menuitem"
            disabled={item.disabled}
            onClick={() => {
              props.onClose();
              item.run();
            }}
          >
            {item.label}
          </button>
        ),
      )}
    </div>,
    document.body,
  );
}
