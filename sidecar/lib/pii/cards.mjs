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
// or all by slashes; leading digit 2-6, Luhn digit; not a Japanese product
// code (see janCode).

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

// A Japanese product code (JAN: an EAN-13 code with a GS1 Japan prefix, 45
// or 49) passes the Luhn check about one time in ten and would read as a
// 13-digit card; a shop's product list must come through whole. A JAN is
// written as one run of 13 digits (under a barcode as "4 901234 567894",
// which no card's groups read anyway), so only that run is let go: the same
// digits in a card's groups ("4901 2345 67894") are still read as a card.
/**
 * @param {number[]} digits
 * @returns {boolean}
 */
function janCode(digits) {
  if (digits.length !== 13 || digits[0] !== 4 || (digits[1] !== 5 && digits[1] !== 9)) return false;
  let sum = 0;
  for (let k = 0; k < 12; k++) sum += k % 2 === 0 ? digits[k] : 3 * digits[k];
  return (10 - (sum % 10)) % 10 === digits[12];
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
    if (count === 1 && janCode(digits)) continue;
    if (count === groups.length && !endsCleanly(text, last.end, cardGroupSep)) continue;
    return last.end;
  }
  return -1;
}
