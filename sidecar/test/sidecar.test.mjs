// The sidecar end to end: frames and answers, the loopback endpoint's
// guards, and tool routing to fake upstream servers of every transport with one
// audit marker per call, in HTTP mode and in stdio mode.
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { closedPort, startSseUpstream, startStreamableUpstream } from './fixtures/upstreams.mjs';
import { emptyProjection, FIXTURES_DIR, frame, FramedStdioTransport, HANG_MS, spawnSidecar } from './support.mjs';

const READY = '[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:';
const STARTED = '@@HALVIX_STARTED@@';
const HTTP_TOKEN = 'http-token-5f2c';
const SSE_KEY = 'sse-key-81aa';
// Looks like personal data in part: secrets are replaced before personal data is masked.
const STDIO_TOKEN = 'ops@example.com:77d0';

function projection(upstreams, deadPort) {
  return {
    configs: [
      {
        name: 'web', transportType: 'STREAMABLE_HTTP', url: upstreams.http.url, authType: 'BEARER',
        headers: { Authorization: `Bearer ${HTTP_TOKEN}` }, sensitiveValues: [HTTP_TOKEN], allowedTools: ['echo', 'fail'],
      },
      {
        name: 'events-main', transportType: 'SSE', url: upstreams.sse.url, authType: 'API_KEY',
        headers: { 'X-Api-Key': SSE_KEY }, sensitiveValues: [SSE_KEY],
      },
      {
        name: 'files', transportType: 'STDIO', command: process.execPath, args: [join(FIXTURES_DIR, 'stdio_upstream.mjs')],
        env: { UPSTREAM_TOKEN: STDIO_TOKEN }, sensitiveValues: [STDIO_TOKEN], allowedTools: ['echo'],
      },
      {
        name: 'gone', transportType: 'STREAMABLE_HTTP', url: `http://127.0.0.1:${deadPort}/mcp`, authType: 'NONE',
        headers: {}, sensitiveValues: [],
      },
    ],
    // The projection lists tools for "files": those are listed, not the upstream's.
    tools: [{ toolName: 'files__echo', description: 'Echo through files', inputSchema: {}, found: true }],
    toolEmbeddings: {},
    // Dynamic search would list the search and call tools in place of these
    // (tested with the policies); here the tools are listed themselves.
    dynamicSearch: false,
    policies: { web: { request: 'mask', response: 'off', toon: false } },
  };
}

function rawRequest(port, headers) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: '/mcp', method: 'POST', headers: { 'Content-Type': 'application/json', ...headers } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"x","version":"1"}}}');
  });
}

