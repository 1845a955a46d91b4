// A grid virtualised in both directions: only the rows and columns in view
// are in the DOM, so 100,000 loaded rows scroll as lightly as 100. Rows stay
// the JSON cell arrays they arrived as. Copy goes through the DOM `copy`
// event (the native menu owns Ctrl+C), and the menu's Select All is read from
// the document selection while the grid has focus.
//
// Scrolling costs what the browser must lay out again, so the row elements
// are a fixed, even number of slots that keep their DOM place: a row always
// lands in slot `row % slots` and only its text and offset change. Rows that
// did not change skip rendering, and the mouse is handled once for the grid.
//
// A double-click on an editable cell edits it in place (Enter or leaving the
// cell keeps the text, Escape drops it); on other cells it opens the viewer.
// The context menu copies values and rows, and carries the actions the screen
// adds (set NULL, filter, delete).
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { displayCell, isShortened, singleLine } from '../format/cells';
import { SHORTENED_COPY, canCopyInsert, copyRows, type CopyCell, type CopyFormat, type CopyTarget } from '../format/copy';
import { MASK_TEXT } from '../format/masking';
import type { Cell, Column } from '../ipc/types';
import { notify } from '../state/app';
import { GridMenu, writeClipboard, type GridMenuItem } from './GridMenu';

const ROW_H = 24;
const HEAD_H = 28;
const NUM_W = 56;
const OVERSCAN = 6;

export interface CellPos {
  row: number;
  col: number;
}

export interface GridProps {
  columns: Column[];
  rows: Cell[][];
  masked?: boolean[];
  /** Pending edits shown instead of the loaded cell; null value means NULL. */
  override?: (row: number, col: number) => { value: string | null } | undefined;
  rowClass?: (row: number) => string | undefined;
  sort?: { col: number; descending: boolean } | null;
  onSort?: (col: number) => void;
  onActivate?: (pos: CellPos) => void;
  onEdit?: (pos: CellPos) => void;
  onDeleteRows?: (rows: number[]) => void;
  onInsertRow?: () => void;
  onNearEnd?: () => void;
  onSelect?: (pos: CellPos | null) => void;
  label?: string;
  /** A cell that a double-click edits in place (`onEditInPlace`); other cells open the viewer (`onActivate`). */
  editable?: (pos: CellPos) => boolean;
  onEditInPlace?: (pos: CellPos) => void;
  /** The cell being edited in place, with the text it started from. */
  editing?: { row: number; col: number; value: string } | null;
  /** Ends the edit in place with the new text, or undefined when it was dropped or left unchanged. */
  onEditDone?: (value: string | undefined) => void;
  /** The screen's own context-menu items for the clicked cell and the rows of the selection. */
  menuItems?: (pos: CellPos, rows: number[]) => GridMenuItem[];
  /** The dialect and table of "Copy rows as INSERT statements". */
  copyTarget?: CopyTarget;
  /** A row the screen just added: each new value scrolls to it, selects its first cell and focuses the grid. */
  reveal?: { row: number } | null;
}

const COPY_FORMATS: { format: CopyFormat; label: string }[] = [
  { format: 'tsv', label: 'Copy rows as TSV' },
  { format: 'csv', label: 'Copy rows as CSV' },
  { format: 'json', label: 'Copy rows as JSON' },
  { format: 'insert', label: 'Copy rows as INSERT statements' },
];

/**
 * The rows to draw for a scroll position: `slots` row elements (even, so the
 * zebra stripes of their DOM order stay on the same rows), filled from `start`
 * up to `end` with all of view and some rows either side.
 */
export function rowWindow(top: number, height: number, count: number, rowH = ROW_H, overscan = OVERSCAN): { start: number; end: number; slots: number } {
  const fit = Math.ceil(Math.max(0, height) / rowH) + 1 + 2 * overscan;
  const slots = fit + (fit % 2);
  const first = Math.max(0, Math.floor(Math.max(0, top) / rowH) - overscan);
  const start = Math.max(0, Math.min(first, count - slots));
  return { start, end: Math.min(count, start + slots), slots };
}

function measure(columns: Column[], rows: Cell[][]): number[] {
  const sample = rows.slice(0, 200);
  return columns.map((c, i) => {
    let chars = Math.max(c.name.length, Math.min(c.type_name.length, 12));
    for (const r of sample) {
      const cell = r[i];
      if (cell) chars = Math.max(chars, Math.min(60, displayCell(cell).text.length));
    }
    return Math.max(64, Math.min(420, chars * 7.4 + 22));
  });
}

