// One page drives a core at a time. Two tabs of one browser-mode address
// would each keep their own editor tabs and save them over the other's, so a
// second tab waits until the user chooses it; the first then saves what it
// holds, stops saving and lets go. The lock is the browser's own, per
// address: tabs of another core (another port) never meet.
const NAME = 'corvalith-page';

export const ELSEWHERE_TEXT = 'Corvalith is open in another tab of this browser. Only one tab can use it at a time.';
export const TAKEN_TEXT = 'Corvalith is now used in another tab. This tab saves nothing more.';

type Locks = { request: (name: string, options: { ifAvailable?: boolean }, hold: (lock: unknown) => Promise<void> | undefined) => Promise<unknown> };

function locks(): Locks | null {
  const found = (globalThis as { navigator?: { locks?: Locks } }).navigator?.locks;
  return found && typeof found.request === 'function' ? found : null;
}

let letGo: (() => void) | null = null;
let channel: BroadcastChannel | null = null;

/**
 * Takes the page's place: at once when no other tab holds it (`wait` false
 * answers false when one does), else once the holder let go. `onTaken` runs
 * when another tab asks for the place, and the place is given up once it
 * resolves. Without the browser's locks every tab runs, as before.
 */
export function claimPage(wait: boolean, onTaken: () => Promise<void>): Promise<boolean> {
  const l = locks();
  if (!l) return Promise.resolve(true);
  return new Promise((resolve) => {
    void l.request(NAME, wait ? {} : { ifAvailable: true }, (lock) => {
      if (!lock) {
        resolve(false);
        return undefined;
      }
      listenForTakers(onTaken);
      resolve(true);
      return new Promise<void>((done) => (letGo = done));
    });
  });
}

function listenForTakers(onTaken: () => Promise<void>) {
  if (typeof BroadcastChannel === 'undefined') return;
  channel?.close();
  channel = new BroadcastChannel(NAME);
  channel.onmessage = (e) => {
    if (e.data !== 'take' || !letGo) return;
    const done = letGo;
    letGo = null;
    channel?.close();
    channel = null;
    void onTaken().finally(done);
  };
}

/**
 * As claimPage without waiting, asked again for a moment: a reload's new
 * page may ask before the browser has taken the old page's lock away.
 */
export async function claimPageSoon(onTaken: () => Promise<void>, tries = 10, pause = 150): Promise<boolean> {
  for (let i = 1; ; i++) {
    if (await claimPage(false, onTaken)) return true;
    if (i >= tries) return false;
    await new Promise((r) => setTimeout(r, pause));
  }
}

/**
 * Lets go of the place without stopping this tab: its server is gone, and
 * the page of the next run at this address must not wait behind a tab that
 * can reach nothing, nor make it give up (and hide) the text it still shows.
 */
export function releasePage(): void {
  channel?.close();
  channel = null;
  const done = letGo;
  letGo = null;
  done?.();
}

/** Asks the tab that holds the place to give it up, and waits for it. */
export function takePage(onTaken: () => Promise<void>): Promise<boolean> {
  if (typeof BroadcastChannel !== 'undefined') {
    const ask = new BroadcastChannel(NAME);
    ask.postMessage('take');
    ask.close();
  }
  return claimPage(true, onTaken);
}

// Pages of other browsers, or of other profiles of this one, share none of
// its locks: the core itself names the page that holds the workspace, and
// refuses the others' writes of it.
export const HELD_ELSEWHERE_TEXT = 'Corvalith is open in another browser or browser profile. Only one page can use it at a time.';

type HoldAnswer = { held: boolean; asked: boolean; page: string | null };
type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;
type Listen = (event: string, handler: (payload: unknown) => void) => () => void;

// The name the core knows each bridge's page by, as its answers tell it.
const names = new WeakMap<Invoke, string>();

async function askHold(invoke: Invoke, args: Record<string, unknown>): Promise<HoldAnswer> {
  try {
    const answer = (await invoke('page_hold', args)) as HoldAnswer;
    if (answer.page) names.set(invoke, answer.page);
    return answer;
  } catch {
    // A core that keeps no hold leaves every page to run, as before.
    return { held: true, asked: false, page: null };
  }
}

/**
 * Claims the core's hold, asked again for a moment: a reloaded page's
 * earlier self may not have let go yet.
 */
export async function claimHoldSoon(invoke: Invoke, tries = 10, pause = 150): Promise<boolean> {
  for (let i = 1; ; i++) {
    if ((await askHold(invoke, {})).held) return true;
    if (i >= tries) return false;
    await new Promise((r) => setTimeout(r, pause));
  }
}

/**
 * Takes the hold from the page that has it: that page stores what it holds
 * and lets go; one that does not answer within `patience` ms loses it anyway.
 */
export async function takeHold(invoke: Invoke, listen: Listen, patience = 3000): Promise<void> {
  let stop = () => undefined as unknown;
  const moved = new Promise<void>((resolve) => {
    stop = listen('page-hold-moved', (p) => {
      if ((p as { holder?: string | null }).holder === names.get(invoke)) resolve();
    });
  });
  try {
    const answer = await askHold(invoke, { take: true });
    if (answer.held || !answer.asked) return;
    const late = await Promise.race([moved.then(() => false), new Promise<boolean>((r) => setTimeout(() => r(true), patience))]);
    if (late) await askHold(invoke, { take: true, force: true });
  } finally {
    stop();
  }
}

/**
 * While this page holds the workspace: asked for it, it runs `onTaken`
 * (which stores what it holds) and lets go; moved away without asking, it
 * runs `onTaken` too. Returns the function that stops listening.
 */
export function watchHold(invoke: Invoke, listen: Listen, onTaken: () => Promise<void>): () => void {
  let given = false;
  const give = async (release: boolean) => {
    if (given) return;
    given = true;
    await onTaken().catch(() => undefined);
    if (release) await invoke('page_hold', { release: true }).catch(() => undefined);
  };
  const stops = [
    listen('page-hold-wanted', (p) => {
      const me = names.get(invoke);
      if (me !== undefined && (p as { holder?: string | null }).holder === me) void give(true);
    }),
    listen('page-hold-moved', (p) => {
      const me = names.get(invoke);
      const holder = (p as { holder?: string | null }).holder;
      if (me !== undefined && typeof holder === 'string' && holder !== me) void give(false);
    }),
  ];
  return () => stops.forEach((s) => s());
}
