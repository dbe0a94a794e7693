// A shop's product list holds Japanese product codes (JAN), and about one in
// ten of them also passes a card's Luhn check. Through the sidecar in stdio
// and HTTP mode, with real SDK clients and a real Python upstream that writes
// the list with json.dumps, every code comes through byte for byte under each
// policy, in results and in requests, while a card next to them is masked,
// refused or counted.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { connectedSidecar, emptyProjection, pythonConnections, pythonDumps } from './support.mjs';

const fullWidth = (digits) => digits.replace(/[0-9]/g, (d) => String.fromCharCode(d.charCodeAt(0) + 0xfee0));
const CARD = '4111 1111 1111 1111';
// Every code but the last passes the Luhn check; one is a number, one is
// written in full-width digits.
const PRODUCTS = [
  { name: 'お茶 500ml', jan: '4901234567894' },
  { name: 'ボールペン 黒', jan: '4549414000085' },
  { name: '乾電池 単3', jan: 4560000000074 },
  { name: 'ノート A5', jan: fullWidth('4987035000037') },
  { name: '消しゴム', jan: '4901234567801' },
];
// Name -> the value, what is found in it, the value masked.
const LISTS = {
  'a product list': [PRODUCTS, {}, PRODUCTS],
  'an order of those products paid by card': [{ items: PRODUCTS, card: CARD }, { CREDIT_CARD: 1 }, { items: PRODUCTS, card: '[CREDIT_CARD]' }],
};
// Policy -> the part of its connections' keys.
const POLICIES = { mask: 'mask', block: 'block', 'detect-only': 'watch' };

for (const mode of ['stdio', 'http']) {
  describe(`product codes through the sidecar in ${mode} mode`, () => {
    let connected;
    let python;

    before(async () => {
      python = pythonConnections(POLICIES);
      const { configs, policies } = python;
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs, policies }, { clientName: 'product-codes-client' });
    });

    after(async () => {
      await connected?.close();
      python?.remove();
    });

    test('a list Python writes as a result: its codes byte for byte, the card masked, refused or counted', async () => {
      for (const [name, [value, found]] of Object.entries(LISTS)) {
        const [written] = pythonDumps([value]);
        const card = Object.keys(found).length > 0;
        for (const [policy, part] of Object.entries(POLICIES)) {
          const label = `${name} under ${policy}`;
          const { result, event } = await connected.call({ name: `py-${part}__dumps`, arguments: { value } });
          assert.deepEqual(event.responsePiiDetections, found, label);
          if (policy === 'block' && card) {
            assert.equal(result.isError, true, label);
            assert.match(result.content[0].text, /withheld by the PII policy/, label);
            continue;
          }
          assert.notEqual(result.isError, true, `${label}: ${result.content[0]?.text}`);
          assert.equal(result.content[0].text, policy === 'mask' ? written.replace(CARD, '[CREDIT_CARD]') : written, label);
        }
      }
    });

    test("a list in a call's arguments, as a value and as the text Python writes: the codes reach the upstream as sent", async () => {
      for (const [name, [value, found, masked]] of Object.entries(LISTS)) {
        const [written, writtenMasked] = pythonDumps([value, masked]);
        const forms = [
          ['as a value', { value }, { value: masked }],
          ["as Python's text", { note: written }, { note: writtenMasked }],
        ];
        const card = Object.keys(found).length > 0;
        for (const [form, args, argsMasked] of forms) {
          for (const [policy, part] of Object.entries(POLICIES)) {
            const label = `${name} ${form} under ${policy}`;
            const before = python.logLines(policy).length;
            const { result, event } = await connected.call({ name: `req-${part}__echo`, arguments: args });
            const arrived = python.logLines(policy).slice(before).map((line) => JSON.parse(line));
            assert.deepEqual(event.piiDetections, found, label);
            if (policy === 'block' && card) {
              assert.deepEqual(arrived, [], label);
              assert.equal(result.isError, true, label);
              assert.match(result.content[0].text, /blocked by the PII policy/, label);
              continue;
            }
            assert.notEqual(result.isError, true, `${label}: ${result.content[0]?.text}`);
            assert.deepEqual(arrived, [policy === 'mask' ? argsMasked : args], label);
          }
        }
      }
    });
  });
}
