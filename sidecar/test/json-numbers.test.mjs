// The number-keeping JSON parser reads exactly what JSON.parse reads, with the
// same values, and keeps the text of numbers that do not read back as written.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { JsonNestingError, JsonNumber, nestsDeeperThan, parseJsonKeepingNumbers, plainNumbers } from '../lib/json-numbers.mjs';

function sameAsJsonParse(text) {
  let expected;
  let expectedError = false;
  try {
    expected = JSON.stringify(JSON.parse(text));
  } catch {
    expectedError = true;
  }
  let actual;
  let actualError = false;
  try {
    actual = JSON.stringify(parseJsonKeepingNumbers(text));
  } catch (error) {
    assert.ok(error instanceof SyntaxError, `${JSON.stringify(text)}: ${error}`);
    actualError = true;
  }
  assert.equal(actualError, expectedError, `${JSON.stringify(text)} accepted alike`);
  assert.equal(actual, expected, JSON.stringify(text));
}

test('accepts and refuses what JSON.parse does, with the same values', () => {
  const table = [
    '{}', '[]', ' {"a" : [1, -2.5e3, true, false, null, "x"]} ', '"\\u00e9\\n\\"\\\\\\/"', '0', '-0', '1E400',
    '{"a":1,"a":2}', '{"__proto__":{"x":1}}', '[[[[]]]]', '"\ud800"', '"é😀"',
    '', ' ', '{', '[1,]', '{"a":1,}', '{"a" 1}', '01', '1.', '.5', '+1', '1e', '--1', 'tru', 'nul', '"a\nb"',
    '"\\x"', '"\\u12"', "'a'", '[1 2]', '{"a":1}}', '1 2', '\u0000', '"\u0001"', '{1:2}', 'NaN', '\ufeff{}',
  ];
  for (const text of table) sameAsJsonParse(text);
  // Long strings, read by a path of their own.
  const long = 'x'.repeat(5000);
  for (const text of [`["${long}"]`, `{"${long}":"${long}\\n","n":1}`, `["${long}\u0001"]`, `["${long}`, `["${long}"`, `["${long}",1.50]`, `["${long}\\"]`]) {
    sameAsJsonParse(text);
  }
  // Random texts of JSON's pieces, from a fixed seed.
  const pieces = ['{', '}', '[', ']', ',', ':', '"', '\\', 'a', 'u', '0', '1', '-', '+', '.', 'e', ' ', '\n', 'true', 'null', '"k":', '"\\n"', '12', '1.5', 'é', '\u0001'];
  let seed = 12345;
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed;
  };
  for (let k = 0; k < 20000; k++) {
    let text = '';
    for (let n = 1 + (next() % 8); n > 0; n--) text += pieces[next() % pieces.length];
    sameAsJsonParse(text);
  }
});

test('numbers that do not read back as written keep their text; others are plain', () => {
  const value = parseJsonKeepingNumbers('{"big":41111111111111111111,"one":1.0,"exp":1e3,"plain":12,"neg":-7}');
  assert.equal(value.big.text, '41111111111111111111');
  assert.equal(value.one.text, '1.0');
  assert.equal(value.exp.text, '1e3');
  assert.ok(value.big instanceof JsonNumber);
  assert.equal(value.plain, 12);
  assert.equal(value.neg, -7);
  assert.equal(JSON.stringify(value), '{"big":41111111111111115000,"one":1,"exp":1000,"plain":12,"neg":-7}');
  assert.deepEqual(plainNumbers(value), { big: 41111111111111115000, one: 1, exp: 1000, plain: 12, neg: -7 });
});

test('nesting 200,000 deep is read without exhausting the stack', () => {
  const text = `${'['.repeat(200000)}1${']'.repeat(200000)}`;
  let value = parseJsonKeepingNumbers(text);
  let depth = 0;
  while (Array.isArray(value)) {
    value = value[0];
    depth++;
  }
  assert.equal(depth, 200000);
});

test('with a limit, containers nested deeper are refused once reached', () => {
  for (const [open, close] of [['[', ']'], ['{"a":', '}']]) {
    const nested = (depth) => `${open.repeat(depth)}1.0${close.repeat(depth)}`;
    assert.ok(parseJsonKeepingNumbers(nested(1000), { maxDepth: 1000 }));
    assert.throws(() => parseJsonKeepingNumbers(nested(1001), { maxDepth: 1000 }), JsonNestingError);
    assert.throws(() => parseJsonKeepingNumbers(nested(100_000), { maxDepth: 1000 }), JsonNestingError);
    assert.equal(nestsDeeperThan(JSON.parse(nested(1000)), 1000), false);
    assert.equal(nestsDeeperThan(JSON.parse(nested(1001)), 1000), true);
  }
  // Siblings do not add up; scalars have no depth.
  assert.equal(nestsDeeperThan([[1], [2], { a: [3] }], 3), false);
  assert.equal(nestsDeeperThan([[1], [2], { a: [3] }], 2), true);
  assert.equal(nestsDeeperThan(4, 0), false);
});

