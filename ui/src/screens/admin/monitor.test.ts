import { describe, expect, it } from 'vitest';
import type { ProcessInfo } from '../../ipc/admin';
import { connectionsText, monitorNotes, processName, rowActions } from './monitor';

const process = (patch: Partial<ProcessInfo>): ProcessInfo => ({
  pid: 1, user: 'u', database: 'd', client: null, state: 'idle', duration_ms: null, query: null, wait: null, blocked_by: [], active: false, ...patch,
});
const both = { can_cancel: true, can_terminate: true };

describe('the actions of a monitor row', () => {
  const cases: { name: string; p: ProcessInfo; snapshot: typeof both | null; offerOwn: boolean; cancel: boolean; enabled: boolean; terminate: boolean }[] = [
    { name: 'another session, idle', p: process({}), snapshot: both, offerOwn: false, cancel: true, enabled: false, terminate: true },
    { name: 'another session, running', p: process({ active: true }), snapshot: both, offerOwn: false, cancel: true, enabled: true, terminate: true },
    { name: 'an own session is not offered a Terminate', p: process({ own: true, active: true }), snapshot: both, offerOwn: false, cancel: true, enabled: true, terminate: false },
    { name: 'an own session when the user asked for it', p: process({ own: true }), snapshot: both, offerOwn: true, cancel: true, enabled: false, terminate: true },
    { name: 'a server that cannot terminate', p: process({}), snapshot: { can_cancel: true, can_terminate: false }, offerOwn: true, cancel: true, enabled: false, terminate: false },
    { name: 'a server that cannot cancel', p: process({ active: true }), snapshot: { can_cancel: false, can_terminate: true }, offerOwn: false, cancel: false, enabled: true, terminate: true },
  ];
  for (const c of cases) {
    it(c.name, () => expect(rowActions(c.p, c.snapshot, c.offerOwn)).toEqual({ cancel: c.cancel, cancelEnabled: c.enabled, terminate: c.terminate }));
  }
});

describe('the words of a monitor', () => {
  it('names a task by its node where the number is shared', () => {
    expect(processName(process({ pid: 4503599627370503, label: 'nodeB:7' }))).toBe('nodeB:7');
    expect(processName(process({ pid: 42 }))).toBe('42');
    expect(processName(process({ pid: 42, label: null }))).toBe('42');
  });
  it('gives a limit of connections only where the server has one', () => {
    expect(connectionsText({ used: 3, max: 0 })).toBe('Connections 3');
    expect(connectionsText({ used: 3, max: 100 })).toBe('Connections 3 / 100');
  });
});

describe('the notes of a snapshot', () => {
  it('tells a part that failed to be read from one the engine does not have', () => {
    const unavailable = [
      'Locks: permission denied for view pg_locks', 'Client connections (system.clients): unauthorized', 'Cluster nodes: timed out',
      'ClickHouse takes no row locks; there is no lock view.', 'Connection counts are not available through the Query API.',
      'MongoDB locks are shown per operation (waiting for lock), not as a lock list.',
      "Query text of other roles' sessions needs the pg_read_all_stats role.",
    ];
    expect(monitorNotes(unavailable)).toEqual({ failures: unavailable.slice(0, 3), notes: unavailable.slice(3) });
  });
});
