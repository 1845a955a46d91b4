import { describe, expect, it } from 'vitest';
import { toFailure, type CommandFailure } from '../ipc/failure';
import type { TransferProgress } from '../ipc/types';
import { adoptedEnding, cancelJob, jobHeadline, jobStatusText, jobsStore, progressFraction, progressText, resultText, runJob, shownJobs, startWaitingJob, type Job, type JobKind } from './jobs';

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
    // The tools count tables with data, not views: two tables and a view are "2 tables".
    { name: 'backup: PostgreSQL counts the tables', kind: 'backup', reply: { objects: 2, bytes: 2048, family: 'postgres' }, text: '2 tables · 2.0 KB' },
    { name: 'backup: the MySQL family counts tables and views', kind: 'backup', reply: { objects: 3, bytes: 2048, family: 'mysql' }, text: '3 tables and views · 2.0 KB' },
    { name: 'backup: MongoDB counts the collections', kind: 'backup', reply: { objects: 1, bytes: 2048, family: 'mongodb' }, text: '1 collection · 2.0 KB' },
    { name: 'restore: the events it created disabled', kind: 'restore', reply: { status: 'done', value: { objects: 2, bytes: 1024, family: 'mysql', events_disabled: ['nightly_prune'] } }, text: '2 tables and views · 1.0 KB · event nightly_prune created disabled' },
    { name: 'restore: several events created disabled', kind: 'restore', reply: { status: 'done', value: { objects: 0, bytes: 1024, events_disabled: ['a', 'b'] } }, text: '1.0 KB · events a, b created disabled' },
    { name: 'restore: PostgreSQL counts the tables', kind: 'restore', reply: { status: 'done', value: { objects: 1, bytes: 1024, family: 'postgres' } }, text: '1 table · 1.0 KB' },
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
    { name: 'running after a cancel: the cancel asked and the age', job: job({ progress: null, cancelAsked: true }), text: 'Cancelling… · 4.00 s' },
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

