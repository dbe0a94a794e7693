import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { encodeToon, decodeToon, toonFromJsonText, applyToonToResult, parseJsonExact } from '../lib/toon.mjs';

describe('the compact form', () => {
  test('a uniform array of objects is one header and one row per element', () => {
    const rows = [
      { id: 1, name: 'Alice', role: 'admin', active: true },
      { id: 2, name: 'Bob', role: 'a, b', active: false },
      { id: 3, name: '山田 太郎', role: null, active: true },
    ];
    const text = encodeToon({ users: rows, total: 3 });
    assert.equal(
      text,
      ['users[3]{id,name,role,active}:', '  1,Alice,admin,true', '  2,Bob,"a, b",false', '  3,山田 太郎,null,true', 'total: 3'].join('\n'),
    );
    assert.equal(encodeToon(rows.map(({ id, name }) => ({ id, name }))), '[3]{id,name}:\n  1,Alice\n  2,Bob\n  3,山田 太郎');
  });

  // Values whose compact form must read back to the same JSON.
  const ROUND_TRIP = {
    'nested objects and primitive arrays': { a: { b: { c: [1, 2.5, -3e-7, 'x'] } }, d: [] },
    'strings that look like other things': {
      s: ['', ' lead', 'trail ', '1', '-x', 'true', 'null', '"q"', '[a]', '{b}', 'a,b', 'back\\slash', 'tab\t', 'line\nbreak', '😀'],
    },
    'keys that need quoting': { '': 1, 'a b': 2, 'x:y': 3, '[k]': 4, 'é': 5, '1st': 6, __proto__x: 7 },
    'an own __proto__ member': JSON.parse('{"__proto__":{"polluted":true},"rows":[{"__proto__":1}]}'),
    'arrays that are not tables stay inline JSON': {
      mixed: [1, { a: 2 }, [3]],
      ragged: [{ a: 1 }, { a: 1, b: 2 }],
      reordered: [{ a: 1, b: 2 }, { b: 2, a: 1 }],
      nested: [{ a: [1] }, { a: [2] }],
      empties: [{}, {}],
    },
    'empty containers as members': { o: {}, a: [], t: [{ x: '' }] },
    'numbers at the edges of a double': { n: [0, 1e21, 5e-324, 1.7976931348623157e308, -123.456, 9007199254740991] },
    'a table of one column with quoted values': [{ v: ',' }, { v: '"' }, { v: ' ' }],
    'deep nesting past the indentation limit': (() => {
      let v = { leaf: 'x' };
      for (let k = 0; k < 100; k++) v = { k: v };
      return v;
    })(),
  };
  for (const [name, value] of Object.entries(ROUND_TRIP)) {
    test(`round trip: ${name}`, () => {
      const text = encodeToon(value);
      assert.notEqual(text, null);
      assert.equal(JSON.stringify(decodeToon(text)), JSON.stringify(value));
    });
  }

  test('round trip of generated values', () => {
    // A fixed pseudo-random sequence, so a failure repeats.
    let seed = 12345;
    const rand = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const ALPHABET = ['a', 'Z', '0', '-', ' ', ',', ':', '"', '\\', '\n', '[', '{', 'é', '1.5', 'true', 'null', '#'];
    const str = () => Array.from({ length: rand(4) }, () => ALPHABET[rand(ALPHABET.length)]).join('');
    const prim = () => [null, true, false, rand(1000) - 500, rand(1000) / 7, str(), str()][rand(7)];
    const gen = (depth) => {
      const kind = depth > 3 ? 0 : rand(4);
      if (kind === 0) return prim();
      if (kind === 1) return Array.from({ length: rand(4) }, () => gen(depth + 1));
      if (kind === 2) {
        const fields = Array.from({ length: 1 + rand(3) }, (_, k) => `f${k}${str()}`);
        return Array.from({ length: 1 + rand(3) }, () => Object.fromEntries(fields.map((f) => [f, prim()])));
      }
      return Object.fromEntries(Array.from({ length: rand(4) }, () => [str(), gen(depth + 1)]));
    };
    for (let k = 0; k < 2000; k++) {
      const value = { root: gen(0), list: gen(1) };
      const text = encodeToon(value);
      assert.equal(JSON.stringify(decodeToon(text)), JSON.stringify(value), text);
    }
  });

  test('values without a compact form', () => {
    for (const value of [null, 1, 'text', true, {}, [1, { a: 1 }], [[1]]]) assert.equal(encodeToon(value), null);
  });

  test('malformed compact text is refused by the reader', () => {
    for (const text of ['a', 'a:', 'a: ', '[2]: 1', '[1]{x}:\n  1,2', 'a: 1\na: 2', 'a: 1\n    b: 2', '"a: 1', '[x]: 1', 'a:\n', 'a: ,']) {
      assert.throws(() => decodeToon(text), undefined, JSON.stringify(text));
    }
  });
});

