// The audit events of calls through the sidecar, in HTTP mode and in stdio
// mode: each names the connection the call was routed to (a tool's own name may
// hold "__"), and personal data in the names it carries (the tool's, the
// client's name and version) and in its error summary, as the record keeps
// it, is masked.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startStreamableUpstream } from './fixtures/upstreams.mjs';
import { emptyProjection, frame, FramedStdioTransport, percentEncoded, spawnSidecar } from './support.mjs';

const READY = '[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:';
const CLIENT = { name: 'taro.yamada@example.com', version: 'build-4111111111111111' };
// Values that must reach no standard-error line, marker or not.
const FOUND_VALUES = ['taro.yamada@example.com', '4111111111111111', '090-1234-5678', 'frank@example.com'];

// Called name, then the event's toolName and connectionKey (absent: unknown tool).
const CALLS = [
  ['hmask__lookup__by_id', 'hmask__lookup__by_id', 'hmask'],
  ['a__b__c__d', 'a__b__c__d', 'a__b'],
  ['hmask__card_4111111111111111', 'hmask__card_[CREDIT_CARD]', 'hmask'],
  ['hmask__lookup-4111111111111111', 'hmask__lookup-[CREDIT_CARD]', 'hmask'],
  ['hmask__tel_090-1234-5678', 'hmask__tel_[PHONE_NUMBER]', 'hmask'],
  ['hmask__by__frank@example.com', 'hmask__by__[EMAIL]', 'hmask'],
  ['nobody__tel_090-1234-5678', 'nobody__tel_[PHONE_NUMBER]', undefined],
];

function runtime(url) {
  const config = (name) => ({ name, transportType: 'STREAMABLE_HTTP', url, authType: 'NONE', headers: {}, sensitiveValues: [] });
  // "a" and "a__b" both prefix "a__b__c__d": the longer key takes the call.
  return { ...emptyProjection(), configs: ['hmask', 'a', 'a__b'].map(config) };
}

const modes = {
  async http(url) {
    const sidecar = spawnSidecar({ HALVIX_MCP_HTTP_SERVER: '1', HALVIX_MCP_HTTP_PORT: '0' });
    sidecar.send(frame(1, runtime(url)));
    const ready = await sidecar.waitForLine((l) => l.startsWith(READY));
    const client = new Client(CLIENT);
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${Number(ready.slice(READY.length))}/mcp`)));
    return { sidecar, client };
  },
  async stdio(url) {
    const sidecar = spawnSidecar({ HALVIX_MCP_RUNTIME_CONTROL_STDIN: '1' });
    const client = new Client(CLIENT);
    await client.connect(new FramedStdioTransport(sidecar.child, frame(0, runtime(url))));
    return { sidecar, client };
  },
};

for (const [mode, start] of Object.entries(modes)) {
  describe(`audit events in ${mode} mode`, () => {
    let upstream;
    let sidecar;
    let client;

    before(async () => {
      upstream = await startStreamableUpstream('up');
      ({ sidecar, client } = await start(upstream.url));
    });

    after(async () => {
      await client?.close();
      sidecar?.child.kill('SIGKILL');
      await upstream?.close();
    });

    test('each event names the connection the call went to and its tool, masked', async () => {
      const before = sidecar.auditEvents().length;
      for (const [name, , connectionKey] of CALLS) {
        const result = await client.callTool({ name, arguments: {} });
        const expected = connectionKey === undefined ? `Unknown tool: ${name}` : `up ran ${name.slice(connectionKey.length + 2)}`;
        assert.equal(result.content[0].text, expected, name);
      }
      await sidecar.waitForLine(() => sidecar.auditEvents().length >= before + CALLS.length);
      const events = sidecar.auditEvents().slice(before);
      assert.deepEqual(
        events.map((e) => [e.toolName, e.connectionKey]),
        CALLS.map(([, toolName, connectionKey]) => [toolName, connectionKey]),
      );
      for (const event of events) {
        assert.equal(event.clientName, '[EMAIL]');
        assert.equal(event.clientVersion, 'build-[CREDIT_CARD]');
      }
      assert.equal(events.at(-1).errorSummary, 'Unknown tool: nobody__tel_[PHONE_NUMBER]');
    });

    test('an error summary is judged again after it is cut to the 500 characters the record keeps', async () => {
      // The character after the value is the 501st: whole, the value is glued
      // to it and reads as part of an identifier; cut, it stands alone. Then
      // what is kept: the value masked, and what its masking brought within
      // reach (a percent-encoded value is masked in its decoded view, one
      // layer down), masked too, read again until a reading finds nothing.
      const layered = (layers) => `%${'25'.repeat(layers - 1)}40`;
      const rows = [
        ['4111 1111 1111 1111', 'x', '[CREDIT_CARD]'],
        ['taro.yamada@example.com', '5', '[EMAIL]'],
        ['\uff14\uff11\uff11\uff11\u3000\uff11\uff11\uff11\uff11\u3000\uff11\uff11\uff11\uff11\u3000\uff11\uff11\uff11\uff11', '\uff58', '[CREDIT_CARD]'],
        // Decoded, the card's groups stand on lines of their own, which the
        // record reads as spaces: the card is found in what the first
        // reading wrote, once that is cleaned as the record cleans it.
        [`4111%0A1111%0A1111%0A1111 ${percentEncoded('taro.yamada@example.com')}`, '5', '[CREDIT_CARD] [EMAIL]'],
        // Addresses percent-encoded 5, 9 and 13 times over: the card's
        // masking brings the first within reach of the next reading; the
        // escapes of the others, which no reading reaches, are left out.
        [
          `taro.yamada${layered(5)}example.com taro.yamada${layered(9)}example.com taro.yamada${layered(13)}example.com${percentEncoded(' 4111111111111111')}`,
          'x',
          '[EMAIL] taro.yamada…252540example.com taro.yamada…25252525252540example.com [CREDIT_CARD]',
        ],
      ];
      for (const [value, glued, kept] of rows) {
        const text = `${'e'.repeat(499 - value.length)} ${value}${glued}`;
        const b64 = Buffer.from(JSON.stringify({ content: [{ type: 'text', text }], isError: true })).toString('base64');
        const before = sidecar.auditEvents().length;
        const result = await client.callTool({ name: 'hmask__result', arguments: { b64 } });
        assert.equal(result.content[0].text, text, 'no policy: the client gets the text as written');
        await sidecar.waitForLine(() => sidecar.auditEvents().length > before);
        const summary = sidecar.auditEvents()[before].errorSummary;
        assert.equal(summary, `${'e'.repeat(499 - value.length)} ${kept}`, value);
      }
    });

    test('no found value reaches standard error', () => {
      const decoded = sidecar.auditEvents().map((e) => JSON.stringify(e));
      for (const value of FOUND_VALUES) {
        assert.ok(!sidecar.lines.some((l) => l.includes(value)), value);
        assert.ok(!decoded.some((l) => l.includes(value)), value);
      }
    });
  });
}
