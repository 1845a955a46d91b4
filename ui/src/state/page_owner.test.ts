import { afterEach, describe, expect, it } from 'vitest';
import { claimPage, claimPageSoon, takePage } from './page_owner';

// The browser's locks, as one browser holds them for the tabs of an address.
function installLocks() {
  const held = new Map<string, Promise<void>>();
  const waiting: (() => void)[] = [];
  const locks = {
    request(name: string, options: { ifAvailable?: boolean }, hold: (lock: unknown) => Promise<void> | undefined) {
      const run = async (): Promise<void> => {
        const kept = hold({ name });
        held.set(name, Promise.resolve(kept));
        await kept;
        held.delete(name);
        waiting.shift()?.();
      };
      if (!held.has(name)) return run();
      if (options.ifAvailable) return Promise.resolve(hold(null));
      return new Promise<void>((r) => waiting.push(r)).then(run);
    },
  };
  Object.defineProperty(globalThis, 'navigator', { value: { locks }, configurable: true, writable: true });
}

const original = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
afterEach(() => {
  if (original) Object.defineProperty(globalThis, 'navigator', original);
  else delete (globalThis as { navigator?: unknown }).navigator;
});

describe('one tab drives the core', () => {
  it('runs as before where the browser has no locks', async () => {
    expect(await claimPage(false, async () => undefined)).toBe(true);
  });

  it('a second tab waits; chosen, it gets the place once the first has saved and let go', async () => {
    installLocks();
    const order: string[] = [];
    expect(await claimPage(false, async () => void order.push('first saved and stopped'))).toBe(true);
    expect(await claimPageSoon(async () => undefined, 3, 1)).toBe(false);
    const taken = takePage(async () => undefined).then((held) => {
      order.push('second runs');
      return held;
    });
    expect(await taken).toBe(true);
    expect(order).toEqual(['first saved and stopped', 'second runs']);
  });
});
