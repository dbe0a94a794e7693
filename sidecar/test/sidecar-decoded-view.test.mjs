// Every text the gateway gives a client or writes into an audit event is
// judged by what a reader recovers from it: error results and upstream
// errors, a text that is one number or one JSON string, JSON after a
// byte-order mark or white space, JSON written into a JSON string, embedded
// resources (text and Base64), a table's numbers, percent-encoding (in texts
// and tool names). Real MCP clients in stdio and HTTP mode, upstreams (a STDIO
// one in stdio mode, a Streamable HTTP one in HTTP mode) that answer with the
// exact texts they were given.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { testUpstream } from './fixtures/upstreams.mjs';
import { connectedSidecar, emptyProjection, inClear, notOnlyValuesReplaced, percentEncoded } from './support.mjs';

// Connection key -> [response policy, compact form].
const CONNECTIONS = {
  mask: ['mask', false],
  'mask-compact': ['mask', true],
  block: ['block', false],
  watch: ['detect-only', false],
  off: ['off', false],
};

const CARD = '4111111111111111';
const MAIL = 'taro.yamada@example.com';
const escaped = (s) => [...s].map((ch) => `\\u${ch.charCodeAt(0).toString(16).padStart(4, '0')}`).join('');

// How a case reaches the client: a text item, an error result, an upstream's
// MCP error, an embedded resource's text or Base64 blob, or the tool's name.
const CASES = [
  { name: 'error result: card written 1.0', via: 'error', text: `{"c":${CARD}.0}`, found: { CREDIT_CARD: 1 } },
  { name: 'error result: card escaped', via: 'error', text: `{"c":"${escaped(CARD)}"}`, found: { CREDIT_CARD: 1 } },
  { name: 'error result: at sign escaped', via: 'error', text: '{"m":"taro.yamada\\u0040example.com"}', found: { EMAIL: 1 } },
  { name: 'upstream error: card written 1.0', via: 'raise', text: `{"c":${CARD}.0}`, found: { CREDIT_CARD: 1 } },
  { name: 'upstream error: at sign escaped', via: 'raise', text: '{"m":"taro.yamada\\u0040example.com"}', found: { EMAIL: 1 } },
  { name: 'text: one number written 1.0', via: 'text', text: `${CARD}.0`, found: { CREDIT_CARD: 1 } },
  { name: 'text: one number with an exponent', via: 'text', text: '4.111111111111111e15', found: { CREDIT_CARD: 1 } },
  { name: 'text: one JSON string, escaped', via: 'text', text: `"${escaped(CARD)}"`, found: { CREDIT_CARD: 1 } },
  { name: 'text: JSON after a byte-order mark', via: 'text', text: `\ufeff{"c":"${escaped(CARD)}"}`, found: { CREDIT_CARD: 1 } },
  { name: 'text: JSON after Unicode white space', via: 'text', text: `\u3000\u2003\u0085\n{"c":${CARD}.0}\u00a0`, found: { CREDIT_CARD: 1 } },
  { name: 'text: JSON inside a JSON string', via: 'text', text: JSON.stringify({ payload: `{"c":"${escaped(CARD)}"}` }), found: { CREDIT_CARD: 1 } },
  { name: 'text: a JSON string of JSON', via: 'text', text: JSON.stringify(`{"c":${CARD}.0}`), found: { CREDIT_CARD: 1 } },
  { name: 'text: JSON three times over', via: 'text', text: JSON.stringify(JSON.stringify({ m: `${MAIL}` })), found: { EMAIL: 1 } },
  { name: 'text: a table of numbers', via: 'text', text: `id,card\n1,${CARD}.0\n2,`, found: { CREDIT_CARD: 1 } },
  { name: 'text: percent-encoded', via: 'text', text: 'card%204111%201111%201111%201111', found: { CREDIT_CARD: 1 } },
  { name: 'text: percent-encoded JSON in JSON', via: 'text', text: '{"q":"%7B%22c%22%3A4111111111111111.0%7D"}', found: { CREDIT_CARD: 1 } },
  {
    name: 'text: a URL encodeURI wrote, a card before an address',
    via: 'text',
    text: encodeURI(`https://shop.example/order?memo=card ${CARD} mail ${MAIL}`),
    found: { CREDIT_CARD: 1, EMAIL: 1 },
  },
  { name: 'resource text: card escaped', via: 'resource-text', text: `{"c":"${escaped(CARD)}"}`, found: { CREDIT_CARD: 1 } },
  { name: 'resource text: card written 1.0', via: 'resource-text', text: `{"rows":[{"c":${CARD}.0}]}`, found: { CREDIT_CARD: 1 } },
  { name: 'resource blob: card written 1.0', via: 'resource-blob', text: `{"c":${CARD}.0}`, found: { CREDIT_CARD: 1 } },
  { name: 'resource blob: at sign escaped', via: 'resource-blob', text: '{"m":"taro.yamada\\u0040example.com"}', found: { EMAIL: 1 } },
  { name: 'tool name: percent-encoded', via: 'name', text: 'card%204111%201111%201111%201111', found: { CREDIT_CARD: 1 } },
  // Percent escapes read leniently: what decodes is read, the rest as written.
  { name: 'text: percent-encoded card, its last escape no UTF-8', via: 'text', text: `card ${percentEncoded(CARD)}%FF`, found: { CREDIT_CARD: 1 } },
  {
    name: 'text: percent-encoded card and address, a byte no UTF-8 between',
    via: 'text',
    text: `${percentEncoded('4111 1111 1111 1111')}%E0%A4${percentEncoded(` ${MAIL}`)}`,
    found: { CREDIT_CARD: 1, EMAIL: 1 },
  },
  { name: 'text: address, escapes no UTF-8 around it', via: 'text', text: `%E0%A4%A%E0%A4%A ${MAIL.replace('@', '%40')}%FF`, found: { EMAIL: 1 } },
  { name: 'tool name: percent-encoded card, its last escape no UTF-8', via: 'name', text: `card${percentEncoded(` ${CARD}`)}%FF`, found: { CREDIT_CARD: 1 } },
  // Near misses: nothing to find, nothing changed.
  { name: 'near misses in a text', via: 'text', text: 'gpt-4.1 v1.2.3 2024-01-15 1.0 3.50 build 1234567890123456.0 50%', found: {} },
  { name: 'near misses in JSON', via: 'text', text: '\ufeff{"v":"1.0","n":1.0,"s":"{\\"m\\":\\"2.50\\"}","u":"a%20b"}', found: {} },
  { name: 'near misses: escapes no UTF-8', via: 'text', text: `https://example.com/a%20b%FFc?x=%E0%A4%A&y=100%25 ${percentEncoded('4111')}%FF${percentEncoded('1111 1111 1111')}`, found: {} },
  { name: 'near misses in an error', via: 'raise', text: '{"build":1234567890123456.0,"version":"claude-3.5-sonnet"}', found: {} },
];

