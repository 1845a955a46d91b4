import { describe, expect, it } from 'vitest';
import { NOT_BUILT_MESSAGE, errorAsText, toFailure } from './failure';

const reply = {
  kind: 'syntax', code: '42601', message: 'syntax error at or near "FORM"', detail: null, hint: 'Check the spelling.', action: null, position: 10,
};

describe('the two failure shapes', () => {
  it('keeps the seven keys of an error reply', () => {
    const f = toFailure('run_sql', reply);
    expect(f.plain).toBe(false);
    expect(f.error).toEqual(reply);
    expect(f.message).toBe('syntax error at or near "FORM"');
  });

  it('turns a plain text into an internal error', () => {
    const text = 'invalid args `sessionId` for command `run_sql`: command run_sql missing required key sessionId';
    const f = toFailure('run_sql', text);
    expect(f.plain).toBe(true);
    expect(f.error).toEqual({ kind: 'internal', code: null, message: text, detail: null, hint: null, action: null, position: null });
  });

  it('does not take an object with an unknown kind for an error reply', () => {
    expect(toFailure('x', { kind: 'weird', message: 'm' }).plain).toBe(true);
  });

  it('tolerates an error reply with missing optional keys', () => {
    expect(toFailure('x', { kind: 'auth', message: 'm' }).error).toEqual({ kind: 'auth', code: null, message: 'm', detail: null, hint: null, action: null, position: null });
  });

  const notBuilt: [string, unknown, boolean][] = [
    ['unknown command', 'Command list_history not found', true],
    ['unknown command of another name', 'Command other not found', false],
    ['unsupported in this build', { kind: 'unsupported', message: NOT_BUILT_MESSAGE }, true],
    ['unsupported by the engine', { kind: 'unsupported', message: 'Query plans are not available for this engine.' }, false],
    ['an argument error', 'invalid args `query` for command `list_history`: missing field `limit`', false],
  ];
  for (const [name, reason, expected] of notBuilt) {
    it(`not built: ${name}`, () => expect(toFailure('list_history', reason).notBuilt).toBe(expected));
  }

  it('copies an error as text', () => {
    expect(errorAsText(toFailure('run_sql', reply).error)).toBe('syntax (42601): syntax error at or near "FORM"\nHint: Check the spelling.');
  });
});
