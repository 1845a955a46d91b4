// The interface's code runs in a browser; its tests run in Node, which before
// version 19 (Debian 12 has 18) lacks the browser's global `crypto`.
import { webcrypto } from 'node:crypto';

if (globalThis.crypto === undefined) Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true });
