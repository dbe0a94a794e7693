// The audit record's error summary is read as far as anything can reach into
// what the record keeps of it (its first 500 characters), not further: a
// value that starts in the part kept and runs on past it is masked there as
// a reading of the whole text masks it, and the record's summary is the one
// that judging the whole text and cutting it gives. Each value below stands
// across the 500th character of a long text (one that would take a reading
// of the whole many times the work), written in each shape a text comes in:
// lines, one line, one JSON string, a JSON array; ordinary text with escapes
// around it is kept as written. Secrets are replaced in the whole text: one
// that starts in the part kept and runs on past every cut leaves no head in
// clear.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { auditEvent, storedEvent } from '../lib/audit.mjs';
import { keptReading, Secrets } from '../lib/secrets.mjs';
import { HOSTILE } from './hostile-texts.mjs';
import { shown } from './support.mjs';

const KEPT = 500;
const CARD = '4111111111111111';
const MAIL = 'taro.yamada@example.com';
const SECRET = 'Zq7-vault-Kp2Rt9Wm';
// A long secret whose lines start where a text may be cut: a private key.
const KEY = `-----BEGIN PRIVATE KEY-----\n${Array.from({ length: 60 }, (_, k) => `MIIEv${k}QIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC${k}`).join('\n')}\n-----END PRIVATE KEY-----`;
const secrets = new Secrets();
secrets.add([SECRET, KEY]);
const redact = (t) => secrets.redact(t);

// Each value in the words around it, and what of it must not stand in the
// summary (its bare characters: digits or the address).
const VALUES = [
  ['card in groups', 'card 4111 1111 1111 1111 on file', CARD],
  ['card', 'card 4111111111111111.', CARD],
  ['card with hyphens', 'card 4111-1111-1111-1111 on file', CARD],
  ['address', 'mail taro.yamada@example.com now', MAIL],
  ['phone', 'tel 090-1234-5678 today', '09012345678'],
  ['individual number', 'my number 1234 5678 9018 ok', '123456789018'],
  ['IP address', 'from 192.168.100.200 at noon', '192.168.100.200'],
  ['percent-encoded card', 'GET /q?card=%204111%201111%201111%201111&x=1', CARD],
  ['card in backslash escapes', "note '\\u0034\\u0031\\u0031\\u0031 1111 1111 1111'", CARD],
  ['card in byte escapes', "b'\\xef\\xbc\\x94111 1111 1111 1111'", CARD],
  ['full-width card', 'カード ４１１１\u3000１１１１\u3000１１１１\u3000１１１１ です', CARD],
  ['card among hidden characters', 'card 4111\u200b1111\u200b1111\u200b1111 on file', CARD],
  ['card in a folded YAML scalar', '\nnote: lorem ipsum dolor 4111 1111\n  1111 1111 end\n', CARD],
  ['card in a double-quoted YAML scalar broken with an escaped line', '\nk: "4111\\_1111\\_\\\n  1111\\_1111"\n', CARD],
  ['card in a YAML flow collection', '{id: A-1, value: "4111\\_1111\\_1111\\_1111"} ', CARD],
  ['card in a JSON string', '{"note": "card \\u0034111 1111 1111 1111"}', CARD],
  ['address as a JSON name', '{"taro.yamada@example.com": 1, "b": 2}', MAIL],
  ['card as a JSON number', '{"n": 4111111111111111.0}', CARD],
  ['card written as a number', ' 4111111111111111.0 ', CARD],
  ['card single-quoted', "value '4111 1111 1111 1111' set", CARD],
  ['card in a form', 'body card=4111+1111+1111+1111&x=1', CARD],
  ['secret', `token ${SECRET} end`, SECRET],
  ['percent-encoded secret', `auth?token=${encodeURIComponent(SECRET)}&x=1`, SECRET],
  ['private key', `key ${KEY} end`, KEY.slice(28, 60)],
];

