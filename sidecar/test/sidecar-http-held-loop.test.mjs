// In HTTP mode one client's call may hold the sidecar's event loop for
// seconds (a large hostile result being judged). Another client's requests
// meanwhile wait, and are answered: none is failed for it. The sidecar runs
// with the keep-alive and time-outs it has in production; the test holds its
// loop longer still as each upstream answer comes in, past the time after
// which a kept-alive connection counts as idle, whatever the judging costs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { testUpstream } from './fixtures/upstreams.mjs';
import { connectedSidecar, emptyProjection, HOLD_HEADER, HOLD_MARKER, HOLDING_SIDECAR } from './support.mjs';

const SIZE = 4 * 1024 * 1024;
// Longer than a kept-alive connection may be quiet (Node's 5 s, and 1 s more).
const HOLD_MS = 8000;
const PING_EVERY_MS = 200;
// The start of the line that tells when a hold ended.
const HOLD_ENDS = `${HOLD_MARKER}ends `;

// Calls whose results are 4 MiB of a hostile shape, each with what comes back.
const CALLS = {
  'a run of %E0%A4%A': {
    params: { name: 'masked__echo', arguments: { text: '%E0%A4%A', times: SIZE / 8 } },
    check: (result) => assert.equal(result.content[0].text, `http:${'%E0%A4%A'.repeat(SIZE / 8)}`),
  },
  'a text of brackets opened 4 MiB deep': {
    params: { name: 'masked__echo', arguments: { text: '[', times: SIZE } },
    check: (result) => assert.equal(result.content[0].text, `http:${'['.repeat(SIZE)}`),
  },
  'a structured result nested 2 Mi levels deep': {
    params: { name: 'masked__deep', arguments: { depth: SIZE / 2 } },
    check: (result) => assert.match(result.content[0].text, /nested deeper than/),
  },
};

// A fetch that asks the sidecar to hold its loop for `ms` as the upstream's
// answer to each tool call comes in.
function holdingFetch(ms) {
  return (url, init) => {
    const headers = new Headers(init?.headers);
    if (typeof init?.body === 'string' && JSON.parse(init.body).method === 'tools/call') headers.set(HOLD_HEADER, String(ms));
    return fetch(url, { ...init, headers });
  };
}

// Pings every PING_EVERY_MS until `done` settles. Resolves with when each
// ping was sent and answered (wall clock) and what failed.
async function pingUntil(client, done) {
  let over = false;
  const stop = () => {
    over = true;
  };
  done.then(stop, stop);
  const start = Date.now();
  const pings = [];
  const failed = [];
  while (!over) {
    const sent = Date.now();
    try {
      await client.ping({ timeout: 120_000 });
      pings.push({ sent, answered: Date.now() });
    } catch (error) {
      failed.push(`the ping sent ${sent - start} ms in: ${error.message}`);
    }
    await new Promise((resolve) => setTimeout(resolve, PING_EVERY_MS));
  }
  return { pings, failed };
}

describe('another client while a call holds the HTTP sidecar', () => {
  let upstream;
  let connected;
  let caller;

  before(async () => {
    upstream = await testUpstream('http');
    const runtime = {
      ...emptyProjection(),
      configs: [upstream.config('masked')],
      policies: { masked: { request: 'off', response: 'mask', toon: true } },
    };
    connected = await connectedSidecar('http', runtime, { clientName: 'pinging-client', script: HOLDING_SIDECAR });
    caller = new Client({ name: 'hostile-client', version: '1.0' });
    await caller.connect(new StreamableHTTPClientTransport(connected.url, { fetch: holdingFetch(HOLD_MS) }));
  });

  after(async () => {
    await caller?.close();
    await connected?.close();
    await upstream?.close();
  });

  for (const [shape, { params, check }] of Object.entries(CALLS)) {
    test(`waits and is answered during a call whose result is ${shape}`, { timeout: 300_000 }, async (t) => {
      const { sidecar } = connected;
      const holdsEnded = () => sidecar.lines.filter((l) => l.startsWith(HOLD_ENDS));
      const held = holdsEnded().length;
      const call = caller.callTool(params, undefined, { timeout: 240_000 });
      const { pings, failed } = await pingUntil(connected.client, call);
      check(await call);
      assert.deepEqual(failed, []);
      // A ping was on its way when the loop was let go.
      await sidecar.waitForLine(() => holdsEnded().length > held);
      const to = Number(holdsEnded()[held].slice(HOLD_ENDS.length));
      const waited = pings.filter((p) => p.sent < to && p.answered > to).map((p) => p.answered - p.sent);
      t.diagnostic(`${pings.length} pings, ${waited.length} on their way as the hold ended, answered after ${waited.join(', ')} ms`);
      assert.equal(waited.length, 1);
    });
  }
});
