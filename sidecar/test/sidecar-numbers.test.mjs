// What the PII policies judge is what the sidecar sends, for numbers in every
// written form, and no message of any depth ends the sidecar: real MCP clients
// in stdio and HTTP mode, real upstreams (a STDIO one in stdio mode, a
// Streamable HTTP one in HTTP mode) that log the raw text of each request and
// write numbers as a client in another language would.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { countPii } from '../lib/pii/index.mjs';
import { testUpstream, writtenJson } from './fixtures/upstreams.mjs';
import { connectedSidecar, emptyProjection, HANG_MS } from './support.mjs';

const CONNECTIONS = { masked: 'mask', blocked: 'block', watched: 'detect-only', open: 'off' };

// Each form of a card number; `sent` is the JSON text of its value (what a
// policy that lets it through forwards), `masked` its placeholder, `sentIsCard`
// whether the detectors find a card in the sent text.
const CARD = '[CREDIT_CARD]';
const FORMS = [
  { written: '4111111111111111.0', sent: '4111111111111111', masked: `"${CARD}"`, sentIsCard: true },
  { written: '4.111111111111111e15', sent: '4111111111111111', masked: `"${CARD}"`, sentIsCard: true },
  { written: '41111111111111110e-1', sent: '4111111111111111', masked: `"${CARD}"`, sentIsCard: true },
  { written: '4111111111111111E0', sent: '4111111111111111', masked: `"${CARD}"`, sentIsCard: true },
  { written: '4111111111111111', sent: '4111111111111111', masked: `"${CARD}"`, sentIsCard: true },
  { written: '-4111111111111111', sent: '-4111111111111111', masked: `"-${CARD}"`, sentIsCard: true },
  // 19 digits: as a double 6011000990139424000, which fails the Luhn check;
  // the digits as written are a card, so a request with it is judged by them.
  { written: '6011000990139424009', sent: '6011000990139424000', masked: `"${CARD}"`, sentIsCard: false },
];

