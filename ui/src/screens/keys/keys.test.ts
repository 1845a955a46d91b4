import { describe, expect, it } from 'vitest';
import { buildKeyTree, formatJson, formatTtl, hexDump, rstringBytes, scanProgress, ttlFromSeconds, type KeyInfo, type KeyNode } from './keys';

const key = (text: string, binary = false): KeyInfo => ({ key: { text, binary }, key_type: 'string', type_name: 'string', ttl_ms: null });
const shape = (nodes: KeyNode[]): unknown =>
  nodes.map((n) => (n.kind === 'key' ? n.name : { [`${n.name} (${n.count})`]: shape(n.children) }));

describe('buildKeyTree', () => {
  it.each([
    ['split at ":"', ['user:1', 'user:2', 'user:1:tags', 'top'], ':', [{ 'user (3)': [{ '1 (1)': ['tags'] }, '1', '2'] }, 'top']],
    ['no separator is a flat list', ['b:1', 'a:2'], '', ['a:2', 'b:1']],
    ['a longer separator', ['a::b', 'a:c'], '::', [{ 'a (1)': ['b'] }, 'a:c']],
    ['empty parts are folders of their own', [':x', 'y:'], ':', [{ ' (1)': ['x'] }, { 'y (1)': [''] }]],
  ])('%s', (_name, keys, separator, expected) => {
    expect(shape(buildKeyTree(keys.map((k) => key(k)), separator))).toEqual(expected);
  });
  it('keeps each key once with its record', () => {
    const tree = buildKeyTree([key('a:b'), key('a:c')], ':');
    expect(tree[0].kind === 'folder' && tree[0].path).toBe('a:');
  });
});

describe('rstringBytes and hexDump', () => {
  it.each([
    [{ text: 'hé', binary: false }, [0x68, 0xc3, 0xa9]],
    [{ text: '\\xff\\x00a\\\\', binary: true }, [0xff, 0x00, 0x61, 0x5c]],
    [{ text: '\\XfF', binary: true }, null],
    [{ text: '\\x1', binary: true }, null],
    [{ text: '\\q', binary: true }, null],
  ])('%j', (value, bytes) => {
    const got = rstringBytes(value);
    expect(got === null ? null : [...got]).toEqual(bytes);
  });
  it('dumps sixteen bytes a line and says what it left out', () => {
    const bytes = Uint8Array.from({ length: 20 }, (_, i) => (i === 0 ? 0x41 : i));
    expect(hexDump(bytes, 18).split('\n')).toEqual([
      '00000000  41 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  A...............',
      '00000010  10 11                                            ..',
      '… 2 more bytes',
    ]);
  });
});

describe('times to live', () => {
  it.each([
    [null, 'No expiry'], [850, '850 ms'], [42_000, '42 s'], [185_000, '3 min 5 s'], [120_000, '2 min'],
    [7_800_000, '2 h 10 min'], [273_600_000, '3 d 4 h'],
  ])('%s reads %s', (ms, text) => expect(formatTtl(ms)).toBe(text));
  it.each([['60', 60000], [' 1.5 ', 1500], ['0', null], ['-3', null], ['abc', null], ['', null]])('%j seconds', (t, ms) =>
    expect(ttlFromSeconds(t)).toBe(ms));
});

it('formats JSON and leaves other text as it is', () => {
  expect(formatJson('{"a":[1]}')).toBe('{\n  "a": [\n    1\n  ]\n}');
  expect(formatJson('not json')).toBe('not json');
});

describe('scanProgress', () => {
  it('keeps the scanned figure within the database and whole once the scan came round', () => {
    const cases: Array<[number, number, boolean, number | null, string]> = [
      [1, 5000, false, 20000, '1 listed, scanned 5,000 of about 20,000'],
      [0, 500, false, 120, '0 listed, scanned 120 of about 120'],
      [3, 1500, true, 20031, '3 listed, scanned 20,031 of about 20,031'],
      [2, 40, false, null, '2 listed, scanned 40'],
    ];
    for (const [listed, scanned, done, total, text] of cases) expect(scanProgress(listed, scanned, done, total)).toBe(text);
  });
});
