// @ts-check
// YAML's folded lines. A YAML writer (PyYAML's yaml.dump with its defaults:
// width 80) writes a long scalar over several lines, breaking it at a space,
// in the plain, single-quoted and double-quoted styles, and indents the lines
// that go on; a YAML reader (yaml.safe_load) joins them again with one space,
// and reads an empty line among them as a line break. A value whose groups
// fall on both sides of such a fold is one value to the reader. This view
// reads each fold inside a YAML scalar as the reader does, and with it the
// escapes of a YAML scalar no other reading may take as written: "''" in a
// single-quoted scalar (one quote) and "\_" in a double-quoted one (a no-break
// space; elsewhere "\_" is Markdown's escaped underscore and stays as
// written). A double-quoted scalar's other escapes, and a backslash ending
// one of its lines, are read by escapes.mjs. The view is one layer down, as
// every decoded view is (escapes.mjs viewedPart).
//
// What is inside a YAML scalar, read as a YAML reader reads a block document
// (so that other text with indented lines keeps its meaning):
//  - a scalar starts on a line shaped as YAML writes one: after "key: " (a
//    plain key or a quoted one) or "- " (any number of them, and "? " or
//    ": "), or as a document's own value (on the text's first line or after
//    "---"); a line without such a start holds none;
//  - it goes on over the lines below that are more indented than its key or
//    dash (at least one space for a document's value) and, for a plain
//    scalar, are what a plain scalar may hold (no ": ", no " #", not a
//    comment); it ends at the first line that is not;
//  - a quoted scalar's folds are read only where it is closed, with nothing
//    but white space or a comment after its closing quote; a document's plain
//    value only where "..." or "---" follows it (as yaml.dump writes it);
//  - a block scalar ("|", ">") and flow collections ("[", "{") are not read.
// One pass over the text, each character read a bounded number of times.

import { unitsText } from './characters.mjs';

/** @typedef {import('./escapes.mjs').DecodedEscapes} DecodedView */

const SPACE = 0x20;
const TAB = 0x09;
const LF = 0x0a;
const CR = 0x0d;
const QUOTE = 0x27;
const DOUBLE_QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COLON = 0x3a;
const HASH = 0x23;
const NBSP = 0xa0;

// Where a text may hold a fold (a line break, then an indent) or a "\_".
const HINT = /[\n\r] |\\_/;

// What a line holds where nothing is open: how a scalar on it starts.
const NONE = 0;
const PLAIN = 1;
const SINGLE = 2;
const DOUBLE = 3;
const BLOCK = 4;
// How a quoted scalar's line after its closing quote reads (see closed).
const ENDED = -1;
const NOT_YAML = -2;

/**
 * @param {number} c
 * @returns {boolean}
 */
const isBlank = (c) => c === SPACE || c === TAB;

// A character that may not start a plain scalar or key (an indicator).
/**
 * @param {string} text
 * @param {number} at
 * @param {number} end the line's end
 * @returns {boolean}
 */
function startsPlain(text, at, end) {
  const c = text.charCodeAt(at);
  if ('-?:'.includes(text[at])) return at + 1 < end && !isBlank(text.charCodeAt(at + 1));
  return !',[]{}#&*!|>\'"%@`'.includes(text[at]) && !isBlank(c);
}

// Where a plain scalar's text on text[from, end) stops being one: at ": "
// (or a colon ending the line) and at " #"; `end` when it does not.
/**
 * @param {string} text
 * @param {number} from
 * @param {number} end
 * @returns {number}
 */
function plainStop(text, from, end) {
  for (let k = from; k < end; k++) {
    const c = text.charCodeAt(k);
    if (c === COLON && (k + 1 === end || isBlank(text.charCodeAt(k + 1)))) return k;
    if (c === HASH && k > from && isBlank(text.charCodeAt(k - 1))) return k;
  }
  return end;
}

