import { describe, expect, it } from 'vitest';
import { DEFAULT_KEYS, effectiveKeymap, eventKey, isReserved, keyLabel, normalizeKey } from './shortcuts';

describe('shortcuts', () => {
  it('binds none of the menu keys by default', () => {
    for (const key of Object.values(DEFAULT_KEYS)) expect(isReserved(key)).toBe(false);
  });

  const reserved = ['Mod-z', 'Ctrl-Y', 'Mod-x', 'mod-c', 'Mod-v', 'Mod-a', 'Ctrl-h', 'Mod-m', 'Ctrl-Alt-h', 'Alt-Mod-h'];
  for (const k of reserved) it(`refuses ${k}`, () => expect(isReserved(k)).toBe(true));
  for (const k of ['Mod-Shift-z', 'Alt-h', 'Mod-r', 'F5']) it(`allows ${k}`, () => expect(isReserved(k)).toBe(false));

  it('applies overrides and reports the ones it ignores', () => {
    const km = effectiveKeymap({ 'editor.run': 'Ctrl-r', 'tab.close': '', 'editor.format': 'Mod-v', 'nope.x': 'F1', 'editor.save': 'Hyper-s' });
    expect(km.keys['editor.run']).toBe('Mod-r');
    expect(km.keys['tab.close']).toBeNull();
    expect(km.keys['editor.format']).toBe(DEFAULT_KEYS['editor.format']);
    expect(km.ignored).toHaveLength(3);
  });

  it('reads events in the same form', () => {
    expect(eventKey({ key: 'Enter', ctrlKey: true, shiftKey: true, altKey: false, metaKey: false })).toBe('Mod-Shift-Enter');
    expect(eventKey({ key: 'E', ctrlKey: true, shiftKey: true, altKey: false, metaKey: false })).toBe(normalizeKey('Mod-Shift-e'));
    expect(eventKey({ key: '-', ctrlKey: true, shiftKey: false, altKey: false, metaKey: false })).toBe(normalizeKey('Mod--'));
  });

  it('labels keys for people', () => expect(keyLabel('Mod-Shift-Enter')).toBe('Ctrl+Shift+Enter'));
});
