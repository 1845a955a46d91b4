import { afterEach, describe, expect, it } from 'vitest';
import { claimHoldSoon, claimPage, claimPageSoon, releasePage, takeHold, takePage, watchHold } from './page_owner';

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

  it('a tab whose server is gone lets a new tab in at once, and is not asked to stop', async () => {
    installLocks();
    let stopped = false;
    expect(await claimPage(false, async () => void (stopped = true))).toBe(true);
    releasePage();
    expect(await claimPageSoon(async () => undefined, 3, 1)).toBe(true);
    expect(stopped).toBe(false);
  });
});

// A core as pages of two browser profiles share it: each page names itself
// on its calls, and every page hears every event.
function twoPageCore() {
  let holder: string | null = null;
  let wanted: string | null = null;
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));
  const log: string[] = [];
  const pageOf = (page: string) => ({
    invoke: async (command: string, args: Record<string, unknown>) => {
      log.push(`${page} ${command} ${JSON.stringify(args)}`);
      if (args.release) {
        if (holder === page) {
          holder = wanted;
          wanted = null;
          emit('page-hold-moved', { holder });
        }
        return { held: false, asked: false, page };
      }
      if (holder === null || holder === page || args.force) {
        const moved = holder !== null && holder !== page;
        holder = page;
        if (moved) emit('page-hold-moved', { holder });
        return { held: true, asked: false, page };
      }
      if (args.take) {
        wanted = page;
        emit('page-hold-wanted', { holder, by: page });
        return { held: false, asked: true, page };
      }
      return { held: false, asked: false, page };
    },
    listen: (event: string, handler: (payload: unknown) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => void listeners.get(event)!.delete(handler);
    },
  });
  return { pageOf, holder: () => holder, log };
}

describe('one page of any browser holds the workspace', () => {
  it('a page of another profile is told the workspace is held; its Use here gets it once the holder stored what it held', async () => {
    const core = twoPageCore();
    const a = core.pageOf('a');
    const b = core.pageOf('b');
    expect(await claimHoldSoon(a.invoke, 1)).toBe(true);
    const order: string[] = [];
    // The module names one page at a time; the holder's watch runs under its name.
    watchHold(a.invoke, a.listen, async () => {
      expect(core.holder()).toBe('a');
      order.push('a stored what it held');
    });
    expect(await claimHoldSoon(b.invoke, 2, 1)).toBe(false);
    await takeHold(b.invoke, b.listen, 2000);
    expect(core.holder()).toBe('b');
    expect(order).toEqual(['a stored what it held']);
    expect(core.log.some((l) => l.includes('"force":true'))).toBe(false);
  });

  it('a holder that does not answer loses the hold after the wait', async () => {
    const core = twoPageCore();
    expect(await claimHoldSoon(core.pageOf('a').invoke, 1)).toBe(true);
    const started = Date.now();
    await takeHold(core.pageOf('b').invoke, core.pageOf('b').listen, 100);
    expect(Date.now() - started).toBeGreaterThanOrEqual(90);
    expect(core.holder()).toBe('b');
  });

  it('a page whose hold was moved without asking stops as told', async () => {
    const core = twoPageCore();
    const a = core.pageOf('a');
    expect(await claimHoldSoon(a.invoke, 1)).toBe(true);
    let told = 0;
    const stop = watchHold(a.invoke, a.listen, async () => void told++);
    await core.pageOf('b').invoke('page_hold', { take: true, force: true });
    expect(told).toBe(1);
    stop();
  });

  it('runs as before with a core that keeps no hold', async () => {
    expect(await claimHoldSoon(async () => Promise.reject('page_hold is not a command'), 1)).toBe(true);
  });
});
