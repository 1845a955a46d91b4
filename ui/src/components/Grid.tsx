// A grid virtualised in both directions: only the rows and columns in view
// are in the DOM, so 100,000 loaded rows scroll as lightly as 100. Rows stay
// the JSON cell arrays they arrived as. Copy goes through the DOM `copy`
// event (the native menu owns Ctrl+C), and the menu's Select All is read from
// the document selection while the grid has focus.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { displayCell, singleLine } from '../format/cells';
import { MASK_TEXT } from '../format/masking';
import type { Cell, Column } from '../ipc/types';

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
  const [view, setView] = useState({ top: 0, left: 0, height: 400, width: 800 });
  const [active, setActive] = useState<CellPos | null>(null);
  const [anchor, setAnchor] = useState<CellPos | null>(null);
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const [widths, setWidths] = useState<number[]>(() => measure(columns, rows));
  const resizing = useRef<{ col: number; x: number; w: number } | null>(null);

  // Widths are measured once per result (its columns), not on every appended page.
  useEffect(() => {
    setWidths(measure(columns, rows));
    setActive(null);
    setAnchor(null);
    setRevealed(new Set());
  }, [columns]);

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
    return () => ro.disconnect();
  }, []);

  const onScroll = () => {
    const el = scroller.current!;
    setView({ top: el.scrollTop, left: el.scrollLeft, height: el.clientHeight, width: el.clientWidth });
    if (props.onNearEnd && el.scrollTop + el.clientHeight > totalH - ROW_H * 10) props.onNearEnd();
  };

  const firstRow = Math.max(0, Math.floor(view.top / ROW_H) - OVERSCAN);
  const lastRow = Math.min(rows.length, Math.ceil((view.top + view.height) / ROW_H) + OVERSCAN);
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
    else if (key === 'Enter' && active) (handled(), props.onActivate?.(active));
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

  // The menu's Select All selects document text; while the grid has focus it
  // selects every cell instead.
  useEffect(() => {
    const onSelection = () => {
      const el = scroller.current;
      const sel = window.getSelection();
      if (!el || document.activeElement !== el || !sel || sel.isCollapsed) return;
      sel.removeAllRanges();
      if (rows.length && columns.length) {
        setAnchor({ row: 0, col: 0 });
        setActive({ row: rows.length - 1, col: columns.length - 1 });
      }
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

  const headCells = [];
  for (let c = firstCol; c < lastCol; c++) {
    const col = columns[c];
    const sorted = props.sort?.col === c ? (props.sort.descending ? ' ▼' : ' ▲') : '';
    headCells.push(
      <div
        key={c}
        role="columnheader"
        aria-colindex={c + 2}
        aria-sort={props.sort?.col === c ? (props.sort.descending ? 'descending' : 'ascending') : undefined}
        className={'g-head' + (col.numeric ? ' num' : '')}
        style={{ left: NUM_W + offsets[c], width: widths[c] }}
        title={`${col.name} · ${col.type_name}`}
        onClick={() => props.onSort?.(c)}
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

  const body = [];
  for (let r = firstRow; r < lastRow; r++) {
    const cells = [];
    for (let c = firstCol; c < lastCol; c++) {
      const t = textAt(r, c, false);
      const selected = range && r >= range.r0 && r <= range.r1 && c >= range.c0 && c <= range.c1;
      const isActive = active && active.row === r && active.col === c;
      const edited = !!props.override?.(r, c);
      cells.push(
        <div
          key={c}
          role="gridcell"
          aria-colindex={c + 2}
          aria-selected={selected || undefined}
          className={
            'g-cell' +
            (columns[c].numeric ? ' num' : '') +
            (t.isNull ? ' null' : '') +
            (selected ? ' sel' : '') +
            (isActive ? ' active' : '') +
            (edited ? ' edited' : '')
          }
          style={{ left: NUM_W + offsets[c], width: widths[c] }}
          onMouseDown={(e) => {
            scroller.current?.focus();
            moveTo({ row: r, col: c }, e.shiftKey);
          }}
          onDoubleClick={() => {
            if (t.masked) setRevealed((s) => new Set(s).add(`${r}:${c}`));
            else props.onActivate?.({ row: r, col: c });
          }}
        >
          {t.masked ? MASK_TEXT : t.text}
          {t.shortened && !t.masked && <span className="g-cut" title="Shortened for display">…</span>}
        </div>,
      );
    }
    body.push(
      <div key={r} role="row" aria-rowindex={r + 2} className={'g-row ' + (props.rowClass?.(r) ?? '')} style={{ top: HEAD_H + r * ROW_H, width: totalW }}>
        <div className="g-num" role="rowheader">{r + 1}</div>
        {cells}
      </div>,
    );
  }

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
    >
      <div className="g-sizer" style={{ width: totalW, height: totalH }} />
      <div className="g-header" role="row" aria-rowindex={1} style={{ width: totalW }}>
        <div className="g-num g-corner" />
        {headCells}
      </div>
      {body}
    </div>
  );
}
