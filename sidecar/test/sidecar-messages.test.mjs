// What the sidecar answers to messages it cannot take: text that is not
// JSON, JSON that is not a JSON-RPC 2.0 message, and (on stdio) messages over
// the size limit, each answered with its JSON-RPC error while the session
// goes on; and large messages below the limit, which pass whole.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { MAX_MESSAGE_BYTES } from '../lib/stdio-transport.mjs';
import { startStreamableUpstream } from './fixtures/upstreams.mjs';
import { emptyProjection, FIXTURES_DIR, frame, FramedStdioTransport, HANG_MS, spawnSidecar } from './support.mjs';

const READY = '[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:';

// line, error code, id of the answer
const MALFORMED = [
  ['{"jsonrpc":"2.0","id":1,"method":"tools/li', -32700, null], // truncated
  ['\u0000', -32700, null],
  ['{"jsonrpc":"2.0","id":2,"method":"tools/list"}}', -32700, null],
  ['[]', -32600, null],
  ['{"foo":1}', -32600, null],
  ['"tools/list"', -32600, null],
  ['{"jsonrpc":"2.0","id":"req-7","method":"tools/list","extra":true}', -32600, 'req-7'],
  ['{"jsonrpc":"1.0","id":8,"method":"tools/list"}', -32600, 8],
  ['{"jsonrpc":"2.0","id":{"a":1},"method":"tools/list"}', -32600, null],
  ['{"jsonrpc":"2.0","id":9,"result":"not an object","extra":1}', -32600, null], // a response's id is not echoed
];

function runtimeFor(upstream) {
  return {
    ...emptyProjection(),
    configs: [
      { name: 'web', transportType: 'STREAMABLE_HTTP', url: upstream.url, headers: {}, sensitiveValues: [] },
      { name: 'files', transportType: 'STDIO', command: process.execPath, args: [join(FIXTURES_DIR, 'stdio_upstream.mjs')], env: {}, sensitiveValues: [] },
    ],
    policies: { files: { request: 'mask', response: 'off', toon: false } },
  };
}

