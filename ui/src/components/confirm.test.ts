import { describe, expect, it } from 'vitest';
import { CommandFailure } from '../ipc/failure';
import type { ConfirmRequest, Confirmation, Guarded } from '../ipc/types';
import { askToReplace, canConfirm, runGuarded, trimTyped, writeChosenPath } from './confirm';

const request = (name: string | null): ConfirmRequest => ({
  title: 'Run a destructive statement?',
  reasons: ['DROP removes the object and all of its data.'],
  require_typed_name: name,
  destructive: true,
  connection_name: 'Billing',
  environment: 'Production',
});

describe('confirm enable rule', () => {
  const cases: { typed: string; name: string | null; ok: boolean }[] = [
    { typed: '', name: null, ok: true },
    { typed: 'Billing', name: 'Billing', ok: true },
    { typed: '  Billing \t', name: 'Billing', ok: true },
    { typed: '\u00a0Billing\u3000', name: 'Billing', ok: true },
    { typed: 'billing', name: 'Billing', ok: false },
    { typed: 'BILLING', name: 'Billing', ok: false },
    { typed: 'Bill ing', name: 'Billing', ok: false },
    { typed: '', name: 'Billing', ok: false },
    { typed: 'Billing2', name: 'Billing', ok: false },
    // U+FEFF is no white space: the core would compare it and refuse.
    { typed: '\ufeffBilling', name: 'Billing', ok: false },
    { typed: 'Prod  DB', name: 'Prod  DB', ok: true },
    { typed: 'Café', name: 'Café', ok: true },
  ];
  for (const c of cases) {
    it(`${JSON.stringify(c.typed)} for ${JSON.stringify(c.name)} → ${c.ok}`, () => {
      expect(canConfirm(request(c.name), c.typed)).toBe(c.ok);
    });
  }
  it('trims only white space at both ends', () => expect(trimTyped(' a b ')).toBe('a b'));
});

describe('runGuarded', () => {
  it('calls once without a confirmation when nothing is asked', async () => {
    const calls: (Confirmation | null)[] = [];
    const out = await runGuarded(async (c) => {
      calls.push(c);
      return { status: 'done', value: 5 } as Guarded<number>;
    });
    expect(out).toEqual({ status: 'done', value: 5 });
    expect(calls).toEqual([null]);
  });

  it('repeats the call with the answer after the user confirms', async () => {
    const calls: (Confirmation | null)[] = [];
    const out = await runGuarded(
      async (c) => {
        calls.push(c);
        return c ? { status: 'done', value: 'ok' } : { status: 'needs_confirmation', request: request('Billing') };
      },
      { asker: async () => ({ acknowledged: true, typed_name: 'Billing' }) },
    );
    expect(out).toEqual({ status: 'done', value: 'ok' });
    expect(calls).toEqual([null, { acknowledged: true, typed_name: 'Billing' }]);
  });

  it('sends nothing more when the user cancels', async () => {
    let count = 0;
    const out = await runGuarded(
      async () => {
        count++;
        return { status: 'needs_confirmation', request: request(null) };
      },
      { asker: async () => null },
    );
    expect(out).toEqual({ status: 'cancelled' });
    expect(count).toBe(1);
  });

  it('shows the wrong-name error and asks again', async () => {
    const errors: (string | null)[] = [];
    const typed = ['Bill', 'Billing'];
    const out = await runGuarded(
      async (c) => {
        if (!c) return { status: 'needs_confirmation', request: request('Billing') };
        if (c.typed_name !== 'Billing') {
          throw new CommandFailure('run_sql', {
            kind: 'invalid_input', code: null, message: 'Type Billing exactly to confirm.', detail: null, hint: null, action: null, position: null,
          }, false);
        }
        return { status: 'done', value: 1 };
      },
      {
        asker: async (_r, _a, error) => {
          errors.push(error?.message ?? null);
          return { acknowledged: true, typed_name: typed.shift()! };
        },
      },
    );
    expect(out).toEqual({ status: 'done', value: 1 });
    expect(errors).toEqual([null, 'Type Billing exactly to confirm.']);
  });

  it('asks again when the second call comes back with a new question', async () => {
    let n = 0;
    let asked = 0;
    const out = await runGuarded(
      async () => (++n < 3 ? { status: 'needs_confirmation', request: request(null) } : { status: 'done', value: n }),
      { asker: async () => (asked++, { acknowledged: true, typed_name: null }) },
    );
    expect(out).toEqual({ status: 'done', value: 3 });
    expect(asked).toBe(2);
  });
});

