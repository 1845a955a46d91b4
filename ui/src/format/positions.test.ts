import { describe, expect, it } from 'vitest';
import { charCount, errorRange, lineColumn, positionToOffset, tokenEnd } from './positions';

describe('positionToOffset (characters to UTF-16)', () => {
  const cases: { name: string; doc: string; from: number; position: number; expected: number }[] = [
    { name: 'ASCII, first character', doc: 'SELECT 1', from: 0, position: 1, expected: 0 },
    { name: 'ASCII, inside', doc: 'SELECT x FROM t', from: 0, position: 8, expected: 7 },
    { name: 'statement after another', doc: 'SELECT 1;\nSELEC 2', from: 10, position: 1, expected: 10 },
    // 😀 is one character but two UTF-16 units.
    { name: 'after an astral character (one unit later than naive)', doc: "SELECT '😀', bad", from: 0, position: 13, expected: 13 },
    { name: 'several astral characters', doc: '𝒜𝒝𝒞x', from: 0, position: 4, expected: 6 },
    { name: 'BMP accents count one each', doc: "SELECT 'é', oops", from: 0, position: 13, expected: 12 },
    { name: 'astral before the statement start is not counted', doc: '-- 😀\nSELECT y', from: 6, position: 8, expected: 13 },
    { name: 'position beyond the end is clamped', doc: 'SELECT', from: 0, position: 99, expected: 6 },
    { name: 'position 0 stays at the start', doc: 'SELECT', from: 0, position: 0, expected: 0 },
  ];
  for (const c of cases) {
    it(c.name, () => expect(positionToOffset(c.doc, c.from, c.position)).toBe(c.expected));
  }

  it('stays inside the statement', () => {
    expect(positionToOffset('SELECT 1; SELECT 2', 0, 50, 9)).toBe(9);
  });

  it('counts characters the same way the core does', () => {
    const text = "a😀b𝒜c";
    expect(charCount(text)).toBe(5);
    // The last character (position 5) must land on "c".
    expect(text.slice(positionToOffset(text, 0, 5))).toBe('c');
  });
});

describe('errorRange', () => {
  it('underlines the word at the position', () => {
    const doc = 'SELECT * FORM t';
    expect(errorRange(doc, 0, doc.length, 10)).toEqual({ from: 9, to: 13 });
  });

  it('underlines the word after an astral character', () => {
    const doc = "SELECT '😀' FORM t";
    const r = errorRange(doc, 0, doc.length, 12);
    expect(doc.slice(r.from, r.to)).toBe('FORM');
  });

  it('marks the whole statement without a position', () => {
    expect(errorRange('SELECT 1; BAD', 10, 13, null)).toEqual({ from: 10, to: 13 });
  });

  it('underlines a single symbol and a quoted text', () => {
    const doc = "SELECT ) + 'abc' x";
    expect(errorRange(doc, 0, doc.length, 8)).toEqual({ from: 7, to: 8 });
    expect(errorRange(doc, 0, doc.length, 12)).toEqual({ from: 11, to: 16 });
  });

  it('never gives an empty range at the end of the statement', () => {
    const r = errorRange('SELECT', 0, 6, 7);
    expect(r.to - r.from).toBe(1);
  });
});

describe('helpers', () => {
  it('tokenEnd takes letters of any script', () => expect(tokenEnd('größe + 1', 0)).toBe(5));
  it('lineColumn counts characters', () => expect(lineColumn('a\n😀b', 4)).toEqual({ line: 2, column: 2 }));
});
