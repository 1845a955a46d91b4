// Work a tab has not saved yet: each screen with pending edits (grid changes,
// a script, a designer form) marks its tab dirty and says how to save it, so
// that closing the tab, the window or the page can offer Save / Discard /
// Cancel, and Ctrl+S saves the tab in front wherever the focus is.
import { useEffect, useRef } from 'react';
import { patchTab, type Tab } from './app';

/** Saves the tab's pending work; resolves true once nothing is left unsaved. */
export type TabSaver = () => Promise<boolean>;

const savers = new Map<string, TabSaver>();

/** Registers the saver of a tab; the returned function removes it again. */
export function registerSaver(tabId: string, saver: TabSaver): () => void {
  savers.set(tabId, saver);
  return () => {
    if (savers.get(tabId) === saver) savers.delete(tabId);
  };
}

export function hasSaver(tabId: string): boolean {
  return savers.has(tabId);
}

/** Saves a tab's work; false when it could not be saved (the screen shows why) or the tab has no way to save. */
export async function saveTab(tabId: string): Promise<boolean> {
  const saver = savers.get(tabId);
  if (!saver) return false;
  try {
    return await saver();
  } catch {
    return false;
  }
}

/**
 * Keeps a tab's dirty mark and saver in step with a screen: `dirty` is
 * written to the tab as it changes (and cleared when the screen goes), and
 * the newest `save` is the one called.
 */
export function useTabSaver(tabId: string | undefined, dirty: boolean | null, save: TabSaver): void {
  const latest = useRef(save);
  latest.current = save;
  useEffect(() => {
    if (!tabId) return;
    return registerSaver(tabId, () => latest.current());
  }, [tabId]);
  useEffect(() => {
    if (!tabId || dirty === null) return;
    patchTab(tabId, { dirty });
    return () => {
      if (dirty) patchTab(tabId, { dirty: false });
    };
  }, [tabId, dirty]);
}

/**
 * Has the browser ask before the page goes (a reload, closing the browser
 * tab) while `held`: for a form outside any tab, such as a dialog, whose
 * typed values only the page holds.
 */
export function useLeaveQuestion(held: boolean): void {
  useEffect(() => {
    if (!held) return;
    const onLeave = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      // WebKit asks only when the value is a text that is not empty.
      e.returnValue = 'A form has changes that are not saved.';
    };
    window.addEventListener('beforeunload', onLeave);
    return () => window.removeEventListener('beforeunload', onLeave);
  }, [held]);
}

export type CloseScope = 'this' | 'others' | 'right' | 'all';

/** The tabs a close command of the tab menu closes, in strip order (the order the questions come in). */
export function tabsToClose(tabs: readonly Tab[], id: string, scope: CloseScope): Tab[] {
  const i = tabs.findIndex((t) => t.id === id);
  if (i < 0) return scope === 'all' ? [...tabs] : [];
  switch (scope) {
    case 'this':
      return [tabs[i]];
    case 'others':
      return tabs.filter((t) => t.id !== id);
    case 'right':
      return tabs.slice(i + 1);
    case 'all':
      return [...tabs];
  }
}

/**
 * The tabs whose work would be lost if the page went away now: pending grid
 * edits and designer forms live only in the page, while an editor's text is
 * kept as a draft of its connection's workspace (or of none) and comes back
 * with it.
 */
export function unsavedTabs(tabs: readonly Tab[]): Tab[] {
  return tabs.filter((t) => t.dirty && t.kind !== 'editor');
}
