// @ts-check
// JSON written inside a text: each whole object or array, and each JSON
// string with escapes among words, found in one pass.

import { MAX_NESTING } from '../jsonrpc.mjs';
import { Positions } from '../json-numbers.mjs';
import { digitValue, isHexChar } from './characters.mjs';
import { ViewWriter } from './positions.mjs';

// The states of an open container in jsonSpans: what may come next.
const VALUE_OR_CLOSE = 0; // after "["
const VALUE = 1; // after "," in an array, after ":" in an object
const NAME_OR_CLOSE = 2; // after "{"
const NAME = 3; // after "," in an object
const COLON = 4; // after a member's name
const COMMA_OR_CLOSE = 5; // after a value

// The end of the JSON string whose opening quote is at `i` (after its closing
// quote), or -1 when it is not one: no closing quote, a control character or
// an escape JSON does not know.
/**
 * @param {string} text
 * @param {number} i
 * @returns {number}
 */
function jsonStringEnd(text, i) {
  const n = text.length;
  lastStringEscaped = false;
  let k = i + 1;
  for (; k < n; k++) {
    const c = text.charCodeAt(k);
    if (c === 0x22) return k + 1;
    if (c < 0x20) break;
    if (c === 0x5c) {
      lastStringEscaped = true;
      const e = text.charCodeAt(++k);
      if (e === 0x75) {
        let h = 1;
        while (h <= 4 && isHexChar(text.charCodeAt(k + h))) h++;
        if (h <= 4) break;
        k += 4;
      } else if (e !== 0x22 && e !== 0x5c && e !== 0x2f && e !== 0x62 && e !== 0x66 && e !== 0x6e && e !== 0x72 && e !== 0x74) {
        break;
      }
    }
  }
  lastStringFailedAt = Math.min(k, n);
  return -1;
}

const JSON_WORDS = ['true', 'false', 'null'];

