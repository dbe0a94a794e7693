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
// A double-quoted scalar is read wherever it stands: in a block document, in
// a flow collection ("{k: "..."}", "["...", ...]", as yaml.dump writes them
// with default_flow_style True or None), behind a prefix on its line (a log
// line's "[upstream py] ", an error's "...failed: MCP error -32000: "). It is
// one where it is shaped as YAML writes one (doubleQuotedScalars):
//  - its opening quote starts the text or a line, or stands after white
//    space, "[", "{" or ",";
//  - its closing quote is the next one no backslash escapes, and only white
//    space, then the line's end, a comment, ",", "]", "}" or ":" follow it;
//  - each backslash in it starts an escape YAML has;
//  - each of its lines after the first is indented (or empty).
// A text that is one line of a dump (the gateway logs an upstream's standard
// error line by line) may hold part of a scalar yaml.dump broke over lines
// with an escaped line break ("\" ending a line): its start, where the
// text ends right after that backslash, or its end, where the text's first
// quote opens no scalar but may close one (then the text before it, on its
// first line, with only escapes YAML has). A quote that opens none is read as
// written, and so is what stands outside every scalar: "\_" outside double
// quotes stays Markdown's.
//
// What else is inside a YAML scalar, read as a YAML reader reads a block
// document (so that other text with indented lines keeps its meaning; a
// double-quoted scalar read above is not read again):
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
//  - a block scalar ("|", ">") and the plain and single-quoted scalars of
//    flow collections ("[", "{") are not read; the lines a double-quoted
//    scalar goes on over hold no node.
// Two passes over the text (the double-quoted scalars, then the block
// document), each character read a bounded number of times in each.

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
const COMMA = 0x2c;
const UNDERSCORE = 0x5f;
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
 * text, the unit it reads as and how many of them; `folds`: how many of them
 * read a fold or a "\_" (the others read a "''").
 * @typedef {{ starts: number[], ends: number[], units: number[], counts: number[], folds: number }} Edits
 */

/** @returns {Edits} */
const noEdits = () => ({ starts: [], ends: [], units: [], counts: [], folds: 0 });

// Where the escape whose backslash is at `at` ends, when it is one YAML's
// double-quoted style has ("\0", "\a", ..., "\_", "\xXX", "\uXXXX",
// "\UXXXXXXXX"; a line break after the backslash is read by the caller);
// -1 when it is none.
/**
 * @param {string} text
 * @param {number} at
 * @returns {number}
 */
function yamlEscapeEnd(text, at) {
  const c = text.charCodeAt(at + 1);
  const digits = c === 0x78 /* x */ ? 2 : c === 0x75 /* u */ ? 4 : c === 0x55 /* U */ ? 8 : 0;
  if (digits === 0) return at + 1 < text.length && '0abt\tnvfre "/\\N_LP'.includes(text[at + 1]) ? at + 2 : -1;
  for (let k = at + 2; k < at + 2 + digits; k++) {
    const d = text.charCodeAt(k) | 0x20;
    if (!((d >= 0x30 && d <= 0x39) || (d >= 0x61 && d <= 0x66))) return -1;
  }
  return at + 2 + digits;
}

// Whether the quote at `at` may open a double-quoted scalar: at the text's
// start, after white space, "[", "{" or ",".
/**
 * @param {string} text
 * @param {number} at
 * @returns {boolean}
 */
function opensScalar(text, at) {
  if (at === 0) return true;
  const c = text.charCodeAt(at - 1);
  return isBlank(c) || c === LF || c === CR || c === 0x5b /* [ */ || c === 0x7b /* { */ || c === COMMA;
}

// Whether what follows the quote at `at` may follow a closed scalar: white
// space, then the line's end, a comment, ",", "]", "}" or ":".
/**
 * @param {string} text
 * @param {number} at
 * @returns {boolean}
 */
function endsScalar(text, at) {
  let k = at + 1;
  while (k < text.length && isBlank(text.charCodeAt(k))) k++;
  if (k === text.length) return true;
  const c = text.charCodeAt(k);
  return c === LF || c === CR || c === COMMA || c === 0x5d /* ] */ || c === 0x7d /* } */ || c === COLON || (c === HASH && k > at + 1);
}

