import { describe, expect, it } from 'vitest';
import { countText, pageColumns, withoutId, type DocumentItem } from './DocumentsView';

const item = (keys: string[]): DocumentItem => ({
  key: '1', label: '_id: 1', size_bytes: null, text: '', truncated: false,
  fields: keys.map((key) => ({ key, type_label: 'Int32', value: { kind: 'number', value: '1' }, children: [], more: 0 })),
});

describe('documents view helpers', () => {
  it('says about when the count is an estimate', () => {
    expect(countText({ count: 600000, exact: false })).toMatch(/^about 600.?000 documents$/);
    expect(countText({ count: 3, exact: true })).toBe('3 documents');
  });

  it('takes the table columns from the page in first-seen order', () => {
    expect(pageColumns([item(['_id', 'a']), item(['b', 'a', '_id'])])).toEqual(['_id', 'a', 'b']);
  });

  it('drops the top-level _id of a duplicated document, nested ones stay', () => {
    expect(withoutId("{\n  _id: ObjectId('65a1b2c3d4e5f6a7b8c9d0e1'),\n  a: 1\n}")).toBe('{\n  a: 1\n}');
    expect(withoutId('{\n  a: 1,\n  _id: 2\n}')).toBe('{\n  a: 1\n}');
    expect(withoutId('{\n  a: {\n    _id: 1\n  }\n}')).toBe('{\n  a: {\n    _id: 1\n  }\n}');
  });
});
