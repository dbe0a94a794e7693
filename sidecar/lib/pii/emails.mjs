// @ts-check
// E-mail addresses, internationalised domains included, read from each "@".

import { digitValue, isAsciiLetter } from './characters.mjs';

/** @typedef {import('./kinds.mjs').PiiFinding} PiiFinding */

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
export function mailForm(text) {
  if (text.indexOf('\u3002') < 0) return text;
  return text.replace(/\u3002(?=[A-Za-z0-9])/g, '.');
}

/**
 * @param {string} text
 * @param {PiiFinding[]} out
 */
export function scanEmails(text, out) {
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
