// The export dialog: a tab per file format with only that format's options,
// the output file from the save dialog (or typed as an absolute path where
// no native dialog exists), then the export runs as a job in the Jobs tray,
// where its progress and Cancel live after the dialog has closed. The dialog
// stays until the job reports progress or ends, so that a refused path is
// shown where it was typed.
import { useEffect, useRef, useState } from 'react';
import { commands } from '../ipc/commands';
import { errorOf } from '../ipc/failure';
import type { ErrorReply, ExportFormat, ExportOptions, ExportResult, ExportSource, TextEncoding } from '../ipc/types';
import { counted, formatBytes } from '../format/text';
import { notify } from '../state/app';
import { cancelJob, dismissJob, jobsStore, runJob, startWaitingJob } from '../state/jobs';
import { writeChosenPath } from './confirm';
import { useStore } from '../state/store';
import { PathField } from './PathField';
import { Modal } from './Modal';
import { SessionError } from '../screens/connection/SessionError';

const FORMATS: { id: ExportFormat; label: string; extension: string; filter: string }[] = [
  { id: 'csv', label: 'CSV', extension: 'csv', filter: 'CSV' },
  { id: 'json', label: 'JSON', extension: 'json', filter: 'JSON' },
  { id: 'xlsx', label: 'Excel', extension: 'xlsx', filter: 'Excel workbook' },
  { id: 'sql_insert', label: 'SQL INSERT', extension: 'sql', filter: 'SQL' },
];

/** The text encodings of the CSV and SQL files, as the core names them. */
export const ENCODINGS: { id: TextEncoding; label: string }[] = [
  { id: 'utf8', label: 'UTF-8' },
  { id: 'utf8-bom', label: 'UTF-8 with byte-order mark' },
  { id: 'utf16le', label: 'UTF-16 LE' },
  { id: 'windows1252', label: 'Windows-1252' },
  { id: 'latin1', label: 'Latin-1' },
];

/** The options a format reads; the others are left out of the call. */
export function optionsFor(format: ExportFormat, o: Required<ExportOptions>): ExportOptions | null {
  switch (format) {
    case 'csv':
      return { delimiter: o.delimiter, quote: o.quote, quote_all: o.quote_all, header: o.header, null_text: o.null_text, crlf: o.crlf, encoding: o.encoding };
    case 'sql_insert':
      return { encoding: o.encoding, sql_table: o.sql_table?.trim() ? o.sql_table.trim() : null, sql_batch_rows: o.sql_batch_rows };
    default:
      return null;
  }
}

/** The path with the format's extension in place of the one it has. */
export function withExtension(path: string, extension: string): string {
  const slash = path.lastIndexOf('/');
  const dot = path.lastIndexOf('.');
  const stem = dot > slash + 1 ? path.slice(0, dot) : path;
  return `${stem}.${extension}`;
}

/** The format a file name's extension names (letter case aside), if any. */
export function formatOfPath(path: string): ExportFormat | null {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return null;
  const extension = name.slice(dot + 1).toLowerCase();
  return FORMATS.find((f) => f.extension === extension)?.id ?? null;
}

/** What the dialog says when the file's extension names another format than the one chosen. */
export function extensionNote(path: string, format: ExportFormat): string | null {
  const named = formatOfPath(path.trim());
  if (named === null || named === format) return null;
  const label = (id: ExportFormat) => FORMATS.find((f) => f.id === id)!.label;
  return `The file is written as ${label(format)}, not ${label(named)}: choose the ${label(named)} tab to write ${label(named)}.`;
}

/** The line shown when an export is done, with what the engine said about the values. */
export function exportDoneText(result: ExportResult, name: string): string {
  return [`Exported ${counted(result.rows, 'row')} (${formatBytes(result.bytes)}) to ${name}.`, ...(result.notices ?? [])].join(' ');
}

const DEFAULTS: Required<ExportOptions> = {
  delimiter: ',',
  quote: '"',
  quote_all: false,
  header: true,
  null_text: '',
  crlf: false,
  encoding: 'utf8',
  sql_table: '',
  sql_batch_rows: 100,
};

