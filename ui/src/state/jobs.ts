// Long jobs (export, import, backup, restore, data compare and its apply): a
// job id chosen here (the core names the save of a compare's script itself), progress from "transfer-progress", cancel through
// `cancel_transfer`. The final figures come with the command's own reply.
import { commands } from '../ipc/commands';
import { listen } from '../ipc/bridge';
import type { TransferProgress } from '../ipc/types';
import { toFailure } from '../ipc/failure';
import { errorWorded } from '../format/errors';
import { counted, formatBytes, formatDuration } from '../format/text';
import { createStore } from './store';

export type JobKind = 'export' | 'import' | 'backup' | 'restore' | 'compare' | 'compare_apply' | 'script';

export interface Job {
  id: string;
  kind: JobKind;
  label: string;
  started: number;
  progress: TransferProgress | null;
  state: 'running' | 'done' | 'failed' | 'cancelled';
  message: string | null;
  /** What the finished job did, from the command's own reply; null while it runs or when nothing was done. */
  result?: string | null;
  /** The user asked to cancel it: an import that then stops was cancelled, not failed. */
  cancelAsked?: boolean;
  /** When it ended; the time shown is then its duration, not its age. */
  ended?: number | null;
  /** Not shown yet: a question comes first, and nothing runs until it is answered. */
  waiting?: boolean;
  /** Started before this page loaded (a reload, a crashed page's successor): its end comes as an event. */
  adopted?: boolean;
}

/** The jobs the tray shows: a job waiting for its question shows once answered or once it reports progress. */
export function shownJobs(jobs: readonly Job[]): Job[] {
  return jobs.filter((j) => !j.waiting);
}

export const jobsStore = createStore<Job[]>([]);

export function newJobId(): string {
  return crypto.randomUUID();
}

/** What the figures of one report mean for a kind of job. */
export function progressText(kind: JobKind, p: TransferProgress | null): string {
  if (!p) return 'Starting…';
  if (p.detail && (kind === 'backup' || kind === 'restore')) return p.detail;
  switch (kind) {
    case 'import':
      // The check pass counts records in `bytes` while `rows` stays 0.
      return p.rows === 0 ? `${counted(p.bytes, 'record')} checked` : `${counted(p.rows, 'row')} written`;
    case 'compare':
      return `${counted(p.rows, 'row')} compared`;
    case 'compare_apply':
      return `${counted(p.rows, 'row')} applied`;
    case 'export':
      return `${counted(p.rows, 'row')} · ${formatBytes(p.bytes)}`;
    default:
      return p.total_bytes ? `${formatBytes(p.bytes)} of ${formatBytes(p.total_bytes)}` : formatBytes(p.bytes);
  }
}

type Reply = Record<string, unknown>;
const num = (r: Reply, key: string): number => (typeof r[key] === 'number' ? (r[key] as number) : 0);

/** The value of a reply, unwrapped from a guarded one; null when there is none (a declined question). */
function replyValue(reply: unknown): Reply | null {
  if (!reply || typeof reply !== 'object') return null;
  const r = reply as Reply;
  if (typeof r.status !== 'string') return r;
  return r.status === 'done' && r.value && typeof r.value === 'object' ? (r.value as Reply) : null;
}

/** The sentence for an import the core stopped, as its dialog says it. */
export function stoppedImportText(rows: number): string {
  return rows > 0 ? `Imported ${counted(rows, 'row')}, then stopped.` : 'Nothing was imported.';
}

/**
 * What a finished job did, worded from the command's own reply (a guarded
 * reply's value); null when the reply says nothing the tray can show.
 */
export function resultText(kind: JobKind, reply: unknown): string | null {
  const r = replyValue(reply);
  if (!r) return null;
  switch (kind) {
    case 'export':
      return `${counted(num(r, 'rows'), 'row')} · ${formatBytes(num(r, 'bytes'))}`;
    case 'import': {
      const skipped = num(r, 'skipped');
      return `${counted(num(r, 'rows'), 'row')} written` + (skipped > 0 ? ` · ${counted(skipped, 'row')} skipped` : '');
    }
    case 'backup':
    case 'restore': {
      const objects = num(r, 'objects');
      const family = typeof r.family === 'string' ? r.family : null;
      // Events a restore created disabled wait for the user to turn them on.
      const off = Array.isArray(r.events_disabled) ? r.events_disabled.filter((e): e is string => typeof e === 'string') : [];
      const events = off.length === 0 ? '' : ` · ${off.length === 1 ? 'event' : 'events'} ${off.join(', ')} created disabled`;
      return (objects > 0 ? `${backupObjectsText(objects, family)} · ` : '') + formatBytes(num(r, 'bytes')) + events;
    }
    case 'compare': {
      const diff = r.diff as { counts?: Record<string, number> } | undefined;
      const c = diff?.counts;
      if (!c) return null;
      const differences = (c.only_in_source ?? 0) + (c.only_in_target ?? 0) + (c.different ?? 0);
      return `${counted(differences + (c.identical ?? 0), 'row')} compared · ${counted(differences, 'difference')}`;
    }
    case 'compare_apply':
      return `${num(r, 'inserted')} inserted · ${num(r, 'updated')} updated · ${num(r, 'deleted')} deleted`;
    case 'script':
      // Its reply is the count of statements, not an object.
      return null;
  }
}

/**
 * What the objects of a backup or restore count, in the family's words: the
 * tools report the tables whose data passed (PostgreSQL), the tables and
 * views whose structure was read (the MySQL family) or the collections
 * (MongoDB), never views, routines or indexes one by one.
 */
export function backupObjectsText(objects: number, family: string | null): string {
  switch (family) {
    case 'postgres': return counted(objects, 'table');
    case 'mysql': return counted(objects, 'table or view', 'tables and views');
    case 'mongodb': return counted(objects, 'collection');
    default: return counted(objects, 'object');
  }
}