// Ordinary text: kept as written, escapes and all (nothing in it is a value).
const ORDINARY = [
  ['a path with escapes', 'GET /a%20b/c%2Fd?x=1 took 12 ms'],
  ['backslash escapes', "caf\\u00e9 and b'\\xe9t\\xe9' at 12:30"],
  ['identifiers', 'order A-1234-5678 v1.2.3 build 20240101'],
  ['JSON', '[INFO] {"a": [1, 2, 3], "b": "\\u78ba\\u8a8d"}'],
  ['YAML flow', '{id: A-1, note: "\\u78BA\\u8A8D", n: 12}'],
];

const WORDS = 'lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ';
// What follows the value: lines of words, with values further on or without.
const line = (k, values) => `${WORDS}${values ? `order ${k} paid by card 4242 4242 4242 4242, mail hanako@example.jp` : `order ${k} shipped`}\n`;
const tail = (values) => Array.from({ length: 300 }, (_, k) => line(k, values)).join('');

// Shapes: the text made of its start (`lead`), the value's words and what
// follows (in a JSON array, a JSON text as it is, anything else as a string).
const SHAPES = {
  lines: (lead, v, rest) => `${lead}${v}\n${rest}`,
  'one line': (lead, v, rest) => `${lead}${v} ${rest.replaceAll('\n', ' ')}`,
  'JSON string': (lead, v, rest) => `"${written('JSON string', `${lead}${v}\n${rest}`)}"`,
  'JSON array': (lead, v, rest) => `[${JSON.stringify(lead)}, ${written('JSON array', v)}, ${JSON.stringify(rest.split('\n')).slice(1)}`,
};

// How a shape writes the value's words: a JSON text among JSON as it is.
function written(shape, v) {
  if (shape === 'JSON array' && isJson(v)) return v;
  return shape.startsWith('JSON') ? JSON.stringify(v).slice(1, -1) : v;
}

function event(summary) {
  return auditEvent({
    toolKey: 'py__fail',
    connectionKey: 'py',
    startedAt: 0,
    finishedAt: 1,
    argumentsValue: {},
    result: undefined,
    isSuccess: false,
    httpStatus: 500,
    errorSummary: summary,
    redact,
  });
}

// The record's summary of `text`, and what judging the whole text and cutting
// it gives (the event's summary read whole, then stored alike).
function summaries(text) {
  const made = event(text);
  const whole = event('x');
  whole.errorSummary = keptReading(text, redact);
  return { made, stored: storedEvent(made).errorSummary, whole: storedEvent(whole).errorSummary };
}

