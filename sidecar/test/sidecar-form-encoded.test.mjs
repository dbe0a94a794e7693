// Form-encoded texts as Python's urlencode and URLSearchParams write them: a
// space written "+", so "card=4111+1111+1111+1111" holds a card. The sidecar
// reads a "+" in a form-encoded value as a space, in a result's text (alone,
// as a URL's query, a URL among words) and in a request's arguments, and
// masks the value in the text as written. Texts with a "+" that are not
// form-encoded ("C++", "1+1=2", an address or a telephone number with a "+")
// are read as before. Real MCP clients in stdio and HTTP mode; a Python
// upstream that writes the texts itself, and the SDK-built upstream fed the
// texts URLSearchParams writes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { isDeepStrictEqual } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { testUpstream } from './fixtures/upstreams.mjs';
import { HANG_MS, PYTHON_UPSTREAM, connectedSidecar, emptyProjection, faultList, inClearFolded, notOnlyValuesReplaced, pythonConnections } from './support.mjs';

// Record name -> place -> the text Python's urlencode writes it into.
const WRITTEN = JSON.parse(execFileSync('python3', [PYTHON_UPSTREAM, '--forms'], { encoding: 'utf8', timeout: HANG_MS }));

// Policy -> the part of its connections' keys.
const POLICIES = { mask: 'mask', block: 'block', 'detect-only': 'watch', off: 'off' };
// Python's record -> what the sidecar finds in it.
const RECORDS = { contact: { CREDIT_CARD: 1, EMAIL: 1, PHONE_NUMBER: 1 }, card: { CREDIT_CARD: 1 }, none: {} };

// The same as URLSearchParams writes it, and a URL with a "+" and nothing in it.
const contact = new URLSearchParams({ name: '山田 太郎', card: '4111 1111 1111 1111', mail: 'taro.yamada@example.com', tel: '+81 90-1234-5678' });
const search = new URL('https://example.com/search');
search.search = new URLSearchParams({ q: 'C++ templates', page: '2' }).toString();
const checkout = new URL('https://shop.example/checkout');
checkout.search = contact.toString();

// A result's text: `from` the upstream ('py': Python's `form` tool; 'sdk': the
// SDK-built one's `text` tool), `params` the tool and arguments, `text` what it answers.
const CASES = [
  ...Object.entries(RECORDS).flatMap(([record, found]) =>
    Object.entries(WRITTEN[record]).map(([place, text]) => ({
      label: `urlencode: ${record} record, ${place}`,
      from: 'py',
      params: ['form', { record, place }],
      text,
      found,
    })),
  ),
  ...[
    ['URLSearchParams: contact record', contact.toString(), RECORDS.contact],
    ['URLSearchParams: contact record in a URL', checkout.href, RECORDS.contact],
    ['URLSearchParams: a URL with "+" and nothing else', search.href, {}],
    ['C++', 'C++', {}],
    ['1+1=2', '1+1=2', {}],
    ['an address with "+"', 'write to a+b@example.com', { EMAIL: 1 }],
    ['a telephone number with "+"', 'call +81 90-1234-5678', { PHONE_NUMBER: 1 }],
  ].map(([label, text, found]) => ({ label, from: 'sdk', params: ['text', { b64: Buffer.from(text).toString('base64') }], text, found })),
];

const placeholders = (found) => Object.keys(found).map((kind) => `[${kind}]`);
const shown = (value) => {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  return text.length > 160 ? `${text.slice(0, 160)}…` : text;
};

// Whether any reading of a text holds a value of the cases: a card, an
// address (also the one with a "+"), a telephone number (also after +81).
const holdsValue = (text) => inClearFolded(text, ['b@example.com', '9012345678']);

// Masked, each name=value pair is as written or has its value masked.
function pairsKept(written, masked) {
  const before = written.split('&');
  const afterMask = masked.split('&');
  if (before.length !== afterMask.length) return false;
  return before.every((pair, k) => {
    if (afterMask[k] === pair) return true;
    const name = pair.includes('=') ? pair.slice(0, pair.indexOf('=') + 1) : '';
    return afterMask[k].startsWith(name) && /\[[A-Z_]+\]/.test(afterMask[k]);
  });
}

