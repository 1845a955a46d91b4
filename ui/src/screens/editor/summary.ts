// The words of result footers and summaries: counts with the right number.
import { formatCount } from '../../format/text';
import { recordNoun, resultNoun } from '../../format/words';
import type { ErrorReply, Flavor, StatementOutcome } from '../../ipc/types';

/** "1 row", "2 rows" (or the engine's word); `more` adds the "+" of a result that has more to load. */
export function rowsText(n: number, more = false, flavor: Flavor | null = null): string {
  const [one, many] = resultNoun(flavor);
  return `${formatCount(n)}${more ? '+' : ''} ${n === 1 && !more ? one : many}`;
}

/** "1 row affected", "3 documents affected": what a write touched, in the engine's words. */
export function affectedText(n: number, flavor: Flavor | null = null): string {
  const [one, many] = flavor === 'redis' ? ['row', 'rows'] : recordNoun(flavor);
  return `${formatCount(n)} ${n === 1 ? one : many} affected`;
}

/**
 * What a statement changed. A graph has no rows: its count adds up nodes,
 * relationships and properties, so its own counters (the result's first
 * notice) say what changed.
 */
export function changedText(result: { affected: number | null; notices: string[] }, flavor: Flavor | null): string | null {
  if (result.affected === null) return null;
  if (flavor === 'cypher') return result.notices[0] ?? 'Nothing changed';
  return affectedText(result.affected, flavor);
}

/** The rows a page of a table shows: "1–100", or that there are none. */
export function pageRangeText(offset: number, shown: number, filtered: boolean): string {
  if (shown === 0) return offset > 0 ? 'No more rows' : filtered ? 'No rows match the filter' : 'No rows';
  return `${formatCount(offset + 1)}–${formatCount(offset + shown)}`;
}

/** A cancel the user asked for is news, not a failure. */
export function isCancel(o: StatementOutcome): boolean {
  return o.error?.kind === 'cancelled';
}

/**
 * What the Messages list calls each outcome of a run: the statement of the
 * script it belongs to, and which of its answers where one statement gave
 * several (a CALL whose procedure returns result sets).
 */
export function outcomeLabels(outcomes: readonly Pick<StatementOutcome, 'index'>[]): string[] {
  return outcomes.map((o, i) => {
    let answer = 1;
    while (answer < i + 1 && outcomes[i - answer].index === o.index) answer++;
    return answer === 1 ? `Statement ${o.index + 1}` : `Statement ${o.index + 1}, result ${answer}`;
  });
}

/**
 * The result tabs' names, numbered as the messages are: by the statement, and
 * a statement's later answers by their place ("Result 3.2" is "Statement 3, result 2").
 */
export function outcomeTabLabels(outcomes: readonly (Pick<StatementOutcome, 'index'> & { kind: 'Result' | 'Error' | 'Cancelled' })[]): string[] {
  return outcomes.map((o, i) => {
    let answer = 1;
    while (answer < i + 1 && outcomes[i - answer].index === o.index) answer++;
    return answer === 1 ? `${o.kind} ${o.index + 1}` : `${o.kind} ${o.index + 1}.${answer}`;
  });
}

/**
 * What the results foot says in place of Load more when a read of more rows
 * ended the result rather than failed: the rest is gone (closed, released,
 * or cancelled, which ends the result on the server too) and the rows read
 * stay. Null for a failure the tab shows as an error.
 */
export function endOfMoreText(error: ErrorReply): string | null {
  if (error.kind === 'cancelled') return `Cancelled: ${error.message}`;
  if (/^No more rows/.test(error.message) || error.code === 'result_released') return error.message;
  return null;
}
