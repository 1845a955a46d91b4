// The table data view: filters, sort, paging with the row count, the cell
// viewer with full values, and editing through a previewed change set that is
// applied under the write guard.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { CellViewer, downloadCell } from '../../components/CellViewer';
import { runGuarded, writeChosenPath } from '../../components/confirm';
import { ErrorView, type ErrorAction } from '../../components/ErrorView';
import { ExportDialog } from '../../components/ExportDialog';
import { Grid, type CellPos } from '../../components/Grid';
import type { GridMenuItem } from '../../components/GridMenu';
import { quoteIdent } from '../../format/copy';
import { Modal } from '../../components/Modal';
import { typesPaths, usePathPrompt } from '../../components/PathField';
import { cellValueText, isShortened, readOf } from '../../format/cells';
import { maskedColumns } from '../../format/masking';
import { formatDuration, formatRowCount } from '../../format/text';
import { useAvailable } from '../../ipc/available';
import { commands, isConnectionLoss } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { Cell, ColumnValue, ErrorReply, ExportSource, FilterOp, ObjectRef, RowCount, RowFilter, TablePage, TableStructure } from '../../ipc/types';
import { noteSessionError, notify, reconnectSession, sessionsStore } from '../../state/app';
import { settingsStore } from '../../state/settings';
import { useStore } from '../../state/store';
import { useTabSaver } from '../../state/tabs';
import { pageRangeText } from '../editor/summary';
import {
  buildChanges, changeCount, emptyChanges, fullRowWorded, keyColumns, keyOfRow, keyText, setValue, toggleDelete, type PendingChanges,
} from './changes';
import { keepLineBreaks } from './lineBreaks';
import { askCancel, cancelRefused, endRead, isLatestRead, noPageWait, offersCancel, shownAfterFailure, startRead, type PageWait } from './pageWait';

const OPS: { op: FilterOp; label: string }[] = [
  { op: 'eq', label: '=' }, { op: 'ne', label: '≠' }, { op: 'gt', label: '>' }, { op: 'gte', label: '≥' },
  { op: 'lt', label: '<' }, { op: 'lte', label: '≤' }, { op: 'contains', label: 'contains' },
  { op: 'not_contains', label: 'does not contain' }, { op: 'starts_with', label: 'starts with' },
  { op: 'ends_with', label: 'ends with' }, { op: 'in', label: 'in (a, b, c)' }, { op: 'is_null', label: 'is NULL' },
  { op: 'is_not_null', label: 'is not NULL' },
];

const emptyFilter = (): RowFilter => ({ filter: null, matches: [], searches: [], conditions: [], match_any: false });
const sameFilter = (a: RowFilter, b: RowFilter) => JSON.stringify(a) === JSON.stringify(b);

/** Where a page was read: its sort, offset, size and filter. */
interface PagePlace {
  sort: { column: string; descending: boolean } | null;
  offset: number;
  limit: number;
  filter: RowFilter;
}
const placeKey = (p: PagePlace) => JSON.stringify([p.sort, p.offset, p.limit, p.filter]);

