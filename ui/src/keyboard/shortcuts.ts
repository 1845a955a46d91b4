// Keyboard shortcuts of the page, by stable command id, in CodeMirror's key
// form ("Mod-Enter"). The settings' `keymap` overrides them ("" unbinds). The
// native menu owns Ctrl+Z/Y/X/C/V/A/H/M and Ctrl+Alt+H: the page never sees
// those keys, so they can never be bound here.

export const DEFAULT_KEYS: Record<string, string> = {
  'editor.run': 'Mod-Enter',
  'editor.runAll': 'Mod-Shift-Enter',
  'editor.cancel': 'Mod-.',
  'editor.explain': 'Mod-e',
  'editor.explainAnalyze': 'Mod-Shift-e',
  'editor.format': 'Mod-Shift-f',
  'editor.save': 'Mod-s',
  'editor.open': 'Mod-o',
  'tab.new': 'Mod-t',
  'tab.close': 'Mod-w',
  'tab.next': 'Mod-Tab',
  'tab.previous': 'Mod-Shift-Tab',
  'tab.nextPage': 'Mod-PageDown',
  'tab.previousPage': 'Mod-PageUp',
  'app.goToObject': 'Mod-p',
  'app.palette': 'Mod-Shift-p',
  'app.settings': 'Mod-,',
  'app.refresh': 'F5',
  'app.zoomIn': 'Mod-=',
  'app.zoomOut': 'Mod--',
  'grid.edit': 'F2',
  'grid.delete': 'Delete',
  'grid.insert': 'Insert',
  'grid.save': 'Mod-s',
};

export const COMMAND_LABELS: Record<string, string> = {
  'editor.run': 'Run statement or selection',
  'editor.runAll': 'Run all',
  'editor.cancel': 'Cancel the running statement',
  'editor.explain': 'Explain',
  'editor.explainAnalyze': 'Explain analyze',
  'editor.format': 'Format SQL',
  'editor.save': 'Save',
  'editor.open': 'Open SQL file',
  'tab.new': 'New editor tab',
  'tab.close': 'Close tab',
  'tab.next': 'Next tab',
  'tab.previous': 'Previous tab',
  'tab.nextPage': 'Next tab',
  'tab.previousPage': 'Previous tab',
  'app.goToObject': 'Go to object',
  'app.palette': 'Command palette',
  'app.settings': 'Settings',
  'app.refresh': 'Refresh the focused panel',
  'app.zoomIn': 'Larger text',
  'app.zoomOut': 'Smaller text',
  'grid.edit': 'Edit cell',
  'grid.delete': 'Delete row',
  'grid.insert': 'Insert row',
  'grid.save': 'Save changes',
};

/** Normalises a key text: modifiers in a fixed order, "Mod" for Ctrl, the key last. */
export function normalizeKey(text: string): string | null {
  const parts = text.split(/-(?!$)/);
  const key = parts.pop();
  if (!key) return null;
  const mods = new Set<string>();
  for (const m of parts) {
    const l = m.toLowerCase();
    if (l === 'mod' || l === 'ctrl' || l === 'control' || l === 'c') mods.add('Mod');
    else if (l === 'shift' || l === 's') mods.add('Shift');
    else if (l === 'alt' || l === 'a') mods.add('Alt');
    else if (l === 'meta' || l === 'cmd' || l === 'm') mods.add('Meta');
    else return null;
  }
  const order = ['Mod', 'Alt', 'Shift', 'Meta'].filter((m) => mods.has(m));
  const k = key.length === 1 ? key.toLowerCase() : key;
  return [...order, k].join('-');
}

const RESERVED = ['Mod-z', 'Mod-y', 'Mod-x', 'Mod-c', 'Mod-v', 'Mod-a', 'Mod-h', 'Mod-m', 'Mod-Alt-h'];

export function isReserved(text: string): boolean {
  const n = normalizeKey(text);
  return n !== null && RESERVED.includes(n);
}

export interface Keymap {
  keys: Record<string, string | null>;
  /** Overrides that were ignored, with the reason, for a notice. */
  ignored: string[];
}

/** The effective keys: defaults, then the settings' overrides where valid. */
export function effectiveKeymap(overrides: Record<string, string>): Keymap {
  const keys: Record<string, string | null> = { ...DEFAULT_KEYS };
  const ignored: string[] = [];
  for (const [id, text] of Object.entries(overrides)) {
    if (!(id in DEFAULT_KEYS)) {
      ignored.push(`Unknown command ${id}.`);
      continue;
    }
    if (text === '') {
      keys[id] = null;
      continue;
    }
    const n = normalizeKey(text);
    if (n === null) ignored.push(`The key ${text} of ${id} is not a key text.`);
    else if (isReserved(n)) ignored.push(`${text} belongs to the window menu and cannot be bound.`);
    else keys[id] = n;
  }
  return { keys, ignored };
}

/** The key text of a keyboard event, in the normalised form. */
export function eventKey(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): string {
  const mods: string[] = [];
  if (e.ctrlKey) mods.push('Mod');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  if (e.metaKey) mods.push('Meta');
  let key = e.key;
  if (key === ' ') key = 'Space';
  if (key.length === 1) key = key.toLowerCase();
  if (e.shiftKey && key === '+') key = '=';
  return [...mods, key].join('-');
}

/** Shown in menus and the palette: "Ctrl+Shift+Enter". */
export function keyLabel(text: string | null | undefined): string {
  if (!text) return '';
  return text
    .split(/-(?!$)/)
    .map((p) => (p === 'Mod' ? 'Ctrl' : p.length === 1 ? p.toUpperCase() : p))
    .join('+');
}
