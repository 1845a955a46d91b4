// A text box gives its text back with every CR and CRLF turned into LF, so a
// value edited there would lose the line breaks it was stored with. The edit
// is laid back onto the stored text: what the user left alone keeps its
// bytes, and a line the user breaks takes the text's own break.

const BREAK = /\r\n|\r|\n/g;

/** The stored text as a text box shows it, and where each of its characters came from. */
function shownForm(stored: string): { shown: string; from: number[] } {
  let shown = '';
  const from: number[] = [];
  let at = 0;
  for (const m of stored.matchAll(BREAK)) {
    for (let i = at; i < m.index; i++) (shown += stored[i], from.push(i));
    shown += '\n';
    from.push(m.index);
    at = m.index + m[0].length;
  }
  for (let i = at; i < stored.length; i++) (shown += stored[i], from.push(i));
  from.push(stored.length);
  return { shown, from };
}

/** The one break the text uses throughout, else LF. */
function ownBreak(stored: string): string {
  const kinds = new Set(Array.from(stored.matchAll(BREAK), (m) => m[0]));
  return kinds.size === 1 ? [...kinds][0] : '\n';
}

/**
 * The value to save for `edited`, the text box's text of `stored`: the part
 * before the first and after the last changed character kept as stored.
 */
export function keepLineBreaks(stored: string, edited: string): string {
  const { shown, from } = shownForm(stored);
  if (shown === stored) return edited;
  if (edited === shown) return stored;
  let head = 0;
  while (head < shown.length && head < edited.length && shown[head] === edited[head]) head++;
  let tail = 0;
  while (tail < shown.length - head && tail < edited.length - head && shown[shown.length - 1 - tail] === edited[edited.length - 1 - tail]) tail++;
  const typed = edited.slice(head, edited.length - tail).replace(/\n/g, ownBreak(stored));
  return stored.slice(0, from[head]) + typed + stored.slice(from[shown.length - tail]);
}