const OPENING_OUTSIDE = /[[{"]/g;
// Whether the last string jsonStringEnd read whole held an escape; where the
// last one that was no string failed.
let lastStringEscaped = false;
let lastStringFailedAt = 0;

// The end of the JSON number, true, false or null at `i`, or -1.
/**
 * @param {string} text
 * @param {number} i
 * @returns {number}
 */
function jsonScalarEnd(text, i) {
  const c = text.charCodeAt(i);
  for (const word of JSON_WORDS) {
    if (c === word.charCodeAt(0)) return text.startsWith(word, i) ? i + word.length : -1;
  }
  const digits = (/** @type {number} */ k) => {
    while (digitValue(text.charCodeAt(k)) >= 0) k++;
    return k;
  };
  let k = i;
  if (text.charCodeAt(k) === 0x2d) k++;
  if (text.charCodeAt(k) === 0x30) k++;
  else if (digitValue(text.charCodeAt(k)) > 0) k = digits(k);
  else return -1;
  if (text.charCodeAt(k) === 0x2e) {
    if (digitValue(text.charCodeAt(k + 1)) < 0) return -1;
    k = digits(k + 1);
  }
  const e = text.charCodeAt(k);
  if (e === 0x65 || e === 0x45) {
    k++;
    if (text.charCodeAt(k) === 0x2b || text.charCodeAt(k) === 0x2d) k++;
    if (digitValue(text.charCodeAt(k)) < 0) return -1;
    k = digits(k);
  }
  return k;
}

// How many of the outermost open containers jsonSpans keeps the start of: as
// deep as the gateway takes a message.
const SPAN_DEPTH = MAX_NESTING;
const openStarts = new Int32Array(SPAN_DEPTH);

// The JSON written in a text, as [start, end) pairs in order: each whole
// object or array as JSON.parse reads it, the outermost where one holds
// another, and each JSON string with escapes that stands outside them. One
// pass, each character read at most twice: a bracket that turns out not to
// open JSON (one that does not close, "[0, 10)", words inside, "[worker-1
// {...}]", a member written NaN, a record cut short) gives way to what was
// read whole inside it, as it would be read without it (the objects and
// arrays, and the strings with escapes, names too), and to what is written
// after it; a quote that opens no JSON string is read again from the
// character after it. What is kept while containers are open is numbers, not
// objects: one bit for each (whether it is an array), the start of each of
// the SPAN_DEPTH outermost, and two for each string or container read whole
// inside them. (A container deeper than that is read whole only with the
// outermost around it; in one that fails, what was read whole inside it
// stands for it.)
/**
 * @param {string} text
 * @returns {Int32Array}
 */
export function jsonSpans(text) {
  const spans = new Positions();
  // What was read whole inside the open containers, as pairs in order: a
  // container that closes takes the place of those inside it.
  const inside = new Positions();
  // How many containers are open, and whether each is an array.
  let depth = 0;
  let arrays = new Uint8Array(64);
  // What may come next in the innermost open container (a container's own
  // state is only needed while it is the innermost: one that holds an open
  // container awaits its end, then a comma or its own end).
  let state = VALUE_OR_CLOSE;
  const n = text.length;
  // Every open container holds the failing character: none is JSON, each
  // gives what was read whole inside it.
  const fail = () => {
    for (let k = 0; k < inside.length; k++) spans.push(inside.data[k]);
    inside.length = 0;
    depth = 0;
  };
  const enter = (/** @type {number} */ at, /** @type {number} */ c) => {
    if (depth < SPAN_DEPTH) openStarts[depth] = at;
    if (depth >> 3 === arrays.length) {
      const more = new Uint8Array(arrays.length * 2);
      more.set(arrays);
      arrays = more;
    }
    if (c === 0x5b) arrays[depth >> 3] |= 1 << (depth & 7);
    else arrays[depth >> 3] &= ~(1 << (depth & 7));
    depth++;
    state = c === 0x5b ? VALUE_OR_CLOSE : NAME_OR_CLOSE;
  };
  const isArray = () => (arrays[(depth - 1) >> 3] & (1 << ((depth - 1) & 7))) !== 0;
  // A quote before this read as part of a string that failed here: a string
  // opened at it would read the same characters and fail here too.
  let noStringBefore = 0;
  let i = 0;
  while (i < n) {
    if (depth === 0) {
      OPENING_OUTSIDE.lastIndex = i;
      if (OPENING_OUTSIDE.exec(text) === null) break;
      i = OPENING_OUTSIDE.lastIndex - 1;
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        // A JSON string with escapes among words (what json.dumps writes for
        // a text); one without is its characters, and its quotes may be
        // anyone's: what follows the quote is read on.
        const end = i < noStringBefore ? -1 : jsonStringEnd(text, i);
        if (end !== -1 && lastStringEscaped) {
          spans.push(i);
          spans.push(end);
          i = end;
        } else {
          if (end === -1 && i >= noStringBefore) noStringBefore = lastStringFailedAt;
          i++;
        }
        continue;
      }
      enter(i, c);
      i++;
      continue;
    }
    const c = text.charCodeAt(i);
    if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) {
      i++;
      continue;
    }
    const array = isArray();
    if (c === (array ? 0x5d : 0x7d) && (state === COMMA_OR_CLOSE || state === VALUE_OR_CLOSE || state === NAME_OR_CLOSE)) {
      depth--;
      if (depth < SPAN_DEPTH) {
        const start = openStarts[depth];
        while (inside.length > 0 && inside.data[inside.length - 2] >= start) inside.length -= 2;
        const into = depth === 0 ? spans : inside;
        into.push(start);
        into.push(i + 1);
      }
      state = COMMA_OR_CLOSE;
      i++;
      continue;
    }
    if (state === VALUE || state === VALUE_OR_CLOSE) {
      if (c === 0x7b || c === 0x5b) {
        enter(i, c);
        i++;
        continue;
      }
      const end = c === 0x22 ? jsonStringEnd(text, i) : jsonScalarEnd(text, i);
      if (end !== -1) {
        if (c === 0x22) readWhole(inside, i, end);
        state = COMMA_OR_CLOSE;
        i = end;
        continue;
      }
      if (c === 0x22) noStringBefore = lastStringFailedAt;
    } else if (state === NAME || state === NAME_OR_CLOSE) {
      const end = c === 0x22 ? jsonStringEnd(text, i) : -1;
      if (end !== -1) {
        readWhole(inside, i, end);
        state = COLON;
        i = end;
        continue;
      }
      if (c === 0x22) noStringBefore = lastStringFailedAt;
    } else if (state === COLON && c === 0x3a) {
      state = VALUE;
      i++;
      continue;
    } else if (state === COMMA_OR_CLOSE && c === 0x2c) {
      state = array ? VALUE : NAME;
      i++;
      continue;
    }
    fail();
    // An opening bracket may open JSON itself, and a quote where no string
    // was read may open one; what follows a quote that opens no string is
    // read as text.
    if (c !== 0x7b && c !== 0x5b && (c !== 0x22 || i < noStringBefore)) i++;
  }
  fail();
  return spans.data.subarray(0, spans.length);
}

// A string read whole inside open containers is kept when it has escapes, as
// outside them: the characters of one without are what it means.
/**
 * @param {Positions} inside
 * @param {number} start
 * @param {number} end
 */
function readWhole(inside, start, end) {
  if (!lastStringEscaped) return;
  inside.push(start);
  inside.push(end);
}

const JSON_SPACE = /^[ \t\n\r]*$/;

// Whether a text is one JSON object or array (white space around it allowed)
// as JSON.parse reads it, read at any depth without its cost per level.
/**
 * @param {string} text
 * @returns {boolean}
 */
export function isJsonContainer(text) {
  const spans = jsonSpans(text);
  return spans.length === 2 && JSON_SPACE.test(text.slice(0, spans[0])) && JSON_SPACE.test(text.slice(spans[1]));
}

const PAST_ASCII = /[^\x00-\x7e]/;
const PAST_ASCII_ALL = /[^\x00-\x7e]/g;
// An escape of a character past ASCII, and one with upper-case hex digits.
const ESCAPED_PAST_ASCII = /\\u(?!00[0-7])[0-9a-fA-F]{4}/;
const UPPER_HEX = /\\u[0-9a-f]{0,3}[A-F]/;

// A masked value as a JSON string written as the JSON string it replaces was:
// where that wrote the characters past ASCII as escapes and none as they are
// (json.dumps's default), with such escapes, their hex digits in its case.
/**
 * @param {string} value
 * @param {string} written
 * @returns {string}
 */
export function jsonStringLike(value, written) {
  const json = JSON.stringify(value);
  if (!PAST_ASCII.test(json) || PAST_ASCII.test(written) || !ESCAPED_PAST_ASCII.test(written)) return json;
  const upper = UPPER_HEX.test(written);
  return json.replace(PAST_ASCII_ALL, (c) => {
    const hex = c.charCodeAt(0).toString(16).padStart(4, '0');
    return `\\u${upper ? hex.toUpperCase() : hex}`;
  });
}

/** @type {Record<string, string>} */
const JSON_ESCAPED = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };

// The value of the JSON string written from `start` (its opening quote) to
// `end` (after its closing quote) in `text`, with where each of its units
// was written: an escape's unit at the escape, the rest at its own place.
/**
 * @param {string} text
 * @param {number} start
 * @param {number} end
 * @returns {import('./positions.mjs').MappedView}
 */
export function jsonStringView(text, start, end) {
  const writer = new ViewWriter(end - start);
  // (Read within the string only: a text may hold many strings and no
  // backslash after them.)
  let at = start + 1;
  for (let k = at; k < end - 1; k++) {
    if (text.charCodeAt(k) !== 0x5c) continue;
    writer.copy(text, at, k);
    const e = text[k + 1];
    if (e === 'u') {
      writer.put(String.fromCharCode(parseInt(text.slice(k + 2, k + 6), 16)), k, k + 6);
      at = k + 6;
    } else {
      writer.put(JSON_ESCAPED[e] ?? e, k, k + 2);
      at = k + 2;
    }
    k = at - 1;
  }
  writer.copy(text, at, end - 1);
  return writer.view();
}
