// Calls that keep the user waiting: a call still unanswered after SLOW_MS
// counts as slow until it settles, so the frame can show that something is
// on its way. Dialogs wait for the user, not for the core, and never count.
import { useSyncExternalStore } from 'react';

export const SLOW_MS = 300;

type Timer = ReturnType<typeof setTimeout>;

export interface SlowTracker {
  /** Marks a call started; the returned function marks it settled. */
  start(command: string): () => void;
  count(): number;
  subscribe(listener: () => void): () => void;
}

export function createSlowTracker(
  delay = SLOW_MS,
  // Called as plain functions: a browser's timers refuse another `this`.
  timers: { set: (f: () => void, ms: number) => Timer; clear: (t: Timer) => void } = {
    set: (f, ms) => setTimeout(f, ms),
    clear: (t) => clearTimeout(t),
  },
): SlowTracker {
  let slow = 0;
  const listeners = new Set<() => void>();
  const changed = () => {
    for (const l of [...listeners]) l();
  };
  return {
    start(command) {
      if (command.startsWith('dialog:')) return () => undefined;
      let counted = false;
      let done = false;
      const timer = timers.set(() => {
        if (done) return;
        counted = true;
        slow++;
        changed();
      }, delay);
      return () => {
        if (done) return;
        done = true;
        timers.clear(timer);
        if (counted) {
          slow--;
          changed();
        }
      };
    },
    count: () => slow,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const slowCalls = createSlowTracker();

/** The number of calls unanswered for longer than SLOW_MS. */
export function useSlowCalls(): number {
  return useSyncExternalStore(slowCalls.subscribe, slowCalls.count);
}
