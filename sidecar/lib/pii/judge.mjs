// @ts-check
// The entry of every reading: judgeText decides what a text means, layer by
// layer, and every text the gateway sends on or keeps is judged here. What
// each layer is read by:
//  - findPii (find.mjs): the characters, through the detectors' view
//    (characters.mjs) and the detectors (cards, national-numbers,
//    ip-addresses, phones, emails; digit-groups.mjs is their reader);
//  - scanJsonText, scanJson (json-values.mjs): JSON by its decoded values;
//  - jsonSpans (json-spans.mjs): where JSON is written inside a text;
//  - percent.mjs: percent escapes, decoded where they spell UTF-8;
//  - escapes.mjs: backslash escapes outside JSON (Python's repr, YAML), decoded;
//  - yaml-folds.mjs: a YAML scalar's folded lines, joined as YAML joins them,
//    and a double-quoted one's "\_" (wherever it stands) as a no-break space;
//  - form.mjs: form-encoding, its "+" read as spaces;
//  - numbers.mjs: numbers standing on their own, by their value.
// escapes.mjs and form.mjs are handed this judge for the views they decode.
// Each decoded view knows where each of its units was written
// (positions.mjs): a masked text is the written one with only the spans its
// values were read from replaced. A resource's Base64 blob (blobs.mjs) is
// decoded by the result policy (policy.mjs), and kept texts are masked until
// clean (clean.mjs).

import { addCounts, placeholderFor } from './kinds.mjs';
import { findPii, maskText } from './find.mjs';
import { scanJsonText } from './json-values.mjs';
import { jsonSpans, jsonStringLike, jsonStringView } from './json-spans.mjs';
import { numbersWrittenOtherwise } from './numbers.mjs';
import { decodedView, mappedDecodedView, percentDecoding } from './percent.mjs';
import { addShifted, mergedReplacements, percentWritten, replacedText, writtenReplacements } from './positions.mjs';
import { BACKSLASH_ESCAPE, escapedPart, viewedPart } from './escapes.mjs';
import { holdsYamlFolds, yamlFoldsView } from './yaml-folds.mjs';
import { formPart } from './form.mjs';

