import { describe, expect, it } from 'vitest';
import { requestBodies } from './queryDsl';

const bodiesOf = (text: string) => requestBodies(text).map((b) => [text.slice(b.from, b.to), b.ndjson]);

describe('query DSL bodies', () => {
  it('takes the lines under each request line as its body', () => {
    const cases: [string, (string | boolean)[][]][] = [
      ['GET /orders/_search', []],
      ['GET /orders/_search\n{"size": 3}', [['{"size": 3}', false]]],
      ['GET /a/_search\n{\n  "query": {}\n}\n\nGET /b/_count\n{"query": {}}\n',
        [['{\n  "query": {}\n}\n', false], ['{"query": {}}\n', false]]],
      ['POST /orders/_bulk?refresh=true\n{"index":{}}\n{"n":1}', [['{"index":{}}\n{"n":1}', true]]],
      ['POST _msearch\n{}\n{"query":{}}', [['{}\n{"query":{}}', true]]],
      ['GET /_bulk_report/_search\n{}', [['{}', false]]],
      ['GET /x/_search?q=a/_bulk\n{}', [['{}', false]]],
      // A request line inside the body's brackets is text of the body.
      ['POST /notes/_doc\n{"text":\nGET /inner\n}', [['{"text":\nGET /inner\n}', false]]],
      // A method with nothing after it is no request line.
      ['GET /a/_search\n{"q": "x"}\nDELETE\n{}', [['{"q": "x"}\nDELETE\n{}', false]]],
      ['  put /idx\n{"mappings": {"properties": {"s": {"type": "text", "x": "}"}}}}\nhead /idx', [
        ['{"mappings": {"properties": {"s": {"type": "text", "x": "}"}}}}', false]]],
      ['{"no": "request"}\nGET /', []],
    ];
    for (const [text, bodies] of cases) expect(bodiesOf(text), text).toEqual(bodies);
  });
});
