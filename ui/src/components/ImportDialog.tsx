// The import dialog: the file (from the open dialog, or typed as an absolute
// path where no native dialog exists) with its CSV options and a preview of
// its first records, the mapping of the table's columns to the file's
// fields, the batch options, then the import as a job in the Jobs tray. The
// core checks every record before it writes; the result lists the problems
// and, when it stopped, what was committed.
import { useEffect, useRef, useState } from 'react';
import { commands } from '../ipc/commands';
import { errorOf } from '../ipc/failure';
import type { ColumnInfo, ErrorReply, ObjectRef, TextEncoding } from '../ipc/types';
import { counted, formatCount, formatDuration } from '../format/text';
import { notify } from '../state/app';
import { cancelJob, runJob, stoppedImportText } from '../state/jobs';
import { runGuarded } from './confirm';
import { ENCODINGS } from './ExportDialog';
import { PathInput } from './PathField';
import { Modal } from './Modal';
import { SessionError } from '../screens/connection/SessionError';

export type ImportFileType = 'csv' | 'json';

export type CsvImportOptions = {
  delimiter: string;
  quote: string;
  has_header: boolean;
  encoding: TextEncoding;
  null_text: string;
  empty_as_null: boolean;
};

export interface ImportPreview {
  headers: string[];
  rows: (string | null)[][];
}

export interface ImportRowError {
  row: number;
  column: string | null;
  message: string;
}

export interface ImportResult {
  rows: number;
  skipped: number;
  errors: ImportRowError[];
  error_count: number;
  stopped: boolean;
  message: string | null;
  duration_ms: number;
}

export type ImportBatch = {
  batch_rows: number;
  commit_rows: number;
  skip_invalid: boolean;
};

const CSV_DEFAULTS: CsvImportOptions = { delimiter: ',', quote: '"', has_header: true, encoding: 'utf8', null_text: '', empty_as_null: false };
const BATCH_DEFAULTS: ImportBatch = { batch_rows: 250, commit_rows: 0, skip_invalid: false };

/** The file type its name suggests; CSV unless it ends in .json or .jsonl. */
export function typeForPath(path: string): ImportFileType {
  return /\.(json|jsonl|ndjson)$/i.test(path.trim()) ? 'json' : 'csv';
}

/** The import source as the core reads it. */
export function sourceFor(type: ImportFileType, path: string, csv: CsvImportOptions) {
  return type === 'csv' ? { type, path: path.trim(), options: csv } : { type, path: path.trim() };
}

/** The columns the import can fill, in the table's order: the core says which (bytes the grid cannot edit too). */
export function importColumns(columns: ColumnInfo[]): ColumnInfo[] {
  return columns.filter((c) => c.importable ?? c.editable);
}

/**
 * The words naming the table's columns the import cannot write, with their
 * types, so that none is left out unseen; null when it writes every one.
 */
export function leftOutNote(columns: ColumnInfo[]): string | null {
  const offered = new Set(importColumns(columns).map((c) => c.name));
  const left = columns.filter((c) => !offered.has(c.name));
  if (left.length === 0) return null;
  const named = left.map((c) => `${c.name} (${c.generated ? 'computed' : c.data_type})`).join(', ');
  return `Not imported, left to the table's default: ${named}. The import cannot write ${left.length === 1 ? 'this column' : 'these columns'} from a file.`;
}

/**
 * The mapping entries the dialog sends for a file whose fields are
 * `headers`, the user choosing nothing: every column the import can fill,
 * from the field of its name.
 */
export function defaultMappingEntries(columns: ColumnInfo[], headers: string[], type: ImportFileType) {
  const names = importColumns(columns).map((c) => c.name);
  return mappingEntries(names, autoMapping(names, headers, type), type);
}

/**
 * Each column's source picked by its name (letter case ignored): the field's
 * position for CSV, its key for JSON; '' where no field has the name.
 */
export function autoMapping(columns: string[], headers: string[], type: ImportFileType): Record<string, string> {
  const out: Record<string, string> = {};
  for (const column of columns) {
    const i = headers.findIndex((h) => h.trim().toLowerCase() === column.toLowerCase());
    out[column] = i < 0 ? '' : type === 'csv' ? String(i) : headers[i];
  }
  return out;
}

/**
 * The mapping after a new preview: the user's choices stay while the file's
 * fields are the same ones (an option changed, not the file); fields that
 * changed are mapped afresh by name.
 */