describe('HTTP mode', () => {
  const upstreams = {};
  let sidecar;
  let port;
  let client;

  before(async () => {
    upstreams.http = await startStreamableUpstream('web');
    upstreams.sse = await startSseUpstream('events');
    const dead = await closedPort();
    sidecar = spawnSidecar({ HALVIX_MCP_HTTP_SERVER: '1', HALVIX_MCP_HTTP_PORT: '0', HALVIX_MCP_UPSTREAM_TIMEOUT_MS: String(HANG_MS) });
    sidecar.send(frame('9007199254740993', projection(upstreams, dead)));
    await sidecar.waitForLine((l) => l === '@@HALVIX_RUNTIME@@applied:9007199254740993');
    const ready = await sidecar.waitForLine((l) => l.startsWith(READY));
    port = Number(ready.slice(READY.length));
    client = new Client({ name: 'test-client', version: '9.8.7' });
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
  });

  after(async () => {
    await client?.close();
    sidecar?.child.kill('SIGKILL');
    await upstreams.http?.close();
    await upstreams.sse?.close();
  });

  test('a wrong projection is refused and the one in force stays', async () => {
    sidecar.send(frame(2, { configs: 'nope' }));
    await sidecar.waitForLine((l) => l === '@@HALVIX_RUNTIME@@failed:2');
    sidecar.send('this is not a frame');
    await sidecar.waitForLine((l) => l.includes('runtime control frame ignored'));
    const { tools } = await client.listTools();
    assert.ok(tools.some((t) => t.name === 'web__echo'));
  });

  test('requests from another Host or with an Origin are refused', async () => {
    const cases = [
      [{ Host: `evil.example:${port}` }, 403],
      [{ Host: `127.0.0.1:${port + 1}` }, 403],
      [{ Host: `localhost:${port}`, Origin: 'http://localhost' }, 403],
      [{ Host: `127.0.0.1:${port}`, Origin: 'null' }, 403],
      [{ Host: `localhost:${port}`, Accept: 'application/json, text/event-stream' }, 200],
    ];
    for (const [headers, status] of cases) {
      assert.equal(await rawRequest(port, headers), status, JSON.stringify(headers));
    }
  });

  test('tools are listed under their keys, filtered by allowedTools', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), [
      'events-main__echo', 'events-main__fail', 'events-main__grow', 'events-main__hidden', 'files__echo', 'web__echo', 'web__fail',
    ]);
    assert.equal(tools.find((t) => t.name === 'files__echo').description, 'Echo through files');
    assert.deepEqual(tools.find((t) => t.name === 'files__echo').inputSchema, { type: 'object' });
  });

  test('calls are routed to each transport with one audit marker per call', async () => {
    const before = sidecar.auditEvents().length;
    const calls = [
      ['web__echo', { text: 'a' }, 'web:a', false],
      ['events-main__echo', { text: 'b' }, 'events:b', false],
      ['files__echo', { text: 'c' }, 'stdio:c', false],
      ['web__fail', {}, 'web failed on purpose', true],
      ['web__hidden', {}, 'Tool not allowed: web__hidden', true],
      ['gone__echo', {}, null, true],
      ['nobody__echo', {}, 'Unknown tool: nobody__echo', true],
    ];
    for (const [name, args, text, isError] of calls) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError === true, isError, name);
      if (text !== null) assert.equal(result.content[0].text, text, name);
    }
    await sidecar.waitForLine(() => sidecar.auditEvents().length >= before + calls.length);
    const events = sidecar.auditEvents().slice(before);
    assert.deepEqual(events.map((e) => e.toolName), calls.map((c) => c[0]));
    const [web, , , failed, hidden, gone] = events;
    assert.equal(web.isSuccess, true);
    assert.equal(web.httpStatus, 200);
    assert.equal(web.inputBytes, Buffer.byteLength('{"text":"a"}'));
    assert.ok(web.outputBytes > 0);
    assert.ok(Number.isInteger(web.durationMs));
    assert.equal(web.clientName, 'test-client');
    assert.equal(web.clientVersion, '9.8.7');
    assert.equal(web.piiPolicy, 'mask');
    assert.equal(web.responsePiiPolicy, 'off');
    assert.ok('piiDetections' in web && 'responsePiiDetections' in web);
    assert.equal(failed.isSuccess, false);
    assert.equal(failed.errorSummary, 'web failed on purpose');
    assert.equal(hidden.httpStatus, 403);
    assert.equal(gone.isSuccess, false);
    assert.match(gone.errorSummary, /^Upstream gone failed/);
  });

  test('upstreams get their headers; secrets never reach standard error', async () => {
    assert.ok(upstreams.http.seen.includes(`Bearer ${HTTP_TOKEN}`));
    assert.ok(upstreams.sse.seen.includes(SSE_KEY));
    const upstreamLine = await sidecar.waitForLine((l) => l.startsWith('[upstream files] stdio upstream starting'));
    assert.equal(upstreamLine, '[upstream files] stdio upstream starting with token [REDACTED]');
    assert.ok(sidecar.lines.includes('[upstream files] @@HALVIX_RUNTIME@@applied:424242'));
    assert.ok(!sidecar.lines.includes('@@HALVIX_RUNTIME@@applied:424242'));
    const contact = await sidecar.waitForLine((l) => l.startsWith('[upstream files] stdio upstream contact'));
    assert.equal(contact, '[upstream files] stdio upstream contact: [EMAIL], [PHONE_NUMBER], card [CREDIT_CARD]');
    for (const secret of [HTTP_TOKEN, SSE_KEY, STDIO_TOKEN]) {
      assert.ok(!sidecar.lines.some((l) => l.includes(secret)), secret);
    }
  });

  test("an upstream's list-changed notice refreshes the listed tools", async () => {
    let notified = false;
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
      notified = true;
    });
    await client.callTool({ name: 'events-main__grow', arguments: {} });
    for (let i = 0; i < 100 && !notified; i += 1) await new Promise((r) => setTimeout(r, 50));
    assert.ok(notified, 'the sidecar passes the change on to its clients');
    const { tools } = await client.listTools();
    assert.ok(tools.some((t) => t.name === 'events-main__grown'));
  });

  test('the child ends when its standard input ends', async () => {
    sidecar.child.stdin.end();
    const { code } = await sidecar.exited;
    assert.equal(code, 0);
  });

  test('its first line is the started marker, written before any frame arrives', async () => {
    assert.equal(sidecar.lines[0], STARTED);
    assert.equal(sidecar.lines.filter((l) => l === STARTED).length, 1);
    const fresh = spawnSidecar({ HALVIX_MCP_HTTP_SERVER: '1', HALVIX_MCP_HTTP_PORT: '0' });
    try {
      await fresh.waitForLine((l) => l === STARTED);
      assert.deepEqual(fresh.lines, [STARTED]);
    } finally {
      fresh.child.kill('SIGKILL');
    }
  });
});

