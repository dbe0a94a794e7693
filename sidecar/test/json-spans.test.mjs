// Where JSON is written in a text, when a container fails further on: what
// was read whole inside it (objects, arrays, strings with escapes) is read as
// it would be without it, at any depth; and records as Python writes them
// (json.dumps with NaN, cut short, values in brackets before words) are judged
// by their decoded strings and masked as JSON strings.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import { judgeText, jsonSpans, scanJsonText } from '../lib/pii/index.mjs';
import { WRITTEN_RECORD_FINDINGS, pythonRecords, pythonWrites } from './support.mjs';

const spansOf = (text) => {
  const s = jsonSpans(text);
  const out = [];
  for (let k = 0; k < s.length; k += 2) out.push(text.slice(s[k], s[k + 1]));
  return out;
};

describe('the JSON written in a text', () => {
  test('a container that fails gives back the strings with escapes and the containers read whole inside it, at any depth', () => {
    const rows = [
      ['["\\u0034" worker-1]', ['"\\u0034"']],
      ['[worker-1 "\\u0034"]', ['"\\u0034"']],
      ['{"c":"\\uff14","n":NaN}', ['"\\uff14"']],
      ['{"\\u6c0f":"a","c":"\\uff14",', ['"\\u6c0f"', '"\\uff14"']],
      ['{"c":"\\uff14","b":"\\u78', ['"\\uff14"']],
      ['[{"a":"\\u0034"}, "\\u0035", ["\\u0036"] x]', ['{"a":"\\u0034"}', '"\\u0035"', '["\\u0036"]']],
      ['[["\\u0034", "plain" x', ['"\\u0034"']],
      ['{"a" "\\u0034"}', ['"\\u0034"']],
      ['["a", "b"] ["\\u0034"]', ['["a", "b"]', '["\\u0034"]']],
      [`${'['.repeat(5000)}"\\u0034"${']'.repeat(5000)}`, [`${'['.repeat(5000)}"\\u0034"${']'.repeat(5000)}`]],
      [`${'['.repeat(5000)}"\\u0034"`, ['"\\u0034"']],
    ];
    for (const [text, expected] of rows) assert.deepEqual(spansOf(text), expected, text.slice(0, 60));
    // A JSON text nested deeper than a message may be is read whole (without
    // JSON.parse), its names masked in place.
    const deep = (inner) => `{"taro@example.com":${'['.repeat(3000)}${inner}${']'.repeat(3000)}}`;
    const judged = scanJsonText(deep('"\\u0034111111111111111"'), { mask: true });
    assert.deepEqual(judged?.counts, { EMAIL: 1, CREDIT_CARD: 1 });
    assert.equal(judged?.text, deep('"[CREDIT_CARD]"').replace('taro@example.com', '[EMAIL]'));
    // Not JSON at that depth: the containers within it are read.
    const open = `${'['.repeat(3000)}{"c":"\\u0034111111111111111"}`;
    assert.equal(scanJsonText(open), null);
    assert.equal(judgeText(open, { mask: true }).text, `${'['.repeat(3000)}{"c":"[CREDIT_CARD]"}`);
  });
});

// Writer -> record -> what Python wrote (see JSON_WRITERS in python_upstream.py).
const RECORDS = pythonRecords();
const WRITTEN = pythonWrites(RECORDS, { json: true });
const FOUND = WRITTEN_RECORD_FINDINGS;
// The records with their values masked as the detectors mask them, written by
// the same writers: a masked text is what the writer writes for the masked record.
const maskedRecord = (record) => Object.fromEntries(Object.entries(record).map(([key, value]) => [key, judgeText(value, { mask: true }).text]));
const WRITTEN_MASKED = pythonWrites(
  Object.fromEntries(Object.entries(RECORDS).map(([name, record]) => [name, maskedRecord(record)])),
  { json: true },
);

describe('records as Python writes them into JSON that fails further on', () => {
  test("each record found once in what each writer wrote, masked as a JSON string in the writer's own encoding; records without personal data as written", () => {
    const failures = [];
    for (const [writer, texts] of Object.entries(WRITTEN)) {
      for (const [name, text] of Object.entries(texts)) {
        const label = `${writer} ${name}`;
        const judged = judgeText(text);
        if (!isDeepStrictEqual(judged.counts, FOUND[name])) failures.push(`${label}: ${JSON.stringify(judged.counts)}`);
        const masked = judgeText(text, { mask: true }).text;
        // Each placeholder stands inside a JSON string, and the strings written stay JSON strings.
        const strings = (masked.match(/"(?:[^"\\]|\\.)*"/g) ?? []).map((s) => JSON.parse(s));
        const placed = Object.keys(FOUND[name]).every((kind) => strings.some((s) => s.includes(`[${kind}]`)));
        if (Object.keys(FOUND[name]).length === 0 ? masked !== text : !placed) failures.push(`${label}: masked ${JSON.stringify(masked).slice(0, 200)}`);
        if (judgeText(masked).found !== 0) failures.push(`${label}: found again in ${JSON.stringify(masked).slice(0, 200)}`);
        if (masked !== WRITTEN_MASKED[writer][name]) failures.push(`${label}: masked ${JSON.stringify(masked).slice(0, 120)}, the writer writes ${JSON.stringify(WRITTEN_MASKED[writer][name]).slice(0, 120)}`);
      }
    }
    assert.deepEqual(failures, [], `${failures.length} failing`);
  });
});
