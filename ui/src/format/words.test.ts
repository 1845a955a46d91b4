import { describe, expect, it } from 'vitest';
import { rowsText } from '../screens/editor/summary';
import { isRawTlsText, TLS_ACTION, tlsSummary, tlsWorded } from './tls';
import { editorPlaceholder, recordsText } from './words';
import { changedText } from '../screens/editor/summary';

describe('the words of each engine', () => {
  it('counts results in the engine\'s words', () => {
    const cases = [
      { flavor: null, n: 1, text: '1 row' }, { flavor: 'postgres', n: 2, text: '2 rows' },
      { flavor: 'mongodb', n: 1, text: '1 document' }, { flavor: 'mongodb', n: 3, text: '3 documents' },
      { flavor: 'query_dsl', n: 10, text: '10 hits' }, { flavor: 'redis', n: 1, text: '1 key' },
    ] as const;
    for (const c of cases) expect(rowsText(c.n, false, c.flavor), `${c.flavor} ${c.n}`).toBe(c.text);
    expect(rowsText(1, true, 'mongodb')).toBe('1+ documents');
  });

  it('invites the editor\'s own language', () => {
    const cases = [
      { flavor: 'postgres', has: 'Write SQL here.' }, { flavor: 'mongodb', has: 'MongoDB command' },
      { flavor: 'redis', has: 'Redis commands' }, { flavor: 'query_dsl', has: 'search request' }, { flavor: 'cypher', has: 'Cypher' },
    ] as const;
    for (const c of cases) expect(editorPlaceholder(c.flavor), c.flavor).toContain(c.has);
    expect(editorPlaceholder('mongodb')).not.toContain('SQL');
  });
});

describe('raw OpenSSL texts', () => {
  it('are wrapped in a sentence with the next step, the raw text kept', () => {
    const cases = [
      'error:0A00010B:SSL routines::wrong version number',
      'SSL error: error:0A000086:SSL routines::certificate verify failed',
      'TLS handshake failed: sslv3 alert handshake failure',
    ];
    for (const raw of cases) {
      const w = tlsWorded(raw, null);
      expect(w.message, raw).toBe(`The secure connection (TLS) to the server failed: ${raw}.`);
      expect(w.action, raw).toBe(TLS_ACTION);
    }
    // The core's own advice is kept where it gives one.
    expect(tlsWorded(cases[0], 'Choose SSL mode Disable.').action).toBe('Choose SSL mode Disable.');
  });

  it('leave the program\'s own sentences alone', () => {
    for (const m of ['The server on db:5432 does not use TLS; choose SSL mode Disable.', 'password authentication failed for user "x"', 'Connection refused']) {
      expect(isRawTlsText(m), m).toBe(false);
      expect(tlsWorded(m, null), m).toEqual({ message: m, action: null });
    }
  });
});

describe('a session\'s TLS in words', () => {
  it('names only what the server reported', () => {
    const cases = [
      { tls: null, text: 'no TLS' },
      { tls: { version: 'TLSv1.3', verified: true, mode: 'verify-full' }, text: 'TLSv1.3, verified (verify-full)' },
      { tls: { version: '1.2', verified: false, mode: 'require' }, text: 'TLS 1.2, not verified (require)' },
      { tls: { version: null, verified: false, mode: 'require' }, text: 'TLS, not verified (require)' },
    ];
    for (const c of cases) expect(tlsSummary(c.tls)).toBe(c.text);
  });
});

describe('what a statement changed and what is stored', () => {
  it('counts stored records in the engine\'s words', () => {
    const cases = [
      { flavor: 'postgres', n: 30, text: '30 rows' }, { flavor: 'mongodb', n: 1, text: '1 document' },
      { flavor: 'cypher', n: 1, text: '1 node' }, { flavor: 'query_dsl', n: 2, text: '2 documents' },
    ] as const;
    for (const c of cases) expect(recordsText(c.n, c.flavor)).toBe(c.text);
  });

  it('says what a graph statement changed instead of summing its counters as rows', () => {
    const created = { affected: 3, notices: ['1 node created, 2 properties set'] };
    expect(changedText(created, 'cypher')).toBe('1 node created, 2 properties set');
    expect(changedText({ affected: 0, notices: [] }, 'cypher')).toBe('Nothing changed');
    expect(changedText(created, 'postgres')).toBe('3 rows affected');
    expect(changedText({ affected: null, notices: [] }, 'cypher')).toBe(null);
  });

  it('counts what a write touched in the engine\'s words, one and many', () => {
    const cases = [
      { flavor: 'mongodb', n: 1, text: '1 document affected' }, { flavor: 'mongodb', n: 4, text: '4 documents affected' },
      { flavor: 'partiql', n: 2, text: '2 items affected' }, { flavor: 'query_dsl', n: 1, text: '1 document affected' },
      { flavor: 'mysql', n: 1, text: '1 row affected' }, { flavor: 'redis', n: 2, text: '2 rows affected' },
    ] as const;
    for (const c of cases) expect(changedText({ affected: c.n, notices: [] }, c.flavor)).toBe(c.text);
  });
});
