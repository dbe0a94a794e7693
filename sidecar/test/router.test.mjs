// The router's list of tools, against a real upstream of the SDK.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Writable } from 'node:stream';

import { Diagnostics } from '../lib/diagnostics.mjs';
import { validateProjection } from '../lib/frames.mjs';
import { ToolRouter } from '../lib/router.mjs';
import { startStreamableUpstream } from './fixtures/upstreams.mjs';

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
  const router = new ToolRouter(new Diagnostics(quiet), { timeoutMs: 10_000, listWaitMs: 10_000 });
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
  const router = new ToolRouter(diagnostics, { timeoutMs: 10_000, listWaitMs: 10_000 });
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
