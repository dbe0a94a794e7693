// @ts-check
// Personal-data detection and the per-connection PII policies of the sidecar.
//
// Every detector is a hand-written scanner that looks at a bounded window from
// each candidate position, so a text of n characters costs O(n) whatever it
// holds: no regular expression with backtracking runs over outside text.
// Found values are never kept beyond the span offsets, never logged and never
// put into a report: reports carry counts per kind only.

import { isIPv6 } from 'node:net';

import { JsonNumber, parseJsonKeepingNumbers, sentNumberText } from './json-numbers.mjs';

// Kinds in priority order: where two findings overlap, the earlier kind wins.
export const PII_KINDS = Object.freeze([
  'EMAIL',
  'CREDIT_CARD',
  'JP_MY_NUMBER',
  'US_SSN',
  'IP_ADDRESS',
  'PHONE_NUMBER',
]);

export const PII_POLICIES = Object.freeze(['off', 'mask', 'block', 'detect-only']);

/** @typedef {'off' | 'mask' | 'block' | 'detect-only'} PiiPolicy */
/** @typedef {Record<string, number>} PiiCounts kind -> number of findings */
/** @typedef {{ kind: string, start: number, end: number }} PiiFinding */
/** @typedef {(c: number) => boolean} CharTest */
/** @typedef {(text: string, i: number) => number} TryAt the end of a finding at `i`, or -1 */
/** @typedef {{ digits: number[], start: number, end: number, sep: string | null }} DigitGroup the separator before the group ("" glued, null first) */
/** @typedef {DigitGroup & { paren: boolean, closeEnd: number }} PhoneGroup */
/**
 * The outcome of one policy on a value.
 * @typedef {object} PiiOutcome
 * @property {PiiPolicy} policy
 * @property {unknown} value
 * @property {PiiCounts | null} detections
 * @property {boolean} blocked
 */
/**
 * @typedef {object} PiiAuditFields
 * @property {PiiPolicy} [piiPolicy]
 * @property {PiiCounts} [piiDetections]
 * @property {PiiPolicy} [responsePiiPolicy]
 * @property {PiiCounts} [responsePiiDetections]
 */

/**
 * @param {string} kind
 * @returns {string}
 */
export function placeholderFor(kind) {
  return `[${kind}]`;
}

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
const isHighSurrogate = (c) => c >= 0xd800 && c <= 0xdbff;
/** @param {number} c a UTF-16 code unit (NaN for none) */
const isLowSurrogate = (c) => c >= 0xdc00 && c <= 0xdfff;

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
  const parts = [];
  for (let k = 0; k < o; k += 8192) parts.push(String.fromCharCode.apply(null, /** @type {any} */ (out.subarray(k, Math.min(o, k + 8192)))));
  return { text: parts.join(''), segments: used > 0 ? segments.subarray(0, used) : null };
}

// The offset in the text of the view's unit `at` (`end`: of the end of that
// unit): a unit of a replaced stretch stands for the whole of what it replaced.
/**
 * @param {Int32Array} segments
 * @param {number} at
 * @param {boolean} end
 * @returns {number}
 */
