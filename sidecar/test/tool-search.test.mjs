import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import {
  dynamicSearchTools,
  parseSearchArguments,
  parseCallArguments,
  embedQuery,
  cosineSimilarity,
  rankByEmbedding,
  rankByWords,
  searchTools,
  searchResult,
  listedTools,
  handleSearchToolCall,
  SEARCH_TOOL_NAME,
  CALL_TOOL_NAME,
} from '../lib/tool-search.mjs';

const TOOLS = [
  { name: 'github__create_issue', description: 'Create a new issue in a repository', inputSchema: { type: 'object', properties: { title: { type: 'string' } } } },
  { name: 'github__list_pull_requests', description: 'List open pull requests', inputSchema: { type: 'object' } },
  { name: 'slack__postMessage', description: 'Send a message to a channel', inputSchema: { type: 'object' } },
  { name: 'docs__search', description: 'Full-text search over the handbook', inputSchema: { type: 'object' } },
];
// Fixed embeddings in three dimensions: issues, chat, documents.
const EMBEDDINGS = {
  github__create_issue: [1, 0, 0],
  github__list_pull_requests: [0.8, 0.1, 0.1],
  slack__postMessage: [0, 1, 0],
  docs__search: [0, 0, 1],
};
const TOKEN = 'secret-bearer-token-123';
const MODEL = 'text-embedding-3-small';

// A fetch that answers with `vector` and records each request.
function fakeFetch(reply, requests = []) {
  return async (url, init) => {
    requests.push({ url, init, body: JSON.parse(init.body) });
    const { status = 200, body } = typeof reply === 'function' ? reply(JSON.parse(init.body)) : reply;
    return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
  };
}
const toolSearch = { bearerToken: TOKEN, endpoint: 'https://api.example.test/v1/tool-search/embeddings', model: MODEL };

describe('the two tools', () => {
  test('search and call tools are listed with schemas', () => {
    const defs = dynamicSearchTools();
    assert.deepEqual(defs.map((d) => d.name), [SEARCH_TOOL_NAME, CALL_TOOL_NAME]);
    assert.deepEqual(defs[0].inputSchema.required, ['query']);
    assert.deepEqual(defs[1].inputSchema.required, ['name']);
  });

  test('search arguments', () => {
    assert.deepEqual(parseSearchArguments({ query: 'issues' }), { query: 'issues', limit: 5 });
    assert.deepEqual(parseSearchArguments({ query: 'issues', limit: 50 }), { query: 'issues', limit: 20 });
    for (const bad of [undefined, {}, { query: '  ' }, { query: 3 }, { query: 'x', limit: 0 }, { query: 'x', limit: 1.5 }]) {
      assert.ok(parseSearchArguments(bad).error, JSON.stringify(bad));
    }
  });

  test('call arguments name a listed tool', () => {
    const known = (n) => TOOLS.some((t) => t.name === n);
    assert.deepEqual(parseCallArguments({ name: 'docs__search', arguments: { q: 'x' } }, known), { name: 'docs__search', arguments: { q: 'x' } });
    assert.deepEqual(parseCallArguments({ name: 'docs__search' }, known), { name: 'docs__search', arguments: {} });
    for (const bad of [{}, { name: '' }, { name: 'nope__x' }, { name: CALL_TOOL_NAME }, { name: 'docs__search', arguments: [1] }]) {
      assert.ok(parseCallArguments(bad, known).error, JSON.stringify(bad));
    }
  });
});

