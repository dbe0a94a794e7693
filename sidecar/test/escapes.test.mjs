// Backslash escapes outside JSON, as programs write records for people to
// read back: Python's str(), repr(), f-strings, logging's %r of a record and
// of a response's bytes, pprint, str() of UTF-8 bytes, and PyYAML's default
// dump. Every text here is written by Python itself (the Python upstream's
// writers); each is judged in its decoded view and masked over the escapes a
// value was read from, the rest kept as written.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import { escapesDecoded } from '../lib/pii/escapes.mjs';
import { applyPiiPolicy, judgeText, maskedUntilClean, VIEW_LAYERS } from '../lib/pii/index.mjs';
import { MY_NUMBER, PHONE, WRITTEN_RECORD_FINDINGS, inClearFolded, pythonDumps, pythonRecords, pythonWrites } from './support.mjs';

const RECORDS = pythonRecords();
const FOUND = WRITTEN_RECORD_FINDINGS;
const names = Object.keys(RECORDS);
// Writer -> record name -> text.
const WRITTEN = pythonWrites(RECORDS);
const WRITERS = Object.keys(WRITTEN);
// The writers that write a masked record's text exactly as the gateway masks
// the record's text (pprint orders and wraps by width, YAML quotes a
// placeholder its own way and folds by width).
const EXACT = new Set(['str', 'repr', 'f-string', 'logging', 'bytes-log', 'str-bytes']);
// The records with their values masked as the detectors mask them, written by
// the same writers.
const maskedRecord = (record) => Object.fromEntries(Object.entries(record).map(([key, value]) => [key, judgeText(value, { mask: true }).text]));
const WRITTEN_MASKED = pythonWrites(Object.fromEntries(names.map((name) => [name, maskedRecord(RECORDS[name])])));
const placeholders = (found) => Object.keys(found).map((kind) => `[${kind}]`);
const inClear = (text) => inClearFolded(text, [PHONE, MY_NUMBER]);

