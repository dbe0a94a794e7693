// Records as PyYAML's yaml.dump writes them with its defaults, where the
// fold of a long scalar falls inside a card, telephone or individual number:
// a JSON text (json.dumps of a record) in a mapping's value and alone,
// single-quoted, and plain values in a mapping, a list and nested ones. The
// Python upstream dumps each in a result (its text, a JSON text's string,
// structured content) and the client sends each dump as a call's argument.
// Real MCP clients in stdio and HTTP mode; each policy masks (the placeholder
// over the value's written span, fold included), refuses or reports what a
// YAML reader reads, and passes the same dumps without personal data, and
// Markdown identifiers whose "\_" is no escape, byte for byte.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import {
  FOLDED_VALUES,
  auditFaults,
  connectedSidecar,
  emptyProjection,
  faultList,
  foldedValue,
  inClearFolded,
  pythonConnections,
  pythonYaml,
  shown,
  textOf,
  yamlFoldDumps,
} from './support.mjs';

const POLICIES = { mask: 'mask', block: 'block', 'detect-only': 'watch', off: 'off' };
// Place -> the text the client gets there, from a result.
const PLACES = {
  text: (result) => textOf(result),
  'json-text': (result) => {
    try {
      return JSON.parse(textOf(result) ?? '').log;
    } catch {
      return undefined;
    }
  },
  structured: (result) => result.structuredContent?.message,
};
const PLACE_NAMES = Object.keys(PLACES);

// Dumps whose fold falls inside their value (of each shape and kind, with
// the words before it 0, 4 and 8 characters longer than where the value is
// first folded: the fold after another of its groups), and their controls
// (the same shape, a value of the same groups that is none), each in a place
// in turn. (yaml-folds.test.mjs reads every place of the value.)
const FOLDED = yamlFoldDumps([...Array(89).keys()]).filter((c) => c.folded);
const CASES = FOLDED.filter((c) => {
  const first = FOLDED.find((d) => d.shape === c.shape && d.kind === c.kind).pad;
  return [0, 4, 8].includes(c.pad - first);
})
  .map((c, k) => ({
    ...c,
    place: PLACE_NAMES[k % PLACE_NAMES.length],
    found: c.control ? {} : { [c.kind]: 1 },
    masked: c.control ? c.dump : c.dump.replace(foldedValue(c.value), `[${c.kind}]`),
    label: `${c.shape} ${c.kind} after ${c.pad}${c.control ? ' (control)' : ''}`,
  }));

// Markdown identifiers whose digits are a card's, as a table and as PyYAML
// dumps a list of them: "\_" is Markdown's escaped underscore there.
const IDS = ['4111111111111111', '4242424242424242', '5555555555554444'].map((card) => `order\\_${card.match(/.{4}/g).join('\\_')}`);
const TABLE = `| id | status |\n|---|---|\n${IDS.map((id) => `| ${id} | shipped |`).join('\n')}\n`;
const [IDS_YAML] = pythonYaml([IDS]);

const BARE = Object.values(FOLDED_VALUES).map(([value]) => value.replaceAll(' ', ''));
const inClear = (text) => inClearFolded(text, BARE);