describe('ranking', () => {
  test('cosine similarity', () => {
    assert.equal(cosineSimilarity([1, 0], [2, 0]), 1);
    assert.equal(cosineSimilarity([1, 0], [0, 3]), 0);
    assert.ok(Math.abs(cosineSimilarity([1, 1], [1, 0]) - Math.SQRT1_2) < 1e-12);
    assert.equal(cosineSimilarity([1, 0], [1, 0, 0]), null);
    assert.equal(cosineSimilarity([0, 0], [1, 0]), null);
  });

  test('tools rank by similarity to the query vector; tools without a usable vector are set apart', () => {
    const embeddings = { ...EMBEDDINGS, docs__search: [0, 0] /* other dimension */ };
    const { ranked, unranked } = rankByEmbedding([0.9, 0.3, 0], TOOLS, embeddings);
    assert.deepEqual(ranked.map((r) => r.tool.name), ['github__list_pull_requests', 'github__create_issue', 'slack__postMessage']);
    assert.ok(ranked[0].score > ranked[1].score && ranked[1].score > ranked[2].score);
    assert.deepEqual(unranked.map((t) => t.name), ['docs__search']);
  });

  test('word matching on names and descriptions', () => {
    assert.deepEqual(rankByWords('create issue', TOOLS).map((r) => r.tool.name), ['github__create_issue']);
    assert.deepEqual(rankByWords('post a message', TOOLS).map((r) => r.tool.name), ['slack__postMessage']);
    assert.deepEqual(rankByWords('pull', TOOLS).map((r) => r.tool.name), ['github__list_pull_requests']);
    // Names weigh more than descriptions: "search" names docs__search.
    assert.deepEqual(rankByWords('search', TOOLS).map((r) => r.tool.name), ['docs__search']);
    assert.deepEqual(rankByWords('weather', TOOLS), []);
    assert.deepEqual(rankByWords('', TOOLS), []);
  });
});

describe('the search', () => {
  test('embeds the query through the service and returns the best matches with their schemas', async () => {
    const requests = [];
    const fetch = fakeFetch({ body: { model: MODEL, embeddings: [[0.1, 0.9, 0.4]] } }, requests);
    const out = await searchTools('tell the team', 2, { tools: TOOLS, toolEmbeddings: EMBEDDINGS, toolSearch, fetch });
    assert.equal(out.method, 'embedding');
    assert.deepEqual(out.matches.map((m) => m.tool.name), ['slack__postMessage', 'docs__search']);
    assert.equal(requests.length, 1);
    assert.equal(requests[0].url, toolSearch.endpoint);
    assert.equal(requests[0].init.method, 'POST');
    assert.equal(requests[0].init.headers.authorization, `Bearer ${TOKEN}`);
    assert.deepEqual(requests[0].body, { model: MODEL, texts: ['tell the team'] });

    const result = searchResult(out);
    const listed = JSON.parse(result.content[0].text).tools;
    assert.deepEqual(listed[0].name, 'slack__postMessage');
    assert.deepEqual(listed[0].inputSchema, TOOLS[2].inputSchema);
  });

  test('tools without an embedding follow the ranked ones when their words match', async () => {
    const { docs__search: _, ...partial } = EMBEDDINGS;
    const fetch = fakeFetch({ body: { model: MODEL, embeddings: [[1, 0, 0]] } });
    const out = await searchTools('handbook search', 10, { tools: TOOLS, toolEmbeddings: partial, toolSearch, fetch });
    assert.equal(out.method, 'embedding');
    assert.deepEqual(out.matches.map((m) => m.tool.name), ['github__create_issue', 'github__list_pull_requests', 'slack__postMessage', 'docs__search']);
  });

  // Cases that fall back to word matching, with the reason given.
  const FALLBACKS = [
    ['no embeddings service', { toolSearch: undefined }, /no embeddings service/],
    ['no embeddings', { toolEmbeddings: {} }, /no tool has an embedding/],
    ['a failing service', { fetch: fakeFetch({ status: 500, body: { error: 'x' } }) }, /answered 500/],
    ['another model', { fetch: fakeFetch({ body: { model: 'other', embeddings: [[1, 0, 0]] } }) }, /another model/],
    ['two vectors for one text', { fetch: fakeFetch({ body: { model: MODEL, embeddings: [[1, 0, 0], [1, 0, 0]] } }) }, /wrong count/],
    ['a zero vector', { fetch: fakeFetch({ body: { model: MODEL, embeddings: [[0, 0, 0]] } }) }, /unusable vector/],
    ['a vector of another dimension', { fetch: fakeFetch({ body: { model: MODEL, embeddings: [[1, 0]] } }) }, /no embedding matches/],
    ['a reply that is not JSON', { fetch: fakeFetch({ body: '<html>' }) }, /not JSON/],
    ['a network failure', { fetch: async () => { throw new TypeError(`fetch failed for ${TOKEN}`); } }, /request failed/],
    ['an endpoint that is not HTTP', { toolSearch: { ...toolSearch, endpoint: 'file:///etc/passwd' } }, /not an HTTP URL/],
    ['no bearer token', { toolSearch: { ...toolSearch, bearerToken: '' } }, /incomplete/],
  ];
  for (const [name, overrides, reason] of FALLBACKS) {
    test(`falls back to word matching with ${name}`, async () => {
      const context = {
        tools: TOOLS,
        toolEmbeddings: EMBEDDINGS,
        toolSearch,
        fetch: fakeFetch({ body: { model: MODEL, embeddings: [[1, 0, 0]] } }),
        ...overrides,
      };
      const out = await searchTools('create issue', 5, context);
      assert.equal(out.method, 'words');
      assert.deepEqual(out.matches.map((m) => m.tool.name), ['github__create_issue']);
      assert.match(out.fallbackReason, reason);
      assert.doesNotMatch(out.fallbackReason, new RegExp(TOKEN));
    });
  }

  test('no match gives a result that says so', async () => {
    const out = await searchTools('weather', 5, { tools: TOOLS });
    assert.deepEqual(searchResult(out).content[0].text, 'No tool matched. Try other words.');
  });
});

