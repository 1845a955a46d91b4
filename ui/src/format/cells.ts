// How cells are shown. Numbers stay text (64-bit and decimal values would lose
// digits as JS numbers); a shortened value is marked by the page, because the
// core leaves "a cut value cut, without any mark".
import type { Cell, ColumnValue } from '../ipc/types';

export interface CellDisplay {
  text: string;
  /** The cell is SQL NULL (shown dimmed, unlike the text "NULL"). */
  isNull: boolean;
  /** Only part of the value arrived. */
  shortened: boolean;
  /** The grid must not edit it in place. */
  readOnly: boolean;
}

/** True when the value is only a head: `truncated` on text and JSON, a short `head_hex` on binary. */
export function isShortened(cell: Cell): boolean {
  switch (cell.kind) {
    case 'text':
    case 'json':
      return cell.truncated !== undefined && cell.truncated !== false;
    case 'binary':
      return cell.head_hex.length < 2 * cell.length;
    default:
      return false;
  }
}

export function displayCell(cell: Cell): CellDisplay {
  switch (cell.kind) {
    case 'null':
      return { text: 'NULL', isNull: true, shortened: false, readOnly: false };
    case 'bool':
      return { text: cell.value ? 'true' : 'false', isNull: false, shortened: false, readOnly: false };
    case 'binary':
      return { text: '\\x' + cell.head_hex, isNull: false, shortened: isShortened(cell), readOnly: true };
    case 'unsupported':
      return {
        text: cell.value ?? `<${cell.type_name}>`,
        isNull: false,
        shortened: false,
        readOnly: true,
      };
    case 'text':
    case 'json':
      return { text: cell.value, isNull: false, shortened: isShortened(cell), readOnly: false };
    case 'number':
    case 'temporal':
      return { text: cell.value, isNull: false, shortened: false, readOnly: false };
  }
}

/** The value a grid edit or a row key sends: display text, null for NULL. */
export function cellValueText(cell: Cell): string | null {
  if (cell.kind === 'null') return null;
  return displayCell(cell).text;
}

/** A row key from a row of cells; null when a key cell is shortened (it cannot name the row). */
export function rowKey(columns: string[], row: Cell[], keyColumns: string[]): ColumnValue[] | null {
  const key: ColumnValue[] = [];
  for (const name of keyColumns) {
    const i = columns.indexOf(name);
    if (i < 0) return null;
    const cell = row[i];
    if (!cell || isShortened(cell)) return null;
    // The kind goes along: an engine whose columns hold any class (SQLite) matches the text '5' and the number 5 apart.
    key.push(cell.kind === 'null' ? { column: name, value: null } : { column: name, ...readOf(cell) });
  }
  return key;
}

/**
 * A cell's value as it goes back when written or matched as read: its text,
 * its kind, and for a real (SQLite) its mark, so that whole digits stay a real.
 */
export function readOf(cell: Cell): { value: string | null; kind: Cell['kind']; real?: true } {
  const value = cellValueText(cell);
  return cell.kind === 'number' && cell.real ? { value, kind: cell.kind, real: true } : { value, kind: cell.kind };
}

/** One line for grids: line breaks and tabs shown as visible marks. */
export function singleLine(text: string, max = 500): string {
  const cut = text.length > max ? text.slice(0, max) : text;
  return cut.replace(/\r\n|\r|\n/g, '↵').replace(/\t/g, '→');
}

/** A JSON cell pretty-printed when it parses; the text unchanged otherwise. */
export function prettyJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

/** Hex digits grouped for the cell viewer: 16 bytes a line with offsets. */
export function hexDump(headHex: string): string {
  const lines: string[] = [];
  for (let i = 0; i < headHex.length; i += 32) {
    const chunk = headHex.slice(i, i + 32);
    const bytes = chunk.match(/../g) ?? [];
    lines.push((i / 2).toString(16).padStart(8, '0') + '  ' + bytes.join(' '));
  }
  return lines.join('\n');
}
