// Small formatting helpers: counts, bytes, durations, times.

export function formatCount(n: number): string {
  return n.toLocaleString('en-US');
}

/** A count with its noun, singular for one: "1 row", "2 rows". */
export function counted(n: number, one: string, many = `${one}s`): string {
  return `${formatCount(n)} ${n === 1 ? one : many}`;
}

export function formatBytes(n: number | null | undefined): string {
  if (n === null || n === undefined) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${u === 0 ? v : v.toFixed(v < 10 ? 1 : 0)} ${units[u]}`;
}

export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined) return '';
  if (ms < 1000) return Math.round(ms) < 1 ? '< 1 ms' : `${Math.round(ms)} ms`;
  // The bounds are where the rounded figure reaches the next unit, so that
  // no duration reads "10.00 s", "60.0 s" or "1 min 60 s".
  if (ms < 9_995) return `${(ms / 1000).toFixed(2)} s`;
  if (ms < 59_950) return `${(ms / 1000).toFixed(1)} s`;
  const seconds = Math.round(ms / 1000);
  return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

export function formatTime(ms: number): string {
  return new Date(ms).toLocaleString();
}

/** "5 min ago" style; the absolute time belongs in a tooltip. */
export function relativeTime(ms: number | null, now = Date.now()): string {
  if (ms === null) return 'never';
  const d = Math.max(0, now - ms);
  if (d < 60_000) return 'just now';
  if (d < 3_600_000) return `${Math.floor(d / 60_000)} min ago`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)} h ago`;
  if (d < 30 * 86_400_000) return `${Math.floor(d / 86_400_000)} d ago`;
  return new Date(ms).toLocaleDateString();
}

/** A row count, with "≈" when the core only estimated it. */
export function formatRowCount(count: { count: number; exact: boolean }): string {
  return (count.exact ? '' : '≈') + formatCount(count.count);
}