describe('the embeddings request over loopback HTTP', () => {
  let server;
  let endpoint;
  const seen = [];
  before(async () => {
    server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, type: req.headers['content-type'], body });
        if (req.url === '/slow') return; // never answers
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ model: MODEL, embeddings: [[0.25, 0.5]] }));
      });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    endpoint = `http://127.0.0.1:${server.address().port}`;
  });
  after(() => {
    server.closeAllConnections();
    server.close();
  });

  test('posts {"model","texts"} with the bearer token and reads the vector', async () => {
    const vector = await embedQuery('find issues', { bearerToken: TOKEN, endpoint: `${endpoint}/v1/tool-search/embeddings`, model: MODEL });
    assert.deepEqual(vector, [0.25, 0.5]);
    const last = seen.at(-1);
    assert.equal(last.method, 'POST');
    assert.equal(last.url, '/v1/tool-search/embeddings');
    assert.equal(last.auth, `Bearer ${TOKEN}`);
    assert.equal(last.type, 'application/json');
    assert.equal(last.body, JSON.stringify({ model: MODEL, texts: ['find issues'] }));
  });

  test('a service that does not answer times out', async () => {
    await assert.rejects(embedQuery('x', { bearerToken: TOKEN, endpoint: `${endpoint}/slow`, model: MODEL }, { timeoutMs: 200 }), /timed out/);
  });
});

describe('the sidecar side', () => {
  test('the list is the two tools with dynamic search, else the tools', () => {
    assert.deepEqual(listedTools(true, TOOLS).map((t) => t.name), [SEARCH_TOOL_NAME, CALL_TOOL_NAME]);
    assert.equal(listedTools(false, TOOLS), TOOLS);
  });

  test('search and call go through; other names are not handled here', async () => {
    const calls = [];
    const context = {
      tools: TOOLS,
      toolEmbeddings: EMBEDDINGS,
      toolSearch,
      fetch: fakeFetch({ status: 503, body: {} }),
      callTool: async (name, args) => {
        calls.push([name, args]);
        return { content: [{ type: 'text', text: 'called' }] };
      },
      onFallback: (reason) => calls.push(['fallback', reason]),
    };
    const search = await handleSearchToolCall(SEARCH_TOOL_NAME, { query: 'pull requests' }, context);
    assert.equal(JSON.parse(search.content[0].text).tools[0].name, 'github__list_pull_requests');
    const called = await handleSearchToolCall(CALL_TOOL_NAME, { name: 'docs__search', arguments: { q: 'leave' } }, context);
    assert.equal(called.content[0].text, 'called');
    const refused = await handleSearchToolCall(CALL_TOOL_NAME, { name: 'other__tool' }, context);
    assert.equal(refused.isError, true);
    const bad = await handleSearchToolCall(SEARCH_TOOL_NAME, {}, context);
    assert.equal(bad.isError, true);
    assert.equal(await handleSearchToolCall('docs__search', {}, context), null);
    assert.deepEqual(calls, [
      ['fallback', 'the embeddings service answered 503'],
      ['docs__search', { q: 'leave' }],
    ]);
  });
});
