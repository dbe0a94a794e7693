// @ts-check
// Telephone numbers: international, North American, national with a trunk
// prefix and Japanese mobile numbers, read by the shape of their digit groups.

import { charAt, digitValue, isHyphen, isWordChar } from './characters.mjs';
import { endsCleanly, flatDigits, runLength, sameSeparators, sepThenDigit, spaceRun } from './digit-groups.mjs';

/** @typedef {import('./kinds.mjs').PhoneGroup} PhoneGroup */
/** @typedef {import('./kinds.mjs').PiiFinding} PiiFinding */
/** @typedef {import('./kinds.mjs').TryAt} TryAt */
/** @typedef {import('./digit-groups.mjs').SepAt} SepAt */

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
export function isOpenParen(c) {
  return c === 0x28;
}
/**
 * @param {number} c a UTF-16 code unit (-1 for none)
 * @returns {boolean}
 */
export function isCloseParen(c) {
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
 * @param {Int32Array} phoneStarts
 * @param {PiiFinding[]} out
 */
export function scanPhones(text, phoneStarts, out) {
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
