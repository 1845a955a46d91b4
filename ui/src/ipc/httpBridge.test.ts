// The browser-mode bridge, run as the page runs it, over a stand-in event
// stream and fetch: how it tells a stopped server from a later start on the
// same port, and that it calls nothing once the server is gone.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The page's types know no Node; the test reads the file as the server sends it.
const fsModule = 'node:fs';
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as { readFileSync: (path: URL, encoding: 'utf8') => string };
const SOURCE = readFileSync(new URL('../../../app/shell/bridge/http.js', import.meta.url), 'utf8');

type Reply = { status: number; body?: string } | 'refused';

class FakeStream {
  static last: FakeStream;
  handlers = new Map<string, ((e: unknown) => void)[]>();
  closed = false;
  constructor(readonly url: string) {
    FakeStream.last = this;
  }
  addEventListener(name: string, h: (e: unknown) => void) {
    this.handlers.set(name, [...(this.handlers.get(name) ?? []), h]);
  }
  emit(name: string, data?: unknown) {
    for (const h of this.handlers.get(name) ?? []) h({ data: data === undefined ? undefined : JSON.stringify(data) });
  }
  close() {
    this.closed = true;
  }
}

interface Bridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (m: { payload: unknown }) => void): () => void;
}

function load(answer: (url: string, init?: RequestInit) => Reply) {
  const calls: string[] = [];
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    calls.push(`${init?.method ?? 'GET'} ${url}`);
    const r = answer(url, init);
    if (r === 'refused') throw new TypeError('Failed to fetch');
    return new Response(r.body ?? '', { status: r.status });
  });
  const win: Record<string, unknown> = { addEventListener: () => undefined };
  new Function('window', 'EventSource', 'fetch', SOURCE)(win, FakeStream, fetch);
  const bridge = win.corvalith as Bridge;
  const told: unknown[] = [];
  bridge.listen('server-gone', (m) => told.push(m.payload));
  FakeStream.last.emit('open');
  return { bridge, told, calls, stream: FakeStream.last };
}

const failureOf = (p: Promise<unknown>) => p.then(() => 'answered', (e: unknown) => String(e));

describe('the browser-mode bridge', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('says Corvalith was started again when a call is refused its key, and calls nothing after', async () => {
    const { bridge, told, calls, stream } = load((url) =>
      url.startsWith('/__cv/invoke?command=list_connections') ? { status: 401, body: 'This Corvalith page needs its key.' } : { status: 200, body: '{"ok":true,"value":1}' },
    );
    const reason = await failureOf(bridge.invoke('list_connections', {}));
    expect(reason).toMatch(/^Corvalith was started again since this page was opened/);
    expect(reason).toMatch(/open the address Corvalith printed this time/);
    expect(reason).not.toMatch(/JSON/);
    expect(told).toEqual([{ restarted: true }]);
    expect(stream.closed).toBe(true);
    const before = calls.length;
    expect(await failureOf(bridge.invoke('set_ui_state', { key: 'workspace:none' }))).toMatch(/started again/);
    expect(calls.length).toBe(before);
  });

  it('tells a stop, then a later start on the same port once it answers there', async () => {
    let phase: 'stopped' | 'restarted' = 'stopped';
    const { bridge, told, calls } = load(() => (phase === 'stopped' ? 'refused' : { status: 401 }));
    stream().emit('error');
    await vi.advanceTimersByTimeAsync(2100);
    expect(told).toEqual([{ restarted: false }]);
    expect(await failureOf(bridge.invoke('list_connections', {}))).toMatch(/has stopped/);
    await vi.advanceTimersByTimeAsync(6500);
    expect(told).toEqual([{ restarted: false }]);
    phase = 'restarted';
    await vi.advanceTimersByTimeAsync(3100);
    expect(told).toEqual([{ restarted: false }, { restarted: true }]);
    expect(await failureOf(bridge.invoke('list_connections', {}))).toMatch(/started again/);
    // Only the probes reached the server: no command since the stop.
    expect(calls.every((c) => c === 'GET /__cv/invoke')).toBe(true);
    const probes = calls.length;
    await vi.advanceTimersByTimeAsync(10000);
    expect(calls.length).toBe(probes);
  });

  it('takes a later start that the browser already signed in to (opened in another tab) as a restart, not as its own server', async () => {
    let phase: 'stopped' | 'signed-in' = 'stopped';
    const { bridge, told } = load(() => (phase === 'stopped' ? 'refused' : { status: 405 }));
    stream().emit('error');
    await vi.advanceTimersByTimeAsync(2100);
    phase = 'signed-in';
    await vi.advanceTimersByTimeAsync(3100);
    expect(told).toEqual([{ restarted: false }, { restarted: true }]);
    expect(await failureOf(bridge.invoke('set_ui_state', {}))).toMatch(/started again/);
  });

  it('keeps answering while the stream comes back within its two seconds', async () => {
    const { bridge, told } = load(() => ({ status: 200, body: '{"ok":true,"value":7}' }));
    stream().emit('error');
    await vi.advanceTimersByTimeAsync(1000);
    stream().emit('open');
    await vi.advanceTimersByTimeAsync(5000);
    expect(told).toEqual([]);
    expect(await bridge.invoke('list_connections', {})).toBe(7);
  });
});

function stream() {
  return FakeStream.last;
}
