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

/** Asks the tab that holds the place to give it up, and waits for it. */
export function takePage(onTaken: () => Promise<void>): Promise<boolean> {
  if (typeof BroadcastChannel !== 'undefined') {
    const ask = new BroadcastChannel(NAME);
    ask.postMessage('take');
    ask.close();
  }
  return claimPage(true, onTaken);
}
