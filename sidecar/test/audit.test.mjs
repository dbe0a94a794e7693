// The audit event's byte counts: the size of the JSON text of a call's
// arguments and result, counted without writing it out.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { jsonBytes } from '../lib/audit.mjs';
import { parseJsonKeepingNumbers } from '../lib/json-numbers.mjs';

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