// The double-quoted scalars of a text wherever they stand (see the header),
// read as a YAML reader reads them: their "\_" (a no-break space), their
// folds (one space; n empty lines, n line breaks) and the empty lines after
// an escaped line break (line breaks), pushed to `edits`; [open, close] of
// each pushed to `spans`. A text that is one line of a longer one (a log's
// line) may cut a scalar its writer broke with an escaped line break: one
// that reaches the text's end right after the backslash is read up to there,
// and where the text's first quote opens none but may close one, on the
// text's first line, the text before it is read as the end of one. Each
// quote is read once as a scalar's opening one at most, from it to the next
// quote no backslash escapes, so each character is read at most twice (three
// times before the first quote).
/**
 * @param {string} text
 * @param {Edits} edits
 * @param {number[]} spans
 */
function doubleQuotedScalars(text, edits, spans) {
  const n = text.length;
  const edit = (/** @type {number} */ start, /** @type {number} */ end, /** @type {number} */ unit, /** @type {number} */ count) => {
    edits.starts.push(start);
    edits.ends.push(end);
    edits.units.push(unit);
    edits.counts.push(count);
    edits.folds++;
  };
  let mark = 0;
  let marked = 0;
  const drop = () => {
    edits.starts.length = mark;
    edits.ends.length = mark;
    edits.units.length = mark;
    edits.counts.length = mark;
    edits.folds = marked;
  };
  const first = text.indexOf('"');
  let open = first;
  while (open !== -1) {
    mark = edits.starts.length;
    marked = edits.folds;
    if (!opensScalar(text, open)) {
      if (open === first) cutAtStart(open);
      open = text.indexOf('"', open + 1);
      continue;
    }
    // Whether it is shaped as YAML writes one so far; where its text on the
    // current line ends (its blanks at the line's end are folded away).
    let yaml = true;
    let textEnd = open + 1;
    let close = -1;
    let k = open + 1;
    while (k < n) {
      const c = text.charCodeAt(k);
      if (c === DOUBLE_QUOTE) {
        close = k;
        break;
      }
      let escaped = false;
      if (c === BACKSLASH) {
        const next = text.charCodeAt(k + 1);
        // (The text cut right after an escaped line break: closed there.)
        if (k + 1 === n) {
          close = n;
          break;
        }
        if (next !== LF && next !== CR) {
          const end = yamlEscapeEnd(text, k);
          // (An escape YAML has not: no YAML, its character escaped still.)
          if (end < 0) {
            yaml = false;
            k += 2;
            continue;
          }
          if (next === UNDERSCORE && yaml) edit(k, k + 2, NBSP, 1);
          textEnd = end;
          k = end;
          continue;
        }
        escaped = true;
        k++;
      } else if (c !== LF && c !== CR) {
        if (!isBlank(c)) textEnd = k + 1;
        k++;
        continue;
      }
      // A line break (escaped or not): the empty lines after it, and the
      // next line with text, which must be indented.
      const after = text.charCodeAt(k) === CR && text.charCodeAt(k + 1) === LF ? k + 2 : k + 1;
      let at = after;
      let empty = 0;
      let content = n;
      let indent = 0;
      while (at < n) {
        let start = at;
        while (start < n && text.charCodeAt(start) === SPACE) start++;
        let end = start;
        while (end < n && isBlank(text.charCodeAt(end))) end++;
        if (end < n && text.charCodeAt(end) !== LF && text.charCodeAt(end) !== CR) {
          content = end;
          indent = start - at;
          break;
        }
        if (end === n) break;
        empty++;
        at = text.charCodeAt(end) === CR && text.charCodeAt(end + 1) === LF ? end + 2 : end + 1;
      }
      if (content === n) break; // (never closed)
      if (indent === 0) yaml = false;
      if (yaml && !escaped) edit(textEnd, content, empty > 0 ? LF : SPACE, Math.max(empty, 1));
      // (escapes.mjs reads an escaped line break and the indent after it.)
      else if (yaml && empty > 0) edit(after, content, LF, empty);
      textEnd = content;
      k = content;
    }
    if (close === n && yaml) {
      spans.push(open, n);
      return;
    }
    if (close < 0 || !yaml || !endsScalar(text, close)) {
      drop();
      if (open === first) cutAtStart(open);
      // No quote after it: none after it closes one either.
      if (close < 0 || close === n) return;
      open = close;
      continue;
    }
    spans.push(open, close);
    open = text.indexOf('"', close + 1);
  }

  // The text's first quote, which opens no scalar, at `close`: where it may
  // close one (on the text's first line) and each backslash before it
  // starts an escape YAML has, the text before it is the end of one.
  /** @param {number} close */
  function cutAtStart(close) {
    if (!endsScalar(text, close)) return;
    let k = 0;
    while (k < close) {
      const c = text.charCodeAt(k);
      if (c === LF || c === CR) break;
      if (c !== BACKSLASH) {
        k++;
        continue;
      }
      // (A quote a backslash escapes closes none.)
      const end = yamlEscapeEnd(text, k);
      if (end < 0 || end > close) break;
      if (text.charCodeAt(k + 1) === UNDERSCORE) edit(k, k + 2, NBSP, 1);
      k = end;
    }
    if (k < close) drop();
  }
}

