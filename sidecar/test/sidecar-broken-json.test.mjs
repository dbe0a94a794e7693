// Records in JSON that turns out not to be JSON further on, as Python programs
// write them: json.dumps writes NaN for a missing float, a log cuts a body
// short (inside the value after the record's last, right after it, after the
// comma that follows it), and a log field puts a worker's name after the
// values inside its brackets. Every JSON string in such a text is still read
// by anyone with its escapes decoded, so the sidecar reads it so too. The
// Python upstream writes each record with each of those writers into each
// place of a result (a text, a JSON text's string, structured content, _meta,
// an error result, a JSON-RPC error whose message the audit summary keeps),
// and the client sends what it wrote as a call's argument. Real MCP clients in
// stdio and HTTP mode; each policy masks (as a JSON string), refuses or
// reports a card, an address, a telephone number or an individual number, in
// ASCII or full width, with spaces, U+3000, no-break spaces, tabs or line
// breaks; records without personal data pass byte for byte.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import {
  AUDIT_MARKER,
  MY_NUMBER,
  PHONE,
  WRITTEN_RECORD_FINDINGS,
  auditFaults,
  connectedSidecar,
  emptyProjection,
  faultList,
  inClearFolded,
  pythonConnections,
  pythonDumps,
  pythonRecords,
  pythonWrites,
  shown,
  textOf,
} from './support.mjs';

const FOUND = WRITTEN_RECORD_FINDINGS;
const names = Object.keys(FOUND);
const WITH_DATA = names.filter((name) => Object.keys(FOUND[name]).length > 0);
const WITHOUT = names.filter((name) => Object.keys(FOUND[name]).length === 0);
// Writer -> record -> what Python wrote.
const WRITTEN = pythonWrites(pythonRecords(), { json: true });
const WRITERS = Object.keys(WRITTEN);
// Policy -> the part of its connections' keys.
const POLICIES = { mask: 'mask', block: 'block', 'detect-only': 'watch', off: 'off' };

// Place -> what the client gets of a case when nothing is changed: its text
// (or the upstream error's message at the end of it when `raised`),
// structured content, _meta, error flag; and where the text a reader reads
// stands in what the client gets.
const PLACES = {
  text: (c) => ({ text: c.written, read: (result) => textOf(result) }),
  'json-text': (c) => ({ text: c.inJson, read: (result) => JSON.parse(textOf(result) ?? '{}').log }),
  structured: (c) => ({ text: 'saved', structured: { message: c.written }, read: (result) => result.structuredContent?.message }),
  meta: (c) => ({ text: 'saved', meta: { trace: c.written }, read: (result) => result._meta?.trace }),
  'error-text': (c) => ({ text: c.written, isError: true, read: (result) => textOf(result) }),
  raise: (c) => ({ text: c.written, isError: true, raised: true, read: (result) => textOf(result) }),
};

// Every record as every writer writes it, each in a place of a result in
// turn (so each writer meets each place with records and without); what
// Python wrote, and that inside a JSON text's string as json.dumps writes it.
const CASES = WRITERS.flatMap((writer, w) =>
  names.map((name, r) => {
    const place = Object.keys(PLACES)[(w + r) % Object.keys(PLACES).length];
    return { place, writer, name, label: `${writer} ${name} in ${place}`, written: WRITTEN[writer][name] };
  }),
);
pythonDumps(CASES.map((c) => ({ log: c.written }))).forEach((dumped, k) => {
  CASES[k].inJson = dumped;
});

const inClear = (text) => inClearFolded(text, [PHONE, MY_NUMBER]);

// Masked, each value stands where it stood as a JSON string holding its
// placeholder, and every JSON string written in the text is still one.
function maskedAsJsonStrings(text, found) {
  const strings = (text ?? '').match(/"(?:[^"\\]|\\.)*"/g) ?? [];
  const values = strings.map((s) => {
    try {
      return JSON.parse(s);
    } catch {
      return null;
    }
  });
  return values.every((v) => typeof v === 'string') && Object.keys(found).every((kind) => values.some((v) => v.includes(`[${kind}]`)));
}

