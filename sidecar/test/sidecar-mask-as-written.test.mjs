// A mask changes only the values: texts Python writes with values among
// backslash escapes, percent escapes, "+" and form separators, JSON escapes
// (a JSON text nested deeper than a message may be, inside a container that
// fails), and blobs whose charset writes a character two ways or whose bytes
// do not all decode. Masked, each answer is the text as written with only the
// spans the values were read from replaced, and no reading of it holds a
// value; the same writers' texts without personal data pass byte for byte.
// Real MCP clients in stdio and HTTP mode; the Python upstream writes each
// text itself, and the client sends it as a call's argument.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import {
  PHONE,
  auditFaults,
  connectedSidecar,
  emptyProjection,
  faultList,
  inClearFolded,
  notOnlyValuesReplaced,
  pythonBlobs,
  pythonConnections,
  pythonMaskCases,
  shown,
  textOf,
} from './support.mjs';

// Policy -> the part of its connections' keys.
const POLICIES = { mask: 'mask', block: 'block', 'detect-only': 'watch', off: 'off' };

// Case -> what the sidecar finds in it (its "-none" twin: nothing).
const CARD_AND_MAIL = { CREDIT_CARD: 1, EMAIL: 1 };
const FOUND = {
  'str-float': CARD_AND_MAIL,
  'repr-float': CARD_AND_MAIL,
  'urlencode-amp': { CREDIT_CARD: 1 },
  'urlencode-note': CARD_AND_MAIL,
  'quote-url': { EMAIL: 1, PHONE_NUMBER: 1 },
  'quote-json': { CREDIT_CARD: 1, EMAIL: 1, PHONE_NUMBER: 1 },
  'json-deep-after-words': CARD_AND_MAIL,
  'json-deep-nan': CARD_AND_MAIL,
};
const TEXTS = pythonMaskCases();
const CASES = Object.entries(TEXTS).map(([name, text]) => ({ name, text, found: FOUND[name] ?? {} }));

// Blobs: [record, Python's codec, MIME type, findings, the value as written
// (its bytes are all a mask changes), the MIME type a masked blob comes back with].
const BLOB_CASES = [
  ['two-forms', 'cp932', 'text/csv; charset=Shift_JIS', { CREDIT_CARD: 1 }, '4111 1111 1111 1111'],
  ['two-forms', 'cp932', 'text/csv; charset=Windows-31J', { CREDIT_CARD: 1 }, '4111 1111 1111 1111'],
  ['two-forms', 'euc_jp', 'text/csv; charset=EUC-JP', { CREDIT_CARD: 1 }, '4111 1111 1111 1111'],
  // Its JSON text is written anew (two names masked alike) with a character
  // Shift_JIS cannot write: UTF-8, the byte that did not decode as it was.
  ['with-stray-bytes', '', 'application/json; charset=Shift_JIS', { CREDIT_CARD: 2 }, null, 'application/json; charset=utf-8'],
  ['none', 'cp932', 'text/csv; charset=Shift_JIS', {}, null],
].map(([record, codec, mimeType, found, value, masked = mimeType]) => ({ label: `${record} in ${codec || 'ASCII'} as ${mimeType}`, record, codec, mimeType, found, value, masked }));
const BLOBS = pythonBlobs(BLOB_CASES.map((c) => [c.record, c.codec]));

const inClear = (text) => inClearFolded(text, [PHONE]);
const placeholders = (found) => Object.keys(found).map((kind) => `[${kind}]`);

// The faults of a masked text: not the original with only values replaced,
// a value in some reading of it, a placeholder missing.
function maskFaults(original, masked, found, fault) {
  const changed = notOnlyValuesReplaced(original, masked);
  fault(changed === null, () => `not as written around the values: ${changed}`);
  fault(!inClear(masked), () => `in clear: ${shown(masked)}`);
  for (const placeholder of placeholders(found)) fault(masked.includes(placeholder), () => `no ${placeholder}: ${shown(masked)}`);
}