export function mappingAfterPreview(
  columns: string[], before: { headers: string[]; chosen: Record<string, string> } | null, headers: string[], type: ImportFileType,
): Record<string, string> {
  if (before && before.headers.length === headers.length && before.headers.every((h, i) => h === headers[i])) {
    return Object.fromEntries(columns.map((c) => [c, before.chosen[c] ?? '']));
  }
  return autoMapping(columns, headers, type);
}

/** A problem as the page shows it: an empty value reads as words, never as two backquotes. */
export function problemText(p: ImportRowError): string {
  if (!p.message.includes('``')) return p.message;
  const column = p.column !== null && p.message.startsWith(`${p.column} `) ? p.column : null;
  const worded = (column ? p.message.slice(column.length + 1) : p.message).replace(/``/g, 'an empty value');
  return column ? `${column}: ${worded}` : worded.charAt(0).toUpperCase() + worded.slice(1);
}

const EMPTY_AS_NULL = 'Empty fields are NULL';

/** Whether the core refused an empty field and named the option that reads it as NULL. */
export function refusesEmptyField(p: ImportRowError): boolean {
  return p.message.includes(`"${EMPTY_AS_NULL}"`);
}

/** The mapping entries in the table's column order, skipped columns left out. */
export function mappingEntries(columns: string[], chosen: Record<string, string>, type: ImportFileType) {
  return columns
    .filter((c) => (chosen[c] ?? '') !== '')
    .map((c) => (type === 'csv' ? { column: c, field: Number(chosen[c]), key: null } : { column: c, field: null, key: chosen[c] }));
}

/** The sentence that sums up a finished import. */
export function resultSummary(r: ImportResult): string {
  if (r.stopped && r.message) return stoppedImportText(r.rows);
  const skipped = r.skipped > 0 ? `, ${counted(r.skipped, 'invalid row')} skipped` : '';
  return `Imported ${counted(r.rows, 'row')}${skipped} in ${formatDuration(r.duration_ms)}.`;
}

