// The audit event: the connection it names, personal data masked in its texts,
// and its byte counts (the size of the JSON text of a call's arguments and
// result, counted without writing it out).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { auditEvent, jsonBytes, storedEvent } from '../lib/audit.mjs';
import { parseJsonKeepingNumbers } from '../lib/json-numbers.mjs';
import { pythonEncoded, views } from './support.mjs';

test('byte counts equal the UTF-8 size of the JSON text, for every kind of value', () => {
  const values = [
    {},
    [],
    { text: 'plain ascii', n: -1.5e-7, big: 1e21, zero: -0, flags: [true, false, null] },
    { quote: 'a"b', backslash: 'a\\b', control: '\u0001\n', accent: 'é', wide: '日本語', emoji: '😀', lone: '\ud800' },
    { 'ké"y': 'v', nested: { deep: [[[{ x: 1 }]]] } },
    JSON.parse('{"__proto__":{"x":"y"}}'),
    parseJsonKeepingNumbers('{"kept":1.0,"long":41111111111111111111}'),
    { skipped: undefined, fn: () => 1, date: new Date(0) },
    [undefined, NaN, Infinity],
    'text',
    42,
    null,
    { content: [{ type: 'text', text: 'x'.repeat(100_000) }] },
    // Arrays of scalars, short strings and long ones, and what follows them.
    [1.5, -0, 1e21, 7, true, null, 'a"b\\', 'é', '\ud800', '😀', 'x'.repeat(1024)],
    ['x'.repeat(1025), 'é'],
    [1, undefined, 2, () => 1, { a: undefined, d: new Date(0) }, [NaN]],
    [1, NaN, 'y', parseJsonKeepingNumbers('[1.0]')],
  ];
  for (const value of values) {
    assert.equal(jsonBytes(value), Buffer.byteLength(JSON.stringify(value), 'utf8'), JSON.stringify(value).slice(0, 60));
  }
});

test('the event names the connection a call was routed to and masks personal data in names and summaries', () => {
  const rows = [
    // called name, connection key, client, error summary; then the event's members
    [['hmask__lookup__by_id', 'hmask'], { toolName: 'hmask__lookup__by_id', connectionKey: 'hmask' }],
    [['a__b__c', 'a__b'], { toolName: 'a__b__c', connectionKey: 'a__b' }],
    [['hmask__card_4111111111111111', 'hmask'], { toolName: 'hmask__card_[CREDIT_CARD]', connectionKey: 'hmask' }],
    [['hmask__lookup-4111111111111111', 'hmask'], { toolName: 'hmask__lookup-[CREDIT_CARD]', connectionKey: 'hmask' }],
    [['hmask__tel_090-1234-5678', 'hmask'], { toolName: 'hmask__tel_[PHONE_NUMBER]', connectionKey: 'hmask' }],
    [['hmask__lookup__frank@example.com', 'hmask'], { toolName: 'hmask__lookup__[EMAIL]', connectionKey: 'hmask' }],
    // An unknown tool: no connection, the whole name masked.
    [['nobody__tel_090-1234-5678'], { toolName: 'nobody__tel_[PHONE_NUMBER]' }],
    [
      ['hmask__x', 'hmask', { name: 'taro.yamada@example.com', version: 'build-4111111111111111' }],
      { toolName: 'hmask__x', connectionKey: 'hmask', clientName: '[EMAIL]', clientVersion: 'build-[CREDIT_CARD]' },
    ],
    [
      ['hmask__x', 'hmask', { name: 'claude-code', version: '2.1.0-beta.3' }],
      { toolName: 'hmask__x', connectionKey: 'hmask', clientName: 'claude-code', clientVersion: '2.1.0-beta.3' },
    ],
    [
      ['nobody__card_4111111111111111', undefined, null, 'Unknown tool: nobody__card_4111111111111111 (ask a@b.io)'],
      { toolName: 'nobody__card_[CREDIT_CARD]', errorSummary: 'Unknown tool: nobody__card_[CREDIT_CARD] (ask [EMAIL])' },
    ],
  ];
  for (const [[toolKey, connectionKey, client, errorSummary], expected] of rows) {
    const event = auditEvent({
      toolKey,
      connectionKey,
      startedAt: 0,
      finishedAt: 1,
      argumentsValue: {},
      result: undefined,
      isSuccess: errorSummary === undefined,
      httpStatus: 200,
      errorSummary,
      client,
      redact: (t) => t,
    });
    const named = Object.fromEntries(
      ['toolName', 'connectionKey', 'clientName', 'clientVersion', 'errorSummary'].filter((k) => k in event).map((k) => [k, event[k]]),
    );
    assert.deepEqual(named, expected, toolKey);
  }
});

test('each reading of the record replaces secrets as the first reading of the event did', () => {
  const secret = 's3cr3t/tok+en=';
  const [token, card] = pythonEncoded([['urlencode', secret], ['quote-path', '4111 1111 1111 1111']]);
  // Replaces the secret as written only: what a reading decodes must meet it again.
  const redact = (t) => t.replaceAll(secret, '[REDACTED]');
  // The card ends at the 500th character, glued to the 501st: the event's
  // reading finds nothing and keeps the text encoded; cut, the card stands
  // alone, and masking it writes the text decoded.
  const query = `${token}&card=${card}`;
  const padding = 'e'.repeat(499 - query.length);
  // A name holding both: masking its card writes it decoded.
  const name = `${card} ${token}`;
  const event = auditEvent({
    toolKey: `py__${name}`,
    connectionKey: 'py',
    startedAt: 0,
    finishedAt: 1,
    argumentsValue: {},
    result: undefined,
    isSuccess: false,
    httpStatus: 500,
    errorSummary: `${padding} ${query}x and more`,
    client: { name, version: name },
    redact,
  });
  const stored = storedEvent(event);
  assert.equal(stored.errorSummary, `${padding} token=[REDACTED]&card=[CREDIT_CARD]`);
  for (const field of ['toolName', 'errorSummary', 'clientName', 'clientVersion']) {
    assert.ok(!views(stored[field]).some((view) => view.includes(secret)), `${field}: ${stored[field]}`);
  }
  assert.throws(() => storedEvent({ ...event }), /made by auditEvent/, 'an event read without its redact');
});