function isJson(text) {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// Texts of each shape with the value's words at places that put the value
// across the 500th character: its start a few characters before, its middle
// there, its end a few characters after.
function straddling(shape, v, bare, rest) {
  const make = SHAPES[shape];
  const texts = [];
  for (const where of ['start', 'middle', 'end']) {
    for (let size = 0; size <= KEPT + 40; size++) {
      const lead = WORDS.repeat(8).slice(0, size);
      const text = make(lead, v, rest);
      const value = written(shape, v);
      const at = text.indexOf(value, Math.max(0, size - 2));
      const from = at + Math.max(0, value.indexOf(bare.slice(0, 4)));
      const to = at + value.length;
      const point = where === 'start' ? from + 3 : where === 'middle' ? (from + to) >> 1 : to - 3;
      if (point >= KEPT) {
        texts.push({ where, text });
        break;
      }
    }
  }
  return texts;
}

// Whether `summary` holds six characters of `bare` in a row, in any reading:
// as written, without separators, in its compatibility form, percent-decoded.
function inClear(summary, bare) {
  let decoded = summary;
  try {
    decoded = decodeURIComponent(summary.replace(/%(?![0-9A-Fa-f]{2})/g, '%25'));
  } catch {
    // as written
  }
  const readings = [summary, decoded].flatMap((t) => [t, t.normalize('NFKC')]).map((t) => t.replace(/[\s\u200b\-_\\]|\\_/g, ''));
  const plain = bare.replace(/[\s-]/g, '');
  for (let k = 0; k + 6 <= plain.length; k++) if (readings.some((t) => t.includes(plain.slice(k, k + 6)))) return true;
  return false;
}

test('a value across the cut: masked as a reading of the whole text masks it, the summary as judging it whole gives', () => {
  const rest = tail(true);
  const failures = [];
  let cases = 0;
  for (const shape of Object.keys(SHAPES)) {
    for (const [name, v, bare] of VALUES) {
      for (const { where, text } of straddling(shape, v, bare, rest)) {
        cases++;
        const { made, stored, whole } = summaries(text);
        const label = `${name} (${where}) in ${shape}`;
        if (stored !== whole) failures.push(`${label}: ${shown(stored.slice(400))} where whole: ${shown(whole.slice(400))}`);
        else if (inClear(stored, bare)) failures.push(`${label}: in clear: ${shown(stored.slice(400))}`);
        // (Read no further than a few cuts past the part kept.)
        if (made.errorSummary.length > text.length / 4) failures.push(`${label}: read ${made.errorSummary.length} of ${text.length} characters`);
      }
    }
  }
  assert.ok(cases >= 3 * VALUES.length * Object.keys(SHAPES).length - 8, `${cases} cases`);
  assert.deepEqual(failures, [], `${failures.length} of ${cases} failing`);
});

test('ordinary text across the cut: kept as written, as judging the whole text gives', () => {
  const rest = tail(false);
  const failures = [];
  for (const shape of Object.keys(SHAPES)) {
    for (const [name, v] of ORDINARY) {
      for (const size of [KEPT - v.length + 3, KEPT - (v.length >> 1), KEPT - 3]) {
        const text = SHAPES[shape](WORDS.repeat(8).slice(0, size), v, rest);
        const { stored, whole } = summaries(text);
        const written = [...text.replace(/[\t\n\r]/g, ' ')].slice(0, KEPT).join('');
        if (stored !== written || whole !== written) failures.push(`${name} at ${size} in ${shape}: ${shown(stored.slice(400))}`);
      }
    }
  }
  assert.deepEqual(failures, [], `${failures.length} failing`);
});

// What the whole text decides from all of it, the part read decides from
// itself: a text whose part kept holds escapes and nothing personal, with a
// value only further on, keeps its escapes as written (a reading of the
// whole text, having masked that value, leaves every escape out as "…").
// And a quoted text open at the cut is read as closed there: a YAML
// double-quoted scalar that the whole text never closes, its "\_" read as
// no-break spaces, masks its card (a reading of the whole text does not).
test('what the whole text decides from all of it is decided from the part read: never less masked', () => {
  const escapes = `GET /a%20b?q=caf%C3%A9 ${WORDS.repeat(7)}\n${tail(false)}${tail(true)}`;
  const kept = summaries(escapes);
  assert.equal(kept.stored, [...escapes.replaceAll('\n', ' ')].slice(0, KEPT).join(''));
  assert.ok(kept.whole.startsWith('GET /a…b?q=caf… '), kept.whole);
  const unclosed = `[upstream py] k: "${'4111\\_1111\\_1111\\_1111 '.repeat(40)}${WORDS.repeat(400)}`;
  const cut = summaries(unclosed);
  assert.ok(!inClear(cut.stored, CARD), cut.stored);
  assert.ok(inClear(cut.whole, CARD), 'the whole text is read with the scalar open');
});

// A text of 2 MiB of each shape that cut points are rare in is read a few
// cuts past the part kept: the event holds what that reading wrote.
test('long texts of every shape are read only a few cuts past the part kept', () => {
  const size = 2 * 1024 * 1024;
  const shapes = [
    'double-quoted scalars with escaped underscores in flow collections',
    'many card numbers',
    'digits parted by spaces',
    'many addresses',
    'opening brackets, then a card',
    'arrays nested deep around a card',
    'many strings with escapes',
    'many cards written 1.0',
    'names that mask alike',
    'percent layers ever deeper',
  ];
  for (const shape of shapes) {
    const made = event(HOSTILE[shape](size));
    assert.ok(made.errorSummary.length < 64 * 1024, `${shape}: read ${made.errorSummary.length} characters`);
  }
  for (const shape of Object.keys(SHAPES)) {
    const made = event(SHAPES[shape]('', VALUES[0][1], tail(true).repeat(100)));
    assert.ok(made.errorSummary.length < 64 * 1024, `${shape}: read ${made.errorSummary.length} characters`);
  }
});