test('plain numbers at any depth, copying only the containers that held a kept one', () => {
  const text = `{"shared":{"n":[1,2]},"deep":${'['.repeat(200000)}1.0${']'.repeat(200000)},"tail":12345678901234567890}`;
  const kept = parseJsonKeepingNumbers(text);
  const plain = plainNumbers(kept);
  assert.equal(plain.shared, kept.shared);
  assert.equal(plain.tail, 12345678901234567000);
  let value = plain.deep;
  let depth = 0;
  while (Array.isArray(value)) {
    value = value[0];
    depth++;
  }
  assert.equal(depth, 200000);
  assert.equal(value, 1);
  assert.ok(kept.tail instanceof JsonNumber, 'the kept value is left as it was');
  // Member order and a "__proto__" member survive the copy.
  assert.equal(JSON.stringify(plainNumbers(parseJsonKeepingNumbers('{"b":1.0,"__proto__":{"x":2.50},"a":[3e0]}'))), '{"b":1,"__proto__":{"x":2.5},"a":[3]}');
});

test('a number is kept exactly when it does not read back as written, in texts of every kind', () => {
  let seed = 4242;
  const next = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const digits = (count, zeros) => Array.from({ length: count }, () => (next(zeros) === 0 ? 0 : next(10))).join('');
  for (let k = 0; k < 50000; k++) {
    let written = (next(4) === 0 ? '-' : '') + (next(3) === 0 ? '0' : `${1 + next(9)}${digits(next(22), 10)}`);
    if (next(2)) written += `.${digits(1 + next(20), 3)}`;
    if (next(6) === 0) written += `${next(2) ? 'e' : 'E'}${['', '+', '-'][next(3)]}${next(30)}`;
    const keep = String(Number(written)) !== written;
    for (const text of [`[${written}]`, `{"jsonrpc":"2.0","s":"a\\\"1.0","n":${written}}`]) {
      const value = parseJsonKeepingNumbers(text);
      const number = Array.isArray(value) ? value[0] : value.n;
      assert.equal(number instanceof JsonNumber, keep, text);
      assert.equal(Number(number), Number(written), text);
    }
  }
});

test('kept numbers are found where they stand, whatever the names and strings around them', () => {
  // [text, the way to each kept number and its text]
  const table = [
    ['1.0', [[[], '1.0']]],
    ['[[1,2.50],[3.0]]', [[[0, 1], '2.50'], [[1, 0], '3.0']]],
    ['{"1":1.0,"0":2.50,"a":[3e0,{"b\\u0022c":1.10}]}', [[['1'], '1.0'], [['0'], '2.50'], [['a', 0], '3e0'], [['a', 1, 'b"c'], '1.10']]],
    ['{"a,[b":[1,"x,]\\"",2.0],"c":{"d":"}","e":-0}}', [[['a,[b', 2], '2.0'], [['c', 'e'], '-0']]],
    ['{"__proto__":{"x":1.0}}', [[['__proto__', 'x'], '1.0']]],
    ['[{"a":[1.0]},{"a":[1.0]},{"b":[{"a":5e1}]}]', [[[0, 'a', 0], '1.0'], [[1, 'a', 0], '1.0'], [[2, 'b', 0, 'a'], '5e1']]],
    // A member that a later one of the same name replaced is not there any more.
    ['{"a":[1.0],"a":{"0":2}}', []],
  ];
  for (const [text, kept] of table) {
    const value = parseJsonKeepingNumbers(text);
    assert.equal(JSON.stringify(value), JSON.stringify(JSON.parse(text)), text);
    for (const [path, written] of kept) {
      const number = path.reduce((at, step) => at[step], value);
      assert.ok(number instanceof JsonNumber, `${text} ${path}`);
      assert.equal(number.text, written, `${text} ${path}`);
    }
    let found = 0;
    const stack = [value];
    while (stack.length > 0) {
      const v = stack.pop();
      if (v instanceof JsonNumber) found++;
      else if (v !== null && typeof v === 'object') stack.push(...Object.values(v));
    }
    assert.equal(found, kept.length, text);
  }
  assert.equal(Object.getPrototypeOf(parseJsonKeepingNumbers('{"__proto__":{"x":1.0}}')), Object.prototype);
});
