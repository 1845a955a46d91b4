// Which actions a monitor row offers. Pure, so the rule is tested without a page.
import type { MonitorSnapshot, ProcessInfo } from '../../ipc/admin';

export interface RowActions {
  /** Shown at all; `cancelEnabled` says whether it can work now. */
  cancel: boolean;
  cancelEnabled: boolean;
  terminate: boolean;
}

/**
 * Cancel where the server can cancel (enabled while a statement runs);
 * Terminate where it can terminate, except on this program's own sessions
 * unless the user asked for it: ending one cuts the ground under a tab.
 */
export function rowActions(p: ProcessInfo, snapshot: Pick<MonitorSnapshot, 'can_cancel' | 'can_terminate'> | null, offerOwn: boolean): RowActions {
  return {
    cancel: snapshot?.can_cancel !== false,
    cancelEnabled: p.active,
    terminate: snapshot?.can_terminate !== false && (!p.own || offerOwn),
  };
}

/** How a row names its process: the server's own id where the pid is not it. */
export function processName(p: Pick<ProcessInfo, 'pid' | 'label'>): string {
  return p.label ?? String(p.pid);
}

/** The connections in use, and of how many where the server has a limit. */
export function connectionsText(c: { used: number; max: number }): string {
  return c.max > 0 ? `Connections ${c.used} / ${c.max}` : `Connections ${c.used}`;
}

/**
 * The snapshot's notes apart: a part that failed to be read comes as
 * "Locks: <the server's message>"; the others say what the engine does not
 * show at all (ClickHouse takes no row locks) or what a role would add, and
 * are no failure.
 */
export function monitorNotes(unavailable: string[]): { failures: string[]; notes: string[] } {
  const failed = (text: string) => /^[A-Z][A-Za-z0-9 ()._-]{0,60}: \S/.test(text);
  return { failures: unavailable.filter(failed), notes: unavailable.filter((t) => !failed(t)) };
}
