// A JSON text in an upstream's result is judged by what the client reads from
// it: its decoded values, with the compact form on or off, under each policy,
// through real MCP clients in stdio and HTTP mode and upstreams (a STDIO one in
// stdio mode, a Streamable HTTP one in HTTP mode) that answer with the exact
// text they were given.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { countPii, scanJson } from '../lib/pii/index.mjs';
import { decodeToon, toonFromJsonText } from '../lib/toon.mjs';
import { parseJsonKeepingNumbers } from '../lib/json-numbers.mjs';
import { testUpstream } from './fixtures/upstreams.mjs';
import { connectedSidecar, emptyProjection } from './support.mjs';

// Connection key -> [response policy, compact form].
const CONNECTIONS = {
  'mask-json': ['mask', false],
  'mask-compact': ['mask', true],
  'block-json': ['block', false],
  'block-compact': ['block', true],
  'watch-json': ['detect-only', false],
  'watch-compact': ['detect-only', true],
};

// Every digit (or sign) written as a JSON escape.
const escaped = (s) => [...s].map((ch) => `\\u${ch.charCodeAt(0).toString(16).padStart(4, '0')}`).join('');

// Result texts, as the upstream writes them, and what they hold.
const CASES = [
  { name: 'card digits escaped', text: `{"c":"${escaped('4111111111111111')}"}`, found: { CREDIT_CARD: 1 } },
  { name: 'card written 1.0', text: '{"c":4111111111111111.0}', found: { CREDIT_CARD: 1 } },
  { name: 'card written with an exponent', text: '{"c":4.111111111111111e15}', found: { CREDIT_CARD: 1 } },
  { name: 'at sign escaped', text: '{"m":"taro.yamada\\u0040example.com"}', found: { EMAIL: 1 } },
  { name: 'dashes escaped', text: '{"c":"4111\\u002d1111\\u002d1111\\u002d1111"}', found: { CREDIT_CARD: 1 } },
  {
    name: 'rows of escaped cards',
    text: `{"rows":[${['4111111111111111', '5500000000000004', '4012888888881881']
      .map((card, k) => `{"id":${k},"card":"${escaped(card.slice(0, 4))}${card.slice(4)}","note":"ok"}`)
      .join(',')}]}`,
    found: { CREDIT_CARD: 3 },
  },
  // (A reader keeps the last of two members of one name; the text holds both.)
  { name: 'a name written twice, the card in the first', text: '{"c":"4111111111111111","c":"none","id":7}', found: { CREDIT_CARD: 1 }, twice: true },
  { name: 'plain card (control)', text: '{"c":"4111111111111111","n":"plain"}', found: { CREDIT_CARD: 1 } },
  { name: 'no personal data (control)', text: '{"rows":[{"id":1,"v":"a\\u0041"},{"id":2,"v":"1.0"}],"n":1.0}', found: {} },
];

// The findings in what the client reads.
function findingsRead(text) {
  const value = (() => {
    try {
      return parseJsonKeepingNumbers(text);
    } catch {
      return decodeToon(text);
    }
  })();
  return scanJson(value).counts;
}

for (const mode of ['stdio', 'http']) {
  describe(`JSON text results through the sidecar in ${mode} mode`, () => {
    let upstream;
    let connected;

    before(async () => {
      upstream = await testUpstream(mode);
      const config = upstream.config;
      const runtime = {
        ...emptyProjection(),
        configs: Object.keys(CONNECTIONS).map(config),
        policies: Object.fromEntries(
          Object.entries(CONNECTIONS).map(([name, [response, toon]]) => [name, { request: 'off', response, toon }]),
        ),
      };
      connected = await connectedSidecar(mode, runtime, { clientName: 'json-results-client' });
    });

    after(async () => {
      await connected?.close();
      await upstream?.close();
    });

    const call = (name, text) => connected.call({ name, arguments: { b64: Buffer.from(text).toString('base64') } });

    test('each case under each policy, compact form on and off: judged, reported and sent as the client reads it', async () => {
      for (const c of CASES) {
        const any = Object.keys(c.found).length > 0;
        for (const [connection, [policy, toon]] of Object.entries(CONNECTIONS)) {
          const label = `${c.name} under ${policy}${toon ? ' with the compact form' : ''}`;
          const { result, event } = await call(`${connection}__text`, c.text);
          assert.equal(event.responsePiiPolicy, policy, label);
          assert.deepEqual(event.responsePiiDetections, c.found, label);
          if (policy === 'block' && any) {
            assert.equal(result.isError, true, label);
            assert.match(result.content[0].text, /withheld by the PII policy/, label);
            assert.equal(countPii(result.content[0].text), 0, label);
            assert.equal(event.httpStatus, 403, label);
            continue;
          }
          assert.notEqual(result.isError, true, label);
          const sent = result.content[0].text;
          if (policy === 'mask') {
            // Nothing in clear in what the client reads, nor in the text itself.
            assert.deepEqual(findingsRead(sent), {}, `${label}: ${sent}`);
            assert.equal(countPii(sent), 0, `${label}: ${sent}`);
            if (!any) assert.equal(sent, toon ? (toonFromJsonText(c.text) ?? c.text) : c.text, label);
            else assert.match(sent, /\[(CREDIT_CARD|EMAIL)\]/, label);
            // (The compact form is not made of a text with a name written twice.)
            if (c.twice) assert.equal(sent, '{"c":"[CREDIT_CARD]","c":"none","id":7}', label);
          } else {
            // Passed on as the upstream wrote it (in the compact form where on);
            // the report is of what the client reads.
            assert.equal(sent, toon ? (toonFromJsonText(c.text) ?? c.text) : c.text, label);
            if (!c.twice) assert.deepEqual(findingsRead(sent), c.found, `${label}: ${sent}`);
          }
          if (toon && !c.twice) {
            assert.notEqual(sent.trimStart()[0], '{', `${label}: the compact form was written: ${sent}`);
          }
        }
      }
    });
  });
}
