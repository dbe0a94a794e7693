// @ts-check
// Backslash escapes outside JSON, as programs write a text for people to read
// back: Python's str() and repr() of a text ("\u3000", "\xa0", "\n"), of
// bytes ("\xef\xbc\x94" spelling UTF-8, a JSON text's "\uff14" behind a
// doubled backslash), a log line's %r, and YAML's double-quoted style
// ("\uFF14", a long value folded with a backslash at the end of a line). What
// they spell is one more view of a text, one layer down, as percent-encoding
// is. (YAML's "\_", a no-break space, is read only inside a double-quoted
// YAML scalar, by yaml-folds.mjs: elsewhere it is Markdown's escaped "_".)

import { addCounts } from './kinds.mjs';
import { backslashWritten, mergedReplacements, replacedText, viewOfReplaced, writtenReplacements } from './positions.mjs';

/** @typedef {import('./judge.mjs').JudgedText} JudgedText */
/** @typedef {import('./judge.mjs').Judge} Judge */

// Whether a text holds an escape this view decodes. (The last backslash
// before the escape's letter is enough to tell: any number may stand before
// it, a repr doubles them.)
export const BACKSLASH_ESCAPE = /\\(?:u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}|x[0-9A-Fa-f]{2}|[tnrfvNLP ]|\r|\n)/;

// The one-letter escapes Python and YAML write for characters that part or
// end a value (so that a letter written for them does not glue a value to a
// word): what each spells.
/** @type {Record<string, number>} */
const LETTERS = { t: 0x09, n: 0x0a, r: 0x0d, f: 0x0c, v: 0x0b, N: 0x85, L: 0x2028, P: 0x2029, ' ': 0x20 };

/**
 * @param {number} c a UTF-16 code unit (NaN for none)
 * @returns {number} its value as a hexadecimal digit, or -1
 */
function hexDigit(c) {
  if (c >= 0x30 && c <= 0x39) return c - 0x30;
  if (c >= 0x41 && c <= 0x46) return c - 0x37;
  if (c >= 0x61 && c <= 0x66) return c - 0x57;
  return -1;
}

/**
 * @param {string} text
 * @param {number} at
 * @param {number} digits
 * @returns {number} the value of `digits` hexadecimal digits at `at`, or -1
 */
