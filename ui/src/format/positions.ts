// Error positions. The core counts a failed statement's `position` in
// characters (Unicode code points, 1-based) inside the statement text, while
// the editor and `analyze_sql` ranges count UTF-16 code units.

/** UTF-16 offset in `doc` of the character `position` (1-based) of the statement starting at `from`. */
export function positionToOffset(doc: string, from: number, position: number, to = doc.length): number {
  let offset = Math.max(0, Math.min(from, doc.length));
  const end = Math.max(offset, Math.min(to, doc.length));
  for (let step = 1; step < position && offset < end; step++) {
    const unit = doc.charCodeAt(offset);
    const isHigh = unit >= 0xd800 && unit <= 0xdbff;
    const next = doc.charCodeAt(offset + 1);
    offset += isHigh && next >= 0xdc00 && next <= 0xdfff ? 2 : 1;
  }
  return Math.min(offset, end);
}

/** Number of characters (code points) in a UTF-16 string. */
export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

const WORD = /[\p{L}\p{N}_$#@]/u;

/** End (exclusive) of the token that starts at `offset`: a word, a quoted text, or one character. */
export function tokenEnd(doc: string, offset: number, limit = doc.length): number {
  if (offset >= limit) return limit;
  const first = String.fromCodePoint(doc.codePointAt(offset)!);
  if (first === "'" || first === '"' || first === '`') {
    const close = doc.indexOf(first, offset + 1);
    return close < 0 || close >= limit ? limit : close + 1;
  }
  if (!WORD.test(first)) return offset + first.length;
  let i = offset;
  while (i < limit) {
    const ch = String.fromCodePoint(doc.codePointAt(i)!);
    if (!WORD.test(ch)) break;
    i += ch.length;
  }
  return i;
}

/** The range to underline for an error in the statement [from, to); the whole statement when there is no position. */
export function errorRange(doc: string, from: number, to: number, position: number | null): { from: number; to: number } {
  const end = Math.min(to, doc.length);
  if (position === null || position < 1) return { from, to: end };
  const start = positionToOffset(doc, from, position, end);
  if (start >= end) return { from: Math.max(from, end - 1), to: end };
  return { from: start, to: Math.max(start + 1, tokenEnd(doc, start, end)) };
}

/** 1-based line and column (in characters) of a UTF-16 offset, for messages. */
export function lineColumn(doc: string, offset: number): { line: number; column: number } {
  const before = doc.slice(0, offset);
  const line = before.split('\n').length;
  const column = charCount(before.slice(before.lastIndexOf('\n') + 1)) + 1;
  return { line, column };
}
