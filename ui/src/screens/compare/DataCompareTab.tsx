// Compare the rows of two tables on two saved connections: the sides, the
// plan (keys, compared columns, differing types, columns a sync leaves
// alone), the run with progress and Cancel, the counts and examples side by
// side, then the SQL that makes the target match: shown, saved or applied.
import { useEffect, useRef, useState } from 'react';
import { FreshSessionError } from '../connection/SessionError';
import { Modal } from '../../components/Modal';
import { usePathPrompt } from '../../components/PathField';
import { runGuarded, writeChosenPath } from '../../components/confirm';
import { ListedInput, useSideChoices } from './choices';
import { compare, type CompareOptions, type ComparePlan, type CompareResult, type CompareTable, type SyncKinds } from '../../ipc/compare';
import { errorOf } from '../../ipc/failure';
import type { ApplyResult, Cell, ErrorReply } from '../../ipc/types';
import { displayCell } from '../../format/cells';
import { formatCount } from '../../format/text';
import { connectionsStore, notify, patchTab } from '../../state/app';
import { cancelJob, jobsStore, progressText, runJob } from '../../state/jobs';
import { useStore } from '../../state/store';

// Engines without SQL tables are not offered.
const NOT_SQL = new Set(['mongodb', 'redis', 'valkey', 'dragonfly', 'dynamodb', 'cassandra', 'scylladb', 'elasticsearch', 'neo4j']);

function SideFields(props: { legend: string; side: CompareTable; onChange: (s: CompareTable) => void }) {
  const connections = useStore(connectionsStore).connections.filter((c) => !NOT_SQL.has(c.config.engine));
  const set = (patch: Partial<CompareTable>) => props.onChange({ ...props.side, ...patch });
  const choices = useSideChoices(props.side.connection_id, props.side.database, props.side.schema, true);
  return (
    <fieldset className="compare-side" aria-label={props.legend}>
      <legend>{props.legend}</legend>
      <label className="field">
        <span>Connection</span>
        <select value={props.side.connection_id} onChange={(e) => set({ connection_id: e.target.value })}>
          {connections.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
        </select>
      </label>
      <label className="field"><span>Database</span><ListedInput choices={choices.databases} value={props.side.database} onChange={(e) => set({ database: e.target.value })} /></label>
      <label className="field"><span>Schema</span><ListedInput choices={choices.schemas} value={props.side.schema ?? ''} onChange={(e) => set({ schema: e.target.value || null })} /></label>
      <label className="field"><span>Table</span><ListedInput choices={choices.tables} value={props.side.table} onChange={(e) => set({ table: e.target.value })} /></label>
    </fieldset>
  );
}

function CellText({ cell, changed }: { cell: Cell | undefined; changed: boolean }) {
  if (!cell) return <td />;
  const d = displayCell(cell);
  return <td className={[changed && 'changed', d.isNull && 'null'].filter(Boolean).join(' ')}>{d.text}</td>;
}

const KIND_LABEL = { only_in_source: 'Only in source', only_in_target: 'Only in target', different: 'Different' } as const;

/** A side as the tab kept it, or `fallback` when what was kept is not one. */
function keptSide(v: unknown, fallback: CompareTable): CompareTable {
  const s = v as Partial<CompareTable> | null;
  if (!s || typeof s !== 'object' || typeof s.connection_id !== 'string' || typeof s.database !== 'string' || typeof s.table !== 'string') return fallback;
  return { connection_id: s.connection_id, database: s.database, schema: typeof s.schema === 'string' && s.schema ? s.schema : null, table: s.table };
}

const keptFlag = (v: unknown) => v === true;
const keptText = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);