describe('backslash escapes, decoded', () => {
  test('what each escape spells; what is no escape stays as written', () => {
    const rows = [
      // written, decoded
      ['４１１１\\u3000１１１１', '４１１１\u3000１１１１'],
      ['\\ud83d\\ude00 \\U0001F600', '\u{1F600} \u{1F600}'],
      ['\\U00110000 \\u12 \\x4 \\q \\', '\\U00110000 \\u12 \\x4 \\q \\'],
      ['4111\\xa01111', '4111\u00a01111'],
      // Bytes: a run that spells UTF-8 read as UTF-8, any other byte as U+00NN.
      ['\\xef\\xbc\\x94\\xe3\\x80\\x80', '４\u3000'],
      ['\\xe3\\x80 \\xc3\\xa9\\xff \\xed\\xa0\\x80', '\u00e3\u0080 é\u00ff \u00ed\u00a0\u0080'],
      // Behind any number of backslashes.
      ['\\\\uff14 \\\\\\\\uff11 \\\\\\xa0', '４ １ \u00a0'],
      ['\\\\\\\\x \\\\"', '\\\\\\\\x \\\\"'],
      // ("\\_" is YAML's only inside a double-quoted YAML scalar: yaml-folds.mjs.)
      ['\\t\\n\\r\\_\\ |', '\t\n\r\\_ |'],
      // A backslash ending a line: the line goes on after the next one's indent.
      ['"\\uFF14\\uFF11\\\n  \\uFF11\\\r\n\t\\ 1"', '"４１１ 1"'],
    ];
    for (const [written, decoded] of rows) assert.equal(escapesDecoded(written).text, decoded, written);
    // Each unit of the view knows the span it was read from.
    const { starts, ends } = escapesDecoded('a\\xef\\xbc\\x94\\U0001F600\\\n  b', true);
    assert.deepEqual([...(starts ?? [])], [0, 1, 13, 13, 27]);
    assert.deepEqual([...(ends ?? [])], [1, 13, 23, 23, 28]);
  });

  test('read as a quoted string: pairs of backslashes, quotes, "\\/" and "\\b" besides', () => {
    const rows = [
      // written, decoded
      ['pa\\"ss\\\\w\\u00f6rd\\t1', 'pa"ss\\wörd\t1'],
      ["\\'a\\' \\/ \\b", "'a' / \b"],
      // The escapes above still behind any number of backslashes; the rest in pairs.
      ['\\\\n \\\\\\"x \\\\\\\\q \\\\\\q \\q \\', '\n \\"x \\\\q \\\\q \\q \\'],
      // A line break after pairs stays; after an odd run the line folds.
      ['a\\\\\n  b \\\\\\\n  c', 'a\\\n  b \\c'],
    ];
    for (const [written, decoded] of rows) assert.equal(escapesDecoded(written, false, true).text, decoded, written);
    const { starts, ends } = escapesDecoded('\\\\\\"', true, true);
    assert.deepEqual([...(starts ?? [])], [0, 2]);
    assert.deepEqual([...(ends ?? [])], [2, 4]);
  });

  test('each record as each writer writes it: found, and masked over the escapes it was read from', () => {
    const failures = [];
    for (const writer of WRITERS) {
      for (const name of names) {
        const text = WRITTEN[writer][name];
        const found = FOUND[name];
        const label = `${writer} ${name}: ${JSON.stringify(text)}`;
        const judged = judgeText(text);
        if (!isDeepStrictEqual(judged.counts, found)) failures.push(`${label}: found ${JSON.stringify(judged.counts)}`);
        const masked = judgeText(text, { mask: true }).text;
        if (Object.keys(found).length === 0) {
          if (masked !== text) failures.push(`${label}: changed to ${JSON.stringify(masked)}`);
          continue;
        }
        if (inClear(masked)) failures.push(`${label}: in clear after masking: ${JSON.stringify(masked)}`);
        for (const placeholder of placeholders(found)) if (!masked.includes(placeholder)) failures.push(`${label}: no ${placeholder}`);
        if (EXACT.has(writer) && masked !== WRITTEN_MASKED[writer][name]) {
          failures.push(`${label}: masked ${JSON.stringify(masked)}, the writer writes ${JSON.stringify(WRITTEN_MASKED[writer][name])}`);
        }
      }
    }
    assert.deepEqual(failures, [], `${failures.length} failing`);
  });

  test("YAML folds a long value with a backslash at a line's end: read whole", () => {
    const text = WRITTEN.yaml['long-note'];
    assert.match(text, /\\\n +\\?/);
    assert.deepEqual(judgeText(text).counts, { CREDIT_CARD: 1 });
    assert.match(judgeText(text, { mask: true }).text, /^"\\u5099\\u8003": "\\u304A[^\n]*\\u306F \[CREDIT_CARD\] \\u3067/);
  });

  test("a written text inside a JSON text's string, in a call's arguments, in a kept text", () => {
    const cases = WRITERS.flatMap((writer) => ['card-wide', 'everything', 'path'].map((name) => ({ writer, name, text: WRITTEN[writer][name] })));
    const dumped = pythonDumps(cases.map(({ text }) => ({ log: text })));
    cases.forEach(({ writer, name, text }, k) => {
      const found = FOUND[name];
      assert.deepEqual(judgeText(dumped[k]).counts, found, `${writer} ${name} in JSON`);
      assert.equal(inClear(judgeText(dumped[k], { mask: true }).text), false, `${writer} ${name} in JSON`);
      assert.deepEqual(applyPiiPolicy({ note: text }, 'detect-only').detections, found, `${writer} ${name} as an argument`);
      const kept = maskedUntilClean(text);
      assert.equal(inClear(kept), false, `${writer} ${name} kept: ${kept}`);
      if (Object.keys(found).length === 0) assert.equal(kept, text);
    });
  });

  test('read as written too: a value an escape glues to a letter once decoded; found once', () => {
    const rows = [
      // text, findings, masked text
      ['4111111111111111\\x41', { CREDIT_CARD: 1 }, '[CREDIT_CARD]\\x41'],
      ['4111 1111 1111 1111 and 4111\\xa01111\\xa01111\\xa01111', { CREDIT_CARD: 2 }, '[CREDIT_CARD] and [CREDIT_CARD]'],
      ['tel\\t090-1234-5678 mail taro%40example.com', { EMAIL: 1, PHONE_NUMBER: 1 }, 'tel\\t[PHONE_NUMBER] mail [EMAIL]'],
      // The decoded view masked by a layer of its own: the written text from
      // its first change to its last is the masked view there.
      ['x \\x7b"c":4111111111111111.0\\x7d y', { CREDIT_CARD: 1 }, 'x \\x7b"c":"[CREDIT_CARD]"\\x7d y'],
    ];
    for (const [text, counts, masked] of rows) {
      assert.deepEqual(judgeText(text).counts, counts, text);
      assert.equal(judgeText(text, { mask: true }).text, masked, text);
    }
  });

  test(`escapes are decoded ${VIEW_LAYERS} layers deep, as every other layer`, () => {
    const text = WRITTEN.repr['card-nbsp'];
    const stringified = (times) => {
      let t = text;
      for (let k = 0; k < times; k++) t = JSON.stringify(t);
      return t;
    };
    assert.deepEqual(judgeText(stringified(VIEW_LAYERS - 1)).counts, { CREDIT_CARD: 1 });
    assert.deepEqual(judgeText(stringified(VIEW_LAYERS)).counts, {});
  });
});