// Every text of a result as the client reads it (a blob decoded).
function resultTexts(result) {
  return (result.content ?? []).flatMap((item) => {
    if (item.type === 'text') return [item.text];
    if (item.type === 'resource') return [item.resource.text ?? Buffer.from(item.resource.blob, 'base64').toString('utf8')];
    return [];
  });
}

function callFor(connection, c) {
  const b64 = (s) => Buffer.from(s).toString('base64');
  switch (c.via) {
    case 'text':
      return { name: `${connection}__text`, arguments: { b64: b64(c.text) } };
    case 'raise':
      return { name: `${connection}__raise`, arguments: { b64: b64(c.text) } };
    case 'name':
      return { name: `${connection}__${c.text}`, arguments: {} };
    case 'error':
      return { name: `${connection}__result`, arguments: { b64: b64(JSON.stringify({ content: [{ type: 'text', text: c.text }], isError: true })) } };
    case 'resource-text':
    case 'resource-blob': {
      const resource = { uri: 'data:///rows.json', mimeType: 'application/json' };
      if (c.via === 'resource-text') resource.text = c.text;
      else resource.blob = b64(c.text);
      return { name: `${connection}__result`, arguments: { b64: b64(JSON.stringify({ content: [{ type: 'resource', resource }] })) } };
    }
    default:
      throw new Error(c.via);
  }
}