for (const mode of ['stdio', 'http']) {
  describe(`YAML dumps whose folds fall inside a value, through the sidecar in ${mode} mode`, () => {
    let connected;
    let python;

    before(async () => {
      python = pythonConnections(POLICIES);
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs: python.configs, policies: python.policies }, { clientName: 'yaml-client' });
    });

    after(async () => {
      await connected?.close();
      python?.remove();
    });

    test('each dump in a place of a result under each response policy: masked over its written span, withheld or reported', async () => {
      assert.ok(CASES.filter((c) => !c.control).length >= 50);
      const failures = [];
      for (const c of CASES) {
        const any = !c.control;
        // (The reader of this test sees each case's value, once read as YAML.)
        assert.equal(inClear(c.dump), any, c.label);
        for (const [policy, part] of Object.entries(POLICIES)) {
          const { result, event } = await connected.call({ name: `py-${part}__yaml`, arguments: { value: c.record, place: c.place } });
          const { faults, fault } = faultList();
          auditFaults(event, fault, inClear);
          fault(isDeepStrictEqual(event.responsePiiDetections, policy === 'off' ? null : c.found), () => `detections ${JSON.stringify(event.responsePiiDetections)}`);
          const got = PLACES[c.place](result);
          if (policy === 'off' || policy === 'detect-only' || !any) {
            fault(got === c.dump, () => `changed: ${shown(got ?? result)}`);
          } else if (policy === 'block') {
            fault(result.isError === true && /withheld by the PII policy/.test(textOf(result) ?? ''), () => `not withheld: ${shown(result)}`);
            fault(!inClear(JSON.stringify(result)), () => `in clear for the client: ${shown(result)}`);
          } else {
            fault(got === c.masked, () => `masked ${shown(got ?? result)}`);
            fault(!inClear(JSON.stringify(result)), () => `in clear for the client: ${shown(result)}`);
          }
          if (faults.length > 0) failures.push(`${mode}: ${c.label} in ${c.place} under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test('each dump as a call argument under each request policy: masked, blocked or reported before the upstream', async () => {
      const failures = [];
      for (const c of CASES) {
        const any = !c.control;
        for (const [policy, part] of Object.entries(POLICIES)) {
          const before = python.logLines(policy).length;
          const { result, event } = await connected.call({ name: `req-${part}__echo`, arguments: { note: c.dump } });
          const arrived = python.logLines(policy).slice(before);
          const { faults, fault } = faultList();
          auditFaults(event, fault, inClear);
          fault(isDeepStrictEqual(event.piiDetections, policy === 'off' ? null : c.found), () => `detections ${JSON.stringify(event.piiDetections)}`);
          if (policy === 'off' || policy === 'detect-only' || !any) {
            fault(isDeepStrictEqual(arrived.map((line) => JSON.parse(line)), [{ note: c.dump }]), () => `not forwarded as sent: ${shown(arrived)}`);
          } else if (policy === 'block') {
            fault(arrived.length === 0, () => `reached the upstream: ${shown(arrived)}`);
            fault(result.isError === true && /blocked by the PII policy/.test(textOf(result) ?? ''), () => `not blocked: ${shown(result)}`);
          } else {
            fault(arrived.length === 1 && JSON.parse(arrived[0]).note === c.masked, () => `arrived ${shown(arrived)}`);
          }
          if (faults.length > 0) failures.push(`${mode}: ${c.label} as an argument under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test('Markdown identifiers with "\\_", in a table and dumped by PyYAML: as written, in results and arguments', async () => {
      assert.match(IDS_YAML, /^- order\\_4111\\_1111/);
      const failures = [];
      for (const [policy, part] of Object.entries(POLICIES)) {
        const { result, event } = await connected.call({ name: `py-${part}__yaml`, arguments: { value: IDS, place: 'text' } });
        if (textOf(result) !== IDS_YAML) failures.push(`${policy}: the dump changed: ${shown(textOf(result))}`);
        if (!isDeepStrictEqual(event.responsePiiDetections, policy === 'off' ? null : {})) failures.push(`${policy}: detections ${JSON.stringify(event.responsePiiDetections)}`);
        for (const note of [TABLE, IDS_YAML]) {
          const before = python.logLines(policy).length;
          const call = await connected.call({ name: `req-${part}__echo`, arguments: { note } });
          const arrived = python.logLines(policy).slice(before);
          if (!isDeepStrictEqual(arrived.map((line) => JSON.parse(line)), [{ note }])) failures.push(`${policy}: not forwarded as sent: ${shown(arrived)}`);
          if (!isDeepStrictEqual(call.event.piiDetections, policy === 'off' ? null : {})) failures.push(`${policy}: detections ${JSON.stringify(call.event.piiDetections)}`);
          // Echoed inside a JSON text as a result: as written there too.
          const echoed = await connected.call({ name: `py-${part}__echo`, arguments: { note } });
          if (textOf(echoed.result) !== `received {"note": ${JSON.stringify(note)}}`) failures.push(`${policy}: echo changed: ${shown(textOf(echoed.result))}`);
          if (!isDeepStrictEqual(echoed.event.responsePiiDetections, policy === 'off' ? null : {})) failures.push(`${policy}: echo detections ${JSON.stringify(echoed.event.responsePiiDetections)}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });
  });
}
