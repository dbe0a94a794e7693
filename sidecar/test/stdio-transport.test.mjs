// The stdio line reader: lines whatever the chunking, and the id of a line
// over the limit read from its bytes without keeping them.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { LineReader, UpstreamReadBuffer } from '../lib/stdio-transport.mjs';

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

test("an upstream's response over the limit or nested too deep stands as an error response to its call", () => {
  const deep = `${'['.repeat(1500)}1.0${']'.repeat(1500)}`;
  const cases = [
    // line, what readMessage gives (an Error: it throws)
    [`{"jsonrpc":"2.0","id":4,"result":{"structuredContent":{"v":${deep}}}}`, { id: 4, error: /nested deeper than 1000 levels/ }],
    [`{"jsonrpc":"2.0","id":"r","result":{"t":"${'x'.repeat(300)}"}}`, { id: 'r', error: /over 256 bytes/ }],
    // A request or notification of the upstream's, or no id: nothing stands for it.
    [`{"jsonrpc":"2.0","id":5,"method":"sampling/createMessage","params":{"v":${deep}}}`, new Error()],
    [`{"jsonrpc":"2.0","result":{"v":${deep}}}`, new Error()],
    [`{"jsonrpc":"2.0","id":6,"result":{"v":${'['.repeat(900)}1.0${']'.repeat(900)}}}`, { id: 6, result: true }],
  ];
  for (const [line, expected] of cases) {
    const buffer = new UpstreamReadBuffer(256 + line.length * (line.includes('"x') ? 0 : 1));
    buffer.append(Buffer.from(`${line}\n`));
    if (expected instanceof Error) {
      assert.throws(() => buffer.readMessage(), Error, line.slice(0, 60));
      continue;
    }
    const message = buffer.readMessage();
    assert.equal(message.id, expected.id);
    if (expected.result) assert.ok(message.result, line.slice(0, 60));
    else {
      assert.equal(message.error.code, -32600);
      assert.match(message.error.message, expected.error);
    }
  }
});
