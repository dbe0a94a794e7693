// @ts-check
// Texts that are kept (a log line, the audit record's summary and names):
// masked until a reading of them finds nothing.

import { judgeText } from './judge.mjs';

// The escape forms a reading decodes, one a line. What is still written in
// one of them after the rounds (see maskedUntilClean) lies deeper than the
// rounds read: it is left out.
const ESCAPE_FORMS = [
  /%[0-9A-Fa-f]{2}/, // percent-encoding
  /\\u[0-9A-Fa-f]{4}/, // \uXXXX (JSON, JavaScript, Python)
  /\\u\{[0-9A-Fa-f]{1,6}\}/, // \u{X} (JavaScript)
  /\\U[0-9A-Fa-f]{8}/, // \UXXXXXXXX (Python)
  /\\x[0-9A-Fa-f]{2}/, // \xNN (Python, C)
];
const ESCAPE_RUN = new RegExp(`(?:${ESCAPE_FORMS.map((form) => form.source).join('|')})+`, 'g');

// The text with each run of escapes written "…": a mark, not nothing, so
// that what stood on either side is not joined.
/**
 * @param {string} text
 * @returns {string}
 */
function escapesLeftOut(text) {
  return text.replace(ESCAPE_RUN, '…');
}

// The text with every character a value may be read from written "#": each
// that is, or folds to, a digit, an at sign or a colon. Every kind the
// detectors find needs one of these (an IPv6 address its colons), and with
// the escapes left out no layer of the text can spell one: what is left holds
// no value in any reading.
const VALUE_CHARS = /[0-9@:]/;
/**
 * @param {string} text
 * @returns {string}
 */
function valuesLeftOut(text) {
  let out = '';
  for (const ch of text) out += VALUE_CHARS.test(ch < '\x80' ? ch : ch.normalize('NFKC')) ? '#' : ch;
  return out;
}

// How many readings may mask a kept text before the last one checks it.
const ROUNDS = 3;

// A text masked until a reading of it finds nothing, for a text that is kept
// (a log line, an audit record's summary and names; `names`: read as a name).
// Masked as a kept text, a percent-encoded part with a finding in its decoded
// view is written as that view (see judgeText), which brings what lay one
// layer further down within reach, and masking a value may show a neighbour
// it hid: each round reads the text the last one wrote. `prepare`
// is applied before each reading (a caller's own change: secrets replaced,
// line breaks flattened), so the text returned is one a reading found clean.
//
// A text the first reading finds nothing in is kept as written. Once masked,
// a text is read again until a reading finds nothing, the third time with
// every escape still in it left out (escapesLeftOut: what lies that deep, or
// deeper than a reading goes, is no data the log needs); then the escapes
// are left out of what is kept, and when that changed it, it is read once
// more. A text the fourth reading still finds something in is written without
// any character a value is read from (valuesLeftOut): clean by construction.
//
// Work: each reading takes time linear in the text it reads. The first reads
// the prepared text, of n characters; each later one, at most ROUNDS of them,
// at most 2n + 64: a text grown more than twice over (masking writes a
// placeholder for a value, an escape for a character decoded from one; only
// a text of little but short IPv6 addresses, or a caller's change, grows so)
// goes to valuesLeftOut unread. So the readings together read at most
// n + ROUNDS (2n + 64) = 7n + 192 characters, and the passes that leave
// escapes and values out are linear too: a few times one reading, however
// deep the text's layers go.
/**
 * @param {string} text
 * @param {{ prepare?: (text: string) => string, names?: boolean }} [options]
 * @returns {string}
 */
export function maskedUntilClean(text, { prepare = (t) => t, names = false } = {}) {
  let current = prepare(text);
  const longest = 2 * current.length + 64;
  for (let round = 1; round <= ROUNDS + 1; round++) {
    const judged = judgeText(current, { mask: true, names, kept: true });
    let next;
    if (judged.found > 0) {
      if (round > ROUNDS) {
        current = judged.text;
        break;
      }
      next = round < ROUNDS - 1 ? judged.text : escapesLeftOut(judged.text);
    } else {
      if (round === 1) return current;
      next = escapesLeftOut(current);
      if (next === current) return current;
    }
    current = prepare(next);
    if (current.length > longest) break;
  }
  return prepare(valuesLeftOut(escapesLeftOut(current)));
}

// A name (a tool's, a client's name or version) judged in its decoded view
// and masked: "card%204111%201111%201111%201111" is read decoded.
/**
 * @param {string} name
 * @returns {string}
 */
export function maskedNameView(name) {
  return maskedUntilClean(name, { names: true });
}
