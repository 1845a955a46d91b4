// Column masking: the page hides values of columns whose name contains one of
// the settings' `mask_patterns` (stored lower-cased). Exports are not masked.
export const MASK_TEXT = '••••';

export function isMaskedColumn(name: string, patterns: readonly string[]): boolean {
  const lower = name.toLowerCase();
  return patterns.some((p) => p.length > 0 && lower.includes(p.toLowerCase()));
}

export function maskedColumns(names: readonly string[], enabled: boolean, patterns: readonly string[]): boolean[] {
  return names.map((n) => enabled && isMaskedColumn(n, patterns));
}