describe('JSON text of tool results', () => {
  const rows = JSON.stringify({ items: Array.from({ length: 5 }, (_, k) => ({ id: k, title: `Item ${k}`, done: k % 2 === 0 })) });

  test('a tabular result becomes the shorter compact form that reads back to it', () => {
    const compact = toonFromJsonText(rows);
    assert.ok(compact.startsWith('items[5]{id,title,done}:\n  0,Item 0,true'));
    assert.ok(compact.length < rows.length);
    assert.deepEqual(decodeToon(compact), JSON.parse(rows));
  });

  // Texts that stay as they are, and why.
  const REFUSED = {
    'not JSON': 'Created issue #12',
    'JSON with trailing text': '{"a":1} extra',
    'a JSON primitive': '"just a string"',
    'a repeated key (the reader keeps only one)': '{"a":1,"a":2,"b":[{"x":1},{"x":2}]}',
    'an integer beyond a double': '{"id":12345678901234567890,"name":"x"}',
    'a decimal a double rounds': '{"v":0.1000000000000000055511151231257827,"w":"y"}',
    'a negative zero': '{"v":-0,"name":"zero"}',
    'a number beyond a double': '{"v":1e400,"name":"huge"}',
    'a top-level array that is neither primitive nor tabular': '[1,{"a":1},{"b":2}]',
    'no shorter than the JSON': '[1,2]',
    'an empty object': '{}',
  };
  for (const [why, text] of Object.entries(REFUSED)) {
    test(`unchanged: ${why}`, () => assert.equal(toonFromJsonText(text), null));
  }

  test('exact numbers and escapes in the source are accepted', () => {
    assert.deepEqual(parseJsonExact('{"a":1.50,"b":1E2,"c":"\\u00e9","d":-0.0e0}'), undefined); // -0 is refused
    assert.deepEqual(parseJsonExact('{"a":1.50,"b":1E2,"c":"\\u00e9\\"","d":[0,0.0]}'), { a: 1.5, b: 100, c: 'é"', d: [0, 0] });
    // A key-like string inside an array is not a repeated key.
    assert.deepEqual(parseJsonExact('{"a":["a","a"],"b":{"a":1}}'), { a: ['a', 'a'], b: { a: 1 } });
  });

  test('only JSON text items change; other items and structured content stay', () => {
    const image = { type: 'image', data: 'iVBORw0KGgo=', mimeType: 'image/png' };
    const result = {
      content: [{ type: 'text', text: rows }, { type: 'text', text: 'plain words' }, image],
      structuredContent: JSON.parse(rows),
      isError: false,
    };
    const out = applyToonToResult(result);
    assert.notEqual(out, result);
    assert.equal(out.content[0].text, toonFromJsonText(rows));
    assert.equal(out.content[1], result.content[1]);
    assert.equal(out.content[2], image);
    assert.equal(out.structuredContent, result.structuredContent);
    assert.equal(out.isError, false);
    // The input result is not modified.
    assert.equal(result.content[0].text, rows);

    const plain = { content: [{ type: 'text', text: 'nothing to do' }] };
    assert.equal(applyToonToResult(plain), plain);
    assert.equal(applyToonToResult(undefined), undefined);
  });
});