for (const mode of ['stdio', 'http']) {
  describe(`numbers and nesting through the sidecar in ${mode} mode`, () => {
    let dir;
    let upstream;
    let connected;
    let sidecar;
    let client;
    let transport;
    let url;

    before(async () => {
      dir = mkdtempSync(join(tmpdir(), 'halvix-numbers-'));
      upstream = await testUpstream(mode, (name) => ({ RAW_LOG: join(dir, name) }));
      const config = upstream.config;
      const runtime = {
        ...emptyProjection(),
        configs: Object.keys(CONNECTIONS).map(config),
        policies: Object.fromEntries(Object.entries(CONNECTIONS).map(([name, p]) => [name, { request: p, response: p, toon: false }])),
      };
      // The client writes numbers as written (see writtenJson).
      connected = await connectedSidecar(mode, runtime, { clientName: 'numbers-client', rewriteSent: writtenJson });
      ({ sidecar, client, transport, url } = connected);
    });

    after(async () => {
      await connected?.close();
      await upstream?.close();
      rmSync(dir, { recursive: true, force: true });
    });

    // The raw text of every request the connection's upstream has received.
    function rawRequests(connection) {
      if (mode === 'http') return upstream.raw.join('\n');
      try {
        return readFileSync(join(dir, connection), 'utf8');
      } catch {
        return '';
      }
    }

    // One call; resolves { result, raw (what reached the upstream with it), event }.
    async function call(name, args) {
      const connection = name.split('__')[0];
      const rawBefore = rawRequests(connection).length;
      const { result, event } = await connected.call({ name, arguments: args });
      return { result, raw: rawRequests(connection).slice(rawBefore), event };
    }

    const argsOf = (written, nested) => (nested ? { n: { a: [{ b: `<<${written}>>` }] } } : { n: `<<${written}>>` });
    const argsText = (number, nested) => (nested ? `{"n":{"a":[{"b":${number}}]}}` : `{"n":${number}}`);
    const ROWS = [...FORMS.map((form) => ({ form, nested: false })), { form: FORMS[0], nested: true }];

    test('a request is judged by the text that is sent: every form masked, blocked or reported', async () => {
      for (const { form, nested } of ROWS) {
        const label = `${form.written}${nested ? ' nested' : ''}`;
        for (const [connection, policy] of Object.entries(CONNECTIONS)) {
          if (policy === 'off') continue;
          const { result, raw, event } = await call(`${connection}__echo`, argsOf(form.written, nested));
          assert.deepEqual(event.piiDetections, { CREDIT_CARD: 1 }, `${label} under ${policy}`);
          if (policy === 'block') {
            assert.equal(result.isError, true, label);
            assert.match(result.content[0].text, /blocked by the PII policy/);
            assert.doesNotMatch(raw, /tools\/call/, `${label}: nothing reached the upstream`);
            continue;
          }
          const forwarded = argsText(policy === 'mask' ? form.masked : form.sent, nested);
          assert.ok(raw.includes(`"arguments":${forwarded}`), `${label} under ${policy}: ${raw}`);
          if (policy === 'mask') assert.equal(countPii(raw), 0, `${label}: no card reached the upstream`);
          // What detect-only let through is what it judged: the card (the
          // 19-digit form is judged by its digits as written, stricter still).
          if (policy === 'detect-only') assert.equal(countPii(forwarded), form.sentIsCard ? 1 : 0, label);
        }
      }
    });

    test("an upstream's result is judged by the text that is sent to the client", async () => {
      for (const { form } of ROWS.filter((r) => !r.nested)) {
        for (const [connection, policy] of Object.entries(CONNECTIONS)) {
          if (policy === 'off') continue;
          const { result, event } = await call(`${connection}__number`, { b64: Buffer.from(form.written).toString('base64') });
          // The client gets the value as JSON.stringify writes it; the report is of that text.
          const sentFound = form.sentIsCard;
          assert.deepEqual(event.responsePiiDetections, sentFound ? { CREDIT_CARD: 1 } : {}, `${form.written} under ${policy}`);
          if (policy === 'block' && sentFound) {
            assert.equal(result.isError, true);
            assert.match(result.content[0].text, /withheld by the PII policy/);
          } else if (policy === 'mask' && sentFound) {
            assert.equal(JSON.stringify(result.structuredContent.value), form.masked, form.written);
          } else {
            assert.equal(JSON.stringify(result.structuredContent.value), form.sent, `${form.written} under ${policy}`);
          }
        }
      }
    });

    test('a request nested 3000 or 100,000 deep gets its JSON-RPC error; one within the limit its answer; the session goes on', async () => {
      for (const depth of [3000, 100_000]) {
        const before = sidecar.auditEvents().length;
        await assert.rejects(
          client.callTool({ name: 'open__echo', arguments: { deep: `<<deep:${depth}>>` } }, undefined, { timeout: HANG_MS }),
          (error) => /-32600/.test(error.message) && /nested too deep/.test(error.message),
          `depth ${depth}`,
        );
        assert.equal(sidecar.auditEvents().length, before, 'no call was made');
        const { result } = await call('open__echo', { text: 'still here' });
        assert.equal(result.content[0].text, `${mode}:still here`);
      }
      // Nested outside a call's arguments, sent as raw text.
      for (const depth of [3000, 100_000]) {
        const id = 7000 + depth;
        const text = `{"jsonrpc":"2.0","id":${id},"method":"tools/list","params":{"_meta":{"x":${'['.repeat(depth)}1.0${']'.repeat(depth)}}}}`;
        let answer;
        if (mode === 'stdio') {
          const from = transport.received.length;
          transport.write(`${text}\n`);
          answer = await transport.waitFor((m) => m.id === id, from);
        } else {
          const response = await fetch(url, {
            method: 'POST',
            headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', 'mcp-session-id': transport.sessionId },
            body: text,
          });
          assert.equal(response.status, 400);
          answer = await response.json();
        }
        assert.deepEqual(answer, { jsonrpc: '2.0', id, error: { code: -32600, message: 'Invalid Request: message nested too deep' } });
      }
      assert.equal(sidecar.child.exitCode, null, 'the sidecar runs on');
      const { result, raw } = await call('open__echo', { text: 'fits', deep: '<<deep:990>>' });
      assert.equal(result.content[0].text, `${mode}:fits`);
      assert.ok(raw.includes(`${'['.repeat(990)}1]`), 'the nested arguments reached the upstream');
    });

    test("an upstream's result nested 3000 or 100,000 deep ends its call with an error at once; the session goes on", async () => {
      for (const depth of [3000, 100_000]) {
        const started = performance.now();
        const { result, event } = await call('open__deep', { depth });
        assert.equal(result.isError, true, `depth ${depth}`);
        assert.match(result.content[0].text, /nested deeper than 1000 levels/);
        assert.equal(event.isSuccess, false);
        assert.ok(performance.now() - started < HANG_MS / 2, 'not left to the time-out');
        assert.equal((await call('open__echo', { text: 'on' })).result.content[0].text, `${mode}:on`);
      }
      const { result } = await call('open__deep', { depth: 900 });
      assert.equal(result.isError, undefined);
      assert.ok(JSON.stringify(result.structuredContent).startsWith(`{"value":${'['.repeat(900)}1]`));
    });
  });
}
