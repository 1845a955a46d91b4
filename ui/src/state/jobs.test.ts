import { describe, expect, it } from 'vitest';
import type { TransferProgress } from '../ipc/types';
import { jobsStore, progressFraction, progressText, runJob, shownJobs, startWaitingJob } from './jobs';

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
