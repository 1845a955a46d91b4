// The words a screen uses for what an engine holds: rows, documents, hits, keys.
import type { Flavor } from '../ipc/types';
import { counted } from './text';

/** What one line of a result is, in the engine's words: a search answers hits,
 * and results of graph and PartiQL statements are rows. */
export function resultNoun(flavor: Flavor | null | undefined): [string, string] {
  if (flavor === 'query_dsl') return ['hit', 'hits'];
  return flavor === 'mongodb' || flavor === 'redis' ? recordNoun(flavor) : ['row', 'rows'];
}

/** What one stored record is, in the engine's words: a table's row, a collection's document, a label's node. */
export function recordNoun(flavor: Flavor | null | undefined): [string, string] {
  switch (flavor) {
    case 'mongodb':
    case 'query_dsl':
      return ['document', 'documents'];
    case 'cypher':
      return ['node', 'nodes'];
    case 'partiql':
      return ['item', 'items'];
    case 'redis':
      return ['key', 'keys'];
    default:
      return ['row', 'rows'];
  }
}

/** "1 node", "3 documents": a count in the engine's words. */
export function recordsText(n: number, flavor: Flavor | null | undefined): string {
  const [one, many] = recordNoun(flavor);
  return counted(n, one, many);
}

/** The empty editor's invitation, in the words of its query language. */
export function editorPlaceholder(flavor: Flavor | null | undefined): string {
  switch (flavor) {
    case 'mongodb':
      return 'Write a MongoDB command here, such as db.orders.find({}). Ctrl+Enter runs the command at the cursor.';
    case 'redis':
      return 'Write Redis commands here, one per line, such as GET key. Ctrl+Enter runs the command at the cursor.';
    case 'query_dsl':
      return 'Write a search request here, such as GET /index/_search. Ctrl+Enter runs the request at the cursor.';
    case 'cypher':
      return 'Write Cypher here. Ctrl+Enter runs the statement at the cursor.';
    case 'cql':
      return 'Write CQL here. Ctrl+Enter runs the statement at the cursor.';
    case 'partiql':
      return 'Write PartiQL here. Ctrl+Enter runs the statement at the cursor.';
    default:
      return 'Write SQL here. Ctrl+Enter runs the statement at the cursor.';
  }
}
