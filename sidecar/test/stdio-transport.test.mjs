// The stdio line reader: lines whatever the chunking, and the id of a line
// over the limit read from its bytes without keeping them.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { LineReader } from '../lib/stdio-transport.mjs';

// Every chunking of a text: whole, byte by byte and in pieces of 7 bytes.
function readAll(text, limit) {
  const bytes = Buffer.from(text);
  const outcomes = [];
  for (const size of [bytes.length, 1, 7]) {
    const reader = new LineReader(limit);
    const items = [];
    for (let k = 0; k < bytes.length; k += size) items.push(...reader.push(bytes.subarray(k, k + size)));
    const last = reader.end();
    if (last !== null) items.push(last);
    outcomes.push(items.map((item) => (item.oversize ? { id: item.id } : item.line.toString('utf8'))));
  }
  assert.deepEqual(outcomes[1], outcomes[0], 'byte by byte');
  assert.deepEqual(outcomes[2], outcomes[0], 'in pieces');
  return outcomes[0];
}

test('lines are split at line feeds, a carriage return before one removed, the last one at the end', () => {
  assert.deepEqual(readAll('a\r\nbé\n\nlast', 64), ['a', 'bé', '', 'last']);
  // The limit counts the line's bytes, not its carriage return.
  assert.deepEqual(readAll(`${'x'.repeat(64)}\r\n${'y'.repeat(65)}\n`, 64), ['x'.repeat(64), { id: null }]);
});

test("a line over the limit gives the id of its top-level object, where there is one", () => {
  const pad = 'p'.repeat(100);
  const cases = [
    [`{"method":"tools/call","params":{"id":9,"t":"${pad}"},"jsonrpc":"2.0","id":17}`, 17],
    [`{"id":"ab\\"c","t":"${pad}"}`, 'ab"c'],
    [`{"t":"${pad} \\" \\\\ {","id" : 4 }`, 4],
    [`{"t":"${pad}","id":{"a":1}}`, null],
    [`{"t":"${pad}","id":5.5}`, null],
    [`{"idx":5,"t":"${pad}"}`, null],
    [`[{"id":3,"t":"${pad}"}]`, null],
    [`"${pad}"{"id":6}`, null],
    [`{"t":"${pad}","id":7`, 7], // cut short: what was read still counts
  ];
  for (const [line, id] of cases) assert.deepEqual(readAll(`${line}\nnext\n`, 64), [{ id }, 'next'], line);
});
