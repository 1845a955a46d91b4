// The pure parts of the key browser: the records of its replies, the key tree
// split at a separator, the bytes of a key-store string for the hex view, and
// how times to live read, and how far a scan has come.

import { formatCount } from '../../format/text';

/** A key-store string; with `binary` the text spells out bytes (\xNN, \\). */
export interface RString {
  text: string;
  binary: boolean;
}

export type KeyType = 'string' | 'hash' | 'list' | 'set' | 'zset' | 'stream' | 'other';
export const KEY_TYPES: KeyType[] = ['string', 'hash', 'list', 'set', 'zset', 'stream', 'other'];

export interface KeyInfo {
  key: RString;
  key_type: KeyType;
  type_name: string;
  ttl_ms: number | null;
}

export interface ScanPage {
  keys: KeyInfo[];
  cursor: string | null;
  duration_ms: number;
  /** About how many keys the server looked at for the page. */
  scanned: number;
}

export interface HashEntry {
  field: RString;
  value: RString;
}

export type KeyValue =
  | { type: 'string'; value: RString; truncated: boolean }
  | { type: 'hash'; entries: HashEntry[] }
  | { type: 'list'; items: { index: number; value: RString }[] }
  | { type: 'set'; members: RString[] }
  | { type: 'zset'; members: { member: RString; score: string }[] }
  | { type: 'stream'; entries: { id: string; fields: HashEntry[] }[] }
  | { type: 'other'; text: string | null };

export interface ValuePage {
  details: {
    key: RString;
    key_type: KeyType;
    type_name: string;
    ttl_ms: number | null;
    memory_bytes: number | null;
    encoding: string | null;
    length: number | null;
  };
  value: KeyValue;
  next: string | null;
  duration_ms: number;
}

export interface ConsoleOutput {
  text: string;
  database: number;
  error: boolean;
  duration_ms: number;
}

export const plain = (text: string): RString => ({ text, binary: false });

/** A folder of the key tree, or one key. */
export type KeyNode =
  | { kind: 'folder'; name: string; path: string; children: KeyNode[]; count: number }
  | { kind: 'key'; name: string; info: KeyInfo };

/**
 * The keys as a tree split at `separator` (none: a flat list). Folders come
 * first, each side in name order; a key that is also a folder's prefix stays
 * a key beside the folder.
 */
export function buildKeyTree(keys: readonly KeyInfo[], separator: string): KeyNode[] {
  interface Folder { folders: Map<string, Folder>; keys: KeyNode[]; count: number }
  const root: Folder = { folders: new Map(), keys: [], count: 0 };
  for (const info of keys) {
    const parts = separator ? info.key.text.split(separator) : [info.key.text];
    let at = root;
    for (const part of parts.slice(0, -1)) {
      at.count++;
      let next = at.folders.get(part);
      if (!next) at.folders.set(part, (next = { folders: new Map(), keys: [], count: 0 }));
      at = next;
    }
    at.count++;
    at.keys.push({ kind: 'key', name: parts[parts.length - 1], info });
  }
  const render = (folder: Folder, path: string): KeyNode[] => [
    ...[...folder.folders.entries()]
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([name, f]): KeyNode => {
        const p = path + name + separator;
        return { kind: 'folder', name, path: p, children: render(f, p), count: f.count };
      }),
    ...[...folder.keys].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)),
  ];
  return render(root, '');
}

/** The bytes an RString stands for; binary text that does not read gives null. */
export function rstringBytes(value: RString): Uint8Array | null {
  if (!value.binary) return new TextEncoder().encode(value.text);
  const out: number[] = [];
  const t = value.text;
  for (let i = 0; i < t.length; i++) {
    const c = t.charCodeAt(i);
    if (t[i] !== '\\') {
      if (c > 0x7e) return null;
      out.push(c);
    } else if (t[i + 1] === '\\') {
      out.push(0x5c);
      i++;
    } else if (t[i + 1] === 'x' && /^[0-9a-fA-F]{2}$/.test(t.slice(i + 2, i + 4))) {
      out.push(parseInt(t.slice(i + 2, i + 4), 16));
      i += 3;
    } else {
      return null;
    }
  }
  return Uint8Array.from(out);
}

/** Sixteen bytes a line: offset, hex, and the printable bytes. */
export function hexDump(bytes: Uint8Array, limit = 65536): string {
  const lines: string[] = [];
  const end = Math.min(bytes.length, limit);
  for (let at = 0; at < end; at += 16) {
    const row = bytes.subarray(at, Math.min(at + 16, end));
    const hex = [...row].map((b) => b.toString(16).padStart(2, '0')).join(' ');
    const text = [...row].map((b) => (b >= 0x20 && b <= 0x7e ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${text}`);
  }
  if (bytes.length > end) lines.push(`… ${bytes.length - end} more bytes`);
  return lines.join('\n');
}

/** A time to live as people read it: "No expiry", "850 ms", "42 s", "3 min 5 s", "2 h 10 min", "3 d 4 h". */
export function formatTtl(ms: number | null): string {
  if (ms === null) return 'No expiry';
  if (ms < 1000) return `${ms} ms`;
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return s % 60 ? `${m} min ${s % 60} s` : `${m} min`;
  const h = Math.floor(m / 60);
  if (h < 24) return m % 60 ? `${h} h ${m % 60} min` : `${h} h`;
  const d = Math.floor(h / 24);
  return h % 24 ? `${d} d ${h % 24} h` : `${d} d`;
}

/** Seconds typed by the user as milliseconds; null when it is no positive number. */
export function ttlFromSeconds(text: string): number | null {
  const t = text.trim();
  if (!/^\d+(\.\d+)?$/.test(t)) return null;
  const ms = Math.round(Number(t) * 1000);
  return ms > 0 ? ms : null;
}

/** A JSON text pretty-printed, or as it came when it does not parse. */
export function formatJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

/**
 * "12 listed, scanned 5,000 of about 20,000". The server's step counts are
 * hints, so the scanned figure stays within the database's size and is all
 * of it once the scan has come round.
 */
export function scanProgress(listed: number, scanned: number, done: boolean, total: number | null): string {
  const head = `${formatCount(listed)} listed`;
  if (total === null) return `${head}, scanned ${formatCount(scanned)}`;
  const n = done ? total : Math.min(scanned, total);
  return `${head}, scanned ${formatCount(n)} of about ${formatCount(total)}`;
}