/**
 * The edits a view makes, flat and in order: each is [start, end) of the
 * text, the unit it reads as and how many of them.
 * @typedef {{ starts: number[], ends: number[], units: number[], counts: number[], folds: number }} Edits
 */

// The view of a text with its YAML scalars' folds (and their "''" and "\_")
// read as a YAML reader reads them, each unit with the span of the text it
// was read from; null when the text holds no fold and no "\_" inside a YAML
// scalar.
/**
 * @param {string} text
 * @returns {DecodedView | null}
 */
export function yamlFoldsView(text) {
  if (!HINT.test(text)) return null;
  const edits = scalarEdits(text);
  if (edits.folds === 0) return null;
  const n = text.length;
  const units = new Uint16Array(n);
  const starts = new Int32Array(n);
  const ends = new Int32Array(n);
  let length = 0;
  let copied = 0;
  for (let e = 0; e <= edits.starts.length; e++) {
    const to = e < edits.starts.length ? edits.starts[e] : n;
    for (; copied < to; copied++, length++) {
      units[length] = text.charCodeAt(copied);
      starts[length] = copied;
      ends[length] = copied + 1;
    }
    if (e === edits.starts.length) break;
    for (let k = 0; k < edits.counts[e]; k++, length++) {
      units[length] = edits.units[e];
      starts[length] = edits.starts[e];
      ends[length] = edits.ends[e];
    }
    copied = edits.ends[e];
  }
  return { text: unitsText(units, length), starts: starts.subarray(0, length), ends: ends.subarray(0, length) };
}

// Whether a text holds a fold or a "\_" inside a YAML scalar (yamlFoldsView).
/**
 * @param {string} text
 * @returns {boolean}
 */
export function holdsYamlFolds(text) {
  return HINT.test(text) && scalarEdits(text).folds > 0;
}

// The edits of the view, line by line (see the header for what is read).
/**
 * @param {string} text
 * @returns {Edits}
 */
