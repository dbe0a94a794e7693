// The sidecar end to end with PII policies, the compact form of JSON
// results and dynamic tool search: a real child in HTTP mode, a real MCP
// client, a fake upstream built with the SDK and an embeddings service on
// loopback.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { PEOPLE, startDataUpstream, startEmbeddingsService } from './fixtures/data_upstream.mjs';
import { decodeToon } from '../lib/toon.mjs';
import { frame, HANG_MS, spawnSidecar } from './support.mjs';

const READY = '[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:';
const SEARCH_TOKEN = 'search-bearer-3c9e';
const MODEL = 'text-embedding-3-small';
// Values that must never reach standard error.
const FOUND_VALUES = ['6011000990139424009', '4111111111111111', 'alice@example.com', 'bob@example.org', '090-1234-5678', 'dana@example.net', 'erin@example.com', 'frank@example.com'];

// The client's fetch, which writes "<<digits>>" strings as bare JSON numbers:
// numbers longer than a double holds reach the sidecar digit for digit.
const writtenNumbers = (url, init) =>
  fetch(url, typeof init?.body === 'string' ? { ...init, body: init.body.replace(/"<<(-?[0-9]+)>>"/g, '$1') } : init);

// Four connections to the same upstream, one per policy.
function projection(url, extra = {}) {
  const config = (name) => ({ name, transportType: 'STREAMABLE_HTTP', url, authType: 'NONE', headers: {}, sensitiveValues: [] });
  return {
    configs: ['masked', 'blocked', 'watched', 'open'].map(config),
    tools: [],
    toolEmbeddings: {},
    dynamicSearch: false,
    policies: {
      masked: { request: 'mask', response: 'mask', toon: true },
      blocked: { request: 'block', response: 'block', toon: false },
      watched: { request: 'detect-only', response: 'detect-only', toon: false },
      open: { request: 'off', response: 'off', toon: false },
    },
    ...extra,
  };
}

