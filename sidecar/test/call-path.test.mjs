import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { connectionPolicy, errorTextsRedacted, failedCallOutcome, runToolCall } from '../lib/call-path.mjs';
import { JsonNumber } from '../lib/json-numbers.mjs';
import { Secrets } from '../lib/secrets.mjs';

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


// ---------------------------------------------------------------------------
// An upstream's own error result: the connection's secrets replaced in every
// string a client reads of it.

const KEY = 'sk-proj-4fQx9ZkT2mW7bN1cV8rY3hL6';
const TOKEN = 'tok-8d2e5f9a1b4c7e0d3f6a9b2c5e8d1f4a';
const SECRETS = new Secrets();
SECRETS.add([KEY, TOKEN]);
const redactions = (text) => SECRETS.redactions(text);

const R = '[REDACTED]';
const base64 = (bytes) => Buffer.from(bytes).toString('base64');
const utf8 = (text) => Buffer.from(text, 'utf8');
const utf16le = (text) => Buffer.from(text, 'utf16le');
// "キー: " and " 日本" in Shift_JIS, around ASCII.
const SJIS_KEY = [0x83, 0x4c, 0x81, 0x5b, 0x3a, 0x20];
const SJIS_JAPAN = [0x20, 0x93, 0xfa, 0x96, 0x7b];
const shiftJis = (ascii) => Buffer.from([...SJIS_KEY, ...utf8(ascii), ...SJIS_JAPAN]);
const PNG = (inside) => Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, ...utf8(inside), 0xff, 0xd8, 0x00]);
const blobItem = (mimeType, bytes) => ({ type: 'resource', resource: { uri: 'file:///error.log', mimeType, blob: base64(bytes) } });
const error = (fields) => ({ isError: true, content: [], ...fields });
const one = (item) => error({ content: [item] });

