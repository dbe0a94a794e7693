// Embedded resources whose Base64 blob holds text in another charset than
// UTF-8: a CSV as spreadsheet programs in Japan write it (Shift_JIS as Windows
// writes it, Shift_JIS, EUC-JP), UTF-16 with and without a byte-order mark,
// UTF-8 with one, a CSV whose type names no charset or the wrong one (UTF-16
// for bytes that are UTF-8), a charset only a decoder reads; and an image. The
// sidecar reads each blob in the charset its byte-order mark says or its MIME
// type names (leniently where bytes do not decode), and one whose type names
// UTF-16 while its bytes are UTF-8 without a NUL as UTF-8 too, and masks it in
// the charset it found a value in, or in UTF-8 with its MIME type saying so;
// an image is passed as it is. Real MCP clients in stdio and
// HTTP mode; a Python upstream writes each blob with the csv module and
// Python's codecs.
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { HANG_MS, MY_NUMBER, PHONE, connectedSidecar, emptyProjection, faultList, inClearFolded, pythonBlobs, pythonConfig } from './support.mjs';

const POLICIES = { mask: 'mask', block: 'block', 'detect-only': 'watch', off: 'off' };

const PEOPLE = { EMAIL: 2, CREDIT_CARD: 2, JP_MY_NUMBER: 2, PHONE_NUMBER: 2 };
// What UTF-8 reads of a CSV in Shift_JIS: its ASCII row.
const ASCII_PEOPLE = { EMAIL: 1, CREDIT_CARD: 1, JP_MY_NUMBER: 1, PHONE_NUMBER: 1 };

// record, Python's codec, MIME type, findings, the MIME type a masked blob
// comes back with (null: the same), the charset its bytes are read in (null:
// the one a client reads, see clientText).
const CASES = [
  ['people', 'cp932', 'text/csv; charset=Windows-31J', PEOPLE],
  ['people', 'shift_jis', 'text/csv; charset=Shift_JIS', PEOPLE],
  ['people', 'euc_jp', 'text/csv; charset=EUC-JP', PEOPLE],
  ['people', 'utf-16', 'text/csv', PEOPLE],
  ['people', 'utf-16-le', 'text/csv; charset=utf-16le', PEOPLE],
  ['people', 'utf-16-be', 'text/csv; charset=utf-16be', PEOPLE],
  ['people', 'utf-8-sig', 'text/csv', PEOPLE],
  ['people', 'cp932', 'text/csv; charset=utf-8', ASCII_PEOPLE],
  ['people', 'cp932', 'text/csv', ASCII_PEOPLE],
  ['people', 'gb18030', 'text/csv; charset=GB18030', PEOPLE, 'text/csv; charset=utf-8'],
  // A label that lies: UTF-8 bytes named UTF-16.
  ['people', 'utf-8', 'text/csv; charset=utf-16', PEOPLE, null, 'utf-8'],
  ['people', 'utf-8', 'text/csv; charset=UTF-16BE', PEOPLE, null, 'utf-8'],
  ['latin', 'utf-8', 'text/plain; charset=utf-16le', { EMAIL: 1, CREDIT_CARD: 1, JP_MY_NUMBER: 1, PHONE_NUMBER: 1 }, null, 'utf-8'],
  ['none', 'utf-8', 'text/csv; charset=utf-16', {}],
  ['none', 'cp932', 'text/csv; charset=Shift_JIS', {}],
  ['png', '', 'image/png', {}],
].map(([record, codec, mimeType, found, masked = null, reads = null]) => ({ label: `${record} in ${codec || 'PNG'} as ${mimeType}`, record, codec, mimeType, found, masked, reads }));

const BLOBS = pythonBlobs(CASES.map((c) => [c.record, c.codec]));