function hexAt(text, at, digits) {
  let value = 0;
  for (let k = 0; k < digits; k++) {
    const d = hexDigit(text.charCodeAt(at + k));
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// What the escape read by escapeAt spells: a code point, a byte (of "\xNN"),
// or nothing (a line's end folded away); where it ends; where the backslashes
// before it end (where to read on when there is none).
const CODE_POINT = 0;
const BYTE = 1;
const NOTHING = 2;
let escapeKind = CODE_POINT;
let escapeValue = 0;
let escapeEnd = 0;
let backslashesEnd = 0;

// Reads the escape whose backslashes start at `i` (any number of them).
/**
 * @param {string} text
 * @param {number} i
 * @returns {boolean} whether there is one (escapeKind, escapeValue, escapeEnd)
 */
function escapeAt(text, i) {
  let k = i;
  while (text.charCodeAt(k) === 0x5c) k++;
  backslashesEnd = k;
  const letter = text.charCodeAt(k);
  let value = -1;
  if (letter === 0x75 /* u */) {
    value = hexAt(text, k + 1, 4);
    escapeEnd = k + 5;
  } else if (letter === 0x55 /* U */) {
    value = hexAt(text, k + 1, 8);
    if (value > 0x10ffff) value = -1;
    escapeEnd = k + 9;
  } else if (letter === 0x78 /* x */) {
    value = hexAt(text, k + 1, 2);
    escapeEnd = k + 3;
    escapeKind = BYTE;
    escapeValue = value;
    return value >= 0;
  } else if (letter === 0x0a || letter === 0x0d) {
    // A backslash ending a line: the line goes on after the next one's indent.
    let e = k + 1;
    if (letter === 0x0d && text.charCodeAt(e) === 0x0a) e++;
    while (text.charCodeAt(e) === 0x20 || text.charCodeAt(e) === 0x09) e++;
    escapeEnd = e;
    escapeKind = NOTHING;
    return true;
  } else if (k < text.length) {
    value = LETTERS[text[k]] ?? -1;
    escapeEnd = k + 1;
  }
  escapeKind = CODE_POINT;
  escapeValue = value;
  return value >= 0;
}

// What a quoted string's reader (JSON, YAML's double-quoted style, a Python
// literal as repr writes it) reads a backslash and the character after it
// as, besides the escapes above: the quotes, JSON's "\/" and the backspace.
/** @type {Record<number, number>} */
const QUOTED = { 0x22: 0x22, 0x27: 0x27, 0x2f: 0x2f, 0x62: 0x08 };

// How many continuation bytes a UTF-8 sequence led by `lead` takes (0: none,
// the byte stands alone), and the range its first continuation byte is in.
/**
 * @param {number} lead
 * @returns {[number, number, number]}
 */
function utf8Lead(lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return [1, 0x80, 0xbf];
  if (lead === 0xe0) return [2, 0xa0, 0xbf];
  if (lead === 0xed) return [2, 0x80, 0x9f];
  if (lead >= 0xe1 && lead <= 0xef) return [2, 0x80, 0xbf];
  if (lead === 0xf0) return [3, 0x90, 0xbf];
  if (lead >= 0xf1 && lead <= 0xf3) return [3, 0x80, 0xbf];
  if (lead === 0xf4) return [3, 0x80, 0x8f];
  return [0, 0, 0];
}

// The "\xNN" escapes written right after the one that ended at `end`, read as
// the rest of the UTF-8 sequence that `lead` opens: its code point (escapeEnd
// then after its last byte), or -1 when they do not complete one.
/**
 * @param {string} text
 * @param {number} lead
 * @param {number} end
 * @returns {number}
 */
function utf8Sequence(text, lead, end) {
  const [more, low, high] = utf8Lead(lead);
  if (more === 0) return -1;
  let cp = lead & (0x3f >> more);
  let at = end;
  for (let k = 0; k < more; k++) {
    if (text.charCodeAt(at) !== 0x5c || !escapeAt(text, at) || escapeKind !== BYTE) return -1;
    const byte = escapeValue;
    if (byte < (k === 0 ? low : 0x80) || byte > (k === 0 ? high : 0xbf)) return -1;
    cp = (cp << 6) | (byte & 0x3f);
    at = escapeEnd;
  }
  escapeEnd = at;
  return cp;
}

/**
 * A text with each backslash escape read as what it spells. `starts` and
 * `ends` (with `positions`) give, for each UTF-16 unit of the decoded text,
 * the span of the text it was read from (both units of a pair, and every unit
 * of a UTF-8 sequence, share the span of their escapes).
 * @typedef {{ text: string, starts: Int32Array | null, ends: Int32Array | null }} DecodedEscapes
 */

// "\uXXXX" (a surrogate pair as its two escapes), "\UXXXXXXXX", "\xNN" (a run
// that spells UTF-8, as bytes written by Python do, is read as UTF-8; any
// other byte as the code point U+00NN, as Python writes a text), the
// one-letter escapes of LETTERS, and a backslash ending a line (with the next
// line's indent: nothing), each behind any number of backslashes. What is no
// such escape stays as written. One pass: every character is read at most
// four times (a byte escape again by the up to three before it that may lead
// a UTF-8 sequence).
// With `quoted`, also what a quoted string's reader reads that no such escape
// is: a run of backslashes before any other character in pairs, each pair a
// backslash ("\\"), and an odd last one with a quote, "/" or "b" after it as
// QUOTED reads it (JSON's "\"", "\/", "\b", repr's "\'"); and a run before a
// line break in pairs too, an odd last one folding the line (so YAML's "\\"
// that width put at a line's end stays a backslash). The PII judge reads
// those in a JSON string's own reading, not here.
/**
 * @param {string} text
 * @param {boolean} [positions]
 * @param {boolean} [quoted]
 * @returns {DecodedEscapes}
 */
export function escapesDecoded(text, positions = false, quoted = false) {
  const n = text.length;
  // The view's units, written in place (no escape spells more units than it
  // has characters): no string kept per escape.
  const units = new Uint16Array(n);
  const starts = positions ? new Int32Array(n) : null;
  const ends = positions ? new Int32Array(n) : null;
  let length = 0;
  const put = (/** @type {number} */ unit, /** @type {number} */ start, /** @type {number} */ end) => {
    units[length] = unit;
    if (starts !== null && ends !== null) {
      starts[length] = start;
      ends[length] = end;
    }
    length++;
  };
  let copied = 0;
  let i = text.indexOf('\\');
  while (i !== -1) {
    const escaped = escapeAt(text, i);
    const run = backslashesEnd - i;
    if (quoted && (escaped ? escapeKind === NOTHING && run > 1 : run > 1 || QUOTED[text.charCodeAt(backslashesEnd)] !== undefined)) {
      for (; copied < i; copied++) put(text.charCodeAt(copied), copied, copied + 1);
      const odd = run & 1;
      for (; copied < backslashesEnd - odd; copied += 2) put(0x5c, copied, copied + 2);
      if (odd === 1 && escaped) copied = escapeEnd;
      else if (odd === 1 && QUOTED[text.charCodeAt(backslashesEnd)] !== undefined) {
        put(QUOTED[text.charCodeAt(backslashesEnd)], copied, backslashesEnd + 1);
        copied = backslashesEnd + 1;
      }
      // (A lone last backslash, and a line break after pairs, stay as written.)
      i = text.indexOf('\\', Math.max(copied, backslashesEnd));
      continue;
    }
    if (!escaped) {
      i = text.indexOf('\\', backslashesEnd);
      continue;
    }
    for (; copied < i; copied++) put(text.charCodeAt(copied), copied, copied + 1);
    let cp = escapeValue;
    if (escapeKind === BYTE) {
      const sequence = utf8Sequence(text, cp, escapeEnd);
      if (sequence >= 0) cp = sequence;
      else escapeAt(text, i); // (the lone byte: its own end again)
    }
    const end = escapeEnd;
    if (escapeKind !== NOTHING && cp > 0xffff) {
      put(0xd800 + ((cp - 0x10000) >> 10), i, end);
      put(0xdc00 + ((cp - 0x10000) & 0x3ff), i, end);
    } else if (escapeKind !== NOTHING) put(cp, i, end);
    copied = end;
    i = text.indexOf('\\', end);
  }
  if (copied === 0) return { text, starts: null, ends: null };
  for (; copied < n; copied++) put(text.charCodeAt(copied), copied, copied + 1);
  /** @type {string[]} */
  const chunks = [];
  for (let k = 0; k < length; k += 8192) chunks.push(String.fromCharCode.apply(null, /** @type {any} */ (units.subarray(k, Math.min(length, k + 8192)))));
  return {
    text: chunks.join(''),
    starts: starts === null ? null : starts.subarray(0, length),
    ends: ends === null ? null : ends.subarray(0, length),
  };
}

// A text with backslash escapes, judged in both views: decoded, one layer
// down (by `judge`, the judge of every text), and as written (`written`: the
// reading of a text by its characters, its numbers and its percent escapes).
// The decoded view is read first; what it finds is masked in the written
// text over the escapes it was read from (from the start of its first
// character's escape to the end of its last's), before that is read as
// written, so nothing is counted twice and a value an escape glues to a
// letter once decoded ("4111111111111111\x41") is still found as written.
// Masked, the text keeps every escape outside the values' spans.
/**
 * @param {string} text
 * @param {{ mask: boolean, depth: number, names: boolean }} options
 * @param {Judge} judge
 * @param {(text: string, mask: boolean) => JudgedText} written
 * @returns {JudgedText}
 */
export function escapedPart(text, options, judge, written) {
  return viewedPart(text, escapesDecoded(text, true), backslashWritten, options, judge, written);
}

// A text judged in a view of it whose every unit knows the span of the text
// it was read from (`decoded`: its backslash escapes decoded, or a YAML
// scalar's folded lines joined), one layer down, then as written (see
// escapedPart); what the view masked is written back by `write`.
/**
 * @param {string} text
 * @param {DecodedEscapes} decoded
 * @param {import('./positions.mjs').WriteBack} write
 * @param {{ mask: boolean, depth: number, names: boolean }} options
 * @param {Judge} judge
 * @param {(text: string, mask: boolean) => JudgedText} written
 * @returns {JudgedText}
 */
export function viewedPart(text, decoded, write, { mask, depth, names }, judge, written) {
  if (decoded.text === text) return written(text, mask);
  const inner = judge(decoded.text, { mask: true, depth: depth + 1, names });
  if (inner.found === 0) return written(text, mask);
  const view = { text: decoded.text, starts: /** @type {Int32Array} */ (decoded.starts), ends: /** @type {Int32Array} */ (decoded.ends) };
  const first = writtenReplacements(view, inner.replaced, write);
  const rest = written(replacedText(text, first), mask);
  const counts = { ...inner.counts };
  addCounts(counts, rest.counts);
  const found = inner.found + rest.found;
  if (!mask) return { text, counts, found };
  const replaced = rest.found > 0 ? mergedReplacements(first, writtenReplacements(viewOfReplaced(text, first), rest.replaced)) : first;
  return { text: replacedText(text, replaced), counts, found, replaced };
}
