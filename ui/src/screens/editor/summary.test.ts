import { describe, expect, it } from 'vitest';
import { affectedText, endOfMoreText, outcomeLabels, outcomeTabLabels, pageRangeText, rowsText } from './summary';
import type { ErrorReply } from '../../ipc/types';

describe('result counts', () => {
  it.each([
    [0, false, '0 rows'],
    [1, false, '1 row'],
    [1, true, '1+ rows'],
    [2, false, '2 rows'],
    [12345, true, '12,345+ rows'],
  ])('rowsText(%i, %s) is %s', (n, more, text) => expect(rowsText(n, more)).toBe(text));

  it.each([
    [0, '0 rows affected'],
    [1, '1 row affected'],
    [3, '3 rows affected'],
  ])('affectedText(%i) is %s', (n, text) => expect(affectedText(n)).toBe(text));

  it.each([
    [0, 0, false, 'No rows'],
    [0, 0, true, 'No rows match the filter'],
    [100, 0, false, 'No more rows'],
    [0, 1, false, '1–1'],
    [100, 50, true, '101–150'],
  ])('pageRangeText(%i, %i, %s) is %s', (offset, shown, filtered, text) => expect(pageRangeText(offset, shown, filtered)).toBe(text));
});

describe('the Messages of a run', () => {
  // [the statement index of each outcome, what Messages calls them]
  const runs: [string, number[], string[]][] = [
    ['one answer a statement', [0, 1, 2], ['Statement 1', 'Statement 2', 'Statement 3']],
    // A CALL answers with its result sets and its own status.
    ['a CALL among four statements', [0, 1, 1, 1, 2, 3], ['Statement 1', 'Statement 2', 'Statement 2, result 2', 'Statement 2, result 3', 'Statement 3', 'Statement 4']],
    ['a run that stopped at its second statement', [0, 1], ['Statement 1', 'Statement 2']],
  ];
  it.each(runs)('%s', (_, indexes, labels) => {
    expect(outcomeLabels(indexes.map((index) => ({ index })))).toEqual(labels);
  });
  // The result tabs of the same runs name the statement the Messages name, a failed last one too.
  const tabs: [string, number[], string[]][] = [
    ['one answer a statement', [0, 1, 2], ['Result 1', 'Result 2', 'Error 3']],
    ['a CALL among four statements', [0, 1, 1, 1, 2, 3], ['Result 1', 'Result 2', 'Result 2.2', 'Result 2.3', 'Result 3', 'Error 4']],
    ['two CALLs of two sets each', [0, 0, 1, 2, 2, 3], ['Result 1', 'Result 1.2', 'Result 2', 'Result 3', 'Result 3.2', 'Error 4']],
  ];
  it.each(tabs)('the tabs of %s', (_, indexes, labels) => {
    expect(outcomeTabLabels(indexes.map((index, i) => ({ index, kind: i === indexes.length - 1 && labels[i].startsWith('Error') ? 'Error' as const : 'Result' as const })))).toEqual(labels);
  });
});

describe('the end of Load more', () => {
  const reply = (kind: ErrorReply['kind'], message: string, code: string | null = null): ErrorReply =>
    ({ kind, code, message, detail: null, hint: null, action: null, position: null });
  it.each([
    ['a cancel of the read', reply('cancelled', 'canceling statement due to user request'), 'Cancelled: canceling statement due to user request'],
    ['a cancel in the program\'s words', reply('cancelled', 'The statement was cancelled.'), 'Cancelled: The statement was cancelled.'],
    ['a result closed before', reply('invalid_input', 'No more rows: the result was closed by the time-out.'), 'No more rows: the result was closed by the time-out.'],
    ['a released result', reply('invalid_input', 'The rest of this result was released; run the statement again to read more.', 'result_released'),
      'The rest of this result was released; run the statement again to read more.'],
    ['a lost connection', reply('network', 'The connection to the server was lost.', 'connection_lost'), null],
    ['a time-out', reply('timeout', 'The server did not answer within the statement timeout of 6 s.'), null],
  ])('%s', (_name, error, text) => expect(endOfMoreText(error)).toBe(text));
});