describe('policies, compact results and tool search through the sidecar', () => {
  let upstream;
  let embeddings;
  let sidecar;
  let client;

  before(async () => {
    upstream = await startDataUpstream();
    // Three dimensions: repeating text, people, contacting.
    embeddings = await startEmbeddingsService((text) => (/people|team/.test(text) ? [0.1, 1, 0] : [1, 0, 0]));
    sidecar = spawnSidecar({ HALVIX_MCP_HTTP_SERVER: '1', HALVIX_MCP_HTTP_PORT: '0', HALVIX_MCP_UPSTREAM_TIMEOUT_MS: String(HANG_MS) });
    sidecar.send(frame(1, projection(upstream.url)));
    await sidecar.waitForLine((l) => l === '@@HALVIX_RUNTIME@@applied:1');
    const ready = await sidecar.waitForLine((l) => l.startsWith(READY));
    client = new Client({ name: 'policy-client', version: '1.0' });
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${Number(ready.slice(READY.length))}/mcp`), { fetch: writtenNumbers }),
    );
  });

  after(async () => {
    await client?.close();
    sidecar?.child.kill('SIGKILL');
    await upstream?.close();
    await embeddings?.close();
  });

  // Calls one tool; returns the result, what the upstream received (null when
  // nothing reached it) and the call's audit event.
  async function call(name, args) {
    const before = sidecar.auditEvents().length;
    const receivedBefore = upstream.received.length;
    const result = await client.callTool({ name, arguments: args });
    await sidecar.waitForLine(() => sidecar.auditEvents().length > before);
    const events = sidecar.auditEvents().slice(before);
    assert.equal(events.length, 1, 'one audit marker per call');
    return { result, received: upstream.received.slice(receivedBefore)[0]?.arguments ?? null, event: events[0] };
  }

  const ARGS = { text: 'write to frank@example.com or 090-1234-5678' };

  test('request policies: mask forwards placeholders, block forwards nothing, detect-only and off forward the data', async () => {
    const cases = [
      ['masked__echo', { text: 'write to [EMAIL] or [PHONE_NUMBER]' }, { EMAIL: 1, PHONE_NUMBER: 1 }, 'mask'],
      ['blocked__echo', null, { EMAIL: 1, PHONE_NUMBER: 1 }, 'block'],
      ['watched__echo', ARGS, { EMAIL: 1, PHONE_NUMBER: 1 }, 'detect-only'],
      ['open__echo', ARGS, null, 'off'],
    ];
    for (const [name, forwarded, detections, policy] of cases) {
      const { result, received, event } = await call(name, ARGS);
      assert.deepEqual(received, forwarded, name);
      assert.equal(event.toolName, name);
      assert.equal(event.piiPolicy, policy, name);
      assert.deepEqual(event.piiDetections, detections, name);
      if (policy === 'block') {
        assert.equal(result.isError, true);
        assert.match(result.content[0].text, /blocked by the PII policy.*EMAIL ×1, PHONE_NUMBER ×1/);
        assert.equal(event.isSuccess, false);
        assert.equal(event.httpStatus, 403);
        assert.equal(event.responsePiiDetections, null);
      } else {
        assert.equal(result.isError, undefined);
        assert.equal(event.isSuccess, true);
      }
    }
  });

  test('numbers in the arguments are scanned by their digits as written', async () => {
    // 6011000990139424009 has 19 digits; as a double it reads ...424000, which
    // fails the Luhn check, so only its written digits show the card.
    const args = { amount: 12, card: 4111111111111111, long: '<<6011000990139424009>>', ids: [1700000000123, '<<-4111111111111111>>'] };
    const cases = [
      ['masked__echo', { amount: 12, card: '[CREDIT_CARD]', long: '[CREDIT_CARD]', ids: [1700000000123, '-[CREDIT_CARD]'] }, 'mask'],
      ['blocked__echo', null, 'block'],
      ['watched__echo', { amount: 12, card: 4111111111111111, long: 6011000990139424000, ids: [1700000000123, -4111111111111111] }, 'detect-only'],
    ];
    for (const [name, forwarded, policy] of cases) {
      const { result, received, event } = await call(name, args);
      assert.deepEqual(received, forwarded, name);
      assert.equal(event.piiPolicy, policy);
      assert.deepEqual(event.piiDetections, { CREDIT_CARD: 3 }, name);
      assert.equal(result.isError === true, policy === 'block', name);
    }
  });

  test('personal data in a tool name is masked in the audit record; the call goes to the name given', async () => {
    const cases = [
      // name called, audit name, name the upstream got (null: none reached it)
      ['open__frank@example.com', 'open__[EMAIL]', 'frank@example.com'],
      ['nobody__090-1234-5678', 'nobody__[PHONE_NUMBER]', null],
      ['masked__echo', 'masked__echo', 'echo'],
    ];
    for (const [name, audited, reached] of cases) {
      const receivedBefore = upstream.received.length;
      const { event } = await call(name, { text: 'x' });
      assert.equal(event.toolName, audited, name);
      assert.equal(upstream.received.slice(receivedBefore)[0]?.name ?? null, reached, name);
      assert.ok(!JSON.stringify(event).includes('frank@') && !JSON.stringify(event).includes('1234-5678'), JSON.stringify(event));
    }
  });

  test('response policies: mask gives placeholders, block withholds, detect-only and off pass', async () => {
    const cases = [
      ['masked__contact', 'Dana: [PHONE_NUMBER], [EMAIL]', 'mask', { PHONE_NUMBER: 1, EMAIL: 1 }],
      ['blocked__contact', null, 'block', { PHONE_NUMBER: 1, EMAIL: 1 }],
      ['watched__contact', 'Dana: +81 90-1234-5678, dana@example.net', 'detect-only', { PHONE_NUMBER: 1, EMAIL: 1 }],
      ['open__contact', 'Dana: +81 90-1234-5678, dana@example.net', 'off', null],
    ];
    for (const [name, text, policy, detections] of cases) {
      const { result, received, event } = await call(name, {});
      assert.deepEqual(received, {}, `${name} reached the upstream`);
      assert.equal(event.responsePiiPolicy, policy, name);
      assert.deepEqual(event.responsePiiDetections, detections, name);
      if (text === null) {
        assert.equal(result.isError, true);
        assert.match(result.content[0].text, /withheld by the PII policy/);
        assert.doesNotMatch(result.content[0].text, /dana|1234/);
        assert.equal(event.httpStatus, 403);
        assert.equal(event.isSuccess, false);
      } else {
        assert.equal(result.content[0].text, text, name);
      }
    }
  });

  test('JSON results are compact where toon is on, after masking; unchanged elsewhere', async () => {
    const masked = await call('masked__people', {});
    const text = masked.result.content[0].text;
    assert.ok(text.startsWith('people[3]{id,name,email}:\n'), text);
    assert.deepEqual(decodeToon(text), {
      people: PEOPLE.map((p) => ({ ...p, email: p.email === 'none' ? 'none' : '[EMAIL]' })),
    });
    assert.deepEqual(masked.event.responsePiiDetections, { EMAIL: 2 });
    const open = await call('open__people', {});
    assert.equal(open.result.content[0].text, JSON.stringify({ people: PEOPLE }));
  });

  test("an upstream's failing result under a policy: masked for the client and in the audit summary", async () => {
    const masked = await call('masked__broken', {});
    assert.equal(masked.result.content[0].text, 'no such record for [EMAIL]');
    assert.equal(masked.event.errorSummary, 'no such record for [EMAIL]');
    // Even with the policies off, the summary on standard error holds no found value.
    const open = await call('open__broken', {});
    assert.equal(open.result.content[0].text, 'no such record for erin@example.com');
    assert.equal(open.event.errorSummary, 'no such record for [EMAIL]');
  });

  test('dynamic search lists two tools, ranks by the embeddings service and calls through the policies', async () => {
    const listChanged = new Promise((resolve) => client.setNotificationHandler(ToolListChangedNotificationSchema, resolve));
    sidecar.send(
      frame(
        2,
        projection(upstream.url, {
          dynamicSearch: true,
          toolEmbeddings: {
            open__echo: [1, 0, 0],
            open__people: [0, 1, 0],
            open__contact: [0, 0, 1],
            masked__people: [0, 0.9, 0.1],
          },
          toolSearch: { bearerToken: SEARCH_TOKEN, endpoint: embeddings.endpoint, model: MODEL },
        }),
      ),
    );
    await sidecar.waitForLine((l) => l === '@@HALVIX_RUNTIME@@applied:2');
    await listChanged;
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['search_tools', 'call_tool']);

    const before = sidecar.auditEvents().length;
    const search = await client.callTool({ name: 'search_tools', arguments: { query: 'who is on the team', limit: 2 } });
    const found = JSON.parse(search.content[0].text).tools;
    assert.deepEqual(found.map((t) => t.name), ['open__people', 'masked__people']);
    assert.deepEqual(found[0].inputSchema, { type: 'object' });
    assert.deepEqual(embeddings.requests.at(-1), {
      path: '/v1/tool-search/embeddings',
      authorization: `Bearer ${SEARCH_TOKEN}`,
      body: { model: MODEL, texts: ['who is on the team'] },
    });
    assert.equal(sidecar.auditEvents().length, before, 'a search is not a tool call of a connection');

    // The call tool goes through the named tool's policies and audit.
    const called = await call('call_tool', { name: 'masked__echo', arguments: { text: 'mail frank@example.com' } });
    assert.equal(called.result.content[0].text, 'mail [EMAIL]');
    assert.deepEqual(called.received, { text: 'mail [EMAIL]' });
    assert.equal(called.event.toolName, 'masked__echo');
    assert.deepEqual(called.event.piiDetections, { EMAIL: 1 });
    // Tools stay callable by their keys.
    assert.equal((await call('open__echo', { text: 'direct' })).result.content[0].text, 'direct');
  });

  test('without the embeddings service the search falls back to word matching', async () => {
    sidecar.send(frame(3, projection(upstream.url, { dynamicSearch: true, toolEmbeddings: { open__echo: [1, 0, 0] } })));
    await sidecar.waitForLine((l) => l === '@@HALVIX_RUNTIME@@applied:3');
    const requests = embeddings.requests.length;
    const search = await client.callTool({ name: 'search_tools', arguments: { query: 'phone address' } });
    const found = JSON.parse(search.content[0].text).tools.map((t) => t.name);
    assert.deepEqual(found, ['masked__contact', 'blocked__contact', 'watched__contact', 'open__contact']);
    assert.equal(embeddings.requests.length, requests);
  });

  test('no found value and no token reach standard error', () => {
    const nonMarker = sidecar.lines.filter((l) => !l.startsWith('@@HALVIX_AUDIT@@'));
    const decodedMarkers = sidecar.auditEvents().map((e) => JSON.stringify(e));
    for (const value of [...FOUND_VALUES, SEARCH_TOKEN]) {
      assert.ok(!nonMarker.some((l) => l.includes(value)), value);
      assert.ok(!decodedMarkers.some((l) => l.includes(value)), value);
    }
  });
});
