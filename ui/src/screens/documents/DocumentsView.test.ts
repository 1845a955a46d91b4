import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { DocumentProfile } from '../../ipc/types';
import { countText, DocumentsView, pageColumns, sortExample, withoutId, type DocumentItem } from './DocumentsView';

const item = (keys: string[]): DocumentItem => ({
  key: '1', label: '_id: 1', size_bytes: null, text: '', truncated: false,
  fields: keys.map((key) => ({ key, type_label: 'Int32', value: { kind: 'number', value: '1' }, children: [], more: 0 })),
});

describe('documents view helpers', () => {
  it('says about when the count is an estimate', () => {
    expect(countText({ count: 600000, exact: false })).toMatch(/^about 600.?000 documents$/);
    expect(countText({ count: 3, exact: true })).toBe('3 documents');
    const cases = [
      { count: { count: 1, exact: true }, flavor: 'mongodb', text: '1 document' },
      { count: { count: 1, exact: true }, flavor: 'cypher', text: '1 node' },
      { count: { count: 30, exact: false }, flavor: 'cypher', text: 'about 30 nodes' },
      { count: { count: 2, exact: true }, flavor: 'partiql', text: '2 items' },
    ] as const;
    for (const c of cases) expect(countText(c.count, c.flavor), c.text).toBe(c.text);
  });

  it('offers a sort example the engine takes as typed', () => {
    expect(sortExample({ text_format: 'shell', language: 'MongoDB' })).toBe('{ _id: -1 }');
    // Shell syntax is no JSON a search engine takes, nor Cypher.
    expect(sortExample({ text_format: 'json', language: 'Query DSL' })).toBe('total desc, name');
    expect(sortExample({ text_format: 'json', language: 'Cypher' })).toBe('n.age DESC, n.name');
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

describe('documents view controls', () => {
  const profile: DocumentProfile = {
    language: 'Cypher', filter_example: 'n.age > 30', projection_example: 'n.name', sort: true, aggregation: false,
    validation: false, text_format: 'json', new_document: '{\n}', filtered_count: true, read_only: null,
  };
  const shown = (p: DocumentProfile) => renderToStaticMarkup(createElement(DocumentsView, {
    sessionId: 's1', connectionId: null, object: { kind: 'table', database: 'neo4j', schema: null, name: 'Person' }, profile: p,
  }));

  it('offers Insert for a store that takes writes and its reason, no Insert, for one that does not', () => {
    expect(shown(profile)).toContain('>Insert</button>');
    const readOnly = shown({ ...profile, read_only: 'Change the graph with Cypher in the editor.' });
    expect(readOnly).not.toContain('Insert');
    expect(readOnly).toContain('Change the graph with Cypher in the editor.');
    expect(readOnly).toContain('>Find</button>');
  });
});