/** The line under a job: progress (or the cancel asked) and age while it runs, then its result and duration. */
export function jobStatusText(job: Job, now: number): string {
  if (job.state === 'running') return `${job.cancelAsked ? 'Cancelling…' : progressText(job.kind, job.progress)} · ${formatDuration(now - job.started)}`;
  const took = formatDuration((job.ended ?? now) - job.started);
  return job.result ? `${job.result} · ${took}` : took;
}

type Ending = Pick<Job, 'state' | 'message' | 'result'>;

/**
 * How a job ended, from what its run answered. A command can answer without
 * doing what was asked: a declined question (a guarded reply not done, or a
 * run that gave up with no answer) did nothing, and an import the core stopped
 * (its check found bad values, or a write failed) is a refusal in a reply.
 */
export function endingOf(kind: JobKind, reply: unknown, cancelAsked = false): Ending {
  const r = replyValue(reply);
  if (reply === null || reply === undefined || (typeof reply === 'object' && !r)) return { state: 'cancelled', message: null, result: null };
  if (kind === 'import' && r && r.stopped === true) {
    const rows = num(r, 'rows');
    const problems = num(r, 'error_count');
    if (cancelAsked) return { state: 'cancelled', message: null, result: `${counted(rows, 'row')} written` };
    return { state: 'failed', message: stoppedImportText(rows), result: problems > 0 ? counted(problems, 'record has a problem', 'records have problems') : null };
  }
  return { state: 'done', message: null, result: resultText(kind, reply) };
}

/** The word a finished job ends on: a failure in the words the rest of the window uses in `mode`. */
export function jobHeadline(job: Job, mode: string | null): string {
  if (job.state === 'cancelled') return 'Cancelled';
  if (job.state === 'done') return 'Done';
  return errorWorded(job.message ?? 'Failed.', null, mode).message;
}

/** A fraction 0..1 when the total is known; null for an indeterminate bar. */
export function progressFraction(p: TransferProgress | null): number | null {
  if (!p || !p.total_bytes || p.total_bytes <= 0) return null;
  return Math.min(1, p.bytes / p.total_bytes);
}

let subscribed = false;
let frame = 0;
const latest = new Map<string, TransferProgress>();

/**
 * How a job this page did not start ended, from the command's answer the
 * core passes on: as runJob would have put it.
 */
export function adoptedEnding(kind: JobKind, ok: boolean, reply: unknown, cancelAsked = false): Ending {
  if (ok) return endingOf(kind, reply, cancelAsked);
  const failure = toFailure('job', reply);
  return { state: failure.kind === 'cancelled' ? 'cancelled' : 'failed', message: failure.message, result: null };
}

/** The jobs the core runs that this page has not shown: they were started before it loaded. */
export async function adoptRunningJobs(now = Date.now()): Promise<void> {
  let running;
  try {
    running = await commands.running_transfers();
  } catch {
    return;
  }
  jobsStore.set((jobs) => {
    const known = new Set(jobs.map((j) => j.id));
    const adopted: Job[] = running
      .filter((r) => !known.has(r.job_id))
      .map((r) => ({ id: r.job_id, kind: r.kind, label: r.label, started: now - r.elapsed_ms, progress: null, state: 'running', message: null, adopted: true }));
    return adopted.length ? [...jobs, ...adopted] : jobs;
  });
}

/** Listens once; reports are folded in at most once per animation frame. */
export function startJobEvents(): void {
  if (subscribed) return;
  subscribed = true;
  listen('transfer-ended', (e) => {
    jobsStore.set((jobs) =>
      jobs.map((j) => (j.id === e.job_id && j.adopted && j.state === 'running' ? { ...j, ...adoptedEnding(j.kind, e.ok, e.reply, j.cancelAsked), ended: Date.now() } : j)),
    );
  });
  listen('transfer-progress', (p) => {
    latest.set(p.job_id, p);
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      const reports = new Map(latest);
      latest.clear();
      jobsStore.set((jobs) => jobs.map((j) => (reports.has(j.id) && j.state === 'running' ? { ...j, progress: reports.get(j.id)!, waiting: false } : j)));
    });
  });
}

function update(id: string, patch: Partial<Job>) {
  jobsStore.set((jobs) => jobs.map((j) => (j.id === id ? { ...j, ...patch } : j)));
}

/** Runs a job to its end; the job stays in the tray after the dialog closes. */
export async function runJob<T>(kind: JobKind, label: string, run: (jobId: string) => Promise<T>, options: { waiting?: boolean } = {}): Promise<T> {
  const id = newJobId();
  jobsStore.set((jobs) => [...jobs, { id, kind, label, started: Date.now(), progress: null, state: 'running', message: null, waiting: options.waiting }]);
  try {
    const value = await run(id);
    const asked = jobsStore.get().find((j) => j.id === id)?.cancelAsked === true;
    update(id, { ...endingOf(kind, value, asked), waiting: false, ended: Date.now() });
    return value;
  } catch (e) {
    const kindOf = (e as { kind?: string }).kind;
    update(id, { state: kindOf === 'cancelled' ? 'cancelled' : 'failed', message: (e as Error).message ?? String(e), waiting: false, ended: Date.now() });
    throw e;
  }
}

/** The question of a waiting job was answered: it runs now, and shows. */
export function startWaitingJob(id: string): void {
  update(id, { waiting: false, started: Date.now() });
}

export function cancelJob(id: string): Promise<boolean> {
  update(id, { cancelAsked: true });
  return commands.cancel_transfer(id);
}

export function dismissJob(id: string): void {
  jobsStore.set((jobs) => jobs.filter((j) => j.id !== id));
}
