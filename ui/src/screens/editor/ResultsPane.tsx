// The results of one run: one tab per statement outcome, the messages, and the
// plan of an explain. Only the newest result of a session can load more rows.
import { useEffect, useMemo, useState } from 'react';
import { CellViewer } from '../../components/CellViewer';
import { ExportDialog } from '../../components/ExportDialog';
import { ErrorView, type ErrorAction } from '../../components/ErrorView';
import { Grid, type CellPos } from '../../components/Grid';
import { PlanView } from '../../components/PlanView';
import { quoteIdent, tableOfQuery } from '../../format/copy';
import { maskedColumns } from '../../format/masking';
import { useAvailable } from '../../ipc/available';
import { formatDuration } from '../../format/text';
import type { Cell, ErrorReply, ExplainResult, ExportSource, Flavor, StatementOutcome } from '../../ipc/types';
import { settingsStore } from '../../state/settings';
import type { MoreState } from './more';
import { changedText, isCancel, outcomeLabels, outcomeTabLabels, rowsText } from './summary';
import { useStore } from '../../state/store';
import { ErrorWithKeyChoice } from '../connection/SessionError';

export interface RunResult extends MoreState {
  outcomes: StatementOutcome[];
  /** Rows per outcome, with the pages loaded later appended. */
  rows: Cell[][][];
  hasMore: boolean;
  /**
   * Why the rest of the result can no longer be read (a newer run closed it,
   * or the core released it while the session sat idle), shown in place of
   * Load more; null while it can.
   */
  stale: string | null;
  /** The text that ran; the outcomes' offsets point into it. */
  sql: string;
}

