// The HTTP endpoint's guards against other local processes: requests with
// more than one Host header, and the session cap, which takes the place of an
// idle session only and otherwise refuses the new one.
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { after, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { emptyProjection, frame, spawnSidecar } from './support.mjs';

const READY = '[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:';
const SESSIONS = 256;
const INITIALIZE = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});
const HEADERS = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
// Ceilings that only bound a hang.
const TEST = { timeout: 180_000 };
const signal = () => AbortSignal.timeout(60_000);

async function startSidecar(env = {}) {
  const sidecar = spawnSidecar({ HALVIX_MCP_HTTP_SERVER: '1', HALVIX_MCP_HTTP_PORT: '0', ...env });
  sidecar.send(frame(1, emptyProjection()));
  const ready = await sidecar.waitForLine((l) => l.startsWith(READY));
  const port = Number(ready.slice(READY.length));
  return { sidecar, port, url: `http://127.0.0.1:${port}/mcp` };
}

/** Sends request text as it is over one connection; resolves with the status code. */
function rawStatus(port, text) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    let answer = '';
    socket.setEncoding('latin1');
    socket.on('data', (d) => {
      answer += d;
    });
    socket.on('end', () => resolve(Number(answer.slice(9, 12))));
    socket.on('error', reject);
    socket.setTimeout(60_000, () => socket.destroy(new Error('no answer')));
    socket.end(text);
  });
}

/** Opens a session with a bare initialize request; resolves with its id. */
async function openSession(url) {
  const response = await fetch(url, { method: 'POST', headers: HEADERS, body: INITIALIZE, signal: signal() });
  await response.text();
  assert.equal(response.status, 200);
  return response.headers.get('mcp-session-id');
}

async function listStatus(url, sessionId) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { ...HEADERS, 'mcp-session-id': sessionId, 'mcp-protocol-version': '2025-03-26' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' }),
    signal: signal(),
  });
  await response.text();
  return response.status;
}

describe('Host headers', () => {
  let started;
  after(() => started?.sidecar.child.kill('SIGKILL'));

  test('a request with more than one Host header is refused with 400', TEST, async () => {
    started = await startSidecar();
    const { port } = started;
    const request = (hosts) =>
      `POST /mcp HTTP/1.1\r\n${hosts.map((h) => `${h}\r\n`).join('')}Content-Type: application/json\r\n` +
      `Accept: application/json, text/event-stream\r\nContent-Length: ${INITIALIZE.length}\r\nConnection: close\r\n\r\n${INITIALIZE}`;
    const cases = [
      [[`Host: 127.0.0.1:${port}`], 200],
      [[`Host: 127.0.0.1:${port}`, 'Host: evil.example'], 400],
      [['Host: evil.example', `Host: 127.0.0.1:${port}`], 400],
      [[`Host: localhost:${port}`, `host: localhost:${port}`], 400],
      [['Host: evil.example'], 403],
    ];
    for (const [hosts, status] of cases) assert.equal(await rawStatus(port, request(hosts)), status, hosts.join(' | '));
  });
});

describe('session cap', () => {
  const children = [];
  after(() => children.forEach((g) => g.child.kill('SIGKILL')));

  test('when every session is in use, a new one is refused with 503 and none is dropped', TEST, async () => {
    const { sidecar, url } = await startSidecar({ HALVIX_MCP_HTTP_SESSION_IDLE_MS: '3600000' });
    children.push(sidecar);
    const ids = [];
    for (let k = 0; k < SESSIONS; k++) ids.push(await openSession(url));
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
    assert.equal(await listStatus(url, ids[SESSIONS - 1]), 200);
    assert.ok(sidecar.lines.some((l) => l.includes('a new session was refused')));
  });

  test('a new session takes the place of the one idle longest, never of one with a request open', TEST, async () => {
    // Every session counts as idle as soon as it has no request open.
    const { sidecar, url } = await startSidecar({ HALVIX_MCP_HTTP_SESSION_IDLE_MS: '1' });
    children.push(sidecar);
    const ids = [];
    for (let k = 0; k < SESSIONS; k++) ids.push(await openSession(url));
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
