import type { ErrorReply } from '../ipc/types';
import { pathWorded } from './paths';
import { tlsWorded } from './tls';

/** An error's message and next step as the window words them for a user of `mode`. */
export function errorWorded(message: string, action: string | null, mode: string | null): { message: string; action: string | null } {
  return tlsWorded(pathWorded(message, mode), action);
}

/**
 * The code an error view shows beside the message: a server's or a driver's
 * (an SQLSTATE, CONNECTION_LOST), which a user may look up or quote. The
 * program's own markers in lower case (server_work_left, file_exists) tell
 * the screens what to offer and are said by the message itself: none.
 */
export function shownCode(code: string | null): string | null {
  return code && !/^[a-z]+(_[a-z]+)+$/.test(code) ? code : null;
}

/** The plain words of a failure of the system keychain, whose client's own text is not for the first line. */
export const KEYCHAIN_FAILED = 'The system keychain (Secret Service) could not be reached or refused the request.';

/**
 * A keychain failure as the window shows it: the plain sentence first, the
 * keychain client's own words (a D-Bus launcher's, say) moved to the detail
 * behind Details.
 */
export function keychainWorded(error: ErrorReply): ErrorReply {
  if (error.kind !== 'keychain' || keychainText(error.message).raw === null) return error;
  return { ...error, message: KEYCHAIN_FAILED, detail: error.detail ? `${error.message}\n${error.detail}` : error.message };
}

/** A status line in the same words: the plain sentence, and the client's text when it was one. */
export function keychainText(text: string): { text: string; raw: string | null } {
  return text.startsWith('Secret Service error: ') ? { text: KEYCHAIN_FAILED, raw: text } : { text, raw: null };
}
