// @ts-check
// The characters the detectors read: each character of a text classed by its
// Unicode properties and folded to its compatibility form (detectorView), the
// way back from an offset of that view to the text (textOffset), and the
// classes of the view's characters the detectors test.

// ---------------------------------------------------------------------------
// What the detectors read
//
// Every detector reads one view of a text, made by `detectorView`: each
// character in its compatibility form (NFKC: full-width letters, digits and
// signs, the small and one-dot-leader full stops, circled and mathematical
// digits fold to ASCII); characters that do not show (default-ignorable code
// points, format characters, controls other than line breaks, the blank
// Braille pattern) left out; every space separator and the tab read as " ";
// every dash punctuation, the minus sign, and the long vowel mark between
// digits read as "-"; the other line breaks read as "\n". The detectors then
// only know ASCII " ", "-", ".", "/", "@", "+" and parentheses as signs.

const KEEP = 1;
const SKIP = 2;
const SPACE = 3;
const DASH = 4;
const BREAK = 5;
const FOLD = 6;
const LONG_VOWEL = 7;

const LINE_BREAK = /^[\n\v\f\r\u0085\u2028\u2029]$/u;
const SPACE_SEPARATOR = /^[\p{Zs}\t]$/u;
// The blank Braille pattern shows nothing but has no property saying so.
const HIDDEN = /^[\p{Default_Ignorable_Code_Point}\p{Cf}\p{Cc}\u2800]$/u;
const DASH_PUNCTUATION = /^[\p{Pd}\u2212]$/u;

/** @type {Uint8Array} class of each BMP code point, 0 until first seen */
const bmpClass = new Uint8Array(0x10000);
/** @type {Map<number, number>} class of each other code point seen */
const astralClass = new Map();
/** @type {Map<number, string>} what a FOLD code point reads as */
const folds = new Map();

/**
 * @param {number} cp a code point
 * @returns {number} its class
 */
function classify(cp) {
  const ch = String.fromCodePoint(cp);
  if (cp === 0x0a || cp === 0x0d) return KEEP;
  if (LINE_BREAK.test(ch)) return BREAK;
  if (SPACE_SEPARATOR.test(ch)) return SPACE;
  if (HIDDEN.test(ch)) return SKIP;
  if (DASH_PUNCTUATION.test(ch)) return DASH;
  if (cp === 0x30fc || cp === 0xff70) return LONG_VOWEL;
  const nf = ch.normalize('NFKC');
  // (A fold longer than four units, an Arabic ligature or a squared word,
  // holds no value to find and would swell the view: it is kept as it is.)
  if (nf === ch || nf.length > 4) return KEEP;
  // The compatibility form read as the rest is ("\u2474" is "(1)").
  let read = '';
  for (const part of nf) {
    const cls = classify(/** @type {number} */ (part.codePointAt(0)));
    if (cls === SPACE) read += ' ';
    else if (cls === DASH) read += '-';
    else if (cls === BREAK) read += '\n';
    else if (cls !== SKIP) read += part;
  }
  folds.set(cp, read);
  return FOLD;
}

/**
 * @param {number} cp a code point
 * @returns {number} its class
 */
function classOf(cp) {
  if (cp < 0x10000) {
    const known = bmpClass[cp];
    if (known !== 0) return known;
    return (bmpClass[cp] = classify(cp));
  }
  let cls = astralClass.get(cp);
  if (cls === undefined) astralClass.set(cp, (cls = classify(cp)));
  return cls;
}

/** @param {number} c a UTF-16 code unit (NaN for none) */
export const isHighSurrogate = (c) => c >= 0xd800 && c <= 0xdbff;
/** @param {number} c a UTF-16 code unit (NaN for none) */
export const isLowSurrogate = (c) => c >= 0xdc00 && c <= 0xdfff;

/**
 * @param {string} text
 * @param {number} i
 * @returns {number} the code point at `i` (a lone surrogate as itself)
 */
function codePointAt(text, i) {
  const c = text.charCodeAt(i);
  if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
    const d = text.charCodeAt(i + 1);
    if (d >= 0xdc00 && d <= 0xdfff) return ((c - 0xd800) << 10) + (d - 0xdc00) + 0x10000;
  }
  return c;
}

/**
 * @param {number} cp
 * @returns {string | null} what `cp` reads as, or null when as itself
 */
function readAs(cp) {
  switch (classOf(cp)) {
    case SKIP:
      return '';
    case SPACE:
      return cp === 0x20 ? null : ' ';
    case DASH:
      return cp === 0x2d ? null : '-';
    case BREAK:
      return cp === 0x0a ? null : '\n';
    case FOLD:
      return /** @type {string} */ (folds.get(cp));
    case LONG_VOWEL:
      return cp === 0x30fc ? null : '\u30fc';
    default:
      return null;
  }
}

// True when the first character the view shows from `i` on (past at most 16
// hidden ones) is an ASCII digit.
/**
 * @param {string} text
 * @param {number} i
 * @returns {boolean}
 */
function digitShownAt(text, i) {
  for (let k = i; k < text.length && k < i + 16; ) {
    const c = text.charCodeAt(k);
    if (c < 0x80) return c >= 0x30 && c <= 0x39;
    const cp = codePointAt(text, k);
    const read = readAs(cp);
    if (read !== '') return read !== null && read.charCodeAt(0) >= 0x30 && read.charCodeAt(0) <= 0x39;
    k += cp > 0xffff ? 2 : 1;
  }
  return false;
}