for (const mode of ['stdio', 'http']) {
  describe(`form-encoded texts through the sidecar in ${mode} mode`, () => {
    let sdkUpstream;
    let connected;
    let python;

    before(async () => {
      sdkUpstream = await testUpstream(mode);
      python = pythonConnections(POLICIES, sdkUpstream);
      const { configs, policies } = python;
      // (Twelve Python processes start at once: a busy machine may take a while.)
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs, policies }, {
        clientName: 'form-encoded-client',
        env: { HALVIX_MCP_UPSTREAM_TIMEOUT_MS: String(HANG_MS) },
      });
    });

    after(async () => {
      await connected?.close();
      await sdkUpstream?.close();
      python?.remove();
    });

    test('each text in a result under each response policy: masked in the text as written, withheld or reported; controls as written', async () => {
      const failures = [];
      for (const c of CASES) {
        const any = Object.keys(c.found).length > 0;
        // (The reader of this test sees each case's value.)
        assert.equal(holdsValue(c.text), any, c.label);
        for (const [policy, part] of Object.entries(POLICIES)) {
          const [tool, args] = c.params;
          const { result, event } = await connected.call({ name: `${c.from}-${part}__${tool}`, arguments: args });
          const { faults, fault } = faultList();
          for (const field of ['toolName', 'errorSummary']) {
            fault(event[field] === undefined || !holdsValue(event[field]), () => `audit ${field} in clear: ${shown(event[field])}`);
          }
          fault(isDeepStrictEqual(event.responsePiiDetections, policy === 'off' ? null : c.found), () => `detections ${JSON.stringify(event.responsePiiDetections)}`);
          const text = result.content?.[0]?.text;
          if (policy === 'off' || policy === 'detect-only' || !any) {
            fault(text === c.text && result.isError !== true, () => `not as written: ${shown(text)}`);
          } else if (policy === 'block') {
            fault(result.isError === true && /withheld by the PII policy/.test(text), () => `not withheld: ${shown(text)}`);
            fault(!holdsValue(JSON.stringify(result)), () => 'in clear for the client');
          } else {
            fault(!holdsValue(JSON.stringify(result)), () => `in clear for the client: ${shown(text)}`);
            for (const placeholder of placeholders(c.found)) fault(text?.includes(placeholder), () => `no ${placeholder}: ${shown(text)}`);
            fault(typeof text === 'string' && pairsKept(c.text, text), () => `pairs not kept: ${shown(text)}`);
            const changed = notOnlyValuesReplaced(c.text, text);
            fault(changed === null, () => `not as written around the values: ${changed}`);
          }
          if (faults.length > 0) failures.push(`${mode}: ${c.label} under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test("a form-encoded text as a request's argument under each request policy: masked, blocked or reported before the upstream", async () => {
      const failures = [];
      const texts = [
        ...Object.entries(RECORDS).map(([record, found]) => [`urlencode: ${record} record`, WRITTEN[record].form, found]),
        ['URLSearchParams: contact record', contact.toString(), RECORDS.contact],
      ];
      for (const [label, query, found] of texts) {
        const any = Object.keys(found).length > 0;
        for (const [policy, part] of Object.entries(POLICIES)) {
          const before = python.logLines(policy).length;
          const { result, event } = await connected.call({ name: `req-${part}__echo`, arguments: { query } });
          const arrived = python.logLines(policy).slice(before);
          const { faults, fault } = faultList();
          fault(isDeepStrictEqual(event.piiDetections, policy === 'off' ? null : found), () => `detections ${JSON.stringify(event.piiDetections)}`);
          if (policy === 'off' || policy === 'detect-only' || !any) {
            fault(isDeepStrictEqual(arrived.map((line) => JSON.parse(line)), [{ query }]), () => `not forwarded as sent: ${shown(arrived)}`);
          } else if (policy === 'block') {
            fault(arrived.length === 0, () => `reached the upstream: ${shown(arrived)}`);
            fault(result.isError === true && /blocked by the PII policy/.test(result.content?.[0]?.text), () => 'not blocked');
          } else {
            fault(arrived.length === 1, () => `reached the upstream ${arrived.length} times`);
            const sent = arrived.length === 1 ? JSON.parse(arrived[0]).query : '';
            fault(!holdsValue(sent), () => `in clear upstream: ${shown(sent)}`);
            for (const placeholder of placeholders(found)) fault(sent.includes(placeholder), () => `no ${placeholder} upstream`);
            fault(pairsKept(query, sent), () => `pairs not kept: ${shown(sent)}`);
            const changed = notOnlyValuesReplaced(query, sent);
            fault(changed === null, () => `not as written around the values: ${changed}`);
          }
          if (faults.length > 0) failures.push(`${mode}: ${label} under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });
  });
}
