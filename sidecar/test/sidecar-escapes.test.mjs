// Records as Python programs write them for people, with backslash escapes
// outside any JSON string: str(), repr(), an f-string, a log line's %r of a
// record and of a response's bytes, pprint, str() of UTF-8 bytes, PyYAML's
// default dump. The Python upstream writes each record with each writer into
// each place of a result (a text, a JSON text's string, structured content,
// _meta, an error result, a JSON-RPC error whose message the audit summary
// keeps, a line of its standard error that the sidecar's log keeps), and the
// client sends what it wrote as a call's argument. Real MCP clients in stdio
// and HTTP mode; each policy masks, refuses or reports what a reader decodes,
// and passes texts without personal data (paths, patterns, digests) byte for
// byte.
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
  notOnlyValuesReplaced,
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
const WRITTEN = pythonWrites(pythonRecords());
const WRITERS = Object.keys(WRITTEN);
// The writers that write one line (a log line's own).
const LOGGING = ['logging', 'bytes-log'];
// Policy -> the part of its connections' keys.
const POLICIES = { mask: 'mask', block: 'block', 'detect-only': 'watch', off: 'off' };

// Place -> what the client gets of a case when nothing is changed: its text
// (or the upstream error's message at the end of it when `raised`),
// structured content, _meta, error flag.
const PLACES = {
  text: (c) => ({ text: c.written }),
  'json-text': (c) => ({ text: c.inJson }),
  structured: (c) => ({ text: 'saved', structured: { message: c.written } }),
  meta: (c) => ({ text: 'saved', meta: { trace: c.written } }),
  'error-text': (c) => ({ text: c.written, isError: true }),
  raise: (c) => ({ text: c.written, isError: true, raised: true }),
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

// Place -> the text a masked result holds where the record was written, and
// what was written there (none for an upstream error, whose message the
// sidecar quotes).
const MASKED_PLACES = {
  text: [(result) => textOf(result), (c) => c.written],
  'json-text': [(result) => textOf(result), (c) => c.inJson],
  'error-text': [(result) => textOf(result), (c) => c.written],
  structured: [(result) => result.structuredContent?.message, (c) => c.written],
  meta: [(result) => result._meta?.trace, (c) => c.written],
};

const inClear = (text) => inClearFolded(text, [PHONE, MY_NUMBER]);
const placeholders = (found) => Object.keys(found).map((kind) => `[${kind}]`);

for (const mode of ['stdio', 'http']) {
  describe(`records Python writes with backslash escapes, through the sidecar in ${mode} mode`, () => {
    let connected;
    let python;

    before(async () => {
      python = pythonConnections(POLICIES);
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs: python.configs, policies: python.policies }, { clientName: 'escapes-client' });
    });

    after(async () => {
      await connected?.close();
      python?.remove();
    });

    // The audit event's texts are judged whatever the policy.
    const checkAudit = (event, fault) => auditFaults(event, fault, inClear);

    test('each record in each place of a result under each response policy: masked, withheld or reported', async () => {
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
              for (const placeholder of placeholders(found)) fault(everything.includes(placeholder), () => `no ${placeholder}: ${shown(everything)}`);
              if (MASKED_PLACES[c.place]) {
                const [masked, written] = MASKED_PLACES[c.place];
                const changed = notOnlyValuesReplaced(written(c), masked(result));
                fault(changed === null, () => `not as written around the values: ${changed}`);
              }
            }
          }
          if (faults.length > 0) failures.push(`${mode}: ${c.label} under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test("each writer's text as a request's argument under each request policy: masked, blocked or reported before the upstream", async () => {
      const failures = [];
      for (const [w, writer] of WRITERS.entries()) {
        // Two records with data (all of them over the writers) and one without.
        for (const name of [WITH_DATA[w % WITH_DATA.length], WITH_DATA[(w + 4) % WITH_DATA.length], WITHOUT[w % WITHOUT.length]]) {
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
              fault(arrived.length === 1 && !inClear(arrived[0]), () => `in clear upstream: ${shown(arrived)}`);
              const changed = arrived.length === 1 ? notOnlyValuesReplaced(note, JSON.parse(arrived[0]).note) : null;
              fault(changed === null, () => `not as written around the values: ${changed}`);
              for (const placeholder of placeholders(found)) fault(arrived.every((line) => line.includes(placeholder)), () => `no ${placeholder} upstream`);
            }
            if (faults.length > 0) failures.push(`${mode}: ${writer} ${name} as an argument under ${policy}: ${faults.join('; ')}`);
          }
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test("the upstream's log lines (logging's %r of a record and of bytes): masked in the sidecar's log, others kept as written", async () => {
      const { sidecar } = connected;
      const failures = [];
      const logged = (line) => line.startsWith('[upstream py-off] INFO:records:');
      for (const writer of LOGGING) {
        for (const name of names) {
          const from = sidecar.lines.filter(logged).length;
          await connected.call({ name: 'py-off__write', arguments: { record: name, writer, place: 'log' } });
          await sidecar.waitForLine(() => sidecar.lines.filter(logged).length > from);
          const line = sidecar.lines.filter(logged)[from];
          const label = `${mode}: ${writer} ${name} logged`;
          if (Object.keys(FOUND[name]).length === 0) {
            if (line !== `[upstream py-off] ${WRITTEN[writer][name]}`) failures.push(`${label}: changed to ${shown(line)}`);
            continue;
          }
          if (inClear(line)) failures.push(`${label}: in clear: ${shown(line)}`);
          for (const placeholder of placeholders(FOUND[name])) if (!line.includes(placeholder)) failures.push(`${label}: no ${placeholder}: ${shown(line)}`);
        }
      }
      // No other line of the sidecar's log holds a record in clear.
      for (const line of sidecar.lines) if (!line.startsWith(AUDIT_MARKER) && inClear(line)) failures.push(`${mode}: in clear: ${shown(line)}`);
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });
  });
}
