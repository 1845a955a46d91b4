// What a read of more rows leaves in a query tab's result: the rows read
// always stay; a failure shows beside them, and the time spent reading
// counts into the result's time.
import type { Cell, ErrorReply } from '../../ipc/types';
import { endOfMoreText } from './summary';

/** The part of a run's result that Load more changes. */
export interface MoreState {
  rows: Cell[][][];
  hasMore: boolean;
  stale: string | null;
  /** Why the last read of more rows failed, shown beside the rows read; null when it did not. */
  moreError: ErrorReply | null;
  /** Milliseconds spent reading more rows of the last result, added to its own time. */
  moreMs: number;
}

/** The next page read: its rows go after the last result's. */
export function withMoreRows<R extends MoreState>(run: R, page: { rows: Cell[][]; has_more: boolean }, ms: number): R {
  const rows = [...run.rows];
  const last = rows.length - 1;
  rows[last] = rows[last].concat(page.rows);
  return { ...run, rows, hasMore: page.has_more, moreError: null, moreMs: run.moreMs + ms };
}

/**
 * A read of more rows that failed. A cancel or a closed result ends the
 * result in a line of its own; any other failure (a time-out, a lost
 * connection) ends it too, since the core closes the result with it, and its
 * error stands beside the rows with its next steps.
 */
export function withMoreFailure<R extends MoreState>(run: R, error: ErrorReply, ms: number): R {
  const ended = endOfMoreText(error);
  const moreMs = run.moreMs + ms;
  if (ended !== null) return { ...run, stale: ended, moreError: null, moreMs };
  return { ...run, stale: null, moreError: error, moreMs };
}