export function TableDataView({ sessionId, object, tabId }: { sessionId: string; object: ObjectRef; tabId?: string }) {
  const settings = useStore(settingsStore);
  const live = useStore(sessionsStore)[sessionId];
  const writePlace = { connection_name: live?.info.connection.name ?? '', environment: live?.info.connection.environment ?? ('Local' as const) };
  const [structure, setStructure] = useState<TableStructure | null>(null);
  const [page, setPage] = useState<TablePage | null>(null);
  const [count, setCount] = useState<RowCount | null>(null);
  const [offset, setOffset] = useState(0);
  const [limit, setLimit] = useState(settings.page_size);
  const [sort, setSort] = useState<{ column: string; descending: boolean } | null>(null);
  const [draftFilter, setDraftFilter] = useState<RowFilter>(emptyFilter);
  const [filter, setFilter] = useState<RowFilter>(emptyFilter);
  const [error, setError] = useState<ErrorReply | null>(null);
  // The page read the grid waits for; the ref answers late replies at once.
  const waitRef = useRef<PageWait>(noPageWait);
  const [wait, setWaitState] = useState<PageWait>(noPageWait);
  const setWait = useCallback((next: (w: PageWait) => PageWait) => {
    waitRef.current = next(waitRef.current);
    setWaitState(waitRef.current);
  }, []);
  const loading = wait.waiting;
  const [pending, setPending] = useState<PendingChanges>(emptyChanges);
  const [fullRow, setFullRow] = useState(false);
  const [preview, setPreview] = useState<string | null>(null);
  /** The cell being edited: in place in the grid (F2, double-click), or in the dialog (values of several lines). */
  const [edit, setEdit] = useState<{ row: number; col: number; value: string | null; inline: boolean; read?: { value: string | null; kind: Cell['kind']; real?: true } } | null>(null);
  const [qualified, setQualified] = useState<string | null>(null);
  const [viewer, setViewer] = useState<{ row: number; col: number } | null>(null);
  const [saving, setSaving] = useState(false);
  const canCount = useAvailable('row_count');
  const canPreview = useAvailable('preview_changes');
  const canApply = useAvailable('apply_changes');
  const canCellValue = useAvailable('cell_value');
  const canSaveCell = useAvailable('save_cell');
  const canExportData = useAvailable('export_data');
  const canCancel = useAvailable('cancel_query');
  const [exporting, setExporting] = useState<ExportSource | null>(null);
  // A cell's file: from the save dialog, or typed in a browser.
  const cellFile = usePathPrompt();

  const fail = useCallback(
    (e: unknown) => {
      const err = errorOf(e);
      noteSessionError(sessionId, err);
      setError(err);
    },
    [sessionId],
  );

  useEffect(() => {
    commands.table_structure(sessionId, object).then(setStructure, fail);
  }, [sessionId, object, fail]);

  // The table's name as the session's dialect writes it, for copied INSERT statements.
  const canQualified = useAvailable('qualified_name');
  useEffect(() => {
    if (canQualified) commands.qualified_name(sessionId, object).then(setQualified, () => setQualified(null));
  }, [sessionId, object, canQualified]);

  // The page on screen and the place it was read at; a cancelled read of another place goes back to it.
  const shownAt = useRef<{ place: PagePlace; page: TablePage } | null>(null);
  // The place just restored after a cancel: its page is on screen already, so it is not read again.
  const restoredPlace = useRef<string | null>(null);
  const load = useCallback(async () => {
    setWait(startRead);
    const read = waitRef.current.read;
    const place: PagePlace = { sort, offset, limit, filter };
    setError(null);
    try {
      const p = await commands.table_page(sessionId, {
        object,
        sort: sort ? [sort] : null,
        offset,
        limit,
        ...filter,
      });
      if (isLatestRead(waitRef.current, read)) {
        shownAt.current = { place, page: p };
        setPage(p);
      }
    } catch (e) {
      if (isLatestRead(waitRef.current, read)) {
        const kept = shownAfterFailure(shownAt.current, errorOf(e));
        if (kept) {
          // The rows shown before stay, and the pager and sort stand where those rows were read.
          setPage(kept.page);
          if (placeKey(kept.place) !== placeKey(place)) {
            restoredPlace.current = placeKey(kept.place);
            setSort(kept.place.sort);
            setOffset(kept.place.offset);
            setLimit(kept.place.limit);
            setFilter(kept.place.filter);
          }
        } else {
          shownAt.current = null;
          setPage(null);
        }
        fail(e);
      }
    } finally {
      setWait((w) => endRead(w, read));
    }
  }, [sessionId, object, sort, offset, limit, filter, fail, setWait]);

  // The page read ends at once with the core's "cancelled" answer, shown as the page's error.
  const cancelPage = async () => {
    if (!offersCancel(waitRef.current)) return;
    const read = waitRef.current.read;
    setWait(askCancel);
    try {
      if (!(await commands.cancel_query(sessionId))) setWait((w) => cancelRefused(w, read));
    } catch (e) {
      setWait((w) => cancelRefused(w, read));
      fail(e);
    }
  };

  useEffect(() => {
    const restored = restoredPlace.current;
    restoredPlace.current = null;
    if (restored !== null && restored === placeKey({ sort, offset, limit, filter })) return;
    // The place is the one of the render that made this load.
    void load();
  }, [load]);

  useEffect(() => {
    if (!canCount) return;
    setCount(null);
    commands.row_count(sessionId, object, filter).then(setCount, () => undefined);
  }, [sessionId, object, filter, canCount]);

  const columnNames = useMemo(() => page?.columns.map((c) => c.name) ?? [], [page]);
  // A refused filter leaves no page: its conditions still need the table's
  // columns so that the user can mend them.
  const filterColumns = useMemo(
    () => (columnNames.length > 0 ? columnNames : structure?.columns.map((c) => c.name) ?? []),
    [columnNames, structure],
  );
  const keys = structure ? keyColumns(structure, fullRow) : [];
  const editableTable = !!live?.info.capabilities.grid_edit && !!structure && keys.length > 0 && canApply;
  const keyless = !!structure && structure.row_identity.length === 0 && structure.full_row_key.length > 0;
  const rowKeys = useMemo(() => (page ? page.rows.map((r) => keyOfRow(columnNames, r, keys)) : []), [page, columnNames, keys]);

  // Loaded rows followed by the new rows of the change set.
  const rows: Cell[][] = useMemo(() => {
    if (!page) return [];
    const inserted = pending.inserts.map((m) =>
      page.columns.map((c): Cell => (m.has(c.name) ? (m.get(c.name) === null ? { kind: 'null' } : { kind: 'text', value: m.get(c.name)! }) : { kind: 'unsupported', type_name: 'default' })),
    );
    return inserted.length ? page.rows.concat(inserted) : page.rows;
  }, [page, pending.inserts]);

  const override = useCallback(
    (r: number, c: number) => {
      const key = rowKeys[r];
      if (!key) return undefined;
      const u = pending.updates.get(keyText(key));
      const name = columnNames[c];
      return u?.values.has(name) ? { value: u.values.get(name)! } : undefined;
    },
    [rowKeys, pending.updates, columnNames],
  );

  const rowClass = (r: number) => {
    if (page && r >= page.rows.length) return 'inserted';
    const key = rowKeys[r];
    return key && pending.deletes.has(keyText(key)) ? 'deleted' : undefined;
  };

  const columnInfo = (name: string) => structure?.columns.find((c) => c.name === name);

  /** A cell the grid may edit in place: an editable column, and a value that is text. */
  const editableCell = (pos: CellPos) => {
    if (!editableTable || !page || !columnInfo(columnNames[pos.col])?.editable) return false;
    const cell = rows[pos.row]?.[pos.col];
    return pos.row >= page.rows.length || (!!cell && cell.kind !== 'binary' && cell.kind !== 'unsupported');
  };

  const startEdit = async (pos: CellPos, inline = false) => {
    if (!editableTable || !page) return;
    // A value of several lines would lose its line breaks in one line of text.
    const open = (value: string | null, read?: Cell) =>
      setEdit({ ...pos, value, inline: inline && !/[\r\n]/.test(value ?? ''), read: read && readOf(read) });
    const name = columnNames[pos.col];
    const info = columnInfo(name);
    if (!info?.editable) {
      notify(`Column ${name} cannot be edited in the grid.`);
      return;
    }
    if (pos.row >= page.rows.length) {
      const m = pending.inserts[pos.row - page.rows.length];
      open(m.has(name) ? m.get(name)! : '');
      return;
    }
    let cell = page.rows[pos.row][pos.col];
    if (cell.kind === 'binary' || cell.kind === 'unsupported') {
      notify('Binary and unsupported values cannot be edited in the grid.');
      return;
    }
    const key = rowKeys[pos.row];
    if (!key) {
      notify("This row's key is not shown whole, so the grid cannot name the row; change it with a statement in the editor.");
      return;
    }
    const o = override(pos.row, pos.col);
    if (o) return open(o.value);
    // Never edit from a shortened value: read the whole one first.
    if (isShortened(cell)) {
      if (!canCellValue) return;
      try {
        cell = await commands.cell_value(sessionId, object, key, name);
      } catch (e) {
        return fail(e);
      }
    }
    open(cellValueText(cell), cell);
  };

  const commitEdit = (value: string | null) => {
    if (!edit || !page) return;
    const name = columnNames[edit.col];
    if (edit.row >= page.rows.length) {
      const i = edit.row - page.rows.length;
      const inserts = pending.inserts.map((m, j) => (j === i ? new Map(m).set(name, value) : m));
      setPending({ ...pending, inserts });
    } else {
      const key = rowKeys[edit.row]!;
      const original = page.rows[edit.row][edit.col];
      setPending(setValue(pending, key, name, value, isShortened(original) ? undefined : cellValueText(original), edit.read));
    }
    setEdit(null);
  };

  const deleteRows = (list: number[]) => {
    if (!editableTable || !page) return;
    let p = pending;
    const newRows = new Set<number>();
    for (const r of list) {
      if (r >= page.rows.length) newRows.add(r - page.rows.length);
      else if (rowKeys[r]) p = toggleDelete(p, rowKeys[r]!);
    }
    if (newRows.size) p = { ...p, inserts: p.inserts.filter((_, i) => !newRows.has(i)) };
    setPending(p);
  };

  const changes = structure ? buildChanges(pending, structure) : [];

  // A refusal of the edits dropped would stay on screen as if it still applied.
  const discard = () => {
    setPending(emptyChanges());
    setPreview(null);
    setError(null);
  };

  // A new row goes below the loaded ones, often out of view: the grid shows it and takes the keys.
  const [revealRow, setRevealRow] = useState<{ row: number } | null>(null);
  const addRow = () => {
    if (!page) return;
    setRevealRow({ row: page.rows.length + pending.inserts.length });
    setPending({ ...pending, inserts: [...pending.inserts, new Map()] });
  };

  const setNull = (pos: CellPos, list: number[]) => {
    if (!page) return;
    const name = columnNames[pos.col];
    let p = pending;
    for (const r of list) {
      if (r >= page.rows.length) {
        const i = r - page.rows.length;
        p = { ...p, inserts: p.inserts.map((m, j) => (j === i ? new Map(m).set(name, null) : m)) };
      } else if (rowKeys[r]) {
        const original = page.rows[r][pos.col];
        p = setValue(p, rowKeys[r]!, name, null, isShortened(original) ? undefined : cellValueText(original));
      }
    }
    setPending(p);
  };

  // Shows only the rows whose column holds this value (NULL: is NULL).
  const filterBy = (pos: CellPos) => {
    const cell = rows[pos.row]?.[pos.col];
    if (!cell || isShortened(cell)) return notify('A shortened value cannot be used as a filter.');
    const value = cellValueText(cell);
    const condition = value === null ? { column: columnNames[pos.col], op: 'is_null' as FilterOp, value: '' } : { column: columnNames[pos.col], op: 'eq' as FilterOp, value };
    const next = { ...filter, conditions: [...filter.conditions, condition] };
    setDraftFilter(next);
    setFilter(next);
    setOffset(0);
  };

  const canExport = canExportData && !!live?.info.capabilities.import_export;

  const menuItems = (pos: CellPos, list: number[]): GridMenuItem[] => {
    const name = columnNames[pos.col];
    const info = columnInfo(name);
    const items: GridMenuItem[] = [];
    if (editableTable) {
      items.push({ label: 'Set NULL', run: () => setNull(pos, list), disabled: !info?.editable || !info.nullable || !editableCell(pos) });
    }
    if (page && pos.row < page.rows.length) items.push({ label: 'Filter by this value', run: () => filterBy(pos) });
    if (editableTable) items.push({ label: list.length > 1 ? `Delete ${list.length} rows` : 'Delete row', run: () => deleteRows(list) });
    // Only rows read from the server; new rows exist only in the change set.
    const loaded = page ? list.filter((i) => i < page.rows.length) : [];
    if (canExport && page && loaded.length > 0) {
      items.push({
        label: loaded.length > 1 ? `Export ${loaded.length} rows…` : 'Export row…',
        run: () => setExporting({ type: 'rows', columns: page.columns, rows: loaded.map((i) => page.rows[i]) }),
      });
    }
    return items;
  };

  const showPreview = async () => {
    try {
      setPreview(await commands.preview_changes(sessionId, object, changes, fullRow));
    } catch (e) {
      fail(e);
    }
  };

  /** True once the changes are saved; false when the guard was declined or the save failed (shown here). */
  const apply = async (): Promise<boolean> => {
    setSaving(true);
    setError(null);
    try {
      // A save that only removes rows is named for what it does.
      const onlyDeletes = pending.deletes.size > 0 && pending.inserts.length === 0 && pending.updates.size === 0;
      const out = await runGuarded((confirmation) => commands.apply_changes(sessionId, object, changes, fullRow, confirmation), { act: onlyDeletes ? 'Delete' : 'Save' });
      if (out.status !== 'done') return false;
      const r = out.value;
      notify(`Saved: ${r.inserted} inserted, ${r.updated} updated, ${r.deleted} deleted (${formatDuration(r.duration_ms)}).`);
      setPending(emptyChanges());
      setPreview(null);
      await load();
      return true;
    } catch (e) {
      fail(e);
      return false;
    } finally {
      setSaving(false);
    }
  };

  // The tab shows the mark while edits wait, and closing it or Ctrl+S saves them as Save does.
  const unsaved = changeCount(pending) > 0;
  useTabSaver(tabId, unsaved, async () => (changes.length === 0 ? !unsaved : saving ? false : apply()));

  const shownError = error && fullRowWorded(error, fullRow);
  const errorActions: ErrorAction[] = [];
  if (shownError?.message.startsWith('Expected to change') || shownError?.message.startsWith('A row did not change as expected')) errorActions.push({ label: 'Reload rows, keeping the edits', run: () => void load() });
  // A conditional write refused because another client changed the rows first.
  else if (error && /(^|\s)(Reload|A row with this primary key already exists)\.(\s|$)/.test(error.message)) errorActions.push({ label: 'Reload', run: () => void load() });
  // A lost connection (the server restarted) included: the step back is the same.
  if (isConnectionLoss(error)) {
    errorActions.push({ label: 'Reconnect', run: () => void reconnectSession(sessionId).then(load, fail) });
  }

  const canSort = live?.info.flavor !== 'cql';
  const viewerCell = viewer && page ? rows[viewer.row]?.[viewer.col] : null;
  const viewerKey = viewer && page && viewer.row < page.rows.length ? rowKeys[viewer.row] : null;

  return (
    <div className="table-view">
      <div className="toolbar" role="toolbar" aria-label="Table">
        <strong>{object.schema ? `${object.schema}.` : ''}{object.name}</strong>
        <button onClick={() => void load()} title="Refresh (F5)">Refresh</button>
        {canExport && (
          // The table is read again with the sort and filter on screen, so every row goes to the file.
          <button onClick={() => setExporting({ type: 'table', object, sort: sort ? [sort] : [], ...filter })}>Export…</button>
        )}
        {editableTable && (
          <>
            <button onClick={addRow} title="Insert">Add row</button>
            <span className="muted">{changeCount(pending) > 0 ? `${changeCount(pending)} pending` : ''}</span>
            {canPreview && <button disabled={changes.length === 0} onClick={() => void showPreview()}>Preview SQL</button>}
            <button className={changes.length > 0 ? 'primary' : undefined} disabled={changes.length === 0 || saving} onClick={() => void apply()} title="Save (Ctrl+S)">Save</button>
            <button disabled={changeCount(pending) === 0} onClick={discard}>Discard</button>
          </>
        )}
        {keyless && live?.info.capabilities.grid_edit && (
          <label className="check" title="Rows are found by comparing every column. Two identical rows cannot be told apart.">
            <input type="checkbox" checked={fullRow} onChange={(e) => setFullRow(e.target.checked)} /> Match rows on all columns (no key)
          </label>
        )}
        {structure && structure.row_identity.length === 0 && !fullRow && live?.info.capabilities.grid_edit && (
          <span className="muted">This object has no primary key or unique key, so rows cannot be edited safely.</span>
        )}
      </div>
      <FilterBar columns={filterColumns} noOr={live?.info.flavor === 'cql'} value={draftFilter} onChange={setDraftFilter} onApply={() => { setOffset(0); setFilter(draftFilter); }} onClear={() => { setDraftFilter(emptyFilter()); setFilter(emptyFilter()); setOffset(0); }} />
      {shownError && <ErrorView error={shownError} actions={errorActions} />}
      {page?.notices?.map((n, i) => <div key={'n' + i} className="notice" role="note">{n}</div>)}
      <div className="results-body">
        {page ? (
          <Grid
            columns={page.columns}
            rows={rows}
            masked={maskedColumns(columnNames, settings.mask_columns, settings.mask_patterns)}
            override={override}
            rowClass={rowClass}
            sort={sort ? { col: columnNames.indexOf(sort.column), descending: sort.descending } : null}
            onSort={canSort ? (c) => {
              const name = columnNames[c];
              setSort(!sort || sort.column !== name ? { column: name, descending: false } : sort.descending ? null : { column: name, descending: true });
            } : undefined}
            onActivate={(p) => setViewer(p)}
            onEdit={editableTable ? (p) => void startEdit(p, true) : undefined}
            editable={editableCell}
            onEditInPlace={editableTable ? (p) => void startEdit(p, true) : undefined}
            editing={edit?.inline ? { row: edit.row, col: edit.col, value: edit.value ?? '' } : null}
            onEditDone={(value) => (value === undefined ? setEdit(null) : commitEdit(value))}
            menuItems={menuItems}
            copyTarget={{
              flavor: live?.info.flavor ?? null,
              table: qualified ?? (live?.info.flavor ? [object.schema, object.name].filter((x): x is string => !!x).map((x) => quoteIdent(x, live.info.flavor)).join('.') : null),
            }}
            onDeleteRows={editableTable ? deleteRows : undefined}
            onInsertRow={editableTable ? addRow : undefined}
            reveal={revealRow}
            label={`Rows of ${object.name}`}
          />
        ) : (
          <div className="pad muted" role={loading ? 'status' : undefined}>{loading ? 'Loading…' : ''}</div>
        )}
      </div>
      <div className="results-foot">
        <button disabled={offset === 0 || loading} onClick={() => setOffset(0)} aria-label="First page">«</button>
        <button disabled={offset === 0 || loading} onClick={() => setOffset(Math.max(0, offset - limit))} aria-label="Previous page">‹</button>
        <span>
          {page ? pageRangeText(offset, page.rows.length, !sameFilter(filter, emptyFilter())) : ''}
          {page && page.rows.length > 0 && count ? ` of ${formatRowCount(count)}` : ''}
        </span>
        <button disabled={!page?.has_more || loading} onClick={() => setOffset(offset + limit)} aria-label="Next page">›</button>
        {loading && canCancel && (
          <button type="button" disabled={!offersCancel(wait)} onClick={() => void cancelPage()} title="Cancel the page read">
            {wait.cancelling ? 'Cancelling…' : 'Cancel'}
          </button>
        )}
        <label>
          Page size{' '}
          <select value={limit} onChange={(e) => { setLimit(Number(e.target.value)); setOffset(0); }}>
            {[...new Set([settings.page_size, 50, 100, 500, 1000, 5000])].sort((a, b) => a - b).map((n) => <option key={n} value={n}>{n}</option>)}
          </select>
        </label>
        {page && <span>{formatDuration(page.duration_ms)}</span>}
        {sort && <span className="muted">sorted by {sort.column}{sort.descending ? ' (descending)' : ''}</span>}
      </div>
      {edit && !edit.inline && page && (
        <EditCellDialog
          column={columnNames[edit.col]}
          type={columnInfo(columnNames[edit.col])?.data_type ?? ''}
          value={edit.value}
          onClose={() => setEdit(null)}
          onDone={commitEdit}
        />
      )}
      {preview !== null && (
        <Modal title="Changes to save" wide onClose={() => setPreview(null)} footer={<><button onClick={() => setPreview(null)}>Close</button><button className="primary" disabled={saving} onClick={() => void apply()}>Save</button></>}>
          <pre className="sql-preview" tabIndex={0}>{preview}</pre>
        </Modal>
      )}
      {viewer && viewerCell && page && (
        <CellViewer
          column={page.columns[viewer.col]}
          cell={viewerCell}
          onClose={() => setViewer(null)}
          loadFull={viewerKey && canCellValue ? () => commands.cell_value(sessionId, object, viewerKey as ColumnValue[], columnNames[viewer.col]) : undefined}
          saveToFile={
            viewerKey && canSaveCell
              ? () =>
                  cellFile.withPath({
                    request: { kind: 'save', title: 'Save the value to a file', defaultPath: `${columnNames[viewer.col]}.bin` },
                    label: 'File path',
                    action: 'Save',
                    work: async (path, fromDialog) => {
                      const saved = await writeChosenPath(path, fromDialog, (replace) => commands.save_cell(sessionId, object, viewerKey, columnNames[viewer.col], path, replace).then(() => true), { writer: 'The saved value', place: writePlace });
                      if (saved) notify(`Saved to ${path}`);
                    },
                  })
              : undefined
          }
          download={
            viewerKey && canCellValue && typesPaths()
              ? async () => {
                  // A browser can also keep the value as a download of its own.
                  const column = columnNames[viewer.col];
                  const name = downloadCell(await commands.cell_value(sessionId, object, viewerKey, column), column);
                  notify(`Downloaded ${name}`);
                }
              : undefined
          }
        />
      )}
      {cellFile.prompt}
      {exporting && <ExportDialog sessionId={sessionId} source={exporting} defaultName={object.name} onClose={() => setExporting(null)} />}
    </div>
  );
}

