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

// The forms outside any tab that hold typed values now, by what they are
// ("connection form"): the window's close counts them with the tabs.
const heldForms = new Map<number, string>();
let nextForm = 0;

/**
 * Has the browser ask before the page goes (a reload, closing the browser
 * tab) while `held`, and the desktop window before it closes: for a form
 * outside any tab, such as a dialog, whose typed values only the page holds.
 * `what` names it in the window's question.
 */
export function useLeaveQuestion(held: boolean, what = 'form'): void {
  useEffect(() => {
    if (!held) return;
    const id = ++nextForm;
    heldForms.set(id, what);
    const onLeave = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      // WebKit asks only when the value is a text that is not empty.
      e.returnValue = 'A form has changes that are not saved.';
    };
    window.addEventListener('beforeunload', onLeave);
    return () => {
      heldForms.delete(id);
      window.removeEventListener('beforeunload', onLeave);
    };
  }, [held, what]);
}

/** What the held forms are, in the order they were filled. */
export function heldFormNames(): string[] {
  return [...heldForms.values()];
}

/** The window's question before it closes over unsaved work; null when there is none. */
export function unsavedQuestion(tabs: number, forms: readonly string[]): { count: number; question: string; detail: string } | null {
  const count = tabs + forms.length;
  if (count === 0) return null;
  const parts: string[] = [];
  if (tabs > 0) parts.push(tabs === 1 ? 'a tab' : `${tabs} tabs`);
  if (forms.length === 1) parts.push(`a ${forms[0]}`);
  else if (forms.length > 1) parts.push(`${forms.length} forms`);
  const said = parts.join(' and ');
  const question = `${said[0]!.toUpperCase()}${said.slice(1)} ${count === 1 ? 'has' : 'have'} changes that are not saved.`;
  const detail =
    tabs === 0
      ? `Discard drops them. Cancel keeps the window and ${forms.length === 1 ? 'the form' : 'the forms'}.`
      : forms.length === 0
        ? 'Discard drops them. Cancel keeps the window and lists them, with Save.'
        : 'Discard drops them. Cancel keeps the window and lists the tabs, with Save.';
  return { count, question, detail };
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

/** An absolute path with its empty, "." and ".." steps resolved: two spellings of one file compare equal. */
export function plainPath(path: string): string {
  const steps: string[] = [];
  for (const step of path.split('/')) {
    if (step === '' || step === '.') continue;
    if (step === '..') steps.pop();
    else steps.push(step);
  }
  return '/' + steps.join('/');
}

/** The editor tab that already shows the file at `path`, so opening it again shows that tab. */
export function tabOfFile(tabs: readonly Tab[], path: string): Tab | null {
  const wanted = plainPath(path);
  return tabs.find((t) => t.kind === 'editor' && !!t.filePath && plainPath(t.filePath) === wanted) ?? null;
}