for (const mode of ['stdio', 'http']) {
  describe(`records in JSON that fails further on, through the sidecar in ${mode} mode`, () => {
    let connected;
    let python;

    before(async () => {
      python = pythonConnections(POLICIES);
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs: python.configs, policies: python.policies }, { clientName: 'broken-json-client' });
    });

    after(async () => {
      await connected?.close();
      python?.remove();
    });

    // The audit event's texts are judged whatever the policy.
    const checkAudit = (event, fault) => auditFaults(event, fault, inClear);

    test('each record in each place of a result under each response policy: masked as a JSON string, withheld or reported', async () => {
      const failures = [];
      for (const c of CASES) {
        const wrote = PLACES[c.place](c);
        const found = FOUND[c.name];
        const any = Object.keys(found).length > 0;
        // (The reader of this test sees each case's record.)
        assert.equal(inClear(c.written), any, c.label);
        for (const [policy, part] of Object.entries(POLICIES)) {
          const { result, event } = await connected.call({ name: `py-${part}__write`, arguments: { record: c.name, writer: c.writer, place: c.place } });
          const { faults, fault } = faultList();
          checkAudit(event, fault);
          fault(isDeepStrictEqual(event.responsePiiDetections, policy === 'off' ? null : found), () => `detections ${JSON.stringify(event.responsePiiDetections)}`);
          if (policy === 'off' || policy === 'detect-only' || !any) {
            // Byte for byte as Python wrote it.
            const text = textOf(result);
            fault(wrote.raised ? text?.endsWith(wrote.text) : text === wrote.text, () => `text changed: ${shown(text)}`);
            fault(isDeepStrictEqual(result.structuredContent, wrote.structured), () => `structured content changed: ${shown(result.structuredContent)}`);
            fault(isDeepStrictEqual(result._meta, wrote.meta), () => `_meta changed: ${shown(result._meta)}`);
            fault((result.isError === true) === (wrote.isError === true), () => `error flag ${result.isError}`);
          } else {
            const everything = JSON.stringify(result);
            fault(!inClear(everything), () => `in clear for the client: ${shown(everything)}`);
            if (policy === 'block') {
              fault(result.isError === true && /withheld by the PII policy/.test(textOf(result) ?? ''), () => `not withheld: ${shown(result)}`);
            } else {
              fault((result.isError === true) === (wrote.isError === true), () => `error flag ${result.isError}`);
              const read = wrote.read(result);
              fault(maskedAsJsonStrings(read, found), () => `not masked as a JSON string: ${shown(read)}`);
            }
          }
          if (faults.length > 0) failures.push(`${mode}: ${c.label} under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test("each writer's text as a request's argument under each request policy: masked as a JSON string, blocked or reported before the upstream", async () => {
      const failures = [];
      for (const [w, writer] of WRITERS.entries()) {
        // Two records with data (all of them over the writers) and one without.
        for (const name of [WITH_DATA[(2 * w) % WITH_DATA.length], WITH_DATA[(2 * w + 1) % WITH_DATA.length], WITHOUT[w % WITHOUT.length]]) {
          const note = WRITTEN[writer][name];
          const found = FOUND[name];
          const any = Object.keys(found).length > 0;
          for (const [policy, part] of Object.entries(POLICIES)) {
            const before = python.logLines(policy).length;
            const { result, event } = await connected.call({ name: `req-${part}__echo`, arguments: { note } });
            const arrived = python.logLines(policy).slice(before);
            const { faults, fault } = faultList();
            checkAudit(event, fault);
            fault(isDeepStrictEqual(event.piiDetections, policy === 'off' ? null : found), () => `detections ${JSON.stringify(event.piiDetections)}`);
            if (policy === 'off' || policy === 'detect-only' || !any) {
              fault(isDeepStrictEqual(arrived.map((line) => JSON.parse(line)), [{ note }]), () => `not forwarded as sent: ${shown(arrived)}`);
            } else if (policy === 'block') {
              fault(arrived.length === 0, () => `reached the upstream: ${shown(arrived)}`);
              fault(result.isError === true && /blocked by the PII policy/.test(textOf(result) ?? ''), () => `not blocked: ${shown(result)}`);
            } else {
              const sent = arrived.length === 1 ? JSON.parse(arrived[0]).note : undefined;
              fault(sent !== undefined && !inClear(sent), () => `in clear upstream: ${shown(arrived)}`);
              fault(maskedAsJsonStrings(sent, found), () => `not masked as a JSON string: ${shown(sent)}`);
            }
            if (faults.length > 0) failures.push(`${mode}: ${writer} ${name} as an argument under ${policy}: ${faults.join('; ')}`);
          }
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test("no line of the sidecar's log holds a record in clear", () => {
      const lines = connected.sidecar.lines.filter((line) => !line.startsWith(AUDIT_MARKER));
      assert.deepEqual(lines.filter((line) => inClear(line)), []);
    });
  });
}
