// Records as a Python server writes them: json.dumps escapes every character
// outside ASCII, so a Japanese record holding a card number or an address in
// full-width characters, quoted after words, travels as \uXXXX escapes inside
// a JSON text, maybe inside another. The sidecar judges them by what a reader
// recovers, in every place of a result (a JSON text, structured content, a
// text after a half-open interval, a JSON string after words, an error
// result, an upstream's JSON-RPC error) and in a request's arguments. Real MCP clients in stdio and HTTP
// mode; a Python upstream that writes the records itself, and the SDK-built
// upstream fed the very texts Python wrote.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { isDeepStrictEqual } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { testUpstream } from './fixtures/upstreams.mjs';
import { AUDIT_MARKER, HANG_MS, PYTHON_UPSTREAM, connectedSidecar, emptyProjection, inClearFolded, pythonConnections } from './support.mjs';

// Record name -> place -> the text Python writes it into.
const WRITTEN = JSON.parse(execFileSync('python3', [PYTHON_UPSTREAM, '--texts'], { encoding: 'utf8', timeout: HANG_MS }));

// Policy -> the part of its connections' keys.
const POLICIES = { mask: 'mask', block: 'block', 'detect-only': 'watch', off: 'off' };
// Record -> what the sidecar finds in it.
const RECORDS = { card: { CREDIT_CARD: 1 }, mail: { EMAIL: 1 }, none: {} };

const b64 = (s) => Buffer.from(s).toString('base64');

// Where a record stands in a result, as its upstream writes it: `from` is the
// upstream ('py': the Python server, 'sdk': the SDK-built one fed Python's
// text), `params(record)` the call's name (after the connection key) and
// arguments, `wrote(record)` what the upstream answers: its text (or its
// JSON-RPC error's message when `raised`), structured content, error flag.
// A text item the Python server writes (`place` in its `save` tool), and the
// same text given to the SDK-built upstream's `text` tool.
const pythonText = (name, place) => ({
  name,
  from: 'py',
  params: (record) => ['save', { record, place }],
  wrote: (record) => ({ text: WRITTEN[record][place] }),
});
const sdkText = (name, place) => ({
  name,
  from: 'sdk',
  params: (record) => ['text', { b64: b64(WRITTEN[record][place]) }],
  wrote: (record) => ({ text: WRITTEN[record][place] }),
});
const PLACES = [
  pythonText('a JSON text', 'json-text'),
  pythonText('a text after a half-open interval', 'text-after-interval'),
  pythonText('a text after words', 'saved-text'),
  pythonText('a JSON string after words', 'string-after-words'),
  sdkText('a JSON text', 'json-text'),
  sdkText('a text after a half-open interval', 'text-after-interval'),
  sdkText('a JSON string after words', 'string-after-words'),
  {
    name: 'structured content',
    from: 'py',
    params: (record) => ['save', { record, place: 'structured' }],
    wrote: (record) => ({ text: 'saved', structured: { message: WRITTEN[record]['saved-text'] } }),
  },
  {
    name: 'an error result after a half-open interval',
    from: 'py',
    params: (record) => ['save', { record, place: 'error-text-after-interval' }],
    wrote: (record) => ({ text: WRITTEN[record]['text-after-interval'], isError: true }),
  },
  {
    name: 'a JSON-RPC error after a half-open interval',
    from: 'py',
    params: (record) => ['save', { record, place: 'raise-after-interval' }],
    wrote: (record) => ({ text: WRITTEN[record]['text-after-interval'], isError: true, raised: true }),
  },
  {
    name: 'structured content',
    from: 'sdk',
    params: (record) => [
      'result',
      { b64: b64(JSON.stringify({ content: [{ type: 'text', text: 'saved' }], structuredContent: { message: WRITTEN[record]['saved-text'] } })) },
    ],
    wrote: (record) => ({ text: 'saved', structured: { message: WRITTEN[record]['saved-text'] } }),
  },
  {
    name: 'an error result after a half-open interval',
    from: 'sdk',
    params: (record) => [
      'result',
      { b64: b64(JSON.stringify({ content: [{ type: 'text', text: WRITTEN[record]['text-after-interval'] }], isError: true })) },
    ],
    wrote: (record) => ({ text: WRITTEN[record]['text-after-interval'], isError: true }),
  },
  {
    name: 'an MCP error after a half-open interval',
    from: 'sdk',
    params: (record) => ['raise', { b64: b64(WRITTEN[record]['text-after-interval']) }],
    wrote: (record) => ({ text: WRITTEN[record]['text-after-interval'], isError: true, raised: true }),
  },
];