// name, the error result, the result the client gets.
const ERROR_RESULTS = [
  ['a text item', one({ type: 'text', text: `Incorrect API key provided: ${KEY}` }), one({ type: 'text', text: `Incorrect API key provided: ${R}` })],
  [
    "an embedded resource's text and uri",
    one({ type: 'resource', resource: { uri: `file:///keys/${KEY}.txt`, mimeType: 'text/plain', text: `key=${KEY}` } }),
    one({ type: 'resource', resource: { uri: `file:///keys/${R}.txt`, mimeType: 'text/plain', text: `key=${R}` } }),
  ],
  ['a blob in UTF-8', one(blobItem('text/plain', utf8(`error: key=${KEY}\n`))), one(blobItem('text/plain', utf8(`error: key=${R}\n`)))],
  [
    'a blob in UTF-16 as its type names it',
    one(blobItem('text/plain; charset=utf-16', utf16le(`鍵 ${KEY} は無効`))),
    one(blobItem('text/plain; charset=utf-16', utf16le(`鍵 ${R} は無効`))),
  ],
  [
    'a blob in UTF-16 with a byte-order mark',
    one(blobItem('text/csv', Buffer.concat([Buffer.from([0xff, 0xfe]), utf16le(`鍵,${TOKEN}\r\n`)]))),
    one(blobItem('text/csv', Buffer.concat([Buffer.from([0xff, 0xfe]), utf16le(`鍵,${R}\r\n`)]))),
  ],
  [
    'a blob in UTF-8 whose type names UTF-16',
    one(blobItem('text/plain; charset=utf-16', utf8(`Schlüssel ${KEY} ungültig`))),
    one(blobItem('text/plain; charset=utf-16', utf8(`Schlüssel ${R} ungültig`))),
  ],
  ['a blob in Shift_JIS', one(blobItem('text/csv; charset=Shift_JIS', shiftJis(KEY))), one(blobItem('text/csv; charset=Shift_JIS', shiftJis(R)))],
  [
    'a blob in a charset only a decoder reads: written in UTF-8, its type saying so',
    one(blobItem('text/plain; charset=GB18030', Buffer.from([0xc3, 0xdc, 0xd4, 0xbf, 0x20, ...utf8(KEY)]))),
    one(blobItem('text/plain; charset=utf-8', utf8(`密钥 ${R}`))),
  ],
  [
    'a blob of JSON with the key escaped',
    one(blobItem('application/json', utf8(`{"error":"bad key","key":"${KEY.replaceAll('-', '\\u002d')}"}`))),
    one(blobItem('application/json', utf8(`{"error":"bad key","key":"${R}"}`))),
  ],
  ['a blob that is no text, as it is', one(blobItem('image/png', PNG(KEY))), one(blobItem('image/png', PNG(KEY)))],
  [
    'an image, as it is',
    one({ type: 'image', mimeType: 'image/png', data: base64(PNG(KEY)) }),
    one({ type: 'image', mimeType: 'image/png', data: base64(PNG(KEY)) }),
  ],
  [
    'a resource link',
    one({
      type: 'resource_link',
      uri: `https://api.example.com/v1/keys?key=${encodeURIComponent(KEY)}&x=1`,
      name: `key ${KEY}`,
      title: `Key ${TOKEN}`,
      description: `The key ${KEY} was revoked`,
      mimeType: 'text/plain',
      size: 12,
    }),
    one({
      type: 'resource_link',
      uri: `https://api.example.com/v1/keys?key=${R}&x=1`,
      name: `key ${R}`,
      title: `Key ${R}`,
      description: `The key ${R} was revoked`,
      mimeType: 'text/plain',
      size: 12,
    }),
  ],
  [
    "the result's and each item's _meta, at any depth, names too",
    error({
      content: [
        { type: 'text', text: 'denied', _meta: { trace: { keys: [KEY, { [TOKEN]: 1 }] } } },
        { type: 'resource', resource: { uri: 'file:///x', text: 'x', _meta: { key: KEY } }, _meta: { [KEY]: TOKEN } },
      ],
      _meta: { [KEY]: 'revoked', [TOKEN]: 'active', request: { key: `Bearer ${KEY}` } },
    }),
    error({
      content: [
        { type: 'text', text: 'denied', _meta: { trace: { keys: [R, { [R]: 1 }] } } },
        { type: 'resource', resource: { uri: 'file:///x', text: 'x', _meta: { key: R } }, _meta: { [R]: R } },
      ],
      _meta: { [R]: 'revoked', [`${R}#2`]: 'active', request: { key: `Bearer ${R}` } },
    }),
  ],
  [
    'structured content whose names read alike once replaced: numbered',
    error({ structuredContent: { [KEY]: 'revoked', [TOKEN]: 'active', tried: [KEY, 3, null, true] } }),
    error({ structuredContent: { [R]: 'revoked', [`${R}#2`]: 'active', tried: [R, 3, null, true] } }),
  ],
  [
    'a name already in the object is taken',
    error({ structuredContent: { [R]: 'a', [KEY]: 'b', [`${R}#2`]: 'c', [TOKEN]: 'd' } }),
    error({ structuredContent: { [R]: 'a', [`${R}#3`]: 'b', [`${R}#2`]: 'c', [`${R}#4`]: 'd' } }),
  ],
  [
    "members the protocol does not name, names and values",
    error({ content: [{ type: 'text', text: 'no', [TOKEN]: KEY }], [KEY]: { why: TOKEN } }),
    error({ content: [{ type: 'text', text: 'no', [R]: R }], [R]: { why: R } }),
  ],
  [
    'a "__proto__" member stays a member, a number written otherwise as written',
    error({ structuredContent: JSON.parse(`{"__proto__":"${KEY}","n":1}`), _meta: { n: new JsonNumber('4111111111111111.0') } }),
    error({ structuredContent: JSON.parse(`{"__proto__":"${R}","n":1}`), _meta: { n: new JsonNumber('4111111111111111.0') } }),
  ],
];