export function Grid(props: GridProps) {
  const { columns, rows } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, left: 0, height: 400, width: 800, fast: false });
  const [active, setActive] = useState<CellPos | null>(null);
  const [anchor, setAnchor] = useState<CellPos | null>(null);
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const [widths, setWidths] = useState<number[]>(() => measure(columns, rows));
  const [shown, setShown] = useState({ columns, generation: 0 });
  const resizing = useRef<{ col: number; x: number; w: number } | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; pos: CellPos; rows: number[] } | null>(null);

  // Widths are measured once per result (its columns), not on every appended
  // page. Reset while rendering, so a new result never paints with the old
  // result's widths and selection. Its cells get new elements: elements React
  // left untouched point at fibers of the old result and keep its rows alive.
  if (shown.columns !== columns) {
    setShown({ columns, generation: shown.generation + 1 });
    setWidths(measure(columns, rows));
    setActive(null);
    setAnchor(null);
    setRevealed(new Set());
    setMenu(null);
  }

  // A new result opens at its first row and column, whatever the old one showed.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || shown.generation === 0) return;
    el.scrollTop = 0;
    el.scrollLeft = 0;
    setView((v) => ({ ...v, top: 0, left: 0, fast: false }));
  }, [shown.generation]);

  const offsets = useMemo(() => {
    const o = [0];
    for (const w of widths) o.push(o[o.length - 1] + w);
    return o;
  }, [widths]);
  const totalW = NUM_W + offsets[offsets.length - 1];
  const totalH = HEAD_H + rows.length * ROW_H;

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setView((v) => ({ ...v, height: el.clientHeight, width: el.clientWidth })));
    ro.observe(el);
    return () => {
      ro.disconnect();
      clearTimeout(settle.current);
    };
  }, []);

  // When something above the grid takes room (an error after a failed save, a
  // notice), the row being worked on stays in view instead of sliding below it.
  const shownHeight = useRef(view.height);
  useLayoutEffect(() => {
    const before = shownHeight.current;
    shownHeight.current = view.height;
    const el = scroller.current;
    if (!el || !active || view.height >= before) return;
    const bottom = HEAD_H + (active.row + 1) * ROW_H;
    const wasInView = bottom <= el.scrollTop + before && bottom - ROW_H - HEAD_H >= el.scrollTop;
    if (wasInView && bottom > el.scrollTop + view.height) el.scrollTop = bottom - view.height;
    // Only a change of the height moves the view, never a move of the active cell.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [view.height]);

  // A jump of more than a screen (the scroll bar dragged, Ctrl+End) draws only
  // the rows in view; the rows either side follow once scrolling pauses.
  const settle = useRef<ReturnType<typeof setTimeout>>(undefined);
  const drawn = useRef<{ generation: number; slots: number; rows: (number | undefined)[] }>({ generation: -1, slots: 0, rows: [] });
  const onScroll = () => {
    const el = scroller.current!;
    const fast = Math.abs(el.scrollTop - view.top) > el.clientHeight;
    setView({ top: el.scrollTop, left: el.scrollLeft, height: el.clientHeight, width: el.clientWidth, fast });
    clearTimeout(settle.current);
    if (fast) settle.current = setTimeout(() => setView((v) => ({ ...v, fast: false })), 100);
    if (props.onNearEnd && el.scrollTop + el.clientHeight > totalH - ROW_H * 10) props.onNearEnd();
  };

  const { start: firstRow, end: lastRow, slots } = rowWindow(view.top, view.height, rows.length);
  let firstCol = 0;
  while (firstCol < columns.length && offsets[firstCol + 1] < view.left) firstCol++;
  let lastCol = firstCol;
  while (lastCol < columns.length && offsets[lastCol] < view.left + view.width) lastCol++;
  firstCol = Math.max(0, firstCol - 1);
  lastCol = Math.min(columns.length, lastCol + 1);

  const range = useMemo(() => {
    if (!active) return null;
    const a = anchor ?? active;
    return {
      r0: Math.min(a.row, active.row),
      r1: Math.max(a.row, active.row),
      c0: Math.min(a.col, active.col),
      c1: Math.max(a.col, active.col),
    };
  }, [active, anchor]);

  const textAt = useCallback(
    (r: number, c: number, forCopy: boolean): { text: string; isNull: boolean; shortened: boolean; masked: boolean } => {
      const o = props.override?.(r, c);
      const masked = !!props.masked?.[c] && !revealed.has(`${r}:${c}`);
      if (o) return { text: o.value ?? 'NULL', isNull: o.value === null, shortened: false, masked };
      const d = displayCell(rows[r][c]);
      return { text: forCopy ? d.text : singleLine(d.text), isNull: d.isNull, shortened: d.shortened, masked };
    },
    [props.override, props.masked, revealed, rows],
  );

  const moveTo = (pos: CellPos, extend: boolean) => {
    const row = Math.max(0, Math.min(rows.length - 1, pos.row));
    const col = Math.max(0, Math.min(columns.length - 1, pos.col));
    if (rows.length === 0 || columns.length === 0) return;
    const next = { row, col };
    if (!extend) setAnchor(null);
    else if (!anchor) setAnchor(active ?? next);
    setActive(next);
    props.onSelect?.(next);
    const el = scroller.current!;
    const y = HEAD_H + row * ROW_H;
    if (y - HEAD_H < el.scrollTop) el.scrollTop = y - HEAD_H;
    else if (y + ROW_H > el.scrollTop + el.clientHeight) el.scrollTop = y + ROW_H - el.clientHeight;
    const x = NUM_W + offsets[col];
    if (x - NUM_W < el.scrollLeft) el.scrollLeft = x - NUM_W;
    else if (x + widths[col] > el.scrollLeft + el.clientWidth) el.scrollLeft = x + widths[col] - el.clientWidth;
  };

  const reveal = props.reveal;
  useEffect(() => {
    if (!reveal || reveal.row >= rows.length) return;
    moveTo({ row: reveal.row, col: 0 }, false);
    scroller.current?.focus();
    // Only a new request moves the selection, not later changes of the rows.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reveal]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    const pos = active ?? { row: 0, col: 0 };
    const page = Math.max(1, Math.floor(view.height / ROW_H) - 1);
    const ext = e.shiftKey;
    const key = e.key;
    const handled = () => e.preventDefault();
    if (key === 'ArrowDown') (handled(), moveTo({ ...pos, row: pos.row + 1 }, ext));
    else if (key === 'ArrowUp') (handled(), moveTo({ ...pos, row: pos.row - 1 }, ext));
    else if (key === 'ArrowRight') (handled(), moveTo({ ...pos, col: pos.col + 1 }, ext));
    else if (key === 'ArrowLeft') (handled(), moveTo({ ...pos, col: pos.col - 1 }, ext));
    else if (key === 'PageDown') (handled(), moveTo({ ...pos, row: pos.row + page }, ext));
    else if (key === 'PageUp') (handled(), moveTo({ ...pos, row: pos.row - page }, ext));
    else if (key === 'Home') (handled(), moveTo(e.ctrlKey ? { row: 0, col: 0 } : { ...pos, col: 0 }, ext));
    else if (key === 'End') (handled(), moveTo(e.ctrlKey ? { row: rows.length - 1, col: columns.length - 1 } : { ...pos, col: columns.length - 1 }, ext));
    else if ((e.ctrlKey || e.metaKey) && !e.altKey && key.toLowerCase() === 'a') (handled(), selectAll());
    else if (key === 'Enter' && active) (handled(), props.onActivate?.(active));
    else if ((key === 'ContextMenu' || (key === 'F10' && e.shiftKey)) && active) (handled(), openMenuAt(active));
    else if (key === 'F2' && active && props.onEdit) (handled(), props.onEdit(active));
    else if (key === 'Delete' && range && props.onDeleteRows) {
      handled();
      const list: number[] = [];
      for (let r = range.r0; r <= range.r1; r++) list.push(r);
      props.onDeleteRows(list);
    } else if (key === 'Insert' && props.onInsertRow) (handled(), props.onInsertRow());
  };

  // Copy of the selected range as tab-separated text (masked cells stay masked).
  const onCopy = (e: React.ClipboardEvent) => {
    if (!range) return;
    const lines: string[] = [];
    if (range.r0 !== range.r1 || range.c0 !== range.c1) {
      lines.push(columns.slice(range.c0, range.c1 + 1).map((c) => c.name).join('\t'));
    }
    for (let r = range.r0; r <= range.r1; r++) {
      const cells: string[] = [];
      for (let c = range.c0; c <= range.c1; c++) {
        const t = textAt(r, c, true);
        cells.push(t.masked ? MASK_TEXT : t.isNull ? '' : t.text);
      }
      lines.push(cells.join('\t'));
    }
    e.clipboardData.setData('text/plain', lines.join('\n'));
    e.preventDefault();
  };

  const selectAll = () => {
    if (!rows.length || !columns.length) return;
    setAnchor({ row: 0, col: 0 });
    setActive({ row: rows.length - 1, col: columns.length - 1 });
  };

  // The menu's Select All selects document text; while the grid has focus it
  // selects every cell instead. Ctrl+A is taken in the keys above, before the
  // page's text is selected.
  useEffect(() => {
    const onSelection = () => {
      const el = scroller.current;
      const sel = window.getSelection();
      if (!el || document.activeElement !== el || !sel || sel.isCollapsed) return;
      sel.removeAllRanges();
      selectAll();
    };
    document.addEventListener('selectionchange', onSelection);
    return () => document.removeEventListener('selectionchange', onSelection);
  }, [rows.length, columns.length]);

  useEffect(() => {
    const move = (e: MouseEvent) => {
      const r = resizing.current;
      if (!r) return;
      setWidths((w) => w.map((x, i) => (i === r.col ? Math.max(40, r.w + e.clientX - r.x) : x)));
    };
    const up = () => (resizing.current = null);
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
    return () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
  }, []);

  const { generation } = shown;
  const onSort = props.onSort;
  const sort = props.sort;
  const headCells = useMemo(() => {
    const cells = [];
    for (let c = firstCol; c < lastCol; c++) {
      const col = columns[c];
      const sorted = sort?.col === c ? (sort.descending ? ' ▼' : ' ▲') : '';
      cells.push(
        <div
          key={`${generation}:${c}`}
          role="columnheader"
          aria-colindex={c + 2}
          aria-sort={sort?.col === c ? (sort.descending ? 'descending' : 'ascending') : undefined}
          className={'g-head' + (col.numeric ? ' num' : '') + (onSort ? ' sortable' : '')}
          style={{ left: NUM_W + offsets[c], width: widths[c] }}
          title={`${col.name} · ${col.type_name}`}
          onClick={() => onSort?.(c)}
        >
          <span className="g-name">{col.name}{sorted}</span>
          <span className="g-type">{col.type_name}</span>
          <span
            className="g-resize"
            onMouseDown={(e) => {
              e.stopPropagation();
              resizing.current = { col: c, x: e.clientX, w: widths[c] };
            }}
          />
        </div>,
      );
    }
    return cells;
  }, [generation, firstCol, lastCol, columns, offsets, widths, sort?.col, sort?.descending, onSort]);

  // The cell under the mouse, read back from the indexes the elements carry.
  const cellOf = (target: EventTarget): CellPos | null => {
    const cell = target instanceof Element ? target.closest('.g-cell') : null;
    const row = cell?.parentElement;
    if (!cell || !row || !scroller.current?.contains(cell)) return null;
    return { row: Number(row.getAttribute('aria-rowindex')) - 2, col: Number(cell.getAttribute('aria-colindex')) - 2 };
  };
  const onMouseDown = (e: React.MouseEvent) => {
    const pos = cellOf(e.target);
    if (!pos) return;
    scroller.current?.focus();
    // A right-click inside the selection keeps it for the context menu.
    const inRange = !!range && pos.row >= range.r0 && pos.row <= range.r1 && pos.col >= range.c0 && pos.col <= range.c1;
    if (e.button === 2 && inRange) return;
    moveTo(pos, e.shiftKey);
  };
  const onDoubleClick = (e: React.MouseEvent) => {
    const pos = cellOf(e.target);
    if (!pos) return;
    if (textAt(pos.row, pos.col, false).masked) setRevealed((s) => new Set(s).add(`${pos.row}:${pos.col}`));
    else if (props.onEditInPlace && props.editable?.(pos)) props.onEditInPlace(pos);
    else props.onActivate?.(pos);
  };

  // ---- context menu ----

  const rowsOf = (pos: CellPos): number[] => {
    if (range && pos.row >= range.r0 && pos.row <= range.r1 && pos.col >= range.c0 && pos.col <= range.c1) {
      const list: number[] = [];
      for (let r = range.r0; r <= range.r1; r++) list.push(r);
      return list;
    }
    return [pos.row];
  };
  const openMenuAt = (pos: CellPos, at?: { x: number; y: number }) => {
    const el = scroller.current!;
    const box = el.getBoundingClientRect();
    const point = at ?? {
      x: box.left + NUM_W + offsets[pos.col] - el.scrollLeft + 8,
      y: box.top + HEAD_H + (pos.row + 1) * ROW_H - el.scrollTop,
    };
    setMenu({ ...point, pos, rows: rowsOf(pos) });
  };
  // A cell, or the number of a row (its first column then stands for it).
  const rowOf = (target: EventTarget): CellPos | null => {
    const num = target instanceof Element ? target.closest('.g-num') : null;
    const row = num?.parentElement;
    if (!num || !row?.hasAttribute('aria-rowindex') || !scroller.current?.contains(row)) return null;
    const r = Number(row.getAttribute('aria-rowindex')) - 2;
    return { row: r, col: range && r >= range.r0 && r <= range.r1 ? range.c0 : 0 };
  };
  const onContextMenu = (e: React.MouseEvent) => {
    let pos = cellOf(e.target);
    if (!pos) {
      pos = rowOf(e.target);
      if (!pos || columns.length === 0) return;
      if (!range || pos.row < range.r0 || pos.row > range.r1) moveTo(pos, false);
    }
    e.preventDefault();
    openMenuAt(pos, { x: e.clientX, y: e.clientY });
  };
  const closeMenu = () => {
    setMenu(null);
    scroller.current?.focus();
  };

  /** A cell as the copy writes it: the pending edit, or the mask while it is hidden. */
  const copyCell = (r: number, c: number): CopyCell => {
    if (props.masked?.[c] && !revealed.has(`${r}:${c}`)) return { kind: 'masked', text: MASK_TEXT };
    const o = props.override?.(r, c);
    if (o) return o.value === null ? { kind: 'null' } : { kind: 'text', value: o.value };
    return rows[r][c];
  };
  const copy = (text: () => string) => {
    try {
      const t = text();
      writeClipboard(t).catch((e) => notify(String(e?.message ?? e), 'error'));
    } catch (e) {
      notify(e instanceof Error ? e.message : String(e), 'error');
    }
  };
  const menuItemsFor = (m: { pos: CellPos; rows: number[] }): (GridMenuItem | 'separator')[] => {
    const items: (GridMenuItem | 'separator')[] = [
      {
        label: 'Copy value',
        run: () =>
          copy(() => {
            const cell = copyCell(m.pos.row, m.pos.col);
            if (cell.kind === 'masked') return cell.text;
            if (isShortened(cell)) throw new Error(SHORTENED_COPY);
            return cell.kind === 'null' ? '' : displayCell(cell).text;
          }),
      },
    ];
    for (const f of COPY_FORMATS) {
      if (f.format === 'insert' && !canCopyInsert(props.copyTarget?.flavor)) continue;
      items.push({ label: f.label, run: () => copy(() => copyRows(f.format, columns, m.rows.map((r) => columns.map((_, c) => copyCell(r, c))), props.copyTarget)) });
    }
    const extra = props.menuItems?.(m.pos, m.rows) ?? [];
    if (extra.length) items.push('separator', ...extra);
    if (props.onActivate) items.push('separator', { label: 'Open viewer', run: () => props.onActivate!(m.pos) });
    return items;
  };

  const body: React.ReactNode[] = new Array(slots).fill(null);
  const before = drawn.current.generation === generation && drawn.current.slots === slots ? drawn.current.rows : [];
  const slotRows: (number | undefined)[] = new Array(slots);
  const seen0 = Math.floor(view.top / ROW_H);
  const seen1 = Math.ceil((view.top + view.height) / ROW_H);
  for (let row = firstRow; row < lastRow; row++) {
    const kept = before[row % slots];
    const r = view.fast && (row < seen0 || row >= seen1) && kept !== undefined && kept < rows.length ? kept : row;
    slotRows[row % slots] = r;
    const inRange = !!range && r >= range.r0 && r <= range.r1;
    body[r % slots] = (
      <GridRow
        key={`${generation}:${r % slots}`}
        row={r}
        firstCol={firstCol}
        lastCol={lastCol}
        columns={columns}
        offsets={offsets}
        widths={widths}
        width={totalW}
        className={props.rowClass?.(r)}
        textAt={textAt}
        override={props.override}
        sel0={inRange ? range.c0 : -1}
        sel1={inRange ? range.c1 : -1}
        activeCol={active?.row === r ? active.col : -1}
      />
    );
  }

  useLayoutEffect(() => {
    drawn.current = { generation, slots, rows: slotRows };
  });

  return (
    <div
      ref={scroller}
      className="grid"
      role="grid"
      aria-label={props.label ?? 'Result rows'}
      aria-rowcount={rows.length + 1}
      aria-colcount={columns.length + 1}
      tabIndex={0}
      onScroll={onScroll}
      onKeyDown={onKeyDown}
      onCopy={onCopy}
      onMouseDown={onMouseDown}
      onDoubleClick={onDoubleClick}
      onContextMenu={onContextMenu}
    >
      <div className="g-sizer" style={{ width: totalW, height: totalH }} />
      <div className="g-header" role="row" aria-rowindex={1} style={{ width: totalW }}>
        <div className="g-num g-corner" />
        {headCells}
      </div>
      {body}
      {props.editing && props.editing.row < rows.length && props.editing.col < columns.length && (
        <CellInput
          key={`${generation}:${props.editing.row}:${props.editing.col}`}
          value={props.editing.value}
          label={`Edit ${columns[props.editing.col].name}`}
          style={{ top: HEAD_H + props.editing.row * ROW_H, left: NUM_W + offsets[props.editing.col], width: Math.max(widths[props.editing.col], 120) }}
          onDone={(value, byKey) => {
            props.onEditDone?.(value === props.editing!.value ? undefined : value);
            if (byKey) scroller.current?.focus();
          }}
        />
      )}
      {menu && <GridMenu x={menu.x} y={menu.y} items={menuItemsFor(menu)} onClose={closeMenu} />}
    </div>
  );
}

/** The text box of an edit in place; it ends once, by Enter, Escape or leaving it. */
function CellInput(props: { value: string; label: string; style: React.CSSProperties; onDone: (value: string | undefined, byKey: boolean) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  const finish = (value: string | undefined, byKey: boolean) => {
    if (done.current) return;
    done.current = true;
    props.onDone(value, byKey);
  };
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  // Keys and clipboard events stay in the box instead of moving the grid's selection.
  const keep = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <input
      ref={ref}
      className="g-input"
      aria-label={props.label}
      defaultValue={props.value}
      style={props.style}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') (e.preventDefault(), finish(e.currentTarget.value, true));
        else if (e.key === 'Escape') (e.preventDefault(), finish(undefined, true));
      }}
      onBlur={(e) => finish(e.currentTarget.value, false)}
      onMouseDown={keep}
      onDoubleClick={keep}
      onContextMenu={keep}
      onCopy={keep}
      onCut={keep}
      onPaste={keep}
    />
  );
}

