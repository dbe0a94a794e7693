// @ts-check
// The detectors over one view of a text: where each kind is found, which
// finding wins where two overlap, and a text masked or counted by them.
// Names (a tool's, a client's) are read with their joiners as spaces.

import { PII_KINDS, placeholderFor } from './kinds.mjs';
import { charAt, detectorView, digitValue, isHexChar, isHighSurrogate, isHyphen, isLowSurrogate, isWordChar, textOffset } from './characters.mjs';
import { digitStarts, scanNumbers } from './digit-groups.mjs';
import { tryCard } from './cards.mjs';
import { tryMyNumber, trySsn } from './national-numbers.mjs';
import { scanIpv6, tryIpv4 } from './ip-addresses.mjs';
import { isCloseParen, isOpenParen, scanPhones } from './phones.mjs';
import { mailForm, scanEmails } from './emails.mjs';

/** @typedef {import('./kinds.mjs').PiiCounts} PiiCounts */
/** @typedef {import('./kinds.mjs').PiiFinding} PiiFinding */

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
export function nameAsWords(text) {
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
export function mightHold(text) {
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
export function findIn(text, names) {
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
  // (Parts joined once: a text written by adding to it keeps two strings for
  // each finding until it is read.)
  /** @type {string[]} */
  const out = [];
  let at = 0;
  for (const f of findings) {
    out.push(text.slice(at, f.start), placeholderFor(f.kind));
    at = f.end;
    counts[f.kind] = (counts[f.kind] ?? 0) + 1;
  }
  out.push(text.slice(at));
  return { text: out.join(''), counts, found: findings.length };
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
