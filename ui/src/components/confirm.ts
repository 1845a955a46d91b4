// The confirmation protocol of guarded commands. The dialog is the only place
// that builds a `confirmation`, so no screen can acknowledge on its own.
import { CommandFailure, errorOf } from '../ipc/failure';
import type { ConfirmRequest, Confirmation, Environment, ErrorReply, Guarded } from '../ipc/types';
import { createStore } from '../state/store';

// Unicode White_Space, the set the core trims; unlike String.prototype.trim it
// keeps U+FEFF and removes U+0085.
const WHITE_SPACE = '\\u0009-\\u000d\\u0020\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const TRIM = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, 'g');

export function trimTyped(text: string): string {
  return text.replace(TRIM, '');
}

/** The confirm button is enabled when no name is required, or the trimmed text equals it exactly (case counts). */
export function canConfirm(request: ConfirmRequest, typed: string): boolean {
  if (request.require_typed_name === null) return true;
  return trimTyped(typed) === request.require_typed_name;
}

function confirmationFor(request: ConfirmRequest, typed: string): Confirmation {
  return { acknowledged: true, typed_name: request.require_typed_name === null ? null : typed };
}

/** The label of the confirm button, naming the act. */
export function confirmLabel(request: ConfirmRequest, act?: string): string {
  if (act) return act;
  if (/^terminate/i.test(request.title)) return 'Terminate';
  if (/^cancel/i.test(request.title)) return 'Cancel query';
  if (/^restore/i.test(request.title)) return 'Restore';
  if (request.reasons.some((r) => r.startsWith('Deletes '))) return 'Delete';
  return request.destructive ? 'Run anyway' : 'Run';
}

export interface PendingConfirmation {
  request: ConfirmRequest;
  act?: string;
  error: ErrorReply | null;
  answer(confirmation: Confirmation | null): void;
}

/** The request on screen, if any; ConfirmDialog renders it. */
export const pendingConfirmation = createStore<PendingConfirmation | null>(null);

function ask(request: ConfirmRequest, act: string | undefined, error: ErrorReply | null): Promise<Confirmation | null> {
  return new Promise((resolve) => {
    pendingConfirmation.set({
      request,
      act,
      error,
      answer(confirmation) {
        pendingConfirmation.set(null);
        resolve(confirmation);
      },
    });
  });
}

/**
 * Asks before a typed path replaces the file there (a native save dialog
 * asks by itself); true when the user chose Replace. `linkTo`: the path is a
 * link and this is the file it leads to, which the write replaces.
 */
export async function askToReplace(path: string, place: WritePlace, asker: typeof ask = ask, writer = 'The backup', linkTo: string | null = null): Promise<boolean> {
  const request: ConfirmRequest = {
    title: `Replace ${path}?`,
    reasons: [linkTo === null
      ? `${path} already exists. ${writer} replaces it.`
      : `${path} already exists: it is a link to ${linkTo}. ${writer} replaces ${linkTo}.`],
    require_typed_name: null,
    destructive: true,
    ...place,
  };
  return (await asker(request, 'Replace', null)) !== null;
}

/** Asks before a save replaces a file that something else wrote since the tab read or saved it. */
export async function askToReplaceChanged(path: string, asker: typeof ask = ask): Promise<boolean> {
  const request: ConfirmRequest = {
    title: `Replace ${path.split('/').pop() ?? path}?`,
    reasons: [`${path} changed since this tab opened or last saved it: another tab or program wrote it. Saving replaces that text with this tab's.`],
    require_typed_name: null,
    destructive: true,
    ...NO_CONNECTION,
  };
  return (await asker(request, 'Replace', null)) !== null;
}

/** The connection a write belongs to, for the question's heading. */
export interface WritePlace {
  connection_name: string;
  environment: Environment;
}

/** A write that belongs to no connection. */
export const NO_CONNECTION: WritePlace = { connection_name: '', environment: 'Local' };

/**
 * Writes to a path the user chose. When the native save dialog gave the path
 * (`asked`), it asked about a file there already and its answer means
 * replace, save over a link, whose file only the core's answer names. Otherwise the core refuses a file that stands there (code
 * file_exists); the user is asked as the backup asks, naming the file a
 * link there leads to, and Replace writes again over it (`replacing` runs
 * first). Null when the user kept the file.
 */
export async function writeChosenPath<T>(
  path: string,
  asked: boolean,
  write: (replace: boolean) => Promise<T>,
  options: { writer: string; place?: WritePlace; asker?: typeof ask; replacing?: () => void },
): Promise<T | null> {
  try {
    return await write(asked);
  } catch (e) {
    const error = errorOf(e);
    // The core names the file a link at the path leads to in the detail,
    // which the native dialog's question did not: that one is asked here too.
    if (error.code !== 'file_exists' || (asked && error.detail === null)) throw e;
    if (!(await askToReplace(path, options.place ?? NO_CONNECTION, options.asker, options.writer, error.detail))) return null;
    options.replacing?.();
    return write(true);
  }
}

/** Answers the dialog; exported for the dialog component only. */
export function answerPending(pending: PendingConfirmation, typed: string | null): void {
  if (typed === null) pending.answer(null);
  else if (canConfirm(pending.request, typed)) pending.answer(confirmationFor(pending.request, typed));
}

export type GuardedOutcome<T> = { status: 'done'; value: T } | { status: 'cancelled' };

const WRONG_NAME = /^Type .* exactly to confirm\.$/;

/**
 * Runs a guarded command: first without a confirmation; when the core asks,
 * shows the request and calls again with the same arguments plus the answer.
 * A wrong typed name shows the core's sentence and asks again. Cancel sends
 * nothing more.
 */
export async function runGuarded<T>(
  call: (confirmation: Confirmation | null) => Promise<Guarded<T>>,
  options: { act?: string; asker?: typeof ask } = {},
): Promise<GuardedOutcome<T>> {
  const asker = options.asker ?? ask;
  let reply = await call(null);
  let error: ErrorReply | null = null;
  for (;;) {
    if (reply.status === 'done') return { status: 'done', value: reply.value };
    const request = reply.request;
    const confirmation = await asker(request, options.act, error);
    if (!confirmation) return { status: 'cancelled' };
    try {
      reply = await call(confirmation);
      error = null;
    } catch (e) {
      if (e instanceof CommandFailure && e.error.kind === 'invalid_input' && WRONG_NAME.test(e.error.message)) {
        error = e.error;
        reply = { status: 'needs_confirmation', request };
        continue;
      }
      throw e;
    }
  }
}
