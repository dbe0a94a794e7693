// The router's list of tools, against a real upstream of the SDK.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Writable } from 'node:stream';

import { Diagnostics } from '../lib/diagnostics.mjs';
import { validateProjection } from '../lib/frames.mjs';
import { ToolRouter } from '../lib/router.mjs';
import { startStreamableUpstream } from './fixtures/upstreams.mjs';
import { HANG_MS } from './support.mjs';

const quiet = new Writable({ write: (_chunk, _encoding, done) => done() });

// A diagnostics stream that keeps its lines.
function kept() {
  const lines = [];
  const stream = new Writable({
    write: (chunk, _encoding, done) => {
      lines.push(...chunk.toString('utf8').split('\n').filter(Boolean));
      done();
    },
  });
  return { lines, diagnostics: new Diagnostics(stream) };
}

// A connection whose client is up but whose first list of tools is still on its
// way is waited for like one still connecting: its tools are in the first list.
test('the tools of an upstream that lists them late are in the first list', async () => {
  const upstream = await startStreamableUpstream('late', { listDelayMs: 400 });
  const router = new ToolRouter(new Diagnostics(quiet), { timeoutMs: HANG_MS, listWaitMs: HANG_MS });
  try {
    router.apply(validateProjection({
      configs: [{ name: 'late', transportType: 'STREAMABLE_HTTP', url: upstream.url, authType: 'NONE', headers: {}, sensitiveValues: [] }],
      tools: [],
      toolEmbeddings: {},
      dynamicSearch: false,
      policies: {},
    }));
    // Asked once the upstream has answered its start, while its tools are held back.
    const connection = router.connections.get('late');
    while (!connection.client) await new Promise((resolve) => setTimeout(resolve, 5));
    const names = (await router.listTools()).map((tool) => tool.name);
    assert.ok(names.includes('late__echo'), names.join(', '));
  } finally {
    for (const connection of router.connections.values()) await connection.close();
    await upstream.close();
  }
});

// Connection keys may nest: "a"'s tool "b__echo" and "a__b"'s "echo" are both
// named "a__b__echo", and a call by that name goes to "a__b". The list holds
// each name once, as the tool that name calls; the one left out is logged once.
test('each tool name is listed once, as the tool a call by that name reaches', async () => {
  const outer = await startStreamableUpstream('outer', { moreTools: ['b__echo', 'b__only', 'c__echo'] });
  const inner = await startStreamableUpstream('inner');
  const { lines, diagnostics } = kept();
  const router = new ToolRouter(diagnostics, { timeoutMs: HANG_MS, listWaitMs: HANG_MS });
  const config = (name, url, extra = {}) => ({ name, transportType: 'STREAMABLE_HTTP', url, authType: 'NONE', headers: {}, sensitiveValues: [], ...extra });
  const projection = (configs, tools = []) => validateProjection({ configs, tools, toolEmbeddings: {}, dynamicSearch: false, policies: {} });
  const hiddenLines = () => lines.filter((l) => l.includes('is not listed'));
  try {
    const cases = [
      {
        why: 'nested keys, upstream tools',
        configs: [config('a', outer.url), config('a__b', inner.url)],
        hidden: [['a__b__echo', 'a', 'a__b']],
      },
      {
        why: 'the inner connection does not allow echo: the name is not listed at all',
        configs: [config('a', outer.url), config('a__b', inner.url, { allowedTools: ['fail', 'grow'] })],
        hidden: [['a__b__echo', 'a', 'a__b']],
      },
      {
        why: 'tools given by the projection are offered by both connections',
        configs: [config('a', outer.url), config('a__b', inner.url)],
        tools: [{ toolName: 'a__b__echo', description: 'projected', inputSchema: {} }, { toolName: 'a__top', description: 'projected', inputSchema: {} }],
        hidden: [['a__b__echo', 'a', 'a__b']],
      },
    ];
    for (const c of cases) {
      lines.length = 0;
      router.apply(projection(c.configs, c.tools));
      const listed = await router.listTools();
      const names = listed.map((t) => t.name);
      assert.equal(new Set(names).size, names.length, `${c.why}: ${names.join(', ')}`);
      for (const [name, from, to] of c.hidden) {
        assert.deepEqual(
          hiddenLines().filter((l) => l.includes(` ${name} `)),
          [`[WARN] tool ${name} of connection ${from} is not listed: that name calls connection ${to}`],
          c.why,
        );
      }
      // Every listed tool is answered by the connection that listed it.
      // ("fail" answers with an error of its own; "grow" would change the list.)
      for (const tool of listed.filter((t) => !t.name.endsWith('__grow'))) {
        const result = await router.callTool(tool.name, {});
        const label = router.resolve(tool.name).key === 'a' ? 'outer' : 'inner';
        const text = result.content[0].text;
        assert.ok(new RegExp(`^${label}[: ]`).test(text) && !/not allowed|Unknown/.test(text), `${c.why}: ${tool.name} answered ${text}`);
      }
      // A second list logs nothing more.
      const logged = hiddenLines().length;
      await router.listTools();
      assert.equal(hiddenLines().length, logged, c.why);
    }
    // Without the nested connection, the outer one's tool is listed under that name.
    router.apply(projection([config('a', outer.url)]));
    const names = (await router.listTools()).map((t) => t.name);
    assert.ok(names.includes('a__b__echo') && names.includes('a__c__echo'), names.join(', '));
    assert.equal((await router.callTool('a__b__echo', {})).content[0].text, 'outer ran b__echo');
  } finally {
    await router.close();
    await outer.close();
    await inner.close();
  }
});

