// @ts-check
// Percent-encoding: the escapes of a text and what they spell in UTF-8,
// read as a lenient reader (Python's urllib.parse.unquote) reads them: what
// decodes is read, the rest as written. Each sequence of escapes that spells
// one UTF-8 character is decoded, whatever stands around it; an escape whose
// byte begins no such sequence stays as it is written, not as U+FFFD, so the
// escapes written stay readable to a reader and to the detectors.

import { ViewWriter } from './positions.mjs';

/**
 * Where a text's escapes decode: `ranges` holds [start, end) of each stretch
 * of escapes that decodes (flat, in order, stretches apart), `texts` what
 * each stretch spells.
 * @typedef {{ ranges: number[], texts: string[] }} PercentDecoding
 */

/**
 * @param {number} c a UTF-16 code unit (NaN past the text)
 * @returns {number} its value as a hexadecimal digit, or -1
 */
function hexValue(c) {
  if (c >= 0x30 && c <= 0x39) return c - 0x30;
  if (c >= 0x41 && c <= 0x46) return c - 0x37;
  if (c >= 0x61 && c <= 0x66) return c - 0x57;
  return -1;
}

/**
 * @param {string} text
 * @param {number} at
 * @returns {number} the byte of the escape at `at`, or -1 when none is there
 */
function escapedByte(text, at) {
  if (text.charCodeAt(at) !== 0x25) return -1;
  const high = hexValue(text.charCodeAt(at + 1));
  const low = hexValue(text.charCodeAt(at + 2));
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The escapes of a text that decode, in one pass over it. From each escape,
// the UTF-8 sequence its byte begins is read from the escapes that follow it
// (no overlong form, no surrogate, nothing past U+10FFFF, as a strict decoder
// takes them); an escape whose sequence is not whole and well formed is left
// as written and the next escape is read afresh. Linear in the text's length.
/**
 * @param {string} text
 * @returns {PercentDecoding}
 */
export function percentDecoding(text) {
  /** @type {number[]} */
  const ranges = [];
  /** @type {string[]} */
  const texts = [];
  let spelled = '';
  let at = text.indexOf('%');
  while (at >= 0) {
    const lead = escapedByte(text, at);
    if (lead < 0) {
      at = text.indexOf('%', at + 1);
      continue;
    }
    const cp = sequenceAt(text, at, lead);
    if (cp < 0) {
      at = text.indexOf('%', at + 3);
      continue;
    }
    const end = at + 3 * sequenceLength(lead);
    const n = ranges.length;
    if (n > 0 && ranges[n - 1] === at) {
      ranges[n - 1] = end;
      spelled += String.fromCodePoint(cp);
    } else {
      if (n > 0) texts.push(spelled);
      ranges.push(at, end);
      spelled = String.fromCodePoint(cp);
    }
    at = text.indexOf('%', end);
  }
  if (ranges.length > 0) texts.push(spelled);
  return { ranges, texts };
}

// The character the escapes from `at` on spell in UTF-8, as percentDecoding
// reads them: its code point (the escapes of its UTF-8 take three characters
// a byte), or -1 when no escape there begins a whole, well-formed sequence.
/**
 * @param {string} text
 * @param {number} at
 * @returns {number}
 */
export function percentCharAt(text, at) {
  const lead = escapedByte(text, at);
  return lead < 0 ? -1 : sequenceAt(text, at, lead);
}

/**
 * @param {number} lead the first byte of a UTF-8 sequence
 * @returns {number} how many bytes the sequence it begins has (0: none)
 */
function sequenceLength(lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// The character the escapes from `at` on spell in UTF-8, or -1 when the
// sequence `lead` begins is not whole and well formed.
/**
 * @param {string} text
 * @param {number} at
 * @param {number} lead the byte of the escape at `at`
 * @returns {number}
 */
function sequenceAt(text, at, lead) {
  const length = sequenceLength(lead);
  if (length <= 1) return length === 1 ? lead : -1;
  // The second byte's range shuts out overlong forms, surrogates and code
  // points past U+10FFFF.
  let low = 0x80;
  let high = 0xbf;
  if (lead === 0xe0) low = 0xa0;
  else if (lead === 0xed) high = 0x9f;
  else if (lead === 0xf0) low = 0x90;
  else if (lead === 0xf4) high = 0x8f;
  let cp = lead & (0xff >> (length + 1));
  for (let k = 1; k < length; k++) {
    const byte = escapedByte(text, at + 3 * k);
    if (byte < (k === 1 ? low : 0x80) || byte > (k === 1 ? high : 0xbf)) return -1;
    cp = (cp << 6) | (byte & 0x3f);
  }
  return cp;
}

// The text with each stretch of `decoding` written as what it spells, and
// each of `replaced` (spans apart from those stretches, in order) as its
// replacement: the decoded view of a text whose values were replaced.
/**
 * @param {string} text
 * @param {PercentDecoding} decoding
 * @param {{ start: number, end: number, masked: string }[]} replaced
 * @returns {string}
 */
export function decodedView(text, { ranges, texts }, replaced) {
  /** @type {string[]} */
  const out = [];
  let at = 0;
  let r = 0;
  for (let k = 0; k <= ranges.length; k += 2) {
    const next = k < ranges.length ? ranges[k] : text.length;
    for (; r < replaced.length && replaced[r].start < next; r++) {
      out.push(text.slice(at, replaced[r].start), replaced[r].masked);
      at = replaced[r].end;
    }
    if (k === ranges.length) break;
    out.push(text.slice(at, next), texts[k / 2]);
    at = ranges[k + 1];
  }
  out.push(text.slice(at));
  return out.join('');
}

// The same view with where each of its units was written: a character an
// escape sequence spells at the sequence's span, a replacement's units at
// the replaced span (built only where a finding must be mapped back).
/**
 * @param {string} text
 * @param {PercentDecoding} decoding
 * @param {{ start: number, end: number, masked: string }[]} replaced
 * @returns {import('./positions.mjs').MappedView}
 */
export function mappedDecodedView(text, { ranges, texts }, replaced) {
  const writer = new ViewWriter(text.length);
  let at = 0;
  let r = 0;
  for (let k = 0; k <= ranges.length; k += 2) {
    const next = k < ranges.length ? ranges[k] : text.length;
    for (; r < replaced.length && replaced[r].start < next; r++) {
      writer.copy(text, at, replaced[r].start);
      writer.put(replaced[r].masked, replaced[r].start, replaced[r].end);
      at = replaced[r].end;
    }
    if (k === ranges.length) break;
    writer.copy(text, at, next);
    let from = next;
    for (const ch of texts[k / 2]) {
      const cp = /** @type {number} */ (ch.codePointAt(0));
      const to = from + 3 * (cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4);
      writer.put(ch, from, to);
      from = to;
    }
    at = ranges[k + 1];
  }
  writer.copy(text, at, text.length);
  return writer.view();
}
