// @ts-check
// IP addresses: dotted IPv4 read by its octets, IPv6 read by runs of
// hexadecimal digits, colons and dots that node:net takes for an address.

import { isIPv6 } from 'node:net';

import { charAt, isHexChar, isWordChar } from './characters.mjs';
import { endsCleanly, readDigitGroups, runLength, startsCleanly } from './digit-groups.mjs';

/** @typedef {import('./kinds.mjs').CharTest} CharTest */
/** @typedef {import('./kinds.mjs').PiiFinding} PiiFinding */
/** @typedef {import('./kinds.mjs').TryAt} TryAt */
/** @typedef {import('./digit-groups.mjs').SepAt} SepAt */

// ---------------------------------------------------------------------------
// IP addresses: dotted IPv4 (octets 0-255, no leading zeros) and IPv6.

/** @type {CharTest} */
const dot = (c) => c === 0x2e;
/** @type {SepAt} */
const dotSep = (text, i) => (charAt(text, i) === 0x2e ? 1 : 0);

/** @type {TryAt} */
export function tryIpv4(text, i) {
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
function isIpv6TokenChar(c) {
  return isHexChar(c) || c === 0x3a || c === 0x2e;
}

// Scans maximal runs of hexadecimal digits, colons and dots (at most 45
// characters are examined per run, the longest IPv6 text form).
/**
 * @param {string} text
 * @param {PiiFinding[]} out
 */
export function scanIpv6(text, out) {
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