describe('stdio mode', () => {
  let upstream;
  let sidecar;
  let transport;
  let client;

  before(async () => {
    upstream = await startStreamableUpstream('web');
    // The time-out only bounds a hang: a busy machine may take long to start the STDIO upstream.
    sidecar = spawnSidecar({ HALVIX_MCP_RUNTIME_CONTROL_STDIN: '1', HALVIX_MCP_UPSTREAM_TIMEOUT_MS: String(HANG_MS) });
    transport = new FramedStdioTransport(sidecar.child, frame(0, runtimeFor(upstream)));
    client = new Client({ name: 'stdio-client', version: '1' });
    client.onerror = () => {}; // answers with id null or an unknown id are not the client's
    await client.connect(transport);
  });

  after(async () => {
    sidecar?.child.kill('SIGKILL');
    await upstream?.close();
  });

  test('every malformed line gets its error answer, logged once per kind, and the session goes on', async () => {
    for (let round = 0; round < 2; round++) {
      for (const [line, code, id] of MALFORMED) {
        const from = transport.received.length;
        transport.write(`${line}\n`);
        const answer = await transport.waitFor((m) => 'error' in m, from);
        assert.deepEqual(answer, { jsonrpc: '2.0', id, error: answer.error }, JSON.stringify(line));
        assert.equal(answer.error.code, code, JSON.stringify(line));
      }
    }
    // Blank lines carry no message and get no answer.
    transport.write('\n  \r\n');
    const result = await client.callTool({ name: 'web__echo', arguments: { text: 'still here' } });
    assert.equal(result.content[0].text, 'web:still here');
    const logged = sidecar.lines.filter((l) => l.startsWith('[WARN] MCP stdio: '));
    assert.deepEqual(logged.map((l) => l.match(/\((-32[0-9]+)\)/)[1]).sort(), ['-32600', '-32600', '-32700']);
    assert.ok(!logged.some((l) => l.includes('tools/') || l.includes('foo')), 'the messages themselves are not logged');
  });

  test('messages of 12 MiB pass whole both ways; one over 64 MiB gets an error with its id and the session goes on', async () => {
    const text = 'z'.repeat(12 * 1024 * 1024);
    const echoed = await client.callTool({ name: 'web__echo', arguments: { text } }, undefined, { timeout: HANG_MS });
    assert.equal(echoed.content[0].text.length, text.length + 'web:'.length);
    // A STDIO upstream's result of 12 MiB comes back whole too.
    const grown = await client.callTool({ name: 'files__echo', arguments: { text: 'ab', times: 6 * 1024 * 1024 } }, undefined, { timeout: HANG_MS });
    assert.equal(grown.content[0].text.length, 12 * 1024 * 1024 + 'stdio:'.length, grown.content[0].text.slice(0, 200));

    const huge = 'y'.repeat(MAX_MESSAGE_BYTES + 1024);
    await assert.rejects(
      client.callTool({ name: 'web__echo', arguments: { text: huge } }, undefined, { timeout: HANG_MS }),
      (error) => error instanceof McpError && error.code === -32600 && /too large/.test(error.message),
    );
    // Without a readable id the answer's id is null.
    const from = transport.received.length;
    transport.write(`[${'1,'.repeat(MAX_MESSAGE_BYTES / 2)}1]\n`);
    const answer = await transport.waitFor((m) => 'error' in m, from);
    assert.equal(answer.id, null);
    assert.equal(answer.error.code, -32600);

    const result = await client.callTool({ name: 'web__echo', arguments: { text: 'after' } });
    assert.equal(result.content[0].text, 'web:after');
    assert.equal(sidecar.lines.filter((l) => l.includes('over the size limit')).length, 1);
  });

  test('a number in the arguments is masked by the digits written, beyond what a double holds', async () => {
    const from = transport.received.length;
    const before = sidecar.auditEvents().length;
    // 6011000990139424009 reads 6011000990139424000 as a double, which fails the Luhn check.
    transport.write('{"jsonrpc":"2.0","id":"n-1","method":"tools/call","params":{"name":"files__echo","arguments":{"text":6011000990139424009}}}\n');
    const answer = await transport.waitFor((m) => m.id === 'n-1', from);
    assert.equal(answer.result.content[0].text, 'stdio:[CREDIT_CARD]');
    await sidecar.waitForLine(() => sidecar.auditEvents().length > before);
    assert.deepEqual(sidecar.auditEvents().at(-1).piiDetections, { CREDIT_CARD: 1 });
  });

  test('the session ends with its input, the child with code 0', async () => {
    await client.close();
    const { code } = await sidecar.exited;
    assert.equal(code, 0);
  });
});

describe('HTTP mode', () => {
  let sidecar;
  let url;

  before(async () => {
    sidecar = spawnSidecar({ HALVIX_MCP_HTTP_SERVER: '1', HALVIX_MCP_HTTP_PORT: '0' });
    sidecar.send(frame(1, emptyProjection()));
    const ready = await sidecar.waitForLine((l) => l.startsWith(READY));
    url = `http://127.0.0.1:${Number(ready.slice(READY.length))}/mcp`;
  });

  after(() => sidecar?.child.kill('SIGKILL'));

  test('every malformed body gets its error answer with status 400, logged once per kind', async () => {
    const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
    for (let round = 0; round < 2; round++) {
      for (const [body, code, id] of MALFORMED) {
        const response = await fetch(url, { method: 'POST', headers, body });
        assert.equal(response.status, 400, JSON.stringify(body));
        assert.deepEqual(await response.json(), { jsonrpc: '2.0', id, error: { code, message: code === -32700 ? 'Parse error' : 'Invalid Request' } });
      }
    }
    const logged = sidecar.lines.filter((l) => l.startsWith('[WARN] MCP HTTP: '));
    assert.deepEqual(logged.map((l) => l.match(/\((-32[0-9]+)\)/)[1]).sort(), ['-32600', '-32600', '-32700']);
  });
});
