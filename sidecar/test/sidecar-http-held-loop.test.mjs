// In HTTP mode one client's call may hold the sidecar's event loop for
// seconds (a large hostile result being judged). Another client's requests
// meanwhile wait, and are answered: none is failed for it. The sidecar runs
// with the keep-alive and time-outs it has in production; the test holds its
// loop longer still as each upstream answer comes in, past the time after
// which a kept-alive connection counts as idle, whatever the judging costs.
// Nor does a request that came in during a hold leave its session to be
// taken for idle when a new session needs room.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { testUpstream } from './fixtures/upstreams.mjs';
import {
  connectedSidecar,
  emptyProjection,
  HOLD_HEADER,
  HOLD_MARKER,
  HOLDING_SIDECAR,
  INITIALIZE,
  listStatus,
  openSession,
  rawConnection,
  rawPost,
  SESSION_CAP,
} from './support.mjs';

const SIZE = 4 * 1024 * 1024;
// Longer than a kept-alive connection may be quiet (Node's 5 s, and 1 s more).
const HOLD_MS = 8000;
const PING_EVERY_MS = 200;
// The starts of the lines that tell when a hold began and ended.
const HOLD_BEGINS = `${HOLD_MARKER}begins `;
const HOLD_ENDS = `${HOLD_MARKER}ends `;
// The times (wall clock) in the sidecar's lines that start with `start`.
const holdTimes = (sidecar, start) => sidecar.lines.filter((l) => l.startsWith(start)).map((l) => Number(l.slice(start.length)));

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

// A client of the sidecar at `url` that asks it to hold its loop for HOLD_MS
// as the upstream's answer to each of its tool calls comes in.
async function holdingClient(url) {
  const holdingFetch = (to, init) => {
    const headers = new Headers(init?.headers);
    if (typeof init?.body === 'string' && JSON.parse(init.body).method === 'tools/call') headers.set(HOLD_HEADER, String(HOLD_MS));
    return fetch(to, { ...init, headers });
  };
  const client = new Client({ name: 'holding-client', version: '1.0' });
  await client.connect(new StreamableHTTPClientTransport(url, { fetch: holdingFetch }));
  return client;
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
    caller = await holdingClient(connected.url);
  });

  after(async () => {
    await caller?.close();
    await connected?.close();
    await upstream?.close();
  });

  for (const [shape, { params, check }] of Object.entries(CALLS)) {
    test(`waits and is answered during a call whose result is ${shape}`, { timeout: 300_000 }, async (t) => {
      const { sidecar } = connected;
      const held = holdTimes(sidecar, HOLD_ENDS).length;
      const call = caller.callTool(params, undefined, { timeout: 240_000 });
      const { pings, failed } = await pingUntil(connected.client, call);
      check(await call);
      assert.deepEqual(failed, []);
      // A ping was on its way when the loop was let go.
      await sidecar.waitForLine(() => holdTimes(sidecar, HOLD_ENDS).length > held);
      const to = holdTimes(sidecar, HOLD_ENDS)[held];
      const waited = pings.filter((p) => p.sent < to && p.answered > to).map((p) => p.answered - p.sent);
      t.diagnostic(`${pings.length} pings, ${waited.length} on their way as the hold ended, answered after ${waited.join(', ')} ms`);
      assert.equal(waited.length, 1);
    });
  }
});

describe('the session cap while a call holds the HTTP sidecar', () => {
  let upstream;
  let connected;
  let caller;

  after(async () => {
    await caller?.close();
    await connected?.close();
    await upstream?.close();
  });

  test('a session whose client asked meanwhile does not make room for a new one', { timeout: 300_000 }, async () => {
    upstream = await testUpstream('http');
    const runtime = { ...emptyProjection(), configs: [upstream.config('plain')] };
    // Every session counts as idle as soon as it has no request open.
    connected = await connectedSidecar('http', runtime, {
      clientName: 'waiting-client',
      env: { HALVIX_MCP_HTTP_SESSION_IDLE_MS: '1' },
      script: HOLDING_SIDECAR,
    });
    caller = await holdingClient(connected.url);
    const { sidecar, url } = connected;
    const port = Number(url.port);
    const host = `Host: 127.0.0.1:${port}`;
    const list = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
    // The two clients hold their event streams open; bare sessions fill the
    // rest, the first opened idle longest.
    const idle = [];
    for (let k = 2; k < SESSION_CAP; k++) idle.push(await openSession(url));

    // The two requests come on connections opened before the hold, or during it.
    for (const during of [false, true]) {
      const [asking, next] = idle.splice(0, 2);
      // One after the other: the sidecar reads them in that order.
      const connect = async () => [await rawConnection(port), await rawConnection(port)];
      const early = during ? null : await connect();
      const held = holdTimes(sidecar, HOLD_ENDS).length;
      const call = caller.callTool({ name: 'plain__echo', arguments: { text: 'x' } }, undefined, { timeout: 120_000 });
      await sidecar.waitForLine(() => holdTimes(sidecar, HOLD_BEGINS).length > held, 120_000);
      // While the loop is held: a new session, then a request in the session idle longest.
      const [first, second] = early ?? (await connect());
      const opened = first.send(rawPost(INITIALIZE, [host]));
      const listed = second.send(rawPost(list, [host, `mcp-session-id: ${asking}`, 'mcp-protocol-version: 2025-03-26']));
      const written = Date.now();
      await call;
      await sidecar.waitForLine(() => holdTimes(sidecar, HOLD_ENDS).length > held);
      const what = during ? 'on connections opened during the hold' : 'on connections open before it';
      assert.ok(written < holdTimes(sidecar, HOLD_ENDS)[held], `both were written while the loop was held, ${what}`);
      assert.equal(await listed, 200, `the session whose client asked stays, ${what}`);
      assert.equal(await opened, 200, what);
      assert.equal(await listStatus(url, next), 404, `the session idle longest after it made room, ${what}`);
    }
  });
});
