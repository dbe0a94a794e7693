// The HTTP endpoint's guards against other local processes: requests with
// more than one Host header, and the session cap, which takes the place of an
// idle session only and otherwise refuses the new one.
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { after, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { emptyProjection, frame, HANG_MS, HEADERS, INITIALIZE, listStatus, openSession, rawConnection, rawPost, SESSION_CAP, spawnSidecar } from './support.mjs';

const READY = '[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:';
// Ceilings that only bound a hang.
const TEST = { timeout: 5 * HANG_MS };
const signal = () => AbortSignal.timeout(HANG_MS);

async function startSidecar(env = {}) {
  const sidecar = spawnSidecar({ HALVIX_MCP_HTTP_SERVER: '1', HALVIX_MCP_HTTP_PORT: '0', ...env });
  sidecar.send(frame(1, emptyProjection()));
  const ready = await sidecar.waitForLine((l) => l.startsWith(READY));
  const port = Number(ready.slice(READY.length));
  return { sidecar, port, url: `http://127.0.0.1:${port}/mcp` };
}

/** Sends request text as it is over one connection; resolves with the status code. */
async function rawStatus(port, text) {
  return (await rawConnection(port)).send(text);
}

describe('Host headers', () => {
  let started;
  after(() => started?.sidecar.child.kill('SIGKILL'));

  test('a request with more than one Host header is refused with 400', TEST, async () => {
    started = await startSidecar();
    const { port } = started;
    const cases = [
      [[`Host: 127.0.0.1:${port}`], 200],
      [[`Host: 127.0.0.1:${port}`, 'Host: evil.example'], 400],
      [['Host: evil.example', `Host: 127.0.0.1:${port}`], 400],
      [[`Host: localhost:${port}`, `host: localhost:${port}`], 400],
      [['Host: evil.example'], 403],
    ];
    for (const [hosts, status] of cases) assert.equal(await rawStatus(port, rawPost(INITIALIZE, hosts)), status, hosts.join(' | '));
  });
});

describe('session cap', () => {
  const children = [];
  after(() => children.forEach((g) => g.child.kill('SIGKILL')));

  test('when every session is in use, a new one is refused with 503 and none is dropped', TEST, async () => {
    const { sidecar, url } = await startSidecar({ HALVIX_MCP_HTTP_SESSION_IDLE_MS: '3600000' });
    children.push(sidecar);
    const ids = [];
    for (let k = 0; k < SESSION_CAP; k++) ids.push(await openSession(url));
    const refused = await fetch(url, { method: 'POST', headers: HEADERS, body: INITIALIZE, signal: signal() });
    assert.equal(refused.status, 503);
    assert.deepEqual(await refused.json(), {
      jsonrpc: '2.0',
      id: 1,
      error: { code: -32000, message: 'Service Unavailable: too many open sessions' },
    });
    // A real client is told so too, and every session stays usable.
    await assert.rejects(new Client({ name: 'late', version: '1' }).connect(new StreamableHTTPClientTransport(new URL(url))));
    assert.equal(await listStatus(url, ids[0]), 200);
    assert.equal(await listStatus(url, ids[SESSION_CAP - 1]), 200);
    assert.ok(sidecar.lines.some((l) => l.includes('a new session was refused')));
  });

  test('a new session takes the place of the one idle longest, never of one with a request open', TEST, async () => {
    // Every session counts as idle as soon as it has no request open.
    const { sidecar, url } = await startSidecar({ HALVIX_MCP_HTTP_SESSION_IDLE_MS: '1' });
    children.push(sidecar);
    const ids = [];
    for (let k = 0; k < SESSION_CAP; k++) ids.push(await openSession(url));
    // The oldest session holds its event stream open: it is in use.
    const stream = await fetch(url, {
      method: 'GET',
      headers: { Accept: 'text/event-stream', 'mcp-session-id': ids[0], 'mcp-protocol-version': '2025-03-26' },
      signal: signal(),
    });
    assert.equal(stream.status, 200);
    // The second oldest was used last.
    assert.equal(await listStatus(url, ids[1]), 200);

    const client = new Client({ name: 'new', version: '1' });
    await client.connect(new StreamableHTTPClientTransport(new URL(url)));
    await client.listTools();
    assert.equal(await listStatus(url, ids[2]), 404, 'the session idle longest made room');
    assert.equal(await listStatus(url, ids[0]), 200, 'the session with a stream open stays');
    assert.equal(await listStatus(url, ids[1]), 200);
    await stream.body.cancel();
    await client.close();
  });
});

// A client whose own process is held (a busy machine, a long computation)
// past the time after which a kept-alive connection counts as idle reuses
// that connection as soon as it runs again, before it has read that the
// gateway closed it: a request on it would fail. The gateway keeps a quiet
// connection open long after the keep-alive time it announces, so such a
// request is answered. Production values: Node's 5 s keep-alive (and 1 s more).
describe('kept-alive connections', () => {
  let started;
  after(() => started?.sidecar.child.kill('SIGKILL'));

  test("a client held past the keep-alive time is answered on its connection", TEST, async () => {
    started = await startSidecar();
    const client = new Client({ name: 'held-client', version: '1.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(started.url)), { timeout: HANG_MS });
    await client.ping({ timeout: HANG_MS });
    // Held: nothing of this process runs, not even its connections' timers.
    const until = Date.now() + 8000;
    while (Date.now() < until);
    await client.ping({ timeout: HANG_MS });
    await client.close();
  });

  test('a connection that stays quiet is closed after all', TEST, async () => {
    const { sidecar, port } = await startSidecar({ HALVIX_MCP_HTTP_QUIET_LINGER_MS: '500' });
    try {
      const socket = connect(port, '127.0.0.1');
      const closed = new Promise((resolve) => socket.on('close', resolve));
      let answer = '';
      socket.on('data', (chunk) => (answer += chunk));
      socket.write(`GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
      const sent = Date.now();
      await Promise.race([closed, new Promise((_, reject) => setTimeout(() => reject(new Error('still open')), HANG_MS))]);
      assert.match(answer, /^HTTP\/1\.1 404 .*\r\nConnection: keep-alive\r\n/s);
      // Not before the keep-alive time and the lingering after it.
      assert.ok(Date.now() - sent >= 5500, `closed after ${Date.now() - sent} ms`);
    } finally {
      sidecar.child.kill('SIGKILL');
    }
  });
});
