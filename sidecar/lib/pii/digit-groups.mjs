// @ts-check
// Digit groups and the separators between them: the reader the numeric
// detectors share, where a number may start and where it must end.

import { Positions } from '../json-numbers.mjs';
import { charAt, digitValue, isHyphen, isSpaceOrHyphen, isWordChar } from './characters.mjs';

/** @typedef {import('./kinds.mjs').CharTest} CharTest */
/** @typedef {import('./kinds.mjs').DigitGroup} DigitGroup */
/** @typedef {import('./kinds.mjs').PiiFinding} PiiFinding */
/** @typedef {import('./kinds.mjs').TryAt} TryAt */

// ---------------------------------------------------------------------------
// Separators between digit groups: a short run of spaces and hyphens (" ",
// "-", "  ", " - "), or for some kinds a single dot or slash.

/** @typedef {(text: string, i: number) => number} SepAt the length of the separator at `i`, or 0 */

export const MAX_SEP_RUN = 3;

/** @type {SepAt} */
export function spaceRun(text, i) {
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
export function sepThenDigit(text, i, sepAt) {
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
export function readDigitGroups(text, start, maxChars, sepAt) {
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
export function flatDigits(groups, count) {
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
export function sameSeparators(groups, count) {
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
export function sameSeparatorKind(groups, count) {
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
export function endsCleanly(text, end, sepAt) {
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
export function startsCleanly(text, start, acceptSep) {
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
export function runLength(text, i, max) {
  let k = i;
  const limit = Math.min(text.length, i + max + 1);
  while (k < limit && digitValue(text.charCodeAt(k)) >= 0) k++;
  return k - i;
}

// Offsets where a run of digits starts after a non-word character: the only
// places a numeric finding can start. Found in one pass for all detectors.
// `phoneStarts` also holds the offsets of "+" and "(" that may open a number.
// (As 32-bit integers: "1 2 3 ..." has a start every other character.)
/**
 * @param {string} text
 * @returns {{ starts: Int32Array, phoneStarts: Int32Array }}
 */
export function digitStarts(text) {
  const starts = new Positions();
  const phoneStarts = new Positions();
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
  return { starts: starts.data.subarray(0, starts.length), phoneStarts: phoneStarts.data.subarray(0, phoneStarts.length) };
}

// Runs `tryAt` at each start; starts inside a finding are skipped.
/**
 * @param {string} text
 * @param {Int32Array} starts
 * @param {string} kind
 * @param {TryAt} tryAt
 * @param {PiiFinding[]} out
 */
export function scanNumbers(text, starts, kind, tryAt, out) {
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
export function continuesAfter(text, i, first, sepAt) {
  return sepThenDigit(text, i + first, sepAt);
}