/**
 * What the detectors read for a text, and the way back from its offsets.
 * @typedef {object} DetectorView
 * @property {string} text the view
 * @property {Int32Array | null} segments for each stretch of the view whose
 *   length differs from what it stands for in the text (hidden characters, a
 *   character read as several or a pair read as one), four numbers: its start
 *   in the view, its length, and the start and end in the text of what it
 *   replaces, in order; null when every unit of the view stands for the unit
 *   of the text at the same offset
 */

// The view is written into this buffer when it fits (a longer one gets a
// buffer of its own, left to the collector afterwards).
const viewScratch = new Uint16Array(1 << 16);

// The one reading of a text that every detector uses (see above). Linear in
// the text's length; a text of printable ASCII and line feeds is its own view.
/**
 * @param {string} text
 * @returns {DetectorView}
 */
export function detectorView(text) {
  const n = text.length;
  let i = 0;
  for (; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x20 ? c !== 0x0a && c !== 0x0d : c >= 0x7f) break;
  }
  if (i === n) return { text, segments: null };
  let segments = new Int32Array(64);
  let used = 0; // numbers of `segments` in use
  let changed = false;
  let out = n + 32 <= viewScratch.length ? viewScratch : new Uint16Array(n + 32);
  for (let k = 0; k < i; k++) out[k] = text.charCodeAt(k);
  let o = i;
  while (i < n) {
    if (o + 32 > out.length) {
      const grown = new Uint16Array(out.length * 2);
      grown.set(out.subarray(0, o));
      out = grown;
    }
    const c = text.charCodeAt(i);
    if ((c >= 0x20 && c < 0x7f) || c === 0x0a || c === 0x0d) {
      out[o++] = c;
      i++;
      continue;
    }
    const cp = codePointAt(text, i);
    const width = cp > 0xffff ? 2 : 1;
    const cls = classOf(cp);
    if (cls === KEEP) {
      out[o++] = c;
      if (width === 2) out[o++] = text.charCodeAt(i + 1);
      i += width;
      continue;
    }
    if (used + 4 > segments.length) {
      const grown = new Int32Array(segments.length * 2);
      grown.set(segments);
      segments = grown;
    }
    if (cls === SKIP) {
      changed = true;
      const last = used - 4;
      // Hidden characters in a row make one stretch.
      if (last >= 0 && segments[last] === o && segments[last + 1] === 0 && segments[last + 3] === i) {
        segments[last + 3] = i + width;
      } else {
        segments[used++] = o;
        segments[used++] = 0;
        segments[used++] = i;
        segments[used++] = i + width;
      }
      i += width;
      continue;
    }
    /** @type {string} */
    let read;
    if (cls === SPACE) read = ' ';
    else if (cls === DASH) read = '-';
    else if (cls === BREAK) read = '\n';
    else if (cls === LONG_VOWEL) {
      const before = o > 0 ? out[o - 1] : -1;
      read = before >= 0x30 && before <= 0x39 && digitShownAt(text, i + width) ? '-' : '\u30fc';
    } else read = /** @type {string} */ (folds.get(cp));
    if (width === 2 || read.length !== 1 || read.charCodeAt(0) !== c) changed = true;
    if (read.length !== width) {
      segments[used++] = o;
      segments[used++] = read.length;
      segments[used++] = i;
      segments[used++] = i + width;
    }
    for (let k = 0; k < read.length; k++) out[o++] = read.charCodeAt(k);
    i += width;
  }
  if (!changed) return { text, segments: null };
  return { text: unitsText(out, o), segments: used > 0 ? segments.subarray(0, used) : null };
}

// The text of the first `length` UTF-16 units of `units`.
/**
 * @param {Uint16Array} units
 * @param {number} length
 * @returns {string}
 */
export function unitsText(units, length) {
  const parts = [];
  for (let k = 0; k < length; k += 8192) parts.push(String.fromCharCode.apply(null, /** @type {any} */ (units.subarray(k, Math.min(length, k + 8192)))));
  return parts.join('');
}

// The offset in the text of the view's unit `at` (`end`: of the end of that
// unit): a unit of a replaced stretch stands for the whole of what it replaced.
/**
 * @param {Int32Array} segments
 * @param {number} at
 * @param {boolean} end
 * @returns {number}
 */
export function textOffset(segments, at, end) {
  // The last stretch that starts at or before `at` (an empty one there stands
  // for hidden characters just before the unit).
  let lo = 0;
  let hi = segments.length / 4 - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (segments[mid * 4] <= at) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (found < 0) return end ? at + 1 : at;
  const s = found * 4;
  const viewEnd = segments[s] + segments[s + 1];
  if (at < viewEnd) return end ? segments[s + 3] : segments[s + 2];
  return segments[s + 3] + (at - viewEnd) + (end ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Character classes of the view

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {number} the digit, or -1
 */
export function digitValue(c) {
  return c >= 0x30 && c <= 0x39 ? c - 0x30 : -1;
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
export function isAsciiLetter(c) {
  return (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
export function isHexChar(c) {
  return (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66);
}

// A character that glues a number to a word ("abc123", "x_1"): such a number
// is part of an identifier, not a free-standing value. Letters of other
// scripts do not count, so "電話090-1234-5678" still yields the number.
/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
export function isWordChar(c) {
  return digitValue(c) >= 0 || isAsciiLetter(c) || c === 0x5f;
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
export function isHyphen(c) {
  return c === 0x2d;
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
export function isSpaceOrHyphen(c) {
  return c === 0x20 || c === 0x2d;
}

/**
 * @param {string} text
 * @param {number} i
 * @returns {number} the code unit at `i`, or -1 outside the text
 */
export function charAt(text, i) {
  return i >= 0 && i < text.length ? text.charCodeAt(i) : -1;
}
