// Values written with no-break spaces, which PyYAML's yaml.dump writes as "\_"
// in a double-quoted scalar, in dumps of block, flow and mixed style (flow
// collections, or only the innermost ones: PyYAML's default before 5.1), the
// line broken inside the value at some widths. The Python upstream dumps each
// in a result (its text, a JSON text's string, structured content), raises it
// as an error (the client gets "Upstream KEY failed: MCP error -32000: " and
// the dump) and writes it to its standard error (the sidecar logs each line
// behind "[upstream KEY] "); the client sends each dump as a call's argument.
// Real MCP clients in stdio and HTTP mode: MASK masks (the placeholder over
// the value's written span, its escapes included), DETECT_ONLY reports, the
// log masks whatever the policy (a masked log line keeps no escape a reading
// decodes, as every log line); the same dumps without personal data, and
// Markdown identifiers whose "\_" stands outside any double quotes, pass byte
// for byte.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import {
  AUDIT_MARKER,
  auditFaults,
  connectedSidecar,
  emptyProjection,
  FOLDED_VALUES,
  faultList,
  inClearFolded,
  noBreakWritten,
  pythonConnections,
  pythonYaml,
  shown,
  textOf,
  YAML_STYLES,
  yamlNoBreakDumps,
} from './support.mjs';

const POLICIES = { mask: 'mask', 'detect-only': 'watch' };
const RAISED = (connection) => `Upstream ${connection} failed: MCP error -32000: `;
// Place -> the text the client gets there, from a result of `connection`.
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
  raise: (result, connection) => {
    const text = textOf(result) ?? '';
    return result.isError === true && text.startsWith(RAISED(connection)) ? text.slice(RAISED(connection).length) : undefined;
  },
};
const PLACE_NAMES = Object.keys(PLACES);

// Each dump (every shape, kind and style; the words before the value at
// several widths, the line broken inside it at some), each with its control
// in a place in turn.
const CASES = yamlNoBreakDumps([0, 52, 56, 60, 64, 68, 72, 80]).map((c, k) => ({
  ...c,
  place: PLACE_NAMES[Math.floor(k / 2) % PLACE_NAMES.length],
  found: c.control ? {} : { [c.kind]: 1 },
  masked: c.control ? c.dump : c.dump.replace(noBreakWritten(c.value), `[${c.kind}]`),
  label: `${c.style} ${c.shape} ${c.kind} after ${c.pad}${c.control ? ' (control)' : ''}`,
}));

// Markdown identifiers whose digits are a card's: "\_" is Markdown's escaped
// underscore, outside any double quotes (beside double-quoted scalars, and
// double-quoted with its backslash escaped).
const IDS = ['4111111111111111', '4242424242424242', '5555555555554444'].map((card) => `order\\_${card.match(/.{4}/g).join('\\_')}`);
const MARKDOWN = [IDS, { id: IDS[0], note: '確認' }, { rows: [{ id: IDS[1], note: `${IDS[2]} 確認` }] }];

// A log line once masked keeps none of the escapes a reading decodes: each
// run of them is written "…" (clean.mjs).
const escapesLeftOut = (line) => line.replace(/(?:%[0-9A-Fa-f]{2}|\\u[0-9A-Fa-f]{4}|\\U[0-9A-Fa-f]{8}|\\x[0-9A-Fa-f]{2})+/g, '…');

const BARE = Object.values(FOLDED_VALUES).map(([value]) => value.replaceAll(' ', ''));
const inClear = (text) => inClearFolded(text, BARE);