interface RowProps {
  row: number;
  firstCol: number;
  lastCol: number;
  columns: Column[];
  offsets: number[];
  widths: number[];
  width: number;
  className: string | undefined;
  textAt: (r: number, c: number, forCopy: boolean) => { text: string; isNull: boolean; shortened: boolean; masked: boolean };
  override: GridProps['override'];
  /** The selected columns of this row, -1 when none is. */
  sel0: number;
  sel1: number;
  activeCol: number;
}

// Only props, so a row that keeps its place while scrolling is not rendered again.
const GridRow = memo(function GridRow(p: RowProps) {
  const r = p.row;
  const cells = [];
  for (let c = p.firstCol; c < p.lastCol; c++) {
    const t = p.textAt(r, c, false);
    const selected = c >= p.sel0 && c <= p.sel1;
    const edited = !!p.override?.(r, c);
    cells.push(
      <div
        key={c}
        role="gridcell"
        aria-colindex={c + 2}
        aria-selected={selected || undefined}
        className={
          'g-cell' +
          (p.columns[c].numeric ? ' num' : '') +
          (t.isNull ? ' null' : '') +
          (selected ? ' sel' : '') +
          (p.activeCol === c ? ' active' : '') +
          (edited ? ' edited' : '')
        }
        style={{ left: NUM_W + p.offsets[c], width: p.widths[c] }}
      >
        {t.masked ? MASK_TEXT : t.text}
        {t.shortened && !t.masked && <span className="g-cut" title="Shortened for display">…</span>}
      </div>,
    );
  }
  return (
    <div role="row" aria-rowindex={r + 2} className={'g-row ' + (p.className ?? '')} style={{ top: HEAD_H + r * ROW_H, width: p.width }}>
      <div className="g-num" role="rowheader">{r + 1}</div>
      {cells}
    </div>
  );
});
