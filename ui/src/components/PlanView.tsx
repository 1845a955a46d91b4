// A query plan as a tree table: estimated and actual rows, time and loops, a
// bar of each node's share of the cost (or time), the slowest node marked and
// estimates ten times off flagged. The raw plan sits in its own tab.
import { useMemo, useState } from 'react';
import { formatDuration } from '../format/text';
import type { ExplainResult, PlanNode } from '../ipc/types';

interface Flat {
  node: PlanNode;
  depth: number;
  id: string;
}

function flatten(node: PlanNode, depth: number, id: string, out: Flat[], collapsed: Set<string>) {
  out.push({ node, depth, id });
  if (collapsed.has(id)) return;
  node.children.forEach((c, i) => flatten(c, depth + 1, `${id}.${i}`, out, collapsed));
}

/** Estimate and actual differ by a factor of ten or more. */
function tenfold(estimated: number, actual: number): boolean {
  const a = Math.max(estimated, 1);
  const b = Math.max(actual, 1);
  return Math.max(a, b) / Math.min(a, b) >= 10;
}

function measureOf(n: PlanNode, useTime: boolean): number {
  return (useTime ? n.actual_ms : n.cost) ?? 0;
}

export function PlanView({ result }: { result: ExplainResult }) {
  const [tab, setTab] = useState<'plan' | 'raw'>(result.plan ? 'plan' : 'raw');
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [props, setProps] = useState<Set<string>>(new Set());
  const useTime = result.analyzed;
  const rows = useMemo(() => {
    const out: Flat[] = [];
    if (result.plan) flatten(result.plan, 0, '0', out, collapsed);
    return out;
  }, [result.plan, collapsed]);
  const total = result.plan ? measureOf(result.plan, useTime) : 0;
  const slowest = useMemo(() => {
    let best: string | null = null;
    let max = -1;
    const walk = (n: PlanNode, id: string) => {
      const own = measureOf(n, useTime) - n.children.reduce((s, c) => s + measureOf(c, useTime), 0);
      if (own > max) ((max = own), (best = id));
      n.children.forEach((c, i) => walk(c, `${id}.${i}`));
    };
    if (result.plan) walk(result.plan, '0');
    return best;
  }, [result.plan, useTime]);
  const toggle = (set: Set<string>, id: string) => {
    const n = new Set(set);
    if (n.has(id)) n.delete(id);
    else n.add(id);
    return n;
  };
  return (
    <div className="plan">
      <div className="plan-head">
        <div role="tablist" className="subtabs">
          <button role="tab" aria-selected={tab === 'plan'} disabled={!result.plan} onClick={() => setTab('plan')}>Plan</button>
          <button role="tab" aria-selected={tab === 'raw'} onClick={() => setTab('raw')}>Raw</button>
        </div>
        {result.planning_ms !== null && <span>Planning {formatDuration(result.planning_ms)}</span>}
        {result.execution_ms !== null && <span>Execution {formatDuration(result.execution_ms)}</span>}
        {result.analyzed && <span className="badge">analyzed</span>}
      </div>
      {tab === 'raw' ? (
        <pre className="plan-raw" tabIndex={0}>{result.raw}</pre>
      ) : (
        <table className="plan-table" role="treegrid">
          <thead>
            <tr>
              <th>Node</th>
              <th className="num">Cost</th>
              <th className="num">Rows (est.)</th>
              <th className="num">Rows (actual)</th>
              <th className="num">Time</th>
              <th className="num">Loops</th>
              <th>Share</th>
            </tr>
          </thead>
          <tbody>
            {rows.map(({ node, depth, id }) => {
              const share = total > 0 ? measureOf(node, useTime) / total : 0;
              const off = node.rows !== null && node.actual_rows !== null && tenfold(node.rows, node.actual_rows);
              return [
                <tr key={id} className={id === slowest ? 'slowest' : undefined} aria-level={depth + 1}>
                  <td style={{ paddingLeft: 8 + depth * 16 }}>
                    {node.children.length > 0 ? (
                      <button className="icon" aria-expanded={!collapsed.has(id)} onClick={() => setCollapsed(toggle(collapsed, id))}>
                        {collapsed.has(id) ? '▸' : '▾'}
                      </button>
                    ) : (
                      <span className="icon-space" />
                    )}
                    <b>{node.label}</b> {node.detail && <span className="muted">{node.detail}</span>}
                    {node.props.length > 0 && (
                      <button className="link" onClick={() => setProps(toggle(props, id))}>{props.has(id) ? 'less' : 'more'}</button>
                    )}
                  </td>
                  <td className="num">{node.cost ?? ''}</td>
                  <td className="num">{node.rows ?? ''}</td>
                  <td className={'num' + (off ? ' warn' : '')} title={off ? 'The estimate is ten times off' : undefined}>
                    {node.actual_rows ?? ''}
                    {off ? ' ⚠' : ''}
                  </td>
                  <td className="num">{node.actual_ms !== null ? formatDuration(node.actual_ms) : ''}</td>
                  <td className="num">{node.loops ?? ''}</td>
                  <td>
                    <div className="bar"><div style={{ width: `${Math.round(share * 100)}%` }} /></div>
                  </td>
                </tr>,
                props.has(id) && (
                  <tr key={id + '-props'} className="plan-props">
                    <td colSpan={7} style={{ paddingLeft: 32 + depth * 16 }}>
                      {node.props.map(([k, v], i) => (
                        <div key={i}>
                          <span className="muted">{k}:</span> {v}
                        </div>
                      ))}
                    </td>
                  </tr>
                ),
              ];
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