export function DataCompareTab(props: { tabId?: string; fields?: Record<string, unknown>; connectionId: string | null; database: string }) {
  const first = props.connectionId ?? '';
  const typed = props.fields ?? {};
  const [source, setSource] = useState<CompareTable>(() => keptSide(typed.source, { connection_id: first, database: props.database, schema: null, table: '' }));
  const [target, setTarget] = useState<CompareTable>(() => keptSide(typed.target, { connection_id: first, database: props.database, schema: null, table: '' }));
  const [keys, setKeys] = useState<string[]>([]);
  const [columns, setColumns] = useState<string[]>([]);
  const [ignoreSpace, setIgnoreSpace] = useState(() => keptFlag(typed.ignoreSpace));
  const [ignoreCase, setIgnoreCase] = useState(() => keptFlag(typed.ignoreCase));
  const [tolerance, setTolerance] = useState(() => keptText(typed.tolerance, '0'));
  const [maxExamples, setMaxExamples] = useState(() => keptText(typed.maxExamples, '1000'));
  // What is typed goes with the tab, which the workspace keeps: a reload
  // opens the tab again with its fields.
  const { tabId } = props;
  useEffect(() => {
    if (tabId) patchTab(tabId, { fields: { source, target, ignoreSpace, ignoreCase, tolerance, maxExamples } });
  }, [tabId, source, target, ignoreSpace, ignoreCase, tolerance, maxExamples]);
  const [plan, setPlan] = useState<ComparePlan | null>(null);
  const [result, setResult] = useState<CompareResult | null>(null);
  const [kinds, setKinds] = useState<SyncKinds>({ insert: true, update: true, delete: true });
  const [sql, setSql] = useState<string | null>(null);
  const [tooLarge, setTooLarge] = useState(false);
  const [applied, setApplied] = useState<ApplyResult | null>(null);
  // The statements an apply will run, shown before it asks; null when too large to show.
  const [review, setReview] = useState<{ sql: string | null } | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  // The step that reaches the servers and last failed, for Reconnect to take
  // again; a failed apply shows its statements again before it asks.
  const retry = useRef<() => void>(() => {});
  const [jobId, setJobId] = useState<string | null>(null);
  const jobs = useStore(jobsStore);
  const job = jobId ? jobs.find((j) => j.id === jobId) : undefined;
  const kept = useRef<string | null>(null);

  // A kept compare holds a journal file in the core; it goes with the tab.
  useEffect(() => () => { if (kept.current) void compare.discard(kept.current).catch(() => {}); }, []);

  const options = (k = keys, c = columns): CompareOptions => ({
    key_columns: k, columns: c, ignore_whitespace: ignoreSpace, ignore_case: ignoreCase,
    float_tolerance: Number(tolerance), max_examples: Number(maxExamples),
  });

  const preview = async (k = keys, c = columns) => {
    setError(null);
    retry.current = () => void preview(k, c);
    try {
      setPlan(await compare.plan(source, target, options(k, c)));
    } catch (e) {
      setError(errorOf(e));
    }
  };

  const forget = () => {
    if (kept.current) void compare.discard(kept.current).catch(() => {});
    kept.current = null;
    setResult(null);
    setSql(null);
    setTooLarge(false);
    setApplied(null);
  };

  // Other tables have other columns: the lists chosen from the plan shown
  // go with it.
  const changeSide = () => {
    forget();
    setPlan(null);
    setKeys([]);
    setColumns([]);
  };

  const run = async () => {
    setError(null);
    retry.current = () => void run();
    forget();
    try {
      const r = await runJob('compare', `Compare ${source.table} with ${target.table}`, (id) => {
        setJobId(id);
        return compare.run(source, target, options(), id);
      });
      kept.current = r.compare_id;
      setResult(r);
      setPlan(r.plan);
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setJobId(null);
    }
  };

  const showSql = async () => {
    if (!result) return;
    setError(null);
    try {
      const text = await compare.sql(result.compare_id, kinds);
      setSql(text);
      setTooLarge(text === null);
    } catch (e) {
      setError(errorOf(e));
    }
  };

  // The script's file: from the save dialog, or typed in a browser.
  const scriptFile = usePathPrompt();
  const save = async () => {
    if (!result) return;
    setError(null);
    try {
      await scriptFile.withPath({
        request: { kind: 'save', title: 'Save the sync script', defaultPath: `sync-${target.table || 'table'}.sql` },
        label: 'File path',
        action: 'Save',
        work: async (path, fromDialog) => {
          const n = await writeChosenPath(path, fromDialog, (replace) => compare.save(result.compare_id, kinds, path, replace), { writer: 'The sync script' });
          if (n === null) return;
          notify(`Saved ${n} statement${n === 1 ? '' : 's'} to ${path}.`);
        },
      });
    } catch (e) {
      setError(errorOf(e));
    }
  };

  // Every write shows its SQL first; the confirmation comes after.
  const reviewApply = async () => {
    if (!result) return;
    setError(null);
    try {
      setReview({ sql: await compare.sql(result.compare_id, kinds) });
    } catch (e) {
      setError(errorOf(e));
    }
  };

  const apply = async () => {
    if (!result) return;
    setReview(null);
    setError(null);
    retry.current = () => void reviewApply();
    try {
      const outcome = await runJob('compare_apply', `Apply to ${target.table}`, (id) => {
        setJobId(id);
        return runGuarded((confirmation) => compare.apply(result.compare_id, kinds, id, confirmation));
      });
      if (outcome.status === 'done') {
        // The differences on screen are the ones just applied; read them again.
        await run();
        setApplied(outcome.value);
      }
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setJobId(null);
    }
  };

  // A click on Key or Compare chooses the lists explicitly from the plan shown.
  const toggle = (name: string, field: 'key' | 'compared') => {
    if (!plan) return;
    const keyNames = plan.columns.filter((c) => c.key).map((c) => c.name);
    const comparedNames = plan.columns.filter((c) => c.compared && !c.key).map((c) => c.name);
    const flip = (list: string[]) => (list.includes(name) ? list.filter((n) => n !== name) : [...list, name]);
    const k = field === 'key' ? flip(keyNames) : keyNames;
    const c = field === 'compared' ? flip(comparedNames) : comparedNames;
    setKeys(k);
    setColumns(c);
    void preview(k, c);
  };

  const computedHere = (name: string) => (plan?.notices ?? []).some((n) => n.reason === 'generated' && n.columns.includes(name));
  const running = job?.state === 'running';
  const counts = result?.diff.counts;
  // The rows the chosen kinds would write; with none there is nothing to apply.
  const toWrite = counts ? (kinds.insert ? counts.only_in_source : 0) + (kinds.update ? counts.different : 0) + (kinds.delete ? counts.only_in_target : 0) : 0;
  const check = (label: string, value: boolean, set: (v: boolean) => void) => (
    <label className="check"><input type="checkbox" checked={value} onChange={(e) => set(e.target.checked)} /> {label}</label>
  );

  return (
    <div className="data-compare pad">
      <div className="compare-sides">
        <SideFields legend="Source" side={source} onChange={(s) => { setSource(s); changeSide(); }} />
        <SideFields legend="Target" side={target} onChange={(s) => { setTarget(s); changeSide(); }} />
      </div>
      <div className="compare-options">
        {check('Ignore white space', ignoreSpace, setIgnoreSpace)}
        {check('Ignore case', ignoreCase, setIgnoreCase)}
        <label className="field"><span>Number tolerance</span><input type="number" min="0" step="any" value={tolerance} onChange={(e) => setTolerance(e.target.value)} /></label>
        <label className="field"><span>Keep at most</span><input type="number" min="0" max="10000" value={maxExamples} onChange={(e) => setMaxExamples(e.target.value)} /></label>
        <button onClick={() => void preview()} disabled={running}>Preview plan</button>
        <button className="primary" onClick={() => void run()} disabled={running || !source.table.trim() || !target.table.trim()}>Compare</button>
      </div>
      {running && (
        <div className="compare-progress" role="status">
          <span>{job.cancelAsked ? 'Cancelling…' : progressText(job.kind, job.progress)}</span>
          <button disabled={job.cancelAsked === true} onClick={() => jobId && void cancelJob(jobId)}>{job.cancelAsked ? 'Cancelling…' : 'Cancel'}</button>
        </div>
      )}
      {error && <FreshSessionError error={error} retry={() => retry.current()} dismiss={() => setError(null)} />}
      {plan && (
        <section aria-label="Plan" className="compare-plan">
          <p className="muted">Key: {plan.key_source === 'chosen' ? 'chosen columns' : plan.key_source === 'primary' ? 'the primary key' : 'a unique key'}
            {plan.only_in_source.length > 0 && ` · only in the source: ${plan.only_in_source.join(', ')}`}
            {plan.only_in_target.length > 0 && ` · only in the target: ${plan.only_in_target.join(', ')}`}</p>
          {(plan.notices ?? []).map((n) => (
            <p key={`${n.kind}-${n.reason}`} role="note" className="warning compare-notice" aria-label="Not compared">{n.text}</p>
          ))}
          <table className="compare-columns">
            <thead><tr><th>Column</th><th>Target column</th><th>Source type</th><th>Target type</th><th>Key</th><th>Compare</th><th>Note</th></tr></thead>
            <tbody>
              {plan.columns.map((c) => (
                <tr key={c.name} className={c.type_mismatch ? 'mismatch' : ''}>
                  <td>{c.name}</td><td>{c.target_name}</td><td>{c.source_type}</td><td>{c.target_type}</td>
                  <td><input type="checkbox" aria-label={`Key ${c.name}`} checked={c.key} onChange={() => toggle(c.name, 'key')} /></td>
                  <td><input type="checkbox" aria-label={`Compare ${c.name}`} checked={c.compared} disabled={c.key} onChange={() => toggle(c.name, 'compared')} /></td>
                  <td className="muted">{[c.type_mismatch && 'types differ', computedHere(c.name) && 'computed by the target', !c.synced && 'not written by a sync'].filter(Boolean).join(' · ')}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      )}
      {result && counts && (
        <section aria-label="Differences" className="compare-result">
          <ul className="compare-counts" aria-label="Counts">
            <li><strong>{formatCount(counts.identical)}</strong> identical</li>
            <li><strong>{formatCount(counts.only_in_source)}</strong> to insert</li>
            <li><strong>{formatCount(counts.different)}</strong> to update</li>
            <li><strong>{formatCount(counts.only_in_target)}</strong> to delete</li>
            <li className="muted">in {(result.diff.duration_ms / 1000).toFixed(1)} s</li>
          </ul>
          {result.diff.examples.length > 0 && (
            <table className="examples-table" aria-label="Examples">
              <thead><tr><th>Kind</th><th>Side</th>{result.diff.columns.map((c, i) => <th key={c} className={i < result.diff.keys ? 'key' : ''}>{c}</th>)}</tr></thead>
              <tbody>
                {result.diff.examples.flatMap((ex, n) => {
                  const rows = [];
                  if (ex.source.length) rows.push(<tr key={`${n}s`} className={`ex-${ex.kind}`}><td>{KIND_LABEL[ex.kind]}</td><td>source</td>{result.diff.columns.map((_, i) => <CellText key={i} cell={ex.source[i]} changed={ex.changed.includes(i)} />)}</tr>);
                  if (ex.target.length) rows.push(<tr key={`${n}t`} className={`ex-${ex.kind}`}><td>{ex.source.length ? '' : KIND_LABEL[ex.kind]}</td><td>target</td>{result.diff.columns.map((_, i) => <CellText key={i} cell={ex.target[i]} changed={ex.changed.includes(i)} />)}</tr>);
                  return rows;
                })}
              </tbody>
            </table>
          )}
          {result.diff.examples_truncated && <p className="muted">More rows differ than are shown here.</p>}
          {(result.diff.warnings ?? []).map((w) => (
            <p key={w} role="note" className="warning compare-notice" aria-label="Cannot be applied">{w}</p>
          ))}
          <div className="compare-sync">
            {check('Insert missing rows', kinds.insert, (v) => setKinds({ ...kinds, insert: v }))}
            {check('Update changed rows', kinds.update, (v) => setKinds({ ...kinds, update: v }))}
            {check('Delete extra rows', kinds.delete, (v) => setKinds({ ...kinds, delete: v }))}
            <button onClick={() => void showSql()} disabled={running}>Show SQL</button>
            <button onClick={() => void save()} disabled={running}>Save SQL…</button>
            <button className="danger" onClick={() => void reviewApply()} disabled={running || toWrite === 0} title={toWrite === 0 ? 'No rows to change' : undefined}>Apply…</button>
          </div>
          {tooLarge && <p className="warning">The script is larger than 2 MB. Save it to a file instead.</p>}
          {sql !== null && <pre className="sql-preview" aria-label="Sync script">{sql}</pre>}
          {applied && (
            <p role="status" className="compare-applied">
              Inserted {formatCount(applied.inserted)}, updated {formatCount(applied.updated)}, deleted {formatCount(applied.deleted)} in {(applied.duration_ms / 1000).toFixed(1)} s.
            </p>
          )}
        </section>
      )}
      {scriptFile.prompt}
      {review && (
        <Modal
          title={`Apply to ${target.table}`}
          wide
          onClose={() => setReview(null)}
          footer={
            <>
              <button onClick={() => setReview(null)}>Cancel</button>
              <button className="danger" onClick={() => void apply()}>Apply</button>
            </>
          }
        >
          {review.sql === null
            ? <p className="warning">The script is larger than 2 MB to show here. Save it to read it before applying.</p>
            : <pre className="sql-preview" aria-label="Statements to run">{review.sql}</pre>}
          <p className="muted">The statements run in one transaction on the target; nothing stays applied when one fails.</p>
        </Modal>
      )}
    </div>
  );
}
