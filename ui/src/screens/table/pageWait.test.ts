import { describe, expect, it } from 'vitest';
import { askCancel, cancelRefused, endRead, isLatestRead, noPageWait, offersCancel, shownAfterFailure, startRead, type PageWait } from './pageWait';

// Each step: start a read, cancel, the core refusing the cancel of the n-th read, or the answer of the n-th read.
type Step = 'start' | 'cancel' | { refused: number } | { answer: number };

function play(steps: Step[]): { wait: PageWait; shown: number[] } {
  let wait = noPageWait;
  const shown: number[] = [];
  for (const s of steps) {
    if (s === 'start') wait = startRead(wait);
    else if (s === 'cancel') wait = askCancel(wait);
    else if ('refused' in s) wait = cancelRefused(wait, s.refused);
    else {
      if (isLatestRead(wait, s.answer)) shown.push(s.answer);
      wait = endRead(wait, s.answer);
    }
  }
  return { wait, shown };
}

describe('page reads of the table view', () => {
  const cases: { name: string; steps: Step[]; shown: number[]; waiting: boolean; offersCancel: boolean }[] = [
    { name: 'nothing read yet', steps: [], shown: [], waiting: false, offersCancel: false },
    { name: 'a read that waits offers Cancel', steps: ['start'], shown: [], waiting: true, offersCancel: true },
    { name: 'a read that answers ends the wait', steps: ['start', { answer: 1 }], shown: [1], waiting: false, offersCancel: false },
    { name: 'a cancel asked stops offering Cancel until the read answers', steps: ['start', 'cancel'], shown: [], waiting: true, offersCancel: false },
    { name: 'the cancelled read answers: the grid is usable again', steps: ['start', 'cancel', { answer: 1 }], shown: [1], waiting: false, offersCancel: false },
    {
      name: 'a cancelled read answering after Refresh started another keeps the new wait and its Cancel',
      steps: ['start', 'cancel', 'start', { answer: 1 }],
      shown: [],
      waiting: true,
      offersCancel: true,
    },
    {
      name: 'an overtaken read answering last is not shown',
      steps: ['start', 'start', { answer: 2 }, { answer: 1 }],
      shown: [2],
      waiting: false,
      offersCancel: false,
    },
    { name: 'a cancel the core refused offers Cancel again', steps: ['start', 'cancel', { refused: 1 }], shown: [], waiting: true, offersCancel: true },
    {
      name: 'a refusal of an overtaken read leaves the cancel of the new one on its way',
      steps: ['start', 'start', 'cancel', { refused: 1 }],
      shown: [],
      waiting: true,
      offersCancel: false,
    },
    { name: 'a cancel with nothing awaited changes nothing', steps: ['cancel', 'start'], shown: [], waiting: true, offersCancel: true },
  ];
  it.each(cases)('$name', ({ steps, shown, waiting, offersCancel: offers }) => {
    const r = play(steps);
    expect(r.shown).toEqual(shown);
    expect(r.wait.waiting).toBe(waiting);
    expect(offersCancel(r.wait)).toBe(offers);
  });
});

describe('the page on screen after a read fails', () => {
  const shown = { offset: 0, rows: ['row 1', 'row 2'] };
  it.each([
    ['a cancelled read keeps it', 'cancelled', shown, shown],
    ['a read that timed out drops it', 'timeout', shown, null],
    ['a lost connection drops it', 'network', shown, null],
    ['a cancel with nothing on screen keeps nothing', 'cancelled', null, null],
  ] as const)('%s', (_name, kind, before, after) => {
    expect(shownAfterFailure(before, { kind })).toBe(after);
  });
});