/** @typedef {import('./kinds.mjs').PiiCounts} PiiCounts */
/** @typedef {import('./kinds.mjs').PiiFinding} PiiFinding */
/** @typedef {import('./positions.mjs').Replacement} Replacement */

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
// shortest finding has nine), a percent escape, or a "+" in a value after
// "=" (form-encoding, see form.mjs).
export const LAYER_HINT = /[0-9]{6}\.[0-9]*0(?![0-9])|[0-9]{16}\.[0-9]|[0-9][eE]\+?(?:[5-9]|[0-9]{2})|[0-9](?:\.?[0-9]){5}[eE]|%[0-9A-Fa-f]{2}|=[0-9A-Za-z*._~%-]*\+/;
// What a JSON text may hide from a reading of its characters: an escape, a
// number written otherwise with digits enough (LAYER_HINT), 16 digits or more.
const MAY_HIDE = /\\|[0-9]{16}/;
const OPENS_LAYER = /[[{]|^[\p{White_Space}\p{Default_Ignorable_Code_Point}]*"/u;
const EDGE_CHAR = /[\p{White_Space}\p{Default_Ignorable_Code_Point}]/u;

// Whether judgeText reads a text by its characters alone: nothing in it may
// open a layer (an object or array anywhere, a quote at its start, a quote
// and an escape, a percent escape, a backslash escape, a number written
// otherwise, a "+" in a form value, a YAML scalar's folded lines). A JSON
// text's strings that are read so are read with the text around them, to the
// same findings.
/**
 * @param {string} s
 * @returns {boolean}
 */
export function readByCharacters(s) {
  return !OPENS_LAYER.test(s) && !LAYER_HINT.test(s) && !(s.includes('"') && s.includes('\\')) && !BACKSLASH_ESCAPE.test(s) && !holdsYamlFolds(s);
}

/**
 * A text judged: with `mask`, `text` is the text written with `replaced` (the
 * spans of its values, in order, apart) in place of what they span.
 * @typedef {{ text: string, counts: PiiCounts, found: number, replaced?: Replacement[] }} JudgedText
 * @typedef {{ mask?: boolean, depth?: number, names?: boolean, kept?: boolean }} ViewOptions
 * @typedef {(text: string, options?: ViewOptions) => JudgedText} Judge
 */

// A text masked: the written one with only `replaced` changed.
/**
 * @param {string} text
 * @param {PiiCounts} counts
 * @param {number} found
 * @param {Replacement[]} replaced
 * @returns {JudgedText}
 */
function maskedText(text, counts, found, replaced) {
  return { text: replacedText(text, replaced), counts, found, replaced };
}

// What a text means, judged: the one place that decides it. Every text that
// leaves the gateway or is stored (results, error texts, resources, the audit
// record's texts) comes here after its last change. A text is read as its
// reader would read it, layer by layer (at most VIEW_LAYERS):
//  - a text that is one JSON string (white space around it allowed): its value;
//  - each object or array written in it (after a byte-order mark, white space
//    or any words): by its decoded values (scanJsonText), where a string that
//    holds a layer of its own is read again;
//  - percent escapes: decoded where they spell UTF-8, the rest as written;
//  - a YAML scalar folded over lines: its lines joined as a YAML reader joins
//    them, and a double-quoted scalar's "\_" (in a block or flow collection,
//    behind a prefix) read as a no-break space (yaml-folds.mjs), the text then
//    read in that view alone (it differs from the text only there);
//  - backslash escapes outside JSON ("\u3000", "\xa0", "\\uff14", a line
//    folded with a backslash): decoded;
//  - a form-encoded text: its "+" as spaces (form.mjs);
//  - a number standing on its own ("4111111111111111.0", "4.111111111111111e15",
//    a table's cell): by the text JavaScript writes for its value, where that
//    holds a finding the written form does not;
//  - the rest by its characters.
// With `mask` only the written span of each value found is replaced: a value
// found in a decoded view over the span it was decoded from (positions.mjs),
// its placeholder written as that layer writes it (a JSON string stays a JSON
// string, a number becomes its masked text); every escape, "+" and separator
// around it stays as written.
// `names` reads plain parts as names (see maskName). `kept` is for a text
// that is kept, not sent (clean.mjs): there a part with a finding in its
// percent-decoded view is written as that view, masked (from its first
// change to its last), and a JSON string with a finding is written again
// from its masked value, which brings the layer below within reach of the
// next reading.
/**
 * @param {string} text
 * @param {ViewOptions} [options]
 * @returns {JudgedText}
 */
export function judgeText(text, { mask = false, depth = 0, names = false, kept = false } = {}) {
  if (typeof text !== 'string' || text.length === 0) return { text, counts: {}, found: 0 };
  if (depth >= VIEW_LAYERS) return asWritten(text, mask, names);
  const folds = yamlFoldsView(text);
  if (folds !== null) {
    /** @type {Judge} */
    const judge = kept ? (t, o) => judgeText(t, { ...o, kept }) : judgeText;
    return viewedPart(text, folds, (masked) => masked, { mask, depth, names }, judge, nothingMore);
  }
  if (readByCharacters(text)) return asWritten(text, mask, names);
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
      const inner = judgeText(value, { mask, depth: depth + 1, names, kept });
      if (!mask || inner.found === 0) return { text, counts: inner.counts, found: inner.found };
      const written = text.slice(from, to);
      // (Kept, the string is written again from its masked value.)
      const replaced = kept
        ? [{ start: from, end: to, masked: jsonStringLike(inner.text, written) }]
        : writtenReplacements(jsonStringView(text, from, to), inner.replaced, (m) => jsonStringLike(m, written).slice(1, -1));
      return maskedText(text, inner.counts, inner.found, replaced);
    }
  }
  // Most often the text is one JSON object or array: read as such at once.
  const opening = text.charCodeAt(from);
  if (opening === 0x7b || opening === 0x5b) {
    const json = scanJsonText(from === 0 && to === text.length ? text : text.slice(from, to), { mask, depth, kept });
    if (json !== null) {
      if (!mask || json.found === 0) return { text, counts: json.counts, found: json.found };
      /** @type {Replacement[]} */
      const replaced = [];
      addShifted(replaced, json.replaced, from);
      return maskedText(text, json.counts, json.found, replaced);
    }
  }
  /** @type {PiiCounts} */
  const counts = {};
  let found = 0;
  // The spans replaced, part by part (a text of many JSON strings holds few
  // findings, if any).
  /** @type {Replacement[]} */
  const replaced = [];
  const put = (/** @type {number} */ start, /** @type {JudgedText} */ part) => {
    addCounts(counts, part.counts);
    found += part.found;
    if (mask && part.found > 0) addShifted(replaced, part.replaced, start);
  };
  let at = 0;
  /** @type {import('./form.mjs').PartReader} */
  const part = kept ? (t, m, d, n) => plainPart(t, m, d, n, false, true) : plainPart;
  /** @type {Judge} */
  const judge = kept ? (t, o) => judgeText(t, { ...o, kept }) : judgeText;
  const plain = (/** @type {number} */ end) => {
    if (end > at) put(at, formPart(text.slice(at, end), mask, depth, names, part, judge));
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
    const json = span.charCodeAt(0) === 0x22 ? judgeText(span, { mask, depth, names, kept }) : scanJsonText(span, { mask, depth, kept });
    if (json === null) continue;
    plain(spans[k]);
    put(spans[k], json);
    at = spans[k + 1];
  }
  plain(text.length);
  if (replaced.length === 0) return { text, counts, found };
  return maskedText(text, counts, found, replaced);
}