for (const mode of ['stdio', 'http']) {
  describe(`a mask changes only the values, through the sidecar in ${mode} mode`, () => {
    let connected;
    let python;

    before(async () => {
      python = pythonConnections(POLICIES);
      // (Eight Python processes start at once: a busy machine may take a while.)
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs: python.configs, policies: python.policies }, {
        clientName: 'mask-as-written-client',
        env: { HALVIX_MCP_UPSTREAM_TIMEOUT_MS: '30000' },
      });
    });

    after(async () => {
      await connected?.close();
      python?.remove();
    });

    test('each text in a result under each response policy: masked only where the values were written, withheld or reported; controls byte for byte', async () => {
      const failures = [];
      for (const c of CASES) {
        const any = Object.keys(c.found).length > 0;
        // (The reader of this test sees each case's values.)
        assert.equal(inClear(c.text), any, c.name);
        for (const [policy, part] of Object.entries(POLICIES)) {
          const { result, event } = await connected.call({ name: `py-${part}__case`, arguments: { name: c.name } });
          const { faults, fault } = faultList();
          auditFaults(event, fault, inClear);
          fault(isDeepStrictEqual(event.responsePiiDetections, policy === 'off' ? null : c.found), () => `detections ${JSON.stringify(event.responsePiiDetections)}`);
          const text = textOf(result);
          if (policy === 'off' || policy === 'detect-only' || !any) {
            fault(text === c.text && result.isError !== true, () => `not as written: ${shown(text)}`);
          } else if (policy === 'block') {
            fault(result.isError === true && /withheld by the PII policy/.test(text ?? ''), () => `not withheld: ${shown(text)}`);
            fault(!inClear(JSON.stringify(result)), () => 'in clear for the client');
          } else {
            maskFaults(c.text, text, c.found, fault);
          }
          if (faults.length > 0) failures.push(`${mode}: ${c.name} under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test("each text as a request's argument under each request policy: masked only where the values were written, blocked or reported", async () => {
      const failures = [];
      for (const c of CASES) {
        const any = Object.keys(c.found).length > 0;
        for (const [policy, part] of Object.entries(POLICIES)) {
          const before = python.logLines(policy).length;
          const { result, event } = await connected.call({ name: `req-${part}__echo`, arguments: { note: c.text } });
          const arrived = python.logLines(policy).slice(before);
          const { faults, fault } = faultList();
          auditFaults(event, fault, inClear);
          fault(isDeepStrictEqual(event.piiDetections, policy === 'off' ? null : c.found), () => `detections ${JSON.stringify(event.piiDetections)}`);
          if (policy === 'off' || policy === 'detect-only' || !any) {
            fault(isDeepStrictEqual(arrived.map((line) => JSON.parse(line)), [{ note: c.text }]), () => `not forwarded as sent: ${shown(arrived)}`);
          } else if (policy === 'block') {
            fault(arrived.length === 0, () => `reached the upstream: ${shown(arrived)}`);
            fault(result.isError === true && /blocked by the PII policy/.test(textOf(result) ?? ''), () => `not blocked: ${shown(result)}`);
          } else {
            fault(arrived.length === 1, () => `reached the upstream ${arrived.length} times`);
            maskFaults(c.text, arrived.length === 1 ? JSON.parse(arrived[0]).note : '', c.found, fault);
          }
          if (faults.length > 0) failures.push(`${mode}: ${c.name} as an argument under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test('each blob under each response policy: masked in its bytes where the value was, withheld or reported; controls byte for byte', async () => {
      const failures = [];
      for (const [k, c] of BLOB_CASES.entries()) {
        const sent = { uri: 'file:///records.csv', mimeType: c.mimeType, blob: BLOBS[k] };
        const bytes = Buffer.from(BLOBS[k], 'base64');
        const any = Object.keys(c.found).length > 0;
        for (const [policy, part] of Object.entries(POLICIES)) {
          const { result, event } = await connected.call({ name: `py-${part}__blob`, arguments: { record: c.record, codec: c.codec, mimeType: c.mimeType } });
          const { faults, fault } = faultList();
          fault(isDeepStrictEqual(event.responsePiiDetections, policy === 'off' ? null : c.found), () => `detections ${JSON.stringify(event.responsePiiDetections)}`);
          const item = result.content?.[0];
          if (policy === 'off' || policy === 'detect-only' || !any) {
            fault(isDeepStrictEqual(item, { type: 'resource', resource: sent }), () => `not as written: ${shown(item)}`);
          } else if (policy === 'block') {
            fault(result.isError === true && /withheld by the PII policy/.test(item?.text ?? ''), () => 'not withheld');
          } else {
            const resource = item?.resource ?? {};
            const masked = Buffer.from(resource.blob ?? '', 'base64');
            fault(resource.mimeType === c.masked, () => `MIME type ${resource.mimeType}`);
            if (c.value !== null) {
              // Every byte but the value's as it was.
              const at = bytes.indexOf(c.value);
              const expected = Buffer.concat([bytes.subarray(0, at), Buffer.from('[CREDIT_CARD]'), bytes.subarray(at + c.value.length)]);
              fault(masked.equals(expected), () => `not as written around the value: ${masked.toString('hex')}`);
            } else {
              // Written anew in UTF-8: the bytes after the JSON text as they were.
              const tail = bytes.subarray(bytes.lastIndexOf(0x7d) + 1);
              fault(masked.subarray(masked.length - tail.length).equals(tail), () => `bytes after the JSON text changed: ${masked.toString('hex')}`);
              fault(!inClear(masked.toString('utf8')) && masked.includes('[CREDIT_CARD]'), () => `not masked: ${masked.toString('utf8')}`);
            }
          }
          if (faults.length > 0) failures.push(`${mode}: ${c.label} under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });
  });
}