// The edits of two readings in one list, in order: where they overlap, the
// one that starts first (both read a double-quoted scalar of a block
// document alike).
/**
 * @param {Edits} a
 * @param {Edits} b
 * @returns {Edits}
 */
function mergedEdits(a, b) {
  if (b.starts.length === 0) return a;
  if (a.starts.length === 0) return b;
  const merged = noEdits();
  let i = 0;
  let j = 0;
  let end = 0;
  while (i < a.starts.length || j < b.starts.length) {
    const fromA = j === b.starts.length || (i < a.starts.length && a.starts[i] <= b.starts[j]);
    const e = fromA ? a : b;
    const k = fromA ? i++ : j++;
    if (e.starts[k] < end) continue;
    merged.starts.push(e.starts[k]);
    merged.ends.push(e.ends[k]);
    merged.units.push(e.units[k]);
    merged.counts.push(e.counts[k]);
    if (e.units[k] !== QUOTE) merged.folds++;
    end = e.ends[k];
  }
  return merged;
}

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

// The edits of the view: the double-quoted scalars wherever they stand, and
// the scalars of a block document (see the header for what is read).
/**
 * @param {string} text
 * @returns {Edits}
 */
function scalarEdits(text) {
  const quoted = noEdits();
  /** @type {number[]} */
  const spans = [];
  if (text.includes('"')) doubleQuotedScalars(text, quoted, spans);
  return mergedEdits(blockEdits(text, spans), quoted);
}

// The edits of a block document's scalars, line by line; `spans`: [open,
// close] of each double-quoted scalar, whose lines after the first hold no
// node.
/**
 * @param {string} text
 * @param {number[]} spans
 * @returns {Edits}
 */
function blockEdits(text, spans) {
  const n = text.length;
  const edits = noEdits();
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
  // The next of `spans` that opens at or after a place the reader reached.
  let next = 0;
  // Where the double-quoted scalar that opens at `at` closes, -1 when none
  // does (asked in the order of the text).
  const spanAt = (/** @type {number} */ at) => {
    while (next < spans.length && spans[next] < at) next += 2;
    return next < spans.length && spans[next] === at ? spans[next + 1] : -1;
  };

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
    // (A double-quoted scalar read with every one: its lines after the first
    // hold no node.)
    if (c === DOUBLE_QUOTE && spanAt(at) >= 0) return;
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
    const read = c === DOUBLE_QUOTE ? spanAt(at) : -1;
    if (read >= 0) {
      // A double-quoted scalar read with every one: a key, or a value.
      const value = read < end ? closed(read, end, true) : NOT_YAML;
      if (value >= 0 && value < end && text.charCodeAt(value) !== HASH) start(value, end, at - lineStart, false);
      return;
    }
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
  let span = 0;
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
    // (A line a double-quoted scalar goes on over.)
    while (span < spans.length && spans[span + 1] < lineStart) span += 2;
    if (!handled && span < spans.length && spans[span] < lineStart) handled = true;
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
