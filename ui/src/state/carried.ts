// Forms whose contents only the page holds (a dialog half filled in) are kept
// in this browser tab's session storage while they are open, so that a
// reload, or handing the page to another tab and taking it back (which
// reloads), opens them again as they were.
const PREFIX = 'cv:form:';

function storage(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null;
  }
}

export function keepForm<T>(key: string, value: T): void {
  try {
    storage()?.setItem(PREFIX + key, JSON.stringify(value));
  } catch {
    // A full or refused storage keeps the form on screen only.
  }
}

/** What a form held when it was last kept, or null. */
export function keptForm<T>(key: string): T | null {
  const raw = storage()?.getItem(PREFIX + key);
  if (raw == null) return null;
  try {
    const value = JSON.parse(raw) as unknown;
    return value !== null && typeof value === 'object' ? (value as T) : null;
  } catch {
    return null;
  }
}

export function dropForm(key: string): void {
  storage()?.removeItem(PREFIX + key);
}

let leaving = false;

/** The page is being handed to another tab: the forms it takes down stay kept. */
export function markPageLeaving(): void {
  leaving = true;
}

export function pageLeaving(): boolean {
  return leaving;
}