for (const mode of ['stdio', 'http']) {
  describe(`texts in their decoded view through the sidecar in ${mode} mode`, () => {
    let upstream;
    let connected;

    before(async () => {
      upstream = await testUpstream(mode);
      const runtime = {
        ...emptyProjection(),
        configs: Object.keys(CONNECTIONS).map(upstream.config),
        policies: Object.fromEntries(
          Object.entries(CONNECTIONS).map(([name, [response, toon]]) => [name, { request: 'off', response, toon }]),
        ),
      };
      connected = await connectedSidecar(mode, runtime, { clientName: 'decoded-view-client' });
    });

    after(async () => {
      await connected?.close();
      await upstream?.close();
    });

    const call = (params) => connected.call(params);

    test('each case under each policy: masked, refused or reported for the client; never in clear in the audit event', async () => {
      // Every failing case is listed at the end, not only the first.
      const failures = [];
      for (const c of CASES) {
        const any = Object.keys(c.found).length > 0;
        // (The reader of this test sees each case's secret.)
        assert.equal(inClear(c.text), any, c.name);
        for (const [connection, [policy, toon]] of Object.entries(CONNECTIONS)) {
          const label = `${c.name} under ${policy}${toon ? ' with the compact form' : ''}`;
          try {
            await checkCase(c, any, connection, policy, toon, label);
          } catch (e) {
            failures.push(e.message.split('\n')[0]);
          }
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    async function checkCase(c, any, connection, policy, toon, label) {
      const { result, event } = await call(callFor(connection, c));
      const texts = resultTexts(result);
      // The audit event's texts are judged whatever the policy.
      for (const field of ['toolName', 'errorSummary', 'clientName', 'clientVersion']) {
        if (event[field] !== undefined) assert.ok(!inClear(event[field]), `${label}: ${field} ${JSON.stringify(event[field])}`);
      }
      assert.equal(event.responsePiiPolicy, policy, label);
      if (policy === 'off') {
        assert.equal(event.responsePiiDetections, null, label);
        return;
      }
      assert.deepEqual(event.responsePiiDetections, c.found, label);
      if (c.via === 'error' || c.via === 'raise') assert.equal(result.isError, true, label);
      if (policy === 'block' && any) {
        assert.equal(result.isError, true, label);
        assert.match(texts[0], /withheld by the PII policy/, label);
        assert.ok(!inClear(texts[0]), label);
        return;
      }
      if (policy === 'mask') {
        for (const text of texts) assert.ok(!inClear(text), `${label}: ${JSON.stringify(text)}`);
        if (any) assert.match(texts.join('\n'), /\[(CREDIT_CARD|EMAIL)\]/, label);
        // Only the values changed, where the text comes back as it was sent.
        if (any && !toon && ['text', 'error', 'resource-text'].includes(c.via)) assert.equal(notOnlyValuesReplaced(c.text, texts[0]), null, label);
      }
      if (policy === 'detect-only' || !any) {
        // Passed on as the upstream wrote it.
        if (c.via === 'raise') assert.ok(texts[0].endsWith(c.text), `${label}: ${texts[0]}`);
        else if (c.via === 'name') assert.equal(texts[0], `${mode} ran ${c.text}`, label);
        else if (!toon) assert.equal(texts[0], c.text, label);
      }
    }
  });
}