export function ImportDialog(props: { sessionId: string; object: ObjectRef; onClose: () => void }) {
  const [path, setPath] = useState('');
  const [type, setType] = useState<ImportFileType>('csv');
  const [csv, setCsv] = useState<CsvImportOptions>(CSV_DEFAULTS);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [columns, setColumns] = useState<ColumnInfo[] | null>(null);
  const [leftOut, setLeftOut] = useState<string | null>(null);
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const [batch, setBatch] = useState<ImportBatch>(BATCH_DEFAULTS);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<ImportResult | null>(null);
  const jobRef = useRef<string | null>(null);
  const resultRef = useRef<HTMLDivElement>(null);
  const errorRef = useRef<HTMLDivElement>(null);
  // A result or a failure is brought into view: it comes at the foot of a long dialog.
  useEffect(() => {
    resultRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [result]);
  useEffect(() => {
    errorRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [error]);
  // A changed option reads the file again; the preview and the mapping stay until the new one is there.
  const setOption = <K extends keyof CsvImportOptions>(key: K, value: CsvImportOptions[K]) => {
    const next = { ...csv, [key]: value };
    setCsv(next);
    if (preview && path.trim()) void loadPreview(path, type, next);
  };

  useEffect(() => {
    commands.table_structure(props.sessionId, props.object).then(
      (s) => {
        setColumns(importColumns(s.columns));
        setLeftOut(leftOutNote(s.columns));
      },
      (e) => setError(errorOf(e)),
    );
  }, [props.sessionId, props.object]);

  // A new preview maps each column to the field of the same name, unless the fields are the ones already mapped.
  const mapped = useRef<{ headers: string[]; chosen: Record<string, string> } | null>(null);
  useEffect(() => {
    if (!preview || !columns) return;
    const next = mappingAfterPreview(columns.map((c) => c.name), mapped.current, preview.headers, type);
    setChosen(next);
    mapped.current = { headers: preview.headers, chosen: next };
  }, [preview, columns]);
  useEffect(() => {
    if (mapped.current) mapped.current = { ...mapped.current, chosen };
  }, [chosen]);

  const loadPreview = async (file: string, fileType: ImportFileType, options: CsvImportOptions) => {
    setError(null);
    try {
      const p = await commands.import_preview(sourceFor(fileType, file, options));
      setPreview(p);
    } catch (e) {
      setPreview(null);
      setError(errorOf(e));
    }
  };

  const entries = mappingEntries((columns ?? []).map((c) => c.name), chosen, type);
  const name = props.object.name;

  const start = (options: ImportBatch = batch, csvOptions: CsvImportOptions = csv) => {
    setError(null);
    setResult(null);
    setRunning(true);
    const source = sourceFor(type, path, csvOptions);
    runJob('import', `Import into ${name}`, async (jobId) => {
      jobRef.current = jobId;
      const outcome = await runGuarded(
        (confirmation) => commands.import_data(props.sessionId, props.object, source, entries, options, jobId, confirmation),
        { act: 'Import' },
      );
      // A declined confirmation ends the job as cancelled, not as done.
      if (outcome.status !== 'done') throw Object.assign(new Error('The import was not confirmed.'), { kind: 'cancelled', declined: true });
      return outcome.value as unknown as ImportResult;
    }).then(
      (r) => {
        setRunning(false);
        setResult(r);
        if (!r.stopped) notify(`Imported ${formatCount(r.rows)} rows into ${name}.`);
      },
      (e) => {
        setRunning(false);
        if (!(e as { declined?: boolean }).declined) setError(errorOf(e));
      },
    );
  };

  const fieldOptions = preview
    ? preview.headers.map((h, i) => ({ value: type === 'csv' ? String(i) : h, label: h === '' ? `Field ${i + 1}` : h }))
    : [];

  return (
    <Modal
      title={`Import into ${name}`}
      wide
      onClose={props.onClose}
      footer={
        <>
          {running ? (
            <button onClick={() => jobRef.current && void cancelJob(jobRef.current)}>Stop import</button>
          ) : (
            <button onClick={props.onClose}>Close</button>
          )}
          <button className="primary" disabled={running || !preview || entries.length === 0} onClick={() => start()}>
            {result ? 'Import again' : 'Import'}
          </button>
        </>
      }
    >
      <div className="field">
        <span>File</span>
        <PathInput
          label="File"
          typed
          request={{ kind: 'open', title: 'Import from file', filters: [{ name: 'CSV or JSON', extensions: ['csv', 'tsv', 'txt', 'json', 'jsonl'] }] }}
          value={path}
          placeholder="/home/me/data.csv"
          onChange={(picked) => {
            setPath(picked);
            setType(typeForPath(picked));
            setPreview(null);
          }}
          onEnter={() => void loadPreview(path, type, csv)}
          onChosen={(picked) => void loadPreview(picked, typeForPath(picked), csv)}
          onError={setError}
        >
          <button disabled={!path.trim() || running} onClick={() => void loadPreview(path, type, csv)}>Preview</button>
        </PathInput>
      </div>
      <div className="subtabs" role="tablist" aria-label="File type">
        {(['csv', 'json'] as ImportFileType[]).map((t) => (
          <button key={t} role="tab" aria-selected={t === type} onClick={() => (setType(t), setPreview(null))}>
            {t.toUpperCase()}
          </button>
        ))}
      </div>
      {type === 'csv' ? (
        <div className="form-grid export-options" role="group" aria-label="CSV options">
          <label className="field">
            <span>Delimiter</span>
            <input value={csv.delimiter} maxLength={2} onChange={(e) => setOption('delimiter', e.target.value)} />
          </label>
          <label className="field">
            <span>Quote</span>
            <input value={csv.quote} maxLength={1} onChange={(e) => setOption('quote', e.target.value)} />
          </label>
          <label className="field">
            <span>Text for NULL</span>
            <input value={csv.null_text} onChange={(e) => setOption('null_text', e.target.value)} />
          </label>
          <label className="field">
            <span>Encoding</span>
            <select value={csv.encoding} onChange={(e) => setOption('encoding', e.target.value as TextEncoding)}>
              {ENCODINGS.map((x) => <option key={x.id} value={x.id}>{x.label}</option>)}
            </select>
          </label>
          <label className="check">
            <input type="checkbox" checked={csv.has_header} onChange={(e) => setOption('has_header', e.target.checked)} /> First row holds the column names
          </label>
          <label className="check">
            <input type="checkbox" checked={csv.empty_as_null} onChange={(e) => setOption('empty_as_null', e.target.checked)} /> {EMPTY_AS_NULL}
          </label>
        </div>
      ) : (
        <p className="muted">An array of objects, or one object per line; fields are mapped by key.</p>
      )}
      {preview && (
        <div className="import-preview" aria-label="Preview">
          <h3>Preview {preview.rows.length > 0 ? `(first ${preview.rows.length} records)` : '(no records)'}</h3>
          <div className="import-scroll">
            <table className="data-table">
              <thead>
                <tr>{preview.headers.map((h, i) => <th key={i}>{h}</th>)}</tr>
              </thead>
              <tbody>
                {preview.rows.map((row, r) => (
                  <tr key={r}>
                    {preview.headers.map((_, i) => (
                      <td key={i} className={row[i] == null ? 'muted' : undefined}>{row[i] == null ? 'NULL' : row[i]}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </div>
      )}
      {preview && columns && (
        <div className="import-mapping">
          <h3>Columns</h3>
          <table className="data-table" aria-label="Mapping">
            <thead>
              <tr><th>Column</th><th>Type</th><th>From the file</th></tr>
            </thead>
            <tbody>
              {columns.map((c) => (
                <tr key={c.name}>
                  <td>{c.name}{!c.nullable && <span className="muted"> (required)</span>}</td>
                  <td className="muted">{c.data_type}</td>
                  <td>
                    <select aria-label={`Source of ${c.name}`} value={chosen[c.name] ?? ''} onChange={(e) => setChosen((m) => ({ ...m, [c.name]: e.target.value }))}>
                      <option value="">— skip —</option>
                      {fieldOptions.map((f) => <option key={f.value} value={f.value}>{f.label}</option>)}
                    </select>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {leftOut && <p className="muted" role="note" aria-label="Columns not imported">{leftOut}</p>}
          <div className="form-grid export-options" role="group" aria-label="Batch options">
            <label className="field">
              <span>Rows per INSERT</span>
              <input type="number" min={1} max={5000} value={batch.batch_rows}
                onChange={(e) => setBatch((b) => ({ ...b, batch_rows: Math.max(0, Math.floor(Number(e.target.value) || 0)) }))} />
            </label>
            <label className="field">
              <span>Rows per commit (0: all in one)</span>
              <input type="number" min={0} value={batch.commit_rows}
                onChange={(e) => setBatch((b) => ({ ...b, commit_rows: Math.max(0, Math.floor(Number(e.target.value) || 0)) }))} />
            </label>
            <label className="check">
              <input type="checkbox" checked={batch.skip_invalid} onChange={(e) => setBatch((b) => ({ ...b, skip_invalid: e.target.checked }))} /> Skip invalid rows
            </label>
          </div>
        </div>
      )}
      {running && <p className="muted" role="status">Checking every record, then writing… Progress is in the Jobs tray.</p>}
      {result && (
        <div ref={resultRef} className="import-result" role="status" aria-label="Import result">
          <p><strong>{resultSummary(result)}</strong></p>
          {result.message && result.message !== 'Nothing was imported.' && <p>{result.message.replace(/^Nothing was imported\. /, '')}</p>}
          {result.stopped && result.error_count > 0 && !batch.skip_invalid && result.rows === 0 && (
            <p>
              <button disabled={running || !preview || entries.length === 0}
                onClick={() => { const next = { ...batch, skip_invalid: true }; setBatch(next); start(next); }}>Skip invalid rows</button>{' '}
              <span className="muted">and import the other records.</span>
            </p>
          )}
          {type === 'csv' && !csv.empty_as_null && result.errors.some(refusesEmptyField) && (
            <p>
              <button disabled={running || !preview || entries.length === 0}
                onClick={() => { const next = { ...csv, empty_as_null: true }; setCsv(next); start(batch, next); }}>{EMPTY_AS_NULL}</button>{' '}
              <span className="muted">and import again.</span>
            </p>
          )}
          {result.error_count > 0 && (
            <>
              <p className="muted">
                {formatCount(result.error_count)} {result.error_count === 1 ? 'record has a problem' : 'records have problems'}
                {result.errors.length < result.error_count ? ` (the first ${formatCount(result.errors.length)} are listed)` : ''}.
              </p>
              <div className="import-scroll">
                <table className="data-table" aria-label="Problems">
                  <thead>
                    <tr><th>Row</th><th>Column</th><th>Problem</th></tr>
                  </thead>
                  <tbody>
                    {result.errors.map((p, i) => (
                      <tr key={i}><td>{p.row}</td><td>{p.column ?? '—'}</td><td>{problemText(p)}</td></tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </>
          )}
        </div>
      )}
      {error && <div ref={errorRef}><SessionError error={error} sessionId={props.sessionId} retry={() => setError(null)} compact /></div>}
    </Modal>
  );
}