const CASES = PLACES.flatMap((place) =>
  Object.entries(RECORDS).map(([record, found]) => ({
    label: `${place.from === 'py' ? 'Python' : 'SDK upstream'}: ${record} record in ${place.name}`,
    from: place.from,
    params: place.params(record),
    wrote: place.wrote(record),
    found,
  })),
);

const placeholders = (found) => Object.keys(found).map((kind) => `[${kind}]`);
const shown = (value) => {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  return text.length > 120 ? `${text.slice(0, 120)}…` : text;
};

// Texts of a result as the client reads them.
const resultTexts = (result) => (result.content ?? []).filter((item) => item.type === 'text').map((item) => item.text);

// Every check of one call is made; `fault(ok, what)` notes the failed ones.
function faultList() {
  const faults = [];
  const fault = (ok, what) => {
    if (!ok) faults.push(what());
  };
  return { faults, fault };
}

// The audit event's texts are judged whatever the policy.
function checkAuditTexts(event, fault) {
  for (const field of ['toolName', 'errorSummary', 'clientName', 'clientVersion']) {
    fault(event[field] === undefined || !inClearFolded(event[field]), () => `audit ${field} in clear: ${shown(event[field])}`);
  }
}

// The result is the upstream's answer as written: its text (an upstream
// error's message at the end of the error text), structured content and error flag.
function checkAsWritten(result, wrote, fault) {
  const [text] = resultTexts(result);
  fault(wrote.raised ? text?.endsWith(wrote.text) : text === wrote.text, () => `text changed: ${shown(text)}`);
  if (wrote.structured) {
    fault(isDeepStrictEqual(result.structuredContent, wrote.structured), () => `structured content changed: ${shown(result.structuredContent)}`);
  }
  fault((result.isError === true) === (wrote.isError === true), () => `error flag ${result.isError}`);
}