for (const mode of ['stdio', 'http']) {
  describe(`YAML dumps with "\\_" in double-quoted scalars of every style, through the sidecar in ${mode} mode`, () => {
    let connected;
    let python;

    before(async () => {
      python = pythonConnections({ ...POLICIES, off: 'off' });
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs: python.configs, policies: python.policies }, { clientName: 'yaml-nbsp-client' });
    });

    after(async () => {
      await connected?.close();
      python?.remove();
    });

    test('each dump in a place of a result or an error: masked over its written span, or reported', async () => {
      for (const style of YAML_STYLES) {
        for (const place of PLACE_NAMES) assert.ok(CASES.some((c) => c.style === style && c.place === place && !c.control), `${style} in ${place}`);
        assert.ok(CASES.some((c) => c.style === style && c.broken && !c.control), `${style}: no value broken over lines`);
      }
      const failures = [];
      for (const c of CASES) {
        // (The reader of this test sees each case's value.)
        assert.equal(inClear(c.dump), !c.control, c.label);
        for (const [policy, part] of Object.entries(POLICIES)) {
          const connection = `py-${part}`;
          const { result, event } = await connected.call({ name: `${connection}__yaml`, arguments: { value: c.record, place: c.place, style: c.style } });
          const { faults, fault } = faultList();
          auditFaults(event, fault, inClear);
          fault(isDeepStrictEqual(event.responsePiiDetections, c.found), () => `detections ${JSON.stringify(event.responsePiiDetections)}`);
          const got = PLACES[c.place](result, connection);
          if (policy === 'detect-only' || c.control) {
            fault(got === c.dump, () => `changed: ${shown(got ?? result)}`);
          } else {
            fault(got === c.masked, () => `masked ${shown(got ?? result)}`);
            fault(!inClear(JSON.stringify(result)), () => `in clear for the client: ${shown(result)}`);
          }
          if (faults.length > 0) failures.push(`${mode}: ${c.label} in ${c.place} under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test('each dump as a call argument: masked or reported before the upstream', async () => {
      const failures = [];
      for (const c of CASES) {
        for (const [policy, part] of Object.entries(POLICIES)) {
          const before = python.logLines(policy).length;
          const { event } = await connected.call({ name: `req-${part}__echo`, arguments: { note: c.dump } });
          const arrived = python.logLines(policy).slice(before);
          const { faults, fault } = faultList();
          fault(isDeepStrictEqual(event.piiDetections, c.found), () => `detections ${JSON.stringify(event.piiDetections)}`);
          const expected = policy === 'detect-only' ? c.dump : c.masked;
          fault(isDeepStrictEqual(arrived.map((line) => JSON.parse(line)), [{ note: expected }]), () => `arrived ${shown(arrived)}`);
          if (faults.length > 0) failures.push(`${mode}: ${c.label} as an argument under ${policy}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test("each dump written to the upstream's standard error: each line masked in the sidecar's log whatever the policy", async () => {
      const { sidecar } = connected;
      const failures = [];
      // (A value broken over two lines is on neither line whole.)
      for (const c of CASES.filter((d) => !d.broken)) {
        const connection = c.control ? 'py-off' : ['py-off', 'py-mask', 'py-watch'][c.pad % 3];
        const logged = (line) => line.startsWith(`[upstream ${connection}] `);
        const from = sidecar.lines.filter(logged).length;
        const lines = c.dump.split('\n').slice(0, -1);
        const { result } = await connected.call({ name: `${connection}__yaml`, arguments: { value: c.record, place: 'log', style: c.style } });
        if (textOf(result) !== 'logged') failures.push(`${mode}: ${c.label}: the client got ${shown(result)}`);
        await sidecar.waitForLine(() => sidecar.lines.filter(logged).length >= from + lines.length);
        const got = sidecar.lines.filter(logged).slice(from, from + lines.length);
        const expected = c.masked
          .split('\n')
          .slice(0, -1)
          .map((line, k) => `[upstream ${connection}] ${line === lines[k] ? line : escapesLeftOut(line)}`);
        if (!isDeepStrictEqual(got, expected)) failures.push(`${mode}: ${c.label} logged: ${shown(got)}`);
      }
      for (const line of sidecar.lines) if (!line.startsWith(AUDIT_MARKER) && inClear(line)) failures.push(`${mode}: in clear: ${shown(line)}`);
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test('Markdown identifiers with "\\_" outside double quotes, dumped in each style: as written in results, errors, arguments and the log', async () => {
      const failures = [];
      const { sidecar } = connected;
      for (const style of YAML_STYLES) {
        const dumps = pythonYaml(MARKDOWN, style);
        assert.ok(dumps.some((dump) => dump.includes(IDS[0])), style);
        for (const [k, value] of MARKDOWN.entries()) {
          const dump = dumps[k];
          for (const [policy, part] of Object.entries(POLICIES)) {
            const connection = `py-${part}`;
            for (const place of PLACE_NAMES) {
              const { result, event } = await connected.call({ name: `${connection}__yaml`, arguments: { value, place, style } });
              const got = PLACES[place](result, connection);
              if (got !== dump) failures.push(`${mode}: ${style} ${k} in ${place} under ${policy}: changed: ${shown(got ?? result)}`);
              if (!isDeepStrictEqual(event.responsePiiDetections, {})) failures.push(`${mode}: ${style} ${k} in ${place} under ${policy}: detections ${JSON.stringify(event.responsePiiDetections)}`);
            }
            const before = python.logLines(policy).length;
            const call = await connected.call({ name: `req-${part}__echo`, arguments: { note: dump } });
            const arrived = python.logLines(policy).slice(before);
            if (!isDeepStrictEqual(arrived.map((line) => JSON.parse(line)), [{ note: dump }])) failures.push(`${mode}: ${style} ${k} under ${policy}: not forwarded as sent: ${shown(arrived)}`);
            if (!isDeepStrictEqual(call.event.piiDetections, {})) failures.push(`${mode}: ${style} ${k} under ${policy}: detections ${JSON.stringify(call.event.piiDetections)}`);
          }
          const logged = (line) => line.startsWith('[upstream py-off] ');
          const from = sidecar.lines.filter(logged).length;
          const lines = dump.split('\n').slice(0, -1);
          await connected.call({ name: 'py-off__yaml', arguments: { value, place: 'log', style } });
          await sidecar.waitForLine(() => sidecar.lines.filter(logged).length >= from + lines.length);
          const got = sidecar.lines.filter(logged).slice(from, from + lines.length);
          if (!isDeepStrictEqual(got, lines.map((line) => `[upstream py-off] ${line}`))) failures.push(`${mode}: ${style} ${k} logged: changed: ${shown(got)}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });
  });
}
