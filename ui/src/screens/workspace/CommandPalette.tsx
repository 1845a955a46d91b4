// Every action by name with its key, for discovery and for the keyboard.
import { useMemo, useState } from 'react';
import { keyLabel } from '../../keyboard/shortcuts';

export interface PaletteAction {
  id: string;
  label: string;
  key?: string | null;
  run: () => void;
}

export function CommandPalette(props: { actions: PaletteAction[]; onClose: () => void }) {
  const [q, setQ] = useState('');
  const [sel, setSel] = useState(0);
  const shown = useMemo(() => {
    const words = q.toLowerCase().split(/\s+/).filter(Boolean);
    return props.actions.filter((a) => words.every((w) => a.label.toLowerCase().includes(w)));
  }, [q, props.actions]);
  const pick = (a: PaletteAction | undefined) => {
    if (!a) return;
    props.onClose();
    a.run();
  };
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="palette" role="dialog" aria-modal="true" aria-label="Command palette">
        <input
          autoFocus
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-activedescendant={shown[sel] ? `pal-${shown[sel].id}` : undefined}
          placeholder="Type a command"
          value={q}
          onChange={(e) => { setQ(e.target.value); setSel(0); }}
          onKeyDown={(e) => {
            if (e.key === 'Escape') props.onClose();
            // The palette is modal: Tab moves through its commands, not out of it.
            else if (e.key === 'Tab') (e.preventDefault(), setSel(shown.length === 0 ? 0 : (sel + (e.shiftKey ? shown.length - 1 : 1)) % shown.length));
            else if (e.key === 'ArrowDown') (e.preventDefault(), setSel(Math.min(shown.length - 1, sel + 1)));
            else if (e.key === 'ArrowUp') (e.preventDefault(), setSel(Math.max(0, sel - 1)));
            else if (e.key === 'Enter') pick(shown[sel]);
          }}
        />
        <ul id="palette-list" role="listbox">
          {shown.map((a, i) => (
            <li key={a.id} id={`pal-${a.id}`} role="option" aria-selected={i === sel} className={i === sel ? 'on' : ''} onMouseDown={() => pick(a)}>
              <span>{a.label}</span>
              <kbd>{keyLabel(a.key)}</kbd>
            </li>
          ))}
        </ul>
        {shown.length === 0 && <p className="muted pad" role="status">No command matches “{q.trim()}”.</p>}
      </div>
    </div>
  );
}