// What a text read in its view alone holds besides: nothing.
/**
 * @param {string} text
 * @returns {JudgedText}
 */
function nothingMore(text) {
  return { text, counts: {}, found: 0 };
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
  const findings = findPii(text, { names });
  const found = countFindings(findings, counts);
  if (!mask || found === 0) return { text, counts, found };
  return maskedText(text, counts, found, findings.map((f) => ({ start: f.start, end: f.end, masked: placeholderFor(f.kind) })));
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
// has percent escapes that decode, then also decoded (one layer down). Read
// as written first, so that a value an escape glues to a letter once decoded
// ("4111111111111111%41") is found; what that found is masked before the text
// is decoded, so nothing is counted twice. Masked, a finding of the decoded
// view replaces the escapes it was decoded from, and the rest stays as
// written. (An escape that does not decode stays as written in the decoded
// view, and is read there as it is.)
/**
 * @param {string} text
 * @param {boolean} mask
 * @param {number} depth
 * @param {boolean} names
 * @param {boolean} [escapesRead] its backslash escapes are read already
 * @param {boolean} [kept] a kept text (see judgeText)
 * @returns {JudgedText}
 */
function plainPart(text, mask, depth, names, escapesRead = false, kept = false) {
  // Backslash escapes: their view is read first (escapes.mjs), then the rest.
  if (!escapesRead && BACKSLASH_ESCAPE.test(text)) {
    /** @type {Judge} */
    const judge = kept ? (t, o) => judgeText(t, { ...o, kept }) : judgeText;
    return escapedPart(text, { mask, depth, names }, judge, (t, m) => plainPart(t, m, depth, names, true, kept));
  }
  const decoding = percentDecoding(text);
  if (decoding.ranges.length === 0) return writtenPart(text, mask, names, null);
  const written = writtenPart(text, true, names, decoding.ranges);
  const inner = judgeText(decodedView(text, decoding, written.replaced), { mask, depth: depth + 1, names, kept });
  addCounts(written.counts, inner.counts);
  const found = written.found + inner.found;
  if (!mask || found === 0) return { text, counts: written.counts, found };
  if (inner.found === 0) return written;
  if (kept) return maskedText(text, written.counts, found, [changed(text, inner.text)]);
  const view = mappedDecodedView(text, decoding, written.replaced);
  const replaced = mergedReplacements(written.replaced, writtenReplacements(view, inner.replaced, percentWritten));
  return maskedText(text, written.counts, found, replaced);
}

// One replacement that makes `text` into `into`: from their first difference
// to their last.
/**
 * @param {string} text
 * @param {string} into
 * @returns {Replacement}
 */
function changed(text, into) {
  const most = Math.min(text.length, into.length);
  let head = 0;
  while (head < most && text.charCodeAt(head) === into.charCodeAt(head)) head++;
  let tail = 0;
  while (tail < most - head && text.charCodeAt(text.length - 1 - tail) === into.charCodeAt(into.length - 1 - tail)) tail++;
  return { start: head, end: text.length - tail, masked: into.slice(head, into.length - tail) };
}

// A text judged by its characters and by its numbers read as numbers, with
// the spans it replaced (in order). With `escapes` ([start, end) of each
// stretch of percent escapes that decodes) a finding that reads a character
// of such an escape is left to the decoded view.
/**
 * @param {string} text
 * @param {boolean} mask
 * @param {boolean} names
 * @param {number[] | null} escapes
 * @returns {JudgedText & { replaced: { start: number, end: number, masked: string }[] }}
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
    for (const { start, end, sent } of numbersWrittenOtherwise(text)) {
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
  replaced.sort((x, y) => x.start - y.start);
  if (!mask || found === 0) return { text, counts, found, replaced };
  return { text: replacedText(text, replaced), counts, found, replaced };
}
