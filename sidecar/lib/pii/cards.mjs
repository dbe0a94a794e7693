// @ts-check
// Payment card numbers: their digit groups, their leading digit and their
// Luhn check digit.

import { charAt } from './characters.mjs';
import {
  continuesAfter,
  endsCleanly,
  flatDigits,
  readDigitGroups,
  runLength,
  sameSeparatorKind,
  spaceRun,
  startsCleanly,
} from './digit-groups.mjs';

/** @typedef {import('./kinds.mjs').CharTest} CharTest */
/** @typedef {import('./kinds.mjs').TryAt} TryAt */
/** @typedef {import('./digit-groups.mjs').SepAt} SepAt */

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
export const cardSep = spaceRun;
/** @type {CharTest} */
const dotOrSlash = (c) => c === 0x2e || c === 0x2f;
/** @type {SepAt} */
const cardGroupSep = (text, i) => spaceRun(text, i) || (dotOrSlash(charAt(text, i)) ? 1 : 0);

/**
 * @param {number[]} digits
 * @returns {boolean}
 */
export function allSame(digits) {
  for (let k = 1; k < digits.length; k++) if (digits[k] !== digits[0]) return false;
  return true;
}

/** @type {TryAt} */
export function tryCard(text, i) {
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
