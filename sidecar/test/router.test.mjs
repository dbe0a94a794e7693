// The router's list of tools, against a real upstream of the SDK.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Writable } from 'node:stream';

import { Diagnostics } from '../lib/diagnostics.mjs';
import { validateProjection } from '../lib/frames.mjs';
import { ToolRouter } from '../lib/router.mjs';
import { startStreamableUpstream } from './fixtures/upstreams.mjs';

const quiet = new Writable({ write: (_chunk, _encoding, done) => done() });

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
