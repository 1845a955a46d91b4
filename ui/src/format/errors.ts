import { pathWorded } from './paths';
import { tlsWorded } from './tls';

/** An error's message and next step as the window words them for a user of `mode`. */
export function errorWorded(message: string, action: string | null, mode: string | null): { message: string; action: string | null } {
  return tlsWorded(pathWorded(message, mode), action);
}