describe('stdio mode', () => {
  test('serves MCP after the first frame and ends with its input', async () => {
    const upstream = await startStreamableUpstream('web');
    const sidecar = spawnSidecar({ HALVIX_MCP_RUNTIME_CONTROL_STDIN: '1' });
    try {
      const runtime = {
        ...emptyProjection(),
        configs: [{ name: 'web', transportType: 'STREAMABLE_HTTP', url: upstream.url, headers: {}, sensitiveValues: [] }],
      };
      const client = new Client({ name: 'stdio-client', version: '1.2' });
      await client.connect(new FramedStdioTransport(sidecar.child, frame(0, runtime)));
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(), ['web__echo', 'web__fail', 'web__grow', 'web__hidden']);
      const result = await client.callTool({ name: 'web__echo', arguments: { text: 'z' } });
      assert.equal(result.content[0].text, 'web:z');
      await sidecar.waitForLine((l) => l.startsWith('@@HALVIX_AUDIT@@'));
      assert.equal(sidecar.auditEvents().length, 1);
      assert.equal(sidecar.auditEvents()[0].clientName, 'stdio-client');
      // The launcher reads no answer and echoes what is not an audit event to the client.
      assert.deepEqual(sidecar.lines.filter((l) => l.startsWith('@@HALVIX_') && !l.startsWith('@@HALVIX_AUDIT@@')), []);
      await client.close();
      const { code } = await sidecar.exited;
      assert.equal(code, 0);
    } finally {
      sidecar.child.kill('SIGKILL');
      await upstream.close();
    }
  });

  test('a refused first frame ends the child with an error', async () => {
    const sidecar = spawnSidecar({ HALVIX_MCP_RUNTIME_CONTROL_STDIN: '1' });
    sidecar.send(frame(0, { configs: [] }));
    const { code } = await sidecar.exited;
    assert.equal(code, 1);
    assert.deepEqual(sidecar.lines.filter((l) => l.startsWith('@@HALVIX_')), []);
    assert.ok(sidecar.lines.some((l) => l.includes('runtime projection 0 refused')), sidecar.lines.join('\n'));
    assert.ok(!sidecar.lines.includes(STARTED), 'the started marker is the HTTP mode\'s');
  });
});