function scalarEdits(text) {
  const n = text.length;
  /** @type {Edits} */
  const edits = { starts: [], ends: [], units: [], counts: [], folds: 0 };
  // The open scalar: its style, the indent its lines must pass, where its
  // edits begin (dropped when it turns out not to be one), how many folds and
  // "\_" it holds, where its last line's text ends, how many empty lines
  // followed, whether a backslash ended that line (a double-quoted scalar's
  // escaped line break), whether it needs a document marker after it.
  let style = NONE;
  let indent = 0;
  let mark = 0;
  let folds = 0;
  let textEnd = 0;
  let empty = 0;
  let escapedBreak = false;
  let needsMarker = false;
  let documentStart = true;

  const edit = (/** @type {number} */ start, /** @type {number} */ end, /** @type {number} */ unit, /** @type {number} */ count) => {
    edits.starts.push(start);
    edits.ends.push(end);
    edits.units.push(unit);
    edits.counts.push(count);
  };
  const keep = () => {
    edits.folds += folds;
    style = NONE;
  };
  const drop = () => {
    edits.starts.length = mark;
    edits.ends.length = mark;
    edits.units.length = mark;
    edits.counts.length = mark;
    style = NONE;
  };
  // The last non-blank character of text[from, end), plus one.
  const trimmedEnd = (/** @type {number} */ from, /** @type {number} */ end) => {
    while (end > from && isBlank(text.charCodeAt(end - 1))) end--;
    return end;
  };
  // A quoted scalar's text on text[from, end): its "''" or "\_" read, and
  // where its closing quote is (-1: none on this line).
  const quoted = (/** @type {number} */ from, /** @type {number} */ end) => {
    for (let k = from; k < end; k++) {
      const c = text.charCodeAt(k);
      if (style === SINGLE) {
        if (c !== QUOTE) continue;
        if (k + 1 < end && text.charCodeAt(k + 1) === QUOTE) {
          edit(k, k + 2, QUOTE, 1);
          k++;
          continue;
        }
        return k;
      }
      if (c === DOUBLE_QUOTE) return k;
      if (c !== BACKSLASH) continue;
      let b = k;
      while (b < end && text.charCodeAt(b) === BACKSLASH) b++;
      const odd = (b - k) % 2 === 1;
      if (odd && b === end) escapedBreak = true;
      else if (odd && text.charCodeAt(b) === 0x5f) {
        edit(b - 1, b + 1, NBSP, 1);
        folds++;
        b++;
      } else if (odd) b++; // (the escaped character, a quote among them)
      k = b - 1;
    }
    return -1;
  };
  // After a quoted scalar closes at `close` (its line ends at `end`): ENDED
  // when only white space or a comment follows, with `key` the value's start
  // when ":" and a space (or the line's end) do, else NOT_YAML.
  const closed = (/** @type {number} */ close, /** @type {number} */ end, /** @type {boolean} */ key) => {
    let k = close + 1;
    if (key && text.charCodeAt(k) === COLON && (k + 1 === end || isBlank(text.charCodeAt(k + 1)))) {
      k++;
      while (k < end && isBlank(text.charCodeAt(k))) k++;
      return k;
    }
    const rest = k;
    while (k < end && isBlank(text.charCodeAt(k))) k++;
    return k === end || (text.charCodeAt(k) === HASH && k > rest) ? ENDED : NOT_YAML;
  };
  // A quoted scalar's line that holds its closing quote: kept or dropped.
  const close = (/** @type {number} */ at, /** @type {number} */ end) => {
    if (closed(at, end, false) === ENDED) keep();
    else drop();
  };
  // A scalar that starts at `at` (its line ends at `end`), more indented
  // lines going on from `parent` + 1.
  const start = (/** @type {number} */ at, /** @type {number} */ end, /** @type {number} */ parent, /** @type {boolean} */ atDocument) => {
    mark = edits.starts.length;
    folds = 0;
    empty = 0;
    escapedBreak = false;
    indent = Math.max(parent + 1, 1);
    const c = text.charCodeAt(at);
    if (c === QUOTE || c === DOUBLE_QUOTE) {
      style = c === QUOTE ? SINGLE : DOUBLE;
      const quote = quoted(at + 1, end);
      if (quote >= 0) close(quote, end);
      else textEnd = trimmedEnd(at, end);
      return;
    }
    if (c === 0x7c /* | */ || c === 0x3e /* > */) {
      style = BLOCK;
      return;
    }
    if (!startsPlain(text, at, end) || plainStop(text, at, end) < end) return;
    style = PLAIN;
    needsMarker = atDocument;
    textEnd = trimmedEnd(at, end);
  };
  // A line where nothing is open: a node's start, maybe a scalar's.
  const node = (/** @type {number} */ from, /** @type {number} */ end, /** @type {number} */ lineStart) => {
    let at = from;
    let parent = -1;
    let atDocument = documentStart;
    let isNode = atDocument;
    documentStart = false;
    // Indicators: "- ", "? ", ": ".
    for (;;) {
      const c = text.charCodeAt(at);
      if ((c !== 0x2d && c !== 0x3f && c !== COLON) || (at + 1 < end && !isBlank(text.charCodeAt(at + 1)))) break;
      parent = at - lineStart;
      isNode = true;
      atDocument = false;
      at++;
      while (at < end && isBlank(text.charCodeAt(at))) at++;
    }
    if (at >= end || text.charCodeAt(at) === HASH) return;
    // A key.
    const c = text.charCodeAt(at);
    if (c === QUOTE || c === DOUBLE_QUOTE) {
      mark = edits.starts.length;
      folds = 0;
      style = c === QUOTE ? SINGLE : DOUBLE;
      const quote = quoted(at + 1, end);
      const value = quote < 0 ? NOT_YAML : closed(quote, end, true);
      if (value >= 0) {
        // (What the key spells is kept with it.)
        keep();
        if (value < end && text.charCodeAt(value) !== HASH) start(value, end, at - lineStart, false);
        return;
      }
      // A quoted scalar that is no key: a value, where a node may start.
      drop();
      if (isNode) start(at, end, parent, atDocument);
      return;
    }
    const stop = plainStop(text, at, end);
    if (stop < end && text.charCodeAt(stop) === COLON && startsPlain(text, at, end)) {
      parent = at - lineStart;
      at = stop + 1;
      while (at < end && isBlank(text.charCodeAt(at))) at++;
      if (at >= end || text.charCodeAt(at) === HASH) return;
      start(at, end, parent, false);
      return;
    }
    if (isNode) start(at, end, parent, atDocument);
  };

  let lineStart = 0;
  while (lineStart <= n) {
    let lineEnd = lineStart;
    while (lineEnd < n && text.charCodeAt(lineEnd) !== LF && text.charCodeAt(lineEnd) !== CR) lineEnd++;
    const next = lineEnd < n && text.charCodeAt(lineEnd) === CR && text.charCodeAt(lineEnd + 1) === LF ? lineEnd + 2 : lineEnd + 1;
    let first = lineStart;
    while (first < lineEnd && text.charCodeAt(first) === SPACE) first++;
    const lineIndent = first - lineStart;
    let content = first;
    while (content < lineEnd && isBlank(text.charCodeAt(content))) content++;
    const blank = content === lineEnd;
    const marker =
      lineIndent === 0 &&
      (text.startsWith('---', lineStart) || text.startsWith('...', lineStart)) &&
      (lineStart + 3 === lineEnd || isBlank(text.charCodeAt(lineStart + 3)));
    let handled = false;
    if (style !== NONE && blank) {
      empty++;
      handled = true;
    } else if (style === BLOCK) {
      if (lineIndent >= indent && !marker) handled = true;
      else style = NONE;
    } else if (style === PLAIN) {
      const goesOn = lineIndent >= indent && !marker;
      const stop = goesOn ? plainStop(text, content, lineEnd) : lineEnd;
      if (goesOn && text.charCodeAt(content) !== HASH && (stop === lineEnd || text.charCodeAt(stop) === HASH)) {
        edit(textEnd, content, empty > 0 ? LF : SPACE, Math.max(empty, 1));
        folds++;
        empty = 0;
        textEnd = trimmedEnd(content, stop);
        // (A comment ends it.)
        handled = stop === lineEnd;
        if (!handled) {
          if (needsMarker) drop();
          else keep();
          handled = true;
        }
      } else if (goesOn && text.charCodeAt(content) !== HASH) drop(); // ": " in a line that goes on: no YAML
      else if (needsMarker && !marker) drop();
      else keep();
    } else if (style === SINGLE || style === DOUBLE) {
      if (lineIndent >= indent && !marker) {
        if (!escapedBreak) {
          edit(textEnd, content, empty > 0 ? LF : SPACE, Math.max(empty, 1));
          folds++;
        }
        empty = 0;
        escapedBreak = false;
        const quote = quoted(content, lineEnd);
        if (quote >= 0) close(quote, lineEnd);
        else textEnd = trimmedEnd(content, lineEnd);
        handled = true;
      } else drop();
    }
    if (!handled) {
      if (marker) documentStart = text.charCodeAt(lineStart) === 0x2d;
      if (marker && documentStart && lineStart + 4 < lineEnd) {
        let at = lineStart + 4;
        while (at < lineEnd && isBlank(text.charCodeAt(at))) at++;
        if (at < lineEnd) node(at, lineEnd, lineStart);
      }
      else if (!marker && !blank) node(content, lineEnd, lineStart);
    }
    lineStart = next;
  }
  // What is open at the text's end: a plain scalar ends there, a quoted one
  // was never closed.
  if (style === PLAIN && !needsMarker) keep();
  else if (style !== NONE) drop();
  return edits;
}