describe('askToReplace', () => {
  const place = { connection_name: 'Shop', environment: 'Local' as const };
  for (const answer of [{ acknowledged: true as const, typed_name: null }, null]) {
    it(`asks with the path and answers ${answer !== null}`, async () => {
      const asked: { request: ConfirmRequest; act: string | undefined }[] = [];
      const replaced = await askToReplace('/tmp/shop.dump', place, async (request, act) => {
        asked.push({ request, act });
        return answer;
      });
      expect(replaced).toBe(answer !== null);
      expect(asked).toEqual([{
        request: {
          title: 'Replace /tmp/shop.dump?',
          reasons: ['/tmp/shop.dump already exists. The backup replaces it.'],
          require_typed_name: null,
          destructive: true,
          connection_name: 'Shop',
          environment: 'Local',
        },
        act: 'Replace',
      }]);
    });
  }
});

describe('writeChosenPath', () => {
  const failure = (code: string | null, detail: string | null = null) =>
    new CommandFailure('export_data', { kind: 'invalid_input', code, message: '/tmp/a.csv already exists.', detail, hint: null, action: null, position: null }, false);
  // Each write answers the next of `answers`: a value, or a failure to throw.
  const run = async (asked: boolean, answers: (string | CommandFailure)[], answer: Confirmation | null = { acknowledged: true, typed_name: null }) => {
    const sent: boolean[] = [];
    const questions: string[] = [];
    let replacing = 0;
    const result = await writeChosenPath(
      '/tmp/a.csv',
      asked,
      async (replace) => {
        sent.push(replace);
        const next = answers.shift()!;
        if (next instanceof CommandFailure) throw next;
        return next;
      },
      { writer: 'The export', asker: async (request) => (questions.push(request.reasons[0]), answer), replacing: () => void replacing++ },
    ).catch((e: Error) => `threw ${e.message}`);
    return { result, sent, questions, replacing };
  };

  it('sends the native dialog\'s answer as replace and asks nothing', async () => {
    expect(await run(true, ['done'])).toEqual({ result: 'done', sent: [true], questions: [], replacing: 0 });
    // A dialog's path that still meets a file there is the core's refusal to show.
    expect(await run(true, [failure('file_exists')])).toEqual({ result: 'threw /tmp/a.csv already exists.', sent: [true], questions: [], replacing: 0 });
  });

  // Typed or from the native dialog, whose question could not name it.
  for (const asked of [false, true]) {
    it(`names the file a link leads to (asked by the native dialog: ${asked})`, async () => {
      expect(await run(asked, [failure('file_exists', '/srv/reports/victim.csv'), 'replaced'])).toEqual({
        result: 'replaced',
        sent: [asked, true],
        questions: ['/tmp/a.csv already exists: it is a link to /srv/reports/victim.csv. The export replaces /srv/reports/victim.csv.'],
        replacing: 1,
      });
    });
  }

  it('asks about a file at a typed path and replaces it only on Replace', async () => {
    expect(await run(false, ['new file'])).toEqual({ result: 'new file', sent: [false], questions: [], replacing: 0 });
    expect(await run(false, [failure('file_exists'), 'replaced'])).toEqual({
      result: 'replaced', sent: [false, true], questions: ['/tmp/a.csv already exists. The export replaces it.'], replacing: 1,
    });
    expect(await run(false, [failure('file_exists')], null)).toEqual({
      result: null, sent: [false], questions: ['/tmp/a.csv already exists. The export replaces it.'], replacing: 0,
    });
  });

  it('asks nothing about another refusal', async () => {
    expect(await run(false, [failure('protected_file')])).toEqual({ result: 'threw /tmp/a.csv already exists.', sent: [false], questions: [], replacing: 0 });
  });
});
