// Highlighting of query DSL requests: the method-and-path line stays plain
// text, the body under it is read by the JSON grammar -- one document, or
// one per line for the NDJSON bodies of _bulk and _msearch. A request line
// only starts a new request outside a body's brackets, as the core splits
// them.
import { jsonLanguage } from '@codemirror/lang-json';
import { RangeSetBuilder, type Extension } from '@codemirror/state';
import { Decoration, ViewPlugin, type DecorationSet, type EditorView, type ViewUpdate } from '@codemirror/view';
import { highlightTree, type Highlighter } from '@lezer/highlight';

export interface RequestBody {
  from: number;
  to: number;
  ndjson: boolean;
}

const REQUEST_LINE = /^[ \t]*(GET|PUT|POST|HEAD|PATCH|DELETE)[ \t]+(\S+)/i;
const NDJSON_PATH = /(^|\/)_(bulk|msearch)(\/|$)/;
// A body this large stays plain, so typing in it stays quick.
const MAX_HIGHLIGHTED_BODY = 512 * 1024;

/** The bracket depth after `line`, outside strings. */
function depthAfter(line: string, depth: number): number {
  let inString = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') depth--;
  }
  return depth;
}

/** The body of each request in `text`: the lines after its request line up to the next request. */
export function requestBodies(text: string): RequestBody[] {
  const bodies: RequestBody[] = [];
  let current: RequestBody | null = null;
  let depth = 0;
  let start = 0;
  while (start <= text.length) {
    const feed = text.indexOf('\n', start);
    const end = feed < 0 ? text.length : feed;
    const line = text.slice(start, end);
    const request = depth <= 0 ? REQUEST_LINE.exec(line) : null;
    if (request) {
      current = { from: Math.min(end + 1, text.length), to: Math.min(end + 1, text.length), ndjson: NDJSON_PATH.test(request[2].split('?')[0]) };
      bodies.push(current);
      depth = 0;
    } else if (current) {
      current.to = end;
      depth = depthAfter(line, depth);
    }
    if (feed < 0) break;
    start = feed + 1;
  }
  return bodies.filter((b) => b.to > b.from);
}

const marks = new Map<string, Decoration>();
const mark = (cls: string) => {
  let m = marks.get(cls);
  if (!m) marks.set(cls, (m = Decoration.mark({ class: cls })));
  return m;
};

function decorate(view: EditorView, highlighter: Highlighter): DecorationSet {
  const doc = view.state.doc;
  const { from: shownFrom, to: shownTo } = view.viewport;
  const builder = new RangeSetBuilder<Decoration>();
  const paint = (from: number, to: number, lo: number, hi: number) => {
    const tree = jsonLanguage.parser.parse(doc.sliceString(from, to));
    highlightTree(tree, highlighter, (a, b, cls) => builder.add(from + a, from + b, mark(cls)), lo - from, hi - from);
  };
  for (const body of requestBodies(doc.toString())) {
    if (body.to < shownFrom) continue;
    if (body.from > shownTo) break;
    const lo = Math.max(body.from, shownFrom);
    const hi = Math.min(body.to, shownTo);
    if (body.ndjson) {
      for (let line = doc.lineAt(lo); line.from <= hi; line = doc.line(line.number + 1)) {
        if (line.length > 0 && line.length <= MAX_HIGHLIGHTED_BODY) paint(line.from, line.to, line.from, line.to);
        if (line.number === doc.lines) break;
      }
    } else if (body.to - body.from <= MAX_HIGHLIGHTED_BODY) {
      paint(body.from, body.to, lo, hi);
    }
  }
  return builder.finish();
}

/** Body highlighting for the query DSL editor, in the classes of `highlighter`. */
export function queryDslHighlighting(highlighter: Highlighter): Extension {
  return ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      constructor(view: EditorView) {
        this.decorations = decorate(view, highlighter);
      }
      update(u: ViewUpdate) {
        if (u.docChanged || u.viewportChanged) this.decorations = decorate(u.view, highlighter);
      }
    },
    { decorations: (p) => p.decorations },
  );
}
