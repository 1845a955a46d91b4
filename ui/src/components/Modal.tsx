// A dialog on top of the page: focus moves in, Esc closes, Tab stays inside.
import { useEffect, useRef, type ReactNode } from 'react';

export function Modal(props: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  initialFocus?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const root = ref.current;
    const first =
      (props.initialFocus && root?.querySelector<HTMLElement>(props.initialFocus)) ||
      root?.querySelector<HTMLElement>('.modal-body input:not([readonly]), .modal-body select, .modal-body textarea') ||
      root?.querySelector<HTMLElement>('.modal-foot button') ||
      root?.querySelector<HTMLElement>('button');
    first?.focus();
    return () => previous?.focus?.();
  }, []);
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      props.onClose();
    } else if (e.key === 'Tab' && ref.current) {
      // A dialog opened over another keeps Tab to itself.
      e.stopPropagation();
      const items = [...ref.current.querySelectorAll<HTMLElement>('input, select, textarea, button, [tabindex="0"]')].filter(
        (el) => !(el as HTMLButtonElement).disabled,
      );
      if (items.length === 0) return;
      const i = items.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && i <= 0) {
        e.preventDefault();
        items[items.length - 1].focus();
      } else if (!e.shiftKey && i === items.length - 1) {
        e.preventDefault();
        items[0].focus();
      }
    }
  };
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div ref={ref} className={'modal' + (props.wide ? ' wide' : '')} role="dialog" aria-modal="true" aria-label={props.title} onKeyDown={onKeyDown}>
        <header className="modal-head">
          <h2>{props.title}</h2>
          <button className="icon" aria-label="Close" onClick={props.onClose}>×</button>
        </header>
        <div className="modal-body">{props.children}</div>
        {props.footer && <footer className="modal-foot">{props.footer}</footer>}
      </div>
    </div>
  );
}
