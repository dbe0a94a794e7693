// @ts-check
// National identification numbers: Japanese individual numbers (by their
// check digit) and US social security numbers (by the issuing rules).

import { allSame, cardSep } from './cards.mjs';
import { continuesAfter, endsCleanly, flatDigits, MAX_SEP_RUN, readDigitGroups, runLength, sameSeparators } from './digit-groups.mjs';

/** @typedef {import('./kinds.mjs').TryAt} TryAt */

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
export function tryMyNumber(text, i) {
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
export function trySsn(text, i) {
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