describe("an upstream's error result: the connection's secrets replaced in every string a client reads", () => {
  for (const [name, result, expected] of ERROR_RESULTS) {
    test(name, () => {
      const got = errorTextsRedacted(result, redactions);
      assert.deepEqual(got, expected);
      // (deepEqual does not tell a member named "__proto__" from a prototype.)
      assert.equal(JSON.stringify(got), JSON.stringify(expected));
      assert.ok(!JSON.stringify(got).includes(KEY) || name.includes('as it is'), 'the key in clear');
    });
  }
});

test('the names and values that are the protocol\'s own stay, though a secret reads alike', () => {
  const words = new Secrets();
  words.add(['resource', 'text/plain', 'content']);
  const result = error({ content: [{ type: 'resource', resource: { uri: 'file:///a', mimeType: 'text/plain', text: 'a resource' } }] });
  assert.deepEqual(
    errorTextsRedacted(result, (text) => words.redactions(text)),
    error({ content: [{ type: 'resource', resource: { uri: 'file:///a', mimeType: 'text/plain', text: `a ${R}` } }] }),
  );
});

test('structured content nested far deeper than a message may be is read without recursion', () => {
  const depth = 200_000;
  let nested = { [KEY]: KEY };
  for (let k = 0; k < depth; k++) nested = k % 2 ? { a: nested } : [nested];
  const got = errorTextsRedacted(error({ structuredContent: nested }), redactions);
  let inner = got.structuredContent;
  for (let k = 0; k < depth; k++) inner = (depth - 1 - k) % 2 ? inner.a : inner[0];
  assert.deepEqual(inner, { [R]: R });
});

test("an upstream's error result has its secrets replaced before each policy judges it; other results are untouched", async () => {
  const result = error({
    content: [
      { type: 'text', text: `Incorrect API key provided: ${KEY}, card 4111 1111 1111 1111` },
      blobItem('text/plain', utf8(`key=${KEY} mail a@example.com`)),
    ],
    structuredContent: { [KEY]: 'revoked', [TOKEN]: 'active' },
  });
  const expected = {
    off: [`Incorrect API key provided: ${R}, card 4111 1111 1111 1111`, `key=${R} mail a@example.com`],
    'detect-only': [`Incorrect API key provided: ${R}, card 4111 1111 1111 1111`, `key=${R} mail a@example.com`],
    mask: [`Incorrect API key provided: ${R}, card [CREDIT_CARD]`, `key=${R} mail [EMAIL]`],
  };
  for (const [policy, [text, blob]] of Object.entries(expected)) {
    const out = await runToolCall({ policy: { request: 'off', response: policy, toon: false }, args: {}, forward: async () => result, redactions });
    assert.equal(out.result.content[0].text, text, policy);
    assert.equal(Buffer.from(out.result.content[1].resource.blob, 'base64').toString('utf8'), blob, policy);
    assert.deepEqual(out.result.structuredContent, { [R]: 'revoked', [`${R}#2`]: 'active' }, policy);
  }
  const blocked = await runToolCall({ policy: { request: 'off', response: 'block', toon: false }, args: {}, forward: async () => result, redactions });
  assert.equal(blocked.blocked, 'response');
  assert.ok(!JSON.stringify(blocked.result).includes(KEY));

  const ok = { content: [{ type: 'text', text: `key ${KEY}` }, blobItem('text/plain', utf8(KEY))], structuredContent: { [KEY]: KEY }, _meta: { k: KEY } };
  const copy = structuredClone(ok);
  assert.equal(errorTextsRedacted(ok, redactions), ok);
  const out = await runToolCall({ policy: { request: 'off', response: 'off', toon: false }, args: {}, forward: async () => ok, redactions });
  assert.deepEqual(out.result, copy);
  assert.equal(errorTextsRedacted({ ...ok, isError: false }, redactions).structuredContent[KEY], KEY);
});