function FilterBar(props: { columns: string[]; value: RowFilter; onChange: (f: RowFilter) => void; onApply: () => void; onClear: () => void; /** CQL has no OR. */ noOr?: boolean }) {
  const f = props.value;
  const set = (patch: Partial<RowFilter>) => props.onChange({ ...f, ...patch });
  return (
    <div className="filter-bar" role="search">
      <input
        className="mono"
        aria-label="Filter expression"
        placeholder="WHERE … (an SQL expression)"
        value={f.filter ?? ''}
        onChange={(e) => set({ filter: e.target.value || null })}
        onKeyDown={(e) => e.key === 'Enter' && props.onApply()}
      />
      {f.conditions.map((c, i) => (
        <span key={i} className="condition">
          <select aria-label="Column" value={c.column} onChange={(e) => set({ conditions: f.conditions.map((x, j) => (j === i ? { ...x, column: e.target.value } : x)) })}>
            {props.columns.map((n) => <option key={n}>{n}</option>)}
          </select>
          <select aria-label="Operator" value={c.op} onChange={(e) => set({ conditions: f.conditions.map((x, j) => (j === i ? { ...x, op: e.target.value as FilterOp, value: e.target.value.startsWith('is_') ? '' : x.value } : x)) })}>
            {OPS.map((o) => <option key={o.op} value={o.op}>{o.label}</option>)}
          </select>
          {!c.op.startsWith('is_') && (
            <input aria-label="Value" value={c.value} onChange={(e) => set({ conditions: f.conditions.map((x, j) => (j === i ? { ...x, value: e.target.value } : x)) })} onKeyDown={(e) => e.key === 'Enter' && props.onApply()} />
          )}
          <button className="icon" aria-label="Remove condition" onClick={() => set({ conditions: f.conditions.filter((_, j) => j !== i) })}>×</button>
        </span>
      ))}
      <button disabled={props.columns.length === 0} onClick={() => set({ conditions: [...f.conditions, { column: props.columns[0], op: 'eq', value: '' }] })}>+ Condition</button>
      {f.conditions.length > 1 && !props.noOr && (
        <label className="check"><input type="checkbox" checked={f.match_any} onChange={(e) => set({ match_any: e.target.checked })} /> Match any</label>
      )}
      <button className="primary" onClick={props.onApply}>Apply</button>
      <button onClick={props.onClear}>Clear</button>
    </div>
  );
}

function EditCellDialog(props: { column: string; type: string; value: string | null; onClose: () => void; onDone: (v: string | null) => void }) {
  const [text, setText] = useState(props.value ?? '');
  const [isNull, setIsNull] = useState(props.value === null);
  const done = () => props.onDone(isNull ? null : keepLineBreaks(props.value ?? '', text));
  return (
    <Modal
      title={`Edit ${props.column}`}
      onClose={props.onClose}
      footer={<><button onClick={props.onClose}>Cancel</button><button className="primary" onClick={done}>Set</button></>}
    >
      <p className="muted">{props.type}</p>
      <textarea
        className="mono"
        rows={6}
        value={text}
        disabled={isNull}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && e.ctrlKey && done()}
      />
      <label className="check"><input type="checkbox" checked={isNull} onChange={(e) => setIsNull(e.target.checked)} /> NULL</label>
    </Modal>
  );
}
