// @ts-check
// Form-encoding, as Python's urlencode, URLSearchParams and HTML forms write
// it: `name=value` pairs joined by `&`, a space written `+` and every other
// character outside a few as a percent escape. A name or value holding a `+`
// is read with its `+` as spaces too: "card=4111+1111+1111+1111" holds a card.

import { addCounts } from './kinds.mjs';
import { findPii } from './find.mjs';
import { addShifted, formWritten, mergedReplacements, replacedText, viewOfReplaced, writtenReplacements } from './positions.mjs';

/** @typedef {import('./kinds.mjs').PiiCounts} PiiCounts */
/** @typedef {import('./judge.mjs').JudgedText} JudgedText */
/** @typedef {import('./judge.mjs').Judge} Judge */
/** @typedef {import('./positions.mjs').Replacement} Replacement */
/** @typedef {(text: string, mask: boolean, depth: number, names: boolean) => JudgedText} PartReader */

const PLUS = 0x2b;
const EQUALS = 0x3d;
const AMPERSAND = 0x26;

// A character of a form-encoded text: what the writers leave as it is (ASCII
// letters, digits, "*-._~"), "%" of an escape, "+", and "=" and "&".
/**
 * @param {number} c a UTF-16 code unit
 * @returns {boolean}
 */
function isFormChar(c) {
  return (
    (c >= 0x30 && c <= 0x39) ||
    ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a) ||
    c === 0x2a || c === 0x2d || c === 0x2e || c === 0x5f || c === 0x7e ||
    c === 0x25 || c === PLUS || c === EQUALS || c === AMPERSAND
  );
}

// What counts as form-encoded, the one place that says it. A run of form
// characters (above) is form-encoded when it holds a `name=value` pair (a
// name of one character or more before the pair's first "=", pairs parted
// by "&") whose value holds a "+". Such a run stands alone, as a call's
// argument, or in a URL after its "?" (where "?" and "/" end the run before
// it). Then every "+" of the run's names and values is a space. So "C++" (no
// pair), "1+1=2" (the "+" only in a name), "a+b@example.com" and
// "+81 90-1234-5678" (no "=") are not form-encoded; "mail=a+b@example.com"
// is, up to the "@", and the address is still found as written: a value
// whose characters a finding as written runs past is left to that reading
// (see formPart). Yields [start, end) of each name or value with a "+",
// in order.
/**
 * @param {string} text
 * @returns {Generator<[number, number]>}
 */
export function* formFields(text) {
  const n = text.length;
  let i = 0;
  while (i < n) {
    while (i < n && !isFormChar(text.charCodeAt(i))) i++;
    const start = i;
    let pairStart = i;
    let named = false;
    let inValue = false;
    let plusInValue = false;
    for (; i < n; i++) {
      const c = text.charCodeAt(i);
      if (!isFormChar(c)) break;
      if (c === AMPERSAND) {
        named = false;
        inValue = false;
        pairStart = i + 1;
      } else if (c === EQUALS && !named) {
        named = true;
        inValue = i > pairStart;
      } else if (c === PLUS && inValue) plusInValue = true;
    }
    if (!plusInValue) continue;
    let field = start;
    let plus = false;
    for (let k = start; k <= i; k++) {
      const c = k < i ? text.charCodeAt(k) : AMPERSAND;
      if (c === EQUALS || c === AMPERSAND) {
        if (plus) yield [field, k];
        field = k + 1;
        plus = false;
      } else if (c === PLUS) plus = true;
    }
  }
}

// Text outside JSON, read by `plainPart` (its characters, numbers and percent
// escapes) and, where it is form-encoded, each name or value with a "+" also
// with its "+" as spaces (one layer down, so percent escapes are decoded
// after, as a form reader does). A name or value is read as written first,
// and what that found is masked before the "+" become spaces: nothing is
// counted twice. Masked, only the spans of the values found are replaced
// (a value in that view over the characters it was read from, "+" included);
// every "+", escape and separator around them stays as written. `judge`
// judges a view, one layer down.
/**
 * @param {string} text
 * @param {boolean} mask
 * @param {number} depth
 * @param {boolean} names
 * @param {PartReader} plainPart
 * @param {Judge} judge
 * @returns {JudgedText}
 */
export function formPart(text, mask, depth, names, plainPart, judge) {
  const fields = formFields(text);
  let next = fields.next();
  if (next.done) return plainPart(text, mask, depth, names);
  // What a reading as written finds across a field's edge ("tel=+81 90-1234-5678")
  // keeps that field whole in the text around it.
  const written = findPii(text, { names });
  let w = 0;
  /** @type {PiiCounts} */
  const counts = {};
  let found = 0;
  /** @type {Replacement[]} */
  const replaced = [];
  let at = 0;
  const add = (/** @type {number} */ start, /** @type {JudgedText} */ part) => {
    addCounts(counts, part.counts);
    found += part.found;
    if (mask && part.found > 0) addShifted(replaced, part.replaced, start);
  };
  for (; !next.done; next = fields.next()) {
    const [start, end] = next.value;
    while (w < written.length && written[w].end <= start) w++;
    if (w < written.length && written[w].start < start) continue;
    let last = w;
    while (last < written.length && written[last].start < end) last++;
    if (last > w && written[last - 1].end > end) continue;
    if (start > at) add(at, plainPart(text.slice(at, start), mask, depth, names));
    add(start, fieldPart(text.slice(start, end), mask, depth, names, plainPart, judge));
    at = end;
  }
  if (text.length > at) add(at, plainPart(text.slice(at), mask, depth, names));
  if (!mask || found === 0) return { text, counts, found };
  return { text: replacedText(text, replaced), counts, found, replaced };
}

// One name or value with a "+": as written, then with its "+" as spaces
// (the view has the written one's units, each at its place).
/**
 * @param {string} field
 * @param {boolean} mask
 * @param {number} depth
 * @param {boolean} names
 * @param {PartReader} plainPart
 * @param {Judge} judge
 * @returns {JudgedText}
 */
function fieldPart(field, mask, depth, names, plainPart, judge) {
  const written = plainPart(field, true, depth, names);
  // (A placeholder holds no "+".)
  const inner = judge(written.text.replaceAll('+', ' '), { mask, depth: depth + 1, names });
  addCounts(written.counts, inner.counts);
  const found = written.found + inner.found;
  if (!mask || found === 0) return { text: field, counts: written.counts, found };
  if (inner.found === 0) return { ...written, found };
  const view = viewOfReplaced(field, written.replaced);
  const replaced = mergedReplacements(written.replaced, writtenReplacements(view, inner.replaced, formWritten));
  return { text: replacedText(field, replaced), counts: written.counts, found, replaced };
}