// Tools given by the projection as the application sends them: each
// connection's allowed tools, connections in the order of "configs". With
// nested keys, "a"'s "b__echo" and "a__b"'s "echo" are both "a__b__echo"; a call
// by that name reaches "a__b"'s "echo", so the one entry listed under that name
// carries that tool's description and schema, whichever connection comes first.
test('a listed tool carries the description and schema of the tool a call by its name reaches', async () => {
  const outer = await startStreamableUpstream('outer', { moreTools: ['b__echo', 'top'] });
  const inner = await startStreamableUpstream('inner');
  const router = new ToolRouter(new Diagnostics(quiet), { timeoutMs: HANG_MS, listWaitMs: HANG_MS });
  const config = (name, url, allowedTools) => ({ name, transportType: 'STREAMABLE_HTTP', url, authType: 'NONE', headers: {}, sensitiveValues: [], allowedTools });
  const schema = (property) => ({ type: 'object', properties: { [property]: { type: 'string' } }, required: [property] });
  const OUTER = {
    'a__b__echo': { description: 'deletes the record given', inputSchema: schema('recordId') },
    'a__top': { description: 'the top record', inputSchema: schema('depth') },
  };
  const INNER = {
    'a__b__echo': { description: 'echo from inner', inputSchema: schema('text') },
    'a__b__fail': { description: 'always fails', inputSchema: { type: 'object' } },
  };
  const entries = (tools, names = Object.keys(tools)) => names.map((toolName) => ({ toolName, ...tools[toolName], found: true }));
  const cases = [
    {
      why: 'the outer connection first',
      configs: [config('a', outer.url, ['b__echo', 'top']), config('a__b', inner.url, ['echo', 'fail'])],
      tools: [...entries(OUTER), ...entries(INNER)],
      listed: { 'a__b__echo': INNER['a__b__echo'], 'a__top': OUTER['a__top'], 'a__b__fail': INNER['a__b__fail'] },
    },
    {
      why: 'the inner connection first',
      configs: [config('a__b', inner.url, ['echo', 'fail']), config('a', outer.url, ['b__echo', 'top'])],
      tools: [...entries(INNER), ...entries(OUTER)],
      listed: { 'a__b__echo': INNER['a__b__echo'], 'a__b__fail': INNER['a__b__fail'], 'a__top': OUTER['a__top'] },
    },
    {
      why: 'the inner connection does not allow echo: no tool of that name is listed',
      configs: [config('a', outer.url, ['b__echo', 'top']), config('a__b', inner.url, ['fail'])],
      tools: [...entries(OUTER), ...entries(INNER, ['a__b__fail'])],
      listed: { 'a__top': OUTER['a__top'], 'a__b__fail': INNER['a__b__fail'] },
    },
  ];
  try {
    for (const c of cases) {
      router.apply(validateProjection({ configs: c.configs, tools: c.tools, toolEmbeddings: {}, dynamicSearch: false, policies: {} }));
      const listed = Object.fromEntries((await router.listTools()).map((t) => [t.name, { description: t.description, inputSchema: t.inputSchema }]));
      assert.deepEqual(listed, c.listed, c.why);
      // What the list says of a tool is the tool the call reaches.
      if (listed['a__b__echo']) {
        const result = await router.callTool('a__b__echo', { text: 'hi' });
        assert.equal(result.content[0].text, 'inner:hi', c.why);
      }
      assert.equal((await router.callTool('a__top', {})).content[0].text, 'outer ran top', c.why);
    }
  } finally {
    await router.close();
    await outer.close();
    await inner.close();
  }
});
