// The only code that touches the shell's bridge (window.corvalith, defined by
// /corvalith-bridge.js before the page's own scripts). There is no stand-in:
// without the bridge every call fails, so nothing on screen is ever invented.
import { CommandFailure, toFailure } from './failure';
import { slowCalls } from './loading';
import type { EventName, EventPayloads } from './types';

interface NativeBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): () => void;
  mode?: string;
}

declare global {
  interface Window {
    corvalith?: NativeBridge;
  }
}

const UNREACHABLE = 'The native side is not reachable from this page.';

type CallObserver = (command: string, failure: CommandFailure | null) => void;
const observers = new Set<CallObserver>();

/** Lets the availability tracker see every outcome (not-built answers). */
export function observeCalls(observer: CallObserver): () => void {
  observers.add(observer);
  return () => observers.delete(observer);
}

function bridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.corvalith;
}

export function bridgeMode(): string | null {
  return bridge()?.mode ?? null;
}

/** Calls a command or a shell facility; rejects with a CommandFailure. */
export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  const settled = slowCalls.start(command);
  try {
    if (!b) throw UNREACHABLE;
    const value = (await b.invoke(command, args)) as T;
    for (const o of observers) o(command, null);
    return value;
  } catch (reason) {
    const failure = toFailure(command, reason);
    for (const o of observers) o(command, failure);
    throw failure;
  } finally {
    settled();
  }
}

/** Subscribes to one of the four events; returns the function that stops it. */
export function listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): () => void {
  const b = bridge();
  if (!b) return () => undefined;
  return b.listen(event, (message) => handler(message.payload as EventPayloads[E]));
}
