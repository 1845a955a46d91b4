import { describe, expect, it } from 'vitest';
import type { TransferProgress } from '../ipc/types';
import { jobStatusText, jobsStore, progressFraction, progressText, resultText, runJob, shownJobs, startWaitingJob, type Job } from './jobs';

const p = (rows: number, bytes: number, total: number | null = null, detail: string | null = null): TransferProgress => ({
  job_id: 'j', rows, bytes, total_bytes: total, detail,
});

describe('progress of jobs', () => {
  const cases: { name: string; kind: Parameters<typeof progressText>[0]; p: TransferProgress | null; text: string }[] = [
    { name: 'no report yet', kind: 'export', p: null, text: 'Starting…' },
    { name: 'import check pass counts records in bytes', kind: 'import', p: p(0, 1500), text: '1,500 records checked' },
    { name: 'import writing shows rows', kind: 'import', p: p(250, 1500), text: '250 rows written' },
    { name: 'export shows rows and bytes', kind: 'export', p: p(1000, 2048), text: '1,000 rows · 2.0 KB' },
    { name: 'compare counts rows of both sides', kind: 'compare', p: p(42, 0), text: '42 rows compared' },
    { name: 'one row compared is worded for one', kind: 'compare', p: p(1, 0), text: '1 row compared' },
    { name: 'one row applied is worded for one', kind: 'compare_apply', p: p(1, 0), text: '1 row applied' },
    { name: 'one record checked is worded for one', kind: 'import', p: p(0, 1), text: '1 record checked' },
    { name: 'restore shows the tool message', kind: 'restore', p: p(3, 10, 100, 'Page 3 of 10'), text: 'Page 3 of 10' },
    { name: 'backup without message shows bytes', kind: 'backup', p: p(0, 512, 1024), text: '512 B of 1.0 KB' },
  ];
  for (const c of cases) it(c.name, () => expect(progressText(c.kind, c.p)).toBe(c.text));

  it('gives a fraction only with a known total', () => {
    expect(progressFraction(p(0, 50, 200))).toBe(0.25);
    expect(progressFraction(p(0, 50, null))).toBeNull();
    expect(progressFraction(p(0, 500, 200))).toBe(1);
  });
});

describe('a job whose question comes first', () => {
  it('shows only once the question is answered, and stays shown when it ends', async () => {
    jobsStore.set([]);
    let answer: (v: string) => void = () => {};
    let id = '';
    const done = runJob('restore', 'Restore into shop', (jobId) => {
      id = jobId;
      return new Promise<string>((resolve) => { answer = resolve; });
    }, { waiting: true });
    expect(shownJobs(jobsStore.get())).toEqual([]);
    startWaitingJob(id);
    expect(shownJobs(jobsStore.get()).map((j) => j.id)).toEqual([id]);
    answer('ok');
    await done;
    expect(shownJobs(jobsStore.get()).map((j) => j.state)).toEqual(['done']);
  });

  it('shows when it ends even if it asked nothing and reported nothing', async () => {
    jobsStore.set([]);
    await runJob('restore', 'Restore into shop', async () => 'ok', { waiting: true });
    expect(shownJobs(jobsStore.get()).map((j) => j.state)).toEqual(['done']);
  });
});

// A finished job shows what its command answered, not its last progress
// report, and how long it took rather than how long ago it started.
describe('a finished job', () => {
  const cases: { name: string; kind: Parameters<typeof resultText>[0]; reply: unknown; text: string | null }[] = [
    { name: 'export: every row and byte written', kind: 'export', reply: { rows: 20000, bytes: 1468006, duration_ms: 900 }, text: '20,000 rows · 1.4 MB' },
    { name: 'import: the rows written (a guarded reply)', kind: 'import', reply: { status: 'done', value: { rows: 15000, skipped: 0, errors: [], error_count: 0, stopped: false, message: null, duration_ms: 5 } }, text: '15,000 rows written' },
    { name: 'import: skipped rows are said', kind: 'import', reply: { status: 'done', value: { rows: 9, skipped: 1 } }, text: '9 rows written · 1 row skipped' },
    { name: 'backup: the file written', kind: 'backup', reply: { path: '/tmp/b.sql', format: 'plain', objects: 0, bytes: 2048, duration_ms: 10, tool: 'pg_dump', warnings: [] }, text: '2.0 KB' },
    { name: 'restore: the objects and bytes read', kind: 'restore', reply: { status: 'done', value: { objects: 3, bytes: 1024 } }, text: '3 objects · 1.0 KB' },
    { name: 'compare: rows and differences', kind: 'compare', reply: { compare_id: 'c', diff: { counts: { identical: 7, only_in_source: 1, only_in_target: 1, different: 1 } } }, text: '10 rows compared · 3 differences' },
    { name: 'apply: each kind of change', kind: 'compare_apply', reply: { status: 'done', value: { inserted: 1, updated: 2, deleted: 0, duration_ms: 3 } }, text: '1 inserted · 2 updated · 0 deleted' },
    { name: 'a declined question says nothing', kind: 'restore', reply: { status: 'cancelled' }, text: null },
    { name: 'no reply says nothing', kind: 'export', reply: undefined, text: null },
  ];
  for (const c of cases) it(c.name, () => expect(resultText(c.kind, c.reply)).toBe(c.text));

  const job = (patch: Partial<Job>): Job => ({
    id: 'j', kind: 'export', label: 'Export', started: 1_000, progress: p(1000, 75_000), state: 'running', message: null, ...patch,
  });
  const lines: { name: string; job: Job; text: string }[] = [
    { name: 'running: the last report and the age', job: job({}), text: '1,000 rows · 73 KB · 4.00 s' },
    { name: 'done: the result and the duration', job: job({ state: 'done', result: '20,000 rows · 1.4 MB', ended: 3_500 }), text: '20,000 rows · 1.4 MB · 2.50 s' },
    { name: 'failed before any report: only the duration', job: job({ state: 'failed', progress: null, message: 'Cannot write', ended: 1_250 }), text: '250 ms' },
    { name: 'cancelled: no stale report', job: job({ state: 'cancelled', ended: 2_000 }), text: '1.00 s' },
  ];
  for (const c of lines) it(c.name, () => expect(jobStatusText(c.job, 5_000)).toBe(c.text));

  it('keeps the reply and the end time of the run', async () => {
    jobsStore.set([]);
    await runJob('export', 'Export to a.csv', async () => ({ rows: 20000, bytes: 2048, duration_ms: 1 }));
    const [done] = jobsStore.get();
    expect(done.result).toBe('20,000 rows · 2.0 KB');
    expect(done.ended).toBeGreaterThanOrEqual(done.started);
    await runJob('import', 'Import into t', async () => { throw new Error('Cannot read the file'); }).catch(() => undefined);
    const failed = jobsStore.get()[1];
    expect(failed.state).toBe('failed');
    expect(jobStatusText(failed, failed.ended!)).not.toContain('Starting');
  });
});