// A job reads as done only when its command did what was asked: a refusal in
// a reply, a declined question and a cancel read as such, and a failure is
// worded as the rest of the window words it for the mode it runs in.
describe('how a job ends', () => {
  const refused = (command: string, kind: string, message: string) => () => Promise.reject(toFailure(command, { kind, message }));
  const answers = (reply: unknown) => () => Promise.resolve(reply);
  const checkRefusal = {
    rows: 0, skipped: 0, errors: [{ row: 2, column: 'qty', message: 'qty is not a number' }], error_count: 2,
    stopped: true, message: 'Nothing was imported. Fix the rows below, or choose to skip invalid rows.', duration_ms: 4,
  };
  const stoppedAfter = { ...checkRefusal, rows: 4000, error_count: 0, errors: [], message: 'Deadlock found. 4000 rows were committed before this.' };
  const cases: { name: string; kind: JobKind; mode: string | null; run: (id: string) => Promise<unknown>; headline: string; status: string; state: Job['state'] }[] = [
    { name: 'export written', kind: 'export', mode: 'browser', run: answers({ rows: 20000, bytes: 2048 }), state: 'done', headline: 'Done', status: '20,000 rows · 2.0 KB' },
    { name: 'export refused, in a window', kind: 'export', mode: 'window', run: refused('export_data', 'invalid_input', 'Choose a file with the file dialog.'), state: 'failed', headline: 'Choose a file with the file dialog.', status: '' },
    { name: 'export refused, in a browser', kind: 'export', mode: 'browser', run: refused('export_data', 'invalid_input', 'Choose a file with the file dialog.'), state: 'failed', headline: 'Type an absolute path, beginning with /.', status: '' },
    { name: 'export cancelled', kind: 'export', mode: 'browser', run: refused('export_data', 'cancelled', 'The export was cancelled.'), state: 'cancelled', headline: 'Cancelled', status: '' },
    { name: 'import written', kind: 'import', mode: 'browser', run: answers({ status: 'done', value: { ...checkRefusal, stopped: false, message: null, rows: 9, error_count: 0 } }), state: 'done', headline: 'Done', status: '9 rows written' },
    { name: 'import refused by its check', kind: 'import', mode: 'browser', run: answers({ status: 'done', value: checkRefusal }), state: 'failed', headline: 'Nothing was imported.', status: '2 records have problems' },
    { name: 'import stopped by a failed write', kind: 'import', mode: 'browser', run: answers({ status: 'done', value: stoppedAfter }), state: 'failed', headline: 'Imported 4,000 rows, then stopped.', status: '' },
    {
      name: 'import cancelled after some rows were written', kind: 'import', mode: 'browser', state: 'cancelled', headline: 'Cancelled', status: '4,000 rows written',
      run: (id) => { void cancelJob(id).catch(() => undefined); return Promise.resolve({ status: 'done', value: { ...stoppedAfter, message: 'The import was cancelled. 4000 rows were committed before this.' } }); },
    },
    { name: 'import refused before writing, in a browser', kind: 'import', mode: 'browser', run: refused('import_data', 'invalid_input', 'Choose a file with the file dialog.'), state: 'failed', headline: 'Type an absolute path, beginning with /.', status: '' },
    { name: 'backup written', kind: 'backup', mode: 'browser', run: answers({ path: '/tmp/b.sql', objects: 0, bytes: 2048 }), state: 'done', headline: 'Done', status: '2.0 KB' },
    { name: 'backup whose replace question was declined', kind: 'backup', mode: 'browser', run: answers(null), state: 'cancelled', headline: 'Cancelled', status: '' },
    { name: 'backup failed', kind: 'backup', mode: 'browser', run: refused('backup_database', 'server', 'pg_dump: error: connection refused.'), state: 'failed', headline: 'pg_dump: error: connection refused.', status: '' },
    { name: 'backup over a raw TLS failure', kind: 'backup', mode: 'window', run: refused('backup_database', 'tls', 'error:0A00010B:SSL routines::wrong version number'), state: 'failed', headline: 'The secure connection (TLS) to the server failed: error:0A00010B:SSL routines::wrong version number.', status: '' },
    { name: 'restore read', kind: 'restore', mode: 'browser', run: answers({ status: 'done', value: { objects: 3, bytes: 1024 } }), state: 'done', headline: 'Done', status: '3 objects · 1.0 KB' },
    { name: 'restore whose question was declined', kind: 'restore', mode: 'browser', run: answers({ status: 'cancelled' }), state: 'cancelled', headline: 'Cancelled', status: '' },
    { name: 'restore of a relative path, in a window', kind: 'restore', mode: 'window', run: refused('restore_database', 'invalid_input', 'Choose a file with the file dialog.'), state: 'failed', headline: 'Choose a file with the file dialog.', status: '' },
    { name: 'restore of a relative path, in a browser', kind: 'restore', mode: 'browser', run: refused('restore_database', 'invalid_input', 'Choose a file with the file dialog.'), state: 'failed', headline: 'Type an absolute path, beginning with /.', status: '' },
    { name: 'compare done', kind: 'compare', mode: 'browser', run: answers({ compare_id: 'c', diff: { counts: { identical: 1, only_in_source: 0, only_in_target: 0, different: 1 } } }), state: 'done', headline: 'Done', status: '2 rows compared · 1 difference' },
    { name: 'apply whose question was declined', kind: 'compare_apply', mode: 'browser', run: answers({ status: 'cancelled' }), state: 'cancelled', headline: 'Cancelled', status: '' },
    { name: 'apply done', kind: 'compare_apply', mode: 'browser', run: answers({ status: 'done', value: { inserted: 1, updated: 0, deleted: 0 } }), state: 'done', headline: 'Done', status: '1 inserted · 0 updated · 0 deleted' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      jobsStore.set([]);
      await runJob(c.kind, c.name, c.run).catch(() => undefined);
      const [job] = jobsStore.get();
      expect(job.state).toBe(c.state);
      expect(jobHeadline(job, c.mode)).toBe(c.headline);
      const took = jobStatusText(job, job.ended!).replace(/(^| · )[^·]+$/, '');
      expect(took).toBe(c.status);
    });
    it(`${c.name}, seen by a page loaded while it ran`, async () => {
      // The core passes the command's answer on; the page that started the job is gone.
      let ok = true;
      let reply: unknown;
      try {
        reply = await c.run('adopted');
      } catch (e) {
        ok = false;
        reply = (e as CommandFailure).error;
      }
      const cancelAsked = c.name.startsWith('import cancelled');
      const job: Job = { id: 'adopted', kind: c.kind, label: c.name, started: 0, progress: null, adopted: true, ...adoptedEnding(c.kind, ok, reply, cancelAsked), ended: 1 };
      expect(job.state).toBe(c.state);
      expect(jobHeadline(job, c.mode)).toBe(c.headline);
      expect(jobStatusText(job, 1).replace(/(^| · )[^·]+$/, '')).toBe(c.status);
    });
  }
});
