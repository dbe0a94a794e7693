import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { connectionPolicy, failedCallOutcome, runToolCall } from '../lib/call-path.mjs';

const PROJECTION = {
  policies: {
    github: { request: 'mask', response: 'block', toon: true },
    docs: { request: 'detect-only', response: 'mask', toon: false },
    odd: { request: 'MASK', response: 7 },
  },
};

test('policies come from the projection by connection key; anything else is off', () => {
  assert.deepEqual(connectionPolicy(PROJECTION, 'github'), { request: 'mask', response: 'block', toon: true });
  assert.deepEqual(connectionPolicy(PROJECTION, 'odd'), { request: 'off', response: 'off', toon: false });
  assert.deepEqual(connectionPolicy(PROJECTION, 'missing'), { request: 'off', response: 'off', toon: false });
  assert.deepEqual(connectionPolicy(PROJECTION, '__proto__'), { request: 'off', response: 'off', toon: false });
  assert.deepEqual(connectionPolicy({}, 'github'), { request: 'off', response: 'off', toon: false });
});

// An upstream that records the arguments it was given and answers `result`.
function upstream(result) {
  const calls = [];
  return {
    calls,
    forward: async (args) => {
      calls.push(args);
      return typeof result === 'function' ? result(args) : result;
    },
  };
}

const ARGS = { title: 'Bug from alice@example.com', body: 'call 090-1234-5678' };
const CLEAN_RESULT = { content: [{ type: 'text', text: 'done' }] };
const PII_RESULT = { content: [{ type: 'text', text: 'owner: bob@example.org, ip 10.0.0.7' }] };
const TABLE_RESULT = {
  content: [{ type: 'text', text: JSON.stringify({ issues: [{ id: 1, by: 'carol@example.net' }, { id: 2, by: 'team' }] }) }],
};

describe('each policy on each side', () => {
  const cases = [
    {
      name: 'off both ways passes everything',
      policy: { request: 'off', response: 'off', toon: false },
      result: PII_RESULT,
      sent: ARGS,
      got: PII_RESULT,
      audit: { piiPolicy: 'off', responsePiiPolicy: 'off' },
    },
    {
      name: 'request mask sends placeholders',
      policy: { request: 'mask', response: 'off', toon: false },
      result: CLEAN_RESULT,
      sent: { title: 'Bug from [EMAIL]', body: 'call [PHONE_NUMBER]' },
      got: CLEAN_RESULT,
      audit: { piiPolicy: 'mask', piiDetections: { EMAIL: 1, PHONE_NUMBER: 1 }, responsePiiPolicy: 'off' },
    },
    {
      name: 'request detect-only sends the data and records',
      policy: { request: 'detect-only', response: 'off', toon: false },
      result: CLEAN_RESULT,
      sent: ARGS,
      got: CLEAN_RESULT,
      audit: { piiPolicy: 'detect-only', piiDetections: { EMAIL: 1, PHONE_NUMBER: 1 }, responsePiiPolicy: 'off' },
    },
    {
      name: 'request block refuses without calling',
      policy: { request: 'block', response: 'off', toon: false },
      result: CLEAN_RESULT,
      sent: null,
      blocked: 'request',
      audit: { piiPolicy: 'block', piiDetections: { EMAIL: 1, PHONE_NUMBER: 1 } },
    },
    {
      name: 'response mask gives placeholders',
      policy: { request: 'off', response: 'mask', toon: false },
      result: PII_RESULT,
      sent: ARGS,
      got: { content: [{ type: 'text', text: 'owner: [EMAIL], ip [IP_ADDRESS]' }] },
      audit: { piiPolicy: 'off', responsePiiPolicy: 'mask', responsePiiDetections: { EMAIL: 1, IP_ADDRESS: 1 } },
    },
    {
      name: 'response detect-only passes and records',
      policy: { request: 'off', response: 'detect-only', toon: false },
      result: PII_RESULT,
      sent: ARGS,
      got: PII_RESULT,
      audit: { piiPolicy: 'off', responsePiiPolicy: 'detect-only', responsePiiDetections: { EMAIL: 1, IP_ADDRESS: 1 } },
    },
    {
      name: 'response block withholds the result',
      policy: { request: 'off', response: 'block', toon: false },
      result: PII_RESULT,
      sent: ARGS,
      blocked: 'response',
      audit: { piiPolicy: 'off', responsePiiPolicy: 'block', responsePiiDetections: { EMAIL: 1, IP_ADDRESS: 1 } },
    },
    {
      name: 'block on a clean result passes it',
      policy: { request: 'block', response: 'block', toon: false },
      result: CLEAN_RESULT,
      sent: { title: 'plain', body: 'text' },
      args: { title: 'plain', body: 'text' },
      got: CLEAN_RESULT,
      audit: { piiPolicy: 'block', piiDetections: {}, responsePiiPolicy: 'block', responsePiiDetections: {} },
    },
    {
      name: 'masking comes before the compact form',
      policy: { request: 'off', response: 'mask', toon: true },
      result: TABLE_RESULT,
      sent: ARGS,
      got: { content: [{ type: 'text', text: 'issues[2]{id,by}:\n  1,"[EMAIL]"\n  2,team' }] },
      audit: { piiPolicy: 'off', responsePiiPolicy: 'mask', responsePiiDetections: { EMAIL: 1 } },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const up = upstream(c.result);
      const out = await runToolCall({ policy: c.policy, args: c.args ?? ARGS, forward: up.forward });
      assert.deepEqual(up.calls, c.sent === null ? [] : [c.sent]);
      assert.equal(out.blocked, c.blocked ?? null);
      assert.equal(out.forwarded, c.sent !== null);
      assert.deepEqual(out.audit, c.audit);
      if (c.blocked) {
        assert.equal(out.result.isError, true);
        assert.doesNotMatch(out.result.content[0].text, /example|090|10\.0/);
      } else {
        assert.deepEqual(out.result, c.got);
      }
      // Nothing found ever reaches the audit members.
      assert.doesNotMatch(JSON.stringify(out.audit), /example|090|10\.0/);
    });
  }
});