export function ResultsPane(props: {
  run: RunResult | null;
  plan: ExplainResult | null;
  error: ErrorReply | null;
  errorActions?: ErrorAction[];
  /** The SSH host key of a refused connect was trusted, replaced or forgotten. */
  onHostKeyDone?: () => void;
  loading: boolean;
  onLoadMore?: () => void;
  loadingMore: boolean;
  /** Cancels the read of more rows while it waits. */
  onCancelMore?: () => void;
  /** A statement waits for the answer to its question; nothing runs yet. */
  waiting?: boolean;
  /** The session's dialect, for copied INSERT statements. */
  flavor?: Flavor | null;
  /** The session the run used, for exporting a statement's rows. */
  sessionId?: string | null;
}) {
  const settings = useStore(settingsStore);
  const [tab, setTab] = useState<string>('0');
  const [viewer, setViewer] = useState<{ col: number; cell: Cell; outcome: number } | null>(null);
  const [exporting, setExporting] = useState<string | null>(null);
  const [exportingRows, setExportingRows] = useState<ExportSource | null>(null);
  const canExport = useAvailable('export_data');
  const { run } = props;
  const notices = useMemo(() => run?.outcomes.flatMap((o) => o.result?.notices ?? []) ?? [], [run]);
  // A new run opens on its last statement's result, the one a script ends with; the others are a tab away.
  const outcomes = run?.outcomes;
  useEffect(() => {
    if (outcomes && outcomes.length > 0) setTab(String(outcomes.length - 1));
  }, [outcomes]);
  // A new plan comes to the front, over the results of an earlier run.
  const { plan } = props;
  useEffect(() => {
    if (plan) setTab('plan');
  }, [plan]);
  const elapsed = useElapsed(props.loading);
  const running = props.loading ? <div className="results-running muted" role="status">Running…{elapsed >= 100 ? ` ${formatDuration(elapsed)}` : ''}</div>
    : props.waiting ? <div className="results-running muted" role="status">Waiting for your answer…</div> : null;

  // A connect or reconnect refused for its SSH host key offers the key's choices here, as the explorer does.
  if (props.error) return <div className="results">{running}<ErrorWithKeyChoice error={props.error} actions={props.errorActions} onKeyDone={props.onHostKeyDone ?? (() => undefined)} /></div>;
  if ((props.loading || props.waiting) && !run && !props.plan) return <div className="results muted pad">{running}</div>;
  if (!run && !props.plan) return <div className="results muted pad">Results appear here.</div>;

  const tabs: { id: string; label: string }[] = [];
  const tabLabels = run ? outcomeTabLabels(run.outcomes.map((o) => ({ index: o.index, kind: isCancel(o) ? 'Cancelled' as const : o.error ? 'Error' as const : 'Result' as const }))) : [];
  tabLabels.forEach((label, i) => tabs.push({ id: String(i), label }));
  if (run && (notices.length > 0 || run.outcomes.length > 1)) tabs.push({ id: 'messages', label: 'Messages' });
  if (props.plan) tabs.push({ id: 'plan', label: 'Plan' });
  const current = tabs.some((t) => t.id === tab) ? tab : (props.plan ? 'plan' : tabs[tabs.length - 1]?.id ?? '0');
  const lastIndex = (run?.outcomes.length ?? 0) - 1;

  let body: React.ReactNode = null;
  let footer: React.ReactNode = null;
  if (current === 'plan' && props.plan) body = <PlanView result={props.plan} />;
  else if (current === 'messages' && run) {
    const labels = outcomeLabels(run.outcomes);
    body = (
      <div className="messages pad" role="log">
        {run.outcomes.map((o, i) => (
          <div key={i}>
            {labels[i]}:{' '}
            {isCancel(o) ? <span className="muted">Cancelled: {o.error!.message}</span> : o.error ? <span className="error-text">{o.error.message}</span> : summary(o, props.flavor ?? null)}
          </div>
        ))}
        {notices.map((n, i) => <div key={'n' + i} className="notice">{n}</div>)}
      </div>
    );
  } else if (run) {
    const i = Number(current);
    const o = run.outcomes[i];
    if (o?.error) body = <ErrorView error={o.error} actions={props.errorActions} />;
    else if (o?.result && o.result.columns.length === 0) body = <div className="pad">{summary(o, props.flavor ?? null)}</div>;
    else if (o?.result) {
      const rows = run.rows[i];
      const masked = maskedColumns(o.result.columns.map((c) => c.name), settings.mask_columns, settings.mask_patterns);
      const more = i === lastIndex && run.hasMore && !run.stale && !run.moreError;
      body = (
        <Grid
          columns={o.result.columns}
          rows={rows}
          masked={masked}
          onActivate={(p: CellPos) => setViewer({ col: p.col, cell: rows[p.row][p.col], outcome: i })}
          copyTarget={{ flavor: props.flavor ?? null, table: tableOfQuery(run.sql.slice(o.from, o.to)) ?? (props.flavor ? quoteIdent('result', props.flavor) : null) }}
          onNearEnd={more && !props.loadingMore ? props.onLoadMore : undefined}
          menuItems={(_pos, list) =>
            canExport && props.sessionId
              ? [{ label: list.length > 1 ? `Export ${list.length} rows…` : 'Export row…', run: () => setExportingRows({ type: 'rows', columns: o.result!.columns, rows: list.map((r) => rows[r]) }) }]
              : []
          }
        />
      );
      // What the engine says of these rows (D1's rounded integers, say) stands beside them, not only under Messages.
      const own = o.result.notices ?? [];
      footer = (
        <>
        {own.length > 0 && (
          <div className="result-notices" role="note">
            {own.slice(0, 3).map((n, k) => <div key={k} className="notice">{n}</div>)}
            {own.length > 3 && <div className="notice">{own.length - 3} more under Messages.</div>}
          </div>
        )}
        <div className="results-foot">
          {o.result.command && <span>{o.result.command}</span>}
          {o.result.affected !== null && <span>{changedText(o.result, props.flavor ?? null)}</span>}
          {/* An earlier result cut at its first page (a procedure's, before its later ones) stays marked. */}
          <span>{rowsText(rows.length, i === lastIndex ? more : o.result.has_more, props.flavor ?? null)}</span>
          {/* The last result's time counts its reads of more rows, a cancelled or failed one too. */}
          <span>{formatDuration(o.result.duration_ms + (i === lastIndex ? run.moreMs : 0))}</span>
          {i === lastIndex && run.hasMore && run.stale && <span className="muted" role="status">{run.stale}</span>}
          {more && (
            <button disabled={props.loadingMore} onClick={props.onLoadMore}>{props.loadingMore ? 'Loading…' : 'Load more'}</button>
          )}
          {more && props.loadingMore && props.onCancelMore && <button type="button" onClick={props.onCancelMore}>Cancel</button>}
          {canExport && props.sessionId && run.sql !== undefined && (
            // The statement is run again for the export, so every row and whole values go to the file.
            <button onClick={() => setExporting(run.sql!.slice(o.from, o.to))}>Export…</button>
          )}
        </div>
        {i === lastIndex && run.moreError && (
          // The rows read stay above; the failure of the read after them is told here, with its next step.
          <div className="results-more-error"><ErrorView error={run.moreError} actions={props.errorActions} compact /></div>
        )}
        </>
      );
    }
  }

  return (
    <div className="results">
      {running}
      {tabs.length > 1 && (
        <div className="subtabs" role="tablist">
          {tabs.map((t) => (
            <button key={t.id} role="tab" aria-selected={t.id === current} onClick={() => setTab(t.id)}>{t.label}</button>
          ))}
        </div>
      )}
      <div className="results-body">{body}</div>
      {footer}
      {exporting !== null && props.sessionId && (
        <ExportDialog sessionId={props.sessionId} source={{ type: 'query', sql: exporting }} defaultName="result" onClose={() => setExporting(null)} />
      )}
      {exportingRows && props.sessionId && (
        <ExportDialog sessionId={props.sessionId} source={exportingRows} defaultName="rows" onClose={() => setExportingRows(null)} />
      )}
      {viewer && run && (
        <CellViewer column={run.outcomes[viewer.outcome].result!.columns[viewer.col]} cell={viewer.cell} onClose={() => setViewer(null)} />
      )}
    </div>
  );
}

/** Milliseconds since `on` last turned true, ticking while it stays true. */
function useElapsed(on: boolean): number {
  const [started, setStarted] = useState<number | null>(null);
  const [now, setNow] = useState(0);
  useEffect(() => {
    if (!on) return setStarted(null);
    const start = performance.now();
    setStarted(start);
    setNow(start);
    const timer = window.setInterval(() => setNow(performance.now()), 100);
    return () => window.clearInterval(timer);
  }, [on]);
  return started === null ? 0 : Math.max(0, now - started);
}

function summary(o: StatementOutcome, flavor: Flavor | null): string {
  const r = o.result;
  if (!r) return '';
  const parts = [r.command ?? 'Done'];
  const changed = changedText(r, flavor);
  if (changed !== null) parts.push(changed);
  else if (r.columns.length > 0) parts.push(rowsText(r.rows.length, r.has_more, flavor));
  parts.push(formatDuration(r.duration_ms));
  return parts.join(' · ');
}
