// Values written with the characters people type (a Japanese keyboard's long
// vowel mark for a dash, typographic spaces, runs and mixes of separators,
// small full stops, controls and other characters that do not show, digits
// that fold to ASCII) are masked, refused or reported through the sidecar in
// stdio and HTTP mode, with real MCP clients and upstreams (a STDIO one in
// stdio mode, a Streamable HTTP one in HTTP mode) that answer with the exact
// text they were given. Masking replaces exactly the characters of the value,
// never part of one.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { testUpstream } from './fixtures/upstreams.mjs';
import { connectedSidecar, emptyProjection } from './support.mjs';

// Connection key -> [request policy, response policy].
const CONNECTIONS = {
  masked: ['mask', 'mask'],
  blocked: ['off', 'block'],
  watched: ['detect-only', 'detect-only'],
};

// Texts, the value each holds and its kind ([] for none).
const CASES = [
  ['card 4111ー1111ー1111ー1111 ok', '4111ー1111ー1111ー1111', 'CREDIT_CARD'],
  ['携帯：０９０ｰ１２３４ｰ５６７８です', '０９０ｰ１２３４ｰ５６７８', 'PHONE_NUMBER'],
  ['tel 090\u20031234\u20035678 ok', '090\u20031234\u20035678', 'PHONE_NUMBER'],
  ['card 4111 1111-1111 - 1111 ok', '4111 1111-1111 - 1111', 'CREDIT_CARD'],
  ['mail taro﹒yamada@example․co﹒jp ok', 'taro﹒yamada@example․co﹒jp', 'EMAIL'],
  ['card 4111\u00011111\u180b1111\u28001111 ok', '4111\u00011111\u180b1111\u28001111', 'CREDIT_CARD'],
  // Folds that change lengths before and inside the value.
  ['⑴ ﬁle ｶｰﾄﾞ 𝟒𝟏𝟏𝟏 𝟏𝟏𝟏𝟏 𝟏𝟏𝟏𝟏 𝟏𝟏𝟏𝟏 ok', '𝟒𝟏𝟏𝟏 𝟏𝟏𝟏𝟏 𝟏𝟏𝟏𝟏 𝟏𝟏𝟏𝟏', 'CREDIT_CARD'],
  // A character of two units that reads as a digit and a comma: masked whole.
  ['card 411111111111111\u{1F102} ok', '411111111111111\u{1F102}', 'CREDIT_CARD'],
  ['{"c":"card 411111111111111\u{1F102}"}', '411111111111111\u{1F102}', 'CREDIT_CARD'],
  // Near misses written with the same characters.
  ['2024ー01ー15, gpt\u20104.1, build\u20032024\u200301\u200315, 4111ー1111ー1111ー1112', null, null],
];

for (const mode of ['stdio', 'http']) {
  describe(`characters by class through the sidecar in ${mode} mode`, () => {
    let upstream;
    let connected;

    before(async () => {
      upstream = await testUpstream(mode);
      const runtime = {
        ...emptyProjection(),
        configs: Object.keys(CONNECTIONS).map(upstream.config),
        policies: Object.fromEntries(
          Object.entries(CONNECTIONS).map(([name, [request, response]]) => [name, { request, response, toon: false }]),
        ),
      };
      connected = await connectedSidecar(mode, runtime, { clientName: 'characters-client' });
    });

    after(async () => {
      await connected?.close();
      await upstream?.close();
    });

    const call = (name, args) => connected.call({ name, arguments: args });

    test('a result holding such a value: masked over exactly its characters, refused, or reported', async () => {
      for (const [text, value, kind] of CASES) {
        const counts = kind ? { [kind]: 1 } : {};
        const b64 = Buffer.from(text).toString('base64');
        for (const [connection, [, policy]] of Object.entries(CONNECTIONS)) {
          const label = `${JSON.stringify(text)} under ${policy}`;
          const { result, event } = await call(`${connection}__text`, { b64 });
          assert.deepEqual(event.responsePiiDetections, counts, label);
          if (policy === 'block' && kind) {
            assert.equal(result.isError, true, label);
            assert.match(result.content[0].text, /withheld by the PII policy/, label);
            continue;
          }
          assert.notEqual(result.isError, true, label);
          const expected = policy === 'mask' && kind ? text.replace(value, `[${kind}]`) : text;
          assert.equal(result.content[0].text, expected, label);
        }
      }
    });

    test('a call whose argument holds such a value: the upstream receives it masked', async () => {
      for (const [text, value, kind] of CASES) {
        const label = JSON.stringify(text);
        const { result, event } = await call('masked__echo', { text });
        const expected = kind ? text.replace(value, `[${kind}]`) : text;
        assert.ok(result.content[0].text.endsWith(`:${expected}`), `${label}: ${result.content[0].text}`);
        assert.deepEqual(event.piiDetections, kind ? { [kind]: 1 } : {}, label);
        const watched = await call('watched__echo', { text });
        assert.ok(watched.result.content[0].text.endsWith(`:${text}`), label);
        assert.deepEqual(watched.event.piiDetections, kind ? { [kind]: 1 } : {}, label);
      }
    });
  });
}