test('an upstream failure propagates with the request-side audit members', async () => {
  const forward = async () => {
    throw new Error('unreachable');
  };
  await assert.rejects(runToolCall({ policy: { request: 'mask', response: 'mask', toon: false }, args: ARGS, forward }), (e) => {
    assert.equal(e.message, 'unreachable');
    assert.deepEqual(e.piiAudit, { piiPolicy: 'mask', piiDetections: { EMAIL: 1, PHONE_NUMBER: 1 } });
    return true;
  });
});

test("an upstream's failure text is judged by the response policy like a result", () => {
  const text = 'Upstream hmn failed: MCP error -32000: {"c":4111111111111111.0,"m":"a\\u0040example.com"}';
  const requestAudit = { piiPolicy: 'mask', piiDetections: {} };
  const found = { EMAIL: 1, CREDIT_CARD: 1 };
  const rows = [
    // response policy, text the client gets (null: withheld), report
    ['mask', 'Upstream hmn failed: MCP error -32000: {"c":"[CREDIT_CARD]","m":"[EMAIL]"}', found],
    ['block', null, found],
    ['detect-only', text, found],
    ['off', text, undefined],
  ];
  for (const [response, shown, detections] of rows) {
    const out = failedCallOutcome({ policy: { request: 'mask', response, toon: false }, text, requestAudit });
    assert.equal(out.result.isError, true, response);
    assert.equal(out.blocked, shown === null ? 'response' : null, response);
    if (shown === null) assert.match(out.result.content[0].text, /withheld by the PII policy/, response);
    else assert.equal(out.result.content[0].text, shown, response);
    assert.deepEqual(out.audit, { ...requestAudit, responsePiiPolicy: response, ...(detections ? { responsePiiDetections: detections } : {}) }, response);
  }
});

test("an upstream's error result has its texts' secrets replaced before each policy judges it; other results do not", async () => {
  const redact = (text) => text.replaceAll('sk-abc123def456', '[REDACTED]');
  const error = {
    isError: true,
    content: [
      { type: 'text', text: 'Incorrect API key provided: sk-abc123def456, card 4111 1111 1111 1111' },
      { type: 'resource', resource: { uri: 'file:///log', text: 'key=sk-abc123def456' } },
    ],
    structuredContent: { error: { message: 'bad key sk-abc123def456', tried: ['sk-abc123def456', 3] }, 'sk-abc123def456': true },
  };
  const expected = {
    off: 'Incorrect API key provided: [REDACTED], card 4111 1111 1111 1111',
    mask: 'Incorrect API key provided: [REDACTED], card [CREDIT_CARD]',
    'detect-only': 'Incorrect API key provided: [REDACTED], card 4111 1111 1111 1111',
  };
  for (const [policy, text] of Object.entries(expected)) {
    const { result } = await runToolCall({ policy: { request: 'off', response: policy, toon: false }, args: {}, forward: async () => error, redact });
    assert.equal(result.content[0].text, text, policy);
    assert.equal(result.content[1].resource.text, 'key=[REDACTED]', policy);
    assert.deepEqual(result.structuredContent, { error: { message: 'bad key [REDACTED]', tried: ['[REDACTED]', 3] }, '[REDACTED]': true }, policy);
  }
  const ok = { content: [{ type: 'text', text: 'key sk-abc123def456' }] };
  const { result } = await runToolCall({ policy: { request: 'off', response: 'off', toon: false }, args: {}, forward: async () => ok, redact });
  assert.equal(result.content[0].text, 'key sk-abc123def456');
});
