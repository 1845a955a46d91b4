// The two shapes of a failed call, normalised once so screens need not tell
// them apart by hand: the seven-key error reply of a handler, or a plain text
// (an unknown command, bad arguments, an unreachable native side), which always
// means a bug in the page and is shown as an internal error.
import type { ErrorKind, ErrorReply } from './types';

const KINDS: readonly ErrorKind[] = [
  'auth', 'network', 'tls', 'timeout', 'cancelled', 'syntax', 'permission', 'not_found',
  'constraint', 'invalid_input', 'unsupported', 'server', 'storage', 'keychain', 'internal',
];

export const NOT_BUILT_MESSAGE = 'This feature is not available in this build yet.';

export class CommandFailure extends Error {
  readonly command: string;
  readonly error: ErrorReply;
  /** True when the core answered with a plain text instead of an error reply. */
  readonly plain: boolean;

  constructor(command: string, error: ErrorReply, plain: boolean) {
    super(error.message);
    this.name = 'CommandFailure';
    this.command = command;
    this.error = error;
    this.plain = plain;
  }

  get kind(): ErrorKind {
    return this.error.kind;
  }

  /** The command has no handler in this build (either failure shape). */
  get notBuilt(): boolean {
    if (this.plain) return this.error.message === `Command ${this.command} not found`;
    return this.error.kind === 'unsupported' && this.error.message === NOT_BUILT_MESSAGE;
  }
}

function isErrorReply(value: unknown): value is ErrorReply {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.message === 'string' && typeof v.kind === 'string' && (KINDS as readonly string[]).includes(v.kind);
}

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/** Turns whatever a rejected call carried into a CommandFailure. */
export function toFailure(command: string, reason: unknown): CommandFailure {
  if (reason instanceof CommandFailure) return reason;
  if (isErrorReply(reason)) {
    const r = reason as unknown as Record<string, unknown>;
    return new CommandFailure(
      command,
      {
        kind: reason.kind,
        code: str(r.code),
        message: reason.message,
        detail: str(r.detail),
        hint: str(r.hint),
        action: str(r.action),
        position: typeof r.position === 'number' ? r.position : null,
      },
      false,
    );
  }
  const text = typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : JSON.stringify(reason);
  return new CommandFailure(
    command,
    { kind: 'internal', code: null, message: text, detail: null, hint: null, action: null, position: null },
    true,
  );
}

/** Any thrown value as an error reply, for views that show errors. */
export function errorOf(reason: unknown, command = ''): ErrorReply {
  return toFailure(command, reason).error;
}

/** The text that "Copy error" puts on the clipboard. */
export function errorAsText(e: ErrorReply): string {
  const lines = [`${e.kind}${e.code ? ` (${e.code})` : ''}: ${e.message}`];
  if (e.detail) lines.push(`Detail: ${e.detail}`);
  if (e.hint) lines.push(`Hint: ${e.hint}`);
  if (e.action) lines.push(e.action);
  return lines.join('\n');
}
