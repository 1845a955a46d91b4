// A signal that the history has grown: the editor raises it after each run,
// and an open History panel reads its first page again.
import { createStore } from '../../state/store';

export const historyTick = createStore(0);

export function historyChanged(): void {
  historyTick.set((n) => n + 1);
}

/**
 * The loaded entries after a fresh read of the newest page: entries newer
 * than any loaded go on top, the loaded ones stay (older pages included).
 * An entry newer than the whole fresh page is kept too, so a refresh never
 * drops what is shown.
 */
export function mergeNewest<E extends { id: number }>(loaded: E[], newest: E[]): E[] {
  if (loaded.length === 0) return newest;
  const top = Math.max(...loaded.map((e) => e.id));
  const added = newest.filter((e) => e.id > top);
  return added.length ? [...added, ...loaded] : loaded;
}