for (const mode of ['stdio', 'http']) {
  describe(`records written by a Python server through the sidecar in ${mode} mode`, () => {
    let sdkUpstream;
    let connected;
    let python;

    before(async () => {
      sdkUpstream = await testUpstream(mode);
      python = pythonConnections(POLICIES);
      const { configs, policies } = python;
      for (const [policy, part] of Object.entries(POLICIES)) {
        configs.push(sdkUpstream.config(`sdk-${part}`));
        policies[`sdk-${part}`] = { request: 'off', response: policy, toon: false };
      }
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs, policies }, { clientName: 'python-records-client' });
    });

    after(async () => {
      await connected?.close();
      await sdkUpstream?.close();
      python?.remove();
    });

    test('each record in each place of a result under each response policy: masked, withheld or reported', async () => {
      const failures = [];
      for (const c of CASES) {
        const any = Object.keys(c.found).length > 0;
        // (The reader of this test sees each case's record.)
        assert.equal(inClearFolded(c.wrote.structured ? c.wrote.structured.message : c.wrote.text), any, c.label);
        for (const [policy, part] of Object.entries(POLICIES)) {
          const label = `${mode}: ${c.label} under ${policy}`;
          const faults = await checkResponse(c, any, `${c.from}-${part}`, policy);
          if (faults.length > 0) failures.push(`${label}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    async function checkResponse(c, any, connection, policy) {
      const [tool, args] = c.params;
      const { result, event } = await connected.call({ name: `${connection}__${tool}`, arguments: args });
      const { faults, fault } = faultList();
      checkAuditTexts(event, fault);
      fault(event.responsePiiPolicy === policy, () => `audit policy ${event.responsePiiPolicy}`);
      const detections = event.responsePiiDetections;
      fault(isDeepStrictEqual(detections, policy === 'off' ? null : c.found), () => `detections ${JSON.stringify(detections)}`);
      if (policy === 'off' || policy === 'detect-only' || !any) {
        checkAsWritten(result, c.wrote, fault);
        return faults;
      }
      // All the client gets: texts and structured content.
      const everything = JSON.stringify(result);
      fault(!inClearFolded(everything), () => `in clear for the client: ${shown(everything)}`);
      if (policy === 'block') {
        fault(result.isError === true, () => 'not an error');
        fault(/withheld by the PII policy/.test(resultTexts(result)[0] ?? ''), () => `not withheld: ${shown(resultTexts(result)[0])}`);
      } else {
        fault((result.isError === true) === (c.wrote.isError === true), () => `error flag ${result.isError}`);
        for (const placeholder of placeholders(c.found)) fault(everything.includes(placeholder), () => `no ${placeholder}`);
      }
      return faults;
    }

    test("each record as a request's argument under each request policy: masked, blocked or reported before the upstream", async () => {
      const failures = [];
      for (const [record, found] of Object.entries(RECORDS)) {
        const note = WRITTEN[record]['saved-text'];
        const any = Object.keys(found).length > 0;
        for (const [policy, part] of Object.entries(POLICIES)) {
          const label = `${mode}: ${record} record in a request's argument under ${policy}`;
          const faults = await checkRequest(note, found, any, `req-${part}`, policy);
          if (faults.length > 0) failures.push(`${label}: ${faults.join('; ')}`);
        }
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test("no line of the sidecar's log holds a record in clear", () => {
      const lines = connected.sidecar.lines.filter((line) => !line.startsWith(AUDIT_MARKER));
      assert.deepEqual(lines.filter((line) => inClearFolded(line)), []);
    });

    async function checkRequest(note, found, any, connection, policy) {
      const before = python.logLines(policy).length;
      const { result, event } = await connected.call({ name: `${connection}__echo`, arguments: { note } });
      const arrived = python.logLines(policy).slice(before);
      const { faults, fault } = faultList();
      checkAuditTexts(event, fault);
      fault(event.piiPolicy === policy, () => `audit policy ${event.piiPolicy}`);
      fault(isDeepStrictEqual(event.piiDetections, policy === 'off' ? null : found), () => `detections ${JSON.stringify(event.piiDetections)}`);
      if (policy === 'off' || policy === 'detect-only' || !any) {
        fault(isDeepStrictEqual(arrived.map((line) => JSON.parse(line)), [{ note }]), () => `not forwarded as sent: ${shown(arrived)}`);
        fault(result.isError === undefined, () => `error result: ${shown(resultTexts(result)[0])}`);
      } else if (policy === 'block') {
        fault(arrived.length === 0, () => `reached the upstream: ${shown(arrived)}`);
        fault(result.isError === true, () => 'not an error');
        fault(/blocked by the PII policy/.test(resultTexts(result)[0] ?? ''), () => `not blocked: ${shown(resultTexts(result)[0])}`);
        fault(!inClearFolded(JSON.stringify(result)), () => 'in clear for the client');
      } else {
        fault(arrived.length === 1, () => `reached the upstream ${arrived.length} times`);
        fault(arrived.every((line) => !inClearFolded(line)), () => `in clear upstream: ${shown(arrived[0])}`);
        for (const placeholder of placeholders(found)) fault(arrived.every((line) => line.includes(placeholder)), () => `no ${placeholder} upstream`);
      }
      return faults;
    }
  });
}
