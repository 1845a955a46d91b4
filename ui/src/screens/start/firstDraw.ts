// The first paint of the start view, with the list the page loaded before
// showing it. It is marked once, for the start-up timing to read, and what
// the start view does not need waits for it.

export const FIRST_DRAW_MARK = 'cv:start:drawn';

let drawn: () => void = () => undefined;
/** Settles once the start view has been painted (at the latest a second after it commits). */
export const startDrawn = new Promise<void>((resolve) => {
  drawn = resolve;
});

/** Called when the start view commits; the first call marks the paint that follows. */
export function markFirstDraw(): void {
  if (performance.getEntriesByName(FIRST_DRAW_MARK).length) return;
  // A page that starts hidden paints no frame until it is shown; what waits
  // for the paint does not wait for that.
  setTimeout(drawn, 1000);
  // The frame after this commit is painted before the message of a channel
  // posted from inside it is delivered.
  requestAnimationFrame(() => {
    const c = new MessageChannel();
    c.port1.onmessage = () => {
      if (!performance.getEntriesByName(FIRST_DRAW_MARK).length) performance.mark(FIRST_DRAW_MARK);
      drawn();
    };
    c.port2.postMessage(0);
  });
}
