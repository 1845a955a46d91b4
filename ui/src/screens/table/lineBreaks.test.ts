import { describe, expect, it } from 'vitest';
import { keepLineBreaks } from './lineBreaks';

// What a browser's text box gives back for a stored text.
const shown = (s: string) => s.replace(/\r\n|\r/g, '\n');

describe('keepLineBreaks', () => {
  const cases: { stored: string; edit: (shown: string) => string; saved: string }[] = [
    { stored: 'a\rb', edit: (t) => t + '!', saved: 'a\rb!' },
    { stored: 'a\r\nb', edit: (t) => t + '!', saved: 'a\r\nb!' },
    { stored: 'a\r\nb', edit: (t) => '!' + t, saved: '!a\r\nb' },
    { stored: 'a\r\nb\rc\nd', edit: (t) => t, saved: 'a\r\nb\rc\nd' },
    { stored: 'a\r\nb\rc\nd', edit: (t) => t.replace('b', 'B'), saved: 'a\r\nB\rc\nd' },
    // A break the user removed is gone whole; one typed takes the text's own break.
    { stored: 'a\r\nb', edit: () => 'ab', saved: 'ab' },
    { stored: 'x\r\ny', edit: (t) => t + '\nz', saved: 'x\r\ny\r\nz' },
    { stored: 'x\r\ny\nw', edit: (t) => t + '\nz', saved: 'x\r\ny\nw\nz' },
    { stored: '\r\r', edit: (t) => t.slice(1), saved: '\r' },
    { stored: 'a\rb', edit: () => '', saved: '' },
    { stored: 'plain\nlf', edit: (t) => t + '\r', saved: 'plain\nlf\r' },
    { stored: 'no breaks', edit: (t) => t + '!', saved: 'no breaks!' },
  ];
  it.each(cases)('$stored', (c) => {
    expect(keepLineBreaks(c.stored, c.edit(shown(c.stored)))).toBe(c.saved);
  });
});
