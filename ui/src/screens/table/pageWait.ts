// The table view's page reads: which one the grid waits for, and whether the
// user asked to cancel it. A read that a newer one (or a cancel followed by
// Refresh) overtook may still answer late; its rows, its error and its end
// must not replace those of the read the grid now waits for.

export interface PageWait {
  /** The number of the latest read; each read started takes the next. */
  read: number;
  /** The latest read has not answered yet. */
  waiting: boolean;
  /** Cancel was asked for the latest read and it has not answered yet. */
  cancelling: boolean;
}

export const noPageWait: PageWait = { read: 0, waiting: false, cancelling: false };

export function startRead(w: PageWait): PageWait {
  return { read: w.read + 1, waiting: true, cancelling: false };
}

export function askCancel(w: PageWait): PageWait {
  return w.waiting ? { ...w, cancelling: true } : w;
}

/** The core had nothing of read `read` to cancel yet (it had not reached the server): Cancel is offered again. */
export function cancelRefused(w: PageWait, read: number): PageWait {
  return isLatestRead(w, read) ? { ...w, cancelling: false } : w;
}

/** Whether the answer of read `read` is the one to show. */
export function isLatestRead(w: PageWait, read: number): boolean {
  return w.waiting && w.read === read;
}

export function endRead(w: PageWait, read: number): PageWait {
  return isLatestRead(w, read) ? { ...w, waiting: false, cancelling: false } : w;
}

/** Whether the grid offers Cancel: a page is awaited and no cancel of it is on its way. */
export function offersCancel(w: PageWait): boolean {
  return w.waiting && !w.cancelling;
}

/**
 * What the grid shows after a read failed: a cancelled read leaves the page
 * that was on screen, with the place (offset, sort, filter) it was read at,
 * so the pager goes on from there; any other failure leaves no page, since
 * rows of another place would pass for the answer to this one.
 */
export function shownAfterFailure<Q>(shown: Q | null, error: { kind: string }): Q | null {
  return error.kind === 'cancelled' ? shown : null;
}