function textOffset(segments, at, end) {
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
function digitValue(c) {
  return c >= 0x30 && c <= 0x39 ? c - 0x30 : -1;
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isAsciiLetter(c) {
  return (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);
}

// A character that glues a number to a word ("abc123", "x_1"): such a number
// is part of an identifier, not a free-standing value. Letters of other
// scripts do not count, so "電話090-1234-5678" still yields the number.
/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isWordChar(c) {
  return digitValue(c) >= 0 || isAsciiLetter(c) || c === 0x5f;
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isHyphen(c) {
  return c === 0x2d;
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isSpaceOrHyphen(c) {
  return c === 0x20 || c === 0x2d;
}

/**
 * @param {string} text
 * @param {number} i
 * @returns {number} the code unit at `i`, or -1 outside the text
 */
function charAt(text, i) {
  return i >= 0 && i < text.length ? text.charCodeAt(i) : -1;
}

// ---------------------------------------------------------------------------
// Separators between digit groups: a short run of spaces and hyphens (" ",
// "-", "  ", " - "), or for some kinds a single dot or slash.

/** @typedef {(text: string, i: number) => number} SepAt the length of the separator at `i`, or 0 */

const MAX_SEP_RUN = 3;

/** @type {SepAt} */
function spaceRun(text, i) {
  let k = i;
  const limit = Math.min(text.length, i + MAX_SEP_RUN + 1);
  while (k < limit && isSpaceOrHyphen(text.charCodeAt(k))) k++;
  return k - i > MAX_SEP_RUN ? 0 : k - i;
}

/**
 * @param {string} text
 * @param {number} i
 * @param {SepAt} sepAt
 * @returns {boolean} a separator at `i`, then a digit
 */
function sepThenDigit(text, i, sepAt) {
  const len = sepAt(text, i);
  return len > 0 && digitValue(charAt(text, i + len)) >= 0;
}

// ---------------------------------------------------------------------------
// Digit groups: the common reader of the numeric detectors.
//
// Reads from `start` at most `maxChars` characters of digits separated by the
// separators `sepAt` reads, and returns the groups found, each with its digit
// values, its end offset and the separator that preceded it.

/**
 * @param {string} text
 * @param {number} start
 * @param {number} maxChars
 * @param {SepAt} sepAt
 * @returns {DigitGroup[]}
 */
function readDigitGroups(text, start, maxChars, sepAt) {
  const groups = [];
  let i = start;
  const limit = Math.min(text.length, start + maxChars);
  /** @type {string | null} */
  let sep = null;
  while (i < limit) {
    const digits = [];
    const groupStart = i;
    while (i < limit) {
      const d = digitValue(text.charCodeAt(i));
      if (d < 0) break;
      digits.push(d);
      i++;
    }
    if (digits.length === 0) break;
    groups.push({ digits, start: groupStart, end: i, sep });
    const len = sepAt(text, i);
    if (len > 0 && i + len < limit && digitValue(text.charCodeAt(i + len)) >= 0) {
      sep = text.slice(i, i + len);
      i += len;
    } else {
      break;
    }
  }
  return groups;
}

/**
 * @param {DigitGroup[]} groups
 * @param {number} count
 * @returns {number[]}
 */
function flatDigits(groups, count) {
  const out = [];
  for (let g = 0; g < count; g++) for (const d of groups[g].digits) out.push(d);
  return out;
}

// The first `count` groups are parted by the same separator throughout.
/**
 * @param {DigitGroup[]} groups
 * @param {number} count
 * @returns {boolean}
 */
function sameSeparators(groups, count) {
  if (count < 3) return true;
  const first = groups[1].sep;
  for (let g = 2; g < count; g++) if (groups[g].sep !== first) return false;
  return true;
}

// The first `count` groups are parted by runs of spaces and hyphens in any
// mix, or all by dots, or all by slashes.
/**
 * @param {DigitGroup[]} groups
 * @param {number} count
 * @returns {boolean}
 */
function sameSeparatorKind(groups, count) {
  if (count < 3) return true;
  const kind = (/** @type {string | null} */ sep) => (sep === '.' || sep === '/' ? sep : ' ');
  const first = kind(groups[1].sep);
  for (let g = 2; g < count; g++) if (kind(groups[g].sep) !== first) return false;
  return true;
}

// The number ends at `end`: true when no digit or word character follows, and
// no separator that leads on to more digits (a longer number).
/**
 * @param {string} text
 * @param {number} end
 * @param {SepAt | null} sepAt
 * @returns {boolean}
 */
function endsCleanly(text, end, sepAt) {
  const c = charAt(text, end);
  if (c < 0) return true;
  if (isWordChar(c)) return false;
  if (sepAt && sepThenDigit(text, end, sepAt)) return false;
  // Joined on to a longer token ("…-426614174000-x", "1.2.3.4.example").
  if ((isHyphen(c) || c === 0x2e) && isWordChar(charAt(text, end + 1))) return false;
  return true;
}

// A hyphen or dot right after a word character joins what follows to that
// word: the last segment of a UUID or of a version is not a number of its own.
/**
 * @param {string} text
 * @param {number} i
 * @returns {boolean}
 */
function joinedToWord(text, i) {
  const p = charAt(text, i - 1);
  return (isHyphen(p) || p === 0x2e) && isWordChar(charAt(text, i - 2));
}

/**
 * @param {string} text
 * @param {number} start
 * @param {CharTest | null} acceptSep a one-character separator
 * @returns {boolean}
 */
function startsCleanly(text, start, acceptSep) {
  const c = charAt(text, start - 1);
  if (c < 0) return true;
  if (isWordChar(c)) return false;
  if (acceptSep && acceptSep(c) && digitValue(charAt(text, start - 2)) >= 0) return false;
  return true;
}

// Length of the run of digits at `i` (counting at most `max` + 1).
/**
 * @param {string} text
 * @param {number} i
 * @param {number} max
 * @returns {number}
 */
function runLength(text, i, max) {
  let k = i;
  const limit = Math.min(text.length, i + max + 1);
  while (k < limit && digitValue(text.charCodeAt(k)) >= 0) k++;
  return k - i;
}

// Offsets where a run of digits starts after a non-word character: the only
// places a numeric finding can start. Found in one pass for all detectors.
// `phoneStarts` also holds the offsets of "+" and "(" that may open a number.
/**
 * @param {string} text
 * @returns {{ starts: number[], phoneStarts: number[] }}
 */
function digitStarts(text) {
  const starts = [];
  const phoneStarts = [];
  let prevWord = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    const digit = c >= 0x30 && c <= 0x39;
    if (digit && !prevWord && !joinedToWord(text, i)) {
      starts.push(i);
      phoneStarts.push(i);
    } else if (!prevWord && (c === 0x2b || c === 0x28)) {
      phoneStarts.push(i);
    }
    prevWord = digit || isWordChar(c);
  }
  return { starts, phoneStarts };
}

// Runs `tryAt` at each start; starts inside a finding are skipped.
/**
 * @param {string} text
 * @param {number[]} starts
 * @param {string} kind
 * @param {TryAt} tryAt
 * @param {PiiFinding[]} out
 */
function scanNumbers(text, starts, kind, tryAt, out) {
  let lastEnd = 0;
  for (const i of starts) {
    if (i < lastEnd) continue;
    const end = tryAt(text, i);
    if (end > i) {
      out.push({ kind, start: i, end });
      lastEnd = end;
    }
  }
}

// True when the digit run of length `first` at `i` goes on with a separator
// `sepAt` reads and another digit.
/**
 * @param {string} text
 * @param {number} i
 * @param {number} first
 * @param {SepAt} sepAt
 * @returns {boolean}
 */
function continuesAfter(text, i, first, sepAt) {
  return sepThenDigit(text, i + first, sepAt);
}

// ---------------------------------------------------------------------------
// Payment card numbers: 13 to 19 digits, contiguous or in groups of 3 to 6
// parted by short runs of spaces and hyphens (mixed as typed), or all by dots
// or all by slashes; leading digit 2-6, Luhn digit.

/**
 * @param {ArrayLike<number>} digits
 * @returns {boolean}
 */
export function luhnValid(digits) {
  let sum = 0;
  let double = false;
  for (let k = digits.length - 1; k >= 0; k--) {
    let d = digits[k];
    if (double) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    double = !double;
  }
  return sum % 10 === 0;
}

/** @type {SepAt} */
const cardSep = spaceRun;
/** @type {CharTest} */
const dotOrSlash = (c) => c === 0x2e || c === 0x2f;
/** @type {SepAt} */
const cardGroupSep = (text, i) => spaceRun(text, i) || (dotOrSlash(charAt(text, i)) ? 1 : 0);

/**
 * @param {number[]} digits
 * @returns {boolean}
 */
function allSame(digits) {
  for (let k = 1; k < digits.length; k++) if (digits[k] !== digits[0]) return false;
  return true;
}

/** @type {TryAt} */
function tryCard(text, i) {
  const first = runLength(text, i, 19);
  if (first < 3 || (first > 6 && first < 13) || first > 19) return -1;
  if (first <= 6 && !continuesAfter(text, i, first, cardGroupSep)) return -1;
  // "12/4111/...": a group of a longer dotted or slashed run is no start.
  if (!startsCleanly(text, i, dotOrSlash)) return -1;
  const groups = readDigitGroups(text, i, 40, cardGroupSep);
  // Longest acceptable prefix of groups first.
  for (let count = groups.length; count >= 1; count--) {
    const last = groups[count - 1];
    if (!endsCleanly(text, last.end, null)) continue;
    if (count > 1) {
      if (!sameSeparatorKind(groups, count)) continue;
      let ok = true;
      for (let g = 0; g < count; g++) {
        const len = groups[g].digits.length;
        if (len < 3 || len > 6) ok = false;
      }
      if (!ok) continue;
    }
    const digits = flatDigits(groups, count);
    if (digits.length < 13 || digits.length > 19) continue;
    if (digits[0] < 2 || digits[0] > 6) continue;
    if (allSame(digits) || !luhnValid(digits)) continue;
    if (count === groups.length && !endsCleanly(text, last.end, cardGroupSep)) continue;
    return last.end;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Japanese individual numbers: 12 digits (or 4-4-4) whose last digit is the
// check digit over the other eleven.

/**
 * @param {ArrayLike<number>} digits
 * @returns {boolean}
 */
export function myNumberValid(digits) {
  if (digits.length !== 12) return false;
  let sum = 0;
  for (let n = 1; n <= 11; n++) {
    const p = digits[11 - n];
    const q = n <= 6 ? n + 1 : n - 5;
    sum += p * q;
  }
  const r = sum % 11;
  const check = r <= 1 ? 0 : 11 - r;
  return check === digits[11];
}

/** @type {TryAt} */
function tryMyNumber(text, i) {
  const first = runLength(text, i, 12);
  if (first !== 4 && first !== 12) return -1;
  if (first === 4 && !continuesAfter(text, i, first, cardSep)) return -1;
  const groups = readDigitGroups(text, i, 12 + 2 * MAX_SEP_RUN, cardSep);
  let count;
  if (groups.length >= 1 && groups[0].digits.length === 12) count = 1;
  else if (
    groups.length >= 3 &&
    groups[0].digits.length === 4 &&
    groups[1].digits.length === 4 &&
    groups[2].digits.length === 4 &&
    sameSeparators(groups, 3)
  )
    count = 3;
  else return -1;
  const end = groups[count - 1].end;
  if (!endsCleanly(text, end, cardSep)) return -1;
  const digits = flatDigits(groups, count);
  if (allSame(digits) || !myNumberValid(digits)) return -1;
  return end;
}

// ---------------------------------------------------------------------------
// US social security numbers: AAA-GG-SSSS with hyphens or spaces (a bare run
// of nine digits is too common to call one); the number has no check digit,
// so the issuing rules stand in for it.

/** @type {TryAt} */
function trySsn(text, i) {
  if (runLength(text, i, 3) !== 3 || !continuesAfter(text, i, 3, cardSep)) return -1;
  const groups = readDigitGroups(text, i, 9 + 2 * MAX_SEP_RUN, cardSep);
  if (groups.length < 3) return -1;
  if (groups[0].digits.length !== 3 || groups[1].digits.length !== 2 || groups[2].digits.length !== 4) return -1;
  if (!sameSeparators(groups, 3)) return -1;
  const end = groups[2].end;
  if (!endsCleanly(text, end, cardSep)) return -1;
  const num = (/** @type {number[]} */ ds) => ds.reduce((a, d) => a * 10 + d, 0);
  const area = num(groups[0].digits);
  const group = num(groups[1].digits);
  const serial = num(groups[2].digits);
  if (area === 0 || area === 666 || area >= 900 || group === 0 || serial === 0) return -1;
  return end;
}

// ---------------------------------------------------------------------------
// IP addresses: dotted IPv4 (octets 0-255, no leading zeros) and IPv6.

/** @type {CharTest} */
const dot = (c) => c === 0x2e;
/** @type {SepAt} */
const dotSep = (text, i) => (charAt(text, i) === 0x2e ? 1 : 0);

/** @type {TryAt} */
function tryIpv4(text, i) {
  if (runLength(text, i, 3) > 3 || charAt(text, i + runLength(text, i, 3)) !== 0x2e) return -1;
  if (!startsCleanly(text, i, dot)) return -1;
  const groups = readDigitGroups(text, i, 15, dotSep);
  if (groups.length !== 4) return -1;
  for (const g of groups) {
    if (g.digits.length > 3) return -1;
    if (g.digits.length > 1 && g.digits[0] === 0) return -1;
    if (g.digits.reduce((a, d) => a * 10 + d, 0) > 255) return -1;
  }
  const end = groups[3].end;
  if (!endsCleanly(text, end, dotSep)) return -1;
  return end;
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isHexChar(c) {
  return (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66);
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isIpv6TokenChar(c) {
  return isHexChar(c) || c === 0x3a || c === 0x2e;
}

// Scans maximal runs of hexadecimal digits, colons and dots (at most 45
// characters are examined per run, the longest IPv6 text form).
/**
 * @param {string} text
 * @param {PiiFinding[]} out
 */
function scanIpv6(text, out) {
  const n = text.length;
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (!isIpv6TokenChar(c) || (i > 0 && (isWordChar(text.charCodeAt(i - 1)) || text.charCodeAt(i - 1) === 0x3a))) {
      i++;
      continue;
    }
    let j = i;
    let colons = 0;
    for (; j < n; j++) {
      const t = text.charCodeAt(j);
      if (t === 0x3a) colons++;
      else if (!isIpv6TokenChar(t)) break;
    }
    if (colons >= 2 && j - i <= 45 && !isWordChar(charAt(text, j))) {
      let end = j;
      // A sentence may end the address with a dot or a colon.
      while (end > i && (text.charCodeAt(end - 1) === 0x2e || (text.charCodeAt(end - 1) === 0x3a && text.charCodeAt(end - 2) !== 0x3a))) end--;
      const token = text.slice(i, end);
      if (plausibleIpv6(token)) out.push({ kind: 'IP_ADDRESS', start: i, end });
    }
    i = j;
  }
}

/**
 * @param {string} token
 * @returns {boolean}
 */
function plausibleIpv6(token) {
  let colons = 0;
  for (let k = 0; k < token.length; k++) if (token.charCodeAt(k) === 0x3a) colons++;
  if (colons < 2) return false;
  let groups = 0;
  for (const part of token.split(':')) if (part.length > 0) groups++;
  if (groups < 2) return false;
  if (!token.includes('::') && colons < 7 && !token.includes('.')) return false;
  return isIPv6(token);
}

// ---------------------------------------------------------------------------
// Telephone numbers. Accepted shapes (digit groups parted by short runs of
// spaces and hyphens or by dots, optionally one group in parentheses):
//  - international: "+", then 8 to 15 digits;
//  - North American: [1] (NXX) NXX XXXX, 10 or 11 digits, groups 3-3-4;
//  - national with trunk prefix: a leading 0, 10 or 11 digits in 2 to 5 groups
//    separated by spaces or hyphens (03-1234-5678, 090 1234 5678, 020 7946 0958);
//  - Japanese mobile numbers written without separators: 070, 080 or 090 and
//    eight digits (09012345678).
// Any other bare run of digits without "+" is never taken for a number to call.

/** @type {SepAt} */
function phoneSep(text, i) {
  return spaceRun(text, i) || (charAt(text, i) === 0x2e ? 1 : 0);
}
/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isOpenParen(c) {
  return c === 0x28;
}
/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isCloseParen(c) {
  return c === 0x29;
}

// Reads up to 8 digit groups from `i` (bounded to 48 characters).
/**
 * @param {string} text
 * @param {number} i
 * @returns {PhoneGroup[]}
 */
function readPhoneGroups(text, i) {
  const groups = [];
  const limit = Math.min(text.length, i + 48);
  let j = i;
  /** @type {string | null} */
  let pendingSep = null;
  let pendingParen = false;
  while (j < limit && groups.length < 8) {
    let c = text.charCodeAt(j);
    if (isOpenParen(c)) {
      if (pendingParen) break;
      pendingParen = true;
      j++;
      continue;
    }
    const digits = [];
    const gs = j;
    while (j < limit) {
      const d = digitValue(text.charCodeAt(j));
      if (d < 0) break;
      digits.push(d);
      j++;
    }
    if (digits.length === 0) break;
    const group = { digits, start: gs, end: j, sep: pendingSep, paren: pendingParen, closeEnd: j };
    pendingSep = null;
    if (pendingParen) {
      if (!isCloseParen(charAt(text, j))) break;
      j++;
      group.closeEnd = j;
      pendingParen = false;
    }
    groups.push(group);
    // Separator: a run of spaces and hyphens, a dot, or nothing right after ")".
    c = charAt(text, j);
    const len = phoneSep(text, j);
    if (len > 0) {
      const next = charAt(text, j + len);
      if (digitValue(next) >= 0 || isOpenParen(next)) {
        pendingSep = text.slice(j, j + len);
        j += len;
        continue;
      }
      break;
    }
    if (group.paren && (digitValue(c) >= 0)) {
      pendingSep = ''; // glued after ")"
      continue;
    }
    if (isOpenParen(c) && group.digits.length > 0) {
      pendingSep = '';
      continue;
    }
    break;
  }
  return groups;
}

/**
 * @param {boolean} plus
 * @param {PhoneGroup[]} groups
 * @param {number} count
 * @returns {boolean}
 */
function phoneShapeOk(plus, groups, count) {
  const digits = flatDigits(groups, count);
  const total = digits.length;
  let parens = 0;
  for (let g = 0; g < count; g++) if (groups[g].paren) parens++;
  if (parens > 1) return false;
  if (groups[count - 1].paren) return false;
  /** @type {number[]} */
  const lens = [];
  for (let g = 0; g < count; g++) lens.push(groups[g].digits.length);
  if (plus) {
    if (total < 8 || total > 15) return false;
    if (digits[0] === 0) return false;
    for (let g = 1; g < count; g++) if (lens[g] > 8) return false;
    return count === 1 ? lens[0] >= 8 : lens[0] <= 4 || groups[1].paren;
  }
  // North American.
  const nanp = (/** @type {number} */ a, /** @type {number} */ b, /** @type {number} */ c) => lens[a] === 3 && lens[b] === 3 && lens[c] === 4 && groups[a].digits[0] >= 2;
  if (count === 3 && nanp(0, 1, 2) && (groups[0].paren || sameSeparators(groups, 3) || (groups[2].sep ?? '').includes('-')))
    return !groups[1].paren;
  if (count === 4 && lens[0] === 1 && digits[0] === 1 && nanp(1, 2, 3) && !groups[0].paren && !groups[2].paren)
    return true;
  // National with trunk prefix.
  if (digits[0] !== 0 || count < 2 || count > 5) return false;
  if (total < 10 || total > 11) return false;
  for (let g = 1; g < count; g++) {
    const s = groups[g].sep;
    if (s === '.') return false;
  }
  if (lens[count - 1] < 2) return false;
  for (const l of lens) if (l > 8) return false;
  return true;
}

// The contiguous Japanese mobile number at `i` ends there, or -1.
/** @type {TryAt} */
function contiguousJpMobileEnd(text, i) {
  if (runLength(text, i, 11) !== 11) return -1;
  const second = digitValue(text.charCodeAt(i + 1));
  if (digitValue(text.charCodeAt(i)) !== 0 || second < 7 || digitValue(text.charCodeAt(i + 2)) !== 0) return -1;
  return endsCleanly(text, i + 11, phoneSep) ? i + 11 : -1;
}

/**
 * @param {string} text
 * @param {number[]} phoneStarts
 * @param {PiiFinding[]} out
 */
function scanPhones(text, phoneStarts, out) {
  let lastEnd = 0;
  for (const i of phoneStarts) {
    if (i < lastEnd) continue;
    const c = text.charCodeAt(i);
    const plus = c === 0x2b;
    const prev = charAt(text, i - 1);
    if (prev >= 0 && (isWordChar(prev) || prev === 0x2b || isHyphen(prev) || prev === 0x2e)) continue;
    const mobileEnd = plus ? -1 : contiguousJpMobileEnd(text, i);
    if (mobileEnd > i) {
      out.push({ kind: 'PHONE_NUMBER', start: i, end: mobileEnd });
      lastEnd = mobileEnd;
      continue;
    }
    if (!plus && !isOpenParen(c)) {
      // Without "+" a number starts with its trunk 0, a North American 1 or a
      // three-digit area code.
      const first = runLength(text, i, 3);
      if (digitValue(c) !== 0 && digitValue(c) !== 1 && first !== 3) continue;
      if (digitValue(c) === 1 && first === 1 && runLength(text, i + 2, 3) !== 3) continue;
      // Without "+" there are at least two groups.
      const next = charAt(text, i + runLength(text, i, 8));
      if (phoneSep(text, i + runLength(text, i, 8)) === 0 && !isOpenParen(next)) continue;
    }
    const groups = readPhoneGroups(text, plus ? i + 1 : i);
    if (plus && (groups.length === 0 || groups[0].paren || groups[0].start !== i + 1)) continue;
    for (let count = groups.length; count >= 1; count--) {
      const last = groups[count - 1];
      const end = last.closeEnd;
      if (!endsCleanly(text, end, null)) continue;
      // The number may not go on with a separator and more digits.
      if (count === groups.length && sepThenDigit(text, end, phoneSep)) continue;
      if (!phoneShapeOk(plus, groups, count)) continue;
      out.push({ kind: 'PHONE_NUMBER', start: i, end });
      lastEnd = end;
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// E-mail addresses: found from each "@", reading at most
// 64 characters of local part to its left and 253 of domain to its right. The
// domain may be internationalised: labels of letters of any script. Its last
// label is either ASCII letters or letters of other scripts only, so that
// "taro@example.jpまで" ends before "まで".

// A dot of an address (the view has folded the full-width and small ones).
/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isMailDot(c) {
  return c === 0x2e;
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isLocalChar(c) {
  // The characters of ordinary addresses; the rarer ones allowed by the mail
  // standards ("/", "=", "&", ...) would swallow URL query text.
  return isAsciiLetter(c) || (c >= 0x30 && c <= 0x39) || isMailDot(c) || c === 0x5f || c === 0x25 || c === 0x2b || c === 0x2d;
}

const IDN_LETTER = /^[\p{L}\p{M}\p{Nd}]$/u;

// A letter, mark or digit outside ASCII (a surrogate counts: the pair is
// taken whole, and what it encodes only widens the span masked).
/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isIdnChar(c) {
  if (c < 0x80) return false;
  if (c >= 0xd800 && c <= 0xdfff) return true;
  return IDN_LETTER.test(String.fromCharCode(c));
}

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function isDomainChar(c) {
  return isAsciiLetter(c) || (c >= 0x30 && c <= 0x39) || isMailDot(c) || c === 0x2d || isIdnChar(c);
}

// Where the domain starting at `start` ends, its run of domain characters
// ending at `e`: a last label that starts in ASCII ends where ASCII ends.
/**
 * @param {string} text
 * @param {number} start
 * @param {number} e
 * @returns {number}
 */
function domainEnd(text, start, e) {
  let labelStart = e;
  while (labelStart > start && !isMailDot(text.charCodeAt(labelStart - 1))) labelStart--;
  if (labelStart === start || !isAsciiLetter(text.charCodeAt(labelStart))) return e;
  let k = labelStart;
  while (k < e && text.charCodeAt(k) < 0x80) k++;
  return k;
}

// The ideographic full stop "。" (Japanese input writes it for a dot; the
// half-width "｡" folds to it) is an address's dot where an ASCII letter or
// digit follows: at the end of a sentence it ends the sentence, not the
// address. The view with those read as ".", same length, offset for offset.
/**
 * @param {string} text
 * @returns {string}
 */
function mailForm(text) {
  if (text.indexOf('\u3002') < 0) return text;
  return text.replace(/\u3002(?=[A-Za-z0-9])/g, '.');
}

/**
 * @param {string} text
 * @param {PiiFinding[]} out
 */
function scanEmails(text, out) {
  let lastEnd = 0;
  for (let at = text.indexOf('@'); at !== -1; at = text.indexOf('@', at + 1)) {
    let s = at;
    while (s > 0 && at - s < 64 && isLocalChar(text.charCodeAt(s - 1))) s--;
    if (s > 0 && at - s >= 64 && isLocalChar(text.charCodeAt(s - 1))) continue; // local part too long
    while (s < at && isMailDot(text.charCodeAt(s))) s++;
    if (s === at || isMailDot(text.charCodeAt(at - 1))) continue;
    if (s < lastEnd) continue;
    let e = at + 1;
    const limit = Math.min(text.length, at + 1 + 253);
    while (e < limit && isDomainChar(text.charCodeAt(e))) e++;
    if (e === limit && e < text.length && isDomainChar(text.charCodeAt(e))) continue; // domain too long
    while (e > at + 1 && (isMailDot(text.charCodeAt(e - 1)) || text.charCodeAt(e - 1) === 0x2d)) e--;
    e = domainEnd(text, at + 1, e);
    if (!domainValid(text, at + 1, e)) {
      // "taro@example.com-beta": the address ends where a hyphen joins a
      // word to its top-level label.
      e = hyphenInLastLabel(text, at + 1, e);
      if (e < 0 || !domainValid(text, at + 1, e)) continue;
    }
    out.push({ kind: 'EMAIL', start: s, end: e });
    lastEnd = e;
  }
}

// The first hyphen of the domain's last label, or -1.
/**
 * @param {string} text
 * @param {number} start
 * @param {number} end
 * @returns {number}
 */
function hyphenInLastLabel(text, start, end) {
  let labelStart = end;
  while (labelStart > start && !isMailDot(text.charCodeAt(labelStart - 1))) labelStart--;
  if (labelStart === start) return -1;
  for (let k = labelStart; k < end; k++) if (text.charCodeAt(k) === 0x2d) return k;
  return -1;
}

/**
 * @param {string} text
 * @param {number} start
 * @param {number} end
 * @returns {boolean}
 */
function domainValid(text, start, end) {
  if (end <= start) return false;
  let labels = 0;
  let labelStart = start;
  for (let k = start; k <= end; k++) {
    if (k === end || isMailDot(text.charCodeAt(k))) {
      const len = k - labelStart;
      if (len < 1 || len > 63) return false;
      if (text.charCodeAt(labelStart) === 0x2d || text.charCodeAt(k - 1) === 0x2d) return false;
      labels++;
      if (k === end) {
        // The top-level label: two or more letters, all ASCII or none.
        if (len < 2) return false;
        const ascii = isAsciiLetter(text.charCodeAt(labelStart));
        for (let t = labelStart; t < k; t++) {
          const c = text.charCodeAt(t);
          if (ascii ? !isAsciiLetter(c) : !isIdnChar(c) || digitValue(c) >= 0) return false;
        }
      }
      labelStart = k + 1;
    }
  }
  return labels >= 2;
}

// ---------------------------------------------------------------------------
// Names: the joiners between a word and a number read as spaces.

/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
function opensNumber(c) {
  return digitValue(c) >= 0 || c === 0x2b || isOpenParen(c) || isCloseParen(c);
}

// A name read as the numeric detectors read words: an "_" or a hyphen with a
// digit (or the "+" or parenthesis of a telephone number, or a hexadecimal
// letter of an IPv6 address) on one side and no digit on the other becomes a
// space, so "card_4111111111111111", "lookup-4111111111111111",
// "tel_090-1234-5678" and "host_fe80::1" hold free-standing values. A hyphen
// between digits stays: it is a separator inside the number; an "_" between
// digits parts groups as a space would ("card_4111_1111_1111_1111"). A dot
// after a word and before a digit becomes a space too ("card.4111111111111111",
// "host.10.0.0.1"). Same length as the name, offset for offset.
/**
 * @param {string} text
 * @returns {string}
 */
function nameAsWords(text) {
  let out = '';
  let from = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c !== 0x5f && c !== 0x2e && !isHyphen(c)) continue;
    const before = charAt(text, i - 1);
    const after = charAt(text, i + 1);
    const digitBefore = digitValue(before) >= 0;
    const digitAfter = digitValue(after) >= 0;
    if (c === 0x2e) {
      if (digitBefore || !digitAfter || !isWordChar(before)) continue;
    } else if (digitBefore && digitAfter) {
      if (c !== 0x5f) continue;
    } else if (!opensNumber(before) && !opensNumber(after) && !isHexChar(before) && !isHexChar(after)) continue;
    out += text.slice(from, i) + ' ';
    from = i + 1;
  }
  return from === 0 ? text : out + text.slice(from);
}

// ---------------------------------------------------------------------------
// Finding and masking

/**
 * @param {string} text
 * @returns {boolean}
 */
function mightHold(text) {
  // Cheap pre-check: every kind needs a digit or an "@".
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x40 || digitValue(c) >= 0) return true;
    // (an IPv6 address may hold no decimal digit)
    if (isHexChar(c) && charAt(text, i + 1) === 0x3a) return true;
  }
  return false;
}

/**
 * @typedef {object} FindOptions
 * @property {boolean} [names] the text is a name (a tool's, a client's): "_" and
 *   "-" between a word and a number separate them (see nameAsWords)
 */

// Returns the findings of `text` as [{kind, start, end}] (UTF-16 offsets,
// end exclusive), sorted, without overlaps. The detectors read the text's view
// (see detectorView); each finding spans the characters of `text` its value
// was read from: hidden characters inside a value are part of it, those at
// its edges are not.
/**
 * @param {unknown} text
 * @param {FindOptions} [options]
 * @returns {PiiFinding[]}
 */
export function findPii(text, options = {}) {
  if (typeof text !== 'string' || text.length === 0) return [];
  const view = detectorView(text);
  if (!mightHold(view.text)) return [];
  const findings = findIn(view.text, options.names === true);
  const { segments } = view;
  if (segments) {
    for (const f of findings) {
      f.end = textOffset(segments, f.end - 1, true);
      f.start = textOffset(segments, f.start, false);
    }
  }
  if (view.text !== text) {
    // A character of two units that reads as a digit and a sign ("\u{1F102}"
    // is "1,") stands whole in a finding that reads its digit.
    for (const f of findings) {
      if (isLowSurrogate(text.charCodeAt(f.end)) && isHighSurrogate(text.charCodeAt(f.end - 1))) f.end++;
      if (isLowSurrogate(text.charCodeAt(f.start)) && isHighSurrogate(text.charCodeAt(f.start - 1))) f.start--;
    }
  }
  return findings;
}

/**
 * @param {string} text
 * @param {boolean} names
 * @returns {PiiFinding[]}
 */
function findIn(text, names) {
  /** @type {Record<string, PiiFinding[]>} */
  const byKind = {
    EMAIL: [],
    CREDIT_CARD: [],
    JP_MY_NUMBER: [],
    US_SSN: [],
    IP_ADDRESS: [],
    PHONE_NUMBER: [],
  };
  // Addresses are read in the text as it is ("taro_1990@example.com" is one).
  scanEmails(mailForm(text), byKind.EMAIL);
  const numeric = names ? nameAsWords(text) : text;
  const { starts, phoneStarts } = digitStarts(numeric);
  scanNumbers(numeric, starts, 'CREDIT_CARD', tryCard, byKind.CREDIT_CARD);
  scanNumbers(numeric, starts, 'JP_MY_NUMBER', tryMyNumber, byKind.JP_MY_NUMBER);
  scanNumbers(numeric, starts, 'US_SSN', trySsn, byKind.US_SSN);
  scanIpv6(numeric, byKind.IP_ADDRESS); // first, so "::ffff:192.0.2.1" is one address
  scanNumbers(numeric, starts, 'IP_ADDRESS', tryIpv4, byKind.IP_ADDRESS);
  scanPhones(numeric, phoneStarts, byKind.PHONE_NUMBER);

  let covered = null;
  const chosen = [];
  for (const kind of PII_KINDS) {
    for (const f of byKind[kind]) {
      if (covered === null) covered = new Uint8Array(text.length);
      let free = true;
      for (let k = f.start; k < f.end; k++) {
        if (covered[k]) {
          free = false;
          break;
        }
      }
      if (!free) continue;
      covered.fill(1, f.start, f.end);
      chosen.push(f);
    }
  }
  chosen.sort((a, b) => a.start - b.start);
  return chosen;
}

// Replaces each finding by its kind's placeholder. `counts` (kind -> number)
// is added to when given.
/**
 * @param {string} text
 * @param {PiiCounts} [counts]
 * @param {FindOptions} [options]
 * @returns {{ text: string, counts: PiiCounts, found: number }}
 */
export function maskText(text, counts = {}, options = {}) {
  const findings = findPii(text, options);
  if (findings.length === 0) return { text, counts, found: 0 };
  let out = '';
  let at = 0;
  for (const f of findings) {
    out += text.slice(at, f.start) + placeholderFor(f.kind);
    at = f.end;
    counts[f.kind] = (counts[f.kind] ?? 0) + 1;
  }
  out += text.slice(at);
  return { text: out, counts, found: findings.length };
}

// A name (a tool's, a client's name or version) with its personal data masked.
/**
 * @param {string} name
 * @returns {string}
 */
export function maskName(name) {
  return maskText(name, {}, { names: true }).text;
}

/**
 * @param {string} text
 * @param {PiiCounts} [counts]
 * @returns {number}
 */
export function countPii(text, counts = {}) {
  const findings = findPii(text);
  for (const f of findings) counts[f.kind] = (counts[f.kind] ?? 0) + 1;
  return findings.length;
}

// ---------------------------------------------------------------------------
// JSON values

/**
 * @param {object} obj
 * @param {string | number} key
 * @param {unknown} value
 */
function setOwn(obj, key, value) {
  Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
}

/**
 * @param {unknown} v
 * @returns {v is Record<string, any>}
 */
function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/**
 * @param {unknown} v
 * @returns {v is number | JsonNumber}
 */
function isNumber(v) {
  return typeof v === 'number' || v instanceof JsonNumber;
}

/**
 * One open container of scanJson: its members (keys null for an array), the
 * next to visit, its masked copy, and per masked key the next number to try.
 * @typedef {{ src: any, dst: any, keys: string[] | null, i: number, next: Map<string, number> | null }} ScanFrame
 */

// The name a masked key takes in the copy of its object: the masked text, or
// when that is taken (by a key of the object or of its copy) the first free of
// "#2", "#3", ... after it. The next number to try is kept per masked text:
// the names before it stay taken (the copy only grows), so a map keyed by
// thousands of addresses is named in linear time, with the same names.
/**
 * @param {ScanFrame} frame
 * @param {string} masked
 * @returns {string}
 */
function freeKey(frame, masked) {
  const { src, dst } = frame;
  const taken = (/** @type {string} */ name) => Object.prototype.hasOwnProperty.call(dst, name) || Object.prototype.hasOwnProperty.call(src, name);
  if (frame.next === null) frame.next = new Map();
  let n = frame.next.get(masked) ?? 1;
  let candidate = n === 1 ? masked : `${masked}#${n}`;
  while (taken(candidate)) candidate = `${masked}#${++n}`;
  frame.next.set(masked, n + 1);
  return candidate;
}

// Scans every string of a JSON value (object keys included) and every number
// by the text sent for it (and as written, where the parser kept it) at any depth,
// without recursion, so nesting depth cannot exhaust the stack. With `mask`
// the result is a copy with each finding replaced (a number with a finding
// becomes the masked text, a string); otherwise the value itself is returned.
// `counts` maps kind to number of findings.
/**
 * @param {unknown} value
 * @param {{ mask?: boolean, depth?: number }} [options]
 * @returns {{ value: unknown, counts: PiiCounts }}
 */
export function scanJson(value, { mask = false, depth = 0 } = {}) {
  /** @type {PiiCounts} */
  const counts = {};
  // Every string is judged in its decoded view, one layer down.
  const visit = (/** @type {string} */ s) => {
    const judged = judgeText(s, { mask, depth: depth + 1 });
    addCounts(counts, judged.counts);
    return judged.text;
  };
  // A number is judged by the text that is sent for it (JSON.stringify of its
  // value) and, where the parser kept it, by the text as written when the
  // sent one holds nothing: "4111111111111111.0" goes out as 4111111111111111.
  const visitNumber = (/** @type {number | JsonNumber} */ n) => {
    let text = sentNumberText(n);
    if (n instanceof JsonNumber && countPii(text) === 0) text = n.text;
    if (!mask) {
      countPii(text, counts);
      return n;
    }
    const masked = maskText(text, counts);
    return masked.found > 0 ? masked.text : n;
  };
  if (typeof value === 'string') return { value: visit(value), counts };
  if (isNumber(value)) return { value: visitNumber(value), counts };
  if (value === null || typeof value !== 'object') return { value, counts };

  const rootCopy = mask ? (Array.isArray(value) ? [] : {}) : null;
  /** @type {ScanFrame[]} */
  const stack = [{ src: value, dst: rootCopy, keys: Array.isArray(value) ? null : Object.keys(value), i: 0, next: null }];
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    const { src, dst } = frame;
    const len = frame.keys === null ? src.length : frame.keys.length;
    if (frame.i >= len) {
      stack.pop();
      continue;
    }
    const idx = frame.i++;
    const key = frame.keys === null ? idx : frame.keys[idx];
    const child = src[key];
    let outKey = key;
    if (frame.keys !== null) {
      outKey = visit(/** @type {string} */ (key));
      if (mask && outKey !== key) outKey = freeKey(frame, outKey);
    }
    let outChild = child;
    if (typeof child === 'string') {
      outChild = visit(child);
    } else if (isNumber(child)) {
      outChild = visitNumber(child);
    } else if (child !== null && typeof child === 'object') {
      const isArr = Array.isArray(child);
      outChild = mask ? (isArr ? [] : {}) : child;
      stack.push({ src: child, dst: mask ? outChild : null, keys: isArr ? null : Object.keys(child), i: 0, next: null });
    }
    if (mask) {
      if (Array.isArray(dst)) dst.push(outChild);
      else setOwn(dst, outKey, outChild);
    }
  }
  return { value: mask ? rootCopy : value, counts };
}

// ---------------------------------------------------------------------------
// JSON texts

/**
 * @param {number} c a UTF-16 code unit
 * @returns {boolean}
 */
function isNumberChar(c) {
  return (c >= 0x30 && c <= 0x39) || c === 0x2e || c === 0x65 || c === 0x45 || c === 0x2b || c === 0x2d;
}

/**
 * A JSON text as the detectors read it: the same length, offset for offset,
 * with each string holding its decoded value (escapes decoded, then line feeds
 * up to the string's written length), and each number that is written
 * otherwise than JavaScript writes its value ("1.0", "4.111111111111111e15")
 * left out as line feeds and judged on its own. A line feed and a quote end a
 * finding as the end of a text does.
 * @typedef {object} JudgedJson
 * @property {string} text
 * @property {Int32Array} spans start (the opening quote) and end (after the
 *   closing quote) of each string, in order
 * @property {number} strings the number of strings
 * @property {Map<number, string>} decoded the decoded value of each string
 *   with escapes, by its start
 * @property {{ start: number, end: number, written: string, sent: string }[]} kept
 * @property {{ start: number, end: number, value: string }[]} layered the
 *   strings whose value holds a layer of its own (JSON, a number written
 *   otherwise, percent-encoding): left out as line feeds too, each judged in
 *   its decoded view (with `layers`; none when 0)
 */

/**
 * @param {string} text JSON
 * @param {number} [layers] whether strings are read for a layer of their own
 * @returns {JudgedJson}
 */
function judgedJson(text, layers = 1) {
  const n = text.length;
  let spans = new Int32Array(16);
  let strings = 0;
  /** @type {Map<number, string>} */
  const decoded = new Map();
  /** @type {JudgedJson['kept']} */
  const kept = [];
  /** @type {JudgedJson['layered']} */
  const layered = [];
  /** @type {string[]} */
  const pieces = [];
  let copied = 0;
  let nextBackslash = -1;
  let nextBracket = -1;
  const hinted = layers > 0 && LAYER_HINT.test(text);
  // Whether the unescaped string text[start, end) opens a layer (see
  // readByCharacters: it holds no quote).
  const opensLayerIn = (/** @type {number} */ start, /** @type {number} */ end) => {
    if (nextBracket < start) {
      OPENING_BRACKET.lastIndex = start;
      nextBracket = OPENING_BRACKET.exec(text) === null ? n : OPENING_BRACKET.lastIndex - 1;
    }
    return nextBracket < end || (hinted && LAYER_HINT.test(text.slice(start, end)));
  };
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x22) {
      let end = text.indexOf('"', i + 1);
      if (nextBackslash < i) {
        nextBackslash = text.indexOf('\\', i);
        if (nextBackslash === -1) nextBackslash = n;
      }
      const escaped = nextBackslash < end;
      if (escaped) {
        for (;;) {
          let k = end - 1;
          while (text.charCodeAt(k) === 0x5c) k--;
          if ((end - 1 - k) % 2 === 0) break;
          end = text.indexOf('"', end + 1);
        }
        const value = JSON.parse(text.slice(i, end + 1));
        decoded.set(i, value);
        if (layers > 0 && !readByCharacters(value)) {
          layered.push({ start: i, end: end + 1, value });
          pieces.push(text.slice(copied, i + 1), '\n'.repeat(end - i - 1));
        } else {
          pieces.push(text.slice(copied, i + 1), value, '\n'.repeat(end - i - 1 - value.length));
        }
        copied = end;
      } else if (layers > 0 && end > i + 1 && opensLayerIn(i + 1, end)) {
        layered.push({ start: i, end: end + 1, value: text.slice(i + 1, end) });
        pieces.push(text.slice(copied, i + 1), '\n'.repeat(end - i - 1));
        copied = end;
      }
      if (2 * strings + 2 > spans.length) {
        const grown = new Int32Array(spans.length * 2);
        grown.set(spans);
        spans = grown;
      }
      spans[2 * strings] = i;
      spans[2 * strings + 1] = end + 1;
      strings++;
      i = end;
    } else if (c === 0x2d || (c >= 0x30 && c <= 0x39)) {
      let k = i + 1;
      let plain = true; // an integer of at most 15 digits reads back as written
      while (k < n && isNumberChar(text.charCodeAt(k))) {
        const d = text.charCodeAt(k);
        if (d < 0x30 || d > 0x39) plain = false;
        k++;
      }
      if (!plain || k - i > 15 || (c === 0x2d && text.charCodeAt(i + 1) === 0x30)) {
        const written = text.slice(i, k);
        const sent = sentNumberText(Number(written));
        if (sent !== written) {
          kept.push({ start: i, end: k, written, sent });
          pieces.push(text.slice(copied, i), '\n'.repeat(k - i));
          copied = k;
        }
      }
      i = k - 1;
    }
  }
  const judged = pieces.length === 0 ? text : pieces.join('') + text.slice(copied);
  return { text: judged, spans, strings, decoded, kept, layered };
}

// JSON text of a value, kept numbers written as they were written (a long
// identifier keeps its digits). Without recursion, for any depth.
/**
 * @param {unknown} value
 * @returns {string}
 */
function jsonTextKeepingNumbers(value) {
  /** @type {string[]} */
  const out = [];
  /** @type {{ container: any, keys: string[] | null, i: number }[]} */
  const stack = [];
  let v = value;
  for (;;) {
    if (v instanceof JsonNumber) out.push(v.text);
    else if (Array.isArray(v)) {
      out.push('[');
      stack.push({ container: v, keys: null, i: 0 });
    } else if (v !== null && typeof v === 'object') {
      out.push('{');
      stack.push({ container: v, keys: Object.keys(v), i: 0 });
    } else out.push(JSON.stringify(v) ?? 'null');
    for (;;) {
      const top = stack[stack.length - 1];
      if (top === undefined) return out.join('');
      const length = top.keys === null ? top.container.length : top.keys.length;
      if (top.i < length) {
        if (top.i > 0) out.push(',');
        if (top.keys === null) {
          v = top.container[top.i];
        } else {
          out.push(JSON.stringify(top.keys[top.i]), ':');
          v = top.container[top.keys[top.i]];
        }
        top.i++;
        break;
      }
      out.push(top.keys === null ? ']' : '}');
      stack.pop();
    }
  }
}

const JSON_CONTAINER_START = /^[ \t\n\r]*[[{]/;

// A text that holds a JSON object or array is data as much as a call's
// arguments are: it is judged by its decoded values (escapes decoded, each
// number by the text sent for its value, else as written; a member written
// twice under one name too), not by its characters, where "\u0034\u0031..."
// or "4.111111111111111e15" hide a card. With `mask` each string or number
// with a finding is replaced in the text by its masked value, as a JSON string
// (the rest of the text is left as written); when a member's name has one, the
// text is written anew from its masked value (names masked alike are numbered,
// as scanJson numbers them; numbers as written). Returns null for a text that
// is not such JSON.
/**
 * @param {string} text
 * @param {{ mask?: boolean, depth?: number }} [options]
 * @returns {{ text: string, counts: PiiCounts, found: number } | null}
 */
export function scanJsonText(text, { mask = false, depth = 0 } = {}) {
  if (!JSON_CONTAINER_START.test(text)) return null;
  const layers = depth < VIEW_LAYERS ? 1 : 0;
  // Read as JSON here; its value, numbers kept as written, only when a name
  // must be masked (a short text read twice costs less than a reader's set-up).
  try {
    JSON.parse(text);
  } catch {
    return null;
  }
  /** @type {PiiCounts} */
  const counts = {};
  // Most texts hold their values as written: the text is read as it is, and
  // its strings are found only when one has something to mask.
  const judged = readsAsWritten(text) ? null : judgedJson(text, layers);
  const findings = findPii(judged ? judged.text : text);
  for (const f of findings) counts[f.kind] = (counts[f.kind] ?? 0) + 1;
  let found = findings.length;
  /** @type {{ start: number, end: number, masked: string }[]} */
  const keptFound = [];
  for (const number of judged?.kept ?? []) {
    let own = number.sent;
    let n = countPii(own, counts);
    if (n === 0) n = countPii((own = number.written), counts);
    if (n > 0) keptFound.push({ start: number.start, end: number.end, masked: maskText(own).text });
    found += n;
  }
  // A string holding a layer of its own (a JSON text written into a string, a
  // number written otherwise, percent-encoding) is judged in its decoded view
  // one layer down, and masked as a JSON string holding its masked view.
  let nameFound = false;
  for (const string of judged?.layered ?? []) {
    const inner = judgeText(string.value, { mask, depth: depth + 1 });
    if (inner.found === 0) continue;
    addCounts(counts, inner.counts);
    found += inner.found;
    if (isMemberName(text, string.end)) nameFound = true;
    keptFound.push({ start: string.start, end: string.end, masked: inner.text });
  }
  if (!mask || found === 0) return { text, counts, found };
  // (A text read as written hides nothing in its strings: none is read again.)
  const masked = nameFound ? null : maskInPlace(text, judged ?? judgedJson(text, 0), findings, keptFound);
  if (masked === null) return { text: jsonTextKeepingNumbers(scanJson(parseJsonKeepingNumbers(text), { mask: true, depth }).value), counts, found };
  return { text: masked, counts, found };
}

// A number that JavaScript may write otherwise than it is written: with an
// exponent, a fraction ending in 0, 16 digits or more, six zeros or more after
// "0.", or -0. Outside strings a number follows a colon, a comma, a bracket or
// a space, which is all the pattern looks for: text inside a string may match
// too (a quote before it: a string that is such a number), which costs only
// the slower reading.
const MAY_NOT_READ_BACK =
  /[:,["\s]-?(?:[0-9]+(?:\.[0-9]+)?[eE]|[0-9]+\.[0-9]*0(?![0-9])|[0-9](?:\.?[0-9]){15}|0\.0{6})|[:,[\s]-0(?![.0-9])/;

// Whether each string of a JSON text is its characters (no escapes) and each
// number reads back as written: then the text is its own judged text.
/**
 * @param {string} text JSON
 * @returns {boolean}
 */
function readsAsWritten(text) {
  return !text.includes('\\') && !MAY_NOT_READ_BACK.test(text) && !LAYER_HINT.test(text);
}

// The JSON text with each string or number that holds a finding replaced by
// its masked value as a JSON string: a string's findings replaced by their
// placeholders, a number's too (`keptFound`: the numbers judged on their own,
// with their masked texts). Null when a member's name holds a finding.
/**
 * @param {string} text
 * @param {JudgedJson} judged
 * @param {PiiFinding[]} findings in judged.text
 * @param {{ start: number, end: number, masked: string }[]} keptFound
 * @returns {string | null}
 */
function maskInPlace(text, judged, findings, keptFound) {
  const { spans } = judged;
  /** @type {{ start: number, end: number, masked: string }[]} */
  const replaced = [];
  let s = 0;
  for (let k = 0; k < findings.length; ) {
    const f = findings[k];
    while (s < judged.strings && spans[2 * s + 1] <= f.start) s++;
    let start;
    let end;
    let own;
    let from;
    if (s < judged.strings && spans[2 * s] < f.start) {
      start = spans[2 * s];
      end = spans[2 * s + 1];
      let next = end;
      while (next < text.length && (text.charCodeAt(next) === 0x20 || text.charCodeAt(next) === 0x0a || text.charCodeAt(next) === 0x0d || text.charCodeAt(next) === 0x09)) next++;
      if (text.charCodeAt(next) === 0x3a) return null;
      own = judged.decoded.get(start) ?? text.slice(start + 1, end - 1);
      from = start + 1;
    } else {
      start = f.start;
      while (start > 0 && isNumberChar(judged.text.charCodeAt(start - 1))) start--;
      end = f.end;
      while (end < text.length && isNumberChar(judged.text.charCodeAt(end))) end++;
      own = text.slice(start, end);
      from = start;
    }
    let masked = '';
    let done = 0;
    for (; k < findings.length && findings[k].start < end; k++) {
      masked += own.slice(done, findings[k].start - from) + placeholderFor(findings[k].kind);
      done = findings[k].end - from;
    }
    masked += own.slice(done);
    replaced.push({ start, end, masked });
  }
  replaced.push(...keptFound);
  replaced.sort((x, y) => x.start - y.start);
  /** @type {string[]} */
  const out = [];
  let at = 0;
  for (const r of replaced) {
    out.push(text.slice(at, r.start), JSON.stringify(r.masked));
    at = r.end;
  }
  out.push(text.slice(at));
  return out.join('');
}

// ---------------------------------------------------------------------------
// The decoded view of a text

// How many layers deep a text is decoded: a JSON text, a string inside it, a
// JSON text written into that string, percent-encoding, a resource's Base64
// each count one. Below the last layer a text is judged as it is written.
export const VIEW_LAYERS = 4;

// Something a string may hold a layer of: a number written otherwise than
// JavaScript writes its value whose value has digits enough to be a finding
// (six digits and a fraction ending in 0; sixteen digits and a fraction, which
// a double cannot hold; an exponent of 5 or more, or after six digits: the
// shortest finding has nine), or a percent escape.
const LAYER_HINT = /[0-9]{6}\.[0-9]*0(?![0-9])|[0-9]{16}\.[0-9]|[0-9][eE]\+?(?:[5-9]|[0-9]{2})|[0-9](?:\.?[0-9]){5}[eE]|%[0-9A-Fa-f]{2}/;
// What a JSON text may hide from a reading of its characters: an escape, a
// number written otherwise with digits enough (LAYER_HINT), 16 digits or more.
const MAY_HIDE = /\\|[0-9]{16}/;
const OPENS_LAYER = /[[{]|^[\p{White_Space}\p{Default_Ignorable_Code_Point}]*"/u;
const EDGE_CHAR = /[\p{White_Space}\p{Default_Ignorable_Code_Point}]/u;
const PERCENT_ESCAPE = /%[0-9A-Fa-f]{2}/;
const PERCENT_RUNS = /(?:%[0-9A-Fa-f]{2})+/g;
// A number standing on its own in a text (not part of a word, a version or a
// date): what a reader of a table or a sentence reads as a number.
const WRITTEN_NUMBER = /(?<![\p{L}\p{N}\p{M}_.+\-])-?[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?(?![\p{L}\p{N}\p{M}_]|\.[0-9])/gu;
const UTF8 = new TextDecoder('utf-8', { fatal: true });

// Whether judgeText reads a text by its characters alone: nothing in it may
// open a layer (an object or array anywhere, a quote at its start, a quote
// and an escape, a percent escape, a number written otherwise). A JSON text's strings that are read so
// are read with the text around them, to the same findings.
/**
 * @param {string} s
 * @returns {boolean}
 */
function readByCharacters(s) {
  return !OPENS_LAYER.test(s) && !LAYER_HINT.test(s) && !(s.includes('"') && s.includes('\\'));
}

/**
 * @param {PiiCounts} into
 * @param {PiiCounts} from
 */
function addCounts(into, from) {
  for (const [kind, n] of Object.entries(from)) into[kind] = (into[kind] ?? 0) + n;
}

// Whether the JSON string ending at `end` is a member's name.
/**
 * @param {string} text
 * @param {number} end
 * @returns {boolean}
 */
function isMemberName(text, end) {
  let k = end;
  while (k < text.length && (text.charCodeAt(k) === 0x20 || text.charCodeAt(k) === 0x0a || text.charCodeAt(k) === 0x0d || text.charCodeAt(k) === 0x09)) k++;
  return text.charCodeAt(k) === 0x3a;
}

// The text with each run of percent escapes that spells UTF-8 decoded; a run
// that does not is left as written.
/**
 * @param {string} text
 * @returns {string}
 */
function percentDecoded(text) {
  return text.replace(PERCENT_RUNS, (run) => percentRunText(run) ?? run);
}

// The text a run of percent escapes spells in UTF-8, or null.
/**
 * @param {string} run
 * @returns {string | null}
 */
function percentRunText(run) {
  const bytes = new Uint8Array(run.length / 3);
  for (let k = 0; k < bytes.length; k++) bytes[k] = parseInt(run.slice(3 * k + 1, 3 * k + 3), 16);
  try {
    return UTF8.decode(bytes);
  } catch {
    return null;
  }
}

// The text of a Base64 value when it is UTF-8 text, else null.
/**
 * @param {string} blob
 * @returns {string | null}
 */
function blobText(blob) {
  const bytes = Buffer.from(blob, 'base64');
  if (bytes.length === 0) return null;
  try {
    return UTF8.decode(bytes);
  } catch {
    return null;
  }
}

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
const OPENING_BRACKET = /[[{]/g;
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

// The JSON written in a text, as [start, end) pairs in order: each a whole
// object or array as JSON.parse reads it, the outermost where one holds
// another, and each JSON string with escapes that stands outside them. One
// pass, each character read at most twice: a bracket that turns out not to
// open JSON (one that does not close, "[0, 10)", words inside, "[worker-1
// {...}]") gives way to the objects and arrays written inside it and after
// it; a quote that opens no JSON string is read again from the character
// after it.
/**
 * @param {string} text
 * @returns {number[]}
 */
export function jsonSpans(text) {
  /** @type {number[]} */
  const spans = [];
  /** @type {{ start: number, array: boolean, state: number, inner: number[] | null }[]} */
  const open = [];
  const n = text.length;
  // Every open container holds the failing character: none is JSON, each
  // gives its whole inner objects and arrays.
  const fail = () => {
    for (const frame of open) if (frame.inner !== null) for (const at of frame.inner) spans.push(at);
    open.length = 0;
  };
  // A quote before this read as part of a string that failed here: a string
  // opened at it would read the same characters and fail here too.
  let noStringBefore = 0;
  let i = 0;
  while (i < n) {
    if (open.length === 0) {
      OPENING_OUTSIDE.lastIndex = i;
      if (OPENING_OUTSIDE.exec(text) === null) break;
      i = OPENING_OUTSIDE.lastIndex - 1;
      if (text.charCodeAt(i) === 0x22) {
        // A JSON string with escapes among words (what json.dumps writes for
        // a text); one without is its characters, and its quotes may be
        // anyone's: what follows the quote is read on.
        const end = i < noStringBefore ? -1 : jsonStringEnd(text, i);
        if (end !== -1 && lastStringEscaped) {
          spans.push(i, end);
          i = end;
        } else {
          if (end === -1 && i >= noStringBefore) noStringBefore = lastStringFailedAt;
          i++;
        }
        continue;
      }
      const array = text.charCodeAt(i) === 0x5b;
      open.push({ start: i, array, state: array ? VALUE_OR_CLOSE : NAME_OR_CLOSE, inner: null });
      i++;
      continue;
    }
    const c = text.charCodeAt(i);
    if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) {
      i++;
      continue;
    }
    const frame = open[open.length - 1];
    const { state } = frame;
    if (c === (frame.array ? 0x5d : 0x7d) && (state === COMMA_OR_CLOSE || state === VALUE_OR_CLOSE || state === NAME_OR_CLOSE)) {
      open.pop();
      const parent = open[open.length - 1];
      if (parent === undefined) spans.push(frame.start, i + 1);
      else {
        (parent.inner ??= []).push(frame.start, i + 1);
        parent.state = COMMA_OR_CLOSE;
      }
      i++;
      continue;
    }
    if (state === VALUE || state === VALUE_OR_CLOSE) {
      if (c === 0x7b || c === 0x5b) {
        open.push({ start: i, array: c === 0x5b, state: c === 0x5b ? VALUE_OR_CLOSE : NAME_OR_CLOSE, inner: null });
        i++;
        continue;
      }
      const end = c === 0x22 ? jsonStringEnd(text, i) : jsonScalarEnd(text, i);
      if (end !== -1) {
        frame.state = COMMA_OR_CLOSE;
        i = end;
        continue;
      }
      if (c === 0x22) noStringBefore = lastStringFailedAt;
    } else if (state === NAME || state === NAME_OR_CLOSE) {
      const end = c === 0x22 ? jsonStringEnd(text, i) : -1;
      if (end !== -1) {
        frame.state = COLON;
        i = end;
        continue;
      }
      if (c === 0x22) noStringBefore = lastStringFailedAt;
    } else if (state === COLON && c === 0x3a) {
      frame.state = VALUE;
      i++;
      continue;
    } else if (state === COMMA_OR_CLOSE && c === 0x2c) {
      frame.state = frame.array ? VALUE : NAME;
      i++;
      continue;
    }
    fail();
    // An opening bracket may open JSON itself; what follows a quote that
    // opens no string is read as text.
    if (c !== 0x7b && c !== 0x5b) i++;
  }
  fail();
  return spans;
}

/**
 * @typedef {{ text: string, counts: PiiCounts, found: number }} JudgedText
 * @typedef {{ mask?: boolean, depth?: number, names?: boolean }} ViewOptions
 */

// What a text means, judged: the one place that decides it. Every text that
// leaves the gateway or is stored (results, error texts, resources, the audit
// record's texts) comes here after its last change. A text is read as its
// reader would read it, layer by layer (at most VIEW_LAYERS):
//  - a text that is one JSON string (white space around it allowed): its value;
//  - each object or array written in it (after a byte-order mark, white space
//    or any words): by its decoded values (scanJsonText), where a string that
//    holds a layer of its own is read again;
//  - a run of percent escapes: decoded;
//  - a number standing on its own ("4111111111111111.0", "4.111111111111111e15",
//    a table's cell): by the text JavaScript writes for its value, where that
//    holds a finding the written form does not;
//  - the rest by its characters.
// With `mask` each finding is replaced in the encoding it was found in (a JSON
// string stays a JSON string, a number becomes its masked text); a
// percent-encoded text with a finding is replaced by its masked decoded view.
// `names` reads plain parts as names (see maskName).
/**
 * @param {string} text
 * @param {ViewOptions} [options]
 * @returns {JudgedText}
 */
export function judgeText(text, { mask = false, depth = 0, names = false } = {}) {
  if (typeof text !== 'string' || text.length === 0) return { text, counts: {}, found: 0 };
  if (depth >= VIEW_LAYERS || readByCharacters(text)) return asWritten(text, mask, names);
  let from = 0;
  let to = text.length;
  while (from < to && EDGE_CHAR.test(text[from])) from++;
  while (to > from && EDGE_CHAR.test(text[to - 1])) to--;
  if (to - from >= 2 && text.charCodeAt(from) === 0x22 && text.charCodeAt(to - 1) === 0x22) {
    let value;
    try {
      value = JSON.parse(text.slice(from, to));
    } catch {
      value = undefined;
    }
    if (typeof value === 'string') {
      const inner = judgeText(value, { mask, depth: depth + 1, names });
      const masked = mask && inner.found > 0 ? text.slice(0, from) + JSON.stringify(inner.text) + text.slice(to) : text;
      return { text: masked, counts: inner.counts, found: inner.found };
    }
  }
  // Most often the text is one JSON object or array: read as such at once.
  const opening = text.charCodeAt(from);
  if (opening === 0x7b || opening === 0x5b) {
    const json = scanJsonText(from === 0 && to === text.length ? text : text.slice(from, to), { mask, depth });
    if (json !== null) {
      const masked = mask && json.found > 0 ? text.slice(0, from) + json.text + text.slice(to) : text;
      return { text: masked, counts: json.counts, found: json.found };
    }
  }
  /** @type {PiiCounts} */
  const counts = {};
  let found = 0;
  /** @type {string[]} */
  const out = [];
  let at = 0;
  const plain = (/** @type {number} */ end) => {
    if (end <= at) return;
    const part = plainPart(text.slice(at, end), mask, depth, names);
    addCounts(counts, part.counts);
    found += part.found;
    out.push(part.text);
  };
  // An object or array in the text is read as JSON where it holds a finding
  // (masked as JSON, it stays JSON) or may hide one; a text that holds
  // neither is what its characters say.
  const whole = findPii(text, { names });
  const mayHide = (/** @type {string} */ t) => MAY_HIDE.test(t) || LAYER_HINT.test(t);
  if (whole.length === 0 && !mayHide(text)) return { text, counts: {}, found: 0 };
  let w = 0;
  const spans = jsonSpans(text);
  for (let k = 0; k < spans.length; k += 2) {
    while (w < whole.length && whole[w].end <= spans[k]) w++;
    const span = text.slice(spans[k], spans[k + 1]);
    if ((w === whole.length || whole[w].start >= spans[k + 1]) && !mayHide(span)) continue;
    // (A JSON string is one text of its own: its value is judged.)
    const json = span.charCodeAt(0) === 0x22 ? judgeText(span, { mask, depth, names }) : scanJsonText(span, { mask, depth });
    if (json === null) continue;
    plain(spans[k]);
    addCounts(counts, json.counts);
    found += json.found;
    out.push(json.text);
    at = spans[k + 1];
  }
  plain(text.length);
  return { text: mask && found > 0 ? out.join('') : text, counts, found };
}

// A text judged by its characters alone.
/**
 * @param {string} text
 * @param {boolean} mask
 * @param {boolean} names
 * @returns {JudgedText}
 */
function asWritten(text, mask, names) {
  /** @type {PiiCounts} */
  const counts = {};
  if (mask) return maskText(text, counts, { names });
  const found = countFindings(findPii(text, { names }), counts);
  return { text, counts, found };
}

/**
 * @param {PiiFinding[]} findings
 * @param {PiiCounts} counts
 * @returns {number}
 */
function countFindings(findings, counts) {
  for (const f of findings) counts[f.kind] = (counts[f.kind] ?? 0) + 1;
  return findings.length;
}

// Text outside JSON: its characters and its numbers read as numbers; where it
// has percent escapes, then also decoded (one layer down). Read as written
// first, so that a value an escape glues to a letter once decoded
// ("4111111111111111%41") is found; what that found is masked before the text
// is decoded, so nothing is counted twice. Masked, a text with a finding in
// its decoded view becomes its masked decoded view.
/**
 * @param {string} text
 * @param {boolean} mask
 * @param {number} depth
 * @param {boolean} names
 * @returns {JudgedText}
 */
function plainPart(text, mask, depth, names) {
  if (!PERCENT_ESCAPE.test(text)) return writtenPart(text, mask, names, null);
  // (Only the runs that decode: one that does not stays as written in the
  // decoded view, and is read there as it is.)
  /** @type {number[]} */
  const escapes = [];
  for (const m of text.matchAll(PERCENT_RUNS)) {
    if (percentRunText(m[0]) !== null) escapes.push(/** @type {number} */ (m.index), /** @type {number} */ (m.index) + m[0].length);
  }
  const written = writtenPart(text, true, names, escapes);
  const decoded = percentDecoded(written.text);
  if (decoded === written.text) return mask ? written : { text, counts: written.counts, found: written.found };
  const inner = judgeText(decoded, { mask, depth: depth + 1, names });
  addCounts(written.counts, inner.counts);
  const found = written.found + inner.found;
  if (!mask || found === 0) return { text, counts: written.counts, found };
  return { text: inner.found > 0 ? inner.text : written.text, counts: written.counts, found };
}

// A text judged by its characters and by its numbers read as numbers. With
// `escapes` ([start, end) of each run of percent escapes) a finding that
// reads a character of an escape is left to the decoded view.
/**
 * @param {string} text
 * @param {boolean} mask
 * @param {boolean} names
 * @param {number[] | null} escapes
 * @returns {JudgedText}
 */
function writtenPart(text, mask, names, escapes) {
  /** @type {PiiCounts} */
  const counts = {};
  let findings = findPii(text, { names });
  if (escapes !== null && findings.length > 0) {
    let e = 0;
    findings = findings.filter((f) => {
      while (e < escapes.length && escapes[e + 1] <= f.start) e += 2;
      return e >= escapes.length || escapes[e] >= f.end;
    });
  }
  /** @type {{ start: number, end: number, masked: string }[]} */
  const replaced = findings.map((f) => ({ start: f.start, end: f.end, masked: placeholderFor(f.kind) }));
  let found = countFindings(findings, counts);
  if (LAYER_HINT.test(text)) {
    let f = 0;
    let e = 0;
    for (const m of text.matchAll(WRITTEN_NUMBER)) {
      const written = m[0];
      const start = /** @type {number} */ (m.index);
      const end = start + written.length;
      if (!/[.eE]/.test(written)) continue;
      const sent = sentNumberText(Number(written));
      if (sent === written) continue;
      while (f < findings.length && findings[f].end <= start) f++;
      if (f < findings.length && findings[f].start < end) continue; // already found as written
      if (escapes !== null) {
        while (e < escapes.length && escapes[e + 1] <= start) e += 2;
        if (e < escapes.length && escapes[e] < end) continue;
      }
      const own = maskText(sent, counts);
      if (own.found === 0) continue;
      found += own.found;
      replaced.push({ start, end, masked: own.text });
    }
  }
  if (!mask || found === 0) return { text, counts, found };
  replaced.sort((x, y) => x.start - y.start);
  /** @type {string[]} */
  const out = [];
  let at = 0;
  for (const r of replaced) {
    out.push(text.slice(at, r.start), r.masked);
    at = r.end;
  }
  out.push(text.slice(at));
  return { text: out.join(''), counts, found };
}

// How many times maskedUntilClean masks a text before it stops decoding it.
const MASK_ROUNDS = 6;

// A text masked until a reading of it finds nothing, for a text that is kept
// (a log line, an audit record's summary and names; `names`: read as a name). Masking writes a percent-encoded
// text as its decoded view, which brings what lay one layer further down
// within reach, and masking a value may show a neighbour it hid: each round
// reads the text the last one wrote. `prepare` is applied before each reading
// (a caller's own change: secrets replaced, line breaks flattened), so the
// text returned is one a reading found clean. After MASK_ROUNDS rounds that
// each found something, what is still percent-encoded lies deeper than any
// reader goes for data: each run of escapes is left out (written as "…").
/**
 * @param {string} text
 * @param {{ prepare?: (text: string) => string, names?: boolean }} [options]
 * @returns {string}
 */
export function maskedUntilClean(text, { prepare = (t) => t, names = false } = {}) {
  let current = text;
  for (let round = 0; round < 2 * MASK_ROUNDS; round++) {
    if (round === MASK_ROUNDS) current = current.replace(PERCENT_RUNS, '…');
    current = prepare(current);
    const judged = judgeText(current, { mask: true, names });
    if (judged.found === 0) return current;
    current = judged.text;
  }
  return prepare(current);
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

/**
 * @param {unknown} policy
 * @returns {PiiPolicy}
 */
export function normalizePolicy(policy) {
  return PII_POLICIES.includes(/** @type {PiiPolicy} */ (policy)) ? /** @type {PiiPolicy} */ (policy) : 'off';
}

// The detection report: counts per kind, kinds in a fixed order; never values.
/**
 * @param {PiiCounts} counts
 * @returns {PiiCounts}
 */
function report(counts) {
  /** @type {PiiCounts} */
  const out = {};
  for (const kind of PII_KINDS) if (counts[kind]) out[kind] = counts[kind];
  return out;
}

/**
 * @param {unknown} detections
 * @returns {number}
 */
export function totalFindings(detections) {
  if (!isPlainObject(detections)) return 0;
  let total = 0;
  for (const v of Object.values(/** @type {PiiCounts} */ (detections))) total += v;
  return total;
}

// Applies one policy to a JSON value.
// Returns { policy, value, detections, blocked }:
//  - "off": the value unchanged, detections null;
//  - "detect-only": the value unchanged, detections the report;
//  - "mask": a copy with every finding replaced by its placeholder;
//  - "block": the value unchanged, blocked true when anything was found.
/**
 * @param {unknown} value
 * @param {unknown} policy
 * @returns {PiiOutcome}
 */
export function applyPiiPolicy(value, policy) {
  const p = normalizePolicy(policy);
  if (p === 'off') return { policy: p, value, detections: null, blocked: false };
  const scanned = scanJson(value, { mask: p === 'mask' });
  return outcome(p, value, scanned.value, scanned.counts);
}

/**
 * @param {PiiPolicy} policy
 * @param {unknown} value
 * @param {unknown} masked
 * @param {PiiCounts} counts
 * @returns {PiiOutcome}
 */
function outcome(policy, value, masked, counts) {
  const detections = report(counts);
  const found = totalFindings(detections) > 0;
  return {
    policy,
    value: policy === 'mask' ? masked : value,
    detections,
    blocked: policy === 'block' && found,
  };
}

// Applies one policy to an MCP tool result, as applyPiiPolicy does, except
// that each text the client reads as text is judged in its decoded view
// (judgeText): a text item's text, and an embedded resource's text or its
// Base64 blob when that holds UTF-8 text (masked, the blob is written in
// Base64 again). The compact form later writes only what was judged here.
/**
 * @param {unknown} result
 * @param {unknown} policy
 * @returns {PiiOutcome}
 */
export function applyResultPolicy(result, policy) {
  const p = normalizePolicy(policy);
  if (p === 'off' || !isPlainObject(result) || !Array.isArray(result.content)) return applyPiiPolicy(result, p);
  const mask = p === 'mask';
  const items = /** @type {unknown[]} */ (result.content);
  /** @type {Map<number, { counts: PiiCounts, emptied: object, put: (item: any) => void }>} */
  const texts = new Map();
  items.forEach((item, k) => {
    const judged = judgeItem(item, mask);
    if (judged !== null) texts.set(k, judged);
  });
  if (texts.size === 0) return applyPiiPolicy(result, p);
  // The rest of the result is scanned without those texts, then they are put back.
  const content = items.map((item, k) => texts.get(k)?.emptied ?? item);
  const scanned = scanJson({ ...result, content }, { mask });
  const counts = scanned.counts;
  for (const judged of texts.values()) addCounts(counts, judged.counts);
  const masked = /** @type {any} */ (scanned.value);
  if (mask) for (const [k, judged] of texts) judged.put(masked.content[k]);
  return outcome(p, result, masked, counts);
}

// The text of one content item judged in its decoded view: its counts, the
// item with that text left empty (for the scan of the rest), and how to put
// the (masked) text back into the scanned copy. Null for an item without text.
/**
 * @param {unknown} item
 * @param {boolean} mask
 * @returns {{ counts: PiiCounts, emptied: object, put: (item: any) => void } | null}
 */
function judgeItem(item, mask) {
  if (!isPlainObject(item)) return null;
  if (item.type === 'text' && typeof item.text === 'string') {
    const judged = judgeText(item.text, { mask });
    return { counts: judged.counts, emptied: { ...item, text: '' }, put: (copy) => { copy.text = judged.text; } };
  }
  if (item.type !== 'resource' || !isPlainObject(item.resource)) return null;
  const resource = item.resource;
  if (typeof resource.text === 'string') {
    const judged = judgeText(resource.text, { mask });
    return {
      counts: judged.counts,
      emptied: { ...item, resource: { ...resource, text: '' } },
      put: (copy) => { copy.resource.text = judged.text; },
    };
  }
  if (typeof resource.blob !== 'string') return null;
  const text = blobText(resource.blob);
  if (text === null) return null;
  const judged = judgeText(text, { mask, depth: 1 });
  const blob = mask && judged.found > 0 ? Buffer.from(judged.text, 'utf8').toString('base64') : resource.blob;
  return {
    counts: judged.counts,
    emptied: { ...item, resource: { ...resource, blob: '' } },
    put: (copy) => { copy.resource.blob = blob; },
  };
}

/**
 * @param {PiiCounts} detections
 * @returns {string}
 */
function describeCounts(detections) {
  return Object.entries(detections)
    .map(([kind, n]) => `${kind} ×${n}`)
    .join(', ');
}

// The MCP error result given in place of a blocked call ("request": the
// arguments were refused and nothing was sent; "response": the upstream's
// result was withheld). It names the kinds found, never the data.
/**
 * @param {'request' | 'response'} direction
 * @param {PiiCounts} detections
 * @returns {{ content: { type: 'text', text: string }[], isError: true }}
 */
export function piiBlockedResult(direction, detections) {
  const what =
    direction === 'request'
      ? 'The tool call was blocked by the PII policy: its arguments contain personal data'
      : "The tool result was withheld by the PII policy: it contains personal data";
  return {
    content: [{ type: 'text', text: `${what} (${describeCounts(detections)}).` }],
    isError: true,
  };
}

// Audit-event members for the outcomes of the request and response policies
// (either may be absent, for example when the call never reached the
// upstream). Policies are always named; reports only where a scan ran.
/**
 * @param {PiiOutcome | undefined} requestOutcome
 * @param {PiiOutcome | undefined} responseOutcome
 * @returns {PiiAuditFields}
 */
export function piiAuditFields(requestOutcome, responseOutcome) {
  /** @type {PiiAuditFields} */
  const fields = {};
  if (requestOutcome) {
    fields.piiPolicy = requestOutcome.policy;
    if (requestOutcome.detections) fields.piiDetections = requestOutcome.detections;
  }
  if (responseOutcome) {
    fields.responsePiiPolicy = responseOutcome.policy;
    if (responseOutcome.detections) fields.responsePiiDetections = responseOutcome.detections;
  }
  return fields;
}
