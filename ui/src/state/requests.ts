// What the command palette asks of screens that own their dialogs: the start
// view opens the connection form or an import, the explorer's backup entry
// its dialog. A screen takes a request when it shows, then clears it.
import { createStore } from './store';

export type ScreenRequest = 'new-connection' | 'import-tools' | 'import-file' | 'backup';

export const screenRequest = createStore<ScreenRequest | null>(null);

export function requestScreen(what: ScreenRequest): void {
  screenRequest.set(what);
}

/** The request when it is `what`, cleared: each is taken once. */
export function takeRequest(what: ScreenRequest): boolean {
  if (screenRequest.get() !== what) return false;
  screenRequest.set(null);
  return true;
}
