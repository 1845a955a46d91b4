// The full view of one cell: text, JSON pretty-printed, binary as hex with its
// length. A shortened value says so; the table view can load the whole value
// (`cell_value`) and save it to a file (`save_cell`), and in a browser also
// let the browser download it.
import { useState } from 'react';
import { cellValueText, displayCell, hexDump, isShortened, prettyJson } from '../format/cells';
import { formatBytes } from '../format/text';
import { errorOf } from '../ipc/failure';
import type { Cell, Column, ErrorReply } from '../ipc/types';
import { ErrorView } from './ErrorView';
import { Modal } from './Modal';

/** The file a download of a whole cell gets: its bytes, or its text in UTF-8. */
export function cellDownload(cell: Cell, column: string): { name: string; data: Uint8Array<ArrayBuffer> | string; type: string } {
  if (cell.kind === 'binary') {
    if (cell.head_hex.length !== cell.length * 2) throw new Error('The server did not send the whole value, so it was not saved.');
    const bytes = new Uint8Array(cell.length);
    for (let i = 0; i < cell.length; i++) bytes[i] = parseInt(cell.head_hex.slice(i * 2, i * 2 + 2), 16);
    return { name: `${column}.bin`, data: bytes, type: 'application/octet-stream' };
  }
  if (isShortened(cell)) throw new Error('The server did not send the whole value, so it was not saved.');
  const json = cell.kind === 'json';
  return { name: `${column}.${json ? 'json' : 'txt'}`, data: cellValueText(cell) ?? '', type: json ? 'application/json' : 'text/plain;charset=utf-8' };
}

/** Hands a whole cell to the browser as a download. */
export function downloadCell(cell: Cell, column: string): string {
  const file = cellDownload(cell, column);
  const url = URL.createObjectURL(new Blob([file.data], { type: file.type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = file.name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
  return file.name;
}

export function CellViewer(props: {
  column: Column;
  cell: Cell;
  onClose: () => void;
  loadFull?: () => Promise<Cell>;
  saveToFile?: () => Promise<void>;
  download?: () => Promise<void>;
}) {
  const [cell, setCell] = useState(props.cell);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [busy, setBusy] = useState(false);
  const d = displayCell(cell);
  const shortened = isShortened(cell);
  const act = async (f: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };
  let body: string;
  if (cell.kind === 'binary') body = hexDump(cell.head_hex);
  else if (cell.kind === 'json') body = prettyJson(cell.value);
  else body = d.text;
  return (
    <Modal
      title={`${props.column.name} · ${props.column.type_name}`}
      onClose={props.onClose}
      // Enter on the focused button closes the viewer; it never writes a file.
      initialFocus=".viewer-close"
      wide
      footer={
        <>
          {shortened && props.loadFull && (
            <button disabled={busy} onClick={() => act(async () => setCell(await props.loadFull!()))}>Load full value</button>
          )}
          {props.saveToFile && <button disabled={busy} onClick={() => act(props.saveToFile!)}>Save to file…</button>}
          {props.download && <button disabled={busy} onClick={() => act(props.download!)}>Download</button>}
          <button onClick={() => void navigator.clipboard?.writeText(cell.kind === 'binary' ? cell.head_hex : d.text)}>Copy</button>
          <button className="primary viewer-close" onClick={props.onClose}>Close</button>
        </>
      }
    >
      {shortened && (
        <p className="note">
          Shortened for display.
          {!props.loadFull && ' The full value of a query result can be read from the table view of its table.'}
        </p>
      )}
      {cell.kind === 'binary' && <p className="note">{formatBytes(cell.length)} ({cell.length} bytes)</p>}
      {cell.kind === 'unsupported' && <p className="note">The type {cell.type_name} is shown as text and cannot be edited.</p>}
      {d.isNull ? <p className="null-big">NULL</p> : <pre className="cell-full" tabIndex={0}>{body}</pre>}
      {error && <ErrorView error={error} />}
    </Modal>
  );
}
