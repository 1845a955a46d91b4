import type { TlsInfo } from '../ipc/types';

// Errors that are OpenSSL's own text ("error:0A00010B:SSL routines::wrong
// version number") tell a user nothing they can act on; they are shown inside
// a sentence that names the step and what to try, the raw text kept.

const OPENSSL = /\berror:[0-9A-F]{8}:|SSL routines|wrong version number|certificate verify failed|tlsv1 alert|sslv3 alert|unexpected eof while reading/i;

export const TLS_ACTION =
  "Check the connection's SSL mode and certificate files. If the server does not use TLS, choose SSL mode Disable; if it uses a certificate of its own, add its CA file.";

/** Whether a message is a raw OpenSSL text rather than a sentence of the program. */
export function isRawTlsText(message: string): boolean {
  return OPENSSL.test(message) && !message.startsWith('The secure connection');
}

/** The message and the next step as the page shows them. */
export function tlsWorded(message: string, action: string | null): { message: string; action: string | null } {
  if (!isRawTlsText(message)) return { message, action };
  const raw = message.trim().replace(/\.$/, '');
  return { message: `The secure connection (TLS) to the server failed: ${raw}.`, action: action ?? TLS_ACTION };
}

/** A session's TLS as one phrase; some servers do not report the protocol version,
 * others report it as "TLSv1.3". */
export function tlsSummary(tls: TlsInfo | null): string {
  if (!tls) return 'no TLS';
  const version = !tls.version ? 'TLS' : /^TLS/i.test(tls.version) ? tls.version : `TLS ${tls.version}`;
  return `${version}, ${tls.verified ? 'verified' : 'not verified'} (${tls.mode})`;
}