// The text a client reads from a blob: in the charset its byte-order mark
// says, else the one its MIME type names, else UTF-8.
function clientText(resource, reads = null) {
  const bytes = Buffer.from(resource.blob, 'base64');
  if (reads !== null) return new TextDecoder(reads).decode(bytes);
  let charset = /charset="?([^";\s]+)/i.exec(resource.mimeType ?? '')?.[1] ?? 'utf-8';
  if (bytes[0] === 0xff && bytes[1] === 0xfe) charset = 'utf-16le';
  else if (bytes[0] === 0xfe && bytes[1] === 0xff) charset = 'utf-16be';
  else if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) charset = 'utf-8';
  return new TextDecoder(charset).decode(bytes);
}

// Whether any reading of a text holds a value of the records (full-width ones
// read as their compatibility form; a minus sign parts a telephone number too).
const holdsValue = (text) => inClearFolded(text.replaceAll('\u2212', '-'), [PHONE, MY_NUMBER]);

for (const mode of ['stdio', 'http']) {
  describe(`blobs in other charsets through the sidecar in ${mode} mode`, () => {
    let connected;

    before(async () => {
      const configs = Object.values(POLICIES).map((part) => pythonConfig(`py-${part}`));
      const policies = Object.fromEntries(Object.entries(POLICIES).map(([policy, part]) => [`py-${part}`, { request: 'off', response: policy, toon: false }]));
      // (Python processes start at once: a busy machine may take a while.)
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs, policies }, {
        clientName: 'blob-charsets-client',
        env: { HALVIX_MCP_UPSTREAM_TIMEOUT_MS: String(HANG_MS) },
      });
    });

    after(async () => {
      await connected?.close();
    });

    test('each blob under each response policy: masked in its charset, withheld or reported; controls byte for byte', async () => {
      const failures = [];
      for (const [k, c] of CASES.entries()) {
        const sent = { uri: 'file:///records.csv', mimeType: c.mimeType, blob: BLOBS[k] };
        const any = Object.keys(c.found).length > 0;
        // (The reader of this test sees each case's values.)
        if (c.record !== 'png') assert.equal(holdsValue(clientText(sent, c.reads)), any, c.label);
        for (const [policy, part] of Object.entries(POLICIES)) {
          const { result, event } = await connected.call({ name: `py-${part}__blob`, arguments: { record: c.record, codec: c.codec, mimeType: c.mimeType } });
          const { faults, fault } = faultList();
          fault(isDeepStrictEqual(event.responsePiiDetections, policy === 'off' ? null : c.found), () => `detections ${JSON.stringify(event.responsePiiDetections)}`);
          const item = result.content?.[0];
          if (policy === 'off' || policy === 'detect-only' || !any) {
            fault(isDeepStrictEqual(item, { type: 'resource', resource: sent }), () => `not as written: ${JSON.stringify(item).slice(0, 200)}`);
          } else if (policy === 'block') {
            fault(result.isError === true && /withheld by the PII policy/.test(item?.text), () => 'not withheld');
            fault(!holdsValue(JSON.stringify(result)), () => 'in clear for the client');
          } else {
            const resource = item?.resource ?? {};
            fault(resource.mimeType === (c.masked ?? c.mimeType), () => `MIME type ${resource.mimeType}`);
            const text = typeof resource.blob === 'string' ? clientText(resource, c.reads) : '';
            fault(!holdsValue(text), () => `in clear for the client: ${text}`);
            for (const kind of Object.keys(c.found)) fault(text.includes(`[${kind}]`), () => `no [${kind}]: ${text}`);
            // The rest as written: read in the charset it was written in where
            // the MIME type named another.
            const asWritten = c.found === ASCII_PEOPLE ? new TextDecoder('shift_jis').decode(Buffer.from(resource.blob ?? '', 'base64')) : text;
            const head = c.record === 'latin' ? 'name,card,mail,phone,number\r\nRenée Müller,[CREDIT_CARD],' : '氏名,カード番号,メール,電話,個人番号\r\n山田太郎,[CREDIT_CARD],';
            fault(asWritten.startsWith(head), () => `not as written around the values: ${asWritten}`);
          }
          if (faults.length > 0) failures.push(`${mode}: ${c.label} under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });
  });
}
