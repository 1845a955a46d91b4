// Long jobs (export, import, backup, restore, data compare and its apply): a
// job id chosen here, progress from "transfer-progress", cancel through
// `cancel_transfer`. The final figures come with the command's own reply.
import { commands } from '../ipc/commands';
import { listen } from '../ipc/bridge';
import type { TransferProgress } from '../ipc/types';
import { counted, formatBytes } from '../format/text';
import { createStore } from './store';

export type JobKind = 'export' | 'import' | 'backup' | 'restore' | 'compare' | 'compare_apply';

export interface Job {
  id: string;
  kind: JobKind;
  label: string;
  started: number;
  progress: TransferProgress | null;
  state: 'running' | 'done' | 'failed' | 'cancelled';
  message: string | null;
  /** Not shown yet: a question comes first, and nothing runs until it is answered. */
  waiting?: boolean;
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

/** A fraction 0..1 when the total is known; null for an indeterminate bar. */
export function progressFraction(p: TransferProgress | null): number | null {
  if (!p || !p.total_bytes || p.total_bytes <= 0) return null;
  return Math.min(1, p.bytes / p.total_bytes);
}

let subscribed = false;
let frame = 0;
const latest = new Map<string, TransferProgress>();

/** Listens once; reports are folded in at most once per animation frame. */
export function startJobEvents(): void {
  if (subscribed) return;
  subscribed = true;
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
    update(id, { state: 'done', waiting: false });
    return value;
  } catch (e) {
    const kindOf = (e as { kind?: string }).kind;
    update(id, { state: kindOf === 'cancelled' ? 'cancelled' : 'failed', message: (e as Error).message ?? String(e), waiting: false });
    throw e;
  }
}

/** The question of a waiting job was answered: it runs now, and shows. */
export function startWaitingJob(id: string): void {
  update(id, { waiting: false, started: Date.now() });
}

export function cancelJob(id: string): Promise<boolean> {
  return commands.cancel_transfer(id);
}

export function dismissJob(id: string): void {
  jobsStore.set((jobs) => jobs.filter((j) => j.id !== id));
}