export function ExportDialog(props: {
  sessionId: string;
  source: ExportSource;
  /** A file name without folder or extension, for the save dialog. */
  defaultName: string;
  onClose: () => void;
}) {
  const [format, setFormat] = useState<ExportFormat>('csv');
  // Until a tab is picked, the typed file's extension picks the format.
  const [chosen, setChosen] = useState(false);
  const [options, setOptions] = useState<Required<ExportOptions>>(DEFAULTS);
  const [path, setPath] = useState('');
  // The path the native save dialog gave, which asked about a file there.
  const [picked, setPicked] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const current = FORMATS.find((f) => f.id === format)!;
  const set = <K extends keyof ExportOptions>(key: K, value: Required<ExportOptions>[K]) => setOptions((o) => ({ ...o, [key]: value }));

  const [running, setRunning] = useState<string | null>(null);
  const closed = useRef(false);
  const close = () => {
    closed.current = true;
    props.onClose();
  };
  const jobs = useStore(jobsStore);
  const started = running !== null && jobs.some((j) => j.id === running && j.progress !== null);
  // The tray lies behind the dialog, which stays until the first progress: a
  // query slow to give its first row is cancelled here.
  // (A typed path's job stays out of the tray until its first progress.)
  const cancelling = running !== null && jobs.some((j) => j.id === running && j.cancelAsked === true);
  useEffect(() => {
    if (started && !closed.current) close();
  }, [started]);

  const start = () => {
    const target = path.trim();
    const name = target.slice(target.lastIndexOf('/') + 1);
    const sent = optionsFor(format, options);
    setError(null);
    let job = '';
    const asked = picked === target;
    // A path the dialog did not give may get a question first: the job shows
    // once it reports or ends, not while the question waits.
    runJob('export', `Export to ${name}`, (jobId) => {
      job = jobId;
      setRunning(jobId);
      return writeChosenPath(target, asked, (replace) => commands.export_data(props.sessionId, props.source, format, sent, target, jobId, replace), {
        writer: 'The export',
        replacing: () => startWaitingJob(jobId),
      });
    }, { waiting: !asked }).then(
      (r) => {
        if (r === null) {
          dismissJob(job);
          setRunning(null);
          return;
        }
        notify(exportDoneText(r, name));
        if (!closed.current) close();
      },
      (e) => {
        const err = errorOf(e);
        if (!closed.current) {
          setRunning(null);
          setError(err);
        } else if (err.kind !== 'cancelled') {
          notify(err.message, 'error');
        }
      },
    );
  };

  const textOptions = format === 'csv' || format === 'sql_insert';
  const note = extensionNote(path, format);
  return (
    <Modal
      title="Export"
      onClose={close}
      footer={
        <>
          <button onClick={close}>{running ? 'Close' : 'Cancel'}</button>
          <button className="primary" disabled={!path.trim() || running !== null} onClick={start}>Export</button>
        </>
      }
    >
      <div className="subtabs" role="tablist" aria-label="Format">
        {FORMATS.map((f) => (
          <button
            key={f.id}
            role="tab"
            aria-selected={f.id === format}
            onClick={() => {
              setFormat(f.id);
              setChosen(true);
              if (path.trim()) setPath(withExtension(path.trim(), f.extension));
            }}
          >
            {f.label}
          </button>
        ))}
      </div>
      <div className="form-grid export-options" role="tabpanel" aria-label={`${current.label} options`}>
        {format === 'csv' && (
          <>
            <label className="field">
              <span>Delimiter</span>
              <input value={options.delimiter} maxLength={2} onChange={(e) => set('delimiter', e.target.value)} />
            </label>
            <label className="field">
              <span>Quote</span>
              <input value={options.quote} maxLength={1} onChange={(e) => set('quote', e.target.value)} />
            </label>
            <label className="field">
              <span>Text for NULL</span>
              <input value={options.null_text} onChange={(e) => set('null_text', e.target.value)} />
            </label>
            <label className="check">
              <input type="checkbox" checked={options.header} onChange={(e) => set('header', e.target.checked)} /> Header row
            </label>
            <label className="check">
              <input type="checkbox" checked={options.quote_all} onChange={(e) => set('quote_all', e.target.checked)} /> Quote every field
            </label>
            <label className="check">
              <input type="checkbox" checked={options.crlf} onChange={(e) => set('crlf', e.target.checked)} /> Windows line endings (CR LF)
            </label>
          </>
        )}
        {format === 'sql_insert' && (
          <>
            <label className="field">
              <span>Table name</span>
              <input value={options.sql_table ?? ''} placeholder="The exported table" onChange={(e) => set('sql_table', e.target.value)} />
            </label>
            <label className="field">
              <span>Rows per INSERT</span>
              <input type="number" min={1} max={10000} value={options.sql_batch_rows} onChange={(e) => set('sql_batch_rows', Math.max(0, Math.floor(Number(e.target.value) || 0)))} />
            </label>
          </>
        )}
        {textOptions && (
          <label className="field">
            <span>Encoding</span>
            <select value={options.encoding} onChange={(e) => set('encoding', e.target.value as TextEncoding)}>
              {ENCODINGS.map((x) => <option key={x.id} value={x.id}>{x.label}</option>)}
            </select>
          </label>
        )}
        {format === 'json' && <p className="muted">An array of one object per row, in UTF-8.</p>}
        {format === 'xlsx' && <p className="muted">One worksheet with a header row; numbers and booleans stay typed.</p>}
      </div>
      <PathField
        label="File"
        typed
        request={{ kind: 'save', title: 'Export to file', defaultPath: path || `${props.defaultName}.${current.extension}`, filters: [{ name: current.filter, extensions: [current.extension] }] }}
        value={path}
        onChosen={setPicked}
        onChange={(typed) => {
          setPath(typed);
          const named = chosen ? null : formatOfPath(typed.trim());
          if (named) setFormat(named);
        }}
        placeholder="/home/me/export.csv"
      />
      {note && <p className="form-warning" role="note">{note}</p>}
      {running && (
        <p className="muted" role="status">
          {cancelling ? 'Cancelling…' : 'Exporting…'} Progress and Cancel are also in the Jobs tray once this dialog is closed.{' '}
          <button disabled={cancelling} onClick={() => void cancelJob(running)}>Cancel the export</button>
        </p>
      )}
      {error && <SessionError error={error} sessionId={props.sessionId} retry={() => setError(null)} compact />}
    </Modal>
  );
}
